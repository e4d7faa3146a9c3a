/*
 * Holds one line of text as code points, edits it key by key and renders the stretch that fits the
 * width, with the cursor in it. Positions count code points, while widths count display columns,
 * so the two must not be mixed. render() trusts offset_ as it stands, so whatever changes the
 * text, the cursor or the width has to end with scrollToCursor(), as setValue(), setWidth() and
 * handle() do.
 */
#include "input.h"

#include "base/utf8.h"

namespace vox::chat {

namespace {

std::string utf8(char32_t r) {
  std::string s;
  AppendRune(&s, r);
  return s;
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a new kind left
// without a name.
std::string key::name() const {
  switch (k) {
    case kind::kRune: return utf8(r);
    case kind::kCtrlC: return "ctrl+c";
    case kind::kCtrlF: return "ctrl+f";
    case kind::kCtrlA: return "ctrl+a";
    case kind::kCtrlE: return "ctrl+e";
    case kind::kTab: return "tab";
    case kind::kShiftTab: return "shift+tab";
    case kind::kEnter: return "enter";
    case kind::kEsc: return "esc";
    case kind::kUp: return "up";
    case kind::kDown: return "down";
    case kind::kLeft: return "left";
    case kind::kRight: return "right";
    case kind::kPgUp: return "pgup";
    case kind::kPgDown: return "pgdown";
    case kind::kHome: return "home";
    case kind::kEnd: return "end";
    case kind::kBackspace: return "backspace";
    case kind::kDelete: return "delete";
    case kind::kPaste: return "";
    case kind::kOther: return "";
  }
  return "";
}

inputField::inputField() = default;

std::string inputField::value() const {
  std::string out;
  for (char32_t r : buf_) AppendRune(&out, r);
  return out;
}

// The cursor goes to the end of the new text, so a long value shows its tail.
void inputField::setValue(std::string_view text) {
  buf_.clear();
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text, i);
    buf_.push_back(d.rune);
    i += d.width;
  }
  pos_ = buf_.size();
  offset_ = 0;
  scrollToCursor();
}

void inputField::setWidth(int w) {
  // At least one column is kept, because the cursor's own cell always takes one.
  width_ = w < 1 ? 1 : w;
  scrollToCursor();
}

void inputField::focus() {
  focused_ = true;
  // Shows the cursor at once instead of waiting for the next blink tick.
  cursorOn_ = true;
}

void inputField::blur() { focused_ = false; }

void inputField::blink() {
  if (focused_) cursorOn_ = !cursorOn_;
}

void inputField::handle(const key& k) {
  using K = key::kind;
  switch (k.k) {
    case K::kRune:
      // Line ends and tabs of a paste become spaces: the field is one line.
      buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  k.r == U'\n' || k.r == U'\t' || k.r == U'\r' ? U' ' : k.r);
      ++pos_;
      break;
    // A paste goes in as one insertion with one scroll at the end, and the cursor lands after it.
    case K::kPaste: {
      std::u32string text;
      for (size_t i = 0; i < k.text.size();) {
        DecodedRune d = DecodeRune(k.text, i);
        text.push_back(d.rune);
        i += d.width;
      }
      buf_.insert(pos_, text);
      pos_ += text.size();
      break;
    }
    case K::kLeft:
      if (pos_ > 0) --pos_;
      break;
    case K::kRight:
      if (pos_ < buf_.size()) ++pos_;
      break;
    case K::kHome:
    case K::kCtrlA:
      pos_ = 0;
      break;
    case K::kEnd:
    case K::kCtrlE:
      pos_ = buf_.size();
      break;
    case K::kBackspace:
      if (pos_ > 0) {
        buf_.erase(pos_ - 1, 1);
        --pos_;
      }
      break;
    case K::kDelete:
      if (pos_ < buf_.size()) buf_.erase(pos_, 1);
      break;
    default:
      // Returns early so that a key the field does not use leaves the blink and the visible
      // stretch alone.
      return;
  }
  cursorOn_ = true;
  scrollToCursor();
}

void inputField::scrollToCursor() {
  // Shows as much of the text before the cursor as fits beside the
  // cursor's own cell, so deleting at the end brings earlier text back into
  // view. Walks back from the cursor only: a long paste costs the width,
  // not the text.
  int w = 1;
  // With a width of 10 and the cursor after 5005 narrow letters, w grows from 1 to 10 over nine
  // letters, so offset_ becomes 4996.
  size_t from = pos_;
  while (from > 0 && w + runeWidth(buf_[from - 1]) <= width_) {
    w += runeWidth(buf_[from - 1]);
    --from;
  }
  offset_ = from;
}

line inputField::render() const {
  line out{{std::string(kPrompt), style::kNone}};
  const bool showCursor = focused_ && cursorOn_;
  if (buf_.empty()) {
    std::string_view ph = kPlaceholder;
    if (showCursor) {
      const DecodedRune first = DecodeRune(ph, 0);
      out.push_back({std::string(ph.substr(0, first.width)), style::kInputCursor});
      ph.remove_prefix(first.width);
    }
    // The cursor has already taken the placeholder's first letter, one column wide, so the rest is
    // fitted to one column less.
    line rest = fit({{std::string(ph), style::kDim}}, width_ - (showCursor ? 1 : 0));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  int used = 0;
  std::string before, after;
  for (size_t i = offset_; i < pos_; ++i) {
    used += runeWidth(buf_[i]);
    AppendRune(&before, buf_[i]);
  }
  // Past the last character the cursor stands on a space, which takes one column.
  std::string under = pos_ < buf_.size() ? utf8(buf_[pos_]) : " ";
  used += pos_ < buf_.size() ? runeWidth(buf_[pos_]) : 1;
  for (size_t i = pos_ + 1; i < buf_.size(); ++i) {
    const int w = runeWidth(buf_[i]);
    // Stops at the first character that does not fit; skipping it would pull later text out of
    // order.
    if (used + w > width_) break;
    used += w;
    AppendRune(&after, buf_[i]);
  }
  if (!before.empty()) out.push_back({before, style::kNone});
  // Pushed even when the cursor is hidden, so blinking changes the style and never shifts the
  // text.
  out.push_back({under, showCursor ? style::kInputCursor : style::kNone});
  if (!after.empty()) out.push_back({after, style::kNone});
  return out;
}

}  // namespace vox::chat
