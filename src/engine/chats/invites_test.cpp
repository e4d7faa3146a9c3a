/*
 * Checks the invite builders by taking their output apart again: links are parsed back, personal
 * keys opened with the invitee's private key, tokens verified, and the results compared with what
 * the issuing node holds in its store. Most tests start a chatNode, create a chat of some class on
 * it, then ask for a link and look at the text or the refusal. Personal links also leave traces in
 * the node, so the tests count "I" envelopes and read seats to show when an invitee was announced
 * and when nothing was written. The later tests cover the bootstrap envelopes of a direct request
 * and the rule that link secrets stay out of the log.
 */
#include "engine/chats/invites.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/create.h"
#include "engine/chats/join.h"
#include "engine/chats/testing_chats.h"
#include "engine/membership/membership.h"
#include "invite/personal.h"
#include "invite/url.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// The flag is the user's confirmation of key sharing. False is enough on a node set up by default,
// but a node that asks first refuses this grant and takes {"invite", true}, as
// RefusedPersonalLinkSeatsNobody shows.
const KeySharingGrant kInvite{"invite", false};
const std::string kBase = "https://vox.example";

// A transport that knows the "default" pool's key.
class poolNetwork final : public LoopbackNetwork {
 public:
  using LoopbackNetwork::LoopbackNetwork;
  // The foreign pool comes first on purpose: code that took the first entry instead of matching
  // the slug would put "k0" into the link, and the test that expects "pool-key" would fail.
  std::vector<PoolCreds> KnownPools() override {
    PoolCreds other, ours;
    other.Slug = "other";
    other.Key = "k0";
    ours.Slug = "default";
    ours.Key = "pool-key";
    return {other, ours};
  }
};

// The query keys of a link in the order written.
std::vector<std::string> queryKeys(const std::string& link) {
  // Splits the query without unescaping and drops the values, so "b?by=&ik=42" gives {"by", "ik"}.
  // Repeated keys would stay in the list, which lets an exact comparison catch a key written twice
  // as well as one out of order.
  std::vector<std::string> keys;
  std::string_view q = std::string_view(link).substr(link.find('?') + 1);
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    keys.emplace_back(piece.substr(0, piece.find('=')));
    // Without a further "&" the rest becomes empty, which ends the loop after the last pair. The
    // npos case must be split off, since npos + 1 wraps to 0 and would take the same text again
    // forever.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
  }
  return keys;
}

// Gives the key's raw bytes, so that a key from a link can be compared with the stored one without
// depending on how either JWK text is laid out.
std::string rawKey(chatNode& n, const std::string& chat, const std::string& stream) {
  return crypto::ExtractAES256Key(n.store->GetCurrentChatKey(chat, stream).value()->JWK).value();
}

// A node that knows the person's cold key, as after one of their joins.
void learnCold(chatNode& n, const kitMember& m) {
  // Writes the cold key straight to the store, with no join taking place. CreatePersonalInvite
  // needs it: for a person whose cold key the node has not met it refuses, as the "cold key
  // unknown" case below shows.
  rememberColdPub(&n.store.store(), m.did(), m.id.ColdKey.PublicSPKIB64);
}

// Counts the "I" envelopes kept in the chat's log, not the seats, so a repeated announcement for
// someone already seated would show up as a higher number.
int invitesIn(chatNode& n, const std::string& chat) {
  return static_cast<int>(n.store->ListRawEnvelopesOfTypes(chat, {"I"}).value().size());
}

TEST(InviteURL, KeysInByteOrderAndAlwaysTheThreeIdentityKeys) {
  inviteParts p;
  p.ChatID = "p:s/x y";
  p.MetaKey = "m";
  // In the path ":" stays as it is while "/" becomes %2F and the space %20; an unescaped "/" would
  // split the chat id into two path segments. The empty ContentKey leaves no "key=" behind, unlike
  // the empty by, ipk and it.
  EXPECT_EQ(inviteURLOf("b", p), "b/invite/p:s%2Fx%20y?by=&ipk=&it=&metaKey=m");
  p.ContentKey = "c+d";
  p.ChatName = "Имя чата";
  p.PoolSlug = "default";
  p.ClassHint = "group.basic.open";
  p.InvitedAtKey = 42;
  // The query escapes differently from the path: here a space becomes "+", so a literal "+" in the
  // key has to become %2B or it would be read back as a space. PoolKey is still empty, so poolKey
  // is left out although pool is there.
  EXPECT_EQ(inviteURLOf("b", p),
            "b/invite/p:s%2Fx%20y?by=&cl=group.basic.open&ik=42&ipk=&it=&key=c%2Bd&metaKey=m&name="
            "%D0%98%D0%BC%D1%8F+%D1%87%D0%B0%D1%82%D0%B0&pool=default");
}

