// Publishing own events: classify, check the node may write into the chat,
// gather keys and recipients, build and sign, run the envelope through the
// node's own pipeline, announce the change and hand it to the transport.
#include "engine/core/publisher.h"

#include "base/log.h"
#include "base/utf8.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chores/activity.h"
#include "engine/pipeline/settings.h"
#include "engine/profile/keys.h"
#include "sync/participation.h"

namespace vox::engine {

const Error ErrRosterPending = Error::New("состав чата ещё не применён: завернуть груз не на кого");
const Error ErrChatLeft = Error::New("узел: чат покинут");
const Error ErrEmptyEdit =
    Error::New("node: пустая правка сообщения без вложений — это удаление, а не правка");
const Error ErrTypeRequired = Error::New("node: тип события обязателен");
const Error ErrClassUnconfirmed = Error::New("класс чата не подтверждён: genesis ещё не приехал");
const Error ErrSeatKeyElsewhere =
    Error::New("ключ сменён на другом устройстве: ждём его, прежним в этот чат писать нельзя");

namespace {

std::string oneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (v == a) return v;
  }
  return "";
}

}  // namespace

std::string chatModeFrom(cfgSource& cfg, const std::string& chat) {
  return oneOf(cfg.get("membership:genesis-mode:" + chat), {"none", "basic", "enhanced"});
}
std::string chatFormFrom(cfgSource& cfg, const std::string& chat) {
  return oneOf(cfg.get("membership:genesis-form:" + chat), {"direct", "group", "channel"});
}
std::string chatInviteModeFrom(cfgSource& cfg, const std::string& chat) {
  return oneOf(cfg.get("membership:invite-mode:" + chat), {"open", "closed"});
}

std::string publisher::ChatMode(const std::string& chat) {
  storeCfg cfg(d_.store);
  return chatModeFrom(cfg, chat);
}
std::string publisher::ChatForm(const std::string& chat) {
  storeCfg cfg(d_.store);
  return chatFormFrom(cfg, chat);
}
std::string publisher::ChatInviteMode(const std::string& chat) {
  storeCfg cfg(d_.store);
  return chatInviteModeFrom(cfg, chat);
}
std::string publisher::sendMode(const std::string& chat) {
  if (auto mode = ChatMode(chat); !mode.empty()) return mode;
  storeCfg cfg(d_.store);
  const std::string hint = cfg.get("invite:class-hint:" + chat);
  if (hint.empty()) return "";
  // form.encryption.invite
  const auto first = hint.find('.');
  if (first == std::string::npos) return "";
  const auto second = hint.find('.', first + 1);
  const std::string enc = hint.substr(first + 1, second == std::string::npos
                                                     ? std::string::npos
                                                     : second - first - 1);
  if (enc == "none") return d_.keys->MetaKey(chat) ? "basic" : "none";
  if (enc == "enhanced") return "";
  return enc;
}

Result<Published> publisher::publishAt(const std::string& chat, const std::string& rawType,
                                  const json::Value& fields, int64_t ts) {
  const std::string type(TrimSpace(rawType));
  if (type.empty()) return ErrTypeRequired;
  if (ClassifyEventType(type) != kCategoryMembership) {
    // A failed read is answered as such, not as a departure.
    VOX_ASSIGN_OR_RETURN(auto verdict, host_.verdictOf(chat));
    if (!sync::AcceptsNew(verdict)) return Errorf("%w: %s", ErrChatLeft, chat);
  }
  json::Value f = fields.IsObject() ? fields : json::Value::MakeObject();
  f.Set("T", type);
  f.Set("S", d_.did);
  VOX_ASSIGN_OR_RETURN(auto params, envelopeArgs(chat, std::move(f), ts));
  auto env = protocol::BuildEnvelope(std::move(params));
  if (!env.ok()) return Errorf("node: сборка %s: %w", type, env.error());
  VOX_RETURN_IF_ERROR(ingestAndPublish(chat, *env, type));
  return Published{env->ID, env->TS};
}

