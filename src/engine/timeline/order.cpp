#include "engine/timeline/order.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vox::engine {
namespace {

bool byKeyID(const TimelineItem& a, const TimelineItem& b) {
  const int64_t ka = orderKeyOf(a), kb = orderKeyOf(b);
  if (ka != kb) return ka < kb;
  return a.ID < b.ID;
}

}  // namespace

void orderTimeline(std::vector<TimelineItem>& items) {
  std::stable_sort(items.begin(), items.end(), byKeyID);
  applyReplyOrder(items);
}

void applyReplyOrder(std::vector<TimelineItem>& items) {
  std::unordered_set<std::string> ids;
  bool anyReply = false;
  for (const auto& it : items) {
    ids.insert(it.ID);
    anyReply = anyReply || !it.ReplyTo.empty();
  }
  if (!anyReply) return;
  std::vector<TimelineItem> out;
  out.reserve(items.size());
  std::unordered_set<std::string> placed;
  // Per target, the indices of the items waiting for it, in arrival order.
  std::unordered_map<std::string, std::vector<size_t>> waiting;
  std::vector<bool> done(items.size(), false);
  // Placing is iterative: a chain of replies may be as long as the list.
  auto place = [&](size_t first) {
    std::vector<size_t> stack{first};
    while (!stack.empty()) {
      size_t i = stack.back();
      stack.pop_back();
      done[i] = true;
      const std::string id = items[i].ID;
      out.push_back(std::move(items[i]));
      placed.insert(id);
      auto w = waiting.find(id);
      if (w == waiting.end()) continue;
      std::vector<size_t> next = std::move(w->second);
      waiting.erase(w);
      // Pushed in reverse so that the first waiter is placed first.
      for (auto r = next.rbegin(); r != next.rend(); ++r) stack.push_back(*r);
    }
  };
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& to = items[i].ReplyTo;
    if (!to.empty() && ids.count(to) > 0 && placed.count(to) == 0) {
      waiting[to].push_back(i);
      continue;
    }
    place(i);
  }
  // What still waits answers something never placed: a cycle of replies.
  std::vector<TimelineItem> rest;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!done[i]) rest.push_back(std::move(items[i]));
  }
  std::stable_sort(rest.begin(), rest.end(), byKeyID);
  for (auto& it : rest) out.push_back(std::move(it));
  items = std::move(out);
}

std::set<std::string> rejoinRepeats(const std::vector<storage::MembershipEvent>& events) {
  std::vector<storage::MembershipEvent> sorted = events;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.TS != b.TS) return a.TS < b.TS;
    return a.ID < b.ID;
  });
  std::set<std::string> seated, repeats;
  for (const auto& ev : sorted) {
    if (ev.Type == "J") {
      if (!seated.insert(ev.Sender).second) repeats.insert(ev.ID);
    } else if (ev.Type == "L") {
      seated.erase(ev.Sender);
    } else if (ev.Type == "R") {
      seated.erase(ev.Subject);
    }
  }
  return repeats;
}

}  // namespace vox::engine
