// The keeper guard. A phone on battery with no background subscription
// chosen "wants a guard": every 300 s it asks its keepers (other nodes
// seated in the account's storage chat) a presence question there, records
// their duty answers, and while a keeper answered at most 330 s ago it
// unsubscribes the chats such a keeper is seated in, taking their envelopes
// from the keeper's "FW" frames instead. Every other node has the storage
// chat as its vault: a question there puts it on duty for 330 s, during
// which it forwards what it takes in and publishes into the vault.
//
// keeperGuard reaches the node only through guardHost. Any thread may call
// any member; the three records lock for themselves (records.h), the loop
// and the re-check timer have their own locks, and no lock is held across
// a host call, so two silence passes may overlap. Timers run on the host's
// executor and hold the guard weakly.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "engine/guard/records.h"
#include "storage/records.h"

namespace vox::engine {

struct Event;

class guardHost {
 public:
  using Cancel = std::function<void()>;
  virtual ~guardHost() = default;

  virtual std::string ownDID() = 0;
  // The client kind the facade recorded ("android", "ios", ...).
  virtual std::string clientKind() = 0;
  virtual bool deviceCharging() = 0;
  virtual bool screenOn() = 0;
  virtual bool servingHeld(const std::string& chat) = 0;
  // "" when none is chosen or it cannot be read.
  virtual std::string backgroundMode() = 0;
  virtual std::string storageChat() = 0;
  virtual std::string mailboxChat() = 0;
  // Some relay is online.
  virtual bool online() = 0;
  virtual guardTime wallNow() = 0;

  virtual Error askPresence(const std::string& chat, const std::string& questionID) = 0;
  // The fields as an envelope of the chat, JSON text.
  virtual Result<std::string> buildEnvelope(const std::string& chat, json::Value fields) = 0;
  // Subscribes the chat when needed and sends the envelope.
  virtual void publish(const std::string& chat, const std::string& envelopeJSON) = 0;
  // The node's own intake of one envelope taken out of a forward: it
  // re-enters Node::Receive on the forwarded road (core/origin.h), which
  // takes chat envelopes into the pipeline only and never forwards them
  // again, so no forward loops.
  virtual void receiveForwarded(const std::string& envelopeJSON) = 0;
  // The chat's event log holds the envelope (read or not).
  virtual bool inLog(const std::string& chat, const std::string& envelopeID) = 0;

  virtual Result<std::vector<storage::Chat>> listChats() = 0;
  virtual Result<std::optional<storage::Introduction>> introduction(const std::string& chat,
                                                                   const std::string& did) = 0;
  virtual Result<std::vector<storage::Introduction>> introductions(const std::string& chat) = 0;
  // Forgets the subscription (so the next one re-sends own envelopes) and
  // drops it at the relays.
  virtual Error unsubscribe(const std::string& chat) = 0;
  virtual void subscribe(const std::string& chat) = 0;
  virtual void chaseHistory(const std::string& chat) = 0;
  // A change notice for the view scope "connection".
  virtual void notifyConnection() = 0;

  virtual Cancel after(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // Counts one wake of the guard loop.
  virtual void wakeLoop(const std::string& reason) = 0;
  virtual bool closing() = 0;
};

// The client kinds that are phones.
bool isPhoneKind(const std::string& kind);

class keeperGuard : public std::enable_shared_from_this<keeperGuard> {
 public:
  static std::shared_ptr<keeperGuard> New(guardHost& host);
  ~keeperGuard();
  keeperGuard(const keeperGuard&) = delete;
  keeperGuard& operator=(const keeperGuard&) = delete;

  // ---- The watch (phone side) and the roles ----
  bool guardWanted();
  // The storage chat when no guard is wanted; else "".
  std::string guardVault();
  // Starts the loop (one question now, one per period) when a guard is
  // wanted and the loop is not running.
  void startGuardWatch();
  bool loopRunning() const { return loopUp_.load(); }
  void askGuard();
  void noteGuardAnswer(const std::string& chat, const std::string& keeper, guardTime at);
  GuardStatus Guard();
  std::optional<GuardDutyInfo> guardDutyInfo();
  // Stops the loop's and the re-check's timers (node closing).
  void stop();

  // ---- Duty and forwarding (keeper side) ----
  void noteGuardAsked(const std::string& chat, guardTime at);
  // Forwards an envelope the event log holds; one that was held, refused
  // or dropped is not the phone's to take either.
  void forwardToVault(const std::string& chat, const std::string& envelopeJSON);
  // Envelopes history sync took in; rejected: id → refused for good.
  void forwardFromHistory(const std::vector<storage::RawEnvelope>& envelopes,
                          const std::map<std::string, bool>& rejected);
  Error ForwardEnvelope(const std::string& vault, const std::string& envelopeJSON);
  Result<std::string> buildForward(const std::string& vault, const std::string& envelopeJSON);
  // Where the push notices count a message a push service accepted.
  void countPushed() { pushed_.fetch_add(1); }
  int64_t forwardedCount() const { return forwarded_.load(); }

  // ---- Forwards taken in and silence (phone side) ----
  void receiveForward(const Event& ev);
  void applyGuardSilence();
  void ReleaseGuardSilence();
  void silenceChatIfGuarded(const std::string& chat);
  bool guardHoldsSubscription(const std::string& chat);
  bool guardSilenced(const std::string& chat);
  bool quietUnderGuard(const std::string& chat);
  std::vector<std::string> SilencedChats() { return silence_.list(); }
  // A chat held for serving leaves the silence; true when it was silenced.
  bool dropSilence(const std::string& chat) { return silence_.drop(chat); }

  guardSilence& silence() { return silence_; }
  guardDuty& duty() { return duty_; }
  guardWatch& watch() { return watch_; }

 private:
  explicit keeperGuard(guardHost& host) : host_(host) {}

  void scheduleTick();
  void tick();
  void leaveLoop();
  bool guardWouldSilence(const std::string& chat);
  bool keeperSeated(const std::string& chat, const std::vector<std::string>& keepers);
  std::vector<std::string> chatsGuardedBy(const std::vector<std::string>& keepers);
  void unsubscribeChat(const std::string& chat);
  void armGuardRelease();
  void stopGuardRelease();
  // Guarded with a live keeper now: (live keepers, state is "guarded").
  std::vector<std::string> liveWhileGuarded();

  guardHost& host_;
  guardWatch watch_;
  guardDuty duty_;
  guardSilence silence_;
  std::atomic<bool> loopUp_{false};
  std::atomic<int64_t> forwarded_{0};
  std::atomic<int64_t> pushed_{0};

  Mutex loopMu_;  // guards tick_ only
  guardHost::Cancel tick_ VOX_GUARDED_BY(loopMu_);
  Mutex releaseMu_;  // guards release_ only
  guardHost::Cancel release_ VOX_GUARDED_BY(releaseMu_);
};

}  // namespace vox::engine
