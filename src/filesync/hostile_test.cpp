// The transfer against a member who lies: made-up chunk lists answered by
// made-up devices, requests for other files' chunks, files whose hash or
// size is false, and chunk data that does not match its ids.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "base/log.h"
#include "filesync/testing_download.h"

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

using namespace testing;

// A record of n made-up chunk ids, as a lying announcement names them.
storage::FileRecord madeUp(const std::string& fid, size_t n) {
  storage::FileRecord rec;
  rec.FileID = fid;
  rec.ChatID = kChat;
  rec.SenderDID = "did:key:zLiar";
  rec.ChunkSize = 262144;
  rec.Size = static_cast<int64_t>(n) * 262144;
  for (size_t i = 0; i < n; ++i) rec.Chunks.push_back(file::HashEncrypted("made up " + std::to_string(i)));
  return rec;
}

// 60,000 made-up chunks refused whole by 64 made-up devices: the refusal
// records take a bit per chunk per device, and the stalled download's
// verdict, once remembered, lets them go.
// A holder of a real file of 64 chunks, asked by one member; what it
// publishes is weighed against what it was asked with.
struct Served {
  explicit Served(TransferOptions o = {})
      : r(std::move(o)), f(sealedFile("f_served", patterned(64 * 4096), 4096)) {
    r.peer->setIdentity(kHolder, "h");
    r.peer->put(f.rec);
    for (size_t i = 0; i < f.rec.Chunks.size(); ++i) r.peer->putChunk(f.id(i), f.sealed[i]);
  }
  ~Served() { r.t.Stop(); }

  // A request (no "to") or a beacon assigning every id of need to the holder.
  Error ask(bool beacon, const std::string& device, const std::vector<std::string>& need) {
    json::Value frame = frameFrom(beacon ? kFrameBeacon : kFrameRequest, f.rec.FileID, kMember, device);
    frame.Set("need", strings(need));
    if (beacon) {
      json::Value to = json::Value::MakeObject();
      to.Set("d", kHolder);
      to.Set("f", int64_t{0});
      to.Set("n", static_cast<int64_t>(need.size()));
      json::Array all;
      all.push_back(std::move(to));
      frame.Set("to", json::Value(std::move(all)));
    }
    asked += json::Marshal(frame).value().size();
    Error err = r.t.Handle(kChat, frame, "");
    // Every frame it buys is out before the member's next.
    EXPECT_TRUE(eventually([&] { return r.t.TEST_SendJobs() == 0; }));
    return err;
  }
  std::vector<std::string> ids(size_t from, size_t to) const {
    return {f.rec.Chunks.begin() + static_cast<std::ptrdiff_t>(from),
            f.rec.Chunks.begin() + static_cast<std::ptrdiff_t>(to)};
  }
  // Chunks published so far, and the bytes of every frame published.
  size_t chunksSent() const {
    size_t n = 0;
    for (const auto& b : r.framesOf(kFrameData)) n += b.frame.Get("bchunks").array().size();
    return n;
  }
  size_t published() const {
    size_t n = 0;
    for (const auto& p : r.peer->frames()) n += json::Marshal(p.frame).value().size();
    return n;
  }
  void print(const char* what) const {
    std::printf("%s: asked %zu bytes, published %zu bytes (%.1f per byte asked), %zu chunks of %zu\n",
                what, asked, published(), static_cast<double>(published()) / static_cast<double>(asked),
                chunksSent(), f.rec.Chunks.size());
  }

  static constexpr char kHolder[] = "did:key:zHolder";
  static constexpr char kMember[] = "did:key:zMember";
  Rig r;
  SealedFile f;
  size_t asked = 0;
};

// A member naming a new device in every beacon is one requester: the file
// goes out once, through one send job and one sent record.
TEST(Hostile, MadeUpDevicesOfOneMemberAreServedTheFileOnce) {
  Served s;
  const std::vector<std::string> all = s.ids(0, 64);
  for (int d = 0; d < 20; ++d) {
    ASSERT_FALSE(s.ask(true, "made-up-" + std::to_string(d), all));
    ASSERT_LE(s.r.t.TEST_SentRecords(), 1u);
  }
  s.print("20 made-up devices");
  EXPECT_EQ(s.chunksSent(), all.size());
}

