/*
 * Checks the input field through its public methods: keys go in through handle(), and the text,
 * the cursor position and the rendered line are read back. Widths are set before typing, since the
 * visible stretch is worked out again after each edit.
 */
#include "input.h"

#include <gtest/gtest.h>

#include "testing_fakes.h"

namespace vox::chat {
namespace VOX_FILE_LOCAL {

using K = key::kind;

void type(inputField& f, std::u32string_view s) {
  for (char32_t r : s) f.handle(key::rune(r));
}

// Each row starts from "abc" with the cursor at 3. In the first, two lefts bring it to 1, the
// letter goes in there and the cursor ends at 2.
TEST(Input, EditingKeys) {
  struct tc {
    const char* name;
    std::vector<key> keys;
    std::string value;
    size_t cursor;
  } cases[] = {
      {"left and insert", {key::of(K::kLeft), key::of(K::kLeft), key::rune(U'Ж')}, "aЖbc", 2},
      {"home and delete", {key::of(K::kHome), key::of(K::kDelete)}, "bc", 0},
      {"backspace at the end", {key::of(K::kBackspace)}, "ab", 2},
      {"backspace at the start does nothing", {key::of(K::kHome), key::of(K::kBackspace)}, "abc", 0},
      {"right stops at the end", {key::of(K::kRight), key::of(K::kRight)}, "abc", 3},
      {"end after home", {key::of(K::kCtrlA), key::of(K::kCtrlE)}, "abc", 3},
      {"a pasted line end is a space", {key::rune(U'\n'), key::rune(U'd')}, "abc d", 5},
      {"other keys change nothing", {key::of(K::kUp), key::of(K::kPgDown)}, "abc", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inputField f;
    f.setWidth(20);
    f.focus();
    type(f, U"abc");
    for (const key& k : c.keys) f.handle(k);
    EXPECT_EQ(f.value(), c.value);
    EXPECT_EQ(f.cursor(), c.cursor);
  }
}

TEST(Input, PlaceholderPromptAndCursor) {
  inputField f;
  f.setWidth(30);
  f.focus();
  // The placeholder is 22 columns wide, so 8 spaces fill it up to 30.
  EXPECT_EQ(plainText(f.render()), "› сообщение или /команда        ") << "filled to the width";
  type(f, U"привет");
  line l = f.render();
  EXPECT_EQ(plainText(l), "› привет ");
  EXPECT_EQ(l.back(), (span{" ", style::kInputCursor}));
  f.blink();
  EXPECT_EQ(f.render().back().st, style::kNone) << "the blink hides the cursor";
  f.blur();
  EXPECT_EQ(f.render().back().st, style::kNone);
}

TEST(Input, ScrollsSidewaysToItsWidthWithNoLengthLimit) {
  inputField f;
  f.setWidth(10);
  f.focus();
  std::u32string longText(5000, U'ы');
  longText += U"конец";
  type(f, longText);
  // Each of the 5005 Cyrillic letters takes two bytes in UTF-8.
  EXPECT_EQ(f.value().size(), 5005u * 2);
  line l = f.render();
  EXPECT_EQ(displayWidth(l), 2 + 10);
  // Nine letters and the cursor's cell at the end make up the 10 columns.
  EXPECT_EQ(plainText(l), "› ыыыыконец ");
  for (int i = 0; i < 5005; ++i) f.handle(key::of(K::kLeft));
  // The cursor now stands on the first letter instead of an empty cell, so ten letters fit.
  EXPECT_EQ(plainText(f.render()), "› ыыыыыыыыыы");
  // Wide characters never straddle the edge.
  inputField w;
  w.setWidth(5);
  w.focus();
  type(w, U"漢字漢字");
  // Two ideographs and the cursor's cell take 2 + 2 + 1 columns; a third ideograph would need 7.
  EXPECT_LE(displayWidth(w.render()), 2 + 5);
  EXPECT_EQ(w.value(), "漢字漢字");
}

}  // namespace
}  // namespace vox::chat
