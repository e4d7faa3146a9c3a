/*
 * Issues invitations to a chat as an open link, a password-sealed link, a personal link for one
 * person, or loose parts for direct delivery. The link makers first check the inviter's right and
 * whether the chat permits that kind of link, then gather keys, a signed token, pool and class
 * hint into inviteParts, and finally encode these as a URL or hand them on for sealing. A personal
 * invitation also seats the invitee by publishing an "I", after the parts are complete and before
 * the link is returned. The loose parts can carry the creator's genesis and join, picked from
 * events that membership accepted.
 */
#include "engine/chats/invites.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/timefmt.h"
#include "engine/chats/class_hints.h"
#include "engine/chores/titles.h"
#include "engine/core/node.h"
#include "engine/membership/chatclass.h"
#include "internal/microclock/microclock.h"
#include "invite/personal.h"
#include "invite/token.h"
#include "invite/url.h"

namespace vox::engine {

namespace {

// One URL path segment: unreserved characters and ":@$&+,;=" stay, the
// rest is %XX.
std::string pathSegmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned so that the shift and the mask below both give an index from 0
  // to 15, also for UTF-8 bytes above 0x7F. For example "/" (0x2F) becomes "%2F", while the ":" of
  // a chat ID stays.
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~:@$&+,;=").find(static_cast<char>(c)) !=
                          std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The node's clock in relay time, Unix µs.
int64_t orderKeyNow(Node& n) {
  // The offset is subtracted, so it counts how far the local clock runs ahead: 1000500 with an
  // offset of 500 gives 1000000. Without a transport or a known offset the local time is used as
  // it is.
  int64_t now = microclock::Next();
  if (auto net = n.transport()) {
    if (auto off = net->OffsetFor(now)) now -= *off;
  }
  return now;
}

std::string configText(Node& n, const std::string& key) {
  // A failed read and a missing key both give "", which the link builder treats as no name and
  // leaves out.
  auto v = n.store()->GetConfig(key);
  if (!v.ok() || !v->has_value()) return "";
  return **v;
}

json::Value textOrNull(const std::string& s) {
  if (s.empty()) return json::Value();
  return json::Value(s);
}

}  // namespace

// Copies only what an unaddressed invitation needs: the personal key, its addressee and the order
// key are not carried over. Use it on parts built without an invitee, as CreatePasswordInvite
// does.
invite::SealedInvite inviteParts::sealed(const std::string& createdAt) const {
  invite::SealedInvite s;
  s.ChatID = ChatID;
  s.ChatName = ChatName;
  s.CreatedBy = CreatedBy;
  s.CreatedAt = createdAt;
  s.InviteToken = InviteToken;
  s.InviterHot = InviterHot;
  s.PoolSlug = PoolSlug;
  s.PoolKey = PoolKey;
  s.ClassHint = ClassHint;
  // An absent key is stored as an empty JSON value rather than "". The word "none" of an open
  // channel is ordinary text and is kept.
  s.MetaKey = textOrNull(MetaKey);
  s.ChatKey = textOrNull(ContentKey);
  return s;
}

std::optional<std::pair<std::string, std::string>> poolCredsOf(Node& n, const std::string& chat) {
  // The pool is the part before the first colon: "default:news:abc" gives "default". An ID without
  // a colon is taken whole.
  const std::string slug = chat.substr(0, chat.find(':'));
  if (slug.empty()) return std::nullopt;
  std::string key;
  if (auto net = n.transport()) {
    for (const auto& p : net->KnownPools()) {
      if (p.Slug == slug) {
        key = p.Key;
        break;
      }
    }
  }
  // A slug whose pool is not known, or a node without a transport, still gives a result with an
  // empty key. The link then names the pool but carries no "poolKey".
  return std::make_pair(slug, key);
}

Result<inviteParts> invitePartsOf(Node& n, const std::string& chat, const std::string& invitee,
                                  const KeySharingGrant& grant) {
  // The key-sharing gate comes before any key is read, so a refusal leaves nothing gathered.
  VOX_RETURN_IF_ERROR(n.allowKeySharing(grant.Purpose, grant.Confirmed));
  const bool open = n.ChatMode(chat) == "none";
  const std::optional<std::string> meta = n.keys().MetaKey(chat);
  if (!open && !meta) return Errorf("node: no meta key for %s", chat);
  const std::optional<std::string> content = n.keys().ContentKey(chat);
  // Both halves come from one call, so the public key placed in the link matches the private key
  // that signs the token.
  const auto [hotPriv, hotPub] = n.hotKey();
  VOX_ASSIGN_OR_RETURN(std::string token, invite::CreateToken(chat, n.DID(), hotPriv));

  inviteParts p;
  p.ChatID = chat;
  p.InviteToken = std::move(token);
  p.CreatedBy = n.DID();
  p.InviterHot = hotPub;
  p.ChatName = configText(n, chatTitleKey(chat));
  p.InvitedAtKey = orderKeyNow(n);
  if (open) {
    if (!invitee.empty()) return Errorf("личное приглашение: у открытого канала %s ключей нет", chat);
    // The word "none" is written instead of leaving the fields empty, because inviteURLOf drops
    // empty ones. An open channel's link therefore states metaKey=none and key=none.
    p.MetaKey = "none";
    p.ContentKey = "none";
  } else if (!invitee.empty()) {
    if (!content) return Errorf("личное приглашение: у чата %s нет ключа содержимого", chat);
    // The content key is sealed to the invitee's cold key and goes into PersonalKey, while
    // ContentKey stays empty. An invitee whose cold key cannot be had stops the invitation here.
    VOX_ASSIGN_OR_RETURN(std::string cold, n.coldKeys().requireAddressable(invitee));
    auto sealed =
        invite::SealPersonal(n.exportedKeyOrRaw(chat, "content", "content", *content), cold);
    if (!sealed.ok()) return Errorf("личное приглашение: запечатать ключ: %w", sealed.error());
    p.MetaKey = n.exportedKeyOrRaw(chat, "meta", "meta", *meta);
    p.PersonalKey = std::move(sealed).value();
    p.PersonalFor = invitee;
  } else {
    p.MetaKey = n.exportedKeyOrRaw(chat, "meta", "meta", *meta);
    // A missing content key does not stop an unaddressed link; it is simply issued without "key".
    // The meta key was already required above.
    if (content) p.ContentKey = n.exportedKeyOrRaw(chat, "content", "content", *content);
  }
  if (auto pool = poolCredsOf(n, chat)) std::tie(p.PoolSlug, p.PoolKey) = *pool;
  if (auto hint = classHintOf(n, chat)) p.ClassHint = hint->String();
  return p;
}

std::string inviteURLOf(const std::string& base, const inviteParts& parts) {
  std::map<std::string, std::string> q;  // byte order of the keys
  if (!parts.MetaKey.empty()) q["metaKey"] = parts.MetaKey;
  // A sealed key takes precedence over a plain one, so a link carries either "pkey" with its
  // addressee or "key", never both.
  if (!parts.PersonalKey.empty()) {
    q["pkey"] = parts.PersonalKey;
    q["pf"] = parts.PersonalFor;
  } else if (!parts.ContentKey.empty()) {
    q["key"] = parts.ContentKey;
  }
  q["it"] = parts.InviteToken;
  q["by"] = parts.CreatedBy;
  q["ipk"] = parts.InviterHot;
  if (!parts.ChatName.empty()) q["name"] = parts.ChatName;
  // The pool key is written only together with its slug, since a key alone would not say which
  // pool it opens.
  if (!parts.PoolSlug.empty()) {
    q["pool"] = parts.PoolSlug;
    if (!parts.PoolKey.empty()) q["poolKey"] = parts.PoolKey;
  }
  if (!parts.ClassHint.empty()) q["cl"] = parts.ClassHint;
  if (parts.InvitedAtKey > 0) q["ik"] = std::to_string(parts.InvitedAtKey);
  // The chat ID is a path segment and the parameters are query text, so they use different
  // escapers. The slash before "invite" is added here, so base should come without a trailing one.
  std::string out = base + "/invite/" + pathSegmentEscape(parts.ChatID) + "?";
  bool first = true;
  for (const auto& [k, v] : q) {
    if (!first) out.push_back('&');
    first = false;
    out += invite::internal::QueryEscape(k) + "=" + invite::internal::QueryEscape(v);
  }
  return out;
}

// Kept apart from the closed-chat refusal because this state can pass: once the history with the
// chat's genesis arrives, the same request may succeed.
const Error ErrInviteClassUnknown = Error::New(
    "приглашение: класс чата ещё не известен — история с объявлением чата не доехала, "
    "повторите позже");
const Error ErrInviteClosedChat = Error::New(
    "приглашение: в закрытый чат открытая и парольная ссылка не выпускаются — только личная");

// An unknown mode is refused instead of being taken for open, so a chat that later proves closed
// gets no open link in the meantime. Modes other than "closed" pass.
Error requireOpenInviteMode(Node& n, const std::string& chat) {
  const std::string mode = n.ChatInviteMode(chat);
  if (mode.empty()) return ErrInviteClassUnknown;
  if (mode == "closed") return ErrInviteClosedChat;
  return {};
}

// The permission applies to groups only; other forms return before any lookup. In a group, the
// roles of the own active seat go through rolesOrDefault and must include "mbr:invite", otherwise
// the caller gets a right-denied error.
Error requireInviteRight(Node& n, const std::string& chat) {
  if (n.ChatForm(chat) != "group") return {};
  auto seat = n.store()->GetIntroduction(chat, n.DID());
  if (!seat.ok() || !seat->has_value() || !(*seat)->IsActive) return {};
  if (!hasPermission(rolesOrDefault((*seat)->Roles), "mbr:invite")) {
    return NewRightDenied("no_invite_permission");
  }
  return {};
}

// Repeats two conditions of invitePartsOf so that a caller can learn early that a personal link is
// impossible, without creating a token. It tests neither the key-sharing gate nor the invitee's
// cold key.
Error canSealPersonal(Node& n, const std::string& chat) {
  if (n.ChatMode(chat) == "none") return Errorf("личное приглашение: у открытого канала %s ключей нет", chat);
  if (!n.keys().ContentKey(chat)) return Errorf("личное приглашение: у чата %s нет ключа содержимого", chat);
  return {};
}

Error announceInvitee(Node& n, const std::string& chat, const std::string& invitee,
                      const std::string& name) {
  auto seat = n.store()->GetIntroduction(chat, invitee);
  if (!seat.ok()) return Errorf("личное приглашение: место адресата: %w", seat.error());
  // Someone already seated and active is not announced again, so repeating a personal invitation
  // adds no further "I". An inactive seat does not count, and that person is announced anew.
  if (seat->has_value() && (*seat)->IsActive) return {};
  json::Value f = json::Value::MakeObject();
  f.Set("p", invitee);
  if (!name.empty()) f.Set("n", name);
  // The invitee's hot key is added only if the store knows one; the announcement goes out without
  // it otherwise.
  if (std::string ppk = hotPubOf(*n.store(), invitee); !ppk.empty()) f.Set("ppk", ppk);
  if (auto r = n.publishAt(chat, "I", f, 0); !r.ok()) {
    return Errorf("личное приглашение: объявить адресата: %w", r.error());
  }
  return {};
}

// Checks neither the inviter's right nor the invite mode and does not announce the invitee, so
// callers must have done that where it applies.
Result<std::string> inviteLink(Node& n, const std::string& chat, const std::string& base,
                               const std::string& invitee, const KeySharingGrant& grant) {
  VOX_ASSIGN_OR_RETURN(inviteParts parts, invitePartsOf(n, chat, invitee, grant));
  return inviteURLOf(base, parts);
}

// The right and the mode are settled before any parts are gathered. The empty invitee selects the
// unaddressed form, in which the content key travels in the link.
Result<std::string> CreateInvite(Node& n, const std::string& chat, const std::string& base,
                                 const KeySharingGrant& grant) {
  VOX_RETURN_IF_ERROR(requireInviteRight(n, chat));
  VOX_RETURN_IF_ERROR(requireOpenInviteMode(n, chat));
  return inviteLink(n, chat, base, "", grant);
}

Result<std::string> CreatePasswordInvite(Node& n, const std::string& chat, const std::string& base,
                                         const std::string& password, const KeySharingGrant& grant,
                                         uint32_t iterations) {
  if (password.empty()) return Errorf("приглашение по паролю: пароль пуст");
  VOX_RETURN_IF_ERROR(requireInviteRight(n, chat));
  VOX_RETURN_IF_ERROR(requireOpenInviteMode(n, chat));
  VOX_ASSIGN_OR_RETURN(inviteParts parts, invitePartsOf(n, chat, "", grant));
  // The creation time is taken at sealing and becomes part of the sealed data.
  return invite::BuildPasswordLink(base, password, parts.sealed(FormatRFC3339UTC(Time::Now())),
                                   iterations);
}

Result<std::string> CreatePersonalInvite(Node& n, const std::string& chat,
                                         const std::string& invitee, const std::string& name,
                                         const std::string& base, const KeySharingGrant& grant) {
  if (chat.empty()) return Errorf("личное приглашение: не назван чат");
  if (invitee.empty()) return Errorf("личное приглашение: не назван адресат");
  if (invitee == n.DID()) return Errorf("личное приглашение: адресат — это мы сами");
  VOX_RETURN_IF_ERROR(requireInviteRight(n, chat));
  // Only the error matters here; invitePartsOf asks for the cold key again when it seals. Asking
  // early reports an unreachable addressee before other work is done.
  VOX_RETURN_IF_ERROR(n.coldKeys().requireAddressable(invitee).error());
  VOX_RETURN_IF_ERROR(canSealPersonal(n, chat));
  // Every check of the link (the key-sharing gate among them) passes before
  // the invitee is seated: a seat alone is enough to be handed the keys.
  VOX_ASSIGN_OR_RETURN(inviteParts parts, invitePartsOf(n, chat, invitee, grant));
  // If the announcement fails the finished parts are dropped and no link is returned, so the
  // caller never holds a link for a person this call failed to seat.
  VOX_RETURN_IF_ERROR(announceInvitee(n, chat, invitee, name));
  return inviteURLOf(base, parts);
}

// Stricter than an open link: both keys must be present, so a chat that holds none, such as an
// open channel, is refused. The bootstrap is an extra, and its absence does not fail the call.
Result<directInvite> InviteParts(Node& n, const std::string& chat, const KeySharingGrant& grant) {
  VOX_RETURN_IF_ERROR(n.allowKeySharing(grant.Purpose, grant.Confirmed));
  const std::optional<std::string> meta = n.keys().MetaKey(chat);
  if (!meta) return Errorf("node: no meta key for %s", chat);
  const std::optional<std::string> content = n.keys().ContentKey(chat);
  if (!content) return Errorf("node: no content key for %s", chat);
  VOX_ASSIGN_OR_RETURN(std::string token, invite::CreateToken(chat, n.DID(), n.hotKey().first));
  directInvite d;
  d.ChatID = chat;
  d.ChatName = configText(n, chatTitleKey(chat));
  d.MetaKey = n.exportedKeyOrRaw(chat, "meta", "meta", *meta);
  d.ContentKey = n.exportedKeyOrRaw(chat, "content", "content", *content);
  d.InviteToken = std::move(token);
  d.Bootstrap = inviteBootstrap(n, chat);
  return d;
}

// Has three outcomes: an error when a read fails, an empty result when the creator, the genesis or
// a usable join is absent, and a value only when both envelopes are found.
Result<std::optional<InviteBootstrap>> collectBootstrap(Node& n, const std::string& chat) {
  auto creator = n.store()->GetConfig("membership:creator:" + chat);
  if (!creator.ok()) return Errorf("node: чтение создателя: %w", creator.error());
  if (!creator->has_value() || (*creator)->empty()) return std::optional<InviteBootstrap>();
  // Only what membership took speaks for the creator: the log also keeps
  // the node's own events refused for good (settled as delivered) and
  // those still waiting, and a "J" signed with a key the creator gave up
  // would only make the joiner refuse the chat's first seat.
  auto journal = n.store()->ListMembershipEvents(chat);
  if (!journal.ok()) return Errorf("node: журнал членства: %w", journal.error());
  std::set<std::string> taken;
  for (const auto& e : *journal) {
    if (e.Sender == **creator && (e.Type == "G" || e.Type == "J")) taken.insert(e.ID);
  }
  auto raws = n.store()->ListRawEnvelopesOfTypes(chat, {"G", "J"});
  if (!raws.ok()) return Errorf("node: список конвертов: %w", raws.error());
  // The pointers refer to elements of raws, so that list must stay alive and unchanged until the
  // result has been built.
  const storage::RawEnvelope* genesis = nullptr;
  std::vector<const storage::RawEnvelope*> joins;
  for (const auto& r : *raws) {
    if (!taken.contains(r.EnvelopeID)) continue;
    // The first accepted genesis in list order is kept; all accepted joins are collected, since
    // the choice among them depends on their time.
    if (r.EventType == "G" && genesis == nullptr) genesis = &r;
    if (r.EventType == "J") joins.push_back(&r);
  }
  if (genesis == nullptr) return std::optional<InviteBootstrap>();
  // Newest first, so the joiner gets the creator's latest statement: times 10, 30, 20 become 30,
  // 20, 10. Equal times keep the order of the log.
  std::stable_sort(joins.begin(), joins.end(),
                   [](const auto* a, const auto* b) { return a->TS > b->TS; });
  for (const auto* j : joins) {
    auto ev = n.engine().decoder().Decode(*j);
    // A join that does not decode, or whose decoded sender is not the creator, is passed over for
    // the next older one instead of ending the search.
    if (ev.ok() && ev->Sender == **creator) {
      return std::optional<InviteBootstrap>(InviteBootstrap{genesis->JSON, j->JSON});
    }
  }
  return std::optional<InviteBootstrap>();
}

// Turns a read error into the same empty answer as a missing bootstrap. A caller that must tell
// the two apart should use collectBootstrap.
std::optional<InviteBootstrap> inviteBootstrap(Node& n, const std::string& chat) {
  auto b = collectBootstrap(n, chat);
  if (!b.ok()) return std::nullopt;
  return *b;
}

Result<invite::Description> DescribeInvite(Node& n, const std::string& link,
                                           const std::string& password, const std::string& did) {
  // An empty did means the link is described from this node's own point of view.
  return invite::Describe(link, password, did.empty() ? n.DID() : did);
}

}  // namespace vox::engine
