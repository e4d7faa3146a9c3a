/*
 * Fills a node's store with a made-up message history. WriteHeldHistory seats the chats and
 * members through the store, then loads node.db with direct SQLite inserts: builder threads turn
 * envelope numbers into rows while the log and timeline rows of the portion before are written.
 * Terms and chat marks gather in memory until the last portion is in; the dropped indexes are made
 * again after them. Text, sender, chat and time follow from an envelope's number. Other functions
 * run this in a child process, keep its keys and figures beside the store, reload them and copy
 * the store.
 */
#include "held_history.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <thread>
#include <utility>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "engine/chatlist/chatlist.h"
#include "engine/chores/titles.h"
#include "engine/core/node.h"
#include "engine/fill/filler.h"
#include "engine/readmodels/past_names.h"
#include "engine/pipeline/decoder.h"
#include "engine/safety/rechecks.h"
#include "engine/search/search_text.h"
#include "engine/search/terms.h"
#include "engine/timeline/items.h"
#include "engine/timeline/ready_marks.h"
#include "engine/timeline/rows.h"
#include "protocol/build.h"
#include "protocol/envelope.h"
#include "protocol/parse.h"
#include "seal/sealed_store.h"
#include "store/stack/node_stack.h"

namespace vox::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Envelopes built and written together: one transaction each.
constexpr int64_t kPortion = 50'000;

// The tables whose rows the history holds in bulk: their secondary indexes
// go while the rows load.
constexpr const char* kBulkTables[] = {"raw_envelopes", "timeline_events", "timeline_terms"};

// HeldText picks from these 32 words by remainder, so adding, dropping or moving a word changes
// the texts that the envelope numbers give.
const char* const kCommon[] = {
    "привет", "как",    "дела",   "сегодня", "встреча", "файл",   "посмотри", "завтра",
    "отчёт",  "проект", "hello",  "build",   "release", "ветка",  "сборка",   "тест",
    "кофе",   "обед",   "ok",     "спасибо", "вопрос",  "ответ",  "план",     "неделя",
    "данные", "сервер", "клиент", "окно",    "лента",   "поиск",  "ключ",     "чат"};
// Sixteen entries, because HeldRareWord indexes them with four bits at a time (r & 15); a shorter
// list would be read past its end.
const char* const kSyllables[] = {"ка", "ро", "ми", "ту", "пле", "зан", "ви", "до",
                                  "ре", "су", "ля", "нор", "бе", "гу", "фи", "жа"};

// The term rows go in in the order of their key, (chat, term, unit,
// event): this index, (chat, term, pos, unit), then grows only at the end
// of the term being written, which costs less than a sort and a scan of
// the whole table afterwards; the others grow all over and are made after.
constexpr const char* kKeptWhileLoading = "idx_timeline_terms_lookup";

// A cheap, well-mixed sequence of one envelope's choices.
uint64_t mix(uint64_t x) {
  // The arithmetic wraps modulo 2^64, which is defined for unsigned integers. Each step can be
  // undone, so two different inputs never share a 64-bit result; clashes come in where a caller
  // masks bits or takes a remainder.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The rows one envelope gives.
struct built {
  // payload is already sealed, json is the marshalled envelope. writePortion moves id and unit out
  // of rows that have terms, so a portion is used up once written.
  std::string id, chat, json, sender, payload;
  int64_t ts = 0, pos = 0;
  std::string target;
  bool inTimeline = true, blind = false;
  std::string unit;     // the search unit of its terms
  int64_t termPos = 0;  // their order key
  std::string terms;    // fingerprinted, kTermBytes each
};

// A term fingerprint's length: 16 bytes in unpadded base64.
constexpr size_t kTermBytes = 22;

// What a term row needs, kept for the whole history: its rows go in last,
// in the order of their table's key, so that the key's index only grows at
// its end.
struct termRef {
  uint32_t msg;  // into heldTerms::msgs; once sorting, the message's place
  std::array<char, kTermBytes> term;
};
// One per message that has terms, shared by its refs, so the unit and id strings are held once
// however many terms the message has.
struct termMsg {
  uint32_t chat;  // into the chats
  int64_t pos;
  std::string unit, id;
};
// refs point into msgs by position: msgs may grow, but must not be reordered or thinned while refs
// are in use. The positions are 32 bits wide, which bounds the number of messages.
struct heldTerms {
  std::vector<termMsg> msgs;
  std::vector<termRef> refs;
};

// Runs one statement or several parted by semicolons, stopping at the first that fails; those
// before it keep their effect, and a BEGIN among them stays open. SQLite allocates msg, so it is
// copied and then released with sqlite3_free.
Error sqlExec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : "?";
    sqlite3_free(msg);
    return Error::New("held history: " + text + " (" + sql.substr(0, 80) + ")");
  }
  return {};
}

