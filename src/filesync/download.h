// The requesting side's records: one running download per file being
// fetched, the claims of the holders that answer it, and the error a
// stalled download ends with. The loop that drives them, the beacons and
// the handlers of claims, chunk data and refusals are members of Transfer
// (download.cpp, collect.cpp, beacon.cpp, intake.cpp).
//
// Lock order: a download's mu may be held while the transfer's wait lock
// (waitMu_) or refusal lock (absentMu_) is taken, never the other way
// round. Frames are never published and stateChanged never runs with mu
// held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/steadyclock/steadyclock.h"

namespace vox::filesync {

class runningAssembly;

using steadyclock::TimePoint;
using Nanos = std::chrono::nanoseconds;

// "filesync: загрузка ждёт": every StalledError matches it.
extern const Error ErrStalled;
// "filesync: нет места на диске": a download that could not store a chunk
// because the disk is full ends with an error matching it.
extern const Error ErrNoSpace;

// A file's chunk list with each id's first position: refusal records keep
// positions, one bit per chunk, instead of ids.
struct ChunkPositions {
  explicit ChunkPositions(std::vector<std::string> list);
  std::optional<uint32_t> find(const std::string& id) const;
  size_t size() const { return ids.size(); }
  const std::vector<std::string> ids;
  std::unordered_map<std::string, uint32_t> at;
};
using PositionsPtr = std::shared_ptr<const ChunkPositions>;

// Refused chunk positions of some peers of one file.
struct RefusalView {
  PositionsPtr chunks;
  std::map<std::string, std::vector<uint64_t>> bits;
  bool refused(const std::string& peer, const std::string& chunkID) const;
};

// The refusal records of all files take at most this many bytes; past it
// the book of the file refused longest ago goes. A refusal costs a bit per
// chunk of the file per refusing peer (60,000 chunks and 64 peers: 480 KB).
inline constexpr size_t kMaxRefusalBytes = 16 << 20;

// Distinct peer keys one download keeps (claims and respondents together),
// and one file's refusal records keep; past it the oldest key is dropped.
// Every member of a chat can answer under any number of device ids, and a
// real chat has a handful of devices per file.
inline constexpr size_t kMaxPeersPerDownload = 64;
inline constexpr size_t kMaxRefusingPeersPerFile = 64;

// The fixed timing of the requesting side.
inline constexpr std::chrono::milliseconds kRollcallDelay{200};
inline constexpr std::chrono::milliseconds kAnswerAgeForStall{200};
// How long a download waits for the file's own sender to answer before
// the refusals of others (members who never held it, answering first)
// may stall it.
inline constexpr std::chrono::seconds kSenderClaimWait{5};
inline constexpr std::chrono::milliseconds kUnmeasuredRTT{200};
inline constexpr std::chrono::milliseconds kMinCooldown{200};
inline constexpr std::chrono::milliseconds kMinAdaptiveQuiet{200};
inline constexpr std::chrono::seconds kSilenceCap{5};
inline constexpr std::chrono::seconds kLivenessWithoutPace{10};
inline constexpr std::chrono::seconds kWantNowSpacing{1};
inline constexpr int64_t kHolderWindow = 16;
// A window beacon that follows this many chunks stored since the last
// beacon skips the cooldown: an honest holder that delivers its window
// is topped up at once, and a holder can buy such a beacon only with
// chunks of the file that were not held, each once per download.
inline constexpr int64_t kEarnedTopUpChunks = kHolderWindow / 2;
// A request or beacon names at most this many chunk ids (sixteen holders'
// windows); the rest of a file is asked as the window moves. Every member
// answers a request, and a file may list a quarter million chunks.
inline constexpr size_t kMaxAskIDs = 256;
inline constexpr int64_t kRollcallMinRoom = 8;
inline constexpr int kVerdictBeacons = 2;

// Stall verdicts.
inline constexpr std::string_view kStallNoAnswer = "no-answer";
inline constexpr std::string_view kStallIdleHolder = "idle-holder";
inline constexpr std::string_view kStallWaitingHolder = "waiting-holder";
inline constexpr std::string_view kStallWaitingSender = "waiting-sender";

// Beacon reasons.
inline constexpr std::string_view kReasonUrgent = "urgent";
inline constexpr std::string_view kReasonSilence = "silence";
inline constexpr std::string_view kReasonWindow = "window";
inline constexpr std::string_view kReasonRollcall = "rollcall";

// Whether a time was ever set (zero is unset).
inline bool isSet(TimePoint t) { return t != TimePoint{}; }

// A holder's part in one download.
struct claim {
  std::string did;
  std::string device;
  // Claimed and not yet delivered (or delivered and still being stored).
  std::set<std::string> chunks;
  // The download's seq at the holder's latest answer.
  int64_t lastAnswered = 0;
  // The claim's size when it last grew; 0 after it emptied.
  int64_t granted = 0;
  TimePoint grantedAt;
  bool topUpAsked = false;
  TimePoint lastChunkAt;
  bool midStream = false;
  Nanos avgInterval{0};
};

// One running download. Every field after mu is guarded by it.
struct download {
  download(std::string chat, std::string file, uint64_t attemptNo, Nanos initialQuiet,
           PositionsPtr chunkList)
      : chatID(std::move(chat)),
        fileID(std::move(file)),
        attempt(attemptNo),
        fileChunks(std::move(chunkList)),
        quiet(initialQuiet) {}

