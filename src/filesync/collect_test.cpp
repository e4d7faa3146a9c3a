#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

#include "base/atomic_file.h"
#include "base/reader_forms.h"
#include "filesync/testing_download.h"
#include "storage/testing_fault_store.h"
#include "storage/testing_null_store.h"

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

using namespace testing;

// A rig whose file is known, none of its chunks held.
struct Wanted {
  Wanted(const std::string& fid, size_t n) : f(plainFile(fid, n)) { r.peer->put(f.rec); }
  std::pair<std::string, std::string> chunk(size_t i) const { return {f.id(i), f.bytes[i]}; }
  Rig r;
  PlainFile f;
};

// Milliseconds since the clock's start.
int64_t msSince(Rig& r, TimePoint t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(r.clock->Now() - t0).count();
}

TEST(Collect, NothingMissingStoppedOrUnknown) {
  Wanted w("f_held", 2);
  for (size_t i = 0; i < 2; ++i) w.r.peer->putChunk(w.f.id(i), w.f.bytes[i]);
  EXPECT_FALSE(w.r.t.Fetch(kChat, "f_held", 1s));
  EXPECT_TRUE(w.r.peer->frames().empty());
  EXPECT_EQ(w.r.notices, 0);  // no download was opened
  EXPECT_EQ(w.r.t.Fetch(kChat, "f_none", 1s).text(), "filesync: файл f_none неизвестен");
  w.r.t.Stop();
  EXPECT_TRUE(Is(w.r.t.Fetch(kChat, "f_held", 1s), ErrTransferStopped));
}

// A reader's wish goes out at once, inside the cooldown of the request,
// with the awaited chunk first; Stop ends the loop without "BRC".
TEST(Collect, UrgentWishThenStop) {
  Wanted w("f_urgent", 3);
  Loop<Error> loop(w.r, "f_urgent", [&] { return w.r.t.Fetch(kChat, "f_urgent", 60s); });
  ASSERT_TRUE(loop.settle(0));
  ASSERT_TRUE(loop.act([&] {
    w.r.t.noteWaiting(w.f.id(2), 1);
    w.r.t.wantNow("f_urgent", w.f.id(2));
  }));
  ASSERT_EQ(w.r.framesOf(kFrameBeacon).size(), 1u);
  EXPECT_EQ(needOf(w.r.framesOf(kFrameBeacon)[0].frame),
            (std::vector<std::string>{w.f.id(2), w.f.id(0), w.f.id(1)}));
  w.r.t.Stop();
  EXPECT_TRUE(Is(loop.get(), ErrTransferStopped));
  EXPECT_EQ(w.r.t.download("f_urgent"), nullptr);
  EXPECT_TRUE(w.r.framesOf(kFrameComplete).empty());
}

