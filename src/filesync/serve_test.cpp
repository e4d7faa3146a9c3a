// Serving requests and beacons, completions and the send queue, over the
// in-memory peer. Send tasks either run on their own thread (frames are
// awaited with bounded polls) or are handed to the test, which runs them
// when the queue is set up, so frame order does not depend on timing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "filesync/frames.h"
#include "filesync/testing_peer.h"
#include "filesync/transfer.h"

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

using testing::FakePeer;
using testing::PublishedFrame;

const std::string kDID = "did:key:zSelf";
const std::string kDevice = "device-self";

json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

std::vector<std::string> texts(const json::Value& v) { return strList(v); }

// A peer whose publishing fails on chosen lanes, and can hold "brs" frames
// at a gate until the test opens it.
class GatedPeer : public FakePeer {
 public:
  Error Publish(const std::string& chatID, const json::Value& frame,
                std::string_view lane) override {
    {
      std::unique_lock lk(gateMu_);
      if (lane == "brs") {
        ++arrived_;
        arrivedCv_.notify_all();
        gateCv_.wait(lk, [this] { return open_; });
      }
      if (failLanes_.count(std::string(lane)) > 0) return Error::New("fake: relay gone");
    }
    return FakePeer::Publish(chatID, frame, lane);
  }
  void failLane(const std::string& lane, bool on) {
    std::lock_guard lk(gateMu_);
    if (on) {
      failLanes_.insert(lane);
    } else {
      failLanes_.erase(lane);
    }
  }
  void closeGate() {
    std::lock_guard lk(gateMu_);
    open_ = false;
  }
  void openGate() {
    {
      std::lock_guard lk(gateMu_);
      open_ = true;
    }
    gateCv_.notify_all();
  }
  // Waits (bounded) until n chunk-data frames reached Publish.
  std::optional<std::string> GetChunk(const std::string& chunkID) override {
    {
      std::lock_guard lk(gateMu_);
      ++reads_[chunkID];
    }
    return FakePeer::GetChunk(chunkID);
  }
  int reads(const std::string& chunkID) {
    std::lock_guard lk(gateMu_);
    return reads_[chunkID];
  }
  bool awaitArrived(int n) {
    std::unique_lock lk(gateMu_);
    return arrivedCv_.wait_for(lk, std::chrono::seconds(60), [&] { return arrived_ >= n; });
  }

 private:
  std::mutex gateMu_;
  std::condition_variable gateCv_, arrivedCv_;
  bool open_ = true;
  int arrived_ = 0;
  std::set<std::string> failLanes_;
  std::map<std::string, int> reads_;
};

struct Fixture {
  explicit Fixture(int64_t frameLimit = 0, bool heldTask = false, bool publishTask = false) {
    peer->setIdentity(kDID, kDevice);
    // The file the frames below name: served only for ids of its list.
    storage::FileRecord rec;
    rec.FileID = "f_00000000000000aa";
    rec.ChatID = "chat";
    rec.Chunks = {"a", "b", "c", "d", "x", "z"};
    peer->put(rec);
    TransferOptions o;
    o.MaxFrameBytes = frameLimit;
    if (heldTask) {
      // The publish tasks, when asked for, are started before the send task.
      o.publishTask = publishTask;
      o.startTask = [this, publishTask](std::function<void()> body) {
        if (publishTask && publish.size() < kPublishTasks) {
          publish.push_back(std::move(body));
        } else {
          task = std::move(body);
        }
        return true;
      };
    }
    o.clock = clock;
    t = std::make_unique<Transfer>(peer, std::move(o));
  }
  ~Fixture() {
    peer->openGate();
    t->Stop();
    if (runner.joinable()) runner.join();
    for (auto& p : publishers) p.join();
  }
  // Runs the held send task until the transfer stops.
  void runTask() {
    ASSERT_TRUE(task);
    runner = std::thread(task);
  }
  // Runs the held publish tasks, or only the first.
  void runPublish(bool all = true) {
    ASSERT_EQ(publish.size(), kPublishTasks);
    for (size_t i = 0; i < (all ? publish.size() : 1); ++i) publishers.emplace_back(publish[i]);
  }

