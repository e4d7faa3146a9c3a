#include "engine/profile/hot_rotation.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/create.h"
#include "engine/core/node.h"
#include "engine/membership/membership.h"
#include "engine/pipeline/services.h"
#include "engine/participation/erased.h"
#include "engine/profile/own_seat.h"
#include "knock/knock.h"
#include "sync/participation.h"

namespace vox::engine {

namespace {

constexpr std::string_view kHotKeys = "hotkeys";

int64_t createdMS(const identity::Identity& id) { return id.CreatedAt.UnixMilli(); }

// Reasons in square brackets, separated by blanks.
std::string reasonList(const std::vector<HotKeyRefusal>& refused) {
  std::string out = "[";
  for (size_t i = 0; i < refused.size(); ++i) {
    if (i > 0) out += " ";
    out += refused[i].Reason;
  }
  return out + "]";
}

}  // namespace

bool OwnKUnapplied(Node& n, const std::string& chat) {
  auto rows = n.store()->ListUndelivered(chat, {"K"});
  if (!rows.ok()) return true;
  return std::any_of(rows->begin(), rows->end(),
                     [](const storage::RawEnvelope& r) { return r.Origin == "sent"; });
}

std::string HotKeyRecordKey(const std::string& pub) {
  return "hk:" + HexEncode(crypto::SHA256(pub).substr(0, 8));
}

hotKeys::hotKeys(Node& n, std::function<int64_t()> nowMS)
    : n_(n), nowMS_(nowMS ? std::move(nowMS) : NowUnixMilli) {}

void hotKeys::SetIdentitySink(identitySink sink) {
  {
    std::lock_guard hot(hotMu_);
    std::lock_guard lk(sinkMu_);
    sink_ = std::move(sink);
  }
  // A pass that ran before the sink was set (an event swept in while the
  // node started) changed the identity unwritten: the sink gets it now.
  if (unwritten_.exchange(false)) {
    if (Error err = persistIdentity(); !err.ok()) {
      log::Error("ключи учётки: личность, изменённая до приёмника, не записана", {{"err", err}});
    }
  }
  scheduleHotKeyFollow();
}

Error hotKeys::persistIdentity() {
  identitySink sink;
  {
    std::lock_guard lk(sinkMu_);
    sink = sink_;
  }
  if (!sink) {
    unwritten_.store(true);
    // A node without a sink keeps its identity in memory only: said once,
    // since every rotation and follow pass would say it again.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      log::Warn("ключи учётки: личность не записывается — приёмник личности не задан");
    }
    return {};
  }
  return sink(n_.IdentitySnapshot());
}

void hotKeys::dropHotKey(const std::string& pub) {
  n_.updateIdentity([&](identity::Identity& id) { id.DropHotKey(pub); });
}

void hotKeys::switchTo(const std::string& pub) {
  n_.updateIdentity([&](identity::Identity& id) {
    if (id.HotKey.PublicSPKIB64 != pub) id.SwitchHotKey(pub);
  });
}

Error hotKeys::publishHotKeyRecord(const std::string& storage, const std::string& priv,
                                   const std::string& pub, int64_t atMS,
                                   const identity::Identity& id) {
  auto wrapped = knock::SealToPublicKey(priv, id.ColdKey.PublicSPKIB64);
  if (!wrapped.ok()) return Errorf("заворот на cold: %w", wrapped.error());
  json::Value pointer = json::Value::MakeObject();
  pointer.Set("y", "account");
  pointer.Set("i", id.DID);
  json::Value fields = json::Value::MakeObject();
  fields.Set("pk", pub);
  fields.Set("wk", *wrapped);
  fields.Set("at", atMS);
  auto r = n_.ports().collections->WriteState(storage, id.DID, std::string(kHotKeys),
                                              HotKeyRecordKey(pub), pointer, fields);
  return r.ok() ? Error{} : r.error();
}