// A prepared insert used for many rows. The constructor can't return an error, so it leaves it in
// err_: check err() before the first bind. Parameters count from 1, and the binds return *this so
// that a row reads as one chain ending in step().
class statement {
 public:
  statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK) {
      err_ = Error::New(std::string("held history: prepare: ") + sqlite3_errmsg(db));
    }
  }
  ~statement() { sqlite3_finalize(st_); }
  const Error& err() const { return err_; }
  sqlite3_stmt* raw() { return st_; }
  // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so s must stay alive and
  // unchanged until step() has run.
  statement& text(int i, const std::string& s) {
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    return *this;
  }
  statement& integer(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // The reset makes the statement ready for the next row but leaves the bindings in place, so a
  // parameter that isn't bound again keeps its old pointer. Only SQLITE_DONE counts as success,
  // which rules out statements that return rows.
  Error step() {
    const int rc = sqlite3_step(st_);
    sqlite3_reset(st_);
    if (rc != SQLITE_DONE) return Error::New(std::string("held history: insert: ") + sqlite3_errmsg(db_));
    return {};
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  Error err_;
};

// Turns envelope numbers into rows. It keeps references to the options, keys and seal key, which
// must outlive it, and copies just the chat list. portion() changes known_ although it is const,
// so two portions must not be built at the same time on one builder.
class builder {
 public:
  builder(const heldHistoryOptions& o, const heldKeys& keys, const seal::Key& key,
          std::vector<std::string> chats)
      : o_(o), keys_(keys), key_(key), chats_(std::move(chats)) {}

  // A builder thread's fingerprints: the texts draw their words from a
  // small set, so nearly every term repeats, and each fingerprint costs
  // two keyed hashes.
  using fingerprints = std::unordered_map<std::string, std::string>;

  // Makes envelope n, reads it back through the protocol's own parser and derives the log row, the
  // timeline row and the terms from what was read. Time grows evenly: with firstTS 1000 and step
  // 10, envelope 3 is stamped 1030. known belongs to the calling thread and is filled as new terms
  // turn up.
  Result<built> build(int64_t n, fingerprints& known) const {
    built b;
    b.chat = chats_[HeldChatOf(n, chats_.size())];
    VOX_ASSIGN_OR_RETURN(storage::RawEnvelope raw,
                         BuildHeldEnvelope(keys_, b.chat, n, o_.firstTS + n * o_.step));
    // Opened and checked as the node's verifiers open a received envelope.
    VOX_ASSIGN_OR_RETURN(protocol::Envelope back, protocol::UnmarshalEnvelope(raw.JSON));
    protocol::ParseParams pp;
    // pp holds a pointer to back, so back has to stay in place until ParseEnvelope returns.
    pp.Envelope = &back;
    pp.MetaKey = keys_.metaKey;
    pp.ContentKey = keys_.contentKey;
    // A sender outside the member list gets no key.
    pp.SenderKey = [this](const std::string& d) -> std::optional<std::string> {
      for (const auto& s : keys_.senders) {
        if (s.did == d) return s.pub;
      }
      return std::nullopt;
    };
    VOX_ASSIGN_OR_RETURN(protocol::ParseResult res, protocol::ParseEnvelope(pp));
    if (!res.Verified) return Error::New("held history: an envelope did not verify");
    engine::Event ev = engine::eventFrom(std::move(res), raw);
    VOX_ASSIGN_OR_RETURN(storage::TimelineEvent row, engine::timelineRowOf(ev));
    // writePortion inserts a fixed empty string as refs, so a row that does list files would lose
    // them; it is turned away here instead.
    if (!row.Refs.empty()) return Error::New("held history: a row lists files");
    VOX_ASSIGN_OR_RETURN(b.payload, key_.Seal(row.Payload));
    // raw is emptied from here on. Its JSON was needed whole by the parse and by eventFrom, so
    // these moves can't go any earlier.
    b.id = std::move(raw.EnvelopeID);
    b.json = std::move(raw.JSON);
    b.ts = raw.TS;
    b.sender = ev.Sender;
    b.pos = row.Pos;
    b.target = row.Target;
    b.inTimeline = row.InTimeline;
    b.blind = row.Blind;
    // The search terms live indexing writes for the event: the item the
    // index sees (its sender counted as seated), its words, their terms
    // under the store's fingerprint.
    auto seat = std::make_shared<engine::Period>();
    seat->DID = ev.Sender;
    auto item = engine::timelineItemOf(ev, o_.self, engine::chatFacts{}, engine::Periods{seat});
    // An event without a timeline item, or with no words to search, leaves terms empty;
    // writePortion then adds no term rows for it.
    if (item) {
      const auto words = engine::searchWordsOf(engine::searchText({}, *item));
      if (!words.empty()) {
        b.unit = item->ID;
        b.termPos = engine::orderKeyOf(*item);
        for (auto& t : engine::termsOfWords(words, engine::termFingerprint{})) {
          // The fingerprint is worked out on a term's first sight and read from the map
          // afterwards.
          auto at = known.find(t);
          if (at == known.end()) at = known.emplace(t, seal::TermFingerprint(key_, t)).first;
          const std::string& fp = at->second;
          // The fingerprints are joined without separators and cut apart again every kTermBytes:
          // three terms make 66 bytes, read at 0, 22 and 44. One of another length would shift
          // those behind it.
          if (fp.size() != kTermBytes) return Error::New("held history: a term of another length");
          b.terms += fp;
        }
      }
    }
    return b;
  }

  // Envelopes [from, to) on every builder thread.
  Result<std::vector<built>> portion(int64_t from, int64_t to, int threads) const {
    // Each envelope has its own slot, n - from, made before the threads start. The threads can
    // fill them in whatever order without a lock, and the result still comes out in envelope
    // order.
    std::vector<built> out(static_cast<size_t>(to - from));
    std::atomic<int64_t> next{from};
    std::vector<Error> errs(static_cast<size_t>(threads));
    std::vector<std::thread> ts;
    // Grown before the threads start, because they hold references into this vector and a later
    // resize could move its elements.
    if (known_.size() < static_cast<size_t>(threads)) known_.resize(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        for (;;) {
          // Threads claim blocks of 64 numbers. For the range 0 to 100 the claims return 0, 64 and
          // 128: the second block is cut at 100, and the third claim is past the end and stops its
          // thread.
          const int64_t at = next.fetch_add(64);
          if (at >= to) return;
          for (int64_t n = at; n < std::min(to, at + 64); ++n) {
            auto b = build(n, known_[static_cast<size_t>(t)]);
            if (!b.ok()) {
              errs[static_cast<size_t>(t)] = b.error();
              // Moves the counter to the end so that the other threads claim no further block;
              // they still finish the one they are on.
              next = to;
              return;
            }
            out[static_cast<size_t>(n - from)] = std::move(b).value();
          }
        }
      });
    }
    // The errors are read after the joins, when no thread writes them any more. If several threads
    // failed, the one with the lowest thread number is reported, which need not be the earliest
    // envelope.
    for (auto& t : ts) t.join();
    for (auto& e : errs) {
      if (e) return e;
    }
    return out;
  }

 private:
  const heldHistoryOptions& o_;
  const heldKeys& keys_;
  const seal::Key& key_;
  const std::vector<std::string> chats_;
  // Per builder thread, kept from portion to portion.
  mutable std::vector<fingerprints> known_;
};

}  // namespace

