#include "webpush/webpush.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "base/encoding.h"
#include "base/json.h"
#include "base/test_ok.h"
#include "testing/site/site.h"
#include "testing/webpush/standin.h"

namespace vox::webpush {
namespace VOX_FILE_LOCAL {

namespace pushstand = standin::webpush;

// A bad literal marks the test failed but still yields an empty string: gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::string b64(std::string_view text) {
  auto r = Base64RawURLDecode(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : "";
}

// RFC 8291, Appendix A.
TEST(Encrypt, KnownVectorAndTheStandInOpensIt) {
  auto sender = crypto::PrivateKey::FromScalar(b64("yfVZwWD-o47AYiE3JiSTS1eTXI3EAvpf7ABIyTK-sGu"));
  VOX_ASSERT_OK(sender);
  // Checked before encrypting, so a scalar imported wrongly shows here and not as an unexplained
  // difference in the body.
  ASSERT_EQ(Base64RawURLEncode(sender->Public().Point()),
            "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8");
  const std::string uaPublic =
      b64("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
  const std::string auth = b64("BTBZMqHH6r4Tts7J_aSIgg");
  const std::string plaintext = b64("V2hlbiBJIGdyb3cgdXAsIEkgd2FudCB0byBiZSBhIHdhdGVybWVsb24");
  ASSERT_EQ(plaintext, "When I grow up, I want to be a watermelon");

  auto body = internal::encrypt(uaPublic, auth, plaintext, b64("DGv6ra1nlYgDCS1FRnbzlw"), *sender);
  VOX_ASSERT_OK(body);
  // The first 86 bytes are the header: 16 of salt, 4 of record size, 1 of key length and 65 of the
  // sender's point. All of them are fixed by the inputs.
  EXPECT_EQ(Base64RawURLEncode(body->substr(0, 86)),
            "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYW"
            "AmS6TlzAC8wEqKK6PBru3jl7A8");
  // The one record: 41 bytes of text, 1 delimiter and the 16-byte tag make 58 bytes, which is 78
  // characters of unpadded base64.
  EXPECT_EQ(Base64RawURLEncode(body->substr(86)),
            "8pfeW0KbunFT06SuDKoJH9Ql87S1QUrdirN6GcG7sFz1y1sqLgVi1VhjVkHsUoEsbI_0LpXMuGvnzQ");

  // Opened with the receiver's private scalar, whose public point was uaPublic above; the sender's
  // point is taken from the body itself.
  auto opened =
      pushstand::Decrypt(b64("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94"), auth, *body);
  VOX_ASSERT_OK(opened);
  EXPECT_EQ(*opened, plaintext);
}

TEST(Encrypt, RecordBoundAndBadKey) {
  auto sender = crypto::PrivateKey::Generate();
  auto ua = crypto::PrivateKey::Generate();
  VOX_ASSERT_OK(sender);
  VOX_ASSERT_OK(ua);
  const std::string salt(16, 's'), auth(16, 'a');
  // kMaxPayload is 4096 - 16 - 1 = 4079, so this payload fills the record exactly and the next one
  // is a single byte too long.
  auto full = internal::encrypt(ua->Public().Point(), auth, std::string(kMaxPayload, 'x'), salt, *sender);
  VOX_ASSERT_OK(full);
  EXPECT_EQ(full->size(), 16 + 4 + 1 + 65 + kRecordSize);
  auto over = internal::encrypt(ua->Public().Point(), auth, std::string(kMaxPayload + 1, 'x'), salt,
                                *sender);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "webpush: содержимое не умещается в запись");
  // Right length and the right leading byte for an uncompressed point, but the coordinates are not
  // on the curve: the refusal has to come from the point check, not from a length check.
  auto badKey = internal::encrypt(std::string(65, '\x04'), auth, "x", salt, *sender);
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.error().text().rfind("webpush: ключ устройства: ", 0), 0u) << badKey.error().text();
}

TEST(TopicFor, KnownValue) {
  EXPECT_EQ(TopicFor("abc"), "ungWv48Bz-pBQUDeXa4iI7AD");
  // 18 bytes are a multiple of three, so the base64 is always 24 characters with nothing to pad,
  // within the 32 that a Topic header may have.
  EXPECT_EQ(TopicFor("some chat id").size(), 24u);
}

struct VAPIDKeys {
  std::string priv, pub;
  crypto::PublicKey key;
};
VAPIDKeys freshVAPID() {
  auto k = crypto::PrivateKey::Generate();
  EXPECT_TRUE(k.ok());
  return {Base64RawURLEncode(k->Scalar()), Base64RawURLEncode(k->Public().Point()), k->Public()};
}

TEST(VAPIDHeader, TokenShapeClaimsAndSignature) {
  const VAPIDKeys v = freshVAPID();
  // A fixed clock makes the expiry exact: 1'700'000'000 + 43'200 = 1'700'043'200.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::string endpoint, aud;
  };
  // The audience is the origin alone: scheme, host and an explicit port, with path and query
  // dropped. Plain http passes at this level; it is Send that refuses it, as
  // RefusedBeforeAnyRequest shows.
  const std::vector<Case> cases = {
      {"https://push.example/wpush/v2/abc", "https://push.example"},
      {"https://push.example:8443/x?y=1", "https://push.example:8443"},  // the port goes with it
      {"http://127.0.0.1:9/p", "http://127.0.0.1:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Subscription sub{c.endpoint, "", "", v.priv, v.pub};
    auto h = internal::vapidHeader("https://relay.example", now, sub);
    VOX_ASSERT_OK(h);
    // The encoded token header is compared as text, so even its members in another order would
    // fail.
    const std::string prefix = "vapid t=eyJ0eXAiOiJKV1QiLCJhbGciOiJFUzI1NiJ9.";
    ASSERT_EQ(h->rfind(prefix, 0), 0u) << *h;
    const size_t k = h->find(", k=");
    ASSERT_NE(k, std::string::npos);
    EXPECT_EQ(h->substr(k + 4), v.pub);
    // Skips the 8 characters of "vapid t=" and stops before ", k=".
    const std::string token = h->substr(8, k - 8);
    // The first and last dot split the token into header, claims and signature; the signature
    // covers everything before the last dot.
    const size_t d1 = token.find('.'), d2 = token.rfind('.');
    auto claims = json::Parse(b64(token.substr(d1 + 1, d2 - d1 - 1)));
    VOX_ASSERT_OK(claims);
    EXPECT_EQ(claims->GetString("aud"), c.aud);
    EXPECT_EQ(claims->Get("exp").AsInt64(), 1'700'000'000 + 12 * 3600);
    EXPECT_EQ(claims->GetString("sub"), "https://relay.example");
    const std::string sig = b64(token.substr(d2 + 1));
    // ES256 in a JWT is the bare pair of 32-byte numbers, not the longer DER form many crypto
    // libraries produce.
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_TRUE(v.key.Verify(token.substr(0, d2), sig));
  }
}

TEST(VAPIDHeader, Refusals) {
  const VAPIDKeys v = freshVAPID();
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name, subscriber, endpoint, priv, want;  // want: the start of the text
  };
  // Each row breaks one thing. 32 bytes of 0xff have the length of a scalar but exceed the order
  // of P-256, so a length check alone would let them through.
  const std::vector<Case> cases = {
      {"no subscriber", "", "https://p.example/x", v.priv, "webpush: нет sub для VAPID"},
      {"no scheme", "s", "p.example/x", v.priv, "webpush: адрес подписки \"p.example/x\""},
      {"no host", "s", "https:///x", v.priv, "webpush: адрес подписки \"https:///x\""},
      {"padded key", "s", "https://p.example/x", v.priv + "=", "webpush: VAPID-ключ: "},
      {"key not a scalar", "s", "https://p.example/x", Base64RawURLEncode(std::string(32, '\xff')),
       "webpush: VAPID-ключ: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = internal::vapidHeader(c.subscriber, now, {c.endpoint, "", "", c.priv, v.pub});
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().text().rfind(c.want, 0), 0u) << h.error().text();
  }
}

// Sending through the stand-in receiver over https, trusted through a CA
// made for this test.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = standin::site::TestPKI::Make({"localhost"}, {"127.0.0.1"});
    VOX_ASSERT_OK(pki);
    pki_ = std::move(*pki);
    ::setenv("SSL_CERT_FILE", pki_->caFile.c_str(), 1);
    // The CA path is already in SSL_CERT_FILE here and must be set before the first send: client_
    // gets nothing but a timeout, so trust can come only from the environment.
    pushstand::Options o;
    o.certFile = pki_->certFile;
    o.keyFile = pki_->keyFile;
    auto s = pushstand::Server::Start(o);
    VOX_ASSERT_OK(s);
    stand_ = std::move(*s);
    auto sub = stand_->Subscribe();
    VOX_ASSERT_OK(sub);
    made_ = *sub;
    const VAPIDKeys v = freshVAPID();
    sub_ = {made_.endpoint, made_.p256dh, made_.auth, v.priv, v.pub};
    client_.timeout = std::chrono::seconds(15);
  }
  // The variable belongs to the whole process and would otherwise leak into tests run later.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  Outcome send(std::string_view payload, const Subscription& sub, const SendOptions& o) {
    return Send(Context::Background(), client_, payload, sub, o);
  }
  Outcome send(std::string_view payload) { return send(payload, sub_, opts_); }

  std::unique_ptr<standin::site::TestPKI> pki_;
  std::unique_ptr<pushstand::Server> stand_;
  pushstand::Subscription made_;
  Subscription sub_;
  SendOptions opts_{"https://relay.example", 86400, "high", "ungWv48Bz-pBQUDeXa4iI7AD"};
  httpclient::Options client_;
};

