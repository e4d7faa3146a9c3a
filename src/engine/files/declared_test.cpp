// Declared pack entries: the entry read out of a content's "sm" → "pi" as a
// table, then out of messages of a real chat, a hidden row included.
#include "engine/files/declared.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/core/publish.h"
#include "engine/files/testing_files.h"
#include "engine/pipeline/event_types.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

json::Value parse(const char* text) { return json::Parse(text).value(); }

// Runs declaredEntryOf alone, with no node or store, asking for pack "p" in every case; the
// content differs from case to case.
TEST(DeclaredEntry, ReadFromTheStickerFields) {
  struct Case {
    const char* what;
    const char* fields;
    bool found;
    // Fields come in the order ChatID, Pool, PoolKey, MetaKey, Key; {} stands for the all-empty
    // entry.
    DeclaredEntry want;
  } cases[] = {
      {"keys as objects and text", R"({"sm":{"pi":{"chatId":"p","pool":"s","poolKey":"k",
         "metaKey":{"kty":"oct","k":"AA"},"key":"raw"}}})",
       true, {"p", "s", "k", R"({"kty":"oct","k":"AA"})", "raw"}},
      {"no keys", R"({"sm":{"pi":{"chatId":"p","pool":"s","poolKey":"k"}}})", true,
       {"p", "s", "k", "", ""}},
      {"an empty key text reads as none, a number as its JSON",
       R"({"sm":{"pi":{"chatId":"p","pool":"s","poolKey":"k","metaKey":"","key":5}}})", true,
       {"p", "s", "k", "", "5"}},
      {"another pack", R"({"sm":{"pi":{"chatId":"q","pool":"s","poolKey":"k"}}})", false, {}},
      // Keys alone do not make an entry.
      {"no pool key", R"({"sm":{"pi":{"chatId":"p","pool":"s","metaKey":{"k":1}}}})", false, {}},
      {"an empty pool", R"({"sm":{"pi":{"chatId":"p","pool":"","poolKey":"k"}}})", false, {}},
      {"pi not an object", R"({"sm":{"pi":"p"}})", false, {}},
      {"no sm", R"({"m":"hi"})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [entry, found] = declaredEntryOf(parse(c.fields), "p");
    EXPECT_EQ(found, c.found);
    // Compared for failed cases too, so a rejected entry must come back empty: for chatId "q" the
    // pool and pool key already read must not leak out.
    EXPECT_EQ(entry, c.want);
  }
}

// Publishes real messages on one node and reads them back through the store and timeline, covering
// success and then the ways the lookup is refused.
TEST(DeclaredEntry, OnlyShownMessagesOfTheChatDeclare) {
  fileNode a("A");
  Node& n = *a.node;
  const std::string chat = createChat(n, "default", "Стикеры", "", "group", "basic", "open", "")
                               .value();
  auto sticker = n.publishAt(chat, "M", parse(R"({"m":"","sm":{"pk":"pack","sk":"s1",
      "pi":{"chatId":"pack","pool":"slug","poolKey":"pk","metaKey":{"k":"m"}}}})"), 0);
  VOX_ASSERT_OK(sticker);
  auto entry = DeclaredEntryOf(n, chat, sticker->ID, "pack");
  VOX_ASSERT_OK(entry);
  // The message has no "key", so Key is "", while the metaKey object comes back as JSON text.
  EXPECT_EQ(*entry, (DeclaredEntry{"pack", "slug", "pk", R"({"k":"m"})", ""}));

  // Same message, different pack: its chatId "pack" doesn't match "another", so the lookup gets as
  // far as the content and returns ErrNoDeclaredEntry.
  auto other = DeclaredEntryOf(n, chat, sticker->ID, "another");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(Is(other.error(), ErrNoDeclaredEntry));

  // Each triple leaves one argument empty. The check comes before any store access, so chat "c"
  // need not exist.
  for (const auto& [c, e, p] : {std::tuple{"", "x", "p"}, {"c", "", "p"}, {"c", "x", ""}}) {
    auto r = DeclaredEntryOf(n, c, e, p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "узел: вход по объявлению: не назван чат или событие");
  }
  auto missing = DeclaredEntryOf(n, chat, "no-such-event", "pack");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "узел: события no-such-event в чате " + chat + " нет");

  // A file-info edit is logged but the timeline does not show it.
  auto hidden = n.publishAt(chat, "FI", parse(R"({"t":"f_1","info":[],"sm":{"pi":
      {"chatId":"pack","pool":"slug","poolKey":"pk"}}})"), 0);
  VOX_ASSERT_OK(hidden);
  // The envelope is in the store and its content holds a full entry for "pack", so the refusal
  // below comes from the timeline and not from a missing event or entry.
  ASSERT_TRUE(n.store()->RawEnvelopeByID(chat, hidden->ID).value().has_value());
  auto h = DeclaredEntryOf(n, chat, hidden->ID, "pack");
  ASSERT_FALSE(h.ok());
  // The prefix stops after " в " because the errors for a missing position and for a missing row
  // both begin this way; either one passes.
  EXPECT_TRUE(h.error().text().starts_with("узел: события " + hidden->ID + " в ")) << h.error().text();
}

}  // namespace
}  // namespace vox::engine
