// Test helpers of the push task: a clock moved by hand whose waits the test
// can see and end, an engine feed over a real notices record, a fake host
// whose views cost what the test says, and environment settings that hold
// for one test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/test_ok.h"
#include "engine/core/node.h"
#include "engine/core/notices.h"
#include "rerave/testing_server.h"
#include "rerave/views/push_loop.h"
#include "storage/store.h"

namespace vox::rerave::testing {

using namespace std::chrono_literals;

// Sets an environment variable for its lifetime. Set before any thread of
// the test reads the environment and dropped after they ended.
class scopedEnv {
 public:
  scopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~scopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A clock moved by hand. Each wait is recorded; it ends when its signal
// closes, its stop ends, or the clock is moved past its deadline.
class manualPushClock : public pushClock {
 public:
  struct waitCall {
    std::optional<engine::Signal> sig;
    std::optional<nanoseconds> d;
  };

  time_point now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void advance(nanoseconds d) {
    std::vector<CancelFunc> due;
    {
      std::lock_guard lk(mu_);
      now_ += d;
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->first <= now_) {
          due.push_back(std::move(it->second));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& cancel : due) cancel();
  }
  void wait(const Context& stop, const engine::Signal* sig,
            std::optional<nanoseconds> d) override {
    auto [ctx, cancel] = WithCancel(stop);
    {
      std::lock_guard lk(mu_);
      calls_.push_back(waitCall{sig ? std::optional(*sig) : std::nullopt, d});
      if (d && *d <= 0ns) {
        cancel();
      } else if (d) {
        timers_.emplace(now_ + *d, cancel);
      }
      cv_.notify_all();
    }
    if (sig != nullptr) {
      sig->Wait(ctx);
    } else {
      ctx.Wait();
    }
    cancel();
  }
  // The n-th wait (from 0), waited for a bounded time.
  std::optional<waitCall> call(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return calls_.size() > n; });
    if (calls_.size() <= n) return std::nullopt;
    return calls_[n];
  }
  size_t calls() {
    std::lock_guard lk(mu_);
    return calls_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_{std::chrono::hours(1000)};
  std::vector<waitCall> calls_;
  std::multimap<time_point, CancelFunc> timers_;
};

// The engine as the push task sees it, over a real notices record; it
// remembers which (view, chat) pairs were asked.
class noticesFeed : public changeFeed {
 public:
  std::pair<uint64_t, uint64_t> Revision(const std::string& view,
                                         const std::string& chat) override {
    {
      std::lock_guard lk(mu_);
      asked.emplace_back(view, chat);
    }
    return n.Revision(view, chat);
  }
  engine::Signal Changes() override { return n.Changes(); }
  engine::Signal UrgentChanges() override { return n.UrgentChanges(); }
  std::vector<std::pair<std::string, std::string>> askedSoFar() {
    std::lock_guard lk(mu_);
    return asked;
  }

  engine::notices n;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> asked;
};

// A connection whose views cost what the test says and answer the statuses
// it queues (0 when none is queued).
class fakePushHost : public pushHost {
 public:
  explicit fakePushHost(manualPushClock& clock) : clock_(clock) {}
  std::shared_ptr<changeFeed> feed(bool) override { return feedOn ? engine : nullptr; }
  int pushView(const subscription& sub, opHeld) override {
    int status = 0;
    viewPusher* pusher = nullptr;
    nanoseconds cost = 0ns;
    std::function<void()> during;
    {
      std::lock_guard lk(mu_);
      draws_.push_back(sub.tag);
      if (auto& q = statuses_[sub.tag]; !q.empty()) {
        status = q.front();
        q.pop_front();
      }
      cost = costs_[sub.tag];
      during = std::move(duringBuild_);
      duringBuild_ = nullptr;
      pusher = pusher_;
    }
    if (during) during();
    clock_.advance(cost);
    if (status == 1 && pusher != nullptr) {
      return pusher->viewReadFailed(Error::New("чтение сломалось"), sub);
    }
    return status;
  }
  void attach(viewPusher* p) {
    std::lock_guard lk(mu_);
    pusher_ = p;
  }
  void setCost(int64_t tag, nanoseconds d) {
    std::lock_guard lk(mu_);
    costs_[tag] = d;
  }
  void queueStatus(int64_t tag, int status) {
    std::lock_guard lk(mu_);
    statuses_[tag].push_back(status);
  }
  // Runs once inside the next build, before its cost passes.
  void duringNextBuild(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    duringBuild_ = std::move(fn);
  }
  std::vector<int64_t> draws() {
    std::lock_guard lk(mu_);
    return draws_;
  }

  std::shared_ptr<noticesFeed> engine = std::make_shared<noticesFeed>();
  std::atomic<bool> feedOn{true};

