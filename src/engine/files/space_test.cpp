// Space on a node over the composite store with real chunk files: the
// report, clearing by scope with chunks shared between chats, and
// reclaiming bytes past chats that keep everything or are young, with the
// capability missing as the first case. The accounting is also found below
// the sealed layer, and a store that knows no chunk ages keeps every chunk
// of a chat with a retention period.
#include "engine/files/space.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "base/reader.h"
#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/files/testing_files.h"
#include "filesync/transfer.h"
#include "seal/sealed_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

class opaqueLayer final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  storage::Store* Unwrap() override { return nullptr; }
};

TEST(Space, StoreWithoutAccountingReportsNoneAndRefuses) {
  std::unique_ptr<opaqueLayer> opaque;  // outlives the node
  fileNode p("P", false);
  opaque = std::make_unique<opaqueLayer>(p.fault.get());
  p.parts.ports.collections = p.account;
  p.parts.ports.files = p.files;
  p.node = Node::New(p.self.id, opaque.get(), std::move(p.parts)).value();
  spaceAnswer a = Space(*p.node);
  EXPECT_FALSE(a.kept);
  EXPECT_FALSE(a.err) << a.err.text();
  EXPECT_TRUE(Is(ClearSpace(*p.node, true, "", "").error(), ErrNoSpaceAccounting));
  reclaimed r = ReclaimSpace(*p.node, 100, true);
  EXPECT_TRUE(Is(r.err, ErrNoSpaceAccounting));
  EXPECT_EQ(r.freed, 0);
  EXPECT_EQ(r.missing, 100);
  // Through the node's own layers the composite store is found.
  fileNode q("Q");
  EXPECT_TRUE(Space(*q.node).kept);
}

// Offers the accounting of the store below it, but no chunk ages and no way
// down to a layer that knows them.
class spaceWithoutAges final : public storage::ForwardingStore, public storage::BlobSpaceStore {
 public:
  explicit spaceWithoutAges(storage::Store* inner)
      : ForwardingStore(inner), space_(*blobSpaceOf(inner)) {}
  storage::Store* Unwrap() override { return nullptr; }
  Result<int64_t> BlobFreeBytes() override { return space_.BlobFreeBytes(); }
  Result<std::map<std::string, int64_t>> BlobSizes(const storage::StringList& ids) override {
    return space_.BlobSizes(ids);
  }
  Result<storage::BlobUsage> BlobUsage() override { return space_.BlobUsage(); }
  Result<int64_t> DropBlobChunks(const storage::StringList& ids) override {
    return space_.DropBlobChunks(ids);
  }

 private:
  storage::BlobSpaceStore& space_;
};

using layerMaker = std::function<std::unique_ptr<storage::Store>(storage::Store*)>;

std::unique_ptr<storage::Store> sealedOver(storage::Store* s) {
  auto w = seal::Wrap(s, seal::Key(std::string(seal::kKeySize, 'q')));
  EXPECT_TRUE(w.ok()) << w.error().text();
  return w.ok() ? std::move(w).value() : nullptr;
}
std::unique_ptr<storage::Store> withoutAges(storage::Store* s) {
  return std::make_unique<spaceWithoutAges>(s);
}

// A node over the composite store, or over a layer made on top of it; its
// clock runs skewMS ahead of the wall clock, while the store stamps chunks
// with the wall clock.
struct spaceNode {
  fileNode n{"S", false};
  std::unique_ptr<storage::Store> top;
  std::shared_ptr<std::atomic<int64_t>> skewMS = std::make_shared<std::atomic<int64_t>>(0);
  std::string group, here;

