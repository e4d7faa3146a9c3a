// A chat's file records as its accepted file events give them, once some
// of its "FA", "FD" and "FI" turned out to be signed with a key their
// sender had given up before signing them (the node learnt of it later).
//
// A refused event no longer opens, so what it wrote is found by what it
// left: a record whose announcement carries a refused "FA"'s sender and
// time, a revocation no accepted "FD" made, an info document the accepted
// "FA" and "FI" do not give. Everything else is left as it stands.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/decoder.h"
#include "storage/records.h"

namespace vox::engine {

class Node;

// The chat's file events, judged now: those refused for the given-up key
// (as the log holds them) and those that opened.
struct chatFileEvents {
  std::vector<storage::RawEnvelope> refused;
  std::vector<Event> accepted;
};

// Puts the chat's file records back to what the accepted events give:
// - a record a refused "FA" announced is announced again by the newest
//   accepted "FA" of its id, and withdrawn (not shown, not served, its
//   chunks dropped) when none is left;
// - a record an accepted "FA" announces, revoked while no accepted "FD" of
//   its announcer or the chat's creator names it, is revoked no more,
//   and fetched again when its chunks went with the revocation;
// - an info document is folded again from the accepted "FA" and "FI" when
//   a refused "FI" may have edited it.
// Nothing is done when no file event was refused. The caller holds the
// chat's lock; each record is changed under the transfer's record lock,
// taken after it as the file handlers of an apply take it, so that a mark
// a download thread sets meanwhile is not written over.
Error RestoreChatFiles(Node& n, const std::string& chat, const chatFileEvents& events);

}  // namespace vox::engine
