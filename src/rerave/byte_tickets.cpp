/*
 * Keeps tickets for reading files and for uploading them, and parses the single byte range of a
 * request. Both registries are maps under a mutex, keyed by a random id; a request must also
 * present the matching token, and the lookups answer with an HTTP status beside the error. An
 * upload passes through begin, receive and take, and forget then removes its temporary file.
 * Expired entries are removed when a new one is issued or when a request runs into them. Upload
 * bytes are written without the lock, while a flag on the entry keeps a second sender out.
 */
#include "rerave/byte_tickets.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "crypto/primitives.h"
#include "rerave/ranged.h"

namespace vox::rerave {

namespace {

Time plus(const Time& t, std::chrono::nanoseconds d) {
  return Time::FromUnixNano(t.unix_nano + d.count());
}

// The system text is passed as an argument, so a percent sign in it is not read as a format.
// Callers pass errno before another call can change it.
Error errnoError(int err) { return Errorf("%s", std::string(strerror(err))); }

// Bounds one read of the body, so the memory used does not grow with the upload.
constexpr size_t kBodyChunk = 64 * 1024;

// A fresh id (16 random bytes) and token (32), as hex.
Result<std::pair<std::string, std::string>> drawIDAndToken() {
  auto id = randomHex(16);
  if (!id.ok()) return id.error();
  auto token = randomHex(32);
  if (!token.ok()) return token.error();
  return std::make_pair(std::move(*id), std::move(*token));
}

}  // namespace

// Gives two hex digits per byte, so n of 16 makes 32 characters.
Result<std::string> randomHex(size_t n) {
  auto b = crypto::RandomBytes(n);
  if (!b.ok()) return b.error();
  return HexEncode(*b);
}

std::string expiryText(const Time& t) { return FormatRFC3339Nano(t.UTC()); }

// Strips one exact "Bearer " prefix and otherwise returns the header whole: "Bearer abc" and "abc"
// both give "abc", while "bearer abc" stays as it is and matches no hex token.
std::string bearerToken(const httpRequest& r) {
  std::string h = r.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (h.compare(0, kBearer.size(), kBearer) == 0) h.erase(0, kBearer.size());
  // The header parser drops trailing blanks, so "Bearer " with nothing after
  // it arrives as the bare word: it names no token either.
  if (h == "Bearer") h.clear();
  return h;
}

Result<fileTicket> fileTickets::issue(const std::string& chat, const std::string& file) {
  // Drawn before the lock is taken, so a failure leaves the registry untouched.
  auto drawn = drawIDAndToken();
  if (!drawn.ok()) return drawn.error();
  std::lock_guard lk(mu_);
  Time now = clockNow(now_);
  for (auto it = live_.begin(); it != live_.end();) {
    // erase returns the next iterator, which keeps the loop valid while entries are removed.
    it = it->second.expires < now ? live_.erase(it) : std::next(it);
  }
  fileTicket t{drawn->first, drawn->second, chat, file, plus(now, kTicketLife)};
  live_[t.id] = t;
  return t;
}

std::pair<int, Result<fileTicket>> fileTickets::find(const std::string& id,
                                                     const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return {404, Errorf("билета %s нет", id)};
  // Checked before the expiry, so a request with a wrong token can neither remove nor renew a
  // ticket.
  if (!sameToken(it->second.token, token)) return {401, Errorf("билет не подходит")};
  Time now = clockNow(now_);
  if (it->second.expires < now) {
    live_.erase(it);
    return {410, Errorf("срок билета вышел")};
  }
  // Each successful lookup starts the lifetime anew, so a ticket in steady use does not expire.
  // The returned copy carries the new time.
  it->second.expires = plus(now, kTicketLife);
  return {200, it->second};
}

Result<staged> uploads::begin(std::string_view name, std::string_view mime, int64_t size) {
  if (size <= 0) return Errorf("размер вложения не назван");
  if (size > kMaxUploadBytes) {
    return Errorf("вложение %d байт больше предела %d", size, kMaxUploadBytes);
  }
  auto drawn = drawIDAndToken();
  if (!drawn.ok()) return drawn.error();
  std::lock_guard lk(mu_);
  Time now = clockNow(now_);
  sweep(now);
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (!ec) {
    // Replaces the mode even when the directory already existed, leaving access to the owner
    // alone.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  if (ec) return Errorf("каталог приёма не заведён: %w", Errorf("%s", ec.message()));
  // The path is built from the drawn id; the caller's name is only stored. No file exists until
  // receive opens it.
  staged up{drawn->first,        drawn->second, std::string(name),
            std::string(mime),     size,          dir_ + "/" + drawn->first,
            plus(now, kUploadLife)};
  live_[up.id] = up;
  return up;
}

std::pair<int, Error> uploads::receive(const std::string& id, const std::string& token,
                                       httpRequest& body) {
  staged up;
  {
    std::lock_guard lk(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return {404, Errorf("удостоверения %s нет", id)};
    if (!sameToken(it->second.token, token)) return {401, Errorf("билет не подходит")};
    if (it->second.expires < clockNow(now_)) {
      drop(id);
      return {410, Errorf("срок билета вышел")};
    }
    // Refuses a second sender both during the transfer and after it, so two requests never write
    // the same file.
    if (it->second.got || it->second.receiving) {
      return {409, Errorf("байты по этому билету уже приняты")};
    }
    it->second.receiving = true;
    // Copied because the entry may be erased once the lock is released.
    up = it->second;
  }
  // Lets the same ticket be tried again after a failure. It takes mu_ itself, so it must not be
  // called with the lock held, and it looks the entry up anew because it may be gone.
  auto release = [&] {
    std::lock_guard lk(mu_);
    auto it = live_.find(id);
    if (it != live_.end()) it->second.receiving = false;
  };
  // O_TRUNC makes a repeated try start from an empty file.
  int fd = ::open(up.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error e = errnoError(errno);
    release();
    return {500, Errorf("временный файл не открылся: %w", e)};
  }
  // A file left by an earlier try keeps its mode; make sure it is ours only.
  (void)::fchmod(fd, 0600);
  // One byte over the declared size, to tell an overlong body from a full one: with size 10,
  // reading an eleventh byte makes copied 11 and fails the comparison below.
  int64_t limit = up.size + 1;
  body.setBodyLimit(static_cast<uint64_t>(limit));
  std::vector<char> buf(kBodyChunk);
  int64_t copied = 0;
  Error copyErr;
  while (copied < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - copied, kBodyChunk));
    auto got = body.readBody(buf.data(), want);
    if (!got.ok()) {
      copyErr = got.error();
      break;
    }
    if (*got == 0) break;
    size_t off = 0;
    // write may take fewer bytes than offered, so the rest is offered again from off.
    while (off < *got) {
      ssize_t n = ::write(fd, buf.data() + off, *got - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        copyErr = errnoError(errno);
        break;
      }
      off += static_cast<size_t>(n);
    }
    // The break above leaves only the inner loop; this one ends the transfer.
    if (copyErr) break;
    copied += static_cast<int64_t>(*got);
  }
  int closed = ::close(fd);
  // Saved at once, since release and later calls may change errno.
  int closeErrno = errno;
  if (copyErr) {
    release();
    return {500, Errorf("приём оборвался: %w", copyErr)};
  }
  if (closed != 0) {
    release();
    return {500, Errorf("временный файл не закрылся: %w", errnoError(closeErrno))};
  }
  std::lock_guard lk(mu_);
  auto it = live_.find(id);
  if (copied == up.size) {
    if (it != live_.end()) {
      it->second.got = true;
      it->second.receiving = false;
    }
    return {200, {}};
  }
  // A wrong length ends the ticket and removes the file, unlike the read and write failures above,
  // which allow another try.
  if (it != live_.end()) drop(id);
  return {400, Errorf("принято %d байт, заявлено %d", copied, up.size)};
}

Result<staged> uploads::take(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) {
    return Errorf("удостоверения %s нет: оно просрочено или уже израсходовано", id);
  }
  if (!it->second.got) return Errorf("байты по удостоверению %s ещё не приняты", id);
  // From here the entry is out of the registry and sweep no longer sees its file; the holder of
  // the result passes it to forget for removal.
  staged up = std::move(it->second);
  live_.erase(it);
  return up;
}

