/*
 * Renders printf-style texts from a format and a list of typed arguments. FormatArgs walks the
 * format, gathers flags, width and precision into a Spec, and passes the next argument through
 * RenderWith, which applies the verb, and then Pad, which applies the width. RenderWith builds on
 * FormatArg::Render, where the kind of the value decides the text. A format that does not match
 * its arguments is not a failure: the mismatch is written into the output as a "%!" mark. Quoting
 * and the duration and double forms can also be called on their own.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "base/utf8.h"

namespace vox {

// Keeps only the address, so the error must live as long as the argument does.
FormatArg::FormatArg(const Error& e) : kind_(Kind::kError), err_(&e) {}

namespace {

bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // The mask ignores the plane and the lowest bit, so the last two code points of every plane
  // match, U+FFFE as well as U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters
  return true;
}

// Width is a minimum: 5 with width 2 gives "05", and longer values are not cut. Digits are
// collected lowest first and then written backwards; 64 bits need at most 16 of them. The do loop
// lets zero yield one digit.
void AppendHex(std::string* out, uint64_t v, int width, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[17];
  int n = 0;
  do {
    buf[n++] = digits[v & 0xF];
    v >>= 4;
  } while (v);
  for (int i = n; i < width; ++i) out->push_back('0');
  while (n) out->push_back(buf[--n]);
}

struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  // For width and precision -1 means not given, which differs from a precision of 0, as in "%.0f".
  int width = -1;
  int prec = -1;
};

void Pad(std::string* out, const std::string& body, const Spec& sp) {
  // Width counts code points, not bytes, so Cyrillic pads correctly.
  size_t runes = 0;
  for (unsigned char c : body)
    if ((c & 0xC0) != 0x80) ++runes;
  // The comparison comes first because the subtraction is unsigned and would wrap for a body wider
  // than the field.
  size_t pad = sp.width > 0 && static_cast<size_t>(sp.width) > runes ? sp.width - runes : 0;
  // Left alignment wins over zero padding, as zeros on the right would change a number.
  if (sp.minus) {
    out->append(body);
    out->append(pad, ' ');
  } else if (sp.zero && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    // The sign goes before the zeros: -7 under "%05d" has two characters, gets three zeros and
    // becomes "-0007".
    out->push_back(body[0]);
    out->append(pad, '0');
    out->append(body, 1);
  } else {
    out->append(pad, sp.zero ? '0' : ' ');
    out->append(body);
  }
}

std::string FixedDouble(double d, int prec) {
  // The largest double has 309 digits before the point, so a sign, the point and 200 decimals
  // still fit.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", prec, d);
  return buf;
}

std::string RenderWith(const FormatArg& a, char verb, const Spec& sp) {
  using K = FormatArg::Kind;
  switch (verb) {
    case 'q':
      // Only texts and errors are quoted; other kinds print as with %v.
      if (a.kind() == K::kString || a.kind() == K::kError) return Quote(a.Render('s'));
      return a.Render('v');
    case 'x':
    case 'X': {
      std::string out;
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        uint64_t v = 0;
        // Going through the decimal text splits off the sign, so the magnitude of INT64_MIN still
        // fits in v. -255 gives "-ff", or "-0xff" with the sharp flag.
        std::string num = a.Render('d');
        bool neg = !num.empty() && num[0] == '-';
        if (neg) num.erase(0, 1);
        std::from_chars(num.data(), num.data() + num.size(), v);
        if (neg) out.push_back('-');
        if (sp.sharp) out.append(verb == 'X' ? "0X" : "0x");
        AppendHex(&out, v, 0, verb == 'X');
        return out;
      }
      // Any other kind is shown as the bytes of its text, two digits each, with a single prefix in
      // front.
      std::string s = a.Render('s');
      if (sp.sharp) out.append(verb == 'X' ? "0X" : "0x");
      for (unsigned char c : s) AppendHex(&out, c, 2, verb == 'X');
      return out;
    }
    case 'f':
    case 'F':
      // Render('g') gives the shortest text that reads back as the same double, so strtod restores
      // the value. Integers pass the same way: 3 under "%.1f" gives "3.0".
      if (a.kind() == K::kDouble || a.kind() == K::kInt || a.kind() == K::kUint)
        return FixedDouble(std::strtod(a.Render('g').c_str(), nullptr), sp.prec < 0 ? 6 : sp.prec);
      return a.Render('v');
    case 's':
    case 'v':
    case 'd':
    case 't':
    case 'w': {
      std::string s = a.Render(verb);
      if (sp.plus && (a.kind() == K::kInt || a.kind() == K::kUint || a.kind() == K::kDouble) &&
          !s.empty() && s[0] != '-')
        s.insert(s.begin(), '+');
      if (sp.prec >= 0 && (verb == 's' || verb == 'v') && a.kind() == K::kString) {
        // Precision cuts a text to that many code points.
        size_t i = 0;
        int n = 0;
        // Each round takes a lead byte and its continuation bytes together, so a character is
        // never split: precision 2 keeps the first two letters of a Cyrillic word, four bytes. A
        // shorter text stays whole.
        while (i < s.size() && n < sp.prec) {
          ++i;
          while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
          ++n;
        }
        s.resize(i);
      }
      return s;
    }
    default:
      return a.Render(verb);
  }
}

}  // namespace

// Takes the shortest digits that read back as d, in scientific form, and then places the decimal
// point itself from the exponent.
std::string FormatDoubleV(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]d[.ddd]e[+-]xx
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int nd = static_cast<int>(digits.size());
  std::string out = neg ? "-" : "";
  // %v uses the shortest digits and switches to exponent form from 1e+06 up.
  const int eprec = 6;
  // 0.0001 has exponent -4 and stays plain, while 0.00001 becomes "1e-05", with the exponent
  // padded to two digits.
  if (exp < -4 || exp >= eprec) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int ax = exp < 0 ? -exp : exp;
    if (ax < 10) out.push_back('0');
    out.append(std::to_string(ax));
    return out;
  }
  // Three places for the point: 0.05 has digits "5" and exponent -2, so one zero follows "0.";
  // 1200 has "12" and 3, so two zeros are added; 12.5 has "125" and 1, so the point goes after two
  // digits.
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  } else if (exp + 1 >= nd) {
    out.append(digits);
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    out.append(digits, 0, exp + 1);
    out.push_back('.');
    out.append(digits, exp + 1);
  }
  return out;
}

// The verb matters only for doubles, where 'g' asks for text that RenderWith can parse back;
// otherwise the kind alone decides.
std::string FormatArg::Render(char verb) const {
  switch (kind_) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return i_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kDouble:
      if (verb == 'g') {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d_);
        return std::string(buf, r.ptr);
      }
      return FormatDoubleV(d_);
    case Kind::kString:
      return std::string(s_);
    case Kind::kError:
      // An error object that holds no error prints like a null.
      return err_ && *err_ ? err_->text() : "<nil>";
    case Kind::kDuration:
      return FormatDuration(std::chrono::nanoseconds(i_));
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < list_.size(); ++i) {
        if (i) out.push_back(' ');
        // Items were already rendered when the argument was built.
        out.append(list_[i]);
      }
      out.push_back(']');
      return out;
    }
  }
  return {};
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    char32_t r = d.rune;
    size_t n = d.width;
    // A bad byte is escaped alone and the scan moves on by one byte, so valid text right after it
    // is still decoded.
    if (!d.valid) {
      out.append("\\x");
      AppendHex(&out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80 || r < 0x100) {
          out.append(r < 0x80 ? "\\x" : "\\u00");
          AppendHex(&out, r, 2);
        } else if (r < 0x10000) {
          out.append("\\u");
          AppendHex(&out, r, 4);
        } else {
          out.append("\\U");
          AppendHex(&out, r, 8);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped.
void AppendFrac(std::string* out, uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads so that at least one digit is left for the whole part: 5 with prec 3 becomes "0005" and
  // prints as 0.005.
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec + 1 - digits.size(), '0');
  std::string ip = digits.substr(0, digits.size() - prec);
  std::string fp = digits.substr(digits.size() - prec);
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  out->append(ip);
  if (!fp.empty()) {
    out->push_back('.');
    out->append(fp);
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  bool neg = ns < 0;
  // Negating ns directly would overflow for the smallest int64_t; adding one before the negation
  // and one after it, unsigned, avoids that.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (neg) out.push_back('-');
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out.append(std::to_string(u));
      out.append("ns");
    } else if (u < 1000000ULL) {
      AppendFrac(&out, u, 3);
      out.append("\xC2\xB5s");
    } else {
      AppendFrac(&out, u, 6);
      out.append("ms");
    }
    return out;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t frac = u % 1000000000ULL;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h) out.append(std::to_string(h) + "h");
  // Minutes appear whenever hours do, even as zero, so one hour reads "1h0m0s".
  if (h || m) out.append(std::to_string(m) + "m");
  // Seconds and fraction are joined into nanoseconds again: 1.25 s is 1250000000, cut nine digits
  // from the right.
  AppendFrac(&out, s * 1000000000ULL + frac, 9);
  out.push_back('s');
  return out;
}

std::string FormatArgs(std::string_view fmt, std::initializer_list<FormatArg> args,
                       std::vector<const Error*>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto it = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    Spec sp;
    size_t j = i + 1;
    // Only zeros before the width count as a flag: "%03d" is zero padding to 3, while in "%10d"
    // the loop stops at 1 and the zero belongs to the width.
    for (; j < fmt.size(); ++j) {
      char f = fmt[j];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else break;
    }
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[j] - '0');
      ++j;
    }
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      sp.prec = 0;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[j] - '0');
        ++j;
      }
    }
    if (j >= fmt.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    char verb = fmt[j];
    // Moves to the verb, so the loop's own step continues right after it.
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (it == args.end()) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg& a = *it++;
    // Collects the caller's error by address, and only if it holds one; an empty error still
    // renders as "<nil>".
    if (verb == 'w' && wrapped && a.kind() == FormatArg::Kind::kError && a.error() && *a.error())
      wrapped->push_back(a.error());
    Pad(&out, RenderWith(a, verb, sp), sp);
  }
  if (it != args.end()) {
    out.append("%!(EXTRA ");
    for (bool first = true; it != args.end(); ++it, first = false) {
      if (!first) out.append(", ");
      out.append(it->Render('v'));
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace vox
