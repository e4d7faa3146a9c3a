#include "engine/safety/quarantine.h"

#include <algorithm>
#include <map>
#include <utility>

#include "protocol/envelope.h"

namespace vox::engine {

Result<bool> LogHoldsSame(storage::EventLog& log, const std::string& chat, const std::string& id,
                          std::string_view envelopeJSON) {
  // Most ids are new: one lookup answers, and the row is read only when
  // something holds the id.
  auto has = log.HasRawEnvelope(chat, id);
  if (!has.ok()) return has.error();
  if (!*has) return false;
  auto row = log.AnyEnvelopeByID(chat, id);
  if (!row.ok()) return row.error();
  return row->has_value() && (**row).ChatID == chat && SameEnvelope((**row).JSON, envelopeJSON);
}

StoreQuarantine::StoreQuarantine(storage::Quarantine* store, Clock now, Logger logger,
                                 Seated seated)
    : store_(store), now_(std::move(now)), log_(std::move(logger)), seated_(std::move(seated)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  if (!log_) {
    log_ = [](log::Level level, std::string_view msg, std::initializer_list<log::Field> fields) {
      log::Log(level, msg, fields);
    };
  }
  if (!seated_) {
    log_(log::Level::kInfo, "карантин: места отправителей не спрашиваются — доли участников нет",
         {});
  }
}

// ---- The index

void StoreQuarantine::ensurePrimedLocked() {
  if (primed_) return;
  storage::Time now = now_();
  if (primeFailed_ && now - lastPrimeFailure_ < kPrimeRetry) return;
  auto chats = store_->QuarantineChats();
  if (!chats.ok()) {
    primeFailed_ = true;
    lastPrimeFailure_ = now;
    log_(log::Level::kError, "карантин: не прочитать список чатов", {{"err", chats.error()}});
    return;
  }
  // Ids held since a failed load are kept: their rows are read again here
  // or were removed on purpose.
  bool failed = false;
  for (const auto& chat : *chats) {
    auto entries = store_->ListQuarantine(chat);
    if (!entries.ok()) {
      failed = true;
      log_(log::Level::kError, "карантин: не прочитать ждущих",
           {{"chat", chat}, {"err", entries.error()}});
      continue;
    }
    for (const auto& e : *entries) {
      ids_[{e.ChatID, e.EnvelopeID}] = static_cast<int64_t>(e.JSON.size());
    }
  }
  primed_ = !failed;
  primeFailed_ = failed;
  if (failed) lastPrimeFailure_ = now;
}

void StoreQuarantine::remember(const std::string& chat, const std::string& id, int64_t bytes) {
  std::lock_guard g(mu_);
  ensurePrimedLocked();
  ids_[{chat, id}] = bytes;
}

int64_t StoreQuarantine::chatBytes(const std::string& chat, const std::string& except) {
  std::lock_guard g(mu_);
  ensurePrimedLocked();
  int64_t sum = 0;
  for (auto it = ids_.lower_bound({chat, ""}); it != ids_.end() && it->first.first == chat; ++it) {
    if (it->first.second != except) sum += it->second;
  }
  return sum;
}

bool StoreQuarantine::forget(const std::string& chat, const std::string& id) {
  std::lock_guard g(mu_);
  ensurePrimedLocked();
  return ids_.erase({chat, id}) > 0;
}

bool StoreQuarantine::Has(const std::string& chat, const std::string& envelopeID) {
  std::lock_guard g(mu_);
  ensurePrimedLocked();
  return ids_.count({chat, envelopeID}) > 0;
}

Result<bool> StoreQuarantine::HoldsOther(const std::string& chat, const std::string& envelopeID,
                                         std::string_view envelopeJSON) {
  if (!Has(chat, envelopeID)) return false;
  auto entries = store_->ListQuarantine(chat);
  if (!entries.ok()) return entries.error();
  for (const auto& e : *entries) {
    if (e.EnvelopeID == envelopeID) return !SameEnvelope(e.JSON, envelopeJSON);
  }
  return false;
}

bool StoreQuarantine::HasChat(const std::string& chat) {
  std::lock_guard g(mu_);
  ensurePrimedLocked();
  auto it = ids_.lower_bound({chat, ""});
  return it != ids_.end() && it->first.first == chat;
}

// ---- Holding

Error StoreQuarantine::evictOver(const std::string& chat, const std::string& sender,
                                 int64_t bound) {
  auto n = store_->CountQuarantine(chat, sender);
  if (!n.ok()) return n.error();
  if (*n < bound) return {};
  auto oldest = store_->OldestQuarantine(chat, sender, static_cast<int>(*n - bound + 1));
  if (!oldest.ok()) return oldest.error();
  for (const auto& e : *oldest) {
    if (Error err = Reject("overflow", e)) return err;
  }
  return {};
}

namespace {

// An envelope held behind an unread row opened here: its signature held.
bool proves(const storage::QuarantineEntry& e) {
  return e.Reason == kHeldProven || e.Reason == kHeldBehindUnread;
}

}  // namespace

Result<bool> StoreQuarantine::evictSender(const storage::QuarantineEntry& in) {
  auto n = store_->CountQuarantine(in.ChatID, in.SenderDID);
  if (!n.ok()) return n.error();
  if (*n < kPerChat) return true;
  auto listed = store_->OldestQuarantine(in.ChatID, in.SenderDID, static_cast<int>(*n));
  if (!listed.ok()) return listed.error();
  // Anyone can write a member's name on an envelope: what proves nothing
  // of the sender goes first, oldest first, and an entry that proves
  // nothing is not held at the cost of one that proves the sender.
  std::vector<storage::QuarantineEntry> order = std::move(listed).value();
  std::stable_partition(order.begin(), order.end(),
                        [](const storage::QuarantineEntry& e) { return !proves(e); });
  int64_t over = *n - kPerChat + 1;
  for (const auto& e : order) {
    if (over <= 0) break;
    if (e.EnvelopeID == in.EnvelopeID) continue;
    if (proves(e) && !proves(in)) {
      log_(log::Level::kInfo, "карантин: доля отправителя занята доказанными — недоказанный не держим",
           {{"chat", in.ChatID}, {"id", in.EnvelopeID}, {"sender", in.SenderDID}});
      return false;
    }
    if (Error err = Reject("overflow", e)) return err;
    --over;
  }
  return true;
}

Result<bool> StoreQuarantine::evictInChat(const storage::QuarantineEntry& in) {
  auto rows = store_->CountQuarantine(in.ChatID, "");
  if (!rows.ok()) return rows.error();
  const auto incomingBytes = static_cast<int64_t>(in.JSON.size());
  if (incomingBytes > kChatBytes) {
    return Errorf("карантин: конверт %s длиной %d байт, предел чата %d", in.EnvelopeID,
                  incomingBytes, kChatBytes);
  }
  int64_t bytes = chatBytes(in.ChatID, in.EnvelopeID) + incomingBytes;
  int64_t n = *rows;
  if (n < kPerChat && bytes <= kChatBytes) return true;
  auto listed = store_->ListQuarantine(in.ChatID);
  if (!listed.ok()) return listed.error();
  std::vector<storage::QuarantineEntry> entries = std::move(listed).value();
  // The index may not know every row (a failed load): the bytes are the
  // rows' own.
  bytes = incomingBytes;
  for (const auto& e : entries) {
    if (e.EnvelopeID != in.EnvelopeID) bytes += static_cast<int64_t>(e.JSON.size());
  }
  // Nor is an entry that proves nothing held at the cost of one that
  // proves its sender: when what proves nothing cannot make the room, the
  // incoming entry goes, before anything is pushed out for it.
  if (!proves(in)) {
    int64_t rowsLeft = n, bytesLeft = bytes;
    for (const auto& e : entries) {
      if (proves(e)) continue;
      --rowsLeft;
      if (e.EnvelopeID != in.EnvelopeID) bytesLeft -= static_cast<int64_t>(e.JSON.size());
    }
    if (rowsLeft >= kPerChat || bytesLeft > kChatBytes) {
      log_(log::Level::kInfo, "карантин: чат занят доказанными — недоказанный не держим",
           {{"chat", in.ChatID}, {"id", in.EnvelopeID}, {"sender", in.SenderDID}});
      return false;
    }
  }
  auto older = [](const storage::QuarantineEntry& a, const storage::QuarantineEntry& b) {
    if (a.ReceivedAt != b.ReceivedAt) return a.ReceivedAt < b.ReceivedAt;
    return a.EnvelopeID < b.EnvelopeID;
  };
  std::map<std::string, bool> seatedSenders;
  auto isSeated = [&](const std::string& did) {
    if (did.empty() || !seated_) return false;
    auto [it, fresh] = seatedSenders.try_emplace(did, false);
    if (fresh) it->second = seated_(in.ChatID, did);
    return it->second;
  };
  // The groups an entry weighs in: the strangers who name somebody, the
  // entries that name nobody (waits for an epoch key, each its own: they
  // are not one sender), and the seated.
  enum group { named = 0, nameless = 1, seated = 2 };
  while (!entries.empty() && (n >= kPerChat || bytes > kChatBytes)) {
    const bool byRows = n >= kPerChat;
    struct load {
      int64_t rows = 0, bytes = 0;
      const storage::QuarantineEntry* oldest = nullptr;
      const storage::QuarantineEntry* oldestUnproven = nullptr;
    };
    std::map<std::string, load> senders[3];
    int64_t strangerRows = 0, strangerBytes = 0;
    bool heldAgain = false;
    auto weigh = [&](const std::string& sender, int64_t size, const storage::QuarantineEntry* e,
                     const std::string& id) {
      const bool seat = isSeated(sender);
      load& l = seat ? senders[seated][sender]
                     : (sender.empty() ? senders[nameless][id] : senders[named][sender]);
      ++l.rows;
      l.bytes += size;
      if (e != nullptr && (l.oldest == nullptr || older(*e, *l.oldest))) l.oldest = e;
      if (e != nullptr && !proves(*e) &&
          (l.oldestUnproven == nullptr || older(*e, *l.oldestUnproven))) {
        l.oldestUnproven = e;
      }
      if (!seat) {
        ++strangerRows;
        strangerBytes += size;
      }
    };
    for (const auto& e : entries) {
      heldAgain = heldAgain || e.EnvelopeID == in.EnvelopeID;
      weigh(e.SenderDID, static_cast<int64_t>(e.JSON.size()), &e, e.EnvelopeID);
    }
    // The incoming entry weighs on its sender too, though it is not one
    // to push out.
    if (!heldAgain) weigh(in.SenderDID, incomingBytes, nullptr, in.EnvelopeID);
    const bool strangersOver = byRows ? strangerRows > kPerChat - kSeatedShareRows
                                      : strangerBytes > kChatBytes - kSeatedShareBytes;
    auto largest = [&](const std::map<std::string, load>& group, bool unproven) {
      const load* victim = nullptr;
      for (const auto& [sender, l] : group) {
        if ((unproven ? l.oldestUnproven : l.oldest) == nullptr) continue;
        if (victim == nullptr) {
          victim = &l;
          continue;
        }
        const int64_t a = byRows ? l.rows : l.bytes, b = byRows ? victim->rows : victim->bytes;
        if (a > b || (a == b && older(*l.oldest, *victim->oldest))) victim = &l;
      }
      return victim;
    };
    // Within their share the seated keep theirs; a group with nothing to
    // give up leaves it to the next. Among strangers, made-up names go
    // before the entries that name nobody: new names cost a stranger
    // nothing, and a wait for an epoch key is what a member's envelope
    // looks like before the key comes.
    const std::vector<group> turn = strangersOver ? std::vector<group>{named, nameless, seated}
                                                  : std::vector<group>{seated, named, nameless};
    // Anyone can write a member's name: what proves nothing of its sender
    // goes before anything that does, whoever it names, or entries naming
    // a member make it the largest and push out what its signature proved.
    const load* victim = nullptr;
    for (group g : turn) {
      if ((victim = largest(senders[g], true)) != nullptr) break;
    }
    for (auto g = turn.begin(); victim == nullptr && g != turn.end(); ++g) {
      victim = largest(senders[*g], false);
    }
    if (victim == nullptr) break;
    const storage::QuarantineEntry gone =
        victim->oldestUnproven != nullptr ? *victim->oldestUnproven : *victim->oldest;
    if (Error err = Reject("overflow", gone)) return err;
    --n;
    if (gone.EnvelopeID != in.EnvelopeID) bytes -= static_cast<int64_t>(gone.JSON.size());
    std::erase_if(entries, [&](const storage::QuarantineEntry& e) {
      return e.EnvelopeID == gone.EnvelopeID;
    });
  }
  return true;
}

Result<bool> StoreQuarantine::evict(const storage::QuarantineEntry& in) {
  if (!in.SenderDID.empty()) {
    auto room = evictSender(in);
    if (!room.ok() || !*room) return room;
  }
  auto room = evictInChat(in);
  if (!room.ok() || !*room) return room;
  if (Error err = evictOver("", "", kTotal)) return err;
  return true;
}

Error StoreQuarantine::Hold(const storage::QuarantineEntry& entry) {
  storage::QuarantineEntry e = entry;
  if (storage::IsZero(e.ReceivedAt)) e.ReceivedAt = now_();
  // Room is made before the write, so that the write keeps both bounds; an
  // entry held again counts, and may itself be pushed out and written
  // fresh.
  auto room = evict(e);
  if (!room.ok()) return room.error();
  if (!*room) return {};
  if (Error err = store_->HoldEnvelope(e)) return err;
  remember(e.ChatID, e.EnvelopeID, static_cast<int64_t>(e.JSON.size()));
  log_(log::Level::kDebug, "карантин: событие ждёт",
       {{"chat", e.ChatID}, {"id", e.EnvelopeID}, {"type", e.EventType}, {"reason", e.Reason}});
  return {};
}

Result<std::vector<storage::QuarantineEntry>> StoreQuarantine::Claim(const std::string& chat) {
  auto entries = store_->ListQuarantine(chat);
  if (!entries.ok()) return entries.error();
  if (entries->empty()) return std::move(entries).value();
  storage::Time t = now_();
  for (const auto& e : *entries) {
    if (Error err = store_->NoteQuarantineAttempt(e.ChatID, e.EnvelopeID, t)) return err;
  }
  return std::move(entries).value();
}

// ---- Leaving

Error StoreQuarantine::dropIndexed(const std::string& chat, const std::string& envelopeID,
                                   std::string_view message, log::Level level) {
  if (!forget(chat, envelopeID)) return {};
  auto dropped = store_->DropQuarantine(chat, envelopeID);
  if (!dropped.ok()) return dropped.error();
  if (*dropped) log_(level, message, {{"chat", chat}, {"id", envelopeID}});
  return {};
}

Error StoreQuarantine::Release(const std::string& chat, const std::string& envelopeID) {
  return dropIndexed(chat, envelopeID, "карантин: событие проверено", log::Level::kDebug);
}

Result<std::optional<storage::QuarantineEntry>> StoreQuarantine::HeldSame(
    const std::string& chat, const std::string& envelopeID, std::string_view envelopeJSON) {
  if (!Has(chat, envelopeID)) return std::optional<storage::QuarantineEntry>();
  auto entries = store_->ListQuarantine(chat);
  if (!entries.ok()) return entries.error();
  for (auto& e : *entries) {
    if (e.EnvelopeID != envelopeID) continue;
    if (!SameEnvelope(e.JSON, envelopeJSON)) {
      log_(log::Level::kInfo, "карантин: кадр под id ждущего — другой конверт, ждущий остаётся",
           {{"chat", chat}, {"id", envelopeID}});
      break;
    }
    return std::optional<storage::QuarantineEntry>(std::move(e));
  }
  return std::optional<storage::QuarantineEntry>();
}

Error StoreQuarantine::ReleaseSame(const std::string& chat, const std::string& envelopeID,
                                   std::string_view envelopeJSON) {
  auto held = HeldSame(chat, envelopeID, envelopeJSON);
  if (!held.ok()) return held.error();
  if (!held->has_value()) return {};
  return Release(chat, envelopeID);
}

Error StoreQuarantine::HandOverToLog(const std::string& chat, const std::string& envelopeID) {
  return dropIndexed(chat, envelopeID,
                     "карантин: событие приехало историей — дальше его ведёт журнал",
                     log::Level::kInfo);
}

Error StoreQuarantine::Reject(const std::string& reason, const storage::QuarantineEntry& entry) {
  forget(entry.ChatID, entry.EnvelopeID);
  auto dropped = store_->DropQuarantine(entry.ChatID, entry.EnvelopeID);
  if (!dropped.ok()) return dropped.error();
  log_(log::Level::kWarn, "карантин: отказ",
       {{"chat", entry.ChatID},
        {"id", entry.EnvelopeID},
        {"type", entry.EventType},
        {"sender", entry.SenderDID},
        {"reason", reason},
        {"attempts", entry.Attempts}});
  return {};
}

Error StoreQuarantine::RejectSame(const std::string& chat, const std::string& envelopeID,
                                  std::string_view envelopeJSON, const std::string& reason) {
  auto held = HeldSame(chat, envelopeID, envelopeJSON);
  if (!held.ok()) return held.error();
  if (!held->has_value()) return {};
  if (!forget(chat, envelopeID)) return {};
  auto dropped = store_->DropQuarantine(chat, envelopeID);
  if (!dropped.ok()) return dropped.error();
  if (*dropped) {
    log_(log::Level::kWarn, "карантин: отказ",
         {{"chat", chat}, {"id", envelopeID}, {"reason", reason}});
  }
  return {};
}

// ---- Reads

Result<int64_t> StoreQuarantine::Count(const std::string& chat) {
  return store_->CountQuarantine(chat, "");
}

Result<std::vector<std::string>> StoreQuarantine::Chats() { return store_->QuarantineChats(); }

}  // namespace vox::engine
