/*
 * Lets a phone drop its chat subscriptions while a keeper listens for it, and lets a node on the
 * other side pass envelopes to it. The phone's timer loop asks in the storage chat who is present;
 * the answers feed watch_, and a silence pass unsubscribes the chats where a live keeper holds an
 * active seat. A node that needs no guard goes on duty when asked, and wraps logged envelopes into
 * frames for that same storage chat, where the phone unwraps them. Silence is never open-ended:
 * each pass that finds live keepers rearms a timer that checks again and, if they are gone,
 * subscribes everything back and chases history. silence_ is shared by these passes and the calls
 * about a single chat.
 */
#include "engine/guard/guard.h"

#include <algorithm>

#include "base/log.h"
#include "crypto/crypto.h"
#include "engine/pipeline/decoder.h"
#include "protocol/envelope.h"
#include "wakebook/loops.h"

namespace vox::engine {

using std::chrono::microseconds;

bool isPhoneKind(const std::string& kind) { return kind == "android" || kind == "ios"; }

namespace {

// (envelope id, chat id); both empty when the text is no envelope.
std::pair<std::string, std::string> forwardedEnvelopeMarks(const std::string& text) {
  auto env = protocol::UnmarshalEnvelope(text);
  if (!env.ok()) return {};
  return {env->ID, env->C};
}

}  // namespace

// The guard must be owned by a shared_ptr: the timers take weak_from_this, which would be empty
// otherwise, and their callbacks would do nothing.
std::shared_ptr<keeperGuard> keeperGuard::New(guardHost& host) {
  return std::shared_ptr<keeperGuard>(new keeperGuard(host));
}

// Pending timers hold the guard weakly and do nothing once it is gone; they
// are not cancelled here, since the executor may already be gone too.
keeperGuard::~keeperGuard() = default;

void keeperGuard::stop() {
  guardHost::Cancel tick, release;
  {
    // The cancel is taken out under the lock but called after it is dropped, so it never runs
    // while loopMu_ is held. Nulling the field lets a second stop find nothing to cancel.
    MutexLock lk(loopMu_);
    tick = std::move(tick_);
    tick_ = nullptr;
  }
  {
    MutexLock lk(releaseMu_);
    release = std::move(release_);
    release_ = nullptr;
  }
  if (tick) tick();
  if (release) release();
}

// ---- Roles and the watch ----

bool keeperGuard::guardWanted() {
  // A phone on a charger, or one with a background mode set, fails this test and so counts as a
  // possible keeper, like a desktop.
  return isPhoneKind(host_.clientKind()) && !host_.deviceCharging() &&
         host_.backgroundMode().empty();
}

// Separates the two roles: a node that wants a guard gets an empty vault, and the duty and
// forwarding code below stops on that. It is also empty when there is no storage chat.
std::string keeperGuard::guardVault() { return guardWanted() ? "" : host_.storageChat(); }

void keeperGuard::startGuardWatch() {
  if (!guardWanted()) return;
  bool down = false;
  // Only the caller that flips the flag starts a loop, so repeated calls cannot stack timers. The
  // first question goes out at once instead of a full period later.
  if (!loopUp_.compare_exchange_strong(down, true)) return;
  askGuard();
  scheduleTick();
}

void keeperGuard::scheduleTick() {
  std::weak_ptr<keeperGuard> self = weak_from_this();
  guardHost::Cancel c = host_.after(wakebook::kGuardPeriod, [self] {
    if (auto g = self.lock()) g->tick();
  });
  MutexLock lk(loopMu_);
  tick_ = std::move(c);
}

void keeperGuard::tick() {
  if (host_.closing()) {
    leaveLoop();
    return;
  }
  // The wake is reported before the role is checked, so the tick that ends the loop is reported
  // too.
  host_.wakeLoop(std::string(wakebook::kReasonOnTimer));
  if (!guardWanted()) {
    log::Info("охрана: круг проверки остановлен — охрана не нужна (фоновая подписка или зарядка)");
    leaveLoop();
    return;
  }
  askGuard();
  scheduleTick();
}

void keeperGuard::leaveLoop() {
  guardHost::Cancel tick;
  {
    MutexLock lk(loopMu_);
    tick = std::move(tick_);
    tick_ = nullptr;
  }
  if (tick) tick();
  // Cleared last: if a new loop could start earlier, the cancel above might hit its fresh timer.
  loopUp_.store(false);
}

void keeperGuard::askGuard() {
  if (!guardWanted()) return;
  const std::string storage = host_.storageChat();
  // A question that cannot be sent now is simply skipped; nothing is queued, and the next tick
  // asks again.
  if (storage.empty() || !host_.online()) return;
  auto id = crypto::OpaqueID();
  if (!id.ok()) {
    log::Warn("охрана: id вопроса не заведён", {{"err", id.error()}});
    return;
  }
  if (Error err = host_.askPresence(storage, *id)) {
    log::Warn("охрана: вопрос сторожу не ушёл", {{"err", err}});
  }
}

void keeperGuard::noteGuardAnswer(const std::string& chat, const std::string& keeper,
                                  guardTime at) {
  if (chat.empty() || chat != host_.storageChat()) return;
  // When this returns false the answer ends here, with no notice to the UI and no silence pass.
  if (!watch_.noteAnswer(keeper, at)) return;
  log::Info("охрана: сторож ответил", {{"keeper", keeper}, {"срок", kGuardLiveWindow}});
  host_.notifyConnection();
  applyGuardSilence();
}

GuardStatus keeperGuard::Guard() {
  const bool online = host_.online();
  const std::string mode = host_.backgroundMode();
  GuardStatus st;
  if (mode.empty()) {
    st = watch_.state(online, host_.wallNow());
  } else {
    // With a background mode set, watch_ is not consulted and the state is only "direct" or
    // "offline". liveWhileGuarded insists on "guarded", so such a node never counts as guarded,
    // even with live keepers on record.
    st.State = online ? "direct" : "offline";
    if (online) st.Reason = "chosen";
    st.Background = mode;
  }
  st.Duty = guardDutyInfo();
  return st;
}

std::optional<GuardDutyInfo> keeperGuard::guardDutyInfo() {
  const std::string vault = guardVault();
  if (vault.empty()) return std::nullopt;
  return GuardDutyInfo{vault, duty_.askedAt(), forwarded_.load(), pushed_.load()};
}

// ---- Duty and forwarding ----

void keeperGuard::noteGuardAsked(const std::string& chat, guardTime at) {
  // On a node that wants a guard itself the vault is empty, so a question cannot put it on duty.
  if (chat.empty() || chat != guardVault()) return;
  duty_.noteAsked(at);
}

void keeperGuard::forwardToVault(const std::string& chat, const std::string& envelopeJSON) {
  if (!duty_.onDuty(host_.wallNow())) return;
  const std::string vault = guardVault();
  // Envelopes of the vault itself are not wrapped, since a forwarded frame could otherwise be
  // forwarded again inside another.
  if (vault.empty() || vault == chat) return;
  // The log is asked for the chat named inside the envelope, not for the chat argument. Text that
  // does not parse, or an envelope not in the log, is skipped without a word.
  if (auto [id, c] = forwardedEnvelopeMarks(envelopeJSON); id.empty() || !host_.inLog(c, id)) {
    return;
  }
  if (Error err = ForwardEnvelope(vault, envelopeJSON)) {
    log::Warn("пересылка: конверт не ушёл владельцу", {{"chat", chat}, {"err", err}});
    return;
  }
  // Counts frames handed to publish, which reports no result; it does not mean that the phone
  // received them.
  forwarded_.fetch_add(1);
  host_.notifyConnection();
}

void keeperGuard::forwardFromHistory(const std::vector<storage::RawEnvelope>& envelopes,
                                     const std::map<std::string, bool>& rejected) {
  auto since = duty_.dutySince(host_.wallNow());
  if (!since) return;
  const int64_t fromMicros =
      std::chrono::duration_cast<microseconds>(since->time_since_epoch()).count();
  std::vector<const storage::RawEnvelope*> keep;
  for (const storage::RawEnvelope& e : envelopes) {
    // TS is in microseconds. With duty since second 1700000000 the limit is 1700000000000000: an
    // envelope stamped exactly so is kept, one stamped 1699999999999999 is left out.
    if (e.TS < fromMicros) continue;
    // Being in the map is not enough; an entry with false is still forwarded.
    if (auto it = rejected.find(e.EnvelopeID); it != rejected.end() && it->second) continue;
    keep.push_back(&e);
  }
  // Rank decides before time: rank 0 at TS 200 goes ahead of rank 1 at TS 100. Equal rank and time
  // keep the order of the input. The pointers stay valid because the input vector is not changed
  // here.
  std::stable_sort(keep.begin(), keep.end(), [](const auto* a, const auto* b) {
    const int ra = forwardRank(a->EventType), rb = forwardRank(b->EventType);
    if (ra != rb) return ra < rb;
    return a->TS < b->TS;
  });
  // Duty and log are checked again for each envelope, so a duty that runs out midway stops the
  // rest.
  for (const storage::RawEnvelope* e : keep) forwardToVault(e->ChatID, e->JSON);
}

Result<std::string> keeperGuard::buildForward(const std::string& vault,
                                              const std::string& envelopeJSON) {
  if (vault.empty()) return Error::New("пересылка: не назван служебный чат");
  if (envelopeJSON.empty()) return Error::New("пересылка: нечего пересылать");
  json::Value f = json::Value::MakeObject();
  f.Set("T", "FW");
  f.Set("S", host_.ownDID());
  // The envelope travels as a string, not as a nested object, so the receiver gets its text as it
  // was rather than re-serialised.
  f.Set("env", envelopeJSON);
  auto text = host_.buildEnvelope(vault, std::move(f));
  if (!text.ok()) return Errorf("пересылка: сборка: %w", text.error());
  return text;
}

Error keeperGuard::ForwardEnvelope(const std::string& vault, const std::string& envelopeJSON) {
  VOX_ASSIGN_OR_RETURN(std::string frame, buildForward(vault, envelopeJSON));
  host_.publish(vault, frame);
  return {};
}

// ---- Forwards taken in ----

void keeperGuard::receiveForward(const Event& ev) {
  const std::string storage = host_.storageChat();
  if (storage.empty() || ev.ChatID != storage) {
    log::Warn("пересылка: не в служебном чате — отброшена",
              {{"chat", ev.ChatID}, {"sender", ev.Sender}});
    return;
  }
  // A node that holds the vault hears its chats itself; taking another
  // keeper's forwards would only hand them round again.
  if (!guardWanted()) {
    log::Debug("пересылка: узел сам на посту — пересылку не берёт", {{"sender", ev.Sender}});
    return;
  }
  auto seat = host_.introduction(storage, ev.Sender);
  // A failed lookup, a missing seat and an inactive one are all refused alike.
  if (!seat.ok() || !seat->has_value() || !(*seat)->IsActive) {
    log::Warn("пересылка: отправитель без места в служебном чате", {{"sender", ev.Sender}});
    return;
  }
  if (!ev.Content || !ev.Content->IsObject()) return;
  const json::Value* env = ev.Content->Find("env");
  if (env == nullptr || !env->IsString() || env->str().empty()) {
    log::Warn("пересылка: кадр без конверта", {{"sender", ev.Sender}});
    return;
  }
  auto [id, chat] = forwardedEnvelopeMarks(env->str());
  if (id.empty()) {
    log::Warn("пересылка: конверт не разобран — приём его отбросит", {{"sender", ev.Sender}});
    return;
  }
  log::Info("пересылка принята", {{"keeper", ev.Sender}, {"конверт", id}, {"чат", chat}});
  // The id and chat parsed above serve only the refusal and the log line; the full text is what
  // goes on.
  host_.receiveForwarded(env->str());
}

// ---- Silence ----

std::vector<std::string> keeperGuard::liveWhileGuarded() {
  std::vector<std::string> live = watch_.live(host_.wallNow());
  if (live.empty() || Guard().State != "guarded") return {};
  return live;
}

void keeperGuard::applyGuardSilence() {
  if (!guardWanted()) return;
  std::vector<std::string> live;
  // With the screen on the list stays empty, which leads straight to the release below: a phone in
  // use listens for itself.
  if (!host_.screenOn()) live = liveWhileGuarded();
  if (live.empty()) {
    ReleaseGuardSilence();
    return;
  }
  // Armed before any chat is dropped, so there is no silence without a recheck already scheduled.
  armGuardRelease();
  silence_.markProven();
  const std::vector<std::string> guarded = chatsGuardedBy(live);
  std::vector<std::string> left;
  // Only differences are acted on. If B and C were silent and A and B are guarded now, A is
  // unsubscribed, C is subscribed again with its history chased, and B is not touched.
  const std::vector<std::string> added = silence_.set(guarded, &left);
  // A chat whose keeper left it would otherwise stay unsubscribed with no
  // one listening for it until the next release.
  for (const std::string& chat : left) {
    log::Info("охрана: сторожа в чате больше нет — подписываемся сами", {{"chat", chat}});
    host_.subscribe(chat);
    host_.chaseHistory(chat);
  }
  if (!left.empty()) host_.notifyConnection();
  if (added.empty()) return;
  for (const std::string& chat : added) unsubscribeChat(chat);
  log::Info("охрана: слушает сторож — замолчали по чатам",
            {{"сторожей", live.size()}, {"чатов", added.size()}, {"всего под охраной", guarded.size()}});
  host_.notifyConnection();
}

// One keeper with an active seat is enough. An unreadable seat counts as none, so errors lean
// towards the node listening itself.
bool keeperGuard::keeperSeated(const std::string& chat, const std::vector<std::string>& keepers) {
  for (const std::string& k : keepers) {
    auto seat = host_.introduction(chat, k);
    if (seat.ok() && seat->has_value() && (*seat)->IsActive) return true;
  }
  return false;
}

std::vector<std::string> keeperGuard::chatsGuardedBy(const std::vector<std::string>& keepers) {
  auto chats = host_.listChats();
  if (!chats.ok()) {
    log::Warn("охрана: список чатов не прочитан — молчать не будем", {{"err", chats.error()}});
    return {};
  }
  const std::string storage = host_.storageChat(), mailbox = host_.mailboxChat();
  std::vector<std::string> out;
  for (const storage::Chat& c : *chats) {
    // The storage chat has to stay subscribed, since the keepers' answers and forwards arrive
    // there; the mailbox is likewise never silenced.
    if (c.ID.empty() || c.ID == storage || c.ID == mailbox) continue;
    if (host_.servingHeld(c.ID)) continue;
    if (keeperSeated(c.ID, keepers)) out.push_back(c.ID);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void keeperGuard::unsubscribeChat(const std::string& chat) {
  // A failed unsubscribe is only logged. The chat stays marked as silent, and a later release
  // subscribes it again.
  if (Error err = host_.unsubscribe(chat)) {
    log::Warn("охрана: подписка не снята", {{"chat", chat}, {"err", err}});
  }
  // A release that took the chat while it was being unsubscribed has
  // subscribed it already, maybe before the relay heard the unsubscribe:
  // the chat would stay deaf with nobody listening.
  if (!silence_.has(chat)) host_.subscribe(chat);
}

void keeperGuard::ReleaseGuardSilence() {
  stopGuardRelease();
  std::vector<std::string> chats = silence_.take();
  std::vector<std::string> held = silence_.takeHeld();
  // Silenced and held chats are merged and deduplicated so that each is subscribed once: A, C and
  // B, C give A, B, C.
  chats.insert(chats.end(), held.begin(), held.end());
  std::sort(chats.begin(), chats.end());
  chats.erase(std::unique(chats.begin(), chats.end()), chats.end());
  if (chats.empty()) return;
  log::Info("охрана: прямая подписка возвращается", {{"чатов", chats.size()}});
  for (const std::string& chat : chats) {
    host_.subscribe(chat);
    host_.chaseHistory(chat);
  }
  host_.notifyConnection();
}

void keeperGuard::armGuardRelease() {
  std::weak_ptr<keeperGuard> self = weak_from_this();
  MutexLock lk(releaseMu_);
  // Replacing the old timer counts the recheck from the latest pass. Both the cancel and after run
  // under releaseMu_ here, so neither may run the callback inline: applyGuardSilence comes back
  // for the same mutex.
  if (release_) release_();
  release_ = host_.after(kGuardRecheck, [self] {
    auto g = self.lock();
    if (g && !g->host_.closing()) g->applyGuardSilence();
  });
}

void keeperGuard::stopGuardRelease() {
  MutexLock lk(releaseMu_);
  if (release_) release_();
  release_ = nullptr;
}

bool keeperGuard::guardWouldSilence(const std::string& chat) {
  if (chat.empty() || !isPhoneKind(host_.clientKind())) return false;
  const std::vector<std::string> live = liveWhileGuarded();
  if (live.empty()) return false;
  if (chat == host_.storageChat() || chat == host_.mailboxChat()) return false;
  return keeperSeated(chat, live);
}

void keeperGuard::silenceChatIfGuarded(const std::string& chat) {
  if (chat.empty() || silence_.has(chat)) return;
  if (guardWouldSilence(chat)) {
    // The hold is dropped before the chat is marked silent, so the chat does not sit in both sets.
    silence_.release(chat);
    if (silence_.add(chat)) {
      unsubscribeChat(chat);
      log::Info("охрана: чат слушает сторож — замолчали", {{"chat", chat}});
      host_.notifyConnection();
    }
    return;
  }
  // True means the subscription was being held back for this chat. The keepers are now known not
  // to cover it, so it gets the subscription it was waiting for.
  if (silence_.release(chat)) {
    log::Info("охрана: сторожа в чате нет — подписываемся сами", {{"chat", chat}});
    host_.subscribe(chat);
  }
}

// True tells the caller not to subscribe. A chat already on hold is answered at once, without
// looking at the seats again.
bool keeperGuard::guardHoldsSubscription(const std::string& chat) {
  if (chat.empty()) return false;
  if (silence_.wasHeld(chat)) return true;
  if (!silence_.confirmed() || !silence_.firstAsk(chat)) return false;
  if (!isPhoneKind(host_.clientKind()) || host_.servingHeld(chat)) return false;
  const std::vector<std::string> live = liveWhileGuarded();
  if (live.empty()) return false;
  if (chat == host_.storageChat() || chat == host_.mailboxChat()) return false;
  if (keeperSeated(chat, live)) {
    if (silence_.add(chat)) {
      log::Info("охрана: новый чат слушает сторож — не подписываемся", {{"chat", chat}});
      host_.notifyConnection();
    }
    return true;
  }
  auto seats = host_.introductions(chat);
  if (!seats.ok()) {
    log::Warn("охрана: состав чата не прочитан — подписываемся как прежде",
              {{"chat", chat}, {"err", seats.error()}});
    return false;
  }
  // With no members known yet, nobody can say whether a keeper sits in the chat. The subscription
  // is held until silenceChatIfGuarded decides or a release gives it back.
  if (seats->empty()) {
    if (silence_.hold(chat)) {
      log::Info("охрана: состава чата ещё нет — подписку придержали", {{"chat", chat}});
    }
    return true;
  }
  // Members are known and no live keeper is among them, so the caller subscribes as usual.
  return false;
}

bool keeperGuard::guardSilenced(const std::string& chat) {
  return !chat.empty() && silence_.has(chat);
}

bool keeperGuard::quietUnderGuard(const std::string& chat) {
  // Concerns only the storage chat, which the silence passes skip and which therefore is never in
  // silence_.
  return !chat.empty() && guardWanted() && chat == host_.storageChat() &&
         Guard().State == "guarded";
}

}  // namespace vox::engine
