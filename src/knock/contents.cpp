/*
 * Turns knock contents into JSON and back, and decides which received ones are accepted. On the
 * way out a builder fills a record with its kind and version, and ToJSON writes it. On the way in
 * a parser reads the bytes through parseObject and a RecordReader, then checks the kind first and
 * the fields after it, so the first failing check picks the error text. Cards and assignments are
 * read and checked in separate steps: their FromJSON lets incomplete ones through, and VerifyCard
 * or VerifyBuddyAssignment has to pass before their keys are relied on. No state is kept between
 * calls.
 */
#include "knock/contents.h"

#include <tuple>

#include "knock/bounds.h"

#include "base/utf8.h"
#include "crypto/crypto.h"
#include "protocol/canonical.h"

namespace vox::knock {

namespace {

// The builder writes "enhanced" whatever it is given, while ParseDirectRequest accepts both words.
// The comparison is exact, so another case or an empty mode is refused.
constexpr std::string_view kEncryptionEnhanced = "enhanced";
constexpr std::string_view kEncryptionBasic = "basic";

json::Value stringList(const std::vector<std::string>& items) {
  json::Value v = json::Value::MakeArray();
  for (const auto& s : items) v.Append(s);
  return v;
}

// A list of texts: absent or null leaves it empty; anything else but a list
// of texts is an error.
Error readStringList(const json::RecordReader& r, std::string_view name,
                     std::vector<std::string>* out) {
  const json::Value* v = r.Field(name);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsArray()) return Errorf("json: cannot read %s: want a list of texts", name);
  // Filled aside and moved out after the last item has proved to be a text, so a list such as
  // ["a",1] fails without leaving "a" in *out.
  std::vector<std::string> items;
  items.reserve(v->array().size());
  for (const json::Value& item : v->array()) {
    if (!item.IsString()) return Errorf("json: cannot read %s: want a list of texts", name);
    items.push_back(item.str());
  }
  *out = std::move(items);
  return {};
}

// n starts from *out, so a field that Int64 leaves untouched keeps the caller's default. The
// reader's error is returned too, which means a failure in a read chained before this one also
// surfaces here.
Error readInt(json::RecordReader& r, std::string_view name, int* out) {
  int64_t n = *out;
  r.Int64(name, &n);
  VOX_RETURN_IF_ERROR(r.error());
  // Checked before the narrowing cast: 2147483648 is an error here instead of turning into a
  // negative version.
  if (n < INT32_MIN || n > INT32_MAX) return Errorf("json: %s out of int range", name);
  *out = static_cast<int>(n);
  return {};
}

// Reads the bytes as one JSON object; null reads as an empty record.
Result<json::Value> parseObject(std::string_view content) {
  VOX_ASSIGN_OR_RETURN(json::Value v, json::ParseWire(content));
  // Content that is just null therefore gets past parsing and fails later in the parsers, at the
  // kind check, with an empty kind.
  if (v.IsNull()) return json::Value::MakeObject();
  if (!v.IsObject()) return Error::New("json: cannot read a non-object into a content record");
  return v;
}

// The found kind comes from the sender and is quoted with %q; the wanted one is a constant of ours
// and is printed bare.
Error kindError(std::string_view found, std::string_view wanted) {
  return Errorf("knock: вид содержимого %q, а не %s", found, wanted);
}

}  // namespace

// ---- records ----

json::Value ParticipantCard::ToJSON() const {
  // Keys go out in the order they are set, and the tests compare the text byte for byte. An empty
  // mailbox key is still written; the name is the one key left out.
  json::Value v = json::Value::MakeObject();
  v.Set("did", DID);
  v.Set("coldPublicKey", ColdPublicKey);
  v.Set("hotPublicKey", HotPublicKey);
  v.Set("proof", Proof);
  v.Set("mailboxPublicKey", MailboxPublicKey);
  if (!Name.empty()) v.Set("name", Name);
  return v;
}