 private:
  manualPushClock& clock_;
  std::mutex mu_;
  std::vector<int64_t> draws_;
  viewPusher* pusher_ = nullptr;
  std::map<int64_t, nanoseconds> costs_;
  std::map<int64_t, std::deque<int>> statuses_;
  std::function<void()> duringBuild_;
};

// The keys of one "basic" group chat whose only member is the node itself,
// known once the node has its identity.
class oneChatKeys : public engine::KeySource {
 public:
  void seat(std::string chat, std::string did, std::string pub) {
    std::lock_guard lk(mu_);
    chat_ = std::move(chat);
    did_ = std::move(did);
    pub_ = std::move(pub);
  }
  engine::ChannelAuthorInfo ChannelAuthor(const std::string&) override { return {}; }
  std::string ChatEncryption(const std::string& chat) override { return ours(chat) ? "basic" : ""; }
  std::string ChatForm(const std::string& chat) override { return ours(chat) ? "group" : ""; }
  engine::StrictInfo ChatStrict(const std::string&) override { return {}; }
  std::vector<engine::EpochKey> ContentEpochs(const std::string& chat) override {
    if (!ours(chat)) return {};
    return {{1, "c1", std::string(32, 'c')}};
  }
  std::optional<std::string> ContentKey(const std::string& chat) override {
    if (!ours(chat)) return std::nullopt;
    return std::string(32, 'c');
  }
  std::optional<std::string> HotPub(const std::string& chat, const std::string& did) override {
    std::lock_guard lk(mu_);
    if (chat != chat_ || did != did_) return std::nullopt;
    return pub_;
  }
  std::vector<engine::EpochKey> MetaEpochs(const std::string& chat) override {
    if (!ours(chat)) return {};
    return {{1, "m1", std::string(32, 'm')}};
  }
  std::optional<std::string> MetaKey(const std::string& chat) override {
    if (!ours(chat)) return std::nullopt;
    return std::string(32, 'm');
  }
  void NoteOpenedEpoch(const std::string&, const engine::EpochKey&,
                       const engine::EpochKey&) override {}
  std::vector<std::string> PrevHotPubs(const std::string&, const std::string&) override {
    return {};
  }
  engine::SeatInfo Seat(const std::string& chat, const std::string& did) override {
    std::lock_guard lk(mu_);
    if (chat != chat_ || did != did_) return {};
    return {true, {"creator"}};
  }
  std::optional<std::string> UnwrapEventKey(const std::vector<protocol::RecipientKey>&,
                                            const std::string&) override {
    return std::nullopt;
  }

 private:
  bool ours(const std::string& chat) {
    std::lock_guard lk(mu_);
    return !chat_.empty() && chat == chat_;
  }
  std::mutex mu_;
  std::string chat_, did_, pub_;
};

class keyedModels : public testModels {
 public:
  engine::NodeParts parts() override {
    engine::NodeParts p = testModels::parts();
    p.keys = keys;
    return p;
  }
  // Makes `chat` a basic group whose creator and only member is the open
  // node, written into the node's store as its membership projection would
  // have, and known to the key source.
  void addSoleChat(storage::Store& st, engine::Node& node, const std::string& chat,
                   const std::string& name) {
    const std::string did = node.DID();
    keys->seat(chat, did, node.hotKey().second);
    storage::Chat row;
    row.ID = chat;
    VOX_ASSERT_OK(st.UpsertChat(row));
    VOX_ASSERT_OK(st.SetParticipation(chat, {"member", 1, 0}));
    VOX_ASSERT_OK(st.SetConfig("membership:genesis-mode:" + chat, "basic"));
    VOX_ASSERT_OK(st.SetConfig("membership:genesis-form:" + chat, "group"));
    VOX_ASSERT_OK(st.SetConfig("membership:invite-mode:" + chat, "open"));
    VOX_ASSERT_OK(st.SetConfig("membership:creator:" + chat, did));
    storage::Introduction seat;
    seat.ChatID = chat;
    seat.DID = did;
    seat.HotPub = node.hotKey().second;
    seat.Name = name;
    seat.IsActive = true;
    seat.Roles = {"creator"};
    VOX_ASSERT_OK(st.UpsertIntroduction(seat));
    storage::MembershipEvent j;
    j.ChatID = chat;
    j.ID = "j-" + chat;
    j.TS = 1;
    j.Type = "J";
    j.Sender = did;
    j.Name = name;
    j.Bound = true;
    storage::MembershipEvent g = j;
    g.ID = "g-" + chat;
    g.Type = "G";
    VOX_ASSERT_OK(st.SaveMembershipEvent(g));
    j.Role = "creator";
    VOX_ASSERT_OK(st.SaveMembershipEvent(j));
  }
  std::shared_ptr<oneChatKeys> keys = std::make_shared<oneChatKeys>();
};

}  // namespace vox::rerave::testing