void uploads::forget(const staged& up) {
  if (up.path.empty()) return;
  // A file that is already gone counts as removed.
  if (::unlink(up.path.c_str()) != 0 && errno != ENOENT) {
    log::Warn("приём: временный файл не убран после отправки",
              {{"file", up.path}, {"err", errnoError(errno)}});
  }
}

// The caller must hold mu_, as receive and sweep's caller do.
void uploads::drop(const std::string& id) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  // Copied before erase destroys the entry that owns it.
  std::string path = it->second.path;
  live_.erase(it);
  if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Warn("приём: временный файл не убран", {{"file", path}, {"err", errnoError(errno)}});
  }
}

void uploads::sweep(const Time& now) {
  // The ids are collected first, because drop erases from live_ and would break a loop running
  // over it.
  std::vector<std::string> old;
  for (const auto& [id, up] : live_) {
    if (up.expires < now) old.push_back(id);
  }
  for (const auto& id : old) drop(id);
}

// Both ends are inclusive. The start is not checked against the size: "bytes=1000-" for 1000 bytes
// gives start 1000 and end 999, which the caller must recognise. An empty header for an empty file
// gives end -1.
std::optional<arrivingRange> parseByteRange(std::string_view v, int64_t size) {
  if (v.empty()) return arrivingRange{0, size - 1, false, false};
  auto trim = [](std::string_view s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  v = trim(v);
  constexpr std::string_view kPrefix = "bytes=";
  if (v.substr(0, kPrefix.size()) != kPrefix || v.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  v.remove_prefix(kPrefix.size());
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trim(v.substr(0, dash)), b = trim(v.substr(dash + 1));
  arrivingRange r;
  r.ranged = true;
  std::string_view digits = a;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // A suffix range such as "-5" leaves no start digits and is refused here.
  if (!parseDecimal(digits, &r.start)) return std::nullopt;
  if (b.empty()) {
    r.openEnded = true;
    r.end = size - 1;
    return r;
  }
  int64_t e;
  // Order is checked on the end as given, before it is cut to the size: "9-3" is refused, while
  // "5-2000" of 1000 bytes becomes 5-999.
  if (!parseDecimal(b, &e) || e < r.start) return std::nullopt;
  r.end = std::min(e, size - 1);
  return r;
}

}  // namespace vox::rerave