Result<ParticipantCard> ParticipantCard::FromJSON(const json::Value& v) {
  ParticipantCard c;
  // Null gives an empty card and no error. VerifyCard then refuses it for its missing fields, so a
  // caller must not take a successful read for a valid card.
  if (v.IsNull()) return c;
  if (!v.IsObject()) return Error::New("json: cannot read a non-object into a card");
  json::RecordReader r(v);
  r.String("did", &c.DID)
      .String("coldPublicKey", &c.ColdPublicKey)
      .String("hotPublicKey", &c.HotPublicKey)
      .String("proof", &c.Proof)
      .String("mailboxPublicKey", &c.MailboxPublicKey)
      .String("name", &c.Name);
  VOX_RETURN_IF_ERROR(r.error());
  return c;
}

// Keys are written even when their values are empty. For the five fields it requires,
// ParseDirectRequest treats an empty value like a missing key.
json::Value DirectInvite::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("chatId", ChatID);
  v.Set("chatName", ChatName);
  v.Set("metaKey", MetaKey);
  v.Set("contentKey", ContentKey);
  v.Set("inviteToken", InviteToken);
  v.Set("encryptionMode", EncryptionMode);
  return v;
}

// The three optional texts are dropped when empty. The parser leaves a missing one empty, so
// nothing is lost on the round trip.
json::Value DirectRequest::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("kind", Kind);
  v.Set("v", V);
  v.Set("invite", Invite.ToJSON());
  if (!Name.empty()) v.Set("name", Name);
  if (!Note.empty()) v.Set("note", Note);
  if (!ReplyTo.empty()) v.Set("replyTo", ReplyTo);
  return v;
}

json::Value DirectRefused::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("kind", Kind);
  v.Set("v", V);
  v.Set("reason", Reason);
  return v;
}

json::Value ChatKeyAsk::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("kind", Kind);
  v.Set("v", V);
  v.Set("chatId", ChatID);
  // An empty list is left out rather than written as []; readStringList reads a missing key back
  // as an empty list.
  if (!Have.empty()) v.Set("have", stringList(Have));
  if (!Blind.empty()) v.Set("blind", stringList(Blind));
  if (!Mb.empty()) v.Set("mb", Mb);
  return v;
}

json::Value ChatKeyGive::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("kind", Kind);
  v.Set("v", V);
  v.Set("chatId", ChatID);
  v.Set("meta", Meta);
  v.Set("content", Content);
  return v;
}

json::Value BuddyRequest::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("kind", Kind);
  v.Set("v", V);
  v.Set("card", Card.ToJSON());
  return v;
}

json::Value BuddyAssignment::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("ownerDid", OwnerDid);
  v.Set("buddyDid", BuddyDid);
  v.Set("ts", TS);
  v.Set("sig", Sig);
  return v;
}

Result<BuddyAssignment> BuddyAssignment::FromJSON(const json::Value& v) {
  BuddyAssignment a;
  // Null gives an empty assignment whose TS is 0, which VerifyBuddyAssignment refuses as lacking
  // required fields.
  if (v.IsNull()) return a;
  if (!v.IsObject()) return Error::New("json: cannot read a non-object into an assignment");
  json::RecordReader r(v);
  r.String("ownerDid", &a.OwnerDid).String("buddyDid", &a.BuddyDid).Int64("ts", &a.TS);
  r.String("sig", &a.Sig);
  VOX_RETURN_IF_ERROR(r.error());
  return a;
}

// Signing and verifying must both take their text from here, because one differing byte breaks the
// signature. Sig is left out, as a signature cannot cover itself. The order of the Set calls does
// not matter: canonical form sorts the keys, so owner "o", buddy "b" and time 42 give
// {"buddyDid":"b","ownerDid":"o","ts":42}. Adding or renaming a key would invalidate assignments
// already signed.
Result<std::string> BuddyAssignment::SignedText() const {
  json::Value v = json::Value::MakeObject();
  v.Set("ownerDid", OwnerDid);
  v.Set("buddyDid", BuddyDid);
  v.Set("ts", TS);
  return protocol::Canonicalize(v);
}

// ---- cards and assignments ----

