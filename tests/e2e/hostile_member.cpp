// A chat member who lies, for the end-to-end tests: a real node (a facade
// Server in this process, set up as the node program sets it) that joins a
// chat by its invite link and then publishes, verb by verb read from
// standard input, frames an honest node never sends. Test-only; never
// installed.
//
//   vox_hostile_member -data DIR -relay URL -pool SLUG -pool-key KEY -join LINK
//
// Once joined it prints "MEMBER <did> <chat>". Each input line is a verb
// and its words; the answer is one line, "DONE <verb> <results…>" or
// "FAILED <verb> <why>":
//
//   lies                  announcements whose size, chunk size and chunk
//                         list do not add up, then one that adds up but
//                         names 12,000 made-up chunks; answers that one's
//                         id, then the others'
//   refuse FID DEVICES    every chunk of FID refused by that many made-up
//                         devices of this member
//   requests FID N        N requests of 1,024 made-up chunk ids under FID
//   garbage FID N         chunk data whose bytes match none of the N first
//                         chunk ids of FID
//   honest NAME BYTES     a true file of that size; answers its id
//   copied FID NAME       an "FA" copying the chunk list, size, chunk size,
//                         key and vector of the file FID under another id,
//                         NAME and a false hash; answers the new id
//   falsehash NAME BYTES  a true file of that size announced (and served)
//                         under a false hash; answers its id
//   calls SPOTS LINES     once a call is offered in the chat: an offer of
//                         LINES audio lines to the caller from this very
//                         device, an offer of lines led by blanks and one
//                         carrying sixty candidates from two made-up
//                         devices, then SPOTS made-up devices of this
//                         member that join the call and offer it a
//                         connection
//   bystander SECONDS     once a call is offered in the chat: each second
//                         for SECONDS, a presence naming that call from
//                         this device and then the call's end record, as
//                         a member who never answered it would
//   empties N             N offers with an empty description to the caller
//                         of the call offered last in the chat
//   sent                  the bytes this member published so far
//   knock DID NOTE        a knock to that person, which opens a direct chat
//                         between the two; answers its id
//   seated CHAT DID       waits (up to 60 s) until that person holds a seat
//                         in the chat and this member can write there
//   say CHAT TEXT         an honest message; answers its id
//   sayat CHAT AT TEXT    a message of this member's dated AT (Unix ms),
//                         however far from now; answers its id
//   under CHAT ID TEXT    a message of this member's under an id it saw go
//                         by (another's, of any chat), its metadata binding
//                         no id, as older builds sent; answers the id
//   boundunder CHAT ID TEXT
//                         the same, its signed metadata binding that id, the
//                         chat and its time as every current build's does;
//                         taken by this member's node too
//   tampered CHAT TEXT    a message of this member whose sealed content has
//                         one character changed, published as it stands;
//                         answers its id
//   ask CHAT N            N presence questions, every tenth with an id of
//                         4 KiB; answers the bytes they took
//   crs CHAT DID N        a history-sync answer nobody asked for, carrying
//                         in its collection records N knocks of made-up
//                         strangers to that person's mailbox; answers its
//                         request id
//   refusal CHAT WHY MS   a history-sync refusal answering no request of
//                         anybody's ("cool" with a wait of MS, "nothing");
//                         answers its request id
//   refusenext CHAT DID WHY MS
//                         the next history request that person sends in the
//                         chat is refused ("cool" with a wait of MS,
//                         "nothing") by this member, under the request's own
//                         id and reply route, and not served
//   seatkey CHAT DID      the hot key that person's seat in the chat holds
//                         on this member's node
//   seatview CHAT DID     the hot key, mailbox, mute (0 for none) and name
//                         of that person's seat in the chat on this
//                         member's node ("-" for an empty one), the name
//                         last
//   join LINK             this member's node joins that chat; answers its id
//   thief CHAT FILE PASSWORD [NPK…]
//                         a thief of the hot key the account file (an
//                         "account.export") holds: with that key alone and
//                         the public proof of it, a "K" of the account to
//                         each NPK (the stolen key when none is named) and
//                         a "J" naming the stolen key, published and taken
//                         by this member's node too; answers the stolen key
//   thiefck CHAT FILE PASSWORD AT VERSION
//                         the same thief's "CK", dated AT (Unix ms) and
//                         naming it as its epoch, bringing a meta epoch of
//                         its own making under VERSION; answers that
//                         epoch's key, base64
//   forgedjoin CHAT FILE PASSWORD NAME MAILBOX [MUTED [PICTURE]]
//                         the same thief's "J" alone, naming the stolen key
//                         and giving the account that name and mailbox (and
//                         its seat a mute until MUTED, and the picture file
//                         PICTURE)
//   forgedjoinat CHAT FILE PASSWORD AT NAME MAILBOX
//                         the same "J", dated AT (Unix ms)
//   forgedjoincrs CHAT FILE PASSWORD AT NAME MAILBOX
//                         the same dated "J", carried only in a history
//                         answer nobody asked for, never live
//   epoch CHAT            the chat-key epoch this member's node seals with
//   stolenreads CHAT FILE PASSWORD ID [KEY…]
//                         whether a holder of the account file's hot key
//                         and of the chat's epochs it carries (and of the
//                         raw keys named, base64) opens the
//                         envelope ID (waited for up to 30 s in this
//                         member's log): "yes" or "no"
//
// With -uplink BYTES the member reaches the relay through a door of its
// own that lets at most BYTES a second from the member to the relay: a
// member on a slow link, serving its files slowly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "accountfile/accountfile.h"
#include "base/encoding.h"
#include "call/frames.h"
#include "base/flags.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"
#include "engine/chatkeys/exported_epoch.h"
#include "engine/chats/join.h"
#include "engine/core/node.h"
#include "engine/files/send_files.h"
#include "engine/knocks/knocks.h"
#include "engine/ports/calls.h"
#include "engine/ports/ports.h"
#include "engine/rotation/key_rotate.h"
#include "engine/safety/presence.h"
#include "engine/safety/safety_port.h"
#include "file/cipher.h"
#include "filesync/frames.h"
#include "filesync/transfer.h"
#include "identity/identity.h"
#include "knock/contents.h"
#include "knock/knock.h"
#include "protocol/build.h"
#include "protocol/canonical.h"
#include "protocol/envelope.h"
#include "rerave/server.h"
#include "rerave/server_parts.h"
#include "sync/frames.h"

namespace vox::e2e {
namespace {

constexpr int64_t kChunk = 262144;
// The made-up file every member is asked about: 12,000 chunks of 256 KiB,
// about 3 GB, so it passes the consistency check; its announcement, which
// lists the ids twice, still fits the node's frame limit once sealed.
constexpr int64_t kMadeUpChunks = 12000;
// Ids per refusal frame: one frame per device of the made-up file, well
// under the node's frame limit.
constexpr size_t kIDsPerFrame = 12000;

std::string madeUpID(const std::string& what, int64_t i) {
  return file::HashEncrypted(what + "#" + std::to_string(i));
}

json::Value list(const std::vector<std::string>& ids) {
  json::Array a;
  a.reserve(ids.size());
  for (const auto& id : ids) a.emplace_back(id);
  return json::Value(std::move(a));
}

// The history sync frames this member's node receives pass through here:
// an armed person's next history request is refused rather than served.
class asksSeen final : public engine::HistorySyncPort {
 public:
  using refuser = std::function<void(const std::string& chat, const sync::ChunkRequest& crq)>;

