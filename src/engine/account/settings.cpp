// Account settings ("settings"), the account's relay pools ("pools") handed
// to one listener, and the merge of an older storage chat into the current
// one.
#include <array>
#include <unordered_map>

#include "base/log.h"
#include "base/utf8.h"
#include "engine/account/account_state.h"
#include "engine/core/node.h"

namespace vox::engine {

namespace {

// Gives "" for a missing state, a non-object, an absent field or a value that is not a string,
// which lets poolRecordArrived read the fields of a tombstone too.
std::string stringOf(const std::optional<json::Value>& state, std::string_view name) {
  if (!state || !state->IsObject()) return "";
  const json::Value* v = state->Find(name);
  return v != nullptr && v->IsString() ? v->str() : std::string();
}

}  // namespace

// ---- Settings

Result<std::optional<json::Value>> accountState::settingValue(const std::string& name,
                                                              bool* foreign) {
  const std::string storage = n_.storageChat();
  // With no storage chat known or no name given, the setting reads as unset, not as an error.
  if (storage.empty() || name.empty()) return std::optional<json::Value>();
  VOX_ASSIGN_OR_RETURN(auto row, ownValue(storage, "settings", "set:" + name, foreign));
  if (!row || !row->State || !row->State->IsObject()) return std::optional<json::Value>();
  // The value sits in the field "v" of the record's state, so {"v":true} yields true. A state
  // without "v" reads as unset.
  const json::Value* v = row->State->Find("v");
  if (v == nullptr) return std::optional<json::Value>();
  return std::optional<json::Value>(*v);
}

// The bool tells an unset setting from one stored as an empty string: {"", true} is a stored empty
// value, {"", false} is none. A read error is logged and then looks like unset.
std::pair<std::string, bool> accountState::AccountSettingString(const std::string& name) {
  auto v = settingValue(name, nullptr);
  if (!v.ok()) {
    log::Warn("настройки учётки: значение не прочитано", {{"setting", name}, {"err", v.error()}});
    return {"", false};
  }
  if (!*v || !(*v)->IsString()) return {"", false};
  return {(*v)->str(), true};
}

// Folds errors into {false, false}. A caller that must tell "could not be read" from "not set" has
// to use accountSettingBool.
std::pair<bool, bool> accountState::AccountSettingBool(const std::string& name) {
  auto v = accountSettingBool(name);
  if (!v.ok() || !v->has_value()) return {false, false};
  return {**v, true};
}

// Has three outcomes: an error when the value cannot be read or was written by another member, an
// empty optional when it is unset, and otherwise the stored bool.
Result<std::optional<bool>> accountState::accountSettingBool(const std::string& name) {
  bool foreign = false;
  auto v = settingValue(name, &foreign);
  if (!v.ok()) {
    log::Warn("настройки учётки: признак не прочитан", {{"setting", name}, {"err", v.error()}});
    return v.error();
  }
  // A value another member wrote cannot be the account's answer; a reader
  // that fails closed must not take it as unset either.
  if (foreign) return Errorf("настройки учётки: признак %s записан не своим устройством", name);
  // A value of another type, such as the text "true", counts as unset and is not converted.
  if (!*v || !(*v)->IsBool()) return std::optional<bool>();
  return std::optional<bool>(*(*v)->AsBool());
}

// ---- Pool records

void accountState::OnPoolRecord(std::function<void(const PoolRecord&)> listener) {
  // There is one slot, so a new listener replaces the earlier one. The lock pairs with the copy
  // made in poolRecordArrived.
  std::lock_guard lk(poolMu_);
  poolListener_ = std::move(listener);
}

void accountState::poolRecordArrived(const std::string& chat, const std::string& owner,
                                     const std::string& name, const std::string& key,
                                     const std::optional<json::Value>& state, bool tombstone) {
  // Together with the storage check below, this lets through only the account's own "pools"
  // records in its current storage chat.
  if (name != "pools" || owner != n_.DID()) return;
  const std::string storage = n_.storageChat();
  if (storage.empty() || chat != storage) return;
  // The record's own "sl" wins, and the record key stands in when it is blank. A record without
  // state therefore still names its pool, which the listener needs in order to act on a tombstone.
  std::string slug(TrimSpace(stringOf(state, "sl")));
  if (slug.empty()) slug = std::string(TrimSpace(key));
  if (slug.empty()) {
    log::Warn("пулы учётки: запись без слага — поднимать нечего", {{"key", key}});
    return;
  }
  std::function<void(const PoolRecord&)> listener;
  {
    // The listener is copied under the lock and called after it is released, so it may itself call
    // OnPoolRecord without deadlocking. The price is that a listener just replaced can still
    // receive one last record.
    std::lock_guard lk(poolMu_);
    listener = poolListener_;
  }
  if (!listener) return;
  listener(PoolRecord{slug, stringOf(state, "url"), stringOf(state, "nm"), stringOf(state, "pk"),
                      stringOf(state, "vpub"), stringOf(state, "vpriv"), tombstone});
}

// ---- Storage merge

namespace {

struct mergeRef {
  std::string name;
  std::string key;
  bool operator==(const mergeRef&) const = default;
};
// unordered_map has no hash for this struct. Multiplying the name's hash by 31 keeps swapped pairs
// such as ("a","b") and ("b","a") from colliding by construction; equality still compares both
// strings.
struct mergeRefHash {
  size_t operator()(const mergeRef& r) const {
    return std::hash<std::string>{}(r.name) * 31 + std::hash<std::string>{}(r.key);
  }
};
using newestMap = std::unordered_map<mergeRef, int64_t, mergeRefHash>;

}  // namespace

// First finds the newest own stamp of each (name, key) pair in both chats, then rewrites into the
// target those pairs where the source is ahead. The source chat itself is not written to.
std::pair<StorageMergeCounts, Error> accountState::MergeStorage(const std::string& source,
                                                                const std::string& target) {
  StorageMergeCounts counts;
  if (source.empty() || target.empty() || source == target) return {counts, {}};
  const std::string& did = n_.DID();
  std::array<newestMap, 2> newest;
  const std::array<const std::string*, 2> chats{&source, &target};
  for (size_t i = 0; i < 2; ++i) {
    auto records = n_.store()->ChatCollectionRecords(*chats[i]);
    if (!records.ok()) {
      return {StorageMergeCounts{},
              Errorf("перенос хранилища: записи %s: %w", *chats[i], records.error())};
    }
    for (const auto& r : *records) {
      // Own records only, written by the own DID, and not waiting.
      if (r.Owner != did || r.Author != did || r.Chunk == -1) continue;
      // Keeps the highest stamp whatever order the records come in: 5, 9, 7 leaves 9.
      auto [it, fresh] = newest[i].try_emplace(mergeRef{r.Name, r.Key}, r.TS);
      if (!fresh && r.TS > it->second) it->second = r.TS;
    }
  }
  for (const auto& [ref, s] : newest[0]) {
    int64_t t = 0;
    if (auto it = newest[1].find(ref); it != newest[1].end()) t = it->second;
    // A key the target lacks has t = 0, so any positive source stamp wins. On a tie the target's
    // value stays: 9 against 9 is counted in OwnNewer and not copied.
    if (t >= s) {
      ++counts.OwnNewer;
      continue;
    }
    auto b = readableBody(source, ref.name, ref.key, s);
    // Keys handled earlier in the loop may already be written, so the counts so far go back with
    // the error. A failed listing above returns zero counts, as nothing has been written by then.
    if (!b.ok()) return {counts, b.error()};
    if (!b->has_value()) {
      log::Info("перенос хранилища: ключ без читаемого тела оставлен на месте",
                {{"chat", source}, {"collection", ref.name}, {"key", ref.key}});
      ++counts.NoBody;
      continue;
    }
    json::Value pointer;
    if ((*b)->Pointer) pointer = collections::PointerJSON(*(*b)->Pointer);
    // An absent pointer or state is passed on as JSON null, so a key that was withdrawn in the
    // source is carried over as withdrawn.
    json::Value state = (*b)->State ? *(*b)->State : json::Value();
    auto id = n_.ports().collections->WriteState(target, did, ref.name, ref.key, pointer, state);
    if (!id.ok()) {
      log::Warn("перенос хранилища: ключ не лёг",
                {{"collection", ref.name}, {"key", ref.key}, {"err", id.error()}});
      // One key that could not be written is counted and the loop moves on to the others; the
      // final Error stays empty, so callers have to look at Failed.
      ++counts.Failed;
      continue;
    }
    ++counts.Moved;
  }
  log::Info("перенос хранилища", {{"из", source},
                                  {"в", target},
                                  {"перенесено", counts.Moved},
                                  {"своё новее", counts.OwnNewer},
                                  {"без тела", counts.NoBody},
                                  {"не объявлено", counts.Failed}});
  return {counts, {}};
}

// Looks the key up among the current values and returns its body only if that value carries the
// given stamp and is the account's own. An empty optional means there is no such body, which
// MergeStorage counts as NoBody; an error means the read itself failed.
Result<std::optional<accountState::body>> accountState::readableBody(const std::string& chat,
                                                                     const std::string& name,
                                                                     const std::string& key,
                                                                     int64_t stamp) {
  auto values = n_.store()->CollectionValues(chat, n_.DID(), name);
  if (!values.ok()) return Errorf("перенос хранилища: значения %s: %w", name, values.error());
  for (const auto& v : *values) {
    if (v.Key != key) continue;
    // Only the newest record as the current value has a body to carry.
    if (v.TS != stamp || !ownAuthored(v)) return std::optional<body>();
    VOX_ASSIGN_OR_RETURN(auto row, collectionValueRow(chat, v.Owner, name, v.Key, v.Pointer,
                                                      v.State, v.TS, v.Author, v.RecordID));
    return std::optional<body>(body{std::move(row.Pointer), std::move(row.State)});
  }
  return std::optional<body>();
}

}  // namespace vox::engine