Result<ParticipantCard> CardOf(const identity::Identity* id, std::string_view mailbox_public_key) {
  if (id == nullptr) return Error::New("карточка: нет личности");
  // Fails for an identity without a cold key, so a card is not built without its proof.
  auto proof = id->ProveDIDOwnership();
  if (!proof.ok()) return Errorf("карточка: доказательство владения DID: %w", proof.error());
  ParticipantCard c;
  c.DID = id->DID;
  // The cold key is taken from the proof itself, which keeps the key and the signature made with
  // it together.
  c.ColdPublicKey = proof->ColdPublicKey;
  c.HotPublicKey = id->HotKey.PublicSPKIB64;
  c.Proof = proof->Signature;
  // Taken as given: an empty mailbox key still yields a card, but one that VerifyCard refuses.
  c.MailboxPublicKey = std::string(mailbox_public_key);
  c.Name = id->Name;
  return c;
}

// Ties the hot key to the DID in two links: the DID must be derived from the cold key, and the
// cold key must have signed a statement naming this DID and this hot key. Drop either link and a
// card could pair someone's DID with a foreign hot key. The mailbox key is checked for presence
// alone.
Error VerifyCard(const ParticipantCard& card) {
  if (card.DID.empty() || card.ColdPublicKey.empty() || card.HotPublicKey.empty() ||
      card.Proof.empty()) {
    return Error::New("карточка: нет обязательных полей");
  }
  if (card.MailboxPublicKey.empty()) return Error::New("карточка: нет ключа ящика");
  if (card.DID != identity::DeriveDIDFromCold(card.ColdPublicKey)) {
    return Error::New("карточка: DID не выводится из cold-ключа");
  }
  auto ok = crypto::VerifyP256(card.ColdPublicKey,
                               identity::DidOwnershipPayload(card.DID, card.HotPublicKey),
                               card.Proof);
  // A key or signature that cannot be read and one that simply does not match get the same answer.
  // The order matters, since *ok may be read only after ok.ok().
  if (!ok.ok() || !*ok) return Error::New("карточка: cold-ключ не подтверждает hot");
  return {};
}

Error VerifyBuddyAssignment(const BuddyAssignment& a, std::string_view owner_did,
                            const ParticipantCard& service, std::string_view presenter_did,
                            std::chrono::system_clock::time_point now) {
  // A time of 0 counts as absent, because that is what FromJSON leaves when "ts" is missing.
  if (a.OwnerDid.empty() || a.BuddyDid.empty() || a.Sig.empty() || a.TS == 0) {
    return Error::New("назначение: нет обязательных полей");
  }
  // Must come before the signature check below, which uses the card's hot key: that key speaks for
  // the service only once the cold key has vouched for it.
  if (Error e = VerifyCard(service)) return Errorf("назначение: карточка службы: %w", e);
  // Owner and presenter are compared with what the caller expects, because a genuine signature
  // alone would also let through an assignment issued to somebody else.
  if (a.OwnerDid != owner_did) return Error::New("назначение: выдано другому владельцу");
  if (a.BuddyDid != presenter_did) return Error::New("назначение: предъявлено не тем, кому выдано");
  auto text = a.SignedText();
  if (!text.ok()) return Errorf("назначение: каноническая форма: %w", text.error());
  auto ok = crypto::VerifyP256(service.HotPublicKey, *text, a.Sig);
  if (!ok.ok() || !*ok) return Error::New("назначение: подпись службы не сошлась");
  int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // In 128 bits: the stamp comes from outside and may be anything.
  __int128 diff = static_cast<__int128>(now_ms) - a.TS;
  // Both ends are inclusive: a stamp 3600000 ms away passes and one 3600001 ms away fails. With a
  // stamp of INT64_MIN and a present-day clock the difference is above INT64_MAX, which the wide
  // type still holds.
  if (diff < -kAssignmentSkewMillis || diff > kAssignmentSkewMillis) {
    return Error::New("назначение: время вне допустимого расхождения");
  }
  return {};
}

// ---- builders ----

