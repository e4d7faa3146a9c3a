/*
 * Plays the server side of a relay in memory, without touching sockets. The transport reports
 * connections and frames through Open, OnMessage and Closed; replies wait in a queue per
 * connection, Kick tells the transport that there may be output, and TakeNext hands over one frame
 * at a time. Control frames go to handlers that change the connection's state, while data frames
 * are copied to other subscribers of the chat. Scripting calls and faults bend this behaviour for
 * a test. The entry points lock mu_, and the private helpers they call rely on that lock being
 * held.
 */
#include "testing/relay/hub.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "crypto/primitives.h"
#include "testing/relay/proofs.h"

namespace vox::standin {
namespace {

// OnMessage checks this list before its chain of branches, so a new node type needs an entry here
// as well as a branch there.
constexpr std::string_view kNodeTypes[] = {"pool_auth_request", "pool_proof", "subscribe",
                                           "unsubscribe",       "ping",       "knock_probe",
                                           "ice_request"};
// Losses listed one by one for a chat in a single report; past this, noteDropped keeps just the
// earliest timestamp.
constexpr size_t kLostPerChat = 256;
constexpr size_t kLogFileText = 64 * 1024;  // text kept per line of the log file

std::string marshal(const json::Value& v) {
  auto s = json::MarshalNoHTMLEscape(v);
  return s.ok() ? *s : std::string();
}

json::Value object() { return json::Value::MakeObject(); }

// "team:room" gives "team". Without a colon find returns npos, and the whole name is the slug.
std::string slugOfChat(const std::string& chat) { return chat.substr(0, chat.find(':')); }

// Lenient on purpose of input shape: a missing or non-array value gives an empty list, and entries
// that are not strings are skipped.
std::vector<std::string> stringList(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->IsArray()) return out;
  for (const json::Value& e : v->array()) {
    if (e.IsString()) out.push_back(e.str());
  }
  return out;
}

// Applies one change to the totals and to the connection's own counters, so the two stay in step.
// Indexing creates a missing entry, as after ResetCounters.
template <class Fn>
void bothLevels(Stats& s, uint64_t conn, Fn fn) {
  fn(s.total);
  fn(s.connections[conn]);
}

}  // namespace

Hub::Hub(Options options, Scheduler schedule)
    : opt_(std::move(options)), schedule_(std::move(schedule)) {
  for (const PlainPool& p : opt_.pools) plainSlugOfId_[PlainPoolID(p.slug, p.key)] = p.slug;
  // Append mode keeps earlier contents. If the open fails the pointer is null and logLocked skips
  // the file.
  if (!opt_.logFile.empty()) logFile_ = std::fopen(opt_.logFile.c_str(), "a");
}

Hub::~Hub() {
  if (logFile_ != nullptr) std::fclose(logFile_);
}

