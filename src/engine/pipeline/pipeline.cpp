#include "engine/pipeline/pipeline.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "engine/core/origin.h"

namespace vox::engine {

const Error ErrQuarantined = Error::New("engine: событие в карантине");
const Error ErrNotForBatch = Error::New("engine: событие не для партии");
const Error ErrDeliveredMarkKept = Error::New("engine: снять отметку доставки");
const Error ErrStopping = Error::New("engine: движок останавливается");

std::unique_ptr<Engine> Engine::New(storage::EventLog* log, std::shared_ptr<Decoder> decoder,
                                    std::vector<std::shared_ptr<Projection>> projections) {
  return std::unique_ptr<Engine>(new Engine(log, std::move(decoder), std::move(projections)));
}

Engine::~Engine() {
  commits_.close();
  verifiers_.close();
}

Engine::Engine(storage::EventLog* log, std::shared_ptr<Decoder> decoder,
               std::vector<std::shared_ptr<Projection>> projections)
    : log_(log),
      writer_(dynamic_cast<storage::BatchWriter*>(log)),
      decoder_(std::move(decoder)),
      projections_(std::move(projections)),
      now_([] { return std::chrono::system_clock::now(); }) {
  std::set<std::string> profile;
  for (const auto& p : projections_) {
    for (const auto& t : p->Types()) {
      auto& list = byType_[t];
      if (std::find(list.begin(), list.end(), p.get()) == list.end()) list.push_back(p.get());
      profile.insert(t);
    }
    if (auto* c = dynamic_cast<CascadeSignaler*>(p.get())) cascaders_.push_back(c);
    if (auto* g = dynamic_cast<RightGrowthSignaler*>(p.get())) growers_.push_back(g);
  }
  if (auto* st = dynamic_cast<storage::Store*>(log); st != nullptr && writer_ != nullptr) {
    sealer_ = storage::Port<storage::TextSealer>(st);
  }
  profile_.assign(profile.begin(), profile.end());
  for (const auto& [type, list] : byType_) {
    if (type == "J" || type == "CM" || list.empty()) continue;
    bool all = std::all_of(list.begin(), list.end(), [](Projection* p) {
      return dynamic_cast<BatchProjection*>(p) != nullptr;
    });
    if (all) batchSafe_.insert(type);
  }
  for (const auto& type : batchSafe_) {
    if (ClassifyEventType(type) == kCategoryMembership) continue;
    const auto& list = byType_[type];
    bool signals = std::any_of(list.begin(), list.end(), [](Projection* p) {
      return dynamic_cast<CascadeSignaler*>(p) != nullptr ||
             dynamic_cast<RightGrowthSignaler*>(p) != nullptr;
    });
    if (!signals) goesAhead_.insert(type);
  }
}

bool Engine::batchSafe(const std::string& type) const { return batchSafe_.count(type) > 0; }

bool Engine::goesAhead(const std::string& type) const { return goesAhead_.count(type) > 0; }

void Engine::WithQuarantine(std::shared_ptr<Quarantine> q) { quarantine_ = std::move(q); }
void Engine::WithStopSignal(Context stop) { stop_ = std::move(stop); }

Error Engine::stopped(const std::string& chat) const {
  if (!stop_.Done()) return {};
  return Errorf("%w: чат %s", ErrStopping, chat);
}
void Engine::WithChatJournalHook(ChatHook hook) { onChatJournal_ = std::move(hook); }
void Engine::WithAppliedHook(ChatHook hook) { onApplied_ = std::move(hook); }
void Engine::WithEpochMissingHook(ChatHook hook) { onEpochMissing_ = std::move(hook); }
void Engine::WithContentBlindHook(ChatHook hook) { onContentBlind_ = std::move(hook); }
void Engine::WithIncomingDrop(std::function<bool(const storage::RawEnvelope&, const Event*)> drop) {
  dropIncoming_ = std::move(drop);
}
void Engine::WithFirstReadRefusal(
    std::function<Error(const storage::RawEnvelope&, const Event&)> refuse) {
  refuseAtFirstRead_ = std::move(refuse);
}
void Engine::WithWallClock(std::function<storage::Time()> now) {
  if (now) now_ = std::move(now);
}
void Engine::WithUnreadRowWaitHook(
    std::function<void(const std::string&, std::chrono::nanoseconds)> hook) {
  onUnreadRowWait_ = std::move(hook);
}

bool Engine::inProfile(const std::string& type) const {
  return std::binary_search(profile_.begin(), profile_.end(), type);
}

const std::vector<Projection*>* Engine::projectionsOf(const std::string& type) const {
  auto it = byType_.find(type);
  if (it == byType_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

int64_t parsedBytes(const json::Value& root) {
  int64_t bytes = sizeof(json::Value);
  std::vector<const json::Value*> todo{&root};
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    if (v->IsString()) {
      bytes += static_cast<int64_t>(v->str().capacity());
    } else if (v->IsArray()) {
      bytes += static_cast<int64_t>(v->array().capacity() * sizeof(json::Value));
      for (const json::Value& x : v->array()) todo.push_back(&x);
    } else if (v->IsObject()) {
      bytes += static_cast<int64_t>(v->object().capacity() * sizeof(json::Member));
      for (const auto& [key, x] : v->object()) {
        bytes += static_cast<int64_t>(key.capacity());
        todo.push_back(&x);
      }
    }
  }
  return bytes;
}

int64_t heldBytes(const Event& ev) {
  int64_t bytes = sizeof(Event) + static_cast<int64_t>(ev.Text.size() + ev.Signable.size() +
                                                       ev.Name.size());
  bytes += parsedBytes(ev.Meta);
  if (ev.Content) bytes += parsedBytes(*ev.Content);
  return bytes;
}

// ---- Chat locks

Engine::chatLock& Engine::chatEntry(const std::string& chat) {
  {
    std::shared_lock r(chatMuMu_);
    auto it = chatMu_.find(chat);
    if (it != chatMu_.end()) return *it->second;
  }
  std::unique_lock w(chatMuMu_);
  auto& slot = chatMu_[chat];
  if (!slot) slot = std::make_unique<chatLock>();
  return *slot;
}

std::unique_lock<std::mutex> Engine::lock(const std::string& chat) {
  chatLock& e = chatEntry(chat);
  std::unique_lock<std::mutex> held(e.mu);
  awaitAhead(e);
  return held;
}

void Engine::awaitAhead(chatLock& e) {
  // Their leader takes no chat lock, so this wait, with the chat's lock
  // held, ends once their transaction does.
  std::unique_lock g(e.waitMu);
  e.waitCv.wait(g, [&] { return e.ahead == 0; });
}

bool Engine::yieldToWriters(const std::string& chat, std::unique_lock<std::mutex>& held) {
  chatLock& e = chatEntry(chat);
  {
    std::lock_guard g(e.waitMu);
    if (e.waiters == 0) return false;
  }
  held.unlock();
  {
    // The writers count themselves out once they hold the chat lock; a
    // bounded wait keeps a writer that is slow to wake from stalling us.
    std::unique_lock g(e.waitMu);
    e.waitCv.wait_for(g, std::chrono::milliseconds(50), [&] { return e.waiters == 0; });
  }
  held.lock();
  awaitAhead(e);
  return true;
}

// ---- Entry points

namespace {

// Counts a writer as waiting for as long as it lives, also when the writer
// leaves by an exception of a projection.
class writeWait {
 public:
  explicit writeWait(batchSizer& b) : b_(b) { b_.noteWriteWait(); }
  ~writeWait() { b_.doneWriteWait(); }
  writeWait(const writeWait&) = delete;
  writeWait& operator=(const writeWait&) = delete;

 private:
  batchSizer& b_;
};

// The held entry of raw, its type and sender left to the caller: what
// the envelope's row knows of them may be what its metadata says or not.
storage::QuarantineEntry heldEntryOf(const storage::RawEnvelope& raw) {
  storage::QuarantineEntry q;
  q.EnvelopeID = raw.EnvelopeID;
  q.ChatID = raw.ChatID;
  q.TS = raw.TS;
  q.JSON = raw.JSON;
  return q;
}

}  // namespace

Error Engine::Handle(const storage::RawEnvelope& raw) {
  writeWait waiting(batch_);
  chatLock& e = chatEntry(raw.ChatID);
  {
    std::lock_guard g(e.waitMu);
    ++e.waiters;
  }
  std::unique_lock held(e.mu);
  {
    std::lock_guard g(e.waitMu);
    --e.waiters;
  }
  e.waitCv.notify_all();
  awaitAhead(e);
  return handleLocked(raw);
}

Error Engine::HandleLive(const storage::RawEnvelope& raw) {
  if (!quarantine_) {
    return Errorf("engine: живая доставка без карантина (%s)", raw.EnvelopeID);
  }
  auto held = lock(raw.ChatID);
  // Under way to a live commit: a leader gathering one waits for it.
  liveCommits::arrival onTheWay(commits_);
  std::optional<Result<Event>> decoded;
  if (Error err = gateLive(raw, decoded)) return err;
  return handleLocked(raw, std::move(decoded));
}

Error Engine::HandleLive(const storage::RawEnvelope& raw, const Result<Event>& decoded) {
  if (!decoded.ok()) return HandleLive(raw);
  if (!quarantine_) {
    return Errorf("engine: живая доставка без карантина (%s)", raw.EnvelopeID);
  }
  auto held = lock(raw.ChatID);
  liveCommits::arrival onTheWay(commits_);
  if (!writtenInOneTransaction(*decoded)) {
    auto logged = LogHoldsSame(*log_, raw.ChatID, raw.EnvelopeID, raw.JSON);
    if (!logged.ok()) return Errorf("engine: log lookup %s: %w", raw.EnvelopeID, logged.error());
    if (*logged) {
      if (Error err = quarantine_->HandOverToLog(raw.ChatID, raw.EnvelopeID)) return err;
    }
  }
  return handleLocked(raw, std::optional<Result<Event>>(decoded));
}

Error Engine::gateLive(const storage::RawEnvelope& raw, std::optional<Result<Event>>& decoded) {
  auto ev = decoder_->Decode(raw);
  // One that opens to a type written in one live transaction meets its
  // logged copy, if any, inside that transaction, as a logged one meets it
  // on the single path: a lookup before it cost a read transaction, with
  // its file locks, per envelope.
  if (ev.ok() && writtenInOneTransaction(*ev)) {
    decoded = std::move(ev);
    return {};
  }
  // Only this envelope logged lets its held copy go: another under its
  // id says nothing of it.
  auto logged = LogHoldsSame(*log_, raw.ChatID, raw.EnvelopeID, raw.JSON);
  if (!logged.ok()) return Errorf("engine: log lookup %s: %w", raw.EnvelopeID, logged.error());
  if (*logged || ev.ok()) {
    decoded = std::move(ev);
    if (*logged) return quarantine_->HandOverToLog(raw.ChatID, raw.EnvelopeID);
    return {};
  }
  const Error& derr = ev.error();
  if (IsPermanentReject(derr)) {
    if (IsRejectByRight(derr)) return {};
    return derr;
  }
  bool noEpoch = Is(derr, ErrNoEpoch);
  storage::QuarantineEntry q = heldEntryOf(raw);
  q.EventType = raw.EventType;
  // File the entry under its sender when the metadata named one, so that
  // the per-sender cap stays per sender.
  q.SenderDID = raw.Sender;
  const auto* w = As<decodeWait>(derr);
  if (w != nullptr && !w->sender().empty()) q.SenderDID = w->sender();
  // What the entry proves of its sender decides what goes first when the
  // sender's share is full.
  q.Reason = std::string(noEpoch                        ? kHeldNoEpoch
                         : w != nullptr && w->proven() ? kHeldProven
                                                        : kHeldUnproven);
  if (Error err = quarantine_->Hold(q)) {
    return Errorf("engine: карантин %s: %w", raw.EnvelopeID, err);
  }
  if (noEpoch && onEpochMissing_) onEpochMissing_(raw.ChatID);
  return Errorf("%w: %s: %v", ErrQuarantined, raw.EnvelopeID, derr.text());
}

Error Engine::refuseHeldIDTaken(const storage::RawEnvelope& raw) {
  if (!quarantine_ || raw.Origin != "recv" || !quarantine_->Has(raw.ChatID, raw.EnvelopeID)) {
    return {};
  }
  auto other = quarantine_->HoldsOther(raw.ChatID, raw.EnvelopeID, raw.JSON);
  if (!other.ok()) return Errorf("engine: карантин %s: %w", raw.EnvelopeID, other.error());
  if (!*other) return {};
  return PermanentReject("engine: конверт %s под id ждущего в карантине другого конверта — не берём",
                         raw.EnvelopeID);
}

Error Engine::loggedIDTaken(const storage::RawEnvelope& raw) {
  return PermanentReject("engine: конверт %s: под его id в логе другой конверт — не берём",
                         raw.EnvelopeID);
}

// ---- Behind an unread row

namespace {

void noteTookUnreadRow(const storage::RawEnvelope& raw) {
  log::Info("журнал: непрочитанный конверт не открылся за время ожидания — его место занял открывшийся",
            {{"chat", raw.ChatID}, {"id", raw.EnvelopeID}, {"sender", raw.Sender}});
}

}  // namespace

Result<bool> Engine::waitedOutUnreadRow(const storage::RawEnvelope& raw) {
  if (!quarantine_ || !quarantine_->Has(raw.ChatID, raw.EnvelopeID)) return false;
  auto held = quarantine_->HeldSame(raw.ChatID, raw.EnvelopeID, raw.JSON);
  if (!held.ok()) return Errorf("engine: карантин %s: %w", raw.EnvelopeID, held.error());
  if (!held->has_value() || (**held).Reason != kHeldBehindUnread) return false;
  return now_() - (**held).ReceivedAt >= kUnreadRowWait;
}

Error Engine::holdBehindUnread(const storage::RawEnvelope& raw, const Event& ev) {
  if (!quarantine_) return loggedIDTaken(raw);
  auto held = quarantine_->HeldSame(raw.ChatID, raw.EnvelopeID, raw.JSON);
  if (!held.ok()) return Errorf("engine: карантин %s: %w", raw.EnvelopeID, held.error());
  storage::Time since = now_();
  if (held->has_value() && (**held).Reason == kHeldBehindUnread) {
    since = (**held).ReceivedAt;
  } else {
    // Held before for another reason (its epoch, its sender): the wait
    // behind the row starts now, not at its first arrival, which a repeat
    // keeps.
    if (held->has_value()) {
      if (Error err = quarantine_->Release(raw.ChatID, raw.EnvelopeID)) {
        return Errorf("engine: карантин %s: %w", raw.EnvelopeID, err);
      }
    }
    storage::QuarantineEntry q = heldEntryOf(raw);
    q.EventType = ev.Type;
    q.SenderDID = ev.Sender;
    q.Reason = std::string(kHeldBehindUnread);
    q.ReceivedAt = since;
    if (Error err = quarantine_->Hold(q)) {
      return Errorf("engine: карантин %s: %w", raw.EnvelopeID, err);
    }
    log::Info("журнал: под id открывшегося конверта лежит непрочитанный — открывшийся ждёт",
              {{"chat", raw.ChatID}, {"id", raw.EnvelopeID}, {"sender", ev.Sender}});
  }
  if (onUnreadRowWait_) {
    const auto left = std::max<std::chrono::nanoseconds>(
        std::chrono::nanoseconds(0), kUnreadRowWait - (now_() - since));
    onUnreadRowWait_(raw.ChatID, left);
  }
  return Errorf("%w: %s: под его id непрочитанный конверт", ErrQuarantined, raw.EnvelopeID);
}

Error Engine::handleLocked(const storage::RawEnvelope& raw) { return handleLocked(raw, std::nullopt); }

// decoded: the envelope as the live gate opened it under this same chat
// lock, or none.
Error Engine::handleLocked(const storage::RawEnvelope& raw, std::optional<Result<Event>> decoded) {
  const Event* opened = decoded && decoded->ok() ? &**decoded : nullptr;
  if (dropIncoming_ && dropIncoming_(raw, opened)) return forgetUnread(raw);
  if (Error err = refuseHeldIDTaken(raw)) return err;
  if (opened != nullptr && writtenInOneTransaction(*opened)) {
    if (auto done = handleOpened(raw, *opened, writer_)) return *done;
  }
  // A received row's type and author are what the envelope itself says
  // once it opens, never what the one who handed it over claimed (a history
  // answer names a type per envelope): until it opens they stay empty,
  // which the log reads as "not read yet". The node's own envelopes keep
  // the type it wrote them with.
  Result<Event> ev = decoded ? std::move(*decoded) : decoder_->Decode(raw);
  storage::RawEnvelope row = raw;
  if (ev.ok()) {
    row.EventType = ev->Type;
    row.Sender = ev->Sender;
  } else if (raw.Origin == "recv") {
    row.EventType.clear();
    row.Sender.clear();
  }
  Error saved = log_->SaveRawEnvelope(row);
  if (Is(saved, storage::kErrEnvelopeIDUnread) && ev.ok()) {
    auto due = waitedOutUnreadRow(raw);
    if (!due.ok()) return due.error();
    if (!*due) return holdBehindUnread(raw, *ev);
    if (Error err = log_->DropUnreadEnvelope(raw.ChatID, raw.EnvelopeID)) {
      return Errorf("engine: убрать непрочитанный %s: %w", raw.EnvelopeID, err);
    }
    saved = log_->SaveRawEnvelope(row);
    if (!saved) noteTookUnreadRow(row);
  }
  if (saved) {
    // Nothing under the id is marked, handed over or applied for it.
    if (Is(saved, storage::kErrEnvelopeIDTaken) || Is(saved, storage::kErrEnvelopeIDUnread)) {
      return loggedIDTaken(raw);
    }
    return Errorf("engine: save envelope: %w", saved);
  }
  if (onChatJournal_) onChatJournal_(raw.ChatID);
  if (quarantine_) {
    if (Error err = quarantine_->HandOverToLog(raw.ChatID, raw.EnvelopeID)) {
      return Errorf("engine: карантин %s: %w", raw.EnvelopeID, err);
    }
  }
  auto delivered = log_->IsEnvelopeDelivered(raw.ChatID, raw.EnvelopeID);
  if (!delivered.ok()) return Errorf("engine: delivered check: %w", delivered.error());
  if (*delivered) return {};

  if (ev.ok() && (ev->Type == "J" || ev->Type == "CM")) {
    auto learnt = harvest(*ev);
    if (!learnt.ok()) return learnt.error();
    if (*learnt) return sweepFor(raw);
  }

  // Harvesting may have taught the key source something: decode afresh.
  // Otherwise the first decode stands.
  Error err;
  if (ev.ok() && (ev->Type == "J" || ev->Type == "CM")) {
    err = applyAndMarkTyped(row);
  } else if (!ev.ok()) {
    err = Errorf("engine: decode %s: %w", raw.EnvelopeID, ev.error());
  } else {
    err = applyDecoded(*ev, row);
  }
  if (err) {
    if (Is(err, ErrOutOfProfile)) return {};
    if (IsPermanentReject(err)) {
      if (Error merr = markRejected(err, raw)) return merr;
      return err;
    }
    return err;
  }
  return afterApplied(raw.ChatID);
}

Error Engine::afterApplied(const std::string& chat) {
  if (Error rerr = replayRejectedIfRightGrew(chat)) return rerr;
  if (takeCascade(chat)) return sweepLocked(chat).err;
  return {};
}

bool Engine::writtenInOneTransaction(const Event& ev) const {
  return writer_ != nullptr && ev.Type != "J" && ev.Type != "CM" && batchSafe(ev.Type);
}

struct Engine::liveItem {
  // Logged with the decoded type and sender at once.
  storage::RawEnvelope typed;
  Event ev;
  // What the work found, written by whichever thread ran it last, read
  // after its transaction ended.
  bool already = false;
  // The log holds another envelope under the id: nothing was written, and
  // a copy held under the id is not this one's to hand over.
  bool taken = false;
  // ... one that never opened: nothing was written, and the envelope is
  // held behind it after the commit.
  bool behindUnread = false;
  // Set before the commit: it waited out the unread row under its id, and
  // takes the row's place.
  bool takesUnread = false;
  bool notForBatch = false;
  Error applied;
};

liveCommits::Work Engine::liveWork(const std::shared_ptr<liveItem>& item) {
  return [this, item](storage::Store& tx) -> Error {
    liveItem& it = *item;
    it.already = false;
    it.taken = false;
    it.behindUnread = false;
    it.notForBatch = false;
    it.applied = {};
    VOX_ASSIGN_OR_RETURN(logged how, logReceived(tx, it.typed, wholeBatch(it.ev.Type)));
    if (how == logged::unread && it.takesUnread) {
      if (Error err = tx.DropUnreadEnvelope(it.typed.ChatID, it.typed.EnvelopeID)) {
        return Errorf("engine: убрать непрочитанный %s: %w", it.typed.EnvelopeID, err);
      }
      VOX_ASSIGN_OR_RETURN(how, logReceived(tx, it.typed, wholeBatch(it.ev.Type)));
      if (how != logged::unread && how != logged::taken) noteTookUnreadRow(it.typed);
    }
    if (how == logged::unread) {
      it.behindUnread = true;
      return {};
    }
    if (how == logged::before) {
      it.already = true;
      return {};
    }
    if (how == logged::taken) {
      it.taken = true;
      it.applied = loggedIDTaken(it.typed);
      return {};
    }
    it.applied = applyDecodedWith(tx, it.ev, it.typed, how == logged::marked);
    // Committed, the row would stay delivered and never applied, which no
    // sweep lists: the work fails and its transaction rolls back.
    if (Is(it.applied, ErrDeliveredMarkKept)) return it.applied;
    // Rolled back: the single path takes the envelope from the start.
    if (Is(it.applied, ErrNotForBatch)) {
      it.notForBatch = true;
      return it.applied;
    }
    return {};
  };
}

Error Engine::afterLiveCommit(const liveItem& item, const Error& err, bool& fresh) {
  fresh = false;
  if (err) return err;
  if (item.taken) return item.applied;
  if (item.behindUnread) return holdBehindUnread(item.typed, item.ev);
  const std::string& chat = item.typed.ChatID;
  if (onChatJournal_) onChatJournal_(chat);
  if (quarantine_) {
    if (Error qerr = quarantine_->HandOverToLog(item.typed.ChatID, item.typed.EnvelopeID)) {
      return Errorf("engine: карантин %s: %w", item.typed.EnvelopeID, qerr);
    }
  }
  if (item.already) return Error{};
  // A permanent refusal is marked in the same transaction.
  if (item.applied) return item.applied;
  if (item.ev.ContentBlind && onContentBlind_) onContentBlind_(item.ev.ChatID);
  if (onApplied_) onApplied_(item.ev.ChatID);
  fresh = true;
  return {};
}

std::optional<Error> Engine::handleOpened(const storage::RawEnvelope& raw, const Event& ev,
                                          storage::BatchWriter* bw) {
  auto item = std::make_shared<liveItem>();
  item->typed = raw;
  item->typed.EventType = ev.Type;
  item->typed.Sender = ev.Sender;
  item->ev = ev;
  auto due = waitedOutUnreadRow(raw);
  if (!due.ok()) return due.error();
  item->takesUnread = *due;
  Error err = commits_.run(*bw, liveWork(item));
  if (item->notForBatch) return std::nullopt;
  bool fresh = false;
  Error out = afterLiveCommit(*item, err, fresh);
  if (!fresh) return out;
  return afterApplied(raw.ChatID);
}

void Engine::HandleLiveAhead(const storage::RawEnvelope& raw, Result<Event> decoded,
                             std::function<void(const Error&)> done) {
  if (!decoded.ok() || !quarantine_ || writer_ == nullptr || !goesAhead(decoded->Type)) {
    done(HandleLive(raw, decoded));
    return;
  }
  chatLock& e = chatEntry(raw.ChatID);
  // Without waiting for the chat's envelopes ahead: this one queues behind
  // them, in the order the chat's lock was taken.
  std::unique_lock held(e.mu);
  liveCommits::arrival onTheWay(commits_);
  if (dropIncoming_ && dropIncoming_(raw, &*decoded)) {
    done(forgetUnread(raw));
    return;
  }
  if (Error err = refuseHeldIDTaken(raw)) {
    done(err);
    return;
  }
  auto due = waitedOutUnreadRow(raw);
  if (!due.ok()) {
    done(due.error());
    return;
  }
  auto item = std::make_shared<liveItem>();
  item->takesUnread = *due;
  item->typed = raw;
  item->typed.EventType = decoded->Type;
  item->typed.Sender = decoded->Sender;
  item->ev = std::move(decoded).value();
  {
    std::lock_guard g(e.waitMu);
    ++e.ahead;
    e.aheadIDs.push_back(raw.EnvelopeID);
  }
  // Neither a cascade nor grown rights follow from its types (goesAhead):
  // nothing of afterApplied is left to run under the chat's lock. It
  // weighs what it holds until its outcome ran: the row's text, the copy
  // the outcome keeps, and the opened event, whose parsed trees run to
  // twenty times their text for a dense array.
  const int64_t weight = 2 * static_cast<int64_t>(item->typed.JSON.size()) + heldBytes(item->ev);
  commits_.runAhead(*writer_, liveWork(item),
                    [this, &e, item, done = std::move(done)](const Error& err) {
                      // The chat is let go once what follows the outcome
                      // ran, also when that throws.
                      struct letGo {
                        chatLock& e;
                        const std::string& id;
                        ~letGo() {
                          {
                            std::lock_guard g(e.waitMu);
                            --e.ahead;
                            auto it = std::find(e.aheadIDs.begin(), e.aheadIDs.end(), id);
                            if (it != e.aheadIDs.end()) e.aheadIDs.erase(it);
                          }
                          e.waitCv.notify_all();
                        }
                      } going{e, item->typed.EnvelopeID};
                      bool fresh = false;
                      done(afterLiveCommit(*item, err, fresh));
                    },
                    weight);
}

Engine::chatLock* Engine::knownChat(const std::string& chat) {
  std::shared_lock r(chatMuMu_);
  auto it = chatMu_.find(chat);
  return it == chatMu_.end() ? nullptr : it->second.get();
}

// Both are asked for every received frame: a chat never locked gets no
// entry by them.
bool Engine::handedOnAhead(const std::string& chat, const std::string& envelopeID) {
  chatLock* e = knownChat(chat);
  if (e == nullptr) return false;
  std::lock_guard g(e->waitMu);
  return std::find(e->aheadIDs.begin(), e->aheadIDs.end(), envelopeID) != e->aheadIDs.end();
}

void Engine::waitForAhead(const std::string& chat) {
  if (chatLock* e = knownChat(chat)) awaitAhead(*e);
}

Error Engine::applyAndMarkTyped(const storage::RawEnvelope& raw) {
  auto ev = decoder_->Decode(raw);
  if (!ev.ok()) return Errorf("engine: decode %s: %w", raw.EnvelopeID, ev.error());
  return applyDecoded(*ev, raw);
}

Error Engine::applyDecoded(const Event& ev, const storage::RawEnvelope& raw) {
  if (ev.ContentBlind && onContentBlind_) onContentBlind_(ev.ChatID);
  if (raw.EventType != ev.Type || raw.Sender != ev.Sender) {
    storage::RawEnvelope typed = raw;
    typed.EventType = ev.Type;
    typed.Sender = ev.Sender;
    if (Error err = log_->SaveRawEnvelope(typed)) {
      return Errorf("engine: дописать тип и автора %s: %w", raw.EnvelopeID, err);
    }
  }
  const auto* ps = projectionsOf(ev.Type);
  if (ps == nullptr) return ErrOutOfProfile;
  for (Projection* p : *ps) {
    if (Error err = p->Apply(ev)) return Errorf("engine: apply %s: %w", raw.EnvelopeID, err);
  }
  if (Error err = log_->MarkEnvelopeDelivered(raw.ChatID, raw.EnvelopeID)) {
    return Errorf("engine: mark delivered %s: %w", raw.EnvelopeID, err);
  }
  if (onApplied_) onApplied_(ev.ChatID);
  return {};
}

std::string rejectionReason(const Error& err) {
  if (!IsRejectByRight(err)) return err.text();
  return std::string(storage::kRejectedByRight) + err.text();
}

namespace {

// A received row keeps no type in the log until it opened once.
bool loggedUnread(const storage::RawEnvelope& row) {
  return row.Origin == "recv" && row.EventType.empty();
}

Error refuseUnread(storage::EventLog& log, const std::string& chat, const std::string& id) {
  if (Error err = log.MarkEnvelopeRejected(chat, id, std::string(kRejectedAtFirstRead))) {
    return Errorf("engine: mark rejected %s: %w", id, err);
  }
  return {};
}

}  // namespace

Result<bool> Engine::refusedOnFirstRead(const storage::RawEnvelope& raw, const Event& ev) {
  if (!loggedUnread(raw)) return false;
  // Taken in unread from a history answer, it opened at last to a kind the
  // log never keeps (a collection's state record, a file or sync frame):
  // its id must not stay known, or the record itself, live or by a state
  // answer, would be taken for a repeat and kept out for good.
  if (FrameKindOf(ev.Type) != frameKind::chatEvent) {
    if (Error err = log_->DropUnreadEnvelope(raw.ChatID, raw.EnvelopeID)) {
      return Errorf("engine: убрать из журнала %s: %w", raw.EnvelopeID, err);
    }
    log::Info("журнал: конверт открылся тем, чего журнал не хранит — убран",
              {{"chat", raw.ChatID}, {"id", raw.EnvelopeID}, {"type", ev.Type}});
    return true;
  }
  if (refuseAtFirstRead_) {
    if (Error refused = refuseAtFirstRead_(raw, ev); !refused.ok()) {
      if (Error err =
              log_->MarkEnvelopeRejected(raw.ChatID, raw.EnvelopeID, rejectionReason(refused))) {
        return Errorf("engine: mark rejected %s: %w", raw.EnvelopeID, err);
      }
      log::Warn("журнал: конверт отвергнут, когда впервые открылся",
                {{"chat", raw.ChatID}, {"id", raw.EnvelopeID}, {"type", ev.Type}, {"err", refused}});
      return true;
    }
  }
  // The intake filter let it in unread and asks now, by what it opened to.
  if (!dropIncoming_ || !dropIncoming_(raw, &ev)) return false;
  VOX_RETURN_IF_ERROR(refuseUnread(*log_, raw.ChatID, raw.EnvelopeID));
  return true;
}

Error Engine::forgetUnread(const storage::RawEnvelope& raw) {
  const std::string& envelopeID = raw.EnvelopeID;
  auto row = log_->RawEnvelopeByID(raw.ChatID, envelopeID);
  if (!row.ok()) return Errorf("engine: log lookup %s: %w", envelopeID, row.error());
  if (!row->has_value() || !loggedUnread(**row)) return {};
  // Only the logged envelope itself, opened now: senders choose ids, and
  // another frame under this one's (of another chat, or another envelope
  // that the filter drops) settles nothing of it.
  if ((**row).ChatID != raw.ChatID || !SameEnvelope((**row).JSON, raw.JSON)) return {};
  return refuseUnread(*log_, raw.ChatID, envelopeID);
}

Error Engine::markRejected(const Error& err, const storage::RawEnvelope& raw) {
  // The node's own event refused for good is settled as delivered; one
  // refused only for want of a right it may still gain (its own "J" before
  // the rotation that proves its inviter's key) is kept as such, to be
  // replayed once the right grows.
  Error merr = raw.Origin == "sent" && !IsRejectByRight(err)
                   ? log_->MarkEnvelopeDelivered(raw.ChatID, raw.EnvelopeID)
                   : log_->MarkEnvelopeRejected(raw.ChatID, raw.EnvelopeID, rejectionReason(err));
  if (merr) return Errorf("engine: mark rejected %s: %w", raw.EnvelopeID, merr);
  return {};
}

}  // namespace vox::engine
