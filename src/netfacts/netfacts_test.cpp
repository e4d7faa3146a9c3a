/*
 * Checks how the shell's facts line is recognised, parsed and passed on. Parse only returns Facts;
 * the test code itself hands the interfaces to Supply, after which Known and the interface lister
 * both answer from that list. The supplied list outlives a test, so the last test needs to be the
 * first in the process to call Supply.
 */
#include "netfacts/netfacts.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"

namespace vox::netfacts {
namespace VOX_FILE_LOCAL {

// The tag is compared by exact case and must be followed by a space or the end of the trimmed
// line; a tab does not count as the blank. The payload is not examined here, so the unfinished
// "VOX-IFACES {" passes.
TEST(NetFacts, Looks) {
  struct Case {
    std::string_view line;
    bool facts;
  } cases[] = {
      {"VOX-IFACES", true},         {"  VOX-IFACES {} \n", true}, {"VOX-IFACES {", true},
      {"VOX-IFACES{}", false},      {"vox-ifaces {}", false},     {"VOX-IFACE {}", false},
      {"", false},                  {"VOX-IFACES\t{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Looks(c.line), c.facts) << c.line;
}

TEST(NetFacts, ParseTakesInterfacesInOrder) {
  auto f = Parse(
      R"(  VOX-IFACES {"interfaces":[{"index":3,"name":"wlan0","mtu":1500,)"
      R"("flags":["up","multicast","running"],"addrs":["192.168.1.5/24","fe80::1/64"]},)"
      R"({"index":1,"name":"lo","flags":["loopback"]}],"dns":["192.0.2.1","[2001:db8::2]:53"]} )");
  VOX_ASSERT_OK(f);
  ASSERT_EQ(f->Interfaces.size(), 2u);
  const auto& w = f->Interfaces[0];
  EXPECT_EQ(w.Iface.Index, 3);
  EXPECT_EQ(w.Iface.Name, "wlan0");
  EXPECT_EQ(w.Iface.MTU, 1500);
  // Each flag word contributes one bit, and the words are joined with OR.
  EXPECT_EQ(w.Iface.Flags, ifacelist::kUp | ifacelist::kMulticast | ifacelist::kRunning);
  ASSERT_EQ(w.Addrs.size(), 2u);
  EXPECT_EQ(w.Addrs[0].ToString(), "192.168.1.5/24") << "host bits stay";
  // This entry has no "mtu" and no "addrs": both keys may be left out, and Describe then reports
  // an interface without addresses.
  EXPECT_EQ(f->Interfaces[1].Iface.Flags, ifacelist::kLoopback);
  EXPECT_EQ(f->DNS, (std::vector<std::string>{"192.0.2.1", "[2001:db8::2]:53"}));
  EXPECT_EQ(Describe(f->Interfaces), "wlan0 192.168.1.5/24 fe80::1/64; lo без адресов");

  // A missing "dns" key gives an empty list rather than an error.
  auto empty = Parse(R"(VOX-IFACES {"interfaces":[]})");
  VOX_ASSERT_OK(empty);
  EXPECT_TRUE(empty->Interfaces.empty());
  EXPECT_TRUE(empty->DNS.empty());
  EXPECT_EQ(Describe(empty->Interfaces), "сети нет ни одной");
}

// A sound first interface does not rescue a line with a bad second one: the case with "ok" and
// "bad" fails as a whole and names "bad".
TEST(NetFacts, ParseRefusesTheWholeLine) {
  struct Case {
    std::string line;
    std::string message;  // the start of the error
  } cases[] = {
      {"VOX-IFACES", "netfacts: после метки VOX-IFACES ничего нет"},
      {"VOX-IFACES{}", "netfacts: строка не начинается с VOX-IFACES"},
      {"VOX-IFACES " + std::string(kMaxLine, ' '),
       "netfacts: строка длиннее 65536 байт — это не факты сети"},
      {R"(VOX-IFACES {"interfaces":[],"extra":1})", "netfacts: факты не разобраны: "},
      {R"(VOX-IFACES {"interfaces":[{"index":1,"name":"a","speed":1}]})",
       "netfacts: факты не разобраны: "},
      {R"(VOX-IFACES {"interfaces":[{"index":1,"name":""}]})", "netfacts: интерфейс без имени"},
      {R"(VOX-IFACES {"interfaces":[{"index":0,"name":"eth0"}]})",
       "netfacts: интерфейс \"eth0\" без индекса"},
      {R"(VOX-IFACES {"interfaces":[{"index":1,"name":"eth0","flags":["UP"]}]})",
       "netfacts: интерфейс \"eth0\": признак \"UP\" неизвестен"},
      {R"(VOX-IFACES {"interfaces":[{"index":1,"name":"eth0","addrs":["10.0.0.1"]}]})",
       "netfacts: интерфейс \"eth0\": адрес \"10.0.0.1\": "},
      {R"(VOX-IFACES {"interfaces":[{"index":1,"name":"ok"},{"index":-2,"name":"bad"}]})",
       "netfacts: интерфейс \"bad\" без индекса"},
      {R"(VOX-IFACES [1])", "netfacts: факты не разобраны: "},
  };
  for (const auto& c : cases) {
    auto f = Parse(c.line);
    ASSERT_FALSE(f.ok()) << c.line;
    // Only the start is compared, because some messages end with the text of an inner error. The
    // line of spaces is 65547 bytes long; the length message shows that the limit is tested before
    // trimming would leave the bare tag.
    EXPECT_EQ(f.error().text().substr(0, c.message.size()), c.message) << f.error().text();
  }
  // The limit counts the bytes before trimming.
  std::string padded = R"(VOX-IFACES {"interfaces":[]})";
  // Pads the line to exactly kMaxLine, the longest length still accepted.
  padded += std::string(kMaxLine - padded.size(), ' ');
  VOX_EXPECT_OK(Parse(padded));
}

TEST(NetFacts, SupplyFeedsTheInterfaceLister) {
  // Has to come before the first Supply, since there is no call here that returns the process to
  // the state where nothing was supplied.
  auto none = Known();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "netfacts: оболочка интерфейсов не называла");

  auto f = Parse(R"(VOX-IFACES {"interfaces":[{"index":9,"name":"rmnet0","addrs":["10.1.2.3/30"]}]})");
  VOX_ASSERT_OK(f);
  Supply(f->Interfaces);
  auto known = Known();
  VOX_ASSERT_OK(known);
  EXPECT_EQ(*known, f->Interfaces);
  // A hand-built interface carrying just the index and name, so the address returned below has to
  // come from the supplied list.
  ifacelist::Interface asked{9, 0, "rmnet0", "", 0};
  auto addrs = ifacelist::InterfaceAddrsByInterface(&asked);
  VOX_ASSERT_OK(addrs);
  ASSERT_EQ(addrs->size(), 1u);
  EXPECT_EQ((*addrs)[0].ToString(), "10.1.2.3/30");

  // Replaces the earlier list, so rmnet0 must be gone, yet Known still succeeds instead of
  // returning the error it gave at the start.
  Supply({});
  known = Known();
  VOX_ASSERT_OK(known);
  EXPECT_TRUE(known->empty()) << "an empty list is a supplied list";
}

}  // namespace
}  // namespace vox::netfacts
