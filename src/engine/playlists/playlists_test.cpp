// Playlists over a node whose store a test fills row by row: which chats
// and collections count, the track summary, the sort and the failures.
#include "engine/playlists/playlists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <tuple>

#include "base/test_ok.h"
#include "engine/core/node.h"
#include "engine/membership/testing_kit.h"
#include "engine/playlists/testing_queue.h"
#include "sqlitestore/testing_fixture.h"
#include "storage/forwarding_store.h"

namespace vox::engine::testing {
namespace VOX_FILE_LOCAL {

// Fails the reading of a chat's state records while failRecords is set.
class readGate final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Result<std::vector<storage::CollectionRecord>> ChatCollectionRecordHeads(
      const std::string& chat) override {
    if (failRecords) return Error::New("хранилище: записи не прочитаны");
    return ForwardingStore::ChatCollectionRecordHeads(chat);
  }
  std::atomic<bool> failRecords{false};
};

inline collections::Description trackDesc(const std::string& write = "o") {
  return collections::Description{"l", 0, 7, write, {"file"}, "order"};
}

int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A node over a store whose chats, seats, declarations, records and values
// are written directly, as the projections would have.
struct playlistNode {
  kitMember self = newMember("own");
  sqlitestore::testing::TempStore store;
  readGate gate{&store.store()};
  std::shared_ptr<standInFiles> files = std::make_shared<standInFiles>();
  std::unique_ptr<Node> node;
  const int64_t t0 = wallMicros() - 3'600'000'000;  // an hour ago
  int seq = 0;

  playlistNode() {
    NodeParts p = kitNodeParts();
    p.ports.files = files;
    auto n = Node::New(self.id, &gate, std::move(p));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (n.ok()) node = std::move(n).value();
  }
  ~playlistNode() {
    if (node) node->Close();
  }
  std::string did() const { return self.did(); }

