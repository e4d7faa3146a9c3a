/*
 * Turns the node's chats into the JSON state of the chat list. For each chat chatsState gathers
 * what the chat record lacks, namely its retention rule, the storage chat's id and the exchange
 * text, and hands it to chatRow, which builds the row from its arguments alone. Rows keep the
 * order of the node's list. If that list cannot be read, the error is returned and no partial
 * state is built.
 */
#include "rerave/views/chats_view.h"

#include "base/timefmt.h"
#include "engine/core/node.h"
#include "rerave/server.h"
#include "rerave/views/timeline_view.h"

namespace vox::rerave {

namespace {

// How long a left chat stays before it is purged.
constexpr int64_t kLeftKeptMillis = int64_t{7} * 24 * 60 * 60 * 1000;

std::string millisText(int64_t ms) { return FormatRFC3339Nano(Time::FromUnixMilli(ms)); }

}  // namespace

json::Value chatRow(const engine::ChatInfo& c, const engine::retentionRule& retention,
                    const std::string& storageChat, const std::string& exchange) {
  json::Value v = json::Value::MakeObject();
  v.Set("id", c.ID);
  v.Set("title", c.Title);
  // Without the test for an empty id, a chat with no id would be marked as the system one whenever
  // there is no storage chat.
  if (!storageChat.empty() && c.ID == storageChat) v.Set("isSystem", true);
  const bool left = c.LeftAt != 0;
  if (left) {
    v.Set("leftAt", millisText(c.LeftAt));
    // Seven days are 604,800,000 ms, so a chat left at 1,000,000 gets a purge time of 605,800,000,
    // sent as text like leftAt.
    v.Set("purgeAt", millisText(c.LeftAt + kLeftKeptMillis));
    v.Set("returnable", c.Returnable);
  }
  setIf(v, "kind", c.Form);
  setIf(v, "encryption", c.Encryption);
  setIf(v, "invite", c.InviteMode);
  setIf(v, "peer", c.Peer);
  if (!c.PastNames.empty()) {
    json::Value names = json::Value::MakeArray();
    for (const std::string& n : c.PastNames) names.Append(n);
    v.Set("pastNames", std::move(names));
  }
  v.Set("classKnown", c.ClassKnown);
  setIf(v, "exchange", exchange);
  // Sent only when switched off; a row without the key means that receipts are on. Reactions work
  // the same way.
  if (c.ReadReceiptsOff) v.Set("readReceipts", false);
  if (c.ReactionsOff) v.Set("reactions", false);
  if (!left) setIf(v, "assemblyMissing", c.AssemblyMissing);
  if (c.ClassHint) {
    json::Value hint = json::Value::MakeObject();
    hint.Set("form", c.ClassHint->Form);
    hint.Set("encryption", c.ClassHint->Encryption);
    hint.Set("invite", c.ClassHint->Invite);
    v.Set("classHint", std::move(hint));
  }
  setIf(v, "createdBy", c.CreatedBy);
  setIf(v, "avatar", c.Avatar);
  setIf(v, "pictureFile", c.PictureFile);
  // A zero time stands for a chat with no last entry, and the row then has no "last" at all.
  if (c.LastTS != 0) {
    json::Value last = json::Value::MakeObject();
    last.Set("ts", c.LastTS);
    last.Set("author", c.LastAuthor);
    // A system line or a call has no text of its own to show.
    if (!c.LastText.empty() && !lastIsSpoken(c.LastItem)) last.Set("text", c.LastText);
    if (!c.LastItem.empty()) {
      auto item = json::Parse(c.LastItem);
      // An item that does not parse, is not an object or is empty is left out without failing the
      // row; the time and author still go.
      if (item.ok() && item->IsObject() && !item->object().empty()) {
        last.Set("message", std::move(*item));
      }
    }
    v.Set("last", std::move(last));
  }
  v.Set("muted", c.MutedUntil);
  v.Set("unread", c.Unread);
  v.Set("read", c.ReadAt);
  v.Set("pinned", c.Pinned);
  // A rule with nothing set adds no key. The parts are independent: a horizon of 30 alone gives
  // just horizonDays 30.
  if (retention.forever || retention.days > 0 || retention.horizon > 0) {
    json::Value r = json::Value::MakeObject();
    if (retention.forever) r.Set("forever", true);
    if (retention.days > 0) r.Set("days", retention.days);
    if (retention.horizon > 0) r.Set("horizonDays", retention.horizon);
    v.Set("retention", std::move(r));
  }
  return v;
}

Result<json::Value> chatsState(Server& srv, engine::Node& node) {
  auto chats = node.chatList(true);
  if (!chats.ok()) return chats.error();
  const std::string storageChat = srv.storageChatID();
  exchangeBlockedByPool blocked;
  json::Value rows = json::Value::MakeArray();
  for (const engine::ChatInfo& c : *chats) {
    rows.Append(chatRow(c, node.ChatRetention(c.ID), storageChat, blocked.of(srv, c.ID)));
  }
  json::Value state = json::Value::MakeObject();
  state.Set("chats", std::move(rows));
  return state;
}

}  // namespace vox::rerave
