/*
 * Checks the timeline view by comparing the marshalled JSON with literal text, so the key order
 * and the absence of unset keys are tested along with the values. fixtureChat builds one item for
 * each shape of row, with itemOf and callOf filling the common fields, and the row test draws each
 * item against the expected text at the same index. The state test does the same for windows
 * without rows. The first test covers the two small helpers, opaqueSpot and lastIsSpoken.
 */
#include "rerave/views/timeline_view.h"

#include <gtest/gtest.h>

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

// A value that cannot be marshalled becomes "?", which equals none of the expected texts, so the
// comparison fails instead of the test crashing.
std::string text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

// The cases walk through each way out of lastIsSpoken: {"kind":7} gets as far as the string check,
// "[]" parses but is no object, and "{not json" stops at the parser. The digest fixed here appears
// again in the row of c1, which uses the same spot text.
TEST(TimelineRow, OpaqueSpotAndSpokenLastItems) {
  EXPECT_EQ(opaqueSpot("did:vox:avatar-abc#device-1"), "fef6de6ce686f0eb");
  struct Case {
    const char* last;
    bool spoken;
  };
  const Case cases[] = {
      {R"({"kind":"system"})", true}, {R"({"kind":"call","id":"x"})", true},
      {R"({"kind":"message"})", false}, {R"({"kind":7})", false},
      {"", false},                      {"{not json", false},
      {"[]", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.last);
    EXPECT_EQ(lastIsSpoken(tc.last), tc.spoken);
  }
}

// A small chat: genesis, a join, a reply with a quote and a format, an
// edited and a deleted message, a forwarded one, a sticker, one that did
// not decrypt, attachments and call lines. Times are µs.
TimelineItem itemOf(std::string id, std::string kind, int64_t ts, std::string author = {}) {
  TimelineItem it;
  it.ID = std::move(id);
  it.Kind = std::move(kind);
  it.TS = ts;
  it.AuthorID = std::move(author);
  return it;
}

// Sets only what the fixture's calls have in common; the spot, participants, spot count and
// duration are assigned afterwards, where a case needs them.
CallLine callOf(std::string cid, std::string event, int64_t startedAt) {
  CallLine c;
  c.CID = std::move(cid);
  c.Event = std::move(event);
  c.StartedAt = startedAt;
  return c;
}

