// Sweeps: retrying the undelivered envelopes of one chat in an order that
// lets membership settle first, repeating while progress is made; cascades
// and the replay of envelopes refused by right once rights grow.
#include <algorithm>

#include "base/log.h"
#include "engine/pipeline/pipeline.h"

namespace vox::engine {

namespace {

int membershipRank(const std::string& type) {
  if (type == "G") return 0;
  if (type == "CM") return 1;
  if (type == "I" || type == "J" || type == "K" || type == "L" || type == "R" || type == "AC") {
    return 2;
  }
  return 3;
}

const std::string& itemType(const decodedEnvelope& d) {
  return d.ev ? d.ev->Type : d.raw.EventType;
}

}  // namespace

Result<int> Engine::Sweep(const std::string& chat) {
  auto held = lock(chat);
  SweepOutcome out = sweepLocked(chat, &held);
  if (out.err) return out.err;
  return out.applied;
}

bool Engine::takeCascade(const std::string& chat) {
  bool any = false;
  for (CascadeSignaler* c : cascaders_) {
    if (c->TakeCascade(chat)) any = true;
  }
  return any;
}

bool Engine::takeRightGrowth(const std::string& chat) {
  bool any = false;
  for (RightGrowthSignaler* g : growers_) {
    if (g->TakeRightGrowth(chat)) any = true;
  }
  return any;
}

Result<bool> Engine::harvest(const Event& ev) {
  const auto* ps = projectionsOf(ev.Type);
  if (ps == nullptr) return false;
  bool learnt = false;
  for (Projection* p : *ps) {
    auto* h = dynamic_cast<ProofHarvester*>(p);
    if (h == nullptr) continue;
    auto got = h->HarvestProofs(ev);
    if (!got.ok()) return Errorf("engine: harvest %s: %w", ev.ID, got.error());
    if (*got) learnt = true;
  }
  return learnt;
}

Result<int64_t> Engine::resetRejectedIfRightGrew(const std::string& chat) {
  if (!takeRightGrowth(chat)) return 0;
  return resetRejectedByRight(chat);
}

Result<int> Engine::ReplayRejectedByRight(const std::string& chat) {
  auto held = lock(chat);
  auto reset = resetRejectedByRight(chat);
  if (!reset.ok()) return reset.error();
  if (*reset == 0) return 0;
  SweepOutcome out = sweepLocked(chat, &held);
  if (out.err) return out.err;
  return out.applied;
}

Result<int64_t> Engine::resetRejectedByRight(const std::string& chat) {
  auto n = log_->ResetRejectedByRight(chat);
  if (!n.ok()) return Errorf("engine: пересмотр отвергнутых %s: %w", chat, n.error());
  // Once reset, the refusals are undelivered rows that any sweep of the
  // chat takes up, so the growth is no longer needed past a stop.
  for (RightGrowthSignaler* g : growers_) {
    if (Error err = g->RightGrowthReplayed(chat)) {
      return Errorf("engine: right growth replayed %s: %w", chat, err);
    }
  }
  if (*n > 0) {
    log::Info("узел: право выросло — отвергнутые пересматриваются", {{"chat", chat}, {"событий", *n}});
  }
  return n;
}

Error Engine::replayRejectedIfRightGrew(const std::string& chat) {
  auto n = resetRejectedIfRightGrew(chat);
  if (!n.ok()) return n.error();
  if (*n == 0) return {};
  return sweepLocked(chat).err;
}

Error Engine::sweepFor(const storage::RawEnvelope& raw) {
  SweepOutcome out = sweepLocked(raw.ChatID);
  if (out.err) return out.err;
  auto it = out.results.find(raw.EnvelopeID);
  if (it == out.results.end() || !it->second || Is(it->second, ErrOutOfProfile)) return {};
  return it->second;
}

SweepOutcome Engine::sweepLocked(const std::string& chat, std::unique_lock<std::mutex>* held) {
  SweepOutcome out;
  int64_t previous = -1;
  // Set once a writer ran in between: the listed envelopes it delivered
  // meanwhile are skipped.
  bool recheck = false;
  // Between two steps: ends the sweep when the engine stops, and lets a
  // waiting writer in.
  auto between = [&]() -> bool {
    if (Error err = stopped(chat)) {
      out.err = err;
      return false;
    }
    if (held != nullptr && yieldToWriters(chat, *held)) recheck = true;
    return true;
  };
  while (true) {
    // Passes until nothing is left, nothing changes, or a pass would start
    // with as many envelopes as the previous one.
    while (true) {
      if (Error err = stopped(chat)) {
        out.err = err;
        return out;
      }
      auto listed = log_->ListUndelivered(chat, {});
      if (!listed.ok()) {
        out.err = Errorf("engine: list undelivered: %w", listed.error());
        return out;
      }
      if (listed->empty()) break;
      auto count = static_cast<int64_t>(listed->size());
      if (count == previous) {
        log::Warn("добивка: проход не уменьшил число нетерминальных событий — остановка",
                  {{"chat", chat}, {"нетерминальных", count}});
        break;
      }
      previous = count;

      // The stored raw rows stay as logged, so that a single apply writes
      // the decoded type and sender back to the log; the order uses the
      // decoded type.
      recheck = false;
      std::vector<decodedEnvelope> items;
      items.reserve(listed->size());
      bool epochMissing = false;
      for (auto& raw : *listed) {
        decodedEnvelope d;
        auto ev = decoder_->Decode(raw);
        if (ev.ok()) {
          d.ev = std::move(ev).value();
        } else {
          d.err = ev.error();
          epochMissing = epochMissing || (raw.Origin == "recv" && Is(d.err, ErrNoEpoch));
        }
        d.raw = std::move(raw);
        items.push_back(std::move(d));
      }
      // Rows a history answer logged unread for want of an epoch: the key
      // is asked for as on the live road, once for the pass.
      if (epochMissing && onEpochMissing_) onEpochMissing_(chat);

      for (bool withProof : {true, false}) {
        for (const auto& d : items) {
          if (!d.ev || (d.ev->Type != "J" && d.ev->Type != "CM")) continue;
          if ((d.ev->Meta.Find("cps") != nullptr) != withProof) continue;
          auto got = harvest(*d.ev);
          if (!got.ok()) {
            out.err = got.error();
            return out;
          }
        }
      }

      std::stable_sort(items.begin(), items.end(),
                       [](const decodedEnvelope& a, const decodedEnvelope& b) {
                         int ra = membershipRank(itemType(a));
                         int rb = membershipRank(itemType(b));
                         if (ra != rb) return ra < rb;
                         return a.raw.TS < b.raw.TS;
                       });

      bool progress = false;
      bool restart = false;
      for (size_t i = 0; i < items.size();) {
        if (i > 0 && !between()) return out;
        size_t n = sweepRun(items, i);
        if (n >= 2) {
          auto [applied, moved] = sweepBatch(items, i, n, out.results, recheck);
          out.applied += applied;
          if (moved > 0) progress = true;
          i += n;
          continue;
        }
        const storage::RawEnvelope& raw = items[i].raw;
        ++i;
        if (recheck) {
          auto delivered = log_->IsEnvelopeDelivered(raw.ChatID, raw.EnvelopeID);
          if (!delivered.ok()) {
            out.err = Errorf("engine: delivered check: %w", delivered.error());
            return out;
          }
          if (*delivered) continue;
        }
        // Decoded afresh: a harvest in this pass may have opened it.
        auto ev = decoder_->Decode(raw);
        if (ev.ok()) {
          auto refused = refusedOnFirstRead(raw, *ev);
          if (!refused.ok()) {
            out.err = refused.error();
            return out;
          }
          if (*refused) {
            out.results[raw.EnvelopeID] = {};
            progress = true;
            continue;
          }
        }
        Error err = ev.ok() ? applyDecoded(*ev, raw)
                            : Errorf("engine: decode %s: %w", raw.EnvelopeID, ev.error());
        out.results[raw.EnvelopeID] = err;
        if (!err) {
          ++out.applied;
          if (takeCascade(chat)) {
            restart = true;
            break;
          }
          progress = true;
          continue;
        }
        if (Is(err, ErrOutOfProfile) || !IsPermanentReject(err)) continue;
        if (Error merr = markRejected(err, raw)) {
          out.err = merr;
          return out;
        }
        progress = true;
      }
      if (restart) continue;
      if (!progress) break;
    }

    // Rights that grew during this sweep let envelopes refused by right
    // apply now, not at the chat's next single handling. Each further round
    // needs an apply in the one before it, and applied envelopes stay
    // delivered, so the rounds end.
    auto n = resetRejectedIfRightGrew(chat);
    if (!n.ok()) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    previous = -1;
  }
}

}  // namespace vox::engine
