// Membership events dated beyond the skew window wait for their time, a
// bounded number of them: the chat's list of such waits is the authority,
// and an event that is not on it, nor gets on it, is refused for good.
#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/membership/membership.h"
#include "engine/pipeline/services.h"

namespace vox::engine {

namespace {

constexpr std::string_view kUnsignedSender = "?";

struct aheadWait {
  int64_t TS = 0;
  std::string ID;
  std::string Sender;
};

std::vector<aheadWait> parseAheadWaits(std::string_view text) {
  std::vector<aheadWait> out;
  for (const threeFields& f : threeFieldLines(text)) {
    if (f.Second.empty() || f.Rest.empty()) continue;
    auto ts = parseMicros(f.First);
    if (!ts) continue;
    out.push_back({*ts, std::string(f.Second), std::string(f.Rest)});
  }
  return out;
}

std::string formatAheadWaits(const std::vector<aheadWait>& waits) {
  std::string out;
  for (const auto& w : waits) {
    if (!out.empty()) out += '\n';
    out += std::to_string(w.TS) + " " + w.ID + " " + w.Sender;
  }
  return out;
}

bool fartherAhead(const aheadWait& a, const aheadWait& b) {
  return std::tie(a.TS, a.ID) > std::tie(b.TS, b.ID);
}

// Drops the farthest-ahead wait among those of sender (all when empty)
// while more than bound are left.
void keepNearest(std::vector<aheadWait>& waits, const std::string& sender, size_t bound) {
  for (;;) {
    size_t n = 0;
    auto farthest = waits.end();
    for (auto it = waits.begin(); it != waits.end(); ++it) {
      if (!sender.empty() && it->Sender != sender) continue;
      ++n;
      if (farthest == waits.end() || fartherAhead(*it, *farthest)) farthest = it;
    }
    if (n <= bound) return;
    waits.erase(farthest);
  }
}

}  // namespace

std::string aheadWaitKey(const std::string& chat) { return "membership:ahead-wait:" + chat; }

Error Membership::holdAhead(const Event& ev, int64_t now) {
  if (ev.TS - now > kMembershipFarAheadMicros) {
    return PermanentReject("membership: %s от %s датировано дальше суток вперёд наших часов",
                           ev.Type, ev.Sender);
  }
  const std::string key = aheadWaitKey(ev.ChatID);
  VOX_ASSIGN_OR_RETURN(std::string text, readConfig(key, "waits for their time"));
  std::vector<aheadWait> waits = parseAheadWaits(text);
  // Those whose time came apply at their next retry, and wait no more.
  std::erase_if(waits, [&](const aheadWait& w) { return w.TS <= now + kMembershipSkewMicros; });
  const json::Value* v = ev.Meta.Find("verified");
  const std::string sender = v != nullptr && v->AsBool() == true && !ev.Sender.empty()
                                 ? ev.Sender
                                 : std::string(kUnsignedSender);
  const bool listed = std::any_of(waits.begin(), waits.end(),
                                  [&](const aheadWait& w) { return w.ID == ev.ID; });
  if (!listed) {
    waits.push_back({ev.TS, ev.ID, sender});
    keepNearest(waits, sender, kMaxAheadWaitsPerSender);
    keepNearest(waits, "", kMaxAheadWaitsPerChat);
  }
  const bool kept = listed || std::any_of(waits.begin(), waits.end(),
                                          [&](const aheadWait& w) { return w.ID == ev.ID; });
  if (std::string next = formatAheadWaits(waits); next != text) {
    if (Error err = cfg_->SetConfig(key, next)) {
      return Errorf("membership: save waits for their time: %w", err);
    }
  }
  if (!kept) {
    return PermanentReject(
        "membership: %s от %s датировано вперёд наших часов, а ждущих своего времени уже много",
        ev.Type, ev.Sender);
  }
  return Errorf("membership: %s от %s датировано дальше 10 минут вперёд наших часов (retry)",
                ev.Type, ev.Sender);
}

}  // namespace vox::engine