  std::vector<PublishedFrame> on(std::string_view lane) const {
    std::vector<PublishedFrame> out;
    for (auto& f : peer->frames()) {
      if (f.lane == lane) out.push_back(f);
    }
    return out;
  }
  // Waits (bounded) for n frames on the lane.
  std::vector<PublishedFrame> await(std::string_view lane, size_t n) const {
    (void)waitFor([&] { return on(lane).size() >= n; });
    return on(lane);
  }
  // Waits (bounded) until the send queue holds no job.
  bool drained() const {
    return waitFor([&] { return t->TEST_SendJobs() == 0; });
  }
  // The bound is generous: a loaded machine may starve the send thread for
  // seconds, and a condition that holds ends the wait at once.
  template <class Pred>
  static bool waitFor(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void advance(std::chrono::seconds d) { clock->Advance(d); }

  std::shared_ptr<GatedPeer> peer = std::make_shared<GatedPeer>();
  std::unique_ptr<Transfer> t;
  std::function<void()> task;
  std::vector<std::function<void()>> publish;
  std::thread runner;
  std::vector<std::thread> publishers;
  std::shared_ptr<steadyclock::Manual> clock = std::make_shared<steadyclock::Manual>();
};

// A request or beacon frame from a remote device.
json::Value frame(std::string_view type, std::vector<std::string> need,
                  std::string_view to = "", std::string_view s = "did:key:zOther",
                  std::string_view d = "phone") {
  json::Value f = json::Value::MakeObject();
  f.Set("T", std::string(type));
  f.Set("S", std::string(s));
  if (!d.empty()) f.Set("D", std::string(d));
  f.Set("fid", "f_00000000000000aa");
  json::Array n;
  for (auto& c : need) n.emplace_back(c);
  f.Set("need", json::Value(std::move(n)));
  if (!to.empty()) f.Set("to", parse(to));
  return f;
}

std::vector<std::string> chunksOf(const PublishedFrame& f) {
  std::vector<std::string> out;
  for (const auto& e : list(f.frame.Get("bchunks"))) out.push_back(str(e.Get("h")));
  return out;
}

TEST(Serving, RequestsAndBeaconsForChunksHeldByNone) {
  Fixture fx;
  // A request gets one refusal naming the request exactly, repeats and
  // order kept, and no claim; a beacon gets nothing at all.
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRQ", {"b", "a", "b"}), "").ok());
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRA", {"a"}, R"([{"d":"did:key:zSelf","f":0,"n":1}])"), "").ok());
  auto frames = fx.peer->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].lane, "brn");
  EXPECT_EQ(str(frames[0].frame.Get("T")), "BRN");
  EXPECT_EQ(str(frames[0].frame.Get("S")), kDID);
  EXPECT_EQ(str(frames[0].frame.Get("D")), kDevice);
  EXPECT_EQ(texts(frames[0].frame.Get("absent")), (std::vector<std::string>{"b", "a", "b"}));
}

TEST(Serving, DispatchIgnoresUnknownAndUnusableFrames) {
  Fixture fx;
  fx.peer->putChunk("a", "A");
  json::Value noType = frame("BRQ", {"a"});
  noType.Set("T", 7);
  json::Value unknown = frame("BRX", {"a"});
  json::Value noFid = frame("BRQ", {"a"});
  noFid.Set("fid", 5);
  json::Value emptyNeed = frame("BRQ", {});
  json::Value own = frame("BRQ", {"a"}, "", kDID, kDevice);
  for (const json::Value* f : {&noType, &unknown, &noFid, &emptyNeed, &own}) {
    EXPECT_TRUE(fx.t->Handle("chat", *f, "").ok());
  }
  EXPECT_TRUE(fx.t->Handle("chat", json::Value("BRQ"), "").ok());
  EXPECT_TRUE(fx.peer->frames().empty());
  // The same DID on another device is another peer and is served.
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRQ", {"a"}, "", kDID, "laptop"), "").ok());
  EXPECT_EQ(fx.on("bsc").size(), 1u);
}

