/*
 * Works out how long each chat has been quiet and uses it to space out and delay history requests.
 * Stretches when the node did not hear the relay are kept as gaps and subtracted from the quiet.
 * The moment last heard is saved to config, and loadHeardUntil must run before noteHearingFrom for
 * a gap across a restart to be found. agingMu_ guards the activity, gap and request records and is
 * released around store and config calls; the caught-up set has its own lock.
 */
#include "engine/history/history_aging.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "engine/core/network.h"

namespace vox::engine {

namespace {

using TimePoint = historyAging::TimePoint;

// Stored times may lie past what the clock's nanoseconds hold: they
// saturate at the ends.
TimePoint fromMicros(int64_t us) { return FromUnixMicro(us); }

int64_t toMicros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

void historyAging::noteActivity(const std::string& chat, int64_t tsMicros) {
  // Zero stands for no known activity, so it is not accepted as a time.
  if (tsMicros == 0) return;
  std::lock_guard lk(agingMu_);
  auto& at = lastActivity_[chat];
  // Time moves only forward, so an old envelope arriving late does not make a chat look quieter.
  if (tsMicros > at) at = tsMicros;
}

void historyAging::loadActivity(TimePoint now) {
  if (chats_ == nullptr) return;
  auto states = chats_->ChatStates();
  if (!states.ok()) {
    log::Warn("старение чатов: состояния не прочитаны", {{"err", states.error()}});
    return;
  }
  // A row's time comes from envelopes whose clocks may lie ahead: a chat
  // seeded in the future would never count as quiet and would lead every
  // freshness order, so it counts as active now.
  const int64_t nowMicros = toMicros(now);
  std::lock_guard lk(agingMu_);
  for (const auto& [chat, st] : *states) {
    auto& at = lastActivity_[chat];
    const int64_t ts = std::min(st.LastTS, nowMicros);
    // Taking the later time keeps activity that was noted before the load.
    if (ts > at) at = ts;
  }
}

historyAging::Duration historyAging::chatQuietFor(const std::string& chat, TimePoint now) {
  int64_t last = 0;
  std::vector<deafGap> gaps;
  {
    std::lock_guard lk(agingMu_);
    auto it = lastActivity_.find(chat);
    if (it != lastActivity_.end()) last = it->second;
    gaps = deafGaps_;
  }
  // A chat with no known activity counts as not quiet, so its requests are neither spaced out nor
  // delayed.
  if (last == 0) return Duration(0);
  const TimePoint lastAt = fromMicros(last);
  auto quiet = std::chrono::duration_cast<Duration>(now - lastAt);
  if (quiet <= Duration(0)) return Duration(0);
  for (const auto& g : gaps) {
    // Only the part of a gap between the last activity and now counts. Last activity at hour 10,
    // now hour 20 and a gap from 8 to 13 overlap by 3 hours, leaving 7 hours of quiet.
    const auto overlap =
        std::chrono::duration_cast<Duration>(std::min(g.to, now) - std::max(g.from, lastAt));
    if (overlap > Duration(0)) quiet -= overlap;
  }
  // Gaps are subtracted one by one without merging, hence the floor at zero.
  return quiet < Duration(0) ? Duration(0) : quiet;
}

bool historyAging::askedRecently(const std::string& chat, TimePoint now) {
  // chatQuietFor takes agingMu_ itself, so it is called before this method locks it.
  const Duration q = chatQuietFor(chat, now);
  if (q <= kQuietFrom) return false;
  // The spacing is a tenth of the quiet: 50 hours give 5 hours, or the cap if that is shorter.
  const Duration spacing = std::min<Duration>(q / 10, kAskSpacingCap);
  std::lock_guard lk(agingMu_);
  auto it = lastHistoryAsk_.find(chat);
  return it != lastHistoryAsk_.end() && now - it->second < spacing;
}

void historyAging::noteHistoryAsk(const std::string& chat, TimePoint t) {
  std::lock_guard lk(agingMu_);
  lastHistoryAsk_[chat] = t;
}

// After this, askedRecently is false for the chat until another request is noted.
void historyAging::forgetHistoryAsk(const std::string& chat) {
  std::lock_guard lk(agingMu_);
  lastHistoryAsk_.erase(chat);
}

std::vector<std::string> historyAging::chatsByFreshness(const std::vector<std::string>& chats) {
  std::vector<std::pair<int64_t, std::string>> keyed;
  keyed.reserve(chats.size());
  {
    std::lock_guard lk(agingMu_);
    for (const auto& c : chats) {
      auto it = lastActivity_.find(c);
      // Chats with no known activity get 0 and so sort behind those with a time.
      keyed.emplace_back(it == lastActivity_.end() ? 0 : it->second, c);
    }
  }
  // Equal times are ordered by chat id, so the result does not depend on the input order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

historyAging::Duration historyAging::resumeAskDelay(const std::string& chat, TimePoint now) {
  const Duration q = chatQuietFor(chat, now);
  if (q <= kQuietFrom) return Duration(0);
  // A sixtieth of the quiet: 10 hours past the threshold test give 10 minutes, or the cap if that
  // is shorter.
  return std::min<Duration>(q / 60, kResumeDelayCap);
}

bool historyAging::noteDeafGap(TimePoint from, TimePoint to) {
  // An unset start must be refused: a gap from the clock's epoch would swallow all the quiet since
  // then.
  if (from == TimePoint{} || !(from < to) || to - from < kShortestDeafGap) return false;
  {
    std::lock_guard lk(agingMu_);
    deafGaps_.push_back({from, to});
    if (deafGaps_.size() > kDeafGapsKept) {
      // Drops the gaps noted first, so the list stays bounded.
      deafGaps_.erase(deafGaps_.begin(), deafGaps_.end() - kDeafGapsKept);
    }
  }
  log::Info("старение чатов: узел не слышал реле",
            {{"сколько", FormatDuration(to - from)},
             {"значит", "это время в молчание чатов не входит"}});
  return true;
}

void historyAging::loadHeardUntil() {
  if (config_ == nullptr) return;
  auto v = config_->GetConfig(kHeardKey);
  if (!v.ok()) {
    log::Warn("старение чатов: миг слуха не прочитан", {{"err", v.error()}});
    return;
  }
  if (!v->has_value() || (*v)->empty()) return;
  const std::string& text = **v;
  int64_t us = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), us);
  // The whole text must be one positive number. Parsing stops at the first foreign character, so
  // 123x is refused by the end check, and the start moment stays unset.
  if (ec != std::errc() || end != text.data() + text.size() || us <= 0) {
    log::Warn("старение чатов: миг слуха на диске не разобран", {{"значение", text}});
    return;
  }
  std::lock_guard lk(agingMu_);
  heardAtStart_ = fromMicros(us);
}

// Hands the moment out once, so the gap across a restart is not counted again; later calls get the
// unset time, which noteDeafGap refuses.
historyAging::TimePoint historyAging::takeHeardAtStart() {
  std::lock_guard lk(agingMu_);
  TimePoint t = heardAtStart_;
  heardAtStart_ = TimePoint{};
  return t;
}

bool historyAging::noteHeardNow(TimePoint t) {
  {
    std::lock_guard lk(agingMu_);
    if (heardSavedAt_ != TimePoint{} && t - heardSavedAt_ < kHeardWriteInterval) return false;
    // The time is marked before the write, so a parallel call does not write too. A failed write
    // is therefore not tried again until the interval has passed.
    heardSavedAt_ = t;
  }
  if (config_ == nullptr) return false;
  if (Error err = config_->SetConfig(kHeardKey, std::to_string(toMicros(t)))) {
    log::Warn("старение чатов: миг слуха не записан", {{"err", err}});
    return false;
  }
  return true;
}

void historyAging::listenHearing(Network* net, std::shared_ptr<hookGate> gate) {
  // The cast gives null for a null network as well as for one without the hook, and nothing is
  // installed.
  auto* h = dynamic_cast<heardHooker*>(net);
  if (h == nullptr) return;
  h->SetHeardHook(hookGate::guard(
      std::move(gate), [this](std::chrono::system_clock::time_point t) { (void)noteHeardNow(t); }));
}

void historyAging::noteHearingFrom(Network* net, TimePoint now) {
  TimePoint from{};
  if (auto* r = dynamic_cast<hearingReporter*>(net); r != nullptr) from = r->HeardUntil();
  // What the network reports comes first; the moment saved by an earlier run is used up only when
  // there is no report.
  if (from == TimePoint{}) from = takeHeardAtStart();
  (void)noteDeafGap(from, now);
}

void historyAging::noteHistoryCaughtUp(const std::string& chat) {
  // An empty chat id is ignored, and noting a chat twice changes nothing.
  if (chat.empty()) return;
  std::lock_guard lk(caughtUpMu_);
  caughtUp_.insert(chat);
}

bool historyAging::historyCaughtUp(const std::string& chat) {
  std::lock_guard lk(caughtUpMu_);
  return caughtUp_.count(chat) > 0;
}

}  // namespace vox::engine
