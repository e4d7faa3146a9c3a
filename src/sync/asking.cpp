// The asking side's small bookkeeping: the answer window every history
// request opens, and the state pairs already asked about.
#include "base/format.h"
#include "crypto/crypto.h"
#include "sync/reconciler.h"

namespace vox::sync {

// A second request for the same chat overwrites the end, so the window always runs from the latest
// request.
void Reconciler::noteOpenRequest(const std::string& chat) {
  const TimePoint until = now() + kAnswerWindow;
  std::lock_guard lk(mu_);
  openUntil_[chat] = until;
}

// The end itself is outside the window: at t equal to the stored time the answer is already false.
bool Reconciler::HasOpenRequest(const std::string& chat) {
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  auto it = openUntil_.find(chat);
  if (it == openUntil_.end()) return false;
  if (t < it->second) return true;
  // A closed window is only ever moved by a new request: forget it.
  openUntil_.erase(it);
  return false;
}

int64_t Reconciler::Brought(const std::string& chat) {
  std::lock_guard lk(mu_);
  auto it = brought_.find(chat);
  return it == brought_.end() ? 0 : it->second;
}

std::string Reconciler::deviceKey(const std::string& chat, const std::string& did,
                                  const std::string& device) {
  // The NUL between parts keeps different triples apart: without it "ab" + "c" and "a" + "bc"
  // would give one key.
  std::string key = chat;
  key += '\0';
  key += did;
  key += '\0';
  key += device;
  return key;
}

std::string Reconciler::askerKey(const std::string& chat, const std::string& did,
                                 std::string_view kind) {
  return deviceKey(chat, did, std::string(kind));
}

// The stored time plays no part here: once either side's state changes, the print differs and the
// pair counts as not yet asked.
bool Reconciler::alreadyAsked(const std::string& key, const std::string& print) {
  std::lock_guard lk(mu_);
  auto it = askedAt_.find(key);
  return it != askedAt_.end() && it->second.print == print;
}

void Reconciler::rememberAsked(const std::string& key, const std::string& print) {
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  // One mark per key: a new print replaces the old one, so going back to an earlier state pair
  // counts as new.
  askedAt_[key] = askedMark{print, t};
  keepNewest(askedAt_, kPeerMarksKept);
}

std::string Reconciler::statePairFingerprint(const ChatChunkState& local, int64_t localMS,
                                             const ChatChunkState& remote, int64_t remoteMS) {
  std::string text = Sprintf("%d|%d|", localMS, remoteMS);
  // Local goes first, so swapping the sides changes the hash. A stream that is absent and one that
  // is empty add the same nothing.
  for (const ChatChunkState* state : {&local, &remote}) {
    for (auto stream : kSyncedStreams) {
      auto it = state->find(std::string(stream));
      if (it == state->end()) continue;
      // The map keeps its short forms sorted already.
      for (const auto& [shortID, e] : it->second) {
        // An entry with hash "ab" and 3 events reads "messages/2024-05-01:0/ab/3;".
        text += Sprintf("%s/%s/%s/%d;", stream, shortID, e.H, e.N);
      }
    }
    text += "||";
  }
  return crypto::SHA256Hex(text);
}

}  // namespace vox::sync
