#include <gtest/gtest.h>

#include <atomic>

#include "filesync/testing_download.h"

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

using namespace testing;

// The check of a held file ends on its own task while the chat's events go
// on: a revocation that lands during it stays, and the check marks the
// record downloaded and nothing else of it.
TEST(CheckOfAHeldFile, LeavesARevocationThatLandsDuringItInPlace) {
  struct revokingPeer : FakePresencePeer {
    std::optional<std::string> GetChunk(const std::string& id) override {
      if (!revoked.exchange(true)) (void)MarkDeleted("f_held", 42);
      return FakePresencePeer::GetChunk(id);
    }
    std::atomic<bool> revoked{true};
  };
  auto peer = std::make_shared<revokingPeer>();
  Rig r(peer);
  const SealedFile f = sealedFile("f_held", patterned(5000), 1000);
  peer->put(f.rec);
  for (size_t i = 0; i < f.sealed.size(); ++i) peer->putChunk(f.id(i), f.sealed[i]);
  peer->revoked = false;
  ASSERT_FALSE(r.t.verifyHeld("f_held"));
  const auto rec = peer->File("f_held");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Downloaded);
  EXPECT_TRUE(rec->Deleted) << "the check saved the record it read before the revocation";
  r.t.Stop();
}

// The broken mark is set alone too: a revocation that lands between the
// check's last read of the record and its mark stays.
TEST(CheckOfAHeldFile, MarksItBrokenWithoutUndoingALandedRevocation) {
  struct revokingPeer : FakePresencePeer {
    std::optional<std::string> GetChunk(const std::string& id) override {
      armed = true;
      return FakePresencePeer::GetChunk(id);
    }
    // The record read once the chunks were read is the copy the mark
    // starts from; the revocation lands right after it.
    std::optional<storage::FileRecord> File(const std::string& id) override {
      auto rec = FakePresencePeer::File(id);
      if (armed.exchange(false)) (void)MarkDeleted(id, 42);
      return rec;
    }
    std::atomic<bool> armed{false};
  };
  auto peer = std::make_shared<revokingPeer>();
  Rig r(peer);
  SealedFile f = sealedFile("f_bad", patterned(5000), 1000);
  f.rec.Hash = std::string(64, '0');  // the announcement lies about the bytes
  peer->put(f.rec);
  for (size_t i = 0; i < f.sealed.size(); ++i) peer->putChunk(f.id(i), f.sealed[i]);
  EXPECT_TRUE(Is(r.t.verifyHeld("f_bad"), ErrBroken));
  const auto rec = peer->File("f_bad");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Broken);
  EXPECT_TRUE(rec->Deleted) << "the mark saved the record it read before the revocation";
  r.t.Stop();
}

TEST(DownloadRegistry, AttemptsCountAcrossFilesAndCloseKeepsOlderVerdict) {
  Rig r;
  DownloadPtr a = r.t.openDownload(kChat, "f_a");
  DownloadPtr b = r.t.openDownload(kChat, "f_b");
  EXPECT_EQ(a->attempt, 1u);
  EXPECT_EQ(b->attempt, 2u);
  EXPECT_EQ(r.t.download("f_a"), a);
  EXPECT_EQ(r.notices, 2);

  {
    std::lock_guard<std::mutex> g(a->mu);
    a->silentBeacons = 2;
  }
  EXPECT_EQ(r.t.StallOf("f_a"), "no-answer");
  r.t.closeDownload("f_a");
  EXPECT_EQ(r.t.download("f_a"), nullptr);
  EXPECT_EQ(r.t.rememberedStall("f_a"), "no-answer");

  // A later attempt that ends without a verdict keeps the older one, and
  // while it runs with an empty verdict the remembered one shows.
  DownloadPtr again = r.t.openDownload(kChat, "f_a");
  EXPECT_EQ(again->attempt, 3u);
  EXPECT_EQ(r.t.StallOf("f_a"), "no-answer");
  {
    std::lock_guard<std::mutex> g(again->mu);
    again->idleHolderBeacons = 2;
  }
  EXPECT_EQ(r.t.StallOf("f_a"), "idle-holder");  // the running one wins
  {
    std::lock_guard<std::mutex> g(again->mu);
    again->idleHolderBeacons = 0;
  }
  const int before = r.notices;
  r.t.closeDownload("f_a");
  EXPECT_EQ(r.notices, before + 1);  // closing always announces
  EXPECT_EQ(r.t.StallOf("f_a"), "no-answer");

  // Forgetting announces only when there was something to forget.
  r.t.forgetStall("f_b");
  EXPECT_EQ(r.notices, before + 1);
  r.t.forgetStall("f_a");
  EXPECT_EQ(r.notices, before + 2);
  EXPECT_EQ(r.t.StallOf("f_a"), "");

  // A loop that lost its entry to a newer loop of the same file does not
  // close the newer one.
  r.t.closeDownload("f_b", a.get());
  EXPECT_EQ(r.t.download("f_b"), b);
}

