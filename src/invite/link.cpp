/*
 * Reads invite links in three shapes: the vox scheme, web URLs, and a bare base64 payload. Parse
 * picks the shape and yields the keys and other fields, while Describe yields a summary with a
 * flag in place of the keys, and applies the expiry and addressee rules to web links. Both split
 * web links through SplitWebLink but read the query separately, so a new parameter must be added
 * to each that needs it.
 */
#include "invite/link.h"

#include <charconv>

#include "base/encoding.h"
#include "base/utf8.h"
#include "invite/password.h"
#include "invite/times.h"
#include "invite/url.h"

namespace vox::invite {

const Error ErrInviteExpired = Error::New("invite: срок приглашения вышел");
const Error ErrPersonalForOther = Error::New("invite: личное приглашение выдано другому");
const Error ErrBadChatID = Error::New("invite: chat id holds control characters");

namespace {

using internal::LinkQuery;

constexpr std::string_view kSchemePrefix = "vox://invite/";

bool IsWebForm(std::string_view link) {
  return link.find("/join/") != std::string_view::npos ||
         link.find("/invite/") != std::string_view::npos;
}

// Accepts the standard and URL-safe base64 alphabets together, since parseVoxScheme tries decoders
// for both. A passing text may still fail to decode.
bool IsBareForm(std::string_view link) {
  if (link.size() < 4) return false;
  for (char c : link) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

std::optional<json::Value> PresentKey(json::Value v) {
  if (v.IsNull()) return std::nullopt;
  return v;
}

Result<Parsed> parseVoxScheme(std::string_view text) {
  auto bytes = Base64RawURLDecode(text);
  // Each failed decoder hands over to the next: unpadded URL-safe, padded URL-safe, then standard,
  // which covers payloads holding + or /.
  if (!bytes.ok()) bytes = Base64URLDecode(text);
  if (!bytes.ok()) bytes = Base64StdDecode(text);
  if (!bytes.ok()) return Error::New("invite is not valid base64");

  VOX_ASSIGN_OR_RETURN(json::Value payload, json::ParseWire(*bytes));
  if (!payload.IsNull() && !payload.IsObject()) {
    return Error::New("json: cannot read a non-object as an invite payload");
  }
  std::string chat_id, pool, server;
  json::Value meta, key, content;
  json::RecordReader r(payload);
  r.String("chatId", &chat_id)
      .Any("metaKey", &meta)
      .Any("key", &key)
      .Any("contentKey", &content)
      .String("pool", &pool)
      .String("server", &server);
  VOX_RETURN_IF_ERROR(r.error());

  if (chat_id.empty()) return Error::New("invite missing chatId");
  // The key field counts only when contentKey is null; with both present, key is ignored.
  if (content.IsNull()) content = std::move(key);
  if (meta.IsNull() && content.IsNull()) return Error::New("invite missing keys");
  VOX_RETURN_IF_ERROR(internal::CheckChatID(chat_id));

  Parsed p;
  p.ChatID = std::move(chat_id);
  p.MetaKey = PresentKey(std::move(meta));
  p.ContentKey = PresentKey(std::move(content));
  p.PoolSlug = std::move(pool);
  p.Server = std::move(server);
  return p;
}

// A key value of the web form: empty and "none" are no key, and so is a
// value that looks like JSON but is not.
std::optional<json::Value> WebKey(const std::string& value) {
  if (value.empty() || value == "none") return std::nullopt;
  // Caught here because decodeKey would keep such broken text as a string key.
  if (value.starts_with("{") && !json::ParseWire(value).ok()) return std::nullopt;
  return decodeKey(value);
}

// Yields 0 for anything but a positive whole number that fits: +15 gives 15, while 15x, -3 and an
// empty text give 0. The plus is stripped first because from_chars does not accept one.
int64_t ParseInvitedAt(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return 0;
  return v;
}

struct WebParts {
  std::string chat_id;
  LinkQuery query;
};

Result<WebParts> SplitWebLink(std::string_view link) {
  VOX_ASSIGN_OR_RETURN(internal::URLParts parts, internal::SplitURL(link));
  VOX_ASSIGN_OR_RETURN(std::string chat_id, internal::ChatIDFromPath(parts.raw_path));
  return WebParts{std::move(chat_id), LinkQuery(parts.raw_query)};
}

Result<Parsed> parseURLForm(std::string_view link) {
  VOX_ASSIGN_OR_RETURN(WebParts web, SplitWebLink(link));
  VOX_RETURN_IF_ERROR(internal::CheckChatID(web.chat_id));
  const LinkQuery& q = web.query;

  std::string meta_text = q.Text("metaKey");
  std::string key_text = q.Text("key");
  Parsed p;
  p.MetaKey = WebKey(meta_text);
  p.ContentKey = WebKey(key_text);
  p.PersonalKey = q.Text("pkey");
  // An explicit none admits a link without keys. With metaKey={bad and nothing else, WebKey yields
  // no key and the text is not none, so the link is refused.
  if (!p.MetaKey && !p.ContentKey && p.PersonalKey.empty() && meta_text != "none" &&
      key_text != "none") {
    return Error::New("invite has no metaKey or key parameter");
  }
  p.ChatID = std::move(web.chat_id);
  p.PoolSlug = q.Text("pool");
  p.PoolKey = q.Text("poolKey");
  p.Server = q.Text("server");
  p.InviteToken = q.Text("it");
  p.InviterPub = q.Text("ipk");
  p.InviterDID = q.Text("by");
  p.Code = q.Text("code");
  p.Name = q.Readable("name");
  // A malformed bs or cl value leaves its optional unset and does not fail the link.
  p.Bootstrap = ParseBootstrap(q.Text("bs"));
  p.ClassHint = ParseClassHint(q.Text("cl"));
  p.PersonalFor = q.Readable("pf");
  p.InvitedAtKey = ParseInvitedAt(q.Text("ik"));
  return p;
}

bool KeyCarried(const std::string& v) { return !v.empty() && v != "none"; }

}  // namespace

std::string ClassHint::String() const { return Form + "." + Encryption + "." + Invite; }

std::optional<ClassHint> ParseClassHint(std::string_view text) {
  size_t a = text.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = text.find('.', a + 1);
  if (b == std::string_view::npos || text.find('.', b + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  ClassHint h{std::string(text.substr(0, a)), std::string(text.substr(a + 1, b - a - 1)),
              std::string(text.substr(b + 1))};
  bool form = h.Form == "group" || h.Form == "direct" || h.Form == "channel";
  bool enc = h.Encryption == "none" || h.Encryption == "basic" || h.Encryption == "enhanced";
  bool inv = h.Invite == "open" || h.Invite == "closed";
  if (!form || !enc || !inv) return std::nullopt;
  return h;
}

// Both g and j must be non-empty; a failure at any step gives nullopt with no reason attached.
// Only standard base64 is tried, unlike the scheme payload.
std::optional<Bootstrap> ParseBootstrap(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto bytes = Base64StdDecode(text);
  if (!bytes.ok()) return std::nullopt;
  auto v = json::ParseWire(*bytes);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  Bootstrap b;
  json::RecordReader r(*v);
  r.String("g", &b.Genesis).String("j", &b.Join);
  if (r.error() || b.Genesis.empty() || b.Join.empty()) return std::nullopt;
  return b;
}

// Reports no failure: text that is not a JSON object, either directly or after unpadded URL-safe
// decoding, comes back unchanged as a string value. A plain base64 key therefore keeps its encoded
// form.
json::Value decodeKey(std::string_view value) {
  if (value.starts_with("{")) {
    if (auto v = json::ParseWire(value); v.ok()) return std::move(*v);
  } else if (auto bytes = Base64RawURLDecode(value); bytes.ok() && bytes->starts_with("{")) {
    if (auto v = json::ParseWire(*bytes); v.ok()) return std::move(*v);
  }
  return json::Value(value);
}

// Absent keys, bootstrap and class hint are left out of the object, while empty strings and a zero
// invited_at_key are still written.
json::Value ToJSON(const Parsed& p) {
  json::Value v = json::Value::MakeObject();
  v.Set("chat_id", p.ChatID);
  if (p.MetaKey) v.Set("meta_key", *p.MetaKey);
  if (p.ContentKey) v.Set("content_key", *p.ContentKey);
  v.Set("pool_slug", p.PoolSlug);
  v.Set("pool_key", p.PoolKey);
  v.Set("server", p.Server);
  v.Set("invite_token", p.InviteToken);
  v.Set("inviter_pub", p.InviterPub);
  v.Set("inviter_did", p.InviterDID);
  v.Set("code", p.Code);
  v.Set("name", p.Name);
  if (p.Bootstrap) {
    json::Value b = json::Value::MakeObject();
    b.Set("g", p.Bootstrap->Genesis);
    b.Set("j", p.Bootstrap->Join);
    v.Set("bootstrap", std::move(b));
  }
  if (p.ClassHint) {
    json::Value h = json::Value::MakeObject();
    h.Set("form", p.ClassHint->Form);
    h.Set("encryption", p.ClassHint->Encryption);
    h.Set("invite", p.ClassHint->Invite);
    v.Set("class_hint", std::move(h));
  }
  v.Set("personal_key", p.PersonalKey);
  v.Set("personal_for", p.PersonalFor);
  v.Set("invited_at_key", p.InvitedAtKey);
  return v;
}

Result<Parsed> Parse(std::string_view link) {
  link = TrimSpace(link);
  if (link.empty()) return Error::New("empty invite");
  // Has to come before IsWebForm, which the scheme prefix also satisfies.
  if (link.starts_with(kSchemePrefix)) return parseVoxScheme(link.substr(kSchemePrefix.size()));
  if (IsWebForm(link)) return parseURLForm(link);
  if (IsBareForm(link)) return parseVoxScheme(link);
  return Error::New("unrecognised invite format");
}

Result<Description> Describe(std::string_view link, std::string_view password,
                             std::string_view reader_did, uint32_t iterations,
                             const Clock& now) {
  link = TrimSpace(link);
  if (link.empty()) return Error::New("invite: пустая ссылка");

  // The scheme prefix itself holds "/invite/", but its payload is no web
  // path: scheme links are described from what Parse reads.
  if (link.starts_with(kSchemePrefix) || !IsWebForm(link)) {
    // The password, reader_did and now play no part for these forms, which return before the
    // expiry and addressee checks.
    VOX_ASSIGN_OR_RETURN(Parsed p, Parse(link));
    Description d;
    d.ChatID = std::move(p.ChatID);
    d.ChatName = std::move(p.Name);
    d.InviterDID = std::move(p.InviterDID);
    d.CarriesKeys = p.MetaKey.has_value() || p.ContentKey.has_value();
    return d;
  }

  VOX_ASSIGN_OR_RETURN(WebParts web, SplitWebLink(link));
  const LinkQuery& q = web.query;
  Description d;
  std::string personal_for;
  if (std::string enc = q.Text("enc"); !enc.empty()) {
    // A missing password is no error: the caller gets NeedsPassword and an otherwise default
    // description, and can ask again with one.
    if (password.empty()) {
      d.NeedsPassword = true;
      return d;
    }
    VOX_ASSIGN_OR_RETURN(SealedDescription sealed, describeSealed(enc, password, iterations));
    // The whole description is replaced by the sealed one; the path's chat id and the open query
    // fields are not consulted.
    d = std::move(sealed.description);
    personal_for = std::move(sealed.personal_for);
  } else {
    std::string key = q.Text("key"), meta = q.Text("metaKey"), pkey = q.Text("pkey");
    // A code alone or a literal none passes here, but neither sets CarriesKeys below.
    if (key.empty() && meta.empty() && pkey.empty() && q.Text("code").empty()) {
      return Error::New("invite: в ссылке нет ни ключа, ни кода — прочитать нечем");
    }
    VOX_RETURN_IF_ERROR(internal::CheckChatID(web.chat_id));
    d.ChatID = std::move(web.chat_id);
    d.ChatName = q.Readable("name");
    d.InviterDID = q.Readable("by");
    d.ChatType = q.Readable("chatType");
    d.EncryptionMode = q.Readable("encMode");
    personal_for = q.Readable("pf");
    // A pkey marks the invite personal even when pf names nobody; the addressee check below then
    // has nothing to compare and is skipped.
    d.Personal = !pkey.empty() || !personal_for.empty();
    d.CarriesKeys = KeyCarried(key) || KeyCarried(meta) || KeyCarried(pkey);
    VOX_ASSIGN_OR_RETURN(d.ExpiresAt, internal::ParseExpiry(q.Readable("exp")));
  }

  if (d.ExpiresAt) {
    const auto t = now ? now() : std::chrono::system_clock::now();
    // Strictly less, after cutting the current time to microseconds, so an invite whose expiry
    // equals the current microsecond still stands.
    if (*d.ExpiresAt < std::chrono::time_point_cast<std::chrono::microseconds>(t)) {
      return ErrInviteExpired;
    }
  }
  // A reader who gives no DID is not turned away, since there is nothing to compare.
  if (d.Personal && !reader_did.empty() && !personal_for.empty() && personal_for != reader_did) {
    return ErrPersonalForOther;
  }
  return d;
}

}  // namespace vox::invite
