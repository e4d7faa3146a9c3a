// Publishing the node's own events: the errors and chat-class lookups of the
// one path every authored event takes (Node::publishAt).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "engine/pipeline/settings.h"

namespace vox::engine {

// "состав чата ещё не применён: завернуть груз не на кого": the chat's
// roster is not known yet, so the content has no one to be wrapped for.
extern const Error ErrRosterPending;
// "узел: чат покинут"
extern const Error ErrChatLeft;
// "node: пустая правка сообщения без вложений — это удаление, а не правка":
// an edit to blank text of a message that carries no file.
extern const Error ErrEmptyEdit;
// "node: тип события обязателен"
extern const Error ErrTypeRequired;
// "класс чата не подтверждён: genesis ещё не приехал"
extern const Error ErrClassUnconfirmed;
// "ключ сменён на другом устройстве: ждём его, прежним в этот чат писать нельзя"
extern const Error ErrSeatKeyElsewhere;

struct Published {
  std::string ID;
  int64_t TS = 0;  // Unix µs
};

// The chat's class as recorded; a value outside the allowed words reads "".
std::string chatModeFrom(cfgSource& cfg, const std::string& chat);
std::string chatFormFrom(cfgSource& cfg, const std::string& chat);
std::string chatInviteModeFrom(cfgSource& cfg, const std::string& chat);

}  // namespace vox::engine