Result<protocol::BuildParams> publisher::envelopeArgs(const std::string& chat, json::Value fields,
                                                 int64_t ts) {
  const std::string type(protocol::TypeOf(fields));
  const bool ephemeral = protocol::IsEphemeralType(type);
  const std::string mode = sendMode(chat);
  const auto meta = d_.keys->MetaKey(chat);
  bool open = false;
  if (!mode.empty()) {
    open = mode == "none";
    if (!open && !meta) return Errorf("node: no meta key for %s", chat);
  } else if (!ephemeral) {
    log::Warn("отправка в чат без подтверждённого класса", {{"чат", chat}, {"тип", type}});
    return Errorf("node: чат %s: %w", chat, ErrClassUnconfirmed);
  } else {
    open = !meta.has_value();
  }

  if (!ephemeral && hotKeyPending(*d_.store, d_.did, chat,
                                  [this](const std::string& k) { return host_.knowsHotKey(k); })) {
    log::Warn("отправка при неподтверждённом hot-ключе места", {{"чат", chat}, {"тип", type}});
    return Errorf("node: чат %s: %w", chat, ErrSeatKeyElsewhere);
  }

  std::string seatKey;
  if (auto seat = d_.store->GetIntroduction(chat, d_.did); seat.ok() && seat->has_value()) {
    seatKey = (*seat)->HotPub;
  }
  // Members check the signature against the key the seat declares. Between
  // taking another device's key and switching to it, or in a chat whose
  // seat kept an earlier key, the current key would be refused there: the
  // seat's key signs when the identity holds it. A self-keyed event names
  // its key itself and is checked with that.
  const bool selfKeyed = fields.Find("pk") != nullptr;
  auto [priv, pub] = selfKeyed ? host_.hotKey() : host_.hotKeyFor(seatKey);
  bool first = false;
  {
    std::lock_guard lk(sigLogMu_);
    first = sigLog_.insert(chat).second;
  }
  if (first) {
    log::Info("подписываю события чата", {{"чат", chat},
                                          {"ключ", crypto::KeyFingerprint(pub)},
                                          {"место_объявило", crypto::KeyFingerprint(seatKey)},
                                          {"сходится", seatKey.empty() || seatKey == pub}});
  }
  if (!selfKeyed) noteSigningKey(chat, type, pub);
  if (!seatKey.empty() && seatKey != pub) {
    log::Warn("подписываем не тем ключом, которым будут проверять",
              {{"чат", chat},
               {"тип", type},
               {"подписываем", crypto::KeyFingerprint(pub)},
               {"место_объявило", crypto::KeyFingerprint(seatKey)},
               {"ключ_места_известен", host_.knowsHotKey(seatKey)}});
  }

  protocol::BuildParams p;
  p.ChatID = chat;
  p.HotPriv = priv;
  p.HotPub = pub;
  if (meta && !open) p.MetaKey = *meta;
  p.Open = open;
  p.Fields = std::move(fields);
  p.TS = ts;
  p.Clock = clockFor(p.Fields);
  if (!open && protocol::IsContentBearingType(type)) {
    if (mode == "enhanced") {
      VOX_ASSIGN_OR_RETURN(p.Recipients, recipientsFor(chat));
    } else {
      auto ck = d_.keys->ContentKey(chat);
      if (!ck) return Errorf("node: no content key for %s", chat);
      p.ContentKey = *ck;
    }
  }
  return p;
}

protocol::ClockOffset* publisher::clockFor(const json::Value& fields) {
  if (protocol::IsEphemeralType(protocol::TypeOf(fields))) return nullptr;
  return &clock_;
}

Error publisher::ingestAndPublish(const std::string& chat, const protocol::Envelope& env,
                                  const std::string& type) {
  const std::string json = protocol::MarshalEnvelope(env);
  if (isNeverLogged(type)) {
    host_.publish(chat, json);
    return {};
  }
  storage::RawEnvelope raw{env.ID, chat, env.TS, json, "sent", type, d_.did, 0};
  if (auto err = d_.engine->Handle(raw); !err.ok()) {
    if (IsPermanentReject(err)) {
      // Refused at once: never sent, and the caller is told so. Kept as
      // refused for want of a right, it would apply here alone once the
      // right grew; it is refused for good.
      if (IsRejectByRight(err)) {
        if (Error merr = d_.store->MarkEnvelopeRejected(chat, env.ID, err.text())) {
          log::Warn("отправка: отказ не записан", {{"id", env.ID}, {"err", merr}});
        }
      }
      return err;
    }
    // Only an envelope that reached the log is resent later; one that did
    // not would be sent once and then lost, so it fails here.
    auto logged = d_.store->HasRawEnvelope(chat, env.ID);
    if (!logged.ok() || !*logged) return Errorf("отправка: событие не записано: %w", err);
    log::Info("отправка: событие записано, материализация отложена",
              {{"chat", chat}, {"id", env.ID}, {"причина", err}});
  }
  d_.changes->notifyOwnEvent(chat, type);
  host_.publish(chat, json);
  d_.ports->safety->forwardToVault(chat, json);
  host_.afterMembershipChange(chat, type);
  return {};
}

