// Timeline rows of a small chat built on the real engine: its events pass
// the real pipeline and timeline projection, and the rows are read back
// through the node's window, as the view reads them.
#include <gtest/gtest.h>

#include <map>

#include "engine/timeline/testing_timeline.h"
#include "rerave/server_parts.h"
#include "rerave/views/timeline_view.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

using engine::testing::kitMember;
using engine::testing::kTimelineT0;
using engine::testing::timelineRig;

// Replaces every occurrence of each key of names by its value.
std::string named(std::string text, const std::map<std::string, std::string>& names) {
  // Keys are taken in map order over the same text, so a name must not contain a key that comes
  // later. A key must not be empty either: it would match at every position and the inner loop
  // would never end.
  for (const auto& [from, to] : names) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      // Continues after the inserted name, so a name that contains its own key isn't replaced
      // again.
      at += to.size();
    }
  }
  return text;
}

json::Value fieldsOf(const char* type, std::initializer_list<std::pair<const char*, json::Value>> kv) {
  json::Value f = timelineRig::fields(type);
  for (const auto& [k, v] : kv) f.Set(k, v);
  return f;
}

// Fourteen events go in and twelve rows come out, because the edit and the deletion change the row
// they point at instead of adding one. Each row is compared as whole JSON text, so field order
// counts, and an unexpected field fails the test just as a missing one does.
TEST(TimelineEngineRows, AFixtureChatReadsBackAsRows) {
  timelineRig rig;
  // Ids and DIDs are random: the rows are compared with names in their place.
  std::map<std::string, std::string> names{{rig.a.did(), "ANNA"}, {rig.b.did(), "BORYA"}};
  // Stores one event and files its id under a readable name; the id is returned so that a later
  // event can point at it.
  auto put = [&](const kitMember& m, json::Value fields, const char* name) {
    const std::string id = rig.put(m, std::move(fields));
    names[id] = name;
    return id;
  };
  const std::string hello = put(rig.a, fieldsOf("M", {{"m", "привет"}}), "HELLO");
  // Here "t" holds the id of the message being answered and comes back as "replyTo"; "q" becomes
  // "quote" and "mf" becomes "format".
  put(rig.b,
      fieldsOf("M", {{"m", "**да**"}, {"t", hello}, {"q", "привет"}, {"mf", "markdown"}}),
      "REPLY");
  const std::string typo = put(rig.a, fieldsOf("M", {{"m", "ошибка"}}), "TYPO");
  // The TYPO row keeps its id, ts and pos from event 3, takes the new text and gets "editedAt"
  // from event 4.
  put(rig.a, fieldsOf("E", {{"t", typo}, {"m", "исправлено"}}), "EDIT");
  const std::string gone = put(rig.b, fieldsOf("M", {{"m", "удалить"}}), "GONE");
  // The GONE row stays in place with an empty text, and "deletedAt" is the time of event 6.
  put(rig.b, fieldsOf("D", {{"t", gone}}), "DELETE");
  // The origin of a forwarded message: "s" and "sn" come back as the author's id and name, "mid"
  // as "message", "cid" as "chatId" and "cn" as "chat".
  json::Value fw = json::Value::MakeObject();
  fw.Set("s", "did:vox:vera");
  fw.Set("sn", "Вера");
  fw.Set("mid", "x1");
  fw.Set("cid", "default:other:1");
  fw.Set("cn", "Другой");
  fw.Set("ts", 900);
  put(rig.a, fieldsOf("M", {{"m", "смотри"}, {"fw", fw}}), "FORWARD");
  json::Value sm = json::Value::MakeObject();
  sm.Set("pk", "cats");
  sm.Set("sk", "s1");
  sm.Set("format", "webp");
  put(rig.b, fieldsOf("M", {{"m", ""}, {"sm", sm}}), "STICKER");
  // A call that only Аня's device entered ends missed; one that two
  // devices entered does not.
  put(rig.a, fieldsOf("CO", {{"cid", "k1"}}), "OFFER");
  put(rig.a, fieldsOf("CN", {{"cid", "k1"}, {"D", "d1"}}), "ENTER");
  // Both ended calls carry this same list with one participant, yet only k1 is expected to be
  // missed, so the list alone can't decide it.
  json::Value alone = json::Value::MakeArray();
  alone.Append(rig.a.did());
  put(rig.a, fieldsOf("CE", {{"cid", "k1"}, {"st", 5}, {"dur", 0}, {"ps", alone}}), "MISSED");
  put(rig.a, fieldsOf("CN", {{"cid", "k2"}, {"D", "d1"}}), "ENTER2A");
  put(rig.b, fieldsOf("CN", {{"cid", "k2"}, {"D", "d2"}}), "ENTER2B");
  put(rig.a, fieldsOf("CE", {{"cid", "k2"}, {"st", 6}, {"dur", 42}, {"ps", alone}}), "ENDED");
  // Rows show a device only as its opaqueSpot value, so the same value is computed here to name
  // it. ENTER and ENTER2A share the DID and d1, hence both read SPOT_A.
  names[opaqueSpot(rig.a.did() + "#d1")] = "SPOT_A";
  names[opaqueSpot(rig.b.did() + "#d2")] = "SPOT_B";

  // The limit of 50 is well above the twelve expected rows, so one window holds them all.
  auto page = rig.node().TimelineWindow(rig.chat, 50, "", 0, "");
  ASSERT_TRUE(page.ok()) << page.error().text();
  const std::string mode = rig.node().ChatMode(rig.chat);
  std::vector<std::string> rows;
  for (const engine::TimelineItem& it : page->Items) {
    // Names are put in after marshalling, which also reaches ids nested in authors, replies and
    // participant lists.
    rows.push_back(named(json::Marshal(timelineRow(mode, {}, it)).value(), names));
  }
  // The time of the n-th stored event, counted from 1 and 1000 apart. Edits and deletions count
  // too: FORWARD is the fifth row but the seventh event, so it expects ts(7).
  auto ts = [](int n) { return std::to_string(kTimelineT0 + 1000 * n); };
  const std::vector<std::string> want = {
      R"({"id":"HELLO","kind":"text","ts":)" + ts(1) + R"(,"text":"привет","encryption":"basic","pos":)" + ts(1) + R"(,"author":{"id":"ANNA","name":"Аня"}})",
      R"({"id":"REPLY","kind":"text","ts":)" + ts(2) + R"(,"text":"**да**","encryption":"basic","pos":)" + ts(2) + R"(,"author":{"id":"BORYA","name":"Боря"},"format":"markdown","replyTo":"HELLO","quote":"привет"})",
      R"({"id":"TYPO","kind":"text","ts":)" + ts(3) + R"(,"text":"исправлено","encryption":"basic","pos":)" + ts(3) + R"(,"author":{"id":"ANNA","name":"Аня"},"edited":true,"editedAt":)" + ts(4) + "}",
      R"({"id":"GONE","kind":"text","ts":)" + ts(5) + R"(,"text":"","encryption":"basic","pos":)" + ts(5) + R"(,"author":{"id":"BORYA","name":"Боря"},"deleted":true,"deletedAt":)" + ts(6) + "}",
      R"({"id":"FORWARD","kind":"text","ts":)" + ts(7) + R"(,"text":"смотри","encryption":"basic","pos":)" + ts(7) + R"(,"author":{"id":"ANNA","name":"Аня"},"forwarded":{"author":{"id":"did:vox:vera","name":"Вера"},"ts":900,"message":"x1","chat":"Другой","chatId":"default:other:1"}})",
      R"({"id":"STICKER","kind":"text","ts":)" + ts(8) + R"(,"text":"","encryption":"basic","pos":)" + ts(8) + R"(,"author":{"id":"BORYA","name":"Боря"},"sticker":{"pack":"cats","id":"s1","format":"webp"}})",
      R"({"id":"OFFER","kind":"call","ts":)" + ts(9) + R"(,"encryption":"basic","pos":)" + ts(9) + R"(,"author":{"id":"ANNA","name":"Аня"},"call":{"cid":"k1","event":"offered"}})",
      R"({"id":"ENTER","kind":"call","ts":)" + ts(10) + R"(,"encryption":"basic","pos":)" + ts(10) + R"(,"author":{"id":"ANNA","name":"Аня"},"call":{"cid":"k1","event":"entered","spot":"SPOT_A"}})",
      R"({"id":"MISSED","kind":"call","ts":)" + ts(11) + R"(,"encryption":"basic","pos":)" + ts(11) + R"(,"author":{"id":"ANNA","name":"Аня"},"call":{"cid":"k1","event":"ended","startedAt":5,"duration":0,"participants":["ANNA"],"missed":true}})",
      R"({"id":"ENTER2A","kind":"call","ts":)" + ts(12) + R"(,"encryption":"basic","pos":)" + ts(12) + R"(,"author":{"id":"ANNA","name":"Аня"},"call":{"cid":"k2","event":"entered","spot":"SPOT_A"}})",
      R"({"id":"ENTER2B","kind":"call","ts":)" + ts(13) + R"(,"encryption":"basic","pos":)" + ts(13) + R"(,"author":{"id":"BORYA","name":"Боря"},"call":{"cid":"k2","event":"entered","spot":"SPOT_B"}})",
      R"({"id":"ENDED","kind":"call","ts":)" + ts(14) + R"(,"encryption":"basic","pos":)" + ts(14) + R"(,"author":{"id":"ANNA","name":"Аня"},"call":{"cid":"k2","event":"ended","startedAt":6,"duration":42,"participants":["ANNA"]}})",
  };
  // Stops the test on a length mismatch, since the loop below indexes both vectors by the same i.
  ASSERT_EQ(rows.size(), want.size()) << ::testing::PrintToString(rows);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], want[i]);
}

TEST(TimelineEngineRows, AHugeLimitReadsTheWholeWindow) {
  timelineRig rig;
  rig.say(rig.a, "раз");
  rig.say(rig.b, "два");
  timelineSteps reads;
  // Above the engine's int: saturated, not wrapped to 1.
  auto page = reads.window(rig.node(), rig.chat, (int64_t{1} << 32) + 1, "", 0);
  ASSERT_TRUE(page.ok()) << page.error().text();
  // Two messages are enough to tell the cases apart: a limit of 2^32 + 1 cut to 32 bits would be 1
  // and give back a single row.
  EXPECT_EQ(page->Items.size(), 2u);
}

}  // namespace
}  // namespace vox::rerave
