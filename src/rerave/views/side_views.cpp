/*
 * Builds the JSON states of the smaller views, from connection and diagnostics to presence, calls
 * and blocked lists. sideViewBuilder maps a view's name to a builder; the builder reads from the
 * node or server and passes plain rows to a state function that does the JSON. State functions
 * that take rows need no node, so they can be called with hand-made data. Builders differ on
 * failure: some return the read's error, others show an empty or reduced state. The only state
 * kept here is the lookup table, which is not changed once built.
 */
#include "rerave/views/side_views.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "base/timefmt.h"
#include "engine/core/node.h"
#include "engine/guard/node_guard.h"
#include "engine/safety/blocking.h"
#include "engine/safety/safety_port.h"
#include "storage/store.h"
#include "rerave/call_wiring.h"
#include "rerave/server.h"
#include "rerave/views/empty_states.h"
#include "rerave/views/queue_views.h"

namespace vox::rerave {

namespace {

// An empty list gives an empty array, so the keys filled from here are there even with nothing to
// show.
json::Value strings(const std::vector<std::string>& list) {
  json::Value v = json::Value::MakeArray();
  for (const std::string& s : list) v.Append(s);
  return v;
}

// The id and name pair used wherever a row names a person; the name is written even when empty.
json::Value author(const std::string& did, const std::string& name) {
  json::Value a = json::Value::MakeObject();
  a.Set("id", did);
  a.Set("name", name);
  return a;
}

json::Value counts(int64_t queued, int64_t peak) {
  json::Value v = json::Value::MakeObject();
  v.Set("queued", queued);
  v.Set("peak", peak);
  return v;
}

// The engine counts window rows in int; the watch keeps limit at 0 or more.
int windowRows(int64_t limit) {
  // Clamped before the cast because a limit above the int range would change its value: with a
  // 32-bit int, 3000000000 would turn into -1294967296, while the clamp gives 2147483647.
  return static_cast<int>(std::clamp<int64_t>(limit, 0, std::numeric_limits<int>::max()));
}

Result<json::Value> connectionView(Server& srv, engine::Node& node, const subscription&) {
  auto [online, relays] = node.Connection();
  engine::keeperGuard* g = engine::guardOf(node);
  // The guard pointer is null when the node has none; a status made from the online flag then
  // fills its place, so the "guard" key is there either way.
  return connectionState(online, relays, node.ReceiveStats(), srv.Client.Version,
                         g != nullptr ? g->Guard() : unguardedStatus(online));
}

Result<json::Value> diagnosticsView(Server&, engine::Node& node, const subscription&) {
  engine::keeperGuard* g = engine::guardOf(node);
  // Without a guard the count is 0, which reads the same as a guard that has silenced no chat.
  const int64_t silenced = g != nullptr ? static_cast<int64_t>(g->SilencedChats().size()) : 0;
  return diagnosticsFromStats(silenced, node.ChoreStats(), node.ReceiveStats());
}

Result<json::Value> routeView(Server&, engine::Node& node, const subscription& sub) {
  return routeState(node.Route(sub.chat));
}

Result<json::Value> sendingView(Server&, engine::Node& node, const subscription& sub) {
  return sendingState(node.sending().Rows(sub.chat));
}

Result<json::Value> activityView(Server&, engine::Node& node, const subscription& sub) {
  return activityState(node.Activity(sub.chat));
}

Result<json::Value> reactionsView(Server&, engine::Node& node, const subscription& sub) {
  // The work sits in a function outside this unnamed namespace, so it can be called without going
  // through the table.
  return reactionsWindowState(node, sub);
}

Result<json::Value> receiptsView(Server&, engine::Node& node, const subscription& sub) {
  return receiptsWindowState(node, sub);
}

// Prefers the node's presence book. Without one it falls back to the chat's seats and lists them
// as "unknown", so members still appear.
Result<json::Value> presenceView(Server&, engine::Node& node, const subscription& sub) {
  if (engine::presenceBook* p = engine::presenceOf(node)) {
    return presenceState(presenceRowsOf(p->Presence(sub.chat)));
  }
  // Seats that cannot be read show nobody: the presence rows never fail.
  std::vector<storage::Introduction> seats;
  // A missing store and a failed read both leave seats empty, and the state is then an empty list.
  if (storage::Store* st = node.store(); st != nullptr) {
    if (auto read = st->ListIntroductions(sub.chat); read.ok()) seats = std::move(*read);
  }
  return presenceState(unheardPresence(seats, node.DID()));
}

Result<json::Value> callView(Server& srv, engine::Node& node, const subscription& sub) {
  // The local shared_ptr keeps the call engine alive until the state is built, even if the server
  // lets go of it meanwhile.
  std::shared_ptr<callEngine> calls = srv.Calls();
  // No call engine is a normal state with its own answer, not an error.
  if (!calls) return callStateWithoutEngine();
  return callState(
      [&](const std::string& did) { return node.ParticipantName(sub.chat, did); },
      calls->View(sub.chat));
}

Result<json::Value> knocksView(Server&, engine::Node& node, const subscription&) {
  engine::knockService* k = engine::knocksOf(node);
  // No knock service gives the same empty list as a service with no knocks waiting.
  return knocksState(k == nullptr ? std::vector<engine::PendingKnock>{} : k->Knocks());
}

// Both reads have to succeed. If the people cannot be read the whole view fails, even though the
// chats are already at hand, so a half list never passes for the full one.
Result<json::Value> blockedView(Server&, engine::Node& node, const subscription&) {
  auto chats = engine::BlockedChats(node);
  if (!chats.ok()) return chats.error();
  auto people = engine::BlockedPeople(node);
  if (!people.ok()) return people.error();
  return blockedState(*chats, *people);
}

Result<json::Value> collectionsView(Server&, engine::Node& node, const subscription& sub) {
  auto rows = node.Collections(sub.chat);
  if (!rows.ok()) return rows.error();
  return collectionsState(*rows);
}

Result<json::Value> collectionView(Server&, engine::Node& node, const subscription& sub) {
  // The subscription's owner and name pick the collection, and both are echoed in the state even
  // when there are no values.
  auto rows = node.CollectionValues(sub.chat, sub.owner, sub.name);
  if (!rows.ok()) return rows.error();
  return collectionState(sub.owner, sub.name, *rows);
}

// Keepers that cannot be read show nobody.
Result<json::Value> keepersView(Server&, engine::Node& node, const subscription&) {
  auto keepers = engine::Keepers(node);
  return keepersState(keepers.ok() ? *keepers : std::vector<engine::Keeper>{});
}

}  // namespace

// The single place where a view name meets its builder; a new side view needs a row in this table
// to be found.
sideBuilder sideViewBuilder(std::string_view view) {
  // Built on the first call and never deleted, so it stays usable while other statics are
  // destroyed at exit. The string_view keys point at literals, which live as long as the program.
  static const auto* table = new std::map<std::string_view, sideBuilder, std::less<>>{
      {"connection", connectionView}, {"diagnostics", diagnosticsView},
      {"route", routeView},           {"sending", sendingView},
      {"activity", activityView},     {"reactions", reactionsView},
      {"receipts", receiptsView},     {"call", callView},
      {"presence", presenceView},     {"collections", collectionsView},
      {"collection", collectionView}, {"knocks", knocksView},
      {"blocked", blockedView},       {"keepers", keepersView},
      {"queue", queueView},           {"playlists", playlistsView},
  };
  auto it = table->find(view);
  // An unknown name gives an empty builder, not an error; a caller has to test it before calling.
  return it == table->end() ? sideBuilder{} : it->second;
}

namespace {
int64_t unixMillisOf(engine::guardTime t) {
  // duration_cast drops the fraction: 1.9 ms becomes 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

// Only "state" is certain to be there; each other key is written when its field is set.
json::Value guardState(const engine::GuardStatus& st) {
  json::Value g = json::Value::MakeObject();
  g.Set("state", st.State);
  if (!st.Reason.empty()) g.Set("reason", st.Reason);
  if (!st.Keeper.empty()) g.Set("keeper", st.Keeper);
  // An unset time would come out as 0, a real-looking moment, so the key is left out.
  if (st.Answered != engine::guardTime{}) g.Set("answered", unixMillisOf(st.Answered));
  if (!st.Background.empty()) g.Set("background", st.Background);
  // "duty" is present only when the status carries one; its three figures are then written even if
  // they are 0.
  if (st.Duty) {
    json::Value d = json::Value::MakeObject();
    d.Set("vault", st.Duty->Vault);
    d.Set("forwarded", st.Duty->Forwarded);
    d.Set("pushed", st.Duty->Pushed);
    if (st.Duty->Asked != engine::guardTime{}) d.Set("asked", unixMillisOf(st.Duty->Asked));
    g.Set("duty", std::move(d));
  }
  return g;
}

// A status for a node without a guard: "direct" with the reason "none" when online, or "offline"
// with no reason. The remaining fields keep their defaults, so guardState leaves their keys out.
engine::GuardStatus unguardedStatus(bool online) {
  engine::GuardStatus st;
  st.State = online ? "direct" : "offline";
  if (online) st.Reason = "none";
  return st;
}

json::Value connectionState(bool online, const std::vector<engine::RelayInfo>& relays,
                            const engine::ReceiveStatsRecord& recv, const std::string& version,
                            const engine::GuardStatus& guard) {
  json::Value rows = json::Value::MakeArray();
  for (const engine::RelayInfo& r : relays) {
    json::Value row = json::Value::MakeObject();
    row.Set("url", r.URL);
    row.Set("state", r.State);
    // Pools are written even when empty, while refused pools and the error appear only when there
    // is something to tell.
    row.Set("pools", strings(r.Pools));
    if (!r.Refused.empty()) row.Set("refused", strings(r.Refused));
    if (!r.Error.empty()) row.Set("error", r.Error);
    rows.Append(std::move(row));
  }
  json::Value v = json::Value::MakeObject();
  v.Set("online", online);
  v.Set("relays", std::move(rows));
  // Health comes from the receive backlog alone, so a node that is offline can still read "ok".
  v.Set("health", recv.Backlogged ? "busy" : "ok");
  v.Set("guard", guardState(guard));
  // The whole "node" object is dropped when the version is empty, so a reader must not count on
  // it.
  if (!version.empty()) {
    json::Value node = json::Value::MakeObject();
    node.Set("version", version);
    v.Set("node", std::move(node));
  }
  return v;
}

// Starts from the zero state and sets the groups receive, history, guard and chores over it. Each
// group is filled completely before it is moved into v, since a moved-from value must not be added
// to afterwards.
json::Value diagnosticsFromStats(int64_t silenced, const engine::choreCounts& chores,
                                 const engine::ReceiveStatsRecord& recv) {
  // The zero state carries the wake book's rows; the node's figures replace
  // the rest.
  json::Value v = diagnosticsZero();
  // One entry per lane reported by the engine, in its order; no lanes gives an empty array.
  json::Value lanes = json::Value::MakeArray();
  for (const engine::ChatLaneDepth& l : recv.ChatLanes) {
    json::Value lane = json::Value::MakeObject();
    lane.Set("chat", l.ChatID);
    lane.Set("queued", l.Queued);
    lanes.Append(std::move(lane));
  }
  json::Value load = json::Value::MakeObject();
  load.Set("share", recv.LoadShare);
  load.Set("overloaded", recv.Overloaded);
  json::Value misc = json::Value::MakeObject();
  // This group has no peak figure, which is why it does not go through counts().
  misc.Set("queued", recv.MiscQueued);
  json::Value receive = json::Value::MakeObject();
  receive.Set("lanes", std::move(lanes));
  receive.Set("blob", counts(recv.BlobQueued, recv.BlobPeak));
  receive.Set("misc", std::move(misc));
  receive.Set("calls", counts(recv.CallQueued, recv.CallPeak));
  receive.Set("ephemeral", counts(recv.EphemeralQueued, recv.EphemeralPeak));
  receive.Set("files", counts(recv.FileQueued, recv.FilePeak));
  receive.Set("load", std::move(load));
  json::Value commits = json::Value::MakeObject();
  commits.Set("count", recv.LiveCommits);
  commits.Set("envelopes", recv.LiveCommitted);
  commits.Set("widest", recv.LiveWidest);
  receive.Set("commits", std::move(commits));
  // The engine gives -1 when no relay transport reports its depth.
  if (recv.TransportQueue >= 0) receive.Set("queued", recv.TransportQueue);
  v.Set("receive", std::move(receive));
  json::Value history = json::Value::MakeObject();
  history.Set("inFlight", recv.HistoryInFlight);
  history.Set("deferred", recv.HistoryDeferred);
  history.Set("batches", recv.HistoryBatches);
  history.Set("batched", recv.HistoryBatched);
  v.Set("history", std::move(history));
  json::Value guard = json::Value::MakeObject();
  // Only a number here, unlike the "guard" of the connection state, which is the full status from
  // guardState.
  guard.Set("silenced", silenced);
  v.Set("guard", std::move(guard));
  json::Value ch = json::Value::MakeObject();
  // The two failure counts are written even at 0; the last error and its time appear once they are
  // set, each checked on its own.
  ch.Set("wipeFailed", chores.WipeFailed);
  ch.Set("retireFailed", chores.RetireFailed);
  if (!chores.LastWipeErr.empty()) ch.Set("lastWipeError", chores.LastWipeErr);
  if (chores.LastWipeAt != storage::Time{}) {
    // Milliseconds as a number, the same unit guardState uses, while knocks give their time as
    // text.
    ch.Set("lastWipeAt", std::chrono::duration_cast<std::chrono::milliseconds>(
                             chores.LastWipeAt.time_since_epoch())
                             .count());
  }
  v.Set("chores", std::move(ch));
  return v;
}

json::Value routeState(const engine::ChatRoute& route) {
  json::Value v = json::Value::MakeObject();
  v.Set("chat", route.Chat);
  // Both relay lists are written even when empty; only the reason is optional.
  v.Set("serving", strings(route.Serving));
  v.Set("pending", strings(route.Pending));
  if (!route.Reason.empty()) v.Set("reason", route.Reason);
  return v;
}

json::Value sendingState(const std::vector<engine::SendingRow>& rows) {
  json::Value list = json::Value::MakeArray();
  for (const engine::SendingRow& r : rows) {
    json::Value row = json::Value::MakeObject();
    row.Set("id", r.ID);
    row.Set("chatId", r.ChatID);
    row.Set("name", r.Name);
    row.Set("size", r.Size);
    row.Set("phase", r.Phase);
    // Written next to size as a raw count; no percentage is worked out here.
    row.Set("bytesSealed", r.BytesSealed);
    if (!r.Error.empty()) row.Set("error", r.Error);
    list.Append(std::move(row));
  }
  json::Value v = json::Value::MakeObject();
  v.Set("sending", std::move(list));
  return v;
}

json::Value knocksState(const std::vector<engine::PendingKnock>& knocks) {
  json::Value list = json::Value::MakeArray();
  for (const engine::PendingKnock& k : knocks) {
    json::Value row = json::Value::MakeObject();
    row.Set("id", k.ID);
    row.Set("from", author(k.From, k.Name));
    // Turned to UTC before formatting, so the text does not depend on the zone the time was held
    // in.
    row.Set("at", FormatRFC3339Nano(k.At.UTC()));
    if (!k.Text.empty()) row.Set("text", k.Text);
    // The chat's name comes from the invite inside the knock and is left out when the invite gives
    // none.
    if (!k.Invite.ChatName.empty()) row.Set("chatName", k.Invite.ChatName);
    if (!k.Refusal.empty()) row.Set("refusal", k.Refusal);
    list.Append(std::move(row));
  }
  json::Value v = json::Value::MakeObject();
  v.Set("knocks", std::move(list));
  return v;
}

json::Value activityState(const std::vector<engine::ActivityRow>& rows) {
  json::Value list = json::Value::MakeArray();
  for (const engine::ActivityRow& r : rows) {
    json::Value row = json::Value::MakeObject();
    row.Set("id", r.DID);
    row.Set("name", r.Name);
    row.Set("kind", r.Kind);
    list.Append(std::move(row));
  }
  json::Value v = json::Value::MakeObject();
  // The rows go under "busy", not under the view's own name "activity"; a client looks for this
  // key.
  v.Set("busy", std::move(list));
  return v;
}

json::Value collectionsState(const std::vector<engine::CollectionRow>& rows) {
  json::Value list = json::Value::MakeArray();
  for (const engine::CollectionRow& r : rows) {
    json::Value row = json::Value::MakeObject();
    row.Set("owner", author(r.Owner, r.OwnerName));
    row.Set("name", r.Name);
    // Written as a plain flag, so a collection that does not exist still keeps its row, with false
    // here.
    row.Set("exists", r.Exists);
    row.Set("mayWrite", r.MayWrite);
    if (!r.Title.empty()) row.Set("title", r.Title);
    // The optional is checked before it is dereferenced; a collection without a description has no
    // key.
    if (r.Description) row.Set("description", collections::DescriptionJSON(*r.Description));
    list.Append(std::move(row));
  }
  json::Value v = json::Value::MakeObject();
  v.Set("collections", std::move(list));
  return v;
}

json::Value collectionState(const std::string& owner, const std::string& name,
                            const std::vector<engine::CollectionValueRow>& rows) {
  json::Value list = json::Value::MakeArray();
  for (const engine::CollectionValueRow& r : rows) {
    json::Value row = json::Value::MakeObject();
    row.Set("key", r.Key);
    // The key is set for every row: a value without a state gets a default json::Value instead of
    // losing the key.
    row.Set("state", r.State ? *r.State : json::Value());
    row.Set("ts", r.TS);
    row.Set("author", author(r.Author, r.AuthorName));
    // Unlike "state", a missing pointer leaves no key behind.
    if (r.Pointer) row.Set("pointer", collections::PointerJSON(*r.Pointer));
    list.Append(std::move(row));
  }
  json::Value v = json::Value::MakeObject();
  v.Set("owner", owner);
  v.Set("name", name);
  v.Set("values", std::move(list));
  return v;
}

// One flat row per reaction, each naming its message. Grouping by message or emoji is not done
// here, so two people with the same emoji give two rows.
json::Value reactionsState(const std::vector<engine::ReactionRow>& rows) {
  json::Value list = json::Value::MakeArray();
  for (const engine::ReactionRow& r : rows) {
    json::Value row = json::Value::MakeObject();
    row.Set("message", r.MessageID);
    row.Set("emoji", r.Emoji);
    row.Set("author", author(r.SenderDID, r.SenderName));
    row.Set("ts", r.TS);
    list.Append(std::move(row));
  }
  json::Value v = json::Value::MakeObject();
  v.Set("reactions", std::move(list));
  return v;
}

Result<json::Value> reactionsWindowState(engine::Node& node, const subscription& sub) {
  // Chat, limit and anchor come from the subscription in the same way as in receiptsWindowState;
  // keep the two alike if the windowing changes.
  auto rows =
      node.ReactionsWindow(sub.chat, windowRows(sub.limit), sub.around, sub.aroundTS, "");
  if (!rows.ok()) return rows.error();
  return reactionsState(*rows);
}

Result<json::Value> receiptsWindowState(engine::Node& node, const subscription& sub) {
  auto rows = node.ReceiptsWindow(sub.chat, windowRows(sub.limit), sub.around, sub.aroundTS, "");
  // A failed read becomes an error here, so it cannot be taken for a chat nobody has read.
  if (!rows.ok()) return rows.error();
  return receiptsState(*rows);
}

json::Value receiptsState(const std::vector<engine::ReceiptRow>& rows) {
  json::Value list = json::Value::MakeArray();
  for (const engine::ReceiptRow& r : rows) {
    json::Value row = json::Value::MakeObject();
    row.Set("message", r.MessageID);
    row.Set("author", author(r.SenderDID, r.SenderName));
    row.Set("readAt", r.ReadAt);
    list.Append(std::move(row));
  }
  json::Value v = json::Value::MakeObject();
  v.Set("receipts", std::move(list));
  return v;
}

// Makes rows for members when there is no presence book to ask. From active seats "b" and "a",
// this node's own seat and an inactive "c", the result is "a", "b".
std::vector<presenceRow> unheardPresence(const std::vector<storage::Introduction>& seats,
                                         const std::string& self) {
  std::vector<presenceRow> rows;
  for (const storage::Introduction& s : seats) {
    // Former seats, seats without an id and the node itself are skipped. Duplicates are not
    // removed: two active seats with one DID give two rows.
    if (!s.IsActive || s.DID.empty() || s.DID == self) continue;
    presenceRow r;
    r.DID = s.DID;
    // Just the id and this state are filled in; the other fields keep their defaults.
    r.State = "unknown";
    rows.push_back(std::move(r));
  }
  // Sorted by DID so the output does not depend on the order the store returned; rows with equal
  // DIDs keep their order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const presenceRow& a, const presenceRow& b) { return a.DID < b.DID; });
  return rows;
}

std::vector<presenceRow> presenceRowsOf(const std::vector<engine::PresenceRow>& rows) {
  std::vector<presenceRow> out;
  out.reserve(rows.size());
  for (const engine::PresenceRow& r : rows) {
    // Filled by position, so these values have to follow the member order of presenceRow. DID and
    // State are both text, and swapping them would still compile.
    out.push_back(presenceRow{r.DID, r.State, r.LastHeard, r.Via, r.Client.Kind,
                              r.Client.Version, r.Client.Platform});
  }
  return out;
}

// Puts both kinds into one list, chats first. A row has either "chat" or "did", and that key is
// how a reader tells them apart: two chats and one person give three rows with the person last.
json::Value blockedState(const std::vector<engine::BlockedChat>& chats,
                         const std::vector<engine::BlockedPerson>& people) {
  json::Value list = json::Value::MakeArray();
  for (const engine::BlockedChat& c : chats) {
    json::Value row = json::Value::MakeObject();
    row.Set("chat", c.Chat);
    row.Set("ts", c.TS);
    list.Append(std::move(row));
  }
  for (const engine::BlockedPerson& p : people) {
    json::Value row = json::Value::MakeObject();
    row.Set("did", p.DID);
    row.Set("ts", p.TS);
    list.Append(std::move(row));
  }
  json::Value v = json::Value::MakeObject();
  v.Set("blocked", std::move(list));
  return v;
}

// Serves both sources, the presence book's rows and those of unheardPresence, so a client sees one
// shape.
json::Value presenceState(const std::vector<presenceRow>& rows) {
  json::Value list = json::Value::MakeArray();
  for (const presenceRow& r : rows) list.Append(presenceEntry(r));
  json::Value v = json::Value::MakeObject();
  v.Set("presence", std::move(list));
  return v;
}

// The phase is "idle", as if no call were on, and "unavailable" is what tells a client that calls
// cannot be made at all.
json::Value callStateWithoutEngine() {
  json::Value v = json::Value::MakeObject();
  v.Set("phase", "idle");
  v.Set("unavailable", "no-calls");
  return v;
}

json::Value keepersState(const std::vector<engine::Keeper>& keepers) {
  json::Value list = json::Value::MakeArray();
  for (const engine::Keeper& k : keepers) {
    json::Value row = json::Value::MakeObject();
    row.Set("id", k.ID);
    // Name and chat are optional, so a keeper may be shown by its id alone.
    if (!k.Name.empty()) row.Set("name", k.Name);
    if (!k.Chat.empty()) row.Set("chat", k.Chat);
    list.Append(std::move(row));
  }
  json::Value v = json::Value::MakeObject();
  v.Set("keepers", std::move(list));
  return v;
}

}  // namespace vox::rerave