Error hotKeys::publishKeyRotation(const std::string& oldPub, const std::string& newPub,
                                  const std::string& sig, const identity::Identity& id,
                                  HotKeyRotation& out) {
  auto chats = n_.store()->ListChats();
  if (!chats.ok()) return Errorf("ротация: список чатов: %w", chats.error());
  for (const auto& c : *chats) {
    auto seat = n_.store()->GetIntroduction(c.ID, id.DID);
    if (!seat.ok() || !seat->has_value()) continue;
    // A seat the person left stays theirs, and the key it names would
    // take it back (a creator's "J" needs no link): the rotation reaches
    // it too, and moves only its key. Its outcome does not decide the
    // rotation.
    const bool former = !(*seat)->IsActive;
    if (former && (storage::IsZero((*seat)->LeftAt) || (*seat)->HotPub.empty())) continue;
    const std::optional<std::string> meta = n_.keys().MetaKey(c.ID);
    if (former && !meta && n_.ChatMode(c.ID) != "none") {
      log::Warn("ротация: в покинутый чат K не отправить — ключа чата нет", {{"chat", c.ID}});
      out.Unreached.push_back(c.ID);
      continue;
    }
    json::Value f = json::Value::MakeObject();
    f.Set("T", "K");
    f.Set("S", id.DID);
    f.Set("opk", oldPub);
    f.Set("npk", newPub);
    f.Set("cpk", id.ColdKey.PublicSPKIB64);
    f.Set("rs", sig);
    Error err = buildAndIngest(n_, c.ID, std::move(f), "key rotation", meta,
                               n_.keys().ContentKey(c.ID));
    if (former && !err.ok() && IsPermanentReject(err)) {
      log::Warn("ротация: покинутый чат не принял K", {{"chat", c.ID}, {"err", err}});
    } else if (!err.ok() && IsPermanentReject(err)) {
      out.Refused.push_back(HotKeyRefusal{c.ID, err.text()});
    } else {
      out.Published.push_back(c.ID);
    }
  }
  return {};
}

void hotKeys::rollBack(const std::string& newPub) {
  {
    std::lock_guard lk(abandonedMu_);
    abandoned_.insert(newPub);
  }
  dropHotKey(newPub);
  if (Error err = persistIdentity(); !err.ok()) {
    log::Error("ротация: откат ключа не записан", {{"err", err}});
  }
}

