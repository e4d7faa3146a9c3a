// The outcome words of a received envelope and the receive statistics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vox::engine {

using ReceiveEnd = std::string;
inline const ReceiveEnd kEndBrokenFrame = "broken-frame";
inline const ReceiveEnd kEndNamelessFrame = "nameless-frame";
inline const ReceiveEnd kEndOversizedID = "oversized-id";
inline const ReceiveEnd kEndSyncDropped = "sync-dropped";
inline const ReceiveEnd kEndKnock = "knock";
inline const ReceiveEnd kEndKnockHeld = "knock-held";
inline const ReceiveEnd kEndChatGone = "chat-gone";
inline const ReceiveEnd kEndKnown = "known";
inline const ReceiveEnd kEndReconcile = "reconcile";
inline const ReceiveEnd kEndLeftChat = "left-chat";
inline const ReceiveEnd kEndFileSync = "file-sync";
inline const ReceiveEnd kEndStateValue = "state-value";
inline const ReceiveEnd kEndPresence = "presence";
inline const ReceiveEnd kEndForward = "forward";
inline const ReceiveEnd kEndCallFrame = "call-frame";
inline const ReceiveEnd kEndEphemeral = "ephemeral";
inline const ReceiveEnd kEndSyncUnparsed = "sync-unparsed";
inline const ReceiveEnd kEndLeftChatUnparsed = "left-chat-unparsed";
// Signed with a key given up, or a join by a token so signed, arrived live
// long after this node learnt of the rotation.
inline const ReceiveEnd kEndGivenUpLate = "given-up-late";
inline const ReceiveEnd kEndIntake = "intake";

struct ChatLaneDepth {
  std::string ChatID;
  int64_t Queued = 0;
  bool operator==(const ChatLaneDepth&) const = default;
};

struct ReceiveStatsRecord {
  int64_t TransportQueue = -1;  // -1 without transport statistics
  bool Backlogged = false;
  std::vector<ChatLaneDepth> ChatLanes;
  int64_t BlobQueued = 0;
  int64_t BlobPeak = 0;
  int64_t MiscQueued = 0;
  int64_t HistoryInFlight = 0;
  int64_t HistoryDeferred = 0;
  int64_t CallQueued = 0, CallPeak = 0;
  int64_t EphemeralQueued = 0, EphemeralPeak = 0;
  int64_t FileQueued = 0, FilePeak = 0;
  double LoadShare = 0;
  bool Overloaded = false;
  // The live commit queue: transactions led, the envelopes they took and
  // the most one took; envelopes over transactions is how many shared a
  // commit.
  int64_t LiveCommits = 0;
  int64_t LiveCommitted = 0;
  int64_t LiveWidest = 0;
  // History groups: transactions of the batch road and the envelopes they
  // took (a catch-up that went singly leaves both at 0).
  int64_t HistoryBatches = 0;
  int64_t HistoryBatched = 0;
};

}  // namespace vox::engine
