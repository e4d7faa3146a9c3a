/*
 * Keeps each chat's list of names and times as JSON in the config store. recordChatNames only adds
 * names or raises their times, while keepChatNames only drops names or lowers their times. Both
 * take the one process-wide lock, load the list, edit it in memory and save it if something
 * changed, so the lock must cover the whole sequence or one writer could undo another's edit.
 */
#include "engine/readmodels/chat_names.h"

#include <algorithm>
#include <mutex>

#include "base/json.h"
#include "base/log.h"

namespace vox::engine {

namespace {

// The mutex is not recursive: the public functions take it, and the load and save helpers run
// under it without locking again.
std::mutex& pastNamesMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string chatNamesKey(const std::string& chat) { return "chat:names:" + chat; }

// All or nothing: one bad item discards the names already read before it. A null item is not bad
// and becomes an entry with an empty name and time 0.
std::vector<chatName> decodeChatNames(std::string_view text) {
  std::vector<chatName> out;
  if (text.empty()) return out;
  auto bad = [&](const Error& err) {
    log::Warn("указатель прошлых имён не читается — считаем пустым", {{"err", err}});
    return std::vector<chatName>{};
  };
  auto v = json::Parse(text);
  if (!v.ok()) return bad(v.error());
  if (v->IsNull()) return out;
  if (!v->IsArray()) return bad(Error::New("json: chat names are not a list"));
  for (const auto& item : v->array()) {
    if (item.IsNull()) {
      out.push_back({});
      continue;
    }
    if (!item.IsObject()) return bad(Error::New("json: a chat name is not an object"));
    chatName n;
    json::RecordReader r(item);
    r.String("n", &n.Name).Int64("at", &n.At);
    if (r.error()) return bad(r.error());
    out.push_back(std::move(n));
  }
  return out;
}

namespace {

Error saveChatNames(storage::ConfigStore* cfg, const std::string& key,
                    const std::vector<chatName>& list) {
  json::Value arr = json::Value::MakeArray();
  for (const auto& n : list) {
    json::Value o = json::Value::MakeObject();
    o.Set("n", n.Name);
    o.Set("at", n.At);
    arr.Append(std::move(o));
  }
  auto text = json::Marshal(arr);
  if (!text.ok()) return Errorf("membership: encode chat names: %w", text.error());
  if (Error err = cfg->SetConfig(key, *text)) return Errorf("membership: save chat names: %w", err);
  return {};
}

// The stored list under key; the caller holds pastNamesMu.
Result<std::vector<chatName>> loadChatNames(storage::ConfigStore* cfg, const std::string& key) {
  auto stored = cfg->GetConfig(key);
  if (!stored.ok()) return Errorf("membership: read chat names: %w", stored.error());
  return decodeChatNames(stored->value_or(""));
}

}  // namespace

// With A at 10 and B at 5 stored, and A given as 7, A is lowered to 7 and B is dropped. A given
// name that is not stored is not added, and an empty map clears the list.
Error keepChatNames(storage::ConfigStore* cfg, const std::string& chat,
                    const std::map<std::string, int64_t>& names) {
  std::lock_guard lk(pastNamesMu());
  const std::string key = chatNamesKey(chat);
  VOX_ASSIGN_OR_RETURN(std::vector<chatName> list, loadChatNames(cfg, key));
  bool changed = false;
  std::vector<chatName> kept;
  for (auto& c : list) {
    auto it = names.find(c.Name);
    if (it == names.end()) {
      changed = true;
      continue;
    }
    if (c.At > it->second) {
      c.At = it->second;
      changed = true;
    }
    kept.push_back(std::move(c));
  }
  if (!changed) return {};
  return saveChatNames(cfg, key, kept);
}

Error recordChatNames(storage::ConfigStore* cfg, const std::string& chat,
                      const std::vector<chatName>& names) {
  if (names.empty()) return {};
  std::lock_guard lk(pastNamesMu());
  const std::string key = chatNamesKey(chat);
  VOX_ASSIGN_OR_RETURN(std::vector<chatName> list, loadChatNames(cfg, key));
  bool changed = false;
  for (const auto& n : names) {
    if (n.Name.empty()) continue;
    // The search covers names appended earlier in this loop, so a name given twice ends as one
    // entry with the later time.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const chatName& c) { return c.Name == n.Name; });
    if (it == list.end()) {
      list.push_back(n);
      changed = true;
    } else if (n.At > it->At) {
      it->At = n.At;
      changed = true;
    }
  }
  if (!changed) return {};
  return saveChatNames(cfg, key, list);
}

}  // namespace vox::engine
