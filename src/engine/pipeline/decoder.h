// Turning a logged envelope into an Event: pick the chat's key epochs that
// open it, have the envelope parser open and verify it, then apply the
// engine's acceptance rules (who may post in channels; what waits for the
// genesis, a key, the sender's join or the channel author; what is refused
// for good). The answer is an event, a permanent rejection, or a wait (any
// other error).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/pipeline/keysource.h"
#include "protocol/envelope.h"
#include "protocol/parse.h"
#include "storage/records.h"

namespace vox::engine {

// Set (true) in a decoded event's metadata when its signature held only
// with an earlier hot key of its sender; a sender's own field of that name
// is dropped, as is its "verified".
inline constexpr std::string_view kVerifiedByEarlierKey = "verifiedEarlier";
// Set (true) in a decoded "CK"'s metadata when the key it is signed with
// is one its sender gave up, as this node knew when it opened it: taken
// only because it may have been on its way before the rotation, it
// vouches for nothing it brings. A sender's own field of that name is
// dropped.
inline constexpr std::string_view kSignedWithGivenUpKey = "signedGivenUp";

// A decoded envelope.
struct Event {
  std::string ID;
  std::string ChatID;
  int64_t TS = 0;  // Unix µs
  std::string Type;
  std::string Sender;
  std::string Name;
  std::string Text;
  // "verified" and every metadata field except "T", "S", "m", "n";
  // kVerifiedByEarlierKey when only an earlier key of the sender held.
  json::Value Meta;
  // The opened content; absent when there is none or it did not open.
  std::optional<json::Value> Content;
  bool ContentBlind = false;
  // For "G" only: the canonical signing form of the whole metadata.
  std::string Signable;
  // The timeline row's payload, made ahead of the write on the thread that
  // opened the event (BatchProjection::Prepare), sealed when the log it
  // goes to seals; empty when nobody made it.
  std::string RowPayload;
};

// Whether the event is signed with the key it names ("pk"): "G", "J" and a
// declaring "CM"; the rest with the key the sender's seat holds.
bool SelfKeyedEvent(const Event& ev);

// The hot key the chat's seat of did held at ts (Unix µs): an earlier key
// of the seat while it was not yet given up at ts, else the seat's key.
std::optional<std::string> SeatKeyAt(KeySource& keys, const std::string& chat,
                                      const std::string& did, int64_t ts);

// The mark of an envelope as its text reads back: a hex SHA-256 prefix of
// the envelope written back from its parsed form, so that a copy a member
// wrote out again is the same envelope, and another envelope under the
// same id is not.
std::string lateRefusalMark(const protocol::Envelope& env);
// lateRefusalMark of an envelope text; empty when it does not parse.
std::string lateRefusalMarkOf(std::string_view envelopeJSON);

// "decoder: ни одна известная эпоха не открывает конверт"
extern const Error ErrNoEpoch;

// A wait that arose after the envelope's metadata was read: it names the
// type and sender, so that callers parking the envelope can file it under
// its sender.
class decodeWait : public ErrorNode {
 public:
  decodeWait(std::string text, std::string type, std::string sender,
             std::vector<Error> causes = {}, bool proven = false);
  const std::string& type() const { return type_; }
  const std::string& sender() const { return sender_; }
  // Whether the sender's signature held: the wait is for something else.
  bool proven() const { return proven_; }

 private:
  std::string type_;
  std::string sender_;
  bool proven_ = false;
};

// The epochs an envelope opened with, to be noted as the chat's live ones.
struct OpenedEpochs {
  std::string Chat;
  EpochKey Meta;
  EpochKey Content;
  bool Opened = false;  // nothing to note otherwise
};

// Decode is called from several threads at once: chat lanes, and the
// verifiers that open a history group's envelopes together.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Opens the envelope and notes the epochs it opened with as the chat's
  // live ones.
  virtual Result<Event> Decode(const storage::RawEnvelope& raw) = 0;
  // As Decode, leaving the note to the caller (NoteOpened): the verifiers
  // open a group's envelopes in whatever order their threads finish, and
  // the chat's live epochs must be those of the last envelope in the
  // group's order, not of the last to finish. A decoder that keeps no live
  // epochs notes nothing.
  virtual Result<Event> DecodeNotingLater(const storage::RawEnvelope& raw, OpenedEpochs& opened) {
    (void)opened;
    return Decode(raw);
  }
  virtual void NoteOpened(const OpenedEpochs& opened) { (void)opened; }
};

