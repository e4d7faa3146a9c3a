// For tests: a node as the reconciler sees it, over an in-memory log. The
// optional abilities are mixins, so a test withdraws one by leaving it out:
//
//   peerWith<paced, tagged> p;   // no group intake, no log lookups, ...
//
// Single test thread; hooks run with no lock held, so they may call back
// into the reconciler.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/history/reconciler.h"

namespace vox::sync::testing {

struct published {
  std::string chat;
  json::Value fields;
  std::string kind;
};

class fakePeer : public engine::Peer {
 public:
  std::string did = "did:vox:self";
  std::string device = "device-self";
  std::map<std::string, std::vector<std::shared_ptr<engine::SimpleEvent>>> log;
  std::map<std::string, std::string> participation;  // default "member"
  std::map<std::string, int64_t> latestForeign;
  bool mayServe = true;
  bool quiet = false;
  Error eventsErr;
  Error markErr;
  Error publishErr;
  std::string failKind;  // publishErr applies to this kind only, or to all when empty
  std::vector<published> sent;
  std::vector<std::pair<std::string, std::string>> missing;  // chat, day
  std::function<void(const published&)> onPublish;
  bool keepSent = true;  // false: frames only go to onPublish
  // Envelopes taken from answers raise latestForeign.
  bool trackReceived = false;
  // Called as an ingest begins, with no lock of the fake held.
  std::function<void(const std::string& chat)> onIngest;
  // Reads of a chat's whole log (Events).
  int logReads = 0;

  // Logs an envelope of the chat; its text is derived from the rest.
  void add(const std::string& chat, const std::string& id, int64_t tsMicros,
           const std::string& type, const std::string& body = "") {
    addText(chat, envelopeText(chat, id, tsMicros, type, body), id, tsMicros, type);
  }

  // The envelope text add() logs: id, chat, time, type and an optional body.
  static std::string envelopeText(const std::string& chat, const std::string& id, int64_t tsMicros,
                                  const std::string& type, const std::string& body = "") {
    json::Object o{{"id", id}, {"c", chat}, {"ts", tsMicros}, {"t", type}};
    if (!body.empty()) o.emplace_back("b", body);
    return *json::MarshalNoHTMLEscape(json::Value(std::move(o)));
  }

  static const Error& refused() {
    static const Error kRefused = Error::New("fake: store refused");
    return kRefused;
  }

  // Takes an envelope brought by an answer as the node does: one of another
  // chat is dropped with an error, one already logged is left alone.
  Error take(const std::string& chat, const std::string& text, const std::string& type) {
    auto v = json::Parse(text);
    if (!v.ok()) return Errorf("fake: envelope does not parse: %w", v.error());
    const std::string id(v->GetString("id"));
    if (id.empty() || v->GetString("c") != chat) return Errorf("fake: envelope of another chat");
    if (failIDs.contains(id)) return Errorf("%w %s", refused(), id);
    if (held.contains({chat, id})) return {};
    int64_t ts = 0;
    v->GetInt64("ts", &ts);
    addText(chat, text, id, ts, type);
    // Envelopes taken from answers count as received, as the node logs them.
    if (trackReceived) latestForeign[chat] = std::max(latestForeign[chat], ts);
    return {};
  }

  // The frames of one type published so far.
  std::vector<json::Value> frames(std::string_view type) const {
    std::vector<json::Value> out;
    for (const auto& p : sent) {
      if (p.fields.GetString("T") == type) out.push_back(p.fields);
    }
    return out;
  }

