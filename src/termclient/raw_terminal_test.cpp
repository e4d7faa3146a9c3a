#include "termclient/raw_terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace vox::termclient {
namespace VOX_FILE_LOCAL {

// Standard input on a pseudo-terminal for one test, put back after.
class ptyInput {
 public:
  ptyInput() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    saved_ = ::dup(STDIN_FILENO);
    if (slave_ >= 0 && saved_ >= 0) ok_ = ::dup2(slave_, STDIN_FILENO) == STDIN_FILENO;
  }
  ~ptyInput() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return ok_; }

 private:
  int master_ = -1, slave_ = -1, saved_ = -1;
  bool ok_ = false;
};

// Whether standard input has canonical input and echo on.
bool cooked() {
  struct termios t {};
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return false;
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
}

// Whether the terminal itself acts on any of the signal, flow-control or
// quote keys.
bool terminalTakesKeys() {
  struct termios t {};
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return true;
  return (t.c_lflag & (ISIG | IEXTEN)) != 0 || (t.c_iflag & IXON) != 0;
}

// Ctrl+C, Ctrl+Z, Ctrl+\ and Ctrl+S reach the client as bytes (it acts on
// them outside a paste and keeps them as text inside), and the shell gets
// the keys back as they were.
TEST(RawTerminal, TheSignalAndFlowKeysAreBytesForTheClient) {
  ptyInput pty;
  ASSERT_TRUE(pty.ok());
  struct termios t {};
  ASSERT_EQ(::tcgetattr(STDIN_FILENO, &t), 0);
  t.c_lflag |= ISIG | IEXTEN;
  t.c_iflag |= IXON;
  ASSERT_EQ(::tcsetattr(STDIN_FILENO, TCSANOW, &t), 0);
  ASSERT_TRUE(terminalTakesKeys());

  ASSERT_TRUE(enterRaw([](std::string_view w) { ADD_FAILURE() << w; }));
  EXPECT_FALSE(terminalTakesKeys());
  suspendTerminal();
  EXPECT_TRUE(terminalTakesKeys()) << "stopped: the shell's keys";
  EXPECT_TRUE(resumeTerminal());
  EXPECT_FALSE(terminalTakesKeys()) << "continued: bytes again";
  restoreTerminal();
  struct termios back {};
  ASSERT_EQ(::tcgetattr(STDIN_FILENO, &back), 0);
  EXPECT_EQ(back.c_lflag & (ISIG | IEXTEN), t.c_lflag & (ISIG | IEXTEN));
  EXPECT_EQ(back.c_iflag & IXON, t.c_iflag & IXON);
}

TEST(RawTerminal, AStopHandsTheShellItsSettingsAndTheContinueTakesRawInputAgain) {
  ptyInput pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(cooked());
  // Stopped before raw input began: nothing to hand back or take again.
  suspendTerminal();
  EXPECT_FALSE(resumeTerminal());
  EXPECT_TRUE(cooked());

  ASSERT_TRUE(enterRaw([](std::string_view w) { ADD_FAILURE() << w; }));
  EXPECT_FALSE(cooked());
  suspendTerminal();
  EXPECT_TRUE(cooked()) << "the shell gets the settings it had";
  EXPECT_FALSE(rawActive());
  EXPECT_TRUE(resumeTerminal());
  EXPECT_FALSE(cooked()) << "continued: raw input again";
  EXPECT_TRUE(rawActive());
  EXPECT_FALSE(resumeTerminal()) << "one continue, one return to raw input";
  restoreTerminal();
  EXPECT_TRUE(cooked());
  EXPECT_FALSE(rawActive());
}

}  // namespace
}  // namespace vox::termclient