TEST(DownloadRegistry, VerdictPrecedence) {
  struct Case {
    std::string denied;
    int silent, idle;
    std::string want;
  } cases[] = {
      {"", 0, 0, ""},
      {"", 1, 1, ""},
      {"", 2, 2, "no-answer"},
      {"", 1, 2, "idle-holder"},
      {"waiting-sender", 2, 2, "waiting-sender"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    download dl(kChat, "f", 1, 2s, {});
    dl.deniedVerdict = c.denied;
    dl.silentBeacons = c.silent;
    dl.idleHolderBeacons = c.idle;
    EXPECT_EQ(dl.stallReason(), c.want);
  }
}

TEST(DownloadRegistry, HoldersSortedByDIDThenDevice) {
  Rig r;
  PlainFile f = plainFile("f_h", 3);
  r.t.openDownload(kChat, f.rec.FileID, f.rec.Chunks);
  EXPECT_FALSE(r.t.handleBSC(kChat, bsc("f_h", "did:B", "1", {f.id(0)})));
  EXPECT_FALSE(r.t.handleBSC(kChat, bsc("f_h", "did:A", "2", {})));
  EXPECT_FALSE(r.t.handleBSC(kChat, bsc("f_h", "did:A", "1", {f.id(1), f.id(2)})));
  EXPECT_EQ(r.t.HoldersOf("f_h"), (std::vector<Holder>{{"did:A", "1", 2}, {"did:A", "2", 0},
                                                       {"did:B", "1", 1}}));
  EXPECT_TRUE(r.t.HoldersOf("f_other").empty());
}

TEST(StalledErrorTest, FoundThroughWrappingNotForOtherErrors) {
  Error stalled = Error::Make<StalledError>("f_1", "waiting-sender", 3);
  EXPECT_EQ(stalled.text(),
            "filesync: загрузка файла f_1 ждёт (waiting-sender): все ответившие отказали, "
            "не хватает 3");
  Error wrapped = Errorf("узел: %w", Errorf("fetch: %w", stalled));
  EXPECT_TRUE(Is(wrapped, ErrStalled));
  EXPECT_EQ(StalledReason(wrapped), (std::pair<std::string, bool>{"waiting-sender", true}));
  Error timeout = Errorf("filesync: истёк срок ожидания кусков файла %s (не хватает %d)", "f", 1);
  EXPECT_EQ(StalledReason(timeout), (std::pair<std::string, bool>{"", false}));
  EXPECT_FALSE(Is(timeout, ErrStalled));
  EXPECT_EQ(StalledReason(Error()), (std::pair<std::string, bool>{"", false}));
}

TEST(Waiting, CountsOrderAndBudget) {
  Rig r;
  r.t.noteWaiting("c2", 1);
  r.t.noteWaiting("c2", 1);  // two readers on one chunk
  r.t.noteWaiting("c1", 1);
  EXPECT_EQ(r.t.AwaitedChunks(), (std::vector<std::string>{"c1", "c2"}));
  r.t.noteWaiting("c2", -1);
  EXPECT_TRUE(r.t.anyAwaited({"c2"}));
  r.t.noteWaiting("c2", -1);
  r.t.noteWaiting("c1", -1);
  EXPECT_TRUE(r.t.AwaitedChunks().empty());
  EXPECT_FALSE(r.t.anyAwaited({"c1", "c2"}));

  const std::vector<std::string> list = {"c1", "c2", "c3"};
  EXPECT_EQ(r.t.awaitedFirst(list), list);
  r.t.noteWaiting("c3", 1);
  EXPECT_EQ(r.t.awaitedFirst(list), (std::vector<std::string>{"c3", "c1", "c2"}));

  // Missing chunks: awaited first, then file order; stored ones left out.
  PlainFile f = plainFile("f_m", 4);
  r.t.noteWaiting(f.id(2), 1);
  EXPECT_EQ(r.t.missingChunks(f.rec), (std::vector<std::string>{f.id(2), f.id(0), f.id(1), f.id(3)}));
  r.peer->putChunk(f.id(0), f.bytes[0]);
  EXPECT_EQ(r.t.missingChunks(f.rec), (std::vector<std::string>{f.id(2), f.id(1), f.id(3)}));
  EXPECT_TRUE(r.t.hasChunks({}).empty());

  EXPECT_TRUE(r.t.mayWait("f_m"));
  r.t.spendWait("f_m");
  EXPECT_FALSE(r.t.mayWait("f_m"));
  r.t.restoreWait("f_m");
  EXPECT_TRUE(r.t.mayWait("f_m"));
}

TEST(Waiting, WantNowNudgesOncePerChunkPerSecond) {
  Rig r;
  r.t.wantNow("f_w", "c1");  // no download: nothing to nudge
  DownloadPtr dl = r.t.openDownload(kChat, "f_w");
  auto nudged = [&] {
    std::lock_guard<std::mutex> g(dl->mu);
    bool w = dl->wake && dl->viewerWake;
    dl->wake = dl->viewerWake = false;
    return w;
  };
  r.t.wantNow("f_w", "c1");
  EXPECT_TRUE(nudged());
  r.clock->Advance(999ms);
  r.t.wantNow("f_w", "c1");
  EXPECT_FALSE(nudged());
  r.t.wantNow("f_w", "c2");
  EXPECT_TRUE(nudged());
  r.clock->Advance(1ms);
  r.t.wantNow("f_w", "c1");
  EXPECT_TRUE(nudged());
}

TEST(Refusals, EveryoneDeniedEdges) {
  Rig r;
  PlainFile f = plainFile("f_d", 2);
  const std::string c0 = f.id(0), c1 = f.id(1);
  r.t.openDownload(kChat, "f_d", f.rec.Chunks);
  EXPECT_FALSE(r.t.everyoneDeniedChunks("f_d", {"did:A"}, {c0}));  // no table yet
  EXPECT_FALSE(r.t.handleBRN(kChat, brn("f_d", "did:A", "", {c0, c1})));
  EXPECT_FALSE(r.t.handleBRN(kChat, brn("f_d", "did:B", "x", {c0})));
  struct Case {
    std::vector<std::string> peers, chunks;
    bool want;
  } cases[] = {
      {{}, {c0}, false},                      // no peers
      {{"did:A"}, {}, true},                  // no chunks
      {{"did:A"}, {c0, c1}, true},
      {{"did:A", "did:B x"}, {c0}, true},
      {{"did:A", "did:B x"}, {c0, c1}, false},
      {{"did:B"}, {c0}, false},               // the key carries the device
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.peers) + ::testing::PrintToString(c.chunks));
    EXPECT_EQ(r.t.everyoneDeniedChunks("f_d", c.peers, c.chunks), c.want);
  }
  auto copy = r.t.deniedBy("f_d");
  copy[c0].clear();
  EXPECT_EQ(r.t.deniedBy("f_d").at(c0).size(), 2u);  // a copy was handed out
  r.t.ForgetDenials("f_d");
  EXPECT_TRUE(r.t.deniedBy("f_d").empty());
}

