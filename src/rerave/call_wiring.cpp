/*
 * Turns an opened node into a working call engine and shapes what the facade shows of a call.
 * startCalls builds an engineCalls, fills its dependencies through callDeps, attaches the engine,
 * registers the object as the node's call sink and starts the warmer last. The callbacks reach the
 * node through a weak pointer and the fleet through a getter, so each use sees the state of that
 * moment. iceWarmer asks the home relay ahead of calls, iceServers asks it for one call, and
 * callState converts an engine view to JSON without touching shared state.
 */
#include "rerave/call_wiring.h"

#include <filesystem>

#include "base/log.h"
#include "engine/core/node.h"
#include "engine/ports/calls.h"

namespace vox::rerave {

// ---- Sound settings ----

std::string MediaOptions::capture() const { return Capture.empty() ? "device" : Capture; }

std::string MediaOptions::playbackFor(const std::string& spot) const {
  if (Playback.empty()) return "device";
  // A bare "wav:" has no directory part and falls through to the last return unchanged, as does a
  // "wav:" value that names no directory.
  if (Playback.size() > 4 && Playback.starts_with("wav:")) {
    const std::string dir = Playback.substr(4);
    // With the error code a failed lookup reads as "no directory" and does not throw.
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) {
      // The spot names the file, never a path: only letters, digits, "-"
      // and "_" stay.
      // One "-" per character: the continuation bytes of a UTF-8
      // character add none.
      std::string name;
      for (char c : spot) {
        const unsigned char u = static_cast<unsigned char>(c);
        // In "did:я#1" the letter is the bytes D1 8F: D1 becomes "-", 8F is skipped here, and the
        // name comes out as "did---1".
        if ((u & 0xC0) == 0x80) continue;
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                          (u >= '0' && u <= '9') || u == '-' || u == '_';
        name.push_back(keep ? c : '-');
      }
      return "wav:" + (std::filesystem::path(dir) / (name + ".wav")).string();
    }
  }
  return Playback;
}

// ---- Dependencies ----

call::Deps callDeps(const std::shared_ptr<engine::Node>& node, const MediaOptions& media,
                    const fleetNow& fleet, std::shared_ptr<call::Stack> stack,
                    std::shared_ptr<call::Clock> clock) {
  // The engine is closed before the node: the node outlives every call of
  // these, but a weak hold keeps a late one harmless.
  std::weak_ptr<engine::Node> weak = node;
  call::Deps d;
  // The DID is read once and kept by value, so it stays available after the node is gone. The
  // device is asked for anew each time and is empty by then.
  d.SelfDID = [did = node->DID()] { return did; };
  d.DeviceID = [weak] {
    auto n = weak.lock();
    return n ? n->Device() : std::string();
  };
  // A closed node and a failed member read both give an empty list.
  d.ChatPeers = [weak](const std::string& chat) {
    std::vector<std::string> out;
    auto n = weak.lock();
    if (!n) return out;
    auto members = n->Members(chat);
    if (!members.ok()) return out;
    for (const engine::Member& m : *members) {
      if (m.ID == n->DID() || m.Status == "former") continue;
      out.push_back(m.ID);
    }
    return out;
  };
  d.Publish = [weak](const std::string& chat, std::string_view type,
                     const json::Value& fields) -> Error {
    auto n = weak.lock();
    if (!n) return Errorf("звонок: узел закрыт");
    auto published = n->Publish(chat, std::string(type), fields);
    return published.ok() ? Error{} : published.error();
  };
  media::Options mo;
  mo.Binary = media.Binary;
  mo.Descriptor = media.Descriptor;
  mo.Socket = media.Socket;
  d.StartMedia = call::MediaStarter(mo);
  // Copies: later changes of the facade's settings do not reach the engine.
  d.CaptureDevice = [c = media.capture()] { return c; };
  d.PlaybackDevice = [media](const std::string& spot) { return media.playbackFor(spot); };
  // The getter is captured, not a fleet, so a call asks whichever fleet is current when it needs
  // servers.
  d.ICEServers = [fleet](const std::string& chat) { return iceServers(fleet, chat); };
  d.ReceiveOnly = [r = media.RecvOnly] { return r; };
  d.WebRTC = std::move(stack);
  d.Clock = std::move(clock);
  return d;
}

