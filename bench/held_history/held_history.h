// A long history for the benches that measure at the sizes people have: a
// data directory of the node's own store (store::OpenNodeStack under a seal
// key) already holding N received "M" envelopes over 100 chats, one chat
// taking every second envelope, each chat seated, its timeline and search
// index ready. Every envelope is really built, signed and sealed with the
// chat's keys, and its rows are the ones the node writes when it takes that
// envelope in: the log's row logged as delivered, the timeline row with its
// payload sealed, the search terms of its words. The envelopes are built on
// every core; the rows go in as rows, in one transaction per large portion,
// with the big tables' secondary indexes dropped while they load and made
// again, from their own stored definitions, in one sorted pass at the end.
// A history is written once per run and copied, file by file, for each
// round that runs on it.
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/keysource.h"
#include "identity/identity.h"
#include "seal/seal_key.h"
#include "storage/store.h"

namespace vox::bench {

// One member who writes in the held chats.
struct heldSender {
  std::string did, pub, priv;  // standard base64 SPKI and PKCS#8 (P-256)
};

// The keys every held chat uses: one epoch of each stream, and its members.
struct heldKeys {
  std::string metaKey, contentKey;  // 32 bytes each
  std::vector<heldSender> senders;
};

// Fresh keys and count members.
Result<heldKeys> NewHeldKeys(int members = 4);

// A key source that knows the held chats' keys and members, as the node's
// own would once the chats' keys and seats were in its store.
std::shared_ptr<engine::KeySource> HeldKeySource(const heldKeys& keys);

struct heldHistoryOptions {
  int64_t envelopes = 100'000;
  // The chats; the first takes every second envelope, the others the rest
  // in turn. Empty: 100 chats named by HeldChatName.
  std::vector<std::string> chats;
  int64_t firstTS = 1'700'000'000'000'000;  // Unix µs of the first envelope
  int64_t step = 1'000'000;                 // µs between envelopes
  // The node that holds them (its DID: none of the envelopes is its own).
  std::string self = "did:vox:avatar-heldnode";
  int threads = 0;  // builders; 0: one per core
  // Opened by a node of this identity twice: before the rows, until its
  // one-time start-up tasks have marked themselves done (as at a node's
  // first start), and at the end, until it has counted the chats' list rows
  // as it keeps them (a store the node wrote holds them). Without one, the
  // first node to open the history does both then.
  const identity::Identity* settleAs = nullptr;
  bool progress = false;  // a line on stderr per portion
};

struct heldHistory {
  std::string dir;  // the data directory, closed
  seal::Key key;
  heldKeys keys;
  std::vector<std::string> chats;
  int64_t envelopes = 0;
  int64_t termRows = 0;
  int64_t firstTS = 0, lastTS = 0;
  double seconds = 0;  // to write it
  // Of which: the chats set up, waiting for envelopes to be built, writing
  // the rows, making the indexes again.
  double setUp = 0, building = 0, writing = 0, indexing = 0, settling = 0;
};

std::string HeldChatName(int i);

// The chat of the n-th envelope (n from 0).
size_t HeldChatOf(int64_t n, size_t chats);

// The text of the n-th envelope: a few words from a small common set, and
// one from a large rare one (HeldRareWord).
std::string HeldText(int64_t n);
// The rare word the n-th envelope carries.
std::string HeldRareWord(int64_t n);

// The n-th envelope of the held chats' kind, as a member sends it into chat
// at ts (Unix µs): a received "M" of HeldText(n), as a relay hands it on.
Result<storage::RawEnvelope> BuildHeldEnvelope(const heldKeys& keys, const std::string& chat,
                                               int64_t n, int64_t ts);

// Seats, membership journal, class, title, participation and the ready
// marks of each chat, and the versions a node that wrote them has stored,
// through st; members seated a day before firstTS.
Error SetUpHeldChats(storage::Store& st, const std::vector<std::string>& chats,
                     const heldKeys& keys, int64_t firstTS);

// Writes the history into dir (made when missing, which must hold no
// store yet) under key, with keys (fresh ones when none are given).
Result<heldHistory> WriteHeldHistory(const std::string& dir, const seal::Key& key,
                                     const heldHistoryOptions& o,
                                     std::optional<heldKeys> keys = std::nullopt);

// Runs work in a child process and gives back the text it returned; a
// work's error comes back as that error. The caller must run no other
// thread while it forks.
Result<std::string> RunApart(const std::function<Result<std::string>()>& work);

// WriteHeldHistory in a child process, so that the memory it takes is not
// the caller's; the caller must run no other thread while it forks.
Result<heldHistory> WriteHeldHistoryApart(const std::string& dir, const seal::Key& key,
                                          const heldHistoryOptions& o, const heldKeys& keys);

// A history kept for later runs: what opens and reads it (the seal key,
// the chats' keys, the node's identity, its size) written beside its
// directory, in "<dir>.held", so that a run of a bench can take the
// history a run before it wrote instead of writing it again.
Error KeepHeldHistory(const heldHistory& h, const identity::Identity& id);
// The history kept in dir, with the identity that settled it; nothing
// when none is kept there (or what is kept does not read).
std::optional<std::pair<heldHistory, identity::Identity>> KeptHeldHistory(const std::string& dir);

// The history's files copied into to (an empty or missing directory), and
// written back to the disk, so that a round timed on the copy does not pay
// for the copy's pages.
Error CopyHeldHistory(const heldHistory& h, const std::string& to);

}  // namespace vox::bench
