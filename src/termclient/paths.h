// What both terminal clients take from the environment: the default
// identity file and the node's secrets, which on the command line would sit
// in the process list and the shell history.
#pragma once

#include <string>
#include <string_view>

namespace vox::termclient {

// The environment variables a client reads its secrets from when the flag
// is not given; a flag wins.
inline constexpr std::string_view kPasswordEnv = "VOX_PASSWORD";
inline constexpr std::string_view kPinEnv = "VOX_PIN";

// The user's configuration directory ($XDG_CONFIG_HOME when absolute, else
// $HOME/.config), "vox" and "<program>.json"; empty when there is none.
std::string defaultIdentityPath(std::string_view program);

// The flag's value when it was given, else the environment variable's
// (empty when unset).
std::string flagOrEnv(bool given, const std::string& flagValue, std::string_view env);

}  // namespace vox::termclient
