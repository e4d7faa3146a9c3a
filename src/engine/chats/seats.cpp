/*
 * Publishes seats for other people and answers a channel seat given to this node with a "J". The
 * free claimChannelSeat makes one attempt and compares a stored marker with the seat to see
 * whether it was answered before. channelClaims wraps that attempt so that passes for one chat
 * never overlap, and its claimChannelSeats takes the whole chat list through the same guard.
 */
#include "engine/chats/seats.h"

#include <chrono>

#include "base/log.h"
#include "engine/chats/create.h"
#include "engine/core/node.h"
#include "engine/membership/chatclass.h"
#include "engine/pipeline/settings.h"

namespace vox::engine {

const Error ErrUnknownRole = Error::New("выдача места: неизвестная роль");
const Error ErrRoleNotBelow = Error::New("выдача места: роль не ниже своей");

std::string seatClaimKey(const std::string& chat) { return "channel:seat-claimed:" + chat; }

Error GrantSeat(Node& n, const std::string& chat, const std::string& target,
                const std::string& name, const std::string& rawRole) {
  if (chat.empty()) return Errorf("выдача места: не назван чат");
  if (target.empty()) return Errorf("выдача места: не назван адресат");
  if (target == n.DID()) return Errorf("выдача места: адресат — это мы сами");
  const std::string role = rawRole.empty() ? "member" : rawRole;
  if (!IsBuiltinRole(role)) return NamedError(ErrUnknownRole, "выдача места: неизвестная роль %q", role);
  auto own = n.store()->GetIntroduction(chat, n.DID());
  if (!own.ok()) return Errorf("выдача места: своё место: %w", own.error());
  if (!own->has_value() || !(*own)->IsActive) return Errorf("выдача места: своего места в чате нет");
  // An equal level is refused too: a plain "member" cannot grant "member" but can grant
  // "restricted".
  if (RoleLevel(std::vector<std::string>{role}) >= RoleLevel(rolesOrDefault((*own)->Roles))) {
    return NamedError(ErrRoleNotBelow, "выдача места: роль %q не ниже своей (стр. 03)", role);
  }
  json::Value f = json::Value::MakeObject();
  f.Set("p", target);
  f.Set("rl", role);
  if (!name.empty()) f.Set("n", name);
  // Left out, not sent empty, when the store knows no hot key for the target.
  if (std::string ppk = hotPubOf(*n.store(), target); !ppk.empty()) f.Set("ppk", ppk);
  if (auto r = n.publishAt(chat, "I", f, 0); !r.ok()) {
    return Errorf("выдача места: событие не ушло: %w", r.error());
  }
  return {};
}

void claimChannelSeat(Node& n, const std::string& chat) {
  if (n.ChatForm(chat) != "channel") return;
  storage::Store& store = *n.store();
  auto seat = store.GetIntroduction(chat, n.DID());
  if (!seat.ok() || !seat->has_value() || !(*seat)->IsActive) return;
  // The introduction time stands for the seat: one given anew half a second later reads
  // 1700000000500000 instead of 1700000000000000, so the old marker no longer matches.
  const std::string marker = std::to_string(storage::UnixMicro((*seat)->IntroducedAt));
  if (auto stored = store.GetConfig(seatClaimKey(chat)); stored.ok() && stored->value_or("") == marker) {
    return;
  }
  // Returning before the marker is written leaves the claim open for a trigger after the key
  // arrives. A missing content key does not stop it.
  const std::optional<std::string> meta = n.keys().MetaKey(chat);
  if (!meta) return;
  const std::optional<std::string> content = n.keys().ContentKey(chat);
  if (Error err = store.SetConfig(seatClaimKey(chat), marker); !err.ok()) {
    log::Warn("канал: отметка подтверждения не записана", {{"chat", chat}, {"err", err}});
    return;
  }
  if (Error err = sendJoin(n, chat, "", meta, content); !err.ok()) {
    log::Warn("канал: место есть, а подтвердить его не вышло", {{"chat", chat}, {"err", err}});
    // An empty marker equals no introduction time, so the next trigger tries again.
    if (Error e = store.SetConfig(seatClaimKey(chat), ""); !e.ok()) {
      log::Warn("канал: отметка подтверждения не снята", {{"chat", chat}, {"err", e}});
    }
    return;
  }
  log::Info("канал: подтверждаю выданное место своим J", {{"chat", chat}});
}

void channelClaims::claimChannelSeats(Node& n) {
  auto chats = n.store()->ListChats();
  if (!chats.ok()) {
    log::Warn("канал: список чатов для подтверждения мест", {{"err", chats.error()}});
    return;
  }
  // Resolves to the member function, so these claims pass the running_ guard too.
  for (const auto& c : *chats) claimChannelSeat(n, c.ID);
}

void channelClaims::claimChannelSeat(Node& n, const std::string& chat) {
  {
    std::lock_guard lk(mu_);
    if (!running_.insert(chat).second) {
      again_.insert(chat);
      return;
    }
  }
  for (;;) {
    // Without the qualifier this would call the member itself again. mu_ is not held here, so
    // other triggers can register meanwhile.
    engine::claimChannelSeat(n, chat);
    std::lock_guard lk(mu_);
    // Checked under the same lock that clears running_; otherwise a trigger arriving in between
    // would leave its mark with no pass left to see it. Several triggers during one pass make one
    // more pass.
    if (again_.erase(chat) == 0) {
      running_.erase(chat);
      return;
    }
  }
}

}  // namespace vox::engine