// The order of the items is part of the contract with RowsOfAFixtureChat, which pairs them with
// its expected rows by index. A new item needs its row at the same place there. Each case starts
// from a fresh itemOf, so no field leaks from one item into the next.
std::vector<TimelineItem> fixtureChat() {
  std::vector<TimelineItem> items;
  TimelineItem it = itemOf("g", "system", 1000, "did:vox:anna");
  it.System = "genesis";
  it.Title = "Кухня";
  it.AuthorName = "Анна";
  // With ts 1000 the offset would give pos 993; the expected row has 0, which shows that genesis
  // ignores the subtraction but still reports clockOffset.
  it.Offset = 7;
  items.push_back(it);

  // No author is given here, so the row must have a target and no author key. As a system row it
  // also has neither text nor encryption, although the test passes a mode.
  it = itemOf("j", "system", 2000);
  it.System = "join";
  it.TargetID = "did:vox:boris";
  it.TargetName = "Борис";
  items.push_back(it);

  it = itemOf("m1", "message", 3000, "did:vox:anna");
  it.AuthorName = "Анна";
  it.Text = "привет";
  // A negative offset moves the position forward: 3000 - (-5) = 3005.
  it.Offset = -5;
  it.TSUntrusted = true;
  it.Status = "delivered";
  items.push_back(it);

  it = itemOf("m2", "message", 4000, "did:vox:boris");
  it.AuthorName = "Борис";
  it.Text = "**да**";
  it.ReplyTo = "m1";
  it.Quote = "привет";
  it.Format = "markdown";
  it.Edited = true;
  it.EditedTS = 4500;
  items.push_back(it);

  // Neither text nor author name is set: the row must still carry "text":"" and an author with an
  // empty name.
  it = itemOf("m3", "message", 5000, "did:vox:boris");
  it.Deleted = true;
  it.DeletedTS = 5100;
  items.push_back(it);

  it = itemOf("m4", "message", 6000, "did:vox:anna");
  it.Text = "смотри";
  ForwardOrigin from;
  from.MessageID = "x1";
  from.AuthorID = "did:vox:vera";
  from.AuthorName = "Вера";
  from.ChatID = "p:other:1";
  from.ChatName = "Другой";
  from.TS = 900;
  it.Forwarded = from;
  items.push_back(it);

  it = itemOf("m5", "message", 7000, "did:vox:anna");
  StickerInfo sticker;
  sticker.Pack = "cats";
  sticker.ID = "s1";
  sticker.Format = "webp";
  sticker.PackJoinable = true;
  it.Sticker = sticker;
  items.push_back(it);

  it = itemOf("m6", "message", 8000, "did:vox:boris");
  it.Undecrypted = true;
  // The first file has a record in the test and leaves its name and size to it, while its own MIME
  // type differs from the record's. The second has no record, so its row shows just what the item
  // says.
  TimelineFile unnamed;
  unnamed.ID = "f1";
  unnamed.MIME = "image/png";
  TimelineFile plain;
  plain.ID = "f2";
  plain.Name = "b.txt";
  plain.MIME = "text/plain";
  plain.Size = 3;
  it.Files = {unnamed, plain};
  items.push_back(it);

  it = itemOf("c1", "call", 9000, "did:vox:anna");
  // The row of a call must drop this text.
  it.Text = "ignored";
  it.Call = callOf("k1", "offered", 9);
  it.Call->Spot = "did:vox:avatar-abc#device-1";
  items.push_back(it);

  // Ended with one participant and one spot: missed.
  it = itemOf("c2", "call", 10000);
  // A start of 0 counts as unknown, so the row has no startedAt, while the duration of 0 is still
  // written.
  it.Call = callOf("k1", "ended", 0);
  it.Call->Participants = {"did:vox:anna"};
  it.Call->Spots = 1;
  items.push_back(it);

  // The same with two spots: answered on another device.
  it = itemOf("c3", "call", 11000);
  it.Call = callOf("k2", "ended", 10);
  it.Call->DurationSec = 42;
  it.Call->Participants = {"did:vox:anna"};
  it.Call->Spots = 2;
  items.push_back(it);
  return items;
}