Error hotKeys::RotateHotKey(HotKeyRotation& out) {
  out = {};
  std::lock_guard hot(hotMu_);
  const std::string storage = n_.storageChat();
  if (storage.empty()) {
    return Errorf("ротация: хранилище учётки не известно — ключ своим устройствам не передать");
  }
  const identity::Identity id = n_.IdentitySnapshot();
  if (id.ColdKey.PrivatePKCS8B64.empty() || id.ColdKey.PublicSPKIB64.empty()) {
    return Errorf("ротация: у личности нет cold-ключа — доказать новый ключ нечем");
  }
  auto pair = crypto::GenerateP256KeyPair();
  if (!pair.ok()) return Errorf("ротация: новый ключ: %w", pair.error());
  const std::string& newPub = pair->pub;
  const std::string oldPub = id.HotKey.PublicSPKIB64;
  Error adopted;
  n_.updateIdentity([&](identity::Identity& cur) {
    auto r = cur.AdoptHotKey(pair->priv, newPub);
    if (!r.ok()) adopted = r.error();
  });
  if (!adopted.ok()) return adopted;
  if (Error err = persistIdentity(); !err.ok()) {
    dropHotKey(newPub);
    return Errorf("ротация: личность не записана: %w", err);
  }
  if (Error err = publishHotKeyRecord(storage, id.HotKey.PrivatePKCS8B64, oldPub, createdMS(id), id);
      !err.ok()) {
    log::Warn("ротация: прежний ключ в историю учётки не лёг", {{"err", err}});
  }
  if (Error err = publishHotKeyRecord(storage, pair->priv, newPub, nowMS_(), id); !err.ok()) {
    rollBack(newPub);
    return Errorf("ротация не начата: новый ключ не записан в коллекцию hotkeys: %w", err);
  }
  n_.ports().collections->FlushCollectionWrites();
  auto sig = crypto::SignP256(id.ColdKey.PrivatePKCS8B64, identity::DidOwnershipPayload(id.DID, newPub));
  if (!sig.ok()) {
    rollBack(newPub);
    return Errorf("ротация: доказательство владения: %w", sig.error());
  }
  if (Error err = publishKeyRotation(oldPub, newPub, *sig, id, out); !err.ok()) {
    rollBack(newPub);
    return err;
  }
  if (out.Published.empty() && !out.Refused.empty()) {
    rollBack(newPub);
    return Errorf("ротация: K не принят ни в одном чате: %s", reasonList(out.Refused));
  }
  switchTo(newPub);
  if (Error err = persistIdentity(); !err.ok()) {
    log::Error("ротация: личность после переключения не записана", {{"err", err}});
  }
  // Every chat the device joins from now on must refuse the old key too,
  // also when no chat of the device held a seat to send "K" into.
  if (Error err = noteGivenUpHotPub(*n_.store(), id.DID, oldPub, nowMS_() * 1000, nowMS_() * 1000, newPub);
      !err.ok()) {
    log::Error("ротация: прежний ключ не отмечен как отданный", {{"err", err}});
  }
  const identity::Identity after = n_.IdentitySnapshot();
  if (Error err = publishHotKeyRecord(storage, id.HotKey.PrivatePKCS8B64, oldPub, createdMS(after), after);
      !err.ok()) {
    log::Warn("ротация: прежний ключ новым ключом не переиздан", {{"err", err}});
  }
  if (Error err = publishHotKeyRecord(storage, pair->priv, newPub, nowMS_(), after); !err.ok()) {
    log::Error(
        "ротация: новый ключ новым ключом не переиздан — устройство, получившее K раньше записи, "
        "останется без ключа",
        {{"err", err}});
  }
  n_.ports().collections->FlushCollectionWrites();
  // The device keeps no keys of a chat it erased: the person is told where
  // the old key was not given up.
  for (auto& c : ErasedChatsNotHeld(n_)) out.Unreached.push_back(std::move(c));
  if (!out.Unreached.empty()) {
    std::string chats;
    for (const auto& c : out.Unreached) chats += (chats.empty() ? "" : " ") + c;
    log::Warn("ротация: в стёртые чаты K не уйдёт — там прежний ключ может занять бывшее место",
              {{"count", static_cast<int64_t>(out.Unreached.size())}, {"chats", chats}});
  }
  // A "J" signed with the old key and dated before the give-up stands, so
  // one a thief slipped in just before may still name the seat: the own
  // "J" under the new key states the profile anew everywhere.
  RestateOwnSeatAfterRotation(n_);
  n_.notify();
  return {};
}

// ---- Following another device

void hotKeys::scheduleHotKeyFollow() {
  if (n_.context().Done()) return;
  bool expected = false;
  if (!hotQueued_.compare_exchange_strong(expected, true)) return;
  if (!n_.goTask([this] { followPass(); })) hotQueued_.store(false);
}

void hotKeys::followPass() {
  std::lock_guard hot(hotMu_);
  hotQueued_.store(false);
  if (n_.context().Done()) return;
  adoptHotKeys();
  followSeatHotKey();
  finishCutRotations();
  restateWhereRotationFinished();
}

int hotKeys::applyOwnLoggedRotations() {
  auto chats = n_.store()->ListChats();
  if (!chats.ok()) {
    log::Warn("ротация: свои K из журнала — список чатов", {{"err", chats.error()}});
    return 0;
  }
  int swept = 0;
  for (const auto& c : *chats) {
    if (!OwnKUnapplied(n_, c.ID)) continue;
    if (auto r = n_.Sweep(c.ID); !r.ok()) {
      log::Warn("ротация: свой K из журнала не применён", {{"chat", c.ID}, {"err", r.error()}});
      continue;
    }
    ++swept;
  }
  if (swept > 0) {
    log::Info("ротация: свои K из журнала применены до подписей запуска",
              {{"чатов", static_cast<int64_t>(swept)}});
    followPass();
  }
  return swept;
}

