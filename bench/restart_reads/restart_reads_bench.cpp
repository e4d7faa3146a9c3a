// The reads a restart makes of every chat, and the reads each peer's ask
// makes of the chat it asks about, on the node's own store (store::
// OpenNodeStack under a seal key, as vox-dozaz opens it) holding a short
// history and one holding a long history, side by side with the ratio
// long / short. Each read is timed as the node makes it now and, labelled
// "before", as it was made when it read the chat's whole log:
//   - rebroadcast: the newest 200 envelopes this node wrote, which a
//     resumed subscription sends again (before: the whole log listed and
//     filtered);
//   - log mark: the history mark every announce, ask and cooldown compares
//     (before: a count and a maximum over the chat's rows);
//   - newest foreign time: the newest received envelope, read newest first
//     in pages (unchanged, for scale);
//   - whole log: the chat's log listed whole, as every announce and ask
//     listed it before it read by days (for scale);
//   - open of the store: the stack closed and opened again, its migration
//     and checks included, as at every start;
//   - history read (announce): the chunk state and drill-downs every
//     announce and every ask start from, read as the reconciler reads it:
//     by the days the log keeps, their summaries kept (before: the whole
//     log listed and grouped); and again after one new envelope, which
//     reads its day again;
//   - drill-down (ask): one day's chunk of the chat listed and 100 of its
//     envelopes read with their texts, as a drill-down answer sends them.
// The history is written straight into the log and the timeline as the
// node writes them (the stores' own tables, so their triggers and indexes
// do their work): "M" envelopes of about the size a short message seals to, over 100 chats of
// which one holds half of all envelopes; one in 50 envelopes is the node's
// own. The reads go to the large chat. Rounds interleave the reads; the
// median and the spread (low..high) are printed, in milliseconds.
//
//   vox_restart_reads_bench [-short N=1000] [-long N=100000] [-rounds N=7]
//
// The stores go under TMPDIR and are removed afterwards.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../rounds.h"
#include "base/error.h"
#include "seal/seal_key.h"
#include "sqlitestore/sqlite.h"
#include "store/stack/node_stack.h"
#include "sync/chat_history.h"

