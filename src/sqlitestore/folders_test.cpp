/*
 * Checks the store's folder links, the seen entries kept for each link, and pending sends. The
 * link tests save through the store, read back whole records and sets, and make sure that deleting
 * one link touches neither another link nor the chunk inventory. The pending-send tests cover
 * ordering and moving between chats, then run a batch that is rolled back to show that these
 * operations stay outside its transaction. Small fixture helpers turn a failed read into a
 * recorded failure and an empty result, so the checks after it can still run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sqlitestore/store.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using storage::FolderLink;
using storage::PendingSend;
using testing::StoreTest;

// Varies just the id and creation time, the two values the listing sorts by; the rest is fixed so
// that whole records can be compared.
FolderLink Link(const std::string& id, int64_t createdAt) {
  return FolderLink{id, "c", "/home/docs", "Docs", true, "both", R"({"a":1})", R"({"b":2})",
                    "in-place", "", createdAt, 5, R"({"n":3})", "[]"};
}

class FolderLinksTest : public StoreTest {
 protected:
  std::vector<FolderLink> Links() {
    auto r = store().FolderLinks();
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::vector<FolderLink>{};
  }
  storage::FolderSeenSets Seen(const std::string& link) {
    auto r = store().FolderSeen(link);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : storage::FolderSeenSets{};
  }
};

TEST_F(FolderLinksTest, SaveReplacesAndListsByCreationThenID) {
  ASSERT_FALSE(store().SaveFolderLink(Link("b", 10)));
  ASSERT_FALSE(store().SaveFolderLink(Link("z", 5)));
  ASSERT_FALSE(store().SaveFolderLink(Link("a", 10)));
  // Keeps the creation time 10 while changing or emptying other fields, so the link stays in its
  // place in the order and old values left behind would break the equality.
  FolderLink replaced{"b", "c2", "/p", "", false, "toFolder", "", "", "copy", "refused", 10, 0, "", ""};
  ASSERT_FALSE(store().SaveFolderLink(replaced));

  std::vector<FolderLink> links = Links();
  // Stops the test here if the count is off, because the lines below index into the vector. Times
  // 10, 5 and 10 for b, z and a must list as z, a, b.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].ID, "z");
  EXPECT_EQ(links[1], Link("a", 10));
  EXPECT_EQ(links[2], replaced);

  // Set with raw SQL, since saving a link writes the flag from a bool.
  ExecSQL("UPDATE folder_links SET enabled = 2 WHERE id = 'b'");
  EXPECT_TRUE(Links()[2].Enabled) << "any value but 0 reads as enabled";
}

TEST_F(FolderLinksTest, SeenEntriesAndSeeding) {
  ASSERT_FALSE(store().MarkFolderSeen("L", "k1", "h1"));
  ASSERT_FALSE(store().MarkFolderSeen("L", "k2", ""));
  // Shares its hash with k1, as two files of equal content would, so three keys have to yield one
  // hash.
  ASSERT_FALSE(store().MarkFolderSeen("L", "k3", "h1"));
  ASSERT_FALSE(store().MarkFolderSeen("other", "k9", "h9"));

  storage::FolderSeenSets s = Seen("L");
  EXPECT_EQ(s.Keys, (std::set<std::string>{"k1", "k2", "k3"}));
  EXPECT_EQ(s.Hashes, (std::set<std::string>{"h1"}));
  EXPECT_EQ(s.Unhashed, (std::set<std::string>{"k2"}));

  // Only k2 has an empty hash in this link, hence the count of 1; k1 and k3 remain.
  auto n = store().ForgetFolderSeeded("L");
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Seen("L").Keys, (std::set<std::string>{"k1", "k3"}));

  // Reading an entry's content replaces its seeded mark.
  ASSERT_FALSE(store().MarkFolderSeen("L", "k2", ""));
  ASSERT_FALSE(store().MarkFolderSeen("L", "k2", "h2"));
  // With k2 now hashed, nothing seeded is left to forget.
  EXPECT_EQ(*store().ForgetFolderSeeded("L"), 0);
  EXPECT_EQ(Seen("L").Hashes, (std::set<std::string>{"h1", "h2"}));
  EXPECT_TRUE(Seen("L").Unhashed.empty());
  EXPECT_TRUE(Seen("none").Keys.empty());
}

TEST_F(FolderLinksTest, DeleteTakesSeenEntriesButLeavesInventory) {
  ASSERT_FALSE(store().SaveFolderLink(Link("L", 1)));
  ASSERT_FALSE(store().SaveFolderLink(Link("M", 2)));
  ASSERT_FALSE(store().MarkFolderSeen("L", "k1", "h1"));
  // The same key and hash as in link L, so M's entry survives only if the delete filters by link.
  ASSERT_FALSE(store().MarkFolderSeen("M", "k1", "h1"));
  ASSERT_FALSE(store().SaveChunkSource({"f", "c", "/home/docs/a", "L", 1, 2, 4}));
  ASSERT_FALSE(store().SaveChunkPlaces({{"h", "f", 0, 0, 1}}));

  ASSERT_FALSE(store().DeleteFolderLink("L"));
  // Deleting a link that never existed is not an error.
  ASSERT_FALSE(store().DeleteFolderLink("never"));
  std::vector<FolderLink> links = Links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].ID, "M");
  EXPECT_TRUE(Seen("L").Keys.empty());
  EXPECT_EQ(Seen("M").Keys.size(), 1u);
  EXPECT_TRUE(store().ChunkSourceOf("f")->has_value());
  EXPECT_TRUE(store().ChunkPlace("h")->has_value());
}

class PendingSendsTest : public StoreTest {
 protected:
  std::vector<std::string> IDs(const std::string& chat) {
    auto r = store().ListPendingSends(chat);
    EXPECT_TRUE(r.ok()) << r.error().text();
    std::vector<std::string> ids;
    if (r.ok()) {
      for (const auto& p : *r) ids.push_back(p.ID);
    }
    return ids;
  }
  std::vector<std::string> Chats() {
    auto r = store().PendingSendChats();
    EXPECT_TRUE(r.ok()) << r.error().text();
    // Copied out and then sorted, because the store promises no order for chats.
    std::vector<std::string> chats = r.ok() ? *r : std::vector<std::string>{};
    std::sort(chats.begin(), chats.end());
    return chats;
  }
};

TEST_F(PendingSendsTest, OrderOverwriteAndChats) {
  // Saved before "a" with the same press time, so the list must fall back on the id to put "a"
  // first. The send "0" has the smallest id but the latest time, which shows that time is compared
  // before id.
  PendingSend b{"b", "c1", "привет", R"({"reply":"x"})", 100};
  ASSERT_FALSE(store().PutPendingSend(b));
  ASSERT_FALSE(store().PutPendingSend({"a", "c1", "t", "{}", 100}));
  ASSERT_FALSE(store().PutPendingSend({"0", "c1", "t", "{}", 200}));
  ASSERT_FALSE(store().PutPendingSend({"m", "c2", "t", "{}", 1}));
  EXPECT_EQ(IDs("c1"), (std::vector<std::string>{"a", "b", "0"}));
  EXPECT_EQ(store().ListPendingSends("c1")->at(1), b);
  EXPECT_EQ(Chats(), (std::vector<std::string>{"c1", "c2"}));

  // Written again with another chat, it moves there.
  PendingSend moved{"m", "c1", "new", "{\"q\":1}", 150};
  // The id already exists under c2, so this updates that row: it joins c1 at time 150, between 100
  // and 200. c2 has no rows left and drops out of the chat list.
  ASSERT_FALSE(store().PutPendingSend(moved));
  EXPECT_EQ(IDs("c1"), (std::vector<std::string>{"a", "b", "m", "0"}));
  EXPECT_EQ(store().ListPendingSends("c1")->at(2), moved);
  EXPECT_EQ(Chats(), (std::vector<std::string>{"c1"}));

  for (const char* id : {"a", "b", "m", "0", "never"}) ASSERT_FALSE(store().DeletePendingSend(id));
  EXPECT_TRUE(IDs("c1").empty());
  EXPECT_TRUE(Chats().empty());
}

TEST_F(PendingSendsTest, NeverJoinABatch) {
  ASSERT_FALSE(store().PutPendingSend({"old", "c", "t", "{}", 1}));
  Error err = store().RunBatch([&](storage::Store& b) -> Error {
    auto& batch = dynamic_cast<Store&>(b);
    // A write would wait for the batch's own lock: refused at once.
    Error put = batch.PutPendingSend({"new", "c", "t", "{}", 2});
    EXPECT_TRUE(Is(put, kErrOtherConnectionInBatch)) << put.text();
    EXPECT_TRUE(put.text().rfind("sqlitestore: отложенная отправка new: ", 0) == 0) << put.text();
    // The delete is refused like the put, although it gets the refusal from its connection and not
    // from a check of its own.
    EXPECT_TRUE(Is(batch.DeletePendingSend("old"), kErrOtherConnectionInBatch));
    // Reads see committed state, not the batch's writes.
    VOX_ASSIGN_OR_RETURN(ConnRef c, batch.conn());
    // Goes through the batch's own connection, so the table is empty for the batch but not for
    // anyone else. The reads below still find "old", which shows that they use another connection.
    VOX_RETURN_IF_ERROR(c->Exec("DELETE FROM pending_sends").error());
    auto list = batch.ListPendingSends("c");
    EXPECT_TRUE(list.ok() && list->size() == 1u);
    EXPECT_EQ(batch.PendingSendChats().value(), (std::vector<std::string>{"c"}));
    // Returning an error is what makes RunBatch roll back, and the same error comes back to the
    // caller.
    return Error::New("roll back");
  });
  EXPECT_EQ(err.text(), "roll back");
  // "old" outlives the rolled-back delete, and "new" was never written.
  EXPECT_EQ(IDs("c"), (std::vector<std::string>{"old"}));
}

}  // namespace
}  // namespace vox::sqlitestore
