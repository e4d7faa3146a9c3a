/*
 * Turns a chat's journal envelopes into timeline rows, then completes rows stored without a
 * reaction target or blind flag. The worker pops chat ids from fill_ and runs the timeline fill,
 * the reaction-target pass and the optional index build for each, in that order. Within a fill,
 * envelopes enter fillPass through take, rows leave in batches through write, and finishFill
 * records the chat as ready or incomplete. An incomplete chat keeps a mark, a frontier and its
 * unread ids in fill_, so a later call can go through refillIncomplete instead of walking the
 * whole log. The blind-row pass bypasses this queue and keeps its own position in the store's
 * config.
 */
#include "engine/fill/filler.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/json.h"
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
  // Built on the first call and reused. Both timelineTypes() calls must refer to the same
  // container, or the iterator pair would not form a range.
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
  // Ends the waits in run, but does not interrupt a chat being filled; the fill notices shutdown
  // through closing().
  void Stop() override { f_.fill_.waker().stop(); }

 private:
  timelineFiller& f_;
};

namespace {

class blindRowsWorker final : public Worker {
 public:
  explicit blindRowsWorker(timelineFiller& f) : f_(f) {}
  // The context is ignored because the pass polls closing() before each page.
  void Run(const Context&) override { f_.backfillBlindRows(); }

 private:
  timelineFiller& f_;
};

}  // namespace

std::unique_ptr<Worker> timelineFiller::startTimelineFill() {
  // exchange hands the worker to the first caller alone; a later call gets null and schedules no
  // second timer.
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
  // Cancellation has to stop the waker, since run may be blocked in waitDelay or waitPoke and
  // would not look at ctx there.
  CancelRegistration onCancel = ctx.AfterCancel([this] { fill_.waker().stop(); });
  // Reports the worker as stopped on every way out of run, including a return during the start
  // delay.
  struct leave {
    timelineFill& f;
    ~leave() { f.stopped(); }
  } onExit{fill_};
  if (!fill_.waker().waitDelay() || ctx.Done()) return;
  enqueueUnfilledChats();
  // Reached even when listing the chats failed or found nothing, so whoever waits on the record is
  // not held up by an empty scan.
  fill_.markScanned();
  while (true) {
    std::optional<std::string> chat = fill_.pop();
    if (!chat) {
      // A poke carries no chat id, so the loop goes back to pop; a false answer means the waker
      // was stopped.
      if (!fill_.waker().waitPoke()) return;
      continue;
    }
    if (ctx.Done()) return;
    // An ok result does not mean the chat is ready: a fill that yielded, was interrupted or ended
    // incomplete also answers ok. The two later steps run whatever this one returned, and a failed
    // step is logged without requeueing the chat.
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
    // Any one of the three missing pieces queues the chat. Steps already done return early in the
    // worker, so queueing for one does not repeat the others.
    if (!n_.timelineReady(c.ID) || !reactionTargetsDone(c.ID) ||
        (searchIndexMissing_ && searchIndexMissing_(c.ID))) {
      need.push_back(c);
    }
  }
  // Greatest ReadAt first, with ties left in the store's order: values 30, 10, 30 for chats a, b,
  // c give a, c, b.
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

// A cheap fingerprint of what could make more envelopes readable. With 40 envelopes, 3 meta keys
// and 2 content keys it is {40, 5}. A failed count gives no value rather than a partial one, which
// could compare equal to an old mark by accident.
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

// The events of one fill waiting to be written.
class fillBatch {
 public:
  // bw may be null, which selects the row-by-row path in write.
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
      // The timing feeds the sizer whose next() decides when fillTimeline flushes again, so batch
      // size follows how long the store really takes.
      n_.engine().batch().observe(static_cast<int64_t>(events_.size()), steadyClock::now() - began);
    } else {
      for (const auto& ev : events_) {
        // Without a transaction, rows written before a failure stay in the store. A later fill
        // finds them through TimelinePosOf and skips them.
        err = n_.putIndexedRow(*n_.store(), ev);
        if (!err.ok()) break;
      }
    }
    // Dropping the events after a failure loses nothing lasting: their envelopes still have no
    // rows, so a later fill decodes them again.
    events_.clear();
    return err;
  }

 private:
  Node& n_;
  storage::BatchWriter* bw_;
  std::vector<Event> events_;
};

