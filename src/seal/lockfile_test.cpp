/*
 * Tests the lock file from its bytes on disk to the envelopes inside it: saving and loading,
 * opening by password or by a client's device key, and the check value that tells the right seal
 * key from a foreign one. Tests that write files or new password envelopes use the fixture, which
 * supplies a temporary directory and a low iteration count; the others build their objects in
 * memory. Errors are compared by exact text or by prefix, so rewording a message in the code under
 * test fails here.
 */
#include "seal/lockfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"
#include "seal/seal_testing.h"

namespace vox::seal {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;

// The lowest count a password envelope may carry, so each derivation stays
// in the tens of milliseconds.
constexpr int64_t kTestIterations = 100000;

// GoogleTest builds a new fixture object for each test, so neither files nor the lowered iteration
// count carry over from one test to the next.
class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and tmpl
    // holds the real name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vox-seal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string readAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void writeAll(const std::string& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // Keys with different fill characters are different keys of valid length, which is how the tests
  // make a "foreign" key.
  static Key key(char fill) { return Key(std::string(kKeySize, fill)); }

  fs::path dir_;
  // As a member it is set before SetUp and restored after TearDown, so it covers the whole test
  // body.
  testing::ScopedWriteIterations fast_{kTestIterations};
};

// The default "w" is neither a sealed text nor a key, so these envelopes suit only tests that do
// not open them, such as those of the list and of the file format.
Envelope env(std::string kind, std::string client = "", std::string wrapped = "w") {
  Envelope e;
  e.Kind = std::move(kind);
  e.Client = std::move(client);
  e.Wrapped = std::move(wrapped);
  return e;
}

