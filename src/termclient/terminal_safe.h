// Text from outside (a peer's message, a name, a node's answer) made safe to
// print on a terminal: it must not move the cursor, clear the screen, set the
// window title or the clipboard.
#pragma once

#include <string>
#include <string_view>

namespace vox::termclient {

// C0 and C1 control characters other than line feed and tab, DEL, and bytes
// that are no UTF-8 each become U+FFFD; everything else is kept as it is.
std::string terminalSafe(std::string_view s);

}  // namespace vox::termclient
