// The profile image on the node: set, announced to chats as a file (reused
// and re-announced rather than uploaded again), recorded in the storage
// chat and taken over by the account's other device through a real chunk
// exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "base/encoding.h"
#include "engine/account/avatar_image.h"
#include "engine/account/profile_image.h"
#include "engine/account/testing_account.h"
#include "engine/profile/hot_rotation.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// A small image text and its bytes.
const std::string kBytes = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'j');
const std::string kImage = Base64StdEncode(kBytes);
// A second, different image. The tests use it as the picture a device already has, so that keeping
// it and replacing it can be told apart.
const std::string kOther = Base64StdEncode(std::string(2000, 'k'));

// An unset key and an empty value both read as "".
std::string cfg(accountDevice& d, const std::string& key) {
  return d.store->GetConfig(key).value().value_or("");
}

// The file id part of "hash:fileid".
std::string fileOf(const std::string& remembered) {
  const size_t colon = remembered.find(':');
  return colon == std::string::npos ? "" : remembered.substr(colon + 1);
}

// The node's own "J" envelopes and "FA" announcements in a chat.
size_t ownOfType(accountDevice& d, const std::string& chat, const std::string& type) {
  auto rows = d.store->ListRawEnvelopesOfTypes(chat, {type});
  // A failed listing counts as 0, so it shows up as a wrong count in the comparison that follows.
  return rows.ok() ? rows->size() : 0;
}

// The bool from avatarImageField and the Ref flag from avatarImageRef carry the same distinction:
// false means the account never had an image, true with an empty text means it was removed.
TEST(ProfileImage, HashAndFieldBeforeAndAfterRemoval) {
  EXPECT_EQ(avatarImageHash("AAAA"), "63c1dd951ffedf6f");
  soloAccount s;
  ASSERT_FALSE(s.storage.empty());
  profileImage& img = s.d.account().image();
  EXPECT_EQ(img.avatarImageField(), std::make_pair(std::string(), false)) << "never had one";
  auto [none, noErr] = img.avatarImageRef(s.storage);
  VOX_EXPECT_OK(noErr);
  EXPECT_FALSE(none.Ref);

  VOX_ASSERT_OK(img.SetAvatarImage(kImage));
  EXPECT_EQ(img.AvatarImage(), kImage);
  EXPECT_EQ(img.avatarImageField(), std::make_pair(kImage, true));
  VOX_ASSERT_OK(img.SetAvatarImage(""));
  EXPECT_EQ(img.avatarImageField(), std::make_pair(std::string(), true)) << "an empty field now";
  auto [removed, err] = img.avatarImageRef(s.storage);
  VOX_EXPECT_OK(err);
  // After a removal the reference is present but names no file, which is how the removal can be
  // announced.
  EXPECT_TRUE(removed.Ref);
  EXPECT_EQ(removed.FileID, "");

  // A refused image changes nothing.
  const int64_t stamp = s.d.node->IdentitySnapshot().ImageStamp;
  // The prefixed text must be refused before the stamp moves; otherwise the unchanged picture
  // would look newer to the other device.
  EXPECT_TRUE(Is(img.SetAvatarImage("data:" + kImage), ErrAvatarDataPrefix));
  EXPECT_EQ(s.d.node->IdentitySnapshot().ImageStamp, stamp);
}

