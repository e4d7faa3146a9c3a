// Small fakes of the engine's neighbours for tests and benchmarks: a key
// source held in maps, projections that record what they saw, a membership
// model that raises cascade and right-growth signals on demand, an
// in-memory quarantine, a decoder driven by plain JSON, and an in-memory
// event log without a batch writer (the single road).
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/keysource.h"
#include "engine/pipeline/projection.h"
#include "engine/pipeline/quarantine.h"
#include "engine/pipeline/services.h"
#include "storage/testing_null_store.h"

namespace vox::engine::testing {

// Answers from whatever the test put in the public maps; a chat or person without an entry gets an
// empty value or nullopt, not an error. The mutex is not recursive, so an override that builds on
// another one must not hold it during the call.
class FakeKeySource : public KeySource {
 public:
  std::map<std::string, std::string> encryption, form;
  std::map<std::string, ChannelAuthorInfo> authors;
  std::map<std::string, StrictInfo> strict;
  // Epoch lists per chat. The last entry is the one MetaKey and ContentKey answer with, so a newer
  // epoch has to be appended at the end.
  std::map<std::string, std::vector<EpochKey>> meta, content;
  // This map and the two below are keyed by (chat, did), in that order.
  std::map<std::pair<std::string, std::string>, std::string> hotPubs;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> prevHotPubs;
  std::map<std::pair<std::string, std::string>, SeatInfo> seats;
  // Per person, the keys given up, oldest first.
  std::map<std::string, std::vector<givenUpHotPub>> givenUp;
  // (meta epoch id, content epoch id) per NoteOpenedEpoch call.
  std::vector<std::pair<std::string, std::string>> opened;
  // The ids of the "CK"s NoteRefusedCK was told of.
  std::vector<std::string> refusedCKs;

  ChannelAuthorInfo ChannelAuthor(const std::string& chat) override {
    std::lock_guard g(mu_);
    auto it = authors.find(chat);
    return it == authors.end() ? ChannelAuthorInfo{} : it->second;
  }
  std::string ChatEncryption(const std::string& chat) override { return get(encryption, chat); }
  std::string ChatForm(const std::string& chat) override { return get(form, chat); }
  StrictInfo ChatStrict(const std::string& chat) override {
    std::lock_guard g(mu_);
    auto it = strict.find(chat);
    return it == strict.end() ? StrictInfo{} : it->second;
  }
  std::vector<EpochKey> ContentEpochs(const std::string& chat) override {
    std::lock_guard g(mu_);
    // Asking about an unknown chat inserts an empty list, so even this read changes the map and
    // needs the lock. The caller gets a copy that later changes do not touch.
    return content[chat];
  }
  std::optional<std::string> ContentKey(const std::string& chat) override {
    std::lock_guard g(mu_);
    auto& c = content[chat];
    if (c.empty()) return std::nullopt;
    return c.back().Key;
  }
  std::optional<std::string> HotPub(const std::string& chat, const std::string& did) override {
    std::lock_guard g(mu_);
    auto it = hotPubs.find({chat, did});
    if (it == hotPubs.end()) return std::nullopt;
    return it->second;
  }
  std::vector<EpochKey> MetaEpochs(const std::string& chat) override {
    std::lock_guard g(mu_);
    return meta[chat];
  }
  std::optional<std::string> MetaKey(const std::string& chat) override {
    std::lock_guard g(mu_);
    auto& m = meta[chat];
    if (m.empty()) return std::nullopt;
    return m.back().Key;
  }
  void NoteRefusedCK(const Event& ev) override {
    std::lock_guard g(mu_);
    refusedCKs.push_back(ev.ID);
  }
  // The chat is not recorded, so a test working with several chats has to tell the calls apart by
  // their epoch ids.
  void NoteOpenedEpoch(const std::string&, const EpochKey& m, const EpochKey& c) override {
    std::lock_guard g(mu_);
    opened.emplace_back(m.ID, c.ID);
  }
  std::vector<std::string> PrevHotPubs(const std::string& chat, const std::string& did) override {
    std::lock_guard g(mu_);
    return prevHotPubs[{chat, did}];
  }
  std::optional<int64_t> GivenUpAt(const std::string& did, const std::string& pub) override {
    // Takes no lock here, because GivenUpKeys locks mu_ itself and hands back a copy; holding the
    // mutex around the call would deadlock. The first match wins: with A given up at 10, B at 20
    // and A again at 30, the answer for A is 10.
    for (const auto& k : GivenUpKeys(did)) {
      if (k.Pub == pub) return k.At;
    }
    return std::nullopt;
  }
  std::vector<givenUpHotPub> GivenUpKeys(const std::string& did) override {
    std::lock_guard g(mu_);
    auto it = givenUp.find(did);
    return it == givenUp.end() ? std::vector<givenUpHotPub>{} : it->second;
  }
  SeatInfo Seat(const std::string& chat, const std::string& did) override {
    std::lock_guard g(mu_);
    auto it = seats.find({chat, did});
    return it == seats.end() ? SeatInfo{} : it->second;
  }
  // Nothing is ever unwrapped here, so code under test that asks for a recipient's event key takes
  // its no-key path.
  std::optional<std::string> UnwrapEventKey(const std::vector<protocol::RecipientKey>&,
                                            const std::string&) override {
    return std::nullopt;
  }

