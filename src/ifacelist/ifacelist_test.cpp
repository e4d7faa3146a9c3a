/*
 * Checks the order of sources, the joined error text, prefix parsing and the real system listing.
 * Apart from the last test, queries run against fake System values, so results do not depend on
 * the machine. The shell's list goes through the real SetSource, which is process-wide state, and
 * the fixture therefore removes it after each test.
 */
#include "ifacelist/ifacelist.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"

namespace vox::ifacelist {
namespace VOX_FILE_LOCAL {

// MTU and hardware address keep their defaults, so two calls with the same arguments compare
// equal.
Interface eth(int index, std::string name) {
  Interface i;
  i.Index = index;
  i.Name = std::move(name);
  i.Flags = kUp | kRunning;
  return i;
}

IPNet prefix(std::string_view text) {
  auto p = ParsePrefix(text);
  EXPECT_TRUE(p.ok()) << text;
  // After a failed parse the test goes on with a zero prefix, and the failure is already recorded.
  return p.value_or(IPNet{});
}

System failingSystem() {
  return System{[]() -> Result<std::vector<Interface>> { return Error::New("нет доступа"); },
                [](const Interface&) -> Result<std::vector<IPNet>> {
                  return Error::New("нет доступа");
                }};
}

// The lambdas capture copies, so the System can outlive the arguments. Its address side ignores
// which interface is asked about.
System systemWith(std::vector<Interface> ifaces, std::vector<IPNet> addrs) {
  return System{[=]() -> Result<std::vector<Interface>> { return ifaces; },
                [=](const Interface&) -> Result<std::vector<IPNet>> { return addrs; }};
}

class IfaceList : public ::testing::Test {
 protected:
  void TearDown() override { SetSource({}); }
  static void supply(std::vector<Known> list) {
    SetSource([list]() -> Result<std::vector<Known>> { return list; });
  }
};

TEST_F(IfaceList, InterfacesTakeTheFirstSourceThatAnswers) {
  // No source is installed yet, so all three fail, and the lines follow the order in which they
  // were tried.
  auto none = interfacesWith(failingSystem());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(),
            "стандартная библиотека: нет доступа\n"
            "свой дамп: своего пути к интерфейсам на этой платформе нет\n"
            "площадка: интерфейсы может назвать только площадка, а она их не назвала");

  supply({Known{eth(3, "wlan0"), {prefix("192.168.1.5/24")}}});
  // An empty system listing is an answer: the shell's list is not asked.
  auto empty = interfacesWith(systemWith({}, {}));
  VOX_ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  auto fromShell = interfacesWith(failingSystem());
  VOX_ASSERT_OK(fromShell);
  EXPECT_EQ(*fromShell, std::vector<Interface>{eth(3, "wlan0")});

  // This installs a source that answers with an empty list, unlike SetSource({}) in TearDown,
  // which removes the source. The result is therefore success, not an error.
  supply({});
  auto suppliedEmpty = interfacesWith(failingSystem());
  VOX_ASSERT_OK(suppliedEmpty);
  EXPECT_TRUE(suppliedEmpty->empty());
}

TEST_F(IfaceList, AddressesAskTheShellFirstByIndexAndName) {
  // The system and the shell give different addresses, so the address returned shows which of them
  // answered.
  System sys = systemWith({eth(3, "wlan0"), eth(4, "eth0")}, {prefix("10.0.0.9/8")});
  supply({Known{eth(3, "wlan0"), {prefix("192.168.1.5/24")}}});

  struct Case {
    Interface asked;
    std::string want;
  } cases[] = {
      {eth(3, "wlan0"), "192.168.1.5/24"},  // named by the shell
      {eth(4, "eth0"), "10.0.0.9/8"},       // not named: the system's
      {eth(7, "wlan0"), "10.0.0.9/8"},      // same name, other index
  };
  for (const auto& c : cases) {
    auto addrs = interfaceAddrsWith(sys, &c.asked);
    VOX_ASSERT_OK(addrs);
    ASSERT_EQ(addrs->size(), 1u);
    EXPECT_EQ((*addrs)[0].ToString(), c.want) << c.asked.Name << " " << c.asked.Index;
  }

  // The shell's list is still installed but has wlan0 under index 3, so it fails for index 7. Its
  // line comes first because address queries ask it first.
  Interface other = eth(7, "wlan0");
  auto failed = interfaceAddrsWith(failingSystem(), &other);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(),
            "площадка: площадка интерфейс \"wlan0\" (индекс 7) не называла\n"
            "стандартная библиотека: нет доступа\n"
            "свой дамп: своего пути к интерфейсам на этой платформе нет");
  EXPECT_FALSE(interfaceAddrsWith(sys, nullptr).ok());
}

TEST_F(IfaceList, PrefixesKeepTheirHostBits) {
  EXPECT_EQ(prefix("192.168.1.5/24").ToString(), "192.168.1.5/24");
  EXPECT_EQ(prefix("2001:db8::1/64").ToString(), "2001:db8::1/64");
  // The inputs cover a missing slash, lengths above 32 and 128, a host that is not an IP address,
  // an empty length and a non-digit.
  for (const char* bad : {"192.168.1.5", "192.168.1.5/33", "2001:db8::1/129", "host/24",
                          "10.0.0.1/", "10.0.0.1/2x"}) {
    EXPECT_FALSE(ParsePrefix(bad).ok()) << bad;
  }
}

// Uses the real system, so it needs an environment with a loopback interface.
TEST_F(IfaceList, SystemListingHasLoopback) {
  auto ifaces = systemListing().interfaces();
  VOX_ASSERT_OK(ifaces);
  bool loopback = false;
  for (const auto& i : *ifaces) loopback = loopback || (i.Flags & kLoopback);
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace vox::ifacelist
