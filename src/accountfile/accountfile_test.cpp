/*
 * Builds account files from fixed inputs and checks their text, their opening and their refusals.
 * counting() fixes the random bytes, the clock and the iteration count, and sample() supplies the
 * content. The golden test seals the same plaintexts directly with the crypto primitives and
 * compares the whole JSON; the other tests pass a built file through Unpack and the Open methods,
 * or feed altered and malformed input and compare error texts. Expected salts and nonces follow
 * the order in which the build draws its bytes, so a change of that order breaks the golden test.
 */
#include "accountfile/accountfile.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/test_ok.h"
#include "crypto/primitives.h"

namespace vox::accountfile {
namespace VOX_FILE_LOCAL {

// Non-ASCII letters and a trailing blank make any trimming or re-encoding of the password before
// derivation change the key and fail the tests.
constexpr std::string_view kPass = "пароль верный ";  // the blank is part of it
// The lowest count a reader accepts: every derivation here costs a sixth
// of a real one.
constexpr int64_t kFast = kMinIterations;

// Draw n fills n-th byte values: 0x01 for the first draw, 0x02 for the next.
buildSeams counting() {
  // The counter is shared through the pointer, so copies of the std::function continue one
  // sequence and it outlives this call. A new call of counting() starts again from 1.
  auto n = std::make_shared<int>(0);
  buildSeams s;
  s.random = [n](size_t size) -> Result<std::string> {
    return std::string(size, static_cast<char>(++*n));
  };
  // The instant 2024-05-01T09:30:00.250Z, which the tests expect as the file's time.
  s.nowMS = [] { return int64_t{1714555800250}; };
  s.iterations = kFast;
  return s;
}

// The key fields hold short markers, since the text is sealed as given. The chat leaves ContentKey
// empty, which is still written, and ChatName empty, which is omitted, so the golden text covers
// both rules.
Parts sample() {
  Parts p;
  p.DID = "did:vox:avatar-A";
  p.Name = "Анна";
  p.ColdPublic = "COLDPUB";
  p.ColdPrivate = "COLDPRIV";
  p.HotPublic = "HOTPUB";
  p.HotPrivate = "HOTPRIV";
  p.CreatedAt = "2023-01-02T03:04:05.006Z";
  ChatKey c;
  c.ChatID = "pool:chat";
  c.MetaKey = R"({"k":1})";
  c.IsSystem = true;
  c.Membership.push_back({"J", "{}"});
  p.Chats.push_back(c);
  Pool pool;
  pool.ID = "pool";
  pool.Slug = "pool";
  pool.ServerURL = "wss://r";
  pool.PoolKey = "pk";
  p.Pools.push_back(pool);
  // ServerURL and CreatedAt stay empty, so the sealed vault record has three of its five keys.
  p.Vault = VaultPoolKeys{"VPUB", "VPRIV", "", "vlt", ""};
  return p;
}

// The record an independent sealing gives: base64 of nonce and ciphertext.
std::string record(std::string_view key, char nonceByte, std::string_view plain) {
  // The 12-byte nonce stands in front of the ciphertext, so a record carries all that its opening
  // needs besides the key.
  const std::string nonce(12, nonceByte);
  return Base64StdEncode(nonce + crypto::SealAESGCM(key, nonce, plain).value());
}

// Derives at kFast because counting() builds at that count; a key from any other count would give
// different ciphertext.
std::string keyOf(char saltByte) {
  return crypto::PBKDF2SHA256(kPass, std::string(16, saltByte), kFast, 32).value();
}

std::string saltOf(char saltByte) { return Base64StdEncode(std::string(16, saltByte)); }

// A function that returns a value cannot use the fatal ASSERT macros, so failures are recorded
// with EXPECT and the built file's error text.
File unpacked(const Result<std::string>& built) {
  EXPECT_TRUE(built.ok()) << built.error().text();
  auto f = Unpack(built.value());
  EXPECT_TRUE(f.ok()) << f.error().text();
  return f.value();
}

TEST(AccountFile, GoldenFileKeepsKeyOrderOmissionsAndKdf) {
  auto built = TEST_BuildWith(kPass, sample(), counting());
  VOX_ASSERT_OK(built);
  const std::string json = Base64StdDecode(*built).value();
  // Draws: identity salt 1, nonces 2 and 3; chats 4/5, pools 6/7, vault 8/9.
  const std::string id = keyOf(1);
  // Both private keys are sealed under one derived key and therefore need different nonces, 2 and
  // 3, because GCM breaks when a nonce repeats under a key. The chat's metaKey is itself JSON
  // text, so its quotes are escaped once within the sealed list.
  const std::string want =
      R"({"v":2,"exportedAt":"2024-05-01T09:30:00.250Z","avatars":[{"did":"did:vox:avatar-A",)"
      R"("name":"Анна","isDefault":true,"coldKey":{"publicKey":"COLDPUB","encryptedPrivateKey":")" +
      record(id, 2, "COLDPRIV") +
      R"("},"hotKey":{"publicKey":"HOTPUB","encryptedPrivateKey":")" + record(id, 3, "HOTPRIV") +
      R"("},"salt":")" + saltOf(1) +
      R"(","originalCreatedAt":"2023-01-02T03:04:05.006Z"}],"chatKeys":{"entries":")" +
      record(keyOf(4), 5,
             R"([{"chatId":"pool:chat","metaKey":"{\"k\":1}","contentKey":"","isSystem":true,)"
             R"("membership":[{"t":"J","env":"{}"}]}])") +
      R"(","salt":")" + saltOf(4) + R"("},"pools":{"entries":")" +
      record(keyOf(6), 7,
             R"([{"id":"pool","slug":"pool","serverUrl":"wss://r","poolKey":"pk"}])") +
      R"(","salt":")" + saltOf(6) + R"("},"vaultPool":{"keyPair":")" +
      record(keyOf(8), 9, R"({"publicKey":"VPUB","privateKey":"VPRIV","slug":"vlt"})") +
      R"(","salt":")" + saltOf(8) + R"("},"kdf":{"iterations":100000,"hash":"SHA-256"}})";
  // Compared as text and not as parsed JSON, so that key order and omitted keys count.
  EXPECT_EQ(json, want);
}

