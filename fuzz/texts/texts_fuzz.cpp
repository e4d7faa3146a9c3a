// Small texts that come from the environment, files and pool records: a
// duration setting, a log stamp read back from the log, and a relay address
// that a pool proof binds to. A flag byte picks the reader; the rest is the
// text.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "common/fuzz_support.h"
#include "crypto/vault.h"

using namespace vox;
using vox::fuzz::Die;

namespace {

void Duration(std::string_view text) {
  auto d = ParseDuration(text);
  if (!d.ok()) {
    if (d.error().text().empty()) Die("empty duration error", text);
    return;
  }
  // The text form written in logs reads back to the same duration.
  const std::string written = FormatDuration(*d);
  auto back = ParseDuration(written);
  if (!back.ok() || *back != *d) Die("duration round trip", written);
}

void LogStamp(std::string_view text) {
  auto t = ParseLogStamp(text);
  if (!t.ok()) return;
  // In UTC every stamp that reads is written back the same.
  if (FormatLogStamp(*t) != text) Die("log stamp round trip", text);
}

void RelayHost(std::string_view text) {
  const std::string host = crypto::NormalizeRelayHost(text);
  if (host.size() > text.size()) Die("relay host grew", text);
  for (char c : host) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || (c >= 'A' && c <= 'Z')) {
      Die("relay host keeps a separator or a capital", text);
    }
  }
  const std::string msg = crypto::ClientProofMessage(text, "challenge");
  if (msg.find(std::string(1, '\0') + host + std::string(1, '\0')) == std::string::npos) {
    Die("proof message without the host", text);
  }
}

void WriteSeeds() {
  for (const char* d : {"800ms", "1.5s", "1m30s", "-1.5h", "0", "2562047h47m16.854775807s", "1µs"}) {
    fuzz::WriteSeed(std::string("duration_") + d, std::string(1, '\0') + d);
  }
  fuzz::WriteSeed("stamp", std::string(1, '\1') + "2024/02/29 23:59:59");
  fuzz::WriteSeed("stamp_far", std::string(1, '\1') + "2262/04/11 23:47:16");
  fuzz::WriteSeed("relay", std::string(1, '\2') + "wss://user:pw@Relay.Example.:443/ws?x#y");
  fuzz::WriteSeed("relay_port", std::string(1, '\2') + " relay.example:8443 ");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Log stamps are local time: fix the zone so a run is repeatable.
  setenv("TZ", "UTC", 1);
  tzset();
  if (fuzz::WantSeeds()) WriteSeeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: Duration(text); break;
    case 1: LogStamp(text); break;
    case 2: RelayHost(text); break;
  }
  return 0;
}
