/*
 * Pins how single events turn into timeline items, how changes, attachments and call lines fold
 * into those items, and how the finished list is ordered. The helpers build events, membership
 * periods and items in memory, so no store or decoder takes part. Most tests are tables whose rows
 * run under a trace with the row's name. The fixture DIDs and periods are shared between tests, so
 * moving one boundary changes the outcome of rows in several tables. Times are compared after
 * correction, which is the stamp minus the offset.
 */
#include "engine/timeline/items.h"

#include <gtest/gtest.h>

#include "engine/timeline/order.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

const std::string kSelf = "did:vox:avatar-SELFSELFSELF";
const std::string kA = "did:vox:avatar-AAAAAAAAAAAA";
const std::string kB = "did:vox:avatar-BBBBBBBBBBBB";
const std::string kCreator = "did:vox:avatar-CCCCCCCCCCCC";

// The text has to be valid JSON, since the parse result is unwrapped without a check.
json::Value obj(std::string_view text) { return json::Parse(text).value(); }

// Puts the event in chat "c". Meta is parsed in each case, hence its "{}" default, while an empty
// content string skips parsing and leaves Content as constructed, because an empty string is not a
// JSON document.
Event ev(const std::string& id, const std::string& type, const std::string& sender, int64_t ts,
         std::string_view meta = "{}", std::string_view content = "") {
  Event e;
  e.ID = id;
  e.ChatID = "c";
  e.TS = ts;
  e.Type = type;
  e.Sender = sender;
  e.Meta = obj(meta);
  if (!content.empty()) e.Content = obj(content);
  return e;
}

// A zero end means the period is still open: B's period from 100 to 0 covers the messages stamped
// 200 below.
std::shared_ptr<Period> period(const std::string& did, int64_t from, int64_t to,
                               bool creator = false) {
  auto p = std::make_shared<Period>();
  p->DID = did;
  p->From = from;
  p->To = to;
  p->IsCreator = creator;
  return p;
}

// A left at 500; B seated from 100; the creator from 0.
Periods periods() {
  // kSelf has no period here, and the row about the node's own message depends on that. Only the
  // creator's period carries the creator flag.
  return {period(kCreator, 0, 0, true), period(kA, 0, 500), period(kB, 100, 0)};
}

TEST(TimelineItems, ShortDID) {
  // At most 8 bytes are kept after the dash. Each Cyrillic letter takes two bytes in UTF-8, so
  // five letters are cut to four, and "did:vox:ends-" falls back to its own first 8 bytes,
  // "did:vox:".
  const std::pair<std::string, std::string> rows[] = {
      {"did:vox:avatar-5HueCGU8rMjxEXxiPuD5BDk", "id:5HueCGU8"},
      {"", "неизвестный"},
      {"did:vox:ends-", "id:did:vox:"},  // nothing after the dash: the whole DID
      {"nodash", "id:nodash"},
      {"x-Жжжжж", "id:Жжжж"},  // 8 bytes, not characters
  };
  for (const auto& [did, want] : rows) EXPECT_EQ(shortDID(did), want) << did;
}

