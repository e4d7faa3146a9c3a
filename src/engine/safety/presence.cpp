/*
 * Keeps track of who is present in each chat and answers other members' presence questions. An
 * incoming frame goes to receivePresence, which checks the sender's seat and the fields, then
 * either notes an answer in the registry or sends one back within the answer budget. Relay reports
 * enter through NotePresenceOnline, which updates the same registry, saves the marks and wakes
 * stalled files. Reading is separate: Presence merges both sources into rows at the moment of the
 * call, so a state is computed and not stored. Since a state can age without any event, a delayed
 * sweep tells views to read again.
 */
#include "engine/safety/presence.h"

#include <algorithm>

#include "base/log.h"
#include "engine/core/node.h"
#include "protocol/build.h"

namespace vox::engine {

namespace {

// The cast drops anything below a millisecond, so a mark that is saved and loaded again can be
// slightly earlier than the one it came from.
int64_t unixMillis(presenceClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A field of the event's opened metadata or content.
const json::Value* fieldOf(const Event& ev, std::string_view name) {
  // Content is searched before Meta, and the first hit wins whatever its type. A number under "pa"
  // in Content therefore hides a text "pa" in Meta.
  for (const json::Value* part : {ev.Content ? &*ev.Content : nullptr, &ev.Meta}) {
    if (part == nullptr || !part->IsObject()) continue;
    if (const json::Value* v = part->Find(name)) return v;
  }
  return nullptr;
}

// A missing field and one that is not a string both read as empty, so callers need a single
// emptiness check for either case.
std::string textOf(const Event& ev, std::string_view name) {
  const json::Value* v = fieldOf(ev, name);
  return v != nullptr && v->IsString() ? v->str() : std::string();
}

// Only a real JSON true counts; a missing field, a number or the text "true" all read as false.
bool flagOf(const Event& ev, std::string_view name) {
  const json::Value* v = fieldOf(ev, name);
  return v != nullptr && v->IsBool() && *v->AsBool();
}

}  // namespace

// ---- The registry

bool presenceRegistry::noteHeard(const std::string& chat, const std::string& did, time_point at,
                                 const PresenceClient& client, const std::string& via) {
  // The zero time stands for "never" throughout the registry, so it is refused here and cannot be
  // stored as a real moment.
  if (chat.empty() || did.empty() || at == time_point{}) return false;
  std::lock_guard lk(mu_);
  auto [it, fresh] = heard_.try_emplace({chat, did});
  // An equal time is refused as well as an earlier one. The false result tells receivePresence
  // that there is nothing new to show, and the stored client and via stay as they were.
  if (!fresh && at <= it->second.at) return false;
  it->second = heardEntry{at, via, client};
  return true;
}

// Returns true only when the stored time moved forward or the person is new. NotePresenceOnline
// relies on that to decide whether to save and notify.
bool presenceRegistry::noteOnline(const std::string& did, time_point at) {
  if (did.empty() || at == time_point{}) return false;
  std::lock_guard lk(mu_);
  auto [it, fresh] = online_.try_emplace(did, at);
  if (!fresh) {
    if (it->second >= at) return false;
    it->second = at;
  }
  // Only an insertion can grow the map, so an updated time needs no pruning.
  if (fresh) pruneOnlineLocked();
  return true;
}

// The caller must hold mu_. One call removes at most one entry, by a linear search for the
// earliest time, which is enough after a single insertion; loadOnline calls it in a loop because
// it may add many.
void presenceRegistry::pruneOnlineLocked() {
  if (online_.size() <= kMaxOnlineTimes) return;
  auto oldest = std::min_element(online_.begin(), online_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  online_.erase(oldest);
}

presenceRegistry::time_point presenceRegistry::lastOnline(const std::string& did) {
  std::lock_guard lk(mu_);
  auto it = online_.find(did);
  // The zero time means that no report is held, either because none came or because it was pruned.
  return it == online_.end() ? time_point{} : it->second;
}

std::vector<PresenceRow> presenceRegistry::rows(const std::string& chat,
                                                const std::vector<std::string>& dids,
                                                const std::string& own, time_point now) {
  std::vector<PresenceRow> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& did : dids) {
      if (did.empty() || did == own) continue;
      // A row starts as "unknown" with no time, so a member without any note still gets a row.
      PresenceRow r{did, "unknown", {}, "", {}};
      if (auto h = heard_.find({chat, did}); h != heard_.end()) {
        r.LastHeard = h->second.at;
        r.Via = h->second.via;
        r.Client = h->second.client;
        // The window's end is inclusive: 15 s ago is still "here", and one tick more is "away". A
        // heard person never falls back to "unknown", however long ago it was.
        r.State = now - h->second.at > kPresenceHereWindow ? "away" : "here";
      }
      // A relay report counts only when it is strictly later than the chat answer. It then
      // replaces the time and Via but leaves Client, which only answers supply.
      if (auto o = online_.find(did); o != online_.end() && o->second > r.LastHeard) {
        r.LastHeard = o->second;
        r.Via = "relay";
        // A relay report can lift "unknown" to "away" but never gives or removes "here". Heard 5 s
        // and relayed 1 s ago gives "here" via "relay"; a lone report from 301 s ago leaves
        // "unknown" yet still fills LastHeard.
        if (now - o->second <= kPresenceRelayWindow && r.State != "here") r.State = "away";
      }
      out.push_back(std::move(r));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PresenceRow& a, const PresenceRow& b) { return a.DID < b.DID; });
  return out;
}

// Uses the same inclusive window as rows, so the sweep is armed again exactly while some answer
// could still show as "here".
bool presenceRegistry::anyHere(time_point now) {
  std::lock_guard lk(mu_);
  return std::any_of(heard_.begin(), heard_.end(),
                     [&](const auto& e) { return now - e.second.at <= kPresenceHereWindow; });
}

// Finds chats where somebody was within the window at since and is outside it at now. With since 0
// s and now 16 s, an answer from 0 s qualifies (0 and 16), one from -60 s had aged before, and one
// from 5 s is only 11 s old and is left to the next sweep.
std::vector<std::string> presenceRegistry::agedChats(time_point since, time_point now) {
  // The set yields each chat once, even when several of its members aged together.
  std::set<std::string> chats;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, e] : heard_) {
      if (since - e.at <= kPresenceHereWindow && now - e.at > kPresenceHereWindow) {
        chats.insert(key.first);
      }
    }
  }
  return {chats.begin(), chats.end()};
}