Error SetUpHeldChats(storage::Store& st, const std::vector<std::string>& chats,
                     const heldKeys& keys, int64_t firstTS) {
  // Timestamps are in microseconds, so this is one day before the first envelope: the members have
  // joined before any of them writes. keys.senders must not be empty, since its first entry
  // becomes the creator of every chat.
  const int64_t seated = firstTS - int64_t{86400} * 1000 * 1000;
  for (size_t i = 0; i < chats.size(); ++i) {
    const std::string& chat = chats[i];
    VOX_RETURN_IF_ERROR(st.SetConfig("membership:genesis-mode:" + chat, "basic"));
    VOX_RETURN_IF_ERROR(st.SetConfig("membership:genesis-form:" + chat, "group"));
    VOX_RETURN_IF_ERROR(st.SetConfig("membership:creator:" + chat, keys.senders[0].did));
    storage::Chat row;
    row.ID = chat;
    VOX_RETURN_IF_ERROR(st.UpsertChat(row));
    VOX_RETURN_IF_ERROR(st.SetParticipation(chat, {"member", seated / 1000, 0}));
    VOX_RETURN_IF_ERROR(st.SetConfig(engine::chatTitleKey(chat), Sprintf("Беседа %d", i)));
    for (size_t m = 0; m < keys.senders.size(); ++m) {
      storage::Introduction seat;
      seat.ChatID = chat;
      seat.DID = keys.senders[m].did;
      seat.HotPub = keys.senders[m].pub;
      seat.Name = Sprintf("Участник %d", m);
      seat.IsActive = true;
      if (m == 0) seat.Roles = {"creator"};
      VOX_RETURN_IF_ERROR(st.UpsertIntroduction(seat));
      storage::MembershipEvent j;
      j.ChatID = chat;
      j.ID = Sprintf("%s-join-%d", chat, m);
      // One microsecond apart, so the joins have distinct times in member order.
      j.TS = seated + static_cast<int64_t>(m);
      j.Type = "J";
      j.Sender = j.Subject = keys.senders[m].did;
      j.Bound = true;
      if (m == 0) {
        // The genesis is the creator's join with another id and type, hence the same time; it is
        // saved ahead of that join.
        storage::MembershipEvent g = j;
        g.ID = chat + "-genesis";
        g.Type = "G";
        VOX_RETURN_IF_ERROR(st.SaveMembershipEvent(g));
      }
      VOX_RETURN_IF_ERROR(st.SaveMembershipEvent(j));
    }
    // Marked ready before any row exists, because the loader writes the timeline and term rows
    // itself rather than leaving them to be derived from the log.
    VOX_RETURN_IF_ERROR(st.SetConfig(engine::timelineReadyKey(chat), "1"));
    VOX_RETURN_IF_ERROR(st.SetConfig(engine::searchTermsReadyKey(chat), "1"));
  }
  // The versions a node that wrote the rows has stored: none of them asks
  // the next start to replay the log or rebuild a projection.
  const std::pair<std::string_view, std::string_view> versions[] = {
      {engine::kTimelineSetVersionKey, engine::kTimelineSetVersion},
      {engine::kSearchTermsVersionKey, engine::kSearchTermsVersion},
      {engine::kProfileVersionKey, engine::kProfileVersion},
      {engine::kIntakeRulesVersionKey, engine::kIntakeRulesVersion},
  };
  for (const auto& [k, v] : versions) {
    VOX_RETURN_IF_ERROR(st.SetConfig(std::string(k), std::string(v)));
  }
  return {};
}

