#include "rerave/views/push_loop.h"

#include "base/log.h"

namespace vox::rerave {

using namespace std::chrono_literals;

namespace {

class nodeFeed : public changeFeed {
 public:
  explicit nodeFeed(std::shared_ptr<engine::Node> node) : node_(std::move(node)) {}
  std::pair<uint64_t, uint64_t> Revision(const std::string& view,
                                         const std::string& chat) override {
    return node_->Revision(view, chat);
  }
  engine::Signal Changes() override { return node_->Changes(); }
  engine::Signal UrgentChanges() override { return node_->UrgentChanges(); }

 private:
  const std::shared_ptr<engine::Node> node_;
};

class steadyClock : public pushClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void wait(const Context& stop, const engine::Signal* sig,
            std::optional<nanoseconds> d) override {
    auto [ctx, cancel] = d ? WithTimeout(stop, *d) : WithCancel(stop);
    if (sig != nullptr) {
      sig->Wait(ctx);
    } else {
      ctx.Wait();
    }
    cancel();
  }
};

// Without a node the task looks again this often.
constexpr nanoseconds kNoNodeWait = 100ms;

}  // namespace

std::shared_ptr<changeFeed> feedOf(std::shared_ptr<engine::Node> node) {
  if (!node) return nullptr;
  return std::make_shared<nodeFeed>(std::move(node));
}

std::shared_ptr<pushClock> steadyPushClock() { return std::make_shared<steadyClock>(); }

void viewPusher::run(const Context& done) {
  while (!done.Done()) {
    std::shared_ptr<changeFeed> feed = host_.feed(true);
    if (!feed) {
      clock_->wait(done, nullptr, kNoNodeWait);
      continue;
    }
    // Taken before the pass: a change that lands during it wakes the next
    // wait at once.
    const engine::Signal changes = feed->Changes();
    const engine::Signal urgent = feed->UrgentChanges();
    const pushPass pass = pushDue(*feed);
    if (const nanoseconds rest = pass.pause(); rest > 0ns) {
      // Ordinary changes wait out the rest; the person's own do not.
      clock_->wait(done, &urgent, rest);
    } else if (pass.pending) {
      clock_->wait(done, &changes, pass.wait);
    } else {
      clock_->wait(done, &changes, std::nullopt);
    }
  }
}

namespace {

// When a tag with last push seen (none: never drawn) and revisions
// (rev, urgentRev) may be drawn at now: skip when nothing changed, a wait
// above 0 when it falls due later, else draw.
struct dueCheck {
  bool skip = false;
  bool firstOrUrgent = false;
  nanoseconds wait{0};
};

dueCheck dueAt(const std::optional<sentView>& seen, uint64_t rev, uint64_t urgentRev,
               pushClock::time_point now) {
  if (!seen) return {false, true, 0ns};
  if (seen->rev >= rev) return {true, false, 0ns};
  const bool urgentDraw = seen->rev < urgentRev;
  const nanoseconds gap = urgentDraw ? snapshotGapMin() : gapFor(seen->cost);
  const pushClock::time_point due = seen->at + gap;
  return {false, urgentDraw, due > now ? due - now : 0ns};
}

bool sameRecord(const std::optional<sentView>& a, const std::optional<sentView>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->rev == b->rev && a->at == b->at);
}

}  // namespace

pushPass viewPusher::pushDue(changeFeed& feed) {
  auto [subs, sent] = book_.subsSnapshot();
  pushClock::time_point now = clock_->now();
  pushPass pass;
  for (const subscription& sub : subs) {
    const auto [rev, urgentRev] = feed.Revision(sub.view, sub.chat);
    std::optional<sentView> seen;
    if (auto last = sent.find(sub.tag); last != sent.end()) seen = last->second;
    // Each round that finds the tag drawn meanwhile sees a newer record; the
    // other paths draw only so often, so this ends.
    for (;;) {
      const dueCheck d = dueAt(seen, rev, urgentRev, now);
      if (d.skip) break;
      if (d.wait > 0ns) {
        pass.pending = true;
        pass.waitAtMost(d.wait);
        break;
      }
      // Another path (a watch's first draw, a lock-state redraw) may have
      // drawn the tag since the copy; then decide again on its record.
      guardedDraw r = snapshotUnlessDrawn(sub.tag, seen);
      if (r.moved) {
        seen = std::move(r.moved);
        now = clock_->now();
        continue;
      }
      pass = passAfterPush(pass, r.result.status, r.result.cost, d.firstOrUrgent);
      break;
    }
  }
  return pass;
}

drawResult viewPusher::snapshot(int64_t tag, opHeld held) {
  const std::shared_ptr<void> lease = host_.holdNode(held);
  if (lease) held = opHeld::yes;
  std::lock_guard lk(snapMu_);
  // The current subscription is drawn, not the caller's copy.
  const std::optional<subscription> sub = book_.current(tag);
  if (!sub) return {};
  return drawLocked(*sub, held);
}

viewPusher::guardedDraw viewPusher::snapshotUnlessDrawn(int64_t tag,
                                                        const std::optional<sentView>& seen,
                                                        opHeld held) {
  const std::shared_ptr<void> lease = host_.holdNode(held);
  if (lease) held = opHeld::yes;
  std::lock_guard lk(snapMu_);
  const std::optional<subscription> sub = book_.current(tag);
  if (!sub) return {};
  std::optional<sentView> now = lastPush(tag);
  if (now && !sameRecord(seen, now)) return {{}, std::move(now)};
  return {drawLocked(*sub, held), std::nullopt};
}

std::optional<sentView> viewPusher::lastPush(int64_t tag) const {
  auto sent = book_.subsSnapshot().second;
  if (auto it = sent.find(tag); it != sent.end()) return it->second;
  return std::nullopt;
}

drawResult viewPusher::drawLocked(const subscription& sub, opHeld held) {
  // Read before the build, so that a change during it brings another draw.
  uint64_t rev = 0;
  if (auto feed = host_.feed(false)) rev = feed->Revision(sub.view, sub.chat).first;
  const pushClock::time_point start = clock_->now();
  const int status = host_.pushView(sub, held);
  if (status != 0) return {0ns, status};
  const pushClock::time_point end = clock_->now();
  const nanoseconds cost = end - start;
  book_.recordPush(sub.tag, sentView{rev, end, cost});
  if (auto was = book_.clearViewFailure(sub.tag)) {
    log::Info("вид нарисован после неудачи",
              {{"вид", sub.view}, {"чат", sub.chat}, {"была", *was}});
  }
  return {cost, 0};
}

void viewPusher::snapshotAll(opHeld held) {
  for (const subscription& sub : book_.subsSnapshot().first) snapshot(sub.tag, held);
}

void viewPusher::snapshotView(std::string_view view, opHeld held) {
  for (const subscription& sub : book_.ofView(view)) snapshot(sub.tag, held);
}

int viewPusher::viewReadFailed(const Error& err, const subscription& sub) {
  if (book_.noteViewFailure(sub.tag, err.text())) {
    log::Warn("вид не нарисован: чтение не удалось",
              {{"вид", sub.view}, {"чат", sub.chat}, {"err", err}});
  }
  return 1;
}

}  // namespace vox::rerave
