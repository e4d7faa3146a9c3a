#include "engine/safety/quarantine.h"

#include <utility>

namespace vox::engine {

StoreQuarantine::StoreQuarantine(storage::Quarantine* store, Clock now, Logger logger)
    : store_(store), now_(std::move(now)), log_(std::move(logger)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  if (!log_) {
    log_ = [](log::Level level, std::string_view msg, std::initializer_list<log::Field> fields) {
      log::Log(level, msg, fields);
    };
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
    for (const auto& e : *entries) ids_[e.EnvelopeID] = e.ChatID;
  }
  primed_ = !failed;
  primeFailed_ = failed;
  if (failed) lastPrimeFailure_ = now;
}

void StoreQuarantine::remember(const std::string& id, const std::string& chat) {
  std::lock_guard g(mu_);
  ensurePrimedLocked();
  ids_[id] = chat;
}

bool StoreQuarantine::forget(const std::string& id) {
  std::lock_guard g(mu_);
  ensurePrimedLocked();
  return ids_.erase(id) > 0;
}

bool StoreQuarantine::Has(const std::string& envelopeID) {
  std::lock_guard g(mu_);
  ensurePrimedLocked();
  return ids_.count(envelopeID) > 0;
}

bool StoreQuarantine::HasChat(const std::string& chat) {
  std::lock_guard g(mu_);
  ensurePrimedLocked();
  for (const auto& [id, c] : ids_) {
    if (c == chat) return true;
  }
  return false;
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

Error StoreQuarantine::evict(const std::string& chat, const std::string& sender) {
  if (!sender.empty()) {
    if (Error err = evictOver(chat, sender, kPerChat)) return err;
  }
  if (Error err = evictOver(chat, "", kPerChat)) return err;
  return evictOver("", "", kTotal);
}

Error StoreQuarantine::Hold(const storage::QuarantineEntry& entry) {
  storage::QuarantineEntry e = entry;
  if (storage::IsZero(e.ReceivedAt)) e.ReceivedAt = now_();
  // Room is made before the write, so that the write keeps both bounds; an
  // entry held again counts, and may itself be pushed out and written
  // fresh.
  if (Error err = evict(e.ChatID, e.SenderDID)) return err;
  if (Error err = store_->HoldEnvelope(e)) return err;
  remember(e.EnvelopeID, e.ChatID);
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
    if (Error err = store_->NoteQuarantineAttempt(e.EnvelopeID, t)) return err;
  }
  return std::move(entries).value();
}

// ---- Leaving

Error StoreQuarantine::dropIndexed(const std::string& envelopeID, std::string_view message,
                                   log::Level level) {
  if (!forget(envelopeID)) return {};
  auto dropped = store_->DropQuarantine(envelopeID);
  if (!dropped.ok()) return dropped.error();
  if (*dropped) log_(level, message, {{"id", envelopeID}});
  return {};
}

Error StoreQuarantine::Release(const std::string& envelopeID) {
  return dropIndexed(envelopeID, "карантин: событие проверено", log::Level::kDebug);
}

Error StoreQuarantine::HandOverToLog(const std::string& envelopeID) {
  return dropIndexed(envelopeID, "карантин: событие приехало историей — дальше его ведёт журнал",
                     log::Level::kInfo);
}

Error StoreQuarantine::Reject(const std::string& reason, const storage::QuarantineEntry& entry) {
  forget(entry.EnvelopeID);
  auto dropped = store_->DropQuarantine(entry.EnvelopeID);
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

Error StoreQuarantine::RejectByID(const std::string& chat, const std::string& envelopeID,
                                  const std::string& reason) {
  if (!forget(envelopeID)) return {};
  auto dropped = store_->DropQuarantine(envelopeID);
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
