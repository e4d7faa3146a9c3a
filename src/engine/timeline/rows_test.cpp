/*
 * Checks the conversion between events and timeline rows, the exact bytes of the payload, and the
 * order in which receipts and rows are written. The events are built by a small helper from JSON
 * text, so each case shows just the fields it is about. The first two tests work on values in
 * memory; the last one writes to a temporary store through a layer that can fail a chosen write.
 */
#include "engine/timeline/rows.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "sqlitestore/testing_fixture.h"
#include "storage/testing_fault_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

// Calls value() without a check, so the text given must be valid JSON.
json::Value obj(std::string_view text) { return json::Parse(text).value(); }

// An empty content string leaves Content unset, while the text "null" sets it to a JSON null; the
// payload test depends on the difference.
Event ev(const std::string& id, const std::string& type, int64_t ts, std::string_view meta,
         std::string_view content = "") {
  Event e;
  e.ID = id;
  e.ChatID = "c";
  e.TS = ts;
  e.Type = type;
  e.Sender = "did:x";
  e.Meta = obj(meta);
  if (!content.empty()) e.Content = obj(content);
  return e;
}

TEST(TimelineRows, WhatARowHolds) {
  struct row {
    Event e;
    int64_t pos;
    std::string target;
    std::vector<std::string> refs;
    bool inTimeline;
  };
  // The "M" case covers three rules at once: 500 less the offset 100 gives position 400, the empty
  // string and the number 3 drop out of the references, and "t" does not become a target for this
  // type.
  const row rows[] = {
      {ev("g", "G", 500, R"({"o":100})"), 0, "", {}, true},  // genesis sits at 0 whatever its time
      {ev("m", "M", 500, R"({"o":100,"fr":["f1","",3,"f2"],"t":"x"})"), 400, "", {"f1", "f2"}, true},
      {ev("e", "E", 500, R"({"t":"m"})"), 500, "m", {}, true},
      {ev("fa", "FA", 500, "{}", R"({"f":{"id":"f1"}})"), 500, "f1", {}, true},
      {ev("rc", "RC", 500, R"({"t":"m"})", R"({"em":"+"})"), 500, "m", {}, false},
      {ev("rr", "RR", 500, "{}", R"({"rids":["m"]})"), 500, "", {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.e.ID);
    auto row = timelineRowOf(r.e);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->Pos, r.pos);
    EXPECT_EQ(row->Target, r.target);
    EXPECT_EQ(row->Refs, r.refs);
    EXPECT_EQ(row->InTimeline, r.inTimeline);
    EXPECT_EQ(row->RelayedAt, 0);
    // The round trip goes through the payload, so this also shows that Meta and the presence of
    // Content survive it.
    auto back = eventOfRow(*row);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->ID, r.e.ID);
    EXPECT_EQ(back->Meta, r.e.Meta);
    EXPECT_EQ(back->Content.has_value(), r.e.Content.has_value());
  }
  storage::TimelineEvent broken;
  broken.EventID = "b";
  // An unclosed brace is not JSON, so reading the row must return an error instead of a
  // half-filled event.
  broken.Payload = "{";
  EXPECT_FALSE(eventOfRow(broken).ok());
}

// Rows already stored hold the payload as a whole object marshalled; the
// payload written member by member must be the same bytes, whatever the
// fields hold.
TEST(TimelineRows, PayloadIsTheEventObjectsBytes) {
  // The reference form: the members are set in the order marshalEventPayload writes them, and a
  // changed order on either side shows up as different bytes.
  auto asObject = [](const Event& e) {
    json::Value v = json::Value::MakeObject();
    v.Set("ID", e.ID);
    v.Set("ChatID", e.ChatID);
    v.Set("TS", e.TS);
    v.Set("Type", e.Type);
    v.Set("Sender", e.Sender);
    v.Set("Name", e.Name);
    v.Set("Text", e.Text);
    v.Set("Meta", e.Meta.IsObject() ? e.Meta : json::Value::MakeObject());
    v.Set("Content", e.Content ? *e.Content : json::Value());
    v.Set("ContentBlind", e.ContentBlind);
    v.Set("Signable", e.Signable);
    return json::MarshalNoHTMLEscape(v).value();
  };
  // Picks values where two writers could easily part: HTML characters, quotes, line separators, a
  // control character, an invalid UTF-8 byte, a fraction, and an integer above the int64_t
  // maximum.
  Event rich = ev("m<&>", "M", -7, R"({"o":1.5,"n":[1,{"a":"\u2028"}],"e":{}})",
                  R"({"t":"héllo \"q\" <b>","big":12345678901234567890})");
  rich.Name = "N\x01\t";
  rich.Text = "bad \xff utf8 \u2029";
  rich.Signable = "{\"s\":1}";
  rich.ContentBlind = true;
  Event bare = ev("", "", 0, "{}");
  bare.Meta = json::Value();  // not an object: written as {}
  // A list as Meta must come out as {}, and a Content holding JSON null must give the same bytes
  // as an absent one.
  Event listMeta = ev("l", "RC", 9, "[1,2]", "null");
  for (const Event* e : {&rich, &bare, &listMeta}) {
    SCOPED_TRACE(e->ID);
    auto got = marshalEventPayload(*e);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, asObject(*e));
  }
}

TEST(TimelineRows, ReceiptsBeforeTheRowAndTheFirstFailureStops) {
  sqlitestore::testing::TempStore db;
  storage::testing::FaultStore faults(&db.store());
  // The empty string and the 5 are skipped, leaving two receipts. The writes are then m1, m2 and
  // the row, in that order, which is why failing the second one leaves one receipt and no row.
  const Event rr = ev("rr", "RR", 9'000'000, "{}", R"({"rids":["m1","",5,"m2"],"rat":1.5})");
  // The second receipt fails: the first stays, the row is not written.
  faults.FailAt(2);
  Error err = putTimelineRowTo(faults, rr);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("node: квитанция rr"), std::string::npos);
  EXPECT_EQ((*db->ReceiptsFor("c", {"m1", "m2"})).size(), 1u);
  EXPECT_TRUE((*db->TimelineByIDs("c", {"rr"})).empty());

  // Twice through: one row, one receipt per message and reader.
  faults.Reset();
  VOX_ASSERT_OK(putTimelineRowTo(faults, rr));
  // Repeating the whole write must be harmless, since a retry after a partial failure stores the
  // earlier receipts again.
  VOX_ASSERT_OK(putTimelineRowTo(faults, rr));
  auto receipts = *db->ReceiptsFor("c", {"m1", "m2"});
  ASSERT_EQ(receipts.size(), 2u);
  // The "rat" of 1.5 seconds in microseconds, not the event's own time of 9000000.
  EXPECT_EQ(receipts[0].ReadAt, 1'500'000);
  EXPECT_EQ((*db->TimelineByIDs("c", {"rr"})).size(), 1u);
  // Without "rat" the event's time is the read time.
  EXPECT_EQ(receiptEventsOf(ev("r2", "RR", 77, "{}", R"({"rids":["m"]})"))[0].readAt, 77);
}

}  // namespace
}  // namespace vox::engine
