/*
 * Creates chats and states this node's own seat in them. Creation signs a genesis, derives the
 * chat ID from its signature, stores keys, chat row and title, logs the genesis, pins the class
 * and then sends the creator's join. Mute changes take the same join path, since a "J" carries the
 * mute along with the rest of the seat. Joins are built and logged through buildAndIngestSignedBy,
 * while the genesis, already signed, is wrapped separately.
 */
#include "engine/chats/create.h"

#include <chrono>

#include "base/encoding.h"
#include "base/log.h"
#include "base/utf8.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"
#include "engine/chatkeys/export.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chores/titles.h"
#include "engine/core/node.h"
#include "engine/membership/chatclass.h"
#include "engine/membership/membership.h"
#include "invite/token.h"
#include "protocol/build.h"
#include "protocol/canonical.h"

namespace vox::engine {

namespace {

// Counted in characters; each gives one output byte, so this also bounds the slug's length.
constexpr size_t kSlugMax = 24;

// The first epoch of one stream: a fresh key stored as version 1.
Result<std::string> firstEpoch(storage::KeyStore& keys, const std::string& chat,
                               const std::string& stream) {
  VOX_ASSIGN_OR_RETURN(std::string raw, crypto::GenerateAES256Key());
  VOX_ASSIGN_OR_RETURN(std::string jwk, aesJWK(raw));
  storage::ChatKey rec;
  // For chat "default:c:1" and stream "meta" the record ID is "default:c:1-meta-v1", so the two
  // streams of a chat never share a record.
  rec.ID = chat + "-" + stream + "-v1";
  rec.ChatID = chat;
  rec.Type = stream;
  rec.JWK = std::move(jwk);
  rec.Version = 1;
  rec.CreatedAt = std::chrono::system_clock::now();
  VOX_RETURN_IF_ERROR(keys.SaveChatKey(rec));
  // The caller gets the raw key for use right away; the store holds it as a JWK.
  return raw;
}

}  // namespace

// Letters are lowered, digits kept, and any other character becomes one dash: "Team 7" gives
// "team-7" and "Чат 1" gives "----1". Only an empty name falls back to "chat".
std::string slugify(std::string_view name) {
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < name.size() && runes < kSlugMax; ++runes) {
    DecodedRune r = DecodeRune(name, i);
    // The index moves by bytes while the limit counts characters, so a two-byte letter costs one
    // dash and not two.
    i += r.width;
    const char32_t c = r.rune;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back('-');
    }
  }
  return out.empty() ? "chat" : out;
}

// The ID hangs on the genesis signature, so the genesis must be signed first. A suffix under 12
// characters gives an empty ID, which createChatWith treats as failure.
std::string chatIDFor(const std::string& pool, const std::string& slug, const std::string& sig) {
  const std::string suffix = genesisSuffix(sig);
  if (suffix.size() < 12) return "";
  return pool + ":" + slug + ":" + suffix;
}