// The same member asking every second with a request and a beacon for the
// whole file gets each chunk once per resend time; the old rule (skip one
// repeat, a request forgetting nothing) sent it every other second.
TEST(Hostile, OneMemberAskingEverySecondIsServedOncePerResendTime) {
  Served s;
  const std::vector<std::string> all = s.ids(0, 64);
  constexpr int kSeconds = 60;
  for (int i = 0; i < kSeconds; ++i) {
    ASSERT_FALSE(s.ask(false, "phone", all));
    ASSERT_FALSE(s.ask(true, "phone", all));
    s.r.clock->Advance(1s);
  }
  s.print("a request and a beacon every second for 60 s");
  const size_t copies = 1 + kSeconds / static_cast<size_t>(kResendAfter.count());
  EXPECT_LE(s.chunksSent(), all.size() * copies);
}

// Chunk bytes in the data frames published so far.
int64_t dataBytes(const Rig& r) {
  int64_t n = 0;
  for (const auto& b : r.framesOf(kFrameData)) {
    for (const auto& e : b.frame.Get("bchunks").array()) n += static_cast<int64_t>(e.Get("d").str().size());
  }
  return n;
}

// The chunk bytes of one copy of the file as data frames carry them.
int64_t copyBytes(const SealedFile& f) {
  int64_t n = 0;
  for (const auto& c : f.sealed) n += static_cast<int64_t>(4 * ((c.size() + 2) / 3));
  return n;
}

// One member asking with a fresh request and a beacon for the whole file
// every 15 s, for two minutes: past the file's first copies, what it makes
// this node publish again stays within its budget per minute (one frame
// over at most), and past the budget its asks are answered with claims
// only; the next minute it is served again.
TEST(Hostile, OneMemberAskingEvery15SecondsStaysWithinItsBudget) {
  TransferOptions o;
  // Two copies of the file's chunks a minute.
  constexpr int64_t kBudget = 2 * 64 * 5500;
  o.MemberSendBytesPerMinute = kBudget;
  // Frames of a few chunks, so that "one frame over" is small.
  constexpr int64_t kFrame = 65536;
  o.MaxFrameBytes = kFrame;
  Served s(o);
  const std::vector<std::string> all = s.ids(0, 64);
  std::vector<int64_t> perMinute;
  int64_t before = 0;
  for (int minute = 0; minute < 2; ++minute) {
    for (int i = 0; i < 4; ++i) {
      ASSERT_FALSE(s.ask(false, "phone", all));
      ASSERT_FALSE(s.ask(true, "phone", all));
      s.r.clock->Advance(15s);
    }
    perMinute.push_back(dataBytes(s.r) - before);
    before = dataBytes(s.r);
  }
  s.print("a request and a beacon every 15 s for 2 min");
  std::printf("chunk bytes published per minute: %lld, %lld (budget %lld)\n",
              static_cast<long long>(perMinute[0]), static_cast<long long>(perMinute[1]),
              static_cast<long long>(kBudget));
  const int64_t firstCopy = copyBytes(s.f);
  for (size_t m = 0; m < perMinute.size(); ++m) {
    EXPECT_GT(perMinute[m], 0);
    EXPECT_LE(perMinute[m], kBudget + kFrame + (m == 0 ? kFirstCopies * firstCopy : 0)) << m;
  }
  // Without the budget the same asks publish the file at every request.
  EXPECT_LT(dataBytes(s.r), 8 * 64 * 5500);
  // Claims still answer every ask.
  EXPECT_GE(s.r.framesOf(kFrameClaim).size(), 16u);
}

// An honest requester asks each chunk of a file larger than the budget of
// repeats once: the file goes out whole, at once, each chunk once. The
// same requester saying enough and asking again (a person who freed the
// space and opens the file again) is sent it whole once more; a third time
// comes from its budget of repeats only.
TEST(Hostile, AFileLargerThanTheRepeatBudgetGoesOutWholeAtOnce) {
  TransferOptions o;
  constexpr int64_t kBudget = 16 * 5500;  // a quarter of the file
  o.MemberSendBytesPerMinute = kBudget;
  o.MaxFrameBytes = 65536;
  Served s(o);
  for (size_t from = 0; from < 64; from += 16) {
    ASSERT_FALSE(s.ask(true, "phone", s.ids(from, from + 16)));
  }
  EXPECT_EQ(s.chunksSent(), 64u);
  EXPECT_EQ(dataBytes(s.r), copyBytes(s.f));
  json::Value brc = frameFrom(kFrameComplete, s.f.rec.FileID, Served::kMember, "phone");
  auto askAgain = [&] {
    ASSERT_FALSE(s.r.t.Handle(kChat, brc, ""));
    ASSERT_FALSE(s.ask(false, "phone", s.ids(0, 64)));
    ASSERT_FALSE(s.ask(true, "phone", s.ids(0, 64)));
  };
  askAgain();
  EXPECT_EQ(s.chunksSent(), 128u);
  EXPECT_EQ(dataBytes(s.r), 2 * copyBytes(s.f));
  askAgain();
  EXPECT_LE(dataBytes(s.r), 2 * copyBytes(s.f) + kBudget + 65536);
  EXPECT_LT(s.chunksSent(), 128u + 32u);
}

