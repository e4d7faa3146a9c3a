/*
 * Keeps and answers what a member knows of a chat's keys: its epochs, hot keys given up, envelopes
 * refused late, link epochs and the live epoch of each stream. Free functions read and write small
 * line-based notes in the config store. StoreKeySource answers from these and from the key and
 * introduction stores, caching two of the lists against shared generation counters that move after
 * a note is written. For sending, it strips withdrawn and unproven epochs, then looks for one
 * version both streams hold. A wrapper at the end remembers answers for one batch.
 */
#include "engine/chatkeys/keysource.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"
#include "crypto/wrap.h"
#include "engine/chatkeys/exported_epoch.h"
#include "engine/chatkeys/withdrawn.h"
#include "engine/membership/membership.h"

namespace vox::engine {

namespace {

// Names the config entry of a stream's live epoch, such as chatkey.live.meta.c1 for chat c1. The
// same string serves liveEpochs as its memory key and chooseEpoch as the key of its one-time
// warning.
std::string liveKey(const std::string& stream, const std::string& chat) {
  return "chatkey.live." + stream + "." + chat;
}

std::string epochAtKey(const std::string& chat) { return "keys:epoch-at:" + chat; }

// The separator is added only once something is in the output, so leading empty ids leave no
// separator behind.
std::string joinLines(const std::vector<std::string>& ids, std::string_view sep = ",") {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += sep;
    out += id;
  }
  return out;
}

}  // namespace

// A mark is the first six bytes of the SHA-256 digest, written as twelve hex characters. Another
// length would no longer match marks already built into record ids.
std::string fingerprintRaw(std::string_view raw) {
  return HexEncode(crypto::SHA256(raw).substr(0, 6));
}

// Hashes the 32 raw key bytes when they can be extracted, so the mark depends on the key and not
// on the text around it. Text that yields no such key is hashed as it stands.
std::string keyFingerprint(std::string_view keyText) {
  auto raw = crypto::ExtractAES256Key(keyText);
  if (raw.ok() && raw->size() == 32) return fingerprintRaw(*raw);
  return fingerprintRaw(keyText);
}

// Chat c1, stream meta, version 3 and mark ab12 give c1-meta-v3-ab12. With the mark in it, two
// different keys claimed for one version get different ids.
std::string epochRecordID(const std::string& chat, const std::string& stream, int64_t version,
                          const std::string& mark) {
  return chat + "-" + stream + "-v" + std::to_string(version) + "-" + mark;
}

// Goes further than readExportedEpoch by demanding a key of exactly 32 bytes. The stream and
// version pass through unjudged, so a missing version arrives as 0 and the caller has to decide
// about it.
Result<givenEpoch> parseGivenEpoch(std::string_view exported) {
  auto e = readExportedEpoch(exported);
  if (!e.ok()) return Errorf("разбор вручённой эпохи: %w", e.error());
  givenEpoch g;
  g.stream = e->keyType;
  g.version = e->version;
  auto raw = crypto::ExtractAES256Key(e->keyText);
  if (!raw.ok()) return Errorf("материал вручённой эпохи: %w", raw.error());
  if (raw->size() != 32) {
    return Errorf("материал вручённой эпохи: %w", Errorf("ключ не 32 байта"));
  }
  // Has to come before the move below, which takes the bytes out of raw.
  g.mark = fingerprintRaw(*raw);
  g.raw = std::move(raw).value();
  return g;
}

// Tries the entries against each hot private key the identity holds until one opens, so an entry
// sealed to an older key still opens while the identity lists that key. Failed unwraps are passed
// over, so nullopt covers both an envelope meant for others and a damaged one.
std::optional<std::string> unwrapForSelf(const std::vector<protocol::RecipientKey>& keys,
                                         ChatKeyIdentity& id, const std::string& blinding) {
  const std::string did = id.DID();
  const std::vector<std::string> privs = id.HotPrivateKeys();
  for (const auto& entry : keys) {
    for (const auto& priv : privs) {
      auto key = crypto::UnwrapKeyForRecipient(entry.D, entry.K, did, priv, blinding);
      if (key.ok()) return std::move(key).value();
    }
  }
  return std::nullopt;
}

// Tells whether the epoch an event carries is already in the key store. The ke member is text
// holding JSON, and its nm is again text holding an exported epoch, hence the rounds of parsing.
// Whatever cannot be read or listed answers false, the same as material that has not arrived.
bool ckMaterialLanded(storage::KeyStore& keys, const std::string& chat, const Event& ev) {
  if (!ev.Content || !ev.Content->IsObject()) return false;
  const json::Value* ke = ev.Content->Find("ke");
  if (ke == nullptr || !ke->IsString() || ke->str().empty()) return false;
  auto parsed = json::Parse(ke->str());
  if (!parsed.ok() || !parsed->IsObject()) return false;
  std::string nm(parsed->GetString("nm"));
  if (nm.empty()) return false;
  auto given = parseGivenEpoch(nm);
  if (!given.ok()) return false;
  auto recs = keys.ListChatKeys(chat, given->stream);
  if (!recs.ok()) return false;
  // Version and mark must agree on one record: version 4 held with a different key does not count
  // as landed.
  return std::any_of(recs->begin(), recs->end(), [&](const storage::ChatKey& r) {
    return r.Version == given->version && keyFingerprint(r.JWK) == given->mark;
  });
}