// One pass of a fill over envelopes of a chat: skips those whose rows are
// visible already, decodes the rest with the fill's own decoder (key
// questions answered once per pass), batches the timeline events and
// notes what did not decode.
struct timelineFiller::fillPass {
  // Members are initialised in declaration order, so st has to stay declared before batch, which
  // takes its address.
  fillPass(Node& n, timelineFill& f, const std::string& c)
      : node(n),
        fill(f),
        chat(c),
        st(*n.store()),
        dec(NewStoreDecoder(NewPassKeys(BorrowedKeys(n.keys())))),
        batch(n, storage::DirectBatchWriter(&st)) {}

  // Sorts one envelope into one outcome: already visible, unread, left without a row, or queued in
  // the batch. Callers walking the log must pass envelopes newest first, because passedTS simply
  // takes the latest one's time and write reports it as the lower edge.
  void take(const storage::RawEnvelope& raw) {
    ++passed;
    passedTS = raw.TS;
    // If the lookup itself fails, the envelope is treated as not visible and decoded.
    if (auto pos = st.TimelinePosOf(chat, raw.EnvelopeID); pos.ok() && pos->has_value()) return;
    auto ev = dec->Decode(raw);
    ++decoded;
    ++cost.decoded;
    if (!ev.ok()) {
      // Every decode failure lands here, whatever its cause, and a single entry is enough to keep
      // the chat from being marked ready.
      unread.push_back(raw.EnvelopeID);
      noteFailure(causes, ev.error().text());
      // Keeps the first failure, which in a newest-first walk is the newest unread envelope.
      if (causes.sample.empty()) causes.sample = raw.EnvelopeID;
      if (isBlindFailure(ev.error())) {
        fill.noteBlind(chat, raw.EnvelopeID, raw.TS);
        ++named;
      } else {
        ++notNamed;
      }
      return;
    }
    // One the log holds unread is judged as the pipeline would have at
    // intake had it opened then (a blocked author's), before it is shown.
    auto refused = node.engine().refusedOnFirstRead(raw, *ev);
    if (!refused.ok()) {
      log::Warn("заполнение: конверт не проверен фильтром входа",
                {{"chat", chat}, {"id", raw.EnvelopeID}, {"err", refused.error()}});
      return;
    }
    // Refused events and types outside the timeline are not unread, so they do not hold the chat
    // back. They leave no row either, so a later full walk decodes them again.
    if (*refused) return;
    if (!isTimelineType(ev->Type)) return;
    batch.add(std::move(ev).value());
    ++applied;
  }
  // Writes the batch; then the rows are whole from the newest envelope
  // down to the oldest passed.
  Error write(bool reach) {
    VOX_RETURN_IF_ERROR(batch.write());
    // Noted after the batch is stored, since the reach promises that the rows exist. With nothing
    // passed, passedTS is still its maximum and says nothing about the log.
    if (reach && passed > 0) fill.noteReach(chat, passedTS);
    return {};
  }

  Node& node;
  timelineFill& fill;
  // A reference: the caller's string must outlive the pass.
  const std::string& chat;
  storage::Store& st;
  std::shared_ptr<Decoder> dec;
  fillBatch batch;
  int64_t passed = 0, decoded = 0, applied = 0, named = 0, notNamed = 0;
  int64_t passedTS = std::numeric_limits<int64_t>::max();
  std::vector<std::string> unread;
  fillCauses causes;
  fillCost cost;
};