// One member naming many files it was never sent buys their first copies
// within its budget of first sends per minute; the next minute it is
// served again within the same budget (the files sent before go a second
// time from it too).
TEST(Hostile, FirstCopiesOfManyFilesStayWithinTheirBudget) {
  TransferOptions o;
  constexpr int64_t kFresh = 4 * 64 * 5500;  // four files a minute
  o.MemberFreshBytesPerMinute = kFresh;
  o.MemberSendBytesPerMinute = 1;
  o.MaxFrameBytes = 65536;
  Rig r(o);
  r.peer->setIdentity(Served::kHolder, "h");
  std::vector<SealedFile> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back(sealedFile("f_many" + std::to_string(i), patterned(64 * 4096 + i), 4096));
    r.peer->put(files.back().rec);
    for (size_t c = 0; c < files.back().rec.Chunks.size(); ++c) {
      r.peer->putChunk(files.back().id(c), files.back().sealed[c]);
    }
  }
  auto askAll = [&] {
    for (const SealedFile& f : files) {
      json::Value frame = frameFrom(kFrameBeacon, f.rec.FileID, Served::kMember, "phone");
      frame.Set("need", strings(f.rec.Chunks));
      json::Value to = json::Value::MakeObject();
      to.Set("d", Served::kHolder);
      to.Set("f", int64_t{0});
      to.Set("n", static_cast<int64_t>(f.rec.Chunks.size()));
      json::Array all;
      all.push_back(std::move(to));
      frame.Set("to", json::Value(std::move(all)));
      ASSERT_FALSE(r.t.Handle(kChat, frame, ""));
      ASSERT_TRUE(eventually([&] { return r.t.TEST_SendJobs() == 0; }));
    }
  };
  askAll();
  const int64_t first = dataBytes(r);
  std::printf("12 files of 64 chunks asked at once: %lld chunk bytes published (budget %lld)\n",
              static_cast<long long>(first), static_cast<long long>(kFresh));
  EXPECT_GT(first, 0);
  EXPECT_LE(first, kFresh + 65536);
  r.clock->Advance(61s);
  askAll();
  EXPECT_GT(dataBytes(r), first);
  EXPECT_LE(dataBytes(r) - first, kFresh + 2 * 65536);
  r.t.Stop();
}

// One member asking for 256 files at once takes no more than its share of
// the send queue, and another member's one file is served among the first
// frames: the uplink goes round the members, then round their files.
TEST(Hostile, OneMembersManyFilesLeaveAnothersFileServed) {
  std::vector<std::function<void()>> started;
  std::mutex startedMu;
  TransferOptions o;
  o.startTask = [&](std::function<void()> f) {
    std::lock_guard lk(startedMu);
    started.push_back(std::move(f));
    return true;
  };
  Rig r(o);
  r.peer->setIdentity(Served::kHolder, "h");
  auto fileOf = [&](const std::string& fid) {
    SealedFile f = sealedFile(fid, patterned(4096), 4096);
    r.peer->put(f.rec);
    r.peer->putChunk(f.id(0), f.sealed[0]);
    return f;
  };
  auto ask = [&](const std::string& member, const SealedFile& f) {
    json::Value frame = frameFrom(kFrameRequest, f.rec.FileID, member, "d");
    frame.Set("need", strings(f.rec.Chunks));
    json::Value to = json::Value::MakeObject();
    to.Set("d", Served::kHolder);
    to.Set("f", int64_t{0});
    to.Set("n", int64_t{1});
    json::Array toAll;
    toAll.push_back(std::move(to));
    frame.Set("to", json::Value(std::move(toAll)));
    ASSERT_FALSE(r.t.Handle(kChat, frame, ""));
  };
  for (int i = 0; i < 256; ++i) ask("did:key:zGreedy", fileOf("f_g" + std::to_string(i)));
  const SealedFile mine = fileOf("f_mine");
  ask("did:key:zModest", mine);
  EXPECT_LE(r.t.TEST_SendJobs(), kMaxSendJobsPerMember + 1);
  std::printf("send jobs after 256 files of one member and 1 of another: %zu (per member %zu)\n",
              r.t.TEST_SendJobs(), kMaxSendJobsPerMember);
  std::thread sender;
  {
    std::lock_guard lk(startedMu);
    ASSERT_EQ(started.size(), 1u);
    sender = std::thread(started.front());
  }
  ASSERT_TRUE(eventually([&] { return r.t.TEST_SendJobs() == 0; }));
  r.t.Stop();
  sender.join();
  const auto frames = r.framesOf(kFrameData);
  ASSERT_GE(frames.size(), 2u);
  bool early = false;
  for (size_t i = 0; i < 2; ++i) early = early || frames[i].frame.Get("fid").str() == "f_mine";
  EXPECT_TRUE(early) << "the modest member's file waited behind the greedy member's";
}