TEST(AccountFile, BuiltFileOpensEveryPart) {
  Parts p = sample();
  p.Language = "ru";
  p.Image = "/9j/";
  // Without a creation time the build takes the clock's, so OriginalCreatedAt below equals the
  // time of the file.
  p.CreatedAt.clear();
  File f = unpacked(TEST_BuildWith(kPass, p, counting()));
  ASSERT_EQ(f.Avatars.size(), 1u);
  EXPECT_EQ(f.Avatars[0].OriginalCreatedAt, "2024-05-01T09:30:00.250Z");
  auto a = f.OpenAvatar(0, kPass);
  VOX_ASSERT_OK(a);
  EXPECT_EQ(a->DID, "did:vox:avatar-A");
  EXPECT_EQ(a->Language, "ru");
  EXPECT_EQ(a->Image, "/9j/");
  EXPECT_EQ(a->ColdPrivatePK8, "COLDPRIV");
  EXPECT_EQ(a->HotPrivatePK8, "HOTPRIV");
  EXPECT_EQ(a->HotPublicSPKI, "HOTPUB");
  auto chats = f.OpenChatKeys(kPass);
  VOX_ASSERT_OK(chats);
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_TRUE((*chats)[0].IsSystem);
  EXPECT_EQ((*chats)[0].Membership[0].T, "J");
  auto pools = f.OpenPools(kPass);
  VOX_ASSERT_OK(pools);
  ASSERT_EQ(pools->size(), 1u);
  EXPECT_EQ((*pools)[0].PoolKey, "pk");
  auto vault = f.OpenVaultPool(kPass);
  VOX_ASSERT_OK(vault);
  ASSERT_TRUE(vault->has_value());
  EXPECT_EQ((*vault)->PrivateKey, "VPRIV");

  // The password is taken as given: trimmed, it is another password.
  auto wrong = f.OpenAvatar(0, "пароль верный");
  ASSERT_FALSE(wrong.ok());
  // Only the beginning is compared; the underlying cause follows the colon.
  EXPECT_TRUE(
      wrong.error().text().starts_with("accountfile: ключи учётки не открылись этим паролем: "))
      << wrong.error().text();
  EXPECT_TRUE(
      f.OpenPools("x").error().text().starts_with("accountfile: пулы не открылись этим паролем: "));
}