TEST(Serving, AssignmentsAddressedToThisDevice) {
  Fixture fx;
  const std::vector<std::string> need{"a", "b", "c", "d"};
  struct Case {
    const char* to;
    std::vector<std::string> want;
  } cases[] = {
      {R"([{"d":"did:key:zSelf","f":2,"n":5}])", {"c", "d"}},  // cut at the end
      {R"([{"d":"did:key:zSelf","f":4,"n":1}])", {}},          // past the end
      {R"([{"d":"did:key:zSelf","f":1,"n":0}])", {}},
      {R"([{"d":"did:key:zSelf","f":-1,"n":2}])", {}},
      {R"([{"d":"did:key:zOther","f":0,"n":2}])", {}},
      {R"([{"d":"did:key:zSelf","f":1.9,"n":1.2}])", {"b"}},    // truncated toward zero
      {R"([{"d":"did:key:zSelf","f":"1","n":1}])", {"a"}},      // a string reads as 0
      {R"([{"d":"did:key:zSelf","f":0,"n":1e300}])", {}},       // does not fit: no entry
      {R"([{"d":"did:key:zSelf","f":3,"n":9.2e18}])", {"d"}},  // f + n past 2^63 - 1
      {R"([{"d":"did:key:zSelf","dv":"laptop","f":0,"n":1}])", {}},  // another device
      {R"([{"d":"did:key:zSelf","dv":"device-self","f":0,"n":1}])", {"a"}},
      {R"([{"d":"did:key:zSelf","dv":"","f":0,"n":1}])", {"a"}},
      {R"([{"d":"did:key:zSelf","dv":3,"f":0,"n":1}])", {"a"}},  // not a text: no device named
      {R"([7,"x",{"d":"did:key:zSelf","f":3,"n":1},{"d":"did:key:zSelf","f":2,"n":2}])",
       {"d", "c", "d"}},  // entry order, overlaps repeat
      {R"({"d":"did:key:zSelf","f":0,"n":1})", {}},  // not a list
      {R"([{"d":["did:key:zSelf"],"f":0,"n":1}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(fx.t->assignedTo(need, parse(c.to)), c.want);
  }
}

TEST(Serving, AssignmentRepeatsAreBounded) {
  Fixture fx;
  std::vector<std::string> need(1000, "a");
  json::Array to;
  for (int i = 0; i < 1000; ++i) to.push_back(parse(R"({"d":"did:key:zSelf","f":0,"n":1000})"));
  EXPECT_EQ(fx.t->assignedTo(need, json::Value(std::move(to))).size(), kMaxListEntries);
}

TEST(Serving, BeaconRefusesAssignedChunksItLacksThenClaimsAndQueuesTheRest) {
  Fixture fx(0, /*heldTask=*/true);
  fx.peer->putChunk("a", "AAA");
  fx.peer->putChunk("c", "CCC");
  fx.peer->putChunk("x", "XXX");
  // "x" is held but not assigned: neither refused nor claimed nor queued.
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRA", {"a", "b", "c", "d", "x"},
                                         R"([{"d":"did:key:zSelf","f":0,"n":3}])"),
                           "")
                  .ok());
  auto frames = fx.peer->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].lane, "brn");
  EXPECT_EQ(texts(frames[0].frame.Get("absent")), std::vector<std::string>{"b"});
  EXPECT_EQ(frames[1].lane, "bsc");
  EXPECT_EQ(texts(frames[1].frame.Get("claim")), (std::vector<std::string>{"a", "c"}));
  fx.runTask();
  auto brs = fx.await("brs", 1);
  ASSERT_EQ(brs.size(), 1u);
  EXPECT_EQ(chunksOf(brs[0]), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(str(list(brs[0].frame.Get("bchunks"))[0].Get("d")), Base64StdEncode("AAA"));
}