// Names are matched exactly, case included. The marker keeps a header that was not sent apart from
// one sent empty.
std::string headerOf(const pushstand::Received& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

TEST_F(SendTest, DeliveredAndEveryCheckPasses) {
  Outcome out = send(R"({"t":"msg","c":"chat","ts":1})");
  VOX_ASSERT_OK(out.err);
  EXPECT_EQ(out.status, 201);
  EXPECT_FALSE(out.gone);
  auto got = stand_->Messages(made_.id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].plaintext, R"({"t":"msg","c":"chat","ts":1})");
  for (const auto& c : got[0].checks) EXPECT_TRUE(c.ok) << c.name << ": " << c.detail;
  EXPECT_EQ(headerOf(got[0], "TTL"), "86400");
  EXPECT_EQ(headerOf(got[0], "Urgency"), "high");
  EXPECT_EQ(headerOf(got[0], "Topic"), "ungWv48Bz-pBQUDeXa4iI7AD");
  // The order the headers were set in.
  std::vector<std::string> names;
  for (const auto& [n, v] : got[0].headers) names.push_back(n);
  // A missing name gets the position past the end. The chain below thus fails for any missing
  // header but the last, Topic, whose presence is checked above.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("Content-Type"), at("Content-Encoding"));
  EXPECT_LT(at("Content-Encoding"), at("Authorization"));
  EXPECT_LT(at("Authorization"), at("TTL"));
  EXPECT_LT(at("TTL"), at("Urgency"));
  EXPECT_LT(at("Urgency"), at("Topic"));
}

