#include "engine/rotation/debt.h"

#include <algorithm>

#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/core/node.h"
#include "engine/membership/chatclass.h"
#include "engine/profile/hot_rotation.h"
#include "engine/rotation/key_rotate.h"

namespace vox::engine {

parsedDebt rotationDebtOf(Node& n, const std::string& chat) {
  auto v = n.store()->GetConfig(rotationDueKey(chat));
  if (!v.ok()) return {};
  return parseRotationDebt(v->value_or(""));
}

void clearRotationDue(Node& n, const std::string& chat) {
  if (Error err = n.store()->SetConfig(rotationDueKey(chat), ""); !err.ok()) {
    log::Error("долг эпохи не снят", {{"chat", chat}, {"err", err}});
  }
}

bool mayRotate(Node& n, const std::string& chat) {
  auto seat = n.store()->GetIntroduction(chat, n.DID());
  return seat.ok() && seat->has_value() && (*seat)->IsActive;
}

bool mayRotateAsAdmin(Node& n, const std::string& chat) {
  auto seat = n.store()->GetIntroduction(chat, n.DID());
  if (!seat.ok() || !seat->has_value() || !(*seat)->IsActive) return false;
  return RoleLevel(rolesOrDefault((*seat)->Roles)) >= RoleLevel(std::vector<std::string>{"admin"});
}

namespace {

std::string stateOf(Node& n, const std::string& chat, const parsedDebt& d) {
  if (!d.Found) return kRotated;
  // A chat whose mode is not recorded yet still counts as encrypted.
  if (n.ChatMode(chat) == "none") return kRotated;
  // A debt without a time is answered only by this node's own rotation.
  const bool answered =
      d.Debt.RemovedAt > 0 && readEpochAt(*n.store(), chat) > d.Debt.RemovedAt;
  if (d.Debt.Cause == kHotKeyCause) {
    // An administrator's node pays with its own epoch: another member's
    // later one may have been made before the "K" reached it, wrapped to
    // the key given up, and nothing in it tells which key each wrap is
    // for. Its own rotation clears the debt; two administrators each pay.
    // A member without the right takes any later epoch as the answer.
    if (mayRotateAsAdmin(n, chat)) return kRotationDue;
    return answered ? kRotated : kPendingAdmin;
  }
  if (d.Debt.RemoverDID == n.DID() && mayRotate(n, chat)) {
    // The remover pays its own debt: another member's newer epoch may have
    // been wrapped before the removal reached it, for the removed member
    // too. Its own rotation clears the debt.
    return kRotationDue;
  }
  if (answered) return kRotated;
  return kPendingAdmin;
}

void logDebt(log::Level level, std::string_view msg, const std::string& chat, const rotationDebt& d,
             const Error& err = {}) {
  if (err.ok()) {
    log::Log(level, msg,
             {{"chat", chat},
              {"повод", d.Cause},
              {"предмет", d.RemovedDID},
              {"повод_прежней_сборки", d.EarlierReason}});
    return;
  }
  log::Log(level, msg,
           {{"chat", chat},
            {"повод", d.Cause},
            {"предмет", d.RemovedDID},
            {"повод_прежней_сборки", d.EarlierReason},
            {"err", err}});
}

}  // namespace

std::string KeyRotationState(Node& n, const std::string& chat) {
  return stateOf(n, chat, rotationDebtOf(n, chat));
}

pendingCause PendingKeyRotationCause(Node& n, const std::string& chat) {
  const parsedDebt d = rotationDebtOf(n, chat);
  if (stateOf(n, chat, d) == kRotated) return {};
  return {d.Debt.Cause, d.Debt.RemovedDID, d.Debt.EarlierReason};
}

bool toldDebts::firstTelling(const std::string& chat, const rotationDebt& d) {
  std::lock_guard lk(mu_);
  auto it = told_.find(chat);
  if (it != told_.end() && it->second == d) return false;
  if (it == told_.end() && told_.size() >= kMaxToldDebts) told_.clear();
  told_[chat] = d;
  return true;
}

void toldDebts::forget(const std::string& chat) {
  std::lock_guard lk(mu_);
  told_.erase(chat);
}

int64_t debtPace::take(const std::string& chat, const std::function<int64_t()>& clock,
                       int64_t* at) {
  std::lock_guard lk(mu_);
  const int64_t nowMS = clock();
  *at = nowMS;
  const int64_t window = kHotKeyDebtPace.count();
  auto it = last_.find(chat);
  if (it != last_.end()) {
    // A clock set back counts from now: the window never stretches.
    if (it->second > nowMS) it->second = nowMS;
    const int64_t since = nowMS - it->second;
    if (since < window) return window - since;
    it->second = nowMS;
    return 0;
  }
  if (last_.size() >= kMaxPacedChats) {
    std::erase_if(last_, [&](const auto& kv) { return nowMS - kv.second >= window; });
  }
  if (last_.size() < kMaxPacedChats) last_[chat] = nowMS;
  return 0;
}

void debtPace::release(const std::string& chat, int64_t at) {
  std::lock_guard lk(mu_);
  if (auto it = last_.find(chat); it != last_.end() && it->second == at) last_.erase(it);
}

bool debtPace::claimWait() {
  std::lock_guard lk(mu_);
  if (waiting_) return false;
  waiting_ = true;
  return true;
}

void debtPace::waitRan() {
  std::lock_guard lk(mu_);
  waiting_ = false;
}

size_t debtPace::kept() {
  std::lock_guard lk(mu_);
  return last_.size();
}

namespace {

// A debt noted while the rotation ran (a later "K" or "R") stays for the
// next settle.
void clearRotationDueIfSame(Node& n, const std::string& chat, const parsedDebt& paid) {
  const parsedDebt now = rotationDebtOf(n, chat);
  if (now.Found && !(now.Debt == paid.Debt)) return;
  clearRotationDue(n, chat);
}

bool signsWithCurrentKey(Node& n, const std::string& chat) {
  auto seat = n.store()->GetIntroduction(chat, n.DID());
  return seat.ok() && seat->has_value() && (*seat)->HotPub == n.hotKey().second;
}

// One settle of every held-back debt, when the first window passes; a
// chat whose window runs longer sets the next one.
void settleAfterPace(Node& n, const std::shared_ptr<debtPace>& pace, int64_t waitMS) {
  if (!pace->claimWait()) return;
  n.executor().after(std::chrono::milliseconds(waitMS), [&n, pace] {
    pace->waitRan();
    n.goTask([&n] { n.ports().membership->FlushDueKeyRotations(); });
  });
}

const char* rotationFailedText(const rotationDebt& d) {
  return d.Cause == kHotKeyCause
             ? "чат ждёт новой эпохи: участник сменил ключ, ключ чата не повёрнут"
             : "чат ждёт новой эпохи: исключение прошло, ключ не повёрнут";
}

const char* rotatedText(const rotationDebt& d) {
  return d.Cause == kHotKeyCause ? "новая эпоха после смены ключа участника выпущена"
                                 : "новая эпоха после исключения выпущена";
}

}  // namespace

void settleRotationDebt(Node& n, const std::string& chat, toldDebts* told,
                        const std::shared_ptr<debtPace>& pace) {
  // Two settles of one chat at once would both find the debt and pay it
  // twice; the second finds it paid.
  auto rotating = n.lockRotation(chat);
  const parsedDebt d = rotationDebtOf(n, chat);
  const std::string state = stateOf(n, chat, d);
  if (state != kPendingAdmin && told != nullptr) told->forget(chat);
  if (state == kRotated) {
    if (d.Found) clearRotationDue(n, chat);
    return;
  }
  if (state == kPendingAdmin) {
    if (told == nullptr || told->firstTelling(chat, d.Debt)) {
      logDebt(log::Level::kInfo, "ключ чата повернёт администратор: у нас нет права", chat, d.Debt);
    }
    return;
  }
  const bool paced = pace != nullptr && d.Debt.Cause == kHotKeyCause;
  int64_t now = 0;
  if (d.Debt.Cause == kHotKeyCause && (!signsWithCurrentKey(n, chat) || OwnKUnapplied(n, chat))) {
    // The node's own rotation is still on its way through its chats: an
    // epoch made now would be signed with the key it is giving up.
    if (pace != nullptr) settleAfterPace(n, pace, kHotKeyDebtRetry.count());
    return;
  }
  if (paced) {
    if (const int64_t wait = pace->take(chat, [&n] { return n.nowMS(); }, &now); wait > 0) {
      logDebt(log::Level::kDebug, "новая эпоха после смены ключа участника — после паузы", chat,
              d.Debt);
      settleAfterPace(n, pace, wait);
      return;
    }
  }
  if (Error err = rotateChatKeyHeld(n, chat, d.Debt.Cause); !err.ok()) {
    if (paced) pace->release(chat, now);
    logDebt(log::Level::kWarn, rotationFailedText(d.Debt), chat, d.Debt, err);
    return;
  }
  clearRotationDueIfSame(n, chat, d);
  logDebt(log::Level::kInfo, rotatedText(d.Debt), chat, d.Debt);
}

void FlushDueKeyRotations(Node& n, toldDebts* told, const std::shared_ptr<debtPace>& pace) {
  auto chats = n.store()->ListChats();
  if (!chats.ok()) {
    log::Error("долги эпох: список чатов", {{"err", chats.error()}});
    return;
  }
  for (const auto& c : *chats) {
    if (rotationDebtOf(n, c.ID).Found) settleRotationDebt(n, c.ID, told, pace);
  }
}

}  // namespace vox::engine
