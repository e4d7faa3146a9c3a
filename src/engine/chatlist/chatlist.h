// The chat list and what keeps it cheap to read: the cached row base of
// each chat, the stored chat states that the recount worker writes (last
// message, unread count, read position), the read marks, and the change
// stream that push notices follow.
//
// Locks: the row cache's mu_ and the recount queue's mu_, each held only
// for one map or queue access and never across a store or node call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/core/notices.h"
#include "engine/history/history_executor.h"
#include "engine/ports/ports.h"
#include "engine/timeline/items.h"
#include "engine/timeline/timeline.h"
#include "invite/link.h"
#include "storage/records.h"

namespace vox::engine {

class Node;
class cfgSource;

// One chat-list row.
struct ChatInfo {
  std::string ID;
  std::string Title;
  std::string Form;
  std::string Encryption;
  std::string InviteMode;
  bool ClassKnown = false;
  std::string CreatedBy;
  std::string Avatar;
  std::string PictureFile;
  std::string Peer;
  bool ReactionsOff = false;
  bool ReadReceiptsOff = false;
  std::optional<invite::ClassHint> ClassHint;
  std::string AssemblyMissing;
  int64_t LastTS = 0;  // Unix µs
  std::string LastText;
  std::string LastAuthor;
  std::string LastItem;  // LastMessage JSON; empty when none
  int64_t MutedUntil = 0;
  std::vector<std::string> PastNames;
  int64_t ReadAt = 0;  // Unix µs
  int Unread = 0;
  bool Pinned = false;
  int64_t PinnedAt = 0;  // Unix µs
  int64_t LeftAt = 0;    // Unix ms
  bool Returnable = false;
};

// The cached part of a row: every field but the live ones.
struct chatRowBase {
  std::string part;
  int64_t leftAt = 0;
  bool returnable = false;
  ChatInfo info;
};

// Bases are built from configuration read outside the lock; a drop that
// comes between the read and the put must win, so a put carries the drop
// generation seen before the read and is refused once it moved.
class chatRowCache final : public chatRowMarks {
 public:
  std::optional<chatRowBase> get(const std::string& chat);
  uint64_t generation();
  // Stores the base unless a drop came after gen was read; answers whether
  // it stored.
  bool put(const std::string& chat, chatRowBase base, uint64_t gen);
  // Drops every base of a chat not in chats.
  void keep(const std::set<std::string>& chats);
  void dropAll() override;
  void markChanged(const std::string& chat) override { noteState(chat); }
  void noteState(const std::string& chat);
  size_t size();
  int64_t built();
  // Runs between a base's configuration read and its put.
  void TEST_setBeforePut(std::function<void()> f) { beforePut_ = std::move(f); }
  void beforePut() {
    if (beforePut_) beforePut_();
  }

 private:
  std::mutex mu_;
  std::function<void()> beforePut_;
  uint64_t gen_ = 0;  // raised by every dropAll
  std::map<std::string, chatRowBase> base_;
  int64_t built_ = 0;
  int64_t stateNotes_ = 0;
};

// The recount queue and its worker's pacing. The most recently pushed chat
// is recounted first; urge skips the pause and makes the chat's notice the
// user's own.
class chatStates {
 public:
  struct deps {
    historyExecutor* clock;
    // Recounts the chat; answers whether its visible state changed.
    std::function<bool(const std::string& chat)> recount;
    // Raised for a changed chat; own: it was urged.
    std::function<void(const std::string& chat, bool own)> changed;
    // Called before each batch of recounts; may be empty.
    std::function<void()> batchStarts;
  };
  explicit chatStates(deps d);

  void push(const std::string& chat);
  void urge(const std::string& chat);
  std::optional<std::string> pop();
  bool takeUrgent(const std::string& chat);
  std::vector<std::string> queued();
  // Whether the worker waits for a push with no batch under way (tests).
  bool TEST_idle();

  // The worker's loop; returns when ctx ends or stop is called.
  void run(const Context& ctx);
  void stop();
  std::unique_ptr<Worker> worker();

