#include "engine/rotation/key_rotate.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/chatkeys.h"
#include "engine/chatkeys/export.h"
#include "engine/chatkeys/exported_epoch.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chatkeys/withdrawn.h"
#include "engine/core/node.h"
#include "internal/microclock/microclock.h"
#include "protocol/envelope.h"

namespace vox::engine {

namespace {

// A key text as a JSON value: the object it holds, else the text itself.
json::Value keyValue(const std::string& keyText) {
  auto v = json::Parse(keyText);
  if (v.ok() && v->IsObject()) return std::move(v).value();
  return json::Value(keyText);
}

Result<std::string> exportText(const std::string& id, const std::string& chat,
                               const std::string& keyText, int64_t version,
                               const std::string& stream) {
  json::Value e = json::Value::MakeObject();
  e.Set("id", id);
  e.Set("chatId", chat);
  e.Set("key", keyValue(keyText));
  e.Set("version", version);
  e.Set("keyType", stream);
  return json::Marshal(e);
}

// An exported epoch to be stored: it must carry a key, its stream and a
// version. what names the road in the error.
Result<exportedEpoch> epochToStore(std::string_view exported, const char* what) {
  auto e = readExportedEpoch(exported);
  if (!e.ok()) return Errorf("%s: %w", what, e.error());
  if (e->keyText.empty() || e->keyType.empty() || e->version <= 0) {
    return Errorf("%s: %w", what, Error::New("нет ключа, потока или версии"));
  }
  return *e;
}

storage::ChatKey epochRecord(const std::string& chat, const std::string& stream, int64_t version,
                             const std::string& keyText, const std::string& mark,
                             storage::Time createdAt) {
  storage::ChatKey rec;
  rec.ID = epochRecordID(chat, stream, version, mark);
  rec.ChatID = chat;
  rec.Type = stream;
  rec.JWK = keyText;
  rec.Version = version;
  rec.CreatedAt = createdAt;
  return rec;
}

// A seat may still name a key its member gave up (a "J" of the key's
// holder taken in before the "K", waiting for the rebuild): a new epoch
// is never wrapped to it, or its holder would read what the rotation is
// for. That member asks for the epoch with its current key.
void dropGivenUpKeys(Node& n, const std::string& chat, std::vector<protocol::Recipient>& to) {
  storage::ConfigStore& cfg = *n.store();
  std::erase_if(to, [&](protocol::Recipient& r) {
    if (!hotPubGivenUpAt(cfg, r.DID, r.HotPub)) return false;
    if (r.DID == n.DID()) {
      r.HotPub = n.hotKey().second;
      return false;
    }
    log::Warn("ротация: место называет отданный ключ — новая эпоха на него не заворачивается",
              {{"chat", chat}, {"участник", r.DID}});
    return true;
  });
}

}  // namespace

int64_t nextEpochVersion(int64_t base, int64_t nowMS) { return base < nowMS ? nowMS : base + 1; }

Result<std::string> epochExport(const std::string& chat, std::string_view raw, int64_t version,
                                const std::string& stream) {
  VOX_ASSIGN_OR_RETURN(std::string jwk, aesJWK(raw));
  return exportText(epochRecordID(chat, stream, version, fingerprintRaw(raw)), chat, jwk, version,
                    stream);
}

Result<std::string> epochExportFrom(const std::string& chat, const storage::ChatKey& rec,
                                    const std::string& stream) {
  return exportText(rec.ID, chat, rec.JWK, rec.Version, stream);
}

Error saveEpochMaterial(storage::KeyStore& keys, const std::string& chat, const std::string& stream,
                        int64_t version, const std::string& keyText, storage::Time createdAt) {
  const std::string mark = keyFingerprint(keyText);
  auto held = keys.ListChatKeys(chat, stream);
  if (!held.ok()) return Errorf("свои эпохи потока: %w", held.error());
  for (const storage::ChatKey& r : *held) {
    if (keyFingerprint(r.JWK) == mark) return {};
  }
  const storage::ChatKey rec = epochRecord(chat, stream, version, keyText, mark, createdAt);
  return keys.SaveChatKey(rec);
}

Error saveEpoch(storage::KeyStore& keys, const std::string& chat, std::string_view exported,
                storage::Time createdAt) {
  auto e = epochToStore(exported, "разбор своей эпохи");
  if (!e.ok()) return e.error();
  return saveEpochMaterial(keys, chat, e->keyType, e->version, e->keyText, createdAt);
}

Result<epochEntry> saveTakenEpoch(storage::Store& st, const std::string& chat,
                                  std::string_view exported, storage::Time createdAt) {
  VOX_ASSIGN_OR_RETURN(exportedEpoch e, epochToStore(exported, "разбор эпохи"));
  return saveTakenMaterial(st, chat, e.keyType, e.version, e.keyText, createdAt);
}

Result<epochEntry> saveTakenMaterial(storage::Store& st, const std::string& chat,
                                     const std::string& stream, int64_t version,
                                     const std::string& keyText, storage::Time createdAt) {
  const std::string mark = keyFingerprint(keyText);
  auto held = st.ListChatKeys(chat, stream);
  if (!held.ok()) return Errorf("эпохи потока: %w", held.error());
  for (const storage::ChatKey& r : *held) {
    if (keyFingerprint(r.JWK) == mark) return epochEntry::proven;
  }
  const storage::ChatKey rec = epochRecord(chat, stream, version, keyText, mark, createdAt);
  VOX_ASSIGN_OR_RETURN(epochEntry entry, admitEpoch(st, rec));
  if (entry == epochEntry::full) return entry;
  VOX_RETURN_IF_ERROR(st.SaveChatKey(rec));
  return entry;
}

Result<int64_t> maxKnownEpoch(storage::KeyStore& keys, const std::string& chat, int64_t upTo) {
  int64_t best = 0;
  for (const char* stream : {"meta", "content"}) {
    auto recs = keys.ListChatKeys(chat, stream);
    if (!recs.ok()) return Errorf("эпохи потока %s: %w", stream, recs.error());
    for (const auto& r : *recs) {
      if (r.Version <= upTo) best = std::max<int64_t>(best, r.Version);
    }
  }
  return best;
}

Result<int64_t> CurrentKeyVersion(Node& n, const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(auto rec, currentServedKey(*n.store(), *n.store(), chat, "meta"));
  return rec ? rec->Version : 0;
}

Error RotateChatKey(Node& n, const std::string& chat, const std::string& reason) {
  auto held = n.lockRotation(chat);
  return rotateChatKeyHeld(n, chat, reason);
}

Error rotateChatKeyHeld(Node& n, const std::string& chat, const std::string& reason) {
  if (chat.empty()) return Errorf("ротация: не назван чат");
  if (n.ChatMode(chat) == "none") return {};
  storage::Store& st = *n.store();

  auto seat = st.GetIntroduction(chat, n.DID());
  if (!seat.ok()) return Errorf("ротация: своё место: %w", seat.error());
  if (!seat->has_value() || !(*seat)->IsActive) {
    return Errorf("ротация не по праву: нужно действующее место в чате (стр. 02)");
  }

  // The previous epoch is the newest one still served: the new content key
  // is sealed under it, and it goes into the chain links. A withdrawn one
  // still counts for the new version, which must pass it.
  auto curMeta = currentServedKey(st, st, chat, "meta");
  if (!curMeta.ok()) return Errorf("ротация: прежняя мета: %w", curMeta.error());
  auto curContent = currentServedKey(st, st, chat, "content");
  if (!curContent.ok()) return Errorf("ротация: прежний контент: %w", curContent.error());
  if (!curMeta->has_value() || !curContent->has_value()) {
    return Errorf("ротация: текущей эпохи нет — крутить не от чего");
  }
  const storage::ChatKey& prevMeta = **curMeta;
  const storage::ChatKey& prevContent = **curContent;
  auto prevMetaRaw = crypto::ExtractAES256Key(prevMeta.JWK);
  if (prevMetaRaw.ok() && prevMetaRaw->size() != 32) prevMetaRaw = Error::New("не 32 байта");
  if (!prevMetaRaw.ok()) return Errorf("ротация: прежняя мета непригодна: %w", prevMetaRaw.error());
  auto prevContentRaw = crypto::ExtractAES256Key(prevContent.JWK);
  if (prevContentRaw.ok() && prevContentRaw->size() != 32)
    prevContentRaw = Error::New("не 32 байта");
  if (!prevContentRaw.ok()) {
    return Errorf("ротация: прежний контент непригоден: %w", prevContentRaw.error());
  }

  auto recipients = n.recipientsFor(chat);
  if (!recipients.ok()) return Errorf("ротация: получатели: %w", recipients.error());
  dropGivenUpKeys(n, chat, *recipients);

  const int64_t nowMS = n.nowMS();
  const storage::Time now = storage::FromUnixMilli(nowMS);
  auto known = maxKnownEpoch(st, chat, nowMS + kCKVersionLead);
  if (!known.ok()) return Errorf("ротация: известные эпохи: %w", known.error());

  auto newMeta = crypto::GenerateAES256Key();
  if (!newMeta.ok()) return Errorf("ротация: новая мета: %w", newMeta.error());
  auto newContent = crypto::GenerateAES256Key();
  if (!newContent.ok()) return Errorf("ротация: новый контент: %w", newContent.error());

  const int64_t base = std::max<int64_t>({*known, prevMeta.Version, prevContent.Version});
  const int64_t version = nextEpochVersion(base, nowMS);

  auto metaText = epochExport(chat, *newMeta, version, "meta");
  auto contentText = epochExport(chat, *newContent, version, "content");
  if (!metaText.ok() || !contentText.ok()) {
    return Errorf("ротация: свёртка эпохи: %w",
                  metaText.ok() ? contentText.error() : metaText.error());
  }

  // The new content key travels sealed under the previous one as well.
  auto sealedContent = crypto::EncryptAESGCM(*contentText, *prevContentRaw);
  if (!sealedContent.ok())
    return Errorf("ротация: второй слой контента: %w", sealedContent.error());
  json::Value ke = json::Value::MakeObject();
  ke.Set("nm", *metaText);
  ke.Set("nc", *sealedContent);
  auto keText = json::Marshal(ke);
  if (!keText.ok()) return Errorf("ротация: свёртка эпохи: %w", keText.error());

  // Each chain link holds the previous epoch, sealed under the new key of
  // its stream, so that holders of the new epoch reach older history.
  auto linkMeta = epochExportFrom(chat, prevMeta, "meta");
  Result<std::string> pm = linkMeta.ok() ? crypto::EncryptAESGCM(*linkMeta, *newMeta) : linkMeta;
  if (!pm.ok()) return Errorf("ротация: звено меты: %w", pm.error());
  auto linkContent = epochExportFrom(chat, prevContent, "content");
  Result<std::string> pc =
      linkContent.ok() ? crypto::EncryptAESGCM(*linkContent, *newContent) : linkContent;
  if (!pc.ok()) return Errorf("ротация: звено контента: %w", pc.error());

  json::Value f = json::Value::MakeObject();
  f.Set("T", "CK");
  f.Set("S", n.DID());
  f.Set("nv", version);
  f.Set("ke", *keText);
  if (!reason.empty()) f.Set("rs", reason);
  // A version past an epoch that lies ahead of this clock would lead the
  // envelope's own time further than members take: the envelope is dated
  // no earlier than kCKVersionLead before it.
  const int64_t ts = std::max(microclock::Next(), (version - kCKVersionLead) * 1000);
  auto params = n.envelopeArgs(chat, std::move(f), ts);
  if (!params.ok()) return Errorf("ротация: сборка: %w", params.error());
  // The content, holding "ke", is sealed under a fresh message key wrapped
  // for the current members alone: a removed member still opens the
  // metadata with the previous meta key, but not the new keys.
  params->Recipients = std::move(recipients).value();
  params->ContentKey.clear();
  auto env = protocol::BuildEnvelope(std::move(params).value());
  if (!env.ok()) return Errorf("ротация: конверт: %w", env.error());
  env->PM = *pm;
  env->PC = *pc;

  if (Error err = n.ingestAndPublish(chat, *env, "CK"); !err.ok()) {
    return Errorf("ротация: публикация: %w", err);
  }
  if (Error err = saveEpoch(st, chat, *metaText, now); !err.ok()) {
    return Errorf("ротация: своя мета: %w", err);
  }
  if (Error err = saveEpoch(st, chat, *contentText, now); !err.ok()) {
    return Errorf("ротация: свой контент: %w", err);
  }
  log::Info("ключ чата прокручен", {{"chat", chat}, {"эпоха", version}, {"причина", reason}});
  n.ports().collections->announceMembership(chat);
  n.notify();
  return {};
}

}  // namespace vox::engine