// All fields go in before the canonical form is taken, and "sig" is added last. A field set after
// signing would not be covered by the signature.
Result<json::Value> signedGenesis(const chatSpec& want, const std::string& did,
                                  const std::string& hotPriv, const std::string& hotPub,
                                  std::string_view nonce, int64_t now) {
  json::Value g = json::Value::MakeObject();
  g.Set("T", "G");
  g.Set("S", did);
  g.Set("cn", want.Name);
  g.Set("cat", now);
  g.Set("nce", Base64StdEncode(nonce));
  g.Set("pk", hotPub);
  g.Set("ct", want.Form);
  g.Set("em", want.Encryption);
  g.Set("im", want.Invite);
  g.Set("bv", 1);
  if (!want.Target.empty()) g.Set("td", want.Target);
  // Only switched-off features are written: with just ReactionsOff set, "ft" holds "reactions":
  // false, and with neither flag there is no "ft" at all.
  if (want.ReadReceiptsOff || want.ReactionsOff) {
    json::Value ft = json::Value::MakeObject();
    if (want.ReadReceiptsOff) ft.Set("readReceipts", false);
    if (want.ReactionsOff) ft.Set("reactions", false);
    g.Set("ft", std::move(ft));
  }
  if (!want.Avatar.empty()) g.Set("ca", want.Avatar);

  // Checked before signing, and createChatWith stores nothing before this call returns, so a bad
  // combination leaves no trace.
  const ChatClass cls = ParseGenesisClass(want.Form, want.Encryption, want.Invite, want.Target);
  if (!cls.Code.empty()) return Errorf("node: недопустимое объявление чата (%s)", cls.Code);

  auto signing = protocol::CanonicalizeForSigning(g);
  if (!signing.ok()) return Errorf("node: canonicalize genesis: %w", signing.error());
  auto sig = crypto::SignP256(hotPriv, *signing);
  if (!sig.ok()) return Errorf("node: sign genesis: %w", sig.error());
  g.Set("sig", *sig);
  return g;
}

Result<std::string> CreateChatAs(Node& n, const chatSpec& want) { return createChatWith(n, want); }

// A direct chat has a fixed class, direct.enhanced.closed, and must name its other party.
Result<std::string> CreateDirect(Node& n, const std::string& pool, const std::string& name,
                                 const std::string& target) {
  if (target.empty()) return Errorf("node: директ без адресата");
  return createChat(n, pool, name, "", "direct", "enhanced", "closed", target);
}

Result<std::string> createChat(Node& n, const std::string& pool, const std::string& name,
                               const std::string& slug, const std::string& form,
                               const std::string& encryption, const std::string& invite,
                               const std::string& target) {
  // Avatar and the feature switches are not parameters here and keep their chatSpec defaults.
  chatSpec want;
  want.Pool = pool;
  want.Name = name;
  want.Slug = slug;
  want.Form = form;
  want.Encryption = encryption;
  want.Invite = invite;
  want.Target = target;
  return createChatWith(n, want);
}