std::pair<int, int> hotKeys::adoptHotKeys() {
  const std::string storage = n_.storageChat();
  if (storage.empty()) return {0, 0};
  const identity::Identity id = n_.IdentitySnapshot();
  auto values = n_.ports().collections->CollectionValues(storage, id.DID, std::string(kHotKeys));
  if (!values.ok()) {
    log::Error("ключи учётки: чтение коллекции", {{"err", values.error()}});
    return {0, 0};
  }
  int adopted = 0;
  int failed = 0;
  for (const auto& v : *values) {
    if (v.State.empty()) continue;
    auto state = json::Parse(v.State);
    if (!state.ok() || !state->IsObject()) continue;
    const std::string pk(state->GetString("pk"));
    const std::string wk(state->GetString("wk"));
    if (pk.empty() || wk.empty() || n_.knowsHotKey(pk)) continue;
    {
      std::lock_guard lk(abandonedMu_);
      if (abandoned_.contains(pk)) continue;
    }
    auto priv = knock::OpenWithPrivateKey(wk, id.ColdKey.PrivatePKCS8B64);
    if (!priv.ok()) {
      log::Warn("ключи учётки: ключ из коллекции не разворачивается своим cold", {{"err", priv.error()}});
      ++failed;
      continue;
    }
    Result<bool> added = false;
    n_.updateIdentity([&](identity::Identity& cur) { added = cur.AdoptHotKey(*priv, pk); });
    if (!added.ok()) {
      log::Warn("ключи учётки: развёрнутый ключ не сходится со своим открытым — отвергнут",
                {{"err", added.error()}});
      ++failed;
      continue;
    }
    if (*added) ++adopted;
  }
  if (adopted > 0) {
    if (Error err = persistIdentity(); !err.ok()) {
      log::Error("ключи учётки: личность не записана", {{"err", err}});
    }
  }
  return {adopted, failed};
}

std::string hotKeys::latestSeatKey(const std::string& did) {
  auto chats = n_.store()->ListChats();
  if (!chats.ok()) return "";
  // A key some seat gave up was replaced by a rotation: a seat elsewhere
  // that still names it (its "K" never reached that chat, or a holder of
  // the old key renewed it there) must not lead the device back to it.
  std::set<std::string> givenUp;
  for (auto& k : givenUpHotPubs(*n_.store(), did)) givenUp.insert(std::move(k.Pub));
  for (const auto& c : *chats) {
    for (auto& k : previousHotPubs(*n_.store(), c.ID, did)) givenUp.insert(std::move(k));
  }
  std::string best;
  int64_t bestAt = 0;
  for (const auto& c : *chats) {
    auto seat = n_.store()->GetIntroduction(c.ID, did);
    if (!seat.ok() || !seat->has_value() || (*seat)->HotPub.empty()) continue;
    if (givenUp.contains((*seat)->HotPub)) continue;
    auto ks = KeyStampOf(*n_.store(), c.ID, did);
    if (!ks.ok()) continue;
    const int64_t at = ks->Found ? ks->At : 0;
    if (best.empty() || at > bestAt) {
      best = (*seat)->HotPub;
      bestAt = at;
    }
  }
  return best;
}

std::string hotKeys::followSeatHotKey() {
  const std::string key = latestSeatKey(n_.DID());
  if (key.empty()) return "no-seat";
  if (key == n_.hotKey().second) return "current";
  if (!n_.knowsHotKey(key)) return "pending";
  switchTo(key);
  if (Error err = persistIdentity(); !err.ok()) {
    log::Error("ключи учётки: личность после перехода не записана", {{"err", err}});
  }
  log::Info("ключи учётки: текущий hot-ключ сведён к ключу места");
  // A seat a holder of the key given up stated before this device learnt
  // of the rotation is stated anew, now that the device signs with the key
  // the seats take.
  RestateOwnSeatsStatedByGivenUpKey(n_);
  n_.notify();
  return "switched";
}