TEST(AccountFile, AbsentPartsOpenEmptyAndABadLanguageIsDropped) {
  Parts p;
  p.DID = "did:vox:avatar-B";
  p.ColdPrivate = "c";
  p.HotPrivate = "h";
  // A word, not a language tag: the build still succeeds, and the opened identity has an empty
  // Language instead of an error.
  p.Language = "Russian";
  File f = unpacked(TEST_BuildWith(kPass, p, counting()));
  // Empty chat and pool lists leave their parts out of the file; no empty list is sealed.
  EXPECT_FALSE(f.ChatKeys || f.Pools || f.VaultPool);
  auto a = f.OpenAvatar(0, kPass);
  VOX_ASSERT_OK(a);
  EXPECT_EQ(a->Language, "");
  EXPECT_TRUE(f.OpenChatKeys(kPass).value().empty());
  EXPECT_TRUE(f.OpenPools(kPass).value().empty());
  EXPECT_FALSE(f.OpenVaultPool(kPass).value().has_value());
  // The build writes a single identity, so index 1 is the first past the end.
  EXPECT_EQ(f.OpenAvatar(1, kPass).error().text(), "accountfile: учётки 1 в файле нет");
}

TEST(AccountFile, AFileWithoutKdfTriesTheLegacyCountAfterTheCurrentOne) {
  auto built = TEST_BuildWith(kPass, sample(), counting());
  VOX_ASSERT_OK(built);
  json::Value doc = json::Parse(Base64StdDecode(*built).value()).value();
  ASSERT_TRUE(doc.Erase("kdf"));
  // Raw JSON with white space around it reads like the base64 form.
  File f = Unpack("\n  " + json::Marshal(doc).value() + " \r\n").value();
  EXPECT_FALSE(f.Kdf);
  // The file was sealed at 100000, so the key derived at 600000 fails and the opening below
  // succeeds through the second candidate.
  EXPECT_EQ(iterationCandidates(f).value(), (std::vector<int64_t>{600000, 100000}));
  auto a = f.OpenAvatar(0, kPass);
  VOX_ASSERT_OK(a);
  EXPECT_EQ(a->ColdPrivatePK8, "COLDPRIV");
}

TEST(AccountFile, KdfIsCheckedBeforeAnyDerivation) {
  // Both bounds are inclusive: 100000 and 10000000 pass, 99999 and 10000001 do not. The hash name
  // is compared exactly, so "sha-256" is refused although JSON keys are matched without regard to
  // case.
  struct Case {
    std::string hash;
    int64_t iterations;
    std::string err;  // empty: accepted
  } cases[] = {
      {"SHA-256", 100000, ""},
      {"SHA-256", 10000000, ""},
      {"SHA-256", 99999, "accountfile: число итераций 99999 вне допустимого (100000..10000000)"},
      {"SHA-256", 10000001,
       "accountfile: число итераций 10000001 вне допустимого (100000..10000000)"},
      {"SHA-1", 600000, R"(accountfile: хеш вывода ключа "SHA-1", читается только "SHA-256")"},
      {"sha-256", 600000,
       R"(accountfile: хеш вывода ключа "sha-256", читается только "SHA-256")"},
  };
  File f = unpacked(TEST_BuildWith(kPass, sample(), counting()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash + " " + std::to_string(c.iterations));
    f.Kdf = KDF{c.iterations, c.hash};
    auto got = iterationCandidates(f);
    if (c.err.empty()) {
      // Accepted counts are not used for opening: the parts were sealed at kFast, and 10000000
      // rounds would cost a hundred times as much.
      EXPECT_EQ(got.value(), std::vector<int64_t>{c.iterations});
      continue;
    }
    EXPECT_EQ(got.error().text(), c.err);
    // Opening refuses with the same error, at no cost.
    EXPECT_EQ(f.OpenAvatar(0, kPass).error().text(), c.err);
    EXPECT_EQ(f.OpenChatKeys(kPass).error().text(), c.err);
  }
}