// The file's sender holds all of it: its answer to the request draws the
// rollcall at once, inside the request's cooldown; another holder's answer
// waits the rollcall delay.
TEST(Collect, TheSendersAnswerCallsTheRollAtOnce) {
  for (const bool fromSender : {true, false}) {
    SCOPED_TRACE(fromSender ? "sender" : "another holder");
    Wanted w("f_roll", 3);
    const std::string holder = fromSender ? kSender : "did:key:zOther";
    Loop<Error> loop(w.r, "f_roll", [&] { return w.r.t.Fetch(kChat, "f_roll", 60s); });
    ASSERT_TRUE(loop.settle(0));
    ASSERT_TRUE(loop.act([&] { EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_roll", holder, "", {}))); }));
    const auto beacons = w.r.framesOf(kFrameBeacon);
    ASSERT_EQ(beacons.size(), fromSender ? 1u : 0u);
    if (fromSender) {
      EXPECT_EQ(*json::Marshal(beacons[0].frame.Get("to")),
                R"([{"d":"did:key:zSender","f":0,"n":3}])");
    }
    w.r.t.Stop();
    EXPECT_TRUE(Is(loop.get(), ErrTransferStopped));
  }
}

// The caller's stop ends a fetch that nobody serves long before its
// patience, and leaves the transfer running for every other fetch.
TEST(Collect, CallersStopEndsTheWaitAlone) {
  Wanted w("f_away", 2);
  auto [caller, stop] = WithCancel(Context::Background());
  Loop<Error> loop(w.r, "f_away", [&, caller = caller] {
    return w.r.t.Fetch(kChat, "f_away", std::chrono::hours(1), caller);
  });
  ASSERT_TRUE(loop.settle(0));
  EXPECT_FALSE(loop.done());
  stop();
  EXPECT_TRUE(Is(loop.get(), ErrTransferStopped));
  EXPECT_FALSE(w.r.t.stopped());
  EXPECT_EQ(w.r.t.download("f_away"), nullptr);
  // A stop that came first ends the next fetch at once.
  EXPECT_TRUE(Is(w.r.t.Fetch(kChat, "f_away", std::chrono::hours(1), caller),
                 ErrTransferStopped));
}

// Nobody answers: silence beacons back off by half each time up to 5 s,
// the second makes the verdict "no-answer", and the patience ends it.
TEST(Collect, SilenceBackOffThenTimeout) {
  Wanted w("f_quiet", 2);
  const TimePoint t0 = w.r.clock->Now();
  Loop<Error> loop(w.r, "f_quiet", [&] { return w.r.t.Fetch(kChat, "f_quiet", 30s); });
  ASSERT_TRUE(loop.settle(0));
  ASSERT_EQ(w.r.framesOf(kFrameRequest).size(), 1u);
  EXPECT_EQ(needOf(w.r.framesOf(kFrameRequest)[0].frame), w.f.rec.Chunks);

  std::vector<int64_t> beaconsAt;
  std::vector<std::string> verdicts;
  for (int i = 0; i < 20 && !loop.done(); ++i) {
    ASSERT_TRUE(loop.step());
    if (w.r.framesOf(kFrameBeacon).size() > beaconsAt.size()) {
      beaconsAt.push_back(msSince(w.r, t0));
      verdicts.push_back(w.r.t.StallOf("f_quiet"));
    }
  }
  EXPECT_EQ(beaconsAt, (std::vector<int64_t>{2000, 5000, 9500, 14500, 19500, 24500, 29500}));
  EXPECT_EQ(verdicts[0], "");
  EXPECT_EQ(verdicts[1], "no-answer");
  for (const auto& b : w.r.framesOf(kFrameBeacon)) {
    EXPECT_EQ(b.lane, "bra");
    EXPECT_EQ(b.frame.Find("to"), nullptr);  // nobody in the roster
  }
  EXPECT_EQ(loop.get().text(), "filesync: истёк срок ожидания кусков файла f_quiet (не хватает 2)");
  EXPECT_EQ(msSince(w.r, t0), 30000);
  EXPECT_EQ(w.r.t.StallOf("f_quiet"), "no-answer");  // remembered after the end
  EXPECT_EQ(w.r.t.download("f_quiet"), nullptr);
  EXPECT_TRUE(w.r.framesOf(kFrameComplete).empty());
}

// Every answer is a refusal: the loop stalls once the last answer is 200 ms
// old, and the verdict tells whether the file's sender was among them.
TEST(Collect, EveryoneRefusedStalls) {
  struct Case {
    std::string sender;  // of the record
    std::string did, device;
    std::string want;
  } cases[] = {
      {kSender, "did:key:zOther", "", "waiting-sender"},
      {kSender, kSender, "laptop", "waiting-holder"},  // a device of the sender
      {kSender, kSender, "", "waiting-holder"},
      {"", "did:key:zOther", "", "waiting-holder"},  // sender unknown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " " + c.did + " " + c.device);
    Wanted w("f_no", 3);
    w.f.rec.SenderDID = c.sender;
    w.r.peer->put(w.f.rec);
    Loop<Error> loop(w.r, "f_no", [&] { return w.r.t.Fetch(kChat, "f_no", 60s); });
    ASSERT_TRUE(loop.settle(0));
    ASSERT_TRUE(loop.act([&] {
      EXPECT_FALSE(w.r.t.handleBRN(kChat, brn("f_no", c.did, c.device, w.f.rec.Chunks)));
    }));
    EXPECT_FALSE(loop.done());  // the answer is not yet 200 ms old
    const int before = w.r.notices;
    for (int i = 0; i < 12 && !loop.done(); ++i) ASSERT_TRUE(loop.step());
    Error err = loop.get();
    EXPECT_TRUE(Is(err, ErrStalled)) << err.text();
    EXPECT_EQ(StalledReason(err).first, c.want);
    ASSERT_NE(As<StalledError>(err), nullptr);
    EXPECT_EQ(As<StalledError>(err)->Missing, 3);
    EXPECT_GT(w.r.notices, before);
    EXPECT_EQ(w.r.t.StallOf("f_no"), c.want);
    // The verdict is remembered; the refusals behind it go (the next attempt
    // asks everyone again).
    EXPECT_TRUE(w.r.t.deniedBy("f_no").empty());
  }
}

// A member who never held the file refuses it first; its sender, slower,
// claims it seconds later and sends it: that refusal alone stalls nothing
// while the wait for the sender's own answer runs, and the file comes.
// Without the sender's answer the stall comes when that wait ends.
TEST(Collect, ANonHoldersRefusalWaitsForTheSendersClaim) {
  for (const bool senderAnswers : {true, false}) {
    SCOPED_TRACE(senderAnswers ? "the sender answers" : "the sender is silent");
    Wanted w("f_slow", 3);
    w.f.rec.SenderDID = kSender;
    w.r.peer->put(w.f.rec);
    const TimePoint t0 = w.r.clock->Now();
    Loop<Error> loop(w.r, "f_slow", [&] { return w.r.t.Fetch(kChat, "f_slow", 60s); });
    ASSERT_TRUE(loop.settle(0));
    ASSERT_TRUE(loop.act([&] {
      EXPECT_FALSE(w.r.t.handleBRN(kChat, brn("f_slow", "did:key:zOther", "", w.f.rec.Chunks)));
    }));
    const int64_t wait = std::chrono::milliseconds(kSenderClaimWait).count();
    while (!loop.done() && msSince(w.r, t0) < wait - 1000) ASSERT_TRUE(loop.advance(500ms));
    EXPECT_FALSE(loop.done()) << "stalled on the refusal of a member without the file";
    if (senderAnswers) {
      ASSERT_TRUE(loop.act([&] {
        EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_slow", kSender, "", w.f.rec.Chunks)));
      }));
      ASSERT_TRUE(loop.act([&] {
        EXPECT_FALSE(w.r.t.handleBRS(
            kChat, brs("f_slow", kSender, "", {w.chunk(0), w.chunk(1), w.chunk(2)}), ""));
      }));
      EXPECT_FALSE(loop.get());
      EXPECT_EQ(w.r.t.StallOf("f_slow"), "");
    } else {
      for (int i = 0; i < 12 && !loop.done(); ++i) ASSERT_TRUE(loop.step());
      Error err = loop.get();
      EXPECT_TRUE(Is(err, ErrStalled)) << err.text();
      EXPECT_EQ(StalledReason(err).first, "waiting-sender");
      EXPECT_GE(msSince(w.r, t0), wait);
    }
  }
}

// Claims without a loop: an empty first claim makes a live holder; a chunk
// two live holders claim goes to the first; a holder repeating its own
// outstanding chunks keeps them; a stored chunk is never claimed.
TEST(Claims, ReplaceShareAndWindow) {
  Wanted w("f_c", 4);
  DownloadPtr dl = w.r.t.openDownload(kChat, "f_c", w.f.rec.Chunks);
  w.r.t.sendBRQ(*dl, w.f.rec.Chunks);
  auto chunksOf = [&](const std::string& peer) {
    std::lock_guard<std::mutex> g(dl->mu);
    return dl->claims.at(peer).chunks;
  };
  const std::string c0 = w.f.id(0), c1 = w.f.id(1), c2 = w.f.id(2), c3 = w.f.id(3);
  EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_c", "did:A", "", {})));
  {
    std::lock_guard<std::mutex> g(dl->mu);
    EXPECT_TRUE(dl->claims.at("did:A").chunks.empty());
    EXPECT_TRUE(dl->isLive(dl->claims.at("did:A"), w.r.clock->Now()));
    EXPECT_EQ(dl->roster(), std::vector<std::string>{"did:A"});
    EXPECT_EQ(dl->rollcallAt, w.r.clock->Now() + 200ms);
  }
  EXPECT_EQ(w.r.t.HoldersOf("f_c"), (std::vector<Holder>{{"did:A", "", 0}}));

  w.r.clock->Advance(50ms);
  EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_c", "did:A", "", {c0, c1})));
  EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_c", "did:B", "pc", {c1, c2})));
  EXPECT_EQ(chunksOf("did:B pc"), (std::set<std::string>{c2}));
  EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_c", "did:A", "", {c0, c1})));
  EXPECT_EQ(chunksOf("did:A"), (std::set<std::string>{c0, c1}));
  {
    std::lock_guard<std::mutex> g(dl->mu);
    EXPECT_EQ(dl->claims.at("did:A").granted, 2);
    EXPECT_EQ(dl->rtt, Nanos(0));  // answered the request at once
    dl->topUp = false;
  }
  // B's claim of a stored chunk empties it: granted falls to 0 and a
  // top-up is due.
  w.r.peer->putChunk(c3, w.f.bytes[3]);
  EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_c", "did:B", "pc", {c3})));
  EXPECT_TRUE(chunksOf("did:B pc").empty());
  std::lock_guard<std::mutex> g(dl->mu);
  EXPECT_EQ(dl->claims.at("did:B pc").granted, 0);
  EXPECT_TRUE(dl->topUp);
}

TEST(ChunkData, BadHashDuplicateForeignAndAwaited) {
  Wanted w("f_d", 3);
  DownloadPtr dl = w.r.t.openDownload(kChat, "f_d", w.f.rec.Chunks);
  w.r.t.sendBRQ(*dl, w.f.rec.Chunks);
  const auto [c0, b0] = w.chunk(0);
  const auto [c1, b1] = w.chunk(1);

  // Bad hash: nothing stored, nothing arriving, and no answer of the
  // sender (garbage under real ids must not look like progress).
  EXPECT_FALSE(w.r.t.handleBRS(kChat, brs("f_d", "did:H", "", {{c0, b1}}), ""));
  EXPECT_EQ(w.r.peer->chunks().count(c0), 0u);
  {
    std::lock_guard<std::mutex> g(dl->mu);
    EXPECT_TRUE(dl->pending.empty());
    EXPECT_TRUE(dl->respondents.empty());
  }
  EXPECT_EQ(w.r.t.missingChunks(w.f.rec).front(), c0);  // asked again later

  EXPECT_FALSE(w.r.t.handleBRS(kChat, brs("f_d", "did:H", "", {{c0, b0}}), ""));
  EXPECT_EQ(w.r.peer->chunks().at(c0), b0);
  const TimePoint firstAt = w.r.clock->Now();
  // The same chunk again a second later is not fresh: no timing moves.
  w.r.clock->Advance(1s);
  EXPECT_FALSE(w.r.t.handleBRS(kChat, brs("f_d", "did:H", "", {{c0, b0}}), ""));
  {
    std::lock_guard<std::mutex> g(dl->mu);
    EXPECT_EQ(dl->lastChunkAt, firstAt);
  }

  // A chunk that hashes right but is no chunk of this file is not stored,
  // though a download of the file runs.
  const std::string stranger = "filler the sender chose";
  EXPECT_FALSE(w.r.t.handleBRS(
      kChat, brs("f_d", "did:H", "", {{file::HashEncrypted(stranger), stranger}, {c1, b1}}), ""));
  EXPECT_EQ(w.r.peer->chunks().count(file::HashEncrypted(stranger)), 0u);
  EXPECT_EQ(w.r.peer->chunks().count(c1), 1u);

  // Without a download only chunks a reader awaits are taken, and storing
  // one gives the file's wait budget back.
  w.r.t.closeDownload("f_d");
  const auto [c2, b2] = w.chunk(2);
  EXPECT_FALSE(w.r.t.handleBRS(kChat, brs("f_d", "did:H", "", {{c2, b2}}), ""));
  EXPECT_EQ(w.r.peer->chunks().count(c2), 0u);
  w.r.t.noteWaiting(c2, 1);
  w.r.t.spendWait("f_d");
  EXPECT_FALSE(w.r.t.handleBRS(kChat, brs("f_d", "did:H", "", {{c2, b2}}), ""));
  EXPECT_EQ(w.r.peer->chunks().count(c2), 1u);
  EXPECT_TRUE(w.r.t.mayWait("f_d"));
}

// A peer that stores chunks through a storage layer, as the node's does.
class StorePeer : public FakePresencePeer {
 public:
  explicit StorePeer(storage::Store* store) : store_(store) {}
  Error SaveChunk(const std::string& id, const std::string& bytes) override {
    return store_->SaveBlobChunk(id, bytes);
  }

 private:
  storage::Store* store_;
};

// Chunk frames with more behind them wait, arriving but not held, and the
// last of the run stores them all as one batch. Any other frame stores
// what waits before it is handled. A member that never ends its run is
// stored at the batch's bounds all the same: its count, and its bytes.
TEST(ChunkData, ARunOfFramesIsStoredAsOneBatch) {
  auto peer = std::make_shared<FakePresencePeer>();
  Rig r(peer);
  const size_t n = Transfer::kStoreBatchChunks + 4;
  PlainFile f = plainFile("f_run", n);
  r.peer->put(f.rec);
  DownloadPtr dl = r.t.openDownload(kChat, "f_run", f.rec.Chunks);
  auto frame = [&](size_t i) { return brs("f_run", "did:H", "", {{f.id(i), f.bytes[i]}}); };
  EXPECT_FALSE(r.t.Handle(kChat, frame(0), "", true));
  EXPECT_FALSE(r.t.Handle(kChat, frame(1), "", true));
  EXPECT_TRUE(r.peer->chunks().empty());
  {
    std::lock_guard<std::mutex> g(dl->mu);
    EXPECT_EQ(dl->pending.size(), 2u);
  }
  EXPECT_FALSE(r.t.Handle(kChat, frame(2), "", false));
  EXPECT_EQ(peer->batches(), (std::vector<size_t>{3}));
  EXPECT_EQ(r.peer->chunks().size(), 3u);
  {
    std::lock_guard<std::mutex> g(dl->mu);
    EXPECT_TRUE(dl->pending.empty());
  }

  EXPECT_FALSE(r.t.Handle(kChat, frame(3), "", true));
  EXPECT_FALSE(r.t.Handle(kChat, bsc("f_run", "did:H", "", {}), "", true));
  EXPECT_EQ(peer->batches(), (std::vector<size_t>{3, 1}));

  for (size_t i = 4; i < n; ++i) EXPECT_FALSE(r.t.Handle(kChat, frame(i), "", true));
  EXPECT_EQ(peer->batches(), (std::vector<size_t>{3, 1, Transfer::kStoreBatchChunks}));
  EXPECT_EQ(r.peer->chunks().size(), n);

  // Three chunks of 6 MiB pass the byte bound.
  PlainFile big;
  big.rec = f.rec;
  big.rec.FileID = "f_big";
  big.rec.Chunks.clear();
  for (char c : {'x', 'y', 'z'}) {
    big.bytes.push_back(std::string(6 << 20, c));
    big.rec.Chunks.push_back(file::HashEncrypted(big.bytes.back()));
  }
  r.peer->put(big.rec);
  r.t.openDownload(kChat, "f_big", big.rec.Chunks);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(r.t.Handle(kChat, brs("f_big", "did:H", "", {{big.id(i), big.bytes[i]}}), "",
                            true));
  }
  EXPECT_EQ(peer->batches().back(), 3u);
  EXPECT_EQ(r.peer->chunks().size(), n + 3);
}

// A store whose batch puts the chunks' bytes in place (presence sees them)
// and then waits until the test lets it finish, as a store does while it
// commits the batch's index.
class SlowCommitPeer : public FakePresencePeer {
 public:
  Error SaveChunks(const std::vector<storage::BlobChunk>& chunks, size_t& stored) override {
    for (const auto& c : chunks) putChunk(c.ID, c.Data);
    std::unique_lock lk(mu_);
    placed_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return committed_; });
    stored = chunks.size();
    return {};
  }
  bool awaitPlaced() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return placed_; });
  }
  void commit() {
    std::lock_guard lk(mu_);
    committed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool placed_ = false;
  bool committed_ = false;
};