TEST_F(LockFileTest, SaveWritesGoldenBytesDurablyAndLoadReadsThemBack) {
  FileData d;
  d.V = 7;  // Save writes version 1 whatever memory holds.
  Envelope pw;
  pw.Kind = "password";
  pw.Salt = "c2FsdHNhbHRzYWx0c2FsdA==";
  pw.Iterations = 600000;
  pw.Hash = "SHA-256";
  pw.Wrapped = "sealed:1:AAAA";
  pw.Label = "пароль";
  Envelope cl;
  cl.Kind = "client";
  cl.Wrapped = "sealed:1:BBBB";
  cl.Label = "<phone> & co";
  cl.Client = "c1";
  cl.EPK = "BA==";
  // The device envelope sets only its kind and wrapped text, so the golden bytes also show that
  // empty fields and a zero iteration count are left out.
  d.Envelopes = {pw, cl, env("device", "", "sealed:1:CCCC")};
  d.Check = "sealed:1:DDDD";
  File f(d);

  // Neither "sub" nor "sub/dir" exists yet, so Save has to create both levels.
  const std::string p = path("sub/dir/seal.json");
  ASSERT_TRUE(f.Save(p).ok());

  const std::string golden =
      "{\n"
      "  \"v\": 1,\n"
      "  \"envelopes\": [\n"
      "    {\n"
      "      \"kind\": \"password\",\n"
      "      \"salt\": \"c2FsdHNhbHRzYWx0c2FsdA==\",\n"
      "      \"iterations\": 600000,\n"
      "      \"hash\": \"SHA-256\",\n"
      "      \"wrapped\": \"sealed:1:AAAA\",\n"
      "      \"label\": \"пароль\"\n"
      "    },\n"
      "    {\n"
      "      \"kind\": \"client\",\n"
      "      \"wrapped\": \"sealed:1:BBBB\",\n"
      "      \"label\": \"\\u003cphone\\u003e \\u0026 co\",\n"
      "      \"client\": \"c1\",\n"
      "      \"epk\": \"BA==\"\n"
      "    },\n"
      "    {\n"
      "      \"kind\": \"device\",\n"
      "      \"wrapped\": \"sealed:1:CCCC\"\n"
      "    }\n"
      "  ],\n"
      "  \"check\": \"sealed:1:DDDD\"\n"
      "}";
  EXPECT_EQ(readAll(p), golden);
  // Save corrects the version in memory as well: the 7 given above has become 1.
  EXPECT_EQ(f.Snapshot().V, 1);

  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path("sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the lock itself is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path("sub/dir")), fs::directory_iterator()), 1);

  auto loaded = Load(p);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_NE(*loaded, nullptr);
  FileData back = (*loaded)->Snapshot();
  d.V = 1;
  EXPECT_EQ(back.V, 1);
  EXPECT_EQ(back.Envelopes, d.Envelopes);
  EXPECT_EQ(back.Check, d.Check);

  // Saving again replaces the file in place.
  (*loaded)->RemoveClient("c1");
  ASSERT_TRUE((*loaded)->Save(p).ok());
  // The quoted word stood in the file twice, as a kind and as a field name, both in the removed
  // envelope. Finding neither shows that the old bytes are gone.
  EXPECT_EQ(readAll(p).find("\"client\""), std::string::npos);
}

TEST_F(LockFileTest, SaveRefusesLockWithoutEnvelopesAndKeepsOldFile) {
  const std::string p = path("seal.json");
  // The old content is not a lock at all, so even a partial write by the refused Save would show.
  writeAll(p, "old");
  File f(FileData{1, {}, "sealed:1:AAAA"});
  Error err = f.Save(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "seal: замок без конвертов не сохраняется");
  EXPECT_EQ(readAll(p), "old");

  // A parent that is a file cannot become the lock's directory.
  File g(FileData{1, {env("device")}, "sealed:1:AAAA"});
  // seal.json was written as a plain file above, so no directory "inner" can be made beneath it.
  err = g.Save(path("seal.json/inner/seal.json"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("seal: каталог замка: ")) << err.text();

  // A rename that fails comes back as the rename's own error, and leaves no
  // temporary file behind.
  fs::create_directories(path("busy/seal.json/inside"));
  // The target is a directory with something in it, which rename cannot replace with a file. The
  // earlier steps succeed and only the last one fails.
  err = g.Save(path("busy/seal.json"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("rename ")) << err.text();
  const auto* failed = As<AtomicWriteError>(err);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->step, AtomicWriteStep::kRename);
  // The one entry is the seal.json directory itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(path("busy")), fs::directory_iterator()), 1);
}

TEST_F(LockFileTest, LoadChecks) {
  auto missing = Load(path("none.json"));
  // A missing lock is a success holding a null pointer, so callers must test both the result and
  // the pointer.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, nullptr);

  // A path that exists but cannot be read as a file is an error, unlike a missing one.
  auto dir = Load(dir_.string());
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(dir.error().text().starts_with("seal: замок не прочитан: ")) << dir.error().text();

  struct Case {
    std::string text;
    std::string want;  // prefix of the error text
  };
  // The cases run from text that does not parse, through fields of the wrong type (a string
  // version, an object for the list, a fractional count), to well-formed locks that lack
  // something. A missing "v" is reported as version 0, and a missing list gives the same error as
  // an empty one.
  const Case cases[] = {
      {"", "seal: замок не разбирается: "},
      {"{\"v\": 1,", "seal: замок не разбирается: "},
      {"[]", "seal: замок не разбирается: "},
      {R"({"v": "1", "envelopes": [{"kind": "device", "wrapped": "w"}], "check": "c"})",
       "seal: замок не разбирается: "},
      {R"({"v": 1, "envelopes": {"kind": "device"}, "check": "c"})",
       "seal: замок не разбирается: "},
      {R"({"v": 1, "envelopes": [{"kind": "password", "iterations": 1.5}], "check": "c"})",
       "seal: замок не разбирается: "},
      {R"({"v": 2, "envelopes": [{"kind": "device", "wrapped": "w"}], "check": "c"})",
       "seal: версия замка 2, читается только 1"},
      {R"({"envelopes": [{"kind": "device", "wrapped": "w"}], "check": "c"})",
       "seal: версия замка 0, читается только 1"},
      {R"({"v": 1, "envelopes": [], "check": "c"})",
       "seal: в замке нет ни одного конверта — открыть его нечем"},
      {R"({"v": 1, "check": "c"})", "seal: в замке нет ни одного конверта — открыть его нечем"},
      {R"({"v": 1, "envelopes": [{"kind": "device", "wrapped": "w"}]})",
       "seal: в замке нет метки — проверить ключ нечем"},
  };
  for (const Case& c : cases) {
    writeAll(path("seal.json"), c.text);
    auto r = Load(path("seal.json"));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.text << " → " << r.error().text();
  }

  // Unknown keys are ignored and keys match without regard to case.
  writeAll(path("seal.json"),
           R"({"V": 1, "extra": [1], "Envelopes": [{"KIND": "device", "wrapped": "w"}], "check": "c"})");
  auto ok = Load(path("seal.json"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  ASSERT_NE(*ok, nullptr);
  EXPECT_EQ((*ok)->Kinds(), std::vector<std::string>{"device"});
}

// Follows one key through a password envelope and back, then checks the refusals: a wrong
// password, an empty one, and a file with no password envelope.
TEST_F(LockFileTest, PasswordSealAndUnseal) {
  const Key k = key('a');
  auto e = WrapWithPassword(k, "correct horse", "пароль");
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(e->Kind, "password");
  EXPECT_EQ(e->Hash, "SHA-256");
  EXPECT_EQ(e->Iterations, kTestIterations);
  EXPECT_EQ(Base64StdDecode(e->Salt)->size(), 16u);
  EXPECT_EQ(e->Label, "пароль");
  EXPECT_TRUE(IsSealed(e->Wrapped));

  // NewFile gets the key as well as the envelope because it also makes the check value, which
  // Verify and Unseal compare against.
  auto f = NewFile(k, *e);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_TRUE((*f)->Verify(k));
  EXPECT_TRUE((*f)->HasPassword());

  auto got = (*f)->Unseal("correct horse");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->bytes(), k.bytes());

  // The error joins the summary for the whole file with the reason the envelope itself gave, so
  // both parts are matched.
  auto wrong = (*f)->Unseal("wrong horse");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().text().starts_with(
      "seal: ни один конверт не открылся этим паролем: seal: значение не открылось"))
      << wrong.error().text();

  auto empty = WrapWithPassword(k, "", "x");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "seal: пустой пароль конверт не запирает");

  // The check value is borrowed from the good file, so the lack of a password envelope is the only
  // thing wrong here.
  File none(FileData{1, {env("device"), env("client", "c")}, (*f)->Snapshot().Check});
  auto no = none.Unseal("correct horse");
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error().text(), "seal: конвертов с паролем нет");
}

