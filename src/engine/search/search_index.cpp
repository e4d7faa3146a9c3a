/*
 * Keeps an index of search terms per chat and answers queries from it. Terms get in by two roads:
 * a background build walks the projected timeline in portions, and live indexing takes single
 * events, edits and deletions. Entries are grouped into units, so a message and the announcements
 * of its files can be found together. Queries are answered if the chat's index is usable and its
 * timeline is found to cover the chat; otherwise the answer comes back without Ok.
 */
#include "engine/search/search_index.h"

#include <set>
#include <utility>

#include "base/log.h"
#include "engine/pipeline/event_types.h"

namespace vox::engine {

using storage::TimelineTermStore;
using Clock = std::chrono::steady_clock;

searchIndex::searchIndex(searchIndexHost& host) : host_(host), fp_(host.stack()) {}

// ---- Version of the term rules ----------------------------------------------

Error searchIndex::ensureSearchTermsVersion() {
  storage::Store* st = host_.stack();
  auto stored = st->GetConfig(std::string(kSearchTermsVersionKey));
  if (!stored.ok()) return Errorf("engine: чтение версии разбора слов: %w", stored.error());
  const std::string was = stored->value_or("");
  if (was == kSearchTermsVersion) return {};
  auto chats = st->ListChats();
  if (!chats.ok()) return Errorf("engine: список чатов: %w", chats.error());
  auto* terms = storage::Port<TimelineTermStore>(st);
  int64_t forgotten = 0;
  for (const storage::Chat& c : *chats) {
    // A usable index is forgotten through the host. An unfinished one may still hold terms from a
    // partial build, so those are cleared directly.
    if (host_.searchIndexUsable(*st, c.ID)) {
      if (Error err = host_.forgetSearchIndex(c.ID)) return err;
      ++forgotten;
    } else if (terms != nullptr) {
      if (Error err = terms->ForgetTimelineTerms(c.ID)) return err;
    }
  }
  if (!was.empty() || forgotten > 0) {
    log::Info("разбор слов поиска изменился — указатель будет собран заново",
              {{"было", was}, {"стало", kSearchTermsVersion}, {"чатов", forgotten}});
  }
  // Written last: an error above leaves the old version stored, so the next call starts the reset
  // over.
  return st->SetConfig(std::string(kSearchTermsVersionKey), std::string(kSearchTermsVersion));
}

// ---- Background build --------------------------------------------------------

Error searchIndex::buildSearchIndex(const std::string& chat) {
  if (storage::Port<TimelineTermStore>(host_.stack()) == nullptr) return {};
  for (;;) {
    if (host_.closing()) return {};
    auto done = buildSearchIndexPortion(chat);
    if (!done.ok()) return done.error();
    if (*done) return {};
    // The chat lock is free between portions. When the front of the chat is awaited, the build
    // queues a fill and ends without error; its progress stays with the host, so a later build can
    // go on from the saved row.
    if (host_.frontIsAwaited(chat)) {
      log::Info("сборка указателя уступила место открытому чату", {{"chat", chat}});
      host_.pushTimelineFill(chat);
      return {};
    }
  }
}

// True means there is nothing more to do now, which covers a chat not ready to be indexed as well
// as a finished one; false asks for another portion.
Result<bool> searchIndex::buildSearchIndexPortion(const std::string& chat) {
  auto locked = host_.lockChat(chat);
  storage::Store* st = host_.stack();
  if (host_.searchIndexUsable(*st, chat)) return true;
  if (!host_.unreadAfterFill(chat) && !host_.timelineReady(chat)) return true;
  termBuild& b = *host_.termBuildOf(chat);
  // Taken once, because putTermsBatch feeds measurements to termBatch_ and a second call could
  // give another number; the test for a full portion below needs the size that was asked for.
  const int n = termBatch_.within();
  // The first portion takes the newest rows, later ones the rows before the saved anchor, so the
  // build walks back through the chat.
  auto rows = b.started ? st->TimelineAround(chat, b.pos, b.id, n, 0) : st->TimelineTail(chat, n);
  if (!rows.ok()) return Errorf("engine: лента для указателя слов %s: %w", chat, rows.error());
  auto entries = termsOfRows(chat, *rows);
  if (!entries.ok()) return entries.error();
  if (Error err = putTermsBatch(*entries, rows->size())) return err;
  b.indexed += static_cast<int>(entries->size());
  // A full portion may have more behind it. With n at 200, reading 200 rows saves the first as the
  // anchor and returns false; reading 50, or none, means the start was reached and the index can
  // be marked.
  if (static_cast<int>(rows->size()) == n) {
    b.pos = rows->front().Pos;
    b.id = rows->front().EventID;
    b.started = true;
    return false;
  }
  if (Error err = host_.markSearchIndexReady(chat)) return err;
  // b refers to the host's build state, so what the log needs is copied out before dropTermBuild.
  const int indexed = b.indexed;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - b.began);
  host_.dropTermBuild(chat);
  log::Info("указатель слов собран", {{"chat", chat}, {"строк", indexed}, {"за", took}});
  return true;
}

