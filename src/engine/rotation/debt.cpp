#include "engine/rotation/debt.h"

#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/core/node.h"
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

namespace {

std::string stateOf(Node& n, const std::string& chat, const parsedDebt& d) {
  if (!d.Found) return kRotated;
  // A chat whose mode is not recorded yet still counts as encrypted.
  if (n.ChatMode(chat) == "none") return kRotated;
  // A debt without a time is answered only by this node's own rotation.
  const bool answered =
      d.Debt.RemovedAt > 0 && readEpochAt(*n.store(), chat) > d.Debt.RemovedAt;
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

void settleRotationDebt(Node& n, const std::string& chat, toldDebts* told) {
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
  if (Error err = RotateChatKey(n, chat, d.Debt.Cause); !err.ok()) {
    logDebt(log::Level::kWarn, "чат ждёт новой эпохи: исключение прошло, ключ не повёрнут", chat,
            d.Debt, err);
    return;
  }
  clearRotationDue(n, chat);
  logDebt(log::Level::kInfo, "новая эпоха после исключения выпущена", chat, d.Debt);
}

void FlushDueKeyRotations(Node& n, toldDebts* told) {
  auto chats = n.store()->ListChats();
  if (!chats.ok()) {
    log::Error("долги эпох: список чатов", {{"err", chats.error()}});
    return;
  }
  for (const auto& c : *chats) {
    if (rotationDebtOf(n, c.ID).Found) settleRotationDebt(n, c.ID, told);
  }
}

}  // namespace vox::engine