 private:
  deps d_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> order_;
  std::set<std::string> queued_;
  std::set<std::string> urgent_;
  bool wake_ = false, hurry_ = false, stopped_ = false, idle_ = false;
  uint64_t timerGen_ = 0, firedGen_ = 0;
  std::chrono::nanoseconds pause_;
};

// The pause after a batch that took d: 7 × d clamped into [pause minimum,
// debounce], both read from the environment each time.
std::chrono::nanoseconds pauseAfter(std::chrono::nanoseconds d);
inline constexpr const char* kChatStateDebounceEnv = "VOX_CHAT_STATE_DEBOUNCE";
inline constexpr const char* kChatStatePauseMinEnv = "VOX_CHAT_STATE_PAUSE_MIN";

// File id → file record, or none.
using fileLookup = std::function<std::optional<storage::FileRecord>(const std::string& id)>;

// Not deleted, and no system line unless a leave or a removal.
bool lastShown(const TimelineItem& it);
std::string previewOf(const fileLookup& describe, const TimelineItem& it);
// The chat row's last-message object; empty when it cannot be encoded.
std::string lastMessageJSON(const fileLookup& describe, const TimelineItem& it);
// assembled answers whether nothing of the chat's assembly is missing.
void fillChatStateRow(storage::ChatState& state, const std::vector<TimelineItem>& items,
                      const fileLookup& describe, const std::function<bool()>& assembled);
int countUnread(const std::vector<TimelineItem>& items, const std::string& own, int64_t readAt);
int countUnreadCalls(const std::vector<TimelineItem>& items, const std::string& own,
                     int64_t readAt);
bool chatRowChanged(const storage::ChatState& a, const storage::ChatState& b);
// The stored state no longer matches the journal or the read marks.
bool chatStateStale(const storage::ChatState& st, const storage::ChatJournalMark& mark,
                    int64_t readAt);
// The list order: pinned first (later pin first), then later LastTS, then
// title and id bytes.
void sortChats(std::vector<ChatInfo>& rows);

// At most this many unread messages are counted item by item on the window
// path; above it the store's count of messages stands.
inline constexpr int64_t kUnreadFoldLimit = 500;

// ---- Change stream ----
struct CallEvent {
  std::string Type;
  std::string Sender;
  int64_t TS = 0;
  std::string ID;
};

struct ReactionEvent {
  bool On = false;
  std::string MessageID;
  std::string Emoji;
  std::string SenderDID;
  std::string SenderName;
  int64_t TS = 0;
};

struct Update {
  int64_t Seq = 0;
  std::string ChatID;
  bool Decoded = false;
  TimelineItem Item;
  std::optional<CallEvent> Call;
  std::optional<ReactionEvent> Reaction;
};

std::optional<ReactionEvent> reactionUpdate(const Event& ev,
                                            const std::map<std::string, std::string>& names);

// The node's chat list, read marks, recounts and change stream.
class chatListBook {
 public:
  explicit chatListBook(Node& n);
  chatListBook(const chatListBook&) = delete;
  chatListBook& operator=(const chatListBook&) = delete;

  chatRowCache& rows() { return rows_; }
  chatStates& states() { return states_; }

  Result<std::vector<ChatInfo>> chatList(bool departed);
  std::map<std::string, chatRowBase> chatRowBases(const std::vector<storage::Chat>& chats);
  chatRowBase chatRowBaseOf(cfgSource& src, const storage::Chat& chat);
  // (ts, found, answered).
  std::tuple<int64_t, bool, bool> lastTimelineTS(const std::string& chat);

  Error MarkRead(const std::string& chat, int64_t at);
  int64_t ChatReadAt(const std::string& chat);
  Error UpdateChatMeta(const std::string& chat, const std::optional<std::string>& title,
                       const std::optional<std::string>& avatar);
  Error UpdateChatPicture(const std::string& chat, const std::optional<std::string>& pictureFile);

  void queueAllChatStates();
  // Reads the journal marks and stored states of every chat once for the
  // recounts of one batch; a recount outside a batch, or of a chat met
  // again in it, reads them itself.
  void beginRecountBatch();
  bool recountChatState(const std::string& chat);
  Result<storage::ChatState> countChatState(const std::string& chat,
                                            const storage::ChatJournalMark& mark, int64_t readAt);
  Result<rowFoldBasis> foldBasis(const std::string& chat);
  Result<std::vector<TimelineItem>> tailItems(const std::string& chat, const rowFoldBasis& basis);
  // A message row that can make no item: its sender held no seat at its
  // time, and it is not the node's own.
  bool surelyHidden(const rowFoldBasis& basis, const storage::TimelineEvent& row);
  // The depth, counted from the newest row, of the first row older than
  // below (itself at depth) that may make an item; -1 when none.
  Result<int64_t> nextItemDepth(const std::string& chat, const rowFoldBasis& basis,
                                const storage::TimelineEvent& below, int64_t depth);
  // The rows' items; clamp keeps only the rows' own.
  Result<std::vector<TimelineItem>> foldWindow(const std::string& chat, const rowFoldBasis& basis,
                                               const std::vector<storage::TimelineEvent>& rows,
                                               bool clamp);
  std::optional<storage::FileRecord> fileDescribe(const std::string& id);

  Result<std::vector<Update>> UpdatesSince(int64_t after, int limit);

  // Runs when a recount took the journal road, before it looks again whether
  // the timeline became ready meanwhile.
  void TEST_setBeforeJournalCount(std::function<void()> f) { beforeJournalCount_ = std::move(f); }

 private:
  Result<storage::ChatState> countByJournal(storage::ChatState st);
  Result<storage::ChatState> countByWindow(storage::ChatState st);
  std::map<std::string, int64_t> readMarks(Error* err);
  bool assembled(const std::string& chat);

  struct recountBatch {
    std::map<std::string, storage::ChatJournalMark> marks;
    std::map<std::string, storage::ChatState> states;
    std::set<std::string> taken;  // chats recounted from it already
  };

  Node& n_;
  chatRowCache rows_;
  chatStates states_;
  std::mutex batchMu_;  // guards batch_ only
  std::optional<recountBatch> batch_;
  std::function<void()> beforeJournalCount_;
};

}  // namespace vox::engine
