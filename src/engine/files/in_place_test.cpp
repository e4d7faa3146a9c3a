// Files served in place: the refusal on a store without chunk places, the
// places and source recorded for a 300 KiB file with no chunk stored, the
// content hash against the announced one, and two nodes where B fetches
// the file rebuilt from A's source until that source changes.
#include "engine/files/in_place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/files/testing_files.h"
#include "inplace/inplace.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
using namespace std::chrono_literals;

// Hides every layer below it, and so every capability they offer.
class opaqueLayer final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Port finds a capability by looking down through the layers; a null here ends the search, so
  // the ChunkPlaceStore below stays out of reach.
  storage::Store* Unwrap() override { return nullptr; }
};

// The temporary stream closes at the end of its statement, so the bytes are in the file before the
// path is returned.
std::string writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// Uses the error_code forms, so a folder that does not exist counts as 0 files instead of
// throwing, and an error midway ends the walk with the count so far.
size_t filesUnder(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

// A failure is recorded but does not stop the test, which then goes on with an empty chat id.
std::string newChat(Node& n) {
  auto c = createChat(n, "default", "Папка", "", "group", "basic", "open", "");
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.value_or("");
}

TEST(InPlace, StoreWithoutPlacesRefusesBeforeTheFileIsRead) {
  std::unique_ptr<opaqueLayer> opaque;  // outlives the node
  fileNode p("P", false);
  opaque = std::make_unique<opaqueLayer>(p.fault.get());
  // The node is built by hand instead of through start(), because it must get the opaque layer as
  // its store; its ports are therefore filled in here.
  p.parts.ports.collections = p.account;
  p.parts.ports.files = p.files;
  auto n = Node::New(p.self.id, opaque.get(), std::move(p.parts));
  VOX_ASSERT_OK(n);
  p.node = std::move(n).value();

  // The path does not exist: only a refusal made before reading says so.
  auto id = SendFileInPlace(*p.node, "c_any", p.sql.dir().File("нет такого"), "", "", {}, {});
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(Is(id.error(), ErrInPlaceUnsupported)) << id.error().text();

  struct Case {
    const char* chat;
    const char* path;
    const char* want;
  } cases[] = {
      {"", "/x", "узел: отдача на месте: не назван чат"},
      {"c_any", "", "узел: отдача на месте: не назван путь к файлу"},
  };
  // Both argument checks come before the store check, so their own texts appear even on this
  // store, which would refuse any send.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = SendFileInPlace(*p.node, c.chat, c.path, "", "", {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(InPlace, PlacesAndSourceAreRecordedAndNoChunkIsStored) {
  fileNode a("A");
  const std::string chat = newChat(*a.node);
  const std::string blobs = a.sql.dir().File("blobs");
  // Taken after the chat is created, so whatever that stored is part of the baseline and only the
  // send can change the count.
  const size_t before = filesUnder(blobs);
  const std::string bytes = seeded(300 * 1024, 104);
  const std::string path = writeFile(a.sql.dir().File("large.bin"), bytes);

  auto id = SendFileInPlace(*a.node, chat, path, "", "", InPlaceSource{"link-1"}, {});
  VOX_ASSERT_OK(id);
  EXPECT_EQ(filesUnder(blobs), before);

  auto rec = a.store().GetFile(*id).value();
  ASSERT_TRUE(rec.has_value());
  ASSERT_EQ(rec->Chunks.size(), 2u);
  // The name was passed empty, so this one comes from the last part of the path.
  EXPECT_EQ(rec->Name, "large.bin");
  auto* places = storage::Port<storage::ChunkPlaceStore>(&a.store());
  ASSERT_NE(places, nullptr);
  // 307200 bytes cut at 262144: chunk 0 is full and starts at offset 0, chunk 1 starts at 262144
  // and holds the remaining 45056.
  const std::pair<int64_t, int64_t> want[] = {{0, 262144}, {262144, 45056}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto pl = places->ChunkPlace(rec->Chunks[i]).value();
    ASSERT_TRUE(pl.has_value());
    EXPECT_EQ(*pl, (storage::ChunkPlace{rec->Chunks[i], *id, static_cast<int64_t>(i),
                                        want[i].first, want[i].second}));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Whole milliseconds, the rest cut off and not rounded: 12 s and 345678901 ns give 12345. The
  // recorded source must hold the same number to compare equal.
  const int64_t modMs = int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
  auto src = places->ChunkSourceOf(*id).value();
  ASSERT_TRUE(src.has_value());
  EXPECT_EQ(*src, (storage::ChunkSource{*id, chat, path, "link-1", 307200, modMs, 262144}));

  // The hash of the file on disk is the one announced.
  auto hash = PlaintextHashAt(path);
  VOX_ASSERT_OK(hash);
  EXPECT_EQ(*hash, rec->Hash);

  // A picture keeps its metadata: the announced bytes are the file's.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE1\x00\x08" "Exif\0\0", 12) +
                           std::string("\xFF\xD9", 2);
  // The string is built with explicit lengths, 12 and 2, because it contains zero bytes that would
  // end a plain C string early. Had the sending path stripped the metadata, the size of 14 and the
  // hash below would both differ.
  const std::string pic = writeFile(a.sql.dir().File("photo.jpg"), jpeg);
  auto picID = SendFileInPlace(*a.node, chat, pic, "", "", {}, {});
  VOX_ASSERT_OK(picID);
  EXPECT_EQ(a.store().GetFile(*picID).value()->Size, static_cast<int64_t>(jpeg.size()));
  EXPECT_EQ(a.store().GetFile(*picID).value()->Hash, PlaintextHashAt(pic).value());
}

TEST(InPlace, PlaintextHashRefusals) {
  // The node is never started: only its temporary folder is used, since hashing needs no node.
  fileNode a("A", false);
  const std::string dir = a.sql.dir().File("folder");
  VOX_ASSERT_OK(MakeDirs(dir));
  {
    auto r = PlaintextHashAt("");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "узел: хеш содержимого: не назван путь к файлу");
  }
  {
    auto r = PlaintextHashAt(dir);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrIsDirectory));
    EXPECT_EQ(r.error().text(), "узел: хеш содержимого: " + dir + " — каталог, а не файл");
  }
  {
    auto r = PlaintextHashAt(dir + "/нет");
    ASSERT_FALSE(r.ok());
    // The open error comes back unwrapped, so a caller can still recognise a missing file by its
    // cause.
    EXPECT_TRUE(Is(r.error(), kErrNotExist)) << r.error().text();
  }
  // Equal bytes hash equal; one byte more does not.
  const std::string one = writeFile(dir + "/1", seeded(5000, 1));
  const std::string two = writeFile(dir + "/2", seeded(5000, 1));
  const std::string three = writeFile(dir + "/3", seeded(5000, 1) + "x");
  // Different paths with the same 5000 bytes agree, so the name plays no part in the hash; the
  // third file has 5001 bytes.
  EXPECT_EQ(PlaintextHashAt(one).value(), PlaintextHashAt(two).value());
  EXPECT_NE(PlaintextHashAt(one).value(), PlaintextHashAt(three).value());
}

