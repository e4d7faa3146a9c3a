#include "termclient/line_editor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"
#include "termclient/terminal_safe.h"

namespace vox::termclient {

const Error ErrInterrupted = Error::New("прервано");
const Error ErrEndOfInput = Error::New("конец ввода");

byteSource stdinSource() {
  return [](char* buf, size_t n) -> ssize_t {
    for (;;) {
      ssize_t got = ::read(STDIN_FILENO, buf, n);
      if (got >= 0 || errno != EINTR) return got;
    }
  };
}

readyFn stdinReady() {
  return [](int ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    for (;;) {
      const int n = ::poll(&p, 1, ms);
      if (n >= 0 || errno != EINTR) return n > 0;
    }
  };
}

namespace {

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t r : s) AppendRune(&out, r);
  return out;
}

// The length of the sequence a lead byte starts; 1 for a stray byte.
size_t sequenceLength(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

constexpr std::u32string_view kImport = U"/import ";

}  // namespace

size_t secretFrom(std::u32string_view line) {
  if (line.substr(0, kImport.size()) != kImport) return std::u32string_view::npos;
  size_t i = kImport.size();
  while (i < line.size() && line[i] == U' ') ++i;
  if (i == line.size()) return std::u32string_view::npos;
  while (i < line.size() && line[i] != U' ') ++i;
  if (i == line.size()) return std::u32string_view::npos;
  return i + 1;
}

// Makes at least want bytes available, as far as the source gives them;
// false when none is left at all.
bool lineEditor::fill(size_t want) {
  if (end_ - pos_ >= want) return true;
  if (pos_ > 0) {
    std::memmove(raw_.data(), raw_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < want && !eof_) {
    ssize_t got = in_(raw_.data() + end_, raw_.size() - end_);
    if (got < 0) {
      readErr_ = Error::New(std::string("чтение ввода: ") + std::strerror(errno));
      eof_ = true;
    } else if (got == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(got);
    }
  }
  return end_ > pos_;
}

std::optional<char32_t> lineEditor::next() {
  if (pushed_) {
    char32_t r = *pushed_;
    pushed_.reset();
    return r;
  }
  if (!fill(1)) return std::nullopt;
  // Waits for the rest of a sequence only as long as its lead byte asks, so
  // a key is handled as soon as its bytes are in.
  fill(sequenceLength(static_cast<unsigned char>(raw_[pos_])));
  DecodedRune d = DecodeRune(std::string_view(raw_.data() + pos_, end_ - pos_));
  pos_ += d.width == 0 ? 1 : d.width;
  return d.valid ? d.rune : kRuneError;
}

void lineEditor::append(char32_t r) {
  bool secret;
  {
    std::lock_guard lk(mu_);
    secret = secretFrom(buf_) <= buf_.size();
    buf_.push_back(r);
  }
  print(secret ? "*" : utf8(std::u32string_view(&r, 1)));
}

bool lineEditor::dropLast() {
  std::lock_guard lk(mu_);
  if (buf_.empty()) return false;
  buf_.pop_back();
  return true;
}

std::string lineEditor::take() {
  std::lock_guard lk(mu_);
  std::string out = utf8(buf_);
  buf_.clear();
  return out;
}

void lineEditor::eraseAll() {
  size_t n;
  {
    std::lock_guard lk(mu_);
    n = buf_.size();
    buf_.clear();
  }
  std::string erase;
  for (size_t i = 0; i < n; ++i) erase += "\b \b";
  if (!erase.empty()) print(erase);
}

std::string lineEditor::current() {
  std::lock_guard lk(mu_);
  const size_t from = secretFrom(buf_);
  if (from >= buf_.size()) return utf8(buf_);
  return utf8(std::u32string_view(buf_).substr(0, from)) + std::string(buf_.size() - from, '*');
}

size_t lineEditor::size() {
  std::lock_guard lk(mu_);
  return buf_.size();
}

std::string lineEditor::escapeRest() {
  auto r = next();
  if (!r) return "";
  if (*r != U'[' && *r != U'O') {
    pushBack(*r);
    return "";
  }
  // Parameters and intermediates up to the final byte, which goes too.
  std::string seq(1, static_cast<char>(*r));
  while (auto c = next()) {
    if (seq.size() < 16) AppendRune(&seq, *c);
    if (*c >= 64 && *c <= 126) break;
  }
  return seq;
}

namespace {
constexpr std::string_view kPasteBegin = "[200~";
constexpr std::string_view kPasteEnd = "[201~";
}  // namespace

void lineEditor::pasted(char32_t r) {
  const bool cr = r == 13;
  if (r == 27) {
    const std::string seq = escapeRest();
    if (seq == kPasteBegin) {
      pasting_ = true;
    } else if (seq == kPasteEnd) {
      pasting_ = false;
      afterEnd_ = true;
    }
  } else if (r == 10 && afterCR_) {
    // The LF of a CR LF: its space is there already.
  } else if (cr || r == 10 || r == 9) {
    append(U' ');
  } else if (!terminalControl(r)) {
    append(r);
  }
  afterCR_ = cr;
}

Result<std::string> lineEditor::readLine() {
  for (;;) {
    // After a paste's end mark, what the terminal still sends without a
    // pause belongs to the paste (it may hold the end mark itself).
    if (afterEnd_ && !pasting_ && !pushed_ && pos_ == end_ &&
        (!ready_ || !ready_(kPasteQuietMillis))) {
      afterEnd_ = false;
    }
    auto r = next();
    if (!r) {
      if (size() > 0) return take();
      return readErr_ ? readErr_ : ErrEndOfInput;
    }
    if (pasting_ || afterEnd_) {
      pasted(*r);
      continue;
    }
    switch (*r) {
      case 3:
        take();
        return ErrInterrupted;
      case 4:
        if (size() == 0) return ErrEndOfInput;
        continue;
      case 8:
      case 127:
        if (dropLast()) print("\b \b");
        continue;
      case 10:
        break;
      case 13:
        if (auto after = next(); after && *after != 10) pushBack(*after);
        break;
      case 21:
        eraseAll();
        continue;
      case 26:
        if (stopKey_) stopKey_();
        continue;
      case 27:
        if (escapeRest() == kPasteBegin) {
          pasting_ = true;
          afterCR_ = false;
        }
        continue;
      default:
        if (*r == 9) {
          append(U' ');
        } else if (!terminalControl(*r)) {
          // C1 and bidirectional controls would reach the terminal in
          // the echo, and the node in the line.
          append(*r);
        }
        continue;
    }
    std::string line = take();
    print("\r\n");
    return line;
  }
}

}  // namespace vox::termclient
