// Creating chats and publishing the node's own join. A chat begins with its
// genesis ("G"): a field map signed as a whole by the creator's hot key,
// whose signature also names the chat (pool:slug:suffix). Creation stores
// the chat's first key epoch, records the chat, runs the genesis through
// the node's own pipeline and hands it to the relays, pins the class and
// publishes the creator's own "J". The same join publisher serves joining
// by invite, claiming a channel seat and changing one's mute time.
//
// Own membership events built with explicit keys (the join here, key
// changes elsewhere) go through buildAndIngest: built, logged with origin
// "sent", applied, and sent only once they reached the log.
//
// Everything here runs on the caller's task; the pipeline serialises the
// chat's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace vox::engine {

class Node;

// What a new chat is.
struct chatSpec {
  std::string Pool{};
  std::string Name{};
  std::string Slug{};  // "" takes slugify(Name)
  std::string Form{};
  std::string Encryption{};
  std::string Invite{};
  std::string Avatar{};
  std::string Target{};  // the other person of a direct chat
  bool ReadReceiptsOff = false;
  bool ReactionsOff = false;
};

// a–z and 0–9 kept, A–Z lowered, every other code point "-"; empty gives
// "chat"; at most 24 characters.
std::string slugify(std::string_view name);

// The signed genesis field map of a chat; nonce is 16 random bytes, nowMS
// the creation time. Refuses a class that does not exist.
Result<json::Value> signedGenesis(const chatSpec& want, const std::string& did,
                                  const std::string& hotPriv, const std::string& hotPub,
                                  std::string_view nonce, int64_t nowMS);

// pool ":" slug ":" the genesis suffix of the signature; "" when the
// signature gives no suffix.
std::string chatIDFor(const std::string& pool, const std::string& slug, const std::string& sig);

Result<std::string> CreateChatAs(Node& n, const chatSpec& want);
// A direct chat ("enhanced", "closed") with target.
Result<std::string> CreateDirect(Node& n, const std::string& pool, const std::string& name,
                                 const std::string& target);
// No avatar and every feature on.
Result<std::string> createChat(Node& n, const std::string& pool, const std::string& name,
                               const std::string& slug, const std::string& form,
                               const std::string& encryption, const std::string& invite,
                               const std::string& target);
Result<std::string> createChatWith(Node& n, const chatSpec& want);

// The own "J" with ownMute's value. meta and content are raw 32-byte
// keys; without a meta key the join is built open.
Error sendJoin(Node& n, const std::string& chat, const std::string& token,
               const std::optional<std::string>& meta, const std::optional<std::string>& content);
// The own "J" stating mute as the person's own word, kept (ownMuteKey).
Error sendJoinWithMute(Node& n, const std::string& chat, const std::string& token,
                       const std::optional<std::string>& meta, int64_t mute,
                       const std::optional<std::string>& content);
// The own seat's muted-until value; 0 without a seat or when unreadable.
// A seat last stated under a key the person gave up may show what its
// holder set: then the value the account itself last stated (ownMuteKey),
// the seat's when none is kept.
int64_t ownMute(Node& n, const std::string& chat);
// "profile:own-mute:" + chat: the muted-until value this node last
// stated in the chat as its own: one set through it, or its first "J"
// where no "J" of the person stated the seat yet. A "J" sent for another
// reason carries the seat's value without keeping it: until the rotation
// is known, a "J" of the key's holder looks like another device's.
std::string ownMuteKey(const std::string& chat);
// The key whose "J" last stated the own seat; "" when none did (a seat
// an invitation made) or unreadable.
std::string ownSeatStatedBy(Node& n, const std::string& chat);
// Whether the own seat in the chat was last stated ("J") under a hot key
// the person gave up: whoever holds that key may have set its name,
// mailbox, picture or mute.
bool ownSeatStatedByGivenUpKey(Node& n, const std::string& chat);
// Republishes the own "J" with the new muted-until value.
Error SetMute(Node& n, const std::string& chat, int64_t mutedUntil);

// Builds one own membership event with the given keys, logs and applies it
// and sends it once logged. Answers the refusal of a pending hot key, a
// build failure, a permanent rejection, and an envelope that did not reach
// the log; a wait after logging is no error (the event applies later).
Error buildAndIngest(Node& n, const std::string& chat, json::Value fields,
                     const std::string& label, const std::optional<std::string>& meta,
                     const std::optional<std::string>& content);
// The same, signed with the given (private, public) hot pair instead of
// the current one: a seat still naming an earlier key checks with that.
Error buildAndIngestSignedBy(Node& n, const std::string& chat, json::Value fields,
                             const std::string& label, const std::optional<std::string>& meta,
                             const std::optional<std::string>& content,
                             const std::pair<std::string, std::string>& signer);

}  // namespace vox::engine