std::string prevHotPubsKey(const std::string& chat, const std::string& did) {
  return "membership:hotpub-prev:" + chat + ":" + did;
}

// One key per line. A failed read, an unset entry and an empty one all give an empty list, so a
// caller cannot tell a store error from having no earlier keys.
std::vector<std::string> previousHotPubs(storage::ConfigStore& cfg, const std::string& chat,
                                         const std::string& did) {
  auto v = cfg.GetConfig(prevHotPubsKey(chat, did));
  if (!v.ok() || !v->has_value() || (*v)->empty()) return {};
  std::vector<std::string> out;
  std::string_view text = **v;
  while (true) {
    size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

namespace {

// Moved on by every note of a key given up, in any store: a source's
// cached lists older than it are read again.
std::atomic<uint64_t> givenUpGeneration{1};

}  // namespace

std::string givenUpHotPubsKey(const std::string& did) { return "membership:hotpub-gaveup:" + did; }

// Reads back what noteGivenUpHotPub writes. The lines "300 A", "~310 B" and "=500" give one
// record: Pub A, At 300, NotedAt 310, Next B, FirstAt 500. Lines that do not parse are dropped
// without an error, and a failed read looks like an empty list.
std::vector<givenUpHotPub> givenUpHotPubs(storage::ConfigStore& cfg, const std::string& did) {
  auto v = cfg.GetConfig(givenUpHotPubsKey(did));
  if (!v.ok() || !v->has_value() || (*v)->empty()) return {};
  std::vector<givenUpHotPub> out;
  std::string_view text = **v;
  // A "~" line tells of the key line just before it; one after a line
  // that did not parse tells of nothing.
  bool lastKept = false;
  // An "=" line tells of the key line before it, past its "~" line.
  bool keyKept = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.front() == '=') {
      // Tells of the key line (and its "~" line) before it.
      int64_t first = 0;
      const std::string_view num = line.substr(1);
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), first);
      // The flag guards out.back(), which is undefined on an empty list; the end check refuses a
      // number with anything after it.
      if (keyKept && ec == std::errc() && end == num.data() + num.size()) {
        out.back().FirstAt = first;
      }
      // Both flags go down, so a second "=" line, or a "~" line after this one, changes nothing.
      lastKept = keyKept = false;
    } else if (!line.empty() && line.front() == '~') {
      std::string_view rest = line.substr(1);
      const size_t sp = rest.find(' ');
      int64_t noted = 0;
      const std::string_view num = rest.substr(0, sp);
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), noted);
      if (lastKept && ec == std::errc() && end == num.data() + num.size()) {
        out.back().NotedAt = noted;
        // Without a space, as in "~310", the whole rest is the number and Next stays empty.
        if (sp != std::string_view::npos) out.back().Next = std::string(rest.substr(sp + 1));
      }
      // keyKept stays up here, because an "=" line may still follow the "~" line.
      lastKept = false;
    } else {
      lastKept = keyKept = false;
      // Demands something after the space, so a record's key cannot be empty; all text past the
      // first space belongs to the key.
      if (size_t sp = line.find(' '); sp != std::string_view::npos && sp + 1 < line.size()) {
        int64_t at = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + sp, at);
        if (ec == std::errc() && end == line.data() + sp) {
          out.push_back({std::string(line.substr(sp + 1)), at, 0, ""});
          lastKept = keyKept = true;
        }
      }
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Records that did gave up pub, one record per key, by reading the whole list, changing it and
// writing it back. learnt turns true only after a successful write that added a key or moved its
// time earlier; filling in a successor alone leaves it false. An empty did or pub is ignored
// without an error.
Error noteGivenUpHotPub(storage::ConfigStore& cfg, const std::string& did, const std::string& pub,
                        int64_t at, int64_t notedAt, const std::string& next, bool* learnt) {
  if (learnt != nullptr) *learnt = false;
  if (did.empty() || pub.empty()) return {};
  std::vector<givenUpHotPub> keys = givenUpHotPubs(cfg, did);
  auto it = std::find_if(keys.begin(), keys.end(),
                         [&](const givenUpHotPub& k) { return k.Pub == pub; });
  if (it != keys.end()) {
    // What was first noted stays: a later "K" of the same rotation in
    // another chat tells nothing new, and a thief's tells nothing true.
    bool changed = false, news = false;
    // The earliest time wins, while FirstAt keeps the time noted first. Noted at 500, then 300,
    // then 200, the record ends with At 200 and FirstAt 500.
    if (it->At > at) {
      if (it->FirstAt == 0) it->FirstAt = it->At;
      it->At = at;
      changed = news = true;
    }
    // A successor is filled in only while none is recorded, and a key is not accepted as its own
    // successor.
    if (it->Next.empty() && !next.empty() && next != pub) {
      // A record kept without the time it was learnt keeps counting as
      // learnt at its rotation.
      it->Next = next;
      changed = true;
    }
    if (!changed) return {};
    if (!news) learnt = nullptr;  // only the successor was filled in
  } else {
    // At the bound the new key is turned away and the older ones stay, the opposite of the
    // late-refused and link lists, which drop their oldest. The caller gets no error, and learnt
    // stays false.
    if (keys.size() >= kMaxGivenUpHotPubs) {
      log::Warn("ключи, от которых человек отказался: список полон, новый не записан",
                {{"did", did}});
      return {};
    }
    keys.push_back({pub, at, notedAt, next == pub ? "" : next});
  }
  std::string text;
  for (const auto& k : keys) {
    if (!text.empty()) text += '\n';
    text += std::to_string(k.At) + " " + k.Pub;
    // A zero NotedAt is still written when there is a successor, as in "~0 B", because the parser
    // expects a number before the space.
    if (k.NotedAt != 0 || !k.Next.empty()) {
      text += "\n~" + std::to_string(k.NotedAt);
      if (!k.Next.empty()) text += " " + k.Next;
    }
    // Written last because the parser accepts a "~" line only directly after its key line, while
    // "=" may follow either.
    if (k.FirstAt != 0 && k.FirstAt != k.At) text += "\n=" + std::to_string(k.FirstAt);
  }
  if (Error err = cfg.SetConfig(givenUpHotPubsKey(did), text)) {
    return Errorf("ключ, от которого отказались: %w", err);
  }
  // Moved only once the store holds the new text. Moved earlier, a source could read the old list
  // and cache it under the new generation.
  givenUpGeneration.fetch_add(1, std::memory_order_acq_rel);
  if (learnt != nullptr) *learnt = true;
  return {};
}