// A requester restarted mid-download asks anew with a request: what was
// sent to it before is forgotten, so every chunk it then assigns goes out
// at once, also those sent to it just before the restart.
TEST(Hostile, ARestartedRequesterIsServedAtOnce) {
  Served s;
  // Twenty seconds of download: chunks 0 to 31 sent, the last just now.
  ASSERT_FALSE(s.ask(false, "phone", s.ids(0, 64)));
  ASSERT_FALSE(s.ask(true, "phone", s.ids(0, 16)));
  s.r.clock->Advance(20s);
  ASSERT_FALSE(s.ask(true, "phone", s.ids(16, 32)));
  ASSERT_EQ(s.chunksSent(), 32u);
  // Killed before it stored 16 to 31; restarted, it asks for the rest.
  s.r.clock->Advance(2s);
  ASSERT_FALSE(s.ask(false, "phone", s.ids(16, 64)));
  ASSERT_FALSE(s.ask(true, "phone", s.ids(16, 64)));
  EXPECT_EQ(s.chunksSent(), 32u + 48u);
}

TEST(Hostile, RefusalsOfManyDevicesStayCompactAndGoWithTheStall) {
  Rig r;
  const storage::FileRecord rec = madeUp("f_lie", 60000);
  r.peer->put(rec);
  DownloadPtr dl = r.t.openDownload(kChat, rec.FileID, rec.Chunks);
  for (int d = 0; d < 64; ++d) {
    ASSERT_FALSE(r.t.handleBRN(kChat, brn(rec.FileID, "did:key:zLiar", "dev" + std::to_string(d),
                                          rec.Chunks)));
  }
  EXPECT_TRUE(r.t.everyoneDeniedChunks(rec.FileID, {"did:key:zLiar dev0", "did:key:zLiar dev63"},
                                       rec.Chunks));
  // 64 × 60,000 bits is 480,000 bytes.
  EXPECT_LE(r.t.refusalBytes(), 64u * (60000 / 8 + 200));
  {
    std::lock_guard<std::mutex> g(dl->mu);
    dl->deniedVerdict = std::string(kStallWaitingSender);
  }
  r.t.closeDownload(rec.FileID, dl.get());
  EXPECT_EQ(r.t.StallOf(rec.FileID), kStallWaitingSender);
  EXPECT_EQ(r.t.refusalBytes(), 0u);
  EXPECT_TRUE(r.t.deniedBy(rec.FileID).empty());
}

// All files' refusal records together stay under their byte bound: the
// file refused longest ago goes first, the file being refused stays.
TEST(Hostile, RefusalRecordsOfManyFilesAreBoundedByBytes) {
  TransferOptions o;
  o.MaxRefusalBytes = 64 * 1024;
  Rig r(o);
  log::CaptureSink logs;
  std::vector<DownloadPtr> open;
  for (int f = 0; f < 12; ++f) {
    const storage::FileRecord rec = madeUp("f_" + std::to_string(f), 2000);
    open.push_back(r.t.openDownload(kChat, rec.FileID, rec.Chunks));
    for (int d = 0; d < 16; ++d) {
      ASSERT_FALSE(r.t.handleBRN(kChat, brn(rec.FileID, "did:key:zLiar", "d" + std::to_string(d),
                                            rec.Chunks)));
      ASSERT_LE(r.t.refusalBytes(), 64u * 1024);
    }
  }
  EXPECT_TRUE(r.t.deniedBy("f_0").empty());
  EXPECT_EQ(r.t.deniedBy("f_11").size(), 2000u);
  int said = 0;
  for (const auto& l : logs.Lines()) said += l.find("отказы старейшего файла забыты") != std::string::npos;
  EXPECT_EQ(said, 1);
}

