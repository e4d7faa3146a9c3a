// Message search over 16 synthetic chats whose rows and terms were written
// as live indexing writes them, every chat's timeline and index ready,
// beside two references asked the same question in the same rounds:
//
//  - bare storage: the reads the search makes (chat list, participation,
//    titles, the term lookup, the candidate rows and payloads, their extras
//    and membership events), stepped without parsing, folding or matching;
//  - SQLite FTS5 over the same texts ("unicode61 remove_diacritics 2",
//    prefix indexes 2, 3, 4), rowids in time order: count up to 2000 newest
//    matches, then read the newest 30 texts.
//
// Query classes are fixed by word frequency in the seeded corpus: a rare
// word (in under 10 messages), a common word (in at least 1 %), a prefix
// being typed (3 letters of a common word), a two-word phrase of words each
// under 0.1 %, the same two words anywhere, and a word written with "ё"
// (which FTS5 does not fold, so its answers differ there: it is only a speed
// reference). Each is asked over all chats, sorted by date, one page of 30.
//
//   vox_message_search_bench [dir=$TMPDIR/vox-message-search] [sizes=100000,1000000]
//                            [seed=1] [rounds=0 (by size)] [queries=8]
//
// Each fixture is built once per seed and size under dir, outside the build
// tree, and reused by later runs; its size and build time are printed.
//
// At the sizes people have, the node itself (engine::Node on its own
// stack) on a short held history beside a long one (bench/held_history:
// 100 chats, the first holding every second envelope), each round in a
// process of its own on a fresh copy; over every chat by date, a page of
// 30, unless a line says otherwise:
//
//   vox_message_search_bench held [-short N=1000] [-held N=100000] [-rounds N=5] [-keep DIR]
//
// -held 1000000 for a million; -keep DIR keeps both histories there for
// the next run (a million takes minutes to write and about 11 GB). The
// hits a common word counts are printed too: the answer itself grows with
// the history up to the search's bound of 2,000, and every hit counted is a
// row read, opened and matched.
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <thread>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "engine/chores/titles.h"
#include "engine/search/message_search.h"
#include "engine/search/node_search.h"
#include "engine/search/search_index.h"
#include "engine/search/terms.h"
#include "engine/timeline/ready_marks.h"
#include "engine/timeline/timeline.h"
#include "sqlitestore/store.h"
#include "held_sides.h"
#include "synthetic_chats.h"

namespace {

using namespace vox;
using namespace vox::engine;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void die(const std::string& what) {
  std::fprintf(stderr, "message_search_bench: %s\n", what.c_str());
  std::exit(1);
}
template <class T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().text());
  return std::move(r).value();
}
void must(const Error& err, const char* what) {
  if (err) die(std::string(what) + ": " + err.text());
}

// ---- FTS5 --------------------------------------------------------------------