// ---- STUN/TURN ----

std::vector<call::ICEServer> iceServers(const fleetNow& fleet, const std::string& chat) {
  // An empty function and a getter that returns null both mean that there is no fleet.
  std::shared_ptr<relayFleet> f = fleet ? fleet() : nullptr;
  if (!f) return {};
  auto [ctx, cancel] = WithTimeout(Context::Background(), kICELimit);
  auto got = f->homeICEServers(ctx);
  cancel();
  // Two layers: an empty optional is the ordinary case of no home relay and passes silently, while
  // an error inside it is logged. The caller gets an empty list either way.
  if (!got) return {};
  if (!got->ok()) {
    log::Warn("звонок: доступ к STUN/TURN не получен", {{"chat", chat}, {"err", got->error()}});
    return {};
  }
  std::vector<call::ICEServer> out;
  for (call::ICEServer& s : **got) {
    if (!s.URLs.empty()) out.push_back(std::move(s));
  }
  return out;
}

iceWarmer::iceWarmer(std::shared_ptr<call::Clock> clock, fleetNow fleet)
    : clock_(clock ? std::move(clock) : call::WallClock()), fleet_(std::move(fleet)) {
  // Each attempt derives its context from stop_, so one cancel_ also cuts short an attempt under
  // way.
  std::tie(stop_, cancel_) = WithCancel(Context::Background());
}

iceWarmer::~iceWarmer() { Stop(); }

// The ticker is made under mu_ after the check of stopped_, so a Start that comes after Stop
// leaves nothing running. The first attempt gets its own task: Start does not wait for the relay.
void iceWarmer::Start() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    ticker_ = clock_->Every(kWarmApart, [this] { attempt(); });
  }
  first_.Go([this] { attempt(); });
}

// The ticker is moved out and stopped, and the first task awaited, with mu_ free: attempt() takes
// mu_ itself, and waiting for it under the lock would deadlock. Cancelling comes before the wait,
// which could otherwise last up to kWarmLimit. A second call finds no ticker and does no harm.
void iceWarmer::Stop() {
  std::unique_ptr<call::Ticker> ticker;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    ticker = std::move(ticker_);
  }
  cancel_();
  if (ticker) ticker->Stop();
  first_.Wait();
}

int iceWarmer::attempts() {
  std::lock_guard lk(mu_);
  return attempts_;
}

bool iceWarmer::warmed() {
  std::lock_guard lk(mu_);
  return warmed_;
}

void iceWarmer::attempt() {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || warmed_ || attempts_ >= kWarmAttempts) return;
    // Counted before the ask and under the lock, so overlapping attempts cannot pass the limit. An
    // attempt that finds no fleet counts too. With the first at 0 s and ticks every 30 s, the
    // tenth falls at 270 s.
    ++attempts_;
  }
  std::shared_ptr<relayFleet> f = fleet_ ? fleet_() : nullptr;
  if (!f) return;
  auto [ctx, cancel] = WithTimeout(stop_, kWarmLimit);
  const std::optional<bool> ok = f->warmHomeICE(ctx);
  cancel();
  // No home relay and a failed warming both leave warmed_ false, so the next tick tries again.
  if (ok && *ok) {
    std::lock_guard lk(mu_);
    warmed_ = true;
  }
}

// ---- The "call" view ----

