// What the envelopes a membership rebuild refuses wrote beyond seats, the
// chat's looks and the timeline, undone by recomputing the chat's state
// from what it still takes.
//
// An envelope signed with a key its sender gave up, dated after the give-up
// and taken before the node knew of it, wrote wherever its kind applies:
// - "SV": collection records and the values they won (undone here: the
//   records go, the records they superseded in their chunks come back from
//   where they were set aside, and each key is valued again from its
//   records);
// - "SC": collection declarations (undone here: the declarations go, and
//   the records the rules left no longer take go with them);
// - "FA", "FD", "FI": file records (undone here, files/refused_events.h);
// - "RR", "RC", "RX", and every timeline type: timeline rows, receipts and
//   reactions, made again from the log by the rebuild's refill;
// - "G": the chat's genesis state, forgotten in the rebuild's own
//   transaction (ForgetRefusedGenesis);
// - membership types and the chat's looks: the rebuild itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/keysource.h"
#include "storage/records.h"

namespace vox::engine {

class Node;

// The time from which did's key is known given up, when due names did.
std::optional<int64_t> DueSince(const std::map<std::string, int64_t>& due, const std::string& did);

// An old logged envelope opened as the chat's other readers open it,
// without taking the epochs it opens with for the chat's live ones.
Result<Event> ReopenOld(Decoder& dec, const storage::RawEnvelope& raw);

// Whether err, met by a sender's envelope dated after the time from which
// the sender's key is known given up, refuses it for that key: it no longer
// opens under the sender's seat. The node's own never came from outside.
bool RefusedAsGivenUp(const std::map<std::string, int64_t>& due, const storage::RawEnvelope& raw,
                      const Error& err);

// Under the chat's lock, after its sweep: what still waits in the chat of
// a sender who gave a key up, dated after the give-up and not opening
// under the sender's seat, is refused as a rebuild refuses it. A reset of
// the chat's marks (a replay, new intake rules, restored epochs) makes
// what a rebuild refused wait again, and the sweep alone never refuses
// it: a signature that does not hold waits for a key. Answers how many.
Result<int> RefuseGivenUpWaits(storage::Store& st, KeySource& keys, Decoder& dec,
                               const std::string& chat);

// Whether the chat holds collection records (kept outside the log) of the
// due persons dated after their time that do not open now under a key
// that spoke for their author at their time, or records whose author the
// chat knows no seat of. What the log holds of them (file events,
// collection declarations) is judged with the rest of their envelopes by
// ChatNeedsMembershipRebuild.
Result<bool> ChatHoldsLateWrites(Node& n, const std::string& chat,
                                 const std::map<std::string, int64_t>& due);

// Under the chat's lock, before the rebuild's transaction (the log lists
// the envelopes it is about to refuse only until then): the collection
// declarations, collection records and file records of the chat go back to
// what the envelopes it still takes give. Repeating it changes nothing,
// so a rebuild cut short after it does it again at the next start.
Error UndoRefusedWrites(Node& n, const std::string& chat,
                        const std::map<std::string, int64_t>& due);

// After the rebuild committed, under the chat's lock: the collection
// records of authors the chat, as rebuilt, knows no seat of (seated only by
// refused events, as by a link made with a given-up key) go, as their
// apply would refuse them now. A member who left keeps a seat, and so
// every record.
Error UndoUnseatedWrites(Node& n, const std::string& chat);

// Inside the rebuild's transaction, before the chat's membership events
// are applied again: when the chat's genesis is now refused (signed with a
// key given up before it), what it set goes, so that the chat stands as one
// whose genesis never applied: every event waits for a genesis, none is
// dropped. Answers whether it did.
Result<bool> ForgetRefusedGenesis(Node& n, const std::string& chat,
                                  const std::map<std::string, int64_t>& due);

}  // namespace vox::engine