Result<std::string> createChatWith(Node& n, const chatSpec& want) {
  if (want.Form == "direct" && want.Target.empty()) return Errorf("node: директ без адресата");
  // Of the 32 random bytes only the first 16 become the nonce. The view passed below points into
  // this string, which must outlive the call.
  auto random = crypto::RandomBytes(32);
  if (!random.ok()) return Errorf("node: nonce: %w", random.error());
  const auto [hotPriv, hotPub] = n.hotKey();
  VOX_ASSIGN_OR_RETURN(json::Value g,
                       signedGenesis(want, n.DID(), hotPriv, hotPub,
                                     std::string_view(*random).substr(0, 16), n.nowMS()));
  // A slug given by the caller is used as it stands; only a name goes through slugify.
  const std::string chat =
      chatIDFor(want.Pool, want.Slug.empty() ? slugify(want.Name) : want.Slug,
                std::string(g.GetString("sig")));
  if (chat.empty()) return Errorf("node: не вывести суффикс chatID из подписи genesis");

  storage::Store& store = *n.store();
  std::optional<std::string> meta, content;
  // With encryption "none" both keys stay unset: the genesis is then built with an empty key and
  // the join goes out open.
  if (want.Encryption != "none") {
    VOX_ASSIGN_OR_RETURN(meta, firstEpoch(store, chat, "meta"));
    VOX_ASSIGN_OR_RETURN(content, firstEpoch(store, chat, "content"));
  }
  // The creator is its own inviter: the token is kept in the chat row and travels in the creator's
  // join.
  VOX_ASSIGN_OR_RETURN(std::string token, invite::CreateToken(chat, n.DID(), hotPriv));

  storage::Chat rec;
  rec.ID = chat;
  rec.IsOwner = true;
  rec.JoinedAt = std::chrono::system_clock::now();
  rec.InviteToken = token;
  rec.InviterDID = n.DID();
  rec.EncryptionMode = want.Encryption;
  VOX_RETURN_IF_ERROR(store.UpsertChat(rec));
  VOX_RETURN_IF_ERROR(store.SetConfig(chatTitleKey(chat), want.Name));
  if (!want.Avatar.empty()) VOX_RETURN_IF_ERROR(store.SetConfig(chatAvatarKey(chat), want.Avatar));

  // The genesis already has its signature, so it is only wrapped here, under the meta key and not
  // the content key.
  auto env = protocol::BuildPreSignedEnvelope(chat, meta.value_or(""), g);
  if (!env.ok()) return Errorf("node: build genesis: %w", env.error());

  // A new chat's projection and term index hold everything from the start.
  VOX_RETURN_IF_ERROR(n.markTimelineReady(chat));
  // A store without a term index gives null here, and there is nothing to mark.
  if (storage::Port<storage::TimelineTermStore>(&store) != nullptr) {
    VOX_RETURN_IF_ERROR(n.markSearchIndexReady(chat));
  }

  // The genesis waits for the creator's join (which proves the creator's
  // key); only a permanent refusal or a genesis that never reached the log
  // fails the creation.
  if (Error err = n.ingestAndPublish(chat, *env, "G"); !err.ok()) {
    if (IsPermanentReject(err)) return Errorf("node: ingest genesis: %w", err);
    return err;
  }
  // Done before the join, because building the join asks n.ChatMode.
  if (Error err = PinChatClass(store, chat, want.Form, want.Encryption, want.Invite); !err.ok()) {
    return Errorf("node: класс своего чата не закреплён: %w", err);
  }
  VOX_RETURN_IF_ERROR(sendJoin(n, chat, token, meta, content));
  CollectionsPort& account = *n.ports().collections;
  // Reached only after the join went through, so a membership that failed is not announced.
  account.announceMembership(chat);
  account.markFirstJoinRead(chat, 0);
  n.notify();
  return chat;
}

// ---- The own join

std::string ownMuteKey(const std::string& chat) { return "profile:own-mute:" + chat; }

// The public key under which the own seat was last stated. Empty means none is recorded, or that
// the read failed.
std::string ownSeatStatedBy(Node& n, const std::string& chat) {
  auto by = n.store()->GetConfig(statedByKey(chat, n.DID()));
  if (!by.ok() || !by->has_value()) return "";
  return **by;
}

// False also when no key is recorded, so a seat of unknown origin does not count as given up.
bool ownSeatStatedByGivenUpKey(Node& n, const std::string& chat) {
  const std::string by = ownSeatStatedBy(n, chat);
  return !by.empty() && hotPubGivenUpAt(*n.store(), n.DID(), by).has_value();
}

