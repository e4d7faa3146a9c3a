// For tests: a reconciler over a fake peer and a manual clock, and the
// small builders the reconciler's tests share.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "internal/testclock/testclock.h"
#include "sync/reconciler.h"
#include "sync/testing_peer.h"

namespace vox::sync::testing {

// 2024-03-01T00:00:00Z in Unix µs.
constexpr int64_t kMar1 = 1709251200LL * 1000000;
constexpr int64_t kDay = 86400LL * 1000000;
constexpr int64_t kHour = 3600LL * 1000000;
inline const std::string kChat = "default:4f2a";

inline std::vector<EventPtr> events(
    std::initializer_list<std::tuple<std::string, int64_t, std::string>> list) {
  std::vector<EventPtr> out;
  for (const auto& [id, ts, type] : list) {
    auto e = std::make_shared<SimpleEvent>();
    e->ID = id;
    e->TSMicros = ts;
    e->EventType = type;
    out.push_back(std::move(e));
  }
  return out;
}

inline ChatChunkState stateOf(const std::vector<EventPtr>& evs) {
  return BuildChatChunkState(GroupByStreamAndDate(evs));
}

// An announce of another device as the node hands it over.
inline json::Value csaFrom(const std::string& did, const std::string& device,
                           const ChatChunkState& cs, int64_t lt,
                           std::vector<ChunkDrillDown> dd = {}) {
  ChunkStateAnnounce csa;
  csa.T = "CSA";
  csa.S = did;
  csa.D = device;
  csa.Cs = cs;
  csa.Lt = lt;
  csa.Pv = 1;
  csa.Dd = std::move(dd);
  json::Value v = toMap(csa);
  v.Set("verified", true);
  return v;
}

// An answer of device-b as the node hands it over.
inline json::Value crsFrom(ChunkResponse crs) {
  crs.T = "CRS";
  crs.S = "did:vox:b";
  crs.D = "device-b";
  if (crs.Rid.empty()) crs.Rid = "0123456789abcdef0123456789abcdef";
  json::Value v = toMap(crs);
  v.Set("verified", true);
  return v;
}

inline ChunkRequest onlyCRQ(const fakePeer& p) {
  auto frames = p.frames("CRQ");
  EXPECT_EQ(frames.size(), 1u);
  if (frames.empty()) return {};
  auto crq = decodeCRQ(frames.back());
  EXPECT_TRUE(crq.ok());
  return crq.ok() ? *crq : ChunkRequest{};
}

// Whether any captured record holds the text.
inline bool logged(const log::CaptureSink& logs, std::string_view text) {
  for (const auto& r : logs.Records()) {
    if (r.find(text) != std::string::npos) return true;
  }
  return false;
}

template <class P>
struct rig {
  testclock::Fake clock{TimePoint(std::chrono::seconds(1717200000))};  // 2024-06-01
  P peer;
  int64_t horizon = 0;
  std::unique_ptr<Reconciler> rec;

  explicit rig(int64_t frameBytes = kDefaultFrameBytes, int eventBudget = 0) {
    engine::ReconcilerConfig cfg;
    cfg.peer = &peer;
    cfg.MaxFrameBytes = frameBytes;
    cfg.MaxEventsPerResponse = eventBudget;
    cfg.Horizon = [this](const std::string&) { return horizon; };
    rec = std::make_unique<Reconciler>(cfg, clock.AsSource());
  }
  // The node's own history in the chat.
  void own(std::initializer_list<std::tuple<std::string, int64_t, std::string>> list) {
    for (const auto& [id, ts, type] : list) peer.add(kChat, id, ts, type);
  }
  // A frame of another device, as the node hands it over.
  Error csa(const json::Value& frame) { return rec->Handle(kChat, frame); }
};

}  // namespace vox::sync::testing