Error timelineFiller::fillTimeline(const std::string& chat) {
  // A cheap check without the lock; it is repeated once the lock is held, because the chat may
  // become ready while this call waits.
  if (n_.timelineReady(chat)) return {};
  {
    auto state = fillState(chat);
    auto mark = fill_.incompleteMark(chat);
    // Nothing new can have become readable.
    if (state && mark && *state == *mark) return {};
    auto front = fill_.frontierOf(chat);
    auto unread = fill_.unreadAfterFill(chat);
    // The short path needs all of the last fill's notes. If one is missing, or unreadPartial is
    // set, the whole log is walked. It must be chosen before the lock below is taken:
    // refillIncomplete locks the chat itself, and a std::mutex cannot be taken twice by one
    // thread.
    if (state && mark && front && unread && !fill_.unreadPartial(chat)) {
      return refillIncomplete(chat, *mark, *front, std::move(*unread));
    }
  }
  auto held = n_.engine().lock(chat);
  if (n_.timelineReady(chat)) return {};
  storage::Store& st = *n_.store();
  auto counted = st.CountRawEnvelopes(chat);
  if (!counted.ok()) return Errorf("заполнение ленты: конверты %s: %w", chat, counted.error());
  const int64_t total = *counted;
  log::Info("заполнение проекции: начало", {{"chat", chat}, {"конвертов", total}});
  const auto began = steadyClock::now();

  fillPass p(n_, fill_, chat);
  fill_.setBusy(chat);
  fill_.noteProgress(0, total);
  // Clears the busy chat on every return, the error returns included.
  struct unbusy {
    timelineFill& f;
    ~unbusy() { f.setBusy(""); }
  } onExit{fill_};
  const std::vector<ViewScope> timelineScope{{"timeline", chat, ""}};

  // Value of p.decoded at the last check. Skipped envelopes do not raise decoded, so without it a
  // run of them after the 64th decode would repeat the check for each one.
  int64_t checkedAt = 0;
  fillFrontier newest;
  std::string cursor;
  bool reachedStart = false;
  for (bool more = true; more;) {
    auto page = st.ListRawEnvelopesBefore(chat, cursor, kFillPage);
    if (!page.ok()) return Errorf("заполнение ленты: страница журнала %s: %w", chat, page.error());
    ++p.cost.pages;
    if (!page->Found) {
      log::Warn("заполнение: граница страницы исчезла из журнала", {{"chat", chat}, {"граница", cursor}});
      break;
    }
    // Happens when the log length is a multiple of the page: 1000 envelopes come as 500, 500 and
    // an empty page, while 1100 end with a page of 100 and need no fourth read.
    if (page->Envelopes.empty()) {
      reachedStart = true;
      break;
    }
    more = page->Envelopes.size() >= static_cast<size_t>(kFillPage);
    reachedStart = !more;
    // The top of the first page becomes the frontier at which a later refill stops.
    if (newest.id.empty()) newest = {page->Envelopes.front().EnvelopeID, page->Envelopes.front().TS};
    for (const auto& raw : page->Envelopes) {
      // The unwritten batch is given up and no mark is set. The next fill starts from the newest
      // envelope again and skips the rows already stored.
      if (closing()) {
        log::Info("заполнение проекции прервано: узел уходит",
                  {{"chat", chat}, {"пройдено", p.passed}, {"из", total}, {"разобрано", p.applied}});
        return {};
      }
      cursor = raw.EnvelopeID;
      if (p.decoded > 0 && p.decoded % kAwaitedCheckEvery == 0 && p.decoded != checkedAt) {
        checkedAt = p.decoded;
        if (fill_.frontIsAwaited(chat)) {
          // The batch is written before yielding, so the chat's recent part is visible while it
          // waits.
          VOX_RETURN_IF_ERROR(p.write(true));
          log::Info("заполнение уступило место открытому чату",
                    {{"chat", chat}, {"разобрано", p.passed + 1}, {"из", total}});
          fill_.noteProgress(p.passed, total);
          n_.notifyScoped(timelineScope);
          // Pushed as not urgent, so it lands behind the awaited chat. The cursor is not kept; the
          // next fill starts at the top and gets past the stored rows by lookup alone.
          fill_.push(chat, false);
          return {};
        }
      }
      p.take(raw);
      // The floor of 1 matters both ways: 0 would flush and notify on every envelope, and a
      // negative value cast to size_t would never be reached.
      if (p.batch.size() >= static_cast<size_t>(std::max(1, n_.engine().batch().next()))) {
        VOX_RETURN_IF_ERROR(p.write(true));
        fill_.noteProgress(p.passed, total);
        n_.notifyScoped(timelineScope);
      }
    }
  }
  VOX_RETURN_IF_ERROR(p.write(true));
  // The minimum time says the rows are whole down to the very start of the journal.
  if (reachedStart) fill_.noteReach(chat, std::numeric_limits<int64_t>::min());
  return finishFill(chat, p, newest, began);
}

