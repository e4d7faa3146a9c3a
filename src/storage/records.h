// The records that cross the storage interface. They are plain values: what a
// store returns belongs to the caller, what a caller hands in is copied.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vox::storage {

// A calendar point in time. The default value is the zero time ("never"),
// which the stores keep as 0.
using Time = std::chrono::system_clock::time_point;

inline bool IsZero(Time t) { return t == Time{}; }
inline int64_t UnixMicro(Time t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
inline int64_t UnixMilli(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline Time FromUnixMicro(int64_t us) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::microseconds(us)));
}
inline Time FromUnixMilli(int64_t ms) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::milliseconds(ms)));
}

// Names one key stream of a chat: "meta" or "content".
using ChatKeyType = std::string;
// Names the kind of a payload-less timeline selection.
using TimelineSelectKind = std::string;

// One logged envelope.
// Whether two envelope texts are one envelope: equal bytes, or the same
// id, chat, time and sealed parts ("e", "p", "b" and a "CK"'s "pm" and
// "pc") as the envelope reader reads them (keys in any case), whatever a
// relay or an answer wrote around them (routes, classes). A text the
// reader refuses is no envelope at all. The one rule for a log row, a
// held copy and an arriving frame under one id.
bool SameSealedEnvelope(std::string_view a, std::string_view b);

struct RawEnvelope {
  std::string EnvelopeID;
  std::string ChatID;
  int64_t TS = 0;  // Unix µs
  std::string JSON;
  std::string Origin;  // "recv" or "sent"
  // Read from the log: the type and author the envelope itself gave once it
  // opened (empty while unread; the node's own keep what it wrote them
  // with). On the way in they are claims: a history answer names a type per
  // envelope. A claim may pick a road (batch or single) but never decide a
  // filter or a rule: those ask the opened envelope.
  std::string EventType;
  std::string Sender;
  int64_t Seq = 0;  // log sequence number; filled only by ListRawEnvelopesAfterSeq
  bool operator==(const RawEnvelope&) const = default;
};

// Number of history envelopes of a chat and the newest time among them.
struct LogMark {
  int64_t Events = 0;
  int64_t LatestTS = 0;
  bool operator==(const LogMark&) const = default;
};

// One UTC day of a chat's history as the log keeps it: the day (days since
// the epoch), how many times its history rows changed (Gen), and the
// summary a reader kept of it with the Gen it saw; the summary is stale
// while the two differ. The summary is the reader's own text.
struct HistoryDay {
  int64_t Day = 0;
  int64_t Gen = 0;
  int64_t SummaryGen = 0;
  std::string Summary;
  bool operator==(const HistoryDay&) const = default;
};

struct MembershipEnvelope {
  std::string Type;
  std::string Envelope;
  bool operator==(const MembershipEnvelope&) const = default;
};

// One envelope waiting in quarantine.
struct QuarantineEntry {
  std::string EnvelopeID;
  std::string ChatID;
  int64_t TS = 0;  // Unix µs
  std::string JSON;
  std::string EventType;
  std::string SenderDID;
  std::string Reason;
  Time ReceivedAt;
  int64_t Attempts = 0;
  Time LastTriedAt;  // zero: never tried
  bool operator==(const QuarantineEntry&) const = default;
};

// A page of history read backwards from an anchor.
struct EnvelopePage {
  std::vector<RawEnvelope> Envelopes;  // newest first
  bool Found = false;                  // whether the anchor was found
};

struct Chat {
  std::string ID;
  bool IsOwner = false;
  Time JoinedAt;
  std::string InviteToken;
  std::string InviterDID;
  std::string EncryptionMode;  // "none", "basic", "enhanced"
  int64_t ReadAt = 0;
  bool operator==(const Chat&) const = default;
};

struct ChatParticipation {
  std::string State;  // "member", "leaving", "gone", "departed", "none"
  int64_t Since = 0;   // Unix ms
  int64_t LeftAt = 0;  // Unix ms
  bool operator==(const ChatParticipation&) const = default;
};

// Counters that fingerprint a chat's journal.
struct ChatJournalMark {
  int64_t Envelopes = 0;
  int64_t LastTS = 0;
  int64_t Rejected = 0;
  int64_t Membership = 0;
  int64_t Keys = 0;
  int64_t TimelineRows = 0;
  bool operator==(const ChatJournalMark&) const = default;
};

