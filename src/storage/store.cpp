/*
 * Compares sealed envelopes and gives EventLog its fallback reads for stores without indexes of
 * their own. Those reads load the chat's whole log through ListRawEnvelopes and filter it in
 * memory, so their result order rests on that list being oldest first. A failure of that list is
 * passed on as it is.
 */
#include "storage/store.h"

#include <algorithm>

#include "protocol/envelope.h"

namespace vox::storage {

bool SameSealedEnvelope(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Judged on what the envelope reader takes from each text, by its own
  // rule for keys: a part only this comparison missed (written in another
  // case) would make another envelope pass for this one.
  auto x = protocol::UnmarshalEnvelope(a);
  auto y = protocol::UnmarshalEnvelope(b);
  if (!x.ok() || !y.ok()) return false;
  return x->ID == y->ID && x->C == y->C && x->TS == y->TS && x->E == y->E && x->P == y->P &&
         x->B == y->B && x->PM == y->PM && x->PC == y->PC;
}

Result<std::vector<RawEnvelope>> EventLog::NewestOwnEnvelopes(const std::string& chatID,
                                                              int limit) {
  auto list = ListRawEnvelopes(chatID);
  if (!list.ok()) return list.error();
  std::vector<RawEnvelope> own;
  // Walks back from the newest row so that the limit drops the oldest: for own rows a, b, c and
  // limit 2 it takes c, b, and the reverse below gives b, c.
  for (auto it = list->rbegin(); it != list->rend() && std::ssize(own) < limit; ++it) {
    if (it->Origin != "recv") own.push_back(std::move(*it));
  }
  std::reverse(own.begin(), own.end());
  return own;
}

namespace {

bool readHistory(const RawEnvelope& e) { return !e.EventType.empty(); }

}  // namespace

Result<std::vector<HistoryDay>> EventLog::HistoryDays(const std::string&) {
  return kErrNoHistoryDays;
}

// Succeeds without keeping anything, as HistoryDays above lists no day to keep it for.
Error EventLog::KeepHistoryDaySummary(const std::string&, int64_t, int64_t, const std::string&) {
  return {};
}

Result<std::vector<RawEnvelope>> EventLog::HistoryOfDay(const std::string& chatID, int64_t day,
                                                        bool texts) {
  auto list = ListRawEnvelopes(chatID);
  if (!list.ok()) return list.error();
  std::vector<RawEnvelope> out;
  for (auto& e : *list) {
    if (!readHistory(e) || HistoryDayOf(e.TS) != day) continue;
    if (!texts) e.JSON.clear();
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<RawEnvelope>> EventLog::HistoryFrom(const std::string& chatID, int64_t fromTS,
                                                       int limit) {
  auto list = ListRawEnvelopes(chatID);
  if (!list.ok()) return list.error();
  std::vector<RawEnvelope> out;
  for (auto& e : *list) {
    // Tested before the append, so a limit of 0 gives an empty list.
    if (std::ssize(out) >= limit) break;
    if (readHistory(e) && e.TS >= fromTS) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vox::storage