TEST(InPlace, PeerFetchesBytesRebuiltFromTheSourceUntilItChanges) {
  auto hub = std::make_shared<LoopbackHub>();
  // A is left unstarted so that the cipher and the place source can be set on its store before
  // start(); B starts at once, as it only fetches.
  fileNode a("A", false), b("B");
  // As the node's own store stack has them: the rebuilding of chunks.
  a.sql->SetChunkCipher(std::make_shared<inplace::Cipher>());
  a.sql->SetPlaceSource(std::make_shared<inplace::FileSource>());
  a.start();
  // The braced list is evaluated in full before the loop body runs, so both nodes have joined the
  // hub before either transport is attached.
  for (auto [n, net] : {std::pair{&a, hub->Join()}, std::pair{&b, hub->Join()}}) {
    n->node->AttachTransport(net);
    net->Authorise();
  }
  const std::string chat = newChat(*a.node);
  auto link = CreateInvite(*a.node, chat, "https://vox.example", kInvite);
  VOX_ASSERT_OK(link);
  VOX_ASSERT_OK(JoinByInvite(*b.node, *link));
  ASSERT_TRUE(within([&] {
    for (fileNode* n : {&a, &b}) {
      // Two introductions on a node mean it knows both members; the send waits until that holds on
      // A and on B.
      if (n->sql->ListIntroductions(chat).value().size() != 2) return false;
    }
    return true;
  }, 20s));

  const std::string bytes = seeded(700 * 1024, 7);
  const std::string path = writeFile(a.sql.dir().File("shared.bin"), bytes);
  auto id = SendFileInPlace(*a.node, chat, path, "shared.bin", "", {}, {});
  VOX_ASSERT_OK(id);
  // The announcement reaches B on its own time, so the download starts only after B's store has
  // the record.
  ASSERT_TRUE(within([&] {
    auto r = b.store().GetFile(*id);
    return r.ok() && r->has_value();
  }, 20s));
  auto got = b.files->DownloadFile(chat, *id, 30s);
  VOX_ASSERT_OK(got);
  EXPECT_TRUE(*got == bytes);

  // The source grows by a byte: its chunks can no longer be rebuilt.
  const auto chunks = a.store().GetFile(*id).value()->Chunks;
  // Reading the chunk before the change proves that A can rebuild it, so the failure afterwards is
  // due to the change alone.
  VOX_ASSERT_OK(a.store().GetBlobChunk(chunks[0]));
  // Appending leaves the first chunk's own bytes as they were. It is refused all the same, because
  // the witness covers the size and time of the whole file.
  std::ofstream(path, std::ios::binary | std::ios::app) << 'x';
  auto stale = a.store().GetBlobChunk(chunks[0]);
  // Either answer will do, an error or no chunk; what must not come back is data.
  EXPECT_TRUE(!stale.ok() || !stale->has_value());
}

}  // namespace
}  // namespace vox::engine