// The materialised chat-list row of a chat.
struct ChatState {
  std::string ChatID;
  int64_t LastTS = 0;
  std::string LastText;
  std::string LastAuthor;
  std::string LastItem;  // JSON bytes of the shown event
  int64_t Unread = 0;
  int64_t ReadAt = 0;
  int64_t ReceiptRead = 0;
  ChatJournalMark Mark;
  int64_t UnreadFrom = 0;
  bool operator==(const ChatState&) const = default;
};

// One stored key epoch of a chat.
struct ChatKey {
  std::string ID;
  std::string ChatID;
  ChatKeyType Type;
  std::string JWK;
  int64_t Version = 0;
  Time CreatedAt;
  bool operator==(const ChatKey&) const = default;
};

// A member's seat in a chat.
struct Introduction {
  std::string ChatID;
  std::string DID;
  std::string HotPub;
  std::string Name;
  Time IntroducedAt;
  bool IsActive = false;
  std::string InviterDID;
  std::vector<std::string> Roles;
  Time LeftAt;
  std::string LeftReason;
  std::string RemovedBy;
  int64_t MutedUntil = 0;
  std::string Lang;
  std::string Image;
  std::string ImageFile;
  std::string Mailbox;
  bool operator==(const Introduction&) const = default;
};

// One applied membership event.
struct MembershipEvent {
  std::string ChatID;
  std::string ID;
  int64_t TS = 0;
  std::string Type;
  std::string Sender;
  std::string Subject;
  std::string InviterDID;
  std::string Name;
  bool Bound = false;
  std::string Role;
  bool operator==(const MembershipEvent&) const = default;
};

// Counts of what a retention cut removed.
struct Erased {
  int64_t Events = 0;
  int64_t Rows = 0;
  int64_t Files = 0;
  int64_t Chunks = 0;
  int64_t Bytes = 0;
  // Bytes are not looked at.
  bool Empty() const { return Events == 0 && Rows == 0 && Files == 0 && Chunks == 0; }
  bool operator==(const Erased&) const = default;
};

// One row of the timeline projection.
struct TimelineEvent {
  std::string ChatID;
  std::string EventID;
  int64_t Pos = 0;
  int64_t TS = 0;
  std::string Type;
  std::string Sender;
  std::string Target;
  std::vector<std::string> Refs;
  bool InTimeline = false;
  int64_t RelayedAt = 0;
  std::string Payload;
  bool Blind = false;
  bool operator==(const TimelineEvent&) const = default;
};

// First and last position and row count of a chat's in-timeline rows.
struct TimelineMark {
  int64_t From = 0;
  int64_t To = 0;
  int64_t Rows = 0;
  bool operator==(const TimelineMark&) const = default;
};

// A selection of timeline rows without payload.
struct TimelineSelect {
  TimelineSelectKind Kind;  // "ids", "refs", "tail", "since", "types", "around", "targets"
  int Limit = 0;
  int64_t Pos = 0;
  std::string EventID;
  int Before = 0;
  int After = 0;
  std::vector<std::string> Keys;
  std::vector<std::string> Types;
  std::string ExceptSender;
};

// A timeline point: position and event id.
struct TimelinePoint {
  int64_t Pos = 0;
  std::string EventID;
  bool operator==(const TimelinePoint&) const = default;
};

// Whether rows exist beyond a window's edges.
struct WindowEdges {
  bool Older = false;
  bool Newer = false;
  bool operator==(const WindowEdges&) const = default;
};

struct Receipt {
  std::string ChatID;
  std::string MessageID;
  std::string Reader;
  int64_t ReadAt = 0;
  std::string EventID;
  bool operator==(const Receipt&) const = default;
};

// The search term fingerprints of one event.
struct TimelineTerms {
  std::string ChatID;
  std::string UnitID;
  std::string EventID;
  int64_t Pos = 0;
  std::vector<std::string> Terms;
};

struct TermHit {
  std::string UnitID;
  int64_t Pos = 0;
  bool operator==(const TermHit&) const = default;
};

struct CollectionDeclaration {
  std::string ChatID;
  std::string ID;
  std::string Owner;
  std::string Name;
  std::string Declaration;
  bool operator==(const CollectionDeclaration&) const = default;
};