  std::string DID() override { return did; }
  std::string Device() override { return device; }
  Result<std::vector<std::shared_ptr<engine::EventForChunking>>> Events(
      const std::string& chat) override {
    ++logReads;
    if (eventsErr) return eventsErr;
    std::vector<std::shared_ptr<engine::EventForChunking>> out;
    for (const auto& e : log[chat]) out.push_back(e);
    return out;
  }
  Result<engine::HistoryMark> HistoryMark(const std::string& chat) override {
    if (markErr) return markErr;
    engine::HistoryMark m;
    for (const auto& e : log[chat]) {
      ++m.Events;
      m.LatestTS = std::max(m.LatestTS, e->TSMicros);
    }
    return m;
  }
  Error Ingest(const std::string& chat, const std::string& envelopeJSON,
               const std::string& eventType) override {
    if (onIngest) onIngest(chat);
    ingested.push_back({chat, envelopeJSON, eventType});
    return take(chat, envelopeJSON, eventType);
  }
  int64_t LatestForeignTSMicros(const std::string& chat) override { return latestForeign[chat]; }
  bool MayServeHistory(const std::string&, const std::string&, bool) override { return mayServe; }
  void NoteMissingHistory(const std::string& chat, const std::string& date) override {
    missing.emplace_back(chat, date);
  }
  engine::Participation Participation(const std::string& chat) override {
    auto it = participation.find(chat);
    return it == participation.end() ? "member" : it->second;
  }
  Error Publish(const std::string& chat, json::Value fields, const std::string& kind) override {
    if (publishErr && (failKind.empty() || failKind == kind)) return publishErr;
    if (!keepSent) {
      if (onPublish) onPublish(published{chat, std::move(fields), kind});
      return {};
    }
    sent.push_back({chat, std::move(fields), kind});
    if (onPublish) onPublish(sent.back());
    return {};
  }
  bool QuietUnderGuard(const std::string&) override { return quiet; }
  Result<int> Sweep(const std::string&) override {
    ++sweeps;
    return 0;
  }

  struct ingestCall {
    std::string chat, envelope, type;
  };
  std::vector<ingestCall> ingested;
  std::set<std::string> failIDs;  // envelopes the store refuses to log
  int sweeps = 0;
  std::set<std::pair<std::string, std::string>> held;  // (chat, id) logged through add() and take()

 private:
  void addText(const std::string& chat, std::string text, const std::string& id, int64_t ts,
               const std::string& type) {
    auto e = std::make_shared<engine::SimpleEvent>();
    e->ID = id;
    e->TSMicros = ts;
    e->EventType = type;
    e->Envelope = std::move(text);
    log[chat].push_back(std::move(e));
    held.insert({chat, id});
  }
};

// ---- Abilities ----

struct paced : engine::pacedPeer {
  bool budget = true;
  int asked = 0;
  bool ReconcileBudget() override {
    ++asked;
    return budget;
  }
};

struct tagged : engine::taggedPeer {
  std::string tag = "0123456789abcdef";
  std::string SessionTag(const std::string&) override { return tag; }
};

struct tailing : engine::tailPeer {
  bool defer = false;
  bool DeferUntilDelivered(const std::string&) override { return defer; }
};

// Answers from the chat's rows of the fake's own log, or fails with knownErr.
struct knowing : engine::knowingPeer {
  Error knownErr;
  Result<std::map<std::string, bool>> KnownEnvelopes(const std::string& chat,
                                                     const std::vector<std::string>& ids) override {
    if (knownErr) return knownErr;
    auto* self = dynamic_cast<fakePeer*>(this);
    std::map<std::string, bool> out;
    for (const auto& id : ids) {
      if (self->held.contains({chat, id})) out[id] = true;
    }
    return out;
  }
};

// Takes a group as the node does: envelopes of another chat are dropped,
// and a store failure of any envelope fails the group, the others logged.
struct grouping : engine::GroupIngester {
  std::vector<std::vector<engine::IngestItem>> groups;
  Error IngestGroup(const std::string& chat,
                    const std::vector<engine::IngestItem>& items) override {
    auto* self = dynamic_cast<fakePeer*>(this);
    if (self->onIngest) self->onIngest(chat);
    groups.push_back(items);
    Error failed;
    for (const auto& it : items) {
      Error err = self->take(chat, it.EnvelopeJSON, it.EventType);
      if (Is(err, fakePeer::refused()) && !failed) failed = err;
    }
    return failed;
  }
};

struct stating : engine::StatePeer {
  std::map<std::string, std::string> summary;
  std::map<std::string, std::map<int, std::vector<std::string>>> partitions;
  std::vector<std::vector<std::string>> received;
  // How many records of each answer reach the apply; all when unset.
  std::optional<size_t> takes;
  size_t partitionCalls = 0;
  size_t announceCalls = 0;
  std::map<std::string, std::string> StateAnnounce(const std::string&) override {
    ++announceCalls;
    return summary;
  }
  std::vector<std::string> StateEnvelopes(const std::string&,
                                          const std::vector<std::string>& ids) override {
    return ids;
  }
  std::map<int, std::vector<std::string>> StatePartitions(const std::string&,
                                                          const std::string& key) override {
    ++partitionCalls;
    auto it = partitions.find(key);
    return it == partitions.end() ? std::map<int, std::vector<std::string>>{} : it->second;
  }
  size_t StateReceive(const std::string&, const std::vector<std::string>& records) override {
    received.push_back(records);
    return takes.value_or(records.size());
  }
};

// Keeps the log by UTC day as the node's store does: a change count per
// day (the fake's log only grows, so a day's count of envelopes serves),
// the summaries the reconciler keeps, and counts of what it reads: rows
// listed by day or from a time, and texts.
struct dayKept : engine::dayKeptPeer {
  int64_t rowsRead = 0;
  int64_t textsRead = 0;
  int64_t daysRead = 0;