TEST(TimelineItems, WhichEventsMakeItemsAndWhatTheyShow) {
  chatFacts facts;
  // A has a name here, yet the join row expects the bare DID as the author name: a join whose
  // event brings no name does not fall back to this map. The removal row does take its target's
  // name from it.
  facts.names = {{kA, "Аня"}, {kB, "Боря"}};
  facts.inviteChangeable = true;
  // The stranger "did:x" is in neither this set nor the periods, so its key epoch event makes no
  // item, while B's does.
  facts.rotators = {kA, kB, kCreator};
  const Periods ps = periods();
  // A row with made set to false expects no item at all, so its check stays null. A made row may
  // also leave check null when existence is the whole point.
  struct row {
    const char* name;
    Event e;
    bool made;
    std::function<void(const TimelineItem&)> check;
  };
  const std::vector<row> rows = {
      {"message of a seated member", ev("m1", "M", kB, 200, R"({"t":"m0","o":5})", R"({"q":"цит","mf":"md"})"), true,
       [](const TimelineItem& it) {
         // B is seated from 100, so a message stamped 200 passes. The reply target is read from
         // the meta, the quote and format from the content, and the status stays empty because the
         // sender is not this node.
         EXPECT_EQ(it.Kind, "text");
         EXPECT_EQ(it.AuthorName, "Боря");
         EXPECT_EQ(it.ReplyTo, "m0");
         EXPECT_EQ(it.Quote, "цит");
         EXPECT_EQ(it.Format, "md");
         EXPECT_EQ(it.Status, "");
       }},
      {"message after leaving", ev("m2", "M", kA, 600), false, nullptr},
      // Corrected time 400 lies inside A's period.
      {"message after leaving, clock ahead", ev("m3", "M", kA, 600, R"({"o":200})"), true, nullptr},
      {"quote without reply is dropped", ev("m4", "M", kB, 200, "{}", R"({"q":"цит"})"), true,
       [](const TimelineItem& it) { EXPECT_EQ(it.Quote, ""); }},
      {"message with files", ev("m5", "M", kB, 200, R"({"fr":["f1","",7,"f2"]})"), true,
       [](const TimelineItem& it) {
         // Of the four entries in the list, the empty string and the number 7 are skipped, which
         // leaves "f1" and "f2". FileID repeats the first of them.
         EXPECT_EQ(it.Kind, "file");
         ASSERT_EQ(it.Files.size(), 2u);
         EXPECT_EQ(it.FileID, "f1");
         EXPECT_EQ(it.Files[1].ID, "f2");
       }},
      {"own message without any own period", ev("m6", "M", kSelf, 200), true,
       [](const TimelineItem& it) { EXPECT_EQ(it.Status, "saved"); }},
      {"forward and sticker",
       ev("m7", "M", kB, 200, "{}",
          R"({"fw":{"s":"did:x","mid":"o1","sn":"X","cid":"c0","cn":"Там","ts":12.0},)"
          R"("sm":{"pk":"p","sk":"k","format":"webp","pi":{"chatId":"c","pool":"p","poolKey":"k"}}})"),
       true,
       [](const TimelineItem& it) {
         // The fatal check comes first because the next line dereferences the value. The time is
         // written as 12.0 in the content and has to arrive as the integer 12.
         ASSERT_TRUE(it.Forwarded);
         EXPECT_EQ(*it.Forwarded, (ForwardOrigin{"o1", "did:x", "X", "c0", "Там", 12}));
         ASSERT_TRUE(it.Sticker);
         // The sticker's content names a chat, a pool and a pool key, and with these the pack
         // counts as joinable.
         EXPECT_TRUE(it.Sticker->PackJoinable);
       }},
      {"announcement", ev("fa", "FA", kB, 200, "{}", R"({"f":{"id":"f1","name":"a.txt","mime":"text/plain","size":12}})"),
       true,
       [](const TimelineItem& it) {
         // The file's name doubles as the item's text, so an announcement has something to show
         // without a message around it.
         EXPECT_TRUE(it.Announcement);
         EXPECT_EQ(it.Text, "a.txt");
         EXPECT_EQ(it.FileSize, 12);  // an integer size reads too
       }},
      {"side file of an attachment", ev("fb", "FA", kB, 200, "{}", R"({"f":{"id":"f2","role":"cover"}})"), false, nullptr},
      {"genesis", ev("g", "G", kCreator, 1, R"({"cn":"Чат"})"), true,
       [](const TimelineItem& it) {
         // The chat's name lands in Title, and the author name stays empty although the event has
         // a sender.
         EXPECT_EQ(it.System, "genesis");
         EXPECT_EQ(it.Title, "Чат");
         EXPECT_EQ(it.AuthorName, "");
       }},
      {"join without a name shows the DID", ev("j", "J", kA, 1), true,
       [](const TimelineItem& it) { EXPECT_EQ(it.AuthorName, kA); }},
      {"leave of an unnamed sender", ev("l", "L", "did:vox:avatar-ZZZZZZZZZZZ", 1), true,
       [](const TimelineItem& it) { EXPECT_EQ(it.AuthorName, "id:ZZZZZZZZ"); }},
      {"removal", ev("r", "R", kCreator, 1, (R"({"p":")" + kA + R"("})")), true,
       [](const TimelineItem& it) {
         // The target comes from the meta and not from the sender, who is the creator here.
         EXPECT_EQ(it.TargetID, kA);
         EXPECT_EQ(it.TargetName, "Аня");
       }},
      {"key rotation without a valid proof", ev("k", "K", kA, 1, R"({"npk":"x","cpk":"y","rs":"z"})"), false, nullptr},
      {"access change by the creator", ev("ac", "AC", kCreator, 10, R"({"im":"closed"})"), true,
       [](const TimelineItem& it) { EXPECT_EQ(it.Access, "closed"); }},
      {"access change by another", ev("ac2", "AC", kB, 200, R"({"im":"closed"})"), false, nullptr},
      {"access change to an unknown mode", ev("ac3", "AC", kCreator, 10, R"({"im":"half"})"), false, nullptr},
      {"key epoch of a seated rotator", ev("ck", "CK", kB, 200), true, nullptr},
      {"key epoch of a stranger", ev("ck2", "CK", "did:x", 200), false, nullptr},
      {"chat meta: picture removed", ev("cm", "CM", kCreator, 10, R"({"imf":"","ca":"x"})"), true,
       [](const TimelineItem& it) { EXPECT_EQ(it.Picture, "removed"); }},
      {"chat meta with key proofs", ev("cm2", "CM", kCreator, 10, R"({"cn":"Х","kp":[]})"), false, nullptr},
      {"chat meta declaring a class field", ev("cm3", "CM", kCreator, 10, R"({"cn":"Х","em":"basic"})"), false, nullptr},
      {"chat meta changing nothing shown", ev("cm4", "CM", kCreator, 10, R"({"lg":"ru"})"), false, nullptr},
      {"call entered on a device", ev("cn", "CN", kB, 200, R"({"cid":"call1"})", R"({"D":"phone"})"), true,
       [](const TimelineItem& it) {
         // The spot joins the sender's DID and the device from the content with "#", so two
         // devices of one member give two different spots.
         ASSERT_TRUE(it.Call);
         EXPECT_EQ(it.Call->Spot, kB + "#phone");
       }},
      {"reaction", ev("rc", "RC", kB, 200, R"({"t":"m1"})"), false, nullptr},
      {"edit", ev("e", "E", kB, 200, R"({"t":"m1"})"), false, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto it = timelineItem(r.e, kSelf, facts, 0, ps);
    // A fatal check ends the whole test, so rows after the first mismatch are not run.
    ASSERT_EQ(it.has_value(), r.made);
    if (!it) continue;
    EXPECT_EQ(it->ID, r.e.ID);
    if (r.check) r.check(*it);
  }
  // "access_change" only where the pinned mode lets invites change.
  facts.inviteChangeable = false;
  // This is the same event that makes an item in the table above, so the flag alone turns it away.
  EXPECT_FALSE(timelineItem(ev("ac", "AC", kCreator, 10, R"({"im":"closed"})"), kSelf, facts, 0, ps));
  // Once the node has any period, only the seated test counts.
  Periods withSelf = ps;
  // The period opens at 1000, after the message stamped 200. The same message was accepted in the
  // table, where the node had no period.
  withSelf.push_back(period(kSelf, 1000, 0));
  EXPECT_FALSE(timelineItem(ev("m6", "M", kSelf, 200), kSelf, facts, 0, withSelf));
}

TEST(TimelineItems, OffsetAndUntrustedTime) {
  chatFacts facts;
  // The offset 7.9 is cut to 7, not rounded to 8. The stamp 50 lies before the chat start of 100,
  // which marks the time as untrusted. A join needs no seated sender, so the empty period list
  // does not stop it.
  auto it = timelineItem(ev("j", "J", kA, 50, R"({"o":7.9})"), kSelf, facts, 100, {});
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Offset, 7);
  EXPECT_TRUE(it->TSUntrusted);
  // With a chat start of 0 the same stamp is accepted as it is.
  EXPECT_FALSE(timelineItem(ev("j", "J", kA, 50), kSelf, facts, 0, {})->TSUntrusted);
}

