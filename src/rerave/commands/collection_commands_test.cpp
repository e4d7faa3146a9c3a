/*
 * Checks the collection commands at two levels: the frame body reader alone, through a table of
 * inputs, and both commands end to end on a running node. The end-to-end test is one chain in
 * which every step leans on the state left by the one before: create a chat, collect refusals,
 * declare, write, read back, remove, delete. Results are read from the node and then through the
 * view builders, so the replies and the visible state are both covered.
 */
#include "rerave/commands/collection_commands.h"

#include <gtest/gtest.h>

#include "rerave/commands/testing_commands.h"
#include "rerave/views/side_views.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

using namespace testing;

json::Value parse(std::string_view text) { return json::Parse(text).value(); }
// The "?" fallback lets this serve in failure messages even when a value cannot be marshalled.
std::string textOf(const json::Value& v) { return json::Marshal(v).value_or("?"); }

TEST(CollectionBody, Table) {
  struct Case {
    const char* frame;
    // Whether each part is expected to be present; compared only in rows whose refusal is empty.
    bool pointer, state;
    std::string refusal;
  } cases[] = {
      {R"({})", false, false, ""},
      {R"({"pointer":null})", false, false, ""},  // a removal
      {R"({"pointer":"x"})", false, false, "pointer: объект с полями y и i"},
      {R"({"pointer":{"y":"chat"}})", false, false,
       "pointer: нужны тип объекта (y) и указатель (i)"},
      {R"({"pointer":{"y":"chat","i":"c"},"state":[1]})", false, false,
       "state: объект состояния по виду коллекции"},
      {R"({"pointer":{"y":"chat","i":"c"}})", false, false,
       "state: указатель без состояния (снятие значения — запись без обоих полей)"},
      {R"({"state":{"t":1}})", false, true, ""},
      {R"({"pointer":{"y":"chat","i":"c","c":"q"},"state":{"t":1}})", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    collectionBodyRead b = collectionBody(parse(c.frame));
    EXPECT_EQ(b.refusal, c.refusal);
    // A refused body may be half filled. The row with "state":[1] has already stored its pointer
    // when the state is rejected, although its flags say false, so the flags must not be compared
    // here.
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(b.pointer.has_value(), c.pointer);
    EXPECT_EQ(b.state.has_value(), c.state);
  }
  // The table checks presence only; this checks that the optional "c" reaches the pointer.
  EXPECT_EQ(collectionBody(parse(R"({"pointer":{"y":"chat","i":"c","c":"q"},"state":{}})"))
                .pointer->C,
            "q");
}

class CollectionCommandsTest : public CommandTest {};

// The order of steps matters: the not_ready refusal needs "x.notes" to be still undeclared, and
// the later writes need it declared.
TEST_F(CollectionCommandsTest, DeclareWriteAndRead) {
  realCalls = true;
  start(true);
  json::Value f = answer(R"({"do":"chat.create","tag":1,"title":"Заметки"})");
  ASSERT_NE(f.Find("ok"), nullptr) << textOf(f);
  const std::string chat(f.Get("result").Get("chat").GetString("id"));
  // The chat's id is known only at run time, so it is added to the parsed literal frame before
  // sending.
  auto withChat = [&](std::string frame) {
    auto v = frameOf(frame);
    v.Set("chat", chat);
    return answerTo(v);
  };

  // Refusals change nothing.
  struct Refusal {
    const char* frame;
    // False sends the frame as written, which is how the missing chat is tested.
    bool withChat;
    std::string code, message;
  } refusals[] = {
      {R"({"do":"collection.declare","name":"x.notes"})", false, "bad_request",
       "chat and name required"},
      {R"({"do":"collection.declare"})", true, "bad_request", "chat and name required"},
      {R"({"do":"collection.declare","name":"x.notes","description":"x"})", true, "bad_request",
       "collection.declare: нужно описание (description) либо delete"},
      {R"({"do":"collection.write","name":"x.notes"})", true, "bad_request",
       "chat, name and key required"},
      {R"({"do":"collection.write","name":"x.notes","key":"k","pointer":"x"})", true,
       "bad_request", "pointer: объект с полями y и i"},
      {R"({"do":"collection.write","name":"x.notes","key":"k","state":{"o":"a"}})", true,
       "not_ready", "коллекции: описание ещё не известно: x.notes ещё не объявлена"},
      {R"({"do":"collection.write","name":"pinned","key":"k","owner":"did:vox:other","pointer":{"y":"chat","i":"c"},"state":{"t":1}})",
       true, "denied", "коллекции: запись запрещена правилом (pinned, not_allowed)"},
      {R"({"do":"collection.write","name":"pinned","key":"k","pointer":{"y":"chat","i":"c"},"state":{"t":"1"}})",
       true, "bad_request", "коллекции: state_kind_mismatch"},
  };
  // The "pinned" rows are judged by owner and state kind, not refused as undeclared, although this
  // test never declares that collection; "x.notes" in the same position gets not_ready.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.frame);
    f = r.withChat ? withChat(r.frame) : answer(r.frame);
    EXPECT_EQ(codeOf(f), r.code) << textOf(f);
    EXPECT_EQ(messageOf(f), r.message);
  }
  auto node = srv->Node();
  ASSERT_NE(node, nullptr);
  auto listed = node->Collections(chat);
  VOX_ASSERT_OK(listed);
  // None of the refused declarations may have left a trace, and "pinned" is not listed either.
  EXPECT_TRUE(listed->empty());

  f = withChat(
      R"({"do":"collection.declare","name":"x.notes","title":"Заметки","description":{"r":"l","h":0,"p":7,"w":"o","ot":["chat"],"sk":"order"}})");
  // The frame names no owner, so the declaration falls to the node's own DID, which the row below
  // must show.
  ASSERT_NE(f.Find("ok"), nullptr) << textOf(f);
  EXPECT_EQ(f.Get("result").GetString("name"), "x.notes");
  f = withChat(
      R"({"do":"collection.write","name":"x.notes","key":"k","pointer":{"y":"chat","i":"c"},"state":{"o":"первый"},"now":true})");
  ASSERT_NE(f.Find("ok"), nullptr) << textOf(f);
  EXPECT_EQ(f.Get("result").GetString("key"), "k");
  // The record's id cannot be predicted, so only its presence is checked.
  EXPECT_FALSE(f.Get("result").GetString("record").empty());

  auto rows = node->Collections(chat);
  VOX_ASSERT_OK(rows);
  json::Value state = collectionsState(*rows);
  // A fatal check, because the next line takes element 0.
  ASSERT_EQ(state.Get("collections").size(), 1u) << textOf(state);
  const json::Value& row = state.Get("collections").array()[0];
  EXPECT_EQ(row.Get("owner").GetString("id"), node->DID());
  EXPECT_EQ(row.Get("owner").GetString("name"), "Анна");
  // Compared as text, so the description has to come back with the same fields and values that
  // were declared.
  EXPECT_EQ(textOf(row.Get("description")),
            R"({"r":"l","h":0,"p":7,"w":"o","ot":["chat"],"sk":"order"})");
  EXPECT_EQ(row.Get("title"), json::Value("Заметки"));
  EXPECT_EQ(row.Get("mayWrite"), json::Value(true));

  auto values = node->CollectionValues(chat, node->DID(), "x.notes");
  VOX_ASSERT_OK(values);
  json::Value one = collectionState(node->DID(), "x.notes", *values);
  ASSERT_EQ(one.Get("values").size(), 1u) << textOf(one);
  const json::Value& v = one.Get("values").array()[0];
  EXPECT_EQ(textOf(v.Get("state")), R"({"o":"первый"})");
  // The frame gave no "c"; the empty string it reads as must not show up as a field in the view.
  EXPECT_EQ(textOf(v.Get("pointer")), R"({"y":"chat","i":"c"})");
  EXPECT_EQ(v.Get("author").GetString("name"), "Анна");

  // A removal: the view then holds no value.
  f = withChat(R"({"do":"collection.write","name":"x.notes","key":"k","pointer":null})");
  ASSERT_NE(f.Find("ok"), nullptr) << textOf(f);
  values = node->CollectionValues(chat, node->DID(), "x.notes");
  VOX_ASSERT_OK(values);
  // The removal was sent without "now", yet the read right after it must already find no value.
  EXPECT_TRUE(values->empty());
  // Delete alone is enough; no description is needed.
  f = withChat(R"({"do":"collection.declare","name":"x.notes","delete":true})");
  ASSERT_NE(f.Find("ok"), nullptr) << textOf(f);
}

}  // namespace
}  // namespace vox::rerave