TEST_F(SendTest, EmptyUrgencyAndTopicAreLeftOutTTLZeroIsSent) {
  Outcome out = send("x", sub_, {"mailto:a@b.example", 0, "", ""});
  VOX_ASSERT_OK(out.err);
  auto got = stand_->Messages(made_.id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(headerOf(got[0], "TTL"), "0");
  EXPECT_EQ(headerOf(got[0], "Urgency"), "<none>");
  EXPECT_EQ(headerOf(got[0], "Topic"), "<none>");
}

TEST_F(SendTest, StatusesOfThePushService) {
  struct Case {
    int status;
    bool gone;
    std::string err;
  };
  // 404 and 410 set gone and leave the error empty, so a caller forgets the subscription; 429 and
  // 500 are errors with gone unset, so it is kept.
  const std::vector<Case> cases = {
      {201, false, ""},
      {200, false, ""},
      {404, true, ""},
      {410, true, ""},
      {429, false, "webpush: пуш-сервис отказал: 429"},
      {500, false, "webpush: пуш-сервис отказал: 500"},
      // A push service cannot steer a notice elsewhere.
      {302, false, "webpush: пуш-сервис отказал: 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    stand_->QueueStatus(made_.id, c.status);
    Outcome out = send("x");
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.gone, c.gone);
    EXPECT_EQ(out.err.text(), c.err);
  }
}

// A push service is a stranger: what it says back is read only up to a
// bound, and a slow one costs at most the request's limit.
TEST_F(SendTest, HostilePushService) {
  // 8 MiB of answer against a bound of 4096 bytes: the surplus must not turn a delivered message
  // into an error.
  stand_->SetAnswerPadding(8 << 20);
  Outcome out = send("x");
  VOX_EXPECT_OK(out.err);
  EXPECT_EQ(out.status, 201);
  stand_->SetAnswerPadding(0);

  stand_->SetDelay(std::chrono::seconds(5));
  // Far below the 5-second delay, so the limit ends the request. No answer was read, hence status
  // 0.
  client_.timeout = std::chrono::milliseconds(200);
  out = send("x");
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err.text().rfind("webpush: отправка: ", 0), 0u) << out.err.text();
  stand_->SetDelay(std::chrono::milliseconds(0));
}