// Both callers hold the chat's lock here, so the state recorded belongs to the chat as it stands.
// Takes the unread list out of p, which must not be used for it afterwards.
Error timelineFiller::finishFill(const std::string& chat, fillPass& p, fillFrontier newest,
                                 steadyClock::time_point began) {
  // Counts this pass alone: a chat of 2000 that yielded after 64 rows reports 1936 when it is
  // finished.
  fill_.noteFilled(chat, p.applied);
  fill_.noteCauses(chat, p.causes);
  fill_.noteCost(chat, p.cost);
  const auto took = steadyClock::now() - began;

  if (p.unread.empty()) {
    // If marking ready then fails, the incomplete mark is already gone and the next fill walks the
    // whole log.
    fill_.clearIncomplete(chat);
    VOX_RETURN_IF_ERROR(n_.markTimelineReady(chat));
    log::Info("проекция ленты заполнена", {{"chat", chat}, {"событий", p.applied}, {"за", took}});
    n_.notifyScoped({{"timeline", chat, ""}, {"reactions", chat, ""}, {"receipts", chat, ""}});
    n_.ports().timeline->pushChatState(chat);
    return {};
  }
  log::Info("проекция ленты заполнена НЕ ПОЛНОСТЬЮ: часть событий не читается",
            {{"chat", chat},
             {"событий", p.applied},
             {"не прочитано", p.unread.size()},
             {"названо поимённо", p.named},
             {"не названо", p.notNamed},
             {"причины", failureSummary(p.causes)},
             {"образец", p.causes.sample},
             {"за", took}});
  // If a count fails, no new mark is made, because a later call would have nothing sound to
  // compare with.
  if (auto state = fillState(chat)) {
    fill_.markIncomplete(chat, *state, std::move(p.unread), std::move(newest));
  }
  n_.ports().timeline->pushChatState(chat);
  Node* n = &n_;
  // Asked in a task of its own, so the fill neither waits for the answer nor asks under the chat's
  // lock. The chat id is copied, as the reference may be gone by then.
  n_.goTask([n, chat] {
    auto asked = n->ports().membership->askChatKey(chat);
    if (!asked.ok()) {
      log::Info("вопрос о ключе после заполнения не задан", {{"чат", chat}, {"причина", asked.error()}});
    }
  });
  return {};
}

