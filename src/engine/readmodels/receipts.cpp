// Read receipts on the node's side: the whole-chat and window reads, and
// sending the node's own receipts.
#include <chrono>

#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/core/node.h"
#include "engine/readmodels/reactions.h"

namespace vox::engine {

namespace {

// An "RR" may name several messages, so the result can be longer than the input, and shorter when
// events carry no usable ids. Order does not matter here, as the folds sort for themselves.
std::vector<receiptEvent> receiptEventsIn(const std::vector<Event>& evs) {
  std::vector<receiptEvent> out;
  for (const auto& ev : evs) {
    auto rs = receiptEventsOf(ev);
    out.insert(out.end(), rs.begin(), rs.end());
  }
  return out;
}

}  // namespace

// Both sources end in the same fold with the same names, which keeps the answer equal before and
// after the chat becomes ready.
Result<std::vector<ReceiptRow>> Node::Receipts(const std::string& chat) {
  std::vector<receiptEvent> events;
  if (timelineReady(chat)) {
    VOX_ASSIGN_OR_RETURN(auto rows, store_->TimelineByTypes(chat, {"RR"}));
    events = receiptEventsIn(eventsOfRows(rows));
  } else {
    // A reader waits for this chat: pull it to the front of the fill.
    ports_.timeline->pushTimelineFill(chat, 1);
    auto dec = NewStoreDecoder(NewPassKeys(keys_));
    VOX_ASSIGN_OR_RETURN(auto evs, journalEventsOf(*store_, *dec, chat, {"RR"}));
    events = receiptEventsIn(evs);
  }
  return foldReceipts(std::move(events), participantNames(chat));
}

Result<std::vector<ReceiptRow>> Node::ReceiptsWindow(const std::string& chat, int limit,
                                                     const std::string& around, int64_t aroundTS,
                                                     const std::string& before) {
  // Until the chat is ready the window arguments are ignored and the whole chat's receipts come
  // back, so a caller must not count on the limit.
  if (!timelineReady(chat)) return Receipts(chat);
  VOX_ASSIGN_OR_RETURN(TimelinePage page, TimelineWindow(chat, limit, around, aroundTS, before));
  storage::StringList ids;
  for (const auto& it : page.Items) ids.push_back(it.ID);
  if (ids.empty()) return std::vector<ReceiptRow>{};
  VOX_ASSIGN_OR_RETURN(auto stored, store_->ReceiptsFor(chat, ids));
  std::vector<receiptEvent> events;
  events.reserve(stored.size());
  for (const auto& r : stored) {
    // The stored read time fills both the read time and the event time, so if two records shared a
    // message and reader, the later read would win, then the greater event id.
    events.push_back(receiptEvent{r.MessageID, r.Reader, r.ReadAt, r.ReadAt, r.EventID});
  }
  return foldReceipts(std::move(events), participantNames(chat));
}

// The two paths return different sets: the ready one asks only about ids, the journal one gives
// every message this node has receipted in the chat. Use the result for membership tests, not for
// its size.
Result<std::set<std::string>> Node::ownReceipted(const std::string& chat,
                                                 const std::vector<std::string>& ids) {
  std::set<std::string> out;
  if (timelineReady(chat)) {
    auto stored = store_->ReceiptsFor(chat, storage::StringList(ids.begin(), ids.end()));
    if (!stored.ok()) return Errorf("квитанции: свои по названным сообщениям: %w", stored.error());
    for (const auto& r : *stored) {
      if (r.Reader == did_) out.insert(r.MessageID);
    }
    return out;
  }
  auto rows = Receipts(chat);
  if (!rows.ok()) return Errorf("квитанции: свои по журналу: %w", rows.error());
  for (const auto& r : *rows) {
    if (r.SenderDID == did_) out.insert(r.MessageID);
  }
  return out;
}

Error Node::SendReceipts(const std::string& chat, const std::vector<std::string>& messageIDs) {
  {
    storeCfg cfg(store_);
    VOX_RETURN_IF_ERROR(receiptsAllowedBy(chatFeaturesFrom(cfg, chat), chat));
  }
  // Only an explicit false refuses; an unset choice sends. This stands before the empty-list
  // return, so a call without usable ids is refused too.
  if (auto [share, set] = AccountSettingBool("shareReadReceipts"); set && !share) {
    return ErrReceiptsNotShared;
  }
  std::vector<std::string> ids;
  for (const auto& id : messageIDs) {
    if (!id.empty()) ids.push_back(id);
  }
  if (ids.empty()) return {};
  VOX_ASSIGN_OR_RETURN(auto done, ownReceipted(chat, ids));
  json::Value rids = json::Value::MakeArray();
  int kept = 0;
  for (const auto& id : ids) {
    // done is not updated in this loop, so a repeated new id stays repeated: m2, m1, m2 with m1
    // receipted publishes m2, m2.
    if (done.count(id) > 0) continue;
    rids.Append(id);
    ++kept;
  }
  if (kept == 0) {
    log::Debug("квитанции: все названные сообщения уже подтверждены этим узлом",
               {{"чат", chat}, {"сообщений", static_cast<int64_t>(ids.size())}});
    return {};
  }
  const int64_t now = exec_->wallNowMicros();
  json::Value f = json::Value::MakeObject();
  f.Set("rids", std::move(rids));
  // Divided as a double to keep the fraction: 1'500'000 becomes 1.5, where integer division would
  // give 1.
  f.Set("rat", static_cast<double>(now) / 1'000'000);
  return publishAt(chat, "RR", f, 0).error();
}

}  // namespace vox::engine
