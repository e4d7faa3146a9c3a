// Message search on a real node: events through the pipeline and the
// timeline projection, live indexing through the node's timeline port, and
// the same hits whether a chat answers from its index or from its log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/test_ok.h"
#include "engine/chatlist/chatlist.h"
#include "engine/core/node.h"
#include "engine/fill/testing_fill.h"
#include "engine/search/search_text.h"
#include "engine/timeline/testing_timeline.h"
#include "file/tags.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using storage::StringList;
using testing::timelineRig;

TEST(SearchTextTest, WhatAnItemOffersToSearch) {
  std::map<std::string, searchFile> records = {
      {"f1", {false, "report.pdf", "Годовой отчёт", "", "", ""}},
      {"f2", {true, "gone.txt", "", "", "", ""}},
      {"f3", {false, "song.mp3", "Песня", "Исполнитель", "Песня", "Artist"}},
  };
  const searchFileLookup lookup = [&](const std::string& id) -> std::optional<searchFile> {
    auto it = records.find(id);
    if (it == records.end()) return std::nullopt;
    return it->second;
  };
  auto item = [](std::string text, std::vector<std::string> files) {
    TimelineItem it;
    it.ID = "m";
    it.Kind = files.empty() ? "text" : "file";
    it.Text = std::move(text);
    for (auto& f : files)
      it.Files.push_back({f, f == "f9" ? "missing.bin" : "as sent " + f, "", 0});
    return it;
  };
  struct Case {
    std::string name;
    TimelineItem it;
    std::string want;
  } cases[] = {
      {"text, trimmed", item("  привет  ", {}), "привет"},
      {"files: the item's name, then the record's fields, once each", item("подпись", {"f1", "f3"}),
       "подпись\nas sent f1\nreport.pdf\nГодовой отчёт\nas sent "
       "f3\nsong.mp3\nПесня\nИсполнитель\nArtist"},
      {"a deleted record is left out, a missing one gives the item's name", item("", {"f2", "f9"}),
       "missing.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(searchText(lookup, c.it), c.want);
  }
  TimelineItem ann = item("as sent f1", {"f1"});
  ann.Announcement = true;
  ann.Text = "не берётся";
  EXPECT_EQ(searchText(lookup, ann), "as sent f1\nreport.pdf\nГодовой отчёт");
  // Deleted messages, system lines and stickers offer nothing.
  TimelineItem del = item("текст", {}), sys = item("текст", {}), st = item("текст", {});
  del.Deleted = true;
  sys.Kind = "system";
  st.Sticker = StickerInfo{"pack", "s1", "webp", false};
  for (const auto* it : {&del, &sys, &st}) EXPECT_EQ(searchText(lookup, *it), "");
}

// An MP3's tags, read into its record's info, name it in message search and
// in the chat list's preview.
TEST(SearchTextTest, AFileRecordsTagsNameIt) {
  std::ifstream in(std::filesystem::path(VOX_TESTDATA_DIR) / "media" / "song-v23.mp3", std::ios::binary);
  const std::string mp3{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(mp3.empty());
  BytesReader src(mp3);
  auto tags = file::AudioTags(&src, static_cast<int64_t>(mp3.size()), "song.mp3", "audio/mpeg");
  VOX_ASSERT_OK(tags.err);

  timelineRig rig;
  storage::FileRecord rec;
  rec.FileID = "f_00000000000000a1";
  rec.ChatID = rig.chat;
  rec.Name = "track01.mp3";
  rec.MIME = "audio/mpeg";
  rec.Info = tags.info;
  VOX_ASSERT_OK(rig.store().SaveFile(rec));

  TimelineItem it;
  it.ID = "m";
  it.Kind = "file";
  it.Files.push_back({rec.FileID, "track01.mp3", "audio/mpeg", 10});
  EXPECT_EQ(searchText(fileDescribeFrom(rig.store()), it), "track01.mp3\nTiny Tone\nVox Band");
  const fileLookup describe = [&rig](const std::string& id) -> std::optional<storage::FileRecord> {
    auto r = rig.store().GetFile(id);
    return r.ok() ? *r : std::nullopt;
  };
  EXPECT_EQ(previewOf(describe, it), "Tiny Tone");
}

// On a manual clock that no test moves, the fill worker never ends its
// start delay: its start-up scan would build the index of a chat that a
// test keeps without one (and, on a slow run, the one a test has dropped).
class NodeSearchTest : public ::testing::Test {
 protected:
  testing::fillParts held;
  timelineRig rig{held.parts()};

  StringList hits(const std::string& text, bool prefixLast = false) {
    SearchQuery q;
    q.Text = text;
    q.Chat = rig.chat;
    q.PrefixLast = prefixLast;
    auto r = rig.node().SearchMessagesContext(Context::Background(), q);
    EXPECT_TRUE(r.ok()) << r.error().text();
    StringList out;
    if (r.ok()) {
      for (const auto& h : r->Hits) out.push_back(h.Message);
    }
    return out;
  }
  bool fromIndex(const std::string& text) {
    auto a = rig.node().termIndex().searchUnitsByIndex(rig.chat, 2000, search::Parse(text, false));
    return a.ok() && a->Ok;
  }
};

TEST_F(NodeSearchTest, IndexAndLogAgreeOnALiveChat) {
  VOX_ASSERT_OK(rig.node().markTimelineReady(rig.chat));
  VOX_ASSERT_OK(rig.node().markSearchIndexReady(rig.chat));

  const std::string m1 = rig.say(rig.a, "Рыжий кот спит на диване");
  const std::string m2 = rig.say(rig.b, "а серый кот ловит мышь");
  // An attachment whose halves arrive in both orders.
  const std::string m3 = rig.withFiles(rig.a, "квартальный отчёт", {"file1"});
  rig.announce(rig.a, "file1", "budget-2026.pdf");
  rig.announce(rig.b, "file2", "photo-vacation.jpg");
  const std::string m4 = rig.withFiles(rig.b, "фото с отпуска", {"file2"});
  // An edit, and a deletion.
  const std::string m5 = rig.say(rig.a, "черновик письма");
  rig.change(rig.a, "E", m5, "готовое письмо");
  const std::string m6 = rig.say(rig.b, "секрет кот");
  rig.change(rig.b, "D", m6);

  struct Case {
    std::string query;
    StringList want;
  } cases[] = {
      {"кот", {m2, m1}}, {"отчет budget", {m3}}, {"vacation отпуска", {m4}}, {"письмо", {m5}},
      {"черновик", {}},  {"секрет", {}},         {"\"серый кот\"", {m2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_TRUE(fromIndex(c.query));
    EXPECT_EQ(hits(c.query), c.want);
  }

  // Without its index the chat is read from its log, with the same hits.
  VOX_ASSERT_OK(rig.node().forgetSearchIndex(rig.chat));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " (log)");
    EXPECT_FALSE(fromIndex(c.query));
    EXPECT_EQ(hits(c.query), c.want);
  }

  // A build from the projected rows brings the index back.
  VOX_ASSERT_OK(rig.node().termIndex().buildSearchIndex(rig.chat));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " (built)");
    EXPECT_TRUE(fromIndex(c.query));
    EXPECT_EQ(hits(c.query), c.want);
  }
}