// Both envelopes open with the same password, so only the check value can tell their keys apart.
TEST_F(LockFileTest, UnsealRefusesKeyThatFailsTheCheckValue) {
  const Key right = key('r');
  const Key foreign = key('f');
  auto good = WrapWithPassword(right, "pw", "");
  auto bad = WrapWithPassword(foreign, "pw", "");
  ASSERT_TRUE(good.ok() && bad.ok());
  // Sealed by hand and given to File directly, since NewFile would make a check that matches its
  // key.
  const std::string check = *right.Seal("seal-check");

  // Only the foreign envelope: the password opens it, the check refuses it.
  File only_bad(FileData{1, {*bad}, check});
  auto r = only_bad.Unseal("pw");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "seal: ни один конверт не открылся этим паролем: seal: конверт с паролем дал чужой ключ");

  // A foreign envelope before the right one is passed over.
  File both(FileData{1, {*bad, *good}, check});
  auto k = both.Unseal("pw");
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(k->bytes(), right.bytes());
}

// The cases fix the order of the checks: kind, hash, iterations, salt. The first case is wrong in
// kind, hash and count and must name the kind; the second is wrong in hash and count and must name
// the hash. The hash name is compared with regard to case. The counts 99999 and 10000001 lie just
// outside the range, while 100000 and 10000000 are accepted and get as far as the bad salt.
TEST(Envelope, OpenWithPasswordChecksInOrder) {
  auto base = [] {
    Envelope e;
    e.Kind = "password";
    e.Hash = "SHA-256";
    e.Iterations = 100000;
    e.Salt = "!!";  // stops each accepted case before the slow derivation
    return e;
  };
  struct Case {
    std::string kind, hash;
    int64_t iterations;
    std::string want;
  };
  const std::string salt_err = "seal: соль конверта не разбирается: ";
  const Case cases[] = {
      {"client", "sha-256", 1, "seal: конверт вида \"client\" паролем не открывается"},
      {"password", "sha-256", 1, "seal: хеш конверта \"sha-256\" не поддержан"},
      {"password", "SHA-256", 99999,
       "seal: число итераций конверта 99999 вне допустимого (100000..10000000)"},
      {"password", "SHA-256", 10000001,
       "seal: число итераций конверта 10000001 вне допустимого (100000..10000000)"},
      {"password", "SHA-256", 100000, salt_err},
      {"password", "SHA-256", 10000000, salt_err},
  };
  for (const Case& c : cases) {
    Envelope e = base();
    e.Kind = c.kind;
    e.Hash = c.hash;
    e.Iterations = c.iterations;
    auto r = e.OpenWithPassword("pw");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
  }
}

