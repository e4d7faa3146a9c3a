// The serving side's outgoing queue: one job per (chat, file, requester)
// with the chunks still to send, the chunks recently sent to each requester,
// each member's budget of published bytes for the minute, and the one-slot
// wake of the single send task. The uplink goes round the members first,
// then round each member's files. Only the Transfer touches
// it (send_queue.cpp); everything here is guarded by mu except the wake,
// which has its own lock so that a wake never waits on the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/thread_annotations.h"

namespace vox::filesync {

// What was sent to a requester for a file is remembered this long after
// its record last changed.
inline constexpr std::chrono::seconds kSentRecordLifetime{300};
// A chunk sent to a requester is sent to it again only this long after:
// assigned again sooner (its frame may still be on its way), it is claimed
// and not queued. A member repeating its ask however often gets each chunk
// of a file at most once per this time, and a frame lost on the way costs
// its requester this much; a fresh request forgets what was sent at most
// once per this time, so a restarted device is served at once.
inline constexpr std::chrono::seconds kResendAfter{15};
// Each frame costs the file id, the own DID and this much besides its
// entries; each entry costs its chunk id, its base64 text and this much.
inline constexpr int64_t kFrameBaseCost = 512;
inline constexpr int64_t kFrameEntryCost = 32;
// A job and a sent record are kept per requester DID and file, so members
// of many chats asking for many files still grow them: a job beyond this
// many is not made (the requester asks again with its next beacon), and the
// sent record untouched longest goes when a new one would pass the second
// bound. Both are far above the members that download at once.
inline constexpr size_t kMaxSendJobs = 256;
inline constexpr size_t kMaxSentRecords = 1024;
// One member's jobs: a member asking for many files at once takes no more
// of the queue than this, and the rest stay for other members.
inline constexpr size_t kMaxSendJobsPerMember = 32;
// The chunk bytes one member (by the DID its frames are signed with) may
// have this node publish again per minute: chunks of a file already sent
// to that member while the file's sent record lives. Every chunk sent
// goes to the whole chat, so a member asking again and again for what it
// holds would otherwise make this node publish its files over and over;
// an honest requester is sent a chunk again only when its frame was lost.
// At most one frame over: past it those chunks are not sent, and the
// member's asks for them are answered with claims only until the minute is
// over.
inline constexpr int64_t kMemberSendBytesPerMinute = 32LL << 20;
// Copies of a chunk to one member, while the file's sent record lives,
// paid from the budget of first sends: the person who freed the space a
// file took and opens it again is served at full speed, not as a member
// asking again and again.
inline constexpr uint32_t kFirstCopies = 2;
// The chunk bytes sent to one member for the first time per minute: far
// above what a download from one holder carries (an honest download asks
// each chunk once and must not wait on a budget), and still a bound per
// time on what one member buys, however many files it names.
inline constexpr int64_t kMemberFreshBytesPerMinute = 1LL << 30;
inline constexpr std::chrono::seconds kMemberSendWindow{60};
// Members whose minute is counted; the one counted longest ago goes first.
inline constexpr size_t kMaxSendBudgets = 1024;
// With a publish task, the send task builds the next chunk-data frame while
// the one before is sealed and sent; at most this many built frames wait
// for the publish task, and the send task reads no further chunk meanwhile.
inline constexpr size_t kMaxFramesAhead = 2;
// Publish tasks that take built frames: sealing and encoding a chunk-data
// frame costs more than reading and encoding its chunks, so one would set
// the pace of the whole transfer. Frames of one job may then leave out of
// the order built; requesters take chunks in any order.
inline constexpr size_t kPublishTasks = 2;

struct sendJob {
  std::string chatID;
  std::string fileID;
  std::string requester;  // the requester's DID
  std::deque<std::string> pending;
  // Every chunk ever queued in this job; never shrinks while the job lives.
  std::unordered_set<std::string> promised;
  // The sealed size of the file's chunks, learnt from its record at the
  // job's first frame, so that a chunk that will not fit a frame is not
  // read only to be dropped. Touched by the send task alone, not under mu.
  bool shaped = false;
  int64_t sealedChunk = 0;  // every chunk but the last; 0 when unknown
  std::string lastChunk;
  int64_t sealedLast = 0;
  // Set when the requester said enough: no frame of the job is published
  // from then on, built or not.
  std::atomic<bool> ended{false};
};

struct sentRecord {
  // Chunk id → when it was last sent (its frame built); a fresh request
  // or a completion forgets entries, so that they may be sent again.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> listed;
  // Every chunk sent while the record lives, with how often, never
  // forgotten: a chunk sent kFirstCopies times is paid from the member's
  // budget of repeats when it goes again.
  std::unordered_map<std::string, uint32_t> given;
  std::chrono::steady_clock::time_point touched;
  // When the record was made: a fresh request forgets it only once it is
  // kResendAfter old.
  std::chrono::steady_clock::time_point since;
};

// What one member had published this minute: chunks sent to it again,
// and chunks sent to it for the first time.
struct sendBudget {
  std::chrono::steady_clock::time_point windowStart;
  int64_t repeats = 0;
  int64_t fresh = 0;
  bool spentLogged = false;
};

struct sendQueue {
  sendQueue() = default;
  sendQueue(const sendQueue&) = delete;
  sendQueue& operator=(const sendQueue&) = delete;
  // Ends and joins a send task of the queue's own thread.
  ~sendQueue();

  std::mutex mu;
  std::vector<std::shared_ptr<sendJob>> jobs VOX_GUARDED_BY(mu);
  // Key: chat, 0x00, file, 0x00, requester.
  std::map<std::string, sentRecord> sent VOX_GUARDED_BY(mu);
  bool jobsFullLogged VOX_GUARDED_BY(mu) = false;
  // Member DID → its minute's budget.
  std::map<std::string, sendBudget> budgets VOX_GUARDED_BY(mu);
  // The member whose job went last: the next turn goes to the next member,
  // and each member's own jobs take turns among themselves.
  std::string lastMember VOX_GUARDED_BY(mu);

  // The wake: one pending wake-up at most, so wakes coalesce.
  std::mutex wakeMu;
  std::condition_variable wakeCv;
  bool woken VOX_GUARDED_BY(wakeMu) = false;
  bool closing VOX_GUARDED_BY(wakeMu) = false;

  std::once_flag start;
  // The send task when no task runner was given.
  std::thread own;

  void signal();

  // Built frames waiting for the publish task, in the order built.
  struct builtFrame {
    std::shared_ptr<sendJob> job;
    json::Value frame;
  };
  std::mutex outMu;
  std::condition_variable outCv;
  std::deque<builtFrame> out VOX_GUARDED_BY(outMu);
  std::once_flag publishStart;
  bool publishTask = false;  // some started; set once, before the send task's first frame
};

}  // namespace vox::filesync
