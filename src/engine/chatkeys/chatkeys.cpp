/*
 * Takes epoch key material that other members send, decides whether it may be kept, and writes it
 * as chat-key records. Apply handles live "CK" events and RestoreChain handles sealed links to
 * older epochs. Both end in takeExported, which checks the version against the clock, then the
 * room under that version, then admitEpoch for unvouched material, and writes the row last. Keys
 * already stored are what open the next content epoch or an older link, so each row written can
 * make further material readable. Apply also leaves the chat's id in stored_, under a mutex, for
 * TakeEpochStored to collect.
 */
#include "engine/chatkeys/chatkeys.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "base/log.h"
#include "engine/chatkeys/exported_epoch.h"
#include "engine/chatkeys/withdrawn.h"
#include "crypto/crypto.h"
#include "protocol/envelope.h"

namespace vox::engine {

namespace {

// Passed as the sender for epochs that come from a link. takeExported puts the sender into log
// lines and errors out of the record, so this text is never stored.
constexpr const char* kChainFrom = "звено цепочки эпох";

// Unix milliseconds, the unit of epoch versions, so takeExported can compare the two directly.
int64_t systemNowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes *raw only on success. takeExported ignores the answer, so a key text that yields no
// 32-byte key leaves givenEpoch.raw empty, and materialOpensBlind then answers false for it.
bool usableKey(const std::string& jwk, std::string* raw) {
  auto k = crypto::ExtractAES256Key(jwk);
  if (!k.ok() || k->size() != 32) return false;
  *raw = std::move(k).value();
  return true;
}

}  // namespace

std::optional<int64_t> intFromMeta(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->IsNumberText()) {
    const std::string& s = v->number_text()->text;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
    // The whole text must be consumed: for "1.5e3" from_chars stops at the dot with 1, which would
    // be wrong, so the text goes on to the double path. A value too large for int64_t leaves here
    // the same way.
    if (ec == std::errc() && end == s.data() + s.size()) return n;
    // A decimal text with a fraction or exponent reads as its number.
  }
  if (!v->IsNumber()) return std::nullopt;
  // Tried before the double, which cannot hold every integer above 2^53.
  if (auto n = v->AsInt64()) return n;
  auto d = v->AsDouble();
  if (!d || std::isnan(*d)) return std::nullopt;
  double t = std::trunc(*d);
  // Casting a double outside the int64_t range is undefined, and 9.2e18 lies just under 2^63
  // (about 9.223e18). Infinities stop here too; NaN needs its own test above because it compares
  // false with both bounds.
  if (t < -9.2e18 || t > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(t);
}

Result<bool> epochHasRoomIn(storage::KeyStore& keys, const std::string& chat,
                            const blindTest& opensBlind, const givenEpoch& g) {
  auto recs = keys.ListChatKeys(chat, g.stream);
  if (!recs.ok()) return Errorf("эпохи потока: %w", recs.error());
  // Counts distinct fingerprints, not rows, so the same material stored twice under a version
  // takes one place.
  std::set<std::string> marks;
  for (const auto& r : *recs) {
    if (r.Version != g.version) continue;
    std::string mark = keyFingerprint(r.JWK);
    // Known material passes even when the version is full, so a repeated delivery is not reported
    // as refused.
    if (mark == g.mark) return true;
    marks.insert(std::move(mark));
  }
  // With seven materials held the eighth enters freely; with eight held the ninth needs the blind
  // test. Material admitted by that test is stored as well, so a version can end up with more than
  // eight.
  if (marks.size() < static_cast<size_t>(kMaterialLimit)) return true;
  return opensBlind ? opensBlind(chat, g) : false;
}

std::vector<std::string> blindEnvelopes(storage::Quarantine& q, const std::string& chat,
                                        const std::vector<std::string>& blindRows) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // A failed listing is treated as an empty one: the rows in blindRows are still returned and the
  // caller sees no error.
  if (auto entries = q.ListQuarantine(chat); entries.ok()) {
    for (const auto& e : *entries) {
      if (e.Reason != "epoch-key" || e.EnvelopeID.empty()) continue;
      if (seen.insert(e.EnvelopeID).second) out.push_back(e.EnvelopeID);
    }
  }
  for (const auto& id : blindRows) {
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

bool materialOpensBlind(storage::Quarantine& q, storage::EventLog& log, const std::string& chat,
                        const givenEpoch& g, const std::vector<std::string>& blindRows) {
  if (g.raw.size() != 32) return false;
  std::map<std::string, std::string> held;
  if (auto entries = q.ListQuarantine(chat); entries.ok()) {
    for (auto& e : *entries) held.emplace(e.EnvelopeID, std::move(e.JSON));
  }
  // Tries the material on one envelope after another and stops at the first it opens. An envelope
  // that cannot be found or parsed is skipped, so a damaged row cannot hide a later one that would
  // open.
  for (const auto& id : blindEnvelopes(q, chat, blindRows)) {
    std::string text;
    if (auto it = held.find(id); it != held.end()) {
      text = it->second;
    } else {
      // An id from blindRows need not have a quarantine entry; its text is then read from the log.
      auto raw = log.RawEnvelopeByID(chat, id);
      if (!raw.ok() || !raw->has_value()) continue;
      text = (*raw)->JSON;
    }
    auto env = protocol::UnmarshalEnvelope(text);
    if (!env.ok()) continue;
    const std::string& sealed = g.stream == "content" ? env->P : env->E;
    if (sealed.empty()) continue;
    // GCM authenticates what it decrypts, so success shows that this key sealed the envelope, not
    // merely that some bytes came out.
    if (crypto::DecryptAESGCM(sealed, g.raw).ok()) return true;
  }
  return false;
}

// Writes the log line and nothing else; takeExported does the refusing by returning false. It
// names the road "CK" for chain links too, and the sender field tells them apart.
void refuseFutureEpoch(const std::string& road, const std::string& chat, const std::string& from,
                       const givenEpoch& g) {
  log::Info("материал эпохи из будущего не взят: номер дальше суток вперёд от наших часов",
            {{"дорога", road},
             {"чат", chat},
             {"от", from},
             {"поток", g.stream},
             {"эпоха", g.version},
             {"допуск_мс", kFutureEpochToleranceMS}});
}

void refuseOverLimitCK(const std::string& chat, const std::string& from, const givenEpoch& g) {
  log::Info("материал эпохи из CK сверх предела не взят: ничего нечитаемого им не открылось",
            {{"чат", chat},
             {"от", from},
             {"поток", g.stream},
             {"эпоха", g.version},
             {"предел", kMaterialLimit}});
}

void refuseOverLimit(const std::string& chat, const std::string& from, const givenEpoch& g) {
  log::Info("вручение сверх предела материала эпохи не взято: ничего нечитаемого им не открылось",
            {{"чат", chat},
             {"от", from},
             {"поток", g.stream},
             {"эпоха", g.version},
             {"предел", kMaterialLimit}});
}

ChatKeys::ChatKeys(storage::Store* store, std::shared_ptr<ChatKeyIdentity> id,
                   std::function<int64_t()> nowMS)
    : store_(store), id_(std::move(id)), nowMS_(nowMS ? std::move(nowMS) : systemNowMS) {
  // The store serves as both quarantine and log here. No blindRows are passed, so this default
  // tries quarantined envelopes alone. The lambda keeps the raw store pointer, which must outlive
  // it.
  opensBlind_ = [store](const std::string& chat, const givenEpoch& g) {
    return materialOpensBlind(*store, *store, chat, g);
  };
}

std::optional<std::string> ChatKeys::UnwrapEventKey(
    const std::vector<protocol::RecipientKey>& keys, const std::string& blinding) {
  return unwrapForSelf(keys, *id_, blinding);
}

Result<bool> ChatKeys::epochHasRoom(const std::string& chat, const givenEpoch& g) {
  return epochHasRoomIn(*store_, chat, opensBlind_, g);
}

// Drops the yes or no of takeExported, so a refusal looks like success; a caller that must tell
// them apart needs takeExported itself. vouched stays at its default of true, so admitEpoch is not
// asked.
Error ChatKeys::saveExported(const std::string& chat, const std::string& from,
                             const std::string& exported) {
  return takeExported(chat, from, exported).error();
}

// Two kinds of failure: text that cannot be read, an unknown stream or a version of zero or less
// is an error, while well-formed material turned away by a limit gives false. Store failures are
// errors too.
Result<bool> ChatKeys::takeExported(const std::string& chat, const std::string& from,
                                    const std::string& exported, std::string* recordID,
                                    bool vouched) {
  auto f = readExportedEpoch(exported);
  if (!f.ok()) return Errorf("разбор ключа: %w", f.error());
  if (f->keyType != "meta" && f->keyType != "content") {
    return Errorf("неизвестный поток ключа: %q", f->keyType);
  }
  if (f->version <= 0) return Errorf("ключ без версии");
  givenEpoch g{f->keyType, f->version, keyFingerprint(f->keyText), ""};
  usableKey(f->keyText, &g.raw);
  const int64_t now = nowMS_();
  // The clock is read once, for this test and for CreatedAt. At now = 1,700,000,000,000 the
  // highest version taken is 1,700,086,400,000; one more is refused.
  if (g.version > now + kFutureEpochToleranceMS) {
    refuseFutureEpoch("CK", chat, from, g);
    return false;
  }
  VOX_ASSIGN_OR_RETURN(bool room, epochHasRoom(chat, g));
  if (!room) {
    refuseOverLimitCK(chat, from, g);
    return false;
  }
  storage::ChatKey rec;
  // The fingerprint is part of the identifier because one version may hold several materials.
  rec.ID = epochRecordID(chat, g.stream, g.version, g.mark);
  rec.ChatID = chat;
  rec.Type = g.stream;
  rec.JWK = f->keyText;
  rec.Version = g.version;
  rec.CreatedAt = storage::Time(std::chrono::milliseconds(now));
  if (!vouched) {
    VOX_ASSIGN_OR_RETURN(epochEntry entry, admitEpoch(*store_, rec));
    if (entry == epochEntry::full) {
      log::Warn("эпоха не взята: непроверенных эпох чата уже предел",
                {{"чат", chat}, {"от", from}, {"эпоха", g.version}, {"предел", kMaxUnprovenEpochs}});
      return false;
    }
  }
  VOX_RETURN_IF_ERROR(store_->SaveChatKey(rec));
  // Set after the row is written, so a caller's string stays as it was when the material is
  // refused.
  if (recordID != nullptr) *recordID = rec.ID;
  return true;
}

// PermanentReject is used where the event's own fields rule it out. A store failure or a seat not
// yet known comes back as a plain error, since a later try may succeed.
Error ChatKeys::Apply(const Event& ev) {
  auto nv = intFromMeta(ev.Meta.Find("nv"));
  if (!nv || *nv <= 0) return PermanentReject("chatkeys: CK без версии эпохи");
  // TS is in microseconds and nv in milliseconds. For TS = 1,700,000,000,000,000 the highest nv
  // accepted is 1,700,000,600,000. nv is already known to be positive, so the subtraction cannot
  // overflow.
  if (*nv - kCKVersionLead > ev.TS / 1000) {
    return PermanentReject("chatkeys: CK называет эпоху %d, дальше %d мс вперёд от своего времени",
                           *nv, kCKVersionLead);
  }
  // Signed with a key its sender gave up and taken only because it may
  // have been on its way before the rotation: what it brings opens what
  // was sealed under it, but the key's thief may have made it, so it
  // vouches for nothing, names no version and moves no epoch mark.
  const json::Value* givenUp = ev.Meta.Find(kSignedWithGivenUpKey);
  const bool vouches = givenUp == nullptr || givenUp->AsBool() != true;
  if (!vouches) {
    log::Info("CK подписан ключом, от которого человек отказался: его эпоха только читает",
              {{"чат", ev.ChatID}, {"от", ev.Sender}, {"событие", ev.ID}, {"эпоха", *nv}});
  }
  // Checked before anything is written, so a retry starts with no trace of this attempt.
  auto seat = store_->GetIntroduction(ev.ChatID, ev.Sender);
  if (!seat.ok()) return Errorf("chatkeys: read seat: %w", seat.error());
  if (!seat->has_value() || !(*seat)->IsActive) {
    return Errorf("chatkeys: место %s в %s ещё не известно (retry)", ev.Sender, ev.ChatID);
  }

  // The chat's epoch mark answers removals' debts and closes returns: only
  // an event that brought a meta epoch moves it, never an empty "CK". One
  // whose content was not wrapped for us left us out: a node without an
  // active seat expects that and still learns that a newer epoch exists; a
  // seated member would have been among its recipients.
  //
  // What a "CK" brought is noted by its id, so that it can be withdrawn if
  // the log refuses the "CK" later (withdrawn.h); one not opened here
  // names its version alone.
  if (ev.ContentBlind) {
    if (auto err = noteCKEpochs(*store_, ev.ID, {}, *nv); !err.ok()) {
      return Errorf("chatkeys: %w", err);
    }
    // The note above is made even for an unvouched "CK", so that it too can be withdrawn; proving
    // versions and moving the mark are for vouched ones.
    if (!vouches) return {};
    // What came for this version by another road is vouched for now.
    if (auto err = proveNamedEpochs(*store_, ev.ChatID, {}, *nv); !err.ok()) {
      return Errorf("chatkeys: %w", err);
    }
    auto own = store_->GetIntroduction(ev.ChatID, id_->DID());
    if (!own.ok()) return Errorf("chatkeys: read seat: %w", own.error());
    if (own->has_value() && (*own)->IsActive) return {};
    if (auto err = noteEpochAt(*store_, ev.ChatID, ev.TS); !err.ok()) {
      return Errorf("chatkeys: %w", err);
    }
    return {};
  }
  const json::Value* ke = ev.Content && ev.Content->IsObject() ? ev.Content->Find("ke") : nullptr;
  if (ke == nullptr || !ke->IsString() || ke->str().empty()) return {};
  // "ke" is a string that itself holds JSON, hence the second parse. Either of "nm" and "nc" may
  // be absent and then counts as empty, but one of another type rejects the event.
  auto parsed = json::Parse(ke->str());
  if (!parsed.ok()) return PermanentReject("chatkeys: контент CK не разобран: %v", parsed.error());
  const json::Value* nmv = parsed->IsObject() ? parsed->Find("nm") : nullptr;
  const json::Value* ncv = parsed->IsObject() ? parsed->Find("nc") : nullptr;
  if (!parsed->IsObject() || (nmv != nullptr && !nmv->IsString()) ||
      (ncv != nullptr && !ncv->IsString())) {
    return PermanentReject("chatkeys: контент CK не разобран: %v",
                           Errorf("ожидался объект {\"nm\", \"nc\"}"));
  }
  const std::string nm = nmv != nullptr ? nmv->str() : "";
  const std::string nc = ncv != nullptr ? ncv->str() : "";

  // The content epoch, opened before anything is taken: what the "CK"
  // brings is held to the lead its "nv" is held to, and one epoch too far
  // ahead refuses it whole. The next epoch made here must pass every
  // version known, and the holder of a key given up, whose "CK" is taken
  // while it may still be an honest late one, would have it made (and
  // dated) as far ahead as it chose.
  std::optional<std::string> ncPlain;
  size_t contentKeys = 0;
  if (!nc.empty()) {
    auto recs = store_->ListChatKeys(ev.ChatID, "content");
    if (!recs.ok()) return Errorf("chatkeys: read content keys: %w", recs.error());
    contentKeys = recs->size();
    // Nothing in "nc" is read to say which key sealed it, so each stored content key is tried; a
    // failed decryption just means a different key.
    for (const auto& r : *recs) {
      std::string raw;
      if (!usableKey(r.JWK, &raw)) continue;
      auto plain = crypto::DecryptAESGCM(nc, raw);
      if (!plain.ok()) continue;
      ncPlain = std::move(*plain);
      break;
    }
  }
  const int64_t latest = ev.TS / 1000 + kCKVersionLead;
  // The cast gives both list elements one pointer type. The second is null when no stored key
  // opened "nc".
  for (const std::string* brings : {&nm, static_cast<const std::string*>(ncPlain ? &*ncPlain : nullptr)}) {
    if (brings == nullptr || brings->empty()) continue;
    auto e = readExportedEpoch(*brings);
    // Text that does not parse passes here; takeExported reports it below.
    if (e.ok() && e->version > latest) {
      return PermanentReject("chatkeys: CK несёт эпоху %d, дальше %d мс вперёд от своего времени",
                             e->version, kCKVersionLead);
    }
  }

  // Slot 0 is the meta record and slot 1 the content record. A slot stays empty when its epoch was
  // absent or refused.
  std::vector<std::string> brought(2);
  if (!nm.empty()) {
    auto took = takeExported(ev.ChatID, ev.Sender, nm, &brought[0], vouches);
    if (!took.ok()) return Errorf("chatkeys: новый meta-ключ: %w", took.error());
    if (*took) {
      // Comes straight after the row is written, so an error from the calls below does not lose
      // the hint that blind rows may open now.
      noteEpochStored(ev.ChatID);
      if (auto err = noteCKEpochs(*store_, ev.ID, brought, 0); !err.ok()) {
        return Errorf("chatkeys: %w", err);
      }
    }
    // A refused meta epoch proves no version and moves no mark, yet the content epoch below is
    // still tried.
    if (*took && vouches) {
      if (auto err = proveNamedEpochs(*store_, ev.ChatID, brought, *nv); !err.ok()) {
        return Errorf("chatkeys: %w", err);
      }
      if (auto err = noteEpochAt(*store_, ev.ChatID, ev.TS); !err.ok()) {
        return Errorf("chatkeys: %w", err);
      }
    }
  }
  if (nc.empty()) return {};
  if (ncPlain) {
    // An error here leaves the meta epoch stored. When the event is applied again, that material's
    // fingerprint is already known and passes the room check.
    auto took = takeExported(ev.ChatID, ev.Sender, *ncPlain, &brought[1], vouches);
    if (!took.ok()) return Errorf("chatkeys: новый content-ключ: %w", took.error());
    if (*took) {
      noteEpochStored(ev.ChatID);
      if (auto err = noteCKEpochs(*store_, ev.ID, brought, 0); !err.ok()) {
        return Errorf("chatkeys: %w", err);
      }
    }
    if (*took && vouches) {
      if (auto err = proveNamedEpochs(*store_, ev.ChatID, brought, *nv); !err.ok()) {
        return Errorf("chatkeys: %w", err);
      }
    }
    return {};
  }
  // A node with no content keys at all could not have opened "nc", so that case passes without a
  // warning.
  if (contentKeys > 0) {
    log::Warn("ключ груза новой эпохи не снялся ни одним известным ключом груза",
              {{"chat", ev.ChatID},
               {"epoch", *nv},
               {"known", static_cast<int64_t>(contentKeys)},
               {"event", ev.ID}});
  }
  return {};
}

void ChatKeys::noteEpochStored(const std::string& chat) {
  std::lock_guard lk(storedMu_);
  // Tested before the insert, so the set holds 1024 chats at most; the next note after that leaves
  // just its own chat.
  if (stored_.size() >= kMaxEpochStoredNoted) stored_.clear();
  stored_.insert(chat);
}

bool ChatKeys::TakeEpochStored(const std::string& chat) {
  std::lock_guard lk(storedMu_);
  // Test and clear happen under one lock, so two callers cannot both take the same note.
  return stored_.erase(chat) > 0;
}

// An empty optional means no key held now opens the link; RestoreChain may ask again once it has
// stored more. Errors are kept for a failed key listing.
Result<std::optional<ChatKeys::opened>> ChatKeys::openLink(const std::string& chat,
                                                           const ChainLink& link) {
  auto recs = store_->ListChatKeys(chat, link.Stream);
  if (!recs.ok()) return Errorf("chatkeys: list keys: %w", recs.error());
  for (const auto& r : *recs) {
    std::string raw;
    if (!usableKey(r.JWK, &raw)) continue;
    auto plain = crypto::DecryptAESGCM(link.Sealed, raw);
    if (!plain.ok()) continue;
    auto f = readExportedEpoch(*plain);
    if (!f.ok()) continue;
    return std::optional<opened>(opened{std::move(plain).value(), f->version});
  }
  return std::optional<opened>();
}

Result<int> ChatKeys::RestoreChain(const std::string& chat, const std::vector<ChainLink>& links) {
  std::vector<ChainLink> left = links;
  int restored = 0;
  bool progress = true;
  // Each pass that goes on has removed at least one link, so the loop ends when all are opened or
  // a whole pass opens none.
  while (progress && !left.empty()) {
    progress = false;
    // Walking from the end suits links listed oldest first. Holding epoch 4 with links to 1, 2 and
    // 3, each sealed under the next epoch, one pass opens 3, then 2, then 1. In the reverse order
    // each pass opens one, so it takes three.
    for (size_t i = left.size(); i-- > 0;) {
      auto got = openLink(chat, left[i]);
      if (!got.ok()) return got.error();
      if (!got->has_value()) continue;
      // Copied before the erase below, which removes the link they belong to.
      const std::string stream = left[i].Stream;
      const std::string carrier = left[i].EnvelopeID;
      // Erasing shifts just the links above i, which this pass has already visited, so the
      // downward index stays right.
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
      progress = true;
      auto recs = store_->ListChatKeys(chat, stream);
      if (!recs.ok()) return Errorf("chatkeys: list keys: %w", recs.error());
      bool has = false;
      // Compares versions, not fingerprints: a link never adds a second material to a version the
      // stream already holds.
      for (const auto& r : *recs) has = has || r.Version == (*got)->version;
      if (has) continue;
      std::string id;
      // The carrier may be a "CK" the log refuses: what its links bring is
      // vouched for only as any other road's.
      auto took = takeExported(chat, kChainFrom, (*got)->exported, &id, false);
      if (!took.ok()) return took.error();
      // Brought by the "CK" that carried the link: withdrawn with it.
      if (*took) VOX_RETURN_IF_ERROR(noteCKEpochs(*store_, carrier, {id}, 0));
      ++restored;
    }
  }
  return restored;
}

}  // namespace vox::engine