TEST(TimelineRow, RowsOfAFixtureChat) {
  // This record matches only f1 of item m6. Its image/jpeg must lose to the item's image/png,
  // while its a.png and 99 fill the gaps; the deletion marks come from the record alone.
  FileItem known;
  known.ID = "f1";
  known.Name = "a.png";
  known.MIME = "image/jpeg";
  known.Size = 99;
  known.State = "partial";
  known.ChunksHave = 1;
  known.ChunksTotal = 2;
  known.Deleted = true;
  known.DeletedTS = 8100;
  filesByID files;
  files.emplace("f1", known);
  const char* want[] = {
      R"({"id":"g","kind":"system","ts":1000,"system":"genesis","title":"Кухня","clockOffset":7,"pos":0,"author":{"id":"did:vox:anna","name":"Анна"}})",
      R"({"id":"j","kind":"system","ts":2000,"system":"join","target":{"id":"did:vox:boris","name":"Борис"},"pos":2000})",
      R"({"id":"m1","kind":"message","ts":3000,"text":"привет","encryption":"basic","clockOffset":-5,"pos":3005,"tsUntrusted":true,"author":{"id":"did:vox:anna","name":"Анна"},"status":"delivered"})",
      R"({"id":"m2","kind":"message","ts":4000,"text":"**да**","encryption":"basic","pos":4000,"author":{"id":"did:vox:boris","name":"Борис"},"format":"markdown","replyTo":"m1","quote":"привет","edited":true,"editedAt":4500})",
      R"({"id":"m3","kind":"message","ts":5000,"text":"","encryption":"basic","pos":5000,"author":{"id":"did:vox:boris","name":""},"deleted":true,"deletedAt":5100})",
      R"({"id":"m4","kind":"message","ts":6000,"text":"смотри","encryption":"basic","pos":6000,"author":{"id":"did:vox:anna","name":""},"forwarded":{"author":{"id":"did:vox:vera","name":"Вера"},"ts":900,"message":"x1","chat":"Другой","chatId":"p:other:1"}})",
      R"({"id":"m5","kind":"message","ts":7000,"text":"","encryption":"basic","pos":7000,"author":{"id":"did:vox:anna","name":""},"sticker":{"pack":"cats","id":"s1","format":"webp","packJoinable":true}})",
      R"({"id":"m6","kind":"message","ts":8000,"text":"","encryption":"basic","pos":8000,"author":{"id":"did:vox:boris","name":""},"undecrypted":true,"files":[{"id":"f1","name":"a.png","mime":"image/png","size":99,"state":"partial","chunksHave":1,"chunksTotal":2,"deleted":true,"deletedAt":8100},{"id":"f2","name":"b.txt","mime":"text/plain","size":3}]})",
      R"({"id":"c1","kind":"call","ts":9000,"encryption":"basic","pos":9000,"author":{"id":"did:vox:anna","name":""},"call":{"cid":"k1","event":"offered","startedAt":9,"spot":"fef6de6ce686f0eb"}})",
      R"({"id":"c2","kind":"call","ts":10000,"encryption":"basic","pos":10000,"call":{"cid":"k1","event":"ended","duration":0,"participants":["did:vox:anna"],"missed":true}})",
      R"({"id":"c3","kind":"call","ts":11000,"encryption":"basic","pos":11000,"call":{"cid":"k2","event":"ended","startedAt":10,"duration":42,"participants":["did:vox:anna"]}})",
  };
  const std::vector<TimelineItem> items = fixtureChat();
  // Asserted rather than expected, because the loop below indexes want by the item's position and
  // would read past its end if the fixture had more items.
  ASSERT_EQ(items.size(), std::size(want));
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].ID);
    EXPECT_EQ(text(timelineRow("basic", files, items[i])), want[i]);
  }
  // An unknown mode leaves "encryption" out.
  EXPECT_EQ(timelineRow("", files, items[2]).Find("encryption"), nullptr);
}

// The list of messages and the two edge flags must be there even for an empty window, while the
// other keys appear only when they have something to say.
TEST(TimelineRow, StatesKeepTheirListsAndOptionalKeys) {
  TimelineWindowView none;
  TimelineWindowView edge;
  edge.HasOlder = true;
  edge.OlderEdge = "retention";
  edge.Unreadable = 2;
  TimelineWindowView filling;
  filling.Filling = true;
  TimelineWindowView counted = filling;
  counted.FilledEvents = 3;
  counted.TotalEvents = 9;
  struct Case {
    // The cases refer to the windows declared above instead of copying them, so those must stay
    // alive until the loop is done.
    const TimelineWindowView& w;
    std::optional<int64_t> win;
    const char* want;
  };
  // A win of 0 is echoed while an absent one is not, which is why win is an optional and not a
  // plain number. The two filling windows differ only in the counts: a total of 9 brings both
  // numbers out, a total of 0 hides both.
  const Case cases[] = {
      {none, std::nullopt, R"({"messages":[],"hasOlder":false,"hasNewer":false})"},
      {none, 0, R"({"messages":[],"hasOlder":false,"hasNewer":false,"win":0})"},
      {edge, std::nullopt,
       R"({"messages":[],"hasOlder":true,"hasNewer":false,"olderEdge":"retention","unreadable":2})"},
      {counted, 5,
       R"({"messages":[],"hasOlder":false,"hasNewer":false,"win":5,"filling":true,"filledEvents":3,"totalEvents":9})"},
      {filling, std::nullopt,
       R"({"messages":[],"hasOlder":false,"hasNewer":false,"filling":true})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(text(timelineState({}, tc.w, tc.win)), tc.want);
  }
}

}  // namespace
}  // namespace vox::rerave