// The last chunk's bytes are in place while its batch is still being
// stored: the download neither ends nor tells the chat "enough" until the
// batch is stored.
TEST(ChunkData, TheDownloadEndsOnlyOnceItsLastBatchIsStored) {
  auto peer = std::make_shared<SlowCommitPeer>();
  Rig r(peer);
  PlainFile f = plainFile("f_commit", 2);
  r.peer->put(f.rec);
  r.peer->putChunk(f.id(0), f.bytes[0]);
  Loop<Error> loop(r, "f_commit", [&] { return r.t.Fetch(kChat, "f_commit", 60s); });
  ASSERT_TRUE(loop.settle(0));
  std::thread lane([&] {
    EXPECT_FALSE(r.t.handleBRS(kChat, brs("f_commit", "did:H", "", {{f.id(1), f.bytes[1]}}), ""));
  });
  ASSERT_TRUE(peer->awaitPlaced());
  // Whatever the loop saw before, it looks again now that every chunk is
  // in place.
  ASSERT_TRUE(loop.act([&] {
    DownloadPtr dl = r.t.download("f_commit");
    ASSERT_NE(dl, nullptr);
    std::lock_guard<std::mutex> g(dl->mu);
    dl->signal();
  }));
  EXPECT_FALSE(loop.done());
  EXPECT_TRUE(r.framesOf(kFrameComplete).empty());
  peer->commit();
  lane.join();
  EXPECT_FALSE(loop.get());
  EXPECT_EQ(r.framesOf(kFrameComplete).size(), 1u);
}