  // For a running node: its background workers read the maps, so a test
  // that changes a chat's encryption after the node started goes through
  // the lock (the public maps are for setting up before the start).
  void SetEncryption(const std::string& chat, const std::string& value) {
    std::lock_guard g(mu_);
    encryption[chat] = value;
  }

 private:
  // Callers pass the map by reference without reading it, so the lookup itself happens under the
  // lock taken here. They must not hold mu_ already.
  std::string get(std::map<std::string, std::string>& m, const std::string& k) {
    std::lock_guard g(mu_);
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  }
  std::mutex mu_;
};

// Decodes envelopes whose JSON is a plain object {"T":..., "S":..., ...}:
// T and S become the event's type and sender, the rest its Meta. A member
// "wait" gives a wait with that text, "reject" a permanent rejection,
// "byRight" one by right, "noEpoch" the missing-epoch wait. A verdict set in
// verdicts by envelope id takes precedence.
class FakeDecoder : public Decoder {
 public:
  Result<Event> Decode(const storage::RawEnvelope& raw) override;
  // The verdict is returned on each decode of that id until clearVerdict or a later setVerdict
  // replaces it. An empty Error counts as no verdict, and decoding goes on to the JSON.
  void setVerdict(const std::string& id, Error err) {
    std::lock_guard g(mu_);
    verdicts_[id] = std::move(err);
  }
  void clearVerdict(const std::string& id) {
    std::lock_guard g(mu_);
    verdicts_.erase(id);
  }
  // Counts attempts rather than successes: a decode that ends in a verdict, a wait or a parse
  // error is included.
  int decodes() {
    std::lock_guard g(mu_);
    return decodes_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Error> verdicts_;
  int decodes_ = 0;
};

// A JSON text for FakeDecoder.
std::string fakeEnvelope(const std::string& type, const std::string& sender,
                         const json::Value& extra = json::Value::MakeObject());

// Records applied event ids in order; errors by envelope id (consumed once
// when once is set) or by a function.
class RecordingProjection : public Projection {
 public:
  explicit RecordingProjection(std::vector<std::string> types) : types_(std::move(types)) {}
  Error Apply(const Event& ev) override { return record(ev); }
  std::vector<std::string> Types() override { return types_; }

  // The failure is not used up by being returned: Apply keeps failing for this id until
  // clearFailure, which lets a test hold an event back over several retries.
  void failWith(const std::string& id, Error err) {
    std::lock_guard g(mu_);
    fail_[id] = std::move(err);
  }
  void clearFailure(const std::string& id) {
    std::lock_guard g(mu_);
    fail_.erase(id);
  }
  std::function<Error(const Event&)> rule;  // set before use
  std::vector<std::string> applied() {
    std::lock_guard g(mu_);
    return applied_;
  }
  int count() {
    std::lock_guard g(mu_);
    return static_cast<int>(applied_.size());
  }

 protected:
  Error record(const Event& ev) {
    // The rule runs before the mutex is taken, so it may call applied() or count() without
    // deadlocking. An error from it leaves the event unrecorded and the failure map unread.
    if (rule) {
      if (Error e = rule(ev)) return e;
    }
    std::lock_guard g(mu_);
    auto it = fail_.find(ev.ID);
    if (it != fail_.end()) return it->second;
    // Only successful applies are listed, and repeats are not merged. An event that fails once,
    // then applies twice after clearFailure, appears twice, and count() gives 2.
    applied_.push_back(ev.ID);
    return {};
  }

