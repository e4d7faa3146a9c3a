// The node's key source over storage: a chat's key epochs, its class and
// seats as the decoder and the senders ask for them, and the sending pair
// with the rule that the epoch a chat last opened an event with wins among
// records of one version. Storage failures answer unknown, none or not
// found; no question fails a decode or a send.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/keysource.h"
#include "engine/ports/models.h"
#include "storage/store.h"

namespace vox::engine {

// 12 lower-case hex digits: the first 6 bytes of SHA-256 over the bytes.
std::string fingerprintRaw(std::string_view raw);
// The fingerprint of the 32 key bytes a key text yields, else of the text.
std::string keyFingerprint(std::string_view keyText);
// The identifier of a stored epoch record.
std::string epochRecordID(const std::string& chat, const std::string& stream, int64_t version,
                          const std::string& mark);

// An exported epoch offered from outside.
struct givenEpoch {
  std::string stream;
  int64_t version = 0;
  std::string mark;  // fingerprint
  std::string raw;   // 32 key bytes
};

// From an exported epoch {"key", "version", "keyType"}; stream and version
// are not tested here.
Result<givenEpoch> parseGivenEpoch(std::string_view exported);

// The event key of an enhanced envelope when one entry opens with one of
// the node's hot private keys, the current one first.
std::optional<std::string> unwrapForSelf(const std::vector<protocol::RecipientKey>& keys,
                                         ChatKeyIdentity& id, const std::string& blinding);

// Whether the meta epoch a "CK" names in its content is stored with the
// same material.
bool ckMaterialLanded(storage::KeyStore& keys, const std::string& chat, const Event& ev);

// "membership:hotpub-prev:" + chat + ":" + did: one key per line.
std::string prevHotPubsKey(const std::string& chat, const std::string& did);
// A member's earlier hot keys in the chat, oldest first; empty when the
// entry is missing, empty or unreadable.
std::vector<std::string> previousHotPubs(storage::ConfigStore& cfg, const std::string& chat,
                                         const std::string& did);

// "membership:hotpub-gaveup:" + did: every hot key the person gave up, in
// any chat this node saw the rotation in, as "<µs> <key>" lines, oldest
// first, each followed by "~<noted µs>[ <next key>]" when known, then by
// "=<µs first noted>" once the time moved earlier (lines an earlier
// release skips). A key given up in one chat is given up in all of
// them: whoever holds it after the rotation is not the person.
std::string givenUpHotPubsKey(const std::string& did);
inline constexpr size_t kMaxGivenUpHotPubs = 256;
std::vector<givenUpHotPub> givenUpHotPubs(storage::ConfigStore& cfg, const std::string& did);
// Notes pub as given up by did at at; an earlier time replaces a later
// one, and the time first noted is kept beside it. notedAt (this node's clock, 0 for unknown) and next (the key the
// rotation moved to) are kept as first noted. Beyond kMaxGivenUpHotPubs
// the newest entry is dropped, never an old one: a key forgotten would be
// a key given back. learnt, when given, is set when the note is news: a key
// not noted before, or an earlier time.
Error noteGivenUpHotPub(storage::ConfigStore& cfg, const std::string& did, const std::string& pub,
                        int64_t at, int64_t notedAt = 0, const std::string& next = "",
                        bool* learnt = nullptr);
// The record of pub given up by did, if it is one.
std::optional<givenUpHotPub> givenUpRecord(storage::ConfigStore& cfg, const std::string& did,
                                           const std::string& pub);
// When did gave pub up, if it did.
std::optional<int64_t> hotPubGivenUpAt(storage::ConfigStore& cfg, const std::string& did,
                                       const std::string& pub);

// "membership:late-refused:" + chat: the envelopes of the chat this node
// refused on a live road for arriving late under a key given up, as
// "<id> <mark>" lines, oldest first. The history road and every later
// reading refuse the same envelope again: what this node refused by its
// own clock, a member's answer must not seat.
std::string lateRefusedKey(const std::string& chat);
// At most this many per chat; past it the oldest is forgotten. Each line
// is an envelope signed under a given-up key (or a join by such a link)
// that reached this node live: only the key's thief makes them in
// numbers, and the thief can as well sign new ones.
inline constexpr size_t kMaxLateRefusedPerChat = 1024;
Error noteRefusedLate(storage::ConfigStore& cfg, const std::string& chat,
                      const std::string& envelopeID, const std::string& mark);
// Envelope id → mark, as kept for the chat.
std::vector<std::pair<std::string, std::string>> refusedLate(storage::ConfigStore& cfg,
                                                             const std::string& chat);
// A note written inside a transaction moves its generation on before the
// commit: a source reading the store on another connection in between
// keeps what the store held before it under the new generation. Called
// once such a transaction has ended: moves both generations on again.
void settleKeyNotes();

// "chatkey.link." + chat: the epoch records an invite added beside material
// the chat already held, one identifier per line, the newest last. Such a
// record is not sent with until an envelope of the chat opened with it.
std::string linkEpochsKey(const std::string& chat);
inline constexpr size_t kMaxLinkEpochs = 32;
// Adds the identifier, dropping the oldest beyond kMaxLinkEpochs.
Error noteLinkEpoch(storage::ConfigStore& cfg, const std::string& chat, const std::string& id);
std::vector<std::string> linkEpochs(storage::ConfigStore& cfg, const std::string& chat);

// The time (Unix µs) of the newest applied "CK" of the chat.
Error noteEpochAt(storage::ConfigStore& cfg, const std::string& chat, int64_t atMicros);
int64_t readEpochAt(storage::ConfigStore& cfg, const std::string& chat);
// Puts the mark at atMicros, earlier or not; 0 clears it.
Error setEpochAt(storage::ConfigStore& cfg, const std::string& chat, int64_t atMicros);

// The epoch record identifiers that last opened an event, per stream and
// chat, cached over their configuration records; and the streams already
// warned about in this run.
class liveEpochs {
 public:
  void note(storage::ConfigStore& cfg, const std::string& chat, const std::string& stream,
            const std::string& id);
  std::string read(storage::ConfigStore& cfg, const std::string& chat, const std::string& stream);
  // True the first time for the key.
  bool firstWarning(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::string> known_;
  std::set<std::string> warned_;
};

class StoreKeySource final : public KeySource {
 public:
  StoreKeySource(storage::KeyStore* keys, storage::IntroductionStore* intros,
                 storage::ConfigStore* cfg, std::shared_ptr<ChatKeyIdentity> id);