TEST(Serving, RequestOrBeaconWithoutAssignmentsClaimsOnlyEarlierPromises) {
  Fixture fx(0, /*heldTask=*/true);
  fx.peer->putChunk("a", "AAA");
  fx.peer->putChunk("b", "BBB");
  // A request without "to": refusal of what is lacking, an empty claim.
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRQ", {"a", "z"}), "").ok());
  // A beacon without "to": an empty claim and no refusal.
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRA", {"a", "z"}), "").ok());
  // A beacon assigning "b", then a beacon without "to": the claim still
  // names the promised "b".
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRA", {"b"}, R"([{"d":"did:key:zSelf","f":0,"n":1}])"), "").ok());
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRA", {"a"}), "").ok());
  auto brn = fx.on("brn");
  ASSERT_EQ(brn.size(), 1u);
  EXPECT_EQ(texts(brn[0].frame.Get("absent")), std::vector<std::string>{"z"});
  auto bsc = fx.on("bsc");
  ASSERT_EQ(bsc.size(), 4u);
  EXPECT_TRUE(texts(bsc[0].frame.Get("claim")).empty());
  EXPECT_TRUE(texts(bsc[1].frame.Get("claim")).empty());
  EXPECT_EQ(texts(bsc[2].frame.Get("claim")), std::vector<std::string>{"b"});
  EXPECT_EQ(texts(bsc[3].frame.Get("claim")), std::vector<std::string>{"b"});
  EXPECT_EQ(fx.t->TEST_SendJobs(), 1u);
}

TEST(Serving, FailedRefusalOrClaimStopsServing) {
  Fixture fx(0, /*heldTask=*/true);
  fx.peer->putChunk("a", "AAA");
  const auto beacon = frame("BRA", {"a", "b"}, R"([{"d":"did:key:zSelf","f":0,"n":2}])");
  fx.peer->failLane("brn", true);
  EXPECT_FALSE(fx.t->Handle("chat", beacon, "").ok());
  EXPECT_TRUE(fx.peer->frames().empty());  // no claim after the failed refusal
  fx.peer->failLane("brn", false);
  fx.peer->failLane("bsc", true);
  EXPECT_FALSE(fx.t->Handle("chat", beacon, "").ok());
  EXPECT_EQ(fx.t->TEST_SendJobs(), 0u);  // nothing queued after the failed claim
}

TEST(Serving, DeviceDownloadingTheFileItselfServesNothing) {
  Fixture fx;
  fx.peer->putChunk("a", "AAA");
  const std::string fid = "f_00000000000000aa";
  auto dl = fx.t->openDownload("chat", fid);
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRQ", {"a", "b"}), "").ok());
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRA", {"a"}, R"([{"d":"did:key:zSelf","f":0,"n":1}])"), "").ok());
  EXPECT_TRUE(fx.peer->frames().empty());
  fx.t->closeDownload(fid, dl.get());
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRQ", {"a", "b"}), "").ok());
  EXPECT_EQ(fx.on("bsc").size(), 1u);
}

TEST(Serving, CompletionIsPerPeerKeyAndANewRequestClearsIt) {
  Fixture fx(0, /*heldTask=*/true);
  fx.peer->putChunk("a", "AAA");
  const char* to = R"([{"d":"did:key:zSelf","f":0,"n":1}])";
  json::Value brc = frame("BRC", {}, "", "did:key:zA", "1");
  ASSERT_TRUE(fx.t->Handle("chat", brc, "").ok());
  EXPECT_TRUE(fx.t->alreadyDone("f_00000000000000aa", "did:key:zA 1"));
  // A beacon of that peer key is not served; the same DID on device 2 is.
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRA", {"a"}, to, "did:key:zA", "1"), "").ok());
  EXPECT_TRUE(fx.peer->frames().empty());
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRA", {"a"}, to, "did:key:zA", "2"), "").ok());
  EXPECT_EQ(fx.on("bsc").size(), 1u);
  // A request of the first peer key opens a new download: it is served
  // again (it may have lost the chunks since).
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRQ", {"a"}, "", "did:key:zA", "1"), "").ok());
  EXPECT_FALSE(fx.t->alreadyDone("f_00000000000000aa", "did:key:zA 1"));
  EXPECT_EQ(fx.on("bsc").size(), 2u);

  // Completions without "S", or from this very device, are ignored.
  for (auto [s, d] : {std::pair{"", "1"}, std::pair{kDID.c_str(), kDevice.c_str()}}) {
    ASSERT_TRUE(fx.t->Handle("chat", frame("BRC", {}, "", s, d), "").ok());
    EXPECT_FALSE(fx.t->alreadyDone("f_00000000000000aa", std::string(s) + " " + d));
  }
}

