// Command-line flags as every vox program takes them: a single dash and a
// long name ("-data DIR", "-listen=ADDR", "-version"); two dashes work too.
// A switch takes no separate value ("-v=false" still turns it off). Parsing
// stops at the first argument that is not a flag, at "-" and after "--".
//
//   FlagSet fs("vox-dozaz");
//   std::string data;
//   bool version = false;
//   fs.String("data", &data, "", "каталог данных узла");
//   fs.Bool("version", &version, "напечатать выпуск и выйти");
//   if (auto code = fs.ParseOrExitCode(argc, argv)) return *code;
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vox::flags {

// What Parse answers when the command line asked for help ("-h", "-help"
// and their two-dash forms, unless the program defines them itself).
extern const Error kErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each target is set to its default at once and must outlive the set.
  void String(std::string_view name, std::string* target, std::string def, std::string usage);
  void Bool(std::string_view name, bool* target, std::string usage);  // off by default
  void BoolDefault(std::string_view name, bool* target, bool def, std::string usage);
  void Int(std::string_view name, int64_t* target, int64_t def, std::string usage);
  // Values like "1m30s" or "250ms".
  void Duration(std::string_view name, std::chrono::nanoseconds* target,
                std::chrono::nanoseconds def, std::string usage);
  // May be given any number of times; each value is appended.
  void Strings(std::string_view name, std::vector<std::string>* target, std::string usage);

  // Parses the arguments that follow the program name. Errors name the
  // fault ("flag provided but not defined: -x"); kErrHelp on a request for
  // help. Targets of flags read before a fault keep their new values.
  Error Parse(const std::vector<std::string>& args);
  // Parse over main's arguments; on a fault prints it and the usage listing
  // to err and answers 2, on a request for help prints the listing and
  // answers 0, else answers nothing and the program goes on.
  std::optional<int> ParseOrExitCode(int argc, const char* const* argv, FILE* err = stderr);

  // Arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Names of the flags given on the command line.
  const std::set<std::string>& Explicit() const { return explicit_; }
  bool Given(std::string_view name) const { return explicit_.count(std::string(name)) > 0; }

  // "Usage of PROGRAM:" and every flag sorted by name, each with its value
  // kind, its help text and its default when that is not the zero value:
  //   -listen string
  //     	адрес фасада (default "127.0.0.1:7777")
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt, kDuration, kStrings };
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string defText;  // empty when the default is the zero value
    std::function<Error(std::string_view)> set;
  };
  void add(std::string_view name, Kind kind, std::string usage, std::string defText,
           std::function<Error(std::string_view)> set);
  const Flag* find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::set<std::string> explicit_;
};

}  // namespace vox::flags
