// Helpers for tests of the requesting side: a transfer on a manual clock
// over an in-memory peer, small files of known chunks, holder frames, and
// a download loop run on its own thread with bounded polls for its rounds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "file/cipher.h"
#include "filesync/frames.h"
#include "filesync/testing_peer.h"
#include "filesync/transfer.h"
#include "internal/steadyclock/steadyclock.h"

namespace vox::filesync::testing {

using namespace std::chrono_literals;

inline constexpr char kChat[] = "chat-1";
inline constexpr char kSender[] = "did:key:zSender";

// A keyless file of n chunks whose bytes are "chunk <i> of <fid>".
struct PlainFile {
  storage::FileRecord rec;
  std::vector<std::string> bytes;  // by index
  const std::string& id(size_t i) const { return rec.Chunks.at(i); }
};

inline PlainFile plainFile(const std::string& fid, size_t n) {
  PlainFile f;
  f.rec.FileID = fid;
  f.rec.ChatID = kChat;
  f.rec.SenderDID = kSender;
  for (size_t i = 0; i < n; ++i) {
    f.bytes.push_back("chunk " + std::to_string(i) + " of " + fid);
    f.rec.Chunks.push_back(file::HashEncrypted(f.bytes.back()));
    f.rec.Size += static_cast<int64_t>(f.bytes.back().size());
  }
  return f;
}

// A file sealed in chunks of chunkSize under a fresh key: its record (key,
// base vector, chunk ids, sizes) and each sealed chunk by index.
struct SealedFile {
  storage::FileRecord rec;
  std::string plain;
  std::vector<std::string> sealed;  // by index
  const std::string& id(size_t i) const { return rec.Chunks.at(i); }
  std::pair<std::string, std::string> chunk(size_t i) const { return {id(i), sealed.at(i)}; }
};

inline SealedFile sealedFile(const std::string& fid, std::string plain, int chunkSize) {
  SealedFile f;
  f.plain = std::move(plain);
  StringReader src(f.plain);
  auto res = file::EncryptStream(
      src, static_cast<int64_t>(f.plain.size()), chunkSize,
      [&](int64_t, const std::string&, std::string sealed) {
        f.sealed.push_back(std::move(sealed));
        return Error();
      });
  EXPECT_TRUE(res.ok()) << res.error().text();
  f.rec.FileID = fid;
  f.rec.ChatID = kChat;
  f.rec.SenderDID = kSender;
  f.rec.Size = static_cast<int64_t>(f.plain.size());
  f.rec.ChunkSize = chunkSize;
  f.rec.EK = Base64StdEncode(res->FileKey);
  f.rec.IV = Base64StdEncode(res->BaseIV);
  f.rec.Hash = res->PlaintextHash;
  f.rec.Chunks = res->ChunkHashes;
  return f;
}

// n bytes of a pattern that differs from chunk to chunk.
inline std::string patterned(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return out;
}

inline json::Value strings(const std::vector<std::string>& ids) {
  json::Array a;
  for (const auto& id : ids) a.emplace_back(id);
  return json::Value(std::move(a));
}

inline json::Value frameFrom(std::string_view type, const std::string& fid,
                             const std::string& did, const std::string& device) {
  json::Value f = json::Value::MakeObject();
  f.Set("T", type);
  f.Set("S", did);
  if (!device.empty()) f.Set("D", device);
  f.Set("fid", fid);
  return f;
}

inline json::Value bsc(const std::string& fid, const std::string& did, const std::string& device,
                       const std::vector<std::string>& claim) {
  json::Value f = frameFrom(kFrameClaim, fid, did, device);
  f.Set("claim", strings(claim));
  return f;
}

inline json::Value brn(const std::string& fid, const std::string& did, const std::string& device,
                       const std::vector<std::string>& absent) {
  json::Value f = frameFrom(kFrameRefusal, fid, did, device);
  f.Set("absent", strings(absent));
  return f;
}

// Chunk data: (claimed id, bytes) pairs.
inline json::Value brs(const std::string& fid, const std::string& did, const std::string& device,
                       const std::vector<std::pair<std::string, std::string>>& chunks) {
  json::Value f = frameFrom(kFrameData, fid, did, device);
  json::Array a;
  for (const auto& [id, bytes] : chunks) {
    json::Value c = json::Value::MakeObject();
    c.Set("h", id);
    c.Set("d", Base64StdEncode(bytes));
    a.push_back(std::move(c));
  }
  f.Set("bchunks", json::Value(std::move(a)));
  return f;
}

// The "need" of a frame as strings.
inline std::vector<std::string> needOf(const json::Value& frame) {
  std::vector<std::string> out;
  for (const auto& v : frame.Get("need").array()) out.push_back(v.str());
  return out;
}

struct Rig {
  explicit Rig(TransferOptions o = {}) : Rig(std::make_shared<FakePresencePeer>(), std::move(o)) {}
  Rig(std::shared_ptr<FakePresencePeer> p, TransferOptions o = {})
      : clock(std::make_shared<steadyclock::Manual>()),
        peer(std::move(p)),
        t(peer, withClock(std::move(o))) {}