namespace vox {
namespace {

constexpr int kChats = 100;
constexpr int kOwnEvery = 50;
constexpr int kEnvelopeBytes = 700;
constexpr int kRebroadcast = 200;

std::string chatName(int i) { return "pool:chat-" + std::to_string(i); }

// The large chat takes every second envelope, the other 99 the rest in turn.
int chatOf(int64_t n) { return n % 2 == 0 ? 0 : 1 + static_cast<int>((n / 2) % (kChats - 1)); }

class heldStore {
 public:
  Error open(int64_t envelopes) {
    dir_ = (std::filesystem::temp_directory_path() / "vox-restart-bench-XXXXXX").string();
    if (mkdtemp(dir_.data()) == nullptr) return Error::New("mkdtemp");
    auto key = seal::NewKey();
    if (!key.ok()) return key.error();
    key_ = *key;
    auto st = store::OpenNodeStack(dir_, key_);
    if (!st.ok()) return st.error();
    stack_ = std::move(st).value();
    return fill(envelopes);
  }
  // Closes the stack and opens it again, as a restart does.
  bool reopen() {
    stack_.reset();
    auto st = store::OpenNodeStack(dir_, key_);
    if (!st.ok()) return false;
    stack_ = std::move(st).value();
    return true;
  }
  ~heldStore() {
    stack_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  storage::Store& top() { return *stack_->top(); }
  sqlitestore::DB& db() { return *stack_->db; }

 private:
  // The log's rows as the node logs a received (or sent) envelope: the
  // store's own statement, in transactions of 10,000.
  Error fill(int64_t envelopes) {
    const std::string body(kEnvelopeBytes, 'x');
    auto sealed = key_.Seal(std::string(kEnvelopeBytes / 2, 'p'));
    if (!sealed.ok()) return sealed.error();
    const std::string payload = *sealed;
    const int64_t t0 = 1'700'000'000'000'000;
    for (int64_t from = 0; from < envelopes; from += 10'000) {
      auto c = db().Acquire();
      if (!c.ok()) return c.error();
      sqlitestore::Tx tx(**c);
      if (Error err = tx.Begin()) return err;
      for (int64_t n = from; n < std::min(envelopes, from + 10'000); ++n) {
        const std::string id = "e" + std::to_string(n * 7919 % 1'000'003) + "-" + std::to_string(n);
        const bool own = n % kOwnEvery == 0;
        auto done = (*c)->Exec(
            "INSERT INTO raw_envelopes (envelope_id, chat_id, ts, envelope, origin, event_type, "
            "sender, delivered) VALUES (?, ?, ?, ?, ?, 'M', ?, 1)",
            {id, chatName(chatOf(n)), t0 + n * 1'000'000,
             "{\"id\":\"" + id + "\",\"p\":\"" + body + "\"}", std::string(own ? "sent" : "recv"),
             std::string(own ? "did:me" : "did:peer")});
        if (!done.ok()) return done.error();
        // The message's timeline row, its payload sealed as the node seals it.
        auto row = (*c)->Exec(
            "INSERT INTO timeline_events (chat_id, event_id, pos, ts, type, sender, payload) "
            "VALUES (?, ?, ?, ?, 'M', ?, ?)",
            {chatName(chatOf(n)), id, n + 1, t0 + n * 1'000'000,
             std::string(own ? "did:me" : "did:peer"), payload});
        if (!row.ok()) return row.error();
      }
      if (Error err = tx.Commit()) return err;
    }
    return {};
  }

  std::string dir_;
  seal::Key key_;
  std::unique_ptr<store::NodeStack> stack_;
};

// The log as history sync reads it through the node's adapter, by the
// days the log keeps, or (kept false) as the whole log listed.
class logPeer final : public engine::Peer, public engine::dayKeptPeer {
 public:
  logPeer(heldStore& h, bool kept) : h_(h), kept_(kept) {}
  std::string DID() override { return "did:me"; }
  std::string Device() override { return "dev"; }
  Result<std::vector<sync::EventPtr>> Events(const std::string& chat) override {
    auto raws = h_.top().ListRawEnvelopes(chat);
    if (!raws.ok()) return raws.error();
    return asEvents(std::move(*raws));
  }
  Result<engine::HistoryMark> HistoryMark(const std::string& chat) override {
    auto m = h_.top().ChatLogMark(chat);
    if (!m.ok()) return m.error();
    return engine::HistoryMark{m->Events, m->LatestTS};
  }
  Error Ingest(const std::string&, const std::string&, const std::string&) override { return {}; }
  int64_t LatestForeignTSMicros(const std::string&) override { return 0; }
  bool MayServeHistory(const std::string&, const std::string&, bool) override { return true; }
  void NoteMissingHistory(const std::string&, const std::string&) override {}
  engine::Participation Participation(const std::string&) override { return "member"; }
  Error Publish(const std::string&, json::Value, const std::string&) override { return {}; }
  bool QuietUnderGuard(const std::string&) override { return false; }
  Result<int> Sweep(const std::string&) override { return 0; }

  Result<std::vector<engine::DaySummary>> HistoryDays(const std::string& chat) override {
    if (!kept_) return storage::kErrNoHistoryDays;
    auto days = h_.top().HistoryDays(chat);
    if (!days.ok()) return days.error();
    std::vector<engine::DaySummary> out;
    for (auto& d : *days) out.push_back({d.Day, d.Gen, d.SummaryGen, std::move(d.Summary)});
    return out;
  }
  void KeepDaySummary(const std::string& chat, int64_t day, int64_t gen,
                      const std::string& summary) override {
    (void)h_.top().KeepHistoryDaySummary(chat, day, gen, summary);
  }
  Result<std::vector<sync::EventPtr>> DayEvents(const std::string& chat, int64_t day) override {
    auto raws = h_.top().HistoryOfDay(chat, day, false);
    if (!raws.ok()) return raws.error();
    return asEvents(std::move(*raws));
  }
  Result<std::vector<sync::EventPtr>> EventsFrom(const std::string& chat, int64_t from,
                                                 int limit) override {
    auto raws = h_.top().HistoryFrom(chat, from, limit);
    if (!raws.ok()) return raws.error();
    return asEvents(std::move(*raws));
  }
  Result<std::map<std::string, std::string>> EnvelopeTexts(
      const std::string& chat, const std::vector<std::string>& ids) override {
    std::map<std::string, std::string> out;
    for (const auto& id : ids) {
      auto row = h_.top().RawEnvelopeByID(chat, id);
      if (!row.ok()) return row.error();
      if (row->has_value()) out[id] = std::move((*row)->JSON);
    }
    return out;
  }

 private:
  static std::vector<sync::EventPtr> asEvents(std::vector<storage::RawEnvelope> raws) {
    std::vector<sync::EventPtr> out;
    out.reserve(raws.size());
    for (auto& r : raws) {
      auto e = std::make_shared<engine::SimpleEvent>();
      e->ID = std::move(r.EnvelopeID);
      e->TSMicros = r.TS;
      e->Envelope = std::move(r.JSON);
      e->EventType = std::move(r.EventType);
      out.push_back(std::move(e));
    }
    return out;
  }
  heldStore& h_;
  bool kept_;
};

// The announce's reads of the history: its state and the drill-downs of
// the newest days.
bool announceRead(heldStore& h, bool kept) {
  logPeer peer(h, kept);
  auto read = sync::ReadChatHistory(peer, chatName(0));
  if (!read.ok()) return false;
  const sync::ChatChunkState state = (*read)->State();
  size_t dd = 0;
  for (const auto& [key, g] : (*read)->groups()) {
    auto split = sync::splitGroupKey(key);
    if (split) dd += sync::DrillDownOf(split->first, split->second, g).N > 0;
  }
  return state.at("messages").size() > 0 && dd > 0;
}

// One more envelope on the chat's newest day, as a catch-up brings.
bool oneMore(heldStore& h) {
  static int64_t n = 0;
  auto last = h.top().ChatLogMark(chatName(0));
  if (!last.ok()) return false;
  storage::RawEnvelope e;
  e.EnvelopeID = "late-" + std::to_string(++n);
  e.ChatID = chatName(0);
  e.TS = last->LatestTS + 1;
  e.JSON = "{\"id\":\"" + e.EnvelopeID + "\"}";
  e.EventType = "M";
  e.Sender = "did:peer";
  return !h.top().SaveRawEnvelope(e);
}

// Milliseconds the read took; below 0 when it failed.
double millisOf(const std::function<bool()>& read) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!read()) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct read {
  const char* name;
  std::function<bool(heldStore&)> run;
};

int64_t newestForeign(storage::Store& s, const std::string& chat) {
  std::string anchor;
  for (;;) {
    auto page = s.ListRawEnvelopesBefore(chat, anchor, 64);
    if (!page.ok() || !page->Found || page->Envelopes.empty()) return -1;
    for (const auto& r : page->Envelopes) {
      if (r.Origin == "recv") return r.TS;
    }
    anchor = page->Envelopes.back().EnvelopeID;
  }
}

const std::vector<read>& reads() {
  static const std::vector<read> all = {
      {"rebroadcast, indexed",
       [](heldStore& h) {
         auto r = h.top().NewestOwnEnvelopes(chatName(0), kRebroadcast);
         return r.ok() && !r->empty();
       }},
      {"rebroadcast, before",
       [](heldStore& h) {
         auto r = h.top().storage::EventLog::NewestOwnEnvelopes(chatName(0), kRebroadcast);
         return r.ok() && !r->empty();
       }},
      {"log mark, kept",
       [](heldStore& h) {
         auto m = h.top().ChatLogMark(chatName(0));
         return m.ok() && m->Events > 0;
       }},
      {"log mark, before",
       [](heldStore& h) {
         auto c = h.db().Acquire();
         if (!c.ok()) return false;
         auto r = (*c)->QueryRow(
             "SELECT COUNT(*), COALESCE(MAX(ts), 0) FROM raw_envelopes WHERE chat_id = ? AND "
             "COALESCE(rejected, 0) = 0 AND COALESCE(event_type, '') <> ''",
             {chatName(0)});
         return r.ok() && r->found() && r->Int(0) > 0;
       }},
      {"open of the store (restart)", [](heldStore& h) { return h.reopen(); }},
      {"newest foreign time", [](heldStore& h) { return newestForeign(h.top(), chatName(0)) > 0; }},
      {"history read, kept days", [](heldStore& h) { return announceRead(h, true); }},
      {"history read, before", [](heldStore& h) { return announceRead(h, false); }},
      {"history read, 1 new",
       [](heldStore& h) { return oneMore(h) && announceRead(h, true); }},
      {"drill-down of a day",
       [](heldStore& h) {
         logPeer peer(h, true);
         auto read = sync::ReadChatHistory(peer, chatName(0));
         if (!read.ok() || (*read)->groups().empty()) return false;
         auto events = (*read)->Events((*read)->groups().begin()->first);
         if (!events.ok() || events->empty()) return false;
         events->resize(std::min<size_t>(events->size(), 100));
         auto full = (*read)->WithTexts(*events);
         return full.ok() && full->size() == events->size();
       }},
      {"whole log (announce)",
       [](heldStore& h) {
         auto r = h.top().ListRawEnvelopes(chatName(0));
         return r.ok() && !r->empty();
       }},
  };
  return all;
}

}  // namespace
}  // namespace vox

int main(int argc, char** argv) {
  using namespace vox;
  int shortN = 1000, longN = 100'000, rounds = 7;
  if (!bench::parseFlags(argc, argv, {{"-short", &shortN}, {"-long", &longN}, {"-rounds", &rounds}},
                         nullptr, "[-short N] [-long N] [-rounds N]")) {
    return 2;
  }
  heldStore small, big;
  const auto t0 = std::chrono::steady_clock::now();
  if (Error err = small.open(shortN)) {
    std::fprintf(stderr, "short store: %s\n", err.text().c_str());
    return 1;
  }
  if (Error err = big.open(longN)) {
    std::fprintf(stderr, "long store: %s\n", err.text().c_str());
    return 1;
  }
  std::printf("stores written in %.1f s: %d and %d envelopes over %d chats, the read chat holds half\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), shortN,
              longN, kChats);
  const auto& all = reads();
  std::vector<std::vector<double>> onSmall(all.size()), onBig(all.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < all.size(); ++i) {
      onSmall[i].push_back(millisOf([&] { return all[i].run(small); }));
      onBig[i].push_back(millisOf([&] { return all[i].run(big); }));
      if (onSmall[i].back() < 0 || onBig[i].back() < 0) {
        // Returning, not exiting: the stores' directories go with them.
        std::fprintf(stderr, "read failed: %s\n", all[i].name);
        return 1;
      }
    }
  }
  std::printf("%-24s %28s %28s %10s\n", "read (ms)", ("at " + std::to_string(shortN)).c_str(),
              ("at " + std::to_string(longN)).c_str(), "long/short");
  for (size_t i = 0; i < all.size(); ++i) {
    const auto s = bench::summarise(onSmall[i]);
    const auto b = bench::summarise(onBig[i]);
    std::printf("%-24s %10.3f (%7.3f..%7.3f) %10.3f (%7.3f..%7.3f) %9.1fx\n", all[i].name, s.median,
                s.low, s.high, b.median, b.low, b.high, b.median / s.median);
  }
  return 0;
}