// The download counts the chunks it stored rather than asking the store
// at every round; one removed since (a read found it broken) is missing
// again before the download may end.
TEST(ChunkData, AChunkGoneSinceItWasStoredIsFetchedAgain) {
  Wanted w("f_gone", 2);
  Loop<Error> loop(w.r, "f_gone", [&] { return w.r.t.Fetch(kChat, "f_gone", 60s); });
  ASSERT_TRUE(loop.settle(0));
  auto send = [&](size_t i) {
    return loop.act([&] {
      EXPECT_FALSE(w.r.t.handleBRS(kChat, brs("f_gone", "did:H", "", {w.chunk(i)}), ""));
    });
  };
  ASSERT_TRUE(send(0));
  w.r.peer->dropChunk(w.f.id(0));
  ASSERT_TRUE(send(1));
  EXPECT_FALSE(loop.done());
  EXPECT_TRUE(w.r.framesOf(kFrameComplete).empty());
  ASSERT_TRUE(send(0));
  EXPECT_FALSE(loop.get());
  EXPECT_TRUE(w.r.peer->GetChunk(w.f.id(0)).has_value());
  EXPECT_EQ(w.r.framesOf(kFrameComplete).size(), 1u);
}

// A store that, while it answers which chunks it holds, stores one more
// (a batch that lands during the question).
class LandsWhileAskedPeer : public FakePresencePeer {
 public:
  std::map<std::string, bool> HasChunks(const std::vector<std::string>& ids) override {
    auto out = FakePresencePeer::HasChunks(ids);
    if (onAsked) std::exchange(onAsked, nullptr)();
    return out;
  }
  std::function<void()> onAsked;
};

