// The line editor of vox-tui: it reads keys one code point at a time from a
// raw terminal (or any byte source), keeps the line typed so far readable
// from another thread for redraws, echoes what it takes, and knows the
// erase, line-end, end-of-input and interrupt keys. A line has no length
// limit: a pasted invite link of any size arrives whole. A bracketed paste
// is text of the current line: its line ends and tabs become spaces and
// its other controls are dropped, so a pasted "/open …" line followed by
// more lines runs nothing until the person presses Enter.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vox::termclient {

// The interrupt key (code 3) ended reading; found by identity.
extern const Error ErrInterrupted;  // "прервано"
// The input ended (its end, or code 4 on an empty line).
extern const Error ErrEndOfInput;   // "конец ввода"

// Reads up to n bytes into buf: the count, 0 at the end, -1 on an error
// (with errno set).
using byteSource = std::function<ssize_t(char* buf, size_t n)>;
// Where echo goes; empty discards it.
using echoSink = std::function<void(std::string_view)>;

// Whether input arrives within ms milliseconds.
using readyFn = std::function<bool(int ms)>;

// Standard input through read(2), retried on EINTR.
byteSource stdinSource();
// poll(2) on standard input.
readyFn stdinReady();

// How long input must be quiet after a bracketed paste's end mark before
// keys are keys again: a pasted text may hold the end mark itself, and what
// follows it then arrives at once, never after a pause.
inline constexpr int kPasteQuietMillis = 150;

// How much the editor reads from its source at once.
inline constexpr size_t kInputBuffer = 64 * 1024;

class lineEditor {
 public:
  // ready tells the quiet after a paste; without it a paste ends where
  // the input read so far ends. stopKey runs for the stop key (code 26)
  // typed outside a paste; without it the key is dropped.
  lineEditor(byteSource in, echoSink echo, readyFn ready = {},
             std::function<void()> stopKey = {})
      : in_(std::move(in)),
        echo_(std::move(echo)),
        ready_(std::move(ready)),
        stopKey_(std::move(stopKey)) {}

  // One line without its end, or ErrInterrupted, ErrEndOfInput or a read
  // error. Called from one thread only.
  Result<std::string> readLine();

  // The line typed so far as shown: the password of "/import @file
  // password" as stars. Any thread.
  std::string current();
  size_t size();

 private:
  // The next code point, or nothing at the end or on an error (kept in
  // readErr_); invalid UTF-8 gives U+FFFD.
  std::optional<char32_t> next();
  void pushBack(char32_t r) { pushed_ = r; }
  bool fill(size_t want);
  // Reads the rest of an escape sequence: "[" or "O", its parameters and
  // final byte ("[200~"), or nothing when no sequence follows.
  std::string escapeRest();
  // One code point between the paste marks (or in the quiet after them):
  // text of the line, never a key.
  void pasted(char32_t r);
  void append(char32_t r);
  bool dropLast();
  std::string take();
  void eraseAll();
  void print(std::string_view s) {
    if (echo_) echo_(s);
  }

  byteSource in_;
  echoSink echo_;
  readyFn ready_;
  std::function<void()> stopKey_;
  // Between the bracketed paste's marks; after the end mark until the
  // input is quiet; the last pasted code point was a carriage return.
  bool pasting_ = false, afterEnd_ = false, afterCR_ = false;
  std::vector<char> raw_ = std::vector<char>(kInputBuffer);
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  Error readErr_;
  std::optional<char32_t> pushed_;

  std::mutex mu_;
  std::u32string buf_;  // guarded by mu_
};

// From which code point on a line is a secret not to show: past "/import ",
// a file argument and one space; npos when nothing is secret.
size_t secretFrom(std::u32string_view line);

}  // namespace vox::termclient
