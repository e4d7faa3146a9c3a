/*
 * Pins down how chat arguments are resolved or refused, how suggestions are ranked and how view
 * frames are read. The addressing cases all go through chatFor, which reaches sendChat and
 * resolveChat by verb, and compare whole messages, so any change of wording in those functions
 * must be made here too. No node is needed: rows are written out by hand and frames are parsed
 * from literals.
 */
#include "chats.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"

namespace vox::agent {
namespace VOX_FILE_LOCAL {

// Listed out of id order on purpose of the checks: "team" must come back as c1, c3 although c3
// stands first. c2 and c0 differ only in case, so "TWIN" is ambiguous, and the title of c3 is also
// a past name of c4.
const std::vector<chatRow> kChats = {
    {"c3", "Team room", {}},
    {"c1", "Team notes", {"Old"}},
    {"c2", "Twin", {}},
    {"c0", "twin", {}},
    {"c4", "Renamed", {"Team room"}},
};

// Words outside ASCII, where folding bytes would not do. The title of k2 ends its first word in
// final sigma, which must match the capital Σ of the typed name.
const std::vector<chatRow> kCyrillic = {
    {"k1", "Команда", {"ёлка"}},
    {"k2", "Λόγος τιμής", {}},
};

TEST(ChatForTest, Cases) {
  struct testCase {
    const char* name;
    std::string verb, arg;
    std::vector<chatRow> list;
    std::string id, note;  // when resolved
    // Null selects the resolved branch of the loop, where id and note are compared; otherwise
    // cause and message are compared and id and note go unread.
    const Error* cause;    // when refused
    std::string message;
  };
  const std::vector<testCase> cases = {
      {"id for a sending verb", "say", " c3 ", kChats, "c3", "", nullptr, ""},
      {"exact single title refused when sending", "say", "Renamed", kChats, "", "", &ErrChatByName,
       "say takes a chat id, not a name — a name can be taken by renaming any chat: \"Renamed\" is "
       "chat c4 \"Renamed\"; pass the id"},
      {"part of one title refused when sending", "read", "room", kChats, "", "", &ErrChatByName,
       "read takes a chat id, not a name — a name can be taken by renaming any chat: \"room\" is "
       "chat c3 \"Team room\"; pass the id"},
      {"a word in two titles", "say", "team", kChats, "", "", &ErrChatByName,
       "say takes a chat id, not a name — a name can be taken by renaming any chat: \"team\" names "
       "2 chats: c1 \"Team notes\", c3 \"Team room\"; pass the id of the one you mean"},
      {"past name refused when sending", "say", "old", kChats, "", "", &ErrNoSuchChat,
       "say: no chat with id \"old\"; \"old\" is an earlier name of chat c1 \"Team notes\" — say "
       "takes a chat id, a past name is never followed"},
      {"exact id resolves silently", "watch", "c2", kChats, "c2", "", nullptr, ""},
      {"folded title resolves with a note, earlier holder named", "watch", "TEAM ROOM", kChats,
       "c3",
       "chat \"TEAM ROOM\" is c3 — automation should pass the id: a name can be taken by renaming "
       "any chat; earlier name of chat c4 \"Renamed\"",
       nullptr, ""},
      {"two exact titles", "fetch", "TWIN", kChats, "", "", &ErrChatNameAmbiguous,
       "name \"TWIN\" matches several chats: c0 \"twin\", c2 \"Twin\" — pass the id of the one you "
       "mean"},
      {"partial only, even a single one", "watch", "notes", kChats, "", "", &ErrNoSuchChat,
       "the node has no chat named exactly \"notes\"; names containing it: c1 \"Team notes\" — pass "
       "the whole name or, better, the id"},
      {"past name only", "watch", "Old", kChats, "", "", &ErrNoSuchChat,
       "the node has no chat named \"Old\" now; it is an earlier name of chat c1 \"Team notes\" — "
       "pass the id if that is the chat you mean"},
      {"no chats", "watch", "x", {}, "", "", &ErrNoSuchChat,
       "the node has no chat named \"x\"; closest: the node has no chats (vox-agent chats lists "
       "them all)"},
      {"no chats when sending", "say", "x", {}, "", "", &ErrNoSuchChat,
       "say: no chat with id \"x\"; closest: the node has no chats — say takes a chat id "
       "(vox-agent chats lists them)"},
      // Titles compare under Unicode case folding, parts of titles too.
      {"Cyrillic title in another case", "watch", "команда", kCyrillic, "k1",
       "chat \"команда\" is k1 — automation should pass the id: a name can be taken by renaming "
       "any chat",
       nullptr, ""},
      {"Cyrillic title refused when sending", "say", "КОМАНДА", kCyrillic, "", "", &ErrChatByName,
       "say takes a chat id, not a name — a name can be taken by renaming any chat: \"КОМАНДА\" is "
       "chat k1 \"Команда\"; pass the id"},
      {"final sigma inside a title", "watch", "ΛΌΓΟΣ", kCyrillic, "", "", &ErrNoSuchChat,
       "the node has no chat named exactly \"ΛΌΓΟΣ\"; names containing it: k2 \"Λόγος τιμής\" — "
       "pass the whole name or, better, the id"},
      {"Yo in a past name", "say", "ЁЛКА", kCyrillic, "", "", &ErrNoSuchChat,
       "say: no chat with id \"ЁЛКА\"; \"ЁЛКА\" is an earlier name of chat k1 \"Команда\" — say "
       "takes a chat id, a past name is never followed"},
      {"blank", "say", "   ", kChats, "", "", &ErrChatNotNamed, "chat not named"},
      {"blank resolving", "watch", "", kChats, "", "", &ErrChatNotNamed, "chat not named"},
      {"verb without a rule", "chats", "c1", kChats, "", "", &ErrNoAddressingRule,
       "chats: no chat addressing rule for this verb"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The argument is passed untrimmed, so " c3 " and the blank cases also exercise the trimming.
    auto got = chatFor(tc.verb, tc.list, tc.arg);
    if (tc.cause == nullptr) {
      VOX_ASSERT_OK(got);
      EXPECT_EQ(got->id, tc.id);
      EXPECT_EQ(got->note, tc.note);
    } else {
      // Stops the test before error() is asked of a result that holds a value.
      ASSERT_FALSE(got.ok());
      // The cause is checked apart from the text, since callers branch on the cause while the
      // message carries the names and ids of the case.
      EXPECT_TRUE(Is(got.error(), *tc.cause));
      EXPECT_EQ(got.error().text(), tc.message);
    }
  }
}

TEST(ClosestTest, FiveNearestTiesByIDOverCodePoints) {
  // The rows are out of order so that both sort keys matter. The untitled y is scored by its id
  // alone, which is 4 away from "abcd".
  std::vector<chatRow> list = {{"zz", "abcd", {}}, {"b", "abce", {}}, {"a", "abcf", {}},
                               {"y", "", {}},      {"x", "xyzw", {}}, {"w", "Абвг", {}},
                               {"v", "abc", {}}};
  std::vector<std::string> ids;
  // The capitals show that case is removed before measuring: zz would not score 0 otherwise.
  for (const chatRow& c : closest(list, "ABCD")) ids.push_back(c.ID);
  // zz at 0; a, b and v at 1 in id order; of w, x and y at 4 only w is kept.
  EXPECT_EQ(ids, (std::vector<std::string>{"zz", "a", "b", "v", "w"}));
  EXPECT_EQ(editDistance("абвг", "абвд"), 1u);
  // Each word takes another branch of the case table: АБВ moves by 32, Ё by 80, and Ÿ goes down to
  // ÿ in Latin-1.
  EXPECT_EQ(lowerText("АБВ Team Ё Ÿ"), "абв team ё ÿ");
}

TEST(ChatRowsTest, FromTheView) {
  auto frame = json::Parse(
      R"({"view":1,"state":{"chats":[{"id":"a","title":"A","pastNames":["x","",3]},7,{"title":5}]}})");
  VOX_ASSERT_OK(frame);
  auto rows = chatRowsOf(*frame);
  VOX_ASSERT_OK(rows);
  // Must be an ASSERT, as the next lines index both rows.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].PastNames, std::vector<std::string>{"x"});
  // A missing id reads as empty text and does not fail the frame.
  EXPECT_EQ((*rows)[1].ID, "");
  // An object without "chats" is a valid empty list, whereas the array given as state further down
  // is an error.
  auto none = chatRowsOf(*json::Parse(R"({"view":1,"state":{}})"));
  VOX_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(chatRowsOf(*json::Parse(R"({"view":1,"state":[]})")).error().text(),
            "the node gave no chat list");
}

}  // namespace
}  // namespace vox::agent