// The fixed text lets a test tell a refused edit from an applied one: a refused edit leaves it
// standing.
TimelineItem msg(const std::string& id, const std::string& author, int64_t ts) {
  TimelineItem it;
  it.ID = id;
  it.Kind = "text";
  it.AuthorID = author;
  it.Text = "исходный";
  it.TS = ts;
  return it;
}

// The values are given by position and must follow the field order of messageChange. The target is
// fixed to "m", so the item under test needs that ID.
messageChange change(const std::string& id, bool del, const std::string& sender, int64_t ts,
                     const std::string& text = "", int64_t offset = 0) {
  return messageChange{del, sender, "m", text, "", ts, offset, id};
}

TEST(TimelineItems, FoldMessageChanges) {
  const Periods ps = periods();
  struct row {
    const char* name;
    std::string author;
    std::vector<messageChange> changes;
    bool deleted;
    std::string text;
  };
  // Edits compete by corrected time: e1 at 300 - 0 = 300 beats e2 at 350 - 100 = 250 although e2
  // has the later stamp. At equal times the greater ID wins, so e2 beats e1. A deletion wins over
  // edits on either side of it.
  const row rows[] = {
      {"author edits", kB, {change("e1", false, kB, 300, "новый")}, false, "новый"},
      {"someone else edits", kB, {change("e1", false, kA, 300, "чужой")}, false, "исходный"},
      {"creator deletes another's message", kB, {change("d1", true, kCreator, 300)}, true, ""},
      {"a seated member who is not the creator deletes", kB, {change("d1", true, kA, 300)}, false,
       "исходный"},
      {"edit after the deletion", kB,
       {change("e1", false, kB, 400, "поздно"), change("d1", true, kB, 300)}, true, ""},
      {"edit before the deletion, arriving later", kB,
       {change("d1", true, kB, 300), change("e1", false, kB, 200, "рано")}, true, ""},
      // Same corrected time: the ID decides.
      {"two edits at one time", kB,
       {change("e2", false, kB, 300, "второй"), change("e1", false, kB, 300, "первый")}, false,
       "второй"},
      {"corrected times decide the order", kB,
       {change("e1", false, kB, 300, "позже", 0), change("e2", false, kB, 350, "раньше", 100)},
       false, "позже"},
      {"author no longer seated", kA, {change("e1", false, kA, 600, "после ухода")}, false,
       "исходный"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The fold changes items in place, so each row starts from a new message.
    std::vector<TimelineItem> items{msg("m", r.author, 200)};
    // Being the author is not enough, since the sender must also be seated at the time of the
    // change. A's period ends at 500, so A's edit at 600 has no effect.
    foldMessageChanges(items, r.changes, kCreator, seatedAtOver(ps));
    EXPECT_EQ(items[0].Deleted, r.deleted);
    EXPECT_EQ(items[0].Text, r.text);
  }
  // No creator known: only the author deletes.
  std::vector<TimelineItem> items{msg("m", kB, 200)};
  // The sender is seated and was the creator in the table above. With an empty creator ID the
  // deletion is still refused.
  foldMessageChanges(items, {change("d1", true, kCreator, 300)}, "", seatedAtOver(ps));
  EXPECT_FALSE(items[0].Deleted);
}

TEST(TimelineItems, FoldAttachmentsAbsorbsAnnouncementsListedByMessages) {
  TimelineItem m = msg("m", kB, 200);
  m.Kind = "file";
  // Only "f1" is announced below. "f9" shows that a listed file without an announcement stays in
  // the message with empty details.
  m.Files = {{"f1", "", "", 0}, {"f9", "", "", 0}};
  TimelineItem fa;
  fa.ID = "fa";
  fa.Kind = "file";
  fa.Announcement = true;
  fa.Files = {{"f1", "a.txt", "text/plain", 12}};
  TimelineItem lone = fa;
  lone.ID = "fa2";
  lone.Files = {{"f2", "b.txt", "text/plain", 3}};
  // The announcement stands before the message that lists its file, so absorbing it cannot depend
  // on the message coming first.
  auto out = foldAttachments({fa, m, lone});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "m");
  EXPECT_EQ(out[0].FileName, "a.txt");
  EXPECT_EQ(out[0].FileSize, 12);
  EXPECT_EQ(out[0].Files[1], (TimelineFile{"f9", "", "", 0}));
  EXPECT_EQ(out[1].ID, "fa2") << "an announcement no message lists stays";
}

