// The agent's one connection to a node's facade: dial, hello, entry, then a
// reader task that opens every incoming frame. In line mode frames become
// output lines; in one-shot mode they go to a queue the caller reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agentclient/session.h"
#include "agentclient/wsconn.h"
#include "base/error.h"
#include "base/json.h"

namespace vox::agentclient {

// Fixed causes callers test by identity.
extern const Error ErrIdentityLockBusy;  // "identity lock is busy"
extern const Error ErrOneShotOnly;       // "awaiting an answer works only in one-shot mode"
// The address answered the WebSocket upgrade but said no hello in time:
// another service, or a relay's port.
extern const Error ErrNotAFacade;  // "the address is not a vox facade"

// A frame over the node's frame limit, refused before sending.
extern const Error ErrFrameTooBig;  // "frame over the node's limit"
// The size on the wire of a sealed frame whose plaintext has n bytes.
size_t sealedSize(size_t n);

// How long the link waits for the node's clear hello after the upgrade.
inline constexpr std::chrono::milliseconds kHelloLimit = std::chrono::seconds(5);
// How long the opening handshake of the WebSocket may take.
inline constexpr std::chrono::milliseconds kHandshakeLimit = std::chrono::seconds(45);
// How long the agent waits for one answer of the node: to a step of the
// entry, a command or the first state of a view. The node answers every
// command within its own limit (25 s), so a longer silence is a node that
// stopped answering. A search may run for 60 s there: its wait is twice this.
inline constexpr std::chrono::milliseconds kAnswerLimit = std::chrono::seconds(40);
// Requests the line bridge keeps unanswered at once: a script may pipe
// thousands, and the node runs 8 of one connection and queues 256 more
// before it stops reading the rest. Staying under that keeps the node's
// queue and its answers waiting to be sent small.
inline constexpr size_t kBridgeInFlight = 256;
// After this long, a dial still waiting says on standard error what for.
inline constexpr std::chrono::milliseconds kWaitNotice = std::chrono::seconds(3);

// The cause of every wait that ran out: the node (or whatever listens on
// the address) stayed silent past the limit.
extern const Error ErrNoAnswer;  // "the node did not answer in time"

struct linkLimits {
  std::chrono::milliseconds handshake = kHandshakeLimit;
  std::chrono::milliseconds hello = kHelloLimit;
  std::chrono::milliseconds answer = kAnswerLimit;
  std::chrono::milliseconds notice = kWaitNotice;
};

// An error with a fixed cause and its own text.
Error namedError(const Error& cause, std::string text);

// "~/.vox-agent/default", or ".vox-agent" without a home directory.
std::string DefaultDataDir();

// One JSON line on the output, keys sorted at every level, under one
// process-wide lock. A failed write ends the process with status 1.
void Emit(const json::Value& frame);
// Tests route the output elsewhere; an error from the sink counts as a
// failed write. Passing nothing restores standard output.
void SetOutputForTest(std::function<Error(std::string_view)> sink);
// A note for people: "[vox-agent] " and the text on standard error, or to
// the sink a test installed (nothing restores standard error).
void Notice(std::string_view text);
void SetNoticeForTest(std::function<void(std::string_view)> sink);

// The member's tag value: a number truncated toward zero or a decimal
// number text; -1 otherwise.
int64_t numbered(const json::Value& frame, std::string_view name);

// A link that hands what it reads to its owner instead of printing agent
// lines: the terminal clients' way. Each hook runs on the reader task.
struct linkHooks {
  // The entry's texts (and the hello's), e.g. russian().
  const messages* texts = nullptr;
  // Every frame that opened to a JSON object. Sealed frames without a text
  // "enc", and plaintexts that are not objects, are skipped silently.
  std::function<void(json::Value)> opened;
  // A sealed frame did not open ("кадр узла не расшифровался: %w" in the
  // Russian table); the reader ends after it.
  std::function<void(Error)> undecryptable;
  // The read failed: the node closed the link or sent a broken frame.
  std::function<void(Error)> ended;
};

class client {
 public:
  // Every wait of the dial has its limit; one that lasts past
  // limits.notice is said once (Notice) with what it waits for.
  static Result<std::unique_ptr<client>> Dial(std::string_view address, bool oneShot,
                                              const credentials& cred,
                                              const linkLimits& limits = {});
  // Dial over a connection already made: the hello, the entry and the
  // reader. Errors as Dial's after the connection.
  static Result<std::unique_ptr<client>> DialOver(
      std::unique_ptr<wsConn> conn, bool oneShot, const credentials& cred,
      std::chrono::milliseconds helloLimit = kHelloLimit,
      std::chrono::milliseconds answerLimit = kAnswerLimit);
  // The hooked link over a connection already made (see linkHooks).
  static Result<std::unique_ptr<client>> DialHooked(
      std::unique_ptr<wsConn> conn, const credentials& cred, linkHooks hooks,
      std::chrono::milliseconds helloLimit = kHelloLimit);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  void Close();
  // One command in one-shot mode: the answer, or an error; a refusal's
  // frame goes to *refusal when given. No answer within the answer limit
  // fails with ErrNoAnswer.
  Result<json::Value> Do(json::Value request, json::Value* refusal = nullptr);
  // The next opened frame in one-shot mode; none once the reader ended.
  std::optional<json::Value> Next();
  // The same, giving up at the deadline: none, with *timedOut set.
  std::optional<json::Value> NextBy(std::chrono::steady_clock::time_point until, bool* timedOut);
  // The limit of one answer (twice it for a search).
  std::chrono::milliseconds answerLimit() const { return answerLimit_; }
  void setAnswerLimitForTest(std::chrono::milliseconds d) { answerLimit_ = d; }
  // Whether the one-shot reader prints {"event": "disconnected", ...} when
  // the node ends the link (it does unless told here); the owner that says
  // so itself, in its own words, turns it off.
  void setEndLine(bool on);
  // Refuses a frame over the node's limit (ErrFrameTooBig) unsent.
  Error Write(const json::Value& frame);
  // Why the reader ended: the read error, or empty while it runs.
  Error endError();

