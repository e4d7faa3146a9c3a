// The timeline fill worker: one background task per node that fills the
// timeline projection of chats whose rows do not yet reflect their whole
// journal, completes the targets of reaction rows written by earlier
// builds, and has the chat's term index built, one chat at a time. Readers
// that need a chat now push it as urgent; a running fill of another chat
// then steps aside at its next check. A fill that meets envelopes it cannot
// decode leaves the chat incomplete and asks members for the chat's key; it
// is not filled again until its journal or stored keys change. A one-time
// pass marks rows of earlier builds whose content was blind.
//
// Every fill and reaction-target pass holds the chat's pipeline lock for
// its whole run. Locks of its own: the record's (fill_queue.h) and
// tlTargetsMu_ (tlTargets_ only); neither is held across a call out.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/fill/fill_queue.h"
#include "engine/ports/ports.h"

namespace vox::engine {

class Node;

inline constexpr std::chrono::seconds kFillStartDelay{2};
inline constexpr int kFillPage = 500;
inline constexpr int kAwaitedCheckEvery = 64;

// "timeline.targets." followed by the chat id.
std::string reactionTargetsKey(const std::string& chat);
inline constexpr std::string_view kBlindBackfillKey = "timeline.blind.backfill";
// Where an unfinished blind-row pass goes on at the next start, so that a
// store closed in the middle of it does not read its done rows again.
inline constexpr std::string_view kBlindBackfillAtKey = "timeline.blind.backfill.at";
// Rows the blind-row pass reads under one hold of the chat's lock.
inline constexpr int kBlindPassPage = 500;

class timelineFiller {
 public:
  explicit timelineFiller(Node& n) : n_(n) {}
  timelineFiller(const timelineFiller&) = delete;
  timelineFiller& operator=(const timelineFiller&) = delete;

  // The worker task, run once per node; from then on the worker exists.
  std::unique_ptr<Worker> startTimelineFill();
  // The one-time blind-row pass as a node task.
  std::unique_ptr<Worker> blindRowsTask();
  bool exists() const { return started_.load(); }
  // The record; pushes and questions reach the worker through it.
  timelineFill& record() { return fill_; }

  // The term index build (the worker's third step) and the start-up
  // scan's question whether a chat's index is missing. Until the term
  // index is wired in, the build does nothing and no index is missing.
  // Set before the worker starts.
  void setSearchIndexHooks(std::function<Error(const std::string&)> build,
                           std::function<bool(const std::string&)> missing);

  void enqueueUnfilledChats();
  // (envelopes, stored keys of both streams); none when a count fails.
  std::optional<fillMark> fillState(const std::string& chat);
  Error fillTimeline(const std::string& chat);
  Error fillReactionTargets(const std::string& chat);
  bool reactionTargetsDone(const std::string& chat);
  Error markReactionTargets(const std::string& chat);
  void rememberReactionTargets(const std::string& chat);
  void backfillBlindRows();

 private:
  class worker;
  struct fillPass;
  void run(const Context& ctx);
  bool closing() const;
  // Fills again a chat whose last fill was incomplete: the envelopes
  // logged above that fill's newest one, and what it left unread when a
  // key came since.
  Error refillIncomplete(const std::string& chat, const fillMark& was,
                         const fillFrontier& frontier, std::vector<std::string> unread);
  // Writes down how a fill ended: ready, or incomplete with what it left.
  Error finishFill(const std::string& chat, fillPass& p, fillFrontier newest,
                   std::chrono::steady_clock::time_point began);

  Node& n_;
  timelineFill fill_;
  std::atomic<bool> started_{false};
  std::function<Error(const std::string&)> buildSearchIndex_;
  std::function<bool(const std::string&)> searchIndexMissing_;

  std::shared_mutex tlTargetsMu_;
  std::set<std::string> tlTargets_;
};

}  // namespace vox::engine