Error timelineFiller::refillIncomplete(const std::string& chat, const fillMark& was,
                                       const fillFrontier& frontier,
                                       std::vector<std::string> unread) {
  storage::Store& st = *n_.store();
  const auto began = steadyClock::now();
  fillPass p(n_, fill_, chat);
  fill_.setBusy(chat);
  struct unbusy {
    timelineFill& f;
    ~unbusy() { f.setBusy(""); }
  } onExit{fill_};
  // The chat's lock is taken page by page, so the chat's intake goes on
  // between pages; a page first makes sure the chat was neither marked
  // ready nor dropped (which clears the incomplete mark) meanwhile.
  auto lockPage = [&]() -> std::optional<std::unique_lock<std::mutex>> {
    auto held = n_.engine().lock(chat);
    // Returning nothing also releases the lock. Callers then leave with ok and record no outcome,
    // since another path has settled the chat or the node is closing.
    if (closing() || n_.timelineReady(chat) || !fill_.incompleteMark(chat)) return std::nullopt;
    return held;
  };

  // The envelopes logged above the last fill's newest one.
  fillFrontier newest = frontier;
  std::string cursor;
  for (bool more = true; more;) {
    auto held = lockPage();
    if (!held) return {};
    auto page = st.ListRawEnvelopesBefore(chat, cursor, kFillPage);
    if (!page.ok()) return Errorf("заполнение ленты: страница журнала %s: %w", chat, page.error());
    ++p.cost.pages;
    if (!page->Found || page->Envelopes.empty()) break;
    more = page->Envelopes.size() >= static_cast<size_t>(kFillPage);
    if (cursor.empty()) newest = {page->Envelopes.front().EnvelopeID, page->Envelopes.front().TS};
    for (const auto& raw : page->Envelopes) {
      // The time test covers a frontier envelope that has left the log. With the frontier at time
      // 100, envelopes at 120 and 110 are taken and one at 90 ends the walk. Others at exactly 100
      // are still looked at, and skipped if they have rows.
      if (raw.EnvelopeID == frontier.id || raw.TS < frontier.ts) {
        more = false;
        break;
      }
      cursor = raw.EnvelopeID;
      p.take(raw);
    }
    // Written while this page's lock is still held. No reach is noted, because this walk covers
    // just the top of the log.
    VOX_RETURN_IF_ERROR(p.write(false));
  }

  // What the last fill left unread can have become readable only with a
  // key stored since.
  const auto state = fillState(chat);
  // Compares key counts only, since new envelopes cannot open old ones: 5 keys then and 6 now
  // rereads the list, 5 and 5 carries it over. An unknown state also carries it over.
  if (state && state->epochs != was.epochs) {
    // 1200 ids are read as 0–499, 500–999 and 1000–1199, each group under its own hold of the
    // lock. What still fails to decode goes back into p.unread through take.
    for (size_t i = 0; i < unread.size(); i += kFillPage) {
      auto held = lockPage();
      if (!held) return {};
      for (size_t j = i; j < std::min(unread.size(), i + kFillPage); ++j) {
        auto raw = st.RawEnvelopeByID(chat, unread[j]);
        ++p.cost.byID;
        if (!raw.ok()) return Errorf("заполнение ленты: конверт %s: %w", unread[j], raw.error());
        if (raw->has_value()) p.take(**raw);  // an erased one is gone for good
      }
      VOX_RETURN_IF_ERROR(p.write(false));
    }
  } else {
    // The walk above may already have listed an old id that shares the frontier's time, so
    // duplicates are left out.
    const std::set<std::string> met(p.unread.begin(), p.unread.end());
    for (auto& id : unread) {
      if (met.count(id) == 0) p.unread.push_back(std::move(id));
    }
  }
  auto held = lockPage();
  if (!held) return {};
  return finishFill(chat, p, std::move(newest), began);
}

// ---- Reaction targets ----

bool timelineFiller::reactionTargetsDone(const std::string& chat) {
  {
    // The shared lock ends with this block: rememberReactionTargets takes the same mutex
    // exclusively and would otherwise block on it.
    std::shared_lock lk(tlTargetsMu_);
    if (tlTargets_.count(chat) > 0) return true;
  }
  auto v = n_.store()->GetConfig(reactionTargetsKey(chat));
  // A failed read counts as not done, which costs a repeated pass rather than a missed one.
  if (!v.ok() || !v->has_value() || **v != "1") return false;
  rememberReactionTargets(chat);
  return true;
}

void timelineFiller::rememberReactionTargets(const std::string& chat) {
  std::unique_lock lk(tlTargetsMu_);
  tlTargets_.insert(chat);
}

Error timelineFiller::markReactionTargets(const std::string& chat) {
  // Stored before it is remembered; if the write fails, the cache does not claim a mark the store
  // lacks.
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
  // Rows come without payloads first, so that payloads are loaded just for the rows lacking a
  // target.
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
      // Unreadable rows are counted but do not prevent the final mark; otherwise one broken
      // payload would bring the pass back at every start.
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
    // A failure returns before the mark is set. Targets written so far stay, and the next run
    // skips those rows.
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

namespace {

// Where the pass stands: the next row to look at, in chats taken in the
// order of their ids. Rows written since the upgrade carry the flag
// already, so a chat that appears behind the point needs no pass.
struct blindPassPoint {
  std::string chat;
  int64_t pos = 0;
  std::string eventID;
  bool chatDone = false;
};

std::optional<blindPassPoint> blindPassPointOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto v = json::Parse(text);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  blindPassPoint p;
  // A point lacking any of the three fields is treated as none, and the pass begins at the first
  // chat; rows already flagged are then read but not rewritten.
  if (!v->GetString("chat", &p.chat) || !v->GetInt64("pos", &p.pos) ||
      !v->GetString("event", &p.eventID)) {
    return std::nullopt;
  }
  p.chatDone = v->Get("done").AsBool().value_or(false);
  return p;
}

std::string blindPassPointText(const blindPassPoint& p) {
  auto v = json::Value::MakeObject();
  v.Set("chat", p.chat);
  v.Set("pos", p.pos);
  v.Set("event", p.eventID);
  if (p.chatDone) v.Set("done", true);
  return json::Marshal(v).value_or("");
}

}  // namespace

