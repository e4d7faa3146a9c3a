#include "engine/membership/rebuild.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chatkeys/withdrawn.h"
#include "engine/chores/titles.h"
#include "engine/core/node.h"
#include "engine/membership/membership.h"
#include "engine/membership/rebuild_writes.h"
#include "engine/membership/rotation_debt.h"
#include "engine/pipeline/event_types.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/services.h"
#include "engine/readmodels/chat_names.h"
#include "protocol/parse.h"
#include "storage/one_transaction.h"

namespace vox::engine {

namespace {

const storage::StringList kMembershipTypes = {"G", "CM", "I", "J", "K", "L", "R", "AC"};

bool isMembershipType(const std::string& t) {
  return std::find(kMembershipTypes.begin(), kMembershipTypes.end(), t) != kMembershipTypes.end();
}

// As the sweep orders them: the genesis, declarations, then seats by time.
int rank(const std::string& type) {
  if (type == "G") return 0;
  if (type == "CM") return 1;
  return 2;
}

// What a seat holds as the chat's other events read it: its key and
// whether it stands.
bool sameSeat(const storage::Introduction& a, const storage::Introduction& b) {
  return a.HotPub == b.HotPub && a.IsActive == b.IsActive && a.IntroducedAt == b.IntroducedAt &&
         a.LeftAt == b.LeftAt;
}

// The time from which did's events are judged again, if due.
struct replayItem {
  storage::RawEnvelope raw;
  Error last;
  bool applied = false;
  bool settled = false;  // applied or refused for good
};

// The log's verdict on one envelope, as the pipeline gives it.
Error markRefused(storage::EventLog& log, const storage::RawEnvelope& raw, const Error& err) {
  Error merr = raw.Origin == "sent" && !IsRejectByRight(err)
                   ? log.MarkEnvelopeDelivered(raw.ChatID, raw.EnvelopeID)
                   : log.MarkEnvelopeRejected(raw.ChatID, raw.EnvelopeID, rejectionReason(err));
  if (merr) return Errorf("membership: отметить отказ %s: %w", raw.EnvelopeID, merr);
  return {};
}

// A sender's envelope at or after the time from which its key is known
// given up, that no longer opens under the sender's seat: signed with the
// key given up, by its holder.
bool signedWithGivenUp(const std::map<std::string, int64_t>& due,
                       const storage::RawEnvelope& raw, const Error& err) {
  return RefusedAsGivenUp(due, raw, err);
}

Error refuseGivenUp(storage::EventLog& log, const storage::RawEnvelope& raw, const Error& err) {
  if (Error merr = log.MarkEnvelopeRejected(
          raw.ChatID, raw.EnvelopeID,
          Sprintf("membership: %s от %s подписано ключом, от которого человек отказался: %s",
                  raw.EventType, raw.Sender, err.text()))) {
    return Errorf("membership: отметить отказ %s: %w", raw.EnvelopeID, merr);
  }
  return {};
}

// A removal's key-rotation debt whose removal the rebuild refused: no
// member was removed, so no new epoch is owed for it.
Error dropUndoneRemovalDebt(storage::Store& st, const std::string& chat) {
  auto text = st.GetConfig(rotationDueKey(chat));
  if (!text.ok()) return Errorf("membership: долг поворота ключа: %w", text.error());
  const parsedDebt debt = parseRotationDebt(text->value_or(""));
  if (!debt.Found || debt.Debt.Cause != "removal") return {};
  auto journal = st.ListMembershipEvents(chat);
  if (!journal.ok()) return Errorf("membership: журнал участия: %w", journal.error());
  for (const auto& row : *journal) {
    if (row.Type == "R" && row.Sender == debt.Debt.RemoverDID &&
        row.Subject == debt.Debt.RemovedDID && row.TS == debt.Debt.RemovedAt) {
      return {};
    }
  }
  return st.SetConfig(rotationDueKey(chat), "");
}

// One of the chat's looks a "G" or "CM" sets: where its value and its
// stamp ("<cat>|<event id>") are kept, and the field that carries it.
struct lookField {
  std::string valueKey, stampKey;
  const char* field;
};

// The event id a look's stamp names.
std::string stampedBy(storage::ConfigStore& cfg, const std::string& key) {
  auto v = cfg.GetConfig(key);
  if (!v.ok() || !v->has_value()) return "";
  const std::string& s = **v;
  const size_t bar = s.find('|');
  return bar == std::string::npos ? "" : s.substr(bar + 1);
}

// The chat's name, avatar and picture, and its past names, as the events
// the rebuild accepted give them: the replay only lets a newer edit win
// over the stamp it found, so a look set by an event now refused would
// stay. A look whose stamp names an accepted event, or one the log does
// not hold, is left as it stands. A refused event no longer opens, so
// what it set is known only by its id.
Error recomputeLooks(storage::Store& st, Decoder& dec, const std::string& chat,
                     const std::vector<replayItem>& items) {
  std::map<std::string, const replayItem*> byID;
  for (const auto& it : items) {
    if (it.raw.EventType == "G" || it.raw.EventType == "CM") byID[it.raw.EnvelopeID] = &it;
  }
  if (byID.empty()) return {};
  struct look {
    std::string id, value;
    int64_t cat = 0;
  };
  std::map<std::string, int64_t> honestNames;  // name → newest time
  bool anyRefused = false;
  std::map<std::string, look> best;  // by field
  for (const auto& [id, it] : byID) {
    anyRefused = anyRefused || !it->applied;
    if (!it->applied) continue;
    auto ev = dec.Decode(it->raw);
    if (!ev.ok()) continue;
    const std::optional<int64_t> cat = metaInt(ev->Meta.Find("cat"));
    if (!cat || *cat <= 0) continue;
    for (const char* field : {"cn", "ca", "imf"}) {
      const json::Value* v = ev->Meta.Find(field);
      if (v == nullptr || !v->IsString()) continue;
      if (ev->Type == "G" && std::string_view(field) != "cn") continue;
      if (std::string_view(field) == "cn" && v->str().empty()) continue;
      if (std::string_view(field) == "cn") {
        int64_t& at = honestNames[v->str()];
        at = std::max(at, *cat);
      }
      look& b = best[field];
      if (b.id.empty() || *cat > b.cat || (*cat == b.cat && id > b.id)) b = look{id, v->str(), *cat};
    }
  }
  const lookField fields[] = {{chatTitleKey(chat), chatNameAtKey(chat), "cn"},
                              {chatAvatarKey(chat), chatAvatarAtKey(chat), "ca"},
                              {chatPictureKey(chat), chatPictureAtKey(chat), "imf"}};
  for (const auto& f : fields) {
    const std::string by = stampedBy(st, f.stampKey);
    auto it = byID.find(by);
    if (by.empty() || it == byID.end() || it->second->applied) continue;
    auto b = best.find(f.field);
    const bool found = b != best.end();
    VOX_RETURN_IF_ERROR(st.SetConfig(f.valueKey, found ? b->second.value : ""));
    VOX_RETURN_IF_ERROR(st.SetConfig(
        f.stampKey, found ? std::to_string(b->second.cat) + "|" + b->second.id : ""));
  }
  // A past name only a refused event gave goes from the list.
  if (!anyRefused) return {};
  return keepChatNames(&st, chat, honestNames);
}

// The envelopes the reset of the chat's refusals made wait again, and for
// their senders the earliest time a key of theirs is known given up: an
// earlier rebuild refused some of them under a due time it served, and
// this one may be due for somebody else.
struct resetRefusals {
  std::set<std::string> ids;
  std::map<std::string, int64_t> due;
};

Result<resetRefusals> refusalsReset(storage::Store& st, KeySource& keys, const std::string& chat,
                                    const std::vector<storage::RawEnvelope>& waitingBefore,
                                    const std::map<std::string, int64_t>& due) {
  resetRefusals out;
  auto waiting = st.ListUndelivered(chat, {});
  if (!waiting.ok()) return Errorf("membership: ждущие события: %w", waiting.error());
  std::set<std::string> before;
  for (const auto& raw : waitingBefore) before.insert(raw.EnvelopeID);
  std::set<std::string> senders;
  for (const auto& raw : *waiting) {
    if (before.count(raw.EnvelopeID) > 0) continue;
    out.ids.insert(raw.EnvelopeID);
    if (!raw.Sender.empty()) senders.insert(raw.Sender);
  }
  out.due = due;
  for (const auto& did : senders) {
    for (const auto& k : keys.GivenUpKeys(did)) {
      auto [it, fresh] = out.due.emplace(did, k.At);
      if (!fresh) it->second = std::min(it->second, k.At);
    }
  }
  return out;
}

// Inside the rebuild's transaction, with the chat's lock held.
Error rebuildInTransaction(Node& n, Membership& m, storage::MembershipReset& reset,
                           storage::ConfigPrefixStore& prefixed, const std::string& chat,
                           const std::map<std::string, int64_t>& due,
                           const std::vector<storage::Introduction>& before) {
  storage::Store& st = *n.store();
  Decoder& dec = n.engine().decoder();

  // Everything refused in the chat is judged again: a member the holder of
  // the key removed had the events after the removal refused. What waited
  // before the reset is told apart from what the reset made wait, so that
  // every envelope whose refusal goes is judged again below.
  auto waitingBefore = st.ListUndelivered(chat, {});
  if (!waitingBefore.ok()) return Errorf("membership: ждущие события: %w", waitingBefore.error());
  if (auto r = st.ResetRejected(chat); !r.ok()) {
    return Errorf("membership: пересмотр отвергнутых: %w", r.error());
  }
  VOX_ASSIGN_OR_RETURN(resetRefusals wereRefused,
                       refusalsReset(st, n.keys(), chat, *waitingBefore, due));
  // A refusal an earlier rebuild made for a key given up, under a due time
  // that is served since, is made again under the give-up this node keeps;
  // anything else the rebuild judges by its own due times.
  auto givenUp = [&](const storage::RawEnvelope& raw, const Error& err) {
    return signedWithGivenUp(due, raw, err) || (wereRefused.ids.count(raw.EnvelopeID) > 0 &&
                                                 signedWithGivenUp(wereRefused.due, raw, err));
  };
  VOX_RETURN_IF_ERROR(reset.ForgetChatMembership(chat));
  VOX_RETURN_IF_ERROR(ForgetChatSeatEntries(st, prefixed, chat, false));
  if (auto g = ForgetRefusedGenesis(n, chat, due); !g.ok()) return g.error();
  VOX_RETURN_IF_ERROR(m.repinGenesisClass(chat));

  auto listed = st.ListRawEnvelopesOfTypes(chat, kMembershipTypes);
  if (!listed.ok()) return Errorf("membership: события участия: %w", listed.error());
  std::vector<replayItem> items;
  items.reserve(listed->size());
  for (auto& raw : *listed) items.push_back(replayItem{std::move(raw), {}, false, false});
  std::stable_sort(items.begin(), items.end(), [](const replayItem& a, const replayItem& b) {
    int ra = rank(a.raw.EventType), rb = rank(b.raw.EventType);
    if (ra != rb) return ra < rb;
    return a.raw.TS < b.raw.TS;
  });

  // Passes while one settles something: a join may wait for a proof or a
  // right that a later event brings. A chain of joins each waiting for a
  // later one could ask for as many passes as events, each reading them
  // all: past kMaxRebuildPasses what still waits is left to the chat's
  // sweep, as any waiting event is.
  int pass = 0;
  for (; pass < kMaxRebuildPasses; ++pass) {
    for (bool withProof : {true, false}) {
      for (const auto& it : items) {
        if (it.settled || (it.raw.EventType != "J" && it.raw.EventType != "CM")) continue;
        auto ev = dec.Decode(it.raw);
        if (!ev.ok() || (ev->Meta.Find("cps") != nullptr) != withProof) continue;
        auto got = m.HarvestProofs(*ev);
        if (!got.ok()) return Errorf("membership: доказательства %s: %w", it.raw.EnvelopeID, got.error());
      }
    }
    bool progress = false;
    for (auto& it : items) {
      if (it.settled) continue;
      auto ev = dec.Decode(it.raw);
      Error err = ev.ok() ? m.Apply(*ev) : ev.error();
      it.last = err;
      if (!err) {
        it.applied = it.settled = progress = true;
      } else if (IsPermanentReject(err) && !IsRejectByRight(err)) {
        it.settled = progress = true;
      }
    }
    if (!progress) break;
  }
  if (pass == kMaxRebuildPasses) {
    const auto waiting = std::count_if(items.begin(), items.end(),
                                       [](const replayItem& it) { return !it.settled; });
    if (waiting > 0) {
      log::Warn("перестройка участия: события участия ждут после всех проходов — их берёт проход чата",
                {{"chat", chat}, {"проходов", static_cast<int64_t>(pass)},
                 {"ждут", static_cast<int64_t>(waiting)}});
    }
  }

  storage::EventLog& log = st;
  for (const auto& it : items) {
    const storage::RawEnvelope& raw = it.raw;
    Error merr;
    if (it.applied) {
      merr = log.MarkEnvelopeDelivered(raw.ChatID, raw.EnvelopeID);
    } else if (IsPermanentReject(it.last)) {
      VOX_RETURN_IF_ERROR(markRefused(log, raw, it.last));
    } else if (givenUp(raw, it.last)) {
      VOX_RETURN_IF_ERROR(refuseGivenUp(log, raw, it.last));
    } else {
      // Waits, as on the log's road: the chat's next sweep tries it again.
      merr = log.MarkEnvelopeUndelivered(raw.ChatID, raw.EnvelopeID);
    }
    if (merr) return Errorf("membership: отметка %s: %w", raw.EnvelopeID, merr);
  }

  VOX_RETURN_IF_ERROR(dropUndoneRemovalDebt(st, chat));
  VOX_RETURN_IF_ERROR(recomputeLooks(st, dec, chat, items));
  // What a "CK" refused below brought seals and serves nothing more.
  auto withdrawn = WithdrawRefusedEpochs(st, dec, chat, [&](const storage::RawEnvelope& raw,
                                                            const Error& err) {
    return givenUp(raw, err);
  });
  if (!withdrawn.ok()) return Errorf("membership: %w", withdrawn.error());

  // The other envelopes of whoever the rebuild touched: a due person's
  // from its time on, and every one of a member whose seat changed.
  auto after = st.ListIntroductions(chat);
  if (!after.ok()) return Errorf("membership: места после перестройки: %w", after.error());
  std::set<std::string> changed;
  for (const auto& s : before) {
    auto it = std::find_if(after->begin(), after->end(),
                           [&](const storage::Introduction& a) { return a.DID == s.DID; });
    if (it == after->end() || !sameSeat(s, *it)) changed.insert(s.DID);
  }
  for (const auto& a : *after) {
    auto it = std::find_if(before.begin(), before.end(),
                           [&](const storage::Introduction& s) { return s.DID == a.DID; });
    if (it == before.end()) changed.insert(a.DID);
  }
  auto all = st.ListRawEnvelopes(chat);
  if (!all.ok()) return Errorf("membership: журнал чата: %w", all.error());
  for (const auto& raw : *all) {
    if (raw.Origin == "sent" || raw.EventType.empty() || raw.Sender.empty() ||
        isMembershipType(raw.EventType)) {
      continue;
    }
    auto from = DueSince(due, raw.Sender);
    const bool seatMoved = changed.count(raw.Sender) > 0;
    const bool wasRefused = wereRefused.ids.count(raw.EnvelopeID) > 0;
    if (!seatMoved && !wasRefused && !(from && raw.TS > *from)) continue;
    auto ev = dec.Decode(raw);
    if (ev.ok()) continue;
    if (givenUp(raw, ev.error())) {
      VOX_RETURN_IF_ERROR(refuseGivenUp(log, raw, ev.error()));
    } else if (Error merr = log.MarkEnvelopeUndelivered(raw.ChatID, raw.EnvelopeID)) {
      return Errorf("membership: отметка %s: %w", raw.EnvelopeID, merr);
    }
  }
  // The chat's rows are made again from the log as it now stands.
  return n.forgetTimelineLocked(chat);
}

}  // namespace

namespace {

// The rebuild marks as stored, person → mark.
Result<std::map<std::string, std::string>> rebuildMarks(Node& n) {
  std::map<std::string, std::string> marks;
  auto* prefixed = storage::Port<storage::ConfigPrefixStore>(n.store());
  if (prefixed == nullptr) return marks;
  auto got = prefixed->ConfigByPrefix(std::string(kRebuildDuePrefix));
  if (!got.ok()) return Errorf("membership: отметки перестройки: %w", got.error());
  for (auto& [key, value] : *got) {
    if (key.size() <= kRebuildDuePrefix.size() || value.empty()) continue;
    marks[key.substr(kRebuildDuePrefix.size())] = std::move(value);
  }
  return marks;
}

std::map<std::string, int64_t> dueOf(const std::map<std::string, std::string>& marks) {
  std::map<std::string, int64_t> due;
  for (const auto& [did, mark] : marks) {
    if (auto at = rebuildDueFrom(mark)) due[did] = *at;
  }
  return due;
}

}  // namespace

Result<std::map<std::string, int64_t>> MembershipRebuildsDue(Node& n) {
  VOX_ASSIGN_OR_RETURN(auto marks, rebuildMarks(n));
  return dueOf(marks);
}

namespace {

// Rows of the log one look at the person's later envelopes reads at once.
constexpr int kStandingPage = 512;

// A person's rotation sends a "K" into each of its chats, each dated a
// little after the one before, and the give-up time is the earliest. Read
// again once the seat has moved, a copy dated after that time holds only
// under the key it gave up, as a thief's "K" would. One that repeats
// exactly the rotation this node knows, from a key the seat held to the
// key that rotation moved to, is the seat's own move and stands: the
// replay takes it as such.
bool repeatsKnownRotation(Node& n, const std::string& chat, const std::string& did,
                          const storage::RawEnvelope& raw) {
  if (raw.EventType != "K") return false;
  storage::ConfigStore& cfg = *n.store();
  for (const std::string& pub : previousHotPubs(cfg, chat, did)) {
    std::optional<givenUpHotPub> rec = givenUpRecord(cfg, did, pub);
    if (!rec || rec->Next.empty()) continue;
    auto dec = NewStoreDecoder(NewPassKeysSeatedAt(BorrowedKeys(n.keys()), chat, did, pub));
    auto ev = ReopenOld(*dec, raw);
    if (!ev.ok()) continue;
    const json::Value* verified = ev->Meta.Find("verified");
    if (verified != nullptr && verified->AsBool() == true && ev->Meta.GetString("opk") == pub &&
        ev->Meta.GetString("npk") == rec->Next) {
      return true;
    }
  }
  return false;
}

// Whether every envelope did logged in the chat after from, the node's own
// aside, opens now under a key that still spoke for did at its time. The
// decoder judges each as the rebuild's replay would: a self-keyed event by
// the key it names, any other by the key the seat held at its time, and
// either refused when that key was given up at or before its date. The
// seat's keys in time are what the chat's "J"s and "K"s made them, and each
// of those after from is one of the envelopes judged here; one before from
// stands in the replay too. So when all of them open, the replay refuses
// none of them and builds the seats as they are. One that does not open
// now, for whatever reason, counts as one the replay may judge otherwise,
// save a copy of the person's own rotation (repeatsKnownRotation).
Result<bool> actedWithStandingKeys(Node& n, const std::string& chat, const std::string& did,
                                   int64_t from) {
  storage::Store& st = *n.store();
  Decoder& dec = n.engine().decoder();
  int64_t at = from + 1;
  std::set<std::string> seenAt;  // read already among those dated at
  int limit = kStandingPage;
  for (;;) {
    auto page = st.HistoryFrom(chat, at, limit);
    if (!page.ok()) return Errorf("membership: журнал после отказа от ключа: %w", page.error());
    bool fresh = false;
    for (const auto& raw : *page) {
      if (raw.TS == at && seenAt.count(raw.EnvelopeID) > 0) continue;
      fresh = true;
      if (raw.TS != at) {
        at = raw.TS;
        seenAt.clear();
      }
      seenAt.insert(raw.EnvelopeID);
      if (raw.Sender != did || raw.Origin == "sent") continue;
      auto ev = ReopenOld(dec, raw);  // read to judge, never to move the chat's live epochs
      if (!ev.ok() && repeatsKnownRotation(n, chat, did, raw)) continue;
      if (!ev.ok()) return false;
      const json::Value* verified = ev->Meta.Find("verified");
      if (verified == nullptr || verified->AsBool() != true) return false;
    }
    if (std::ssize(*page) < limit) return true;
    // A whole page of one time: read more of it at once.
    if (!fresh) limit *= 2;
  }
}

}  // namespace

Result<bool> ChatNeedsMembershipRebuild(Node& n, const std::string& chat,
                                        const std::map<std::string, int64_t>& due) {
  storage::Store& st = *n.store();
  auto journal = st.ListMembershipEvents(chat);
  if (!journal.ok()) return Errorf("membership: журнал участия: %w", journal.error());
  // Only a person the chat knows can have done anything in it: a seat, or
  // a journal row by or about them.
  std::set<std::string> known, acted;
  for (const auto& row : *journal) {
    for (const std::string* who : {&row.Sender, &row.Subject, &row.InviterDID}) {
      if (due.count(*who) > 0) known.insert(*who);
    }
    // A seat given through the person's link or "I": the key that signed
    // the link is not judged here.
    if (auto from = DueSince(due, row.InviterDID); from && row.TS > *from) return true;
    if (auto from = DueSince(due, row.Sender); from && row.TS > *from) acted.insert(row.Sender);
  }
  static const storage::StringList types = [] {
    storage::StringList t;
    for (const auto& type : timelineTypes()) t.push_back(type);
    // What writes outside the timeline and the membership counts as
    // acting too: its envelopes are judged with the rest below.
    for (const auto& list : {kMembershipTypes, storage::StringList{"FA", "FD", "FI", "SC"}}) {
      for (const auto& type : list) {
        if (std::find(t.begin(), t.end(), type) == t.end()) t.push_back(type);
      }
    }
    return t;
  }();
  for (const auto& [did, from] : due) {
    if (known.count(did) == 0) {
      auto seat = st.GetIntroduction(chat, did);
      if (!seat.ok()) return Errorf("membership: место человека: %w", seat.error());
      if (!seat->has_value()) continue;
    }
    if (acted.count(did) == 0) {
      auto newest = st.NewestTimesOfTypesBy(chat, did, types);
      if (!newest.ok()) return Errorf("membership: события человека: %w", newest.error());
      if (std::none_of(newest->begin(), newest->end(),
                       [&, from = from](const auto& kv) { return kv.second > from; })) {
        continue;
      }
    }
    // The person did something here since: judged under the chat's lock,
    // as the replay is.
    auto held = n.engine().lock(chat);
    VOX_ASSIGN_OR_RETURN(bool standing, actedWithStandingKeys(n, chat, did, from));
    if (!standing) return true;
  }
  return ChatHoldsLateWrites(n, chat, due);
}

Error RebuildChatMembership(Node& n, const std::string& chat,
                            const std::map<std::string, int64_t>& due) {
  storage::Store& st = *n.store();
  auto* m = dynamic_cast<Membership*>(n.membershipProjection());
  auto* reset = storage::Port<storage::MembershipReset>(&st);
  auto* prefixed = storage::Port<storage::ConfigPrefixStore>(&st);
  if (m == nullptr || reset == nullptr || prefixed == nullptr) {
    log::Warn("перестройка участия: хранилище или проекция её не умеют", {{"chat", chat}});
    return {};
  }
  {
    auto held = n.engine().lock(chat);
    // Judged while the log still lists the envelopes the rebuild refuses.
    if (Error err = UndoRefusedWrites(n, chat, due)) {
      return Errorf("membership: перестройка %s: %w", chat, err);
    }
    auto before = st.ListIntroductions(chat);
    if (!before.ok()) return Errorf("membership: места до перестройки: %w", before.error());
    Error rebuilt = storage::InOneTransaction(st, [&]() -> Error {
      return rebuildInTransaction(n, *m, *reset, *prefixed, chat, due, *before);
    });
    // The transaction forgot the chat's timeline and may have noted keys;
    // a reader on another connection saw the store as it was until the
    // commit, and may have cached it.
    n.settleTimelineClears(chat);
    settleKeyNotes();
    if (rebuilt) return Errorf("membership: перестройка %s: %w", chat, rebuilt);
    if (Error err = UndoUnseatedWrites(n, chat)) {
      return Errorf("membership: перестройка %s: %w", chat, err);
    }
    // Signals the replay raised were served by it.
    (void)m->TakeCascade(chat);
    (void)m->TakeRightGrowth(chat);
    SweepOutcome out = n.engine().sweepLocked(chat, &held);
    if (out.err) {
      log::Warn("перестройка участия: проход чата не удался", {{"chat", chat}, {"err", out.err}});
    }
  }
  log::Info("участие чата построено заново: ключ, от которого отказались, узнан позже его событий",
            {{"chat", chat}, {"людей", static_cast<int64_t>(due.size())}});
  TimelinePort& tl = *n.ports().timeline;
  tl.pushChatState(chat);
  tl.pushTimelineFill(chat, 0);
  n.afterMembershipChange(chat, "J");
  n.notify();
  return {};
}

Result<int> RebuildDueMemberships(Node& n) {
  VOX_ASSIGN_OR_RETURN(auto marks, rebuildMarks(n));
  const std::map<std::string, int64_t> due = dueOf(marks);
  if (due.empty()) return 0;
  auto chats = n.store()->ListChats();
  if (!chats.ok()) return Errorf("membership: список чатов: %w", chats.error());
  int rebuilt = 0;
  bool whole = true;
  for (const auto& c : *chats) {
    auto needs = ChatNeedsMembershipRebuild(n, c.ID, due);
    if (needs.ok() && !*needs) continue;
    Error err = needs.ok() ? RebuildChatMembership(n, c.ID, due) : needs.error();
    if (err) {
      log::Error("перестройка участия не удалась", {{"chat", c.ID}, {"err", err}});
      whole = false;
      continue;
    }
    ++rebuilt;
  }
  // A chat that failed keeps every mark for the next pass; a mark noted
  // again meanwhile (a key learnt after this pass judged the chats, at any
  // time) asks for a pass of its own. Read and cleared in one transaction,
  // so that a note cannot fall in between.
  if (!whole) return rebuilt;
  for (const auto& [did, mark] : marks) {
    Error err = storage::InOneTransaction(*n.store(), [&, &mark = mark]() -> Error {
      auto cur = n.store()->GetConfig(rebuildDueKey(did));
      if (!cur.ok()) return Errorf("membership: отметка перестройки: %w", cur.error());
      if (cur->value_or("") != mark) return {};
      if (Error serr = n.store()->SetConfig(rebuildDueKey(did), "")) {
        return Errorf("membership: снять отметку перестройки: %w", serr);
      }
      return {};
    });
    if (err) return err;
  }
  return rebuilt;
}

}  // namespace vox::engine
