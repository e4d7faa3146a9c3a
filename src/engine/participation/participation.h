// The node's own standing in each chat it knows: still a member, leaving
// after its own "L", departed (only the membership journal kept), or gone.
// The evaluation moves a chat along with the passage of time and the node's
// own seat, and carries out what a move asks (retire, erase, resubscribe);
// the person's own acts here are leaving, removing others and erasing a left
// chat at once.
//
// Everything runs on the caller's thread with no lock of its own. The
// evaluation takes the chat's pipeline lock (retiring forgets the timeline),
// so it must not be called while that lock is held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/records.h"
#include "sync/participation.h"

namespace vox::engine {

class Node;

// The event types a departed chat keeps: "G", "I", "J", "K", "L", "R", "CM",
// "SC", "AC" and "CK".
bool isMembershipStream(std::string_view type);

// The stored record; none without a row or when it cannot be read.
std::optional<storage::ChatParticipation> participationRecord(Node& n, const std::string& chat);
// The node's own seat as the participation rule reads it; from the log when
// there is no seat; none when unreadable or nothing is known.
std::optional<sync::OwnSeat> ownSeat(Node& n, const std::string& chat);
std::optional<sync::OwnSeat> ownSeatFromLog(Node& n, const std::string& chat);

// Applies the chat's next move at the node's wall time and answers the
// resulting state. Store failures are logged and answered with the stored
// state; failed erases and retires are counted in the chore book and tried
// again at the next evaluation.
std::string evaluateParticipation(Node& n, const std::string& chat);

// Erases a chat the node no longer takes part in; while it is a member,
// wraps ErrChatNotLeft and touches nothing.
Error PurgeChat(Node& n, const std::string& chat);

// Publishes the own "L" unless the own seat already ended; the move to
// "leaving" follows from the applied "L".
Error Leave(Node& n, const std::string& chat);

// Whether the node may remove person from the chat now.
bool CanRemove(Node& n, const std::string& chat, const std::string& person);
// Publishes the "R" of person; without the right, a RemovalRefusedError.
Error RemoveMember(Node& n, const std::string& chat, const std::string& person);

}  // namespace vox::engine
