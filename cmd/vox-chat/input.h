// Keys as vox-chat compares them, and its one-line text input field: a
// code-point buffer with a cursor, scrolled sideways to its display width,
// with no length limit (a pasted invite link arrives whole).
#pragma once

#include <string>
#include <string_view>

#include "styled.h"

namespace vox::chat {

struct key {
  enum class kind {
    kRune,  // a typed character in r
    kCtrlC,
    kCtrlF,
    kCtrlA,
    kCtrlE,
    kTab,
    kShiftTab,
    kEnter,
    kEsc,
    kUp,
    kDown,
    kLeft,
    kRight,
    kPgUp,
    kPgDown,
    kHome,
    kEnd,
    kBackspace,
    kDelete,
    kPaste,  // pasted text in text, one line: never keys
    kOther,
  };
  kind k = kind::kOther;
  char32_t r = 0;
  std::string text;

  // "f", "к", "up", "pgdown", "enter", "esc", "tab", "ctrl+c", …; empty
  // for a paste.
  std::string name() const;
  static key rune(char32_t r) { return {kind::kRune, r, {}}; }
  static key of(kind k) { return {k, 0, {}}; }
  static key paste(std::string text) { return {kind::kPaste, 0, std::move(text)}; }
};

class inputField {
 public:
  inputField();

  std::string value() const;
  void setValue(std::string_view text);
  void reset() { setValue(""); }
  // Display columns the text may take beside the prompt.
  void setWidth(int w);
  int width() const { return width_; }
  void focus();
  void blur();
  bool focused() const { return focused_; }
  size_t cursor() const { return pos_; }
  // One blink tick: the cursor shows or hides while focused.
  void blink();

  // Editing and moving: characters, pasted text, left, right, home, end,
  // backspace, delete; other keys change nothing.
  void handle(const key& k);

  // The prompt, the visible stretch of the text (or the placeholder) and
  // the cursor cell.
  line render() const;

  static constexpr std::string_view kPrompt = "› ";
  static constexpr std::string_view kPlaceholder = "сообщение или /команда";

 private:
  // Keeps the cursor inside the visible stretch.
  void scrollToCursor();

  std::u32string buf_;
  size_t pos_ = 0;
  size_t offset_ = 0;  // first code point shown
  int width_ = 0;
  bool focused_ = false;
  bool cursorOn_ = true;
};

}  // namespace vox::chat
