// A hot key a person gave up speaks, on the live roads, only for what was
// already on its way when this node learnt of the rotation. The time an
// event carries is its sender's claim, and a holder of the stolen key
// dates what it signs before the rotation; no envelope carries a time its
// sender cannot set, so only this node's clock says when a thing arrived.
// History answers and state answers are judged so only as far as this
// node could have taken the event live: they also carry the person's old
// past to a node that came to the chat after the rotation was known,
// whenever it asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/keysource.h"
#include "storage/store.h"

namespace vox::engine {

// How long after this node learnt of a rotation an event signed with the
// key given up may still arrive live: the width of the clock lead allowed
// to a membership event, ten minutes. An honest event made before the
// rotation reaches a node within it through the relay, or later through
// history.
inline constexpr int64_t kGivenUpLateArrival = 600'000'000;  // µs

// A permanent refusal when ev, arrived at arrivedAt (Unix µs on this
// node's clock), is signed with a key its sender gave up, is an "I" whose
// "ppk" names a key its invitee gave up, or is a "J" by a token signed
// with a key its inviter gave up, and this node learnt of that more than
// kGivenUpLateArrival before arrivedAt; whatever the event's own time. A
// "K" naming the very key its rotation moved to only repeats that rotation
// and is no refusal. A "J" of a member back from its own leave to a seat
// first taken by that token before the give-up is no new seat and is not
// refused for its token (intros reads the seat; none refuses as for a new
// seat). Nothing otherwise.
Error RefuseLateGivenUpKey(KeySource& keys, const Event& ev, int64_t arrivedAt,
                           storage::IntroductionStore* intros = nullptr);

// The same for an event brought by history (or a collection record by a
// state answer, a member's copy as well), given presentSince: when this
// node began taking the chat's events (Unix µs; none when it never did).
// Such an event is judged only when the node could have taken it live: it was
// present at the event's time, or present for longer than the grace
// before it learnt of the rotation, so that every honest event of the key
// already reached it, live or by the catch-up of its arrival. The event's
// time alone would not do: a thief dates what it signs before a member's
// arrival as easily as before the rotation. A node that came later takes
// the person's past as before, and one that learns of the rotation from
// the same catch-up learnt it just now.
Error RefuseLateGivenUpKeyFromHistory(KeySource& keys, const Event& ev, int64_t arrivedAt,
                                      std::optional<int64_t> presentSince,
                                      storage::IntroductionStore* intros = nullptr);

// An envelope a history answer brought that did not open on arrival is
// logged unread and opened later, by a sweep or a reader, once its key is
// here. It is judged then as the history road judges it, by when it
// reached this node, never by when it opened: "membership:unread-arrived:"
// + chat keeps "<id> <µs>" lines, oldest first, the first arrival of each.
std::string unreadArrivalsKey(const std::string& chat);
// At most this many per chat; past it the oldest go. Each is an envelope a
// member's history answer made this node log unread; one whose line went
// is judged as arriving when it first opens, the later time, which refuses
// more, never less.
inline constexpr size_t kMaxUnreadArrivalsPerChat = 4096;
// An id longer than this is not noted (it is judged as arriving when it
// opens): ids are the senders' to draw, and the list is read and written
// whole for every answer that logs one.
inline constexpr size_t kMaxUnreadArrivalIDBytes = 128;
// Notes ids as arrived at at, keeping the time of those noted before.
Error NoteUnreadArrivals(storage::ConfigStore& cfg, const std::string& chat,
                         const std::vector<std::string>& ids, int64_t at);
std::optional<int64_t> UnreadArrival(storage::ConfigStore& cfg, const std::string& chat,
                                     const std::string& id);

// The history road's rule for raw, logged unread and opened now to ev, at
// now (Unix µs): judged by its noted arrival, now when none is noted. A
// refusal is remembered as the roads remember theirs.
Error RefuseLateGivenUpKeyAtFirstRead(KeySource& keys, storage::Store& st,
                                      const storage::RawEnvelope& raw, const Event& ev,
                                      int64_t now);
// The same verdict, remembering nothing: for a reader that only looks at
// the row (one serving the log on) while its first read is still to come.
Error JudgeLateGivenUpKeyAtFirstRead(KeySource& keys, storage::Store& st,
                                     const storage::RawEnvelope& raw, const Event& ev,
                                     int64_t now);

// When this node began taking the chat's events, in Unix µs: the local
// mark a chat adopted from another device of the account carries, or its
// row's join time, whichever is later; none for a chat it does not hold.
std::optional<int64_t> ChatPresentSince(storage::Store& st, const std::string& chat);
// Marks the chat as taken by this node from now (Unix µs): for a chat
// whose row carries the account's join time from another device.
Error NoteChatPresentFrom(storage::ConfigStore& cfg, const std::string& chat, int64_t now);

}  // namespace vox::engine
