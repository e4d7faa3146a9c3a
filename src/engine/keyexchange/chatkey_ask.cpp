#include "engine/keyexchange/chatkey_ask.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "engine/chatkeys/chatkeys.h"
#include "engine/chatkeys/exported_epoch.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chatkeys/withdrawn.h"
#include "engine/core/node.h"
#include "engine/pipeline/decoder.h"
#include "engine/rotation/key_rotate.h"
#include "protocol/envelope.h"

namespace vox::engine {

namespace {

template <class T>
std::vector<T> lastN(std::vector<T> v, size_t n) {
  if (v.size() > n) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
  return v;
}

// A given epoch of one slot: it must name the slot's stream and a version
// above 0, so that a member cannot plant material of another stream or a
// version no rotation makes.
Result<givenEpoch> vetSlot(std::string_view exported, const std::string& stream) {
  VOX_ASSIGN_OR_RETURN(givenEpoch g, parseGivenEpoch(exported));
  if (g.stream != stream) {
    return Errorf("на месте потока %s вручён поток %q", stream, g.stream);
  }
  if (g.version <= 0) return Errorf("эпоха %s без версии выше нуля (%d)", stream, g.version);
  return g;
}

}  // namespace

// ---- Back-off

askBackoff::askBackoff(clock now)
    : now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

bool askBackoff::chatKeyAskAllowed(const std::string& chat) {
  const auto now = now_();
  std::lock_guard lk(chatKeyAskMu_);
  std::chrono::steady_clock::duration wait = kFirstWait;
  if (auto w = chatKeyAskWait_.find(chat); w != chatKeyAskWait_.end() && w->second.count() > 0) {
    wait = w->second;
  }
  if (auto last = chatKeyAsked_.find(chat); last != chatKeyAsked_.end() && now - last->second < wait) {
    return false;
  }
  chatKeyAskWait_[chat] = std::min<std::chrono::steady_clock::duration>(2 * wait, kLongestWait);
  chatKeyAsked_[chat] = now;
  return true;
}

void askBackoff::chatKeyAskSucceeded(const std::string& chat) {
  std::lock_guard lk(chatKeyAskMu_);
  chatKeyAskWait_.erase(chat);
}

Result<std::string> epochFingerprintOf(std::string_view exported) {
  auto e = readExportedEpoch(exported);
  if (!e.ok()) return Errorf("разбор вручённой эпохи: %w", e.error());
  if (e->keyText.empty()) return Errorf("вручённая эпоха без материала");
  return keyFingerprint(e->keyText);
}

chatKeyExchange::chatKeyExchange(Node& n, askBackoff::clock steady, std::function<int64_t()> nowMS)
    : n_(n), backoff_(std::move(steady)), nowMS_(nowMS ? std::move(nowMS) : NowUnixMilli) {}

// ---- Asking

std::vector<std::string> chatKeyExchange::heldFingerprints(const std::string& chat) {
  std::vector<std::string> out;
  for (auto epochs : {n_.keys().ContentEpochs(chat), n_.keys().MetaEpochs(chat)}) {
    std::stable_sort(epochs.begin(), epochs.end(),
                     [](const EpochKey& a, const EpochKey& b) { return a.Version < b.Version; });
    for (const auto& e : epochs) out.push_back(fingerprintRaw(e.Key));
  }
  return out;
}

std::vector<std::string> chatKeyExchange::blindNamed(const std::string& chat) {
  return blindEnvelopes(*n_.store(), chat, n_.ports().timeline->blindOf(chat));
}

Result<std::vector<std::string>> chatKeyExchange::chatKeyPeers(const std::string& chat) {
  auto seats = n_.store()->ListIntroductions(chat);
  if (!seats.ok()) return Errorf("вопрос о ключе: места чата: %w", seats.error());
  std::vector<std::string> out;
  for (const auto& s : *seats) {
    if (s.IsActive && s.DID != n_.DID() && !s.Mailbox.empty()) out.push_back(s.DID);
  }
  return out;
}

Result<int> chatKeyExchange::AskChatKey(const std::string& chat) {
  if (chat.empty()) return Errorf("вопрос о ключе: не назван чат");
  // A newcomer that cannot open the chat's start yet knows no member to
  // ask: that spends no step of the back-off, or its first real ask, once
  // the seats are known, would wait the longer for nothing.
  VOX_ASSIGN_OR_RETURN(std::vector<std::string> peers, chatKeyPeers(chat));
  if (peers.empty()) return 0;
  if (!chatKeyAskAllowed(chat)) return 0;
  const std::vector<std::string> held = heldFingerprints(chat);
  const std::vector<std::string> blind = lastN(blindNamed(chat), kMaxBlind);
  const knock::ChatKeyAsk ask = knock::BuildChatKeyAsk(
      chat, lastN(held, kMaxHave), blind, n_.ports().safety->MailboxPublicKey());
  const json::Value content = ask.ToJSON();
  int asked = 0;
  for (const auto& peer : peers) {
    if (asked >= kAskSends) break;
    if (Error err = n_.ports().safety->sealToReturn(peer, "", content); !err.ok()) {
      log::Info("вопрос о ключе не ушёл", {{"чат", chat}, {"кому", peer}, {"причина", err}});
      continue;
    }
    ++asked;
  }
  if (asked > 0) {
    log::Info("спросил ключ чата", {{"чат", chat},
                                    {"мест", asked},
                                    {"своих эпох", held.size()},
                                    {"назвал кадров", blind.size()}});
  }
  return asked;
}

void chatKeyExchange::askIfMetaOutrunsContent(const std::string& chat) {
  const auto contents = n_.keys().ContentEpochs(chat);
  if (contents.empty()) return;
  int64_t content = 0;
  for (const auto& e : contents) content = std::max(content, e.Version);
  const auto metas = n_.keys().MetaEpochs(chat);
  const bool ahead = std::any_of(metas.begin(), metas.end(),
                                 [&](const EpochKey& e) { return e.Version > content; });
  if (!ahead) return;
  log::Info("мета новее груза: спрашиваю ключ груза новой эпохи", {{"чат", chat}, {"груз", content}});
  n_.goTask([this, chat] {
    auto r = AskChatKey(chat);
    if (!r.ok()) {
      log::Info("вопрос о ключе груза на подъёме не задан", {{"чат", chat}, {"причина", r.error()}});
    }
  });
}

// ---- Answering

Result<std::vector<storage::ChatKey>> chatKeyExchange::lackedOfVersion(
    const std::string& chat, const std::string& stream, int64_t version,
    const std::set<std::string>& have) {
  VOX_ASSIGN_OR_RETURN(auto recs, n_.store()->ListChatKeys(chat, stream));
  bool failed = false;
  const withdrawnEpochs withdrawn = withdrawnEpochs::Read(*n_.store(), chat, &failed);
  if (failed) return Errorf("отозванные эпохи чата не прочитаны");
  dropWithdrawn(withdrawn, recs);
  std::vector<storage::ChatKey> out;
  std::set<std::string> seen;
  for (auto& r : recs) {
    if (r.Version != version) continue;
    const std::string mark = keyFingerprint(r.JWK);
    if (have.count(mark) != 0 || !seen.insert(mark).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

Error chatKeyExchange::giveEpochPair(const std::string& asker, const knock::ChatKeyAsk& ask,
                                     const storage::ChatKey& meta,
                                     const storage::ChatKey& content) {
  auto metaText = epochExportFrom(ask.ChatID, meta, "meta");
  auto contentText = epochExportFrom(ask.ChatID, content, "content");
  Error err = !metaText.ok() ? metaText.error() : contentText.ok() ? Error{} : contentText.error();
  if (err.ok()) {
    const knock::ChatKeyGive give = knock::BuildChatKeyGive(ask.ChatID, *metaText, *contentText);
    err = n_.ports().safety->sealToReturn(asker, ask.Mb, give.ToJSON());
  }
  if (!err.ok()) {
    log::Warn("вручение ключа не ушло", {{"чат", ask.ChatID}, {"кому", asker}, {"причина", err}});
    return err;
  }
  log::Info("вручил ключ чата", {{"чат", ask.ChatID},
                                 {"кому", asker},
                                 {"эпоха", meta.Version},
                                 {"мета", keyFingerprint(meta.JWK)},
                                 {"контент", keyFingerprint(content.JWK)}});
  return {};
}

Result<std::pair<storage::ChatKey, storage::ChatKey>> chatKeyExchange::epochRecords(
    const std::string& chat, const std::string& metaID, const std::string& contentID) {
  auto find = [&](const std::string& stream, const std::string& id) -> Result<storage::ChatKey> {
    VOX_ASSIGN_OR_RETURN(auto recs, n_.store()->ListChatKeys(chat, stream));
    for (auto& r : recs) {
      if (r.ID == id) return std::move(r);
    }
    return Errorf("записи эпохи %q нет", id);
  };
  VOX_ASSIGN_OR_RETURN(storage::ChatKey meta, find("meta", metaID));
  VOX_ASSIGN_OR_RETURN(storage::ChatKey content, find("content", contentID));
  return std::make_pair(std::move(meta), std::move(content));
}

int chatKeyExchange::serveBlindEpochs(const std::string& asker, const knock::ChatKeyAsk& ask) {
  const std::string& chat = ask.ChatID;
  int served = 0;
  std::set<std::string> given;
  for (const auto& id : ask.Blind) {
    if (served >= kMaxServed) break;
    auto raw = n_.store()->RawEnvelopeByID(chat, id);
    if (!raw.ok() || !raw->has_value()) continue;
    auto env = protocol::UnmarshalEnvelope((*raw)->JSON);
    if (!env.ok()) continue;
    const FrameEpochs ep = EpochsThatOpenFrame(n_.keys(), chat, *env);
    if (!ep.Found || ep.Meta.ID.empty()) continue;
    // A frame sealed under a withdrawn epoch stays unread by the asker: the
    // epoch would become its newest one.
    bool failed = false;
    const withdrawnEpochs withdrawn = withdrawnEpochs::Read(*n_.store(), chat, &failed);
    if (failed || withdrawn.has(ep.Meta.ID, ep.Meta.Version) ||
        (ep.ContentOpens && withdrawn.has(ep.Content.ID, ep.Content.Version))) {
      log::Info("кадр назван, но его эпоха отозвана — не вручаем",
                {{"чат", chat}, {"кому", asker}, {"кадр", id}, {"эпоха меты", ep.Meta.Version}});
      continue;
    }
    if (withdrawn.unproven(ep.Meta.ID) || (ep.ContentOpens && withdrawn.unproven(ep.Content.ID))) {
      log::Info("кадр назван, но его эпоху журнал чата не подтвердил — не вручаем",
                {{"чат", chat}, {"кому", asker}, {"кадр", id}, {"эпоха меты", ep.Meta.Version}});
      continue;
    }
    if (!ep.ContentOpens) {
      log::Info("кадр назван, но груз не открывается и у меня — вручать нечего",
                {{"чат", chat}, {"кому", asker}, {"кадр", id}, {"эпоха меты", ep.Meta.Version}});
      continue;
    }
    if (given.count(ep.Meta.ID) != 0) continue;
    auto recs = epochRecords(chat, ep.Meta.ID, ep.Content.ID);
    if (!recs.ok()) {
      log::Warn("вопрос о ключе: эпоха названного кадра не прочитана",
                {{"чат", chat}, {"кадр", id}, {"причина", recs.error()}});
      continue;
    }
    if (Error err = giveEpochPair(asker, ask, recs->first, recs->second); !err.ok()) {
      log::Warn("вручение эпохи названного кадра не ушло",
                {{"чат", chat}, {"кому", asker}, {"причина", err}});
      continue;
    }
    given.insert(ep.Meta.ID);
    log::Info("вручил эпоху названного кадра", {{"чат", chat},
                                               {"кому", asker},
                                               {"кадр", id},
                                               {"эпоха", recs->first.Version},
                                               {"запись", recs->first.ID}});
    ++served;
  }
  return served;
}

void chatKeyExchange::handleChatKeyAsk(const std::string& sender, std::string_view content) {
  auto parsed = knock::ParseChatKeyAsk(content);
  if (!parsed.ok()) {
    log::Info("вопрос о ключе отвергнут", {{"от", sender}, {"причина", parsed.error()}});
    return;
  }
  const knock::ChatKeyAsk& ask = *parsed;
  const std::string& chat = ask.ChatID;
  storage::Store& st = *n_.store();
  auto seat = st.GetIntroduction(chat, sender);
  if (!seat.ok()) {
    log::Warn("вопрос о ключе: место спросившего не прочитано",
              {{"чат", chat}, {"от", sender}, {"причина", seat.error()}});
    return;
  }
  if (!seat->has_value() || !(*seat)->IsActive) {
    log::Info("вопрос о ключе без активного места — не отвечаем", {{"чат", chat}, {"от", sender}});
    return;
  }
  auto meta = currentServedKey(st, st, chat, "meta");
  if (!meta.ok()) {
    log::Warn("вопрос о ключе: своя мета", {{"чат", chat}, {"причина", meta.error()}});
    return;
  }
  auto cont = currentServedKey(st, st, chat, "content");
  if (!cont.ok()) {
    log::Warn("вопрос о ключе: свой контент", {{"чат", chat}, {"причина", cont.error()}});
    return;
  }
  if (!meta->has_value() || !cont->has_value()) {
    log::Info("вопрос о ключе: своей эпохи нет — вручать нечего", {{"чат", chat}, {"от", sender}});
    return;
  }
  const std::set<std::string> have(ask.Have.begin(), ask.Have.end());
  auto lackMeta = lackedOfVersion(chat, "meta", (*meta)->Version, have);
  if (!lackMeta.ok()) {
    log::Warn("вопрос о ключе: свои эпохи меты", {{"чат", chat}, {"причина", lackMeta.error()}});
    return;
  }
  auto lackContent = lackedOfVersion(chat, "content", (*cont)->Version, have);
  if (!lackContent.ok()) {
    log::Warn("вопрос о ключе: свои эпохи контента",
              {{"чат", chat}, {"причина", lackContent.error()}});
    return;
  }
  const int served = serveBlindEpochs(sender, ask);
  if (lackMeta->empty() && lackContent->empty()) {
    if (served > 0) return;
    log::Info("вопрос о ключе: текущая эпоха у спросившего уже есть",
              {{"чат", chat}, {"от", sender}, {"эпоха", (*meta)->Version}});
    return;
  }
  if (lackMeta->empty()) lackMeta->push_back(**meta);
  if (lackContent->empty()) lackContent->push_back(**cont);
  const size_t pairs = std::max(lackMeta->size(), lackContent->size());
  for (size_t i = 0; i < pairs; ++i) {
    const auto& m = (*lackMeta)[i % lackMeta->size()];
    const auto& c = (*lackContent)[i % lackContent->size()];
    if (!giveEpochPair(sender, ask, m, c).ok()) break;
  }
}

// ---- Taking a give

void chatKeyExchange::handleChatKeyGive(const std::string& sender, std::string_view content) {
  auto parsed = knock::ParseChatKeyGive(content);
  if (!parsed.ok()) {
    log::Info("вручение ключа отвергнуто", {{"от", sender}, {"причина", parsed.error()}});
    return;
  }
  const knock::ChatKeyGive& give = *parsed;
  const std::string& chat = give.ChatID;
  storage::Store& st = *n_.store();
  auto giver = st.GetIntroduction(chat, sender);
  if (!giver.ok()) {
    log::Warn("вручение ключа: место вручившего не прочитано",
              {{"чат", chat}, {"от", sender}, {"причина", giver.error()}});
    return;
  }
  if (!giver->has_value() || !(*giver)->IsActive) {
    log::Info("вручение ключа не от участника чата — не берём", {{"чат", chat}, {"от", sender}});
    return;
  }
  auto own = st.GetIntroduction(chat, n_.DID());
  if (!own.ok() || !own->has_value() || !(*own)->IsActive) {
    log::Info("вручение ключа в чат без своего места — не берём", {{"чат", chat}, {"от", sender}});
    return;
  }
  std::set<std::string> held;
  for (const char* stream : {"meta", "content"}) {
    auto recs = st.ListChatKeys(chat, stream);
    if (!recs.ok()) {
      log::Warn("вручение ключа: свои эпохи не прочитаны", {{"чат", chat}, {"причина", recs.error()}});
      return;
    }
    for (const auto& r : *recs) held.insert(keyFingerprint(r.JWK));
  }

  const std::pair<std::string, const std::string*> slots[] = {{"meta", &give.Meta},
                                                              {"content", &give.Content}};
  const blindTest opensBlind = [this, &st](const std::string& c, const givenEpoch& g) {
    return materialOpensBlind(st, st, c, g, n_.ports().timeline->blindOf(c));
  };
  bool unread = false;
  const withdrawnEpochs withdrawn = withdrawnEpochs::Read(st, chat, &unread);
  if (unread) {
    log::Warn("вручение ключа: отозванные эпохи не прочитаны", {{"чат", chat}, {"от", sender}});
    return;
  }
  for (const auto& [stream, text] : slots) {
    auto g = vetSlot(*text, stream);
    if (!g.ok()) {
      log::Warn("вручённая эпоха не разобрана", {{"чат", chat}, {"от", sender}, {"причина", g.error()}});
      return;
    }
    // A member that has not yet learnt what we did still lives in it.
    if (withdrawn.has(epochRecordID(chat, g->stream, g->version, g->mark), g->version)) {
      log::Info("вручённая эпоха у нас отозвана — не берём",
                {{"чат", chat}, {"от", sender}, {"поток", g->stream}, {"эпоха", g->version}});
      return;
    }
    if (g->version > nowMS_() + kFutureEpochToleranceMS) {
      refuseFutureEpoch("вручение", chat, sender, *g);
      return;
    }
    auto room = epochHasRoomIn(st, chat, opensBlind, *g);
    if (!room.ok()) {
      log::Warn("вручение ключа: место под эпоху не проверено", {{"чат", chat}, {"причина", room.error()}});
      return;
    }
    if (!*room) {
      refuseOverLimit(chat, sender, *g);
      return;
    }
  }

  bool newMeta = false;
  bool newContent = false;
  const storage::Time now{std::chrono::milliseconds(nowMS_())};
  {
  // The chat's "CK"s vouch for epochs under this lock: a note of one given
  // now must not be lost to their writes.
  auto lk = n_.engine().lock(chat);
  for (const auto& [stream, text] : slots) {
    auto mark = epochFingerprintOf(*text);
    if (!mark.ok()) {
      log::Warn("вручённая эпоха не разобрана",
                {{"чат", chat}, {"от", sender}, {"причина", mark.error()}});
      return;
    }
    (stream == "meta" ? newMeta : newContent) = held.count(*mark) == 0;
    // The giver may hold it from a "CK" this node refused: until the
    // chat's log vouches for it, it only reads.
    auto entry = saveTakenEpoch(st, chat, *text, now);
    if (!entry.ok()) {
      log::Warn("вручённая эпоха не записана",
                {{"чат", chat}, {"от", sender}, {"причина", entry.error()}});
      return;
    }
    if (*entry == epochEntry::full) {
      log::Warn("вручённая эпоха не взята: непроверенных эпох чата уже предел",
                {{"чат", chat}, {"от", sender}, {"поток", stream}, {"предел", kMaxUnprovenEpochs}});
      return;
    }
    if (*entry == epochEntry::unproven) {
      log::Info("вручённую эпоху журнал чата не подтвердил: ею читаем, но не шифруем и не вручаем",
                {{"чат", chat}, {"от", sender}, {"поток", stream}, {"отпечаток", *mark}});
    }
  }
  }

  SafetyPort& safety = *n_.ports().safety;
  if (!newMeta && !newContent) {
    log::Info("вручение принято, нового в нём нет", {{"чат", chat}, {"от", sender}});
    safety.recheckQuarantineNow(chat);
    return;
  }
  log::Info("принял вручённый ключ чата", {{"чат", chat}, {"от", sender}});
  chatKeyAskSucceeded(chat);
  safety.recheckQuarantineNow(chat);
  TimelinePort& timeline = *n_.ports().timeline;
  timeline.forgetBlind(chat);
  timeline.pushTimelineFill(chat, 1);
  if (newContent) rereadBlindRows(chat);
  n_.history().announceStateAsync(chat);
  n_.notify();
}

// ---- Blind rows

void chatKeyExchange::rereadBlindRows(const std::string& chat) {
  storage::Store& st = *n_.store();
  auto ids = st.TimelineBlindIDs(chat);
  if (!ids.ok()) {
    log::Warn("слепые строки ленты не прочитаны", {{"чат", chat}, {"причина", ids.error()}});
    return;
  }
  if (ids->empty()) return;
  // The node's key source outlives this call; the pass only borrows it.
  std::shared_ptr<KeySource> borrowed(std::shared_ptr<KeySource>{}, &n_.keys());
  StoreDecoder decoder(NewPassKeys(std::move(borrowed)));
  int reread = 0;
  int blind = 0;
  {
    // Rows of one chat are never written beside the pipeline or the fill.
    auto lk = n_.engine().lock(chat);
    for (const auto& id : *ids) {
      auto raw = st.RawEnvelopeByID(chat, id);
      if (!raw.ok() || !raw->has_value()) {
        ++blind;
        continue;
      }
      auto ev = decoder.Decode(**raw);
      if (!ev.ok() || ev->ContentBlind) {
        ++blind;
        continue;
      }
      if (Error err = n_.putIndexedRow(st, *ev); !err.ok()) {
        log::Warn("слепая строка ленты не переписана", {{"чат", chat}, {"событие", id}, {"причина", err}});
        ++blind;
        continue;
      }
      ++reread;
    }
  }
  log::Info("груз эпохи вручён: слепые строки ленты перечитаны",
            {{"чат", chat}, {"перечитано", reread}, {"осталось_слепыми", blind}});
  if (reread > 0) n_.notifyOwn({ViewScope{"timeline", chat, ""}, ViewScope{"chats", "", ""}});
}

}  // namespace vox::engine