  void chat(const std::string& id, const std::string& participation, const std::string& title) {
    storage::Chat c;
    c.ID = id;
    VOX_ASSERT_OK(store->UpsertChat(c));
    VOX_ASSERT_OK(store->SetParticipation(id, {participation, 1, 0}));
    if (!title.empty()) {
      VOX_ASSERT_OK(store->SetConfig("chat:title:" + id, title));
    }
    seat(id, self, "Я");
  }
  void seat(const std::string& chat, const kitMember& m, const std::string& name) {
    storage::Introduction s;
    s.ChatID = chat;
    s.DID = m.did();
    s.HotPub = m.hotPub();
    s.Name = name;
    s.IsActive = true;
    s.Roles = {"member"};
    VOX_ASSERT_OK(store->UpsertIntroduction(s));
  }
  // A declaration by the owner, bound at t0 + at.
  void declare(const std::string& chat, const std::string& owner, const std::string& name,
               int64_t at, bool del = false, const std::string& title = "") {
    collections::Declaration d;
    d.ID = "d" + std::to_string(++seq);
    d.Sender = owner;
    d.O = owner;
    d.C = name;
    d.Sat = t0 + at;
    if (del) {
      d.Del = true;
    } else {
      d.D = trackDesc();
    }
    if (!title.empty()) d.N = title;
    auto text = collections::MarshalDeclaration(d);
    VOX_ASSERT_OK(text);
    VOX_ASSERT_OK(store->PutCollectionDeclaration({chat, d.ID, owner, name, *text}));
  }
  // A value (pointer and state as JSON texts, "" for none) and its record.
  void value(const std::string& chat, const std::string& owner, const std::string& name,
             const std::string& key, const std::string& pointer, const std::string& state,
             int64_t at = 0) {
    const std::string id = "r" + std::to_string(++seq);
    VOX_ASSERT_OK(store->PutCollectionValue(
        {chat, owner, name, key, pointer, state, t0 + at, owner, id}));
    VOX_ASSERT_OK(
        store->PutCollectionRecord({chat, id, owner, name, key, 0, t0 + at, owner, "", "-"}));
  }
  void fileRecord(const std::string& id, const std::string& cover, const std::string& thumb) {
    storage::FileRecord f;
    f.FileID = id;
    f.ChatID = "c-music";
    f.Name = id;
    f.CoverID = cover;
    f.ThumbID = thumb;
    VOX_ASSERT_OK(store->SaveFile(f));
  }
};

const PlaylistRow* rowNamed(const std::vector<PlaylistRow>& rows, const std::string& chat,
                            const std::string& name) {
  for (const auto& r : rows) {
    if (r.ChatID == chat && r.Name == name) return &r;
  }
  return nullptr;
}

TEST(PlaylistsTest, ListsMemberChatsPlaylistsWithTheirTracks) {
  playlistNode n;
  kitMember olga = newMember("olga");
  n.chat("c-music", "member", "Музыка");
  n.seat("c-music", olga, "Оля");
  // Tracks: a pointer's "i" wins over its key; "file:" is cut once; a key
  // without it is the file; no state is no track; no "o" sorts first, equal
  // "o" by key.
  n.declare("c-music", n.did(), "x.pl.rock", 10, false, "Рок");
  n.value("c-music", n.did(), "x.pl.rock", "file:f_named", R"({"y":"file","i":"f_ptr"})",
          R"({"o":"b"})", 20);
  n.value("c-music", n.did(), "x.pl.rock", "file:file:f_twice", "", R"({"o":"a"})", 30);
  n.value("c-music", n.did(), "x.pl.rock", "f_bare", "", R"({"o":7})", 40);
  n.value("c-music", n.did(), "x.pl.rock", "a_nostate", "", "", 900);
  n.value("c-music", n.did(), "x.pl.rock", "f_same", "", R"({"o":"b"})", 50);
  n.fileRecord("f_bare", "", "f_thumb");
  // Empty, another owner's, a deleted one, an undecodable text, and names
  // that only look like playlists.
  n.declare("c-music", n.did(), "x.pl.empty", 5);
  n.declare("c-music", olga.did(), "x.pl.a", 1);
  n.declare("c-music", n.did(), "x.pl.gone", 1);
  n.declare("c-music", n.did(), "x.pl.gone", 2, true);
  VOX_ASSERT_OK(n.store->PutCollectionDeclaration({"c-music", "dx", n.did(), "x.pl.broken", "{"}));
  n.declare("c-music", n.did(), "x.plx", 1);
  n.declare("c-music", n.did(), "x.pl", 1);
  // Chats whose participation is not "member" give nothing.
  for (const char* p : {"leaving", "gone", "departed"}) {
    const std::string chat = std::string("c-") + p;
    n.chat(chat, p, p);
    n.declare(chat, n.did(), "x.pl.mine", 1);
  }
  // The storage chat has no title and one playlist whose first track's
  // file has a cover.
  n.chat("c-store", "member", "");
  VOX_ASSERT_OK(n.store->SetConfig("storage:chat", "c-store"));
  n.declare("c-store", n.did(), "x.pl.own", 1);
  n.value("c-store", n.did(), "x.pl.own", "k", R"({"y":"file","i":"f_cov","c":"c-music"})",
          R"({})", 2);
  n.fileRecord("f_cov", "f_cover", "f_thumb2");

  ASSERT_NE(n.node, nullptr);
  auto rows = Playlists(*n.node);
  VOX_ASSERT_OK(rows);
  std::vector<std::tuple<std::string, std::string, std::string>> listed, want = {
      {"c-store", n.did(), "x.pl.own"},
      {"c-music", olga.did(), "x.pl.a"},
      {"c-music", n.did(), "x.pl.rock"},
      {"c-music", n.did(), "x.pl.empty"},
  };
  std::sort(want.begin(), want.end());
  for (const auto& r : *rows) listed.emplace_back(r.ChatID, r.Owner, r.Name);
  EXPECT_EQ(listed, want);

  const PlaylistRow* rock = rowNamed(*rows, "c-music", "x.pl.rock");
  ASSERT_NE(rock, nullptr);
  EXPECT_EQ(rock->ChatTitle, "Музыка");
  EXPECT_FALSE(rock->Personal);
  EXPECT_EQ(rock->Title, "Рок");
  EXPECT_EQ(rock->OwnerName, "Я");
  EXPECT_TRUE(rock->MayWrite);
  EXPECT_EQ(rock->Tracks, 4);
  // "o": 7 counts as "" and comes first; then "a", then "b" by key.
  EXPECT_EQ(rock->FirstTrack, "f_bare");
  EXPECT_EQ(rock->Cover, "f_thumb");
  // The value without a state still raised the stamp.
  EXPECT_EQ(rock->UpdatedAt, n.t0 + 900);
  auto values = n.node->CollectionValues("c-music", n.did(), "x.pl.rock");
  VOX_ASSERT_OK(values);
  std::vector<std::string> order;
  for (const auto& t : playlistTracks(*values)) order.push_back(t.File);
  // Equal "o": "f_same" sorts before "file:f_named" as bytes.
  EXPECT_EQ(order, (std::vector<std::string>{"f_bare", "file:f_twice", "f_same", "f_ptr"}));

  const PlaylistRow* empty = rowNamed(*rows, "c-music", "x.pl.empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Tracks, 0);
  EXPECT_EQ(empty->FirstTrack, "");
  EXPECT_EQ(empty->Cover, "");
  EXPECT_EQ(empty->Title, "");
  EXPECT_EQ(empty->UpdatedAt, n.t0 + 5);

  const PlaylistRow* theirs = rowNamed(*rows, "c-music", "x.pl.a");
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(theirs->OwnerName, "Оля");
  EXPECT_FALSE(theirs->MayWrite);

  const PlaylistRow* own = rowNamed(*rows, "c-store", "x.pl.own");
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->Personal);
  EXPECT_EQ(own->ChatTitle, "c-store");
  EXPECT_EQ(own->FirstTrack, "f_cov");
  EXPECT_EQ(own->Cover, "f_cover");
}

TEST(PlaylistsTest, CoverNeedsTheFileRecord) {
  playlistNode n;
  n.chat("c-music", "member", "Музыка");
  n.declare("c-music", n.did(), "x.pl.one", 1);
  n.value("c-music", n.did(), "x.pl.one", "file:f_unknown", "", R"({})", 2);
  auto rows = Playlists(*n.node);
  VOX_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].FirstTrack, "f_unknown");
  EXPECT_EQ((*rows)[0].Cover, "");
}

// A chat without a playlist declaration is not asked for its records; one
// with a playlist whose records cannot be read fails the whole listing.
TEST(PlaylistsTest, RecordsAreReadOnlyForPlaylistChatsAndTheirFailureFailsTheList) {
  playlistNode n;
  n.chat("c-plain", "member", "Без плейлистов");
  n.declare("c-plain", n.did(), "x.notes", 1);
  n.gate.failRecords = true;
  auto none = Playlists(*n.node);
  VOX_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  n.chat("c-music", "member", "Музыка");
  n.declare("c-music", n.did(), "x.pl.one", 1);
  auto failed = Playlists(*n.node);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text().find("записи не прочитаны"), std::string::npos);
  n.gate.failRecords = false;
  auto back = Playlists(*n.node);
  VOX_ASSERT_OK(back);
  EXPECT_EQ(back->size(), 1u);
}

}  // namespace
}  // namespace vox::engine::testing
