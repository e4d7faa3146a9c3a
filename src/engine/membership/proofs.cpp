// The per-chat registry of proven keys, the DID-ownership proof, the book
// of cold keys and the genesis signature's binding to its chat.
#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"
#include "engine/chatkeys/keysource.h"
#include "engine/membership/membership.h"
#include "engine/pipeline/services.h"
#include "identity/identity.h"

namespace vox::engine {

namespace {

using keyLists = std::map<std::string, std::vector<std::string>>;

// Returns true only when the list grew, so callers use the result to decide whether the registry
// must be saved. A key already listed and a key past the cap both give false.
bool addKey(keyLists& lists, const std::string& chat, const std::string& did,
            const std::string& key) {
  auto& list = lists[did];
  if (std::find(list.begin(), list.end(), key) != list.end()) return false;
  // A full list keeps the keys it has: the newcomer is dropped and logged, and no older key is
  // evicted to make room.
  if (list.size() >= kMaxKeysPerDID) {
    log::Warn("реестр пар: потолок ключей на DID, ключ не учтён",
              {{"chat", chat}, {"did", did}, {"limit", static_cast<int64_t>(kMaxKeysPerDID)}});
    return false;
  }
  list.push_back(key);
  return true;
}

bool hasKey(const keyLists& lists, const std::string& did, const std::string& key) {
  auto it = lists.find(did);
  return it != lists.end() && std::find(it->second.begin(), it->second.end(), key) != it->second.end();
}

// Built in one pass: the map's keys are unique and sorted already.
json::Value listsJSON(const keyLists& lists) {
  json::Object members;
  members.reserve(lists.size());
  for (const auto& [did, keys] : lists) {
    json::Array arr;
    arr.reserve(keys.size());
    for (const auto& k : keys) arr.emplace_back(k);
    members.emplace_back(did, json::Value(std::move(arr)));
  }
  return json::Value(std::move(members));
}

// Reads leniently: a missing or non-object value gives an empty map, and a non-array entry or a
// non-string key is skipped. Neither duplicates nor the cap are checked here; addKey enforces both
// when a key is added.
keyLists listsFrom(const json::Value* v) {
  keyLists out;
  if (v == nullptr || !v->IsObject()) return out;
  for (const auto& [did, keys] : v->object()) {
    if (!keys.IsArray()) continue;
    auto& list = out[did];
    for (const auto& k : keys.array()) {
      if (k.IsString()) list.push_back(k.str());
    }
  }
  return out;
}

// An event without the mark counts as unverified, the same as one marked false.
bool verifiedEvent(const Event& ev) {
  const json::Value* v = ev.Meta.Find("verified");
  return v != nullptr && v->AsBool() == true;
}

// Picks the events that may vouch for the key they name: a "J", or a "CM" that carries class
// fields or "kp". The key must be named in "pk" and the event marked verified, otherwise neither
// harvesting nor forgetting touches the registry.
bool isSelfSignedEvent(const Event& ev) {
  bool kind = ev.Type == "J" ||
              (ev.Type == "CM" && (ClassFieldsFrom(ev.Meta).HasAny() || ev.Meta.Find("kp") != nullptr));
  return kind && verifiedEvent(ev) && !ev.Meta.GetString("pk").empty();
}

}  // namespace

// Hashes the decoded signature bytes, not their base64 text, and keeps the first 12 Base58
// characters. An empty result means that no suffix could be derived, so callers must not compare
// it as an ordinary value.
std::string genesisSuffix(const std::string& sig) {
  auto raw = Base64StdDecode(sig);
  if (!raw.ok()) return "";
  std::string b58 = crypto::Base58Encode(crypto::SHA256(*raw));
  if (b58.size() < 12) return "";
  return b58.substr(0, 12);
}

bool genesisBoundToChat(const std::string& chat, const std::string& sig) {
  const size_t a = chat.find(':');
  if (a == std::string::npos) return false;
  const size_t b = chat.find(':', a + 1);
  // Exactly two colons are required: "a:b" and "a:b:c:d" both fail, while "a:b:c" goes on to
  // compare "c" with the suffix.
  if (b == std::string::npos || chat.find(':', b + 1) != std::string::npos) return false;
  const std::string suffix = genesisSuffix(sig);
  // Without the emptiness test, a chat id ending in a colon, such as "a:b:", would match a
  // signature that does not decode.
  return !suffix.empty() && chat.substr(b + 1) == suffix;
}

std::string signableDigest(const std::string& signable) { return crypto::SHA256Hex(signable); }

// Links the keys in a chain: the DID must derive from the cold key, and the cold key must have
// signed the payload made of this DID and the hot key. A null kp skips the check of earlier keys.
// Each failure is a permanent reject, so waiting does not help such an event.
Error verifyOwnership(const std::string& did, const std::string& hot, const std::string& cold,
                      const std::string& sig, const json::Value* kp) {
  if (hot.empty() || cold.empty() || sig.empty()) {
    return PermanentReject("membership: нет доказательства владения DID от %s", did);
  }
  if (identity::DeriveDIDWithPrefix(identity::kColdDIDPrefix, cold) != did) {
    return PermanentReject("membership: DID %s does not derive from presented cold key", did);
  }
  auto ok = crypto::VerifyP256(cold, identity::DidOwnershipPayload(did, hot), sig);
  if (!ok.ok() || !*ok) return PermanentReject("membership: DID ownership proof mismatch for %s", did);
  if (kp != nullptr) {
    auto [proofs, wellFormed] = identity::ParseKeyProofs(*kp);
    // The list of earlier keys stands or falls with the whole proof: one that is malformed or does
    // not verify rejects the event even though its current key has just passed.
    if (!wellFormed || !identity::VerifyKeyProofs(did, cold, proofs)) {
      return PermanentReject("membership: доказательства прежних ключей (kp) от %s не сходятся", did);
    }
  }
  return {};
}

// Best effort: storage failures are logged and not returned, so they cannot fail the caller. The
// DID is derived again here, so a cold key belonging to another DID is never stored, whatever the
// caller checked.
void rememberColdPub(storage::ConfigStore* cfg, const std::string& did, const std::string& cold) {
  if (did.empty() || cold.empty()) return;
  if (identity::DeriveDIDWithPrefix(identity::kColdDIDPrefix, cold) != did) return;
  auto cur = cfg->GetConfig(coldPubKey(did));
  if (!cur.ok()) {
    log::Warn("книжка холодных ключей: чтение", {{"did", did}, {"err", cur.error()}});
    return;
  }
  if (cur->value_or("") == cold) return;
  if (Error err = cfg->SetConfig(coldPubKey(did), cold)) {
    log::Warn("книжка холодных ключей: запись", {{"did", did}, {"err", err}});
  }
}

// ---- The registry

Result<pairRegistry> LoadPairRegistry(storage::ConfigStore& cfg, const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(auto v, loadMembershipJSON(cfg, registryKey(chat)));
  pairRegistry reg;
  // A chat with nothing stored yet has an empty registry, which is not an error.
  if (!v) return reg;
  reg.Proven = listsFrom(v->Find("proven"));
  reg.Witnessed = listsFrom(v->Find("witnessed"));
  return reg;
}

Result<pairRegistry> Membership::loadRegistry(const std::string& chat) {
  return LoadPairRegistry(*cfg_, chat);
}

// Writes both lists as one value that replaces the stored one, so a caller must load the registry,
// change it and save it whole.
Error Membership::saveRegistry(const std::string& chat, const pairRegistry& reg) {
  json::Object members;
  members.emplace_back("proven", listsJSON(reg.Proven));
  members.emplace_back("witnessed", listsJSON(reg.Witnessed));
  return saveJSON(registryKey(chat), json::Value(std::move(members)));
}

// A key its owner gave up proves nothing any more, whenever the proof of
// it was taken: the cold proof of every earlier key is public.
Result<bool> KeyProven(storage::ConfigStore& cfg, const std::string& chat, const std::string& did,
                       const std::string& key) {
  // Checked before the registry because giving a key up does not remove it from there: a key may
  // still be listed as proven and yet get false here.
  if (hotPubGivenUpAt(cfg, did, key)) return false;
  VOX_ASSIGN_OR_RETURN(pairRegistry reg, LoadPairRegistry(cfg, chat));
  return hasKey(reg.Proven, did, key);
}

Result<bool> Membership::isProven(const std::string& chat, const std::string& did,
                                  const std::string& key) {
  return KeyProven(*cfg_, chat, did, key);
}

Error Membership::proveKey(const std::string& chat, const std::string& did, const std::string& key) {
  VOX_ASSIGN_OR_RETURN(pairRegistry reg, loadRegistry(chat));
  // A key already proven, or one the cap turned away, ends here with success and no write. Only
  // the proven list is changed; a key becomes witnessed through HarvestProofs.
  if (!addKey(reg.Proven, chat, did, key)) return {};
  // A token signed with this key may have been refused before. The growth
  // before the registry: one applied again finds the key proven and would
  // not raise it.
  VOX_RETURN_IF_ERROR(markRightGrowth(chat));
  return saveRegistry(chat, reg);
}

// An active seat that holds a key accepts proofs only from that same key. With no seat, an
// inactive one, or one without a key, any key not given up may prove itself.
Result<bool> Membership::provesForSeat(const Event& ev, const std::string& pk) {
  if (refuseGivenUpKey(ev, ev.Sender, pk, "ключ pk")) return false;
  VOX_ASSIGN_OR_RETURN(auto s, seat(ev.ChatID, ev.Sender));
  return !s || !s->IsActive || s->HotPub.empty() || s->HotPub == pk;
}

// Returns true only when the registry was changed and saved. Proofs that do not hold give false
// rather than an error; errors come from reading or writing the state.
Result<bool> Membership::HarvestProofs(const Event& ev) {
  if (!isSelfSignedEvent(ev)) return false;
  // One dated beyond the skew window only waits (or is refused, far
  // ahead): it proves nothing until its time came, and the retry that
  // applies it harvests it then.
  if (ev.TS > nowMicros_() + kMembershipSkewMicros) return false;
  const std::string pk(ev.Meta.GetString("pk"));
  VOX_ASSIGN_OR_RETURN(bool proves, provesForSeat(ev, pk));
  if (!proves) return false;
  VOX_ASSIGN_OR_RETURN(pairRegistry reg, loadRegistry(ev.ChatID));
  const std::string cpk(ev.Meta.GetString("cpk"));
  const std::string cps(ev.Meta.GetString("cps"));
  bool proved = false;
  if (!cpk.empty() && !cps.empty()) {
    const json::Value* kp = ev.Meta.Find("kp");
    // A failed proof adds nothing but does not end the call: a key proven by an earlier event can
    // still become witnessed below.
    if (verifyOwnership(ev.Sender, pk, cpk, cps, kp).ok()) {
      rememberColdPub(cfg_, ev.Sender, cpk);
      proved = addKey(reg.Proven, ev.ChatID, ev.Sender, pk);
      if (kp != nullptr) {
        for (const auto& p : identity::ParseKeyProofs(*kp).first) {
          if (hotPubGivenUpAt(*cfg_, ev.Sender, p.Pk)) continue;
          // addKey must stay on the left of the "or": with the operands swapped, the first key
          // added would short-circuit the calls for all the keys after it.
          proved = addKey(reg.Proven, ev.ChatID, ev.Sender, p.Pk) || proved;
        }
      }
    }
  }
  bool changed = proved;
  // Witnessed means proven and also seen signing a verified event in this chat. If an event signed
  // with A lists earlier keys B and C, all three may become proven, but only A becomes witnessed.
  if (hasKey(reg.Proven, ev.Sender, pk) && addKey(reg.Witnessed, ev.ChatID, ev.Sender, pk)) {
    changed = true;
  }
  if (!changed) return false;
  // A token signed with a newly proven key may have been refused before;
  // the growth is kept before the registry that makes the key old news.
  if (proved) VOX_RETURN_IF_ERROR(markRightGrowth(ev.ChatID));
  if (Error err = saveRegistry(ev.ChatID, reg)) return err;
  return true;
}

// Takes back what a refused event may have put in the registry: its pk and the keys its kp names,
// from both lists. It does not track which event first proved a key, so a named key goes even if
// another event had proven it too. Failures are only logged, and the registry then stays as it
// was.
void Membership::forgetRefusedProofs(const Event& ev) {
  if (!isSelfSignedEvent(ev)) return;
  auto s = seat(ev.ChatID, ev.Sender);
  auto reg = loadRegistry(ev.ChatID);
  if (!s.ok() || !reg.ok()) {
    log::Warn("реестр пар: доказательства отвергнутого события не сняты",
              {{"chat", ev.ChatID}, {"id", ev.ID}});
    return;
  }
  // The key the seat holds is spared, since it stands apart from the refused event. Without a seat
  // this is empty and spares nothing.
  const std::string held = *s ? (*s)->HotPub : std::string();
  std::vector<std::string> named{std::string(ev.Meta.GetString("pk"))};
  if (const json::Value* kp = ev.Meta.Find("kp"); kp != nullptr) {
    for (const auto& p : identity::ParseKeyProofs(*kp).first) named.push_back(p.Pk);
  }
  bool changed = false;
  for (keyLists* lists : {&reg->Proven, &reg->Witnessed}) {
    auto it = lists->find(ev.Sender);
    if (it == lists->end()) continue;
    for (const auto& k : named) {
      if (k.empty() || k == held) continue;
      auto at = std::find(it->second.begin(), it->second.end(), k);
      if (at == it->second.end()) continue;
      it->second.erase(at);
      changed = true;
    }
    // Drops the person's entry once its last key is gone, so that no empty list is saved. The
    // iterator is not used after this.
    if (it->second.empty()) lists->erase(it);
  }
  if (!changed) return;
  if (Error err = saveRegistry(ev.ChatID, *reg)) {
    log::Warn("реестр пар: доказательства отвергнутого события не сняты",
              {{"chat", ev.ChatID}, {"id", ev.ID}, {"err", err}});
  }
}

// Checks the genesis signature against the keys witnessed for its sender in this chat. Finding no
// match is a plain, retryable error, because a later harvest may add the key; a named pk whose
// event is not verified is refused for good.
Error Membership::confirmGenesis(const Event& ev, const std::string& sig) {
  if (ev.Signable.empty()) {
    return Errorf("membership: genesis %s без подписываемой формы (retry)", ev.ChatID);
  }
  const std::string pk(ev.Meta.GetString("pk"));
  if (!pk.empty() && !verifiedEvent(ev)) {
    return PermanentReject("membership: подпись genesis %s не сходится с его pk", ev.ChatID);
  }
  VOX_ASSIGN_OR_RETURN(pairRegistry reg, loadRegistry(ev.ChatID));
  if (auto it = reg.Witnessed.find(ev.Sender); it != reg.Witnessed.end()) {
    for (const auto& key : it->second) {
      // A genesis that names its pk may be confirmed by that key alone; one without a pk is tried
      // against each witnessed key of the sender.
      if (!pk.empty() && key != pk) continue;
      auto ok = crypto::VerifyP256(key, ev.Signable, sig);
      if (ok.ok() && *ok) return {};
    }
  }
  return Errorf("membership: создатель genesis %s не подтверждён ключом из журнала (retry)",
                ev.ChatID);
}

}  // namespace vox::engine
