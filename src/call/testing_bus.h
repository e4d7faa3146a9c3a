// An in-memory chat for call engines: every Publish becomes a field table
// as the engine core's call sink builds it ("T", "S", "st" from the
// envelope time when absent) and is delivered, in order and one at a time,
// to every other engine on the bus by one delivery thread (the call lane).
// History types are also appended to the chat's log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "call/engine.h"
#include "call/testing_clock.h"
#include "call/testing_stack.h"

namespace vox::call::testing {

struct Published {
  std::string chat;
  std::string from;  // spot of the publishing engine
  json::Value fields;
  std::string type() const { return std::string(fields.GetString("T")); }
};

class Bus {
 public:
  struct Member {
    std::string did, device;
    FakeAudioStarter audio;
    std::shared_ptr<FakeStack> stack;
    std::atomic<int> changes{0};
    std::atomic<bool> receiveOnly{false};
    // Overrides the chat's peers (DIDs of the other members) when set.
    std::optional<std::vector<std::string>> peers;
    std::unique_ptr<Engine> engine;
    std::atomic<int> refusePublish{0};
  };

  Bus() : clock_(std::make_shared<ManualClock>()) {
    worker_ = std::thread([this] { run(); });
  }
  ~Bus() {
    for (auto& m : members_) {
      if (m->engine) m->engine->Close();
    }
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  // start: how the engine reaches the audio program; the member's fake
  // starter when empty. adjust changes the engine's dependencies last (a
  // real stack, devices, loopback ICE).
  Member& Add(const std::string& did, const std::string& device, StartMediaFunc start = {},
              const std::function<void(Deps&)>& adjust = {}) {
    auto m = std::make_unique<Member>();
    m->did = did;
    m->device = device;
    m->stack = std::make_shared<FakeStack>(did + "#" + device);
    Member* mp = m.get();
    Deps d;
    d.SelfDID = [mp] { return mp->did; };
    d.DeviceID = [mp] { return mp->device; };
    d.ChatPeers = [this, mp](const std::string&) {
      if (mp->peers) return *mp->peers;
      std::set<std::string> dids;
      std::lock_guard lk(mu_);
      for (const auto& o : members_) {
        if (o->did != mp->did) dids.insert(o->did);
      }
      return std::vector<std::string>(dids.begin(), dids.end());
    };
    d.Publish = [this, mp](const std::string& chat, std::string_view type,
                           const json::Value& f) { return publish(*mp, chat, type, f); };
    d.StartMedia = start ? std::move(start) : mp->audio.func();
    d.ReceiveOnly = [mp] { return mp->receiveOnly.load(); };
    d.WebRTC = mp->stack;
    d.Clock = clock_;
    if (adjust) adjust(d);
    m->engine = Engine::New([mp] { ++mp->changes; }, std::move(d));
    std::lock_guard lk(mu_);
    members_.push_back(std::move(m));
    return *members_.back();
  }

  // A frame from outside the bus, handled by one engine on the lane.
  void Inject(Member& to, const std::string& chat, json::Value fields) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back({&to, chat, std::move(fields)});
    }
    cv_.notify_all();
  }

  // Holds delivery (publishing goes on) until Resume.
  void Pause() {
    std::lock_guard lk(mu_);
    paused_ = true;
  }
  void Resume() {
    {
      std::lock_guard lk(mu_);
      paused_ = false;
    }
    cv_.notify_all();
  }

  // Waits until every frame so far (and every frame they caused) is handled.
  bool Drain(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, limit, [&] { return queue_.empty() && !busy_; });
  }

  std::vector<Published> all() {
    std::lock_guard lk(mu_);
    return all_;
  }
  std::vector<Published> sentBy(const Member& m, std::string_view type = "") {
    std::vector<Published> out;
    for (auto& p : all()) {
      if (p.from == spotOf(m.did, m.device) && (type.empty() || p.type() == type)) {
        out.push_back(p);
      }
    }
    return out;
  }
  // The member's leaves of the call: CL frames not addressed to one spot
  // (an addressed one tells that spot its pair was dropped).
  std::vector<Published> leftBy(const Member& m) {
    std::vector<Published> out;
    for (auto& p : sentBy(m, kLeave)) {
      if (p.fields.Find("pd") == nullptr) out.push_back(p);
    }
    return out;
  }
  // The member's leaves addressed to the spot (DID, "#", device).
  std::vector<Published> droppedBy(const Member& m, const std::string& spot) {
    std::vector<Published> out;
    for (auto& p : sentBy(m, kLeave)) {
      if (p.fields.Find("pd") != nullptr &&
          spotOf(p.fields.GetString("pd"), p.fields.GetString("pv")) == spot) {
        out.push_back(p);
      }
    }
    return out;
  }
  // The chat's logged history, as types.
  std::vector<std::string> history(const std::string& chat) {
    std::vector<std::string> out;
    for (auto& p : all()) {
      const std::string t = p.type();
      if (p.chat == chat && (t == "CO" || t == "CN" || t == "CX" || t == "CE" || t == "CR")) {
        out.push_back(t);
      }
    }
    return out;
  }
  ManualClock& clock() { return *clock_; }
  // Changes every published frame before anyone sees it, as a member in
  // the middle would (set before the first frame).
  std::function<void(json::Value& fields)> rewrite;
  int64_t nowMS() { return unixMS(clock_->Now()); }

  // Polls cond for at most limit, draining the bus in between.
  template <class F>
  bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      Drain();
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
  }

 private:
  struct delivery {
    Member* to;
    std::string chat;
    json::Value fields;
  };

  Error publish(Member& from, const std::string& chat, std::string_view type,
                const json::Value& f) {
    if (from.refusePublish > 0) {
      --from.refusePublish;
      return Errorf("узел: чат %s покинут", chat);
    }
    json::Value t = f;
    if (rewrite) rewrite(t);
    t.Set("T", std::string(type));
    t.Set("S", from.did);
    if (t.Find("st") == nullptr) t.Set("st", nowMS());
    {
      std::lock_guard lk(mu_);
      all_.push_back({chat, spotOf(from.did, from.device), t});
      for (auto& m : members_) {
        if (m.get() != &from) queue_.push_back({m.get(), chat, t});
      }
    }
    cv_.notify_all();
    return {};
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopped_ || (!paused_ && !queue_.empty()); });
      if (stopped_) return;
      delivery d = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lk.unlock();
      d.to->engine->Handle(d.chat, d.fields);
      lk.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::shared_ptr<ManualClock> clock_;
  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<delivery> queue_;
  bool busy_ = false;
  bool stopped_ = false;
  bool paused_ = false;
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<Published> all_;
  std::thread worker_;
};

}  // namespace vox::call::testing
