// Reactions and read receipts as the facade shows them: the events that set
// and take back a reaction ("RC", "RX") and that tell which messages a
// member has read ("RR"), folded into rows with the members' seat names.
// Rows come from the timeline projection once the chat's timeline is ready,
// and from the chat's envelope journal before that. Any thread; nothing
// here takes an engine lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/feature_gate.h"
#include "engine/timeline/rows.h"
#include "storage/store.h"

namespace vox::engine {

// "обещания чата ещё не известны: genesis не разобран"
extern const Error ErrChatFeaturesUnknown;
// "чат не ведёт реакции: так объявлено в его genesis"
extern const Error ErrReactionsOff;
// "чат не ведёт квитанции прочтения: так объявлено в его genesis"
extern const Error ErrReceiptsOff;
// "человек выбрал не показывать, что он прочитал: настройка учётки shareReadReceipts"
extern const Error ErrReceiptsNotShared;

struct ReactionRow {
  std::string MessageID;
  std::string Emoji;
  std::string SenderDID;
  std::string SenderName;  // "" when no seat record names the member
  int64_t TS = 0;          // of the event that set the reaction last, Unix µs
  bool operator==(const ReactionRow&) const = default;
};

struct ReceiptRow {
  std::string MessageID;
  std::string SenderDID;
  std::string SenderName;  // "" when no seat record names the member
  int64_t ReadAt = 0;      // Unix µs
  bool operator==(const ReceiptRow&) const = default;
};

struct reactionKey {
  std::string message, emoji, sender;
  auto operator<=>(const reactionKey&) const = default;
};

// One "RC" (on) or "RX" (off), folded.
struct reactionEvent {
  reactionKey key;
  bool on = false;
  int64_t ts = 0;
  std::string id;
};

// For "RC" and "RX" with a non-empty "t" in the metadata and a non-empty
// "em", read from the content first and the metadata when the content has
// none.
std::optional<reactionEvent> reactionEventOf(const Event& ev);

// The folds: by time, equal times by event id, the later event of a key
// winning; names map DIDs to seat names.
std::vector<ReactionRow> foldReactions(std::vector<reactionEvent> events,
                                       const std::map<std::string, std::string>& names);
std::vector<ReceiptRow> foldReceipts(std::vector<receiptEvent> events,
                                     const std::map<std::string, std::string>& names);
// By TS (ReadAt), then message, emoji and sender in byte order; stable.
void sortReactions(std::vector<ReactionRow>& rows);
void sortReceipts(std::vector<ReceiptRow>& rows);

// Every seat record of the chat, current and former, that has a name; a
// read failure gives none.
std::map<std::string, std::string> participantNamesFrom(storage::IntroductionStore& seats,
                                                         const std::string& chat);

// Nil when the chat's genesis is known and keeps reactions (receipts);
// else the fixed error, wrapped with the chat id.
Error reactionsAllowedBy(const ChatFeatures& f, const std::string& chat);
Error receiptsAllowedBy(const ChatFeatures& f, const std::string& chat);

// The chat's logged envelopes of the types (and those logged without a
// type), oldest first, each decoded with dec; undecodable ones are skipped.
Result<std::vector<Event>> journalEventsOf(storage::Store& st, Decoder& dec,
                                           const std::string& chat,
                                           const std::vector<std::string>& types);
// The rows turned back into events; rows that do not turn are skipped.
std::vector<Event> eventsOfRows(const std::vector<storage::TimelineEvent>& rows);

}  // namespace vox::engine
