/*
 * Keeps one picture of the device under mu_ and answers from it how long to stay reachable,
 * whether a folder pass may run and which chats are held fresh. Setters read the clock first,
 * change the state under the lock, release it, poke the folder loop and only then call the host.
 * Screen and power reports mark the device as heard, which stops later assumptions about a phone
 * until ForgetDeviceWord clears the mark.
 */
#include "engine/files/power_state.h"

#include <algorithm>

#include "base/log.h"

namespace vox::engine {

using std::chrono::milliseconds;

// ---- wakeSlot ----

void wakeSlot::poke() {
  {
    // The lock ends with this block, before the notify, so the woken waiter does not run straight
    // into a held mutex.
    std::lock_guard lk(mu_);
    if (token_) return;
    token_ = true;
  }
  cv_.notify_one();
}

bool wakeSlot::take() {
  std::lock_guard lk(mu_);
  return std::exchange(token_, false);
}

bool wakeSlot::wait(const Context& ctx) {
  // The registration only wakes the wait; it takes mu_ so that a
  // cancellation between the check and the wait is not lost.
  CancelRegistration reg = ctx.AfterCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  // Declared after the registration and so released before it: the registration ends with mu_
  // free, and a callback waiting for mu_ at that moment can finish.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return token_ || ctx.Done(); });
  // A token wins over an ended context: with both present the answer is true and the token is used
  // up.
  return std::exchange(token_, false);
}

// ---- folderRuntime: setters ----

void folderRuntime::gentleLocked(int64_t now) {
  // A device that was already dark keeps its screen-off time, so the light
  // window is not restarted by assuming it gentle again.
  if (screenOffAt_ == 0 || awake_ || charging_) screenOffAt_ = now;
  // The assumed device is dark, on battery and on a metered network. The network counts as known,
  // so a later report of a metered one is no connection change.
  sleeps_ = true;
  awake_ = false;
  charging_ = false;
  unmetered_ = false;
  powerKnown_ = true;
  powerSave_ = false;
}

void folderRuntime::SetDeviceSleeps(bool sleeps) {
  {
    MutexLock lk(mu_);
    sleeps_ = sleeps;
  }
  poke();
}

void folderRuntime::SetDeviceAwake(bool on) {
  const int64_t now = host_.nowMS();
  {
    MutexLock lk(mu_);
    heard_ = true;
    // Only the step from lit to dark counts. A repeated "off" neither owes a second pass nor moves
    // the dark time.
    if (awake_ && !on) {
      lastPass_ = true;
      screenOffAt_ = now;
    }
    awake_ = on;
  }
  poke();
  host_.wakeDownloads(false);
  if (on) host_.releaseGuardSilence();
}

void folderRuntime::SetDevicePower(bool charging, bool unmetered) {
  const int64_t now = host_.nowMS();
  bool wasCharging = false;
  bool changed = false;
  {
    MutexLock lk(mu_);
    wasCharging = charging_;
    heard_ = true;
    // Compared before the fields are overwritten. The first report counts as a change even when it
    // says metered, which is also the initial value.
    changed = !powerKnown_ || unmetered_ != unmetered;
    charging_ = charging;
    unmetered_ = unmetered;
    powerKnown_ = true;
    // Unplugging a dark device starts its dark time again.
    if (wasCharging && !charging && sleeps_ && !awake_) screenOffAt_ = now;
  }
  poke();
  host_.wakeDownloads(changed);
  if (!wasCharging && charging) host_.releaseGuardSilence();
  if (wasCharging && !charging) host_.startGuardWatch();
}

void folderRuntime::SetDevicePowerSave(bool on) {
  {
    MutexLock lk(mu_);
    heard_ = true;
    powerSave_ = on;
  }
  poke();
  host_.wakeDownloads(false);
}

void folderRuntime::assumeUnheardPhone() {
  const int64_t now = host_.nowMS();
  {
    MutexLock lk(mu_);
    if (heard_) return;
    phone_ = true;
    gentleLocked(now);
  }
  poke();
}

void folderRuntime::ForgetDeviceWord() {
  const int64_t now = host_.nowMS();
  {
    MutexLock lk(mu_);
    if (!phone_) return;
    heard_ = false;
    gentleLocked(now);
  }
  poke();
  host_.wakeDownloads(false);
}

milliseconds folderRuntime::DeviceAsleep() {
  const int64_t now = host_.nowMS();
  {
    MutexLock lk(mu_);
    // If SetDeviceAwake(false) came first, its dark time stays; 0 means the device was never dark.
    if (awake_ || screenOffAt_ == 0) screenOffAt_ = now;
    awake_ = false;
    lastPass_ = true;
  }
  poke();
  // The download task learns of the dark screen at once.
  host_.wakeDownloads(false);
  // powerSaveHold takes mu_ itself, so it is called after the block above. With power save on, no
  // active download and 120 s of hold left the answer is 120 s; without power save it is 300 s.
  auto [hold, applies] = powerSaveHold();
  return applies ? hold : kLightWindow;
}

// ---- folderRuntime: readers ----

bool folderRuntime::screenOn() {
  MutexLock lk(mu_);
  return sleeps_ && awake_;
}

bool folderRuntime::deviceCharging() {
  MutexLock lk(mu_);
  return charging_;
}

void folderRuntime::HoldServing(const std::string& chat, milliseconds d) {
  if (chat.empty()) return;
  const int64_t now = host_.nowMS();
  {
    MutexLock lk(mu_);
    const int64_t end = now + d.count();
    auto [it, added] = serving_.try_emplace(chat, end);
    if (!added && end > it->second) it->second = end;
  }
  // The hold is stored before the guard is asked, so servingHeld already answers true when the
  // chat leaves its silence.
  if (!host_.dropGuardSilence(chat)) return;
  log::Info("охрана: чат держится на связи — отдаём свежее", {{"chat", chat}, {"срок", d}});
  host_.keepChatFresh(chat);
}

bool folderRuntime::servingHeld(const std::string& chat) {
  const int64_t now = host_.nowMS();
  MutexLock lk(mu_);
  auto it = serving_.find(chat);
  return it != serving_.end() && now < it->second;
}

milliseconds folderRuntime::servingLeftLocked(int64_t now) {
  // Starting at 0 keeps ended holds, whose difference is negative, from giving a negative answer.
  int64_t left = 0;
  for (const auto& [chat, end] : serving_) left = std::max(left, end - now);
  return milliseconds(left);
}

std::pair<milliseconds, bool> folderRuntime::powerSaveHold() {
  // The queue's own lock first, never nested with mu_.
  const int active = host_.activeDownloads();
  const int64_t now = host_.nowMS();
  MutexLock lk(mu_);
  if (!powerSave_ || charging_) return {milliseconds(0), false};
  if (active > 0) return {kLightWindow, true};
  return {std::min(servingLeftLocked(now), kLightWindow), true};
}

std::pair<bool, bool> folderRuntime::scanAllowed() {
  MutexLock lk(mu_);
  // An owed pass is not used up here: it stays owed until a call finds the device dark and not on
  // unmetered charging.
  if (!sleeps_ || awake_ || (charging_ && unmetered_)) return {true, true};
  if (lastPass_) {
    lastPass_ = false;
    return {true, false};
  }
  return {false, false};
}

powerFacts folderRuntime::facts() {
  const int64_t now = host_.nowMS();
  MutexLock lk(mu_);
  powerFacts f;
  f.sleeps = sleeps_;
  f.awake = awake_;
  f.charging = charging_;
  f.unmetered = unmetered_;
  f.powerKnown = powerKnown_;
  f.powerSave = powerSave_;
  f.screenOffAt = screenOffAt_;
  f.servingLeft = servingLeftLocked(now);
  return f;
}

}  // namespace vox::engine