  TransferOptions withClock(TransferOptions o) {
    o.clock = clock;
    o.stateChanged = [this] {
      ++notices;
      if (onNotice) onNotice();
    };
    return o;
  }

  std::vector<PublishedFrame> framesOf(std::string_view type) const {
    std::vector<PublishedFrame> out;
    for (auto& f : peer->frames()) {
      if (f.frame.Get("T").str() == type) out.push_back(f);
    }
    return out;
  }

  std::shared_ptr<steadyclock::Manual> clock;
  std::shared_ptr<FakePresencePeer> peer;
  std::atomic<int> notices{0};
  // Run on the noticing thread after each notice; set before any loop
  // starts. Opening a download notices before its request goes out, so a
  // test can land a frame in between.
  std::function<void()> onNotice;
  Transfer t;
};

// Bounded poll (real time) for a condition another thread makes true; the
// bound is generous for a machine busy with other work, and a condition that
// holds ends the wait at once.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// A download loop (collect or Download) on its own thread.
template <class T>
class Loop {
 public:
  Loop(Rig& rig, std::string fileID, std::function<T()> run)
      : rig_(rig), fileID_(std::move(fileID)) {
    std::packaged_task<T()> task(std::move(run));
    result_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~Loop() {
    if (thread_.joinable()) {
      rig_.t.Stop();
      thread_.join();
    }
  }
  bool done() const { return result_.wait_for(0s) == std::future_status::ready; }
  // Waits until the loop has finished a round begun after `since` (the
  // clock's park count read before acting) and sleeps again with no nudge
  // pending, or ended.
  bool settle(uint64_t since) {
    return eventually([&] {
      return done() ||
             (rig_.clock->Parks() > since && rig_.clock->Sleepers() > 0 && !nudged());
    });
  }
  // Acts, then waits for the loop to settle.
  template <class F>
  bool act(F f) {
    const uint64_t since = rig_.clock->Parks();
    f();
    return settle(since);
  }
  // Moves the clock on, and when that reaches the loop's wake time lets it
  // run its round.
  bool advance(Nanos d) {
    const uint64_t since = rig_.clock->Parks();
    const auto next = rig_.clock->NextDeadline();
    rig_.clock->Advance(d);
    if (!next || *next > rig_.clock->Now()) return true;
    return settle(since);
  }
  // Moves the clock to the loop's next wake time and lets it run.
  bool step() {
    return act([&] { rig_.clock->AdvanceToNext(); });
  }
  T get() {
    T v = result_.get();
    thread_.join();
    return v;
  }

 private:
  bool nudged() const {
    DownloadPtr dl = rig_.t.download(fileID_);
    if (!dl) return false;
    std::lock_guard<std::mutex> g(dl->mu);
    return dl->wake;
  }

  Rig& rig_;
  const std::string fileID_;
  std::future<T> result_;
  std::thread thread_;
};

}  // namespace vox::filesync::testing