// A look at the store keeps what was stored while it asked: counted
// missing, that chunk would be asked for and sent again.
TEST(ChunkData, ALookKeepsWhatWasStoredWhileItAsked) {
  auto peer = std::make_shared<LandsWhileAskedPeer>();
  Rig r(peer);
  PlainFile f = plainFile("f_look", 3);
  r.peer->put(f.rec);
  DownloadPtr dl = r.t.openDownload(kChat, "f_look", f.rec.Chunks);
  peer->onAsked = [&] {
    r.peer->putChunk(f.id(1), f.bytes[1]);
    r.t.noteStored("f_look", {f.id(1)});
  };
  EXPECT_EQ(r.t.missingOf(*dl, f.rec, true), (std::vector<std::string>{f.id(0), f.id(2)}));
  // The next look finds it in the store, and one gone from there goes.
  r.peer->dropChunk(f.id(1));
  EXPECT_EQ(r.t.missingOf(*dl, f.rec, true), f.rec.Chunks);
  r.t.closeDownload("f_look", dl.get());
}

// A chunk write that fails for a full disk ends the download with the
// no-space error; any other write failure leaves it running. Either way
// the frame's unstored chunks are missing again.
TEST(ChunkData, FullDiskEndsTheDownload) {
  struct Case {
    Error cause;
    bool ends;
  } cases[] = {
      {PathError("write", "blobs/ab/cd", ENOSPC), true},
      {PathError("write", "blobs/ab/cd", EDQUOT), true},
      {storage::testing::kErrInjected, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause.text());
    storage::testing::NullStore bottom;
    storage::testing::FaultStore faults(&bottom);
    faults.FailFrom(1);
    faults.FailWith(c.cause);
    auto peer = std::make_shared<StorePeer>(&faults);
    Rig r(peer);
    PlainFile f = plainFile("f_full", 3);
    r.peer->put(f.rec);
    Loop<Error> loop(r, "f_full", [&] { return r.t.Fetch(kChat, "f_full", 60s); });
    ASSERT_TRUE(loop.settle(0));
    DownloadPtr dl = r.t.download("f_full");
    ASSERT_NE(dl, nullptr);
    Error handled;
    ASSERT_TRUE(loop.act([&] {
      handled = r.t.handleBRS(kChat, brs("f_full", "did:H", "", {{f.id(0), f.bytes[0]},
                                                                 {f.id(1), f.bytes[1]},
                                                                 {f.id(2), f.bytes[2]}}), "");
    }));
    EXPECT_EQ(handled.text(), "filesync: сохранение куска: " + c.cause.text());
    {
      std::lock_guard<std::mutex> g(dl->mu);
      EXPECT_TRUE(dl->pending.empty());
    }
    if (!c.ends) {
      ASSERT_TRUE(loop.advance(2s));  // a silence round: still running
      EXPECT_FALSE(loop.done());
    } else {
      Error err = loop.get();
      EXPECT_TRUE(Is(err, ErrNoSpace)) << err.text();
      EXPECT_EQ(err.text(), "filesync: нет места на диске: " + c.cause.text());
    }
  }
}

// One chunk per two seconds keeps a download with three seconds of patience
// going until the end, which says "BRC" and forgets the refusals.
TEST(Collect, ProgressRenewsThePatience) {
  Wanted w("f_slow", 5);
  Loop<Error> loop(w.r, "f_slow", [&] { return w.r.t.Fetch(kChat, "f_slow", 3s); });
  ASSERT_TRUE(loop.settle(0));
  ASSERT_TRUE(loop.act([&] {
    EXPECT_FALSE(w.r.t.handleBRN(kChat, brn("f_slow", "did:Other", "", {w.f.id(4)})));
  }));
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(loop.advance(2s));
    ASSERT_FALSE(loop.done()) << "ended before chunk " << i;
    ASSERT_TRUE(loop.act([&] { EXPECT_FALSE(w.r.t.handleBRS(kChat, brs("f_slow", "did:H", "", {w.chunk(i)}), "")); }));
  }
  EXPECT_FALSE(loop.get());
  ASSERT_EQ(w.r.framesOf(kFrameComplete).size(), 1u);
  EXPECT_EQ(w.r.framesOf(kFrameComplete)[0].lane, "brc");
  EXPECT_TRUE(w.r.t.deniedBy("f_slow").empty());
  EXPECT_EQ(w.r.t.download("f_slow"), nullptr);
}

// A sender who drips a chunk well inside the patience renews it, but
// never past the caller's deadline: the fetch ends there with the
// deadline's own error and what arrived kept; the caller's plain stop
// stays ErrTransferStopped.
TEST(Collect, ADrippingSenderHoldsTheCallerNoLongerThanItsDeadline) {
  Wanted w("f_drip", 10);
  // The download reads what is left of the deadline onto its own clock.
  auto [caller, cancel] = WithTimeout(Context::Background(), 60s);
  Loop<Error> loop(w.r, "f_drip", [&, caller = caller] {
    return w.r.t.Fetch(kChat, "f_drip", 30s, caller);
  });
  ASSERT_TRUE(loop.settle(0));
  size_t sent = 0;
  for (int round = 0; round < 10 && !loop.done(); ++round) {
    ASSERT_TRUE(loop.advance(20s));
    if (loop.done()) break;
    ASSERT_TRUE(loop.act([&] {
      EXPECT_FALSE(w.r.t.handleBRS(kChat, brs("f_drip", "did:H", "", {w.chunk(sent)}), ""));
    }));
    ++sent;
  }
  const Error err = loop.get();
  EXPECT_TRUE(Is(err, ErrPastDeadline)) << err.text();
  // Chunks at 20 s and 40 s; the third was due at 60 s, past the deadline.
  EXPECT_EQ(sent, 2u);
  const auto held = w.r.peer->chunks();
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(held.count(w.f.id(i)), 1u) << i;
  EXPECT_EQ(w.r.t.download("f_drip"), nullptr);
  cancel();
  EXPECT_TRUE(Is(w.r.t.Fetch(kChat, "f_drip", 30s, caller), ErrTransferStopped));
}

