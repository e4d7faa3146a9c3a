/*
 * Locks a whole invite under a password and reads it back. BuildPasswordLink marshals the invite
 * to JSON, seals it with AES-GCM under a PBKDF2 key and puts the base64 blob into the enc query
 * key. ParseWithPassword and describeSealed go the other way through OpenWithPassword, the first
 * filling a Parsed and the second a preview. Salt and nonce travel in front of the ciphertext, but
 * the iteration count does not, so both sides must pass the same one.
 */
#include "invite/password.h"

#include <functional>

#include "base/encoding.h"
#include "base/utf8.h"
#include "crypto/primitives.h"
#include "invite/times.h"
#include "invite/url.h"

namespace vox::invite {

const Error ErrWrongPassword = Error::New("invite: пароль не подходит");

namespace {

constexpr size_t kSaltSize = 16;
constexpr size_t kKeySize = 32;
// Salt and the 12-byte nonce make 28 bytes, the unencrypted front of a blob; the ciphertext starts
// at this offset.
constexpr size_t kHeaderSize = kSaltSize + crypto::kGCMNonceSize;

// Reads a nested object member ("poolHints", "classHint"); absent and null
// leave nothing to read.
Error ReadNested(const json::RecordReader& r, std::string_view name,
                 const std::function<void(json::RecordReader&)>& read, bool* present) {
  const json::Value* v = r.Field(name);
  *present = v != nullptr && !v->IsNull();
  if (!*present) return {};
  if (!v->IsObject()) return Errorf("json: %s is not an object", name);
  json::RecordReader inner(*v);
  read(inner);
  return inner.error();
}

// A key value carries a key unless it is absent, null, "" or "none".
bool KeyCarried(const json::Value& v) {
  if (v.IsNull()) return false;
  if (v.IsString()) return !v.str().empty() && v.str() != "none";
  // Objects and other JSON count by being there; their content is not looked at, so {"version":2}
  // counts as a key.
  return true;
}

}  // namespace

Result<std::string> SealWithPassword(std::string_view plaintext, std::string_view password,
                                     uint32_t iterations) {
  // PBKDF2 is defined for an empty password too, which would give a key that anyone can derive, so
  // it is refused here.
  if (password.empty()) return Error::New("приглашение по паролю: пароль пуст");
  auto salt = crypto::RandomBytes(kSaltSize);
  if (!salt.ok()) return Errorf("приглашение по паролю: соль: %w", salt.error());
  // GCM must not use one nonce twice under the same key. With salt and nonce both drawn anew,
  // sealing the same text again gives a different blob.
  auto nonce = crypto::RandomBytes(crypto::kGCMNonceSize);
  if (!nonce.ok()) return Errorf("приглашение по паролю: вектор: %w", nonce.error());
  auto key = crypto::PBKDF2SHA256(password, *salt, iterations, kKeySize);
  if (!key.ok()) return Errorf("приглашение по паролю: вывод ключа: %w", key.error());
  auto sealed = crypto::SealAESGCM(*key, *nonce, plaintext);
  if (!sealed.ok()) return Errorf("приглашение по паролю: шифр: %w", sealed.error());
  // OpenWithPassword cuts the blob at these same offsets. A 6-byte text gives 16 + 12 + 6 + 16
  // bytes, the last 16 being the GCM tag: 50 bytes, or 68 base64 characters.
  return Base64StdEncode(*salt + *nonce + *sealed);
}

Result<std::string> OpenWithPassword(std::string_view blob, std::string_view password,
                                     uint32_t iterations) {
  auto raw = Base64StdDecode(TrimSpace(blob));
  if (!raw.ok()) return Errorf("invite: парольный блоб не разбирается: %w", raw.error());
  // Asks for at least one byte after the header, 29 in all, which also keeps the substr calls
  // below in range. A blob of 29 to 43 bytes has no room for the full tag; it passes here and
  // fails in decryption.
  if (raw->size() < kHeaderSize + 1) {
    return Error::New("invite: парольный блоб короче своей оболочки");
  }
  std::string_view bytes = *raw;
  auto key = crypto::PBKDF2SHA256(password, bytes.substr(0, kSaltSize), iterations, kKeySize);
  if (!key.ok()) return Errorf("invite: ключ из пароля: %w", key.error());
  auto plain = crypto::OpenAESGCM(*key, bytes.substr(kSaltSize, crypto::kGCMNonceSize),
                                  bytes.substr(kHeaderSize));
  // GCM cannot tell a wrong password, a different iteration count and damaged bytes apart, so they
  // all end in the same error.
  if (!plain.ok()) return ErrWrongPassword;
  return std::move(*plain);
}

Result<std::string> MarshalSealedInvite(const SealedInvite& inv) {
  json::Value v = json::Value::MakeObject();
  // Empty texts leave no key behind; chatId below is set directly and so is written even when
  // empty.
  auto text = [&v](std::string_view key, const std::string& s) {
    if (!s.empty()) v.Set(key, s);
  };
  v.Set("chatId", inv.ChatID);
  text("chatName", inv.ChatName);
  if (!inv.MetaKey.IsNull()) v.Set("metaKey", inv.MetaKey);
  if (!inv.ChatKey.IsNull()) v.Set("chatKey", inv.ChatKey);
  text("createdBy", inv.CreatedBy);
  text("createdAt", inv.CreatedAt);
  text("inviteToken", inv.InviteToken);
  text("inviterHotPublicKey", inv.InviterHot);
  text("poolSlug", inv.PoolSlug);
  text("poolKey", inv.PoolKey);
  if (inv.PoolHints) {
    json::Value hints = json::Value::MakeObject();
    if (!inv.PoolHints->ServerURL.empty()) hints.Set("serverUrl", inv.PoolHints->ServerURL);
    v.Set("poolHints", std::move(hints));
  }
  if (inv.Password) v.Set("password", true);
  // A hint that does not read, such as "group.none" with its third part missing, is dropped
  // without an error.
  if (auto hint = ParseClassHint(inv.ClassHint)) {
    json::Value h = json::Value::MakeObject();
    h.Set("form", hint->Form);
    h.Set("encryption", hint->Encryption);
    h.Set("invite", hint->Invite);
    v.Set("classHint", std::move(h));
  }
  return json::Marshal(v);
}

Result<std::string> BuildPasswordLink(std::string_view base_url, std::string_view password,
                                      SealedInvite inv, uint32_t iterations) {
  if (inv.ChatID.empty()) return Error::New("приглашение по паролю: нет чата");
  inv.Password = true;
  auto payload = MarshalSealedInvite(inv);
  if (!payload.ok()) {
    return Errorf("приглашение по паролю: собрать полезную часть: %w", payload.error());
  }
  VOX_ASSIGN_OR_RETURN(std::string blob, SealWithPassword(*payload, password, iterations));
  // The path brings its own slash, so base_url comes without one at the end. Base64 may hold plus,
  // slash and equals signs, which are escaped to survive as a query value.
  return std::string(base_url) + "/invite/locked?enc=" + internal::QueryEscape(blob);
}

Result<Parsed> ParseWithPassword(std::string_view link, std::string_view password,
                                 uint32_t iterations) {
  auto url = internal::SplitURL(TrimSpace(link));
  if (!url.ok()) return Errorf("приглашение по паролю: адрес: %w", url.error());
  std::string enc = internal::FirstFormValue(url->raw_query, "enc");
  if (enc.empty()) return Error::New("приглашение по паролю: в ссылке нет блоба (enc)");
  VOX_ASSIGN_OR_RETURN(std::string plain, OpenWithPassword(enc, password, iterations));

  auto unreadable = [](const Error& e) {
    return Errorf("приглашение по паролю: полезная часть не разобрана: %w", e);
  };
  auto v = json::ParseWire(plain);
  if (!v.ok()) return unreadable(v.error());
  if (!v->IsObject()) return unreadable(Error::New("json: payload is not an object"));

  Parsed p;
  // Absent and null both leave these null, and the optional keys of Parsed then stay unset.
  json::Value meta, chat_key;
  std::string created_at;
  bool password_flag = false;
  json::RecordReader r(*v);
  r.String("chatId", &p.ChatID)
      .String("chatName", &p.Name)
      .Any("metaKey", &meta)
      .Any("chatKey", &chat_key)
      .String("createdBy", &p.InviterDID)
      .String("createdAt", &created_at)
      .String("inviteToken", &p.InviteToken)
      .String("inviterHotPublicKey", &p.InviterPub)
      .String("poolSlug", &p.PoolSlug)
      .String("poolKey", &p.PoolKey)
      .Bool("password", &password_flag);
  if (r.error()) return unreadable(r.error());
  bool has_hints = false, has_class = false;
  Error err = ReadNested(r, "poolHints", [&](json::RecordReader& in) {
    in.String("serverUrl", &p.Server);
  }, &has_hints);
  if (err) return unreadable(err);
  ClassHint hint;
  err = ReadNested(r, "classHint", [&](json::RecordReader& in) {
    in.String("form", &hint.Form).String("encryption", &hint.Encryption).String("invite", &hint.Invite);
  }, &has_class);
  if (err) return unreadable(err);

  if (p.ChatID.empty()) return Error::New("приглашение по паролю: в полезной части нет чата");
  // The id is checked after the JSON is read, because control characters may sit in the payload as
  // JSON escapes.
  VOX_RETURN_IF_ERROR(internal::CheckChatID(p.ChatID));
  if (!meta.IsNull()) p.MetaKey = std::move(meta);
  if (!chat_key.IsNull()) p.ContentKey = std::move(chat_key);
  // The three parts are joined with dots and read again, so unknown words leave ClassHint unset
  // and the link still reads.
  if (has_class) p.ClassHint = ParseClassHint(hint.String());
  return p;
}

// No reader DID and no clock come in here, so personal_for and ExpiresAt are handed back for the
// caller to judge.
Result<SealedDescription> describeSealed(std::string_view blob, std::string_view password,
                                         uint32_t iterations) {
  VOX_ASSIGN_OR_RETURN(std::string plain, OpenWithPassword(blob, password, iterations));

  // The password was right once the blob opened; a payload that then does
  // not read is reported as such, never as a wrong password.
  auto unreadable = [](const Error& e) {
    return Errorf("invite: содержимое парольного блоба не читается: %w", e);
  };
  auto v = json::ParseWire(plain);
  if (!v.ok()) return unreadable(v.error());
  if (!v->IsObject()) return unreadable(Error::New("json: payload is not an object"));

  SealedDescription out;
  Description& d = out.description;
  std::string expires_at;
  json::Value chat_key, meta_key;
  json::RecordReader r(*v);
  r.String("chatId", &d.ChatID)
      .String("chatName", &d.ChatName)
      .Any("chatKey", &chat_key)
      .Any("metaKey", &meta_key)
      .String("createdBy", &d.InviterDID)
      .String("expiresAt", &expires_at)
      .String("chatType", &d.ChatType)
      .String("encryptionMode", &d.EncryptionMode)
      .String("personalFor", &out.personal_for);
  if (r.error()) return unreadable(r.error());

  if (d.ChatID.empty()) return Error::New("invite: в парольном блобе нет чата");
  VOX_RETURN_IF_ERROR(internal::CheckChatID(d.ChatID));
  d.NeedsPassword = false;
  d.CarriesKeys = KeyCarried(chat_key) || KeyCarried(meta_key);
  d.Personal = !out.personal_for.empty();
  // Without expiresAt the text is empty and the expiry stays unset; a text that does not read
  // fails the whole description.
  VOX_ASSIGN_OR_RETURN(d.ExpiresAt, internal::ParseExpiry(expires_at));
  return out;
}

}  // namespace vox::invite