  ChannelAuthorInfo ChannelAuthor(const std::string& chat) override;
  std::string ChatEncryption(const std::string& chat) override;
  std::string ChatForm(const std::string& chat) override;
  StrictInfo ChatStrict(const std::string& chat) override;
  std::vector<EpochKey> ContentEpochs(const std::string& chat) override;
  std::optional<std::string> ContentKey(const std::string& chat) override;
  std::optional<std::string> HotPub(const std::string& chat, const std::string& did) override;
  std::vector<EpochKey> MetaEpochs(const std::string& chat) override;
  std::optional<std::string> MetaKey(const std::string& chat) override;
  void NoteOpenedEpoch(const std::string& chat, const EpochKey& meta,
                       const EpochKey& content) override;
  std::vector<std::string> PrevHotPubs(const std::string& chat, const std::string& did) override;
  std::optional<int64_t> GivenUpAt(const std::string& did, const std::string& pub) override;
  std::vector<givenUpHotPub> GivenUpKeys(const std::string& did) override;
  bool GaveUpAny(const std::string& did) override;
  std::optional<std::string> RefusedLate(const std::string& chat,
                                         const std::string& envelopeID) override;
  void NoteRefusedCK(const Event& ev) override;
  SeatInfo Seat(const std::string& chat, const std::string& did) override;
  std::optional<std::string> UnwrapEventKey(const std::vector<protocol::RecipientKey>& keys,
                                            const std::string& blinding) override;

 private:
  struct pair {
    std::optional<EpochKey> meta, content;
  };
  std::vector<EpochKey> epochs(const std::string& chat, const std::string& stream);
  // Drops link records the chat has not opened an envelope with, unless
  // nothing else is left.
  void dropUnprovenLinks(const std::string& chat, const std::string& stream,
                         const std::vector<std::string>& links, std::vector<EpochKey>& records);
  pair sendingPair(const std::string& chat);
  std::optional<EpochKey> chooseEpoch(const std::string& chat, const std::string& stream,
                                      const std::vector<EpochKey>& records, int64_t version);
  std::optional<std::string> cfgValue(const std::string& key);

  storage::KeyStore* keys_;
  storage::IntroductionStore* intros_;
  storage::ConfigStore* cfg_;
  std::shared_ptr<ChatKeyIdentity> id_;
  liveEpochs live_;
  // The keys each person gave up, as read at a generation of the notes.
  static constexpr size_t kGivenUpCached = 4096;
  struct givenUpEntry {
    uint64_t gen = 0;
    std::vector<givenUpHotPub> keys;
  };
  std::mutex givenUpMu_;
  std::unordered_map<std::string, givenUpEntry> givenUp_;
  // Per chat, the envelopes refused late, as read at a generation of the
  // notes: asked for every envelope decoded.
  static constexpr size_t kLateRefusedCached = 4096;
  struct lateRefusedEntry {
    uint64_t gen = 0;
    std::unordered_map<std::string, std::string> marks;
  };
  std::mutex lateMu_;
  std::unordered_map<std::string, lateRefusedEntry> lateRefused_;
};

// A source for one batch decode: remembers the inner source's answers per
// chat (and per chat and person), negative ones too. One task only.
std::shared_ptr<KeySource> NewPassKeys(std::shared_ptr<KeySource> inner);
// As NewPassKeys, answering pub as did's seat key in chat: a decode that
// reads an envelope as the seat held it before it moved.
std::shared_ptr<KeySource> NewPassKeysSeatedAt(std::shared_ptr<KeySource> inner,
                                               const std::string& chat, const std::string& did,
                                               const std::string& pub);

}  // namespace vox::engine