// The worked example: holders A and B, 40 open chunks.
TEST(Beacon, AssignsRangesToTheRoster) {
  struct Case {
    std::string name;
    size_t aClaims;  // chunks A claimed beyond the 40 open ones
    std::vector<std::pair<int, int>> ranges;  // (f, n) of A and B
    bool aLast;
  } cases[] = {
      {"both empty", 0, {{0, 16}, {16, 16}}, false},
      {"A busy", 10, {{0, 6}, {6, 16}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wanted w("f_ex", 40 + c.aClaims);
    DownloadPtr dl = w.r.t.openDownload(kChat, "f_ex", w.f.rec.Chunks);
    w.r.t.sendBRQ(*dl, w.f.rec.Chunks);
    std::vector<std::string> extra(w.f.rec.Chunks.begin() + 40, w.f.rec.Chunks.end());
    EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_ex", "did:A", "", extra)));
    EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_ex", "did:B", "pc", {})));
    w.r.clock->Advance(1s);
    std::lock_guard<std::mutex> g(dl->mu);
    auto b = w.r.t.buildBeacon(*dl, w.f.rec, kReasonRollcall, w.r.clock->Now());
    ASSERT_TRUE(b.built);
    std::vector<std::string> want(w.f.rec.Chunks.begin(), w.f.rec.Chunks.begin() + 40);
    want.insert(want.end(), extra.begin(), extra.end());  // being delivered by A
    EXPECT_EQ(needOf(b.frame), want);
    const auto& to = b.frame.Get("to").array();
    ASSERT_EQ(to.size(), 2u);
    EXPECT_EQ(to[0].Get("d").str(), "did:A");
    EXPECT_EQ(to[0].Find("dv"), nullptr);
    EXPECT_EQ(to[1].Get("d").str(), "did:B");
    EXPECT_EQ(to[1].Get("dv").str(), "pc");
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(numInt(to[i].Get("f")), c.ranges[i].first);
      EXPECT_EQ(numInt(to[i].Get("n")), c.ranges[i].second);
    }
    EXPECT_EQ(b.key.substr(0, std::string("[did:A did:B pc]|[").size()), "[did:A did:B pc]|[");
    (void)c.aLast;
  }
}

// Two holders went quiet with the same eight chunks outstanding: A's data
// never arrives (its path loses chunk data but carries its claims), B
// holds the chunks and answers every beacon. They take turns at the
// reassignment, so B is given the chunks at every other beacon, which is
// what its send queue needs to send them again (it skips a chunk it sent
// once, at the first assignment after the send).
TEST(Beacon, QuietHoldersTakeTurns) {
  Wanted w("f_q", 8);
  const auto& all = w.f.rec.Chunks;
  DownloadPtr dl = w.r.t.openDownload(kChat, "f_q", all);
  w.r.t.sendBRQ(*dl, all);
  EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_q", "did:A", "", all)));
  w.r.clock->Advance(11s);  // A delivered nothing: no longer live
  EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_q", "did:B", "pc", all)));
  w.r.clock->Advance(11s);  // nor did B (its one frame was lost)

  std::vector<std::string> given;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Both answer every beacon with the chunks they sent or were given.
    EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_q", "did:A", "", all)));
    EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_q", "did:B", "pc", all)));
    w.r.clock->Advance(5s);
    ASSERT_TRUE(w.r.t.beacon(*dl, w.f.rec, kReasonSilence));
    const json::Value frame = w.r.framesOf(kFrameBeacon).back().frame;
    EXPECT_EQ(needOf(frame), all);
    const auto& to = frame.Get("to").array();
    ASSERT_EQ(to.size(), 1u);  // one holder takes the whole window
    EXPECT_EQ(numInt(to[0].Get("n")), 8);
    given.push_back(to[0].Get("d").str());
  }
  EXPECT_NE(given[0], given[1]);
  EXPECT_EQ(given[0], given[2]);
  EXPECT_EQ(given[1], given[3]);
}

// Beacons within the cooldown: urgent goes at once, others wait for its end
// and the first deferral keeps its time and reason; a rollcall that would
// repeat the last beacon is not sent.
// A download of w's file whose one holder, did:A, answered the request
// and was just given its share by a rollcall; sentAt is the rollcall's time.
struct RolledCall {
  explicit RolledCall(Wanted& w) : dl(w.r.t.openDownload(kChat, w.f.rec.FileID, w.f.rec.Chunks)) {
    w.r.t.sendBRQ(*dl, w.f.rec.Chunks);
    EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc(w.f.rec.FileID, "did:A", "", {})));
    w.r.clock->Advance(1s);
    EXPECT_TRUE(w.r.t.beacon(*dl, w.f.rec, kReasonRollcall));
    sentAt = w.r.clock->Now();
  }
  DownloadPtr dl;
  TimePoint sentAt;
};

TEST(Beacon, CooldownDeferralAndUnchangedRollcall) {
  Wanted w("f_cd", 4);
  const auto [dl, sentAt] = RolledCall(w);
  EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_cd", "did:A", "", {})));
  {
    std::lock_guard<std::mutex> g(dl->mu);
    EXPECT_FALSE(w.r.t.buildBeacon(*dl, w.f.rec, kReasonWindow, sentAt + 100ms).built);
    EXPECT_FALSE(w.r.t.buildBeacon(*dl, w.f.rec, kReasonRollcall, sentAt + 150ms).built);
    EXPECT_EQ(dl->pendingAt, sentAt + 400ms);  // twice the unmeasured 200 ms
    EXPECT_EQ(dl->pendingReason, "window");
    EXPECT_TRUE(w.r.t.buildBeacon(*dl, w.f.rec, kReasonUrgent, sentAt + 150ms).built);
  }
  const size_t beacons = w.r.framesOf(kFrameBeacon).size();
  w.r.clock->Advance(1s);
  EXPECT_FALSE(w.r.t.beacon(*dl, w.f.rec, kReasonRollcall));  // same roster, same open chunks
  EXPECT_EQ(w.r.framesOf(kFrameBeacon).size(), beacons);
  w.r.peer->putChunk(w.f.id(0), w.f.bytes[0]);
  EXPECT_TRUE(w.r.t.beacon(*dl, w.f.rec, kReasonRollcall));
  EXPECT_EQ(w.r.framesOf(kFrameBeacon).size(), beacons + 1);
}