struct CollectionRecord {
  std::string ChatID;
  std::string ID;
  std::string Owner;
  std::string Name;
  std::string Key;
  int64_t Chunk = 0;  // -1 while waiting for the declaration
  int64_t TS = 0;
  std::string Author;
  std::string Envelope;
  // How the conflict rule ranks it (rule "m"): its comparable value as
  // JSON number text, kNoRecordRank for none; empty in rows stored before
  // ranks were kept, whose rank is read again from the envelope.
  std::string Rank;
  bool operator==(const CollectionRecord&) const = default;
};
inline constexpr std::string_view kNoRecordRank = "-";

struct CollectionValue {
  std::string ChatID;
  std::string Owner;
  std::string Name;
  std::string Key;
  std::string Pointer;
  std::string State;
  int64_t TS = 0;
  std::string Author;
  std::string RecordID;
  bool operator==(const CollectionValue&) const = default;
};

// One attachment.
struct FileRecord {
  std::string FileID;
  std::string ChatID;
  std::string MessageID;
  std::string Name;
  std::string MIME;
  int64_t Size = 0;
  std::string EK;
  std::string IV;
  std::string Hash;
  std::vector<std::string> Chunks;
  int64_t ChunkSize = 0;
  bool Downloaded = false;
  int64_t TS = 0;
  int64_t AnnouncedTS = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Duration = 0;
  std::string Waveform;  // bytes, values 0 to 255
  std::string ThumbID;
  std::string Performer;
  std::string Title;
  std::string Info;  // JSON bytes
  std::string SenderDID;
  bool Deleted = false;
  int64_t DeletedTS = 0;
  std::string Role;
  std::string CoverOf;
  std::string CoverID;
  // The held chunks did not add up to the announced hash or size: the
  // file is neither opened nor served, and not checked again.
  bool Broken = false;
  bool operator==(const FileRecord&) const = default;
};

// The source file of chunks served in place.
struct ChunkSource {
  std::string FileID;
  std::string ChatID;
  std::string Source;
  std::string LinkID;
  int64_t SrcSize = 0;
  int64_t SrcModMs = 0;
  int64_t ChunkSize = 0;
  bool operator==(const ChunkSource&) const = default;
};

// Where a chunk's plaintext lies in its source file.
struct ChunkPlace {
  std::string Hash;
  std::string FileID;
  int64_t Index = 0;
  int64_t Offset = 0;
  int64_t Length = 0;
  bool operator==(const ChunkPlace&) const = default;
};

// Size and modification time of a source file.
struct SourceWitness {
  int64_t Size = 0;
  int64_t ModMs = 0;
  bool operator==(const SourceWitness&) const = default;
};

// One link between a local folder and a chat.
struct FolderLink {
  std::string ID;
  std::string ChatID;
  std::string Path;
  std::string Label;
  bool Enabled = false;
  std::string Direction;
  std::string RulesToChat;
  std::string RulesToFolder;
  std::string ServeMode;
  std::string ServeRefusal;
  int64_t CreatedAt = 0;
  int64_t LastRunAt = 0;
  std::string Totals;
  std::string Rejections;
  bool operator==(const FolderLink&) const = default;
};

// What a folder link has passed: its seen keys and the non-empty content
// hashes among them.
struct FolderSeenSets {
  std::set<std::string> Keys;
  std::set<std::string> Hashes;
  // Keys marked without a content hash (entries only seeded); every other
  // entry key's content is one of Hashes.
  std::set<std::string> Unhashed;
};

// An accepted send waiting for the chat's roster.
struct PendingSend {
  std::string ID;
  std::string ChatID;
  std::string Text;
  std::string Payload;
  int64_t PressedAt = 0;
  bool operator==(const PendingSend&) const = default;
};

struct ChatBlobUsage {
  std::string ChatID;
  int64_t Bytes = 0;
  int64_t SharedBytes = 0;
  bool operator==(const ChatBlobUsage&) const = default;
};

struct BlobUsage {
  int64_t TotalBytes = 0;
  int64_t SharedBytes = 0;
  int64_t Chunks = 0;
  std::vector<ChatBlobUsage> Chats;
  bool operator==(const BlobUsage&) const = default;
};

}  // namespace vox::storage