TEST(Serving, CompletionsAreBounded) {
  Fixture fx;
  auto brc = [&](const std::string& fid, const std::string& d) {
    json::Value f = frame("BRC", {}, "", "did:key:zA", d);
    f.Set("fid", fid);
    ASSERT_TRUE(fx.t->handleBRC("chat", f).ok());
  };
  for (size_t i = 0; i <= Transfer::kMaxDoneFiles; ++i) brc("f_" + std::to_string(i), "1");
  EXPECT_EQ(fx.t->TEST_DoneFiles(), Transfer::kMaxDoneFiles);
  EXPECT_FALSE(fx.t->alreadyDone("f_0", "did:key:zA 1"));  // the oldest went
  EXPECT_TRUE(fx.t->alreadyDone("f_1", "did:key:zA 1"));
  for (size_t i = 0; i <= Transfer::kMaxDonePerFile; ++i) brc("f_x", std::to_string(i));
  EXPECT_TRUE(fx.t->alreadyDone("f_x", "did:key:zA 0"));
  EXPECT_FALSE(fx.t->alreadyDone("f_x", "did:key:zA " + std::to_string(Transfer::kMaxDonePerFile)));
}

// ---- The send queue ----

std::string hexID(int i) {
  std::string s = std::to_string(i);
  return std::string(64 - s.size(), '0') + s;
}

TEST(SendQueue, PacksFramesUnderTheLimit) {
  // Limit 2000, file id 10 bytes, DID 40 bytes: 562 base cost; chunks of
  // 64-byte ids and 400-byte base64 texts cost 496 each, so two fit a
  // frame (1554) and a third would not (2050).
  Fixture fx(2000, /*heldTask=*/true);
  fx.peer->setIdentity(std::string(40, 'D'), kDevice);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(hexID(i));
    fx.peer->putChunk(ids.back(), std::string(300, char('a' + i)));
  }
  fx.t->queueSend("chat", "f_12345678", "peer", ids);
  fx.runTask();
  auto brs = fx.await("brs", 3);
  ASSERT_EQ(brs.size(), 3u);
  EXPECT_EQ(chunksOf(brs[0]), (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(chunksOf(brs[1]), (std::vector<std::string>{ids[2], ids[3]}));
  EXPECT_EQ(chunksOf(brs[2]), (std::vector<std::string>{ids[4]}));
  EXPECT_EQ(str(brs[0].frame.Get("fid")), "f_12345678");
  EXPECT_EQ(brs[0].chatID, "chat");
}

// The file's record tells each sealed chunk's size, so a chunk that would
// not fit the frame is left unread; a record that is absent or understates
// the sizes changes nothing but the reads.
TEST(SendQueue, ChunksAreCostedBeforeTheyAreRead) {
  struct row {
    const char* name;
    std::optional<int64_t> chunkSize;  // of the stored record; none: no record
    bool readOnce;
  };
  for (const row& r : {row{"honest record", 284, true}, row{"no record", std::nullopt, false},
                       row{"understating record", 10, false}}) {
    SCOPED_TRACE(r.name);
    // As in PacksFramesUnderTheLimit: sealed chunks of 300 bytes cost 496,
    // two to a frame; the last of 116 bytes costs 252 and still fits the
    // second frame (1806).
    Fixture fx(2000, /*heldTask=*/true);
    fx.peer->setIdentity(std::string(40, 'D'), kDevice);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
      ids.push_back(hexID(i));
      fx.peer->putChunk(ids.back(), std::string(i < 4 ? 300 : 116, char('a' + i)));
    }
    if (r.chunkSize) {
      storage::FileRecord rec;
      rec.FileID = "f_12345678";
      rec.ChunkSize = *r.chunkSize;
      rec.Size = 4 * *r.chunkSize + 100;
      rec.Chunks = ids;
      fx.peer->put(rec);
    }
    fx.t->queueSend("chat", "f_12345678", "peer", ids);
    fx.runTask();
    auto brs = fx.await("brs", 2);
    ASSERT_EQ(brs.size(), 2u);
    EXPECT_EQ(chunksOf(brs[0]), (std::vector<std::string>{ids[0], ids[1]}));
    EXPECT_EQ(chunksOf(brs[1]), (std::vector<std::string>{ids[2], ids[3], ids[4]}));
    if (r.readOnce) {
      for (const auto& id : ids) EXPECT_EQ(fx.peer->reads(id), 1) << id;
    } else {
      EXPECT_EQ(fx.peer->reads(ids[2]), 2);  // read, found too big, read again
    }
  }
}

