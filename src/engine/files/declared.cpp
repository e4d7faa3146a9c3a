/*
 * Looks up the pack chat entry that one message declares. DeclaredEntryOf finds the message's row
 * in the chat's timeline, decodes it into an event and hands its content to declaredEntryOf, which
 * checks the entry against the wanted pack and turns its keys into text through keyJSON.
 */
#include "engine/files/declared.h"

#include "engine/core/node.h"
#include "engine/pipeline/event_types.h"
#include "engine/timeline/rows.h"

namespace vox::engine {

std::string keyJSON(const json::Value* v) {
  if (v == nullptr || v->IsNull()) return "";
  if (v->IsString()) return v->str();
  // A value that fails to marshal also gives "", so callers can't tell it from an absent key.
  return json::Marshal(*v).value_or("");
}

std::pair<DeclaredEntry, bool> declaredEntryOf(const json::Value& fields,
                                               const std::string& packChat) {
  const json::Value* sm = fields.IsObject() ? fields.Find("sm") : nullptr;
  const json::Value* pi = sm != nullptr && sm->IsObject() ? sm->Find("pi") : nullptr;
  if (pi == nullptr || !pi->IsObject()) return {{}, false};
  auto text = [&](const char* key) -> std::string {
    const json::Value* v = pi->Find(key);
    return v != nullptr && v->IsString() ? v->str() : std::string();
  };
  DeclaredEntry e{text("chatId"), text("pool"), text("poolKey"), "", ""};
  // The two keys are optional, but the other three fields are not, and chatId must equal packChat:
  // an entry for "q" is not found when "p" is asked for.
  if (e.ChatID.empty() || e.ChatID != packChat || e.Pool.empty() || e.PoolKey.empty()) {
    return {{}, false};
  }
  e.MetaKey = keyJSON(pi->Find("metaKey"));
  e.Key = keyJSON(pi->Find("key"));
  return {std::move(e), true};
}

Result<DeclaredEntry> DeclaredEntryOf(Node& n, const std::string& chat, const std::string& eventID,
                                      const std::string& packChat) {
  if (chat.empty() || eventID.empty() || packChat.empty()) {
    return Error::New("узел: вход по объявлению: не назван чат или событие");
  }
  storage::Store* st = n.store();
  VOX_ASSIGN_OR_RETURN(std::optional<int64_t> pos, st->TimelinePosOf(chat, eventID));
  if (!pos) return Errorf("узел: события %s в чате %s нет", eventID, chat);
  VOX_ASSIGN_OR_RETURN(auto rows, st->TimelineAround(chat, *pos, eventID, 1, 1));
  const storage::TimelineEvent* row = nullptr;
  // The window may bring neighbouring rows, so the row is matched by ID; row points into rows,
  // which must stay alive and unchanged while it is used.
  for (const auto& r : rows) {
    if (r.EventID == eventID) row = &r;
  }
  if (row == nullptr) return Errorf("узел: события %s в ленте чата %s нет", eventID, chat);
  auto ev = eventOfRow(*row);
  if (!ev.ok()) return Errorf("узел: разбор события %s: %w", eventID, ev.error());
  // An event without content becomes a null value and ends in ErrNoDeclaredEntry, not in a parse
  // error.
  const json::Value fields = ev->Content ? *ev->Content : json::Value();
  auto [entry, found] = declaredEntryOf(fields, packChat);
  if (!found) return ErrNoDeclaredEntry;
  return entry;
}

}  // namespace vox::engine