TEST_F(SendTest, RefusedBeforeAnyRequest) {
  // Changes a copy, so each row differs from the working subscription in one respect and sub_
  // stays whole.
  auto with = [this](auto change) {
    Subscription s = sub_;
    change(s);
    return s;
  };
  struct Case {
    std::string name;
    Subscription sub;
    size_t payload;
    std::string want;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {"payload one byte over", sub_, kMaxPayload + 1, "webpush: содержимое не умещается в запись"},
      {"padded p256dh", with([](Subscription& s) { s.P256dh += "="; }), 1, "webpush: p256dh: "},
      {"padded auth", with([](Subscription& s) { s.Auth += "=="; }), 1, "webpush: auth: "},
      {"standard alphabet p256dh",
       with([](Subscription& s) {
         std::replace(s.P256dh.begin(), s.P256dh.end(), '-', '+');
         std::replace(s.P256dh.begin(), s.P256dh.end(), '_', '/');
         // A random key may contain neither '-' nor '_'; forcing the last character guarantees one
         // from the wrong alphabet.
         s.P256dh.back() = '+';
       }),
       1, "webpush: p256dh: "},
      {"standard alphabet auth", with([](Subscription& s) { s.Auth.back() = '/'; }), 1,
       "webpush: auth: "},
      {"plain http endpoint",
       with([](Subscription& s) { s.Endpoint = "http://" + s.Endpoint.substr(s.Endpoint.find("//") + 2); }),
       1, "webpush: адрес подписки "},
      {"endpoint without scheme",
       with([](Subscription& s) { s.Endpoint = s.Endpoint.substr(s.Endpoint.find("//") + 2); }), 1,
       "webpush: адрес подписки "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = send(std::string(c.payload, 'p'), c.sub, opts_);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err.text().rfind(c.want, 0), 0u) << out.err.text();
  }
  // Status 0 alone could also mean a failed connection; the receiver's own count proves that
  // nothing was sent.
  EXPECT_EQ(stand_->Requests(made_.id), 0);
}

TEST_F(SendTest, EveryPayloadUpToTheBoundOpensAndBodiesDiffer) {
  std::mt19937 rng(63);
  // The two full-size entries must stay at indexes 3 and 4, which are compared at the end. The
  // fixed seed repeats the same sizes and bytes on every run.
  std::vector<size_t> sizes = {0, 1, 4078, kMaxPayload, kMaxPayload};
  for (int i = 0; i < 8; ++i) sizes.push_back(rng() % (kMaxPayload + 1));
  std::vector<std::string> sent;
  for (size_t n : sizes) {
    std::string p(n, '\0');
    for (char& ch : p) ch = static_cast<char>(rng());
    Outcome out = send(p);
    VOX_ASSERT_OK(out.err);
    sent.push_back(p);
  }
  auto got = stand_->Messages(made_.id);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status, 201);
    EXPECT_EQ(got[i].plaintext, sent[i]);
  }
  // The same payload twice: fresh salt and sender key each time.
  const auto& a = got[3].body;
  const auto& b = got[4].body;
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
  // The sender's point starts at 16 + 4 + 1 = 21 and is 65 bytes long.
  EXPECT_NE(a.substr(21, 65), b.substr(21, 65));
}

TEST_F(SendTest, StandInNamesTheFailedCheck) {
  // A token signed by one key but naming another in "k=".
  Subscription wrongK = sub_;
  wrongK.VAPIDPublic = freshVAPID().pub;
  Outcome out = send("x", wrongK, opts_);
  EXPECT_EQ(out.status, 400);
  // Keys of another subscription: the body does not open.
  auto other = stand_->Subscribe();
  VOX_ASSERT_OK(other);
  Subscription wrongUA = sub_;
  // Only the point is swapped; endpoint and auth still belong to made_. The receiver's private key
  // then derives another shared secret and the record does not open.
  wrongUA.P256dh = other->p256dh;
  out = send("x", wrongUA, opts_);
  EXPECT_EQ(out.status, 400);
  auto got = stand_->Messages(made_.id);
  ASSERT_EQ(got.size(), 2u);
  auto failed = [](const pushstand::Received& r) {
    std::vector<std::string> names;
    for (const auto& c : r.checks) {
      if (!c.ok) names.push_back(c.name);
    }
    return names;
  };
  // Exactly one name each: a wrong "k=" leaves the body readable, and a wrong receiver key leaves
  // the token valid. Refused messages are recorded too, in the order sent.
  EXPECT_EQ(failed(got[0]), std::vector<std::string>{"vapid-signature"});
  EXPECT_EQ(failed(got[1]), std::vector<std::string>{"decrypt"});
}

}  // namespace
}  // namespace vox::webpush
