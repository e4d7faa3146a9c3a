// Knocks: the node's personal mailbox and what arrives in it, the knocks the
// node sends to other people's mailboxes, and the keeper service's lobby.
//
// A knock is a one-off sealed frame posted to a mailbox chat, whose id
// anyone derives from the mailbox public key but only this node can open.
// The inbox opens each frame on the mailbox chat's receive thread,
// dispatches it by content kind, and keeps the direct-chat requests that
// wait for the person in the configuration record "knocks:pending" (this
// device only). Sending asks the relay for the mailbox's price, seals,
// pays the proof of work and waits briefly for the relay's verdict.
//
// Invites carry chat keys and tokens: neither they nor the pending list may
// reach a log line.
//
// Locks, none held across a store, network or port call and never two at
// once: knockMu_ serialises every read-modify-write of the pending record
// (reads take no lock); boxMu_ guards only the cached opener (the opener
// guards its own memory); mailboxMu_ guards the mailbox key; lobbyMu_ the
// lobby.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "engine/chatkeys/export.h"
#include "engine/core/network.h"
#include "knock/contents.h"
#include "knock/knock.h"

namespace vox::engine {

class Node;

// One stored knock: a direct-chat request waiting for the person, or the
// refusal a person sent back.
struct PendingKnock {
  std::string ID;    // the outer frame id
  std::string From;  // the sender's DID
  std::string Name;  // the sender's name as the request gives it
  std::string Text;  // the request's note
  Time At;           // when this node stored it
  knock::DirectInvite Invite;
  std::string Refusal;  // the reason of a refusal; empty for a request

  json::Value ToJSON() const;
  static Result<PendingKnock> FromJSON(const json::Value& v);
};

// The keeper service's card as the site configuration describes it.
struct BuddyLobby {
  std::string ChatID;
  std::string DID;
  std::string ColdPublicKey;
  std::string HotPublicKey;
  std::string Proof;
  std::string MailboxPublicKey;
  friend bool operator==(const BuddyLobby&, const BuddyLobby&) = default;
};

// A knock the relay refused, with the relay's code.
class ErrKnockRefused : public ErrorNode {
 public:
  explicit ErrKnockRefused(std::string code);
  std::string Code;
};
Error NewErrKnockRefused(const std::string& code);

// The configuration key of the pending list, and where an unreadable list
// is set aside so that a later write cannot destroy it.
inline constexpr const char* kPendingKnocksKey = "knocks:pending";
inline constexpr const char* kUnreadableKnocksKey = "knocks:pending.unreadable";

// "очередь стуков не разбирается"
extern const Error ErrKnocksUnreadable;
// "стук от заблокированного не принимается — сначала снимите блокировку"
extern const Error ErrKnockSenderBlocked;

// The price question's pacing: the whole deadline, the limit of one try,
// the first pause and the ceiling of the doubling pauses. The verdict wait.
inline constexpr std::chrono::seconds kKnockPriceDeadline{120};
inline constexpr std::chrono::seconds kKnockPriceTry{15};
inline constexpr std::chrono::seconds kKnockPriceFirstPause{2};
inline constexpr std::chrono::seconds kKnockPriceLongestPause{30};
inline constexpr std::chrono::seconds kKnockVerdictWait{4};
// The label under which a knock's proof of work is solved.
inline constexpr const char* kKnockPowLabel = "vox:knock:v1";

// What the knock side asks of blocked people and refusals; every hook does
// nothing until blocking is built.
class knockHooks {
 public:
  virtual ~knockHooks() = default;
  // The mailbox a request names for answers.
  virtual std::string replyAddressOf(const std::string& /*content*/) { return ""; }
  // Answers a blocked sender (its DID, the mailbox its request names, the
  // hot key its knock was signed with).
  virtual void refuseBlockedKnock(const std::string& /*did*/, const std::string& /*replyTo*/,
                                  const std::string& /*senderHot*/) {}
  // A "direct.refused" received.
  virtual void handleKnockRefused(const std::string& /*frameID*/, const knock::Envelope& /*env*/) {}
};

// The node's knock side as the facade uses it.
class knockService {
 public:
  virtual ~knockService() = default;
  // Both answer the direct chat the knock opens.
  virtual Result<std::string> KnockTo(const std::string& pool, const std::string& chat,
                                      const std::string& did, const std::string& name,
                                      const std::string& note, const KeySharingGrant& grant) = 0;
  virtual Result<std::string> KnockToCard(const std::string& pool, const std::string& chat,
                                          const std::string& note,
                                          const knock::ParticipantCard& card,
                                          const KeySharingGrant& grant) = 0;
  // Newest first, one per sender.
  virtual std::vector<PendingKnock> Knocks() = 0;
  // Answers the chat joined.
  virtual Result<std::string> AcceptKnock(const std::string& id) = 0;
  virtual Error DeclineKnock(const std::string& id) = 0;
  // Answers the account storage chat once the request left.
  virtual Result<std::string> RequestBuddy() = 0;
  virtual Result<knock::ParticipantCard> OwnCard() = 0;
  virtual void SetMailboxPublicKey(const std::string& key) = 0;
  virtual void SetBuddyLobby(const BuddyLobby& lobby) = 0;
};

// A safety port that carries a knock side: the node's own does, and so may
// a test's.
class knockHost {
 public:
  virtual ~knockHost() = default;
  virtual knockService& knocks() = 0;
};

class knockDesk;
// The knock side of the node's safety port; none when the port has none.
knockService* knocksOf(Node& n);
// The same when it is the node's knock desk itself.
knockDesk* deskOf(Node& n);

// The node's knock part, owned by its safety port.
class knockDesk final : public knockService {
 public:
  knockDesk(Node& n, knockHooks& hooks);
  knockDesk(const knockDesk&) = delete;
  knockDesk& operator=(const knockDesk&) = delete;

