// The questions the decoder asks about a chat's keys, seats and class. The
// membership and chat-key models answer them over storage; a batch of
// decoding may wrap them in a source that remembers its answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/envelope.h"

namespace vox::engine {

struct Event;

// One epoch of a chat's "meta" or "content" key stream. The two streams of
// one rotation share a Version (Unix ms at creation).
struct EpochKey {
  int64_t Version = 0;
  std::string ID;
  std::string Key;  // raw AES-256 bytes; may be empty for an epoch not held
  bool operator==(const EpochKey&) const = default;
};

struct ChannelAuthorInfo {
  std::string Author;  // the channel creator's DID
  std::string HotPub;  // the creator's current hot key; may still be empty
  bool Known = false;
};

struct SeatInfo {
  bool Seated = false;
  std::vector<std::string> Roles;
};

struct StrictInfo {
  bool Strict = false;
  bool Known = false;
};

// A hot key a person gave up, as this node learnt of it.
struct givenUpHotPub {
  std::string Pub;
  int64_t At = 0;  // Unix µs of the earliest rotation that gave it up: its sender's claim
  // Unix µs on this node's clock when it first learnt of it; 0 in records
  // kept before this was, which count as learnt at At.
  int64_t NotedAt = 0;
  // The key the rotation moved to; empty when the record does not say.
  std::string Next;
  // Unix µs of the rotation as this node first learnt of it, when At moved
  // earlier since; 0 while it did not, and in records kept before this
  // was.
  int64_t FirstAt = 0;
  bool operator==(const givenUpHotPub&) const = default;
};
// When this node learnt that the key was given up.
inline int64_t givenUpNotedAt(const givenUpHotPub& k) { return k.NotedAt != 0 ? k.NotedAt : k.At; }
// The rotation's time as this node first learnt of it.
inline int64_t givenUpFirstAt(const givenUpHotPub& k) { return k.FirstAt != 0 ? k.FirstAt : k.At; }

// Every operation may be called from any thread, including with a chat's
// lock held; none of them takes that lock.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual ChannelAuthorInfo ChannelAuthor(const std::string& chat) = 0;
  // "none", "basic", "enhanced", or "" before the chat's genesis applied.
  virtual std::string ChatEncryption(const std::string& chat) = 0;
  // "direct", "group", "channel", or "".
  virtual std::string ChatForm(const std::string& chat) = 0;
  virtual StrictInfo ChatStrict(const std::string& chat) = 0;
  // In the order to try.
  virtual std::vector<EpochKey> ContentEpochs(const std::string& chat) = 0;
  virtual std::optional<std::string> ContentKey(const std::string& chat) = 0;
  virtual std::optional<std::string> HotPub(const std::string& chat, const std::string& did) = 0;
  // In the order to try.
  virtual std::vector<EpochKey> MetaEpochs(const std::string& chat) = 0;
  virtual std::optional<std::string> MetaKey(const std::string& chat) = 0;
  // Which epochs opened a received envelope.
  virtual void NoteOpenedEpoch(const std::string& chat, const EpochKey& meta,
                               const EpochKey& content) = 0;
  virtual std::vector<std::string> PrevHotPubs(const std::string& chat, const std::string& did) = 0;
  // When the person gave the hot key up, in any chat; nullopt when this
  // node knows of no such rotation. A source over no store knows none.
  virtual std::optional<int64_t> GivenUpAt(const std::string& did, const std::string& pub) {
    (void)did;
    (void)pub;
    return std::nullopt;
  }
  // Every hot key the person gave up, oldest first; empty when this node
  // knows of none. A source over no store knows none.
  virtual std::vector<givenUpHotPub> GivenUpKeys(const std::string& did) {
    (void)did;
    return {};
  }
  // Whether the person may have given any hot key up; a source that cannot
  // tell answers yes, and the seat's earlier keys are then read.
  virtual bool GaveUpAny(const std::string& did) {
    (void)did;
    return true;
  }
  // The mark (lateRefusalMark) of the envelope this node refused under
  // envelopeID on a live road for arriving late under a key given up;
  // nullopt when it refused none. A source over no store knows none.
  virtual std::optional<std::string> RefusedLate(const std::string& chat,
                                                 const std::string& envelopeID) {
    (void)chat;
    (void)envelopeID;
    return std::nullopt;
  }
  // A "CK" refused for its signer's given-up key, opened here: the epochs
  // it names are withdrawn where this node can tell them. A source over no
  // store keeps nothing.
  virtual void NoteRefusedCK(const Event& ev) { (void)ev; }
  virtual SeatInfo Seat(const std::string& chat, const std::string& did) = 0;
  // The message key of an enhanced envelope when one entry is for this node.
  virtual std::optional<std::string> UnwrapEventKey(
      const std::vector<protocol::RecipientKey>& keys, const std::string& envelopeID) = 0;
};

}  // namespace vox::engine
