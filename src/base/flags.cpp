/*
 * Parses command-line flags into variables owned by the caller. Registration writes the default
 * into the target at once and stores a setter that captures its pointer, so targets must outlive
 * any later parsing. Parse looks up each flag and runs its setter, ParseOrExitCode turns the
 * outcome into printed text and an exit code, and Usage renders the registered flags.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>

#include "base/duration.h"
#include "base/format.h"

namespace vox::flags {

// Recognized by identity through Is, so a different error with the same text does not count as a
// help request.
const Error kErrHelp = Error::New("flag: help requested");

namespace {

// Accepts only these exact spellings; "tRUE" or "yes" is a parse error.
Result<bool> parseBool(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) return false;
  return Error::New("parse error");
}

}  // namespace

void FlagSet::add(std::string_view name, Kind kind, std::string usage, std::string defText,
                  std::function<Error(std::string_view)> set) {
  flags_.push_back(Flag{std::string(name), kind, std::move(usage), std::move(defText),
                        std::move(set)});
}

void FlagSet::String(std::string_view name, std::string* target, std::string def,
                     std::string usage) {
  *target = def;
  add(name, Kind::kString, std::move(usage), def.empty() ? "" : Quote(def),
      [target](std::string_view v) {
        target->assign(v);
        return Error();
      });
}

// The default is false, which the usage text leaves out.
void FlagSet::Bool(std::string_view name, bool* target, std::string usage) {
  BoolDefault(name, target, false, std::move(usage));
}

void FlagSet::BoolDefault(std::string_view name, bool* target, bool def, std::string usage) {
  *target = def;
  add(name, Kind::kBool, std::move(usage), def ? "true" : "", [target](std::string_view v) {
    auto b = parseBool(v);
    if (!b.ok()) return b.error();
    *target = *b;
    return Error();
  });
}

// The text must be a whole decimal number: from_chars stops at the 'x' in "12x", so end falls
// short and the value is refused. It takes a leading '-' but neither '+' nor spaces. The target
// changes only after all checks pass.
void FlagSet::Int(std::string_view name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  add(name, Kind::kInt, std::move(usage), def == 0 ? "" : std::to_string(def),
      [target](std::string_view v) {
        int64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc::result_out_of_range) return Error::New("value out of range");
        if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
          return Error::New("parse error");
        }
        *target = n;
        return Error();
      });
}

void FlagSet::Duration(std::string_view name, std::chrono::nanoseconds* target,
                       std::chrono::nanoseconds def, std::string usage) {
  *target = def;
  add(name, Kind::kDuration, std::move(usage), def.count() == 0 ? "" : FormatDuration(def),
      [target](std::string_view v) {
        auto d = ParseDuration(v);
        if (!d.ok()) return Error::New("parse error");
        *target = *d;
        return Error();
      });
}

// Each occurrence appends one element, so "-s a -s b" gives two. The list is cleared here and not
// in Parse, so parsing again adds to it.
void FlagSet::Strings(std::string_view name, std::vector<std::string>* target,
                      std::string usage) {
  target->clear();
  add(name, Kind::kStrings, std::move(usage), "", [target](std::string_view v) {
    target->emplace_back(v);
    return Error();
  });
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Stops at the first plain argument, and everything from there goes to rest_. On an error, flags
// already handled keep their new values and rest_ stays empty.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // a plain argument, or "-"
    // One dash and two mean the same: "-name" and "--name" find the same flag.
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Errorf("bad flag syntax: %s", a);
    }
    std::string_view name = body;
    // Unset differs from empty: "-s=" gives an empty value, while "-s" makes a non-boolean flag
    // take the next argument.
    std::optional<std::string_view> value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      // Tested only after the lookup fails, so a program may define its own "h" or "help".
      if (name == "h" || name == "help") return kErrHelp;
      return Errorf("flag provided but not defined: -%s", name);
    }
    // A switch never takes the next argument: "-v false" sets v to true and leaves "false" as the
    // first plain argument. Turning it off needs "-v=false".
    if (f->kind == Kind::kBool) {
      if (Error err = f->set(value.value_or("true")); !err.ok()) {
        return Errorf("invalid boolean value %q for -%s: %v", *value, name, err);
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return Errorf("flag needs an argument: -%s", name);
        // The next argument is taken whatever it looks like, so "-s -x" sets s to "-x".
        value = args[++i];
      }
      if (Error err = f->set(*value); !err.ok()) {
        return Errorf("invalid value %q for flag -%s: %v", *value, name, err);
      }
    }
    // Reached only after the setter succeeds; defaults are not recorded.
    explicit_.insert(f->name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

// No value means the program should go on. Otherwise the usage text has been written to err, and
// the result is 0 for help or 2 for a bad command line, with the error printed first.
std::optional<int> FlagSet::ParseOrExitCode(int argc, const char* const* argv, FILE* err) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Error e = Parse(args);
  if (e.ok()) return std::nullopt;
  std::string text;
  if (!Is(e, kErrHelp)) text = e.text() + "\n";
  text += Usage();
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
  return Is(e, kErrHelp) ? 0 : 2;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorts pointers, so flags_ keeps its registration order.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    switch (f->kind) {
      case Kind::kString:
      case Kind::kStrings: line += " string"; break;
      case Kind::kInt: line += " int"; break;
      case Kind::kDuration: line += " duration"; break;
      case Kind::kBool: break;
    }
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // The replacement is six characters long: a newline, four spaces and a tab. Stepping by 6
    // moves past it; a smaller step of 0 would find the same newline forever.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    if (!f->defText.empty()) line += " (default " + f->defText + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace vox::flags
