/*
 * Exercises who is let into the node and who is put out: grants, device enrolment, revocation, the
 * wipe and registration on an orphan lock, and also the sealed identity file. The fixture supplies
 * a data directory, a hand-driven clock and servers opened on that directory, so a test can
 * prepare seal.json before a server starts or reopen one to see what was stored. Outcomes are read
 * from the returned refusal, the files on disk and what watchers or connections were told. A wrong
 * password is refused with a 5-second wait, which is why the clock is advanced before the right
 * one is tried.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "rerave/node_key.h"
#include "rerave/server.h"
#include "rerave/testing_server.h"
#include "rerave/wipe_list.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fakeConn;
using testing::kPassword;
using testing::kWrongPassword;
using testing::NewClientKeyText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using ClientsTest = testing::ServerTest;

// Leaves the second field empty. Refusals that carry a wait, such as bad_password with 5s, are
// written out in full where they are expected.
std::optional<refusal> code(std::string c) { return refusal{std::move(c), {}}; }

// A lock of an older layout: one device envelope and no password.
void writeOrphanLock(const std::string& path, const seal::Key& key) {
  // The wrapped text is not a real envelope, so tests open this lock with the raw key they passed
  // in. The text itself comes back later as legacyDevice.
  seal::Envelope env;
  env.Kind = "device";
  env.Wrapped = "старый";
  auto file = seal::NewFile(key, env);
  VOX_ASSERT_OK(file);
  VOX_ASSERT_OK((*file)->Save(path));
}

// Directory order is unspecified, so a listing of several names has to be compared without regard
// to order.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A P-384 public key text: a valid SubjectPublicKeyInfo of another curve.
std::string p384KeyText() {
  return "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEpDuMEW3pjEd0zzHXRflQWGFiEvxa/DO8nXj8TybA+YdmDAtke8Ot"
         "pjeUYd6U+s0spAvjwByHN59U2dzMV99MiWCq3boh6LqFXs92fuqWORcJLnaC4jHm32/jMJHqTXq+";
}

TEST_F(ClientsTest, Grant) {
  // Initialising with a device key gives a first client whose device flag is already set, which
  // the re-grant below needs.
  auto s = initialised(Base64StdEncode(crypto::PrivateKey::Generate()->Public().SPKI()));
  ASSERT_TRUE(s);
  const rerave::Client first = s->clients().list().front();
  ASSERT_TRUE(first.Device);
  int notified = 0;
  auto off = s->live().watchAccess([&] { ++notified; });
  const std::string key = NewClientKeyText();
  EXPECT_EQ(s->GrantClient(kPassword, "", "имя").second, code("bad_request"));
  EXPECT_EQ(s->GrantClient(kPassword, "не ключ", "").second, code("bad_request"));
  // A non-empty text that is not a key passes GrantClient's own check and fails only in
  // registration, hence internal and not bad_request. None of the three refusals notifies the
  // watchers.
  EXPECT_EQ(s->GrantClient(kPassword, "не ключ", "имя").second, code("internal"));
  EXPECT_EQ(notified, 0);
  auto [id, refused] = s->GrantClient(kPassword, key, "телефон");
  ASSERT_EQ(refused, std::nullopt);
  EXPECT_EQ(id, clientID(key));
  EXPECT_EQ(notified, 1);

  // A known client keeps its device flag and creation time; its name moves.
  clock.Advance(1s);
  // The clock has moved on by a second, so a creation time written anew would differ from the
  // first one.
  ASSERT_EQ(s->GrantClient(kPassword, first.Key, "новое имя").second, std::nullopt);
  auto again = s->clients().get(first.ID);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Device);
  EXPECT_EQ(again->CreatedAt, first.CreatedAt);
  EXPECT_EQ(again->Name, "новое имя");
  // The watcher writes to notified, which is destroyed before the server, so it is taken off
  // first.
  off();
}

TEST_F(ClientsTest, EnrollDevice) {
  auto s = initialised();
  ASSERT_TRUE(s);
  const rerave::Client c = s->clients().list().front();
  EXPECT_EQ(s->EnrollDevice("", "x"), code("bad_request"));
  // The device key is valid here, so the refusal can only come from the unknown id.
  EXPECT_EQ(s->EnrollDevice("0000000000000000", NewClientKeyText()), code("unknown_client"));
  const std::string before = *ReadFile(dir.file("seal.json"));
  // The key is well formed but of another curve, so wrapping fails before the lock is saved and
  // seal.json stays the same byte for byte.
  EXPECT_EQ(s->EnrollDevice(c.ID, p384KeyText()), code("bad_request"));
  EXPECT_EQ(*ReadFile(dir.file("seal.json")), before);

  ASSERT_EQ(s->EnrollDevice(c.ID, NewClientKeyText()), std::nullopt);
  EXPECT_TRUE(s->clients().get(c.ID)->Device);
  EXPECT_TRUE(seal::Load(dir.file("seal.json")).value()->ClientEnvelope(c.ID));

  ASSERT_EQ(s->SealNow(kPassword), std::nullopt);
  // Sealing drops the key from memory, and EnrollDevice then answers with the state's name.
  EXPECT_EQ(s->EnrollDevice(c.ID, NewClientKeyText()), code("sealed"));
}

TEST_F(ClientsTest, RevokeClosesTheClientsConnections) {
  const std::string device = Base64StdEncode(crypto::PrivateKey::Generate()->Public().SPKI());
  auto s = initialised(device);
  ASSERT_TRUE(s);
  const rerave::Client c = s->clients().list().front();
  auto own = std::make_shared<fakeConn>(c.ID);
  auto other = std::make_shared<fakeConn>("другой");
  s->live().track(own);
  s->live().track(other);

  // Both the password and the id are wrong; the password refusal wins, so the answer says nothing
  // about whether the client exists.
  EXPECT_EQ(s->RevokeClient(kWrongPassword, "нет такого"), (refusal{"bad_password", 5s}));
  clock.Advance(5s);
  EXPECT_EQ(s->RevokeClient(kPassword, "нет такого"), code("bad_request"));
  ASSERT_EQ(s->RevokeClient(kPassword, c.ID), std::nullopt);
  EXPECT_FALSE(s->clients().get(c.ID));
  EXPECT_FALSE(seal::Load(dir.file("seal.json")).value()->ClientEnvelope(c.ID));
  EXPECT_THAT(own->seen(), ElementsAre("close"));
  // Only connections whose client id equals the revoked one are closed, and the access
  // notification leaves no trace on the other.
  EXPECT_THAT(other->seen(), IsEmpty());
}

// Every name of the node's own, plus what must survive: a foreign file, a
// foreign link and a node entry that is a link leading out of the directory.
TEST_F(ClientsTest, WipeRemovesOnlyTheNodesOwnEntries) {
  auto s = initialised();
  ASSERT_TRUE(s);
  // Wipe calls the hook after its removal pass, so this file belongs in the final listing.
  s->AfterWipe = [this] { VOX_ASSERT_OK(WriteFileAtomic(dir.file("site-config.json"), "{}")); };
  const std::string outside = dir.root() + "/outside";
  fs::create_directories(outside);
  VOX_ASSERT_OK(WriteFileAtomic(outside + "/keep.txt", "мой файл"));
  for (std::string_view name : kNodeEntries) {
    // Entries the server has already made keep their content; the rest get a dummy file, so each
    // name in the table is present before the wipe.
    if (!fs::exists(dir.file(name))) {
      VOX_ASSERT_OK(WriteFileAtomic(dir.file(name), "x"));
    }
    // One temporary name per entry exercises the suffix rule; the name with 16 hex digits below
    // exercises the prefix rule.
    VOX_ASSERT_OK(WriteFileAtomic(dir.file(std::string(name) + ".tmp"), "x"));
  }
  VOX_ASSERT_OK(WriteFileAtomic(dir.file(".tmp-0123456789abcdef"), "x"));
  VOX_ASSERT_OK(WriteFileAtomic(dir.file("notes.txt"), "чужое"));
  // The loop above made sure something exists under this name, and a link cannot be created over
  // it.
  fs::remove_all(dir.file("incoming"));
  fs::create_directory_symlink(outside, dir.file("incoming"));
  fs::create_directory_symlink(outside, dir.file("link-out"));

  EXPECT_EQ(s->Wipe(kWrongPassword), (refusal{"bad_password", 5s}));
  EXPECT_TRUE(fs::exists(dir.file("seal.json")));
  clock.Advance(5s);
  ASSERT_EQ(s->Wipe(kPassword), std::nullopt);
  // The name incoming is gone although it was a link, and keep.txt behind it is intact: the link
  // was removed, not its target. The node.key listed here is the one made by the wipe.
  EXPECT_THAT(entriesOf(dir.data()),
              UnorderedElementsAre("node.key", "site-config.json", "notes.txt", "link-out"));
  EXPECT_EQ(*ReadFile(outside + "/keep.txt"), "мой файл");
  EXPECT_EQ(s->State(), "uninitialized");
}

TEST_F(ClientsTest, WipeOfAMissingDirectoryAndOfAnOrphanLock) {
  {
    auto s = newServer();
    ASSERT_TRUE(s);
    fs::remove_all(dir.data());
    // There is no lock, so the empty password passes. The missing directory is taken as empty and
    // is back afterwards, holding the new node key.
    ASSERT_EQ(s->Wipe(""), std::nullopt);
    EXPECT_THAT(entriesOf(dir.data()), ElementsAre("node.key"));
  }
  // A lock with no password envelope asks none.
  auto key = seal::NewKey();
  VOX_ASSERT_OK(key);
  // The block above ends the first server before a lock is written into the same directory for the
  // second one.
  writeOrphanLock(dir.file("seal.json"), *key);
  auto s = newServer();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->orphanLock());
  EXPECT_EQ(s->Wipe(""), std::nullopt);
  EXPECT_EQ(s->State(), "uninitialized");
}

// On a sealed orphan lock any local process may register; only the
// registration of the session that unseals survives the unsealing.
TEST_F(ClientsTest, OnlyTheUnsealingSessionsOrphanRegistrationSurvives) {
  auto key = seal::NewKey();
  VOX_ASSERT_OK(key);
  writeOrphanLock(dir.file("seal.json"), *key);
  auto s = newServer();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->orphanLock());
  EXPECT_EQ(s->vaultState().Get("orphan"), json::Value(true));
  EXPECT_EQ(s->vaultState().GetString("legacyDevice"), "старый");
  auto owner = s->registerClient("хозяин", NewClientKeyText(), "", /*session=*/1);
  auto stranger = s->registerClient("чужой", NewClientKeyText(), "", /*session=*/2);
  VOX_ASSERT_OK(owner);
  VOX_ASSERT_OK(stranger);

  // The failed attempt uses the owner's session, and the owner's registration must outlive it: the
  // checks below still find it after the right key.
  EXPECT_EQ(s->UnsealSealKey(std::string(32, 'x'), 1), code("bad_key"));
  // The session number 1 ties the unsealing to the owner's registration; the stranger registered
  // under session 2 and is dropped.
  ASSERT_EQ(s->UnsealSealKey(key->bytes(), 1), std::nullopt);
  EXPECT_EQ(s->State(), "unsealed");
  EXPECT_TRUE(s->clients().get(owner->ID));
  EXPECT_FALSE(s->clients().get(stranger->ID));
  // The owner goes on to set a password, and the stranger stays out after
  // a restart too.
  ASSERT_EQ(s->SetPassword(kPassword), std::nullopt);
  s->Close();
  auto again = newServer();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->UnsealPassword(kPassword), std::nullopt);
  EXPECT_TRUE(again->clients().get(owner->ID));
  EXPECT_FALSE(again->clients().get(stranger->ID));
}