Result<std::vector<storage::TimelineTerms>> searchIndex::termsOfRows(
    const std::string& chat, const std::vector<storage::TimelineEvent>& rows) {
  std::vector<storage::TimelineTerms> out;
  if (rows.empty()) return out;
  auto items = host_.foldRows(host_.stack(), chat, rows);
  if (!items.ok()) return items.error();
  for (const indexItem& it : *items) {
    if (!it.Words.empty()) out.push_back(termsOfUnit(chat, it));
  }
  return out;
}

storage::TimelineTerms searchIndex::termsOfUnit(const std::string& chat,
                                                const indexItem& item) const {
  // A folded item already carries its files' words, so its ID serves as both unit and event.
  return {chat, item.ID, item.ID, item.Pos, termsOfWords(item.Words, fp_)};
}

Error searchIndex::putTermsBatch(const std::vector<storage::TimelineTerms>& entries, size_t rows) {
  if (entries.empty()) return {};
  const auto t0 = Clock::now();
  Error err;
  storage::Store* st = host_.stack();
  if (auto* batch = storage::DirectBatchWriter(st)) {
    err = batch->RunBatch([&](storage::Store& tx) -> Error {
      // Taken from tx, not st, so that the writes belong to the batch.
      auto* terms = storage::Port<TimelineTermStore>(&tx);
      if (terms == nullptr) return Error::New("engine: в сделке нет указателя слов");
      for (const auto& e : entries) {
        if (Error e2 = terms->PutTimelineTerms(e)) return e2;
      }
      return {};
    });
  } else if (auto* terms = storage::Port<TimelineTermStore>(st)) {
    for (const auto& e : entries) {
      if ((err = terms->PutTimelineTerms(e))) break;
    }
  }
  termBatch_.observe(static_cast<int64_t>(rows), Clock::now() - t0);
  return err;
}

// ---- Live indexing -------------------------------------------------------------

Error searchIndex::indexEventTerms(storage::Store* store, const Event& ev) {
  auto* terms = storage::Port<TimelineTermStore>(store);
  if (terms == nullptr || !host_.searchIndexWritable(*store, ev.ChatID)) return {};
  if (auto change = host_.messageChangeOf(ev)) {
    return indexMessageChange(store, *terms, ev.ChatID, *change);
  }
  auto item = host_.indexItemOf(store, ev);
  if (!item) return {};
  std::string unit = item->ID;
  // An announcement is filed under the message that refers to its file. If no such message is
  // stored yet, it is its own unit for now.
  if (item->Announcement && !item->Files.empty()) {
    auto msg = messageOfFile(store, ev.ChatID, item->Files.front(), item->ID);
    if (!msg.ok()) return msg.error();
    unit = std::move(*msg);
  }
  if (Error err = putUnitTerms(*terms, ev.ChatID, unit, item->ID, item->Pos, item->Words)) {
    return err;
  }
  // The other order of arrival: announcement e1 was stored as unit e1, then message m comes with
  // the file, and e1 is stored again under unit m.
  if (!item->Announcement && !item->Files.empty()) {
    return reindexAnnouncements(store, *terms, ev.ChatID, *item);
  }
  return {};
}

Error searchIndex::putUnitTerms(TimelineTermStore& terms, const std::string& chat,
                                const std::string& unit, const std::string& eventID, int64_t pos,
                                const std::vector<std::string>& words) {
  // No words means no entry, so terms stored earlier for this event are removed.
  if (words.empty()) return terms.DeleteTimelineTerms(chat, eventID);
  return terms.PutTimelineTerms({chat, unit, eventID, pos, termsOfWords(words, fp_)});
}

Result<std::string> searchIndex::messageOfFile(storage::Store* store, const std::string& chat,
                                               const std::string& fileID,
                                               const std::string& fallback) {
  auto rows = store->TimelineByRefs(chat, {fileID});
  if (!rows.ok()) return Errorf("engine: сообщение файла %s: %w", fileID, rows.error());
  for (const auto& r : *rows) {
    if (r.Type != "FA") return r.EventID;
  }
  return fallback;
}

// An announcement's row names its file as its target, not among its
// references, so the announcements of a message's files are found by target.
Error searchIndex::reindexAnnouncements(storage::Store* store, TimelineTermStore& terms,
                                        const std::string& chat, const indexItem& message) {
  auto rows = store->TimelineByTargets(chat, message.Files, {"FA"});
  if (!rows.ok()) return Errorf("engine: объявления файлов %s: %w", chat, rows.error());
  for (const auto& row : *rows) {
    if (row.Type != "FA") continue;
    auto ev = host_.eventOfRow(row);
    if (!ev.ok()) continue;
    auto item = host_.indexItemOf(store, *ev);
    if (!item) continue;
    if (Error err = putUnitTerms(terms, chat, message.ID, item->ID, message.Pos, item->Words)) {
      return err;
    }
  }
  return {};
}