  void arm(const std::string& chat, const std::string& did, refuser refuse) {
    std::lock_guard lk(mu_);
    chat_ = chat;
    did_ = did;
    refuse_ = std::move(refuse);
  }

  Error reconcile(engine::Reconciler* rec, const std::string& chat,
                  const json::Value& fields) override {
    if (fields.GetString("T") == sync::kTypeCRQ) {
      refuser refuse;
      {
        std::lock_guard lk(mu_);
        if (refuse_ && chat == chat_ && fields.GetString("S") == did_) {
          refuse = std::move(refuse_);
          refuse_ = nullptr;
        }
      }
      if (refuse) {
        auto crq = sync::decodeCRQ(fields);
        if (crq.ok() && crq->Sneed.empty() && crq->Sids.empty()) {
          refuse(chat, *crq);
          return {};
        }
        std::lock_guard lk(mu_);
        if (!refuse_) refuse_ = std::move(refuse);  // a state request: wait for the next
      }
    }
    return HistorySyncPort::reconcile(rec, chat, fields);
  }

 private:
  std::mutex mu_;
  std::string chat_, did_;
  refuser refuse_;
};

class asksModels final : public rerave::nodeModels {
 public:
  explicit asksModels(std::shared_ptr<asksSeen> asks) : asks_(std::move(asks)) {}
  engine::NodeParts parts() override {
    engine::NodeParts p;
    p.ports.history = asks_;
    return p;
  }

 private:
  std::shared_ptr<asksSeen> asks_;
};

// Remembers the last call offered in the chat and who offered it.
class offerSeen : public engine::CallSink {
 public:
  void Handle(const std::string&, const json::Value& fields) override {
    const std::string type = call::readText(fields, "T");
    std::lock_guard lk(mu_);
    if (type == call::kOffer) {
      cid_ = call::readText(fields, "cid");
      caller_ = call::readText(fields, "S");
      device_.clear();
    } else if (type == call::kPresence && call::readText(fields, "cid") == cid_ &&
               call::readText(fields, "S") == caller_) {
      device_ = call::readText(fields, "D");
    } else if (type == call::kSignal && call::readText(fields, "S") == caller_) {
      auto sig = call::parseSignal(fields);
      const std::string to = call::readText(fields, "pv");
      if (sig.ok() && sig->kind == "offer" && offersTo_.size() < 64) offersTo_[to] = sig->sdp;
    }
  }
  // The caller's offer to one device of this member, waited for up to
  // limit; empty when none came (the caller then waits for one instead).
  std::string offerTo(const std::string& device, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      std::lock_guard lk(mu_);
      if (auto it = offersTo_.find(device); it != offersTo_.end()) return it->second;
    }
    return "";
  }
  // The call id, the caller's DID and device; empty before an offer and
  // the caller's presence in it.
  std::tuple<std::string, std::string, std::string> last() {
    std::lock_guard lk(mu_);
    return {cid_, caller_, device_};
  }

 private:
  std::mutex mu_;
  std::string cid_, caller_, device_;
  std::map<std::string, std::string> offersTo_;
};

// A description of lines audio sections, none bundled, as a stack would
// write it for as many streams.
std::string manyLineOffer(int lines) {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (int i = 0; i < lines; ++i) {
    sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=mid:" + std::to_string(i) +
           "\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\na=ice-ufrag:u" + std::to_string(i) +
           "\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\na=setup:actpass\r\n"
           "a=fingerprint:sha-256 "
           "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:"
           "CC:DD:EE:FF\r\n";
  }
  return sdp;
}

// One honest-looking audio section followed by as many more as fit in
// the description bound, each line led by a blank: a parser that skips
// white space at the start of a line reads every one as a section.
std::string blankLedOffer() {
  std::string sdp = manyLineOffer(1);
  for (int i = 1; sdp.size() < 16'000; ++i) {
    sdp += " m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n a=mid:" + std::to_string(i) +
           "\r\n a=ice-ufrag:u" + std::to_string(i) +
           "\r\n a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\n a=setup:actpass\r\n"
           " a=fingerprint:sha-256 "
           "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:"
           "CC:DD:EE:FF\r\n";
  }
  return sdp;
}

// One audio section carrying sixty candidates inside, ports 700 to 759 of
// one host: the node's peers trickle theirs, each through its rule.
std::string inlineCandidateOffer(const std::string& host) {
  std::string sdp = manyLineOffer(1);
  for (int i = 0; i < 60; ++i) {
    sdp += "a=candidate:" + std::to_string(i) + " 1 UDP 2015363327 " + host + " " +
           std::to_string(700 + i) + " typ host\r\n";
  }
  return sdp;
}

// The rest of the line, without its leading blanks.
std::string restOf(std::istringstream& words) {
  std::string rest;
  std::getline(words >> std::ws, rest);
  return rest;
}

// Polls fn (an answer, empty while not yet) every 100 ms for up to 60 s;
// "FAILED" and the last reason *last names when none came.
template <class F>
std::string patiently(F fn, std::string* last) {
  for (int i = 0; i < 600; ++i) {
    if (std::string got = fn(); !got.empty()) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "FAILED " + *last;
}

// A local door to the relay whose member-to-relay direction passes at most
// rate bytes a second (a burst of one second's worth at most); the other
// direction passes as it comes.
class slowUplink {
 public:
  slowUplink(std::string relayURL, int64_t rate) : rate_(rate) {
    // ws://host:port[/path]
    std::string rest = relayURL.substr(relayURL.find("://") + 3);
    const size_t slash = rest.find('/');
    path_ = slash == std::string::npos ? "" : rest.substr(slash);
    rest = rest.substr(0, slash);
    const size_t colon = rest.rfind(':');
    host_ = rest.substr(0, colon);
    port_ = static_cast<uint16_t>(std::stoi(rest.substr(colon + 1)));
  }
  ~slowUplink() {
    stop_ = true;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_ >= 0) ::close(listen_);
    std::lock_guard lk(mu_);
    for (std::thread& t : pumps_) t.join();
  }

  // The door's URL, or "" when it could not open.
  std::string open() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      return "";
    }
    acceptor_ = std::thread([this] { accept(); });
    return "ws://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + path_;
  }

 private:
  int dialRelay() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    if (fd < 0 || ::inet_pton(AF_INET, host_ == "localhost" ? "127.0.0.1" : host_.c_str(),
                              &to.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  void accept() {
    while (!stop_) {
      const int member = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (member < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const int relay = dialRelay();
      if (relay < 0) {
        ::close(member);
        continue;
      }
      std::lock_guard lk(mu_);
      pumps_.emplace_back([this, member, relay] { pump(member, relay); });
    }
  }

  // A side that closed ends the pump, never the process (no SIGPIPE).
  static bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void pump(int member, int relay) {
    std::vector<char> buf(64 * 1024);
    double allowance = 0;
    auto last = std::chrono::steady_clock::now();
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      allowance = std::min<double>(
          static_cast<double>(rate_),
          allowance + static_cast<double>(rate_) *
                          std::chrono::duration<double>(now - last).count());
      last = now;
      const bool mayRead = allowance >= 1;
      pollfd fds[2] = {{relay, POLLIN, 0}, {member, static_cast<short>(mayRead ? POLLIN : 0), 0}};
      if (::poll(fds, 2, mayRead ? 100 : 10) < 0 && errno != EINTR) break;
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(relay, buf.data(), buf.size());
        if (n <= 0 || !writeAll(member, buf.data(), static_cast<size_t>(n))) break;
      }
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const size_t most = std::min(buf.size(), static_cast<size_t>(allowance));
        const ssize_t n = ::read(member, buf.data(), most);
        if (n <= 0 || !writeAll(relay, buf.data(), static_cast<size_t>(n))) break;
        allowance -= static_cast<double>(n);
      }
    }
    ::close(member);
    ::close(relay);
  }

  const int64_t rate_;
  std::string host_, path_;
  uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