TEST(ProfileImage, AnnouncedOncePerChatOnlyWhereAMetaKeyIsHeld) {
  soloAccount s;
  ASSERT_FALSE(s.storage.empty());
  accountDevice& d = s.d;
  auto group = d.create("group", "basic", "Группа");
  VOX_ASSERT_OK(group);
  auto open = d.create("channel", "none", "Без шифра");
  VOX_ASSERT_OK(open);
  // Creating a chat may already leave "J" envelopes, so counts are taken first and the checks
  // below compare differences.
  const size_t joinsGroup = ownOfType(d, *group, "J"), joinsOpen = ownOfType(d, *open, "J");
  profileImage& img = d.account().image();

  VOX_ASSERT_OK(img.SetAvatarImage(kImage));
  const int64_t stamp = d.node->IdentitySnapshot().ImageStamp;
  EXPECT_GT(stamp, 0);
  EXPECT_EQ(ownOfType(d, *group, "J"), joinsGroup + 1);
  EXPECT_EQ(ownOfType(d, *open, "J"), joinsOpen) << "no meta key: no new announcement";

  // One "avatar.jpg" per chat; the second chat got the held file again
  // under a fresh id, with no new chunk.
  const std::string hash = avatarImageHash(kImage);
  const std::string inGroup = fileOf(cfg(d, "avatar:image-file:" + *group));
  // The storage chat is not one the test created, yet it gets a file as well, because the settings
  // record has to name a file found there.
  const std::string inStorage = fileOf(cfg(d, "avatar:image-file:" + s.storage));
  ASSERT_FALSE(inGroup.empty());
  ASSERT_FALSE(inStorage.empty());
  EXPECT_NE(inGroup, inStorage);
  auto a = d.store->GetFile(inGroup).value(), b = d.store->GetFile(inStorage).value();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Name, "avatar.jpg");
  EXPECT_EQ(a->MIME, "image/jpeg");
  EXPECT_EQ(a->Chunks, b->Chunks);
  EXPECT_FALSE(a->MessageID.empty()) << "the record names its envelope";
  // Equal chunk lists alone would not exclude extra stored data. The total number of chunk hashes
  // in the store matching a single file's shows that the second announcement added none.
  EXPECT_EQ(d.store->ListBlobChunkHashes(1000).value().size(), a->Chunks.size());
  const std::string last = cfg(d, "avatar:image-any:" + hash);
  // The value has the form "fileid:chat". The order in which chats are served is not fixed, so
  // either chat may have written it last.
  EXPECT_TRUE(last == inGroup + ":" + *group || last == inStorage + ":" + s.storage) << last;

  // The record: the storage chat's file and the stamp.
  auto rec = json::Parse(d.valueOf("settings", "avatar:image")).value();
  EXPECT_EQ(rec.GetString("v"), inStorage);
  int64_t t = 0;
  EXPECT_TRUE(rec.GetInt64("t", &t));
  EXPECT_EQ(t, stamp);

  // The same image again: nothing changes or goes out.
  const size_t files = ownOfType(d, *group, "FA");
  VOX_ASSERT_OK(img.SetAvatarImage(kImage));
  EXPECT_EQ(d.node->IdentitySnapshot().ImageStamp, stamp);
  EXPECT_EQ(ownOfType(d, *group, "J"), joinsGroup + 1);
  auto [again, err] = img.avatarImageRef(*group);
  VOX_ASSERT_OK(err);
  // The reference comes back with the same file id, and the "FA" count taken before stays as it
  // was, so the remembered "hash:fileid" entry was used.
  EXPECT_EQ(again.FileID, inGroup);
  EXPECT_EQ(ownOfType(d, *group, "FA"), files) << "a remembered file is not announced again";

  // Removal: announced with an empty reference, recorded with an empty "v".
  VOX_ASSERT_OK(img.SetAvatarImage(""));
  EXPECT_EQ(ownOfType(d, *group, "J"), joinsGroup + 2);
  // Removal takes a later stamp than the image it removes, which is what lets another device see
  // it as newer.
  EXPECT_GT(d.node->IdentitySnapshot().ImageStamp, stamp);
  rec = json::Parse(d.valueOf("settings", "avatar:image")).value();
  EXPECT_EQ(rec.GetString("v"), "");
  auto seat = d.store->GetIntroduction(*group, d.self.did()).value();
  ASSERT_TRUE(seat);
  EXPECT_EQ(seat->ImageFile, "");
}

// A files port whose fetches answer fixed bytes, optionally held back
// until released; it counts them.
class fetchCounter final : public FilesPort {
 public:
  // The call is counted and signalled before it blocks, so waitCalls can see a fetch that is still
  // held. Waiting on the condition variable gives up the mutex, which lets release and count run
  // meanwhile.
  Result<std::string> DownloadFile(const std::string&, const std::string&,
                                   std::chrono::nanoseconds) override {
    std::unique_lock lk(mu_);
    ++calls;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold; });
    // With no bytes set the fetch fails, which stands for a file that did not arrive.
    if (bytes.empty()) return Error::New("файл: не пришёл");
    return bytes;
  }
  void release() {
    std::lock_guard lk(mu_);
    hold = false;
    cv_.notify_all();
  }
  int count() {
    std::lock_guard lk(mu_);
    return calls;
  }
  // Gives up after five seconds and returns false, so a fetch that never starts fails the test
  // instead of hanging it.
  bool waitCalls(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return calls >= n; });
  }

  std::string bytes;
  bool hold = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls = 0;
};