TEST(TimelineItems, CallSpotsAndMissedCalls) {
  // The lines share the call "c1", so they are counted together.
  auto line = [](const std::string& id, const std::string& event, const std::string& spot,
                 std::vector<std::string> ps = {}) {
    TimelineItem it;
    it.ID = id;
    it.Kind = "call";
    it.Call = CallLine{"c1", event, 0, 0, std::move(ps), spot, 0};
    return it;
  };
  std::vector<TimelineItem> one{line("a", "entered", "x#1"), line("b", "entered", "x#1"),
                                line("e", "ended", "", {"x"})};
  countCallSpots(one);
  // Entering twice from one spot counts once, and a call with a single spot is missed even though
  // it has a participant.
  EXPECT_EQ(one[2].Call->Spots, 1);
  EXPECT_TRUE(one[2].Call->Missed());
  std::vector<TimelineItem> two{line("a", "entered", "x#1"), line("b", "entered", "x#2"),
                                line("e", "ended", "", {"x"})};
  countCallSpots(two);
  // The same participant on two devices makes two spots, which is enough for the call not to be
  // missed.
  EXPECT_EQ(two[2].Call->Spots, 2);
  EXPECT_FALSE(two[2].Call->Missed());
}

// Reduces items to their IDs, so a failed comparison prints just the order.
std::vector<std::string> ids(const std::vector<TimelineItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.ID);
  return out;
}

