/*
 * Drives Duration through one real environment variable, row by row, and checks both the value
 * returned and the log record left behind.
 */
#include "internal/envdur/envdur.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"

namespace vox::envdur {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

constexpr char kVar[] = "VOX_ENVDUR_TEST";

TEST(EnvdurTest, Table) {
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::nanoseconds want;
    std::string log;  // expected record, "" for none
  };
  // "1h0.5m" is 3600 + 30 = 3630 s, and "800" is refused because it has no unit, though a bare "0"
  // is accepted.
  const Case cases[] = {
      {nullptr, 5s, ""},
      {"", 5s, ""},
      {"800ms", 800ms, ""},
      {"1m30s", 90s, ""},
      {"1.5s", 1500ms, ""},
      {"0", 0s, ""},
      {"-0", 0s, ""},  // zero is not negative
      {"250\xc2\xb5s", 250us, ""},
      {"1h0.5m", 3630s, ""},
      {"800", 5s,
       "WARN длительность из окружения не разобрана — берём запасную env=VOX_ENVDUR_TEST "
       "value=800 fallback=5s"},
      {"-1s", 5s,
       "WARN отрицательная длительность из окружения — берём запасную env=VOX_ENVDUR_TEST "
       "value=-1s fallback=5s"},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv(kVar, c.value, 1);
    } else {
      unsetenv(kVar);
    }
    // Made anew for each row, so it holds only that row's records.
    log::CaptureSink capture;
    EXPECT_EQ(Duration(kVar, 5s), c.want) << (c.value ? c.value : "unset");
    auto records = capture.Records();
    if (c.log.empty()) {
      EXPECT_TRUE(records.empty()) << records.front();
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0], c.log);
    }
  }
  // The variable belongs to the whole process, so it must not outlast the test.
  unsetenv(kVar);
}

}  // namespace
}  // namespace vox::envdur