Result<std::vector<protocol::Recipient>> publisher::recipientsFor(const std::string& chat) {
  auto seats = d_.store->ListIntroductions(chat);
  if (!seats.ok()) return Errorf("состав чата: %w", seats.error());
  std::vector<protocol::Recipient> out;
  std::set<std::string> taken;
  std::vector<std::string> missing, givenUp;
  storeCfg cfg(d_.store);
  for (const auto& s : *seats) {
    if (!s.IsActive || !taken.insert(s.DID).second) continue;
    std::string key = s.HotPub;
    if (key.empty()) key = cfg.get("membership:wrap-pub:" + chat + ":" + s.DID);
    if (key.empty()) {
      missing.push_back(s.DID);
      continue;
    }
    // A seat still naming a key its member gave up (a join of the key's
    // holder waiting for the rebuild) gets nothing until it moves: its
    // holder would read what the rotation is for. The own seat is wrapped
    // to the key this node signs with, below.
    if (hotPubGivenUpAt(*d_.store, s.DID, key)) {
      if (s.DID != d_.did) givenUp.push_back(s.DID);
      continue;
    }
    out.push_back({s.DID, key});
  }
  if (!givenUp.empty()) {
    std::string list;
    for (const auto& d : givenUp) list += (list.empty() ? "" : ",") + d;
    log::Warn("закрытый чат: место называет отданный ключ — на него не заворачиваем",
              {{"чат", chat}, {"участники", list}});
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& d : missing) list += (list.empty() ? "" : ",") + d;
    log::Warn("закрытый чат: участник без ключа заворота пропущен — он не прочитает отправку",
              {{"чат", chat}, {"участники", list}, {"получателей", static_cast<int64_t>(out.size())}});
  }
  bool selfTaken = false;
  for (const auto& r : out) selfTaken = selfTaken || r.DID == d_.did;
  if (!selfTaken) out.push_back({d_.did, host_.hotKey().second});
  if (out.empty()) return Errorf("в чате %s нет известных получателей", chat);
  if (seats->empty()) {
    return Errorf(
        "%w: закрытый чат %s — состав ещё не доехал (мест ноль), отправка заворачивалась бы только "
        "на себя",
        ErrRosterPending, chat);
  }
  const std::string target = cfg.get("membership:genesis-target:" + chat);
  if (!target.empty() && target != d_.did) {
    bool found = false;
    for (const auto& r : out) found = found || r.DID == target;
    if (!found) {
      return Errorf("%w: закрытый чат %s — у второй стороны %s ещё нет ключа заворота, её J не приехал",
                    ErrRosterPending, chat, target);
    }
  }
  return out;
}

Result<std::string> publisher::SendWith(const std::string& chat, const std::string& text,
                                   const std::string& replyTo, const std::string& format,
                                   const std::string& quote) {
  json::Value f = json::Value::MakeObject();
  f.Set("n", host_.Name());
  f.Set("m", text);
  if (!replyTo.empty()) f.Set("t", replyTo);
  if (!format.empty()) f.Set("mf", format);
  if (!quote.empty() && !replyTo.empty()) f.Set("q", quote);
  auto r = publishAt(chat, "M", f, 0);
  if (!r.ok() && Is(r.error(), ErrRosterPending)) return host_.holdSend(chat, text, replyTo, format, quote);
  if (!r.ok()) return r.error();
  return r->ID;
}

Result<forwardItem> publisher::itemOf(const std::string& chat, const std::string& messageID) {
  VOX_ASSIGN_OR_RETURN(auto item, d_.ports->timeline->timelineItemByID(chat, messageID));
  if (!item) return Errorf("node: сообщения %s нет в чате", messageID);
  return std::move(*item);
}

