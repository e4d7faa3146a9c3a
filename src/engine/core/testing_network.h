// For tests: a loopback network joining several nodes in one process. A
// frame one member sends reaches every other member subscribed to its chat,
// on that member's own delivery thread, in send order. Knock frames go the
// same way to the members subscribed to the mailbox chat, at a fixed price
// and with a verdict a test may script.
#pragma once

#include <algorithm>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "engine/core/network.h"
#include "protocol/envelope.h"

namespace vox::engine::testing {

class LoopbackHub;

class LoopbackNetwork : public Network, public KnockNetwork {
 public:
  explicit LoopbackNetwork(std::shared_ptr<LoopbackHub> hub) : hub_(std::move(hub)) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    worker_ = std::thread([this] {
      while (auto env = inbox_.Pop(ctx_)) {
        EnvelopeHook h;
        {
          std::lock_guard lk(mu_);
          h = onEnvelope_;
        }
        if (h) h(*env);
        ++delivered_;
      }
    });
  }
  ~LoopbackNetwork() override { Stop(); }

  // Ends delivery; frames still queued are dropped.
  void Stop() {
    cancel_();
    inbox_.Close();
    if (worker_.joinable()) worker_.join();
  }

  std::vector<PoolCreds> KnownPools() override { return {}; }
  std::optional<int64_t> OffsetFor(int64_t) override { return std::nullopt; }
  Error Send(const std::string& envelopeJSON) override;
  void SetHooks(EnvelopeHook onEnvelope, std::function<void()> onStateChange,
                std::function<void()> onAuthorised) override {
    std::lock_guard lk(mu_);
    onEnvelope_ = std::move(onEnvelope);
    onState_ = std::move(onStateChange);
    onAuthorised_ = std::move(onAuthorised);
  }
  void SetSelfDID(const std::string& did) override {
    std::lock_guard lk(mu_);
    did_ = did;
  }
  std::vector<Status> Statuses() override {
    std::lock_guard lk(mu_);
    Status s;
    s.URL = "loop://hub";
    s.Connected = true;
    s.Pools = {"loop"};
    s.Serving.assign(subs_.begin(), subs_.end());
    return {s};
  }
  Error Subscribe(const std::string& chat) override {
    std::lock_guard lk(mu_);
    subs_.insert(chat);
    ++subscribeCalls_;
    return {};
  }
  Error Unsubscribe(const std::string& chat) override {
    std::lock_guard lk(mu_);
    subs_.erase(chat);
    return {};
  }

  // ---- Knocks
  using PriceAnswer = std::function<Result<KnockTerms>(const Context&, const std::string& mailbox)>;
  // Answers the verdict of one frame; a "refused" frame is not delivered.
  using VerdictAnswer = std::function<Result<KnockVerdict>(const Context&, const std::string& frame)>;
  void SetKnockPrice(PriceAnswer a) {
    std::lock_guard lk(mu_);
    price_ = std::move(a);
  }
  void SetKnockVerdict(VerdictAnswer a) {
    std::lock_guard lk(mu_);
    verdict_ = std::move(a);
  }
  Result<KnockTerms> AskKnockPrice(const Context& ctx, const std::string& mailbox) override {
    PriceAnswer a;
    {
      std::lock_guard lk(mu_);
      ++priceAsks_;
      a = price_;
    }
    if (a) return a(ctx, mailbox);
    KnockTerms t;
    t.ChatID = mailbox;
    t.Epoch = 1;
    return t;
  }
  Result<KnockVerdict> SendKnockAwaitingVerdict(const Context& ctx, const std::string& frameID,
                                                const std::string& mailbox,
                                                const std::string& frame) override;
  std::vector<std::string> knocksSent() {
    std::lock_guard lk(mu_);
    return knocks_;
  }
  int priceAsks() {
    std::lock_guard lk(mu_);
    return priceAsks_;
  }

  // Calls the authorised hook as a relay would after authorisation.
  void Authorise() {
    std::function<void()> h;
    {
      std::lock_guard lk(mu_);
      h = onAuthorised_;
    }
    if (h) h();
  }