class StoreDecoder final : public Decoder {
 public:
  explicit StoreDecoder(std::shared_ptr<KeySource> keys) : keys_(std::move(keys)) {}
  Result<Event> Decode(const storage::RawEnvelope& raw) override;
  Result<Event> DecodeNotingLater(const storage::RawEnvelope& raw, OpenedEpochs& opened) override;
  void NoteOpened(const OpenedEpochs& opened) override;
  // As Decode, for a caller that already read env from raw.JSON: a chunk
  // frame is megabytes of text, not worth reading twice.
  Result<Event> DecodeParsed(const storage::RawEnvelope& raw, const protocol::Envelope& env);
  KeySource& keys() const { return *keys_; }
  // For the live road, outside any transaction: a "CK" refused for its
  // signer's given-up key has what it names withdrawn (NoteRefusedCK).
  void noteRefusedCKs() { noteRefusedCKs_ = true; }

 private:
  Result<Event> finish(const storage::RawEnvelope& raw, Result<Event> r);
  // later: where the opened epochs go instead of being noted at once.
  Result<Event> decode(const storage::RawEnvelope& raw, const protocol::Envelope& env,
                       OpenedEpochs* later = nullptr);
  Error checkStrict(const Event& ev);
  Error checkGivenUpKey(const Event& ev, const storage::RawEnvelope& raw);
  bool signedWithGivenUpKey(const Event& ev, const storage::RawEnvelope& raw);
  Error checkRefusedLate(const storage::RawEnvelope& raw);
  void noteGivenUpCK(const storage::RawEnvelope& raw, const protocol::ParseParams& p,
                     const std::string& sender);
  Result<Event> decodeBeforeGenesis(const storage::RawEnvelope& raw, const protocol::Envelope& env);
  Result<Event> decodeOpenChannel(const storage::RawEnvelope& raw, const protocol::Envelope& env);

  std::shared_ptr<KeySource> keys_;
  bool noteRefusedCKs_ = false;
};

inline std::shared_ptr<StoreDecoder> NewStoreDecoder(std::shared_ptr<KeySource> keys) {
  return std::make_shared<StoreDecoder>(std::move(keys));
}
// A decoder that notes what a "CK" it refuses for its signer's given-up
// key names (KeySource::NoteRefusedCK), as the live road does.
inline std::shared_ptr<StoreDecoder> NewNotingDecoder(std::shared_ptr<KeySource> keys) {
  auto dec = NewStoreDecoder(std::move(keys));
  dec->noteRefusedCKs();
  return dec;
}
// A handle on keys that does not own them, for a decoder that lives no
// longer than the call that made it.
inline std::shared_ptr<KeySource> BorrowedKeys(KeySource& keys) {
  return std::shared_ptr<KeySource>(std::shared_ptr<KeySource>(), &keys);
}

struct EpochPair {
  EpochKey Meta;
  EpochKey Content;  // empty when no content epoch has the meta epoch's version
  bool Found = false;
  std::string MetaPlain;  // the metadata as Meta's key opened it
};

// The first meta epoch whose key opens the envelope's metadata, paired with
// the content epoch of the same version.
EpochPair EpochPairFor(KeySource& keys, const std::string& chat, const protocol::Envelope& env);

struct FrameEpochs {
  EpochKey Meta;
  EpochKey Content;
  bool ContentOpens = false;
  bool Found = false;
};

// Which epochs open a frame held blind.
FrameEpochs EpochsThatOpenFrame(KeySource& keys, const std::string& chat,
                                const protocol::Envelope& env);

Event eventFrom(const protocol::ParseResult& res, const storage::RawEnvelope& raw);
// The same, taking the metadata's values instead of copying them.
Event eventFrom(protocol::ParseResult&& res, const storage::RawEnvelope& raw);

}  // namespace vox::engine