// ---- Finishing a rotation cut off between its chats

bool hotKeys::gaveUpHere(const std::string& did, const std::vector<std::string>& chats,
                         int64_t givenUpAt, int64_t firstAt) {
  for (const auto& c : chats) {
    auto rows = n_.store()->ListRawEnvelopesOfTypes(c, {"K"});
    if (!rows.ok()) continue;
    for (const auto& r : *rows) {
      if (r.Origin == "sent" && r.Sender == did && (r.TS == givenUpAt || r.TS == firstAt)) {
        return true;
      }
    }
  }
  return false;
}

// The seats and the identity say what a cut rotation still owes: a seat
// naming a key given up by a rotation, whose successor the device holds.
// They cannot say whose rotation it was: while another device's "K"s are
// on their way, a seat still names the key that device gave up, and a
// second "K" from here would race the device's own and leave members with
// different times for the give-up. The log can: the rotation's first "K"
// is dated by the give-up time, and only the device that sent it holds it
// as sent.
int hotKeys::finishCutRotations() {
  const identity::Identity id = n_.IdentitySnapshot();
  if (id.ColdKey.PrivatePKCS8B64.empty() || id.ColdKey.PublicSPKIB64.empty()) return 0;
  auto listed = n_.store()->ListChats();
  if (!listed.ok()) {
    log::Warn("ротация: дослать K — список чатов", {{"err", listed.error()}});
    return 0;
  }
  std::vector<std::string> chats;
  chats.reserve(listed->size());
  for (const auto& c : *listed) chats.push_back(c.ID);
  auto pairOf = [&](const std::string& pub) -> const identity::KeyPair* {
    if (id.HotKey.PublicSPKIB64 == pub) return &id.HotKey;
    for (const auto& k : id.HotHistory) {
      if (k.PublicSPKIB64 == pub) return &k;
    }
    return nullptr;
  };
  auto warnOnce = [&](const std::string& chat, const std::string& key, const char* text,
                      const Error& err) {
    if (!finishWarned_.insert({chat, key}).second) return;
    if (err.ok()) {
      log::Warn(text, {{"chat", chat}});
    } else {
      log::Warn(text, {{"chat", chat}, {"err", err}});
    }
  };
  std::map<std::string, bool> here;  // given-up key → its rotation was sent from here
  int sent = 0;
  std::vector<std::string> reached;
  for (const auto& chat : chats) {
    auto seat = n_.store()->GetIntroduction(chat, id.DID);
    if (!seat.ok() || !seat->has_value()) continue;
    const storage::Introduction& s = **seat;
    if (s.HotPub.empty() || s.HotPub == id.HotKey.PublicSPKIB64) continue;
    const bool former = !s.IsActive;
    if (former && storage::IsZero(s.LeftAt)) continue;
    // A key the device does not hold is another device's: it waits.
    const identity::KeyPair* signer = pairOf(s.HotPub);
    if (signer == nullptr) continue;
    std::optional<givenUpHotPub> rec = givenUpRecord(*n_.store(), id.DID, s.HotPub);
    if (!rec || rec->Next.empty() || rec->Next == s.HotPub || pairOf(rec->Next) == nullptr) continue;
    if (finished_.contains({chat, s.HotPub})) continue;
    auto [known, fresh] = here.try_emplace(s.HotPub, false);
    if (fresh) known->second = gaveUpHere(id.DID, chats, rec->At, givenUpFirstAt(*rec));
    if (!known->second) continue;
    const std::optional<std::string> meta = n_.keys().MetaKey(chat);
    if (former && !meta && n_.ChatMode(chat) != "none") {
      warnOnce(chat, s.HotPub, "ротация: в покинутый чат K не дослать — ключа чата нет", {});
      continue;
    }
    // Members take a "K" from a key given up elsewhere only to the key
    // that rotation moved to: the successor it names, not whatever is
    // current now (a later rotation from there goes out at the next pass).
    auto sig = crypto::SignP256(id.ColdKey.PrivatePKCS8B64,
                                identity::DidOwnershipPayload(id.DID, rec->Next));
    if (!sig.ok()) {
      warnOnce(chat, s.HotPub, "ротация: дослать K — доказательство владения", sig.error());
      continue;
    }
    json::Value f = json::Value::MakeObject();
    f.Set("T", "K");
    f.Set("S", id.DID);
    f.Set("opk", s.HotPub);
    f.Set("npk", rec->Next);
    f.Set("cpk", id.ColdKey.PublicSPKIB64);
    f.Set("rs", *sig);
    Error err = buildAndIngestSignedBy(n_, chat, std::move(f), "key rotation", meta,
                                       n_.keys().ContentKey(chat),
                                       {signer->PrivatePKCS8B64, signer->PublicSPKIB64});
    if (!err.ok()) {
      warnOnce(chat, s.HotPub, "ротация: K, не дошедший до чата, не дослан", err);
      // Refused here, it would be refused again, and each refusal ends a
      // membership step that queues the next pass.
      if (IsPermanentReject(err)) finished_.insert({chat, s.HotPub});
      continue;
    }
    finished_.insert({chat, s.HotPub});
    ++sent;
    reached.push_back(chat);
    log::Info("ротация: K, не дошедший до чата, дослан", {{"chat", chat}});
  }
  if (sent > 0) {
    // What the cut rotation would have done after its chats: its own "J"
    // where its "K" went only now (a "J" of the key given up, dated before
    // the give-up, may have named the seat there meanwhile on a member
    // that had seen no "K" of the person yet, while this node refused it),
    // and a seat a holder of the key given up stated in between elsewhere
    // is stated anew.
    RestateOwnSeatWhereRotationFinished(n_, reached);
    RestateOwnSeatsStatedByGivenUpKey(n_);
    n_.notify();
  }
  return sent;
}