namespace {

std::optional<int64_t> keptOwnMute(Node& n, const std::string& chat) {
  auto kept = n.store()->GetConfig(ownMuteKey(chat));
  if (!kept.ok() || !kept->has_value()) return std::nullopt;
  return parseMicros(**kept);
}

// An equal value is not written again. A failed write is only logged, because the join that stated
// the mute has already been accepted.
void keepOwnMute(Node& n, const std::string& chat, int64_t mute) {
  if (keptOwnMute(n, chat) == mute) return;
  if (Error err = n.store()->SetConfig(ownMuteKey(chat), std::to_string(mute)); !err.ok()) {
    log::Warn("узел: своё значение mute не запомнено", {{"chat", chat}, {"err", err}});
  }
}

// The mute an own "J" states, and whether it is this node's own word.
// The seat's value, stated by a "J" of the person's key, is not: until a
// rotation gives that key up, another device's "J" and one its thief
// signed look alike. The node carries it on (a "J" sent for another reason
// must not undo another device's mute) but never takes it as its own,
// or a rotation would state a thief's mute anew under the new key.
struct statedMute {
  // These defaults are also the answer when the seat cannot be read: a mute of 0 that is not
  // recorded as the node's own.
  int64_t value = 0;
  bool own = false;
};

// Chooses between the seat's mute and the node's kept one. Say the seat holds 500, stated under a
// key since given up: with 0 kept the result is 0 and own; with nothing kept it is 500 and not
// own. Under a key still in force the seat's 500 is carried on, not own, whatever is kept.
statedMute ownMuteStatement(Node& n, const std::string& chat) {
  auto seat = n.store()->GetIntroduction(chat, n.DID());
  if (!seat.ok()) return {};
  // No "J" of the person stated the seat yet: the node's own is the first.
  if (!seat->has_value()) return {0, true};
  const int64_t seated = (*seat)->MutedUntil;
  const std::string by = ownSeatStatedBy(n, chat);
  // A seat with no recorded key counts as the node's own word, so sendOwnJoin will keep its value.
  if (by.empty()) return {seated, true};
  if (hotPubGivenUpAt(*n.store(), n.DID(), by)) {
    // A node that kept no statement of its own (an earlier release) goes
    // by the seat.
    if (auto kept = keptOwnMute(n, chat)) return {*kept, true};
  }
  return {seated, false};
}

// Builds the complete "J" on each call, whether for a first join or a mute change, so a caller
// must pass the mute that is to hold afterwards.
Error sendOwnJoin(Node& n, const std::string& chat, const std::string& token,
                  const std::optional<std::string>& meta, statedMute mute,
                  const std::optional<std::string>& content) {
  // One snapshot for all identity fields, so that DID, name, public key and ownership proof belong
  // to the same identity.
  const identity::Identity self = n.IdentitySnapshot();
  auto proof = self.ProveDIDOwnership();
  if (!proof.ok()) return Errorf("node: prove did: %w", proof.error());

  json::Value f = json::Value::MakeObject();
  f.Set("T", "J");
  f.Set("S", self.DID);
  f.Set("n", self.Name);
  f.Set("pk", self.HotKey.PublicSPKIB64);
  f.Set("cpk", proof->ColdPublicKey);
  f.Set("cps", proof->Signature);
  const std::string mb = n.ports().safety->MailboxPublicKey();
  if (!mb.empty()) f.Set("mb", mb);
  if (!self.Lang.empty()) f.Set("lg", self.Lang);
  CollectionsPort& account = *n.ports().collections;
  auto ref = account.avatarImageRef(chat);
  // Three outcomes are told apart: an error falls back to the picture's bytes in "img", a
  // reference goes into "imf", and no picture normally writes neither field.
  if (!ref.ok()) {
    log::Warn("узел: картинка аватара уехала байтами — файлом не вышло",
              {{"chat", chat}, {"err", ref.error()}});
    if (auto img = account.avatarImageField(); img && !img->empty()) f.Set("img", *img);
  } else if (ref->has_value()) {
    f.Set("imf", **ref);
  } else if (ownSeatStatedByGivenUpKey(n, chat)) {
    // An account that never had a picture states none; a seat last stated
    // under a key given up may show one its holder set, here or on members
    // that took that "J" while this node did not.
    f.Set("imf", "");
  }
  if (!token.empty()) f.Set("it", token);
  // Written even when it is 0, so lifting a mute is stated outright.
  f.Set("mu", mute.value);
  Error err = buildAndIngest(n, chat, std::move(f), "join", meta, content);
  // Kept only once the join is accepted, and only for the node's own word. A value merely carried
  // on from the seat must not become the node's own.
  if (err.ok() && mute.own) keepOwnMute(n, chat, mute.value);
  if (err.ok() && mb.empty()) n.noteJoinWithoutMailbox(chat);
  return err;
}

}  // namespace

int64_t ownMute(Node& n, const std::string& chat) { return ownMuteStatement(n, chat).value; }