  explicit spaceNode(const layerMaker& layer = nullptr) {
    n.parts.nowMS = [skew = skewMS] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count() + skew->load();
    };
    if (layer) {
      top = layer(n.fault.get());
      n.parts.ports.collections = n.account;
      n.parts.ports.files = n.files;
      auto made = Node::New(n.self.id, top.get(), std::move(n.parts));
      EXPECT_TRUE(made.ok()) << made.error().text();
      if (made.ok()) n.node = std::move(made).value();
    } else {
      n.start();
    }
    group = createChat(*n.node, "default", "Группа", "", "group", "basic", "open", "").value();
    here = createChat(*n.node, "default", "Здесь", "", "group", "basic", "open", "").value();
    // A chat of a form the node cannot tell is kept only here.
    EXPECT_TRUE(n.store().SetConfig("membership:genesis-form:" + here, "direct").ok());
  }
  // The layer on top goes after the node that closes through it.
  ~spaceNode() {
    if (n.node) n.node->Close();
    n.node.reset();
    top.reset();
  }
  storage::FileRecord announce(const std::string& chat, const std::string& name,
                               const std::string& mime, size_t size, uint32_t seed) {
    filesync::AnnounceOptions o;
    const std::string bytes = seeded(size, seed);
    o.Size = static_cast<int64_t>(size);
    auto a = n.node->files()->AnnounceStreamWith(chat, name, mime,
                                                 std::make_unique<StringReader>(bytes), o);
    EXPECT_TRUE(a.ok()) << a.error().text();
    return n.node->store()->GetFile(a.ok() ? a->FileID : "").value().value_or(storage::FileRecord{});
  }
  void share(const storage::FileRecord& rec, const std::string& chat) {
    filesync::ReannounceOptions o;
    o.Record = rec;
    EXPECT_TRUE(n.node->files()->Reannounce(chat, o).ok());
  }
  int64_t sizeOf(const std::string& chunk) {
    return blobSpaceOf(&n.store())->BlobSizes({chunk}).value()[chunk];
  }
  bool held(const std::string& chunk) { return sizeOf(chunk) > 0; }
};

TEST(Space, ReportCountsKindsChatsAndSharedChunksOnce) {
  struct Stack {
    const char* what;
    layerMaker layer;
  } stacks[] = {
      {"the composite store", nullptr},
      // The sealed layer keeps no accounting: it is the composite's, one
      // layer down, while the records are read through the seal.
      {"the sealed layer over it", sealedOver},
  };
  for (const auto& st : stacks) {
    SCOPED_TRACE(st.what);
    spaceNode s(st.layer);
    ASSERT_TRUE(s.n.node);
    if (st.layer) {
      EXPECT_EQ(dynamic_cast<storage::BlobSpaceStore*>(s.n.node->store()), nullptr);
      EXPECT_EQ(blobSpaceOf(s.n.node->store()), dynamic_cast<storage::BlobSpaceStore*>(s.n.chunks.get()));
    }
    auto doc = s.announce(s.group, "a.txt", "text/plain", 1000, 1);
    auto photo = s.announce(s.group, "p.jpg", "image/jpeg", 2000, 2);
    auto clip = s.announce(s.here, "c.mp4", "video/mp4", 3000, 3);
    s.share(photo, s.here);

    spaceAnswer a = Space(*s.n.node);
    ASSERT_TRUE(a.kept);
    VOX_ASSERT_OK(a.err);
    const SpaceReport& r = a.report;
    EXPECT_EQ(r.Chunks, 3);
    EXPECT_EQ(r.Files, 3);  // the shared photo adds nothing the second time
    EXPECT_EQ(r.FileBytes, s.sizeOf(doc.Chunks[0]));
    EXPECT_EQ(r.PhotoBytes, s.sizeOf(photo.Chunks[0]));
    EXPECT_EQ(r.VideoBytes, s.sizeOf(clip.Chunks[0]));
    EXPECT_EQ(r.AudioBytes, 0);
    EXPECT_EQ(r.UsedBytes, r.FileBytes + r.PhotoBytes + r.VideoBytes);
    EXPECT_EQ(r.SharedBytes, r.PhotoBytes);
    ASSERT_EQ(r.Chats.size(), 2u);
    EXPECT_EQ(r.RecoverableBytes + r.OnlyHereBytes, r.Chats[0].Bytes + r.Chats[1].Bytes);
    EXPECT_EQ(r.OnlyHereBytes, r.VideoBytes + r.PhotoBytes);
    EXPECT_TRUE(r.FreeKnown);
    // Clearing goes the same way down.
    EXPECT_EQ(ClearSpace(*s.n.node, true, "", "").value(), r.UsedBytes);
    EXPECT_EQ(Space(*s.n.node).report.UsedBytes, 0);
  }
}

