// Rows of the chat list view: a left chat, a call as the last item, and
// the retention and flag keys, each against its whole row.
#include "rerave/views/chats_view.h"

#include <gtest/gtest.h>

namespace vox::rerave {
namespace {

TEST(ChatRow, Rows) {
  constexpr int64_t kDay = int64_t{24} * 60 * 60 * 1000;
  engine::ChatInfo left;
  left.ID = "home:left:1";
  left.Title = "Ушли";
  left.LeftAt = 20 * kDay;  // the day before "now" in the fixture
  left.Returnable = true;
  left.AssemblyMissing = "genesis";  // never shown once left
  left.ClassKnown = true;

  engine::ChatInfo call;
  call.ID = "home:call:1";
  call.Title = "Звонки";
  call.Form = "group";
  call.Encryption = "basic";
  call.InviteMode = "open";
  call.LastTS = 1'000'000;
  call.LastAuthor = "Аня";
  call.LastText = "Звонок";
  call.LastItem = R"({"kind":"call","id":"m1"})";
  call.Unread = 2;
  call.ReadAt = 900;
  call.AssemblyMissing = "creator_join";
  call.ReactionsOff = true;
  call.PastNames = {"Старое"};

  engine::ChatInfo spoken = call;
  spoken.ID = "nopool";
  spoken.LastItem = "{}";  // no keys: no "message"
  spoken.LastText = "привет";
  spoken.ClassHint = invite::ClassHint{"group", "none", "closed"};

  const struct {
    const char* name;
    engine::ChatInfo chat;
    engine::retentionRule retention;
    std::string storage, exchange, want;
  } cases[] = {
      {"left a day ago", left, {true, 0, 0}, "", "",
       R"({"id":"home:left:1","title":"Ушли","leftAt":"1970-01-21T00:00:00Z",)"
       R"("purgeAt":"1970-01-28T00:00:00Z","returnable":true,"classKnown":true,)"
       R"("muted":0,"unread":0,"read":0,"pinned":false,"retention":{"forever":true}})"},
      {"a call last", call, {false, 30, 90}, "", "pool_missing",
       R"({"id":"home:call:1","title":"Звонки","kind":"group","encryption":"basic",)"
       R"("invite":"open","pastNames":["Старое"],"classKnown":false,"exchange":"pool_missing",)"
       R"("reactions":false,"assemblyMissing":"creator_join",)"
       R"("last":{"ts":1000000,"author":"Аня","message":{"kind":"call","id":"m1"}},)"
       R"("muted":0,"unread":2,"read":900,"pinned":false,"retention":{"days":30,"horizonDays":90}})"},
      {"storage chat, spoken last", spoken, {}, "nopool", "",
       R"({"id":"nopool","title":"Звонки","isSystem":true,"kind":"group","encryption":"basic",)"
       R"("invite":"open","pastNames":["Старое"],"classKnown":false,)"
       R"("reactions":false,"assemblyMissing":"creator_join",)"
       R"("classHint":{"form":"group","encryption":"none","invite":"closed"},)"
       R"("last":{"ts":1000000,"author":"Аня","text":"привет"},)"
       R"("muted":0,"unread":2,"read":900,"pinned":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*json::MarshalNoHTMLEscape(chatRow(c.chat, c.retention, c.storage, c.exchange)),
              c.want);
  }
}

}  // namespace
}  // namespace vox::rerave
