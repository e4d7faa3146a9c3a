// Byte tickets of "/file/" and staged uploads of "/upload/": the two
// registries the facade keeps in memory for its plain HTTP endpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/timefmt.h"
#include "rerave/clock.h"
#include "rerave/http_handler.h"

namespace vox::rerave {

inline constexpr std::chrono::minutes kTicketLife{30};
inline constexpr std::chrono::minutes kUploadLife{10};
inline constexpr int64_t kMaxUploadBytes = 45097156608;  // 42 GiB
inline constexpr std::chrono::seconds kStreamWait{30};

// n bytes of the secure random source as 2n lower-case hex digits.
Result<std::string> randomHex(size_t n);
// UTC, RFC 3339 with up to nine fractional digits, trailing zeros dropped.
std::string expiryText(const Time& t);
// The "Authorization" header without an exact leading "Bearer ".
std::string bearerToken(const httpRequest& r);

struct fileTicket {
  std::string id, token, chatID, fileID;
  Time expires;
};

class fileTickets {
 public:
  explicit fileTickets(Clock now) : now_(std::move(now)) {}
  Result<fileTicket> issue(const std::string& chat, const std::string& file);
  // The ticket with its status 200, else the status and the error.
  std::pair<int, Result<fileTicket>> find(const std::string& id, const std::string& token);

 private:
  std::mutex mu_;
  std::map<std::string, fileTicket> live_;
  Clock now_;
};

struct staged {
  std::string id, token, name, mime;
  int64_t size = 0;
  std::string path;
  Time expires;
  bool got = false;
  // Bytes of a body are being written; a second body waits its turn.
  bool receiving = false;
};

class uploads {
 public:
  uploads(std::string dir, Clock now) : dir_(std::move(dir)), now_(std::move(now)) {}
  Result<staged> begin(std::string_view name, std::string_view mime, int64_t size);
  // The HTTP status and, for any but 200, the error.
  std::pair<int, Error> receive(const std::string& id, const std::string& token, httpRequest& body);
  Result<staged> take(const std::string& id);
  void forget(const staged& up);
  const std::string& dir() const { return dir_; }

 private:
  void drop(const std::string& id);  // mu_ held
  void sweep(const Time& now);       // mu_ held

  std::mutex mu_;
  const std::string dir_;
  std::map<std::string, staged> live_;
  Clock now_;
};

// Parses a "Range" value for a file still arriving: "bytes=a-b" or
// "bytes=a-" only. Nothing when it is not accepted.
struct arrivingRange {
  int64_t start = 0, end = 0;
  bool ranged = false, openEnded = false;
};
std::optional<arrivingRange> parseByteRange(std::string_view value, int64_t size);

}  // namespace vox::rerave
