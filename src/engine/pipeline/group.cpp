// Groups of envelopes of one chat (history) and runs of sweep items applied
// in one storage transaction each, with the batch sizer that keeps batches
// short while an own event waits for the chat.
#include <algorithm>
#include <chrono>
#include <optional>
#include <span>

#include "engine/pipeline/pipeline.h"

namespace vox::engine {

// ---- batchSizer

int batchSizer::byCostLocked() const {
  if (!known_) return kUnmeasured;
  auto n = kTarget / cost_;
  return static_cast<int>(std::clamp<int64_t>(n, 1, kMax));
}

int batchSizer::next() {
  if (waiting() == 0) return kMax;
  std::lock_guard g(mu_);
  return byCostLocked();
}

int batchSizer::within() {
  std::lock_guard g(mu_);
  int n = byCostLocked();
  if (ceiling_ > 0 && ceiling_ < n) n = ceiling_;
  return n;
}

void batchSizer::observe(int64_t items, std::chrono::nanoseconds elapsed) {
  if (items < 1 || elapsed.count() < 0) return;
  auto per = std::max<std::chrono::nanoseconds>(elapsed / items, std::chrono::microseconds(1));
  std::lock_guard g(mu_);
  if (!known_) {
    cost_ = per;
    known_ = true;
    return;
  }
  cost_ = (cost_ + per) / 2;
}

void batchSizer::setCeiling(int ceiling) {
  std::lock_guard g(mu_);
  ceiling_ = ceiling;
}

// ---- Groups

bool Engine::batchable(const storage::RawEnvelope& raw) const {
  if (raw.EventType.empty() || raw.EventType == "J" || raw.EventType == "CM") return false;
  if (!batchSafe(raw.EventType)) return false;
  return !(quarantine_ && quarantine_->Has(raw.ChatID, raw.EnvelopeID));
}

// A run of a group being opened on the verifiers: what each envelope
// opened to, and the epochs it opened with, noted once it is written.
struct Engine::openedRun {
  std::span<const storage::RawEnvelope> run;
  std::vector<std::optional<Result<Event>>> events;
  std::vector<OpenedEpochs> epochs;
  std::function<void(size_t)> open;
  // Last, so that it goes first: its end waits for the helpers still
  // opening into the members above.
  std::optional<verifyPool::ahead> work;
};

std::unique_ptr<Engine::openedRun> Engine::beginRun(std::span<const storage::RawEnvelope> run) {
  auto r = std::make_unique<openedRun>();
  r->run = run;
  r->events.resize(run.size());
  r->epochs.resize(run.size());
  openedRun* self = r.get();
  r->open = [this, self](size_t k) {
    auto& ev = self->events[k].emplace(decoder_->DecodeNotingLater(self->run[k], self->epochs[k]));
    if (ev.ok()) prepare(*ev);
  };
  r->work.emplace(verifiers_.begin(run.size(), r->open));
  return r;
}

void Engine::prepare(Event& ev) const {
  const auto* ps = projectionsOf(ev.Type);
  if (ps == nullptr) return;
  for (Projection* p : *ps) {
    if (auto* bp = dynamic_cast<BatchProjection*>(p)) bp->Prepare(ev, sealer_);
  }
}

// The last run of a stretch is written while nothing opens beside it, so
// the helpers wait through its whole write; runs shrink towards the
// stretch's end, each a share of what is left (but no shorter than
// kTailRun, nor leaving less than that behind it), so that the last one is
// short and every run before it is written while the next opens.
namespace {
constexpr size_t kTailRun = 32;
constexpr size_t kTailSharePercent = 50;
}  // namespace

size_t Engine::runEnd(const std::vector<storage::RawEnvelope>& envelopes, size_t i,
                      const std::string& chat) {
  const auto limit = static_cast<size_t>(batch_.next());
  // Looked at no further than what decides the length of this run.
  const size_t horizon = std::max(limit, kTailRun) * 100 / kTailSharePercent + 1;
  size_t j = i + 1;
  while (j < envelopes.size() && j - i < horizon && envelopes[j].ChatID == chat &&
         batchable(envelopes[j])) {
    ++j;
  }
  const size_t left = j - i;
  size_t n = std::max(kTailRun, (left * kTailSharePercent + 99) / 100);
  if (left - std::min(left, n) < kTailRun) n = left;
  return i + std::min(n, limit);
}

Error Engine::HandleGroup(const std::string& chat,
                          const std::vector<storage::RawEnvelope>& envelopes,
                          GroupErrorFunc onError) {
  if (!onError) onError = [](const Error&, const storage::RawEnvelope&) {};
  auto held = lock(chat);
  // A log without batches takes every envelope singly.
  storage::BatchWriter* bw = writer_;
  // The next run, opening on the verifiers while the one before it is
  // written: only a run that follows another straight on, so that nothing
  // written singly in between could change how it opens.
  std::unique_ptr<openedRun> next;
  size_t i = 0;
  while (i < envelopes.size()) {
    if (Error err = stopped(chat)) {
      // Not logged: a later sync brings them again.
      for (; i < envelopes.size(); ++i) onError(err, envelopes[i]);
      return {};
    }
    if (envelopes[i].ChatID != chat) {
      // The lock held is another chat's.
      onError(Errorf("engine: конверт %s чата %s в партии чата %s", envelopes[i].EnvelopeID,
                     envelopes[i].ChatID, chat),
              envelopes[i]);
      ++i;
    } else if (bw == nullptr || !batchable(envelopes[i])) {
      if (Error err = handleLocked(envelopes[i])) onError(err, envelopes[i]);
      ++i;
    } else {
      std::unique_ptr<openedRun> current;
      if (next && next->run.data() == envelopes.data() + i) {
        current = std::move(next);
      } else {
        next.reset();
        const size_t j = runEnd(envelopes, i, chat);
        current = beginRun(std::span(envelopes).subspan(i, j - i));
      }
      current->work->finish();
      const size_t j = i + current->run.size();
      if (j < envelopes.size() && envelopes[j].ChatID == chat && batchable(envelopes[j])) {
        const size_t k = runEnd(envelopes, j, chat);
        next = beginRun(std::span(envelopes).subspan(j, k - j));
      }
      writeRun(bw, *current, onError);
      i = j;
    }
    // An own event of this chat waits for one step of the group, not all.
    // A writer that went in meanwhile may have changed how the next run
    // opens (a key, a seat): it is opened again.
    if (i < envelopes.size() && yieldToWriters(chat, held)) next.reset();
  }
  if (takeCascade(chat)) return sweepLocked(chat, &held).err;
  return replayRejectedIfRightGrew(chat);
}

size_t Engine::writeRun(storage::BatchWriter* bw, openedRun& opened,
                        const GroupErrorFunc& onError) {
  std::span<const storage::RawEnvelope> run = opened.run;
  struct readyItem {
    const storage::RawEnvelope* raw;
    Event ev;
  };
  // The chat's live epochs move in the group's order, as one thread opening
  // the envelopes one by one would move them, whichever finished last.
  for (const OpenedEpochs& e : opened.epochs) decoder_->NoteOpened(e);
  std::vector<readyItem> ready;
  std::vector<const storage::RawEnvelope*> spill;
  for (size_t k = 0; k < run.size(); ++k) {
    const storage::RawEnvelope& raw = run[k];
    Result<Event>& ev = *opened.events[k];
    if (!ev.ok() || (ev->Type != raw.EventType && !batchSafe(ev->Type))) {
      spill.push_back(&raw);
      continue;
    }
    // Handled, as on the single road: neither logged nor applied.
    if (dropIncoming_ && dropIncoming_(raw, &*ev)) {
      if (Error err = forgetUnread(raw)) onError(err, raw);
      continue;
    }
    ready.push_back({&raw, std::move(ev).value()});
  }

  std::vector<std::pair<const storage::RawEnvelope*, Error>> outcomes;
  std::vector<const storage::RawEnvelope*> moved;
  auto start = std::chrono::steady_clock::now();
  Error err = bw->RunBatch([&](storage::Store& tx) -> Error {
    outcomes.clear();
    moved.clear();
    for (const auto& item : ready) {
      Error e = writeBatched(tx, item.ev, *item.raw);
      // Committed, the row would stay delivered and never applied, which
      // no sweep lists: the whole run rolls back.
      if (Is(e, ErrDeliveredMarkKept)) return e;
      if (Is(e, ErrNotForBatch)) {
        moved.push_back(item.raw);
      } else if (e) {
        outcomes.emplace_back(item.raw, e);
      }
    }
    return {};
  });
  batch_.observe(static_cast<int64_t>(ready.size()), std::chrono::steady_clock::now() - start);
  if (err) {
    for (const auto& raw : run) onError(err, raw);
    return run.size();
  }
  if (!ready.empty()) {
    groupRuns_.fetch_add(1, std::memory_order_relaxed);
    groupBatched_.fetch_add(static_cast<int64_t>(ready.size() - moved.size()),
                            std::memory_order_relaxed);
    if (onChatJournal_) onChatJournal_(ready.front().raw->ChatID);
  }
  for (const auto& [raw, e] : outcomes) onError(e, *raw);
  spill.insert(spill.end(), moved.begin(), moved.end());
  for (const auto* raw : spill) {
    if (Error e = handleLocked(*raw)) onError(e, *raw);
  }
  return run.size();
}

bool Engine::wholeBatch(const std::string& type) const {
  const auto* ps = projectionsOf(type);
  if (ps == nullptr) return false;
  for (Projection* p : *ps) {
    if (dynamic_cast<BatchProjection*>(p) == nullptr) return false;
  }
  return true;
}

Result<Engine::logged> Engine::logReceived(storage::Store& tx, const storage::RawEnvelope& typed,
                                           bool whole) const {
  if (whole) {
    auto fresh = tx.SaveNewEnvelopeDelivered(typed);
    if (!fresh.ok()) return Errorf("engine: save envelope: %w", fresh.error());
    if (*fresh) return logged::marked;
  }
  auto delivered = tx.SaveRawEnvelopeDelivered(typed);
  if (!delivered.ok() && Is(delivered.error(), storage::kErrEnvelopeIDTaken)) return logged::taken;
  if (!delivered.ok() && Is(delivered.error(), storage::kErrEnvelopeIDUnread)) return logged::unread;
  if (!delivered.ok()) return Errorf("engine: save envelope: %w", delivered.error());
  return *delivered ? logged::before : logged::plain;
}

Error Engine::writeBatched(storage::Store& tx, const Event& ev, const storage::RawEnvelope& raw) {
  // Saved with the decoded type and sender, as the single path does.
  storage::RawEnvelope typed = raw;
  typed.EventType = ev.Type;
  typed.Sender = ev.Sender;
  const bool whole = wholeBatch(ev.Type);
  VOX_ASSIGN_OR_RETURN(logged how, logReceived(tx, typed, whole));
  if (how == logged::before) return {};
  if (how == logged::taken) return loggedIDTaken(raw);
  // Not logged: the single road holds it behind the unread row, outside
  // the batch's transaction.
  if (how == logged::unread) return ErrNotForBatch;
  // Logged, and left to the single road or to a later sweep.
  if (!whole) return projectionsOf(ev.Type) == nullptr ? Error{} : ErrNotForBatch;
  return applyDecodedWith(tx, ev, typed, how == logged::marked);
}

Error Engine::markRejectedWith(storage::Store& tx, const Error& err,
                               const storage::RawEnvelope& raw) {
  // The node's own event refused for good is settled as delivered; one
  // refused only for want of a right it may still gain (its own "J" before
  // the rotation that proves its inviter's key) is kept as such, to be
  // replayed once the right grows.
  Error merr = raw.Origin == "sent" && !IsRejectByRight(err)
                   ? tx.MarkEnvelopeDelivered(raw.ChatID, raw.EnvelopeID)
                   : tx.MarkEnvelopeRejected(raw.ChatID, raw.EnvelopeID, rejectionReason(err));
  if (merr) return Errorf("engine: mark rejected %s: %w", raw.EnvelopeID, merr);
  return err;
}

// ---- Sweep batches

size_t Engine::sweepRun(const std::vector<decodedEnvelope>& items, size_t start) {
  if (writer_ == nullptr) return 0;
  size_t limit = static_cast<size_t>(batch_.next());
  size_t n = 0;
  while (start + n < items.size() && n < limit) {
    const auto& d = items[start + n];
    if (!d.ev || !batchSafe(d.ev->Type)) break;
    ++n;
  }
  return n;
}

std::pair<int, int> Engine::sweepBatch(const std::vector<decodedEnvelope>& items, size_t start,
                                       size_t n, SweepResults& results, bool recheck) {
  storage::BatchWriter* bw = writer_;
  struct readyItem {
    const storage::RawEnvelope* raw;
    Event ev;
  };
  std::vector<readyItem> ready;
  int refused = 0;
  for (size_t k = start; k < start + n && k < items.size(); ++k) {
    const auto& raw = items[k].raw;
    auto ev = decoder_->Decode(raw);
    Result<bool> dropped = ev.ok() ? refusedOnFirstRead(raw, *ev) : Result<bool>(false);
    if (!dropped.ok()) {
      results[raw.EnvelopeID] = dropped.error();
    } else if (*dropped) {
      results[raw.EnvelopeID] = {};
      ++refused;
    } else if (!ev.ok()) {
      results[raw.EnvelopeID] = Errorf("engine: decode %s: %w", raw.EnvelopeID, ev.error());
    } else if (!batchSafe(ev->Type)) {
      results[raw.EnvelopeID] = ErrNotForBatch;
    } else {
      ready.push_back({&raw, std::move(ev).value()});
    }
  }
  if (ready.empty() || bw == nullptr) return {0, refused};
  int applied = 0;
  int marked = 0;
  std::vector<std::pair<const storage::RawEnvelope*, Error>> outcomes;
  Error err = bw->RunBatch([&](storage::Store& tx) -> Error {
    applied = 0;
    marked = 0;
    outcomes.clear();
    for (const auto& item : ready) {
      if (recheck) {
        auto delivered = tx.IsEnvelopeDelivered(item.raw->ChatID, item.raw->EnvelopeID);
        if (!delivered.ok()) return delivered.error();
        if (*delivered) {
          outcomes.emplace_back(item.raw, Error{});
          continue;
        }
      }
      Error e = applyDecodedWith(tx, item.ev, *item.raw);
      if (!e) {
        ++applied;
      } else if (IsPermanentReject(e)) {
        ++marked;
      }
      outcomes.emplace_back(item.raw, e);
    }
    return {};
  });
  if (err) {
    for (const auto& item : ready) results[item.raw->EnvelopeID] = err;
    return {0, refused};
  }
  for (auto& [raw, e] : outcomes) results[raw->EnvelopeID] = e;
  return {applied, applied + marked + refused};
}

Error Engine::applyDecodedWith(storage::Store& tx, const Event& ev, const storage::RawEnvelope& raw,
                               bool marked) {
  const auto* ps = projectionsOf(ev.Type);
  if (ps == nullptr) return ErrOutOfProfile;
  if (!wholeBatch(ev.Type)) return ErrNotForBatch;
  if (raw.EventType != ev.Type || raw.Sender != ev.Sender) {
    storage::RawEnvelope typed = raw;
    typed.EventType = ev.Type;
    typed.Sender = ev.Sender;
    if (Error err = tx.SaveRawEnvelope(typed)) {
      return Errorf("engine: дописать тип и автора %s: %w", raw.EnvelopeID, err);
    }
  }
  for (Projection* p : *ps) {
    if (Error err = static_cast<BatchProjection*>(p)->ApplyWith(tx, ev)) {
      Error wrapped = Errorf("engine: apply %s: %w", raw.EnvelopeID, err);
      // Marked in the same transaction, so that the next sweep does not
      // decode it again.
      if (IsPermanentReject(wrapped)) return markRejectedWith(tx, wrapped, raw);
      // Left for a later sweep, as an envelope logged before its apply is.
      if (marked) {
        if (Error uerr = tx.MarkEnvelopeUndelivered(raw.ChatID, raw.EnvelopeID)) {
          return Errorf("%w %s: %w", ErrDeliveredMarkKept, raw.EnvelopeID, uerr);
        }
      }
      return wrapped;
    }
  }
  if (marked) return {};
  if (Error err = tx.MarkEnvelopeDelivered(raw.ChatID, raw.EnvelopeID)) {
    return Errorf("engine: mark delivered %s: %w", raw.EnvelopeID, err);
  }
  return {};
}

}  // namespace vox::engine