DirectRequest BuildDirectRequestTo(const DirectInvite& invite, std::string_view own_name,
                                   std::string_view note, std::string_view reply_mailbox_key) {
  DirectRequest r;
  r.Kind = std::string(kKindDirectRequest);
  r.V = 1;
  r.Invite = invite;
  // Overrides the mode copied in with the invite, so the caller's value does not reach the wire.
  r.Invite.EncryptionMode = std::string(kEncryptionEnhanced);
  r.Name = std::string(own_name);
  // Cut by code points, so no character is split: 300 two-byte letters become 280, which is 560
  // bytes. The name and the reply key are not cut here, and the parser refuses a reply key over
  // kMaxReplyToBytes.
  r.Note = std::string(CutRunes(note, kMaxNoteRunes));
  r.ReplyTo = std::string(reply_mailbox_key);
  return r;
}

// The reason is not checked here; ParseDirectRefused on the other side refuses an empty one and
// one over kMaxRefusalReasonBytes.
DirectRefused BuildDirectRefused(std::string_view reason) {
  return DirectRefused{std::string(kKindDirectRefused), 1, std::string(reason)};
}

ChatKeyAsk BuildChatKeyAsk(std::string_view chat_id, const std::vector<std::string>& have,
                           const std::vector<std::string>& blind,
                           std::string_view own_mailbox_key) {
  ChatKeyAsk a;
  a.Kind = std::string(kKindChatKeyAsk);
  a.V = 1;
  a.ChatID = std::string(chat_id);
  // Keeps the tail of the list, so callers should put the entries that matter most last. With 25
  // entries the start is 25 - 20 = 5, leaving the 6th to the 25th. The comparison guards the
  // subtraction, as 3 - 20 would wrap around in size_t.
  size_t from_have = have.size() > kMaxAskHave ? have.size() - kMaxAskHave : 0;
  a.Have.assign(have.begin() + static_cast<ptrdiff_t>(from_have), have.end());
  // Same cut with the smaller limit: 10 entries start at 2 and keep the 3rd to the 10th. Without
  // these cuts the receiver would refuse the whole question.
  size_t from_blind = blind.size() > kMaxAskBlind ? blind.size() - kMaxAskBlind : 0;
  a.Blind.assign(blind.begin() + static_cast<ptrdiff_t>(from_blind), blind.end());
  a.Mb = std::string(own_mailbox_key);
  return a;
}

ChatKeyGive BuildChatKeyGive(std::string_view chat_id, std::string_view meta,
                             std::string_view content) {
  // Filled by position, and the last three members are all strings, so reordering them in the
  // struct would compile and silently swap the values.
  return ChatKeyGive{std::string(kKindChatKeyGive), 1, std::string(chat_id), std::string(meta),
                     std::string(content)};
}

BuddyRequest BuildBuddyRequest(const ParticipantCard& card) {
  // Version 2, unlike the other builders here, which write 1.
  return BuddyRequest{std::string(kKindBuddyRequest), 2, card};
}

// ---- parsers ----