// One announcement of 60,000 chunks: the request and every beacon name at
// most a window of ids, and the window moves past what every respondent
// refused.
TEST(Hostile, RequestsAndBeaconsNameAWindowThatMoves) {
  Rig r;
  const storage::FileRecord rec = madeUp("f_big", 60000);
  r.peer->put(rec);
  DownloadPtr dl = r.t.openDownload(kChat, rec.FileID, rec.Chunks);
  r.t.sendBRQ(*dl, rec.Chunks);
  auto brq = r.framesOf("BRQ");
  ASSERT_EQ(brq.size(), 1u);
  const std::vector<std::string> first = needOf(brq[0].frame);
  ASSERT_EQ(first.size(), kMaxAskIDs);
  EXPECT_EQ(first.front(), rec.Chunks.front());

  // Two members refuse the window: the next beacon asks the next one.
  for (const char* who : {"did:key:zA", "did:key:zB"}) {
    ASSERT_FALSE(r.t.handleBRN(kChat, brn(rec.FileID, who, "", first)));
  }
  r.clock->Advance(5s);
  Transfer::BuiltBeacon b;
  {
    std::lock_guard<std::mutex> g(dl->mu);
    b = r.t.buildBeacon(*dl, rec, kReasonSilence, r.clock->Now());
  }
  ASSERT_TRUE(b.built);
  const std::vector<std::string> next = needOf(b.frame);
  ASSERT_EQ(next.size(), kMaxAskIDs);
  EXPECT_EQ(next.front(), rec.Chunks[kMaxAskIDs]);
}

// A holder answers only for chunks of the file a frame names, announced in
// the chat the frame came from, and never reads a chunk to say so.
TEST(Hostile, ServingAnswersOnlyForTheNamedFileOfThatChat) {
  struct CountingPeer : FakePresencePeer {
    std::optional<std::string> GetChunk(const std::string& id) override {
      ++reads;
      return FakePeer::GetChunk(id);
    }
    std::map<std::string, bool> HasChunks(const std::vector<std::string>& ids) override {
      std::map<std::string, bool> out;
      for (const auto& id : ids) out[id] = FakePeer::GetChunk(id).has_value();
      return out;
    }
    std::atomic<int> reads{0};
  };
  auto peer = std::make_shared<CountingPeer>();
  peer->setIdentity("did:key:zSelf", "me");
  TransferOptions o;
  o.startTask = [](std::function<void()>) { return true; };  // nothing is sent
  Rig r(peer, o);
  PlainFile mine = plainFile("f_mine", 2);
  PlainFile other = plainFile("f_other", 1);
  other.rec.ChatID = "chat-2";
  for (const PlainFile* f : {&mine, &other}) {
    r.peer->put(f->rec);
    for (size_t i = 0; i < f->bytes.size(); ++i) r.peer->putChunk(f->id(i), f->bytes[i]);
  }
  auto request = [&](const std::string& fid, std::vector<std::string> need, bool beacon) {
    json::Value f = frameFrom(beacon ? kFrameBeacon : kFrameRequest, fid, "did:key:zLiar", "x");
    f.Set("need", strings(need));
    if (beacon) f.Set("to", json::Parse(R"([{"d":"did:key:zSelf","f":0,"n":9}])").value());
    return f;
  };
  const std::string theirs = other.id(0);
  // Another file's chunk under this file's id, another chat's file, and an
  // unknown file: each is refused as not held.
  ASSERT_FALSE(r.t.Handle(kChat, request("f_mine", {mine.id(0), theirs}, false), ""));
  ASSERT_FALSE(r.t.Handle(kChat, request("f_other", {theirs}, false), ""));
  ASSERT_FALSE(r.t.Handle(kChat, request("f_none", {theirs}, false), ""));
  ASSERT_FALSE(r.t.Handle(kChat, request("f_mine", {theirs, mine.id(1)}, true), ""));
  ASSERT_FALSE(r.t.Handle(kChat, request("f_other", {theirs}, true), ""));
  auto brn = r.framesOf("BRN");
  ASSERT_EQ(brn.size(), 4u);
  EXPECT_EQ(strList(brn[0].frame.Get("absent")), std::vector<std::string>{theirs});
  EXPECT_EQ(strList(brn[1].frame.Get("absent")), std::vector<std::string>{theirs});
  EXPECT_EQ(strList(brn[2].frame.Get("absent")), std::vector<std::string>{theirs});
  EXPECT_EQ(strList(brn[3].frame.Get("absent")), std::vector<std::string>{theirs});
  for (const auto& c : r.framesOf("BSC")) {
    EXPECT_EQ(strList(c.frame.Get("claim")).size() <= 1, true);
    for (const auto& id : strList(c.frame.Get("claim"))) EXPECT_EQ(id, mine.id(1));
  }
  EXPECT_EQ(r.framesOf("BSC").size(), 2u);  // the two frames about f_mine
  EXPECT_EQ(peer->reads.load(), 0);
  EXPECT_EQ(r.t.TEST_SendJobs(), 1u);  // f_mine's own chunk only
}

