// Replacing the account's hot key, and following a replacement made on
// another device of the account. A rotation makes a new pair, hands it to
// the account's devices through the "hotkeys" collection of the storage
// chat (the private half sealed to the cold key), announces it with a "K"
// in every chat where the account's seat is active, and switches once some
// chat took it (or none could refuse it). Any failure before the switch
// takes the new key out again and leaves the old one current.
//
// A follow pass adopts the keys other devices published in "hotkeys",
// moves the current key to the one the account's seats carry, and
// finishes a rotation of this device that was cut off between its chats
// (a crash while sending): every seat still naming a key that rotation
// gave up gets the "K" it missed, and every seat that took its "K" but
// not yet its own "J" under the new key gets that "J". The start applies
// the node's own "K"s its log holds unapplied and runs a pass before
// anything signs. hotMu_
// serialises a rotation, follow passes and installing the identity sink;
// at most one pass is queued besides a running one (hotQueued_). The
// identity lock of the node is taken only around reads and changes of the
// identity, never while publishing or writing records.
//
// Lock order: hotMu_ first; under it the node's identity lock or sinkMu_,
// never both.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "identity/identity.h"

namespace vox::engine {

class Node;

// "hk:" + the first 8 bytes of SHA-256 of the public key text, lower hex.
std::string HotKeyRecordKey(const std::string& pub);

// An own "K" the log holds for the chat, not yet applied: a rotation cut
// off between logging and applying it. The seat and the identity still
// name the key it gives up, and members that took it refuse what that key
// signs from then on. Unreadable counts as held.
bool OwnKUnapplied(Node& n, const std::string& chat);

// A chat that rejected the "K" for good, with the rejection's text.
struct HotKeyRefusal {
  std::string Chat;
  std::string Reason;
  bool operator==(const HotKeyRefusal&) const = default;
};

struct HotKeyRotation {
  std::vector<std::string> Published;
  std::vector<HotKeyRefusal> Refused;
  // Chats no "K" can reach: left ones whose key the device no longer
  // holds, and those it erased (participation/erased.h). The old key may
  // still take the person's former seat there.
  std::vector<std::string> Unreached;
};

using identitySink = std::function<Error(identity::Identity)>;

class hotKeys {
 public:
  // nowMS answers Unix ms; the system clock when empty.
  explicit hotKeys(Node& n, std::function<int64_t()> nowMS = {});

  // The whole rotation. On failure after the "K" went out the lists come
  // back beside the error.
  Error RotateHotKey(HotKeyRotation& out);
  void SetIdentitySink(identitySink sink);
  // Without a sink nothing, and the sink set later gets the identity;
  // else the sink's answer for the identity now.
  Error persistIdentity();
  // Takes the first earlier pair with that public key out; the current key
  // is never touched.
  void dropHotKey(const std::string& pub);

  Error publishHotKeyRecord(const std::string& storage, const std::string& priv,
                            const std::string& pub, int64_t atMS, const identity::Identity& id);
  // The chats that took the "K" (a wait counts as taken) and those that
  // refused it; an error only when the chats cannot be listed.
  Error publishKeyRotation(const std::string& oldPub, const std::string& newPub,
                           const std::string& sig, const identity::Identity& id,
                           HotKeyRotation& out);

  // Queues one follow pass unless one is queued already.
  void scheduleHotKeyFollow();
  // (adopted, failed)
  std::pair<int, int> adoptHotKeys();
  // The hot key of the DID's seat with the newest key time; "" when none.
  std::string latestSeatKey(const std::string& did);
  // "no-seat", "current", "pending" or "switched".
  std::string followSeatHotKey();
  // Sends the "K" a rotation made on this device owes a chat: where the
  // own seat (active, or former as a rotation reaches it) names a key the
  // device holds, not the current one, given up by a rotation whose "K"
  // this device sent, from that key to the one the rotation moved to,
  // signed with the seat's key. A seat naming a key of another device's
  // rotation is left to that device. At most one "K" per chat and seat
  // key in a run of the node; a failure is logged once and tried again at
  // the next pass. The number sent.
  int finishCutRotations();
  // Run by the start before anything there signs: the own "K"s the log
  // holds unapplied (a rotation killed between logging and applying them)
  // are applied, and the node moves to the key they name as a follow pass
  // moves it. Until then the node would sign with the key they give up,
  // which members that took them refuse. The number of chats swept.
  int applyOwnLoggedRotations();

  // Runs one pass now, as the queued task does.
  void TEST_followPass() { followPass(); }

 private:
  // One follow pass under hotMu_: adopt published keys, follow the seats.
  void followPass();
  // The own "J" a rotation of this device owes a chat whose "K" it sent
  // and whose seat took the key the node signs with, where a kill cut the
  // rotation off before its "J" went out: the seat is still last stated
  // by a key that rotation gave up. A "J" of that key dated before the
  // give-up (a thief's, slipped in just before) may name the seat on
  // members meanwhile. At most one "J" per chat and key stated by in a
  // run of the node. The number restated.
  // Under hotMu_.
  int restateWhereRotationFinished();
  void rollBack(const std::string& newPub);
  // Makes pub current when it is in the history.
  void switchTo(const std::string& pub);
  // Whether this device sent the "K" that gave the key up (the rotation
  // was made here): one of its logged "K"s carries the time the give-up
  // is dated by.
  bool gaveUpHere(const std::string& did, const std::vector<std::string>& chats,
                  int64_t givenUpAt, int64_t firstAt);

  Node& n_;
  std::function<int64_t()> nowMS_;
  std::mutex hotMu_;
  std::atomic<bool> hotQueued_{false};
  std::mutex sinkMu_;  // guards sink_ only
  identitySink sink_;
  // The identity changed while no sink was set; written once one is.
  std::atomic<bool> unwritten_{false};
  // Keys of rotations rolled back on this device. Their "hotkeys" records
  // stay in the collection, and a follow pass must not adopt them again.
  std::mutex abandonedMu_;  // guards abandoned_ only
  std::set<std::string> abandoned_;
  // (chat, seat key) pairs finishCutRotations sent a "K" for, and those
  // whose failure it logged; guarded by hotMu_. At most one each per chat
  // and key the account gave up.
  std::set<std::pair<std::string, std::string>> finished_;
  std::set<std::pair<std::string, std::string>> finishWarned_;
  // (chat, key the seat was stated by) pairs restateWhereRotationFinished
  // answered; guarded by hotMu_.
  std::set<std::pair<std::string, std::string>> restatedOwed_;
};

}  // namespace vox::engine