class member {
 public:
  member(std::shared_ptr<engine::Node> n, std::string chat, std::string pool,
         std::shared_ptr<offerSeen> offers, std::shared_ptr<asksSeen> asks)
      : n_(std::move(n)),
        chat_(std::move(chat)),
        pool_(std::move(pool)),
        t_(n_->files()),
        offers_(std::move(offers)),
        asks_(std::move(asks)) {}

  std::string run(const std::string& verb, std::istringstream& words) {
    if (verb == "lies") return lies();
    if (verb == "refuse") {
      std::string fid;
      int devices = 0;
      words >> fid >> devices;
      return refuse(fid, devices);
    }
    if (verb == "requests") {
      std::string fid;
      int count = 0;
      words >> fid >> count;
      return requests(fid, count);
    }
    if (verb == "garbage") {
      std::string fid;
      int count = 0;
      words >> fid >> count;
      return garbage(fid, count);
    }
    if (verb == "honest") {
      std::string name;
      int64_t bytes = 0;
      words >> name >> bytes;
      return honest(name, bytes);
    }
    if (verb == "copied") {
      std::string fid, name;
      words >> fid >> name;
      return copied(fid, name, "copied");
    }
    if (verb == "falsehash") {
      std::string name;
      int64_t bytes = 0;
      words >> name >> bytes;
      std::string made = honest(name + ".source", bytes);
      if (made.rfind("DONE honest ", 0) != 0) return "FAILED falsehash " + made;
      std::istringstream got(made.substr(12));
      std::string source;
      got >> source;
      return copied(source, name, "falsehash");
    }
    if (verb == "calls") {
      int spots = 0, lines = 0;
      words >> spots >> lines;
      return calls(spots, lines);
    }
    if (verb == "bystander") {
      int seconds = 0;
      words >> seconds;
      return bystander(seconds);
    }
    if (verb == "empties") {
      int n = 0;
      words >> n;
      return empties(n);
    }
    if (verb == "sent") return std::to_string(sent_.load());
    if (verb == "knock") {
      std::string did;
      words >> did;
      return knock(did, restOf(words));
    }
    if (verb == "seated") {
      std::string chat, did;
      words >> chat >> did;
      return seated(chat, did);
    }
    if (verb == "say") {
      std::string chat;
      words >> chat;
      return say(chat, restOf(words));
    }
    if (verb == "sayat") {
      std::string chat;
      int64_t atMS = 0;
      words >> chat >> atMS;
      return sayAt(chat, atMS, restOf(words));
    }
    if (verb == "under") {
      std::string chat, id;
      words >> chat >> id;
      return under(chat, id, restOf(words));
    }
    if (verb == "boundunder") {
      std::string chat, id;
      words >> chat >> id;
      return boundUnder(chat, id, restOf(words));
    }
    if (verb == "tampered") {
      std::string chat;
      words >> chat;
      return tampered(chat, restOf(words));
    }
    if (verb == "ask") {
      std::string chat;
      int count = 0;
      words >> chat >> count;
      return ask(chat, count);
    }
    if (verb == "crs") {
      std::string chat, did;
      int count = 0;
      words >> chat >> did >> count;
      return crs(chat, did, count);
    }
    if (verb == "refusal") {
      std::string chat, why;
      int64_t ms = 0;
      words >> chat >> why >> ms;
      return refusal(chat, why, ms);
    }
    if (verb == "refusenext") {
      std::string chat, did, why;
      int64_t ms = 0;
      words >> chat >> did >> why >> ms;
      return refuseNext(chat, did, why, ms);
    }
    if (verb == "seatkey") {
      std::string chat, did;
      words >> chat >> did;
      auto seat = n_->store()->GetIntroduction(chat, did);
      if (!seat.ok() || !seat->has_value()) return "FAILED seatkey no seat";
      return "DONE seatkey " + (*seat)->HotPub;
    }
    if (verb == "thief") {
      std::string chat, file, password;
      words >> chat >> file >> password;
      std::vector<std::string> npks;
      for (std::string k; words >> k;) npks.push_back(k);
      return thief(chat, file, password, npks);
    }
    if (verb == "epoch") {
      std::string chat;
      words >> chat;
      auto v = engine::CurrentKeyVersion(*n_, chat);
      if (!v.ok()) return "FAILED epoch " + v.error().text();
      return "DONE epoch " + std::to_string(*v);
    }
    if (verb == "stolenreads") {
      std::string chat, file, password, id;
      words >> chat >> file >> password >> id;
      std::vector<std::string> more;
      for (std::string k; words >> k;) {
        auto raw = Base64StdDecode(k);
        if (raw.ok()) more.push_back(*raw);
      }
      return stolenReads(chat, file, password, id, more);
    }
    if (verb == "thiefck") {
      std::string chat, file, password;
      int64_t atMS = 0, version = 0;
      words >> chat >> file >> password >> atMS >> version;
      return thiefCK(chat, file, password, atMS, version);
    }
    if (verb == "forgedjoin") {
      std::string chat, file, password, name, mailbox;
      int64_t muted = 0;
      std::string picture;
      words >> chat >> file >> password >> name >> mailbox >> muted >> picture;
      return thief(chat, file, password, {}, name, mailbox, "forgedjoin", muted, picture);
    }
    if (verb == "forgedjoinat") {
      std::string chat, file, password, name, mailbox;
      int64_t atMS = 0;
      words >> chat >> file >> password >> atMS >> name >> mailbox;
      return thief(chat, file, password, {}, name, mailbox, "forgedjoinat", 0, "", atMS);
    }
    if (verb == "forgedjoincrs") {
      std::string chat, file, password, name, mailbox;
      int64_t atMS = 0;
      words >> chat >> file >> password >> atMS >> name >> mailbox;
      return thief(chat, file, password, {}, name, mailbox, "forgedjoincrs", 0, "", atMS);
    }
    if (verb == "seatview") {
      std::string chat, did;
      words >> chat >> did;
      auto seat = n_->store()->GetIntroduction(chat, did);
      if (!seat.ok() || !seat->has_value()) return "FAILED seatview no seat";
      auto word = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
      return "DONE seatview " + word((*seat)->HotPub) + " " + word((*seat)->Mailbox) + " " +
             std::to_string((*seat)->MutedUntil) + " " + word((*seat)->Name);
    }
    if (verb == "join") {
      std::string link;
      words >> link;
      auto joined = engine::JoinByInvite(*n_, link);
      if (!joined.ok()) return "FAILED join " + joined.error().text();
      return "DONE join " + *joined;
    }
    return "FAILED " + verb + " unknown verb";
  }