// Reads the store afresh and returns the whole record, where hotPubGivenUpAt returns only its
// time. The loop owns the temporary list, so the match can be moved out of it.
std::optional<givenUpHotPub> givenUpRecord(storage::ConfigStore& cfg, const std::string& did,
                                           const std::string& pub) {
  if (pub.empty()) return std::nullopt;
  for (auto& k : givenUpHotPubs(cfg, did)) {
    if (k.Pub == pub) return std::move(k);
  }
  return std::nullopt;
}

std::optional<int64_t> hotPubGivenUpAt(storage::ConfigStore& cfg, const std::string& did,
                                       const std::string& pub) {
  if (pub.empty()) return std::nullopt;
  for (const auto& k : givenUpHotPubs(cfg, did)) {
    if (k.Pub == pub) return k.At;
  }
  return std::nullopt;
}

namespace {

// Moved on by every note of an envelope refused late, in any store.
std::atomic<uint64_t> lateRefusedGeneration{1};
// Notes are read, changed and written back whole: one at a time.
std::mutex lateRefusedNoteMu;

}  // namespace

std::string lateRefusedKey(const std::string& chat) { return "membership:late-refused:" + chat; }

// Each line is an envelope id, a space and a mark, oldest first, divided at the first space. Lines
// lacking either part are skipped.
std::vector<std::pair<std::string, std::string>> refusedLate(storage::ConfigStore& cfg,
                                                             const std::string& chat) {
  auto v = cfg.GetConfig(lateRefusedKey(chat));
  if (!v.ok() || !v->has_value() || (*v)->empty()) return {};
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view text = **v;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (const size_t sp = line.find(' '); sp != std::string_view::npos && sp > 0 &&
                                          sp + 1 < line.size()) {
      out.emplace_back(std::string(line.substr(0, sp)), std::string(line.substr(sp + 1)));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// An id with a space or newline in it is passed over without an error, since the line format would
// read it back as a shorter id with a different mark. One id may be kept with several marks; only
// an exact repeat of both is dropped, and it leaves the generation alone.
Error noteRefusedLate(storage::ConfigStore& cfg, const std::string& chat,
                      const std::string& envelopeID, const std::string& mark) {
  if (chat.empty() || envelopeID.empty() || mark.empty() ||
      envelopeID.find_first_of(" \n") != std::string::npos) {
    return {};
  }
  std::lock_guard lk(lateRefusedNoteMu);
  auto lines = refusedLate(cfg, chat);
  for (const auto& [id, m] : lines) {
    if (id == envelopeID && m == mark) return {};
  }
  lines.emplace_back(envelopeID, mark);
  // New entries are added at the end, so trimming from the front drops the oldest: one line past
  // the bound costs the single oldest one.
  if (lines.size() > kMaxLateRefusedPerChat) {
    lines.erase(lines.begin(), lines.end() - kMaxLateRefusedPerChat);
  }
  std::string text;
  for (const auto& [id, m] : lines) {
    if (!text.empty()) text += '\n';
    text += id + " " + m;
  }
  if (Error err = cfg.SetConfig(lateRefusedKey(chat), text)) {
    return Errorf("отвергнутые по приходу: %w", err);
  }
  lateRefusedGeneration.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

// Moves both counters without writing a note, so a source reads its lists from the store again
// when next asked. This covers notes that changed in the store by a way other than the note
// functions, which no counter would otherwise show.
void settleKeyNotes() {
  givenUpGeneration.fetch_add(1, std::memory_order_acq_rel);
  lateRefusedGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::string linkEpochsKey(const std::string& chat) { return "chatkey.link." + chat; }

std::vector<std::string> linkEpochs(storage::ConfigStore& cfg, const std::string& chat) {
  auto v = cfg.GetConfig(linkEpochsKey(chat));
  if (!v.ok() || !v->has_value() || (*v)->empty()) return {};
  std::vector<std::string> out;
  std::string_view text = **v;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Empty lines are skipped, so a stray newline does not turn into an empty id.
    if (nl != 0) out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// An id already listed keeps its place, so noting it again does not make it newer. Past
// kMaxLinkEpochs the oldest ids go, and dropUnprovenLinks then treats their epochs like any
// others.
Error noteLinkEpoch(storage::ConfigStore& cfg, const std::string& chat, const std::string& id) {
  std::vector<std::string> ids = linkEpochs(cfg, chat);
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return {};
  ids.push_back(id);
  if (ids.size() > kMaxLinkEpochs) ids.erase(ids.begin(), ids.end() - kMaxLinkEpochs);
  if (Error err = cfg.SetConfig(linkEpochsKey(chat), joinLines(ids, "\n")); !err.ok()) {
    return Errorf("эпохи ссылки: %w", err);
  }
  return {};
}

// Returns 0 for a failed read, an unset entry and text that is not wholly a number. Callers
// therefore see one value for no known time.
int64_t readEpochAt(storage::ConfigStore& cfg, const std::string& chat) {
  auto v = cfg.GetConfig(epochAtKey(chat));
  if (!v.ok() || !v->has_value() || (*v)->empty()) return 0;
  const std::string& s = **v;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

// Moves the time forward only: with 700 stored, 600 and 700 are ignored and 800 is written.
Error noteEpochAt(storage::ConfigStore& cfg, const std::string& chat, int64_t atMicros) {
  if (atMicros <= 0 || atMicros <= readEpochAt(cfg, chat)) return {};
  if (auto err = cfg.SetConfig(epochAtKey(chat), std::to_string(atMicros)); !err.ok()) {
    return Errorf("отметка времени эпохи: %w", err);
  }
  return {};
}

// Writes the time whatever is stored, so unlike noteEpochAt it can go back. Zero or less stores
// empty text, which readEpochAt reports as 0.
Error setEpochAt(storage::ConfigStore& cfg, const std::string& chat, int64_t atMicros) {
  const std::string v = atMicros > 0 ? std::to_string(atMicros) : "";
  if (auto err = cfg.SetConfig(epochAtKey(chat), v); !err.ok()) {
    return Errorf("отметка времени эпохи: %w", err);
  }
  return {};
}

// ---- live epochs ----

void liveEpochs::note(storage::ConfigStore& cfg, const std::string& chat,
                      const std::string& stream, const std::string& id) {
  if (chat.empty() || id.empty()) return;
  const std::string key = liveKey(stream, chat);
  {
    std::lock_guard lock(mu_);
    auto it = known_.find(key);
    if (it != known_.end() && it->second == id) return;
    // Memory moves first and the lock is released before the store write, so readers see the new
    // epoch at once and do not wait for the store. A failed write is only logged.
    known_[key] = id;
  }
  if (auto err = cfg.SetConfig(key, id); !err.ok()) {
    log::Warn("живая эпоха чата не записана",
              {{"чат", chat}, {"поток", stream}, {"причина", err.text()}});
  }
}

std::string liveEpochs::read(storage::ConfigStore& cfg, const std::string& chat,
                             const std::string& stream) {
  const std::string key = liveKey(stream, chat);
  {
    std::lock_guard lock(mu_);
    if (auto it = known_.find(key); it != known_.end()) return it->second;
  }
  auto v = cfg.GetConfig(key);
  // A failed read or an unset entry is not put in memory, so the next call asks the store again.
  if (!v.ok() || !v->has_value()) return "";
  std::lock_guard lock(mu_);
  // A note that raced ahead of this read is newer: keep it.
  auto [it, inserted] = known_.emplace(key, **v);
  return it->second;
}

// True once per key for the life of this object, since insert reports whether the key was new.
bool liveEpochs::firstWarning(const std::string& key) {
  std::lock_guard lock(mu_);
  return warned_.insert(key).second;
}

// ---- StoreKeySource ----

StoreKeySource::StoreKeySource(storage::KeyStore* keys, storage::IntroductionStore* intros,
                               storage::ConfigStore* cfg, std::shared_ptr<ChatKeyIdentity> id)
    : keys_(keys), intros_(intros), cfg_(cfg), id_(std::move(id)) {}

// Keeps two cases apart: nullopt is a failed read, an empty string an entry that is not set.
// ChatStrict depends on the difference.
std::optional<std::string> StoreKeySource::cfgValue(const std::string& key) {
  auto v = cfg_->GetConfig(key);
  if (!v.ok()) return std::nullopt;
  return v->value_or("");
}

// Turns stored records into usable epochs in the store's order, skipping those whose key does not
// come out as 32 bytes. A failed listing gives an empty list, so to sendingPair it looks like a
// chat without keys.
std::vector<EpochKey> StoreKeySource::epochs(const std::string& chat, const std::string& stream) {
  auto recs = keys_->ListChatKeys(chat, stream);
  if (!recs.ok()) return {};
  std::vector<EpochKey> out;
  for (const auto& r : *recs) {
    auto raw = crypto::ExtractAES256Key(r.JWK);
    if (!raw.ok() || raw->size() != 32) continue;
    out.push_back(EpochKey{r.Version, r.ID, std::move(raw).value()});
  }
  return out;
}

std::vector<EpochKey> StoreKeySource::MetaEpochs(const std::string& chat) {
  return epochs(chat, "meta");
}

std::vector<EpochKey> StoreKeySource::ContentEpochs(const std::string& chat) {
  return epochs(chat, "content");
}

// Picks one record when several share a version. The one marked live wins; with none marked, the
// first in list order is used. If the candidates then hold different keys, a warning is logged
// once per chat and stream; equal keys under different ids raise none.
std::optional<EpochKey> StoreKeySource::chooseEpoch(const std::string& chat,
                                                    const std::string& stream,
                                                    const std::vector<EpochKey>& records,
                                                    int64_t version) {
  // Holds pointers into records, which does not change during the call; the result is returned as
  // a copy.
  std::vector<const EpochKey*> cands;
  for (const auto& r : records) {
    if (r.Version == version) cands.push_back(&r);
  }
  if (cands.empty()) return std::nullopt;
  const std::string live = live_.read(*cfg_, chat, stream);
  for (const auto* c : cands) {
    // An empty live id means none is known, and it must not match a record whose own ID is empty.
    if (!live.empty() && c->ID == live) return *c;
  }
  bool differ = std::any_of(cands.begin(), cands.end(),
                            [&](const EpochKey* c) { return c->Key != cands.front()->Key; });
  if (differ && live_.firstWarning(liveKey(stream, chat))) {
    std::vector<std::string> ids;
    for (const auto* c : cands) ids.push_back(c->ID);
    log::Warn(
        "под эпохой ключа чата разные ключи, и чат не подтвердил ни один — отправка может быть "
        "нечитаемой",
        {{"чат", chat}, {"поток", stream}, {"эпоха", version}, {"записи", joinLines(ids)}});
  }
  return *cands.front();
}

// Removes epochs that came by a link unless the stream's live mark is on them. With records a and
// b, only a listed as a link and a not live, b alone remains.
void StoreKeySource::dropUnprovenLinks(const std::string& chat, const std::string& stream,
                                       const std::vector<std::string>& links,
                                       std::vector<EpochKey>& records) {
  if (links.empty()) return;
  const std::string live = live_.read(*cfg_, chat, stream);
  std::vector<EpochKey> kept;
  for (auto& r : records) {
    bool link = std::find(links.begin(), links.end(), r.ID) != links.end();
    // A record is moved out only when it is kept, so if nothing is kept the caller's list is still
    // whole.
    if (!link || r.ID == live) kept.push_back(std::move(r));
  }
  // Nothing but unproven links: a chat first joined by a link has no other
  // material to send with.
  if (!kept.empty()) records = std::move(kept);
}

// Chooses the epochs new events are sealed under. Withdrawn epochs must go before unproven links:
// the other way round, a list of one withdrawn epoch and one link would lose both instead of
// falling back to the link. Then the highest version both streams hold is taken: with meta at 5
// and 4 and content at 4 and 3, both come from version 4.
StoreKeySource::pair StoreKeySource::sendingPair(const std::string& chat) {
  auto metas = MetaEpochs(chat);
  if (metas.empty()) return {};
  auto contents = ContentEpochs(chat);
  // A withdrawn epoch seals nothing new; when the withdrawals cannot be
  // read, nothing is sent rather than maybe under one.
  bool failed = false;
  const withdrawnEpochs withdrawn = withdrawnEpochs::Read(*cfg_, chat, &failed);
  if (failed) return {};
  dropWithdrawn(withdrawn, metas);
  dropWithdrawn(withdrawn, contents);
  // Checked again because the withdrawals may have emptied the list, and max_element below needs
  // at least one record. dropUnprovenLinks does not empty a list, so no third check is needed.
  if (metas.empty()) return {};
  const std::vector<std::string> links = linkEpochs(*cfg_, chat);
  dropUnprovenLinks(chat, "meta", links, metas);
  dropUnprovenLinks(chat, "content", links, contents);
  if (!contents.empty()) {
    // Both lists run highest version first.
    for (const auto& m : metas) {
      bool shared = std::any_of(contents.begin(), contents.end(),
                                [&](const EpochKey& c) { return c.Version == m.Version; });
      if (!shared) continue;
      return {chooseEpoch(chat, "meta", metas, m.Version),
              chooseEpoch(chat, "content", contents, m.Version)};
    }
  }
  // Reached when there are no content epochs or no version in common. Meta then uses its own
  // highest version and content is left out, so ContentKey answers nullopt.
  int64_t top = std::max_element(metas.begin(), metas.end(), [](const auto& a, const auto& b) {
                  return a.Version < b.Version;
                })->Version;
  return {chooseEpoch(chat, "meta", metas, top), std::nullopt};
}

// Makes the same choice as ContentKey, so the two keys belong to one version as long as the stores
// do not change between the calls. Each call runs sendingPair again.
std::optional<std::string> StoreKeySource::MetaKey(const std::string& chat) {
  auto p = sendingPair(chat);
  if (!p.meta) return std::nullopt;
  return p.meta->Key;
}

std::optional<std::string> StoreKeySource::ContentKey(const std::string& chat) {
  auto p = sendingPair(chat);
  if (!p.content) return std::nullopt;
  return p.content->Key;
}

// The key on the seat comes first, even for this member itself. The identity's own key is used
// only for its own DID, when the seat is missing, unreadable or without a key.
std::optional<std::string> StoreKeySource::HotPub(const std::string& chat,
                                                  const std::string& did) {
  auto seat = intros_->GetIntroduction(chat, did);
  if (seat.ok() && seat->has_value() && !(*seat)->HotPub.empty()) return (*seat)->HotPub;
  if (did == id_->DID()) {
    std::string own = id_->HotPubSPKIB64();
    if (!own.empty()) return own;
  }
  return std::nullopt;
}

std::vector<std::string> StoreKeySource::PrevHotPubs(const std::string& chat,
                                                     const std::string& did) {
  return previousHotPubs(*cfg_, chat, did);
}

std::optional<int64_t> StoreKeySource::GivenUpAt(const std::string& did,
                                                 const std::string& pub) {
  if (did.empty() || pub.empty()) return std::nullopt;
  // Gives the answer of hotPubGivenUpAt, but from the cached list.
  for (const auto& k : GivenUpKeys(did)) {
    if (k.Pub == pub) return k.At;
  }
  return std::nullopt;
}

std::vector<givenUpHotPub> StoreKeySource::GivenUpKeys(const std::string& did) {
  if (did.empty()) return {};
  // Asked for every signed event received: answered from memory until a
  // key is given up anywhere.
  const uint64_t gen = givenUpGeneration.load(std::memory_order_acquire);
  {
    std::lock_guard lk(givenUpMu_);
    if (auto it = givenUp_.find(did); it != givenUp_.end() && it->second.gen == gen) {
      return it->second.keys;
    }
  }
  std::vector<givenUpHotPub> keys = givenUpHotPubs(*cfg_, did);
  std::lock_guard lk(givenUpMu_);
  // Only senders whose signature held are asked about; past the bound the
  // memory starts over.
  if (givenUp_.size() >= kGivenUpCached) givenUp_.clear();
  // Stored under the generation loaded before the store was read. A note landing in between leaves
  // this entry already out of date, so the next question reads the store again.
  givenUp_[did] = givenUpEntry{gen, keys};
  return keys;
}

std::optional<std::string> StoreKeySource::RefusedLate(const std::string& chat,
                                                       const std::string& envelopeID) {
  if (chat.empty() || envelopeID.empty()) return std::nullopt;
  const uint64_t gen = lateRefusedGeneration.load(std::memory_order_acquire);
  // Called with lateMu_ held both times, since it looks into an entry of the shared map; the mark
  // is copied out before the lock goes.
  auto answer = [&](const lateRefusedEntry& e) -> std::optional<std::string> {
    auto it = e.marks.find(envelopeID);
    if (it == e.marks.end()) return std::nullopt;
    return it->second;
  };
  {
    std::lock_guard lk(lateMu_);
    if (auto it = lateRefused_.find(chat); it != lateRefused_.end() && it->second.gen == gen) {
      return answer(it->second);
    }
  }
  lateRefusedEntry e{gen, {}};
  // When an envelope has several marks, later lines overwrite earlier ones: "e1 a" followed by "e1
  // b" answers b.
  for (auto& [id, mark] : refusedLate(*cfg_, chat)) e.marks[std::move(id)] = std::move(mark);
  std::lock_guard lk(lateMu_);
  // At the bound the whole map is dropped, which costs no more than reading those chats from the
  // store again.
  if (lateRefused_.size() >= kLateRefusedCached) lateRefused_.clear();
  auto& kept = lateRefused_[chat] = std::move(e);
  return answer(kept);
}

// Every earlier key of a seat is noted given up too (past the list's
// bound, the list is not empty either).
bool StoreKeySource::GaveUpAny(const std::string& did) {
  if (did.empty()) return false;
  return !GivenUpKeys(did).empty();
}

std::optional<std::string> StoreKeySource::UnwrapEventKey(
    const std::vector<protocol::RecipientKey>& keys, const std::string& blinding) {
  return unwrapForSelf(keys, *id_, blinding);
}

// Lets through only the three known modes. A failed read, an unset entry and any other value all
// come back as an empty string.
std::string StoreKeySource::ChatEncryption(const std::string& chat) {
  auto v = cfgValue(genesisModeKey(chat));
  if (v && (*v == "none" || *v == "basic" || *v == "enhanced")) return *v;
  return "";
}

// Follows the rule of ChatEncryption: a value outside the three forms is reported like an unset
// one.
std::string StoreKeySource::ChatForm(const std::string& chat) {
  auto v = cfgValue(genesisFormKey(chat));
  if (v && (*v == "direct" || *v == "group" || *v == "channel")) return *v;
  return "";
}

// An inactive seat, a missing one and a failed read all give the default SeatInfo, so a caller
// cannot tell them apart. HotPub, in contrast, does not look at IsActive.
SeatInfo StoreKeySource::Seat(const std::string& chat, const std::string& did) {
  if (did.empty()) return {};
  auto seat = intros_->GetIntroduction(chat, did);
  if (!seat.ok() || !seat->has_value() || !(*seat)->IsActive) return {};
  return {true, (*seat)->Roles};
}

// Gives the default when the creator is unset or unreadable. A known creator without a known key
// still gets an answer, with an empty key and the last field true, so that field says nothing
// about the key.
ChannelAuthorInfo StoreKeySource::ChannelAuthor(const std::string& chat) {
  auto creator = cfgValue(creatorKey(chat));
  if (!creator || creator->empty()) return {};
  return {*creator, HotPub(chat, *creator).value_or(""), true};
}

// The last field tells whether the answer is known. With a creator stored and the binding unset
// the result is {false, true}; with no creator, or when either read fails, it is the default.
StrictInfo StoreKeySource::ChatStrict(const std::string& chat) {
  auto creator = cfgValue(creatorKey(chat));
  if (!creator || creator->empty()) return {};
  auto strict = cfgValue(strictBindingKey(chat));
  if (!strict) return {};
  return {*strict == "1", true};
}

// Moves the live mark of each stream to the epoch passed in, which chooseEpoch and
// dropUnprovenLinks then prefer. Meta and content are judged separately, so one may move while the
// other stays, and an empty ID moves nothing.
void StoreKeySource::NoteOpenedEpoch(const std::string& chat, const EpochKey& meta,
                                     const EpochKey& content) {
  const bool metaMoves = !meta.ID.empty() && live_.read(*cfg_, chat, "meta") != meta.ID;
  const bool contentMoves =
      !content.ID.empty() && live_.read(*cfg_, chat, "content") != content.ID;
  // An unchanged pair ends here, which spares reading the withdrawals.
  if (!metaMoves && !contentMoves) return;
  // A member that has not yet learnt of a withdrawal still seals under the
  // epoch: what it sent opens, but the epoch does not become live again;
  // nor does one the chat's log has not vouched for, whoever seals under it.
  bool failed = false;
  const withdrawnEpochs withdrawn = withdrawnEpochs::Read(*cfg_, chat, &failed);
  // With the withdrawals unreadable both marks stay where they were; a later call with the same
  // epochs tries again.
  if (failed) return;
  if (metaMoves && withdrawn.serves(meta.ID, meta.Version)) live_.note(*cfg_, chat, "meta", meta.ID);
  if (contentMoves && withdrawn.serves(content.ID, content.Version)) {
    live_.note(*cfg_, chat, "content", content.ID);
  }
}

// Has no result to return, so a failed withdrawal is only logged and the caller goes on without
// knowing of it.
void StoreKeySource::NoteRefusedCK(const Event& ev) {
  if (Error err = WithdrawNamedByRefusedCK(*keys_, *cfg_, ev); !err.ok()) {
    log::Warn("эпохи отвергнутого CK не отозваны", {{"чат", ev.ChatID}, {"событие", ev.ID}, {"причина", err}});
  }
}

// ---- passKeys ----

namespace {

// Wraps another KeySource and remembers its per-chat and per-seat answers, so a batch asks the
// stores once per question. Later changes do not show in a remembered answer, so an instance
// should not outlive its batch. The maps have no lock: several threads must not use one instance
// at once.
class passKeys final : public KeySource {
 public:
  explicit passKeys(std::shared_ptr<KeySource> inner) : inner_(std::move(inner)) {}

  ChannelAuthorInfo ChannelAuthor(const std::string& chat) override {
    return remember(chanAuthors_, chat, [&] { return inner_->ChannelAuthor(chat); });
  }
  std::string ChatEncryption(const std::string& chat) override {
    return remember(enc_, chat, [&] { return inner_->ChatEncryption(chat); });
  }
  std::string ChatForm(const std::string& chat) override {
    return remember(form_, chat, [&] { return inner_->ChatForm(chat); });
  }
  StrictInfo ChatStrict(const std::string& chat) override {
    return remember(strict_, chat, [&] { return inner_->ChatStrict(chat); });
  }
  std::vector<EpochKey> ContentEpochs(const std::string& chat) override {
    return remember(contEpochs_, chat, [&] { return inner_->ContentEpochs(chat); });
  }
  std::vector<EpochKey> MetaEpochs(const std::string& chat) override {
    return remember(metaEpochs_, chat, [&] { return inner_->MetaEpochs(chat); });
  }
  std::optional<std::string> HotPub(const std::string& chat, const std::string& did) override {
    return remember(hotPub_, pairKey(chat, did), [&] { return inner_->HotPub(chat, did); });
  }
  SeatInfo Seat(const std::string& chat, const std::string& did) override {
    return remember(seats_, pairKey(chat, did), [&] { return inner_->Seat(chat, did); });
  }
  // Batches only decode; the senders' questions pass through.
  std::optional<std::string> ContentKey(const std::string& chat) override {
    return inner_->ContentKey(chat);
  }
  std::optional<std::string> MetaKey(const std::string& chat) override {
    return inner_->MetaKey(chat);
  }
  // Old history a batch reads says nothing of the epoch the chat lives in
  // now: only live receipt moves the mark.
  void NoteOpenedEpoch(const std::string&, const EpochKey&, const EpochKey&) override {}
  std::vector<std::string> PrevHotPubs(const std::string& chat, const std::string& did) override {
    return inner_->PrevHotPubs(chat, did);
  }
  // Not remembered: a "K" earlier in the same batch may give a key up.
  std::optional<int64_t> GivenUpAt(const std::string& did, const std::string& pub) override {
    return inner_->GivenUpAt(did, pub);
  }
  std::vector<givenUpHotPub> GivenUpKeys(const std::string& did) override {
    return inner_->GivenUpKeys(did);
  }
  bool GaveUpAny(const std::string& did) override { return inner_->GaveUpAny(did); }
  // Fixes what HotPub answers for this seat, replacing a remembered key and without asking inner_.
  // Only HotPub sees it: ChannelAuthor still comes from inner_, with the key found there.
  void seatAt(const std::string& chat, const std::string& did, const std::string& pub) {
    hotPub_[pairKey(chat, did)] = pub;
  }
  std::optional<std::string> RefusedLate(const std::string& chat,
                                         const std::string& envelopeID) override {
    return inner_->RefusedLate(chat, envelopeID);
  }
  void NoteRefusedCK(const Event& ev) override { inner_->NoteRefusedCK(ev); }
  std::optional<std::string> UnwrapEventKey(const std::vector<protocol::RecipientKey>& keys,
                                            const std::string& blinding) override {
    return inner_->UnwrapEventKey(keys, blinding);
  }

 private:
  // The zero byte keeps pairs apart: without it, chat ab with did c and chat a with did bc would
  // both become abc.
  static std::string pairKey(const std::string& chat, const std::string& did) {
    std::string k = chat;
    k.push_back('\0');
    k += did;
    return k;
  }
  // Asks only when the key is not in the map yet, and returns copies. Empty and nullopt answers
  // are remembered too, so what was missing at the first question stays missing for this object's
  // life.
  template <class T, class F>
  static T remember(std::unordered_map<std::string, T>& m, const std::string& key, F ask) {
    if (auto it = m.find(key); it != m.end()) return it->second;
    return m.emplace(key, ask()).first->second;
  }

  std::shared_ptr<KeySource> inner_;
  // One map per question, so equal keys do not mix answers. hotPub_ and seats_ are keyed by
  // pairKey, the others by the chat alone.
  std::unordered_map<std::string, std::string> enc_, form_;
  std::unordered_map<std::string, std::vector<EpochKey>> metaEpochs_, contEpochs_;
  std::unordered_map<std::string, std::optional<std::string>> hotPub_;
  std::unordered_map<std::string, StrictInfo> strict_;
  std::unordered_map<std::string, ChannelAuthorInfo> chanAuthors_;
  std::unordered_map<std::string, SeatInfo> seats_;
};

}  // namespace

std::shared_ptr<KeySource> NewPassKeys(std::shared_ptr<KeySource> inner) {
  return std::make_shared<passKeys>(std::move(inner));
}

// Sets the seat's key while the pointer still has its concrete type, as seatAt belongs to
// passKeys. This happens before the object is handed out, so no HotPub question can come ahead of
// it.
std::shared_ptr<KeySource> NewPassKeysSeatedAt(std::shared_ptr<KeySource> inner,
                                               const std::string& chat, const std::string& did,
                                               const std::string& pub) {
  auto keys = std::make_shared<passKeys>(std::move(inner));
  keys->seatAt(chat, did, pub);
  return keys;
}

}  // namespace vox::engine