TEST_F(ClientsTest, IdentityFile) {
  auto s = newServer();
  ASSERT_TRUE(s);
  // The file does not exist yet either, so this text shows that the empty key is refused before
  // the disk is read.
  EXPECT_EQ(s->loadIdentityWith(seal::Key()).error().text(),
            "rerave: узел не отперт — личность не прочесть");
  auto key = seal::NewKey();
  VOX_ASSERT_OK(key);
  EXPECT_TRUE(Is(s->loadIdentityWith(*key).error(), kErrNotExist));
  auto id = identity::Generate("Анна");
  VOX_ASSERT_OK(id);
  EXPECT_EQ(s->saveIdentityWith(seal::Key(), *id).text(),
            "rerave: узел не отперт — личность не записать");
  VOX_ASSERT_OK(s->saveIdentityWith(*key, *id));
  // The mask leaves only the nine read, write and execute bits, so the file must be exactly 0600.
  EXPECT_EQ(fs::status(dir.file("identity.sealed")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto back = s->loadIdentityWith(*key);
  VOX_ASSERT_OK(back);
  EXPECT_EQ(*back, *id);
  auto other = seal::NewKey();
  VOX_ASSERT_OK(other);
  // Only the prefix is compared, since the rest of the text comes from the sealing code.
  EXPECT_THAT(s->loadIdentityWith(*other).error().text(),
              ::testing::StartsWith("rerave: личность не распечаталась: "));
}

}  // namespace
}  // namespace vox::rerave