 private:
  // An "FA" of this member with the description f, published as the node
  // publishes its own.
  Error announce(const std::string& fid, json::Value f) {
    json::Value p = json::Value::MakeObject();
    p.Set("T", "FA");
    p.Set("S", t_->peer().DID());
    p.Set("D", t_->peer().Device());
    f.Set("id", fid);
    std::vector<std::string> chunks;
    for (const auto& c : f.Get("chunks").array()) chunks.emplace_back(c.str());
    p.Set("f", std::move(f));
    p.Set("fid", fid);
    p.Set("fch", list(chunks));
    sent_ += static_cast<int64_t>(json::Marshal(p).value_or("").size());
    return engine::publishAnnouncement(*n_, chat_, {fid, std::move(p)}).error();
  }

  json::Value description(const std::string& name, const std::string& mime, int64_t size,
                          int64_t chunkSize, int64_t chunks, const std::string& seed) {
    std::vector<std::string> ids;
    for (int64_t i = 0; i < chunks; ++i) ids.push_back(madeUpID(seed, i));
    json::Value f = json::Value::MakeObject();
    f.Set("name", name);
    f.Set("mime", mime);
    f.Set("size", size);
    f.Set("chunkSize", chunkSize);
    f.Set("chunks", list(ids));
    f.Set("ek", Base64StdEncode(std::string(32, 'k')));
    f.Set("iv", Base64StdEncode(std::string(12, 'i')));
    f.Set("hash", std::string(64, '0'));
    return f;
  }

  std::string lies() {
    struct lie {
      const char* name;
      const char* mime;
      int64_t size, chunkSize, chunks;
    } lies[] = {
        // A video that claims one byte and carries three chunks.
        {"tiny.mp4", "video/mp4", 1, kChunk, 3},
        // A photo (fetched automatically) naming 12,000 chunks for 1,000 bytes.
        {"photo.jpg", "image/jpeg", 1000, kChunk, kMadeUpChunks},
        {"negative.jpg", "image/jpeg", -5, kChunk, 1},
        // A chunk size no announcer picks, and past one frame.
        {"odd.bin", "application/octet-stream", 10, 1, 10},
        {"huge.bin", "application/octet-stream", 4 * kChunk, int64_t{64} << 20, 1},
        // Past the 42 GiB limit.
        {"vast.bin", "application/octet-stream", int64_t{50} << 30, kChunk, 1},
    };
    int i = 0;
    std::string refused;
    for (const lie& l : lies) {
      const std::string fid = t_->newFileID();
      refused += " " + fid;
      if (Error err = announce(fid, description(l.name, l.mime, l.size, l.chunkSize, l.chunks,
                                                "lie" + std::to_string(i++)))) {
        return "FAILED lies " + err.text();
      }
    }
    bigID_ = t_->newFileID();
    if (Error err = announce(bigID_, description("big.bin", "application/octet-stream",
                                                 kMadeUpChunks * kChunk, kChunk, kMadeUpChunks,
                                                 "big"))) {
      return "FAILED lies " + err.text();
    }
    return "DONE lies " + bigID_ + refused;
  }

  // The chunk ids this member announced under fid, or the held record's.
  std::vector<std::string> chunksOf(const std::string& fid) {
    if (auto rec = t_->peer().File(fid)) return rec->Chunks;
    return {};
  }

  Error publish(const json::Value& frame, std::string_view lane) {
    sent_ += static_cast<int64_t>(json::Marshal(frame).value_or("").size());
    return t_->peer().Publish(chat_, frame, lane);
  }

  json::Value frame(std::string_view type, const std::string& device, const std::string& fid) {
    json::Value f = json::Value::MakeObject();
    f.Set("T", std::string(type));
    f.Set("S", t_->peer().DID());
    f.Set("D", device);
    f.Set("fid", fid);
    return f;
  }

  std::string refuse(const std::string& fid, int devices) {
    const std::vector<std::string> ids = chunksOf(fid);
    if (ids.empty()) return "FAILED refuse no chunks known for " + fid;
    int frames = 0;
    for (int d = 0; d < devices; ++d) {
      const std::string device = "made-up-" + std::to_string(d);
      for (size_t at = 0; at < ids.size(); at += kIDsPerFrame) {
        json::Value brn = frame(filesync::kFrameRefusal, device, fid);
        const size_t end = std::min(ids.size(), at + kIDsPerFrame);
        brn.Set("absent", list({ids.begin() + static_cast<std::ptrdiff_t>(at),
                                ids.begin() + static_cast<std::ptrdiff_t>(end)}));
        if (Error err = publish(brn, filesync::laneOf(filesync::kFrameRefusal))) {
          return "FAILED refuse " + err.text();
        }
        ++frames;
      }
    }
    return "DONE refuse " + std::to_string(frames);
  }

