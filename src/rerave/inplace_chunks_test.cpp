// Chunks of a file served in place, read through the store stack exactly as
// the facade opens it for its node.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/reader.h"
#include "base/test_ok.h"
#include "file/cipher.h"
#include "inplace/inplace.h"
#include "rerave/testing_server.h"
#include "sqlitestore/store.h"
#include "storage/store.h"
#include "store/stack/node_stack.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

// A file sent in place from a folder beside the data directory, and what the
// node recorded: its record through the node's store, the places and the
// source through the place store, and no chunk at all.
struct servedFile {
  std::string folder, path;
  std::vector<std::string> sealed;
  file::StreamResult enc;

  void send(const std::string& root, storage::Store& nodeStore) {
    folder = root + "/music";
    path = folder + "/track.flac";
    std::filesystem::create_directories(folder);
    std::string content(10000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    std::ofstream(path, std::ios::binary) << content;
    const struct timespec at[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), at, 0), 0);

    StringReader src(content);
    auto r = file::EncryptStream(src, 10000, 4096, [&](int64_t, const std::string&, std::string s) {
      sealed.push_back(std::move(s));
      return Error();
    });
    VOX_ASSERT_OK(r);
    enc = *r;
    ASSERT_EQ(sealed.size(), 3u);

    storage::FileRecord rec;
    rec.FileID = "f_00112233aabbccdd";
    rec.ChatID = "pool:chat";
    rec.Name = "track.flac";
    rec.Size = 10000;
    rec.EK = Base64StdEncode(enc.FileKey);
    rec.IV = Base64StdEncode(enc.BaseIV);
    rec.Hash = enc.PlaintextHash;
    rec.Chunks = enc.ChunkHashes;
    rec.ChunkSize = enc.ChunkSize;
    rec.Downloaded = true;
    VOX_ASSERT_OK(nodeStore.SaveFile(rec));

    auto* places = storage::Port<storage::ChunkPlaceStore>(&nodeStore);
    ASSERT_NE(places, nullptr);
    std::vector<storage::ChunkPlace> ps;
    for (int i = 0; i < 3; ++i) {
      const int64_t off = int64_t{i} * enc.ChunkSize;
      ps.push_back({enc.ChunkHashes[static_cast<size_t>(i)], rec.FileID, i, off,
                    std::min<int64_t>(enc.ChunkSize, 10000 - off)});
    }
    VOX_ASSERT_OK(places->SaveChunkPlaces(ps));
    auto w = inplace::FileSource().Witness(path);
    VOX_ASSERT_OK(w);
    VOX_ASSERT_OK(places->SaveChunkSource(
        {rec.FileID, rec.ChatID, path, "", w->Size, w->ModMs, enc.ChunkSize}));
  }
};

// What every node must do with it, whatever the layers: rebuild each chunk
// as sent; keep the place while the folder is away; drop it once the file
// was touched.
void checkServedInPlace(const std::string& root, storage::Store& nodeStore,
                        storage::Store& readStore) {
  servedFile f;
  ASSERT_NO_FATAL_FAILURE(f.send(root, nodeStore));
  const std::vector<std::string>& ids = f.enc.ChunkHashes;

  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = readStore.GetBlobChunk(ids[i]);
    VOX_ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_TRUE(**got == f.sealed[i]);
  }
  auto held = readStore.HasBlobChunks(ids);
  VOX_ASSERT_OK(held);
  for (const std::string& id : ids) EXPECT_TRUE((*held)[id]) << id;

  // The folder away (a drive detached): an error naming the chunk, and the
  // place stays for when it is back.
  auto* places = storage::Port<storage::ChunkPlaceStore>(&nodeStore);
  const std::string away = root + "/music-away";
  std::filesystem::rename(f.folder, away);
  auto missing = readStore.GetBlobChunk(ids[1]);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "sqlitestore: кусок на месте " + ids[1] + ": inplace: свидетель " + f.path +
                ": inplace: источник сейчас недоступен: stat " + f.path +
                ": no such file or directory");
  EXPECT_TRUE(places->ChunkPlace(ids[1]).value().has_value());
  std::filesystem::rename(away, f.folder);
  auto back = readStore.GetBlobChunk(ids[1]);
  VOX_ASSERT_OK(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_TRUE(**back == f.sealed[1]);

  // Touched: no longer what was sent. The place goes, the chunk is absent
  // (to be fetched from others), with no error.
  const struct timespec later[2] = {{1700000001, 500000000}, {1700000001, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), later, 0), 0);
  auto gone = readStore.GetBlobChunk(ids[0]);
  VOX_ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_FALSE(places->ChunkPlace(ids[0]).value().has_value());
  auto after = readStore.HasBlobChunks({ids[0]});
  VOX_ASSERT_OK(after);
  EXPECT_FALSE((*after)[ids[0]]);
}

TEST_F(ServerTest, ChunksServedInPlaceUnderTheSealKey) {
  auto s = initialised();
  ASSERT_TRUE(s);
  const Server::storeLease nodeStore = s->poolStoreOf().store;
  const Server::storeLease read = s->nodeStore();
  ASSERT_NE(nodeStore, nullptr);
  ASSERT_NE(read, nullptr);
  ASSERT_NO_FATAL_FAILURE(checkServedInPlace(dir.root(), *nodeStore, *read));

  // The key really lay sealed at rest: the rebuild read it opened.
  auto* sql = storage::Port<sqlitestore::Store>(read.get());
  ASSERT_NE(sql, nullptr);
  auto raw = sql->GetFile("f_00112233aabbccdd");
  VOX_ASSERT_OK(raw);
  ASSERT_TRUE(raw->has_value());
  EXPECT_TRUE((*raw)->EK.starts_with("sealed:1:")) << (*raw)->EK;
}

// A node whose stack has no seal key cannot be had through the facade (it
// opens its node only once unsealed), so the same opening is taken directly.
TEST_F(ServerTest, ChunksServedInPlaceWithoutASealKey) {
  ASSERT_TRUE(std::filesystem::create_directories(dir.data()));
  auto stack = store::OpenNodeStack(dir.data(), seal::Key());
  VOX_ASSERT_OK(stack);
  ASSERT_EQ((*stack)->sealed, nullptr);
  ASSERT_NO_FATAL_FAILURE(checkServedInPlace(dir.root(), *(*stack)->top(), *(*stack)->top()));
}

}  // namespace
}  // namespace vox::rerave::testing
