/*
 * Writes lists of strings and of 64-bit integers as compact JSON arrays and reads them back. The
 * marshal functions build the text by hand, with QuoteTo escaping each string. The unmarshal
 * functions put a Parser over the text and hand List a callback that reads one item from that same
 * Parser and appends it, so all reading moves one shared cursor. The first error ends the read,
 * and the caller gets that error instead of a partial list.
 */
#include "sqlitestore/jsonlists.h"

#include <cerrno>
#include <charconv>

namespace vox::sqlitestore {

namespace {

// Holds a view, not a copy, so the text must outlive the parser. The cursor i_ stays at or below
// s_.size(), which the substr calls rely on, since substr throws when its start lies past the end.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Matches a prefix, not a whole word: nullx passes here and is refused only by the AtEnd check
  // in List.
  bool EatWord(std::string_view w) {
    SkipSpace();
    if (s_.substr(i_, w.size()) == w) {
      i_ += w.size();
      return true;
    }
    return false;
  }
  bool AtEnd() {
    SkipSpace();
    return i_ == s_.size();
  }
  Error Fail(std::string_view what) const {
    return Errorf("json: %s на позиции %d", what, static_cast<int64_t>(i_));
  }

  // Parses "[ item, item ]" or "null" (an empty list).
  template <class F>
  Error List(F item) {
    if (EatWord("null")) return AtEnd() ? Error() : Fail("лишнее после значения");
    if (!Eat('[')) return Fail("ожидался массив");
    // An array may close without an item only here. After a comma the loop calls item again, so
    // [1,] fails in the item reader.
    if (!Eat(']')) {
      while (true) {
        VOX_RETURN_IF_ERROR(item());
        if (Eat(',')) continue;
        if (Eat(']')) break;
        return Fail("ожидалась , или ]");
      }
    }
    return AtEnd() ? Error() : Fail("лишнее после значения");
  }

  Result<std::string> String() {
    if (!Eat('"')) return Fail("ожидалась строка");
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return Fail("строка не закрыта");
      char c = s_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return Fail("управляющий символ в строке");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return Fail("строка не закрыта");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          VOX_ASSIGN_OR_RETURN(uint32_t cp, Hex4());
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            size_t save = i_;
            i_ += 2;
            VOX_ASSIGN_OR_RETURN(uint32_t lo, Hex4());
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          return Fail("неверная escape-последовательность");
      }
    }
  }

  Result<int64_t> Int() {
    SkipSpace();
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // Without this check 1.5 would be read as 1 and fail later, at the dot, with a less exact
    // message.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) {
      return Fail("не целое число");
    }
    std::string_view num = s_.substr(start, i_ - start);
    int64_t v = 0;
    // from_chars reports overflow through ec, so a value beyond int64_t is an error; a lone minus
    // sign fails here too.
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (num.empty() || ec != std::errc() || p != num.data() + num.size()) {
      return Fail("ожидалось целое число");
    }
    return v;
  }

 private:
  Result<uint32_t> Hex4() {
    if (i_ + 4 > s_.size()) return Fail("короткая \\u-последовательность");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= h - '0';
      else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
      else return Fail("неверная \\u-последовательность");
    }
    return v;
  }
  // Picks the length by range and puts six bits in each trailing byte: U+20AC becomes E2 82 AC.
  static void AppendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

void QuoteTo(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes of the character.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

}  // namespace

std::string jsonMarshalStrings(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    QuoteTo(out, list[i]);
  }
  out += ']';
  return out;
}

Result<std::vector<std::string>> jsonUnmarshalStrings(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  Parser p(text);
  VOX_RETURN_IF_ERROR(p.List([&]() -> Error {
    VOX_ASSIGN_OR_RETURN(std::string s, p.String());
    out.push_back(std::move(s));
    return {};
  }));
  return out;
}

std::string jsonMarshalInts(const std::vector<int64_t>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(list[i]);
  }
  out += ']';
  return out;
}

// Unlike the string reader, this one has no shortcut for empty text: List refuses it, finding
// neither null nor an opening bracket.
Result<std::vector<int64_t>> jsonUnmarshalInts(std::string_view text) {
  std::vector<int64_t> out;
  Parser p(text);
  VOX_RETURN_IF_ERROR(p.List([&]() -> Error {
    VOX_ASSIGN_OR_RETURN(int64_t v, p.Int());
    out.push_back(v);
    return {};
  }));
  return out;
}

}  // namespace vox::sqlitestore