// A file whose chunks are all held but whose announced hash or size is
// false: fetching it succeeds, the check after it does not, and the file
// is then neither opened nor served nor marked downloaded.
TEST(Hostile, FilesThatDoNotMatchTheirAnnouncementAreBroken) {
  struct Case {
    const char* name;
    std::function<void(storage::FileRecord&)> lie;
  } cases[] = {
      {"a true file", [](storage::FileRecord&) {}},
      {"a false hash", [](storage::FileRecord& r) { r.Hash[0] = r.Hash[0] == 'a' ? 'b' : 'a'; }},
      {"a false size", [](storage::FileRecord& r) { r.Size = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    SealedFile f = sealedFile("f_h", patterned(3000), 1000);
    c.lie(f.rec);
    const bool honest = std::string(c.name) == "a true file";
    r.peer->put(f.rec);
    for (size_t i = 0; i < f.sealed.size(); ++i) r.peer->putChunk(f.id(i), f.sealed[i]);
    ASSERT_FALSE(r.t.Fetch(kChat, "f_h", 1s));
    Error err = r.t.verifyHeld("f_h");
    EXPECT_EQ(Is(err, ErrBroken), !honest) << err.text();
    EXPECT_EQ(r.t.isBroken("f_h"), !honest);
    EXPECT_EQ(r.peer->File("f_h")->Downloaded, honest);
    EXPECT_EQ(r.t.Open("f_h").ok(), honest);
    EXPECT_EQ(r.t.servable(kChat, "f_h").has_value(), honest);
    if (!honest) {
      EXPECT_FALSE(r.t.Download(kChat, "f_h", 1s).ok());
    }
    // After a restart (a new transfer over the same store) the file is
    // still broken: neither opened, nor served, nor checked again.
    EXPECT_EQ(r.peer->File("f_h")->Broken, !honest);
    Transfer restarted(r.peer);
    EXPECT_EQ(restarted.isBroken("f_h"), !honest);
    EXPECT_EQ(restarted.Open("f_h").ok(), honest);
    EXPECT_EQ(restarted.servable(kChat, "f_h").has_value(), honest);
    EXPECT_EQ(Is(restarted.verifyHeld("f_h"), ErrBroken), !honest);
    // The sender's repeated announcement does not clear the mark.
    if (!honest) {
      const storage::FileRecord held = *r.peer->File("f_h");
      json::Value again = json::Value::MakeObject();
      again.Set("T", "FA");
      again.Set("S", held.SenderDID);
      again.Set("f", restarted.announcePayload("", held));
      ASSERT_FALSE(restarted.HandleFA(kChat, again, 1));
      EXPECT_TRUE(r.peer->File("f_h")->Broken);
    }
    restarted.Stop();
  }
}

// Chunk data whose bytes do not match its ids is no answer: it neither
// marks chunks arriving, nor counts the sender as answering, nor clears
// the file's remembered verdict.
TEST(Hostile, GarbageChunkDataIsNoProgress) {
  Rig r;
  PlainFile f = plainFile("f_g", 3);
  r.peer->put(f.rec);
  r.t.rememberStall("f_g", std::string(kStallNoAnswer));
  DownloadPtr dl = r.t.openDownload(kChat, "f_g", f.rec.Chunks);
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(r.t.handleBRS(kChat, brs("f_g", "did:key:zLiar", "x",
                                          {{f.id(0), "wrong"}, {f.id(1), "also wrong"}}),
                               ""));
  }
  {
    std::lock_guard<std::mutex> g(dl->mu);
    EXPECT_TRUE(dl->pending.empty());
    EXPECT_FALSE(isSet(dl->lastChunkAt));
    EXPECT_TRUE(dl->respondents.empty());
  }
  EXPECT_EQ(r.t.rememberedStall("f_g"), kStallNoAnswer);
  // The true bytes of one chunk are progress.
  ASSERT_FALSE(r.t.handleBRS(kChat, brs("f_g", "did:key:zHonest", "", {{f.id(2), f.bytes[2]}}), ""));
  EXPECT_EQ(r.t.rememberedStall("f_g"), "");
  EXPECT_TRUE(r.peer->GetChunk(f.id(2)).has_value());
}

// Chunks of 4 MiB: kFullQueueChunks of them fill the store queue's bound,
// and a file past it has two more.
constexpr size_t kStoreTestChunk = 4 << 20;
constexpr size_t kFullQueueChunks =
    static_cast<size_t>(Transfer::kMaxStoreQueueBytes) / kStoreTestChunk;
PlainFile pastTheStoreBound(const std::string& fid) {
  PlainFile f;
  f.rec.FileID = fid;
  f.rec.ChatID = kChat;
  for (size_t i = 0; i < kFullQueueChunks + 2; ++i) {
    f.bytes.push_back(std::string(kStoreTestChunk, static_cast<char>('a' + i)));
    f.rec.Chunks.push_back(file::HashEncrypted(f.bytes.back()));
  }
  return f;
}

// A holder that sends faster than the disk stores: once kMaxStoreQueueBytes
// of verified chunks wait for the store task, the file lane waits for the
// disk instead of holding more; what waited is stored as one batch.
TEST(StoreTask, TheLaneWaitsForTheDiskPastTheBound) {
  std::function<void()> task;
  TransferOptions o;
  o.storeTask = true;
  o.startTask = [&](std::function<void()> body) {
    task = std::move(body);
    return true;
  };
  Rig r(o);
  const size_t full = kFullQueueChunks;
  PlainFile f = pastTheStoreBound("f_flood");
  r.peer->put(f.rec);
  DownloadPtr dl = r.t.openDownload(kChat, f.rec.FileID, f.rec.Chunks);
  std::atomic<size_t> handed{0};
  std::thread lane([&] {
    for (size_t i = 0; i < f.bytes.size(); ++i) {
      EXPECT_FALSE(r.t.handleBRS(kChat, brs(f.rec.FileID, "did:H", "", {{f.id(i), f.bytes[i]}}), ""));
      ++handed;
    }
  });
  ASSERT_TRUE(eventually([&] {
    return r.t.TEST_WaitingToStore() >= Transfer::kMaxStoreQueueBytes;
  }));
  // The frame that filled the queue waits inside the lane; nothing is
  // stored while the store task has not run.
  EXPECT_EQ(handed.load(), full - 1);
  EXPECT_EQ(r.t.TEST_WaitingToStore(), Transfer::kMaxStoreQueueBytes);
  EXPECT_FALSE(r.peer->GetChunk(f.id(0)));

  ASSERT_TRUE(task);
  std::thread store(task);
  lane.join();
  // Stored, and counted stored for the download.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(dl->mu);
    return dl->pending.empty() && dl->storedSinceBeacon == static_cast<int64_t>(f.bytes.size());
  }));
  EXPECT_TRUE(r.t.missingChunks(f.rec).empty());
  r.t.Stop();
  store.join();
}