json::Value callState(const std::function<std::string(const std::string&)>& nameOf,
                      const call::CallView& v) {
  json::Value out = json::Value::MakeObject();
  out.Set("phase", v.Phase);
  json::Value rows = json::Value::MakeArray();
  // The own row first.
  for (int pass = 0; pass < 2; ++pass) {
    for (const call::Participant& p : v.Participants) {
      // Pass 0 takes the own row, pass 1 the others in the engine's order.
      if (p.Self != (pass == 0)) continue;
      json::Value row = json::Value::MakeObject();
      row.Set("id", p.ID);
      row.Set("state", p.Self ? std::string("connected") : p.State);
      if (p.Self) row.Set("self", true);
      if (p.Muted) row.Set("muted", true);
      if (p.ListenOnly) row.Set("listenOnly", true);
      rows.Append(std::move(row));
    }
  }
  out.Set("participants", std::move(rows));
  if (v.Start > 0) out.Set("startedAt", v.Start);
  if (v.Joinable) out.Set("joinable", true);
  // In these two phases false is written as well, whereas the other flags appear only when true.
  if (v.Phase == "ringing_in" || v.Phase == "elsewhere") out.Set("live", v.Live);
  if (v.Muted) out.Set("muted", true);
  if (v.ListenOnly) out.Set("listenOnly", true);
  if (v.Phase == "answering" || v.Phase == "ringing_in") {
    out.Set("caller", v.Caller);
    if (!v.Caller.empty() && nameOf) {
      if (std::string name = nameOf(v.Caller); !name.empty()) out.Set("callerName", name);
    }
  }
  if (v.AnsweringProgress && (v.Phase == "ringing_out" || v.Phase == "answering")) {
    out.Set("answering", call::ToJSON(*v.AnsweringProgress));
  }
  if (v.Phase == "idle" && !v.Unavailable.empty()) out.Set("unavailable", v.Unavailable);
  return out;
}

// ---- The engine of an opened node ----

namespace {

// One object serves the facade as callEngine and the node as CallSink. engine_ is null until
// attach, which must therefore come before any forwarded call.
class engineCalls final : public callEngine, public engine::CallSink {
 public:
  engineCalls(std::shared_ptr<call::Clock> clock, fleetNow fleet)
      : warmer_(std::move(clock), std::move(fleet)) {}

  void attach(std::unique_ptr<call::Engine> e) { engine_ = std::move(e); }
  iceWarmer& warmer() { return warmer_; }

  void Close() override {
    warmer_.Stop();
    engine_->Close();
  }
  Error StartAs(const std::string& chat, bool recvOnly) override {
    auto cid = engine_->StartAs(chat, call::JoinOptions{recvOnly});
    return cid.ok() ? Error{} : cid.error();
  }
  Error AcceptAs(const std::string& chat, bool recvOnly) override {
    return engine_->AcceptAs(chat, call::JoinOptions{recvOnly});
  }
  Error Decline(const std::string& chat) override { return engine_->Decline(chat); }
  Error Leave(const std::string& chat) override { return engine_->Leave(chat); }
  Error SetMuted(const std::string& chat, bool on) override {
    return engine_->SetMuted(chat, on);
  }
  call::CallView View(const std::string& chat) override { return engine_->View(chat); }
  std::string LiveChat() override { return engine_->LiveChat(); }

  void Handle(const std::string& chat, const json::Value& fields) override {
    engine_->Handle(chat, fields);
  }

 private:
  iceWarmer warmer_;
  std::unique_ptr<call::Engine> engine_;
};

}  // namespace

nodeCallSteps::nodeCallSteps(std::function<std::shared_ptr<call::Stack>()> makeStack,
                             std::shared_ptr<call::Clock> clock)
    : makeStack_(std::move(makeStack)), clock_(std::move(clock)) {}

std::shared_ptr<callEngine> nodeCallSteps::startCalls(const std::shared_ptr<engine::Node>& node,
                                                      const MediaOptions& media,
                                                      callHooks hooks) {
  auto calls = std::make_shared<engineCalls>(clock_, hooks.fleet);
  call::Deps deps =
      callDeps(node, media, hooks.fleet, makeStack_ ? makeStack_() : nullptr, clock_);
  calls->attach(call::Engine::New(std::move(hooks.changed), std::move(deps)));
  // The sink is set after attach because Handle dereferences engine_ at once.
  node->SetCallSink(calls);
  calls->warmer().Start();
  return calls;
}

}  // namespace vox::rerave
