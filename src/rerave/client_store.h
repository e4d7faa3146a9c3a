// The facade clients the node has admitted, kept in "facade.clients.json"
// sealed under the node's seal key. Until the first unsealClients with a key
// the stored list stays closed: nobody in it is found, and changes made
// meanwhile stay in memory (dirty) until that opening writes them.
//
// Every operation runs under one lock, file writes included, so two tasks
// never write the file at once. Callers get copies, never references into
// the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "rerave/clock.h"
#include "seal/seal_key.h"

namespace vox::rerave {

inline constexpr std::string_view kClientsFile = "facade.clients.json";
inline constexpr std::string_view kUnnamedClient = "Клиент без имени";

// One admitted client. Times are written as RFC 3339 in UTC with up to nine
// fraction digits.
struct Client {
  std::string ID;    // "id": clientID of Key
  std::string Name;  // "name"
  std::string Key;   // "key": the key text exactly as the client sent it
  Time CreatedAt;    // "createdAt": first registration
  std::optional<Time> LastSeenAt;  // "lastSeenAt": left out while unset
  bool Device = false;             // "device": left out while false

  friend bool operator==(const Client&, const Client&) = default;
};

class clientStore {
 public:
  clientStore(const clientStore&) = delete;
  clientStore& operator=(const clientStore&) = delete;

  // Opens the stored list with the key (the store keeps the first key it is
  // given) and reports whether a list found in the clear was adopted. A
  // clear list is adopted only while the lock's sealed-clients mark is
  // clear; with the mark set it is dropped with an error log. Changes made
  // before any key are written here. Errors leave the store closed:
  // "rerave: список клиентов не открылся: %w",
  // "rerave: список клиентов не разбирается: %w", or the write's error.
  Result<bool> unsealClients(const seal::Key& key, bool clients_sealed, uint64_t keepSession = 0);

  // Registers or refreshes the client of this key text: a known id keeps its
  // id, key and CreatedAt; name (kUnnamedClient when empty), last-seen time
  // and device flag are replaced. Errors: "ключ клиента: %w" (nothing
  // stored), or the write's error (the change stays in memory). `register`
  // is a keyword, hence the longer name. session: the unproven session
  // registering, 0 for a proven path.
  Result<Client> registerClient(std::string_view name, std::string_view key, bool device,
                                uint64_t session = 0);
  // Error: "клиента %s узел не знает", or the write's error.
  Error markDevice(std::string_view id);
  // Error: "клиента %q нет", or the write's error.
  Error revoke(std::string_view id);
  // Notes the client as seen now; a failed write is only logged.
  void touch(std::string_view id);

  // Back to the state of a store loaded without a file: empty, opened, no
  // key. Nothing is written.
  void reset();

  std::optional<Client> get(std::string_view id) const;
  bool isOpen() const;
  // Clients in memory: 0 while the stored list is still closed.
  size_t count() const;
  // Oldest first.
  std::vector<Client> list() const;

 private:
  friend Result<std::unique_ptr<clientStore>> loadClients(const std::string& data_dir,
                                                          Clock clock);
  clientStore(std::string path, Clock clock) : path_(std::move(path)), clock_(std::move(clock)) {}

  Time now() const;
  void take(std::vector<Client> entries);  // mu_ held
  std::vector<Client> ordered() const;     // mu_ held
  Error save();                            // mu_ held

  const std::string path_;
  const Clock clock_;

  mutable std::mutex mu_;  // guards everything below, across file writes too
  std::map<std::string, Client, std::less<>> clients_;
  bool opened_ = false;
  std::string sealed_;                 // the stored list until a key opens it
  std::optional<std::vector<Client>> legacy_;  // a list stored in the clear
  seal::Key key_;
  bool dirty_ = false;  // a change is only in memory, for want of a key
  // Registrations an unproven session made while the list was closed, by id.
  std::map<std::string, uint64_t, std::less<>> unproven_;
};

// Builds the store over "facade.clients.json" of the data directory. No file
// gives an empty store that is already opened. Errors: "rerave: клиенты: %w"
// (read), "rerave: клиенты не разбираются: %w" (a clear list that is not one).
Result<std::unique_ptr<clientStore>> loadClients(const std::string& data_dir, Clock clock = {});

}  // namespace vox::rerave