// A peer whose batch stores wait at a gate, counting the batches inside.
class GatedStorePeer : public FakePresencePeer {
 public:
  Error SaveChunks(const std::vector<storage::BlobChunk>& chunks, size_t& stored) override {
    {
      std::unique_lock lk(mu_);
      ++inside_;
      for (const auto& c : chunks) ids_.push_back(c.ID);
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
      --inside_;
    }
    return FakePresencePeer::SaveChunks(chunks, stored);
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until n batches are inside at once.
  bool awaitInside(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return inside_ >= n; });
  }
  std::vector<std::string> ids() {
    std::lock_guard lk(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0;
  std::vector<std::string> ids_;
};

// A download of f whose store tasks store through a gated peer: send hands
// the lane chunk i; start sends chunk 0, runs every store task and waits
// for the first batch at the gate; stop ends the transfer and its tasks.
struct gatedStores {
  explicit gatedStores(PlainFile file)
      : peer(std::make_shared<GatedStorePeer>()), r(peer, options()), f(std::move(file)) {
    r.peer->put(f.rec);
    dl = r.t.openDownload(kChat, f.rec.FileID, f.rec.Chunks);
  }
  TransferOptions options() {
    TransferOptions o;
    o.storeTask = true;
    o.startTask = [this](std::function<void()> body) {
      tasks.push_back(std::move(body));
      return true;
    };
    return o;
  }
  void send(size_t i) {
    EXPECT_FALSE(r.t.handleBRS(kChat, brs(f.rec.FileID, "did:H", "", {{f.id(i), f.bytes[i]}}), ""));
  }
  void start() {
    send(0);
    ASSERT_EQ(tasks.size(), Transfer::kStoreTasks);
    for (auto& t : tasks) running.emplace_back(t);
    ASSERT_TRUE(peer->awaitInside(1));
  }
  void stop() {
    r.t.Stop();
    for (auto& t : running) t.join();
  }

  std::vector<std::function<void()>> tasks;
  std::shared_ptr<GatedStorePeer> peer;
  Rig r;
  PlainFile f;
  DownloadPtr dl;
  std::vector<std::thread> running;
};

// While one batch waits for the disk, the chunks that came after it are
// stored by the other store task; a chunk that arrives again while a batch
// stores it waits for that batch instead of being written twice at once.
TEST(StoreTask, BatchesStoreSideBySideAndAChunkIsInOneAtATime) {
  gatedStores g(plainFile("f_two", 3));
  auto& peer = g.peer;
  auto& r = g.r;
  const PlainFile& f = g.f;
  auto send = [&](size_t i) { g.send(i); };
  g.start();
  send(0);  // again, while its batch is at the gate
  send(1);
  ASSERT_TRUE(peer->awaitInside(2));
  // The second batch holds chunk 1 alone; chunk 0 waits for the first.
  EXPECT_EQ(peer->ids(), (std::vector<std::string>{f.id(0), f.id(1)}));
  EXPECT_GT(r.t.TEST_WaitingToStore(), 0);

  send(2);
  peer->open();
  EXPECT_TRUE(eventually([&] { return r.t.missingChunks(f.rec).empty(); }));
  EXPECT_TRUE(eventually([&] { return r.t.TEST_WaitingToStore() == 0; }));
  EXPECT_FALSE(r.t.drainStores());
  const auto ids = peer->ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), f.id(0)), 2);
  {
    std::lock_guard<std::mutex> lk(g.dl->mu);
    EXPECT_TRUE(g.dl->pending.empty());
  }
  g.stop();
}

