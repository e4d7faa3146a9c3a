/*
 * Checks how a FlagSet reads command lines: the accepted forms, the exact text of faults, the
 * usage listing and the exit codes. Each case registers the same seven flags on a fresh fixture,
 * parses its arguments and then looks at the targets, so nothing set by one case can reach the
 * next. Texts are compared whole, so a change of wording in the parser has to be matched here.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"

namespace vox::flags {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

// The set writes into the fields beside it. It is declared last and so destroyed first, which
// keeps the targets alive longer than the set; and since a FlagSet cannot be copied, neither can
// this struct, so the registered addresses stay right.
struct Flags {
  std::string data, listen;
  bool version = false, web = true;
  // Starts at 0 but is registered with 3, so the case without arguments passes only if the default
  // was really written.
  int64_t n = 0;
  std::chrono::nanoseconds ttl{};
  std::vector<std::string> pools;
  FlagSet fs{"prog"};
  Flags() {
    fs.String("data", &data, "", "каталог данных");
    fs.String("listen", &listen, "127.0.0.1:7777", "адрес");
    fs.Bool("version", &version, "напечатать выпуск и выйти");
    fs.BoolDefault("web", &web, true, "страница");
    fs.Int("n", &n, 3, "число");
    fs.Duration("ttl", &ttl, 600s, "срок");
    fs.Strings("pool", &pools, "пул SLUG:KEY\nможно несколько раз");
  }
};

TEST(FlagsTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Flags&)> check;
  };
  const Case cases[] = {
      {{}, [](const Flags& f) {
         EXPECT_EQ(f.listen, "127.0.0.1:7777");
         EXPECT_EQ(f.n, 3);
         EXPECT_EQ(f.ttl, 600s);
         EXPECT_TRUE(f.web);
       }},
      {{"-data", "D", "-listen=L"}, [](const Flags& f) {
         EXPECT_EQ(f.data, "D");
         EXPECT_EQ(f.listen, "L");
       }},
      {{"--data", "D", "--listen=", "x"}, [](const Flags& f) {
         EXPECT_EQ(f.data, "D");
         EXPECT_EQ(f.listen, "");  // "=" with nothing sets the empty text
         EXPECT_EQ(f.fs.Args(), std::vector<std::string>{"x"});
       }},
      // A switch takes no separate value: "x" is the first plain argument.
      {{"-version", "x", "-data", "D"}, [](const Flags& f) {
         EXPECT_TRUE(f.version);
         EXPECT_EQ(f.data, "");
         EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"x", "-data", "D"}));
       }},
      {{"-web=false", "-n", "-7", "-ttl", "1m30s"}, [](const Flags& f) {
         EXPECT_FALSE(f.web);
         // A flag that needs a value takes the next argument even when it begins with a dash.
         EXPECT_EQ(f.n, -7);
         EXPECT_EQ(f.ttl, 90s);
       }},
      {{"-pool", "a:1", "-pool=b:2", "-data", "D1", "-data", "D2"}, [](const Flags& f) {
         EXPECT_EQ(f.pools, (std::vector<std::string>{"a:1", "b:2"}));
         // A repeated plain flag keeps its last value, while the list flag above gathers both.
         EXPECT_EQ(f.data, "D2");
         EXPECT_EQ(f.fs.Explicit(), (std::set<std::string>{"data", "pool"}));
       }},
      {{"--", "-version"}, [](const Flags& f) {
         EXPECT_FALSE(f.version);
         // The "--" itself is dropped, unlike the single "-" of the next case, which stays as the
         // first plain argument.
         EXPECT_EQ(f.fs.Args(), std::vector<std::string>{"-version"});
       }},
      {{"-", "-version"}, [](const Flags& f) {
         EXPECT_FALSE(f.version);
         EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"-", "-version"}));
       }},
  };
  for (const Case& c : cases) {
    // All cases share the parsing line below, so the trace tells which arguments failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Flags f;
    VOX_ASSERT_OK(f.fs.Parse(c.args));
    c.check(f);
  }
}

TEST(FlagsTest, Faults) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-data"}, "flag needs an argument: -data"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-ttl=5"}, "invalid value \"5\" for flag -ttl: parse error"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, text] : cases) {
    Flags f;
    EXPECT_EQ(f.fs.Parse(args).text(), text);
  }
  // The undefined flag after the help request must not matter: reading it would give a fault
  // instead of kErrHelp.
  for (auto help : {"-h", "--help", "-help"}) {
    Flags f;
    EXPECT_TRUE(Is(f.fs.Parse({help, "-nope"}), kErrHelp)) << help;
  }
}

TEST(FlagsTest, UsageAndExitCodes) {
  Flags f;
  EXPECT_EQ(f.fs.Usage(),
            "Usage of prog:\n"
            "  -data string\n    \tкаталог данных\n"
            "  -listen string\n    \tадрес (default \"127.0.0.1:7777\")\n"
            "  -n int\n    \tчисло (default 3)\n"
            "  -pool string\n    \tпул SLUG:KEY\n    \tможно несколько раз\n"
            "  -ttl duration\n    \tсрок (default 10m0s)\n"
            "  -version\n    \tнапечатать выпуск и выйти\n"
            "  -web\n    \tстраница (default true)\n");

  struct Case {
    std::vector<const char*> argv;
    std::optional<int> code;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"prog", "-version"}, std::nullopt, ""},
      {{"prog", "-h"}, 0, "Usage of prog:"},
      {{"prog", "-version", "-x"}, 2, "flag provided but not defined: -x"},
  };
  for (const Case& c : cases) {
    Flags g;
    char* buf = nullptr;
    size_t len = 0;
    FILE* err = open_memstream(&buf, &len);
    auto code = g.fs.ParseOrExitCode(static_cast<int>(c.argv.size()), c.argv.data(), err);
    // Closing the stream comes before reading buf and len, which are only brought up to date by a
    // flush or close; the buffer is then ours to free.
    std::fclose(err);
    std::string out(buf, len);
    std::free(buf);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out.substr(0, out.find('\n')), c.firstLine);
    // Tests whether a code is present, not whether it is nonzero, so help with code 0 must print
    // the listing too.
    if (c.code) {
      EXPECT_NE(out.find(g.fs.Usage()), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vox::flags