TEST(SendQueue, OversizeChunkTravelsAloneWithItsLogLine) {
  log::CaptureSink logs;
  Fixture fx(2000, /*heldTask=*/true);
  fx.peer->putChunk("big", std::string(3000, 'b'));
  fx.peer->putChunk("s1", "1");
  fx.peer->putChunk("s2", "2");
  // "gone" was never stored: dropped without a frame or a log line.
  fx.t->queueSend("chat", "f_1", "peer", {"big", "gone", "s1", "s2"});
  fx.runTask();
  auto brs = fx.await("brs", 2);
  ASSERT_EQ(brs.size(), 2u);
  EXPECT_EQ(chunksOf(brs[0]), std::vector<std::string>{"big"});
  EXPECT_EQ(chunksOf(brs[1]), (std::vector<std::string>{"s1", "s2"}));
  int oversize = 0;
  for (const auto& r : logs.Records()) {
    if (r.find("кусок больше предела кадра") != std::string::npos) {
      ++oversize;
      EXPECT_NE(r.find("hash=big"), std::string::npos) << r;
      EXPECT_NE(r.find("limit=2000"), std::string::npos) << r;
    }
  }
  EXPECT_EQ(oversize, 1);
}

TEST(SendQueue, JobsTakeTurnsAndRepeatsQueueOnce) {
  log::CaptureSink logs;
  Fixture fx(2000, /*heldTask=*/true);
  for (int i = 0; i < 8; ++i) fx.peer->putChunk(hexID(i), std::string(1000, 'x'));
  // One chunk per frame. "p1" assigns chunk 0 twice while it is pending.
  fx.t->queueSend("chat", "f_1", "p1", {hexID(0), hexID(1)});
  fx.t->queueSend("chat", "f_1", "p1", {hexID(0), hexID(0)});
  fx.t->queueSend("chat", "f_1", "p2", {hexID(2), hexID(3)});
  fx.t->queueSend("chat", "f_2", "p1", {hexID(4)});
  // The info line only when chunks were added and two jobs or more exist.
  int infos = 0;
  for (const auto& r : logs.Records()) {
    if (r.find("очередь выдачи") != std::string::npos) ++infos;
  }
  EXPECT_EQ(infos, 2);
  fx.runTask();
  auto brs = fx.await("brs", 5);
  ASSERT_EQ(brs.size(), 5u);
  std::vector<std::string> order;
  for (const auto& f : brs) order.push_back(str(f.frame.Get("fid")) + ":" + chunksOf(f)[0]);
  // Turns go round the members first (p1, p2, p1, ...), then round each
  // member's files (p1's f_1, then its f_2, then its f_1 again).
  EXPECT_EQ(order, (std::vector<std::string>{"f_1:" + hexID(0), "f_1:" + hexID(2),
                                             "f_2:" + hexID(4), "f_1:" + hexID(3),
                                             "f_1:" + hexID(1)}));
  // The job ends after its last frame is handed over, so the frame can be
  // seen first on a slow machine.
  EXPECT_TRUE(fx.drained());
}