TEST(TimelineOrder, KeysRepliesAndCycles) {
  auto item = [](const std::string& id, int64_t ts, const std::string& replyTo = "",
                 int64_t offset = 0) {
    TimelineItem it = msg(id, kA, ts);
    it.ReplyTo = replyTo;
    it.Offset = offset;
    return it;
  };
  TimelineItem g;
  // This ID would also sort last among the others, so first place can come only from the genesis
  // rule and not from a tie on time.
  g.ID = "z-genesis";
  g.Kind = "system";
  g.System = "genesis";
  g.TS = 999;  // sorts first whatever its own time
  struct row {
    const char* name;
    std::vector<TimelineItem> in;
    std::vector<std::string> want;
  };
  // Corrected time puts b first because 30 - 25 = 5 is below 10. In the chain, r2 waits for r1 and
  // r1 waits for t, so placing t releases r1 and then r2. A target outside the list is ignored,
  // and two items waiting for each other are appended after everything that could be placed.
  const row rows[] = {
      {"genesis first, equal keys by ID", {item("b", 10), g, item("a", 10)}, {"z-genesis", "a", "b"}},
      {"corrected time", {item("a", 10), item("b", 30, "", 25)}, {"b", "a"}},
      {"reply stamped before its target", {item("r", 5, "t"), item("t", 10), item("x", 20)}, {"t", "r", "x"}},
      {"reply chain follows its root", {item("r2", 1, "r1"), item("r1", 2, "t"), item("t", 10)}, {"t", "r1", "r2"}},
      {"reply to a message outside the list", {item("r", 5, "gone"), item("t", 10)}, {"r", "t"}},
      {"mutual replies go last", {item("p", 1, "q"), item("q", 2, "p"), item("x", 50)}, {"x", "p", "q"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Ordering works in place and the rows are const, so each case sorts a copy.
    std::vector<TimelineItem> items = r.in;
    orderTimeline(items);
    EXPECT_EQ(ids(items), r.want);
  }
}

TEST(TimelineOrder, RejoinRepeats) {
  // The subject matters only for removals, where it names who loses the seat. Joins and leaves act
  // on the sender.
  auto me = [](const std::string& id, const std::string& type, const std::string& sender,
               int64_t ts, const std::string& subject = "") {
    storage::MembershipEvent e;
    e.ID = id;
    e.Type = type;
    e.Sender = sender;
    e.Subject = subject;
    e.TS = ts;
    return e;
  };
  // The input is out of order and is sorted first. j1 at 10 takes the seat and j2 at 20 repeats
  // it; the leave at 30 frees it for j3; the removal at 50 frees it for j4. j5 has the same time
  // as j4 but a greater ID, so it is the repeat.
  auto repeats = rejoinRepeats({me("j2", "J", kA, 20), me("j1", "J", kA, 10), me("l", "L", kA, 30),
                                me("j3", "J", kA, 40), me("r", "R", kCreator, 50, kA),
                                me("j4", "J", kA, 60), me("j5", "J", kA, 60)});
  EXPECT_EQ(repeats, (std::set<std::string>{"j2", "j5"}));
}

}  // namespace
}  // namespace vox::engine