TEST(AccountFile, UnpackAndDecryptRefuseWithTheirTexts) {
  const std::string key(32, 'k');
  // The calls run while the table is built; the loop only compares. A record of 12 bytes is a
  // nonce with nothing behind it. One of 40 bytes has room for the nonce, the 16-byte tag and 12
  // bytes of text, so it passes the length check and fails at authentication.
  struct Case {
    std::string name;
    Error got;
    std::string want;  // the text, or its beginning when it ends with ": "
  } cases[] = {
      {"empty", Unpack(" \n").error(), "accountfile: файл копии пуст"},
      {"version 3", Unpack(R"({"v":3,"avatars":[{}]})").error(),
       "accountfile: версия файла 3, читается только 2"},
      {"no avatar", Unpack(R"({"v":2,"avatars":[]})").error(),
       "accountfile: в файле нет ни одной учётки"},
      {"not base64", Unpack("@@@").error(),
       "accountfile: файл копии не разбирается как base64: "},
      {"not JSON", Unpack(Base64StdEncode("[1")).error(),
       "accountfile: файл копии не разбирается как JSON: "},
      {"wrong type", Unpack(R"({"v":"2","avatars":[{}]})").error(),
       "accountfile: файл копии не разбирается как JSON: "},
      {"12 bytes", Decrypt(Base64StdEncode(std::string(12, 'n')), key).error(),
       "accountfile: запись короче собственного IV"},
      {"record not base64", Decrypt("%%%", key).error(),
       "accountfile: запись не разбирается как base64: "},
      {"wrong key", Decrypt(Base64StdEncode(std::string(40, 'n')), key).error(),
       "accountfile: запись не открылась этим паролем: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(c.got.text().starts_with(c.want)) << c.got.text();
    } else {
      EXPECT_EQ(c.got.text(), c.want);
    }
  }
  // Keys are matched without regard to case; unknown keys are ignored.
  auto f = Unpack(R"({"V":2,"Avatars":[{"DID":"d","extra":1}],"more":{}})");
  VOX_ASSERT_OK(f);
  EXPECT_EQ(f->Avatars[0].DID, "d");
}

TEST(AccountFile, BuildRefusals) {
  Parts p = sample();
  // The parts are still complete here, so the refusal can come only from the empty password.
  EXPECT_EQ(Build("", p).error().text(), "accountfile: копия без пароля не делается");
  p.DID.clear();
  EXPECT_EQ(Build(kPass, p).error().text(), "accountfile: в копии нет личности");
  buildSeams s = counting();
  // A failing random source must end the build with its cause, since no salt or nonce can be made
  // without it.
  s.random = [](size_t) -> Result<std::string> { return Error::New("нет энтропии"); };
  EXPECT_EQ(TEST_BuildWith(kPass, sample(), s).error().text(),
            "accountfile: случайные байты: нет энтропии");
}

TEST(AccountFile, MillisecondTimeText) {
  // The value 1 checks that the fraction is padded to three digits, and 951782400000 falls on the
  // leap day of a century year.
  struct Case {
    int64_t ms;
    std::string text;
  } cases[] = {
      {1714555800250, "2024-05-01T09:30:00.250Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {0, ""},
      {-5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(ISOMs(c.ms), c.text);
    // Zero and negative times share the empty text, so only positive ones can make the round trip.
    if (c.ms > 0) {
      EXPECT_EQ(ParseISOMs(c.text), c.ms);
    }
  }
  // 12:30 at +03:00 is 09:30 UTC, and .2509999 is cut to 250, not rounded to 251.
  struct Parse {
    std::string text;
    int64_t ms;
  } parses[] = {
      {"2024-05-01T09:30:00Z", 1714555800000},
      {"2024-05-01T12:30:00.2509999+03:00", 1714555800250},  // below a ms dropped
      {"2024-05-01T09:30:00", 0},                             // no zone
      {"", 0},
      {"вчера", 0},
  };
  for (const Parse& c : parses) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseISOMs(c.text), c.ms);
  }
}

}  // namespace
}  // namespace vox::accountfile