// A plain and a personal link carry every query key between them.
TEST(Invites, PlainAndPersonalLinksCarryTheChat) {
  chatNode a{"A"};
  auto chat = createChat(*a, "default", "Имя", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  // Without a transport the pool goes without its key.
  auto bare = invite::Parse(CreateInvite(*a, *chat, kBase, kInvite).value());
  // The slug needs no transport because it is read off the chat id, up to its first ":". This link
  // has to be built before AttachTransport below, which makes the pool's key available.
  EXPECT_EQ(bare->PoolSlug, "default");
  EXPECT_EQ(bare->PoolKey, "");
  auto net = std::make_shared<poolNetwork>(std::make_shared<LoopbackHub>());
  a.node->AttachTransport(net);

  auto plain = CreateInvite(*a, *chat, kBase, kInvite);
  VOX_ASSERT_OK(plain);
  EXPECT_TRUE(plain->starts_with(kBase + "/invite/" + *chat + "?"));
  // Byte order puts "ik" before "ipk", as "k" sorts before "p", and "pool" before "poolKey", as a
  // prefix sorts first.
  EXPECT_EQ(queryKeys(*plain), (std::vector<std::string>{"by", "cl", "ik", "ipk", "it", "key",
                                                          "metaKey", "name", "pool", "poolKey"}));
  auto p = invite::Parse(*plain);
  VOX_ASSERT_OK(p);
  EXPECT_EQ(p->ChatID, *chat);
  EXPECT_EQ(p->InviterDID, a.self.did());
  EXPECT_EQ(p->InviterPub, a.self.hotPub());
  EXPECT_EQ(p->Name, "Имя");
  EXPECT_EQ(p->PoolSlug, "default");
  EXPECT_EQ(p->PoolKey, "pool-key");
  EXPECT_EQ(p->ClassHint->String(), "group.basic.open");
  EXPECT_GT(p->InvitedAtKey, 0);
  EXPECT_EQ(crypto::ExtractAES256Key(*p->MetaKey).value(), rawKey(a, *chat, "meta"));
  EXPECT_EQ(crypto::ExtractAES256Key(*p->ContentKey).value(), rawKey(a, *chat, "content"));
  // The token is bound to this chat and to the inviter's hot key, the same key the link carries as
  // ipk.
  VOX_EXPECT_OK(invite::VerifyToken(p->InviteToken, *chat, a.self.hotPub(), 0));

  kitMember b = newMember("B");
  // Must come before the personal link is asked for, since the content key is sealed to this cold
  // key.
  learnCold(a, b);
  auto personal = CreatePersonalInvite(*a, *chat, b.did(), "Би", kBase, kInvite);
  VOX_ASSERT_OK(personal);
  // Compared with the plain link, "key" is gone and "pf" and "pkey" have come in: the content key
  // travels only in its sealed form, while the meta key stays readable to whoever holds the link.
  EXPECT_EQ(queryKeys(*personal),
            (std::vector<std::string>{"by", "cl", "ik", "ipk", "it", "metaKey", "name", "pf", "pkey",
                                      "pool", "poolKey"}));
  auto pp = invite::Parse(*personal).value();
  EXPECT_EQ(pp.PersonalFor, b.did());
  EXPECT_FALSE(pp.ContentKey.has_value());
  // Sealed to the invitee's cold key, in the tagged form.
  EXPECT_EQ(invite::PersonalBlobFormat(pp.PersonalKey).value(), 0);
  // Form 0 is the one openPersonalInvite in join.cpp opens with the cold private key; other forms
  // go to the hot key there. Opening it here with the cold key alone shows that the two sides
  // agree.
  auto opened = invite::OpenPersonalContentKey(pp.PersonalKey, b.id.ColdKey.PrivatePKCS8B64);
  VOX_ASSERT_OK(opened);
  EXPECT_EQ(crypto::ExtractAES256Key(*opened).value(), rawKey(a, *chat, "content"));
  EXPECT_EQ(invitesIn(a, *chat), 1);

  // A seated invitee gets the link without a second "I".
  VOX_ASSERT_OK(CreatePersonalInvite(*a, *chat, b.did(), "Би", kBase, kInvite));
  EXPECT_EQ(invitesIn(a, *chat), 1);
}

TEST(Invites, OpenChannelCarriesNoneForBothKeys) {
  chatNode a{"A"};
  auto chat = createChat(*a, "default", "Вести", "", "channel", "none", "open", "");
  VOX_ASSERT_OK(chat);
  auto link = CreateInvite(*a, *chat, kBase, kInvite);
  VOX_ASSERT_OK(link);
  // The two pairs can be searched for as one string because no key of this link sorts between
  // "key" and "metaKey".
  EXPECT_NE(link->find("key=none&metaKey=none"), std::string::npos);
  // Needed beside the search above, because "key=none" would also match the tail of "pkey=none".
  EXPECT_EQ(link->find("pkey="), std::string::npos);
}

TEST(Invites, Refusals) {
  chatNode a{"A"};
  auto closed = createChat(*a, "default", "c", "", "group", "basic", "closed", "");
  auto channel = createChat(*a, "default", "n", "", "channel", "none", "open", "");
  VOX_ASSERT_OK(closed);
  VOX_ASSERT_OK(channel);
  kitMember known = newMember("known"), stranger = newMember("stranger");
  // With this cold key known, the cases that name "known" can fail only for the reason they are
  // about; "stranger" is left unknown for the last case.
  learnCold(a, known);
  // No chat with this id was created on the node, so it has no class to judge by. Such a chat is
  // refused with advice to try later, not treated as open.
  const std::string unknownClass = "default:x:y";
  const std::string closedMsg =
      "приглашение: в закрытый чат открытая и парольная ссылка не выпускаются — только личная";
  // Each call is wrapped in a lambda so that it runs inside the loop under its own trace name. The
  // empty password is tried on the closed chat, which fixes the order of the checks: the password
  // is looked at before the invite mode.
  struct Case {
    const char* name;
    std::function<Error()> run;
    std::string want;
  } cases[] = {
      {"plain, closed chat", [&] { return CreateInvite(*a, *closed, kBase, kInvite).error(); }, closedMsg},
      {"password, closed chat",
       [&] { return CreatePasswordInvite(*a, *closed, kBase, "pw", kInvite, 1000).error(); },
       closedMsg},
      {"password, empty",
       [&] { return CreatePasswordInvite(*a, *closed, kBase, "", kInvite, 1000).error(); },
       "приглашение по паролю: пароль пуст"},
      {"plain, class unknown", [&] { return CreateInvite(*a, unknownClass, kBase, kInvite).error(); },
       "приглашение: класс чата ещё не известен — история с объявлением чата не доехала, повторите "
       "позже"},
      {"personal, open channel",
       [&] { return CreatePersonalInvite(*a, *channel, known.did(), "", kBase, kInvite).error(); },
       "личное приглашение: у открытого канала " + *channel + " ключей нет"},
      {"personal, no chat",
       [&] { return CreatePersonalInvite(*a, "", known.did(), "", kBase, kInvite).error(); },
       "личное приглашение: не назван чат"},
      {"personal, no invitee",
       [&] { return CreatePersonalInvite(*a, *closed, "", "", kBase, kInvite).error(); },
       "личное приглашение: не назван адресат"},
      {"personal, own DID",
       [&] { return CreatePersonalInvite(*a, *closed, a.self.did(), "", kBase, kInvite).error(); },
       "личное приглашение: адресат — это мы сами"},
      {"personal, cold key unknown",
       [&] { return CreatePersonalInvite(*a, *closed, stranger.did(), "", kBase, kInvite).error(); },
       "личное приглашение: холодный ключ " + stranger.did() +
           " узлу не встречался — от него не было события с доказательством владения"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run().text(), c.want);
  }
  // Refusals have to come before the announcement. An "I" written first would leave the person
  // invited to the closed chat although no link was handed out.
  EXPECT_EQ(invitesIn(a, *closed), 0);
  // The closed chat still gets its personal link.
  VOX_EXPECT_OK(CreatePersonalInvite(*a, *closed, known.did(), "", kBase, kInvite));
}

// A member whose roles lack "mbr:invite" builds no links in a group; in a
// channel (whose readers pass links on) nothing changes.
TEST(Invites, GroupMembersWithoutTheInviteRightBuildNoLinks) {
  chatNode a{"A"};
  kitMember b = newMember("B");
  learnCold(a, b);
  auto group = createChat(*a, "default", "g", "", "group", "basic", "open", "");
  auto channel = createChat(*a, "default", "c", "", "channel", "basic", "open", "");
  VOX_ASSERT_OK(group);
  VOX_ASSERT_OK(channel);
  // Both chats get the same weakened seat, so the different outcomes below come from the chat's
  // form alone. The seat is read, changed and written back whole to keep its other fields.
  for (const std::string& chat : {*group, *channel}) {
    auto seat = a.store->GetIntroduction(chat, a.self.did()).value().value();
    seat.Roles = {"restricted"};
    VOX_ASSERT_OK(a.store->UpsertIntroduction(seat));
  }
  EXPECT_EQ(DenialOf(CreateInvite(*a, *group, kBase, kInvite).error()), "no_invite_permission");
  EXPECT_EQ(DenialOf(CreatePasswordInvite(*a, *group, kBase, "pw", kInvite, 1000).error()),
            "no_invite_permission");
  // The cold key of B is known, so the refusal here is about the missing right and not about the
  // key.
  EXPECT_EQ(DenialOf(CreatePersonalInvite(*a, *group, b.did(), "", kBase, kInvite).error()),
            "no_invite_permission");
  EXPECT_EQ(invitesIn(a, *group), 0);
  VOX_EXPECT_OK(CreateInvite(*a, *channel, kBase, kInvite));
  // Roles left empty count as "member", who may invite.
  auto seat = a.store->GetIntroduction(*group, a.self.did()).value().value();
  seat.Roles = {};
  VOX_ASSERT_OK(a.store->UpsertIntroduction(seat));
  VOX_EXPECT_OK(CreateInvite(*a, *group, kBase, kInvite));
}

// A personal link refused by the key-sharing gate seats nobody: a seat alone
// would let the invitee ask for the keys.
TEST(Invites, RefusedPersonalLinkSeatsNobody) {
  // The second argument holds back the start, so the account's settings are in place before
  // a.start() below.
  chatNode a{"A", false};
  a.account->askBeforeKeySharing = true;
  a.account->storageChat = "default:sync:1";
  a.start();
  VOX_ASSERT_OK(a.store->SetConfig("storage:chat", "default:sync:1"));
  auto chat = createChat(*a, "default", "c", "", "group", "basic", "closed", "");
  VOX_ASSERT_OK(chat);
  kitMember b = newMember("B");
  learnCold(a, b);
  auto refused = CreatePersonalInvite(*a, *chat, b.did(), "", kBase, kInvite);
  // Matched by error identity rather than by text, so context wrapped around it does not matter.
  EXPECT_TRUE(Is(refused.error(), ErrKeySharingUnconfirmed)) << refused.error().text();
  EXPECT_FALSE(a.store->GetIntroduction(*chat, b.did()).value().has_value());
  EXPECT_EQ(invitesIn(a, *chat), 0);

  // The same call with the confirmation set now goes through, which shows that the gate alone
  // stopped the first one; seat and "I" appear together.
  VOX_ASSERT_OK(CreatePersonalInvite(*a, *chat, b.did(), "", kBase, {"invite", true}));
  EXPECT_TRUE(a.store->GetIntroduction(*chat, b.did()).value()->IsActive);
  EXPECT_EQ(invitesIn(a, *chat), 1);
}

TEST(Invites, DirectRequestPartsAndBootstrap) {
  chatNode a{"A"};
  kitMember b = newMember("B");
  auto chat = CreateDirect(*a, "default", "Личка", b.did());
  VOX_ASSERT_OK(chat);
  auto d = InviteParts(*a, *chat, kInvite);
  VOX_ASSERT_OK(d);
  EXPECT_EQ(d->ChatName, "Личка");
  EXPECT_EQ(crypto::ExtractAES256Key(d->ContentKey).value(), rawKey(a, *chat, "content"));
  ASSERT_TRUE(d->Bootstrap.has_value());
  EXPECT_EQ(protocol::UnmarshalEnvelope(d->Bootstrap->G)->C, *chat);
  // A itself decodes the join, as it holds the chat's keys. The decoded sender shows that the
  // envelope is the creator's own join.
  auto j = a.node->engine().decoder().Decode(
      storage::RawEnvelope{"", *chat, 0, d->Bootstrap->J, "recv", "J", "", 0});
  VOX_ASSERT_OK(j);
  EXPECT_EQ(j->Sender, a.self.did());

  // A creator's join that does not decode gives no bootstrap.
  chatNode stranger{"S"};
  // Naming the creator lets the stranger look for the right person's join. It then has both
  // envelopes but none of the chat's keys, so the decoding is what fails, and a half bootstrap
  // with only the genesis is not given either.
  VOX_ASSERT_OK(stranger.store->SetConfig("membership:creator:" + *chat, a.self.did()));
  auto g = a.store->ListRawEnvelopesOfTypes(*chat, {"G", "J"}).value();
  for (auto raw : g) VOX_ASSERT_OK(stranger.store->SaveRawEnvelope(raw));
  EXPECT_FALSE(inviteBootstrap(*stranger, *chat).has_value());
}

// A "J" of the creator that membership refused for good stays in the log
// (the node's own is settled as delivered): the bootstrap a joiner gets
// carries the creator's newest "J" membership took, never that one.
TEST(Invites, TheBootstrapCarriesOnlyAJoinMembershipTook) {
  chatNode a{"A"};
  auto chat = createChat(*a, "default", "c", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  auto before = collectBootstrap(*a, *chat);
  VOX_ASSERT_OK(before);
  ASSERT_TRUE(before->has_value());

  const crypto::P256KeyPair old = crypto::GenerateP256KeyPair().value();
  // One second back, in Unix µs: the join built below is then later than the moment the old key
  // was given up, and so falls under the refusal.
  const int64_t givenUp = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() -
                          1'000'000;
  VOX_ASSERT_OK(noteGivenUpHotPub(a.store.store(), a.self.did(), old.pub, givenUp, givenUp,
                                  a.self.hotPub()));
  json::Value f = joinNaming(a.self.id, old.pub);
  f.Set("n", "Вор");
  // Signed with the old private key and naming the old public key, so the envelope is consistent
  // in itself and is refused for the key having been given up, not for a bad signature.
  Error refused = buildAndIngestSignedBy(*a, *chat, std::move(f), "join", a.node->keys().MetaKey(*chat),
                                         a.node->keys().ContentKey(*chat), {old.priv, old.pub});
  ASSERT_TRUE(IsPermanentReject(refused)) << refused.text();
  // Ends up with the last "J" listed. It must differ from the earlier bootstrap's join, or the log
  // would hold nothing for collectBootstrap to pass over and the checks below would prove nothing.
  std::string kept;
  for (const auto& r : a.store->ListRawEnvelopesOfTypes(*chat, {"J"}).value()) kept = r.JSON;
  ASSERT_NE(kept, (*before)->J) << "the refused join is not in the log";

  auto after = collectBootstrap(*a, *chat);
  VOX_ASSERT_OK(after);
  ASSERT_TRUE(after->has_value());
  EXPECT_EQ((*after)->J, (*before)->J);
  EXPECT_EQ((*after)->G, (*before)->G);
}

// Links, tokens and keys never reach a log line, on either side.
TEST(Invites, SecretsStayOutOfTheLog) {
  // Set up before the nodes, so that lines from their start are captured too.
  log::CaptureSink logs;
  chatNode a{"A"}, b{"B"};
  auto chat = createChat(*a, "default", "c", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  auto link = CreateInvite(*a, *chat, kBase, kInvite);
  VOX_ASSERT_OK(link);
  VOX_ASSERT_OK(JoinByInvite(*b, *link));
  auto p = invite::Parse(*link).value();
  // The token is looked for both plain and query-escaped, since a logged link would hold the
  // escaped form. The keys are looked for as unpadded base64url, the form the "k" field of a JWK
  // has.
  const std::vector<std::string> secrets{
      p.InviteToken, Base64RawURLEncode(rawKey(a, *chat, "meta")),
      Base64RawURLEncode(rawKey(a, *chat, "content")),
      invite::internal::QueryEscape(p.InviteToken)};
  for (const auto& line : logs.Lines()) {
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
  }
  // With no lines captured the loop above would pass without checking anything.
  EXPECT_FALSE(logs.Lines().empty());
}

}  // namespace
}  // namespace vox::engine