publisher::rightParams publisher::messageRightParams(const std::string& chat) {
  rightParams p;
  if (auto seat = d_.store->GetIntroduction(chat, d_.did);
      seat.ok() && seat->has_value() && (*seat)->IsActive) {
    p.member = true;
    p.seated = true;
    p.roles = (*seat)->Roles;
    if (p.roles.empty()) p.roles = {"member"};
    return p;
  }
  if (chatCreatorFrom(d_.store, chat) == d_.did) {
    p.member = true;
    p.roles = {"creator"};
  }
  return p;
}

Error publisher::EditMessage(const std::string& chat, const std::string& messageID,
                             const std::string& text, const std::string& format) {
  VOX_ASSIGN_OR_RETURN(forwardItem item, itemOf(chat, messageID));
  const rightParams rp = messageRightParams(chat);
  if (!rp.member) return NewRightDenied("actor_not_member");
  if (item.AuthorID != d_.did) return NewRightDenied("not_author");
  if (item.Deleted) return NewRightDenied("message_deleted");
  if (!RolesPermit(rp.roles, "msg:edit_own")) return NewRightDenied("no_edit_permission");
  std::string m = text;
  if (TrimSpace(text).empty()) {
    if (item.Files.empty() && item.FileID.empty()) {
      return ErrEmptyEdit;
    }
    m.clear();
  }
  json::Value f = json::Value::MakeObject();
  f.Set("t", messageID);
  f.Set("m", m);
  if (!format.empty()) f.Set("mf", format);
  return publishAt(chat, "E", f, 0).error();
}

Error publisher::DeleteMessage(const std::string& chat, const std::string& messageID) {
  VOX_ASSIGN_OR_RETURN(forwardItem item, itemOf(chat, messageID));
  const rightParams rp = messageRightParams(chat);
  const std::string deny = d_.ports->membership->ResolveMessageDeleteRight(
      d_.did, rp.roles, rp.member, item.AuthorID, item.Deleted);
  if (!deny.empty()) return NewRightDenied(deny);
  // Every node folds a deletion in only from the author or the chat's
  // creator, and only while the deleter is seated; one it would ignore is
  // refused here, before anything is sent or any attachment removed.
  if (!rp.seated || (item.AuthorID != d_.did && chatCreatorFrom(d_.store, chat) != d_.did)) {
    return NewRightDenied("no_delete_permission");
  }
  json::Value f = json::Value::MakeObject();
  f.Set("t", messageID);
  VOX_RETURN_IF_ERROR(publishAt(chat, "D", f, 0).error());
  for (const auto& file : forwardAttachments(item)) {
    if (auto err = d_.ports->files->DeleteFile(chat, file); !err.ok()) {
      log::Warn("узел: вложение удалённого сообщения осталось",
                {{"chat", chat}, {"message", messageID}, {"file", file}, {"err", err}});
    }
  }
  return {};
}

}  // namespace vox::engine

namespace vox::engine {

void publisher::noteSigningKey(const std::string& chat, const std::string& type,
                               const std::string& pub) {
  const std::string current = host_.hotKey().second;
  const bool earlier = pub != current;
  bool changed = false;
  {
    std::lock_guard lk(sigLogMu_);
    changed = earlier ? earlierKeyChats_.insert(chat).second : earlierKeyChats_.erase(chat) > 0;
  }
  if (earlier && changed) {
    // Once per stretch: members check against the key the seat names;
    // that it is not the identity's current key means a rotation has not
    // reached this chat, or the seat was led back to a key given up.
    log::Warn("подписываем не текущим ключом личности",
              {{"чат", chat},
               {"тип", type},
               {"подписываем", crypto::KeyFingerprint(pub)},
               {"текущий", crypto::KeyFingerprint(current)}});
  }
  if (changed && d_.changes != nullptr) d_.changes->notify();
}

std::vector<std::string> publisher::ChatsSigningWithEarlierKey() {
  std::lock_guard lk(sigLogMu_);
  return {earlierKeyChats_.begin(), earlierKeyChats_.end()};
}

}  // namespace vox::engine
