/*
 * Stores a per-chat retention rule as short config text and turns it into a cut time, below which
 * old chat data is erased or refused. Both removal paths go through horizonMS, which reads the
 * rule from the store again on each call, so a changed rule takes effect without any cache to
 * reset. Sweeps erase under the chat's engine lock, then record the cut with the timeline edges
 * and send notices; the intake filter only answers yes or no. A cut of 0 or less means that
 * nothing is removed. Cuts are in milliseconds while envelope times are in microseconds, hence the
 * factor of 1000 wherever the two meet.
 */
#include "engine/fill/retention.h"

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "engine/core/node.h"
#include "engine/fill/edges.h"
#include "engine/pipeline/settings.h"
#include "storage/store.h"

namespace vox::engine {

const Error ErrRetentionNegative = Error::New("узел: срок хранения отрицательный");

std::string retentionKey(const std::string& chat) { return "chat:retention:" + chat; }

std::string encodeRetention(bool forever, int days, int horizon) {
  std::string out;
  // Forever takes precedence over days, so a floor given along with it is lost: (true, 30, 10)
  // becomes "forever;horizon:10".
  if (forever) {
    out = "forever";
  } else if (days > 0) {
    out = "days:" + std::to_string(days);
  }
  if (horizon > 0) {
    if (!out.empty()) out += ";";
    out += "horizon:" + std::to_string(horizon);
  }
  return out;
}

namespace {

// A decimal integer with an optional sign, above 0.
std::optional<int> positive(std::string_view s) {
  // std::from_chars takes a minus sign but no plus, so "+12" parses only once the plus is removed.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing characters: "5 " parses as 5 but stops before the space. A
  // number too large for int, such as 99999999999, comes back as an error in ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

retentionRule decodeRetention(const std::string& text) {
  retentionRule r;
  std::string_view rest = text;
  while (true) {
    const size_t semi = rest.find(';');
    // When no ";" is left, semi is npos and substr yields the whole remainder, so the last piece
    // is handled before the loop ends.
    std::string_view piece = rest.substr(0, semi);
    if (piece == "forever") {
      r.forever = true;
    } else if (piece.starts_with("days:")) {
      if (auto v = positive(piece.substr(5))) r.days = *v;
    } else if (piece.starts_with("horizon:")) {
      if (auto v = positive(piece.substr(8))) r.horizon = *v;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return r;
}

int64_t horizonMSOf(bool forever, int days, int horizon, int64_t nowMS) {
  if (forever || horizon < 1) return 0;
  // Taking the larger value keeps the cut from reaching into the floor: days 30 with horizon 10
  // cuts 30 days back. A span longer than the time since 1970 gives a negative result, which
  // callers treat like 0.
  return nowMS - static_cast<int64_t>(std::max(days, horizon)) * kDayMS;
}

// Both checks come before the write, so a refused call changes no config and sends no notice. This
// only stores the rule; erasing what it now excludes is a separate call, SweepChatRetentionSoon.
Error retentionBook::SetChatRetention(const std::string& chat, bool forever, int days, int horizon) {
  if (chat.empty()) return NamedError(ErrChatNotNamed, "узел: срок хранения без чата");
  if (days < 0) {
    return NamedError(ErrRetentionNegative, "узел: срок хранения в днях не бывает отрицательным: %d", days);
  }
  if (auto err = n_.store()->SetConfig(retentionKey(chat), encodeRetention(forever, days, horizon));
      !err.ok()) {
    return Errorf("узел: срок хранения %s: %w", chat, err);
  }
  n_.notifyOwn({{"space", "", ""}});
  n_.notifyScoped({{"chats", "", ""}});
  return {};
}

retentionRule retentionBook::ChatRetention(const std::string& chat) {
  if (chat.empty()) return {};
  auto v = n_.store()->GetConfig(retentionKey(chat));
  // A failed read counts as no rule, so a store error leads to keeping data and not to erasing it.
  if (!v.ok() || !v->has_value()) return {};
  return decodeRetention(**v);
}

int64_t retentionBook::nowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             n_.executor().wallNow().time_since_epoch())
      .count();
}

int64_t retentionBook::horizonMS(const std::string& chat) {
  retentionRule r = ChatRetention(chat);
  return horizonMSOf(r.forever, r.days, r.horizon, nowMS());
}

std::pair<storage::Erased, Error> retentionBook::SweepChatRetention(const std::string& chat) {
  storage::Erased erased;
  // The cut is fixed before waiting for the lock, and the same value is used for the erase and for
  // the edge note, so the two agree however long the wait is.
  const int64_t h = horizonMS(chat);
  if (h <= 0) return {erased, {}};
  Error err;
  {
    // A fill holding the lock writes rows of envelopes it read before; the
    // erase waits for it, so that nothing it writes stays below the cut.
    auto held = n_.engine().lock(chat);
    err = n_.store()->EraseChatBefore(chat, h * 1000, erased);
  }
  // On an error the edge is not noted and no notice goes out, even if some counts are filled.
  if (!err.ok()) return {erased, err};
  if (erased.Empty()) return {erased, {}};
  edges_.noteRetentionErased(chat, h);
  log::Info("срок хранения: стёрто старое", {{"chat", chat},
                                              {"событий", erased.Events},
                                              {"строк", erased.Rows},
                                              {"файлов", erased.Files},
                                              {"кусков", erased.Chunks},
                                              {"байт", erased.Bytes}});
  n_.notifyOwn({{"timeline", chat, ""}, {"files", chat, ""}, {"space", "", ""}});
  n_.notifyScoped({{"chats", "", ""}});
  return {erased, {}};
}

Result<storage::Erased> retentionBook::SweepAllRetention() {
  auto chats = n_.store()->ListChats();
  if (!chats.ok()) return chats.error();
  storage::Erased total;
  for (const auto& c : *chats) {
    if (horizonMS(c.ID) <= 0) continue;
    auto [e, err] = SweepChatRetention(c.ID);
    // Counts are added before the error is looked at, since a failed sweep can still have erased
    // something. One chat's failure is logged and the loop goes on; only a failed chat listing
    // makes the whole result an error.
    total.Events += e.Events;
    total.Rows += e.Rows;
    total.Files += e.Files;
    total.Chunks += e.Chunks;
    total.Bytes += e.Bytes;
    if (!err.ok()) log::Error("срок хранения: чат не убран", {{"chat", c.ID}, {"err", err}});
  }
  return total;
}

void retentionBook::SweepChatRetentionSoon(const std::string& chat) {
  if (horizonMS(chat) <= 0) return;
  // Run as a task because the sweep may wait for a fill that holds the chat's lock, and the caller
  // should not wait with it.
  n_.goTask([this, chat] {
    if (auto [e, err] = SweepChatRetention(chat); !err.ok()) {
      log::Warn("срок хранения: уборка после правки правила", {{"chat", chat}, {"err", err}});
    }
  });
}

void retentionBook::hourlyPass() {
  // Returning here also ends the chain, because the next pass is scheduled only at the bottom of
  // this method. A failed pass still reaches that point and is tried again an hour later.
  if (n_.context().Done()) return;
  if (auto r = SweepAllRetention(); !r.ok()) {
    log::Warn("срок хранения: проход не сделан", {{"err", r.error()}});
  }
  // Timed from the end of the pass; the node's close drops the timer. The
  // pass itself runs as a node task, since an erase may wait for a long
  // fill of its chat and must not hold a timer thread meanwhile.
  n_.executor().after(kRetentionSweepPeriod, [this] { n_.goTask([this] { hourlyPass(); }); });
}

namespace {

class retentionWorker final : public Worker {
 public:
  explicit retentionWorker(std::function<void()> first) : first_(std::move(first)) {}
  void Run(const Context&) override { first_(); }

 private:
  std::function<void()> first_;
};

}  // namespace

std::unique_ptr<Worker> retentionBook::retentionLoop() {
  // The worker's Run returns after the first pass; later passes come from the timer that
  // hourlyPass sets.
  return std::make_unique<retentionWorker>([this] { hourlyPass(); });
}

bool retentionBook::dropsOlderThanHorizon(const storage::RawEnvelope& raw) {
  // The tests on the envelope itself come first, so that the store is read for the rule only when
  // the envelope could be dropped.
  if (raw.Origin != "recv" || raw.TS <= 0) return false;
  if (storage::RetentionKeeps(raw.EventType)) return false;
  const int64_t h = horizonMS(raw.ChatID);
  // An envelope exactly at the cut is kept.
  if (h <= 0 || raw.TS >= h * 1000) return false;
  log::Info("срок хранения: приём не взял старше границы", {{"chat", raw.ChatID},
                                                            {"тип", raw.EventType},
                                                            {"id", raw.EnvelopeID},
                                                            {"возраст_мс", h - raw.TS / 1000}});
  return true;
}

}  // namespace vox::engine