Error searchIndex::indexMessageChange(storage::Store* store, TimelineTermStore& terms,
                                      const std::string& chat, const indexChange& change) {
  auto rows = store->TimelineByIDs(chat, {change.Target});
  if (!rows.ok()) return Errorf("engine: строка правки %s: %w", change.Target, rows.error());
  if (!rows->empty()) {
    // The new words come from folding the stored row, not from the change's text. Folding before
    // the delete keeps the old terms in place if it fails.
    auto items = host_.foldRows(store, chat, *rows);
    if (!items.ok()) return items.error();
    // The whole unit goes, entries of announcements included, and the folded item brings the
    // files' words back. If it has no words, as after a deletion, nothing replaces the unit.
    if (Error err = terms.DeleteTimelineTermsOfUnit(chat, change.Target)) return err;
    for (const indexItem& it : *items) {
      if (it.Words.empty()) continue;
      if (Error err = terms.PutTimelineTerms(termsOfUnit(chat, it))) return err;
    }
    return {};
  }
  // Without a row a deletion has nothing to rewrite. An edit with TS 5000 and Offset 300 is stored
  // at 4700, under the target's unit but with its own event ID.
  if (change.Delete) return {};
  // The message is not projected yet: its edit stands in for it.
  return putUnitTerms(terms, chat, change.Target, change.ID, change.TS - change.Offset,
                      searchWordsOf(change.Text));
}

// ---- Lookups ---------------------------------------------------------------------

std::optional<std::vector<std::string>> searchIndex::lookupTerms(const search::Query& query) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const search::Clause& c : query.Include) {
    for (size_t i = 0; i < c.Tokens.size(); ++i) {
      std::string t;
      // Prefix applies to a clause's last token alone: the tokens red and ca ask for the word red
      // and the prefix ca.
      if (c.Prefix && i + 1 == c.Tokens.size()) {
        auto p = termOfQueryPrefix(c.Tokens[i], fp_);
        // A prefix that has no term makes the whole query unanswerable here; leaving it out would
        // widen the search.
        if (!p) return std::nullopt;
        t = std::move(*p);
      } else {
        t = termOfQueryWord(c.Tokens[i], fp_);
      }
      if (seen.insert(t).second) out.push_back(std::move(t));
    }
  }
  return out;
}

Result<unitAnswer> searchIndex::searchUnitsByIndex(const std::string& chat, int limit,
                                                   const search::Query& query) {
  storage::Store* st = host_.stack();
  auto* terms = storage::Port<TimelineTermStore>(st);
  if (terms == nullptr || !host_.searchIndexUsable(*st, chat)) return unitAnswer{};
  auto asked = lookupTerms(query);
  if (!asked || asked->empty()) return unitAnswer{};
  auto covers = searchProjectionCovers(chat);
  if (!covers.ok()) return covers.error();
  if (!*covers) return unitAnswer{};
  auto hits = terms->SearchTermEvents(chat, *asked, limit);
  if (!hits.ok()) return hits.error();
  unitAnswer out;
  out.Ok = true;
  out.Units.reserve(hits->size());
  for (auto& h : *hits) out.Units.push_back(std::move(h.UnitID));
  return out;
}

Result<bool> searchIndex::searchProjectionCovers(const std::string& chat) {
  if (host_.timelineReady(chat)) return true;
  auto unread = host_.unreadAfterFill(chat);
  // Unread envelopes whose ids were not kept cannot be looked at.
  if (!unread || host_.unreadAfterFillPartial(chat)) return false;
  storage::Store* st = host_.stack();
  std::vector<storage::RawEnvelope> envs;
  std::set<std::string> seen;
  for (const std::string& id : *unread) {
    auto raw = st->RawEnvelopeByID(chat, id);
    if (!raw.ok()) return raw.error();
    // Ids without a stored envelope are passed over, and seen keeps an envelope listed both as
    // unread and as undelivered from being decoded twice.
    if (*raw && seen.insert((*raw)->EnvelopeID).second) envs.push_back(std::move(**raw));
  }
  auto undelivered = st->ListUndelivered(chat, {});
  if (!undelivered.ok()) return undelivered.error();
  for (auto& raw : *undelivered) {
    if (seen.insert(raw.EnvelopeID).second) envs.push_back(std::move(raw));
  }
  if (envs.empty()) return true;
  auto dec = host_.freshDecoder();
  for (const auto& raw : envs) {
    auto ev = dec->Decode(raw);
    // Envelopes that do not decode, or hold a type the timeline does not show, do not count
    // against coverage.
    if (!ev.ok() || !IsTimelineVisibleType(ev->Type)) continue;
    auto pos = st->TimelinePosOf(chat, ev->ID);
    if (!pos.ok()) return pos.error();
    // One visible event without a timeline position is enough to refuse the index: a fill is
    // queued, and this search gets an answer without Ok.
    if (!*pos) {
      host_.pushTimelineFill(chat);
      return false;
    }
  }
  return true;
}

}  // namespace vox::engine