TEST(Space, ClearingAScopeKeepsChunksOtherRecordsList) {
  spaceNode s;
  auto doc = s.announce(s.group, "a.txt", "text/plain", 1000, 1);
  auto photo = s.announce(s.group, "p.jpg", "image/jpeg", 2000, 2);
  auto clip = s.announce(s.here, "c.mp4", "video/mp4", 3000, 3);
  s.share(photo, s.here);

  struct Refusal {
    bool all;
    const char* chat;
    const char* kind;
    Error cause;
    std::string text;
  } refusals[] = {
      {false, "", "", ErrClearScopeAmbiguous, "узел: область очистки названа неоднозначно"},
      {false, "c", "photos", ErrClearScopeAmbiguous, "узел: область очистки названа неоднозначно"},
      {true, "c", "", ErrClearScopeAmbiguous, "узел: область очистки названа неоднозначно"},
      {false, "", "pics", ErrUnknownFileKind, "узел: незнакомый вид файла \"pics\""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.text);
    auto r = ClearSpace(*s.n.node, c.all, c.chat, c.kind);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), c.cause));
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_TRUE(s.held(doc.Chunks[0]) && s.held(photo.Chunks[0]) && s.held(clip.Chunks[0]));

  // The chat that shares the photo: its clip goes, the photo stays.
  auto freed = ClearSpace(*s.n.node, false, s.here, "");
  VOX_ASSERT_OK(freed);
  EXPECT_GT(*freed, 0);
  EXPECT_FALSE(s.held(clip.Chunks[0]));
  EXPECT_TRUE(s.held(photo.Chunks[0]));
  // Nothing left to clear there: 0, no failure.
  EXPECT_EQ(ClearSpace(*s.n.node, false, s.here, "").value(), 0);
  // "all" takes the photo too; the records stay, partial.
  const int64_t rest = s.sizeOf(doc.Chunks[0]) + s.sizeOf(photo.Chunks[0]);
  EXPECT_EQ(ClearSpace(*s.n.node, true, "", "").value(), rest);
  EXPECT_FALSE(s.held(doc.Chunks[0]) || s.held(photo.Chunks[0]));
  EXPECT_EQ(s.n.store().ListFiles(s.group).value().size(), 2u);
  EXPECT_EQ(s.n.store().ListFiles(s.here).value().size(), 2u);
}

