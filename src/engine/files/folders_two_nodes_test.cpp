// Folder links on two members' nodes of one chat, on the loopback network,
// each node with its own collections (the chat's folder view replicates
// between them), real stores and chunk files: what is put into one linked
// folder arrives in the other under safe, free names, executables stay
// out, a rename moves the path in the view without sending again, a link
// serving in place keeps no chunk files, and nothing outside the linked
// folders is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/test_ok.h"
#include "base/testing_temp_dir.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/files/folder_links.h"
#include "engine/files/send_files.h"
#include "engine/files/testing_files.h"
#include "inplace/inplace.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry beneath dir except the skipped folders, with each file's
// bytes ("/" for a folder).
std::map<std::string, std::string> listing(const std::string& dir,
                                           const std::set<std::string>& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (skip.count(it->path().string()) > 0) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = fs::relative(it->path(), dir).string();
    out[rel] = it->is_regular_file() ? readFile(it->path().string()) : "/";
  }
  return out;
}

size_t filesUnder(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

struct folderPair {
  // Only the test's own passes run: the folder loop's timer stays far off
  // however slowly the test goes.
  struct loopHeld {
    std::chrono::milliseconds saved = folderLoopInterval;
    loopHeld() { folderLoopInterval = std::chrono::hours(24); }
    ~loopHeld() { folderLoopInterval = saved; }
  } loop;
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  fileNode a{"A", false}, b{"B", false};
  vox::testing::TempDir tree{"vox-two-folders"};
  std::string chat, fa, fb;

  folderPair() {
    for (fileNode* n : {&a, &b}) {
      n->ownCollections = true;
      n->files = nullptr;  // the node's own files port, with its folder runtime
      // As the node's own store stack has them: chunks rebuilt from the
      // files a link serves in place.
      n->sql->SetChunkCipher(std::make_shared<inplace::Cipher>());
      n->sql->SetPlaceSource(std::make_shared<inplace::FileSource>());
      n->start();
      auto net = hub->Join();
      n->node->AttachTransport(net);
      net->Authorise();
    }
    chat = createChat(*a.node, "default", "Папки", "", "group", "basic", "open", "").value();
    auto invite = CreateInvite(*a.node, chat, "https://vox.example", kInvite);
    VOX_EXPECT_OK(invite);
    VOX_EXPECT_OK(JoinByInvite(*b.node, invite.value_or("")));
    EXPECT_TRUE(within([&] {
      for (fileNode* n : {&a, &b}) {
        if (n->sql->ListIntroductions(chat).value().size() != 2) return false;
      }
      return true;
    }, 20s));
    fa = tree / "FA";
    fb = tree / "FB";
    fs::create_directories(fa);
    fs::create_directories(fb);
    tree.Write("outside/keep.txt", "keep");
  }

  void put(const std::string& dir, const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel, std::ios::binary) << bytes;
  }
  // The chat's folder view as n reads it.
  std::map<std::string, std::string> view(fileNode& n) {
    return nodeFolderChat(*n.node).FolderPaths(chat).value_or(std::map<std::string, std::string>{});
  }
  // The files of the chat n knows, with their content hashes.
  size_t knownFiles(fileNode& n) {
    size_t count = 0;
    for (const auto& r : n.store().ListFiles(chat).value()) {
      if (!r.Deleted && !r.Hash.empty()) ++count;
    }
    return count;
  }
  FolderLinkView link(fileNode& n, const std::string& id) {
    for (FolderLinkView& v : FolderLinks(*n.node).value()) {
      if (v.Link.ID == id) return v;
    }
    ADD_FAILURE() << "no link " << id;
    return {};
  }
  // Runs n's link and checks the pass reached its folder and failed nowhere.
  void run(fileNode& n, const std::string& id) {
    VOX_ASSERT_OK(RunFolders(*n.node, id));
    const FolderLinkView v = link(n, id);
    EXPECT_EQ(v.State, "idle");
    ASSERT_TRUE(v.Totals.has_value());
    EXPECT_EQ(v.Totals->Failed, 0);
  }
};

