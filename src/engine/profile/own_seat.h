// The node's own seat in a chat says what the node's profile says. A "J"
// of the account signed with a key dated before its give-up stands by
// design, also one a holder of the stolen key made just before the
// rotation: its name, mailbox or picture would stay on the seat until the
// person next changed her profile, and knocks would go to the thief's
// mailbox. So the node publishes its own "J" again, as a profile change
// does, right after a rotation in every chat where it is a member; and a
// seat seen stated under a key given up, with other values than its
// profile, is restated (mute and picture included) once the node signs
// with a key the seat takes.
//
// Bounded: a chat is restated once for each seat state seen to differ (a
// digest of it is kept), so two devices of the account whose profiles
// differ answer each other once, not for ever. A device catching up on
// history may see the seat pass through older states of the account: at
// most one restatement for each change it sees (the newest stamp wins on
// every node, so the profile stands in the end).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vox::engine {

class Node;

// "membership:restated:" + chat: the digest of the last own seat state
// that was answered with a restatement.
std::string restatedKey(const std::string& chat);

// A digest of what the node's own seat in the chat states against the
// node's profile (name, language, mailbox, picture), "" when it agrees or
// the node is no member there holding the chat's key.
std::string ownSeatDifference(Node& n, const std::string& chat);

// Publishes the node's own "J" in the chat when its seat differs from the
// profile and that state was not answered before (by a "J" that reached
// the log). Answers whether it published; a failure is logged and tried
// again at the next call.
bool RestateOwnSeatIfDiffers(Node& n, const std::string& chat);

// Whether the own seat in the chat calls for a restatement now: it was
// last stated under a key the person gave up, it differs from the profile
// in a state not answered before, and the node signs with a key the seat
// takes. Honest differences (another device of the account, a prepared
// membership) are left alone: seats stated under a key still held are
// the account's own word.
bool OwnSeatRestatementDue(Node& n, const std::string& chat);

// Every chat whose own seat is due as above is restated; the number
// restated. Run when the node moved to the key another device rotated to.
int RestateOwnSeatsStatedByGivenUpKey(Node& n);

// After the node moved to a new hot key: its own "J" once in every chat
// where it is a member and holds the meta key. Failures are logged.
void RestateOwnSeatAfterRotation(Node& n);

// After a rotation cut off between its chats got its missing "K" into
// chats: its own "J" once in each of them where it is a member, holds the
// meta key and its seat took the key it signs with, as the rotation would
// have stated it there. The number restated; failures are logged.
int RestateOwnSeatWhereRotationFinished(Node& n, const std::vector<std::string>& chats);

}  // namespace vox::engine