namespace {

// The chats' marks and history days that the log's and the timeline's
// rows add, counted as the store counts its own inserts: once per chat and
// transaction, the insert triggers standing aside while the rows load.
struct heldMarks {
  struct chat {
    int64_t envelopes = 0, lastTS = 0, timelineRows = 0;
  };
  std::map<std::string, chat> chats;
  // Transactions that touched each (chat, UTC day).
  std::map<std::pair<std::string, int64_t>, int64_t> days;
};

// Division in C++ rounds toward zero, which would put the last day before 1970 into day 0.
// Shifting negative times first rounds down instead: for ts = -1 the sum is -kDay / kDay = -1,
// while ts = 0 stays in day 0.
int64_t dayOf(int64_t ts) {
  constexpr int64_t kDay = int64_t{86400} * 1000 * 1000;
  return (ts - (ts < 0 ? kDay - 1 : 0)) / kDay;
}

// Every row received "M" is history: each counts in both the log's and
// the history's marks.
Error writeMarks(sqlite3* db, const heldMarks& marks) {
  // The row in marks_deferred is what keeps the insert triggers aside; it goes in the same
  // transaction that adds the counts they left out. The statements below add to rows already
  // there, so running this twice with the same marks would count them twice.
  VOX_RETURN_IF_ERROR(sqlExec(db, "BEGIN; DELETE FROM marks_deferred"));
  statement chatRow(db,
                    "INSERT INTO chat_marks (chat_id, envelopes, last_ts, history, history_ts, "
                    "timeline_rows) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(chat_id) DO UPDATE SET "
                    "envelopes = envelopes + excluded.envelopes, "
                    "last_ts = MAX(last_ts, excluded.last_ts), "
                    "history = history + excluded.history, "
                    "history_ts = MAX(history_ts, excluded.history_ts), "
                    "timeline_rows = timeline_rows + excluded.timeline_rows");
  statement dayRow(db,
                   "INSERT INTO history_days (chat_id, day, gen) VALUES (?, ?, ?) "
                   "ON CONFLICT(chat_id, day) DO UPDATE SET gen = gen + excluded.gen");
  for (const statement* st : {&chatRow, &dayRow}) {
    if (st->err()) return st->err();
  }
  for (const auto& [chat, m] : marks.chats) {
    // envelopes and lastTS are bound twice, once for the log's pair of columns and once for the
    // history's.
    VOX_RETURN_IF_ERROR(chatRow.text(1, chat)
                            .integer(2, m.envelopes)
                            .integer(3, m.lastTS)
                            .integer(4, m.envelopes)
                            .integer(5, m.lastTS)
                            .integer(6, m.timelineRows)
                            .step());
  }
  for (const auto& [at, gen] : marks.days) {
    VOX_RETURN_IF_ERROR(dayRow.text(1, at.first).integer(2, at.second).integer(3, gen).step());
  }
  return sqlExec(db, "COMMIT");
}

// One portion's rows in one transaction: the log in arrival order and the
// timeline rows; its terms are kept for the end.
Error writePortion(sqlite3* db, std::vector<built>& rows, const std::vector<std::string>& chats,
                   heldTerms& terms, heldMarks& marks) {
  // Both statements are prepared ahead of BEGIN, so a failed prepare returns with no transaction
  // open.
  statement logRow(db,
                   "INSERT INTO raw_envelopes (envelope_id, chat_id, ts, envelope, origin, "
                   "event_type, sender, delivered) VALUES (?, ?, ?, ?, 'recv', 'M', ?, 1)");
  statement tlRow(db,
                  "INSERT INTO timeline_events (chat_id, event_id, pos, ts, type, sender, target, "
                  "refs, in_timeline, payload, blind) VALUES (?, ?, ?, ?, 'M', ?, ?, '', ?, ?, ?)");
  for (const statement* s : {&logRow, &tlRow}) {
    if (s->err()) return s->err();
  }
  VOX_RETURN_IF_ERROR(sqlExec(db, "BEGIN"));
  for (const built& b : rows) {
    VOX_RETURN_IF_ERROR(
        logRow.text(1, b.id).text(2, b.chat).integer(3, b.ts).text(4, b.json).text(5, b.sender).step());
  }
  for (const built& b : rows) {
    VOX_RETURN_IF_ERROR(tlRow.text(1, b.chat)
                            .text(2, b.id)
                            .integer(3, b.pos)
                            .integer(4, b.ts)
                            .text(5, b.sender)
                            .text(6, b.target)
                            .integer(7, b.inTimeline ? 1 : 0)
                            .text(8, b.payload)
                            .integer(9, b.blind ? 1 : 0)
                            .step());
  }
  VOX_RETURN_IF_ERROR(sqlExec(db, "COMMIT"));
  // A set, so that a day counts once for this transaction however many rows fall on it: 500
  // messages of one chat on one day raise that day's count by 1. The next portion may raise it
  // again.
  std::set<std::pair<std::string, int64_t>> days;
  for (const built& b : rows) {
    heldMarks::chat& m = marks.chats[b.chat];
    ++m.envelopes;
    m.lastTS = std::max(m.lastTS, b.ts);
    ++m.timelineRows;
    days.emplace(b.chat, dayOf(b.ts));
  }
  for (const auto& d : days) ++marks.days[d];
  // This runs last because it moves unit and id out of the rows, and the inserts and marks above
  // still needed them.
  for (built& b : rows) {
    if (b.terms.empty()) continue;
    // The position the message is about to take, read before the push. A message with three terms
    // adds one entry to msgs and three refs that carry this number.
    const auto msg = static_cast<uint32_t>(terms.msgs.size());
    terms.msgs.push_back({static_cast<uint32_t>(std::find(chats.begin(), chats.end(), b.chat) -
                                                chats.begin()),
                          b.termPos, std::move(b.unit), std::move(b.id)});
    for (size_t at = 0; at < b.terms.size(); at += kTermBytes) {
      termRef r{msg, {}};
      std::memcpy(r.term.data(), b.terms.data() + at, kTermBytes);
      terms.refs.push_back(r);
    }
  }
  return {};
}

// Every term row, sorted by the table's key (chat, term, unit, event) on
// every core, one chat's rows to a thread at a time, then written.
Error writeTerms(sqlite3* db, heldTerms& terms, const std::vector<std::string>& chats,
                 int threads, int64_t& termRows, bool progress) {
  // Sorts in two stages: messages by (unit, event) once, then each chat's refs by term and the
  // message's place in that order. The long strings are thus compared once per message pair and
  // not again for every term.
  const auto t0 = Clock::now();
  std::vector<uint32_t> rank(chats.size());
  {
    std::vector<uint32_t> order(chats.size());
    // rank[i] is where chat i stands in name order. For the chats "b", "a" the order is {1, 0}, so
    // rank[0] = 1 and rank[1] = 0. std::string compares by bytes, as SQLite's default collation
    // does.
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return chats[a] < chats[b]; });
    for (uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
  }
  // Each message's place in the order of (unit, event), so that a term
  // row's key compares as its term and then one number.
  std::vector<uint32_t> byPlace(terms.msgs.size());
  for (uint32_t i = 0; i < byPlace.size(); ++i) byPlace[i] = i;
  // Afterwards byPlace[p] is the message standing at place p. It stays in use to the end, to get
  // from a sorted ref back to its message.
  std::sort(byPlace.begin(), byPlace.end(), [&](uint32_t x, uint32_t y) {
    const termMsg& a = terms.msgs[x];
    const termMsg& b = terms.msgs[y];
    if (int d = a.unit.compare(b.unit); d != 0) return d < 0;
    return a.id < b.id;
  });
  std::vector<uint32_t> place(terms.msgs.size());
  // The reverse of byPlace: from a message's number to its place. If message 7 comes first,
  // byPlace[0] is 7 and place[7] is 0.
  for (uint32_t p = 0; p < byPlace.size(); ++p) place[byPlace[p]] = p;
  std::vector<std::vector<termRef>> byChat(chats.size());
  for (const termRef& r : terms.refs) {
    // The list is chosen by the chat's rank, so walking byChat from the front follows name order.
    // In the copied ref, msg now holds the message's place and no longer its position in msgs.
    byChat[rank[terms.msgs[r.msg].chat]].push_back(termRef{place[r.msg], r.term});
  }
  terms.refs = {};
  place = {};
  std::atomic<size_t> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      // A thread takes whole chats, so no two threads touch the same list. With more than one
      // chat, HeldChatOf sends half the envelopes to the first, and its list is sorted by a single
      // thread whatever the thread count.
      for (size_t c; (c = next.fetch_add(1)) < byChat.size();) {
        std::sort(byChat[c].begin(), byChat[c].end(), [](const termRef& x, const termRef& y) {
          // memcmp compares unsigned bytes, the order SQLite's default collation uses for text.
          // Rows with the same term fall back to the message's place, which stands for (unit,
          // event).
          if (int d = std::memcmp(x.term.data(), y.term.data(), kTermBytes); d != 0) return d < 0;
          return x.msg < y.msg;
        });
      }
    });
  }
  for (auto& t : ts) t.join();
  if (progress) {
    std::fprintf(stderr, "held history: terms sorted in %.1f s\n",
                 std::chrono::duration<double>(Clock::now() - t0).count());
  }
  statement termRow(db,
                    "INSERT INTO timeline_terms (chat_id, term, unit_id, event_id, pos) VALUES "
                    "(?, ?, ?, ?, ?)");
  if (termRow.err()) return termRow.err();
  VOX_RETURN_IF_ERROR(sqlExec(db, "BEGIN"));
  for (const auto& list : byChat) {
    for (const termRef& r : list) {
      // r.msg is a place here, so it goes through byPlace to reach the message.
      const termMsg& m = terms.msgs[byPlace[r.msg]];
      // The term is a fixed array without a closing zero, so it is bound directly with its length
      // and not through text(). r stays alive until the step in the next statement.
      sqlite3_bind_text(termRow.raw(), 2, r.term.data(), static_cast<int>(kTermBytes), SQLITE_STATIC);
      VOX_RETURN_IF_ERROR(
          termRow.text(1, chats[m.chat]).text(3, m.unit).text(4, m.id).integer(5, m.pos).step());
    }
    termRows += static_cast<int64_t>(list.size());
  }
  return sqlExec(db, "COMMIT");
}

}  // namespace