class ftsTable {
 public:
  explicit ftsTable(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("fts open: " + path);
  }
  ~ftsTable() {
    sqlite3_finalize(count_);
    sqlite3_finalize(texts_);
    sqlite3_close(db_);
  }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK)
      die(std::string("fts: ") + (err ? err : ""));
  }
  void build(const bench::SyntheticCorpus& c) {
    exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    exec(
        "CREATE VIRTUAL TABLE m USING fts5(text, tokenize=\"unicode61 remove_diacritics 2\", "
        "prefix='2 3 4')");
    exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO m(rowid, text) VALUES (?, ?)", -1, &ins, nullptr);
    // Messages are in time order, so their place is a unique rowid in time
    // order even where times repeat across chats.
    for (size_t i = 0; i < c.messages.size(); ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
      sqlite3_bind_text(ins, 2, c.messages[i].text.data(),
                        static_cast<int>(c.messages[i].text.size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) die("fts insert");
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
    exec("INSERT INTO m(m) VALUES('optimize')");
  }
  void prepare() {
    sqlite3_prepare_v2(
        db_,
        "SELECT count(*) FROM (SELECT rowid FROM m WHERE m MATCH ?1 ORDER BY rowid DESC "
        "LIMIT 2000)",
        -1, &count_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT text FROM m WHERE m MATCH ?1 ORDER BY rowid DESC LIMIT 30", -1,
                       &texts_, nullptr);
    if (count_ == nullptr || texts_ == nullptr)
      die(std::string("fts prepare: ") + sqlite3_errmsg(db_));
  }
  // (matches counted up to 2000, bytes of the page's texts)
  std::pair<int, size_t> ask(const std::string& match) {
    sqlite3_bind_text(count_, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    int n = 0;
    if (sqlite3_step(count_) == SQLITE_ROW) n = sqlite3_column_int(count_, 0);
    sqlite3_reset(count_);
    sqlite3_bind_text(texts_, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    size_t bytes = 0;
    while (sqlite3_step(texts_) == SQLITE_ROW)
      bytes += static_cast<size_t>(sqlite3_column_bytes(texts_, 0));
    sqlite3_reset(texts_);
    return {n, bytes};
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* texts_ = nullptr;
};

// ---- The node as search sees it --------------------------------------------------

// Every chat is ready, so the index answers and the log is never folded.
// Candidate rows become items as the node's search makes them: their
// extras and the chat's repeated joins, the timeline's window builder, and
// the searchable text of each item.
class benchNode : public searchIndexHost, public messageSearchHost {
 public:
  explicit benchNode(storage::Store* st)
      : st_(st),
        marks_(st),
        book_(timelineDeps{"did:vox:avatar-benchnode", st, nullptr, &marks_, &port_,
                           [this](const std::string&) { return std::unique_lock(mu_); }}) {
    index_ = std::make_unique<searchIndex>(*this);
  }
  searchIndex& index() { return *index_; }

  std::vector<std::string> visited;              // chats whose candidates were asked, in order
  std::chrono::nanoseconds lookup{0}, build{0};  // inside the index lookups, inside building items

  // searchIndexHost
  storage::Store* stack() override { return st_; }
  bool closing() override { return false; }
  bool searchIndexUsable(storage::ConfigStore& st, const std::string& chat) override {
    return marks_.searchIndexUsable(st, chat);
  }
  bool searchIndexWritable(storage::ConfigStore& st, const std::string& chat) override {
    return marks_.searchIndexWritable(st, chat);
  }
  Error markSearchIndexReady(const std::string& chat) override {
    return marks_.markSearchIndexReady(chat);
  }
  Error forgetSearchIndex(const std::string& chat) override {
    return marks_.forgetSearchIndex(chat);
  }
  termBuild* termBuildOf(const std::string& chat) override { return marks_.termBuildOf(chat); }
  void dropTermBuild(const std::string& chat) override { marks_.dropTermBuild(chat); }
  bool timelineReady(const std::string& chat) override { return marks_.timelineReady(chat); }
  std::optional<std::vector<std::string>> unreadAfterFill(const std::string&) override {
    return std::nullopt;
  }
  void pushTimelineFill(const std::string&) override {}
  bool frontIsAwaited(const std::string&) override { return false; }
  std::unique_lock<std::mutex> lockChat(const std::string&) override {
    return std::unique_lock(mu_);
  }
  Result<std::vector<indexItem>> foldRows(storage::Store*, const std::string&,
                                          const std::vector<storage::TimelineEvent>&) override {
    return std::vector<indexItem>{};
  }
  std::optional<indexItem> indexItemOf(storage::Store*, const Event&) override {
    return std::nullopt;
  }
  Result<Event> eventOfRow(const storage::TimelineEvent&) override {
    return Error::New("не нужно");
  }
  std::optional<indexChange> messageChangeOf(const Event&) override { return std::nullopt; }
  std::unique_ptr<Decoder> freshDecoder() override { return nullptr; }

  // messageSearchHost
  storage::Store* store() override { return st_; }
  const Context& nodeContext() override { return ctx_; }
  std::string participation(const std::string& chat) override {
    auto p = st_->GetParticipation(chat);
    return p.ok() && *p ? (*p)->State : "gone";
  }
  std::string displayTitle(const std::string& chat) override {
    auto t = st_->GetConfig(chatTitleKey(chat));
    return t.ok() ? t->value_or("") : "";
  }
  Result<unitAnswer> searchUnitsByIndex(const std::string& chat, int limit,
                                        const search::Query& q) override {
    visited.push_back(chat);
    const auto t0 = Clock::now();
    auto r = index_->searchUnitsByIndex(chat, limit, q);
    lookup += Clock::now() - t0;
    return r;
  }
  Result<std::vector<searchCandidate>> candidatesOfRows(
      const std::string& chat, const std::vector<storage::TimelineEvent>& rows) override {
    const auto t0 = Clock::now();
    auto items = searchItemsOfRows(book_, *st_, chat, rows);
    if (!items.ok()) return items.error();
    std::vector<searchCandidate> out;
    out.reserve(items->size());
    for (const auto& it : *items) out.push_back(searchCandidateOf(*st_, it));
    build += Clock::now() - t0;
    return out;
  }
  std::unique_ptr<searchFold> newJournalFold(const std::string&) override {
    struct none : searchFold {
      void add(const storage::RawEnvelope&) override {}
      Result<std::vector<searchCandidate>> finish() override {
        return std::vector<searchCandidate>{};
      }
    };
    return std::make_unique<none>();
  }
  Result<std::vector<searchCandidate>> timelineAll(const std::string&) override {
    return Error::New("не нужно");
  }

 private:
  storage::Store* st_;
  readyMarks marks_;
  TimelinePort port_;
  std::mutex mu_;
  timelineBook book_;
  std::unique_ptr<searchIndex> index_;
  Context ctx_;
};

// The reads of one search, stepped bare.
size_t bareReads(storage::Store& st, const std::vector<std::string>& visited,
                 const std::vector<std::string>& terms) {
  size_t n = 0;
  auto chats = must(st.ListChats(), "chats");
  for (const auto& c : chats) {
    auto p = must(st.GetParticipation(c.ID), "participation");
    if (!p || p->State != "member") continue;
    n += must(st.GetConfig(chatTitleKey(c.ID)), "title").value_or("").size();
  }
  auto* termStore = storage::Port<storage::TimelineTermStore>(&st);
  for (const auto& chat : visited) {
    auto hits = must(termStore->SearchTermEvents(chat, terms, kSearchMaxCandidates), "terms");
    if (hits.empty()) continue;
    storage::TimelineSelect sel;
    sel.Kind = "ids";
    for (auto& h : hits) sel.Keys.push_back(std::move(h.UnitID));
    auto rows = must(st.TimelineRowsNoPayload(chat, sel), "rows");
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.EventID);
    auto payloads = must(st.TimelinePayloads(chat, ids), "payloads");
    for (const auto& [id, p] : payloads) n += p.size();
    n += must(timelineExtrasFrom(st, chat, rows), "extras").size();
    n += must(st.ListMembershipEvents(chat), "joins").size();
    // What the window builder reads of the chat: its mode and seats, its
    // membership journal, its creator.
    n += must(st.GetConfig("membership:genesis-mode:" + chat), "mode").value_or("").size();
    n += must(st.ListIntroductions(chat), "seats").size();
    n += must(st.ListMembershipEvents(chat), "joins").size();
    n += must(st.GetConfig("membership:creator:" + chat), "creator").value_or("").size();
  }
  return n;
}

// ---- Fixture -------------------------------------------------------------------

struct fixtureFacts {
  double buildSeconds = 0;
  int64_t termRows = 0;
};

std::string payloadOf(const bench::SyntheticMessage& m, const std::string& chat) {
  json::Value meta = json::Value::MakeObject();
  meta.Set("verified", true);
  meta.Set("o", 0);
  meta.Set("tb", m.ts);
  meta.Set("ib", m.id);
  json::Value content = json::Value::MakeObject();
  content.Set("mf", "plain");
  json::Value ev = json::Value::MakeObject();
  ev.Set("ID", m.id);
  ev.Set("ChatID", chat);
  ev.Set("TS", m.ts);
  ev.Set("Type", "M");
  ev.Set("Sender", m.sender);
  ev.Set("Name", "");
  ev.Set("Text", m.text);
  ev.Set("Meta", std::move(meta));
  ev.Set("Content", std::move(content));
  ev.Set("ContentBlind", false);
  ev.Set("Signable", "");
  return must(json::Marshal(ev), "payload");
}

fixtureFacts buildFixture(const std::string& dir, const bench::SyntheticCorpus& c) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto t0 = Clock::now();
  auto db = must(sqlitestore::Open(dir + "/node.db"), "open");
  auto store = must(sqlitestore::Store::New(db), "store");
  const termFingerprint plain;
  for (int i = 0; i < c.chats; ++i) {
    const std::string chat = bench::SyntheticChatID(i);
    storage::Chat rec;
    rec.ID = chat;
    must(store->UpsertChat(rec), "chat");
    must(store->SetConfig(chatTitleKey(chat), "Чат " + std::to_string(i)), "title");
    must(store->SetConfig(timelineReadyKey(chat), "1"), "ready");
    must(store->SetConfig(searchTermsReadyKey(chat), "1"), "ready");
    int k = 0;
    for (const char* did : {"did:vox:avatar-AnyaKx8", "did:vox:avatar-BorisQ2",
                            "did:vox:avatar-ClaireZ9", "did:vox:avatar-DmitryW4"}) {
      storage::MembershipEvent j;
      j.ChatID = chat;
      j.ID = chat + "-j" + std::to_string(k++);
      j.TS = 1'600'000'000'000'000 + k;
      j.Type = "J";
      j.Sender = j.Subject = did;
      must(store->SaveMembershipEvent(j), "join");
    }
  }
  must(store->SetConfig(std::string(kSearchTermsVersionKey), std::string(kSearchTermsVersion)),
       "version");
  // Two of the term index's secondary indexes go while the rows are loaded
  // and come back, built in one sorted pass, when the store opens again
  // below; the one by event stays, as writing an event's terms removes its
  // earlier ones through it.
  {
    auto c = must(db->Acquire(), "conn");
    must(c->ExecScript("DROP INDEX idx_timeline_terms_lookup; DROP INDEX idx_timeline_terms_unit;"),
         "drop indexes");
  }
  int64_t termRows = 0;
  const size_t kBatch = 10000;
  for (size_t from = 0; from < c.messages.size(); from += kBatch) {
    const size_t to = std::min(c.messages.size(), from + kBatch);
    must(store->RunBatch([&](storage::Store& tx) -> Error {
      auto* terms = storage::Port<storage::TimelineTermStore>(&tx);
      for (size_t i = from; i < to; ++i) {
        const auto& m = c.messages[i];
        const std::string chat = bench::SyntheticChatID(m.chat);
        storage::TimelineEvent row;
        row.ChatID = chat;
        row.EventID = m.id;
        row.Pos = row.TS = m.ts;
        row.Type = "M";
        row.Sender = m.sender;
        row.InTimeline = true;
        row.Payload = payloadOf(m, chat);
        if (Error err = tx.PutTimelineEvent(row)) return err;
        storage::TimelineTerms t{chat, m.id, m.id, m.ts,
                                 termsOfWords(searchWordsOf(m.text), plain)};
        termRows += static_cast<int64_t>(t.Terms.size());
        if (Error err = terms->PutTimelineTerms(t)) return err;
      }
      return {};
    }),
         "batch");
    if ((from / kBatch) % 10 == 9) {
      std::fprintf(stderr, "  ... %zu messages, %.0f s\n", to, secondsSince(t0));
    }
  }
  store.reset();
  db->Close();
  db = must(sqlitestore::Open(dir + "/node.db"), "reopen");
  store = must(sqlitestore::Store::New(db), "reindex");
  store.reset();
  db->Close();
  ftsTable fts(dir + "/fts.db");
  fts.build(c);
  fixtureFacts f{secondsSince(t0), termRows};
  std::ofstream(dir + "/done") << f.buildSeconds << " " << f.termRows << "\n";
  return f;
}

int64_t dirBytes(const std::string& dir) {
  int64_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

// ---- Queries ---------------------------------------------------------------------

struct question {
  std::string cls;
  std::string text;  // our query language
  bool prefixLast = false;
  std::string fts;  // the FTS5 match expression
};

bool plainWord(const std::string& w) {
  // Letters only (no emoji or CJK), at least 3 characters.
  for (unsigned char ch : w) {
    if (ch < 0x80 && !std::isalpha(ch)) return false;
    if (ch >= 0xE0) return false;  // three- and four-byte characters
  }
  return w.size() >= 3;
}

std::vector<question> chooseQuestions(const bench::SyntheticCorpus& c, int perClass,
                                      uint64_t seed) {
  const double n = static_cast<double>(c.messages.size());
  std::vector<std::string> rare, common, yo;
  std::set<std::string> under;  // words under 0.1 %
  for (const auto& w : c.vocabulary) {
    auto it = c.df.find(w);
    const int df = it == c.df.end() ? 0 : it->second;
    if (!plainWord(w)) continue;
    if (df >= 1 && df < 10) rare.push_back(w);
    if (df >= 0.01 * n) common.push_back(w);
    if (df > 0 && df < 0.001 * n) under.insert(w);
    if (df >= 10 && w.find("ё") != std::string::npos) yo.push_back(w);
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : c.messages) {
    auto words = bench::SyntheticWords(m.text);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != words[i + 1] && under.count(words[i]) && under.count(words[i + 1])) {
        pairs.emplace_back(words[i], words[i + 1]);
      }
    }
    if (pairs.size() > 5000) break;
  }
  std::mt19937_64 rng(seed);
  auto take = [&](std::vector<std::string> v) {
    std::shuffle(v.begin(), v.end(), rng);
    if (static_cast<int>(v.size()) > perClass) v.resize(static_cast<size_t>(perClass));
    return v;
  };
  std::vector<question> out;
  for (const auto& w : take(rare)) out.push_back({"rare", w, false, "\"" + w + "\""});
  for (const auto& w : take(common)) out.push_back({"common", w, false, "\"" + w + "\""});
  for (const auto& w : take(common)) {
    // The first three characters (Cyrillic letters are two bytes each).
    size_t bytes = 0;
    for (int k = 0; k < 3 && bytes < w.size(); ++k) {
      bytes += static_cast<unsigned char>(w[bytes]) < 0x80 ? 1 : 2;
    }
    const std::string p = w.substr(0, bytes);
    out.push_back({"prefix", p, true, "\"" + p + "\"*"});
  }
  std::shuffle(pairs.begin(), pairs.end(), rng);
  for (int i = 0; i < perClass && i < static_cast<int>(pairs.size()); ++i) {
    const auto& [a, b] = pairs[static_cast<size_t>(i)];
    out.push_back({"phrase", "\"" + a + " " + b + "\"", false, "\"" + a + " " + b + "\""});
  }
  for (int i = 0; i < perClass && i < static_cast<int>(pairs.size()); ++i) {
    const auto& [a, b] = pairs[static_cast<size_t>(i)];
    out.push_back({"two words", a + " " + b, false, "\"" + a + "\" AND \"" + b + "\""});
  }
  for (const auto& w : take(yo)) out.push_back({"ё word", w, false, "\"" + w + "\""});
  return out;
}

// Over all chats, sorted by date, one page of 30.
SearchQuery queryOf(const question& qn) {
  SearchQuery q;
  q.Text = qn.text;
  q.Sort = "date";
  q.Limit = 30;
  q.PrefixLast = qn.prefixLast;
  return q;
}

// ---- Measuring -------------------------------------------------------------------

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

struct classTimes {
  std::vector<double> search, base, fts, toBase, toFts;
  double lookup = 0, build = 0;  // seconds inside the search, summed
  int hits = 0, ftsHits = 0, asked = 0;
  bool truncated = false;
};

void runSize(const std::string& root, int size, uint64_t seed, int rounds, int perClass) {
  std::printf("\n=== %d messages in 16 chats, seed %llu ===\n", size,
              static_cast<unsigned long long>(seed));
  const auto g0 = Clock::now();
  const auto corpus = bench::BuildSyntheticCorpus(seed, size);
  std::printf("corpus generated in %.1f s (vocabulary %zu words)\n", secondsSince(g0),
              corpus.vocabulary.size());
  const std::string dir = root + "/n" + std::to_string(size) + "-s" + std::to_string(seed);
  fixtureFacts facts;
  if (std::ifstream done(dir + "/done"); done && (done >> facts.buildSeconds >> facts.termRows)) {
    std::printf("fixture reused: %s\n", dir.c_str());
  } else {
    std::printf("building fixture in %s ...\n", dir.c_str());
    std::fflush(stdout);
    facts = buildFixture(dir, corpus);
  }
  std::printf(
      "fixture: %.2f GB on disk (node.db with rows and terms, fts.db), %lld term rows, built in "
      "%.0f s\n",
      static_cast<double>(dirBytes(dir)) / 1e9, static_cast<long long>(facts.termRows),
      facts.buildSeconds);

  auto db = must(sqlitestore::Open(dir + "/node.db"), "open");
  auto store = must(sqlitestore::Store::New(db), "store");
  benchNode node(store.get());
  messageSearch search(node);
  ftsTable fts(dir + "/fts.db");
  fts.prepare();

  const auto qs = chooseQuestions(corpus, perClass, seed);
  // The chats each question visits and the terms it asks, from an untimed
  // first run, which also warms the caches.
  std::vector<std::vector<std::string>> visited(qs.size());
  std::vector<std::vector<std::string>> terms(qs.size());
  std::map<std::string, classTimes> byClass;
  std::vector<std::string> order;
  for (size_t i = 0; i < qs.size(); ++i) {
    const SearchQuery q = queryOf(qs[i]);
    node.visited.clear();
    auto r = must(search.SearchMessagesContext(Context::Background(), q), "search");
    visited[i] = node.visited;
    terms[i] = node.index()
                   .lookupTerms(search::Parse(q.Text, q.PrefixLast))
                   .value_or(std::vector<std::string>{});
    auto& ct = byClass[qs[i].cls];
    if (ct.asked == 0) order.push_back(qs[i].cls);
    ++ct.asked;
    ct.hits += r.Total;
    ct.truncated = ct.truncated || r.Truncated;
    ct.ftsHits += fts.ask(qs[i].fts).first;
    bareReads(*store, visited[i], terms[i]);
  }

  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < qs.size(); ++i) {
      const SearchQuery q = queryOf(qs[i]);
      double ts = 0, tb = 0, tf = 0;
      size_t sink = 0;
      // Rotate the order each round, so that no side always runs first.
      for (int k = 0; k < 3; ++k) {
        const int which = (k + round + static_cast<int>(i)) % 3;
        const auto t0 = Clock::now();
        if (which == 0) {
          const auto l0 = node.lookup, b0 = node.build;
          sink +=
              must(search.SearchMessagesContext(Context::Background(), q), "search").Hits.size();
          ts = secondsSince(t0);
          byClass[qs[i].cls].lookup += std::chrono::duration<double>(node.lookup - l0).count();
          byClass[qs[i].cls].build += std::chrono::duration<double>(node.build - b0).count();
        } else if (which == 1) {
          sink += bareReads(*store, visited[i], terms[i]);
          tb = secondsSince(t0);
        } else {
          sink += fts.ask(qs[i].fts).second;
          tf = secondsSince(t0);
        }
      }
      if (sink == 0xFFFFFFFF) std::printf(" ");
      auto& ct = byClass[qs[i].cls];
      ct.search.push_back(ts);
      ct.base.push_back(tb);
      ct.fts.push_back(tf);
      ct.toBase.push_back(ts / tb);
      ct.toFts.push_back(ts / tf);
    }
  }

  std::printf(
      "%d rounds of %zu questions; times in ms; ratios: median (p10 .. p90) of per-question "
      "ratios\n",
      rounds, qs.size());
  std::printf("%-10s %5s %9s %9s | %9s %9s | %9s %9s | %-22s %-22s | %s\n", "class", "asked",
              "hits/q", "fts/q", "search50", "search99", "base50", "fts50", "search/base",
              "search/fts", "inside the search");
  for (const auto& cls : order) {
    const auto& ct = byClass[cls];
    const double total = std::accumulate(ct.search.begin(), ct.search.end(), 0.0);
    char toBase[64], toFts[64], inside[96];
    std::snprintf(toBase, sizeof toBase, "%.2f (%.2f .. %.2f)", quantile(ct.toBase, 0.5),
                  quantile(ct.toBase, 0.1), quantile(ct.toBase, 0.9));
    std::snprintf(toFts, sizeof toFts, "%.2f (%.2f .. %.2f)", quantile(ct.toFts, 0.5),
                  quantile(ct.toFts, 0.1), quantile(ct.toFts, 0.9));
    std::snprintf(inside, sizeof inside, "index %.0f %%, items %.0f %%, rows+match %.0f %%",
                  100 * ct.lookup / total, 100 * ct.build / total,
                  100 * (total - ct.lookup - ct.build) / total);
    std::printf("%-10s %5d %9.0f %9.0f | %9.2f %9.2f | %9.2f %9.2f | %-22s %-22s | %s%s\n",
                cls.c_str(), ct.asked, static_cast<double>(ct.hits) / ct.asked,
                static_cast<double>(ct.ftsHits) / ct.asked, 1e3 * quantile(ct.search, 0.5),
                1e3 * quantile(ct.search, 0.99), 1e3 * quantile(ct.base, 0.5),
                1e3 * quantile(ct.fts, 0.5), toBase, toFts, inside,
                ct.truncated ? " (truncated)" : "");
  }
  std::printf("absolute p99 (ms): ");
  for (const auto& cls : order) {
    const auto& ct = byClass[cls];
    std::printf("%s search %.1f base %.1f fts %.1f; ", cls.c_str(), 1e3 * quantile(ct.search, 0.99),
                1e3 * quantile(ct.base, 0.99), 1e3 * quantile(ct.fts, 0.99));
  }
  std::printf("\n");
  std::fflush(stdout);
}

