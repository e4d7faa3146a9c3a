#include "engine/fill/filler.h"

#include <algorithm>
#include <unordered_set>

#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/core/node.h"
#include "engine/pipeline/event_types.h"
#include "engine/timeline/rows.h"

namespace vox::engine {

namespace {

using steadyClock = std::chrono::steady_clock;

// The envelope could not be opened for want of a key: the chat-key request
// names it.
bool isBlindFailure(const Error& err) {
  return Is(err, ErrNoEpoch) || Is(err, protocol::ErrNotDecrypted);
}

bool isTimelineType(const std::string& type) {
  static const std::unordered_set<std::string> types(timelineTypes().begin(),
                                                      timelineTypes().end());
  return types.count(type) > 0;
}

}  // namespace

std::string reactionTargetsKey(const std::string& chat) { return "timeline.targets." + chat; }

class timelineFiller::worker final : public Worker {
 public:
  explicit worker(timelineFiller& f) : f_(f) {}
  void Run(const Context& ctx) override { f_.run(ctx); }
  void Stop() override { f_.fill_.waker().stop(); }

 private:
  timelineFiller& f_;
};

namespace {

class blindRowsWorker final : public Worker {
 public:
  explicit blindRowsWorker(timelineFiller& f) : f_(f) {}
  void Run(const Context&) override { f_.backfillBlindRows(); }

 private:
  timelineFiller& f_;
};

}  // namespace

std::unique_ptr<Worker> timelineFiller::startTimelineFill() {
  if (started_.exchange(true)) return nullptr;
  n_.executor().after(kFillStartDelay, [this] { fill_.waker().endDelay(); });
  return std::make_unique<worker>(*this);
}

std::unique_ptr<Worker> timelineFiller::blindRowsTask() {
  return std::make_unique<blindRowsWorker>(*this);
}

void timelineFiller::setSearchIndexHooks(std::function<Error(const std::string&)> build,
                                         std::function<bool(const std::string&)> missing) {
  buildSearchIndex_ = std::move(build);
  searchIndexMissing_ = std::move(missing);
}

bool timelineFiller::closing() const { return n_.context().Done(); }

void timelineFiller::run(const Context& ctx) {
  CancelRegistration onCancel = ctx.AfterCancel([this] { fill_.waker().stop(); });
  struct leave {
    timelineFill& f;
    ~leave() { f.stopped(); }
  } onExit{fill_};
  if (!fill_.waker().waitDelay() || ctx.Done()) return;
  enqueueUnfilledChats();
  fill_.markScanned();
  while (true) {
    std::optional<std::string> chat = fill_.pop();
    if (!chat) {
      if (!fill_.waker().waitPoke()) return;
      continue;
    }
    if (ctx.Done()) return;
    if (auto err = fillTimeline(*chat); !err.ok()) {
      log::Error("заполнение проекции ленты не удалось", {{"chat", *chat}, {"err", err}});
    }
    if (auto err = fillReactionTargets(*chat); !err.ok()) {
      log::Error("дозапись целей реакций не удалась", {{"chat", *chat}, {"err", err}});
    }
    if (buildSearchIndex_) {
      if (auto err = buildSearchIndex_(*chat); !err.ok()) {
        log::Error("сборка указателя слов не удалась", {{"chat", *chat}, {"err", err}});
      }
    }
    fill_.finished();
  }
}

void timelineFiller::enqueueUnfilledChats() {
  auto chats = n_.store()->ListChats();
  if (!chats.ok()) {
    log::Error("список чатов для заполнения ленты", {{"err", chats.error()}});
    return;
  }
  std::vector<storage::Chat> need;
  for (const auto& c : *chats) {
    if (!n_.timelineReady(c.ID) || !reactionTargetsDone(c.ID) ||
        (searchIndexMissing_ && searchIndexMissing_(c.ID))) {
      need.push_back(c);
    }
  }
  std::stable_sort(need.begin(), need.end(),
                   [](const storage::Chat& a, const storage::Chat& b) { return a.ReadAt > b.ReadAt; });
  if (need.empty()) {
    log::Info("заполнение проекции: очередь при подъёме пуста", {{"чатов всего", chats->size()}});
    return;
  }
  std::vector<std::string> order;
  for (const auto& c : need) order.push_back(c.ID);
  log::Info("заполнение проекции: очередь при подъёме",
            {{"чатов", order.size()}, {"из", chats->size()}, {"порядок", order}});
  for (const auto& id : order) fill_.push(id, false);
}

std::optional<fillMark> timelineFiller::fillState(const std::string& chat) {
  storage::Store& st = *n_.store();
  auto envelopes = st.CountRawEnvelopes(chat);
  if (!envelopes.ok()) return std::nullopt;
  fillMark m{*envelopes, 0};
  for (const char* stream : {"meta", "content"}) {
    auto keys = st.ListChatKeys(chat, stream);
    if (!keys.ok()) return std::nullopt;
    m.epochs += static_cast<int64_t>(keys->size());
  }
  return m;
}

namespace {

// The events of one fill waiting to be written.
class fillBatch {
 public:
  fillBatch(Node& n, storage::BatchWriter* bw) : n_(n), bw_(bw) { events_.reserve(batchSizer::kMax); }
  size_t size() const { return events_.size(); }
  void add(Event ev) { events_.push_back(std::move(ev)); }

