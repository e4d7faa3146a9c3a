/*
 * Decides whether a node may take back the seat it gave up in a chat, and publishes the "J" that
 * takes it back. Return runs the check first, then AnnounceSelf, then works the participation out
 * anew to see whether the seat came back. ReissueJoinProof sends through the same AnnounceSelf,
 * but guards it with a mark in the store's config so that a proven key is not announced again.
 */
#include "engine/participation/returning.h"

#include <chrono>

#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/create.h"
#include "engine/core/node.h"
#include "engine/membership/membership.h"
#include "sync/participation.h"

namespace vox::engine {

namespace {

Error refusal(const char* code, std::string reason) {
  return Error::Make<ReturnRefusal>(code, std::move(reason));
}

}  // namespace

// The base is built before the members, so the text is formatted while both strings are still
// whole; the moves come after.
ReturnRefusal::ReturnRefusal(std::string code, std::string reason)
    : ErrorNode(Sprintf("возврат в чат: %s (%s)", code, reason), {}),
      code_(std::move(code)),
      reason_(std::move(reason)) {}

const ReturnRefusal* IsReturnRefusal(const Error& err) { return As<ReturnRefusal>(err); }

std::string joinReissuedKey(const std::string& chat) { return "membership:join-reissued:" + chat; }

Result<std::string> chatInviteToken(Node& n, const std::string& chat) {
  auto chats = n.store()->ListChats();
  if (!chats.ok()) return Errorf("список чатов: %w", chats.error());
  for (const auto& c : *chats) {
    if (c.ID == chat) return c.InviteToken;
  }
  return std::string();
}

Error ReturnCheck(Node& n, const std::string& chat) {
  auto token = chatInviteToken(n, chat);
  // A failed read of the chat list becomes a refusal too, while a chat without a row goes on with
  // an empty token.
  if (!token.ok()) return refusal("no-right", token.error().text());
  return returnCheck(n, chat, *token);
}

Error returnCheck(Node& n, const std::string& chat, const std::string& token) {
  storage::Store& st = *n.store();
  if (n.Participation(chat) != sync::kLeaving) {
    return refusal("not-left", "чат не в неделе ожидания");
  }
  auto seat = st.GetIntroduction(chat, n.DID());
  // A failed read, a missing seat, an active one, another reason or a zero leave time all give the
  // same refusal, so the checks below can rely on LeftAt.
  if (!seat.ok() || !seat->has_value() || (*seat)->IsActive || (*seat)->LeftReason != "left" ||
      storage::IsZero((*seat)->LeftAt)) {
    return refusal("not-left", "место снято не своим выходом");
  }
  // Both times are in microseconds and the comparison is strict: for a leave at 1000, an epoch at
  // 1001 refuses and one at 1000 passes.
  if (storage::UnixMicro((*seat)->LeftAt) < readEpochAt(st, chat)) {
    return refusal("key-rotated", "после выхода выпущена новая эпоха ключа");
  }
  if (n.ChatMode(chat) != "none" && !n.keys().MetaKey(chat)) {
    return refusal("no-key", "ключа чата нет");
  }
  const int64_t nowMS = n.nowMS();
  // A trial "J" for JoinSeatOf to judge; it is not sent. The clock gives milliseconds and the
  // event takes microseconds, so 5 becomes 5000.
  Event ev{"",
           chat,
           nowMS * 1000,
           std::string(1, 'J'),
           n.DID(),
           "",
           "",
           json::Value::MakeObject(),
           std::nullopt,
           false,
           "",
           ""};
  if (!token.empty()) ev.Meta.Set("it", token);
  if (auto v = JoinSeatOf(st, st, ev, n.hotKey().second); !v.ok()) {
    return refusal("no-right", v.error().text());
  }
  return {};
}

Error Return(Node& n, const std::string& chat) {
  VOX_RETURN_IF_ERROR(ReturnCheck(n, chat));
  if (Error err = AnnounceSelf(n, chat); !err.ok()) {
    return Errorf("возврат в чат: своё вступление: %w", err);
  }
  // A sent "J" does not prove the seat is back, so only the state worked out afterwards counts. An
  // error from here on comes after the sending.
  const std::string state = n.evaluateParticipation(chat);
  if (state != sync::kMember) {
    return Errorf("возврат в чат: своё вступление не вернуло места (участие %s)", state);
  }
  n.notify();
  log::Info("узел: возврат в покинутый чат своим J", {{"chat", chat}});
  return {};
}

Error AnnounceSelf(Node& n, const std::string& chat) {
  const std::optional<std::string> meta = n.keys().MetaKey(chat);
  // Only mode "none" may go on without a meta key; sendJoin then gets an empty optional.
  if (!meta && n.ChatMode(chat) != "none") return Errorf("node: нет ключа чата %s", chat);
  const std::optional<std::string> content = n.keys().ContentKey(chat);
  auto chats = n.store()->ListChats();
  if (!chats.ok()) return Errorf("node: список чатов: %w", chats.error());
  std::string token;
  for (const auto& c : *chats) {
    if (c.ID == chat) token = c.InviteToken;
  }
  return sendJoin(n, chat, token, meta, content);
}

Error ReissueJoinProof(Node& n, const std::string& chat) {
  storage::Store& st = *n.store();
  auto mark = st.GetConfig(joinReissuedKey(chat));
  if (!mark.ok()) return Errorf("node: чтение отметки перевыпуска: %w", mark.error());
  if (mark->value_or("") == "1") return {};
  // Success without the mark, so a later call looks again.
  if (n.Participation(chat) != sync::kMember || !n.keys().MetaKey(chat)) return {};

  auto writeMark = [&]() -> Error {
    if (Error err = st.SetConfig(joinReissuedKey(chat), "1"); !err.ok()) {
      return Errorf("node: отметка перевыпуска: %w", err);
    }
    return {};
  };
  auto proven = KeyProven(st, chat, n.DID(), n.hotKey().second);
  if (!proven.ok()) return Errorf("node: реестр пар %s: %w", chat, proven.error());
  // The proof is already there, so the mark is written without another "J".
  if (*proven) return writeMark();

  auto events = st.ListMembershipEvents(chat);
  if (!events.ok()) return Errorf("node: журнал членства %s: %w", chat, events.error());
  // Until history has caught up, a proof missing here may still arrive with it, so nothing is sent
  // or marked.
  if (events->empty() || !n.historyCaughtUp(chat)) return {};
  // Success means the "J" reached the log (a pipeline wait included); a
  // pending hot key or a failed build is an error, and the mark waits for
  // the next resumption.
  if (Error err = AnnounceSelf(n, chat); !err.ok()) {
    return Errorf("node: перевыпуск вступления в %s: %w", chat, err);
  }
  return writeMark();
}

}  // namespace vox::engine