  const std::string chatID;
  const std::string fileID;
  const uint64_t attempt;
  // The file's chunk list when the download opened: ids a frame names
  // outside it are not taken. Null when the opener gave none.
  const PositionsPtr fileChunks;

  mutable std::mutex mu;
  // Woken by signal and by the transfer's stop.
  std::condition_variable cv;
  // The one-slot wake: set by signal, taken by the loop.
  bool wake = false;

  std::map<std::string, claim> claims;
  std::set<std::string> respondents;
  // Keys in claims or respondents, oldest first, for the peer bound.
  std::deque<std::string> peerOrder;
  bool peerBoundLogged = false;
  TimePoint lastAnswerAt;
  std::set<std::string> pending;  // arriving
  // Chunks of the file the store held at its last look, and those stored
  // for this download since. Asking the store costs a file check per chunk
  // and a query, and the loop goes round at every stored batch: between
  // looks this stands in for it. A chunk a read found broken and removed
  // stays here until the next look, which comes before the download ends.
  // Each with the count of storeds when it was stored (0: seen in the
  // store), so that a look keeps what was stored while it asked.
  std::map<std::string, uint64_t> held;
  uint64_t storeds = 0;
  int64_t seq = 0;
  TimePoint lastBeaconAt;
  std::string lastKey;
  Nanos rtt{0};
  bool firstAnswer = false;
  TimePoint lastChunkAt;
  bool flowExpected = false;
  Nanos avgInterval{0};
  Nanos quiet;
  TimePoint silenceAt;
  bool viewerWake = false;
  Error storeErr;
  std::map<std::string, TimePoint> viewerAsk;
  bool tailHinted = false;
  int silentBeacons = 0;
  bool asked = false;
  std::string deniedVerdict;
  int idleHolderBeacons = 0;
  TimePoint idleChunkMark;
  bool topUp = false;
  // Fresh chunks stored since the last request or beacon.
  int64_t storedSinceBeacon = 0;
  TimePoint rollcallAt;
  TimePoint pendingAt;
  std::string pendingReason;
  // Opens the chunks as they are stored; null when the file is not opened
  // while it arrives.
  std::shared_ptr<runningAssembly> assembly;
  // The DID that announced the file ("" when unknown), and whether its
  // answer to the request called the first rollcall at once.
  std::string senderDID;
  bool senderRollcall = false;

  // ---- With mu held ----
  // Nudges the loop; extra nudges before it looks are dropped.
  void signal() {
    wake = true;
    cv.notify_all();
  }
  // Whether id belongs to the file (any id when the list is unknown).
  bool ofFile(const std::string& id) const { return !fileChunks || fileChunks->at.count(id); }
  std::string stallReason() const;
  bool isLive(const claim& c, TimePoint now) const;
  // Respondent keys, sorted.
  std::vector<std::string> respondentList() const;
  // Whether any device of did answered (a claim or a refusal).
  bool heardFrom(const std::string& did) const;
  // Keys of the claims that answered the latest or the previous request
  // or beacon, sorted.
  std::vector<std::string> roster() const;
  bool flowing(TimePoint now) const;
  // The quiet the pace of arriving chunks suggests.
  Nanos adaptiveQuiet(Nanos initialQuiet) const;
  Nanos beaconCooldown() const;
  // Records an answer of peer: it becomes a respondent and its claim, if
  // any, answered the current seq.
  void respond(const std::string& peer, TimePoint now);
  // Makes room for peer under the peer bound, dropping the oldest key.
  void admit(const std::string& peer);
  // The window check of a claim after it changed.
  void checkWindow(claim& c);
};

using DownloadPtr = std::shared_ptr<download>;

// A holder as clients see it.
struct Holder {
  std::string DID;
  std::string Device;
  int64_t Claimed = 0;
  bool operator==(const Holder&) const = default;
};

// A download that stopped short because every answering device refused
// what is missing. Is(err, ErrStalled) holds for it.
class StalledError : public ErrorNode {
 public:
  StalledError(std::string fileID, std::string reason, int64_t missing);
  std::string FileID;
  std::string Reason;
  int64_t Missing;
};

// The verdict of the StalledError in err's chain, and whether there is one.
std::pair<std::string, bool> StalledReason(const Error& err);

// Whether err is, or wraps, a full disk (or quota).
bool isNoSpace(const Error& err);

// 0.7 old + 0.3 sample, truncated; the first sample (old 0) as is.
Nanos smooth(Nanos old, Nanos sample);

}  // namespace vox::filesync
