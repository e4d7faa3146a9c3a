// Other people's keys as the node knows them, and whether the node still
// holds the hot key its own seat names: the book of cold public keys (one
// entry per DID, only for a key the DID derives from), filled from key
// proofs, "K" events and the account's "contacts" collection; a person's
// current hot key across chats; and the test that stops own publishing
// while a hot-key change made on another device has not reached this one.
//
// Book reads and writes never fail their callers: they log and answer
// empty. Any thread may call; the only state is the contacts flag.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "engine/ports/ports.h"
#include "storage/store.h"

namespace vox::engine {

// Whether the own seat in the chat names a hot key that knows() denies; a
// seat that cannot be read, is missing or names no key answers false.
bool hotKeyPending(storage::IntroductionStore& intros, const std::string& did,
                   const std::string& chat, const std::function<bool(const std::string&)>& knows);

// The hot key of the person's active seat introduced last, the first chat
// in list order winning a tie; "" when none (or the chats cannot be listed).
std::string hotPubOf(storage::Store& store, const std::string& did);

class coldKeyBook {
 public:
  // account answers the "contacts" collection, storageChat the account's
  // storage chat ("" without one); ownDID and ownCold are the node's own.
  coldKeyBook(storage::Store* store, std::string ownDID, std::string ownCold,
              CollectionsPort* account, std::function<std::string()> storageChat);

  // The book's entry, else the contacts; the own DID answers the own key.
  std::string ColdPubOf(const std::string& did);
  // Reads the whole "contacts" collection once per run (again only after a
  // contact was applied), remembering every key in it.
  std::string coldFromContacts(const std::string& did);
  // An applied "contacts" record: key "contact:<DID>" (prefix optional),
  // state with the cold key in "c".
  void rememberContact(const std::string& key, const json::Value& state);
  // The cold key, or the refusal of a personal invite to a stranger.
  Result<std::string> requireAddressable(const std::string& did);

 private:
  storage::Store* store_;
  const std::string ownDID_;
  const std::string ownCold_;
  CollectionsPort* account_;
  std::function<std::string()> storageChat_;
  std::atomic<bool> contactsAbsorbed_{false};
};

}  // namespace vox::engine
