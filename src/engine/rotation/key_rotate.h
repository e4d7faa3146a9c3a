// Rotating a chat's keys: two fresh AES-256 keys published in a "CK" that
// only the chat's current members can open, each new epoch linked to the
// one before it so that older history stays reachable, and the small
// operations that turn epochs into exported text and back into records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/chatkeys/withdrawn.h"
#include "storage/records.h"
#include "storage/store.h"

namespace vox::engine {

class Node;

// Publishes a new epoch of both streams with reason as its "rs" (none when
// empty); a chat without encryption succeeds with nothing. Takes the
// chat's rotation lock (Node::lockRotation).
Error RotateChatKey(Node& n, const std::string& chat, const std::string& reason);
// The same, for a caller that holds the chat's rotation lock.
Error rotateChatKeyHeld(Node& n, const std::string& chat, const std::string& reason);

// The version of the chat's current meta record; 0 without one.
Result<int64_t> CurrentKeyVersion(Node& n, const std::string& chat);

// The version a new epoch takes at nowMS over the highest known base:
// now, or base + 1 when the base is not below now.
int64_t nextEpochVersion(int64_t base, int64_t nowMS);

// {"id", "chatId", "key" (the JWK of raw), "version", "keyType"}.
Result<std::string> epochExport(const std::string& chat, std::string_view raw, int64_t version,
                                const std::string& stream);
// The same of a stored record, its id and key text as stored.
Result<std::string> epochExportFrom(const std::string& chat, const storage::ChatKey& rec,
                                    const std::string& stream);

// Stores an exported epoch of the node's own (or one already vetted) under
// its fingerprinted record id; material already held under any version of
// the stream is not stored again. No future or material limit applies.
Error saveEpoch(storage::KeyStore& keys, const std::string& chat, std::string_view exported,
                storage::Time createdAt);
// The same of material already parsed: the key text as received.
Error saveEpochMaterial(storage::KeyStore& keys, const std::string& chat, const std::string& stream,
                        int64_t version, const std::string& keyText, storage::Time createdAt);

// As saveEpoch, for an epoch taken from someone else (a member's give, the
// account roster): the record is judged by admitEpoch before it is stored,
// and not stored when the unvouched list is full. Material already held
// enters as proven and is not stored again.
Result<epochEntry> saveTakenEpoch(storage::Store& st, const std::string& chat,
                                  std::string_view exported, storage::Time createdAt);
// The same of material already parsed.
Result<epochEntry> saveTakenMaterial(storage::Store& st, const std::string& chat,
                                     const std::string& stream, int64_t version,
                                     const std::string& keyText, storage::Time createdAt);

// The highest stored version of either stream up to upTo (Unix ms); 0
// when none. An epoch further ahead, which only a give or an account
// record brings (held to a day ahead), is none an honest rotation could
// have named yet: counted, it would date the next rotation past the lead
// its "CK" may take, and every member would refuse that "CK".
Result<int64_t> maxKnownEpoch(storage::KeyStore& keys, const std::string& chat, int64_t upTo);

}  // namespace vox::engine