  // One transaction when the store runs batches, else row by row; emptied
  // either way, the first failure answered.
  Error write() {
    if (events_.empty()) return {};
    Error err;
    if (bw_ != nullptr) {
      const auto began = steadyClock::now();
      err = bw_->RunBatch([this](storage::Store& tx) -> Error {
        for (const auto& ev : events_) VOX_RETURN_IF_ERROR(n_.putIndexedRow(tx, ev));
        return {};
      });
      n_.engine().batch().observe(static_cast<int64_t>(events_.size()), steadyClock::now() - began);
    } else {
      for (const auto& ev : events_) {
        err = n_.putIndexedRow(*n_.store(), ev);
        if (!err.ok()) break;
      }
    }
    events_.clear();
    return err;
  }

 private:
  Node& n_;
  storage::BatchWriter* bw_;
  std::vector<Event> events_;
};

}  // namespace

Error timelineFiller::fillTimeline(const std::string& chat) {
  if (n_.timelineReady(chat)) return {};
  {
    auto state = fillState(chat);
    auto mark = fill_.incompleteMark(chat);
    // Nothing new can have become readable.
    if (state && mark && *state == *mark) return {};
  }
  auto held = n_.engine().lock(chat);
  if (n_.timelineReady(chat)) return {};
  storage::Store& st = *n_.store();
  auto counted = st.CountRawEnvelopes(chat);
  if (!counted.ok()) return Errorf("заполнение ленты: конверты %s: %w", chat, counted.error());
  const int64_t total = *counted;
  log::Info("заполнение проекции: начало", {{"chat", chat}, {"конвертов", total}});
  const auto began = steadyClock::now();

  // Key questions are answered once per fill.
  std::shared_ptr<KeySource> nodeKeys(std::shared_ptr<KeySource>(), &n_.keys());
  auto dec = NewStoreDecoder(NewPassKeys(nodeKeys));
  fillBatch batch(n_, storage::DirectBatchWriter(&st));
  fill_.setBusy(chat);
  fill_.noteProgress(0, total);
  struct unbusy {
    timelineFill& f;
    ~unbusy() { f.setBusy(""); }
  } onExit{fill_};
  const std::vector<ViewScope> timelineScope{{"timeline", chat, ""}};

  int64_t passed = 0, decoded = 0, applied = 0, named = 0, notNamed = 0, checkedAt = 0;
  std::vector<std::string> unread;
  fillCauses causes;
  std::string cursor;
  for (bool more = true; more;) {
    auto page = st.ListRawEnvelopesBefore(chat, cursor, kFillPage);
    if (!page.ok()) return Errorf("заполнение ленты: страница журнала %s: %w", chat, page.error());
    if (!page->Found) {
      log::Warn("заполнение: граница страницы исчезла из журнала", {{"chat", chat}, {"граница", cursor}});
      break;
    }
    if (page->Envelopes.empty()) break;
    more = page->Envelopes.size() >= static_cast<size_t>(kFillPage);
    for (const auto& raw : page->Envelopes) {
      if (closing()) {
        log::Info("заполнение проекции прервано: узел уходит",
                  {{"chat", chat}, {"пройдено", passed}, {"из", total}, {"разобрано", applied}});
        return {};
      }
      cursor = raw.EnvelopeID;
      if (decoded > 0 && decoded % kAwaitedCheckEvery == 0 && decoded != checkedAt) {
        checkedAt = decoded;
        if (fill_.frontIsAwaited(chat)) {
          VOX_RETURN_IF_ERROR(batch.write());
          log::Info("заполнение уступило место открытому чату",
                    {{"chat", chat}, {"разобрано", passed + 1}, {"из", total}});
          fill_.noteProgress(passed, total);
          n_.notifyScoped(timelineScope);
          fill_.push(chat, false);
          return {};
        }
      }
      ++passed;
      if (auto pos = st.TimelinePosOf(chat, raw.EnvelopeID); pos.ok() && pos->has_value()) continue;
      auto ev = dec->Decode(raw);
      ++decoded;
      if (!ev.ok()) {
        unread.push_back(raw.EnvelopeID);
        noteFailure(causes, ev.error().text());
        if (causes.sample.empty()) causes.sample = raw.EnvelopeID;
        if (isBlindFailure(ev.error())) {
          fill_.noteBlind(chat, raw.EnvelopeID, raw.TS);
          ++named;
        } else {
          ++notNamed;
        }
        continue;
      }
      if (!isTimelineType(ev->Type)) continue;
      batch.add(std::move(ev).value());
      ++applied;
      if (batch.size() >= static_cast<size_t>(std::max(1, n_.engine().batch().next()))) {
        VOX_RETURN_IF_ERROR(batch.write());
        fill_.noteProgress(passed, total);
        n_.notifyScoped(timelineScope);
      }
    }
  }
  VOX_RETURN_IF_ERROR(batch.write());
  fill_.noteFilled(chat, applied);
  fill_.noteCauses(chat, causes);
  const auto took = steadyClock::now() - began;

  if (unread.empty()) {
    fill_.clearIncomplete(chat);
    VOX_RETURN_IF_ERROR(n_.markTimelineReady(chat));
    log::Info("проекция ленты заполнена", {{"chat", chat}, {"событий", applied}, {"за", took}});
    n_.notifyScoped({{"timeline", chat, ""}, {"reactions", chat, ""}, {"receipts", chat, ""}});
    n_.ports().timeline->pushChatState(chat);
    return {};
  }
  log::Info("проекция ленты заполнена НЕ ПОЛНОСТЬЮ: часть событий не читается",
            {{"chat", chat},
             {"событий", applied},
             {"не прочитано", unread.size()},
             {"названо поимённо", named},
             {"не названо", notNamed},
             {"причины", failureSummary(causes)},
             {"образец", causes.sample},
             {"за", took}});
  if (auto state = fillState(chat)) fill_.markIncomplete(chat, *state, std::move(unread));
  n_.ports().timeline->pushChatState(chat);
  Node* n = &n_;
  n_.goTask([n, chat] {
    auto asked = n->ports().membership->askChatKey(chat);
    if (!asked.ok()) {
      log::Info("вопрос о ключе после заполнения не задан", {{"чат", chat}, {"причина", asked.error()}});
    }
  });
  return {};
}

// ---- Reaction targets ----

bool timelineFiller::reactionTargetsDone(const std::string& chat) {
  {
    std::shared_lock lk(tlTargetsMu_);
    if (tlTargets_.count(chat) > 0) return true;
  }
  auto v = n_.store()->GetConfig(reactionTargetsKey(chat));
  if (!v.ok() || !v->has_value() || **v != "1") return false;
  rememberReactionTargets(chat);
  return true;
}

void timelineFiller::rememberReactionTargets(const std::string& chat) {
  std::unique_lock lk(tlTargetsMu_);
  tlTargets_.insert(chat);
}

Error timelineFiller::markReactionTargets(const std::string& chat) {
  VOX_RETURN_IF_ERROR(n_.store()->SetConfig(reactionTargetsKey(chat), "1"));
  rememberReactionTargets(chat);
  return {};
}

Error timelineFiller::fillReactionTargets(const std::string& chat) {
  if (reactionTargetsDone(chat)) return {};
  auto held = n_.engine().lock(chat);
  if (reactionTargetsDone(chat)) return {};
  const auto began = steadyClock::now();
  storage::Store& st = *n_.store();
  storage::TimelineSelect sel;
  sel.Kind = "types";
  sel.Keys = {"RC", "RX"};  // the store reads a types selection from its keys
  auto rows = st.TimelineRowsNoPayload(chat, sel);
  if (!rows.ok()) return Errorf("узел: строки реакций %s: %w", chat, rows.error());
  std::map<std::string, storage::TimelineEvent> bare;
  storage::StringList ids;
  for (auto& r : *rows) {
    if (!r.Target.empty()) continue;
    ids.push_back(r.EventID);
    bare.emplace(r.EventID, std::move(r));
  }
  if (ids.empty()) return markReactionTargets(chat);
  auto payloads = st.TimelinePayloads(chat, ids);
  if (!payloads.ok()) return Errorf("узел: грузы строк реакций %s: %w", chat, payloads.error());
  int64_t written = 0, unreadable = 0;
  for (const auto& id : ids) {
    auto p = payloads->find(id);
    if (p == payloads->end()) {
      ++unreadable;
      continue;
    }
    storage::TimelineEvent row = bare[id];
    row.Payload = p->second;
    auto ev = eventOfRow(row);
    if (!ev.ok()) {
      ++unreadable;
      continue;
    }
    auto derived = timelineRowOf(*ev);
    if (!derived.ok()) {
      ++unreadable;
      continue;
    }
    if (derived->Target.empty()) continue;
    if (auto err = st.TimelineSetTarget(chat, id, derived->Target); !err.ok()) {
      return Errorf("узел: цель строки реакции %s: %w", id, err);
    }
    ++written;
  }
  log::Info("цели реакций дописаны", {{"chat", chat},
                                      {"строк", rows->size()},
                                      {"дописано", written},
                                      {"непрочитанных", unreadable},
                                      {"за", steadyClock::now() - began}});
  return markReactionTargets(chat);
}

// ---- The one-time blind-row pass ----

void timelineFiller::backfillBlindRows() {
  storage::Store& st = *n_.store();
  const std::string key(kBlindBackfillKey);
  auto done = st.GetConfig(key);
  if (!done.ok()) {
    log::Warn("перенос слепых строк: отметка не прочитана", {{"причина", done.error()}});
    return;
  }
  if (done->value_or("") == "1") return;
  auto chats = st.ListChats();
  if (!chats.ok()) {
    log::Warn("перенос слепых строк: чаты не прочитаны", {{"причина", chats.error()}});
    return;
  }
  int64_t marked = 0, read = 0;
  for (const auto& c : *chats) {
    if (closing()) return;
    auto rows = st.TimelineTail(c.ID, 0);
    if (!rows.ok()) {
      log::Warn("перенос слепых строк: лента не прочитана", {{"чат", c.ID}, {"причина", rows.error()}});
      return;
    }
    for (auto& row : *rows) {
      ++read;
      if (row.Blind || row.Payload.empty()) continue;
      auto ev = eventOfRow(row);
      if (!ev.ok() || !ev->ContentBlind) continue;
      row.Blind = true;
      if (auto err = st.PutTimelineEvent(row); !err.ok()) {
        log::Warn("перенос слепых строк: строка не помечена",
                  {{"чат", c.ID}, {"событие", row.EventID}, {"причина", err}});
        return;
      }
      ++marked;
    }
  }
  if (auto err = st.SetConfig(key, "1"); !err.ok()) {
    log::Warn("перенос слепых строк: отметка не записана", {{"причина", err}});
    return;
  }
  if (marked > 0) {
    log::Info("перенос слепых строк: помечены строки прежних сборок",
              {{"строк", marked}, {"прочитано", read}, {"чатов", chats->size()}});
  }
}

}  // namespace vox::engine