// A claim that answers another device's request for the same file can
// reach a download after it opened and before its own request went out.
// It answers no beacon of this download: taken as a round trip from a
// beacon never sent, it made the cooldown as long as the clock's age, and
// the download never called the roll nor asked again until its patience
// ran out.
TEST(Collect, AClaimBeforeTheRequestHoldsNoBeaconBack) {
  Wanted w("f_early", 4);
  std::once_flag early;
  w.r.onNotice = [&] {
    std::call_once(early, [&] { EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_early", "did:A", "", {}))); });
  };
  Loop<Error> loop(w.r, "f_early", [&] { return w.r.t.Fetch(kChat, "f_early", 60s); });
  ASSERT_TRUE(loop.settle(0));
  ASSERT_EQ(w.r.framesOf(kFrameRequest).size(), 1u);

  // A answers the request too: the rollcall follows within the cooldown's
  // end, and with nothing arriving the silence beacons keep asking.
  ASSERT_TRUE(loop.act([&] { EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_early", "did:A", "", {}))); }));
  for (int i = 0; i < 3 && w.r.framesOf(kFrameBeacon).empty(); ++i) ASSERT_TRUE(loop.step());
  ASSERT_EQ(w.r.framesOf(kFrameBeacon).size(), 1u);
  EXPECT_NE(w.r.framesOf(kFrameBeacon)[0].frame.Find("to"), nullptr);  // A was given chunks
  for (int i = 0; i < 10 && w.r.framesOf(kFrameBeacon).size() < 4; ++i) ASSERT_TRUE(loop.step());
  EXPECT_EQ(w.r.framesOf(kFrameBeacon).size(), 4u);
  EXPECT_FALSE(loop.done());
  w.r.t.Stop();
  EXPECT_TRUE(Is(loop.get(), ErrTransferStopped));
}

// A window beacon skips the cooldown once half a window was stored since
// the last beacon and every holder answered that beacon: an honest holder
// is topped up at once, while too few chunks, or a holder whose answer is
// still on its way (it would drop out of the roster), still wait. Here the
// chunks arrived before the rollcall and are stored after it, and the
// holder answers the rollcall after the row's number of them is stored.
TEST(Beacon, TopUpEarnedByStoredChunks) {
  for (const int64_t answerAfter : {kEarnedTopUpChunks - 1, kEarnedTopUpChunks}) {
    SCOPED_TRACE(answerAfter);
    Wanted w("f_earn", 20);
    DownloadPtr dl = w.r.t.openDownload(kChat, "f_earn", w.f.rec.Chunks);
    w.r.t.sendBRQ(*dl, w.f.rec.Chunks);
    EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_earn", "did:A", "", {})));
    for (int64_t i = 0; i < kEarnedTopUpChunks; ++i) {
      w.r.t.noteArrival("f_earn", "did:A", "", {w.f.id(i)});
    }
    w.r.clock->Advance(1s);
    ASSERT_TRUE(w.r.t.beacon(*dl, w.f.rec, kReasonRollcall));
    const TimePoint sentAt = w.r.clock->Now();
    auto windowBeacon = [&] {
      std::lock_guard<std::mutex> g(dl->mu);
      return w.r.t.buildBeacon(*dl, w.f.rec, kReasonWindow, sentAt + 100ms).built;
    };
    auto store = [&](int64_t i) {
      w.r.peer->putChunk(w.f.id(i), w.f.bytes[i]);
      w.r.t.noteStored("f_earn", {w.f.id(i)});
      w.r.t.noteStored("f_earn", {w.f.id(i)});  // told twice, it counts once
    };
    for (int64_t i = 0; i < answerAfter; ++i) store(i);
    EXPECT_FALSE(windowBeacon());
    std::vector<std::string> rest(w.f.rec.Chunks.begin() + kEarnedTopUpChunks,
                                  w.f.rec.Chunks.begin() + kHolderWindow);
    EXPECT_FALSE(w.r.t.handleBSC(kChat, bsc("f_earn", "did:A", "", rest)));
    for (int64_t i = answerAfter; i < kEarnedTopUpChunks; ++i) store(i);
    {
      std::lock_guard<std::mutex> g(dl->mu);
      EXPECT_FALSE(w.r.t.buildBeacon(*dl, w.f.rec, kReasonRollcall, sentAt + 100ms).built);
      // Held back only for the answer: due again once it came.
      if (answerAfter == kEarnedTopUpChunks) {
        EXPECT_TRUE(dl->topUp);
      }
    }
    EXPECT_TRUE(windowBeacon());
  }
}

// A file of four sealed chunks announced by a holder transfer.
struct SealedFile {
  SealedFile() {
    TransferOptions o;
    o.MaxFrameBytes = 2048;  // chunks of 768 bytes
    Rig holder(o);
    for (int i = 0; i < 3000; ++i) data += static_cast<char>('a' + i % 23);
    AnnounceOptions a;
    a.Size = static_cast<int64_t>(data.size());
    auto ann = holder.t.AnnounceStreamWith(kChat, "doc.txt", "text/plain",
                                           std::make_unique<BytesReader>(data), std::move(a));
    EXPECT_TRUE(ann.ok());
    rec = holder.peer->files().at(ann->FileID);
    rec.SenderDID = "did:H0";
    rec.Downloaded = false;
    for (const auto& id : rec.Chunks) bytes.push_back(holder.peer->chunks().at(id));
  }
  std::string data;
  storage::FileRecord rec;
  std::vector<std::string> bytes;
};

TEST(Assemble, KeyedKeylessAndHashFailure) {
  SealedFile s;
  ASSERT_EQ(s.rec.Chunks.size(), 4u);
  Rig r;
  r.peer->put(s.rec);
  EXPECT_EQ(r.t.assemble(s.rec).error().text(), "filesync: пропал кусок " + s.rec.Chunks[0]);
  for (size_t i = 0; i < 4; ++i) r.peer->putChunk(s.rec.Chunks[i], s.bytes[i]);

  storage::FileRecord bad = s.rec;
  bad.Hash = std::string(64, '0');
  auto failed = r.t.assemble(bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().rfind("filesync: сборка файла: ", 0), 0u) << failed.error().text();
  EXPECT_FALSE(r.peer->files().at(s.rec.FileID).Downloaded);

  auto plain = r.t.assemble(s.rec);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, s.data);
  EXPECT_TRUE(r.peer->files().at(s.rec.FileID).Downloaded);

  // Without a key the chunks are joined as stored, whatever size the
  // announcement claimed.
  PlainFile p = plainFile("f_plain", 2);
  p.rec.Size = 45097156608;
  for (size_t i = 0; i < 2; ++i) r.peer->putChunk(p.id(i), p.bytes[i]);
  auto joined = r.t.assemble(p.rec);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined, p.bytes[0] + p.bytes[1]);
}

// Two holders scripted through the intake handlers drive one Download from
// the request to "BRC": H1 refuses one chunk and sends one with a bad hash,
// H2 sends one chunk twice.
TEST(Download, ScriptedHolders) {
  SealedFile s;
  ASSERT_EQ(s.rec.Chunks.size(), 4u);
  const auto& c = s.rec.Chunks;
  const std::string fid = s.rec.FileID;
  Rig r;
  r.peer->put(s.rec);
  auto data = [&](size_t i) { return std::pair<std::string, std::string>{c[i], s.bytes[i]}; };

  Loop<Result<std::string>> loop(r, fid, [&] { return r.t.Download(kChat, fid, 60s); });
  ASSERT_TRUE(loop.settle(0));
  ASSERT_TRUE(loop.act([&] { EXPECT_FALSE(r.t.handleBRN(kChat, brn(fid, "did:H1", "a", {c[3]}))); }));
  ASSERT_TRUE(loop.act([&] { EXPECT_FALSE(r.t.handleBSC(kChat, bsc(fid, "did:H1", "a", {}))); }));
  ASSERT_TRUE(loop.act([&] { EXPECT_FALSE(r.t.handleBSC(kChat, bsc(fid, "did:H2", "", {}))); }));
  for (int i = 0; i < 5 && r.framesOf(kFrameBeacon).empty(); ++i) ASSERT_TRUE(loop.step());
  ASSERT_EQ(r.framesOf(kFrameBeacon).size(), 1u);

  // The rollcall splits the four chunks; H2 claims only one of its two.
  ASSERT_TRUE(loop.act([&] { EXPECT_FALSE(r.t.handleBSC(kChat, bsc(fid, "did:H1", "a", {c[0], c[1]}))); }));
  ASSERT_TRUE(loop.act([&] { EXPECT_FALSE(r.t.handleBSC(kChat, bsc(fid, "did:H2", "", {c[2]}))); }));
  // H1 delivers c0 and a c1 that does not hash right: its claim is down to
  // half its grant, so the next beacon tops the window up.
  ASSERT_TRUE(loop.act([&] {
    EXPECT_FALSE(r.t.handleBRS(kChat, brs(fid, "did:H1", "a", {data(0), {c[1], s.bytes[2]}}), ""));
  }));
  for (int i = 0; i < 5 && r.framesOf(kFrameBeacon).size() < 2; ++i) ASSERT_TRUE(loop.step());
  ASSERT_EQ(r.framesOf(kFrameBeacon).size(), 2u);

  ASSERT_TRUE(loop.act([&] { EXPECT_FALSE(r.t.handleBSC(kChat, bsc(fid, "did:H2", "", {c[2], c[3]}))); }));
  ASSERT_TRUE(loop.act([&] { EXPECT_FALSE(r.t.handleBRS(kChat, brs(fid, "did:H2", "", {data(2)}), "")); }));
  ASSERT_TRUE(loop.act([&] { EXPECT_FALSE(r.t.handleBRS(kChat, brs(fid, "did:H2", "", {data(2), data(3)}), "")); }));
  ASSERT_TRUE(loop.act([&] { EXPECT_FALSE(r.t.handleBRS(kChat, brs(fid, "did:H1", "a", {data(1)}), "")); }));
  auto plain = loop.get();
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, s.data);
  EXPECT_TRUE(r.peer->files().at(fid).Downloaded);

  std::vector<std::string> types;
  for (const auto& f : r.peer->frames()) types.push_back(f.frame.Get("T").str());
  EXPECT_EQ(types, (std::vector<std::string>{"BRQ", "BRA", "BRA", "BRC"}));
  const auto beacons = r.framesOf(kFrameBeacon);
  // Rollcall: two each, in roster order; H1 is not given the chunk it
  // refused only because its share is full before it.
  EXPECT_EQ(needOf(beacons[0].frame), c);
  EXPECT_EQ(*json::Marshal(beacons[0].frame.Get("to")),
            R"([{"d":"did:H1","f":0,"n":2,"dv":"a"},{"d":"did:H2","f":2,"n":2}])");
  // Top-up: the one open chunk, refused by H1, goes to H2; then the chunks
  // live holders still owe.
  EXPECT_EQ(needOf(beacons[1].frame), (std::vector<std::string>{c[3], c[1], c[2]}));
  EXPECT_EQ(*json::Marshal(beacons[1].frame.Get("to")), R"([{"d":"did:H2","f":0,"n":1}])");
}

}  // namespace
}  // namespace vox::filesync