// Each row sets a local image and stamp, stores one record and runs adoption directly, then checks
// the error, the number of fetches, the resulting identity and the number of saves.
TEST(ProfileImage, AdoptionTakesOnlyNewerRecordsOfUnknownFiles) {
  auto files = std::make_shared<fetchCounter>();
  files->bytes = kBytes;
  soloAccount s([&](NodeParts& p) { p.ports.files = files; });
  ASSERT_FALSE(s.storage.empty());
  accountDevice& d = s.d;
  int saves = 0;
  d.node->hotRotation().SetIdentitySink([&](identity::Identity) {
    ++saves;
    return Error();
  });
  const std::string big = "f_00000000000000bb";
  storage::FileRecord large;
  large.FileID = big;
  large.ChatID = s.storage;
  // One byte over the limit. The size is known from the stored file record, so the matching case
  // expects a refusal without any fetch. Its error names the base64 length: 100004 characters are
  // 25001 groups of four, one group over the 100000 allowed.
  large.Size = kAvatarFileMaxBytes + 1;
  VOX_ASSERT_OK(d.store->SaveFile(large));

  struct Case {
    std::string name;
    std::string state;      // the record's state
    int64_t localStamp;     // before adoption
    std::string localImage;
    std::string remembered;  // "avatar:image-file:" of the storage chat
    bool fetched;
    std::string wantImage;
    int64_t wantStamp;  // -1: the time of adoption
    std::string wantErr;
  } cases[] = {
      {"newer record", R"({"v":"f_0000000000000001","t":500})", 200, "", "", true, kImage, 500, ""},
      {"not newer", R"({"v":"f_0000000000000001","t":200})", 200, kOther, "", false, kOther, 200, ""},
      {"without t, whatever the local stamp", R"({"v":"f_0000000000000001"})", 900, kOther, "",
       true, kImage, -1, ""},
      {"a file already remembered", R"({"v":"f_0000000000000001","t":500})", 200, kOther,
       "h:f_0000000000000001", false, kOther, 200, ""},
      {"removal takes the record's stamp", R"({"v":"","t":500})", 200, kOther, "", false, "", 500,
       ""},
      {"v not a text", R"({"v":7,"t":500})", 200, kOther, "", false, kOther, 200, ""},
      {"too large to be an image", R"({"v":"f_00000000000000bb","t":500})", 200, kOther, "", false,
       kOther, 200,
       "узел: картинка учётки негодная: негодная картинка аватара: ждали base64 не длиннее 100000 "
       "байт, пришло 100004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the identity directly instead of through SetAvatarImage, which would choose its own
    // stamp and announce the image.
    d.node->updateIdentity([&](identity::Identity& id) {
      id.Image = c.localImage;
      id.ImageStamp = c.localStamp;
    });
    // Written in every case, also when empty, because an earlier adoption may have noted the same
    // file id and that would keep this case from fetching.
    VOX_ASSERT_OK(d.store->SetConfig("avatar:image-file:" + s.storage, c.remembered));
    storage::CollectionValue v;
    v.ChatID = s.storage;
    v.Owner = d.self.did();
    v.Name = "settings";
    v.Key = "avatar:image";
    v.Pointer = "null";
    v.State = c.state;
    // Stays 1 in all cases: the outcomes differ by the "t" inside the state, not by the collection
    // record's own stamp.
    v.TS = 1;
    v.Author = d.self.did();
    v.RecordID = "r-" + c.name;
    VOX_ASSERT_OK(d.store->PutCollectionValue(v));
    const int before = files->count(), savedBefore = saves;
    const int64_t started = d.node->IdentitySnapshot().ImageStamp;
    Error err = d.account().image().AdoptAvatarImageRecord();
    EXPECT_EQ(err.text(), c.wantErr);
    EXPECT_EQ(files->count() - before, c.fetched ? 1 : 0);
    const identity::Identity id = d.node->IdentitySnapshot();
    EXPECT_EQ(id.Image, c.wantImage);
    if (c.wantStamp >= 0) {
      EXPECT_EQ(id.ImageStamp, c.wantStamp);
    } else {
      // A record without "t" gives no time to copy, so the check is only that the stamp moved past
      // the local one, 900 in that case.
      EXPECT_GT(id.ImageStamp, started);
    }
    // The identity goes to the sink exactly once when the image changed and not at all otherwise.
    EXPECT_EQ(saves - savedBefore, id.Image != c.localImage ? 1 : 0);
  }
}

// The first fetch is held, so everything scheduled after it meets a running adoption. A thousand
// requests must fold into one waiting run, giving two fetches in all.
TEST(ProfileImage, ManyRecordsAtOnceQueueAtMostOneAdoption) {
  auto files = std::make_shared<fetchCounter>();
  files->hold = true;
  soloAccount s([&](NodeParts& p) { p.ports.files = files; });
  ASSERT_FALSE(s.storage.empty());
  accountDevice& d = s.d;
  storage::CollectionValue v;
  v.ChatID = s.storage;
  v.Owner = d.self.did();
  v.Name = "settings";
  v.Key = "avatar:image";
  v.Pointer = "null";
  v.State = R"({"v":"f_0000000000000001","t":500})";
  v.Author = d.self.did();
  v.RecordID = "r1";
  VOX_ASSERT_OK(d.store->PutCollectionValue(v));

  profileImage& img = d.account().image();
  img.scheduleAvatarImageAdopt();
  // Without this wait the thousand calls could come before the first adoption has started, and the
  // test would no longer show what happens behind a running one.
  ASSERT_TRUE(files->waitCalls(1));
  for (int i = 0; i < 1000; ++i) img.scheduleAvatarImageAdopt();
  EXPECT_TRUE(img.TEST_adoptQueued()) << "one waits behind the running adoption";
  EXPECT_EQ(files->count(), 1);
  files->release();
  // No bytes are set, so the released fetch fails and the file is not taken over. The queued
  // adoption therefore has reason to fetch again, which makes the second call.
  ASSERT_TRUE(files->waitCalls(2));
  ASSERT_TRUE(eventually([&] { return !img.TEST_adoptQueued(); }));
  // Closing the node before the last count keeps a late task from adding a third fetch after the
  // check.
  d.node->Close();
  EXPECT_EQ(files->count(), 2);
}

// Devices a and b belong to one account and c to another member. The image set on a must reach c
// through the group and b through the storage chat, and the removal must follow to b.
TEST(ProfileImage, TheOtherDeviceAdoptsAndAMemberSeesIt) {
  accountPair p;
  ASSERT_FALSE(p.storage.empty());
  int saves = 0;
  std::mutex savesMu;
  p.b.node->hotRotation().SetIdentitySink([&](identity::Identity) {
    // The sink may run on a thread of the node while the test reads the counter, so both sides go
    // through the mutex.
    std::lock_guard lk(savesMu);
    ++saves;
    return Error();
  });
  auto savesNow = [&] {
    std::lock_guard lk(savesMu);
    return saves;
  };
  auto group = p.a.create("group", "basic", "С собеседником");
  VOX_ASSERT_OK(group);
  VOX_ASSERT_OK(p.c.joinFrom(*p.a.node, *group));
  ASSERT_TRUE(eventually([&] {
    auto seat = p.c.store->GetIntroduction(*group, p.c.self.did()).value();
    return seat && seat->IsActive;
  }));

  VOX_ASSERT_OK(p.a.account().image().SetAvatarImage(kImage));
  const int64_t stamp = p.a.node->IdentitySnapshot().ImageStamp;
  p.a.flush();
  const std::string inGroup = fileOf(cfg(p.a, "avatar:image-file:" + *group));
  ASSERT_FALSE(inGroup.empty());
  ASSERT_TRUE(eventually([&] {
    auto seat = p.c.store->GetIntroduction(*group, p.a.self.did()).value();
    return seat && seat->ImageFile == inGroup;
  })) << "C's seat of A names the image file";

  ASSERT_TRUE(eventually([&] { return p.b.node->IdentitySnapshot().Image == kImage; }));
  // B takes over A's stamp and not its own time of adoption, so the same record no longer counts
  // as newer on B.
  EXPECT_EQ(p.b.node->IdentitySnapshot().ImageStamp, stamp);
  // Polled, because the changed identity can be visible before the sink has been called.
  ASSERT_TRUE(eventually([&] { return savesNow() == 1; }));
  // B notes the file of the image it took after taking it.
  EXPECT_TRUE(eventually([&] {
    return fileOf(cfg(p.b, "avatar:image-file:" + p.storage)) ==
           fileOf(cfg(p.a, "avatar:image-file:" + p.storage));
  }));

  VOX_ASSERT_OK(p.a.account().image().SetAvatarImage(""));
  p.a.flush();
  ASSERT_TRUE(eventually([&] { return p.b.node->IdentitySnapshot().Image.empty(); }));
  // A removal carries its stamp across in the same way, leaving both devices with equal stamps and
  // an empty image.
  EXPECT_EQ(p.b.node->IdentitySnapshot().ImageStamp, p.a.node->IdentitySnapshot().ImageStamp);
  EXPECT_TRUE(eventually([&] { return savesNow() == 2; }));
}

}  // namespace
}  // namespace vox::engine
