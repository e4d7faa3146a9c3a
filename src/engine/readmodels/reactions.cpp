/*
 * Publishes reactions and computes the current reactions and receipts of a chat from their events.
 * Reads take events from the timeline when it is ready and otherwise decode the journal; either
 * way the events are folded so that the latest one per key decides. The window read narrows this
 * to the messages of one timeline page. Publishing first checks the chat's features, and the
 * errors below tell callers why it was refused.
 */
#include "engine/readmodels/reactions.h"

#include <algorithm>

#include "engine/chatkeys/keysource.h"
#include "engine/core/node.h"

namespace vox::engine {

const Error ErrChatFeaturesUnknown = Error::New("обещания чата ещё не известны: genesis не разобран");
const Error ErrReactionsOff = Error::New("чат не ведёт реакции: так объявлено в его genesis");
const Error ErrReceiptsOff =
    Error::New("чат не ведёт квитанции прочтения: так объявлено в его genesis");
const Error ErrReceiptsNotShared = Error::New(
    "человек выбрал не показывать, что он прочитал: настройка учётки shareReadReceipts");

namespace {

// A missing object, a non-object, a missing key and a non-string value all give "", so callers
// have one case to test.
std::string textOf(const json::Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->IsObject()) return "";
  const json::Value* v = obj->Find(key);
  return v != nullptr && v->IsString() ? v->str() : "";
}

}  // namespace

// Gives nothing for other event types or when the target or emoji is missing, which lets callers
// pass mixed lists of events. The emoji in the content wins over one in the metadata.
std::optional<reactionEvent> reactionEventOf(const Event& ev) {
  if (ev.Type != "RC" && ev.Type != "RX") return std::nullopt;
  const std::string target = textOf(&ev.Meta, "t");
  std::string emoji = ev.Content ? textOf(&*ev.Content, "em") : "";
  if (emoji.empty()) emoji = textOf(&ev.Meta, "em");
  if (target.empty() || emoji.empty()) return std::nullopt;
  return reactionEvent{{target, emoji, ev.Sender}, ev.Type == "RC", ev.TS, ev.ID};
}

// Compares by message, emoji and sender after the time, so rows from foldReactions, which has one
// per such triple, come out in the same order on every call.
void sortReactions(std::vector<ReactionRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ReactionRow& a, const ReactionRow& b) {
    return std::tie(a.TS, a.MessageID, a.Emoji, a.SenderDID) <
           std::tie(b.TS, b.MessageID, b.Emoji, b.SenderDID);
  });
}

void sortReceipts(std::vector<ReceiptRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ReceiptRow& a, const ReceiptRow& b) {
    return std::tie(a.ReadAt, a.MessageID, a.SenderDID) <
           std::tie(b.ReadAt, b.MessageID, b.SenderDID);
  });
}

namespace {

std::string nameOf(const std::map<std::string, std::string>& names, const std::string& did) {
  auto it = names.find(did);
  return it == names.end() ? "" : it->second;
}

}  // namespace

// Sorts by time, then event ID, and lets later events overwrite earlier ones per message, emoji
// and sender. An "RC" at 10 followed by an "RX" at 20 gives no row; another "RC" at 30 gives a row
// with time 30.
std::vector<ReactionRow> foldReactions(std::vector<reactionEvent> events,
                                       const std::map<std::string, std::string>& names) {
  std::stable_sort(events.begin(), events.end(), [](const reactionEvent& a, const reactionEvent& b) {
    return std::tie(a.ts, a.id) < std::tie(b.ts, b.id);
  });
  // Points into events, so the vector must not be sorted or resized from here on.
  std::map<reactionKey, const reactionEvent*> last;
  for (const auto& e : events) last[e.key] = &e;
  std::vector<ReactionRow> rows;
  for (const auto& [key, e] : last) {
    if (!e->on) continue;
    rows.push_back({key.message, key.emoji, key.sender, nameOf(names, key.sender), e->ts});
  }
  sortReactions(rows);
  return rows;
}

// The latest event decides, not the largest readAt: readAt 50 sent at 10 and then readAt 40 sent
// at 20 gives 40.
std::vector<ReceiptRow> foldReceipts(std::vector<receiptEvent> events,
                                     const std::map<std::string, std::string>& names) {
  std::stable_sort(events.begin(), events.end(), [](const receiptEvent& a, const receiptEvent& b) {
    return std::tie(a.ts, a.id) < std::tie(b.ts, b.id);
  });
  std::map<std::pair<std::string, std::string>, int64_t> last;
  for (const auto& e : events) last[{e.message, e.sender}] = e.readAt;
  std::vector<ReceiptRow> rows;
  for (const auto& [key, readAt] : last) {
    rows.push_back({key.first, key.second, nameOf(names, key.second), readAt});
  }
  sortReceipts(rows);
  return rows;
}

std::map<std::string, std::string> participantNamesFrom(storage::IntroductionStore& seats,
                                                         const std::string& chat) {
  std::map<std::string, std::string> out;
  auto list = seats.ListIntroductions(chat);
  // Names are optional in the rows: when the seats cannot be read, reactions are still returned,
  // with empty names.
  if (!list.ok()) return out;
  // IsActive is not looked at, so a former member's reactions keep their name as long as the seat
  // is listed.
  for (const auto& seat : *list) {
    if (!seat.Name.empty()) out[seat.DID] = seat.Name;
  }
  return out;
}