TEST(SendQueue, SentChunkIsClaimedNotSentAgainUntilItsResendTimeAndForgottenAfterItsLifetime) {
  Fixture fx;
  fx.peer->putChunk("a", "AAA");
  fx.peer->putChunk("b", "BBB");
  fx.t->queueSend("chat", "f_1", "did:key:zP", {"a"});
  ASSERT_EQ(fx.await("brs", 1).size(), 1u);
  ASSERT_TRUE(fx.drained());
  // Assigned again and again before its resend time: claimed, never queued.
  for (int i = 0; i < 5; ++i) {
    fx.advance(std::chrono::seconds(2));
    fx.t->queueSend("chat", "f_1", "did:key:zP", {"a"});
    EXPECT_EQ(fx.t->TEST_SendJobs(), 0u);
  }
  EXPECT_EQ(fx.t->claimFor("chat", "f_1", "did:key:zP", {"b"}),
            (std::vector<std::string>{"b", "a"}));
  // Its resend time past, it is queued and sent again, and skipped anew.
  fx.advance(kResendAfter - std::chrono::seconds(10));
  fx.t->queueSend("chat", "f_1", "did:key:zP", {"a"});
  ASSERT_EQ(fx.await("brs", 2).size(), 2u);
  ASSERT_TRUE(fx.drained());
  fx.t->queueSend("chat", "f_1", "did:key:zP", {"a"});
  EXPECT_EQ(fx.t->TEST_SendJobs(), 0u);
  // Untouched for more than 300 s, the record is dropped at the next
  // queueing, which then queues the chunk at once.
  fx.advance(std::chrono::seconds(301));
  fx.t->queueSend("chat", "f_1", "did:key:zP", {"a"});
  EXPECT_EQ(fx.await("brs", 3).size(), 3u);
}

TEST(SendQueue, CompletionEndsTheJobAndForgetsWhatWasSent) {
  Fixture fx(2000);
  for (int i = 0; i < 3; ++i) fx.peer->putChunk(hexID(i), std::string(1000, 'x'));
  fx.peer->closeGate();
  fx.t->queueSend("chat", "f_00000000000000aa", "did:key:zA", {hexID(0), hexID(1), hexID(2)});
  // The first frame is on its way (recorded as sent) when "BRC" comes.
  ASSERT_TRUE(fx.peer->awaitArrived(1));
  EXPECT_EQ(fx.t->TEST_SentRecords(), 1u);
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRC", {}, "", "did:key:zA", "1"), "").ok());
  // The record stays, so that the file asked again counts as sent again.
  EXPECT_EQ(fx.t->TEST_SentRecords(), 1u);
  // The job is gone with the completion; the frame on its way goes out.
  EXPECT_EQ(fx.t->TEST_SendJobs(), 0u);
  fx.peer->openGate();
  EXPECT_EQ(fx.await("brs", 1).size(), 1u);
  EXPECT_EQ(fx.t->claimFor("chat", "f_00000000000000aa", "did:key:zA", {"z"}),
            std::vector<std::string>{"z"});
}