  Result<std::vector<engine::DaySummary>> HistoryDays(const std::string& chat) override {
    auto* self = dynamic_cast<fakePeer*>(this);
    auto& seen = seen_[chat];
    const auto& log = self->log[chat];
    for (; seen < log.size(); ++seen) ++gens_[chat][dayOf(log[seen]->TSMicros)];
    std::vector<engine::DaySummary> out;
    for (const auto& [day, gen] : gens_[chat]) {
      engine::DaySummary d{day, gen, 0, ""};
      if (auto it = kept_[chat].find(day); it != kept_[chat].end()) {
        d.SummaryGen = it->second.first;
        d.Summary = it->second.second;
      }
      out.push_back(std::move(d));
    }
    return out;
  }
  void KeepDaySummary(const std::string& chat, int64_t day, int64_t gen,
                      const std::string& summary) override {
    auto& k = kept_[chat][day];
    if (gen > k.first) k = {gen, summary};
  }
  Result<std::vector<std::shared_ptr<engine::EventForChunking>>> DayEvents(
      const std::string& chat, int64_t day) override {
    ++daysRead;
    std::vector<std::shared_ptr<engine::EventForChunking>> out;
    for (const auto& e : ordered(chat)) {
      if (dayOf(e->TSMicros) != day) continue;
      auto bare = std::make_shared<engine::SimpleEvent>(*e);
      bare->Envelope.clear();
      out.push_back(std::move(bare));
    }
    rowsRead += std::ssize(out);
    return out;
  }
  Result<std::vector<std::shared_ptr<engine::EventForChunking>>> EventsFrom(
      const std::string& chat, int64_t fromMicros, int limit) override {
    std::vector<std::shared_ptr<engine::EventForChunking>> out;
    for (const auto& e : ordered(chat)) {
      if (std::ssize(out) >= limit) break;
      if (e->TSMicros >= fromMicros) out.push_back(e);
    }
    rowsRead += std::ssize(out);
    textsRead += std::ssize(out);
    return out;
  }
  Result<std::map<std::string, std::string>> EnvelopeTexts(
      const std::string& chat, const std::vector<std::string>& ids) override {
    auto* self = dynamic_cast<fakePeer*>(this);
    const std::set<std::string> wanted(ids.begin(), ids.end());
    std::map<std::string, std::string> out;
    for (const auto& e : self->log[chat]) {
      if (wanted.contains(e->ID)) out[e->ID] = e->Envelope;
    }
    textsRead += std::ssize(out);
    return out;
  }

 private:
  static int64_t dayOf(int64_t ts) {
    constexpr int64_t kDayMicros = 86400LL * 1000000;
    return ts / kDayMicros - ((ts % kDayMicros != 0) && (ts < 0));
  }
  // The chat's log in time order, ties in log order, as the store reads it
  // through its index (the fake's own cost, not counted).
  const std::vector<std::shared_ptr<engine::SimpleEvent>>& ordered(const std::string& chat) {
    auto* self = dynamic_cast<fakePeer*>(this);
    auto& [size, list] = sorted_[chat];
    if (size != self->log[chat].size()) {
      list = self->log[chat];
      std::stable_sort(list.begin(), list.end(),
                       [](const auto& a, const auto& b) { return a->TSMicros < b->TSMicros; });
      size = list.size();
    }
    return list;
  }
  std::map<std::string, std::pair<size_t, std::vector<std::shared_ptr<engine::SimpleEvent>>>>
      sorted_;
  std::map<std::string, size_t> seen_;
  std::map<std::string, std::map<int64_t, int64_t>> gens_;
  std::map<std::string, std::map<int64_t, std::pair<int64_t, std::string>>> kept_;
};

template <class... Abilities>
class peerWith final : public fakePeer, public Abilities... {};

using fullPeer = peerWith<paced, tagged, tailing, knowing, grouping, stating>;

}  // namespace vox::sync::testing