// Both halves of a client's device key: the private key stays with the client, and spki_text is
// the public half in base64, the form WrapForClient takes.
struct Device {
  crypto::PrivateKey priv;
  std::string spki_text;
};

Device newDevice() {
  auto priv = crypto::PrivateKey::Generate();
  // A function that returns a value cannot use ASSERT, so these helpers use EXPECT.
  EXPECT_TRUE(priv.ok());
  return {*priv, Base64StdEncode(priv->Public().SPKI())};
}

// What the client does: ECDH of its device key with the envelope's "epk".
std::string clientSide(const Device& d, const Envelope& e) {
  auto point = Base64StdDecode(e.EPK);
  EXPECT_TRUE(point.ok());
  // An uncompressed P-256 point is one format byte and two 32-byte coordinates, 65 bytes in all.
  EXPECT_EQ(point->size(), 65u);
  auto eph = crypto::PublicKey::FromPoint(*point);
  EXPECT_TRUE(eph.ok());
  // The device's private key with the envelope's public point gives the same secret as the sealing
  // side got from the opposite halves, so the two sides reach the same wrapping key without
  // sending it.
  auto shared = d.priv.ECDH(*eph);
  EXPECT_TRUE(shared.ok());
  auto wrapping = clientWrapping(*shared);
  EXPECT_TRUE(wrapping.ok());
  return *wrapping;
}