// ---- At the sizes people have -------------------------------------------------

const std::vector<std::string> kHeldFigures = {
    "first search after the start (common word), ms",
    "  of which read from the disk, KB",
    "rare word, ms",
    "common word, ms",
    "common word, second page, ms",
    "prefix being typed (3 letters), ms",
    "two common words, ms",
    "common word, the large chat only, ms",
    "common word, a small chat only, ms",
    "common word: hits counted",
};

Result<std::vector<double>> heldRound(const bench::heldHistory& h, const identity::Identity& id,
                                      const std::string& dir) {
  bench::heldNode o;
  VOX_RETURN_IF_ERROR(o.open(h, id, dir));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A rare word of the large chat's own: the one of its envelope at two
  // thirds.
  const std::string rare = bench::HeldRareWord((h.envelopes * 2 / 3) & ~int64_t{1});
  const std::string common = "проект";
  std::vector<double> f;
  int hits = 0;
  auto timed = [&](const std::string& text, bool prefix, const std::string& chat, int offset,
                   int reps) -> Result<double> {
    std::vector<double> took;
    for (int i = 0; i < reps; ++i) {
      SearchQuery q;
      q.Text = text;
      q.PrefixLast = prefix;
      q.Chat = chat;
      q.Sort = "date";
      q.Limit = 30;
      q.Offset = offset;
      const auto t0 = Clock::now();
      VOX_ASSIGN_OR_RETURN(SearchResult r, o.node->SearchMessagesContext(Context::Background(), q));
      took.push_back(bench::MsSince(t0));
      if (r.Hits.empty()) return Error::New("no hit for " + text);
      if (text == common && chat.empty()) hits = r.Total;
    }
    return bench::summarise(took).median;
  };
  const double disk0 = bench::DiskReadKB();
  VOX_ASSIGN_OR_RETURN(double first, timed(common, false, "", 0, 1));
  f.push_back(first);
  f.push_back(bench::DiskReadKB() - disk0);
  for (const auto& [text, prefix, chat, offset] :
       std::vector<std::tuple<std::string, bool, std::string, int>>{
           {rare, false, "", 0},
           {common, false, "", 0},
           {common, false, "", 30},
           {"про", true, "", 0},
           {"проект встреча", false, "", 0},
           {common, false, h.chats[0], 0},
           {common, false, h.chats[1], 0},
       }) {
    VOX_ASSIGN_OR_RETURN(double ms, timed(text, prefix, chat, offset, 5));
    f.push_back(ms);
  }
  f.push_back(hits);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "held") {
    return bench::RunHeldSides(
        argc, argv, 2, {},
        "message search, the node on its own stack, short history beside a held one",
        kHeldFigures, heldRound);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/vox-message-search";
  std::vector<int> sizes = {100000, 1000000};
  uint64_t seed = 1;
  int rounds = 0, perClass = 8;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const size_t eq = a.find('=');
    const std::string k = a.substr(0, eq), v = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (k == "dir") {
      dir = v;
    } else if (k == "sizes") {
      sizes.clear();
      size_t p = 0;
      while (p <= v.size()) {
        const size_t c = v.find(',', p);
        sizes.push_back(std::atoi(v.substr(p, c - p).c_str()));
        if (c == std::string::npos) break;
        p = c + 1;
      }
    } else if (k == "seed") {
      seed = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "rounds") {
      rounds = std::atoi(v.c_str());
    } else if (k == "queries") {
      perClass = std::atoi(v.c_str());
    } else {
      die("unknown argument " + a);
    }
  }
  log::SetLevel(log::Level::kWarn);
  for (int size : sizes)
    runSize(dir, size, seed, rounds > 0 ? rounds : (size >= 1000000 ? 5 : 15), perClass);
  return 0;
}
