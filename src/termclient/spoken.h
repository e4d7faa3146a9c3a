// System and call rows of a timeline, which come as fields without a text,
// said as one short Russian sentence. Both terminal clients word them so.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace vox::termclient {

// The row's own "text" when not empty; else the sentence of its call or
// system event; empty for a system event with no wording.
std::string spoken(const json::Value& row);
// The sentence of a call event by the actor; call may be null.
std::string callWords(const std::string& actor, const json::Value* call);
// "меньше секунды", "%d с", "%d мин %d с", "%d мин".
std::string humanDuration(int64_t seconds);

}  // namespace vox::termclient
