#include "engine/pipeline/decoder.h"

#include "base/encoding.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "engine/pipeline/services.h"
#include "protocol/canonical.h"

namespace vox::engine {

const Error ErrNoEpoch = Error::New("decoder: ни одна известная эпоха не открывает конверт");

decodeWait::decodeWait(std::string text, std::string type, std::string sender,
                       std::vector<Error> causes, bool proven)
    : ErrorNode(std::move(text), std::move(causes)),
      type_(std::move(type)),
      sender_(std::move(sender)),
      proven_(proven) {}

namespace {

template <class... Args>
Error waitFor(const std::string& type, const std::string& sender, std::string_view fmt,
              const Args&... args) {
  return Error::Make<decodeWait>(Sprintf(fmt, args...), type, sender);
}

// A wait of an envelope whose sender's signature held.
template <class... Args>
Error provenWaitFor(const std::string& type, const std::string& sender, std::string_view fmt,
                    const Args&... args) {
  return Error::Make<decodeWait>(Sprintf(fmt, args...), type, sender, std::vector<Error>{}, true);
}

// Whether the event was signed with the "pk" it carries.
bool selfKeyed(const Event& ev) {
  if (ev.Type == "G" || ev.Type == "J") return true;
  if (ev.Type != "CM" || !ev.Meta.IsObject()) return false;
  json::Value meta = ev.Meta;
  meta.Set("T", "CM");
  return protocol::IsDeclaringChatMetadata(meta);
}

bool isSeatEvent(std::string_view t) {
  return t == "I" || t == "J" || t == "K" || t == "L" || t == "R";
}

// The plaintext when key opens sealed.
std::optional<std::string> openWith(const std::string& key, const std::string& sealed) {
  if (key.empty() || sealed.empty()) return std::nullopt;
  auto plain = crypto::DecryptAESGCM(sealed, key);
  if (!plain.ok()) return std::nullopt;
  return std::move(*plain);
}

bool opens(const std::string& key, const std::string& sealed) {
  return openWith(key, sealed).has_value();
}

// The parser's refusals that no later key or member can change.
bool isBindingRefusal(const Error& err) {
  return Is(err, protocol::ErrSelfKeyedSignature) || Is(err, protocol::ErrChatBinding) ||
         Is(err, protocol::ErrTransportBinding);
}

}  // namespace

// A key given up at t speaks for events dated up to t (the "K" that gave
// it up is dated t) and for none after: an event is read under the key
// the seat held at its time. The seat's earlier keys are oldest first, so
// the first one still held at ts is the key of that time; past them all,
// the seat's key.
std::optional<std::string> SeatKeyAt(KeySource& keys, const std::string& chat,
                                      const std::string& did, int64_t ts) {
  std::optional<std::string> cur = keys.HotPub(chat, did);
  if (!cur || !keys.GaveUpAny(did)) return cur;
  for (auto& k : keys.PrevHotPubs(chat, did)) {
    if (k.empty() || k == *cur) continue;
    std::optional<int64_t> at = keys.GivenUpAt(did, k);
    if (at && ts <= *at) return std::move(k);
  }
  return cur;
}

namespace {

void setLookups(protocol::ParseParams& p, KeySource& keys, const std::string& chat, int64_t ts) {
  p.SenderKey = [&keys, chat, ts](const std::string& did) { return SeatKeyAt(keys, chat, did, ts); };
  p.KeyHistory = [&keys, chat](const std::string& did) { return keys.PrevHotPubs(chat, did); };
}

void setUnwrap(protocol::ParseParams& p, KeySource& keys) {
  p.UnwrapKey = [&keys](const std::vector<protocol::RecipientKey>& k, const std::string& id) {
    return keys.UnwrapEventKey(k, id);
  };
}

}  // namespace

bool SelfKeyedEvent(const Event& ev) { return selfKeyed(ev); }

std::string lateRefusalMark(const protocol::Envelope& env) {
  return HexEncode(crypto::SHA256(protocol::MarshalEnvelope(env)).substr(0, 16));
}

std::string lateRefusalMarkOf(std::string_view envelopeJSON) {
  auto env = protocol::UnmarshalEnvelope(envelopeJSON);
  return env.ok() ? lateRefusalMark(*env) : std::string();
}

EpochPair EpochPairFor(KeySource& keys, const std::string& chat, const protocol::Envelope& env) {
  EpochPair out;
  for (auto& m : keys.MetaEpochs(chat)) {
    std::optional<std::string> plain = openWith(m.Key, env.E);
    if (!plain) continue;
    out.MetaPlain = std::move(*plain);
    out.Meta = std::move(m);
    out.Found = true;
    for (auto& c : keys.ContentEpochs(chat)) {
      if (c.Version == out.Meta.Version) {
        out.Content = std::move(c);
        break;
      }
    }
    return out;
  }
  return out;
}

FrameEpochs EpochsThatOpenFrame(KeySource& keys, const std::string& chat,
                                const protocol::Envelope& env) {
  FrameEpochs out;
  EpochPair pair = EpochPairFor(keys, chat, env);
  if (!pair.Found) return out;
  out.Found = true;
  out.Meta = pair.Meta;
  if (env.P.empty()) {
    out.Content = pair.Content;
    out.ContentOpens = true;
    return out;
  }
  if (opens(pair.Content.Key, env.P)) {
    out.Content = pair.Content;
    out.ContentOpens = true;
    return out;
  }
  for (auto& c : keys.ContentEpochs(chat)) {
    if (c.ID == pair.Content.ID || c.Key.empty()) continue;
    if (opens(c.Key, env.P)) {
      out.Content = std::move(c);
      out.ContentOpens = true;
      return out;
    }
  }
  out.Content = pair.Content;
  return out;
}

Event eventFrom(const protocol::ParseResult& res, const storage::RawEnvelope& raw) {
  protocol::ParseResult copy = res;
  return eventFrom(std::move(copy), raw);
}

Event eventFrom(protocol::ParseResult&& res, const storage::RawEnvelope& raw) {
  Event ev;
  ev.ID = raw.EnvelopeID;
  ev.ChatID = raw.ChatID;
  ev.TS = raw.TS;
  json::Value& meta = res.Metadata;
  if (meta.GetString("T") == "G") {
    auto s = protocol::CanonicalizeForSigning(meta);
    if (s.ok()) ev.Signable = std::move(s).value();
  }
  ev.Type = std::string(meta.GetString("T"));
  ev.Sender = std::string(meta.GetString("S"));
  ev.Name = std::string(meta.GetString("n"));
  if (ev.Name.empty() && res.Content) ev.Name = std::string(res.Content->GetString("n"));
  if (res.Content) ev.Text = std::string(res.Content->GetString("m"));
  if (ev.Text.empty()) ev.Text = std::string(meta.GetString("m"));
  json::Object m;
  m.reserve(meta.size() + 1);
  m.emplace_back("verified", json::Value(res.Verified));
  if (res.VerifiedByEarlierKey) m.emplace_back(kVerifiedByEarlierKey, json::Value(true));
  if (meta.IsObject()) {
    for (auto& [k, v] : meta.object()) {
      if (k == "T" || k == "S" || k == "m" || k == "n" || k == "verified" ||
          k == kVerifiedByEarlierKey || k == kSignedWithGivenUpKey) {
        continue;
      }
      m.emplace_back(k, std::move(v));
    }
  }
  ev.Meta = json::Value(std::move(m));
  ev.Content = std::move(res.Content);
  ev.ContentBlind = res.ContentBlind;
  return ev;
}

Result<Event> StoreDecoder::Decode(const storage::RawEnvelope& raw) {
  auto env = protocol::UnmarshalEnvelope(raw.JSON);
  if (!env.ok()) {
    return finish(raw, Errorf("decoder: bad envelope json %s: %w", raw.EnvelopeID, env.error()));
  }
  return finish(raw, decode(raw, *env));
}

Result<Event> StoreDecoder::DecodeNotingLater(const storage::RawEnvelope& raw,
                                              OpenedEpochs& opened) {
  opened = {};
  auto env = protocol::UnmarshalEnvelope(raw.JSON);
  if (!env.ok()) {
    return finish(raw, Errorf("decoder: bad envelope json %s: %w", raw.EnvelopeID, env.error()));
  }
  return finish(raw, decode(raw, *env, &opened));
}

void StoreDecoder::NoteOpened(const OpenedEpochs& opened) {
  if (opened.Opened) keys_->NoteOpenedEpoch(opened.Chat, opened.Meta, opened.Content);
}

Result<Event> StoreDecoder::DecodeParsed(const storage::RawEnvelope& raw,
                                         const protocol::Envelope& env) {
  return finish(raw, decode(raw, env));
}

Result<Event> StoreDecoder::finish(const storage::RawEnvelope& raw, Result<Event> r) {
  if (Error late = checkRefusedLate(raw); !late.ok()) return late;
  Error err;
  if (r.ok()) {
    err = checkStrict(*r);
    if (!err) {
      err = checkGivenUpKey(*r, raw);
      if (err && noteRefusedCKs_ && r->Type == "CK") keys_->NoteRefusedCK(*r);
    }
    if (!err) {
      if (r->Type == "CK" && signedWithGivenUpKey(*r, raw)) {
        r->Meta.Set(std::string(kSignedWithGivenUpKey), json::Value(true));
      }
      return r;
    }
  } else {
    err = r.error();
  }
  if (isBindingRefusal(err)) {
    // The cause stays readable: a frame bound to another id or chat is
    // not the envelope under this id, and settles nothing of it.
    return PermanentReject("decoder: %s: %w", raw.EnvelopeID, err);
  }
  return err;
}

// A "CK" whose signature the seat's key does not hold may be signed with a
// key its sender gave up before: what it names was never the person's,
// and a member that took it before learning so may hand it on. The
// outcome stays the wait it was; only what it names is noted.
void StoreDecoder::noteGivenUpCK(const storage::RawEnvelope& raw, const protocol::ParseParams& p,
                                 const std::string& sender) {
  if (sender.empty()) return;
  for (const auto& k : keys_->GivenUpKeys(sender)) {
    if (raw.TS <= k.At) continue;
    protocol::ParseParams byGivenUp = p;
    byGivenUp.SenderKey = [&k](const std::string&) { return std::optional<std::string>(k.Pub); };
    byGivenUp.KeyHistory = {};
    auto res = protocol::ParseEnvelope(byGivenUp);
    if (!res.ok() || !res->Verified) continue;
    Event ev = eventFrom(*res, raw);
    if (ev.Sender != sender || ev.Type != "CK") return;
    keys_->NoteRefusedCK(ev);
    return;
  }
}

// An envelope this node refused on a live road for arriving late under a
// key given up stays refused by whatever road it comes again: a member's
// history answer carries it as the person's past, and the decoder alone
// would seat it by its date. Only the very envelope: another one under
// its id was never judged.
Error StoreDecoder::checkRefusedLate(const storage::RawEnvelope& raw) {
  if (raw.Origin == "sent" || raw.JSON.empty()) return {};
  std::optional<std::string> mark = keys_->RefusedLate(raw.ChatID, raw.EnvelopeID);
  if (!mark || *mark != lateRefusalMarkOf(raw.JSON)) return {};
  return PermanentReject(
      "decoder: %s уже отвергнут при приёме: подписан ключом, от которого человек отказался, и "
      "пришёл поздно",
      raw.EnvelopeID);
}

// A hot key the person gave up in any chat speaks for nobody from the
// rotation on: whoever signs with it since is a holder of a stolen key.
// "K" is signed with the key it replaces by design, and what else it may
// move is judged where it applies (its new key needs the cold key's
// proof); but a "K" that holds only under a key its seat already gave up
// moves nothing, and kept it would stand in the history as the person's
// rotation, shown and served to every newcomer. The node's own envelopes
// are exempt: they never came from outside.
Error StoreDecoder::checkGivenUpKey(const Event& ev, const storage::RawEnvelope& raw) {
  if (raw.Origin == "sent" || ev.Sender.empty()) return {};
  const json::Value* v = ev.Meta.Find("verified");
  if (v == nullptr || v->AsBool() != true) return {};
  if (ev.Type == "K") {
    const json::Value* earlier = ev.Meta.Find(kVerifiedByEarlierKey);
    if (earlier != nullptr && earlier->AsBool() == true) {
      return PermanentReject("decoder: K от %s подписан ключом, от которого место отказалось",
                             ev.Sender);
    }
    // Signed with the seat's key, given up in another chat: it may only
    // repeat that rotation here.
    std::vector<givenUpHotPub> gone = keys_->GivenUpKeys(ev.Sender);
    if (gone.empty()) return {};
    auto pub = keys_->HotPub(ev.ChatID, ev.Sender);
    if (!pub) return {};
    const std::string_view npk = ev.Meta.GetString("npk");
    for (const auto& k : gone) {
      if (k.Pub != *pub || k.Next.empty() || k.Next == npk) continue;
      return PermanentReject(
          "decoder: K от %s подписан ключом, отданным в другом чате, и называет не тот ключ, к "
          "которому человек перешёл",
          ev.Sender);
    }
    return {};
  }
  std::string key;
  if (selfKeyed(ev)) {
    key = std::string(ev.Meta.GetString("pk"));
  } else if (auto pub = SeatKeyAt(*keys_, ev.ChatID, ev.Sender, ev.TS)) {
    key = std::move(*pub);
  }
  if (key.empty()) return {};
  std::optional<int64_t> at = keys_->GivenUpAt(ev.Sender, key);
  if (!at || ev.TS <= *at) return {};
  return PermanentReject("decoder: %s от %s подписан ключом, от которого человек отказался", ev.Type,
                         ev.Sender);
}

// Whether ev, taken, is signed with a key its sender had given up by the
// time this node opened it: one verified only by an earlier key of the
// seat, or by a key noted given up at any time.
bool StoreDecoder::signedWithGivenUpKey(const Event& ev, const storage::RawEnvelope& raw) {
  if (raw.Origin == "sent" || ev.Sender.empty()) return false;
  const json::Value* v = ev.Meta.Find("verified");
  if (v == nullptr || v->AsBool() != true) return false;
  const json::Value* earlier = ev.Meta.Find(kVerifiedByEarlierKey);
  if (earlier != nullptr && earlier->AsBool() == true) return true;
  std::string key;
  if (selfKeyed(ev)) {
    key = std::string(ev.Meta.GetString("pk"));
  } else if (auto pub = SeatKeyAt(*keys_, ev.ChatID, ev.Sender, ev.TS)) {
    key = std::move(*pub);
  }
  return !key.empty() && keys_->GivenUpAt(ev.Sender, key).has_value();
}

Error StoreDecoder::checkStrict(const Event& ev) {
  if (ev.Type == "G" || protocol::SenderCheckClassOf(ev.Type) == protocol::kSenderUnsigned) {
    return {};
  }
  StrictInfo s = keys_->ChatStrict(ev.ChatID);
  if (!s.Known || !s.Strict) return {};
  for (const char* k : {"cb", "tb", "ib"}) {
    if (ev.Meta.Find(k) == nullptr) {
      return Errorf("%w: строгий чат %s, событие %s без cb/tb/ib", protocol::ErrTransportBinding,
                    ev.ChatID, ev.Type);
    }
  }
  return {};
}

Result<Event> StoreDecoder::decode(const storage::RawEnvelope& raw,
                                   const protocol::Envelope& env, OpenedEpochs* later) {
  const std::string& chat = raw.ChatID;
  std::string enc = keys_->ChatEncryption(chat);
  if (enc.empty()) return decodeBeforeGenesis(raw, env);
  if (enc == "none") return decodeOpenChannel(raw, env);

  EpochPair pair = EpochPairFor(*keys_, chat, env);
  if (!pair.Found) {
    return Errorf("%w: конверт %s в чате %s (ждём CK)", ErrNoEpoch, raw.EnvelopeID, chat);
  }
  protocol::ParseParams p;
  p.Envelope = &env;
  p.MetaKey = pair.Meta.Key;
  p.MetaPlain = &pair.MetaPlain;
  p.ContentKey = pair.Content.Key;
  setLookups(p, *keys_, chat, raw.TS);
  setUnwrap(p, *keys_);
  auto res = protocol::ParseEnvelope(p);
  if (!res.ok() && Is(res.error(), protocol::ErrNotDecrypted)) {
    for (auto& c : keys_->ContentEpochs(chat)) {
      if (c.ID == pair.Content.ID || c.Key.empty()) continue;
      p.ContentKey = c.Key;
      auto again = protocol::ParseEnvelope(p);
      if (!again.ok()) continue;
      log::Info("разбор: груз открылся эпохой, отличной от меты",
                {{"chat", chat}, {"кадр", raw.EnvelopeID}, {"эпоха груза", c.Version}});
      pair.Content = std::move(c);
      res = std::move(again);
      break;
    }
  }
  if (!res.ok()) {
    Error err = Errorf("decoder: parse %s: %w", raw.EnvelopeID, res.error());
    // The metadata opened, so the type and sender are known even though
    // the sender could not be checked yet: they go with the wait.
    auto meta = json::Parse(pair.MetaPlain);
    if (!meta.ok()) return err;
    if (noteRefusedCKs_ && meta->GetString("T") == "CK") {
      noteGivenUpCK(raw, p, std::string(meta->GetString("S")));
    }
    return Error::Make<decodeWait>(err.text(), std::string(meta->GetString("T")),
                                   std::string(meta->GetString("S")), err.causes());
  }
  if (raw.Origin != "sent") {
    if (later != nullptr) {
      *later = OpenedEpochs{chat, pair.Meta, pair.Content, true};
    } else {
      keys_->NoteOpenedEpoch(chat, pair.Meta, pair.Content);
    }
  }

  std::string type(res->Metadata.GetString("T"));
  std::string sender(res->Metadata.GetString("S"));
  std::string_view cls = protocol::SenderCheckClassOf(type);
  if (cls == protocol::kSenderDeferred || cls == protocol::kSenderUnsigned || res->Verified) {
    if (keys_->ChatForm(chat) == "channel" && type != "G" && !isSeatEvent(type) &&
        !protocol::IsEphemeralType(type)) {
      ChannelAuthorInfo author = keys_->ChannelAuthor(chat);
      if (!author.Known && res->Verified) {
        return provenWaitFor(type, sender, "decoder: канал %s: автор ещё неизвестен", chat);
      }
      if (!author.Known) return waitFor(type, sender, "decoder: канал %s: автор ещё неизвестен", chat);
      SeatInfo seat = keys_->Seat(chat, sender);
      if (!MayPublishDurable("channel", sender, author.Author, "", seat.Seated, seat.Roles)) {
        return PermanentRejectByRight("канал: событие %s не от автора и не от соавтора (%s)", type,
                                      sender);
      }
    }
    return eventFrom(std::move(*res), raw);
  }
  return waitFor(type, sender, "decoder: unverified %s from %s (retry after their J)", type, sender);
}

Result<Event> StoreDecoder::decodeBeforeGenesis(const storage::RawEnvelope& raw,
                                                const protocol::Envelope& env) {
  const std::string& chat = raw.ChatID;
  EpochPair pair = EpochPairFor(*keys_, chat, env);
  protocol::ParseParams p;
  p.Envelope = &env;
  setLookups(p, *keys_, chat, raw.TS);
  if (pair.Found) {
    p.MetaKey = pair.Meta.Key;
    p.MetaPlain = &pair.MetaPlain;
    p.ContentKey = pair.Content.Key;
    setUnwrap(p, *keys_);
  } else {
    p.Open = true;
  }
  auto res = protocol::ParseEnvelope(p);
  if (!res.ok()) {
    // Holding keys of the chat, it is no open channel: what none of them
    // opens is sealed under an epoch not held yet (a newcomer after a
    // rotation holds only the newest one, while the genesis and the early
    // joins are under the first), and waits for that epoch, not for ever.
    if (!pair.Found && !keys_->MetaEpochs(chat).empty()) {
      return Errorf("%w: конверт %s в чате %s (ждём CK)", ErrNoEpoch, raw.EnvelopeID, chat);
    }
    return Errorf("decoder: чат %s без известного класса, конверт %s не разобран: %w", chat,
                  raw.EnvelopeID, res.error());
  }
  std::string type(res->Metadata.GetString("T"));
  if (type == "G" || protocol::IsEphemeralType(type) ||
      (type == "CM" && protocol::IsDeclaringChatMetadata(res->Metadata)) || type == "J" ||
      raw.Origin == "sent") {
    return eventFrom(*res, raw);
  }
  if (res->Verified) {
    return provenWaitFor(type, std::string(res->Metadata.GetString("S")),
                         "decoder: класс чата %s неизвестен, событие %s ждёт genesis", chat, type);
  }
  return waitFor(type, std::string(res->Metadata.GetString("S")),
                 "decoder: класс чата %s неизвестен, событие %s ждёт genesis", chat, type);
}

Result<Event> StoreDecoder::decodeOpenChannel(const storage::RawEnvelope& raw,
                                              const protocol::Envelope& env) {
  const std::string& chat = raw.ChatID;
  ChannelAuthorInfo author = keys_->ChannelAuthor(chat);
  protocol::ParseParams p;
  p.Envelope = &env;
  p.Open = true;
  // The author's posts are read under the key the author's seat held at
  // their time, as in every other chat: a post made before a rotation is
  // the author's when read again after it, and one dated after the
  // rotation under the key given up is nobody's.
  const int64_t ts = raw.TS;
  p.SenderKey = [this, author, chat, ts](const std::string& did) -> std::optional<std::string> {
    if (!author.Known || author.HotPub.empty() || did != author.Author) return std::nullopt;
    return SeatKeyAt(*keys_, chat, did, ts).value_or(author.HotPub);
  };
  auto res = protocol::ParseEnvelope(p);
  if (!res.ok()) return Errorf("decoder: открытый канал %s: %w", raw.EnvelopeID, res.error());
  std::string type(res->Metadata.GetString("T"));
  std::string sender(res->Metadata.GetString("S"));
  if (type == "G" || protocol::IsEphemeralType(type)) return eventFrom(*res, raw);
  if (author.Known && sender != author.Author) {
    return PermanentReject("открытый канал: событие %s не от автора канала (%s)", type, sender);
  }
  if (type != "J" && !(type == "CM" && protocol::IsDeclaringChatMetadata(res->Metadata))) {
    if (!author.Known || author.HotPub.empty()) {
      return waitFor(type, sender, "decoder: открытый канал %s: ключ автора ещё неизвестен", chat);
    }
    if (!res->Verified) {
      return PermanentReject("открытый канал: подпись события %s не сходится с ключом автора", type);
    }
  }
  return eventFrom(*res, raw);
}

}  // namespace vox::engine