// The seat says what the cut rotation still owes: it took the key the
// node signs with and its last "J" was signed by a key given up. The log
// says whose rotation gave it up, as for a missing "K": only the device
// that sent the "K" restates (another device's rotation states its own
// seat, and this device answers only a state that differs from its
// profile).
int hotKeys::restateWhereRotationFinished() {
  const identity::Identity id = n_.IdentitySnapshot();
  const std::string& current = id.HotKey.PublicSPKIB64;
  auto listed = n_.store()->ListChats();
  if (!listed.ok()) {
    log::Warn("ротация: своё место — список чатов", {{"err", listed.error()}});
    return 0;
  }
  std::vector<std::string> chats;
  chats.reserve(listed->size());
  for (const auto& c : *listed) chats.push_back(c.ID);
  std::map<std::string, bool> here;  // key stated by → given up by a rotation sent from here
  std::vector<std::string> owed;
  for (const auto& chat : chats) {
    if (n_.Participation(chat) != sync::kMember) continue;
    auto seat = n_.store()->GetIntroduction(chat, id.DID);
    if (!seat.ok() || !seat->has_value() || !(*seat)->IsActive || (*seat)->HotPub != current) {
      continue;
    }
    const std::string by = ownSeatStatedBy(n_, chat);
    if (by.empty() || by == current || restatedOwed_.contains({chat, by})) continue;
    auto [known, fresh] = here.try_emplace(by, false);
    if (fresh) {
      std::optional<givenUpHotPub> rec = givenUpRecord(*n_.store(), id.DID, by);
      known->second = rec && gaveUpHere(id.DID, chats, rec->At, givenUpFirstAt(*rec));
    }
    if (!known->second) continue;
    restatedOwed_.insert({chat, by});
    owed.push_back(chat);
  }
  if (owed.empty()) return 0;
  const int restated = RestateOwnSeatWhereRotationFinished(n_, owed);
  if (restated > 0) {
    log::Info("ротация: своё место, не переобъявленное до обрыва, объявлено заново",
              {{"чатов", static_cast<int64_t>(restated)}});
  }
  return restated;
}

}  // namespace vox::engine
