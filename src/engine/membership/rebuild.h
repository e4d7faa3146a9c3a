// Building a chat's membership again from its log, once the node learns
// that a person gave a hot key up at a time it had taken in events of.
//
// Until the node sees the person's "K", whoever holds the old key speaks
// for the person: a "J" with another name and mailbox, an "R" of a member,
// a link that seats a stranger "invited by" the person, messages. When the
// rotation arrives (in the same chat or another one), those events are
// judged again with the key known given up: the seats, stamps, proven keys,
// earlier keys and journal of each chat the person reached from that time
// on are forgotten and built again from the chat's membership events, in
// the order a sweep applies them, in one transaction with the marks of the
// envelopes concerned, so a crash leaves the old membership or the new one.
// The mark that a rebuild is due stays until every chat was rebuilt: a
// node stopped halfway rebuilds again at its next start.
//
// The invite mode goes back to what the chat's class gave before the
// access changes are applied again, and a removal's key-rotation debt
// whose removal is refused now goes. The chat's name, avatar, picture and
// past names that a now refused "CM" set go back to what the accepted
// ones give. Kept as they are: what only the chat's "G" sets (class,
// creator, genesis fields) while the "G" stands, the chat's declarations,
// and every person's given-up and cold keys. A chat whose "G" is now
// refused stands as one whose genesis never applied, and what the refused
// envelopes wrote into collections and file records is undone too
// (rebuild_writes.h). A key given up at t still speaks for what its
// holder dated up to t: the honest chain of rotations, and the messages
// between them, is built again as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"

namespace vox::engine {

class Node;

// How long a rebuild waits after the rotation that asked for it, so that a
// burst of rotations is served by one pass.
inline constexpr std::chrono::milliseconds kMembershipRebuildDelay{200};
// A pass that rebuilt a chat holds the next pass back: first for
// kMembershipRebuildPause, four times longer after each such pass in a
// row, up to kMaxMembershipRebuildPause; after twice that without one, the
// pause starts over. Each key a person gives up is news that asks for a
// pass, and a member holding the cold key can give up one key after
// another (kMaxGivenUpHotPubs of them): the pause bounds what that buys to
// one pass per pause, each reached chat rebuilt once in it. The marks stay
// meanwhile, and the decoder refuses the given-up keys from the start.
inline constexpr std::chrono::milliseconds kMembershipRebuildPause{800};
inline constexpr std::chrono::milliseconds kMaxMembershipRebuildPause{60'000};

// The pause above, as the node keeps it; not safe for concurrent use.
class rebuildPace {
 public:
  using Clock = std::chrono::steady_clock;
  // The earliest time a pass asked for at now may run.
  Clock::time_point earliest(Clock::time_point now) const {
    return std::max(now + kMembershipRebuildDelay, notBefore_);
  }
  // A pass that rebuilt at least one chat ended at now.
  void rebuilt(Clock::time_point now) {
    const bool inARow = last_ && now - *last_ <= 2 * kMaxMembershipRebuildPause;
    pause_ = inARow ? std::min<std::chrono::milliseconds>(
                          std::max(kMembershipRebuildPause, 4 * pause_), kMaxMembershipRebuildPause)
                    : kMembershipRebuildPause;
    last_ = now;
    notBefore_ = now + pause_;
  }

 private:
  std::optional<Clock::time_point> last_;
  Clock::time_point notBefore_{};
  std::chrono::milliseconds pause_{0};
};
// Passes of one rebuild over the chat's membership events; what still
// waits after them is left to the chat's sweep.
inline constexpr int kMaxRebuildPasses = 16;

// Persons with a rebuild due, each with the earliest time from which their
// events are judged again; empty when the store cannot list them.
Result<std::map<std::string, int64_t>> MembershipRebuildsDue(Node& n);

// Whether the chat holds anything the due persons did after their time
// that a rebuild could undo: a seat given through their link or "I", or
// an envelope or collection record of theirs that does not open now under
// a key that spoke for them at its time (or a record whose author has no
// seat). A chat where all they did since opens so (the honest person's own
// events and records with the new key) would be built again as it is.
Result<bool> ChatNeedsMembershipRebuild(Node& n, const std::string& chat,
                                        const std::map<std::string, int64_t>& due);

// Rebuilds the chat's membership from its log with what the node knows
// now. Takes the chat's lock; runs the chat's sweep after the rebuild
// committed, then tells the timeline and the node's views.
Error RebuildChatMembership(Node& n, const std::string& chat,
                            const std::map<std::string, int64_t>& due);

// Every chat a due rebuild reaches, each once, then the marks served; the
// number of chats rebuilt. A mark that moved meanwhile stays for the next
// pass.
Result<int> RebuildDueMemberships(Node& n);

}  // namespace vox::engine
