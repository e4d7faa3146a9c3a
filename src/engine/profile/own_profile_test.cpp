// The own name and language, and the rules of the chat picture.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/testing_chats.h"
#include "engine/profile/hot_rotation.h"
#include "engine/profile/own_profile.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// The rows share one node and run in order, so each accepted value stays for the next row. That is
// why the language read after the table is "rus", the last tag accepted.
TEST(OwnProfileTest, NameAndLanguageChecks) {
  struct row {
    const char* name;
    std::function<Error(Node&)> set;
    // Matched with Is, because the setters wrap these errors in a longer text.
    const Error* refusal;  // null: accepted
  };
  const std::string sixtyFour(64, 'a');
  std::string cyrillic;
  // Each letter is two bytes in UTF-8, so this name is 128 bytes but 64 code points; a limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 64; ++i) cyrillic += "ж";
  const std::vector<row> rows = {
      {"64 code points", [&](Node& n) { return SetName(n, sixtyFour); }, nullptr},
      {"64 two-byte code points", [&](Node& n) { return SetName(n, cyrillic); }, nullptr},
      {"65 code points", [&](Node& n) { return SetName(n, sixtyFour + "b"); }, &ErrBadProfileName},
      {"spaces only", [](Node& n) { return SetName(n, " \t\u3000 "); }, &ErrBadProfileName},
      {"language with region", [](Node& n) { return SetLanguage(n, "en-US"); }, nullptr},
      {"three letters", [](Node& n) { return SetLanguage(n, "rus"); }, nullptr},
      {"upper case", [](Node& n) { return SetLanguage(n, "EN"); }, &ErrBadLanguageTag},
      {"one letter", [](Node& n) { return SetLanguage(n, "e"); }, &ErrBadLanguageTag},
      {"empty tag", [](Node& n) { return SetLanguage(n, ""); }, &ErrBadLanguageTag},
  };
  chatNode n;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Taken anew for each row, since accepted rows change the identity; a refused value must leave
    // it exactly as it was just before the call.
    const identity::Identity before = n.node->IdentitySnapshot();
    Error err = r.set(*n);
    if (r.refusal == nullptr) {
      VOX_EXPECT_OK(err);
      continue;
    }
    EXPECT_TRUE(Is(err, *r.refusal)) << err.text();
    EXPECT_EQ(n.node->IdentitySnapshot(), before);
  }
  VOX_ASSERT_OK(SetName(*n, "  Вера \n"));
  EXPECT_EQ(n.node->Name(), "Вера");
  EXPECT_EQ(n.node->Language(), "rus");
  // The exact texts are checked as well: the base error comes first, then the refused tag in
  // quotes or the limit that was passed.
  EXPECT_EQ(SetLanguage(*n, "EN").text(), "неверный тег языка: \"EN\"");
  EXPECT_EQ(SetName(*n, sixtyFour + "b").text(), "негодное имя профиля: длиннее 64 знаков");
}

// Counts the chat's log entries around each change: a new value adds exactly one, a repeated value
// none.
TEST(OwnProfileTest, ChangeIsAnnouncedOnceInMemberChats) {
  chatNode n;
  auto chat = createChat(*n, "default", "Вести", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  // Read after the chat is created, so whatever the creation logged stays out of the count.
  const int64_t start = n.logged(*chat);

  VOX_ASSERT_OK(SetName(*n, "Новое имя"));
  EXPECT_EQ(n.logged(*chat), start + 1);
  // The seat in the store is read back too, which shows that the announcement carried the new name
  // and was applied, not merely logged.
  auto seat = n.store->GetIntroduction(*chat, n.self.did()).value();
  EXPECT_EQ(seat->Name, "Новое имя");
  VOX_ASSERT_OK(SetLanguage(*n, "de"));
  EXPECT_EQ(n.logged(*chat), start + 2);
  EXPECT_EQ(n.store->GetIntroduction(*chat, n.self.did()).value()->Lang, "de");

  // The same values again: nothing published, no notice.
  const auto rev = n.node->Revision("chats", "");
  // The padded name equals the current one only after trimming, so this also checks that SetName
  // compares the trimmed value.
  VOX_ASSERT_OK(SetName(*n, " Новое имя "));
  VOX_ASSERT_OK(SetLanguage(*n, "de"));
  EXPECT_EQ(n.logged(*chat), start + 2);
  // An unchanged revision shows that the setters returned before announceEverywhere, which would
  // have called notify.
  EXPECT_EQ(n.node->Revision("chats", ""), rev);
}

TEST(OwnProfileTest, ChatPictureRefusals) {
  struct row {
    const char* name;
    std::optional<storage::FileRecord> rec;
    std::string reason;
  };
  auto file = [](std::string mime, int64_t size, int64_t duration) {
    storage::FileRecord f;
    f.MIME = std::move(mime);
    f.Size = size;
    f.Duration = duration;
    return std::optional<storage::FileRecord>(f);
  };
  // Sizes and lengths sit on the limit and one past it: 2'097'152 bytes and 5 s pass, 2'097'153
  // bytes and 6 s do not. The 60 s GIF passes because the length is looked at only for forms
  // starting with "video/".
  const std::vector<row> rows = {
      {"no record", std::nullopt, "описи файла ещё нет"},
      {"exactly 2 MiB", file("image/png", 2'097'152, 0), ""},
      {"one byte more", file("image/png", 2'097'153, 0), "размер 2097153 Б больше предела 2097152 Б"},
      {"form trimmed and lowered", file(" Image/JPEG ", 10, 0), ""},
      {"form outside the set", file("image/bmp", 10, 0), "форма \"image/bmp\" не годится в картинку чата"},
      {"video of exactly 5 s", file("video/mp4", 10, 5), ""},
      {"video a second longer", file("video/webm", 10, 6), "длительность 6 с больше предела 5 с"},
      {"an image has no length limit", file("image/gif", 10, 60), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(chatPictureRefusal(r.rec), r.reason);
  }
}

TEST(OwnProfileTest, PictureWinsByTheNewerStamp) {
  struct row {
    const char* name;
    std::string picture, avatar;
    bool wins;
  };
  // With "5|a" against "5|b" the times tie and "a" sorts before "b", so the picture is older and
  // loses. With "4|a" against "soon" the avatar's time does not parse, nothing counts as older,
  // and the picture wins despite its small number.
  const std::vector<row> rows = {
      {"no picture", "", "5|a", false},
      {"no avatar", "5|a", "", true},
      {"newer picture", "6|a", "5|z", true},
      {"older picture", "4|z", "5|a", false},
      {"equal times: tie-break sorts first", "5|a", "5|b", false},
      {"equal times: tie-break sorts last", "5|b", "5|a", true},
      {"unparsable picture stamp never older", "x|a", "5|a", true},
      {"unparsable avatar stamp", "4|a", "soon", true},
  };
  const std::string chat = "p:c:1";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::map<std::string, std::string> cfg;
    // An empty stamp is left out of the map instead of being stored as "", so those rows test a
    // setting that is absent.
    if (!r.picture.empty()) cfg[chatPictureAtKey(chat)] = r.picture;
    if (!r.avatar.empty()) cfg[chatAvatarAtKey(chat)] = r.avatar;
    mapCfg src(cfg);
    EXPECT_EQ(chatPictureWinsFrom(src, chat), r.wins);
  }
}

// The expected key is "hk:" followed by the first 16 hex digits of the SHA-256 of "abc".
TEST(OwnProfileTest, HotKeyRecordKey) { EXPECT_EQ(HotKeyRecordKey("abc"), "hk:ba7816bf8f01cfea"); }

}  // namespace
}  // namespace vox::engine
