// The views whose state travels whole, built from one read of the open node
// per draw: "connection", "diagnostics", "route", "sending", "activity",
// "reactions", "receipts", "presence", "call", "collections",
// "collection", "knocks", "blocked" and "keepers".
//
// Units by key (they differ, and clients rely on them):
//   "last", "lastWipeAt", "period" of diagnostics  ms
//   "ts" of reactions, "readAt" of receipts        µs, as the engine keeps them
//   "size", "bytesSealed" of sending               bytes
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/chores/activity.h"
#include "engine/collections/node_collections.h"
#include "engine/chores/device.h"
#include "engine/core/binding.h"
#include "engine/core/receive.h"
#include "engine/core/tracker.h"
#include "engine/account/keepers.h"
#include "engine/knocks/knocks.h"
#include "engine/readmodels/reactions.h"
#include "engine/safety/blocking.h"
#include "engine/safety/presence.h"
#include "engine/guard/records.h"
#include "rerave/views/presence_asking.h"
#include "rerave/views/watch_book.h"

namespace vox::engine {
class Node;
}

namespace vox::rerave {

class Server;

// Builds one view's state; a failed read fails the draw.
using sideBuilder =
    std::function<Result<json::Value>(Server&, engine::Node&, const subscription&)>;

// The builder of a whole-state view, or an empty function for other views.
sideBuilder sideViewBuilder(std::string_view view);

// The "guard" object of "connection"; times in Unix milliseconds, empty
// fields left out, "duty" only for a node with a guard vault.
json::Value guardState(const engine::GuardStatus& st);
// The guard state of a node without the engine's own guard: "direct" with
// no keeper while online, else "offline".
engine::GuardStatus unguardedStatus(bool online);

// "connection": version is the node program's, left out when unknown.
json::Value connectionState(bool online, const std::vector<engine::RelayInfo>& relays,
                            const engine::ReceiveStatsRecord& recv, const std::string& version,
                            const engine::GuardStatus& guard);

json::Value diagnosticsFromStats(int64_t silenced, const engine::choreCounts& chores,
                                 const engine::ReceiveStatsRecord& recv);

json::Value routeState(const engine::ChatRoute& route);
json::Value sendingState(const std::vector<engine::SendingRow>& rows);
// {"knocks": rows}, in the order given (newest first).
json::Value knocksState(const std::vector<engine::PendingKnock>& knocks);
json::Value activityState(const std::vector<engine::ActivityRow>& rows);
json::Value reactionsState(const std::vector<engine::ReactionRow>& rows);
// "collections" of a chat and "collection" of one collection ("ts" in µs).
json::Value collectionsState(const std::vector<engine::CollectionRow>& rows);
json::Value collectionState(const std::string& owner, const std::string& name,
                            const std::vector<engine::CollectionValueRow>& rows);
// "reactions" and "receipts" of the window the timeline view would show
// for the same limit and anchor (the whole chat while it is not ready).
Result<json::Value> reactionsWindowState(engine::Node& node, const subscription& sub);
Result<json::Value> receiptsWindowState(engine::Node& node, const subscription& sub);
json::Value receiptsState(const std::vector<engine::ReceiptRow>& rows);

// The presence rows of a chat on a node without its own presence (one
// given another safety port): every active seat but the node's own,
// "unknown", by DID.
std::vector<presenceRow> unheardPresence(const std::vector<storage::Introduction>& seats,
                                         const std::string& self);
// The engine's presence rows as the view draws them.
std::vector<presenceRow> presenceRowsOf(const std::vector<engine::PresenceRow>& rows);
// {"blocked": rows}: the blocked chats, then the blocked people, "ts" in µs.
json::Value blockedState(const std::vector<engine::BlockedChat>& chats,
                         const std::vector<engine::BlockedPerson>& people);
json::Value presenceState(const std::vector<presenceRow>& rows);
// {"keepers": rows} in the engine's order; "name" and "chat" only when set.
json::Value keepersState(const std::vector<engine::Keeper>& keepers);

// "call" without a call engine in this build.
json::Value callStateWithoutEngine();

}  // namespace vox::rerave