  // ---- The mailbox key (lobby.cpp)
  // Stores the key, subscribes its chat and re-announces the node in the
  // background wherever its active seat names no or another mailbox.
  void SetMailboxPublicKey(const std::string& key) override;
  std::string MailboxPublicKey() const;
  // "" without a mailbox key.
  std::string MailboxChatID() const;
  int announceMailboxWhereMissing();

  // ---- The buddy lobby (lobby.cpp)
  void SetBuddyLobby(const BuddyLobby& lobby) override;
  std::pair<BuddyLobby, bool> BuddyLobbyCard() const;
  std::pair<knock::ParticipantCard, bool> lobbyCard() const;
  bool warrantedKeeper(const std::string& from, const std::string& content);
  // The account storage chat's id once the request left.
  Result<std::string> RequestBuddy() override;

  // ---- The inbox (inbox.cpp)
  // A knock frame addressed to the own mailbox chat, on its receive thread.
  void handleKnock(const std::string& frameJSON);
  void handleOpenedKnock(const std::string& frameID, const knock::Envelope& env);
  std::vector<PendingKnock> Knocks() override;
  Result<std::string> AcceptKnock(const std::string& id) override;
  Error DeclineKnock(const std::string& id) override;
  Error rememberKnock(const PendingKnock& k);
  Error forgetKnocksFrom(const std::string& did);
  Error forgetKnock(const std::string& id);
  bool knownToUs(const std::string& did);
  // The stored list as read; unreadable is an error.
  Result<std::vector<PendingKnock>> loadKnocks();
  // The opener of the own mailbox for the current key pair; none without a
  // mailbox key.
  std::shared_ptr<knock::Mailbox> mailbox();

  // ---- Sending (sending.cpp)
  Result<std::string> KnockTo(const std::string& pool, const std::string& chat,
                              const std::string& did, const std::string& name,
                              const std::string& note, const KeySharingGrant& grant) override;
  Result<std::string> KnockToCard(const std::string& pool, const std::string& chat,
                                  const std::string& note, const knock::ParticipantCard& card,
                                  const KeySharingGrant& grant) override;
  Result<knock::ParticipantCard> OwnCard() override;
  Error sealToReturn(const std::string& did, const std::string& fallbackMailbox,
                     const json::Value& content);
  Error sealToMailbox(Network& net, const std::string& mailboxKey, const std::string& hotKey,
                      const json::Value& content);
  // (mailbox key, hot key) of the person as the seats of shared chats name
  // them; either may be empty.
  std::pair<std::string, std::string> peerMailbox(const std::string& did);
  std::string knownPeerName(const std::string& did);
  std::string directWith(const std::string& did);
  // A refusal from did answers a knock this node sent: a direct chat with
  // did as its peer is still here.
  bool knockedTo(const std::string& did) { return !did.empty() && !directWith(did).empty(); }

  // How many pauses of the price question were scheduled, so that a test
  // moves its clock only once the wait is in place.
  int TEST_pausesScheduled() const { return pausesScheduled_.load(); }

 private:
  Result<std::string> knockWith(const std::string& pool, const std::string& chat,
                                const std::string& did, const std::string& name,
                                const std::string& note, const KeySharingGrant& grant,
                                const std::string& mailboxKey, const std::string& hotKey);
  Result<KnockTerms> askKnockPrice(KnockNetwork& net, const std::string& mailbox);
  // Waits d on the node's executor; false (with *err set) when the node's
  // context ends first.
  bool pause(std::chrono::nanoseconds d, Error* err);
  // A child of parent that the node's executor also ends after d.
  std::pair<Context, CancelFunc> limitOnExecutor(const Context& parent, std::chrono::nanoseconds d);
  Time now();

  // The pending record, read and written whole.
  Result<std::vector<PendingKnock>> loadForWrite() VOX_REQUIRES(knockMu_);
  Error saveKnocks(const std::vector<PendingKnock>& list) VOX_REQUIRES(knockMu_);

  Node& n_;
  knockHooks& hooks_;

  mutable std::shared_mutex mailboxMu_;
  std::string mailboxPub_;  // guarded by mailboxMu_

  mutable Mutex lobbyMu_;
  BuddyLobby lobby_ VOX_GUARDED_BY(lobbyMu_);
  bool lobbyKnown_ VOX_GUARDED_BY(lobbyMu_) = false;

  Mutex boxMu_;
  std::shared_ptr<knock::Mailbox> box_ VOX_GUARDED_BY(boxMu_);

  Mutex knockMu_;
  std::atomic<int> pausesScheduled_{0};
};

// "knock-" and 16 lower-case hex digits of 8 random bytes.
Result<std::string> knockFrameID();

}  // namespace vox::engine
