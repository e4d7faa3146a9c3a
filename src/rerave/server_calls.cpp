// The facade's call wiring: the call commands reach the call engine here.
#include "base/format.h"
#include "rerave/server.h"

namespace vox::rerave {

const Error errCallsDown = Error::New("звонки не подняты");

Error Server::callCommand(std::string_view name, const std::string& chat, bool on,
                          bool recvOnly) {
  // The engine is copied out under mu_ and called after the lock is released; the copied pointer
  // keeps it alive even if calls_ is replaced meanwhile.
  std::shared_ptr<callEngine> calls;
  {
    std::lock_guard lk(mu_);
    calls = calls_;
  }
  // Tested before the name, so without an engine an unknown command also gets errCallsDown.
  if (!calls) return errCallsDown;
  if (name == "call.start") return calls->StartAs(chat, recvOnly);
  if (name == "call.accept") return calls->AcceptAs(chat, recvOnly);
  if (name == "call.decline") return calls->Decline(chat);
  if (name == "call.leave") return calls->Leave(chat);
  if (name == "call.mute") return calls->SetMuted(chat, on);
  return Errorf("команда %s неизвестна", name);
}

}  // namespace vox::rerave