Result<DirectRequest> ParseDirectRequest(std::string_view content) {
  // Reading sits in a lambda so that failures of syntax, type and range leave by one door and get
  // the same prefix below.
  auto read = [&]() -> Result<DirectRequest> {
    VOX_ASSIGN_OR_RETURN(json::Value v, parseObject(content));
    DirectRequest d;
    json::RecordReader r(v);
    r.String("kind", &d.Kind);
    VOX_RETURN_IF_ERROR(readInt(r, "v", &d.V));
    r.String("name", &d.Name).String("note", &d.Note).String("replyTo", &d.ReplyTo);
    VOX_RETURN_IF_ERROR(r.error());
    // A missing or null invite is not an error at this point. Its fields stay empty, and the
    // required check below then reports chatId, the first in its table.
    if (const json::Value* inv = r.Field("invite"); inv != nullptr && !inv->IsNull()) {
      if (!inv->IsObject()) return Error::New("json: cannot read invite: want an object");
      json::RecordReader ir(*inv);
      DirectInvite& i = d.Invite;
      ir.String("chatId", &i.ChatID)
          .String("chatName", &i.ChatName)
          .String("metaKey", &i.MetaKey)
          .String("contentKey", &i.ContentKey)
          .String("inviteToken", &i.InviteToken)
          .String("encryptionMode", &i.EncryptionMode);
      // The nested reader keeps its own error, which r knows nothing about, so it needs this
      // separate check.
      VOX_RETURN_IF_ERROR(ir.error());
    }
    return d;
  };
  auto d = read();
  if (!d.ok()) return Errorf("knock: просьба не разобрана: %w", d.error());
  if (d->Kind != kKindDirectRequest) return kindError(d->Kind, kKindDirectRequest);
  if (d->V != 1) return Errorf("knock: версия просьбы %d", d->V);
  const DirectInvite& i = d->Invite;
  // The table order decides which field is named when several are missing.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"chatId", &i.ChatID},
      {"chatName", &i.ChatName},
      {"metaKey", &i.MetaKey},
      {"contentKey", &i.ContentKey},
      {"inviteToken", &i.InviteToken}};
  for (const auto& [name, value] : required) {
    if (value->empty()) return Errorf("knock: в приглашении нет %s", name);
  }
  if (i.EncryptionMode != kEncryptionBasic && i.EncryptionMode != kEncryptionEnhanced) {
    return Errorf("knock: класс чата %q", i.EncryptionMode);
  }
  // Sizes are in bytes and a value exactly at its limit passes. Name and note have no row:
  // bounds.h has them cut to runes rather than refused, and this function does not cut them.
  const std::tuple<std::string_view, const std::string*, size_t> bounded[] = {
      {"chatId", &i.ChatID, kMaxInviteChatIDBytes},
      {"chatName", &i.ChatName, kMaxInviteChatNameBytes},
      {"metaKey", &i.MetaKey, kMaxInviteKeyBytes},
      {"contentKey", &i.ContentKey, kMaxInviteKeyBytes},
      {"inviteToken", &i.InviteToken, kMaxInviteTokenBytes},
      {"replyTo", &d->ReplyTo, kMaxReplyToBytes}};
  for (const auto& [name, value, limit] : bounded) {
    if (value->size() > limit) {
      return Errorf("knock: поле %s длиной %d байт, предел %d", name, value->size(), limit);
    }
  }
  return d;
}

// Unlike the other parsers this one does not check the version, so a refusal with "v":7 is still
// accepted. The record goes back with each error, filled as far as reading got.
std::pair<DirectRefused, Error> ParseDirectRefused(std::string_view content) {
  DirectRefused d;
  auto v = parseObject(content);
  if (!v.ok()) return {d, Errorf("стук: отказ не разобран: %w", v.error())};
  json::RecordReader r(*v);
  r.String("kind", &d.Kind);
  // The error is held instead of returned at once, so that the reason is still asked for and can
  // go back along with a range error in "v".
  Error e = readInt(r, "v", &d.V);
  r.String("reason", &d.Reason);
  if (!e) e = r.error();
  if (e) return {d, Errorf("стук: отказ не разобран: %w", e)};
  if (d.Kind != kKindDirectRefused) return {d, Errorf("стук: не отказ: вид %q", d.Kind)};
  if (d.Reason.empty()) return {d, Error::New("стук: отказ без причины")};
  if (d.Reason.size() > kMaxRefusalReasonBytes) {
    // The size is taken before the text is cleared, for the message. Clearing matters because the
    // caller receives d even on error and must not be handed the oversized text.
    const size_t got = d.Reason.size();
    d.Reason.clear();
    return {d, Errorf("стук: причина отказа длиной %d байт, предел %d", got,
                      kMaxRefusalReasonBytes)};
  }
  return {d, Error()};
}

