/*
 * Sends profile commands through a test server and compares each reply with the running node, the
 * identity file read back from disk and the log of engine calls. The first tests use a fake for
 * the engine's setters, which can be told to fail; the last two switch to the real ones. The
 * table-driven tests run all their rows against one server, so whether a row counts as a change
 * depends on the rows before it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "rerave/commands/testing_commands.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

class ProfileCommandsTest : public CommandTest {
 protected:
  // The raw sealed bytes, used only to see whether the file was written. A failed read marks the
  // test as failed and gives "" instead of dereferencing an error.
  std::string identityBytes() {
    auto text = ReadFile(dir.file(kIdentityFile));
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : "";
  }
  // Unseals the file anew on each call, so it shows what is on disk and not what the node holds in
  // memory.
  identity::Identity stored() {
    auto id = srv->loadIdentityWith(srv->key());
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : identity::Identity{};
  }
  json::Value setName(const std::string& name) {
    json::Value f = frameOf(R"({"do":"profile.name","tag":7})");
    // Setting the field on the parsed frame leaves the escaping to the JSON code, which matters
    // for names with tabs and line breaks.
    f.Set("name", name);
    return answerTo(f);
  }
};

TEST_F(ProfileCommandsTest, NameIsCheckedTrimmedAndStoredFirstInTheFile) {
  start();
  std::string letters64, letters65;
  for (int i = 0; i < 64; ++i) letters64 += "ж";  // two bytes each: code points count
  letters65 = letters64 + "ж";
  struct Case {
    std::string name;      // "name" of the frame
    std::string code;      // "" for success
    std::string want;      // the refusal text, or the name stored afterwards
    bool written = false;  // whether the identity file changed
  };
  // The row order matters: " Борис " is unchanged only because the row before it stored "Борис",
  // and the first row relies on the node starting as "Анна".
  const Case cases[] = {
      {"Анна", "", "Анна"},  // the current name: answered at once, nothing written
      {"", "bad_request", "name required"},
      {" \t\u00a0", "bad_request", "негодное имя профиля: имя пустое"},
      {letters65, "bad_request", "негодное имя профиля: длиннее 64 знаков"},
      {"  Борис \n", "", "Борис", true},
      {" Борис ", "", "Борис"},  // the same after trimming
      {letters64, "", letters64, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both are taken anew for each row, so the checks below measure the effect of this one
    // command.
    const std::string before = identityBytes();
    const size_t callsBefore = fake->calls().size();
    json::Value f = setName(tc.name);
    if (tc.code.empty()) {
      ASSERT_EQ(f.Get("ok"), json::Value(7)) << json::Marshal(f).value();
      EXPECT_EQ(f.Get("result").Get("self").GetString("name"), tc.want);
      EXPECT_EQ(srv->Node()->Name(), tc.want);
      EXPECT_EQ(stored().Name, tc.want);
    } else {
      EXPECT_EQ(codeOf(f), tc.code);
      EXPECT_EQ(messageOf(f), tc.want);
    }
    // Sealing draws a fresh nonce: any write changes the bytes.
    EXPECT_EQ(identityBytes() != before, tc.written);
    // A written change makes exactly one engine call; refused and unchanged names make none.
    EXPECT_EQ(fake->calls().size() - callsBefore, tc.written ? 1u : 0u);
  }
}

TEST_F(ProfileCommandsTest, LanguageTags) {
  start();  // "ru"
  struct Case {
    std::string tag;
    bool accepted;
  };
  // The two long tags mark the length limit: 2 bytes for "en", three times 9 for a hyphen and
  // eight letters, then 6 for "-abcde" make 35. One more letter gives 36 and is refused.
  const Case cases[] = {
      {"ru", true},
      {"en-US", true},
      {"zh-Hant-TW", true},
      {"en-aaaaaaaa-bbbbbbbb-cccccccc-abcde", true},  // 35 bytes
      {"en-aaaaaaaa-bbbbbbbb-cccccccc-abcdef", false},  // 36 bytes
      {"", false},  // the language cannot be cleared
      {"EN", false},
      {"e", false},
      {"ru-RU ", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.tag);
    json::Value frame = frameOf(R"({"do":"profile.lang","tag":3})");
    frame.Set("lang", tc.tag);
    json::Value f = answerTo(frame);
    if (!tc.accepted) {
      EXPECT_EQ(codeOf(f), "bad_request");
      EXPECT_EQ(messageOf(f), "lang: BCP 47 language tag required");
      // A refused tag has no result to look at, so the checks for success are skipped.
      continue;
    }
    ASSERT_EQ(f.Get("ok"), json::Value(3)) << json::Marshal(f).value();
    EXPECT_EQ(f.Get("result").Get("self").GetString("lang"), tc.tag);
    EXPECT_EQ(stored().Lang, tc.tag);
  }
  // "ru" was current: only the two changes reached the engine.
  EXPECT_EQ(fake->calls(),
            (std::vector<std::string>{"setLanguage en-US", "setLanguage zh-Hant-TW",
                                      "setLanguage en-aaaaaaaa-bbbbbbbb-cccccccc-abcde"}));
}

TEST_F(ProfileCommandsTest, ImageIsCheckedThenStoredFirstInTheFile) {
  start();
  const std::string image = "/9j/4AAQ";
  struct Case {
    std::string name;
    std::string frame;  // the frame's body after "do" and "tag"
    std::string code;   // "" for success
    std::string want;   // the refusal text, or the image stored afterwards
    bool written = false;
  };
  // The rows build on each other: removing with no picture set changes nothing, "set" writes, the
  // same image again does not, and the last row writes because there is now a picture to remove.
  // In the raw strings \r\n is a JSON escape, which becomes a real line break only when the frame
  // is parsed.
  const Case cases[] = {
      {"no image", "", "bad_request", "image required (пустая строка снимает картинку)"},
      {"not a text", R"(,"image":7)", "bad_request",
       "image: base64 картинки без приставки data: либо пустая строка"},
      {"data prefix", R"(,"image":"data:image/jpeg;base64,/9j/")", "bad_image",
       "негодная картинка аватара: ждали base64 без приставки data: (её приписывает показ, не "
       "провод)"},
      {"line break", R"(,"image":"/9j/\r\n4AAQ")", "bad_image",
       "негодная картинка аватара: ждали base64 сжатого JPEG, строка им не является"},
      {"removing none", R"(,"image":"")", "", "", false},
      {"set", R"(,"image":")" + image + "\"", "", image, true},
      {"the same again", R"(,"image":")" + image + "\"", "", image, false},
      {"removed unchecked", R"(,"image":"")", "", "", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string before = identityBytes();
    const size_t callsBefore = fake->calls().size();
    // Each non-empty body starts with its own comma, so the row with an empty body leaves a valid
    // frame without the "image" key.
    json::Value f = answer(R"({"do":"profile.image","tag":5)" + tc.frame + "}");
    if (tc.code.empty()) {
      ASSERT_EQ(f.Get("ok"), json::Value(5)) << json::Marshal(f).value();
      EXPECT_EQ(f.Get("result").Get("self").GetString("image"), tc.want);
      EXPECT_EQ(stored().Image, tc.want);
    } else {
      EXPECT_EQ(codeOf(f), tc.code);
      EXPECT_EQ(messageOf(f), tc.want);
    }
    EXPECT_EQ(identityBytes() != before, tc.written);
    EXPECT_EQ(fake->calls().size() - callsBefore, tc.written ? 1u : 0u);
    // This covers the removal as well, which is stamped like any other change.
    if (tc.written) {
      EXPECT_GT(stored().ImageStamp, 0);
    }
  }
  // The last row removed the picture, so sending the image once more is a change again and reaches
  // the failing engine call.
  fake->setFails = Error::New("node: картинка в c1: нет связи");
  json::Value f = answer(R"({"do":"profile.image","tag":6,"image":")" + image + "\"}");
  EXPECT_EQ(codeOf(f), "bad_request");
  EXPECT_EQ(messageOf(f), "node: картинка в c1: нет связи");
  EXPECT_EQ(stored().Image, image) << "the file keeps the new image";
}

// The save comes before the engine call, so an engine failure is reported while the new value
// stays in the file. The reply code depends on the setter: "bad_request" for the name, "internal"
// for the language.
TEST_F(ProfileCommandsTest, EngineFailuresAfterTheFileWasWritten) {
  start();
  fake->setFails = Error::New("node: имя в c1: нет связи");
  json::Value f = setName("Борис");
  EXPECT_EQ(codeOf(f), "bad_request");
  EXPECT_EQ(messageOf(f), "node: имя в c1: нет связи");
  // The new name stays set, in the file and in the engine.
  EXPECT_EQ(stored().Name, "Борис");
  EXPECT_EQ(srv->Node()->Name(), "Борис");

  // Replacing the error shows that the second reply carries the text of its own failure.
  fake->setFails = Error::New("node: язык в c1: нет связи");
  f = answer(R"({"do":"profile.lang","tag":4,"lang":"en"})");
  EXPECT_EQ(codeOf(f), "internal");
  EXPECT_EQ(messageOf(f), "node: язык в c1: нет связи");
  EXPECT_EQ(stored().Lang, "en");
}

TEST_F(ProfileCommandsTest, AFailingIdentityWriteLeavesTheEngineAlone) {
  start();
  // A directory where the file is: the atomic rename onto it fails.
  const std::string file = dir.file(kIdentityFile);
  // Kept so that the file can be put back at the end; stored() cannot read it while a directory is
  // in its place.
  const std::string kept = identityBytes();
  std::filesystem::remove(file);
  // The child directory keeps the one at the file's path from being empty.
  std::filesystem::create_directories(file + "/x");
  for (const char* frame : {R"({"do":"profile.name","tag":1,"name":"Борис"})",
                            R"({"do":"profile.lang","tag":2,"lang":"en"})"}) {
    SCOPED_TRACE(frame);
    json::Value f = answer(frame);
    EXPECT_EQ(codeOf(f), "internal");
    // The text comes from the failed write, so only its presence is checked.
    EXPECT_FALSE(messageOf(f).empty());
  }
  // The failed save returned before the engine call, so the node keeps its old name and language
  // as well.
  EXPECT_TRUE(fake->calls().empty());
  EXPECT_EQ(srv->Node()->Name(), "Анна");
  EXPECT_EQ(srv->Node()->IdentitySnapshot().Lang, "ru");
  std::filesystem::remove_all(file);
  VOX_ASSERT_OK(WriteFileAtomic(file, kept, 0600));
  EXPECT_EQ(stored().Name, "Анна");
}

// The engine's own setters, on a real node.
TEST_F(ProfileCommandsTest, TheEngineSettersChangeTheRunningProfile) {
  // Set before start(), so the commands reach the engine's own setters and the node's values below
  // are the work of those.
  realCalls = true;
  start();
  json::Value f = setName("Борис");
  ASSERT_EQ(f.Get("ok"), json::Value(7)) << json::Marshal(f).value();
  EXPECT_EQ(f.Get("result").Get("self").GetString("name"), "Борис");
  EXPECT_EQ(srv->Node()->Name(), "Борис");
  EXPECT_EQ(stored().Name, "Борис");
  f = answer(R"({"do":"profile.lang","tag":2,"lang":"en"})");
  ASSERT_EQ(f.Get("ok"), json::Value(2)) << json::Marshal(f).value();
  EXPECT_EQ(srv->Node()->IdentitySnapshot().Lang, "en");
  EXPECT_EQ(stored().Lang, "en");
  f = answer(R"({"do":"profile.image","tag":3,"image":"/9j/4AAQ"})");
  ASSERT_EQ(f.Get("ok"), json::Value(3)) << json::Marshal(f).value();
  EXPECT_EQ(srv->Node()->IdentitySnapshot().Image, "/9j/4AAQ");
  // The stamp reaches the running node too, although only the edit of the identity copy sets it in
  // the command.
  EXPECT_GT(srv->Node()->IdentitySnapshot().ImageStamp, 0);
  EXPECT_EQ(stored().Image, "/9j/4AAQ");
}

// The rotation answers its lists and the new key reaches the identity
// file, which is what the next opening of the facade loads.
TEST_F(ProfileCommandsTest, ARotatedHotKeyIsSavedForTheNextOpening) {
  realCalls = true;
  start();
  // The second half of the pair is the public key, compared below with PublicSPKIB64 from the
  // file.
  const std::string before = srv->Node()->hotKey().second;
  json::Value f = answer(R"({"do":"profile.key.rotate","tag":3})");
  ASSERT_EQ(f.Get("ok"), json::Value(3)) << json::Marshal(f).value();
  const json::Value& published = f.Get("result").Get("published");
  ASSERT_TRUE(published.IsArray());
  // The node has a chat to publish in, so an empty list would mean that the new key reached
  // nobody.
  EXPECT_GE(published.size(), 1u);
  EXPECT_TRUE(f.Get("result").Get("refused").IsArray());
  EXPECT_TRUE(f.Get("result").Get("unreached").IsArray());
  const std::string after = srv->Node()->hotKey().second;
  EXPECT_NE(after, before);
  identity::Identity saved = stored();
  EXPECT_EQ(saved.HotKey.PublicSPKIB64, after);
  // The saved identity still recognises the previous key after the rotation, beside the new one.
  EXPECT_TRUE(saved.KnowsHotKey(before));
}

}  // namespace
}  // namespace vox::rerave::testing