// Microseconds since the epoch, from the injected clock when there is one.
int64_t Hub::now() const {
  if (opt_.now) return opt_.now();
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The pointer is good only while mu_ stays held, since Closed or Clear may remove the entry
// afterwards.
Hub::Conn* Hub::find(uint64_t conn) {
  auto it = conns_.find(conn);
  return it == conns_.end() ? nullptr : &it->second;
}

// ---- Connections ----

uint64_t Hub::Open(std::shared_ptr<ConnIO> io) {
  Lock lk(mu_);
  uint64_t id = nextId_++;
  Conn& c = conns_[id];
  c.id = id;
  c.io = std::move(io);
  // A connection that opens after a scripting call for connection 0 inherits that setting. For the
  // skew, the option applies until such a call is made.
  c.muted = muteAll_;
  c.held = holdAll_;
  c.qReport = qAll_;
  c.skew = skewAll_.value_or(opt_.skew);
  ++stats_.accepted;
  // Creates the entry now, so a connection without traffic still appears in the counters.
  stats_.connections[id];
  return id;
}

void Hub::Closed(uint64_t conn) {
  Lock lk(mu_);
  // Counts only an entry that was still present, so a Closed that arrives after Clear is not
  // counted twice.
  if (conns_.erase(conn) > 0) ++stats_.closed;
  changed_.notify_all();
}

void Hub::CloseAll(std::chrono::milliseconds timeout) {
  Lock lk(mu_);
  // Close is a request: entries leave conns_ when the transport calls Closed, which can get the
  // lock while wait_for sleeps. Close must not call Closed directly, as that would erase from the
  // map being walked.
  for (auto& [id, c] : conns_) c.io->Close();
  changed_.wait_for(lk, timeout, [&] { return conns_.empty(); });
}

void Hub::Clear() {
  // Declared outside the locked block, so the connections and their hold on the transport are
  // released after mu_ is free.
  std::map<uint64_t, Conn> gone;
  {
    Lock lk(mu_);
    stats_.closed += static_cast<int64_t>(conns_.size());
    gone.swap(conns_);
  }
}

std::vector<uint64_t> Hub::Connections() const {
  Lock lk(mu_);
  std::vector<uint64_t> out;
  for (const auto& [id, c] : conns_) out.push_back(id);
  return out;
}

// ---- Scripting ----

Admission Hub::admission() const {
  Lock lk(mu_);
  return admission_;
}

void Hub::SetAdmission(Admission a) {
  Lock lk(mu_);
  admission_ = a;
}

void Hub::SetFaults(Faults f) {
  Lock lk(mu_);
  faults_ = std::move(f);
}

// Connection 0 stands for every open connection; an unknown id does nothing.
template <class Fn>
void Hub::forEach(uint64_t conn, Fn fn) {
  if (conn != 0) {
    if (Conn* c = find(conn)) fn(*c);
    return;
  }
  for (auto& [id, c] : conns_) fn(c);
}

void Hub::Drop(uint64_t conn) {
  Lock lk(mu_);
  forEach(conn, [](Conn& c) { c.io->Close(); });
}

// Muting throws away the queue and the pending loss report, and later frames are discarded as they
// are queued. Unmuting brings none of them back.
void Hub::Mute(uint64_t conn, bool on) {
  Lock lk(mu_);
  if (conn == 0) muteAll_ = on;
  forEach(conn, [on](Conn& c) {
    c.muted = on;
    if (on) {
      c.queue.clear();
      c.queued = 0;
      c.report.reset();
    }
  });
}

// Unlike Mute, a hold keeps the queue: frames pile up, subject to eviction, until it is lifted.
void Hub::Hold(uint64_t conn, bool on) {
  Lock lk(mu_);
  if (conn == 0) holdAll_ = on;
  forEach(conn, [on](Conn& c) {
    c.held = on;
    // While held, TakeNext gave nothing, so the transport needs a fresh nudge to collect what has
    // gathered.
    if (!on) c.io->Kick();
  });
}

// Replaces the "q" value in pongs and acks; nullopt goes back to the real number of queued bytes.
void Hub::SetQueueReport(uint64_t conn, std::optional<int64_t> q) {
  Lock lk(mu_);
  if (conn == 0) qAll_ = q;
  forEach(conn, [q](Conn& c) { c.qReport = q; });
}

void Hub::SetSkew(uint64_t conn, std::chrono::microseconds skew) {
  Lock lk(mu_);
  if (conn == 0) skewAll_ = skew;
  forEach(conn, [skew](Conn& c) { c.skew = skew; });
}

void Hub::SendControl(uint64_t conn, std::string text) {
  Lock lk(mu_);
  std::string type, code;
  // Parsed just to label the frame for the log and the error counters. Text that does not parse is
  // still sent, with empty labels.
  if (auto v = json::Parse(text); v.ok()) {
    type = std::string(v->GetString("type"));
    code = std::string(v->Get("payload").GetString("code"));
  }
  forEach(conn, [&](Conn& c) { queueControlText(c, text, type, code); });
}

// The whole burst is queued under one lock, so no other reply lands in the middle of it. The types
// come from the caller and nothing is parsed.
void Hub::SendControls(uint64_t conn,
                       const std::vector<std::pair<std::string, std::string>>& frames) {
  Lock lk(mu_);
  forEach(conn, [&](Conn& c) {
    for (const auto& [text, type] : frames) queueControlText(c, text, type, "");
  });
}

std::map<uint64_t, std::vector<std::string>> Hub::Subscriptions(uint64_t conn) {
  Lock lk(mu_);
  std::map<uint64_t, std::vector<std::string>> out;
  forEach(conn, [&](Conn& c) { out[c.id].assign(c.subs.begin(), c.subs.end()); });
  return out;
}

// ---- Log and counters ----

void Hub::logLocked(uint64_t conn, Dir dir, std::string_view type, std::string_view text,
                    int64_t at, std::string_view cls) {
  if (logFile_ != nullptr) {
    json::Value line = object();
    line.Set("t", at);
    line.Set("conn", conn);
    line.Set("dir", dir == Dir::kIn ? "in" : "out");
    line.Set("type", type);
    // The full size is recorded even when the text below is cut to kLogFileText.
    line.Set("bytes", static_cast<int64_t>(text.size()));
    // The envelope's class comes after its payload, past the cut of a long
    // text, so a data line carries it on its own.
    if (!cls.empty()) line.Set("cl", cls);
    line.Set("text", text.substr(0, kLogFileText));
    std::string s = marshal(line) + "\n";
    std::fwrite(s.data(), 1, s.size(), logFile_);
    // Flushed per line, so the log is complete up to this frame if the process ends abruptly.
    std::fflush(logFile_);
  }
  if (opt_.keepLog) {
    // The copy in memory keeps the whole text, and the notification lets WaitFrames count again.
    log_.push_back(LogEntry{at, conn, dir, std::string(type), std::string(text)});
    changed_.notify_all();
  }
}

std::vector<LogEntry> Hub::Log() const {
  Lock lk(mu_);
  return log_;
}

bool Hub::WaitFrames(std::string_view type, size_t n, std::chrono::milliseconds timeout, Dir dir,
                     uint64_t conn) const {
  Lock lk(mu_);
  // Recounts the whole log at each wake-up, so frames logged before the call count too. Without
  // keepLog the log stays empty, and a wait for one or more frames runs into its timeout.
  return changed_.wait_for(lk, timeout, [&] {
    size_t seen = 0;
    for (const LogEntry& e : log_) {
      if (e.type == type && e.dir == dir && (conn == 0 || e.conn == conn)) ++seen;
    }
    return seen >= n;
  });
}

Stats Hub::Counters() const {
  Lock lk(mu_);
  return stats_;
}

void Hub::ResetCounters() {
  Lock lk(mu_);
  stats_ = Stats{};
}

// ---- Frames from the node ----

void Hub::OnMessage(uint64_t conn, std::string text, bool binary) {
  Lock lk(mu_);
  Conn* c = find(conn);
  if (c == nullptr) return;
  // Read once before any handling, so the "t2" of a pong or ack is the time of receipt even when
  // the reply is late.
  const int64_t at = now();
  // Binary frames are logged but neither counted nor answered.
  if (binary) {
    logLocked(conn, Dir::kIn, "binary", text, at);
    return;
  }
  auto parsed = json::Parse(text);
  // Text that is not JSON becomes an empty value. It then counts as data, and onData drops it for
  // lack of a chat.
  json::Value v = parsed.ok() ? std::move(*parsed) : json::Value();
  std::string type(v.GetString("type"));  // empty unless an object with a string "type"
  const bool control = !type.empty();
  const int64_t bytes = static_cast<int64_t>(text.size());
  bothLevels(stats_, conn, [&](ConnCounters& k) {
    Flow& f = control ? k.fromNode.control : k.fromNode.data;
    ++f.frames;
    f.bytes += bytes;
  });
  logLocked(conn, Dir::kIn, control ? std::string_view(type) : "data", text, at,
            control ? std::string_view() : v.GetString("cl"));
  if (!control) {
    onData(*c, text, v, at);
    return;
  }
  if (std::find(std::begin(kNodeTypes), std::end(kNodeTypes), type) == std::end(kNodeTypes)) {
    return;  // another control type: ignored
  }
  const json::Value& p = v.Get("payload");
  if (type == "pool_auth_request") {
    onAuthRequest(*c, p);
  } else if (type == "pool_proof") {
    onProof(*c, p);
  } else if (type == "subscribe") {
    onSubscribe(*c, p);
  } else if (type == "unsubscribe") {
    c->subs.erase(std::string(p.GetString("chatId")));
  } else if (type == "ping") {
    onPing(*c, p, at);
  } else if (type == "knock_probe") {
    onKnockProbe(*c, p);
  } else if (type == "ice_request") {
    onIceRequest(*c);
  }
}

// Plain pools are looked up by id. A vault id carries its key after "vlt:", so its slug is
// computed and remembered for poolIdOfSlug. An empty result means the pool is not served.
std::optional<std::string> Hub::slugOfServed(const std::string& poolId) {
  if (auto it = plainSlugOfId_.find(poolId); it != plainSlugOfId_.end()) return it->second;
  if (opt_.vault && poolId.rfind("vlt:", 0) == 0) {
    std::string key = poolId.substr(4);
    if (!VaultKeyParses(key)) return std::nullopt;
    std::string slug = VaultSlugOf(key);
    vaultIdOfSlug_[slug] = poolId;
    return slug;
  }
  return std::nullopt;
}

// The reverse lookup, used to fill error frames. A vault pool is known only after its id has
// passed through slugOfServed; otherwise the answer is "".
std::string Hub::poolIdOfSlug(const std::string& slug) const {
  for (const auto& [id, s] : plainSlugOfId_) {
    if (s == slug) return id;
  }
  auto it = vaultIdOfSlug_.find(slug);
  return it == vaultIdOfSlug_.end() ? "" : it->second;
}

void Hub::onAuthRequest(Conn& c, const json::Value& p) {
  std::map<std::string, std::string> set;
  if (!faults_.challengeNothing) {
    for (const std::string& id : stringList(p.Find("poolIds"))) {
      // Ids that are not served are left out of the reply without an error.
      if (!slugOfServed(id)) continue;
      auto r = crypto::RandomBytes(16);
      // Sixteen random bytes make a challenge of 32 hex digits.
      set[id] = r.ok() ? HexEncode(*r) : std::string("challenge");
    }
    if (!faults_.extraChallenge.empty()) set[faults_.extraChallenge] = "unasked";
  }
  json::Value challenges = object();
  // Copies the challenges into the reply before the set itself is moved away below.
  for (const auto& [id, ch] : set) challenges.Set(id, ch);
  // An empty set is never answered, so it is not waited for either.
  if (!set.empty()) c.challengeSets.push_back(std::move(set));
  json::Value payload = object();
  payload.Set("challenges", std::move(challenges));
  queueControl(c, "pool_challenge", std::move(payload));
}

bool Hub::proofHolds(const std::string& poolId, const std::string& challenge,
                     const json::Value& proofs, const json::Value& bound) const {
  const bool vault = poolId.rfind("vlt:", 0) == 0 && !plainSlugOfId_.count(poolId);
  std::string key;
  if (!vault) {
    // at() throws on an unknown id, so a caller must first have checked the id with slugOfServed,
    // as onProof does.
    const std::string& slug = plainSlugOfId_.at(poolId);
    for (const PlainPool& pp : opt_.pools) {
      if (pp.slug == slug && PlainPoolID(pp.slug, pp.key) == poolId) key = pp.key;
    }
  }
  auto holds = [&](const std::string& message, std::string_view proof) {
    return vault ? VaultProofHolds(std::string_view(poolId).substr(4), message, proof)
                 : PlainProofHolds(key, message, proof);
  };
  auto boundHolds = [&] {
    const json::Value* b = bound.Find(poolId);
    if (b == nullptr || !b->IsString()) return false;
    // The message signed over includes the host, so each host name of the relay is tried; one
    // match is enough.
    for (const std::string& host : opt_.hosts) {
      if (holds(BoundMessage(opt_.label, host, challenge), b->str())) return true;
    }
    return false;
  };
  auto plainHolds = [&] {
    const json::Value* pl = proofs.Find(poolId);
    return pl != nullptr && pl->IsString() && holds(challenge, pl->str());
  };
  // kEither tries the bound proof first and falls back to the plain one; the other policies ignore
  // the kind they do not name.
  switch (opt_.proofs) {
    case ProofPolicy::kBound: return boundHolds();
    case ProofPolicy::kPlain: return plainHolds();
    case ProofPolicy::kEither: return boundHolds() || plainHolds();
  }
  return false;
}

// Challenge sets are answered oldest first, one per proof frame. The set is used up even when its
// proofs fail, so another attempt needs a new pool_auth_request.
void Hub::onProof(Conn& c, const json::Value& p) {
  if (c.challengeSets.empty()) return;  // nothing outstanding: no result
  std::map<std::string, std::string> set = std::move(c.challengeSets.front());
  c.challengeSets.pop_front();
  json::Value results = object();
  for (const auto& [id, challenge] : set) {
    std::optional<std::string> slug = slugOfServed(id);
    const bool ok = slug && proofHolds(id, challenge, p.Get("proofs"), p.Get("boundProofs"));
    if (ok) {
      // A good proof authorises the pool, and a failed one revokes an earlier authorisation
      // together with the subscriptions under its slug.
      c.authed[id] = *slug;
    } else if (auto it = c.authed.find(id); it != c.authed.end()) {
      const std::string gone = it->second;
      c.authed.erase(it);
      for (auto s = c.subs.begin(); s != c.subs.end();) {
        s = slugOfChat(*s) == gone ? c.subs.erase(s) : std::next(s);
      }
    }
    // Leaving out a result changes only the reply; the authorisation above has already taken
    // effect.
    if (!faults_.omitResults.count(id)) results.Set(id, ok);
  }
  json::Value payload = object();
  payload.Set("results", std::move(results));
  queueControl(c, "pool_authorized", std::move(payload));
}

bool Hub::slugAuthorised(const Conn& c, const std::string& slug) const {
  for (const auto& [id, s] : c.authed) {
    if (s == slug) return true;
  }
  return false;
}

// The confirmation is queued before the kept frames, so the node sees "subscribed" first.
// Subscribing again replays the kept frames again.
void Hub::onSubscribe(Conn& c, const json::Value& p) {
  std::string chat(p.GetString("chatId"));
  std::string slug = slugOfChat(chat);
  if (!slugAuthorised(c, slug)) {
    sendError(c, "pool_auth_required", "pool not authorized on this connection", chat,
              poolIdOfSlug(slug), "");
    return;
  }
  c.subs.insert(chat);
  json::Value payload = object();
  payload.Set("chatId", chat);
  queueControl(c, "subscribed", std::move(payload));
  if (auto it = kept_.find(chat); it != kept_.end()) {
    for (const Kept& k : it->second) {
      queueData(c, OutItem{k.text, true, "data", "", chat, k.id, k.ts});
    }
  }
}

// A list sent on this connection wins, even an empty one. Otherwise the list last remembered for
// the same pool and "h" applies, so a node that reconnects need not repeat it.
std::vector<std::string> Hub::watchOf(const Conn& c) const {
  if (c.ownWatch) return *c.ownWatch;
  if (c.presence) {
    if (auto it = rememberedWatch_.find(*c.presence); it != rememberedWatch_.end()) {
      return it->second;
    }
  }
  return {};
}

json::Value Hub::onList(const std::string& pool, const std::vector<std::string>& watch) const {
  json::Value on = json::Value::MakeArray();
  for (const std::string& w : watch) {
    for (const auto& [id, other] : conns_) {
      if (other.presence && other.presence->first == pool && other.presence->second == w) {
        on.Append(w);
        // One match settles it; without the break, two connections with the same presence would
        // list the name twice.
        break;
      }
    }
  }
  return on;
}

int64_t Hub::qOf(const Conn& c) const { return c.qReport.value_or(c.queued); }

void Hub::onPing(Conn& c, const json::Value& p, int64_t receivedAt) {
  std::string pool(p.GetString("p"));
  // Acks carry no pool of their own, so sendAck uses the one from the latest ping.
  c.lastP = pool;
  std::string h;
  if (p.GetString("h", &h) && !h.empty()) c.presence = std::make_pair(pool, h);
  // Presence and watch list are updated before the reply, so this pong already reflects them. They
  // are kept even when pings go unanswered.
  if (const json::Value* w = p.Find("w")) {
    c.ownWatch = stringList(w);
    if (!h.empty()) rememberedWatch_[{pool, h}] = *c.ownWatch;
  }
  if (!faults_.answerPings) return;
  if (faults_.bareAckAndPong) {
    queueControlText(c, R"({"type":"pong"})", "pong", "");
    return;
  }
  json::Value payload = object();
  payload.Set("t1", p.Get("t1").IsNumber() ? p.Get("t1") : json::Value(0));
  // Both times get the same skew, so t3 - t2 stays true while the clock appears shifted.
  payload.Set("t2", receivedAt + c.skew.count());
  payload.Set("t3", now() + c.skew.count());
  payload.Set("on", onList(pool, watchOf(c)));
  payload.Set("c", 0);
  payload.Set("q", qOf(c));
  queueControl(c, "pong", std::move(payload));
}

void Hub::onKnockProbe(Conn& c, const json::Value& p) {
  // The lower bound of 1 keeps a zero epoch length from dividing by zero. With s = 600 and a clock
  // at 1,200,500 seconds, the epoch is 2000 and ends at 2001 * 600 * 1000 = 1,200,600,000 ms.
  const int64_t s = std::max<int64_t>(opt_.knockEpoch.count(), 1);
  const int64_t epoch = now() / 1'000'000 / s;
  json::Value payload = object();
  payload.Set("chatId", p.GetString("chatId"));
  payload.Set("epoch", epoch);
  payload.Set("difficulty", opt_.knockDifficulty);
  payload.Set("epochEndsAt", (epoch + 1) * s * 1000);
  payload.Set("epochSeconds", s);
  queueControl(c, "knock_terms", std::move(payload));
}

void Hub::onIceRequest(Conn& c) {
  json::Value stun = object();
  json::Value stunUrls = json::Value::MakeArray();
  stunUrls.Append("stun:127.0.0.1:3478");
  stun.Set("urls", std::move(stunUrls));
  json::Value turn = object();
  json::Value turnUrls = json::Value::MakeArray();
  turnUrls.Append("turn:127.0.0.1:3478?transport=udp");
  turn.Set("urls", std::move(turnUrls));
  turn.Set("username", "standin");
  turn.Set("credential", "standin");
  json::Value servers = json::Value::MakeArray();
  servers.Append(std::move(stun));
  servers.Append(std::move(turn));
  json::Value payload = object();
  payload.Set("servers", std::move(servers));
  payload.Set("ttl", static_cast<int64_t>(opt_.iceTTL.count()));
  queueControl(c, "ice_servers", std::move(payload));
}

void Hub::onData(Conn& c, const std::string& text, const json::Value& v, int64_t t2) {
  std::string chat, id, route;
  if (!v.GetString("c", &chat) || chat.empty()) {
    log::Warn("relay: data frame without chat dropped", {{"conn", c.id}});
    return;
  }
  v.GetString("id", &id);
  v.GetString("route", &route);
  std::optional<int64_t> ts;
  if (int64_t n = 0; v.GetInt64("ts", &n)) ts = n;

  // A knock needs no pool authorisation; it has to pass the switch, the rate and the proof of work
  // instead, in that order.
  if (route == "knock") {
    auto refuse = [&](const std::string& code, const std::string& message) {
      sendError(c, code, message, chat, "", id);
    };
    if (!opt_.knocks) return refuse("knock_disabled", "knocks are disabled");
    if (opt_.knockRate > 0) {
      // A sliding window of 60 seconds. At a rate of 3, knocks at 0, 10 and 20 s block one at 50
      // s; at 60 s the first has expired and a knock passes. Knocks refused here are not recorded,
      // so they do not lengthen the wait.
      while (!c.knockTimes.empty() && c.knockTimes.front() <= t2 - 60'000'000) {
        c.knockTimes.pop_front();
      }
      if (static_cast<int>(c.knockTimes.size()) >= opt_.knockRate) {
        return refuse("knock_rate_limited", "too many knocks");
      }
      c.knockTimes.push_back(t2);
    }
    if (opt_.knockDifficulty > 0) {
      const int64_t s = std::max<int64_t>(opt_.knockEpoch.count(), 1);
      const int64_t epoch = t2 / 1'000'000 / s;
      const json::Value& pow = v.Get("pow");
      int64_t powEpoch = -1;
      std::string nonce;
      // The previous epoch is accepted too, for work begun just before the boundary: in epoch
      // 2000, both 2000 and 1999 pass. The cheap checks come first, so the work is measured only
      // for a usable epoch and nonce.
      bool paid = pow.GetInt64("epoch", &powEpoch) && pow.GetString("nonce", &nonce) &&
                  (powEpoch == epoch || powEpoch == epoch - 1) &&
                  KnockWorkBits(chat, powEpoch, v.GetString("e"), nonce) >= opt_.knockDifficulty;
      if (!paid) return refuse("knock_underpaid", "not enough proof of work");
    }
  } else if (!slugAuthorised(c, slugOfChat(chat))) {
    sendError(c, "pool_auth_required", "pool not authorized on this connection", chat,
              poolIdOfSlug(slugOfChat(chat)), id);
    return;
  }

  for (auto& [otherId, other] : conns_) {
    if (otherId == c.id || !other.subs.count(chat)) continue;
    // Counted before queueing, so the number includes frames that muting or eviction then
    // discards.
    bothLevels(stats_, otherId, [](ConnCounters& k) { ++k.forwarded; });
    queueData(other, OutItem{text, true, "data", "", chat, id, ts});
  }
  if (opt_.replay > 0) {
    // Keeps the newest frames per chat for later subscribers; the oldest go first.
    auto& kept = kept_[chat];
    kept.push_back(Kept{text, id, ts});
    while (kept.size() > static_cast<size_t>(opt_.replay)) kept.pop_front();
  }
  if (faults_.ackDelay.count() > 0) {
    const uint64_t conn = c.id;
    // Captures the id instead of the reference, because the connection may be gone when the timer
    // fires; no ack is sent then. The hub itself must outlive the callback.
    schedule_(faults_.ackDelay, [this, conn, id, chat, t2] {
      Lock lk(mu_);
      if (Conn* later = find(conn)) sendAck(*later, id, chat, t2);
    });
    return;
  }
  sendAck(c, id, chat, t2);
}

void Hub::sendAck(Conn& c, const std::string& id, const std::string& chat, int64_t t2) {
  if (faults_.bareAckAndPong) {
    queueControlText(c, R"({"type":"ack"})", "ack", "");
    return;
  }
  json::Value payload = object();
  payload.Set("eventId", id);
  payload.Set("chatId", chat);
  payload.Set("t2", t2 + c.skew.count());
  payload.Set("t3", now() + c.skew.count());
  payload.Set("on", onList(c.lastP, watchOf(c)));
  payload.Set("c", 0);
  payload.Set("q", qOf(c));
  queueControl(c, "ack", std::move(payload));
}

void Hub::sendError(Conn& c, const std::string& code, const std::string& message,
                    const std::string& chat, const std::string& poolId, const std::string& id) {
  json::Value payload = object();
  payload.Set("code", code);
  payload.Set("message", message);
  payload.Set("chatId", chat);
  payload.Set("poolId", poolId);
  // "id" appears only when there is one, whereas "poolId" is present even when empty.
  if (!id.empty()) payload.Set("id", id);
  queueControl(c, "error", std::move(payload), code);
}

// ---- Outgoing ----

void Hub::queueControl(Conn& c, const std::string& type, json::Value payload, std::string code) {
  json::Value frame = object();
  frame.Set("type", type);
  frame.Set("payload", std::move(payload));
  queueControlText(c, marshal(frame), type, std::move(code));
}

// Control frames are not held to queueBytes, and eviction passes over them. Their bytes still
// count in queued, so they leave less room for data.
void Hub::queueControlText(Conn& c, std::string text, std::string type, std::string code) {
  if (c.muted) return;
  c.queued += static_cast<int64_t>(text.size());
  c.queue.push_back(OutItem{std::move(text), false, std::move(type), std::move(code), "", "", {}});
  c.io->Kick();
}

void Hub::noteDropped(Conn& c, const OutItem& item) {
  if (!c.report) c.report.emplace();
  Report& r = *c.report;
  ++r.chats[item.chat];
  ++r.frames;
  bothLevels(stats_, c.id, [](ConnCounters& k) { ++k.evictionDropped; });
  // Without an id or timestamp the loss is counted but cannot be listed.
  if (item.id.empty() || !item.ts) return;
  auto& lost = r.lost[item.chat];
  if (lost.size() < kLostPerChat) {
    lost.push_back(LostEntry{item.chat, item.id, *item.ts});
    return;
  }
  // Once the list is full, further losses fold into one minimum per chat: drops at 900 and then
  // 700 leave 700.
  auto [it, fresh] = r.folded.emplace(item.chat, *item.ts);
  if (!fresh) it->second = std::min(it->second, *item.ts);
}

void Hub::queueData(Conn& c, OutItem item) {
  if (c.muted) return;
  const int64_t size = static_cast<int64_t>(item.text.size());
  // Evicts the oldest data frames until the new one fits. With a limit of 100 and a queue of data
  // 40, control 10 and data 40, a frame of 30 drops the first 40: 50 + 30 fits.
  for (auto it = c.queue.begin(); c.queued + size > opt_.queueBytes && it != c.queue.end();) {
    if (!it->data) {
      ++it;
      continue;
    }
    noteDropped(c, *it);
    c.queued -= static_cast<int64_t>(it->text.size());
    it = c.queue.erase(it);
  }
  if (c.queued + size > opt_.queueBytes) {
    noteDropped(c, item);  // does not fit even alone
  } else {
    c.queued += size;
    c.queue.push_back(std::move(item));
  }
  // Needed even if the frame was dropped, because a loss report is then waiting.
  c.io->Kick();
}

std::string Hub::renderReport(const Report& r) const {
  json::Value chats = object();
  for (const auto& [chat, n] : r.chats) chats.Set(chat, n);
  json::Value lost = json::Value::MakeArray();
  for (const auto& [chat, entries] : r.lost) {
    for (const LostEntry& e : entries) {
      json::Value l = object();
      l.Set("c", e.chat);
      l.Set("id", e.id);
      l.Set("ts", e.ts);
      lost.Append(std::move(l));
    }
  }
  json::Value folded = object();
  for (const auto& [chat, ts] : r.folded) folded.Set(chat, ts);
  json::Value payload = object();
  payload.Set("chats", std::move(chats));
  payload.Set("frames", r.frames);
  payload.Set("lost", std::move(lost));
  payload.Set("folded", std::move(folded));
  json::Value frame = object();
  frame.Set("type", "evicted");
  frame.Set("payload", std::move(payload));
  return marshal(frame);
}

std::optional<std::string> Hub::TakeNext(uint64_t conn) {
  Lock lk(mu_);
  Conn* c = find(conn);
  if (c == nullptr || c->held || c->muted) return std::nullopt;
  OutItem item;
  // The report overtakes the queue, so the node learns of the gap before the frames behind it.
  // Resetting it lets later drops start a new one.
  if (c->report) {
    item.text = renderReport(*c->report);
    item.type = "evicted";
    c->report.reset();
    bothLevels(stats_, conn, [](ConnCounters& k) { ++k.evictedReports; });
  } else if (!c->queue.empty()) {
    item = std::move(c->queue.front());
    c->queue.pop_front();
    c->queued -= static_cast<int64_t>(item.text.size());
  } else {
    return std::nullopt;
  }
  const int64_t bytes = static_cast<int64_t>(item.text.size());
  bothLevels(stats_, conn, [&](ConnCounters& k) {
    Flow& f = item.data ? k.toNode.data : k.toNode.control;
    ++f.frames;
    f.bytes += bytes;
    // Errors are counted as they leave, so those discarded by Mute do not appear here.
    if (item.type == "error") ++k.errors[item.code];
  });
  // Logged before the text is moved out to the caller.
  logLocked(conn, Dir::kOut, item.type, item.text, now());
  return std::move(item.text);
}

}  // namespace vox::standin
