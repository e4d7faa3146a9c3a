/*
 * Checks the node key's life on disk and the parsing of key texts. Each loading test works in its
 * own temporary directory and goes through loadNodeKey, so making, storing and rereading are
 * tested together. The refusal tests compare error texts, which pins the stage at which bad input
 * is stopped.
 */
#include "rerave/node_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/test_ok.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

using sqlitestore::testing::TempDir;

// Masks off the file type bits that st_mode also carries: a regular file's 0100600 becomes 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The directory is nested and not there yet, so the first load must create the parents as well as
// the key. The second load must return the same PKCS#8 bytes, which shows that it read the file
// and did not generate again.
TEST(NodeKey, MadeOnFirstStartAndLoadedUnchangedAfter) {
  TempDir tmp;
  const std::string dir = tmp.File("data/node");
  auto first = loadNodeKey(dir);
  VOX_ASSERT_OK(first);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/node.key"), 0600u);
  auto text = ReadFile(dir + "/node.key");
  VOX_ASSERT_OK(text);
  EXPECT_EQ(*text, Base64StdEncode(first->PKCS8()));

  auto second = loadNodeKey(dir);
  VOX_ASSERT_OK(second);
  EXPECT_EQ(second->PKCS8(), first->PKCS8());
  EXPECT_EQ(publicSPKI(*second), Base64StdEncode(first->Public().SPKI()));
  // Only the key file and the directory: no temporary sibling stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
}

// Made with a tool outside this code base.
constexpr const char* kRSAKey =
    "MIIBDaKHNNUCFcoriavO4q9ELSQHCKNOSWEevtZ0BvBLOtGGyE8xaUsqef4FolODdPtSKruQw4rex6rJjF/RksZltcp/"
    "QpuZbuvtS1+r0Hf1AfssvvsDWU+8uwTsNfJgFaWo9QIDAQABAkAHhjL4N2Tv9iTLE26ry3DHinTZd25jw3ew+ggg/"
    "WZAjMY8U29tIc8wZXn1yIuMwJbusT3VZzn4Ga0TwSmOFXGBAiEA6l7FCsHKsBE/O8e3eJjlCGMCQREgdbWQ1LyT/"
    "15LH+UCIQDFAmToI46TWkZrm+ZgkqXPB97dwCBav3J7t7UmK74z0QIhAKUElTg9uri9bAhrVoNTI/"
    "ADxlKJ/JDkhlVDcfEcM0kBAiEAo1K/yr8nhLszZCSDkY4hjYet2FJdwD20sCH1OGbNMPECIQCgwF/"
    "aeDoJ2ZA8u4C27LtgSAmf4t66P7M76eo8cstP5g==";
constexpr const char* kP384Key =
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDDlybcP7uIIOro2T9lJW36psam3VA4waHr5PIZBinM2Yy9XdQ"
    "6h2aYqZ9xqcVay3KShZANiAATl+zfiH5uCedIiTH4dTfqZ5vS6JYibuGpQERFrQzyuE2x/"
    "JFqtUDPIWtYLpXYyLnMbHaO50tLsQrZ+z6oXdUvRTEoFy7L8t4IcviUjzxONEF05L78RFf7aAQ3PzibxsFU=";

// Each bad file must fail at its own stage: the RSA and P-384 keys at the key kind, "*not base64*"
// at decoding, and the encoded "junk" at PKCS#8.
TEST(NodeKey, RefusesWhatIsNotAP256KeyAndLeavesTheFile) {
  struct Case {
    const char* name;
    std::string content;
    const char* want;  // whole text, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"RSA", kRSAKey, "rerave: ключ узла не ECDSA P-256"},
      {"P-384", kP384Key, "rerave: ключ узла не ECDSA P-256"},
      {"not base64", "*not base64*", "rerave: ключ узла не разбирается: "},
      {"not PKCS#8", Base64StdEncode("junk"), "rerave: ключ узла не PKCS8: "},
      {"empty", "", "rerave: ключ узла не PKCS8: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    VOX_ASSERT_OK(WriteFileAtomic(tmp.File("node.key"), c.content));
    auto key = loadNodeKey(tmp.path());
    ASSERT_FALSE(key.ok());
    const std::string want = c.want;
    // A text ending in ": " is followed by a wrapped cause whose wording is not fixed here, so
    // only the prefix is compared. The others must match whole.
    if (want.ends_with(": ")) {
      EXPECT_EQ(key.error().text().rfind(want, 0), 0u) << key.error().text();
    } else {
      EXPECT_EQ(key.error().text(), want);
    }
    // A refused file must keep its content: loadNodeKey may make a key only when none exists.
    EXPECT_EQ(ReadFile(tmp.File("node.key")).value(), c.content);
  }
}

// A directory in place of the key file exists but cannot be read as a file. The load must report
// that instead of taking it for a missing key and making a new one.
TEST(NodeKey, UnreadableFileIsAnError) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.File("node.key"));
  auto key = loadNodeKey(tmp.path());
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text().rfind("rerave: ключ узла не прочитан: ", 0), 0u)
      << key.error().text();
}

// SHA-256 of "abc" begins with the bytes ba 78 16 bf 8f 01 cf ea, and those eight bytes give the
// 16 digits.
TEST(ClientID, FirstEightBytesOfTheTextsDigest) {
  EXPECT_EQ(clientID("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(clientID(""), "e3b0c44298fc1c14");
}

// The same three failure stages as for the node key, here for public keys, with one good key to
// show that the parser does not refuse everything.
TEST(ParseECDSAKey, NamesWhatIsWrong) {
  auto p256 = crypto::PrivateKey::Generate();
  VOX_ASSERT_OK(p256);
  const std::string good = Base64StdEncode(p256->Public().SPKI());
  // An RSA public key in SubjectPublicKeyInfo form.
  auto rsa = HexDecode(
      "305c300d06092a864886f70d0101010500034b003048024100b45d1ec05c9ebeee47a6e1438858124"
      "1d915876c6aab5707b83fc69a74696dd7ff429b996eebed4b5fabd077f501fb2cbefb03594fbcbb04ec"
      "35f26015a5a8f50203010001");
  VOX_ASSERT_OK(rsa);
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"good", good, ""},
      {"not base64", "!!", "ключ не разбирается: "},
      {"not SPKI", Base64StdEncode("junk"), "ключ не SPKI: "},
      {"RSA", Base64StdEncode(*rsa), "ключ не ECDSA P-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parseECDSAKey(c.text);
    // An empty want marks the case that must parse. It has to be handled first, since an empty
    // prefix would match any error text.
    if (std::string_view(c.want).empty()) {
      VOX_EXPECT_OK(key);
      continue;
    }
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().text().rfind(c.want, 0), 0u) << key.error().text();
  }
}

}  // namespace
}  // namespace vox::rerave