  bool subscribed(const std::string& chat) {
    std::lock_guard lk(mu_);
    return subs_.count(chat) > 0;
  }
  std::vector<std::string> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Off: sent() stays empty and only the bytes of sent frames are
  // counted, so a run that moves gigabytes does not hold a copy of each.
  void KeepSentTexts(bool keep) {
    std::lock_guard lk(mu_);
    keepSent_ = keep;
  }
  int64_t sentBytes() const { return sentBytes_; }
  int subscribeCalls() {
    std::lock_guard lk(mu_);
    return subscribeCalls_;
  }
  int delivered() const { return delivered_; }

 private:
  friend class LoopbackHub;
  void deliver(protocol::Envelope env) { inbox_.Push(std::move(env)); }

  std::shared_ptr<LoopbackHub> hub_;
  std::mutex mu_;
  EnvelopeHook onEnvelope_;
  std::function<void()> onState_, onAuthorised_;
  std::string did_;
  std::set<std::string> subs_;
  std::vector<std::string> sent_;
  bool keepSent_ = true;
  std::atomic<int64_t> sentBytes_{0};
  int subscribeCalls_ = 0;
  PriceAnswer price_;
  VerdictAnswer verdict_;
  std::vector<std::string> knocks_;
  int priceAsks_ = 0;
  std::atomic<int> delivered_{0};
  Queue<protocol::Envelope> inbox_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread worker_;
};

class LoopbackHub : public std::enable_shared_from_this<LoopbackHub> {
 public:
  std::shared_ptr<LoopbackNetwork> Join() {
    auto n = std::make_shared<LoopbackNetwork>(shared_from_this());
    std::lock_guard lk(mu_);
    members_.push_back(n);
    return n;
  }

  // How many copies of an envelope one member gets (0 drops it, 2 or more
  // duplicate it); without a filter each member gets one. Tests make it
  // from a seeded generator, so a lossy run repeats.
  using Filter = std::function<int(const protocol::Envelope& env, const LoopbackNetwork* from,
                                   const LoopbackNetwork* to)>;
  void SetFilter(Filter f) {
    std::lock_guard lk(mu_);
    filter_ = std::move(f);
  }

  void route(LoopbackNetwork* from, protocol::Envelope env) {
    std::vector<std::shared_ptr<LoopbackNetwork>> to;
    Filter filter;
    {
      std::lock_guard lk(mu_);
      for (auto& w : members_) {
        if (auto m = w.lock(); m && m.get() != from) to.push_back(m);
      }
      filter = filter_;
    }
    std::erase_if(to, [&](const auto& m) { return !m->subscribed(env.C); });
    for (size_t k = 0; k < to.size(); ++k) {
      const int copies = filter ? filter(env, from, to[k].get()) : 1;
      // The last copy takes the frame itself: a chunk frame runs to
      // megabytes.
      for (int i = 0; i < copies; ++i) {
        if (k + 1 == to.size() && i + 1 == copies) to[k]->deliver(std::move(env));
        else to[k]->deliver(env);
      }
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<LoopbackNetwork>> members_;
  Filter filter_;
};

inline Error LoopbackNetwork::Send(const std::string& envelopeJSON) {
  auto env = protocol::UnmarshalEnvelope(envelopeJSON);
  if (!env.ok()) return env.error();
  sentBytes_ += static_cast<int64_t>(envelopeJSON.size());
  {
    std::lock_guard lk(mu_);
    if (keepSent_) sent_.push_back(envelopeJSON);
  }
  hub_->route(this, std::move(*env));
  return {};
}

inline Result<KnockVerdict> LoopbackNetwork::SendKnockAwaitingVerdict(const Context& ctx,
                                                                      const std::string&,
                                                                      const std::string& mailbox,
                                                                      const std::string& frame) {
  auto env = protocol::UnmarshalEnvelope(frame);
  if (!env.ok()) return env.error();
  if (env->C != mailbox) return Error::New("петля: кадр не в тот ящик");
  VerdictAnswer a;
  {
    std::lock_guard lk(mu_);
    knocks_.push_back(frame);
    a = verdict_;
  }
  KnockVerdict v{kKnockAccepted, ""};
  if (a) {
    auto got = a(ctx, frame);
    if (!got.ok()) return got.error();
    v = *got;
  }
  if (v.Outcome != kKnockRefused) hub_->route(this, std::move(*env));
  return v;
}

}  // namespace vox::engine::testing