namespace {

// Opens the store as a node and waits until done(store) holds, then closes
// it.
Error openOnce(const std::string& dir, const seal::Key& key, const heldKeys& keys,
               const identity::Identity& id, const std::function<Result<bool>(storage::Store&)>& done,
               const char* what) {
  // The stack must outlive the node that works on its top store. On the way out the node is closed
  // and destroyed first, the stack after it.
  VOX_ASSIGN_OR_RETURN(auto stack, store::OpenNodeStack(dir, key));
  engine::NodeParts parts;
  parts.keys = HeldKeySource(keys);
  auto node = engine::Node::New(id, stack->top(), std::move(parts));
  if (!node.ok()) return node.error();
  // Starts as the timeout and is replaced if done() succeeds or fails. 6000 tries with 20 ms
  // between them make two minutes of waiting, plus the time done() itself takes.
  Error err = Error::New(std::string("held history: ") + what + " not done in time");
  for (int tries = 0; tries < 6000; ++tries) {
    auto ok = done(*stack->top());
    if (!ok.ok()) {
      err = ok.error();
      break;
    }
    if (*ok) {
      err = {};
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (*node)->Close();
  node->reset();
  stack->Close();
  return err;
}

// The node's one-time start-up tasks have marked themselves done, as they
// do at a node's first start.
Result<bool> startTasksDone(storage::Store& st) {
  for (std::string_view k : {engine::kBlindBackfillKey, engine::kPastNamesFilledKey}) {
    VOX_ASSIGN_OR_RETURN(auto v, st.GetConfig(std::string(k)));
    // A key that isn't there yet counts as not done, so the caller asks again.
    if (v.value_or("") != "1") return false;
  }
  return true;
}

// Every chat's list row counted by the node's worker, as it keeps them.
Result<bool> chatStatesCounted(storage::Store& st, const std::vector<std::string>& chats) {
  // A chat missing from either map, or with a state older than its marks, makes the whole answer
  // false; a single lagging chat keeps openOnce waiting.
  VOX_ASSIGN_OR_RETURN(auto states, st.ChatStates());
  VOX_ASSIGN_OR_RETURN(auto marks, st.ChatJournalMarks());
  for (const auto& chat : chats) {
    auto s = states.find(chat);
    auto m = marks.find(chat);
    if (s == states.end() || m == marks.end() || engine::chatStateStale(s->second, m->second, 0)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Two digits, so the default hundred run from held:chat-00 to held:chat-99. KeptHeldHistory makes
// the names anew, so a change here no longer fits histories already on disk.
std::string HeldChatName(int i) { return Sprintf("held:chat-%02d", i); }

// Even numbers go to chat 0 and odd ones take turns among the rest, so the first chat gets half
// the history. With four chats, n = 1, 3, 5, 7 give chats 1, 2, 3, 1. With one chat or none the
// answer is 0, which also avoids a remainder by zero.
size_t HeldChatOf(int64_t n, size_t chats) {
  if (chats <= 1 || n % 2 == 0) return 0;
  return 1 + static_cast<size_t>((n / 2) % static_cast<int64_t>(chats - 1));
}

// The word follows from n alone, so a caller can work out which rare word envelope n holds and
// search for it. Different n can share a word, since they are folded onto 16 bits.
std::string HeldRareWord(int64_t n) {
  // One of 65,536 words of four syllables.
  uint64_t r = mix(static_cast<uint64_t>(n) ^ 0x5bd1e995ULL) & 0xffff;
  // Each syllable uses up four bits, lowest first: r = 0x0021 picks entries 1, 2, 0, 0 and gives
  // "ромикака".
  std::string w;
  for (int k = 0; k < 4; ++k) {
    w += kSyllables[r & 15];
    r >>= 4;
  }
  return w;
}

// The same n gives the same text, one rare word among common ones. Both random draws below come
// from one number: a remainder is taken, then the rest is used for the next.
std::string HeldText(int64_t n) {
  uint64_t r = mix(static_cast<uint64_t>(n));
  // Two to eight words, as chats mostly write.
  const int words = 2 + static_cast<int>(r % 7);
  r /= 7;
  // With r = 16 at the start, 16 % 7 = 2 makes four words; r becomes 16 / 7 = 2, and 2 % 4 = 2
  // puts the rare word third.
  const int rareAt = static_cast<int>(r % static_cast<uint64_t>(words));
  std::string out;
  for (int w = 0; w < words; ++w) {
    if (w > 0) out += ' ';
    if (w == rareAt) {
      out += HeldRareWord(n);
      continue;
    }
    // Mixed again for each common word, so that one word's choice doesn't settle the next.
    r = mix(r + static_cast<uint64_t>(w));
    out += kCommon[r % (sizeof(kCommon) / sizeof(kCommon[0]))];
  }
  return out;
}

// Signs as the member that mix(n) picks, so a given member list has the same author for n in every
// run. keys.senders must not be empty, or the remainder would be by zero. The caller chooses chat
// and ts; neither is checked here.
Result<storage::RawEnvelope> BuildHeldEnvelope(const heldKeys& keys, const std::string& chat,
                                               int64_t n, int64_t ts) {
  const heldSender& s =
      keys.senders[static_cast<size_t>(mix(static_cast<uint64_t>(n)) % keys.senders.size())];
  protocol::BuildParams p;
  p.ChatID = chat;
  p.HotPriv = s.priv;
  p.HotPub = s.pub;
  p.MetaKey = keys.metaKey;
  p.ContentKey = keys.contentKey;
  p.TS = ts;
  p.Fields = json::Value::MakeObject();
  p.Fields.Set("T", "M");
  p.Fields.Set("S", s.did);
  p.Fields.Set("m", HeldText(n));
  VOX_ASSIGN_OR_RETURN(protocol::Envelope env, protocol::BuildEnvelope(std::move(p)));
  storage::RawEnvelope raw;
  raw.EnvelopeID = env.ID;
  raw.ChatID = chat;
  raw.TS = env.TS;
  raw.JSON = protocol::MarshalEnvelope(env);
  raw.Origin = "recv";
  return raw;
}

// The DIDs come from the member's number and repeat from run to run, as in heldMember01x00007920
// for m = 1, while the keys are new on each call. A history can therefore be opened only with the
// keys it was written with.
Result<heldKeys> NewHeldKeys(int members) {
  heldKeys k;
  VOX_ASSIGN_OR_RETURN(k.metaKey, crypto::GenerateAES256Key());
  VOX_ASSIGN_OR_RETURN(k.contentKey, crypto::GenerateAES256Key());
  for (int m = 0; m < members; ++m) {
    VOX_ASSIGN_OR_RETURN(auto pair, crypto::GenerateP256KeyPair());
    k.senders.push_back({Sprintf("did:vox:avatar-heldMember%02dx%08d", m, m * 7919 + 1), pair.pub,
                         pair.priv});
  }
  return k;
}

namespace {

// Answers the node's key questions from one fixed set, the same for whatever chat is named. The
// keys are held by value, so the source doesn't depend on the caller's copy staying alive.
class heldKeySource final : public engine::KeySource {
 public:
  explicit heldKeySource(heldKeys k) : k_(std::move(k)) {}
  engine::ChannelAuthorInfo ChannelAuthor(const std::string&) override { return {}; }
  std::string ChatEncryption(const std::string&) override { return "basic"; }
  std::string ChatForm(const std::string&) override { return "group"; }
  engine::StrictInfo ChatStrict(const std::string&) override { return {false, true}; }
  std::vector<engine::EpochKey> ContentEpochs(const std::string&) override {
    // A single epoch, numbered 1 like the one in MetaEpochs: the held keys don't change over the
    // history.
    return {{1, "c1", k_.contentKey}};
  }
  std::optional<std::string> ContentKey(const std::string&) override { return k_.contentKey; }
  std::optional<std::string> HotPub(const std::string&, const std::string& d) override {
    for (const auto& s : k_.senders) {
      if (s.did == d) return s.pub;
    }
    return std::nullopt;
  }
  std::vector<engine::EpochKey> MetaEpochs(const std::string&) override {
    return {{1, "m1", k_.metaKey}};
  }
  std::optional<std::string> MetaKey(const std::string&) override { return k_.metaKey; }
  void NoteOpenedEpoch(const std::string&, const engine::EpochKey&, const engine::EpochKey&) override {}
  std::vector<std::string> PrevHotPubs(const std::string&, const std::string&) override {
    return {};
  }
  // Whoever is asked about counts as a seated member, including DIDs outside the held senders.
  engine::SeatInfo Seat(const std::string&, const std::string&) override {
    return {true, {"member"}};
  }
  std::optional<std::string> UnwrapEventKey(const std::vector<protocol::RecipientKey>&,
                                            const std::string&) override {
    return std::nullopt;
  }

 private:
  heldKeys k_;
};

}  // namespace

std::shared_ptr<engine::KeySource> HeldKeySource(const heldKeys& keys) {
  return std::make_shared<heldKeySource>(keys);
}

// The order of the phases matters: set-up through the store, an optional first start, loading over
// a plain SQLite connection, marks, terms, indexes, then an optional second start. The store and
// the plain connection are not open at the same time. After an error the directory holds a partly
// written store that can't be continued and has to be made afresh.
Result<heldHistory> WriteHeldHistory(const std::string& dir, const seal::Key& key,
                                     const heldHistoryOptions& o, std::optional<heldKeys> keys) {
  const auto t0 = Clock::now();
  heldHistory h;
  h.dir = dir;
  h.key = key;
  h.envelopes = o.envelopes;
  h.firstTS = o.firstTS;
  // The stamp of the last envelope: three of them from 100 with step 10 end at 120. With none,
  // lastTS equals firstTS.
  h.lastTS = o.firstTS + std::max<int64_t>(o.envelopes - 1, 0) * o.step;
  if (keys) {
    h.keys = std::move(*keys);
  } else {
    VOX_ASSIGN_OR_RETURN(h.keys, NewHeldKeys());
  }
  if (h.keys.senders.empty()) return Error::New("held history: no members");
  h.chats = o.chats;
  if (h.chats.empty()) {
    for (int i = 0; i < 100; ++i) h.chats.push_back(HeldChatName(i));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::New("held history: " + dir + ": " + ec.message());
  {
    // The store is opened the usual way first, so node.db and its tables exist before the plain
    // connection needs them. It is closed before the error is looked at, whichever way the set-up
    // went.
    VOX_ASSIGN_OR_RETURN(auto stack, store::OpenNodeStack(dir, key));
    Error err = SetUpHeldChats(*stack->top(), h.chats, h.keys, o.firstTS);
    stack->Close();
    VOX_RETURN_IF_ERROR(err);
  }
  // The node's one-time tasks run while the log is still empty and leave their done marks, so the
  // later start on the full store doesn't begin them.
  if (o.settleAs != nullptr) {
    VOX_RETURN_IF_ERROR(
        openOnce(dir, key, h.keys, *o.settleAs, startTasksDone, "the node's first start"));
  }
  auto since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  h.setUp = since(t0);

  // hardware_concurrency may answer 0 when the count isn't known; the max keeps at least one
  // builder.
  const int threads =
      o.threads > 0 ? o.threads : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing node.db is an error instead of a new empty file. SQLite
  // can hand back a connection even when opening fails, so it is closed here too.
  if (sqlite3_open_v2((dir + "/node.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return Error::New("held history: open " + dir + "/node.db");
  }
  // Closes the connection on every early return below. The normal end closes it by hand and sets
  // db to null, which sqlite3_close accepts and ignores.
  struct closer {
    sqlite3* db;
    ~closer() { sqlite3_close(db); }
  } closeDB{db};
  // A store nobody else has open, written whole or thrown away: no log,
  // no syncs, a cache that holds the indexes being built.
  VOX_RETURN_IF_ERROR(sqlExec(db,
                              "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; "
                              "PRAGMA locking_mode=EXCLUSIVE; PRAGMA temp_store=MEMORY; "
                              "PRAGMA cache_size=-1048576;"));
  // Indexes are made again with their sorts spread over the cores.
  VOX_RETURN_IF_ERROR(sqlExec(db, "PRAGMA threads=" + std::to_string(std::min(threads, 8))));
  // The secondary indexes of the bulk tables, as the store defined them.
  std::vector<std::pair<std::string, std::string>> indexes;
  {
    sqlite3_stmt* q = nullptr;
    // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE have no sql text and can't be
    // dropped, so they are left out. The sql of the others is kept to run again word for word.
    std::string sql =
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND "
        "tbl_name IN (";
    for (size_t i = 0; i < std::size(kBulkTables); ++i) {
      sql += std::string(i > 0 ? ", '" : "'") + kBulkTables[i] + "'";
    }
    sql += ") ORDER BY name";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
      return Error::New(std::string("held history: ") + sqlite3_errmsg(db));
    }
    while (sqlite3_step(q) == SQLITE_ROW) {
      std::string name = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      // Left out of the list, so it is neither dropped nor made again.
      if (name == kKeptWhileLoading) continue;
      indexes.emplace_back(std::move(name),
                           reinterpret_cast<const char*>(sqlite3_column_text(q, 1)));
    }
    sqlite3_finalize(q);
  }
  // The names were read into a list and the query finished first, since SQLite refuses to drop an
  // index while a SELECT is still running on the connection.
  for (const auto& [name, sql] : indexes) {
    VOX_RETURN_IF_ERROR(sqlExec(db, "DROP INDEX \"" + name + "\""));
  }

  builder b(o, h.keys, key, h.chats);
  heldTerms terms;
  heldMarks marks;
  // Must be in place before the first portion: from here until writeMarks removes this row the
  // triggers don't count, and heldMarks does it for them.
  VOX_RETURN_IF_ERROR(sqlExec(db, "INSERT OR IGNORE INTO marks_deferred (one) VALUES (1)"));
  // The next portion is built while the last one is written.
  auto range = [&](int64_t from) { return std::pair(from, std::min(o.envelopes, from + kPortion)); };
  // The slot through which a built portion reaches the loop. The ahead thread fills it, and the
  // loop reads it only after joining that thread.
  std::optional<Result<std::vector<built>>> next;
  auto buildAt = [&](int64_t from) {
    auto [f, t] = range(from);
    next.emplace(b.portion(f, t, threads));
  };
  // The first portion has nothing to be written alongside it, so it is built here and its whole
  // time counts as building. With no envelopes, neither this nor the loop does anything.
  if (o.envelopes > 0) {
    const auto b0 = Clock::now();
    buildAt(0);
    h.building += since(b0);
  }
  // For 120,000 envelopes the portions start at 0, 50,000 and 100,000. The last holds 20,000, and
  // no thread is started ahead of it.
  for (int64_t from = 0; from < o.envelopes; from += kPortion) {
    // Taken out and the slot emptied before the ahead thread starts to fill it. Returning on a
    // failed build is fine at this point, since no thread is running yet.
    auto current = std::move(*next);
    next.reset();
    if (!current.ok()) return current.error();
    std::thread ahead;
    if (from + kPortion < o.envelopes) ahead = std::thread([&, at = from + kPortion] { buildAt(at); });
    const auto w0 = Clock::now();
    // The error is held back until ahead has been joined: destroying a std::thread that is still
    // joinable ends the process.
    Error err = writePortion(db, *current, h.chats, terms, marks);
    h.writing += since(w0);
    // Only the wait for the builders is added to building; the work they did during the write is
    // already covered by writing, so the two figures don't overlap.
    const auto j0 = Clock::now();
    if (ahead.joinable()) ahead.join();
    h.building += since(j0);
    VOX_RETURN_IF_ERROR(err);
    if (o.progress) {
      std::fprintf(stderr, "held history: %lld envelopes, %.0f s\n",
                   static_cast<long long>(range(from).second),
                   std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  // Comes after the last portion, because it also lets the triggers count again: log or timeline
  // rows added later would be counted by them.
  VOX_RETURN_IF_ERROR(writeMarks(db, marks));
  {
    const auto w0 = Clock::now();
    VOX_RETURN_IF_ERROR(writeTerms(db, terms, h.chats, threads, h.termRows, o.progress));
    terms = {};
    h.writing += since(w0);
    if (o.progress) std::fprintf(stderr, "held history: terms written in %.1f s\n", since(w0));
  }
  const auto i0 = Clock::now();
  // Each index is now made from full tables in one sort, instead of being kept up through every
  // insert.
  for (const auto& [name, sql] : indexes) {
    const auto x0 = Clock::now();
    VOX_RETURN_IF_ERROR(sqlExec(db, sql));
    if (o.progress) std::fprintf(stderr, "held history: %s made in %.1f s\n", name.c_str(), since(x0));
  }
  // The file keeps WAL as its journal mode, so connections opened later start with it rather than
  // with the journal turned off for loading.
  VOX_RETURN_IF_ERROR(sqlExec(db, "PRAGMA journal_mode=WAL"));
  h.indexing = since(i0);
  // The exclusive locking mode holds the file until the connection closes, so this has to happen
  // before openOnce opens the store below.
  sqlite3_close(db);
  closeDB.db = nullptr;
  // A second start, now on the full store, kept up until the node's worker has brought every
  // chat's state up to its marks.
  if (o.settleAs != nullptr) {
    const auto s0 = Clock::now();
    VOX_RETURN_IF_ERROR(openOnce(
        dir, key, h.keys, *o.settleAs,
        [&](storage::Store& st) { return chatStatesCounted(st, h.chats); }, "the chats' list rows"));
    h.settling = since(s0);
  }
  h.seconds = since(t0);
  return h;
}

// Runs work in a forked child and brings its result back through a pipe as text, tagged "ok " or
// "error ". Changes that work makes to memory stay in the child, so what the caller needs must be
// in the returned string. The child has just the calling thread, so work can't count on threads
// started earlier.
Result<std::string> RunApart(const std::function<Result<std::string>()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return Error::New("pipe");
  const pid_t pid = fork();
  if (pid < 0) return Error::New("fork");
  if (pid == 0) {
    close(fds[0]);
    auto r = work();
    const std::string out = r.ok() ? "ok " + *r : "error " + r.error().text();
    // _exit leaves without running exit handlers or flushing stdio buffers, both of which the
    // child inherited from the parent.
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  // While the parent still holds the writing end, its reads would never come to an end of file.
  close(fds[1]);
  std::string text;
  char buf[4096];
  // Read to the end before waitpid: a child whose result is larger than the pipe's buffer would
  // otherwise block in write while the parent waits for it to exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (text.rfind("error ", 0) == 0) return Error::New(text.substr(6));
  // Neither tag means that the child ended before it sent a result, for instance by a crash.
  if (text.rfind("ok ", 0) != 0) return Error::New("the child process ended early");
  return text.substr(3);
}

// The child sends back its row count and timings, and the parent fills in the rest from the
// arguments. Keys have to be passed in, since a set made in the child would be gone when it exits.
Result<heldHistory> WriteHeldHistoryApart(const std::string& dir, const seal::Key& key,
                                 const heldHistoryOptions& o, const heldKeys& keys) {
  VOX_ASSIGN_OR_RETURN(std::string text, RunApart([&]() -> Result<std::string> {
    VOX_ASSIGN_OR_RETURN(heldHistory h, WriteHeldHistory(dir, key, o, keys));
    return std::to_string(h.termRows) + " " + std::to_string(h.seconds) + " " +
           std::to_string(h.setUp) + " " + std::to_string(h.writing) + " " +
           std::to_string(h.indexing) + " " + std::to_string(h.settling);
  }));
  heldHistory h;
  h.dir = dir;
  h.key = key;
  h.keys = keys;
  h.envelopes = o.envelopes;
  h.chats = o.chats;
  // The same default list that WriteHeldHistory uses; the two have to change together, or the
  // result names chats the store doesn't have.
  if (h.chats.empty()) {
    for (int i = 0; i < 100; ++i) h.chats.push_back(HeldChatName(i));
  }
  h.firstTS = o.firstTS;
  h.lastTS = o.firstTS + std::max<int64_t>(o.envelopes - 1, 0) * o.step;
  long long termRows = 0;
  // Reads the figures in the order the child joined them above, parted by single spaces.
  std::sscanf(text.c_str(), "%lld %lf %lf %lf %lf %lf", &termRows, &h.seconds, &h.setUp,
              &h.writing, &h.indexing, &h.settling);
  h.termRows = termRows;
  return h;
}

// Writes nine fixed fields and then three per sender, one hex line each; KeptHeldHistory reads
// them by position, so the order must match there. Hex keeps a newline byte inside a key or the
// encoded identity from splitting a line.
Error KeepHeldHistory(const heldHistory& h, const identity::Identity& id) {
  VOX_ASSIGN_OR_RETURN(std::string idText, id.Encode());
  std::vector<std::string> fields = {std::to_string(h.envelopes), std::to_string(h.termRows),
                                     std::to_string(h.firstTS),   std::to_string(h.lastTS),
                                     std::to_string(h.seconds),   h.key.bytes(),
                                     h.keys.metaKey,              h.keys.contentKey,
                                     idText};
  for (const auto& s : h.keys.senders) {
    fields.push_back(s.did);
    fields.push_back(s.pub);
    fields.push_back(s.priv);
  }
  const std::string path = h.dir + ".held";
  // Written under another name and renamed when complete, so a run cut short doesn't leave half a
  // file under the name KeptHeldHistory opens.
  std::ofstream out(path + ".new", std::ios::trunc);
  for (const auto& f : fields) out << HexEncode(f) << "\n";
  // Closed before the check, because closing flushes the buffer and a full disk may show up only
  // then.
  out.close();
  if (!out) return Error::New("held history: write " + path);
  std::error_code ec;
  fs::rename(path + ".new", path, ec);
  if (ec) return Error::New("held history: " + path + ": " + ec.message());
  return {};
}

// Gives back nothing when the file is missing, a line isn't hex, the number of fields is off or
// the identity doesn't decode; a missing file simply yields no lines.
std::optional<std::pair<heldHistory, identity::Identity>> KeptHeldHistory(const std::string& dir) {
  std::ifstream in(dir + ".held");
  std::vector<std::string> f;
  for (std::string l; std::getline(in, l);) {
    auto v = HexDecode(l);
    if (!v.ok()) return std::nullopt;
    f.push_back(std::move(*v));
  }
  // Nine fixed fields and at least one whole sender: 12 lines are one sender, 15 are two, 13 are
  // refused.
  if (f.size() < 12 || (f.size() - 9) % 3 != 0) return std::nullopt;
  auto id = identity::Decode(f[8]);
  if (!id.ok()) return std::nullopt;
  heldHistory h;
  h.dir = dir;
  h.envelopes = std::atoll(f[0].c_str());
  h.termRows = std::atoll(f[1].c_str());
  h.firstTS = std::atoll(f[2].c_str());
  h.lastTS = std::atoll(f[3].c_str());
  h.seconds = std::atof(f[4].c_str());
  h.key = seal::Key(f[5]);
  h.keys.metaKey = f[6];
  h.keys.contentKey = f[7];
  for (size_t i = 9; i + 2 < f.size(); i += 3) h.keys.senders.push_back({f[i], f[i + 1], f[i + 2]});
  // The chat list isn't in the file, so the default names are filled in; this fits a history that
  // was written with the default chats.
  for (int i = 0; i < 100; ++i) h.chats.push_back(HeldChatName(i));
  return std::pair(std::move(h), std::move(*id));
}

// Copies into a directory that may already exist: files of the same name are replaced, others
// there stay. The history should be closed, as the files are copied one after another.
Error CopyHeldHistory(const heldHistory& h, const std::string& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (!ec) fs::copy(h.dir, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) return Error::New("held history: copy: " + ec.message());
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    if (!e.is_regular_file()) continue;
    // fsync pushes the copied data to disk now, so that its writing doesn't fall into whatever the
    // caller does next. A file that can't be opened is passed over, since the copy itself has
    // already succeeded.
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  return {};
}

}  // namespace vox::bench