TEST_F(LockFileTest, ClientSealAndUnseal) {
  const Key k = key('c');
  const Device dev = newDevice();
  auto e = WrapForClient(k, "client-1", dev.spki_text, "телефон");
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(e->Kind, "client");
  EXPECT_EQ(e->Client, "client-1");
  EXPECT_EQ(e->Label, "телефон");
  // These fields belong to password envelopes and must stay unset here, or they would appear in
  // the saved file.
  EXPECT_TRUE(e->Salt.empty() && e->Hash.empty() && e->Iterations == 0);

  auto pw = WrapWithPassword(k, "pw", "");
  ASSERT_TRUE(pw.ok());
  auto f = NewFile(k, *pw);
  ASSERT_TRUE(f.ok());
  (*f)->Add(*e);

  const std::string wrapping = clientSide(dev, *e);
  auto got = (*f)->UnsealForClient("client-1", wrapping);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->bytes(), k.bytes());

  struct Case {
    std::string client, wrapping, want;
  };
  // The first case has both an unknown client and a short key and must report the client, so the
  // lookup comes before the length check. A key of 32 wrong bytes passes both and fails only at
  // decryption.
  const Case cases[] = {
      {"nobody", std::string(31, 'x'), "seal: конверта этого клиента нет"},
      {"client-1", std::string(31, 'x'), "seal: ключ обёртки 31 байт, нужно 32"},
      {"client-1", std::string(32, 'x'), "seal: конверт клиента не открылся: seal: значение не открылось"},
  };
  for (const Case& c : cases) {
    auto r = (*f)->UnsealForClient(c.client, c.wrapping);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
  }

  // An envelope that wraps another key, or something that is not a key.
  const Device other = newDevice();
  // This envelope opens correctly with its own wrapping key, but the key inside is not the one the
  // file was made with, so the check value refuses it.
  auto foreign = WrapForClient(key('z'), "client-2", other.spki_text, "");
  ASSERT_TRUE(foreign.ok());
  (*f)->Add(*foreign);
  auto r = (*f)->UnsealForClient("client-2", clientSide(other, *foreign));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "seal: конверт клиента дал чужой ключ");

  Envelope shortkey = *foreign;
  shortkey.Client = "client-3";
  // The wrapping key serves as a Key to seal a 16-byte text. Decryption therefore succeeds, and
  // only the length of the result is wrong. The copied EPK still matches, so clientSide on the
  // foreign envelope gives the right wrapping key.
  shortkey.Wrapped = *Key(clientSide(other, *foreign)).Seal("sixteen bytes!!!");
  (*f)->Add(shortkey);
  r = (*f)->UnsealForClient("client-3", clientSide(other, *foreign));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "seal: конверт клиента не открылся: seal: в конверте 16 байт вместо ключа печати");
}

TEST(ClientEnvelope, DeviceKeyChecks) {
  const Key k(std::string(32, 'k'));
  const std::string p384 =
      "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEtiX2Zae1JEatH59hWt/y2NyZIWLUsBl/XLpAKNdMwtvJYsb9zEjS4Uvc"
      "ErVekkU1sVGwtD2uzXQPIQXJQNA6e+VlXgegi6Jhju+q6QKroM8tMXjkJiPg1jd9twYnLZ/P";
  const std::string ed25519 = "MCowBQYDK2VwAyEAdgMSJv9TXcqlFGm8hwtKEbHzv30ZIFe/7iNxWGodVbk=";
  struct Case {
    std::string client, key, want;
  };
  // Each case gets one step further than the one before: no client name, text that is not base64,
  // base64 that is not SPKI, a key that is not elliptic, and an elliptic key on another curve. The
  // first uses a good device key, so only the empty name can be the cause.
  const Case cases[] = {
      {"", newDevice().spki_text, "seal: конверт клиента без клиента"},
      {"c", "not base64!", "seal: ключ устройства не разбирается: "},
      {"c", Base64StdEncode("not der"), "seal: ключ устройства не SPKI: "},
      {"c", ed25519, "seal: ключ устройства не эллиптический"},
      {"c", p384, "seal: ключ устройства не на P-256"},
  };
  for (const Case& c : cases) {
    auto r = WrapForClient(k, c.client, c.key, "");
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
  }
}

