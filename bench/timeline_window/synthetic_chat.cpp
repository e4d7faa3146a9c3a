/*
 * Fills a store with one chat generated from the options. describeSyntheticChat works out ids,
 * members and times by arithmetic, without a store or random draws, and buildSyntheticChat starts
 * from that answer, so both return the same description. The build then writes config, chat row,
 * seats and journal, generates the events in index order and sets the ready marks last. The first
 * failed write ends it with that error.
 */
#include "synthetic_chat.h"

#include <cstdio>
#include <random>

#include "base/format.h"
#include "engine/timeline/rows.h"

namespace vox::bench {
namespace {

const char* const kWords[] = {
    "привет", "как", "дела", "сегодня", "встреча", "файл", "посмотри", "завтра", "отчёт",
    "проект", "hello", "build", "release", "ветка", "сборка", "тест", "кофе", "обед", "ok",
    "спасибо", "вопрос", "ответ", "план", "неделя", "данные", "сервер", "клиент", "окно",
    "лента", "поиск", "ключ", "чат", "музыка", "фото", "видео", "документ", "ссылка", "позже"};

// Depends on the index alone, so members can be named without reading the store: did(3) ends in
// "bench03Member00023757".
std::string did(int i) { return Sprintf("did:vox:avatar-bench%02dMember%08d", i, i * 7919); }

// What the i-th event is.
enum class kind { text, reply, edit, del, fileMessage, announcement };

// Of 100 rolls, 6 give replies, 3 edits, 1 a deletion, 3 file messages and the rest text. The
// first two events are text without a draw, so that a reply, edit or deletion has an earlier event
// to point at. Announcements are chosen in eventAt, which knows the waiting files.
kind kindOf(std::mt19937_64& rng, int64_t i) {
  if (i < 2) return kind::text;
  const int roll = static_cast<int>(rng() % 100);
  if (roll < 6) return kind::reply;
  if (roll < 9) return kind::edit;
  if (roll < 10) return kind::del;
  if (roll < 13) return kind::fileMessage;
  return kind::text;
}

std::string sentence(std::mt19937_64& rng) {
  const int n = 3 + static_cast<int>(rng() % 12);
  std::string out;
  for (int w = 0; w < n; ++w) {
    if (w > 0) out += ' ';
    out += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
  }
  return out;
}

// The middle message: the first plain text at or after the middle index.
int64_t middleIndex(const syntheticChatOptions& o) { return o.rows / 2; }

}  // namespace

// Fixed widths make the ids of one seed sort by index: seed 1 and index 42 give "e00010000000042".
// Only the low 16 bits of the seed take part.
std::string syntheticEventID(uint64_t seed, int64_t i) {
  return Sprintf("e%04x%010d", static_cast<unsigned>(seed & 0xffff), i);
}

syntheticChat describeSyntheticChat(const syntheticChatOptions& o) {
  syntheticChat c;
  c.chat = o.chat;
  for (int m = 0; m < o.members; ++m) c.members.push_back(did(m));
  c.rows = o.rows;
  c.firstTS = o.firstTS;
  c.lastTS = o.firstTS + (o.rows - 1) * o.step;
  // Row i at firstTS + i × step; the middle index is forced to be a text.
  c.middleID = syntheticEventID(o.seed, middleIndex(o));
  c.middleTS = o.firstTS + middleIndex(o) * o.step;
  return c;
}

Result<syntheticChat> buildSyntheticChat(storage::Store& st, const syntheticChatOptions& o,
                                         bool print) {
  syntheticChat c = describeSyntheticChat(o);
  const std::string& chat = c.chat;
  // Class, creator, seats and the membership journal.
  VOX_RETURN_IF_ERROR(st.SetConfig("membership:genesis-mode:" + chat, "basic"));
  VOX_RETURN_IF_ERROR(st.SetConfig("membership:genesis-form:" + chat, "group"));
  // Needs at least one member, as the first is the creator.
  VOX_RETURN_IF_ERROR(st.SetConfig("membership:creator:" + chat, c.members[0]));
  storage::Chat row;
  row.ID = chat;
  VOX_RETURN_IF_ERROR(st.UpsertChat(row));
  for (int m = 0; m < o.members; ++m) {
    storage::Introduction seat;
    seat.ChatID = chat;
    seat.DID = c.members[m];
    seat.Name = Sprintf("Участник %d", m);
    seat.IsActive = true;
    if (m == 0) seat.Roles = {"creator"};
    VOX_RETURN_IF_ERROR(st.UpsertIntroduction(seat));
    storage::MembershipEvent j;
    j.ChatID = chat;
    j.ID = Sprintf("join-%d", m);
    // One millisecond before the first event, so the joins precede the whole timeline.
    j.TS = o.firstTS - 1000;
    j.Type = "J";
    j.Sender = c.members[m];
    j.Bound = true;
    if (m == 0) {
      storage::MembershipEvent g = j;
      g.ID = "genesis";
      g.Type = "G";
      VOX_RETURN_IF_ERROR(st.SaveMembershipEvent(g));
    }
    VOX_RETURN_IF_ERROR(st.SaveMembershipEvent(j));
  }

  std::mt19937_64 rng(o.seed);
  std::vector<std::string> files;  // file ids listed by messages, waiting for their announcement
  // Must run once per index, in ascending order: a call advances rng and may change the list of
  // waiting files, so repeating an index would give a different event.
  auto eventAt = [&](int64_t i) {
    engine::Event ev;
    ev.ID = syntheticEventID(o.seed, i);
    ev.ChatID = chat;
    ev.TS = o.firstTS + i * o.step;
    ev.Sender = c.members[rng() % c.members.size()];
    json::Value meta = json::Value::MakeObject();
    meta.Set("verified", true);
    meta.Set("o", 0);
    kind k = i == middleIndex(o) ? kind::text : kindOf(rng, i);
    // Only with a file waiting, since the announcement branch reads files.back().
    if (!files.empty() && k == kind::text && rng() % 2 == 0) k = kind::announcement;
    const int64_t earlier = i > 1 ? static_cast<int64_t>(rng() % static_cast<uint64_t>(i)) : 0;
    switch (k) {
      case kind::text:
        ev.Type = "M";
        ev.Text = sentence(rng);
        break;
      case kind::reply:
        ev.Type = "M";
        ev.Text = sentence(rng);
        // Reaches back 1 to 20 events and never below index 0: at i = 5 a draw of 17 gives 17 % 5
        // = 2, so the target is 5 - 1 - 2 = 2.
        meta.Set("t", syntheticEventID(o.seed, i - 1 - static_cast<int64_t>(rng() % 20) % i));
        break;
      case kind::edit:
      case kind::del:
        ev.Type = k == kind::edit ? "E" : "D";
        if (k == kind::edit) ev.Text = sentence(rng);
        meta.Set("t", syntheticEventID(o.seed, earlier));
        break;
      case kind::fileMessage: {
        ev.Type = "M";
        ev.Text = sentence(rng);
        const std::string f = Sprintf("f_%016x", rng());
        json::Value fr = json::Value::MakeArray();
        fr.Append(f);
        meta.Set("fr", fr);
        files.push_back(f);
        break;
      }
      case kind::announcement: {
        ev.Type = "FA";
        json::Value f = json::Value::MakeObject();
        // The newest waiting file goes first, and popping it below keeps it from being announced
        // twice. Files still waiting after the last row stay unannounced.
        f.Set("id", files.back());
        f.Set("name", sentence(rng) + ".pdf");
        f.Set("mime", "application/pdf");
        f.Set("size", static_cast<int64_t>(rng() % 10'000'000));
        json::Value content = json::Value::MakeObject();
        content.Set("f", f);
        ev.Content = std::move(content);
        files.pop_back();
        break;
      }
    }
    ev.Meta = std::move(meta);
    return ev;
  };

  auto* bw = storage::DirectBatchWriter(&st);
  // Needs a positive batch to advance. With 12,000 rows in batches of 5000 the ranges end at 5000,
  // 10,000 and 12,000.
  for (int64_t i = 0; i < o.rows;) {
    const int64_t end = std::min<int64_t>(o.rows, i + (bw != nullptr ? o.batch : 1));
    auto write = [&](storage::Store& tx) -> Error {
      for (int64_t k = i; k < end; ++k) {
        VOX_ASSIGN_OR_RETURN(storage::TimelineEvent r, engine::timelineRowOf(eventAt(k)));
        VOX_RETURN_IF_ERROR(tx.PutTimelineEvent(r));
      }
      return {};
    };
    if (bw != nullptr) {
      VOX_RETURN_IF_ERROR(bw->RunBatch(write));
    } else {
      VOX_RETURN_IF_ERROR(write(st));
    }
    // The quotients differ when a batch reaches a multiple of 100,000: going from 95,000 to
    // 100,000 compares 1 with 0.
    if (print && end / 100'000 != i / 100'000) std::fprintf(stderr, "  %lld rows\n", static_cast<long long>(end));
    i = end;
  }
  // Set after the rows, so a build that fails midway returns before marking the chat ready.
  VOX_RETURN_IF_ERROR(st.SetConfig("engine:timeline-set-version", "3"));
  VOX_RETURN_IF_ERROR(st.SetConfig("timeline.ready." + chat, "1"));
  return c;
}

}  // namespace vox::bench
