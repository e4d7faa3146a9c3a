#include "engine/chats/join.h"

#include <chrono>

#include "base/log.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/chatkeys.h"
#include "engine/chatkeys/export.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chatkeys/withdrawn.h"
#include "engine/chats/class_hints.h"
#include "engine/chats/create.h"
#include "engine/chores/titles.h"
#include "engine/core/node.h"
#include "engine/membership/membership.h"
#include "invite/password.h"
#include "invite/personal.h"
#include "invite/token.h"

namespace vox::engine {

const Error ErrInviteKeyGivenUp =
    Error::New("ссылка сделана ключом, от которого её автор отказался — нужна новая ссылка");

namespace {

// One key an invite brings, read before anything is stored.
struct invitedKey {
  std::string stream;
  std::string raw;
  int64_t version = 1;
  std::string mark;
};

Result<invitedKey> readInvitedKey(const std::string& chat, const std::string& stream,
                                  const json::Value& key, int64_t now) {
  auto raw = crypto::ExtractAES256Key(key);
  if (!raw.ok()) return Errorf("node: invite %s key: %w", stream, raw.error());
  invitedKey k{stream, std::move(raw).value(), crypto::KeyEpoch(key), ""};
  k.mark = fingerprintRaw(k.raw);
  if (k.version > now + kFutureEpochToleranceMS) {
    log::Info("ключ приглашения из будущего не взят: номер эпохи дальше суток вперёд",
              {{"чат", chat},
               {"поток", stream},
               {"эпоха", k.version},
               {"отпечаток", k.mark},
               {"допуск_мс", kFutureEpochToleranceMS}});
    return Errorf("node: ключ %s приглашения в %s из будущего: эпоха %d дальше суток вперёд", stream,
                  chat, k.version);
  }
  return k;
}

// Whether the node's own seat in the chat is active.
Result<bool> takesPart(Node& n, const std::string& chat) {
  auto seat = n.store()->GetIntroduction(chat, n.DID());
  if (!seat.ok()) return Errorf("node: своё место в %s: %w", chat, seat.error());
  return seat->has_value() && (*seat)->IsActive;
}

// Stores the key unless its material is held already; a version that holds
// other material keeps it. Material added beside held material is noted as
// a link's, so that it is not sent with before the chat proved it.
Error saveInvitedKey(storage::Store& keys, const std::string& chat, const invitedKey& k) {
  auto held = keys.ListChatKeys(chat, k.stream);
  if (!held.ok()) return held.error();
  std::string id = chat + "-" + k.stream + "-v" + std::to_string(k.version);
  bool idTaken = false;
  for (const auto& r : *held) {
    if (keyFingerprint(r.JWK) == k.mark) return {};
    idTaken = idTaken || r.ID == id;
  }
  if (idTaken) id = epochRecordID(chat, k.stream, k.version, k.mark);
  VOX_ASSIGN_OR_RETURN(std::string jwk, aesJWK(k.raw));
  storage::ChatKey rec;
  rec.ID = id;
  rec.ChatID = chat;
  rec.Type = k.stream;
  rec.JWK = std::move(jwk);
  rec.Version = k.version;
  rec.CreatedAt = std::chrono::system_clock::now();
  // Whoever made the link may have had the epoch from a "CK" this node
  // refused or will refuse: it serves as before while the chat holds
  // nothing else, and gives way once the log vouches for another.
  VOX_ASSIGN_OR_RETURN(epochEntry entry, admitEpoch(keys, rec));
  if (entry == epochEntry::full) {
    return Errorf("node: ключ %s приглашения в %s не взят: непроверенных эпох чата уже %d",
                  k.stream, chat, kMaxUnprovenEpochs);
  }
  VOX_RETURN_IF_ERROR(keys.SaveChatKey(rec));
  if (held->empty()) return {};
  return noteLinkEpoch(keys, chat, rec.ID);
}

// Whether a join at the time at (Unix µs) by the token is refused by every
// member, as this node knows: the token verifies under a hot key its
// inviter gave up by then. A member back from its own leave to a seat it
// first took before the give-up is no new seat.
Result<bool> tokenOfGivenUpKey(Node& n, const std::string& chat, const std::string& token,
                               int64_t at) {
  auto tok = invite::ParseTokenUnverified(token);
  if (!tok.ok() || tok->InviterDID.empty() || tok->ChatID != chat) return false;
  storage::Store& st = *n.store();
  const std::vector<givenUpHotPub> gone = givenUpHotPubs(st, tok->InviterDID);
  if (gone.empty()) return false;
  const std::string seatedBy = tok->InviterDID == n.DID() ? "" : tok->InviterDID;
  auto returning = ReturningSeatFirstJoined(st, chat, n.DID(), seatedBy);
  if (!returning.ok()) return Errorf("node: своё место в %s: %w", chat, returning.error());
  for (const auto& k : gone) {
    if (at < k.At || (*returning && **returning < k.At)) continue;
    if (!invite::VerifyToken(token, chat, k.Pub, 0).ok()) continue;
    return true;
  }
  return false;
}

// Every member refuses a seat by a token signed with a key its inviter
// gave up, so a join by one would claim a seat nobody grants: refused here
// when this node already knows of the give-up.
Error refuseGivenUpLink(Node& n, const std::string& chat, const std::string& token) {
  VOX_ASSIGN_OR_RETURN(bool gone, tokenOfGivenUpKey(n, chat, token, n.nowMS() * 1000));
  if (gone) return Errorf("node: вступление в %s: %w", chat, ErrInviteKeyGivenUp);
  return {};
}

}  // namespace

std::optional<std::string> OwnJoinRefusal(Node& n, const std::string& chat) {
  storage::Store& st = *n.store();
  auto seat = st.GetIntroduction(chat, n.DID());
  if (!seat.ok()) return std::nullopt;
  // Seated, or a seat that ended by a leave or a removal: that is no join
  // refused.
  if (seat->has_value() && ((*seat)->IsActive || !storage::IsZero((*seat)->LeftAt))) {
    return std::nullopt;
  }
  auto rec = st.GetChat(chat);
  if (!rec.ok() || !rec->has_value() || (*rec)->InviteToken.empty()) return std::nullopt;
  const int64_t joinedAt = storage::UnixMicro((*rec)->JoinedAt);
  auto gone = tokenOfGivenUpKey(n, chat, (*rec)->InviteToken, joinedAt);
  if (!gone.ok() || !*gone) return std::nullopt;
  return ErrInviteKeyGivenUp.text();
}

Result<std::string> JoinByInvite(Node& n, const std::string& link) {
  auto p = invite::Parse(link);
  if (!p.ok()) return Errorf("node: parse invite: %w", p.error());
  VOX_RETURN_IF_ERROR(openPersonalInvite(n, *p));
  return joinParsed(n, *p, true, false);
}

Result<std::string> JoinByPasswordInvite(Node& n, const std::string& link,
                                         const std::string& password, uint32_t iterations) {
  if (password.empty()) return Errorf("приглашение по паролю: пароль пуст");
  VOX_ASSIGN_OR_RETURN(invite::Parsed p, invite::ParseWithPassword(link, password, iterations));
  return JoinByOpenedInvite(n, std::move(p));
}

Result<std::string> JoinByOpenedInvite(Node& n, invite::Parsed opened) {
  VOX_RETURN_IF_ERROR(openPersonalInvite(n, opened));
  return joinParsed(n, opened, true, false);
}

Error openPersonalInvite(Node& n, invite::Parsed& p) {
  if (p.PersonalKey.empty()) return {};
  if (!p.PersonalFor.empty() && p.PersonalFor != n.DID()) {
    return Errorf("%w (%s)", invite::ErrPersonalForOther, p.PersonalFor);
  }
  VOX_ASSIGN_OR_RETURN(int form, invite::PersonalBlobFormat(p.PersonalKey));
  const identity::Identity self = n.IdentitySnapshot();
  const std::string& priv = form == 0 ? self.ColdKey.PrivatePKCS8B64 : self.HotKey.PrivatePKCS8B64;
  auto key = invite::OpenPersonalContentKey(p.PersonalKey, priv);
  if (!key.ok()) return Errorf("личное приглашение: %w", key.error());
  p.ContentKey = std::move(key).value();
  return {};
}

Error JoinByInviteData(Node& n, const InviteData& d) {
  if (d.ChatID.empty()) return Errorf("node: приглашение без чата");
  if (d.MetaKey.empty()) return FollowChannel(n, d.ChatID, d.ChatName);
  invite::Parsed p;
  p.ChatID = d.ChatID;
  auto meta = json::ParseWire(d.MetaKey);
  if (!meta.ok()) return Errorf("node: meta key: %w", meta.error());
  p.MetaKey = std::move(meta).value();
  if (!d.ContentKey.empty()) {
    auto content = json::ParseWire(d.ContentKey);
    if (!content.ok()) return Errorf("node: content key: %w", content.error());
    p.ContentKey = std::move(content).value();
  }
  // Read-only opens the chat without the token, so no seat is claimed.
  if (!d.ReadOnly) p.InviteToken = d.InviteToken;
  p.InviterDID = d.InviterDID;
  p.Name = d.ChatName;
  if (d.Bootstrap) p.Bootstrap = invite::Bootstrap{d.Bootstrap->G, d.Bootstrap->J};
  return joinParsed(n, p, !d.ContentKey.empty(), d.ReadOnly, d.EncryptionMode).error();
}

Result<std::string> joinParsed(Node& n, const invite::Parsed& p, bool useContentKey,
                               bool readOnly, const std::string& encryptionMode) {
  const std::string& chat = p.ChatID;
  // Anyone can make a link for a chat: one for a chat the node takes part
  // in must not replace its keys, token, title or owner flag.
  VOX_ASSIGN_OR_RETURN(bool member, takesPart(n, chat));
  if (member) {
    log::Info("ссылка на чат, в котором у нас есть место: ничего не меняю", {{"chat", chat}});
    return chat;
  }
  const int64_t now = n.nowMS();
  const bool keyless = !p.MetaKey && !p.ContentKey;
  std::string form = n.ChatForm(chat);
  if (form.empty() && p.ClassHint) form = p.ClassHint->Form;
  if (!keyless && p.InviteToken.empty() && !readOnly && form != "channel") {
    return Errorf(
        "node: ссылка без токена места: вступить по ней нельзя (возможно, она обрезана при "
        "копировании)");
  }

  if (!keyless && !readOnly && !p.InviteToken.empty()) {
    VOX_RETURN_IF_ERROR(refuseGivenUpLink(n, chat, p.InviteToken));
  }

  // Both keys are read (and a key from the future refused) before anything
  // is stored.
  std::optional<invitedKey> meta, content;
  if (!keyless) {
    VOX_ASSIGN_OR_RETURN(meta, readInvitedKey(chat, "meta", p.MetaKey.value_or(json::Value()), now));
    if (p.ContentKey && useContentKey) {
      VOX_ASSIGN_OR_RETURN(content, readInvitedKey(chat, "content", *p.ContentKey, now));
    }
  }
  storage::Store& store = *n.store();
  if (meta) VOX_RETURN_IF_ERROR(saveInvitedKey(store, chat, *meta));
  if (content) VOX_RETURN_IF_ERROR(saveInvitedKey(store, chat, *content));

  storage::Chat rec;
  rec.ID = chat;
  rec.JoinedAt = std::chrono::system_clock::now();
  rec.InviteToken = p.InviteToken;
  rec.InviterDID = p.InviterDID;
  rec.EncryptionMode = encryptionMode;
  VOX_RETURN_IF_ERROR(store.UpsertChat(rec));
  VOX_RETURN_IF_ERROR(rememberClassHint(store, chat, p.ClassHint));
  if (!p.Name.empty()) VOX_RETURN_IF_ERROR(store.SetConfig(chatTitleKey(chat), p.Name));
  if (p.Bootstrap) ingestBootstrap(n, chat, p.Bootstrap->Genesis, p.Bootstrap->Join);

  if (keyless) {
    log::Info("открытый канал открыт на чтение: места в нём не бывает", {{"chat", chat}});
  } else if (form != "channel") {
    if (!p.InviteToken.empty()) {
      std::optional<std::string> metaRaw = meta->raw, contentRaw;
      if (content) contentRaw = content->raw;
      VOX_RETURN_IF_ERROR(sendJoin(n, chat, p.InviteToken, metaRaw, contentRaw));
    } else {
      log::Info("чат открыт на чтение: пропуск назван вызывающим, места не заявляем",
                {{"chat", chat}});
    }
  } else {
    log::Info("канал открыт на чтение: место в канале выдаёт автор", {{"chat", chat}});
  }

  n.requestHistoryAsync(chat);
  CollectionsPort& account = *n.ports().collections;
  account.announceMembership(chat);
  account.markFirstJoinRead(chat, p.InvitedAtKey);
  n.notify();
  return chat;
}

Error FollowChannel(Node& n, const std::string& chat, const std::string& title) {
  if (chat.empty()) return Errorf("node: канал без идентификатора");
  storage::Chat rec;
  rec.ID = chat;
  rec.JoinedAt = std::chrono::system_clock::now();
  VOX_RETURN_IF_ERROR(n.store()->UpsertChat(rec));
  if (!title.empty()) VOX_RETURN_IF_ERROR(n.store()->SetConfig(chatTitleKey(chat), title));
  n.ensureSubscribed(chat);
  n.requestHistoryAsync(chat);
  n.ports().collections->markFirstJoinRead(chat, 0);
  n.notify();
  log::Info("подписка на канал", {{"chat", chat}, {"класс", n.ChatMode(chat)}});
  return {};
}

void ingestBootstrap(Node& n, const std::string& chat, const std::string& genesis,
                     const std::string& join) {
  for (const auto& [type, text] : {std::pair<std::string, const std::string&>{"G", genesis},
                                   std::pair<std::string, const std::string&>{"J", join}}) {
    auto env = protocol::UnmarshalEnvelope(text);
    if (!env.ok()) {
      log::Warn("bootstrap: битый конверт", {{"type", type}, {"err", env.error()}});
      continue;
    }
    if (env->C != chat) {
      log::Warn("bootstrap: конверт чужого чата", {{"type", type}, {"chat", env->C}});
      continue;
    }
    storage::RawEnvelope raw{env->ID, chat, env->TS, text, "invite", type, "", 0};
    if (Error err = n.engine().Handle(raw); !err.ok()) {
      log::Warn("bootstrap: конверт не применён", {{"type", type}, {"err", err}});
    }
  }
}

}  // namespace vox::engine