 private:
  std::vector<std::string> types_;
  std::mutex mu_;
  std::map<std::string, Error> fail_;
  std::vector<std::string> applied_;
};

// With the batch form: ApplyWith records into the same list (and counts
// batch applies).
class RecordingBatchProjection : public BatchProjection {
 public:
  explicit RecordingBatchProjection(std::vector<std::string> types) : inner_(std::move(types)) {}
  Error Apply(const Event& ev) override { return inner_.Apply(ev); }
  // The store is ignored, so nothing is written through the batch. The counter rises before the
  // apply is tried, so a failing event counts too: three batch applies with one failure give
  // batched() 3 and two recorded ids.
  Error ApplyWith(storage::Store&, const Event& ev) override {
    batched_.fetch_add(1);
    return inner_.Apply(ev);
  }
  std::vector<std::string> Types() override { return inner_.Types(); }
  RecordingProjection& inner() { return inner_; }
  int batched() const { return batched_.load(); }

 private:
  RecordingProjection inner_;
  // Atomic because it is changed and read outside the inner projection's mutex.
  std::atomic<int> batched_{0};
};

// A membership stand-in: applies like RecordingProjection and raises the
// signals for the chats named in cascadeOn / growOn when an event of a
// listed type applies; harvests proofs per envelope id.
class FakeMembership : public RecordingProjection,
                       public CascadeSignaler,
                       public RightGrowthSignaler,
                       public ProofHarvester {
 public:
  explicit FakeMembership(std::vector<std::string> types) : RecordingProjection(std::move(types)) {}
  Error Apply(const Event& ev) override {
    // Recording comes first, so an event that fails to apply raises no signal. The signals are
    // raised before Apply returns, so a caller may take them straight afterwards.
    Error err = record(ev);
    if (err) return err;
    std::lock_guard g(mu_);
    if (cascadeTypes.count(ev.Type)) cascade_.insert(ev.ChatID);
    if (growTypes.count(ev.Type)) growth_.insert(ev.ChatID);
    return {};
  }
  bool TakeCascade(const std::string& chat) override {
    std::lock_guard g(mu_);
    // Taking a signal also clears it, and since the chats form a set, several raises before one
    // take merge. Two cascades raised for a chat give true on the first call and false on the
    // second.
    return cascade_.erase(chat) > 0;
  }
  bool TakeRightGrowth(const std::string& chat) override {
    std::lock_guard g(mu_);
    return growth_.erase(chat) > 0;
  }
  // Each call is logged, but an id in learn reports true only once because it is erased here.
  // Harvesting the same listed envelope twice gives true, then false, with two entries in
  // harvested().
  Result<bool> HarvestProofs(const Event& ev) override {
    std::lock_guard g(mu_);
    harvested_.push_back(ev.ID);
    return learn.erase(ev.ID) > 0;
  }
  // Raises the signal without an event, for a test that needs a cascade with nothing new applied.
  void raiseCascade(const std::string& chat) {
    std::lock_guard g(mu_);
    cascade_.insert(chat);
  }
  std::vector<std::string> harvested() {
    std::lock_guard g(mu_);
    return harvested_;
  }

  std::set<std::string> cascadeTypes;  // set before use
  std::set<std::string> growTypes;     // set before use
  std::set<std::string> learn;         // envelope ids whose harvest learns something

 private:
  // Separate from the base class's private mutex of the same name. The base releases its own
  // before record returns, so Apply does not hold both at once.
  std::mutex mu_;
  std::set<std::string> cascade_, growth_;
  std::vector<std::string> harvested_;
};

// Entries are named by chat and id, as the node's quarantine names them.
class FakeQuarantine : public Quarantine {
 public:
  using key = std::pair<std::string, std::string>;  // chat, envelope id