void timelineFiller::backfillBlindRows() {
  storage::Store& st = *n_.store();
  const std::string key(kBlindBackfillKey);
  const std::string atKey(kBlindBackfillAtKey);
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
  // A pass that an earlier start left unfinished goes on from its point.
  auto at = st.GetConfig(atKey);
  if (!at.ok()) {
    log::Warn("перенос слепых строк: место не прочитано", {{"причина", at.error()}});
    return;
  }
  std::optional<blindPassPoint> from = blindPassPointOf(at->value_or(""));
  std::vector<std::string> ids;
  ids.reserve(chats->size());
  for (const auto& c : *chats) ids.push_back(c.ID);
  // The resume test below compares ids as strings, so the chats must be taken in that same order.
  std::sort(ids.begin(), ids.end());
  int64_t marked = 0, read = 0;
  for (const auto& chat : ids) {
    // With a saved point at chat b marked done, a and b are skipped and c starts from its first
    // row; if b is not done, it goes on from the saved row.
    if (from && (chat < from->chat || (chat == from->chat && from->chatDone))) continue;
    blindPassPoint point{chat, std::numeric_limits<int64_t>::min(), "", false};
    if (from && chat == from->chat) point = *from;
    // Page by page, each under the chat's lock: a row rewritten here must
    // not land over a fresher one that the projection or a key handover
    // writes meanwhile. The page's last row is where the next begins.
    for (bool more = true; more;) {
      if (closing()) return;
      std::vector<storage::TimelineEvent> rows;
      {
        auto held = n_.engine().lock(chat);
        // Asks for one row more than a page. The 501st shows that more follow and is itself the
        // first row of the next page, so it is removed from this one and not handled twice.
        auto page = st.TimelineAround(chat, point.pos, point.eventID, 0, kBlindPassPage + 1);
        if (!page.ok()) {
          log::Warn("перенос слепых строк: лента не прочитана",
                    {{"чат", chat}, {"причина", page.error()}});
          return;
        }
        rows = std::move(*page);
        more = static_cast<int>(rows.size()) > kBlindPassPage;
        if (more) {
          point.pos = rows.back().Pos;
          point.eventID = rows.back().EventID;
          rows.pop_back();
        }
        for (auto& row : rows) {
          ++read;
          if (row.Blind || row.Payload.empty()) continue;
          auto ev = eventOfRow(row);
          if (!ev.ok() || !ev->ContentBlind) continue;
          row.Blind = true;
          if (auto err = st.PutTimelineEvent(row); !err.ok()) {
            log::Warn("перенос слепых строк: строка не помечена",
                      {{"чат", chat}, {"событие", row.EventID}, {"причина", err}});
            return;
          }
          ++marked;
        }
      }
      if (!more) break;
      // Saved after the page's rows are marked, so a stop in between repeats at most that page and
      // never passes over an unmarked row.
      if (auto err = st.SetConfig(atKey, blindPassPointText(point)); !err.ok()) {
        log::Warn("перенос слепых строк: место не записано", {{"причина", err}});
        return;
      }
    }
    // The chat done: the next start begins past it.
    point.chatDone = true;
    if (auto err = st.SetConfig(atKey, blindPassPointText(point)); !err.ok()) {
      log::Warn("перенос слепых строк: место не записано", {{"причина", err}});
      return;
    }
  }
  // The done mark goes in before the point is erased. If erasing fails, the leftover point is
  // ignored, because the next start returns at the mark; in the reverse order, a failed mark would
  // send the pass back to the first chat.
  if (auto err = st.SetConfig(key, "1"); !err.ok()) {
    log::Warn("перенос слепых строк: отметка не записана", {{"причина", err}});
    return;
  }
  if (auto err = st.SetConfig(atKey, ""); !err.ok()) {
    log::Warn("перенос слепых строк: место не стёрто", {{"причина", err}});
  }
  if (marked > 0) {
    log::Info("перенос слепых строк: помечены строки прежних сборок",
              {{"строк", marked}, {"прочитано", read}, {"чатов", chats->size()}});
  }
}

}  // namespace vox::engine