std::map<std::string, int64_t> presenceRegistry::onlineMillis() {
  std::lock_guard lk(mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [did, at] : online_) out[did] = unixMillis(at);
  return out;
}

void presenceRegistry::loadOnline(const std::map<std::string, int64_t>& millis) {
  std::lock_guard lk(mu_);
  for (const auto& [did, ms] : millis) {
    // Zero and negative marks are skipped, since zero would read as "never".
    if (ms <= 0 || did.empty()) continue;
    // Unlike noteOnline, this replaces the time in memory without comparing, which suits filling
    // the registry at start.
    online_[did] = time_point{std::chrono::milliseconds(ms)};
  }
  while (online_.size() > kMaxOnlineTimes) pruneOnlineLocked();
}

// Tests and sets the flag under one lock, so of two simultaneous callers only one gets true and
// schedules the timer.
bool presenceRegistry::beginSweep() {
  std::lock_guard lk(mu_);
  if (sweeping_) return false;
  sweeping_ = true;
  return true;
}

void presenceRegistry::endSweep() {
  std::lock_guard lk(mu_);
  sweeping_ = false;
}

size_t presenceRegistry::onlineCount() {
  std::lock_guard lk(mu_);
  return online_.size();
}

std::map<std::string, int64_t> newestOf(const std::map<std::string, int64_t>& marks, size_t n) {
  // Besides saving work, this return guarantees n is below the size, so the iterator arithmetic
  // that follows stays in range.
  if (marks.size() <= n) return marks;
  std::vector<std::pair<std::string, int64_t>> all(marks.begin(), marks.end());
  // Only a partition is needed: the n largest times end up in front, in no particular order,
  // without a full sort. The returned map is then ordered by key, not by time.
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Counts in fixed windows: the first question opens one, and up to 8 answers fit before it turns.
// Refused questions change neither the start nor the count, so a persistent asker still gets a new
// window after 10 s.
bool answerBudget::take(const std::string& chat, const std::string& asker, time_point now) {
  std::lock_guard lk(mu_);
  const auto key = std::make_pair(chat, asker);
  auto it = askers_.find(key);
  if (it == askers_.end()) {
    if (askers_.size() >= kMaxPresenceAskers) {
      // Expired windows go first, as dropping them loses nothing: their askers would start afresh
      // anyway. A live window is given up only if the map is still full after that.
      std::erase_if(askers_, [&](const auto& e) { return now - e.second.start >= kPresenceAnswerWindow; });
    }
    if (askers_.size() >= kMaxPresenceAskers) {
      auto stalest = std::min_element(askers_.begin(), askers_.end(), [](const auto& a, const auto& b) {
        return a.second.start < b.second.start;
      });
      askers_.erase(stalest);
    }
    it = askers_.emplace(key, window{now, 0}).first;
  } else if (now - it->second.start >= kPresenceAnswerWindow || now < it->second.start) {
    it->second = window{now, 0};
  }
  if (it->second.answered >= kPresenceAnswersPerWindow) {
    // The flag is never reset, so the warning appears once in the life of the budget and a flood
    // cannot fill the log.
    if (!overLogged_) {
      overLogged_ = true;
      log::Warn("присутствие: вопросов слишком много — лишние без ответа",
                {{"chat", chat}, {"sender", asker}, {"предел", kPresenceAnswersPerWindow}});
    }
    return false;
  }
  ++it->second.answered;
  return true;
}

size_t answerBudget::size() {
  std::lock_guard lk(mu_);
  return askers_.size();
}

std::string presenceQuestionID(presenceClock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A time before the epoch is clamped to zero, because the cast to unsigned would turn it into a
  // huge number.
  uint64_t v = ns > 0 ? static_cast<uint64_t>(ns) : 0;
  std::string digits;
  // The loop runs at least once, so zero gives "0" and not an empty text. Digits come out lowest
  // first and are reversed afterwards: 1296 yields 0, 0, 1 and becomes "100".
  do {
    digits.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v > 0);
  std::reverse(digits.begin(), digits.end());
  return "pq-" + digits;
}

// ---- The node's side

presenceClock::time_point presenceBook::now() { return n_.executor().wallNow(); }

// Wraps the given fields in a "PR" frame from this node's DID and returns the marshalled envelope
// without sending it. Fields that are not an object are ignored, leaving only T and S.
Result<std::string> presenceBook::buildPresence(const std::string& chat, const json::Value& fields) {
  json::Value f = json::Value::MakeObject();
  f.Set("T", "PR");
  f.Set("S", n_.DID());
  if (fields.IsObject()) {
    for (const auto& [k, v] : fields.object()) f.Set(k, v);
  }
  auto args = n_.envelopeArgs(chat, std::move(f), 0);
  if (!args.ok()) return Errorf("присутствие: сборка: %w", args.error());
  auto env = protocol::BuildEnvelope(std::move(args).value());
  if (!env.ok()) return Errorf("присутствие: сборка: %w", env.error());
  return protocol::MarshalEnvelope(*env);
}

// The returned error covers building only; what becomes of the frame after publishEnvelope is not
// reported here.
Error presenceBook::AskPresence(const std::string& chat, const std::string& questionID) {
  json::Value f = json::Value::MakeObject();
  f.Set("pq", questionID);
  VOX_ASSIGN_OR_RETURN(std::string text, buildPresence(chat, f));
  n_.publishEnvelope(chat, text);
  return {};
}

Error presenceBook::AskPresenceIn(const std::string& chat) {
  return AskPresence(chat, presenceQuestionID(now()));
}

Result<std::string> presenceBook::buildAnswer(const std::string& chat,
                                              const std::string& questionID,
                                              const std::string& device, bool visible) {
  json::Value f = json::Value::MakeObject();
  f.Set("pa", questionID);
  f.Set("dv", device);
  f.Set("fg", visible);
  const std::string vault = n_.ports().safety->guardVault();
  // An empty vault means there is none, so it must not match; "gd" is sent only in the vault chat
  // itself.
  if (!vault.empty() && vault == chat) f.Set("gd", true);
  PresenceClient c = ClientIdentity();
  // Empty parts are left out of the frame. The receiver loses nothing, as textOf reads a missing
  // field as empty.
  if (!c.Kind.empty()) f.Set("cl", c.Kind);
  if (!c.Version.empty()) f.Set("cv", c.Version);
  if (!c.Platform.empty()) f.Set("cp", c.Platform);
  return buildPresence(chat, f);
}

Error presenceBook::AnswerPresence(const std::string& chat, const std::string& questionID,
                                   const std::string& device, bool visible) {
  VOX_ASSIGN_OR_RETURN(std::string text, buildAnswer(chat, questionID, device, visible));
  n_.publishEnvelope(chat, text);
  return {};
}

void presenceBook::receivePresence(const Event& ev) {
  if (!ev.Content) return;
  const std::string& chat = ev.ChatID;
  const std::string& sender = ev.Sender;
  auto seat = n_.store()->GetIntroduction(chat, sender);
  // A store error, an unknown sender and an inactive seat all end the same way: the frame is
  // dropped before any of its fields are used.
  if (!seat.ok() || !seat->has_value() || !(*seat)->IsActive) {
    log::Debug("присутствие: отправитель без места", {{"chat", chat}, {"sender", sender}});
    return;
  }
  const bool gd = flagOf(ev, "gd");
  const std::string pq = textOf(ev, "pq"), pa = textOf(ev, "pa"), dv = textOf(ev, "dv");
  PresenceClient client{textOf(ev, "cl"), textOf(ev, "cv"), textOf(ev, "cp")};
  // Equal emptiness means both ids are set or neither is, so exactly one of them passes. An id
  // that is not text reads as empty and counts as absent.
  if (pq.empty() == pa.empty()) {
    log::Warn("присутствие: кадр без вопроса и ответа или с обоими",
              {{"chat", chat}, {"sender", sender}});
    return;
  }
  if (!pa.empty() && dv.empty()) {
    log::Warn("присутствие: ответ без устройства", {{"chat", chat}, {"sender", sender}});
    return;
  }
  if (pq.size() > kMaxPresenceQuestionBytes || pa.size() > kMaxPresenceQuestionBytes) {
    log::Debug("присутствие: id вопроса слишком длинный", {{"chat", chat}, {"sender", sender}});
    return;
  }
  SafetyPort& safety = *n_.ports().safety;
  const auto at = now();
  if (!pa.empty()) {
    // A repeated answer with no later time brings no notice and no sweep, but the safety port
    // below is still told of it.
    if (reg_.noteHeard(chat, sender, at, client, "chat")) {
      n_.notifyScoped({ViewScope{"presence", chat, ""}});
      schedulePresenceSweep();
    }
    if (gd) safety.noteGuardAnswer(chat, sender, at);
    safety.notePushAnswer(chat, dv, flagOf(ev, "fg"), pa);
    return;
  }
  // The guard learns of the question before the checks below, so it is noted even where this node
  // will not answer.
  safety.noteGuardAsked(chat, at);
  // Checked before the budget, so questions in chats that are not answered use up no one's
  // allowance.
  if (!presenceAnswerable(chat)) {
    log::Debug("присутствие: в этом чате не отвечаем", {{"chat", chat}});
    return;
  }
  // The account's own devices ask for the guard and push notices, one
  // question per chat with news: only other people's questions are rationed.
  if (sender != n_.DID() && !answers_.take(chat, sender, at)) return;
  if (Error err = AnswerPresence(chat, pq, n_.Device(), PresenceVisible())) {
    log::Warn("присутствие: ответ не ушёл", {{"chat", chat}, {"err", err}});
  }
}

void presenceBook::SetClientIdentity(const std::string& kind, const std::string& version,
                                     const std::string& platform) {
  {
    // The lock ends with this block. The ports are called without it, because a port that asked
    // for ClientIdentity would lock mu_ a second time, and std::mutex is not recursive.
    std::lock_guard lk(mu_);
    client_ = PresenceClient{kind, version, platform};
  }
  if (kind == "android" || kind == "ios") n_.ports().files->assumeUnheardPhone();
  n_.ports().safety->startGuardWatch();
  n_.ports().safety->startPushNotify();
}

PresenceClient presenceBook::ClientIdentity() {
  std::lock_guard lk(mu_);
  return client_;
}

void presenceBook::SetPresenceVisible(std::function<bool()> visible) {
  std::lock_guard lk(mu_);
  visible_ = std::move(visible);
}

bool presenceBook::PresenceVisible() {
  std::function<bool()> fn;
  {
    std::lock_guard lk(mu_);
    // The function is copied under the lock and run after it, so it may take its time or call back
    // into the book. With no function set, the answer is false.
    fn = visible_;
  }
  return fn ? fn() : false;
}

bool presenceBook::presenceAnswerable(const std::string& chat) {
  if (chat.empty()) return false;
  // The storage and vault chats are decided before the hidden setting is read, so hiding does not
  // silence them.
  if (chat == n_.storageChat()) return true;
  const std::string vault = n_.ports().safety->guardVault();
  if (!vault.empty() && chat == vault) return true;
  if (auto [mode, found] = n_.AccountSettingString("presenceMode"); found && mode == "hidden") {
    log::Debug("присутствие: человек выбрал не показывать его собеседникам", {});
    return false;
  }
  return n_.ChatForm(chat) == "direct";
}

// A store failure gives an empty list just like a chat without active seats; ok tells the two
// apart, and callers that do not care pass null.
std::vector<std::string> presenceBook::activeSeats(const std::string& chat, bool* ok) {
  std::vector<std::string> dids;
  auto seats = n_.store()->ListIntroductions(chat);
  if (ok != nullptr) *ok = seats.ok();
  if (!seats.ok()) return dids;
  for (const auto& s : *seats) {
    if (s.IsActive) dids.push_back(s.DID);
  }
  return dids;
}

std::vector<PresenceRow> presenceBook::Presence(const std::string& chat) {
  bool ok = false;
  std::vector<std::string> dids = activeSeats(chat, &ok);
  if (!ok) return {};
  return reg_.rows(chat, dids, n_.DID(), now());
}

void presenceBook::NotePresenceOnline(const PresenceSeen& seen) {
  auto at = seen.At;
  // A time up to 60 s ahead is kept as reported; a later one, such as 24 h ahead, becomes the
  // current time.
  if (const auto limit = now() + kPresenceReportSkew; at > limit) at = now();
  bool changed = false;
  std::vector<std::string> returned;
  for (const auto& did : seen.DIDs) {
    // The previous time must be read before noteOnline overwrites it, since the gap between the
    // two decides whether the person has returned.
    const auto prev = reg_.lastOnline(did);
    if (!reg_.noteOnline(did, at)) continue;
    changed = true;
    // A first report or a gap of at least 300 s counts as a return; a shorter gap means the person
    // was still within the relay window.
    if (prev == presenceClock::time_point{} || at - prev >= kPresenceRelayWindow) {
      returned.push_back(did);
    }
  }
  if (changed) {
    saveLastSeen();
    if (auto scopes = presenceScopesOf(seen.DIDs); !scopes.empty()) n_.notifyScoped(scopes);
  }
  // Runs even when no mark changed; returned is then empty while the DIDs are still passed on.
  n_.ports().files->wakeStalledFor(seen.DIDs, returned);
}

std::vector<ViewScope> presenceBook::presenceScopesOf(const std::vector<std::string>& dids) {
  std::vector<ViewScope> out;
  auto chats = n_.store()->ListChats();
  if (!chats.ok()) return out;
  const std::set<std::string> wanted(dids.begin(), dids.end());
  for (const auto& c : *chats) {
    bool ok = false;
    for (const auto& did : activeSeats(c.ID, &ok)) {
      if (wanted.count(did) > 0) {
        out.push_back(ViewScope{"presence", c.ID, ""});
        // One match is enough, as a chat needs a single scope however many of the people sit in
        // it.
        break;
      }
    }
  }
  return out;
}

// Lists each person once, ordered by their most recent chat, so a reader that takes only the front
// gets the people of the latest conversations.
std::vector<std::string> presenceBook::presenceWatchList() {
  std::vector<std::string> out;
  auto chats = n_.Chats();
  if (!chats.ok()) return out;
  std::vector<ChatInfo> list = std::move(chats).value();
  std::stable_sort(list.begin(), list.end(),
                   [](const ChatInfo& a, const ChatInfo& b) { return a.LastTS > b.LastTS; });
  // Seeding the set with the own DID keeps it out of the list with no separate check.
  std::set<std::string> seen{n_.DID()};
  for (const auto& c : list) {
    for (const auto& did : activeSeats(c.ID, nullptr)) {
      if (seen.insert(did).second) out.push_back(did);
    }
  }
  return out;
}

void presenceBook::saveLastSeen() {
  // The registry may hold up to 8000 times, but only the 2000 newest are written.
  auto marks = newestOf(reg_.onlineMillis(), kLastSeenLimit);
  // The map's keys are distinct already: appending keeps a save linear in
  // the marks, where a keyed set would search the object on every one.
  json::Value obj = json::Value::MakeObject();
  obj.object().reserve(marks.size());
  for (const auto& [did, ms] : marks) obj.object().emplace_back(did, json::Value(ms));
  auto text = json::Marshal(obj);
  if (!text.ok()) return;
  if (Error err = n_.store()->SetConfig(std::string(kLastSeenKey), *text)) {
    log::Warn("присутствие: отметки «когда видели» не записаны", {{"err", err}});
  }
}

void presenceBook::loadLastSeen() {
  auto stored = n_.store()->GetConfig(std::string(kLastSeenKey));
  // No stored value is the normal state of a new node, so it returns without a warning.
  if (!stored.ok() || !stored->has_value() || (*stored)->empty()) return;
  auto v = json::Parse(**stored);
  // A valid JSON value of another kind is turned into an error, so it shares the warning below and
  // never reaches object().
  if (v.ok() && !v->IsObject()) v = Errorf("json: отметки не объект");
  if (!v.ok()) {
    log::Warn("присутствие: отметки «когда видели» не разобраны", {{"err", v.error()}});
    return;
  }
  std::map<std::string, int64_t> marks;
  for (const auto& [did, ms] : v->object()) {
    if (auto n = ms.AsInt64(); n && *n > 0) marks[did] = *n;
  }
  reg_.loadOnline(marks);
}

void presenceBook::schedulePresenceSweep() {
  // Every noted answer calls this, but only the first arms a timer; the others are covered by the
  // sweep already pending.
  if (!reg_.beginSweep()) return;
  const auto t0 = now();
  // The delay is 1 s longer than the "here" window, so the answer that armed the sweep has aged by
  // the time it runs. The callback captures this, so the book must still exist then.
  n_.executor().after(kPresenceSweepDelay, [this, t0] {
    const auto at = now();
    // Has to come before the call at the end of the callback: with the flag still set, beginSweep
    // would refuse and the chain of sweeps would stop.
    reg_.endSweep();
    for (const auto& chat : reg_.agedChats(t0, at)) {
      n_.notifyScoped({ViewScope{"presence", chat, ""}});
    }
    if (reg_.anyHere(at)) schedulePresenceSweep();
  });
}

}  // namespace vox::engine
