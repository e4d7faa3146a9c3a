/*
 * Pins the fixed names, their order and their counts, so that a change to the tables has to be
 * made here as well. The expected options are written out again rather than read from the tables,
 * and the remaining cases cover row lists, the password length rule and how the two errors are
 * matched. The cases share no state and can run in any order.
 */
#include "rerave/surface.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

using V = std::vector<std::string_view>;

TEST(Surface, ViewNamesInByteOrder) {
  const V& names = viewNames();
  ASSERT_EQ(names.size(), 28u);
  // The first five names mix node and chat views, which shows that the list is sorted across
  // scopes and not just within them.
  EXPECT_EQ(V(names.begin(), names.begin() + 5), (V{"access", "activity", "blocked", "call", "chats"}));
  EXPECT_EQ(V(names.end() - 2, names.end()), (V{"timeline", "vault"}));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(viewTable().size(), 28u);

  int node = 0, chat = 0, collection = 0;
  for (const viewEntry& v : viewTable()) {
    EXPECT_TRUE(isViewName(v.name)) << v.name;
    (v.scope == viewScope::kNode ? node : v.scope == viewScope::kChat ? chat : collection)++;
  }
  EXPECT_EQ(node, 15);
  EXPECT_EQ(chat, 12);
  EXPECT_EQ(collection, 1);
  // Lookup is exact: neither a different case nor an empty name matches.
  EXPECT_FALSE(isViewName("Timeline"));
  EXPECT_FALSE(isViewName(""));
}

TEST(Surface, CommandsInTableOrder) {
  const V& names = commandNames();
  ASSERT_EQ(names.size(), 94u);
  EXPECT_EQ(V(names.begin(), names.begin() + 3), (V{"access.device", "access.grant", "access.revoke"}));
  // Counted from one, "chat.return" and "chat.purge" are the 15th and 16th.
  EXPECT_EQ(names[14], "chat.return");
  EXPECT_EQ(names[15], "chat.purge");
  EXPECT_EQ(names.back(), "vault.wipe");
  // Catches a name entered twice, which the size check above would count as two commands.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 94u);

  // A family is the part before the first dot. A name without one, such as "ping" or "send", gives
  // npos from find, so substr keeps it whole and it counts as its own family.
  std::set<std::string> families;
  for (std::string_view n : names) {
    EXPECT_TRUE(isCommandName(n)) << n;
    families.insert(std::string(n.substr(0, n.find('.'))));
  }
  EXPECT_EQ(families.size(), 34u);
  EXPECT_FALSE(isCommandName("session.open"));
  // A bare family name is not a command, even though many commands begin with it.
  EXPECT_FALSE(isCommandName("vault"));
}

TEST(Surface, OptionsAndRowLists) {
  const optionTable views = {
      {"timeline", {"relayed", "patch", "retune", "win"}},
      {"chats", {"patch", "retune"}},
      {"members", {"patch", "retune"}},
      {"files", {"patch", "retune"}},
  };
  // Vector equality compares order too, so swapping two options fails just as a missing one does.
  EXPECT_EQ(viewOptions(), views);
  const optionTable commands = {
      {"invite.create", {"personalFor", "personalName", "password"}},
      {"chat.join", {"password"}},
      {"knock.send", {"card"}},
      {"queue.next", {"mode"}},
  };
  EXPECT_EQ(commandOptions(), commands);

  EXPECT_EQ(rowListOf("timeline"), "messages");
  EXPECT_EQ(rowListOf("chats"), "chats");
  EXPECT_EQ(rowListOf("members"), "members");
  EXPECT_EQ(rowListOf("files"), "files");
  EXPECT_EQ(rowListOf("vault"), "");
}

TEST(Surface, WeakPasswordsCountCharactersNotBytes) {
  struct Case {
    const char* password;
    bool weak;
  };
  // The 13- and 21-byte cases would pass as strong if bytes were counted; only the character count
  // makes them weak.
  const Case cases[] = {
      {"", true},
      {"abcdefg", true},
      {"abcdefgh", false},
      {"пароль1", true},          // 7 characters, 13 bytes
      {"парольчк", false},        // 8 Cyrillic letters, 16 bytes
      {"密码密码密码密", true},   // 7 characters, 21 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(isWeakPassword(c.password), c.weak);
  }
}

TEST(Surface, FixedInitialisationErrors) {
  EXPECT_EQ(errWeakPassword.text(), "пароль блокировки короче 8 знаков");
  EXPECT_EQ(errAlreadyInitialised.text(), "узел уже заведён");
  EXPECT_TRUE(Is(Errorf("init: %w", errWeakPassword), errWeakPassword));
  // The same text in a fresh error must not match, while the wrapped original above must: identity
  // decides, not wording.
  EXPECT_FALSE(Is(Error::New("узел уже заведён"), errAlreadyInitialised));
}

}  // namespace
}  // namespace vox::rerave