TEST(SendQueue, FailedFrameDropsTheJobButKeepsItsChunksRecorded) {
  log::CaptureSink logs;
  Fixture fx(2000);
  for (int i = 0; i < 2; ++i) fx.peer->putChunk(hexID(i), std::string(1000, 'x'));
  fx.peer->failLane("brs", true);
  fx.t->queueSend("chat", "f_1", "p", {hexID(0), hexID(1)});
  EXPECT_TRUE(fx.drained());  // the second chunk went with the job
  bool warned = false;
  for (const auto& r : logs.Records()) {
    warned = warned || r.find("обмен файлами: отдача не ушла") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  fx.peer->failLane("brs", false);
  // The failed frame's chunk counts as sent: not queued again before its
  // resend time; the other is queued at once.
  fx.t->queueSend("chat", "f_1", "p", {hexID(0), hexID(1)});
  auto brs = fx.await("brs", 1);
  ASSERT_EQ(brs.size(), 1u);
  EXPECT_EQ(chunksOf(brs[0]), std::vector<std::string>{hexID(1)});
}

TEST(SendQueue, EmptyQueueingLeavesNoJobAndSendsNothing) {
  Fixture fx(0, /*heldTask=*/true);
  fx.t->queueSend("chat", "f_1", "p", {});
  EXPECT_EQ(fx.t->TEST_SendJobs(), 0u);
  EXPECT_TRUE(fx.task);  // the task was started all the same
  fx.runTask();
  fx.t->Stop();
  fx.runner.join();
  EXPECT_TRUE(fx.peer->frames().empty());
}

TEST(SendQueue, MadeUpRequestersAreBounded) {
  log::CaptureSink logs;
  Fixture fx(0, /*heldTask=*/true);
  fx.peer->putChunk("a", "A");
  for (size_t i = 0; i < kMaxSendJobs + 10; ++i) {
    fx.t->queueSend("chat", "f_1", "did:key:zX " + std::to_string(i), {"a"});
  }
  EXPECT_EQ(fx.t->TEST_SendJobs(), kMaxSendJobs);
  int warnings = 0;
  for (const auto& r : logs.Records()) {
    if (r.find("очередь выдачи полна") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  // Sent records keep within their bound as the jobs drain.
  fx.runTask();
  ASSERT_EQ(fx.await("brs", kMaxSendJobs).size(), kMaxSendJobs);
  // In batches below the job bound, so that every requester gets a frame.
  const size_t more = kMaxSentRecords + 10;
  for (size_t i = 0; i < more; ++i) {
    fx.t->queueSend("chat", "f_2", "did:key:zY " + std::to_string(i), {"a"});
    if (i % 100 == 99) fx.await("brs", kMaxSendJobs + i + 1);
  }
  ASSERT_EQ(fx.await("brs", kMaxSendJobs + more).size(), kMaxSendJobs + more);
  EXPECT_EQ(fx.t->TEST_SentRecords(), kMaxSentRecords);
}

// The send task builds at most kMaxFramesAhead chunk-data frames ahead of
// the publish task; one publish task sends them in the order built.
TEST(Sending, FramesWaitForThePublishTaskWithinTheBound) {
  Fixture fx(2048, /*heldTask=*/true, /*publishTask=*/true);
  const std::vector<std::string> ids = {"a", "b", "c", "d", "x", "z"};
  // One chunk fills a frame of the 2048-byte limit.
  for (const auto& id : ids) fx.peer->putChunk(id, std::string(1000, id[0]));
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRA", ids, R"([{"d":"did:key:zSelf","f":0,"n":6}])"), "").ok());
  fx.runTask();
  ASSERT_TRUE(Fixture::waitFor([&] { return fx.t->TEST_FramesAhead() == kMaxFramesAhead; }));
  EXPECT_TRUE(fx.on("brs").empty());
  EXPECT_EQ(fx.t->TEST_SendJobs(), 1u);

  fx.runPublish(/*all=*/false);
  auto brs = fx.await("brs", ids.size());
  std::vector<std::string> sent;
  for (const auto& f : brs) {
    for (auto& id : chunksOf(f)) sent.push_back(id);
  }
  EXPECT_EQ(sent, ids);
  EXPECT_TRUE(fx.drained());
}

// Sealing one frame does not hold back the next: each publish task takes a
// frame while the others are still being sent, every chunk is sent once,
// and the send task still builds no more than the bound ahead.
TEST(Sending, PublishTasksSendFramesSideBySide) {
  Fixture fx(2048, /*heldTask=*/true, /*publishTask=*/true);
  const std::vector<std::string> ids = {"a", "b", "c", "d", "x", "z"};
  for (const auto& id : ids) fx.peer->putChunk(id, std::string(1000, id[0]));
  fx.peer->closeGate();
  ASSERT_TRUE(fx.t->Handle("chat", frame("BRA", ids, R"([{"d":"did:key:zSelf","f":0,"n":6}])"), "").ok());
  fx.runTask();
  fx.runPublish();
  ASSERT_TRUE(fx.peer->awaitArrived(static_cast<int>(kPublishTasks)));
  ASSERT_TRUE(Fixture::waitFor([&] { return fx.t->TEST_FramesAhead() == kMaxFramesAhead; }));
  EXPECT_TRUE(fx.on("brs").empty());

  fx.peer->openGate();
  auto brs = fx.await("brs", ids.size());
  std::multiset<std::string> sent;
  for (const auto& f : brs) {
    for (auto& id : chunksOf(f)) sent.insert(id);
  }
  EXPECT_EQ(sent, std::multiset<std::string>(ids.begin(), ids.end()));
  EXPECT_TRUE(fx.drained());
}

}  // namespace
}  // namespace vox::filesync
