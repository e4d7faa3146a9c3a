// Publishing own events: classify, check the node may write into the chat,
// gather keys and recipients, build and sign, run the envelope through the
// node's own pipeline, announce the change and hand it to the transport.
#include "engine/core/publish.h"

#include "base/log.h"
#include "base/utf8.h"
#include "crypto/crypto.h"
#include "engine/core/node.h"

namespace vox::engine {

// Returned wrapped with %w, so callers match it with Is; SendWith holds the text on this error
// instead of failing.
const Error ErrRosterPending = Error::New("состав чата ещё не применён: завернуть груз не на кого");
const Error ErrChatLeft = Error::New("узел: чат покинут");
const Error ErrTypeRequired = Error::New("node: тип события обязателен");
const Error ErrClassUnconfirmed = Error::New("класс чата не подтверждён: genesis ещё не приехал");
const Error ErrSeatKeyElsewhere =
    Error::New("ключ сменён на другом устройстве: ждём его, прежним в этот чат писать нельзя");

namespace {

// Gives back v only when it is in the list. A missing or unfamiliar stored value becomes the empty
// string, which callers read as unknown.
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

std::string Node::ChatMode(const std::string& chat) {
  storeCfg cfg(store_);
  return chatModeFrom(cfg, chat);
}
std::string Node::ChatForm(const std::string& chat) {
  storeCfg cfg(store_);
  return chatFormFrom(cfg, chat);
}
std::string Node::ChatInviteMode(const std::string& chat) {
  storeCfg cfg(store_);
  return chatInviteModeFrom(cfg, chat);
}
// One unknown part of the three is enough to leave the class unknown.
bool Node::ChatClassKnown(const std::string& chat) {
  return !ChatMode(chat).empty() && !ChatForm(chat).empty() && !ChatInviteMode(chat).empty();
}

// Picks the encryption to send with: the confirmed mode first, else the middle part of the
// invite's class hint. An empty answer means undecided, and envelopeArgs then refuses everything
// but ephemeral events.
std::string Node::sendMode(const std::string& chat) {
  if (auto mode = ChatMode(chat); !mode.empty()) return mode;
  storeCfg cfg(store_);
  const std::string hint = cfg.get("invite:class-hint:" + chat);
  if (hint.empty()) return "";
  // form.encryption.invite
  const auto first = hint.find('.');
  if (first == std::string::npos) return "";
  const auto second = hint.find('.', first + 1);
  // From "group.basic.open" this takes "basic"; with no second dot, as in "group.basic", it takes
  // the rest of the string.
  const std::string enc = hint.substr(first + 1, second == std::string::npos
                                                     ? std::string::npos
                                                     : second - first - 1);
  // A hint is weaker than a held key: if the node already has a meta key for the chat, the event
  // is sealed as basic instead of going out open.
  if (enc == "none") return keys_->MetaKey(chat) ? "basic" : "none";
  // A hint alone does not start per-recipient wrapping; that waits for the confirmed mode.
  if (enc == "enhanced") return "";
  return enc;
}

std::optional<int64_t> Node::transportClock::OffsetFor(int64_t ts) {
  auto net = n_->transport();
  if (!net) return std::nullopt;
  return net->OffsetFor(ts);
}

Result<Published> Node::Publish(const std::string& chat, const std::string& type,
                                const json::Value& fields) {
  return publishAt(chat, type, fields, 0);
}

// The path shared by Publish and SendWith: check the type and the node's standing, build the
// envelope, then ingest and send it. The ID and time are answered only after ingestAndPublish
// succeeds.
Result<Published> Node::publishAt(const std::string& chat, const std::string& rawType,
                                  const json::Value& fields, int64_t ts) {
  const std::string type(TrimSpace(rawType));
  if (type.empty()) return ErrTypeRequired;
  // Membership events skip this check, so they can be written while the node does not count as a
  // member.
  if (ClassifyEventType(type) != kCategoryMembership) {
    // A failed read is answered as such, not as a departure.
    VOX_ASSIGN_OR_RETURN(auto verdict, participationOf(chat));
    if (verdict != "member") return Errorf("%w: %s", ErrChatLeft, chat);
  }
  json::Value f = fields.IsObject() ? fields : json::Value::MakeObject();
  // Set after the caller's fields are copied, so a "T" or "S" passed in is overwritten and the
  // event names this node as its sender.
  f.Set("T", type);
  f.Set("S", did_);
  VOX_ASSIGN_OR_RETURN(auto params, envelopeArgs(chat, std::move(f), ts));
  auto env = protocol::BuildEnvelope(std::move(params));
  if (!env.ok()) return Errorf("node: сборка %s: %w", type, env.error());
  VOX_RETURN_IF_ERROR(ingestAndPublish(chat, *env, type));
  return Published{env->ID, env->TS};
}

// Gathers what BuildEnvelope needs and refuses early when a key or the chat's class is missing. A
// mode of "none" gives an open envelope without keys; the others need the meta key, and content
// adds either the content key or a list of recipients.
Result<protocol::BuildParams> Node::envelopeArgs(const std::string& chat, json::Value fields,
                                                 int64_t ts) {
  const std::string type(protocol::TypeOf(fields));
  const bool ephemeral = protocol::IsEphemeralType(type);
  const std::string mode = sendMode(chat);
  const auto meta = keys_->MetaKey(chat);
  bool open = false;
  if (!mode.empty()) {
    open = mode == "none";
    if (!open && !meta) return Errorf("node: no meta key for %s", chat);
  } else if (!ephemeral) {
    log::Warn("отправка в чат без подтверждённого класса", {{"чат", chat}, {"тип", type}});
    return Errorf("node: чат %s: %w", chat, ErrClassUnconfirmed);
  } else {
    // An ephemeral event goes out even in a chat of unknown class, sealed if there is a meta key
    // and open if not.
    open = !meta.has_value();
  }

  // The key this node's own seat has announced in the chat. It stays empty when there is no seat
  // or the read fails, and the two comparisons below are then skipped.
  std::string seatKey;
  if (auto seat = store_->GetIntroduction(chat, did_); seat.ok() && seat->has_value()) {
    seatKey = (*seat)->HotPub;
  }
  // The seat may announce a key this node does not hold. Lasting events wait for it; ephemeral
  // ones go on.
  if (!ephemeral && !seatKey.empty() && !knowsHotKey(seatKey)) {
    log::Warn("отправка при неподтверждённом hot-ключе места", {{"чат", chat}, {"тип", type}});
    return Errorf("node: чат %s: %w", chat, ErrSeatKeyElsewhere);
  }

  auto [priv, pub] = hotKey();
  bool first = false;
  {
    std::lock_guard lk(sigLogMu_);
    // insert reports true only for a chat not seen before, so the line below is logged once per
    // chat, outside the lock.
    first = sigLog_.insert(chat).second;
  }
  if (first) {
    log::Info("подписываю события чата", {{"чат", chat},
                                          {"ключ", crypto::KeyFingerprint(pub)},
                                          {"место_объявило", crypto::KeyFingerprint(seatKey)},
                                          {"сходится", seatKey.empty() || seatKey == pub}});
  }
  // Reached when the seat's key is known here but is not the current one, or when the event is
  // ephemeral and so passed the check above.
  if (!seatKey.empty() && seatKey != pub) {
    log::Warn("подписываем не тем ключом, которым будут проверять",
              {{"чат", chat},
               {"тип", type},
               {"подписываем", crypto::KeyFingerprint(pub)},
               {"место_объявило", crypto::KeyFingerprint(seatKey)},
               {"ключ_места_известен", knowsHotKey(seatKey)}});
  }

  protocol::BuildParams p;
  p.ChatID = chat;
  p.HotPriv = priv;
  p.HotPub = pub;
  if (meta && !open) p.MetaKey = *meta;
  p.Open = open;
  p.Fields = std::move(fields);
  p.TS = ts;
  p.Clock = ephemeral ? nullptr : &clock_;
  if (!open && protocol::IsContentBearingType(type)) {
    // Enhanced content is wrapped for each recipient, so it needs the roster and can fail with
    // ErrRosterPending; other sealed content uses the one content key of the chat.
    if (mode == "enhanced") {
      VOX_ASSIGN_OR_RETURN(p.Recipients, recipientsFor(chat));
    } else {
      auto ck = keys_->ContentKey(chat);
      if (!ck) return Errorf("node: no content key for %s", chat);
      p.ContentKey = *ck;
    }
  }
  return p;
}

// Runs the envelope through the node's own pipeline before it is sent, so an event the pipeline
// rejects for good never reaches the transport.
Error Node::ingestAndPublish(const std::string& chat, const protocol::Envelope& env,
                             const std::string& type) {
  const std::string json = protocol::MarshalEnvelope(env);
  // These types have no place in the log, so they go straight to the transport, with no change
  // notice.
  if (isNeverLogged(type)) {
    publish(chat, json);
    return {};
  }
  storage::RawEnvelope raw{env.ID, chat, env.TS, json, "sent", type, did_, 0};
  if (auto err = engine_->Handle(raw); !err.ok()) {
    if (IsPermanentReject(err)) return err;
    // Only an envelope that reached the log is resent later; one that did
    // not would be sent once and then lost, so it fails here.
    auto logged = store_->HasRawEnvelope(env.ID);
    // A failed lookup counts as not logged: without proof that the event is stored, the send is
    // reported as failed.
    if (!logged.ok() || !*logged) return Errorf("отправка: событие не записано: %w", err);
    log::Info("отправка: событие записано, материализация отложена",
              {{"chat", chat}, {"id", env.ID}, {"причина", err}});
  }
  notifyOwnEvent(chat, type);
  publish(chat, json);
  afterMembershipChange(chat, type);
  return {};
}

// Lists who an enhanced chat's content is wrapped for: active seats with a known key, plus this
// node. It fails when the list would leave out the people the message is for.
Result<std::vector<protocol::Recipient>> Node::recipientsFor(const std::string& chat) {
  auto seats = store_->ListIntroductions(chat);
  if (!seats.ok()) return Errorf("состав чата: %w", seats.error());
  std::vector<protocol::Recipient> out;
  std::set<std::string> taken;
  std::vector<std::string> missing;
  storeCfg cfg(store_);
  for (const auto& s : *seats) {
    // The order of the tests matters: an inactive seat is dropped before its DID is taken, so it
    // cannot hide a later active seat of the same DID.
    if (!s.IsActive || !taken.insert(s.DID).second) continue;
    std::string key = s.HotPub;
    // A seat without its own key may still have a wrap key stored under the chat and DID.
    if (key.empty()) key = cfg.get("membership:wrap-pub:" + chat + ":" + s.DID);
    if (key.empty()) {
      missing.push_back(s.DID);
      continue;
    }
    out.push_back({s.DID, key});
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& d : missing) list += (list.empty() ? "" : ",") + d;
    log::Warn("закрытый чат: участник без ключа заворота пропущен — он не прочитает отправку",
              {{"чат", chat}, {"участники", list}, {"получателей", static_cast<int64_t>(out.size())}});
  }
  bool selfTaken = false;
  for (const auto& r : out) selfTaken = selfTaken || r.DID == did_;
  // The node's own seat may be absent or keyless; its current hot key is added so that it can open
  // what it sends.
  if (!selfTaken) out.push_back({did_, hotKey().second});
  if (out.empty()) return Errorf("в чате %s нет известных получателей", chat);
  // With no seats the list holds just this node, added above, so its size cannot reveal the
  // missing roster and the seats are tested themselves.
  if (seats->empty()) {
    return Errorf(
        "%w: закрытый чат %s — состав ещё не доехал (мест ноль), отправка заворачивалась бы только "
        "на себя",
        ErrRosterPending, chat);
  }
  // Where the genesis names a target, a missing key is an error and not a skip. With seats A (this
  // node) and B without a key, the list is A alone; if B is the target the send fails as pending,
  // otherwise it goes on with the warning above.
  const std::string target = cfg.get("membership:genesis-target:" + chat);
  if (!target.empty() && target != did_) {
    bool found = false;
    for (const auto& r : out) found = found || r.DID == target;
    if (!found) {
      return Errorf("%w: закрытый чат %s — у второй стороны %s ещё нет ключа заворота, её J не приехал",
                    ErrRosterPending, chat, target);
    }
  }
  return out;
}

Result<std::string> Node::SendWith(const std::string& chat, const std::string& text,
                                   const std::string& replyTo, const std::string& format,
                                   const std::string& quote) {
  json::Value f = json::Value::MakeObject();
  f.Set("n", Name());
  f.Set("m", text);
  if (!replyTo.empty()) f.Set("t", replyTo);
  if (!format.empty()) f.Set("mf", format);
  // A quote is kept only along with the message it replies to; without replyTo it is dropped.
  if (!quote.empty() && !replyTo.empty()) f.Set("q", quote);
  auto r = publishAt(chat, "M", f, 0);
  // Only a pending roster is held for later, with the original arguments; other errors go back to
  // the caller.
  if (!r.ok() && Is(r.error(), ErrRosterPending)) return holdSend(chat, text, replyTo, format, quote);
  if (!r.ok()) return r.error();
  return r->ID;
}

}  // namespace vox::engine