TEST_F(NodeSearchTest, AChatWithoutAnIndexIsNotIndexedLive) {
  VOX_ASSERT_OK(rig.node().markTimelineReady(rig.chat));
  rig.say(rig.a, "кот");
  auto* terms = storage::Port<storage::TimelineTermStore>(&rig.store());
  ASSERT_NE(terms, nullptr);
  auto found = terms->SearchTermEvents(rig.chat, {"w:кот"}, 10);
  VOX_ASSERT_OK(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(hits("кот").size(), 1u);  // from the log
}

// A chat found without its index at start is filled and then indexed by the
// fill worker; its search then answers from the index.
TEST(NodeSearchFill, TheFillWorkerBuildsAMissingIndex) {
  testing::fillRig r;
  r.logged(r.event(r.a, testing::fillRig::message("рыжий кот"), 0));
  r.logged(r.event(r.b, testing::fillRig::message("серый кот"), 0));
  r.logMessages(40);
  EXPECT_TRUE(r.node().searchIndexMissing(r.chat));
  r.clock->advance(kFillStartDelay);
  ASSERT_TRUE(r.record().waitIdle(std::chrono::seconds(20)));
  EXPECT_FALSE(r.node().searchIndexMissing(r.chat));
  auto units = r.node().termIndex().searchUnitsByIndex(r.chat, 2000, search::Parse("кот", false));
  VOX_ASSERT_OK(units);
  EXPECT_TRUE(units->Ok);
  EXPECT_EQ(units->Units.size(), 2u);
}

}  // namespace
}  // namespace vox::engine