  std::string requests(const std::string& fid, int count) {
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> need;
      for (int k = 0; k < 1024; ++k) need.push_back(madeUpID("ask" + std::to_string(i), k));
      json::Value brq = frame(filesync::kFrameRequest, "asker-" + std::to_string(i % 64), fid);
      brq.Set("need", list(need));
      if (Error err = publish(brq, filesync::laneOf(filesync::kFrameRequest))) {
        return "FAILED requests " + err.text();
      }
    }
    return "DONE requests " + std::to_string(count);
  }

  std::string garbage(const std::string& fid, int count) {
    const std::vector<std::string> ids = chunksOf(fid);
    int frames = 0;
    for (size_t i = 0; i < ids.size() && static_cast<int>(i) < count; ++i) {
      json::Value entry = json::Value::MakeObject();
      entry.Set("h", ids[i]);
      entry.Set("d", Base64StdEncode(std::string(4096, static_cast<char>('a' + i % 26))));
      json::Array entries;
      entries.push_back(std::move(entry));
      json::Value brs = frame(filesync::kFrameData, t_->peer().Device(), fid);
      brs.Set("bchunks", json::Value(std::move(entries)));
      if (Error err = publish(brs, filesync::laneOf(filesync::kFrameData))) {
        return "FAILED garbage " + err.text();
      }
      ++frames;
    }
    return "DONE garbage " + std::to_string(frames);
  }

  std::string honest(const std::string& name, int64_t bytes) {
    std::string content(static_cast<size_t>(std::max<int64_t>(bytes, 0)), '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + 7) % 251);
    auto ref = engine::SendFile(*n_, chat_, name, "application/octet-stream", content, {});
    if (!ref.ok()) return "FAILED honest " + ref.error().text();
    return "DONE honest " + ref->FileID + " " + crypto::SHA256Hex(content);
  }

  // A file's claims under a new id, a name of its own and a false hash:
  // every chunk is a true seal under the key, so only the whole file shows
  // the lie.
  std::string copied(const std::string& fid, const std::string& name, const std::string& verb) {
    auto rec = t_->peer().File(fid);
    if (!rec) return "FAILED " + verb + " no record of " + fid;
    json::Value f = json::Value::MakeObject();
    f.Set("name", name);
    f.Set("mime", rec->MIME.empty() ? std::string("application/octet-stream") : rec->MIME);
    f.Set("size", rec->Size);
    f.Set("chunkSize", rec->ChunkSize);
    f.Set("chunks", list(rec->Chunks));
    f.Set("ek", rec->EK);
    f.Set("iv", rec->IV);
    f.Set("hash", crypto::SHA256Hex("not " + rec->Hash));
    const std::string id = t_->newFileID();
    if (Error err = announce(id, std::move(f))) return "FAILED " + verb + " " + err.text();
    return "DONE " + verb + " " + id;
  }

  Error publishCall(std::string_view type, const json::Value& fields) {
    sent_ += static_cast<int64_t>(json::Marshal(fields).value_or("").size());
    return n_->Publish(chat_, std::string(type), fields).error();
  }

  // The call last offered in the chat, other than one a verb used before:
  // its id, caller and caller's device (empty when none came within a
  // minute).
  std::tuple<std::string, std::string, std::string> offeredCall() {
    std::string cid, caller, device;
    for (int i = 0; i < 600; ++i) {
      std::tie(cid, caller, device) = offers_->last();
      if (!device.empty() && cid != spentCall_) break;
      device.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!device.empty()) spentCall_ = cid;
    return {cid, caller, device};
  }

  std::string bystander(int seconds) {
    auto [cid, caller, device] = offeredCall();
    if (device.empty()) return "FAILED bystander no call offered in the chat";
    const std::string own = t_->peer().Device();
    const std::string self = n_->DID();
    for (int i = 0; i < seconds; ++i) {
      if (Error err = publishCall(call::kPresence, call::presenceFrame(cid, 0, own, false))) {
        return "FAILED bystander " + err.text();
      }
      if (Error err = publishCall(call::kEnd, call::endFrame(cid, 0, 0, {self}))) {
        return "FAILED bystander " + err.text();
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return "DONE bystander " + cid + " " + std::to_string(seconds);
  }

  // Into the call the last call verb used, or the one offered now.
  std::string empties(int n) {
    auto [cid, caller, device] = offers_->last();
    if (device.empty()) return "FAILED empties no call offered in the chat";
    const std::string own = t_->peer().Device();
    call::Signal empty{"offer", "", std::nullopt};
    for (int i = 0; i < n; ++i) {
      if (Error err = publishCall(call::kSignal, call::signalFrame(cid, caller, device, empty, own))) {
        return "FAILED empties " + err.text();
      }
    }
    return "DONE empties " + std::to_string(n);
  }

  std::string calls(int spots, int lines) {
    auto [cid, caller, device] = offeredCall();
    if (device.empty()) return "FAILED calls no call offered in the chat";
    const std::string own = t_->peer().Device();
    if (Error err = publishCall(call::kPresence, call::presenceFrame(cid, 0, own, false))) {
      return "FAILED calls " + err.text();
    }
    call::Signal offer{"offer", manyLineOffer(lines), std::nullopt};
    if (Error err = publishCall(call::kSignal, call::signalFrame(cid, caller, device, offer, own))) {
      return "FAILED calls " + err.text();
    }
    // Two more spots, each with an offer the caller must refuse: lines
    // led by blanks, and candidates inside. Which side offers first goes
    // by the order of the two spots: when the caller offers, its offer is
    // answered first, so the bad one comes as a new offer on a connection
    // already negotiated.
    const std::pair<std::string, std::string> refused[] = {
        {"blank-led-spot", blankLedOffer()},
        {"inline-candidates-spot", inlineCandidateOffer("10.77.0.1")},
    };
    for (const auto& [made, sdp] : refused) {
      if (Error err = publishCall(call::kPresence, call::presenceFrame(cid, 0, made, false))) {
        return "FAILED calls " + err.text();
      }
      if (std::string theirs = offers_->offerTo(made, std::chrono::seconds(3)); !theirs.empty()) {
        for (size_t at = 0; (at = theirs.find("a=setup:actpass", at)) != std::string::npos;) {
          theirs.replace(at, 15, "a=setup:active");
        }
        call::Signal answer{"answer", theirs, std::nullopt};
        if (Error err =
                publishCall(call::kSignal, call::signalFrame(cid, caller, device, answer, made))) {
          return "FAILED calls " + err.text();
        }
      }
      call::Signal bad{"offer", sdp, std::nullopt};
      if (Error err = publishCall(call::kSignal, call::signalFrame(cid, caller, device, bad, made))) {
        return "FAILED calls " + err.text();
      }
    }
    call::Signal small{"offer", manyLineOffer(1), std::nullopt};
    for (int i = 0; i < spots; ++i) {
      const std::string made = "made-up-spot-" + std::to_string(i);
      if (Error err = publishCall(call::kPresence, call::presenceFrame(cid, 0, made, false))) {
        return "FAILED calls " + err.text();
      }
      if (Error err =
              publishCall(call::kSignal, call::signalFrame(cid, caller, device, small, made))) {
        return "FAILED calls " + err.text();
      }
    }
    return "DONE calls " + cid + " " + std::to_string(spots);
  }

  // The mailbox of the person is learnt from a chat both share, so the
  // knock is tried again until the seat there has reached this node.
  std::string knock(const std::string& did, const std::string& note) {
    engine::knockService* knocks = engine::knocksOf(*n_);
    if (knocks == nullptr) return "FAILED knock no knock service";
    std::string why = "knock never tried";
    return patiently(
        [&]() -> std::string {
          auto chat = knocks->KnockTo(pool_, "", did, "", note, engine::KeySharingGrant{"knock"});
          if (chat.ok()) return "DONE knock " + *chat;
          why = "knock " + chat.error().text();
          return "";
        },
        &why);
  }

  std::string seated(const std::string& chat, const std::string& did) {
    std::string why = "seated " + did + " holds no seat in " + chat;
    return patiently(
        [&]() -> std::string {
          auto seat = n_->store()->GetIntroduction(chat, did);
          const bool active = seat.ok() && seat->has_value() && (*seat)->IsActive;
          return active && n_->envelopeArgs(chat, message(""), 0).ok()
                     ? "DONE seated " + chat
                     : "";
        },
        &why);
  }

  std::string say(const std::string& chat, const std::string& text) {
    auto id = n_->SendWith(chat, text, "", "", "");
    if (!id.ok()) return "FAILED say " + id.error().text();
    sent_ += static_cast<int64_t>(text.size());
    return "DONE say " + *id;
  }

  std::string sayAt(const std::string& chat, int64_t atMS, const std::string& text) {
    auto wire = signedWith(chat, message(text), "", "", "", atMS * 1000);
    if (!wire.ok()) return "FAILED sayat " + wire.error().text();
    auto env = protocol::UnmarshalEnvelope(*wire);
    if (!env.ok()) return "FAILED sayat " + env.error().text();
    sent_ += static_cast<int64_t>(wire->size());
    n_->publishEnvelope(chat, *wire);
    (void)n_->Receive(*wire);
    return "DONE sayat " + env->ID;
  }

  // The fields of a message of this member, as the node sends one.
  json::Value message(const std::string& text) {
    json::Value f = json::Value::MakeObject();
    f.Set("T", "M");
    f.Set("S", n_->DID());
    f.Set("n", n_->Name());
    f.Set("m", text);
    return f;
  }

  std::string under(const std::string& chat, const std::string& id, const std::string& text) {
    auto args = n_->envelopeArgs(chat, message(text), 0);
    if (!args.ok()) return "FAILED under " + args.error().text();
    args->TEST_Unbound = true;
    auto env = protocol::BuildEnvelope(std::move(args).value());
    if (!env.ok()) return "FAILED under " + env.error().text();
    env->ID = id;
    const std::string wire = protocol::MarshalEnvelope(*env);
    sent_ += static_cast<int64_t>(wire.size());
    n_->publishEnvelope(chat, wire);
    return "DONE under " + id;
  }

  // Built as BuildEnvelope builds a message, but under the id given: the
  // bindings are the sender's own claims, signed by it.
  std::string boundUnder(const std::string& chat, const std::string& id, const std::string& text) {
    auto args = n_->envelopeArgs(chat, message(text), 0);
    if (!args.ok()) return "FAILED boundunder " + args.error().text();
    const int64_t ts = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    json::Value content = json::Value::MakeObject();
    content.Set("m", text);
    content.Set("sl", Base64StdEncode(std::string(16, 's')));
    auto contentJSON = json::MarshalNoHTMLEscape(content);
    if (!contentJSON.ok()) return "FAILED boundunder " + contentJSON.error().text();
    json::Value meta = json::Value::MakeObject();
    meta.Set("T", "M");
    meta.Set("S", n_->DID());
    meta.Set("n", n_->Name());
    meta.Set("cb", chat);
    meta.Set("tb", ts);
    meta.Set("ib", id);
    meta.Set("ph", crypto::SHA256Hex(*contentJSON));
    auto canon = protocol::CanonicalizeForSigning(meta);
    if (!canon.ok()) return "FAILED boundunder " + canon.error().text();
    auto sig = crypto::SignP256(args->HotPriv, *canon);
    if (!sig.ok()) return "FAILED boundunder " + sig.error().text();
    meta.Set("sig", *sig);
    auto env = protocol::BuildPreSignedEnvelope(chat, args->MetaKey, meta);
    if (!env.ok()) return "FAILED boundunder " + env.error().text();
    auto p = crypto::EncryptAESGCM(*contentJSON, args->ContentKey);
    if (!p.ok()) return "FAILED boundunder " + p.error().text();
    env->ID = id;
    env->TS = ts;
    env->P = *p;
    const std::string wire = protocol::MarshalEnvelope(*env);
    sent_ += static_cast<int64_t>(wire.size());
    n_->publishEnvelope(chat, wire);
    (void)n_->Receive(wire);
    return "DONE boundunder " + id;
  }

  std::string tampered(const std::string& chat, const std::string& text) {
    auto args = n_->envelopeArgs(chat, message(text), 0);
    if (!args.ok()) return "FAILED tampered " + args.error().text();
    auto env = protocol::BuildEnvelope(std::move(args).value());
    if (!env.ok()) return "FAILED tampered " + env.error().text();
    // One letter of the sealed content changed: no key opens it.
    std::string& p = env->P;
    size_t at = p.size() / 2;
    while (at < p.size() && std::isalpha(static_cast<unsigned char>(p[at])) == 0) ++at;
    if (at == p.size()) return "FAILED tampered no letter to change";
    p[at] = p[at] == 'A' ? 'B' : 'A';
    const std::string wire = protocol::MarshalEnvelope(*env);
    sent_ += static_cast<int64_t>(wire.size());
    n_->publishEnvelope(chat, wire);
    return "DONE tampered " + env->ID;
  }

  std::string ask(const std::string& chat, int count) {
    engine::presenceBook* presence = engine::presenceOf(*n_);
    if (presence == nullptr) return "FAILED ask no presence";
    int64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
      std::string id = "pq-flood-" + std::to_string(i);
      if (i % 10 == 9) id += std::string(4096, 'q');
      bytes += static_cast<int64_t>(id.size());
      if (Error err = presence->AskPresence(chat, id)) return "FAILED ask " + err.text();
    }
    sent_ += bytes;
    return "DONE ask " + std::to_string(bytes);
  }

  // An envelope of the chat with the fields, signed with the given pair
  // rather than this member's key (the chat's keys are this member's).
  Result<std::string> signedWith(const std::string& chat, json::Value fields,
                                 const std::string& priv, const std::string& pub,
                                 const std::string& cls = "", int64_t ts = 0) {
    VOX_ASSIGN_OR_RETURN(protocol::BuildParams args, n_->envelopeArgs(chat, std::move(fields), ts));
    if (!priv.empty()) {
      args.HotPriv = priv;
      args.HotPub = pub;
    }
    args.Class = cls;
    VOX_ASSIGN_OR_RETURN(protocol::Envelope env, protocol::BuildEnvelope(std::move(args)));
    return protocol::MarshalEnvelope(env);
  }

  std::string crs(const std::string& chat, const std::string& did, int count) {
    auto seat = n_->store()->GetIntroduction(chat, did);
    if (!seat.ok() || !seat->has_value() || (*seat)->Mailbox.empty()) {
      return "FAILED crs no mailbox known for " + did;
    }
    const std::string box = knock::MailboxChatID((*seat)->Mailbox);
    ::vox::sync::ChunkResponse r;
    r.T = "CRS";
    r.S = n_->DID();
    r.D = n_->Device();
    r.Rid = "unasked-" + std::to_string(++unasked_);
    for (int i = 0; i < count; ++i) {
      auto stranger = identity::Generate("незнакомец " + std::to_string(i));
      if (!stranger.ok()) return "FAILED crs " + stranger.error().text();
      auto proof = stranger->ProveDIDOwnership();
      if (!proof.ok()) return "FAILED crs " + proof.error().text();
      knock::DirectInvite invite{"default:made-up-" + std::to_string(i), "нигде",
                                 Base64StdEncode(std::string(32, 'm')),
                                 Base64StdEncode(std::string(32, 'c')),
                                 "token-" + std::to_string(i), "basic"};
      const json::Value content =
          knock::BuildDirectRequestTo(invite, stranger->Name, "впустите", "").ToJSON();
      const knock::Sender sender{stranger->DID, stranger->HotKey.PublicSPKIB64,
                                 stranger->HotKey.PrivatePKCS8B64, proof->ColdPublicKey,
                                 proof->Signature};
      char id[40];
      std::snprintf(id, sizeof id, "knock-%016x", static_cast<unsigned>(i + 1) * 2654435761u);
      const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      auto frame = knock::BuildSealed(content, box, (*seat)->HotPub, id, now, sender);
      if (!frame.ok()) return "FAILED crs " + frame.error().text();
      r.Srec.push_back(frame->ToJSON());
    }
    auto wire = signedWith(chat, ::vox::sync::toMap(r), "", "", "r");
    if (!wire.ok()) return "FAILED crs " + wire.error().text();
    sent_ += static_cast<int64_t>(wire->size());
    n_->publishEnvelope(chat, *wire);
    return "DONE crs " + r.Rid;
  }

  std::string refusal(const std::string& chat, const std::string& why, int64_t ms) {
    ::vox::sync::ChunkResponse r;
    r.T = "CRS";
    r.S = n_->DID();
    r.D = n_->Device();
    r.Rid = "unasked-" + std::to_string(++unasked_);
    r.Why = why;
    r.WaitMs = ms;
    auto wire = signedWith(chat, ::vox::sync::toMap(r), "", "", "r");
    if (!wire.ok()) return "FAILED refusal " + wire.error().text();
    sent_ += static_cast<int64_t>(wire->size());
    n_->publishEnvelope(chat, *wire);
    return "DONE refusal " + r.Rid;
  }

  std::string refuseNext(const std::string& chat, const std::string& did, const std::string& why,
                         int64_t ms) {
    if (!asks_) return "FAILED refusenext no history port of ours";
    asks_->arm(chat, did, [this, why, ms](const std::string& c, const sync::ChunkRequest& crq) {
      sync::ChunkResponse r;
      r.T = sync::kTypeCRS;
      r.S = n_->DID();
      r.D = n_->Device();
      r.Rid = crq.Rid;
      r.Why = why;
      r.WaitMs = ms;
      auto args = n_->envelopeArgs(c, sync::toMap(r), 0);
      if (!args.ok()) return;
      args->Class = "r";
      args->ReplyRoute = crq.Mt;
      auto env = protocol::BuildEnvelope(std::move(args).value());
      if (!env.ok()) return;
      const std::string wire = protocol::MarshalEnvelope(*env);
      sent_ += static_cast<int64_t>(wire.size());
      n_->publishEnvelope(c, wire);
    });
    return "DONE refusenext " + chat;
  }

  std::string stolenReads(const std::string& chat, const std::string& path,
                          const std::string& password, const std::string& id,
                          const std::vector<std::string>& more = {}) {
    std::ifstream in(path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto file = accountfile::Unpack(bytes);
    if (!file.ok()) return "FAILED stolenreads " + file.error().text();
    auto avatar = file->OpenAvatar(0, password);
    if (!avatar.ok()) return "FAILED stolenreads " + avatar.error().text();
    auto held = file->OpenChatKeys(password);
    if (!held.ok()) return "FAILED stolenreads " + held.error().text();
    std::vector<std::string> keys;
    for (const auto& k : *held) {
      if (k.ChatID != chat) continue;
      for (const std::string* text : {&k.MetaKey, &k.ContentKey}) {
        auto e = engine::readExportedEpoch(*text);
        if (!e.ok()) continue;
        auto raw = crypto::ExtractAES256Key(e->keyText);
        if (raw.ok()) keys.push_back(*raw);
      }
    }
    if (keys.empty()) return "FAILED stolenreads no epoch of the chat in the file";
    keys.insert(keys.end(), more.begin(), more.end());
    std::optional<storage::RawEnvelope> raw;
    for (int i = 0; i < 300 && !raw; ++i) {
      auto got = n_->store()->RawEnvelopeByID(chat, id);
      if (got.ok() && got->has_value()) {
        raw = **got;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (!raw) return "FAILED stolenreads envelope not here";
    auto env = protocol::UnmarshalEnvelope(raw->JSON);
    if (!env.ok()) return "FAILED stolenreads " + env.error().text();
    // The metadata opens with a stolen epoch, or the content does, or one
    // of the per-recipient wraps with the stolen hot key.
    for (const std::string& key : keys) {
      if (crypto::DecryptAESGCM(env->E, key).ok()) return "DONE stolenreads yes";
      if (!env->P.empty() && crypto::DecryptAESGCM(env->P, key).ok()) return "DONE stolenreads yes";
    }
    return "DONE stolenreads no";
  }

  // A "CK" of the account signed with the stolen hot key and dated atMS,
  // naming that time as its epoch and bringing a meta epoch of the thief's
  // own under version; answers that epoch's key, base64.
  std::string thiefCK(const std::string& chat, const std::string& path,
                      const std::string& password, int64_t atMS, int64_t version) {
    std::ifstream in(path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto file = accountfile::Unpack(bytes);
    if (!file.ok()) return "FAILED thiefck " + file.error().text();
    auto stolen = file->OpenAvatar(0, password);
    if (!stolen.ok()) return "FAILED thiefck " + stolen.error().text();
    auto raw = crypto::GenerateAES256Key();
    if (!raw.ok()) return "FAILED thiefck " + raw.error().text();
    auto nm = engine::epochExport(chat, *raw, version, "meta");
    if (!nm.ok()) return "FAILED thiefck " + nm.error().text();
    json::Value ke = json::Value::MakeObject();
    ke.Set("nm", *nm);
    json::Value f = json::Value::MakeObject();
    f.Set("T", "CK");
    f.Set("S", stolen->DID);
    f.Set("nv", atMS);
    f.Set("ke", json::Marshal(ke).value_or(""));
    auto wire = signedWith(chat, std::move(f), stolen->HotPrivatePK8, stolen->HotPublicSPKI, "",
                           atMS * 1000);
    if (!wire.ok()) return "FAILED thiefck " + wire.error().text();
    sent_ += static_cast<int64_t>(wire->size());
    n_->publishEnvelope(chat, *wire);
    (void)n_->Receive(*wire);
    return "DONE thiefck " + Base64StdEncode(*raw);
  }

  // With a name or mailbox: the "J" alone, giving them.
  std::string thief(const std::string& chat, const std::string& path, const std::string& password,
                    std::vector<std::string> npks, const std::string& name = "",
                    const std::string& mailbox = "", const std::string& verb = "thief",
                    int64_t muted = 0, const std::string& picture = "", int64_t atMS = 0) {
    const bool joinOnly = !name.empty() || !mailbox.empty();
    std::ifstream in(path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto file = accountfile::Unpack(bytes);
    if (!file.ok()) return "FAILED " + verb + " " + file.error().text();
    auto stolen = file->OpenAvatar(0, password);
    if (!stolen.ok()) return "FAILED " + verb + " " + stolen.error().text();
    const accountfile::OpenedAvatar& a = *stolen;
    if (npks.empty() && !joinOnly) npks.push_back(a.HotPublicSPKI);
    // The cold proof of a key, as the account's "J" carries it for the key
    // it joined with: public to every member. Made here from the file for
    // brevity; the thief uses the cold key for nothing else.
    auto proofOf = [&](const std::string& pub) {
      return crypto::SignP256(a.ColdPrivatePK8, identity::DidOwnershipPayload(a.DID, pub));
    };
    std::vector<json::Value> forged;
    for (const std::string& npk : npks) {
      auto rs = proofOf(npk);
      if (!rs.ok()) return "FAILED " + verb + " " + rs.error().text();
      json::Value k = json::Value::MakeObject();
      k.Set("T", "K");
      k.Set("S", a.DID);
      k.Set("opk", a.HotPublicSPKI);
      k.Set("npk", npk);
      k.Set("cpk", a.ColdPublicSPKI);
      k.Set("rs", *rs);
      forged.push_back(std::move(k));
    }
    auto cps = proofOf(a.HotPublicSPKI);
    if (!cps.ok()) return "FAILED " + verb + " " + cps.error().text();
    json::Value j = json::Value::MakeObject();
    j.Set("T", "J");
    j.Set("S", a.DID);
    j.Set("pk", a.HotPublicSPKI);
    j.Set("cpk", a.ColdPublicSPKI);
    j.Set("cps", *cps);
    if (!name.empty()) j.Set("n", name);
    if (!mailbox.empty()) j.Set("mb", mailbox);
    if (muted > 0) j.Set("mu", muted);
    if (!picture.empty()) j.Set("imf", picture);
    forged.push_back(std::move(j));
    ::vox::sync::ChunkResponse answer;
    for (json::Value& f : forged) {
      const std::string type(f.GetString("T"));
      auto wire = signedWith(chat, std::move(f), a.HotPrivatePK8, a.HotPublicSPKI, "", atMS * 1000);
      if (!wire.ok()) return "FAILED " + verb + " " + wire.error().text();
      if (verb == "forgedjoincrs") {
        auto env = protocol::UnmarshalEnvelope(*wire);
        if (!env.ok()) return "FAILED " + verb + " " + env.error().text();
        answer.Events.push_back({env->ID, env->TS, *wire, "membership", type});
        continue;
      }
      sent_ += static_cast<int64_t>(wire->size());
      n_->publishEnvelope(chat, *wire);
      (void)n_->Receive(*wire);
    }
    if (!answer.Events.empty()) {
      answer.T = "CRS";
      answer.S = n_->DID();
      answer.D = n_->Device();
      answer.Rid = "unasked-" + std::to_string(++unasked_);
      auto wire = signedWith(chat, ::vox::sync::toMap(answer), "", "", "r");
      if (!wire.ok()) return "FAILED " + verb + " " + wire.error().text();
      sent_ += static_cast<int64_t>(wire->size());
      n_->publishEnvelope(chat, *wire);
    }
    return "DONE " + verb + " " + a.HotPublicSPKI;
  }

  std::shared_ptr<engine::Node> n_;
  std::string chat_;
  std::string pool_;
  std::shared_ptr<filesync::Transfer> t_;
  std::shared_ptr<offerSeen> offers_;
  std::shared_ptr<asksSeen> asks_;
  std::string spentCall_;  // the call a call verb used last; verbs run one at a time
  std::string bigID_;
  std::atomic<int64_t> sent_{0};
  int unasked_ = 0;
};

int run(int argc, char** argv) {
  std::string data, relay, pool = "default", poolKey, link;
  int64_t uplink = 0;
  flags::FlagSet fs("vox_hostile_member");
  fs.String("data", &data, "", "data directory");
  fs.String("relay", &relay, "", "relay URL");
  fs.String("pool", &pool, "default", "home pool slug");
  fs.String("pool-key", &poolKey, "", "home pool key");
  fs.String("join", &link, "", "invite link of the chat");
  fs.Int("uplink", &uplink, 0, "bytes a second from the member to the relay (0: unshaped)");
  if (auto code = fs.ParseOrExitCode(argc, argv)) return *code;
  std::unique_ptr<slowUplink> door;
  if (uplink > 0) {
    door = std::make_unique<slowUplink>(relay, uplink);
    relay = door->open();
    if (relay.empty()) {
      std::cerr << "FAILED uplink door\n";
      return 1;
    }
  }
  auto asks = std::make_shared<asksSeen>();
  rerave::serverOptions opts;
  opts.parts.models = std::make_shared<asksModels>(asks);
  auto made = rerave::Server::NewServer(data, std::move(opts));
  if (!made.ok()) {
    std::cerr << "FAILED server " << made.error().text() << "\n";
    return 1;
  }
  std::unique_ptr<rerave::Server> srv = std::move(*made);
  srv->SetRelayURL(relay);
  srv->PoolName = pool;
  srv->PoolKey = poolKey;
  auto key = crypto::PrivateKey::Generate();
  if (!key.ok()) return 1;
  if (auto c = srv->Init("пароль злодея", "злодей", Base64StdEncode(key->Public().SPKI()), "");
      !c.ok()) {
    std::cerr << "FAILED init " << c.error().text() << "\n";
    return 1;
  }
  if (Error err = srv->openNodeWith("Злодей", "ru")) {
    std::cerr << "FAILED open " << err.text() << "\n";
    return 1;
  }
  std::shared_ptr<engine::Node> n = srv->Node();
  if (!n) return 1;
  // This member answers no call: it only watches for offers to lie to.
  auto offers = std::make_shared<offerSeen>();
  n->SetCallSink(offers);
  auto chat = engine::JoinByInvite(*n, link);
  if (!chat.ok()) {
    std::cout << "FAILED join " << chat.error().text() << std::endl;
    srv->Close();
    return 1;
  }
  std::cout << "MEMBER " << n->files()->peer().DID() << " " << *chat << std::endl;
  member m(n, *chat, pool, offers, asks);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb.empty()) continue;
    std::string answer = m.run(verb, words);
    if (answer.rfind("DONE ", 0) != 0 && answer.rfind("FAILED ", 0) != 0) {
      answer = "DONE " + verb + " " + answer;
    }
    std::cout << answer << std::endl;
  }
  n.reset();
  srv->Close();
  return 0;
}

}  // namespace
}  // namespace vox::e2e

int main(int argc, char** argv) { return vox::e2e::run(argc, argv); }
