// Settings from any JSON text: what decodes writes back and decodes equal,
// and every decision over them answers. The queue under any sequence of
// operations keeps its bounds: at most two active items, the active count
// matching the active rows, at most 50 "done" and 50 "refused" items.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "autodownload/queue.h"
#include "autodownload/rules.h"
#include "base/json.h"
#include "common/fuzz_support.h"

using namespace vox;
using namespace vox::autodownload;

namespace {

// Small values, both signs and the int64 limits, so comparisons and sums over them meet their
// edges. 1'700'000'000'000 is also where checkQueue starts its clock.
constexpr int64_t kInts[] = {0,  1,  -1, 2, 3, 86'400'000, 104857600, 1'700'000'000'000,
                             std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<int64_t>::min()};
constexpr std::string_view kReasons[] = {"no-space", "wifi-denied", "cellular-denied",
                                         "too-big",  "no-holder",   ""};
constexpr std::string_view kMIMEs[] = {"image/png", "video/mp4", "audio/ogg", "Image/png", ""};

// Reads bytes of the input one at a time; 0 once they run out.
class Bytes {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  bool empty() const { return b_.empty(); }
  // The cast keeps a byte above 127 from turning negative where char is signed, so callers can use
  // it with % as an index.
  uint8_t next() {
    if (b_.empty()) return 0;
    uint8_t c = static_cast<uint8_t>(b_[0]);
    b_.remove_prefix(1);
    return c;
  }
  int64_t integer() { return kInts[next() % std::size(kInts)]; }

 private:
  std::string_view b_;
};

void checkSettings(std::string_view text, Bytes& in) {
  Result<json::Value> v = json::ParseWire(text);
  if (!v.ok()) return;
  Result<Settings> s = Settings::FromJSON(*v);
  if (!s.ok()) return;
  // The decoded values are compared, not the texts, so another spelling of the same settings in
  // the input is no mismatch.
  Result<Settings> back = Settings::FromJSON(s->ToJSON());
  if (!back.ok()) fuzz::Die("settings written do not read", back.error().text());
  if (!(*back == *s)) fuzz::Die("settings changed on the way round", text);
  // A pass takes eight bytes, 64 in all; with a shorter input the remaining picks fall on the
  // first table entries and the zero branches.
  for (int i = 0; i < 8; ++i) {
    Decision d = DecideAt(kMIMEs[in.next() % std::size(kMIMEs)], in.integer(),
                          in.next() % 2 ? "complete" : "", in.next() % 4 != 0, in.integer(),
                          in.integer(), in.integer(), *s,
                          in.next() % 2 ? "wifi" : "cellular");
    // A decision to download must carry an empty Why, and a refusal must name one.
    if (d.Download != d.Why.empty()) fuzz::Die("a decision without its reason", d.Why);
  }
}

// One byte fixes the whole item, and the small ranges make files and chats collide: 5 gives f_5 in
// c2, 13 gives f_5 in c1 with "Image/png".
Item item(uint8_t b) {
  Item it;
  it.File = "f_" + std::to_string(b % 8);
  it.Chat = "c" + std::to_string(b % 3);
  it.MIME = std::string(kMIMEs[b % std::size(kMIMEs)]);
  it.At = b;
  return it;
}

void checkQueue(Bytes& in) {
  int64_t now = 1'700'000'000'000;
  // The queue reads the clock through the reference, so operation 9 moves its time, backwards as
  // well as forwards.
  Queue q([&now] { return now; });
  while (!in.empty()) {
    const uint8_t op = in.next();
    const uint8_t arg = in.next();
    // The same eight names as item() makes, so finishing, refusing or requeuing can hit an item
    // queued earlier, or one that is absent.
    const std::string file = "f_" + std::to_string(arg % 8);
    switch (op % 11) {
      case 0: q.Offer(item(arg), in.integer()); break;
      case 1: q.EnqueuePressed(item(arg)); break;
      // The quotient left over from picking the operation picks the reason: 24 % 11 is 2, this
      // case, and 24 / 11 is 2, "cellular-denied".
      case 2: q.Refuse(kReasons[op / 11 % std::size(kReasons)], item(arg)); break;
      case 3: q.SetOpen(arg % 2 ? std::vector<std::string>{"c1"} : std::vector<std::string>{}); break;
      case 4: q.SetBlocked(arg % 2 ? "asleep" : ""); break;
      case 5: (void)q.NextUpTo(in.integer()); break;
      case 6: q.Finish(file, arg % 3 == 0 ? Error() : arg % 3 == 1 ? ErrNoSpace : ErrNoHolder); break;
      case 7: q.RefuseTaken(file, kReasons[op / 11 % std::size(kReasons)]); break;
      case 8: q.Requeue(file); break;
      case 9: now = in.integer(); break;
      default: (void)q.Wake(); break;
    }
    // Checked after every operation, so a broken bound stops the run at the step that caused it.
    const std::vector<Row> rows = q.Rows();
    int active = 0;
    size_t done = 0, refused = 0;
    std::optional<int64_t> earliest;
    for (const Row& r : rows) {
      active += r.State == "active";
      done += r.State == "done";
      refused += r.State == "refused";
      if (r.State == "retry" && (!earliest || r.RetryAt < *earliest)) earliest = r.RetryAt;
    }
    if (active > 2 || active != q.Active()) fuzz::Die("active count off", std::to_string(active));
    if (done > kKeepFinished || refused > kKeepFinished) fuzz::Die("finished lists grew", "");
    // With no row in "retry", earliest stays empty and NextRetry must be empty too.
    if (q.NextRetry() != earliest) fuzz::Die("next retry is not the earliest", "");
  }
}

void WriteSeeds() {
  // The explicit length is needed because the bytes begin with a zero, which would end a plain C
  // string at once.
  fuzz::WriteSeed("defaults", *json::Marshal(Defaults().ToJSON()) + fuzz::kSep +
                                  std::string("\x00\x01\x05\x02\x05\x03\x06\x04\x09\x08\x0a\x01",
                                              12));
  fuzz::WriteSeed("partial", std::string(R"({"enabled":true,"maxAgeDays":9223372036854775807,)"
                                         R"("files":{"enabled":true,"maxSize":-1}})") +
                                 fuzz::kSep + std::string("\x01\x00\x05\x09\x06\x07\x0b\x00", 8));
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // At most two parts, so later separator bytes remain ordinary operation bytes; even an empty
  // input yields parts[0].
  std::vector<std::string_view> parts =
      fuzz::Split(std::string_view(reinterpret_cast<const char*>(data), size), 2);
  Bytes ops(parts.size() > 1 ? parts[1] : std::string_view());
  checkSettings(parts[0], ops);
  // A second reader starts again at the first operation byte, so the queue's sequence does not
  // depend on how much checkSettings consumed.
  Bytes queueOps(parts.size() > 1 ? parts[1] : std::string_view());
  checkQueue(queueOps);
  return 0;
}