  // The line bridge on this input; true when the link was lost.
  bool Pump(std::istream& in);

  int64_t tag();
  // Bookkeeping of tags awaited in line mode, counted with multiplicity.
  void expect(int64_t tag);
  void answered(int64_t tag);
  size_t awaitingCount();
  size_t drain(std::chrono::milliseconds limit);
  // Waits until fewer than most requests are awaited; false when the link
  // ended first.
  bool waitRoom(size_t most);
  void setInFlightForTest(size_t most) { inFlight_ = most; }
  bool ended();
  bool oneShot() const { return oneShot_; }
  void setQuitWaitForTest(std::chrono::milliseconds d) { quitWait_ = d; }
  // Bytes the connection read ahead of the reader task.
  size_t bufferedForTest() { return conn_->bufferedBytes(); }
  size_t queuedForTest() {
    std::lock_guard lk(mu_);
    return frames_.size();
  }

  // Test seam: the session, to look at its counters.
  std::shared_ptr<session> sessionForTest() {
    std::lock_guard lk(mu_);
    return sess_;
  }

 private:
  client(std::unique_ptr<wsConn> conn, bool oneShot);
  class waitNote;
  static Result<std::unique_ptr<client>> dialOver(std::unique_ptr<client> c,
                                                  const credentials& cred,
                                                  std::chrono::milliseconds helloLimit,
                                                  waitNote* note = nullptr);
  void readLoop();
  // The hooked reader: returns the error that ended it.
  Error readHooked();
  void deliver(json::Value frame);
  bool runOwn(std::string_view cmd, int64_t tag);

  std::unique_ptr<wsConn> conn_;
  const bool oneShot_;
  // Set only for a hooked link, before the reader starts.
  std::optional<linkHooks> hooks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<session> sess_;
  int64_t nextTag_ = 1;
  bool closed_ = false;
  bool done_ = false;
  std::map<int64_t, int> awaiting_;
  std::deque<json::Value> frames_;
  Error endErr_;
  std::thread reader_;
  // How long "quit" waits for answers still awaited.
  std::chrono::milliseconds quitWait_ = std::chrono::seconds(10);
  size_t inFlight_ = kBridgeInFlight;
  std::chrono::milliseconds answerLimit_ = kAnswerLimit;
  bool endLine_ = true;
};

// The classified input line of the bridge.
struct inputLine {
  enum class Kind { kRequest, kOwn, kRefusal } kind = Kind::kRefusal;
  json::Value frame;
  std::string command;
  int64_t tag = 0;
  std::string code;
};
inputLine parseIn(std::string_view line, const std::function<int64_t()>& nextTag);

}  // namespace vox::agentclient