TEST(File, EnvelopeListOperations) {
  File f(FileData{1,
                  {env("password", "", "p1"), env("client", "A", "a1"), env("client", "B", "b1"),
                   env("device", "", ""), env("device", "", "d2")},
                  "c"});
  // Each kind is listed once, in order of first appearance, so five envelopes give three kinds.
  EXPECT_EQ(f.Kinds(), (std::vector<std::string>{"password", "client", "device"}));
  // The first device envelope has an empty wrapped text and is passed over for the second.
  EXPECT_EQ(f.DeviceEnvelope(), "d2");
  EXPECT_TRUE(f.HasPassword());
  ASSERT_TRUE(f.ClientEnvelope("B").has_value());
  EXPECT_EQ(f.ClientEnvelope("B")->Wrapped, "b1");
  // The password and device envelopes have an empty client too, so an empty name must not match
  // them.
  EXPECT_FALSE(f.ClientEnvelope("").has_value());

  f.Add(env("password", "", "p2"));
  f.Add(env("client", "A", "a2"));
  // Takes a new snapshot at each call, so it shows the list as it stands after the latest change.
  auto wrapped = [&] {
    std::vector<std::string> out;
    for (const Envelope& e : f.Snapshot().Envelopes) out.push_back(e.Wrapped);
    return out;
  };
  // A new password envelope replaces the old one and a client envelope replaces only that
  // client's; both go to the end. So p1 and a1 are gone, b1 and the device envelopes keep their
  // order, and p2 and a2 follow.
  EXPECT_EQ(wrapped(), (std::vector<std::string>{"b1", "", "d2", "p2", "a2"}));

  f.RemoveClient("B");
  // Removing an unknown client changes nothing and is no error.
  f.RemoveClient("nobody");
  EXPECT_EQ(wrapped(), (std::vector<std::string>{"", "d2", "p2", "a2"}));
  f.RemoveClient("A");
  // The password now comes after the device because Add moved it to the end.
  EXPECT_EQ(f.Kinds(), (std::vector<std::string>{"device", "password"}));

  File bare(FileData{1, {env("client", "A")}, "c"});
  EXPECT_FALSE(bare.HasPassword());
  EXPECT_FALSE(bare.DeviceEnvelope().has_value());
}

TEST(File, CheckValueAndClientsSealedMark) {
  const Key k(std::string(32, 'k'));
  const Key other(std::string(32, 'o'));
  auto f = NewFile(k, env("device"));
  ASSERT_TRUE(f.ok());
  File& file = **f;
  EXPECT_TRUE(file.Verify(k));
  EXPECT_FALSE(file.Verify(other));
  // A key of the wrong length gives a plain false, not an error.
  EXPECT_FALSE(file.Verify(Key("short")));
  EXPECT_FALSE(file.ClientsSealed(k));

  // Marking has to open the current check first, so a foreign key cannot set the mark.
  Error err = file.MarkClientsSealed(other);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "seal: метка замка не открывается этим ключом");

  // An Error is true when it holds a failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(file.MarkClientsSealed(k));
  const std::string marked = file.Snapshot().Check;
  EXPECT_EQ(*k.Open(marked), R"({"phrase":"seal-check","clientsSealed":true})");
  EXPECT_TRUE(file.Verify(k));
  EXPECT_TRUE(file.ClientsSealed(k));
  EXPECT_FALSE(file.ClientsSealed(other));
  ASSERT_FALSE(file.MarkClientsSealed(k));
  // Sealing draws a fresh nonce, so an unchanged text proves that the second call did not seal the
  // check again.
  EXPECT_EQ(file.Snapshot().Check, marked);

  // Check bodies that do not carry the phrase, or a check that is not sealed.
  for (const std::string& body :
       {std::string("seal-check "), std::string(R"({"phrase":"other"})"),
        std::string(R"({"phrase":"seal-check","clientsSealed":"yes"})"), std::string("[]")}) {
    // Each body is sealed under the right key, so the refusal comes from its content: a trailing
    // space after the phrase, another phrase, a mark of the wrong type, or JSON that is not an
    // object.
    File g(FileData{1, {env("device")}, *k.Seal(body)});
    EXPECT_FALSE(g.Verify(k)) << body;
  }
  // Key::Open returns unsealed text as it is, so Verify must itself insist on a sealed check;
  // otherwise anyone could write one without the key.
  File g(FileData{1, {env("device")}, R"({"phrase":"seal-check"})"});
  EXPECT_FALSE(g.Verify(k));
  // A body without the mark still verifies, and the missing mark counts as false.
  File h(FileData{1, {env("device")}, *k.Seal(R"({"phrase":"seal-check"})")});
  EXPECT_TRUE(h.Verify(k));
  EXPECT_FALSE(h.ClientsSealed(k));
}

}  // namespace
}  // namespace vox::seal
