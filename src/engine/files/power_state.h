// The device power state of a node that may run for a phone: what the
// device last reported (screen, charging, network, power save), or what the
// node assumes while a phone says nothing, and the serving holds that keep a
// chat fresh for a while. Read by automatic download (its sleep state,
// ceiling and connection kind), by the folder loop (scanAllowed) and by the
// keeper guard (screenOn, deviceCharging, servingHeld).
//
// Any thread. mu guards every member but the pass lock run; it is held only
// for the state itself, never while the host is called. Setters change the
// state under mu, release it, then poke: pokes are one-slot and never
// block. The download queue's active count is read before mu is taken
// (powerSaveHold), so the two locks are never nested. Memory only: a
// restarted node starts as a device that does not sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace vox::engine {

// How long a device that goes dark is asked to stay reachable at most, and
// how long the light window of a dark device lasts.
inline constexpr std::chrono::milliseconds kLightWindow = std::chrono::seconds(300);

// A one-slot wake signal: a poke that finds a token waiting is dropped, so
// any number of pokes between two waits cause one wake.
class wakeSlot {
 public:
  // Never blocks.
  void poke();
  // Takes the token when one waits.
  bool take();
  // Waits for a token (and takes it) or for ctx to end; true for a token.
  bool wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool token_ = false;
};

// What the power state asks of the node around it; called with no lock of
// the state held.
class powerHost {
 public:
  virtual ~powerHost() = default;
  // The node's wall clock, Unix ms.
  virtual int64_t nowMS() = 0;
  // The automatic-download queue's count of active downloads.
  virtual int activeDownloads() = 0;
  // Wakes the download task; recheck: the connection kind changed, so every
  // pending file is decided again.
  virtual void wakeDownloads(bool recheck) = 0;
  // The keeper guard: ends its subscription silence; starts its watch
  // (which decides itself whether a guard is wanted); takes a chat out of
  // its silence, answering whether it was silenced.
  virtual void releaseGuardSilence() = 0;
  virtual void startGuardWatch() = 0;
  virtual bool dropGuardSilence(const std::string& chat) = 0;
  // Subscribes the chat again and raises the "connection" notice.
  virtual void keepChatFresh(const std::string& chat) = 0;
};

// The power facts automatic download reads, copied under mu at one time.
struct powerFacts {
  bool sleeps = false;
  bool awake = false;
  bool charging = false;
  bool unmetered = false;
  bool powerKnown = false;
  bool powerSave = false;
  int64_t screenOffAt = 0;  // Unix ms, 0 when never
  std::chrono::milliseconds servingLeft{0};  // the longest hold left
};

class folderRuntime {
 public:
  explicit folderRuntime(powerHost& host) : host_(host) {}
  folderRuntime(const folderRuntime&) = delete;
  folderRuntime& operator=(const folderRuntime&) = delete;

  // ---- Setters (reports of the device, assumptions about a phone) ----
  void SetDeviceSleeps(bool sleeps);
  void SetDeviceAwake(bool on);
  void SetDevicePower(bool charging, bool unmetered);
  void SetDevicePowerSave(bool on);
  // The screen goes off: owes the folder loop its last pass and wakes it
  // (the caller never waits for a pass, which may wait on absent
  // senders), then answers how long the node wants to go on running.
  std::chrono::milliseconds DeviceAsleep();
  // The last device reporter went away: a phone is assumed gentle again.
  void ForgetDeviceWord();
  // A client named itself a phone; nothing once the device has reported.
  void assumeUnheardPhone();

  // ---- Readers ----
  bool screenOn();
  bool deviceCharging();
  // Keeps the chat subscribed and fresh for d; a hold never shortens.
  void HoldServing(const std::string& chat, std::chrono::milliseconds d);
  bool servingHeld(const std::string& chat);
  // (hold, applies): not applicable without power save or while charging.
  std::pair<std::chrono::milliseconds, bool> powerSaveHold();
  // (a pass may run now, full scanning); consumes the owed last pass.
  std::pair<bool, bool> scanAllowed();
  powerFacts facts();

  // The folder loop's wake signal, and the pass lock that keeps folder
  // passes from overlapping.
  void poke() { wake.poke(); }
  wakeSlot wake;
  std::mutex run;

 private:
  void gentleLocked(int64_t now) VOX_REQUIRES(mu_);
  std::chrono::milliseconds servingLeftLocked(int64_t now) VOX_REQUIRES(mu_);

  powerHost& host_;
  Mutex mu_;
  bool sleeps_ VOX_GUARDED_BY(mu_) = false;
  bool awake_ VOX_GUARDED_BY(mu_) = false;
  bool lastPass_ VOX_GUARDED_BY(mu_) = false;
  bool charging_ VOX_GUARDED_BY(mu_) = false;
  bool unmetered_ VOX_GUARDED_BY(mu_) = false;
  bool powerKnown_ VOX_GUARDED_BY(mu_) = false;
  bool heard_ VOX_GUARDED_BY(mu_) = false;
  bool powerSave_ VOX_GUARDED_BY(mu_) = false;
  bool phone_ VOX_GUARDED_BY(mu_) = false;
  int64_t screenOffAt_ VOX_GUARDED_BY(mu_) = 0;
  // Chat → end of its hold (Unix ms). Only this node's own folder passes
  // set holds, one per linked chat, so ended holds are kept.
  std::map<std::string, int64_t> serving_ VOX_GUARDED_BY(mu_);
};

}  // namespace vox::engine