// Repeats the mute now in force, so a join sent for another reason does not change it.
Error sendJoin(Node& n, const std::string& chat, const std::string& token,
               const std::optional<std::string>& meta, const std::optional<std::string>& content) {
  return sendOwnJoin(n, chat, token, meta, ownMuteStatement(n, chat), content);
}

// The given mute counts as the node's own word and is remembered for the time after a key
// rotation.
Error sendJoinWithMute(Node& n, const std::string& chat, const std::string& token,
                       const std::optional<std::string>& meta, int64_t mute,
                       const std::optional<std::string>& content) {
  return sendOwnJoin(n, chat, token, meta, {mute, true}, content);
}

// Changes the mute by sending the whole join again with the stored invite token. A missing meta
// key is an error unless the chat's mode is "none"; a missing content key is let through.
Error SetMute(Node& n, const std::string& chat, int64_t mutedUntil) {
  const std::optional<std::string> meta = n.keys().MetaKey(chat);
  if (!meta && n.ChatMode(chat) != "none") return Errorf("node: нет ключа чата %s", chat);
  const std::optional<std::string> content = n.keys().ContentKey(chat);
  auto chats = n.store()->ListChats();
  if (!chats.ok()) return Errorf("node: список чатов: %w", chats.error());
  // Stays empty when the chat is not in the list, and the join then has no "it" field.
  std::string token;
  for (const auto& c : *chats) {
    if (c.ID == chat) token = c.InviteToken;
  }
  VOX_RETURN_IF_ERROR(sendJoinWithMute(n, chat, token, meta, mutedUntil, content));
  n.notify();
  return {};
}

// Signs with the node's current hot key; use the variant below when another key pair must sign.
Error buildAndIngest(Node& n, const std::string& chat, json::Value fields,
                     const std::string& label, const std::optional<std::string>& meta,
                     const std::optional<std::string>& content) {
  return buildAndIngestSignedBy(n, chat, std::move(fields), label, meta, content, n.hotKey());
}

// Turns a set of fields into an envelope and hands it to ingestAndPublish. The signer is a pair of
// private and public key, in that order.
Error buildAndIngestSignedBy(Node& n, const std::string& chat, json::Value fields,
                             const std::string& label, const std::optional<std::string>& meta,
                             const std::optional<std::string>& content,
                             const std::pair<std::string, std::string>& signer) {
  // Copied into a string of its own, because fields is moved away below while the type is still
  // needed after ingestion.
  const std::string type(protocol::TypeOf(fields));
  // While the chat's hot key is pending only ephemeral types may go out. The error wraps
  // ErrSeatKeyElsewhere, so callers can recognise this case.
  if (!protocol::IsEphemeralType(type) && n.hotKeyPending(chat)) {
    return Errorf("node: %s в %s: %w", label, chat, ErrSeatKeyElsewhere);
  }
  const auto& [priv, pub] = signer;
  protocol::BuildParams p;
  p.ChatID = chat;
  p.HotPriv = priv;
  p.HotPub = pub;
  // Has to be read before fields is moved into p.
  p.Clock = n.clockFor(fields);
  // Mode "none" goes open even if a meta key was passed, and an absent meta key also means open. A
  // caller in an encrypted chat must therefore make sure it has the key, as SetMute does.
  p.Open = !meta || n.ChatMode(chat) == "none";
  if (!p.Open) {
    p.MetaKey = *meta;
    p.ContentKey = content.value_or("");
  }
  p.Fields = std::move(fields);
  auto env = protocol::BuildEnvelope(std::move(p));
  if (!env.ok()) return Errorf("node: build %s: %w", label, env.error());
  Error err = n.ingestAndPublish(chat, *env, type);
  // A refused event still ends a membership step: participation and the
  // rest of the follow-up are re-read.
  if (!err.ok() && IsPermanentReject(err)) n.afterMembershipChange(chat, type);
  // The follow-up does not swallow the refusal: sendOwnJoin needs the error to know that the mute
  // must not be kept.
  return err;
}

}  // namespace vox::engine
