// Raw terminal input for the line editor: canonical mode, echo, the
// signal keys, flow control and the quote key off, a read returns at the
// first byte. The saved settings are put back exactly
// once, on whichever way out comes first, and putting them back is
// async-signal-safe (tcsetattr only), so signal paths and a thread that
// ends the process at once can call it.
#pragma once

#include <functional>
#include <string_view>

namespace vox::termclient {

// Whether standard input is a character device.
bool stdinIsTerminal();

// Switches standard input to raw input and remembers its settings. False
// when it is not a terminal (nothing said) or when reading or setting the
// settings failed (one warning line through warn).
bool enterRaw(const std::function<void(std::string_view)>& warn);

// Asks the terminal on standard output to mark what is pasted (bracketed
// paste), while raw input is on: restoreTerminal turns it off again, a
// stop turns it off and a continue on. Nothing when raw input is off.
void enableBracketedPaste();

// Puts the remembered settings back, once; later calls do nothing.
// Async-signal-safe.
void restoreTerminal();

// Whether raw input is on and not yet restored.
bool rawActive();

// Job control: before the process stops (SIGTSTP) the remembered settings
// go back, as for the shell; when it continues (SIGCONT) raw input comes
// back, but only when it was on at the stop. Both async-signal-safe.
void suspendTerminal();
// True when raw input was entered again.
bool resumeTerminal();

}  // namespace vox::termclient