// A refusal of one attempt does not outlive the peer's next word in a later
// attempt; other peers' refusals stay.
TEST(Refusals, VoidedWhenThePeerAnswersInALaterAttempt) {
  Rig r;
  PlainFile f = plainFile("f_v", 3);
  r.peer->put(f.rec);
  const std::string c = f.id(0), d = f.id(1);
  r.t.openDownload(kChat, "x", {});  // attempt 1 of another file
  DownloadPtr second = r.t.openDownload(kChat, "f_v", f.rec.Chunks);
  ASSERT_EQ(second->attempt, 2u);
  EXPECT_FALSE(r.t.handleBRN(kChat, brn("f_v", "did:P", "", {c})));
  EXPECT_FALSE(r.t.handleBRN(kChat, brn("f_v", "did:Q", "", {c})));
  r.t.closeDownload("f_v");
  // Between attempts a refusal still counts: holders were heard.
  EXPECT_FALSE(r.t.handleBRN(kChat, brn("f_v", "did:R", "", {d})));
  EXPECT_EQ(r.t.deniedBy("f_v").at(d), (std::set<std::string>{"did:R"}));

  DownloadPtr third = r.t.openDownload(kChat, "f_v", f.rec.Chunks);
  ASSERT_EQ(third->attempt, 3u);
  EXPECT_FALSE(r.t.handleBSC(kChat, bsc("f_v", "did:P", "", {d})));
  EXPECT_EQ(r.t.deniedBy("f_v").at(c), (std::set<std::string>{"did:Q"}));
  // R's refusal came with no download (attempt 0): void at its next word.
  EXPECT_FALSE(r.t.handleBRN(kChat, brn("f_v", "did:R", "", {f.id(2)})));
  auto denied = r.t.deniedBy("f_v");
  EXPECT_EQ(denied.count(d), 0u);
  EXPECT_EQ(denied.at(f.id(2)), (std::set<std::string>{"did:R"}));

  // Completion forgets everything; a refusal for a file neither fetched nor
  // heard of is dropped.
  r.t.closeDownload("f_v");
  r.t.forgetAbsent("f_v");
  EXPECT_FALSE(r.t.handleBRN(kChat, brn("f_v", "did:Q", "", {c})));
  EXPECT_TRUE(r.t.deniedBy("f_v").empty());
  r.t.noteHeard("f_v", "did:Q", "did:Q", false);
  EXPECT_FALSE(r.t.handleBRN(kChat, brn("f_v", "did:Q", "", {c})));
  EXPECT_TRUE(r.t.deniedBy("f_v").empty());
}