  // As the store's: a repeat in the chat keeps its first arrival.
  Error Hold(const storage::QuarantineEntry& e) override {
    std::lock_guard g(mu_);
    // Checked before anything changes, so a failed Hold leaves an earlier entry for the same
    // envelope as it was. The error repeats on each call while holdErr is set.
    if (holdErr) return holdErr;
    storage::QuarantineEntry kept = e;
    // Only the arrival time survives a repeat; the JSON, the attempt count and the rest come from
    // the new entry. An entry held with arrival 5 and held again with arrival 9 keeps 5.
    if (auto it = held.find({e.ChatID, e.EnvelopeID}); it != held.end()) {
      kept.ReceivedAt = it->second.ReceivedAt;
    }
    held[{e.ChatID, e.EnvelopeID}] = kept;
    return {};
  }
  Result<std::optional<storage::QuarantineEntry>> HeldSame(const std::string& chat,
                                                          const std::string& id,
                                                          std::string_view json) override {
    std::lock_guard g(mu_);
    auto it = held.find({chat, id});
    // An id held with a different envelope is answered as not held; HoldsOther is the call that
    // reports that case. For an id that is not held at all, both say no.
    if (it == held.end() || !SameEnvelope(it->second.JSON, json)) {
      return std::optional<storage::QuarantineEntry>();
    }
    return std::optional<storage::QuarantineEntry>(it->second);
  }
  Error HandOverToLog(const std::string& chat, const std::string& id) override {
    std::lock_guard g(mu_);
    // Noted only when something was really held, so a second hand-over succeeds without adding the
    // id again. No log is written here: a test reads handedOver, which carries the id without its
    // chat.
    if (held.erase({chat, id}) > 0) handedOver.push_back(id);
    return {};
  }
  bool Has(const std::string& chat, const std::string& id) override {
    std::lock_guard g(mu_);
    return held.count({chat, id}) > 0;
  }
  Error Release(const std::string& chat, const std::string& id) override {
    std::lock_guard g(mu_);
    // Releasing an entry that is not held succeeds too, so callers may repeat the call.
    held.erase({chat, id});
    return {};
  }
  Error RejectSame(const std::string& chat, const std::string& id, std::string_view json,
                   const std::string&) override {
    // ReleaseSame takes the lock, so none is taken here. The reason is dropped, and afterwards a
    // rejected entry looks the same as a released one.
    return ReleaseSame(chat, id, json);
  }
  Result<bool> HoldsOther(const std::string& chat, const std::string& id,
                          std::string_view json) override {
    std::lock_guard g(mu_);
    auto it = held.find({chat, id});
    return it != held.end() && !SameEnvelope(it->second.JSON, json);
  }
  Error ReleaseSame(const std::string& chat, const std::string& id, std::string_view json) override {
    std::lock_guard g(mu_);
    auto it = held.find({chat, id});
    // The comparison protects a different envelope held under the same id: the call then succeeds
    // and leaves it in place.
    if (it != held.end() && SameEnvelope(it->second.JSON, json)) held.erase(it);
    return {};
  }
  Result<std::vector<storage::QuarantineEntry>> Claim(const std::string& chat) override {
    std::lock_guard g(mu_);
    std::vector<storage::QuarantineEntry> out;
    for (auto& [k, e] : held) {
      if (e.ChatID != chat) continue;
      // The count rises in the held entry and the copy carries the raised value, so two claims of
      // a fresh entry return Attempts 1 and then 2. Claimed entries stay held until released,
      // rejected or handed over. They come out in order of envelope id, not of arrival.
      ++e.Attempts;
      out.push_back(e);
    }
    return out;
  }
  Error Reject(const std::string&, const storage::QuarantineEntry& e) override {
    std::lock_guard g(mu_);
    // The entry is found by its own chat and id; the first argument is not used, and the JSON is
    // not compared as it is in RejectSame.
    held.erase({e.ChatID, e.EnvelopeID});
    return {};
  }
  bool HasChat(const std::string& chat) override {
    std::lock_guard g(mu_);
    for (const auto& [k, e] : held) {
      if (e.ChatID == chat) return true;
    }
    return false;
  }
  Result<int64_t> Count(const std::string& chat) override {
    std::lock_guard g(mu_);
    int64_t n = 0;
    for (const auto& [k, e] : held) n += e.ChatID == chat ? 1 : 0;
    return n;
  }
  Result<std::vector<std::string>> Chats() override {
    std::lock_guard g(mu_);
    // The set names each chat once, however many entries it holds, and puts the names in sorted
    // order.
    std::set<std::string> chats;
    for (const auto& [k, e] : held) chats.insert(e.ChatID);
    return std::vector<std::string>(chats.begin(), chats.end());
  }
  // A copy taken under the lock, for looking at the entries while other threads may still be
  // changing them; reading held directly has no such protection.
  std::map<key, storage::QuarantineEntry> snapshot() {
    std::lock_guard g(mu_);
    return held;
  }