Result<ChatKeyAsk> ParseChatKeyAsk(std::string_view content) {
  auto read = [&]() -> Result<ChatKeyAsk> {
    VOX_ASSIGN_OR_RETURN(json::Value v, parseObject(content));
    ChatKeyAsk a;
    json::RecordReader r(v);
    r.String("kind", &a.Kind);
    VOX_RETURN_IF_ERROR(readInt(r, "v", &a.V));
    r.String("chatId", &a.ChatID).String("mb", &a.Mb);
    // Checked before the lists, since readStringList reports its own errors and does not look at
    // the reader's.
    VOX_RETURN_IF_ERROR(r.error());
    VOX_RETURN_IF_ERROR(readStringList(r, "have", &a.Have));
    VOX_RETURN_IF_ERROR(readStringList(r, "blind", &a.Blind));
    return a;
  };
  auto a = read();
  if (!a.ok()) return Errorf("knock: вопрос о ключе не разобран: %w", a.error());
  if (a->Kind != kKindChatKeyAsk) return kindError(a->Kind, kKindChatKeyAsk);
  if (a->V != 1) return Errorf("knock: версия вопроса о ключе %d", a->V);
  if (a->ChatID.empty()) return Error::New("knock: в вопросе о ключе не назван чат");
  // The builder cuts long lists, but a received one over the limit is refused whole. Counting
  // first also bounds the loop below to 20 entries.
  if (a->Have.size() > kMaxAskHave) {
    return Errorf("knock: в вопросе о ключе %d отпечатков эпох, предел %d", a->Have.size(),
                  kMaxAskHave);
  }
  for (const auto& h : a->Have) {
    // size() counts bytes, so text outside ASCII reaches the limit with fewer characters.
    if (h.size() > kMaxAskEntryBytes) {
      return Errorf("knock: отпечаток эпохи длиной %d знаков, предел %d", h.size(),
                    kMaxAskEntryBytes);
    }
  }
  if (a->Blind.size() > kMaxAskBlind) {
    return Errorf("knock: в вопросе о ключе %d имён неоткрывшихся конвертов, предел %d",
                  a->Blind.size(), kMaxAskBlind);
  }
  for (const auto& b : a->Blind) {
    if (b.size() > kMaxAskEntryBytes) {
      return Errorf("knock: имя конверта длиной %d знаков, предел %d", b.size(), kMaxAskEntryBytes);
    }
  }
  // An empty mailbox key is allowed, as the field is optional.
  if (a->Mb.size() > kMaxAskMailboxBytes) {
    return Errorf("knock: обратный адрес длиной %d знаков, предел %d", a->Mb.size(),
                  kMaxAskMailboxBytes);
  }
  return a;
}

Result<ChatKeyGive> ParseChatKeyGive(std::string_view content) {
  auto read = [&]() -> Result<ChatKeyGive> {
    VOX_ASSIGN_OR_RETURN(json::Value v, parseObject(content));
    ChatKeyGive g;
    json::RecordReader r(v);
    r.String("kind", &g.Kind);
    VOX_RETURN_IF_ERROR(readInt(r, "v", &g.V));
    r.String("chatId", &g.ChatID).String("meta", &g.Meta).String("content", &g.Content);
    VOX_RETURN_IF_ERROR(r.error());
    return g;
  };
  auto g = read();
  if (!g.ok()) return Errorf("knock: вручение ключа не разобрано: %w", g.error());
  if (g->Kind != kKindChatKeyGive) return kindError(g->Kind, kKindChatKeyGive);
  if (g->V != 1) return Errorf("knock: версия вручения ключа %d", g->V);
  // Both epochs are required: a give that carries just one of them is refused.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"chatId", &g->ChatID}, {"meta", &g->Meta}, {"content", &g->Content}};
  for (const auto& [name, value] : required) {
    if (value->empty()) return Errorf("knock: в вручении ключа нет %s", name);
  }
  const std::tuple<std::string_view, const std::string*, size_t> bounded[] = {
      {"chatId", &g->ChatID, kMaxGiveChatIDBytes},
      {"meta", &g->Meta, kMaxGiveEpochBytes},
      {"content", &g->Content, kMaxGiveEpochBytes}};
  for (const auto& [name, value, limit] : bounded) {
    if (value->size() > limit) {
      return Errorf("knock: поле %s длиной %d байт, предел %d", name, value->size(), limit);
    }
  }
  return g;
}

// A peek for choosing a parser. It checks neither version nor fields, so the matching parser must
// still run on the content.
std::string ContentKind(std::string_view content) {
  auto v = parseObject(content);
  if (!v.ok()) return "";
  std::string kind;
  std::string type;
  json::RecordReader r(*v);
  r.String("kind", &kind).String("type", &type);
  // One mistyped field spoils the answer: {"kind":5,"type":"b"} gives "", not "b".
  if (r.error()) return "";
  return kind.empty() ? type : kind;
}

}  // namespace vox::knock
