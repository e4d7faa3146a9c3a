// The ping loop with its silence check, the relay clock and the receive
// clock.
#include "base/log.h"
#include "transport/client.h"
#include "transport/client_conn.h"
#include "transport/pools.h"
#include "transport/wire.h"
#include "wakebook/loops.h"
#include "wakebook/wakebook.h"

namespace vox::transport {

// Keeps one connection's ping loop going and learns from the pongs how far the relay's clock is
// from the local one. Starting the loop sends the first ping at once; a later tick either drops a
// silent connection or pings and arms the next one-shot timer. The timer callbacks hold a weak
// pointer, so a pending tick does not keep a finished connection alive. Pongs feed the backlog,
// the presence reports and the offset estimate, which clockMu_ guards.
void Client::startClockLoop(const std::shared_ptr<connState>& st) {
  st->loop = wakebook::Register(wakebook::kRelayPingLoop, pingPeriod());
  wakebook::Wake(st->loop, wakebook::kReasonRelayUp);
  sendClockPing();
  std::lock_guard lk(st->pingMu);
  std::weak_ptr<connState> weak = st;
  st->ping = clock_->After(pingPeriod(), [this, weak] {
    if (auto s = weak.lock()) clockTick(s);
  });
}

void Client::clockTick(const std::shared_ptr<connState>& st) {
  {
    std::lock_guard lk(st->pingMu);
    if (st->pingStopped) return;
  }
  wakebook::Wake(st->loop, wakebook::kReasonOnTimer);
  if (dropIfSilent(clock_->Now())) return;
  sendClockPing();
  std::lock_guard lk(st->pingMu);
  // Checked again because pingMu was free during the silence check and the ping: a stop in between
  // must not be followed by a new timer.
  if (st->pingStopped) return;
  std::weak_ptr<connState> weak = st;
  // Replacing the handle of the timer that runs this function does not wait.
  st->ping = clock_->After(pingPeriod(), [this, weak] {
    if (auto s = weak.lock()) clockTick(s);
  });
}

void Client::sendClockPing() {
  int64_t t1 = clock_->NowMicros();
  std::string poolID, ownHash, key;
  {
    std::lock_guard lk(mu_);
    for (const auto& p : pools_) {
      // The first pool with a key and no vault public key is the one used for presence; without
      // such a pool the frame is built with an empty pool ID and no hashes.
      if (!p.Key.empty() && p.VaultPublicKey.empty()) {
        poolID = ID(p);
        key = p.Key;
        if (!selfDID_.empty()) ownHash = PresenceHash(p.Key, selfDID_);
        break;
      }
    }
  }
  std::vector<std::string> watch;
  if (!poolID.empty()) watch = watchList(key);
  std::string frame = PingFrame(poolID, ownHash, watch, t1);
  // A full queue drops the ping: the next period sends another.
  if (!frame.empty()) outbox_.Offer(Outbox::kNormal, std::move(frame));
}

void Client::noteClockPong(const std::string& payload) {
  // Taken before parsing, so that parse time does not count as network delay.
  int64_t t4 = clock_->NowMicros();
  if (payload.empty()) {
    noteBacklog(0);
    return;
  }
  auto pong = ParsePong(payload);
  if (!pong.ok()) return;
  noteBacklog(pong->q);
  notePresenceSeen(pong->on, clock_->Now());
  // A zero stamp makes the exchange incomplete, so it gives no clock sample.
  if (pong->t1 != 0 && pong->t2 != 0 && pong->t3 != 0) {
    std::lock_guard lk(clockMu_);
    clockOffset_.Accept(pong->t1, pong->t2, pong->t3, t4);
  }
}

std::optional<int64_t> Client::OffsetFor(int64_t ts) {
  std::lock_guard lk(clockMu_);
  return clockStamp_.OffsetFor(ts, clockOffset_.Best());
}

void Client::resetClock() {
  std::lock_guard lk(clockMu_);
  clockOffset_.Reset();
}

void Client::noteReceive() {
  lastReceive_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count());
}

std::chrono::system_clock::time_point Client::LastReceiveAt() {
  int64_t ns = lastReceive_.load();
  if (ns == 0) return {};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace vox::transport