  Error holdErr;
  // The key must repeat the entry's own ChatID and EnvelopeID, as Hold ensures. A test that
  // inserts directly has to keep them equal, because Has looks at the key while Claim, Count,
  // HasChat and Chats look at the entry.
  std::map<key, storage::QuarantineEntry> held;
  std::vector<std::string> handedOver;

 private:
  std::mutex mu_;
};

// An in-memory event log with no batch writer: every envelope goes singly.
class MemLog : public storage::testing::NullStore {
 public:
  // A row starts undelivered, and a rejected row is marked delivered as well. That lets
  // ListUndelivered test one flag and still leave rejected rows out.
  struct Row {
    storage::RawEnvelope raw;
    bool delivered = false;
    bool rejected = false;
    std::string reason;
  };
  Error SaveRawEnvelope(const storage::RawEnvelope& env) override {
    std::lock_guard g(mu_);
    // A failing save stores nothing, so the envelope stays unknown to HasRawEnvelope and the same
    // save can be tried again once saveErr is cleared.
    if (saveErr) return saveErr;
    auto it = index_.find({env.ChatID, env.EnvelopeID});
    if (it == index_.end()) {
      // The size before the push is the new row's position: 0 for the first, 1 for the second.
      // Rows are neither removed nor reordered, so stored positions stay valid.
      index_[{env.ChatID, env.EnvelopeID}] = rows_.size();
      rows_.push_back(Row{env, false, false, ""});
      return {};
    }
    // A repeat keeps the first text, timestamp and flags, so saving a delivered envelope again
    // does not make it undelivered. Only a non-empty type or sender is taken over: a row first
    // saved without a sender gains one, and a later empty sender does not wipe it.
    auto& r = rows_[it->second].raw;
    if (!env.EventType.empty()) r.EventType = env.EventType;
    if (!env.Sender.empty()) r.Sender = env.Sender;
    return {};
  }
  Result<bool> HasRawEnvelope(const std::string& chat, const std::string& id) override {
    std::lock_guard g(mu_);
    return index_.count({chat, id}) > 0;
  }
  Result<bool> IsEnvelopeDelivered(const std::string& chat, const std::string& id) override {
    std::lock_guard g(mu_);
    auto it = index_.find({chat, id});
    // True for a rejected row as well, since rejection sets the delivered flag; row() shows which
    // of the two happened.
    return it != index_.end() && rows_[it->second].delivered;
  }
  Error MarkEnvelopeDelivered(const std::string& chat, const std::string& id) override {
    std::lock_guard g(mu_);
    auto it = index_.find({chat, id});
    // An unknown envelope is passed over and the call still succeeds; no row is made for it.
    if (it != index_.end()) rows_[it->second].delivered = true;
    return {};
  }
  Error MarkEnvelopeRejected(const std::string& chat, const std::string& id,
                             const std::string& reason) override {
    std::lock_guard g(mu_);
    auto it = index_.find({chat, id});
    if (it != index_.end()) {
      auto& r = rows_[it->second];
      // Both flags are needed: with rejected alone the row would still be listed as undelivered
      // and be tried again.
      r.delivered = r.rejected = true;
      r.reason = reason;
    }
    return {};
  }
  Result<std::vector<storage::RawEnvelope>> ListUndelivered(const std::string& chat,
                                                            const storage::StringList&) override {
    std::lock_guard g(mu_);
    std::vector<storage::RawEnvelope> out;
    for (const auto& r : rows_) {
      if (r.raw.ChatID == chat && !r.delivered) out.push_back(r.raw);
    }
    // Sorts the copies, since reordering rows_ would break the positions in index_. Being stable,
    // it keeps save order among equal timestamps: rows saved with TS 5, 3, 5 come out as 3, the
    // first 5, the second 5.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.TS < b.TS; });
    return out;
  }
  Result<std::vector<storage::RawEnvelope>> ListRawEnvelopes(const std::string& chat) override {
    std::lock_guard g(mu_);
    std::vector<storage::RawEnvelope> out;
    for (const auto& r : rows_) {
      // Delivered rows are included and rejected ones are not, in the order they were first saved
      // rather than by timestamp.
      if (r.raw.ChatID == chat && !r.rejected) out.push_back(r.raw);
    }
    return out;
  }
  Result<int64_t> ResetRejected(const std::string& chat) override { return reset(chat, ""); }
  Result<int64_t> ResetRejectedByRight(const std::string& chat) override {
    // Matches by the start of the reason, so a rejection is found here only if its reason was
    // stored with this marker at the front.
    return reset(chat, storage::kRejectedByRight);
  }
  Result<int64_t> reset(const std::string& chat, std::string_view prefix) {
    std::lock_guard g(mu_);
    int64_t n = 0;
    for (auto& r : rows_) {
      if (r.raw.ChatID == chat && r.rejected && r.reason.starts_with(prefix)) {
        // Clearing both flags puts the row back into ListUndelivered; clearing rejected alone
        // would leave it counted as delivered and not offered again. The returned number covers
        // only the rows changed here.
        r.rejected = r.delivered = false;
        r.reason.clear();
        ++n;
      }
    }
    return n;
  }
  // Returns a copy, so a test can inspect the flags and reason without holding the lock; later
  // changes to the row do not show in it.
  std::optional<Row> row(const std::string& chat, const std::string& id) {
    std::lock_guard g(mu_);
    auto it = index_.find({chat, id});
    if (it == index_.end()) return std::nullopt;
    return rows_[it->second];
  }
  size_t size() {
    std::lock_guard g(mu_);
    return rows_.size();
  }