// Known has to be tested first, so that a chat whose features are not known yet is not reported as
// one with reactions switched off. The fixed error is wrapped with %w to stay recognisable next to
// the chat ID.
Error reactionsAllowedBy(const ChatFeatures& f, const std::string& chat) {
  if (!f.Known) return Errorf("%w: чат %s", ErrChatFeaturesUnknown, chat);
  if (!f.Reactions) return Errorf("%w: чат %s", ErrReactionsOff, chat);
  return {};
}

Error receiptsAllowedBy(const ChatFeatures& f, const std::string& chat) {
  if (!f.Known) return Errorf("%w: чат %s", ErrChatFeaturesUnknown, chat);
  if (!f.ReadReceipts) return Errorf("%w: чат %s", ErrReceiptsOff, chat);
  return {};
}

Result<std::vector<Event>> journalEventsOf(storage::Store& st, Decoder& dec,
                                           const std::string& chat,
                                           const std::vector<std::string>& types) {
  storage::StringList withUntyped(types.begin(), types.end());
  // Also asks for envelopes listed under an empty type. Their real type shows after decoding, so
  // the result may hold types the caller did not ask for; reactionEventOf drops those.
  withUntyped.push_back("");
  VOX_ASSIGN_OR_RETURN(auto raws, st.ListRawEnvelopesOfTypes(chat, withUntyped));
  std::vector<Event> out;
  for (const auto& raw : raws) {
    auto ev = dec.Decode(raw);
    if (ev.ok()) out.push_back(std::move(ev).value());
  }
  return out;
}

// Rows that do not convert are left out, so the result can be shorter than the input.
std::vector<Event> eventsOfRows(const std::vector<storage::TimelineEvent>& rows) {
  std::vector<Event> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto ev = eventOfRow(row);
    if (ev.ok()) out.push_back(std::move(ev).value());
  }
  return out;
}

// ---- The node's side ----

namespace {

std::vector<reactionEvent> reactionEventsIn(const std::vector<Event>& evs) {
  std::vector<reactionEvent> out;
  for (const auto& ev : evs) {
    if (auto r = reactionEventOf(ev)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> Node::participantNames(const std::string& chat) {
  return participantNamesFrom(*store_, chat);
}

Error Node::reactionsAllowed(const std::string& chat) {
  storeCfg cfg(store_);
  return reactionsAllowedBy(chatFeaturesFrom(cfg, chat), chat);
}

// Arguments and features are checked before anything is published, so a refused call leaves no
// event. The field names "t" and "em" are the ones reactionEventOf reads back.
Error Node::React(const std::string& chat, const std::string& messageID, const std::string& emoji) {
  if (messageID.empty() || emoji.empty()) {
    return Error::New("node: реакции нужны сообщение и эмодзи");
  }
  VOX_RETURN_IF_ERROR(reactionsAllowed(chat));
  json::Value f = json::Value::MakeObject();
  f.Set("t", messageID);
  f.Set("em", emoji);
  return publishAt(chat, "RC", f, 0).error();
}

// Does not look whether the reaction is there: an "RX" with no earlier "RC" simply folds to no
// row.
Error Node::Unreact(const std::string& chat, const std::string& messageID,
                    const std::string& emoji) {
  if (messageID.empty() || emoji.empty()) {
    return Error::New("node: снятию реакции нужны сообщение и эмодзи");
  }
  VOX_RETURN_IF_ERROR(reactionsAllowed(chat));
  json::Value f = json::Value::MakeObject();
  f.Set("t", messageID);
  f.Set("em", emoji);
  return publishAt(chat, "RX", f, 0).error();
}

Result<std::vector<reactionEvent>> Node::reactionEvents(const std::string& chat) {
  // The timeline holds rows that need no decoder; until it is ready for this chat, the journal is
  // decoded on each call.
  if (timelineReady(chat)) {
    VOX_ASSIGN_OR_RETURN(auto rows, store_->TimelineByTypes(chat, {"RC", "RX"}));
    return reactionEventsIn(eventsOfRows(rows));
  }
  auto dec = NewStoreDecoder(NewPassKeys(keys_));
  VOX_ASSIGN_OR_RETURN(auto evs, journalEventsOf(*store_, *dec, chat, {"RC", "RX"}));
  return reactionEventsIn(evs);
}

Result<std::vector<ReactionRow>> Node::Reactions(const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(auto events, reactionEvents(chat));
  return foldReactions(std::move(events), participantNames(chat));
}

Result<std::vector<ReactionRow>> Node::ReactionsWindow(const std::string& chat, int limit,
                                                       const std::string& around,
                                                       int64_t aroundTS,
                                                       const std::string& before) {
  // Without a finished target index the lookup below could miss events, so the whole chat's
  // reactions are returned, which may cover messages outside the window.
  if (!timelineReady(chat) || !filler_->reactionTargetsDone(chat)) return Reactions(chat);
  VOX_ASSIGN_OR_RETURN(TimelinePage page, TimelineWindow(chat, limit, around, aroundTS, before));
  storage::StringList ids;
  for (const auto& it : page.Items) ids.push_back(it.ID);
  // An empty page has no targets, so the store is not asked.
  if (ids.empty()) return std::vector<ReactionRow>{};
  // Selects by target message and not by time, so a late reaction to an old message is found. Both
  // types are needed: without "RX" a withdrawn reaction would still show.
  VOX_ASSIGN_OR_RETURN(auto rows, store_->TimelineByTargets(chat, ids, {"RC", "RX"}));
  return foldReactions(reactionEventsIn(eventsOfRows(rows)), participantNames(chat));
}

}  // namespace vox::engine