TEST(FoldersTwoNodes, FilesCrossBothWaysUnderSafeFreeNames) {
  folderPair p;
  const std::set<std::string> linked = {p.fa, p.fb};
  const auto outside = listing(p.tree.path(), linked);

  // A's folder, every file sent (send-since 0); B's folder holds a notes.txt
  // of its own, which linking seeds, so it never goes out.
  p.put(p.fa, "docs/2024/a.pdf", "%PDF A's report");
  p.put(p.fa, "photo.jpg", "A's photo");
  p.put(p.fa, "setup.exe", "MZ A's program");
  p.put(p.fa, ".hidden/x.txt", "hidden");
  p.put(p.fa, "notes.txt", "A's notes");
  p.put(p.fb, "notes.txt", "B's own notes");
  const std::string la =
      LinkFolder(*p.a.node, p.chat, p.fa, "FA", "both", std::nullopt, std::nullopt, "", 0)
          .value()
          .ID;
  const std::string lb =
      LinkFolder(*p.b.node, p.chat, p.fb, "FB", "both", std::nullopt, std::nullopt, "",
                 std::nullopt)
          .value()
          .ID;
  // A member's plain attachment whose name climbs out of any folder.
  Attachment climbing;
  climbing.Path = p.a.sql.dir().File("escape.src");
  std::ofstream(climbing.Path, std::ios::binary) << "climbing";
  climbing.Name = "../../escape.txt";
  VOX_ASSERT_OK(SendFilesWithOptions(*p.a.node, p.chat, "", {climbing}, std::nullopt, "", ""));

  p.run(p.a, la);
  EXPECT_EQ(p.link(p.a, la).Totals->Uploaded, 4);
  EXPECT_EQ(p.knownFiles(p.a), 5u);
  // The attachment came into A's own folder too, at the top.
  EXPECT_EQ(readFile(p.fa + "/escape.txt"), "climbing");

  // B learns the files and the view, then runs its pass.
  const std::map<std::string, std::string> paths = p.view(p.a);
  for (const char* path : {"docs/2024/a.pdf", "photo.jpg", "setup.exe", "notes.txt"}) {
    EXPECT_FALSE(paths.count(path) == 0 || paths.at(path).empty()) << path;
  }
  EXPECT_EQ(paths.count(".hidden/x.txt"), 0u);
  ASSERT_TRUE(within([&] { return p.knownFiles(p.b) == 5 && p.view(p.b) == paths; }, 30s));
  p.run(p.b, lb);
  EXPECT_EQ(readFile(p.fb + "/docs/2024/a.pdf"), "%PDF A's report");
  EXPECT_EQ(readFile(p.fb + "/photo.jpg"), "A's photo");
  EXPECT_EQ(readFile(p.fb + "/notes.txt"), "B's own notes");
  EXPECT_EQ(readFile(p.fb + "/notes (2).txt"), "A's notes");
  EXPECT_EQ(readFile(p.fb + "/escape.txt"), "climbing");
  EXPECT_FALSE(fs::exists(p.fb + "/setup.exe"));
  EXPECT_FALSE(fs::exists(p.fb + "/.hidden"));
  FolderLinkView vb = p.link(p.b, lb);
  EXPECT_EQ(vb.Totals->Downloaded, 4);
  EXPECT_EQ(vb.Totals->Blocked, 1);
  EXPECT_EQ(vb.Totals->Uploaded, 0);  // what it fetched does not go back
  ASSERT_TRUE(vb.Rejections.has_value());
  ASSERT_EQ(vb.Rejections->size(), 1u);
  EXPECT_EQ(vb.Rejections->front().Name, "setup.exe");
  EXPECT_EQ(vb.Rejections->front().Reason, "blockExecutables");
  EXPECT_EQ(vb.Rejections->front().Side, "toFolder");

  // The reverse: a file put into B's folder reaches A's under its path.
  p.put(p.fb, "from-b/reply.txt", "B's reply");
  p.run(p.b, lb);
  EXPECT_EQ(p.link(p.b, lb).Totals->Uploaded, 1);
  ASSERT_TRUE(within([&] {
    const auto v = p.view(p.a);
    return p.knownFiles(p.a) == 6 && v.count("from-b/reply.txt") > 0 &&
           !v.at("from-b/reply.txt").empty();
  }, 30s));
  p.run(p.a, la);
  EXPECT_EQ(readFile(p.fa + "/from-b/reply.txt"), "B's reply");
  EXPECT_EQ(p.link(p.a, la).Totals->Uploaded, 4);

  // A renames a file: nothing is sent again, the path moves in the view.
  const std::string photoID = p.view(p.a).at("photo.jpg");
  fs::rename(p.fa + "/photo.jpg", p.fa + "/pic.jpg");
  p.run(p.a, la);
  EXPECT_EQ(p.link(p.a, la).Totals->Uploaded, 4);
  EXPECT_EQ(p.knownFiles(p.a), 6u);
  ASSERT_TRUE(within([&] {
    const auto v = p.view(p.b);
    return v.count("pic.jpg") > 0 && v.at("pic.jpg") == photoID && v.count("photo.jpg") > 0 &&
           v.at("photo.jpg").empty();
  }, 30s));

  // Served in place: A stores no chunk for what it sends, B gets the bytes.
  FolderLinkPatch inPlace;
  inPlace.ServeMode = "in-place";
  VOX_ASSERT_OK(UpdateFolder(*p.a.node, la, inPlace));
  const std::string blobs = p.a.sql.dir().File("blobs");
  const size_t chunkFiles = filesUnder(blobs);
  const std::string big = seeded(300 * 1024, 79);
  p.put(p.fa, "big.bin", big);
  p.run(p.a, la);
  EXPECT_EQ(p.link(p.a, la).Totals->Uploaded, 5);
  EXPECT_EQ(filesUnder(blobs), chunkFiles);
  ASSERT_TRUE(within([&] {
    const auto v = p.view(p.b);
    return p.knownFiles(p.b) == 7 && v.count("big.bin") > 0;
  }, 30s));
  p.run(p.b, lb);
  EXPECT_TRUE(readFile(p.fb + "/big.bin") == big);

  EXPECT_EQ(listing(p.tree.path(), linked), outside);
}

}  // namespace
}  // namespace vox::engine