// Chunks in the batches being stored count against the bound with those
// that wait: with every store task held by a slow disk, the lane stops at
// kMaxStoreQueueBytes, not at that much more per task.
TEST(StoreTask, BatchesInProgressCountAgainstTheBound) {
  gatedStores g(pastTheStoreBound("f_gated"));
  auto& r = g.r;
  const PlainFile& f = g.f;
  const size_t full = kFullQueueChunks;
  g.start();
  std::atomic<size_t> handed{1};
  std::thread lane([&] {
    for (size_t i = 1; i < f.bytes.size(); ++i) {
      g.send(i);
      ++handed;
    }
  });
  // The frame that reached the bound waits inside the lane.
  ASSERT_TRUE(eventually([&] {
    return r.t.TEST_HeldForStore() >= Transfer::kMaxStoreQueueBytes && handed.load() == full - 1;
  }));
  EXPECT_EQ(r.t.TEST_HeldForStore(), Transfer::kMaxStoreQueueBytes);
  EXPECT_EQ(handed.load(), full - 1);

  g.peer->open();
  lane.join();
  EXPECT_EQ(handed.load(), full + 2);
  EXPECT_TRUE(eventually([&] { return r.t.missingChunks(f.rec).empty(); }));
  EXPECT_TRUE(eventually([&] { return r.t.TEST_HeldForStore() == 0; }));
  g.stop();
}

}  // namespace
}  // namespace vox::filesync
