// Network facts a host shell writes to the node's standard input: one line
// "VOX-IFACES {...}" with the interfaces, their addresses and the name
// servers. The interfaces go to the interface lister, where calls find
// them; the name servers go to the name-server override.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ifacelist/ifacelist.h"

namespace vox::netfacts {

inline constexpr std::string_view kTag = "VOX-IFACES";
// The longest facts line, measured before trimming.
inline constexpr size_t kMaxLine = 65536;

struct Facts {
  std::vector<ifacelist::Known> Interfaces;
  std::vector<std::string> DNS;  // as written; empty when absent
};

// Exactly the tag, or the tag, a blank and more, after trimming.
bool Looks(std::string_view line);
// The first fault refuses the whole line.
Result<Facts> Parse(std::string_view line);
// Keeps the list (replacing the previous one) and makes it the interface
// lister's supplied source.
void Supply(std::vector<ifacelist::Known> list);
// The last supplied list, an empty one too; an error when none came yet.
Result<std::vector<ifacelist::Known>> Known();
// "wlan0 192.168.1.5/24; eth0 без адресов", "сети нет ни одной" when empty.
std::string Describe(const std::vector<ifacelist::Known>& list);

}  // namespace vox::netfacts