// A refusal naming a claimed chunk takes it out of the claim; an emptied
// claim asks for a top-up.
TEST(Refusals, RefusedChunkLeavesTheClaim) {
  Rig r;
  PlainFile f = plainFile("f_r", 4);
  DownloadPtr dl = r.t.openDownload(kChat, "f_r", f.rec.Chunks);
  EXPECT_FALSE(r.t.handleBSC(kChat, bsc("f_r", "did:H", "", {f.id(0), f.id(1), f.id(2), f.id(3)})));
  {
    std::lock_guard<std::mutex> g(dl->mu);
    EXPECT_EQ(dl->claims.at("did:H").granted, 4);
    dl->topUp = false;
  }
  EXPECT_FALSE(r.t.handleBRN(kChat, brn("f_r", "did:H", "", {f.id(0), f.id(1), f.id(2), f.id(3)})));
  std::lock_guard<std::mutex> g(dl->mu);
  EXPECT_TRUE(dl->claims.at("did:H").chunks.empty());
  EXPECT_EQ(dl->claims.at("did:H").granted, 0);
  EXPECT_TRUE(dl->topUp);
  EXPECT_TRUE(dl->wake);
}

// Strangers: ids outside the file's chunk list are not taken, and the peer
// keys one download and one file's refusals keep are bounded.
TEST(Bounds, ForeignIdsAndPeerKeys) {
  Rig r;
  PlainFile f = plainFile("f_b", 2);
  DownloadPtr dl = r.t.openDownload(kChat, "f_b", f.rec.Chunks);
  EXPECT_FALSE(r.t.handleBRN(kChat, brn("f_b", "did:X", "", {"not-ours", f.id(0)})));
  EXPECT_EQ(r.t.deniedBy("f_b").size(), 1u);
  EXPECT_FALSE(r.t.handleBSC(kChat, bsc("f_b", "did:X", "", {"not-ours"})));
  {
    std::lock_guard<std::mutex> g(dl->mu);
    EXPECT_TRUE(dl->claims.at("did:X").chunks.empty());
  }

  const size_t flood = kMaxPeersPerDownload + 10;
  for (size_t i = 0; i < flood; ++i) {
    const std::string device = "dev" + std::to_string(i);
    EXPECT_FALSE(r.t.handleBSC(kChat, bsc("f_b", "did:Y", device, {})));
    EXPECT_FALSE(r.t.handleBRN(kChat, brn("f_b", "did:Y", device, {f.id(1)})));
  }
  {
    std::lock_guard<std::mutex> g(dl->mu);
    EXPECT_EQ(dl->claims.size(), kMaxPeersPerDownload);
    EXPECT_EQ(dl->respondents.size(), kMaxPeersPerDownload);
    EXPECT_EQ(dl->claims.count("did:X"), 0u);  // the oldest went first
    EXPECT_EQ(dl->claims.count("did:Y dev" + std::to_string(flood - 1)), 1u);
  }
  auto denied = r.t.deniedBy("f_b");
  EXPECT_EQ(denied.at(f.id(1)).size(), kMaxRefusingPeersPerFile);
  EXPECT_EQ(denied.count(f.id(0)), 0u);  // did:X's refusal went with it
}

}  // namespace
}  // namespace vox::filesync