TEST(Space, ReclaimTakesOldestOfRecoverableChatsAndSparesKeptAndYoungChunks) {
  spaceNode s;
  auto first = s.announce(s.group, "1.bin", "application/octet-stream", 300 * 1024, 1);
  auto second = s.announce(s.group, "2.bin", "application/octet-stream", 1000, 2);
  auto shared = s.announce(s.group, "p.jpg", "image/jpeg", 2000, 3);
  auto mine = s.announce(s.here, "c.mp4", "video/mp4", 3000, 4);
  s.share(shared, s.here);
  Node& n = *s.n.node;

  {
    SCOPED_TRACE("a goal of nothing");
    reclaimed r = ReclaimSpace(n, 0, true);
    EXPECT_TRUE(Is(r.err, ErrReclaimGoalMissing));
  }
  {
    SCOPED_TRACE("one byte: the first chunk of the oldest file of the group");
    const int64_t size = s.sizeOf(first.Chunks[0]);
    reclaimed r = ReclaimSpace(n, 1, false);
    VOX_ASSERT_OK(r.err);
    EXPECT_EQ(r.freed, size);
    EXPECT_EQ(r.missing, 0);
    EXPECT_FALSE(s.held(first.Chunks[0]));
    EXPECT_TRUE(s.held(first.Chunks[1]));
    EXPECT_TRUE(n.store()->GetFile(first.FileID).value().has_value());
  }
  {
    SCOPED_TRACE("the group keeps everything, only-here chats not asked for");
    VOX_ASSERT_OK(n.SetChatRetention(s.group, true, 0, 0));
    reclaimed r = ReclaimSpace(n, 5000, false);
    VOX_ASSERT_OK(r.err);
    EXPECT_EQ(r.freed, 0);
    EXPECT_EQ(r.missing, 5000);
    EXPECT_TRUE(s.held(first.Chunks[1]));
  }
  {
    SCOPED_TRACE("30 days: the group's chunks are young; the photo is listed by it");
    VOX_ASSERT_OK(n.SetChatRetention(s.group, false, 30, 0));
    const int64_t goal = 10 << 20;
    const int64_t size = s.sizeOf(mine.Chunks[0]);
    reclaimed r = ReclaimSpace(n, goal, true);
    VOX_ASSERT_OK(r.err);
    EXPECT_EQ(r.freed, size);
    EXPECT_FALSE(s.held(mine.Chunks[0]));
    EXPECT_EQ(r.missing, goal - r.freed);
    for (const auto* rec : {&first, &second, &shared}) EXPECT_TRUE(s.held(rec->Chunks.back()));
  }
  {
    SCOPED_TRACE("no retention: everything eligible goes, the shortfall comes back");
    VOX_ASSERT_OK(n.SetChatRetention(s.group, false, 0, 0));
    const int64_t left = s.sizeOf(first.Chunks[1]) + s.sizeOf(second.Chunks[0]) +
                         s.sizeOf(shared.Chunks[0]);
    reclaimed r = ReclaimSpace(n, left + 7, true);
    VOX_ASSERT_OK(r.err);
    EXPECT_EQ(r.freed, left);
    EXPECT_EQ(r.missing, 7);
  }
}

TEST(Space, ReclaimWithoutChunkAgesSparesEveryChatWithARetentionPeriod) {
  struct Case {
    const char* what;
    layerMaker layer;
    bool keptFirst;  // whether the kept chat's oldest chunk stays
  } cases[] = {
      // 40 days on, the kept chat's chunks are past its 30 days.
      {"ages known", nullptr, false},
      // The ages are unknown: none of the kept chat's chunks may go, but
      // a chat without a retention period gives its own.
      {"ages unknown", withoutAges, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spaceNode s(c.layer);
    ASSERT_TRUE(s.n.node);
    Node& n = *s.n.node;
    EXPECT_EQ(blobAgeOf(n.store()) == nullptr, c.layer != nullptr);
    // Both chats are recoverable; the kept one is the bigger, so it is
    // walked first.
    VOX_ASSERT_OK(n.store()->SetConfig("membership:genesis-form:" + s.here, "group"));
    auto kept = s.announce(s.group, "big.bin", "application/octet-stream", 300 * 1024, 1);
    auto plain = s.announce(s.here, "small.bin", "application/octet-stream", 1000, 2);
    VOX_ASSERT_OK(n.SetChatRetention(s.group, false, 30, 0));
    s.skewMS->store(int64_t{40} * 86400000);

    reclaimed r = ReclaimSpace(n, 1, false);
    VOX_ASSERT_OK(r.err);
    EXPECT_EQ(r.missing, 0);
    EXPECT_EQ(s.held(kept.Chunks[0]), c.keptFirst);
    EXPECT_EQ(s.held(plain.Chunks[0]), !c.keptFirst);
    EXPECT_TRUE(s.held(kept.Chunks[1]));

    // Everything eligible: without ages the kept chat still gives nothing.
    const int64_t goal = int64_t{10} << 20;
    const int64_t left = c.keptFirst ? 0 : s.sizeOf(kept.Chunks[1]) + s.sizeOf(plain.Chunks[0]);
    r = ReclaimSpace(n, goal, false);
    VOX_ASSERT_OK(r.err);
    EXPECT_EQ(r.freed, left);
    EXPECT_EQ(r.missing, goal - left);
    EXPECT_EQ(s.held(kept.Chunks[0]) && s.held(kept.Chunks[1]), c.keptFirst);
  }
}

}  // namespace
}  // namespace vox::engine