  Error saveErr;

 private:
  std::mutex mu_;
  std::vector<Row> rows_;
  std::map<std::pair<std::string, std::string>, size_t> index_;  // (chat, id)
};

// ---- FakeDecoder

inline std::string fakeEnvelope(const std::string& type, const std::string& sender,
                                const json::Value& extra) {
  json::Value v = json::Value::MakeObject();
  v.Set("T", type);
  v.Set("S", sender);
  // An extra that is not an object is ignored, leaving an envelope with only T and S.
  if (extra.IsObject()) {
    for (const auto& [k, x] : extra.object()) v.Set(k, x);
  }
  return json::Marshal(v).value();
}

inline Result<Event> FakeDecoder::Decode(const storage::RawEnvelope& raw) {
  {
    // The lock covers the counter and the verdict lookup only; parsing works on the caller's
    // envelope and needs no shared state.
    std::lock_guard g(mu_);
    ++decodes_;
    auto it = verdicts_.find(raw.EnvelopeID);
    if (it != verdicts_.end() && it->second) return it->second;
  }
  auto v = json::Parse(raw.JSON);
  if (!v.ok()) return Errorf("decoder: bad envelope json %s: %w", raw.EnvelopeID, v.error());
  Event ev;
  ev.ID = raw.EnvelopeID;
  ev.ChatID = raw.ChatID;
  ev.TS = raw.TS;
  ev.Type = std::string(v->GetString("T"));
  ev.Sender = std::string(v->GetString("S"));
  // The order of these checks decides when several members are present: an envelope with both
  // "wait" and "reject" gives the wait. Type and sender are already read, so the wait can carry
  // them.
  if (auto w = v->GetString("wait"); !w.empty()) {
    return Error::Make<decodeWait>(std::string(w), ev.Type, ev.Sender);
  }
  // The text goes in as an argument, not as the format, so a percent sign in it stays plain text.
  if (auto r = v->GetString("reject"); !r.empty()) return PermanentReject("%s", std::string(r));
  if (auto r = v->GetString("byRight"); !r.empty()) return PermanentRejectByRight("%s", std::string(r));
  // Presence alone counts here, whatever the value, so "noEpoch": false also gives the wait. For
  // the three members above, an empty text counts as absent.
  if (v->Find("noEpoch") != nullptr) {
    return Errorf("%w: конверт %s в чате %s (ждём CK)", ErrNoEpoch, raw.EnvelopeID, raw.ChatID);
  }
  json::Object meta;
  // Marks the event verified without checking a signature. For example, {"T":"m","S":"a","x":1}
  // gives type m, sender a and a Meta of verified true and x 1.
  meta.emplace_back("verified", true);
  for (const auto& [k, x] : v->object()) {
    if (k != "T" && k != "S") meta.emplace_back(k, x);
  }
  ev.Meta = json::Value(std::move(meta));
  return ev;
}

}  // namespace vox::engine::testing
