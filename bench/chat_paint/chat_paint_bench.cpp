// vox-chat's work from a key to the next screen (the model's Update and
// View, as the terminal loop runs them) on a 120x40 screen, for an open
// chat of 200 short messages (the baseline) and for the same chat with one
// of them 2 MB long. Each round presses the same keys in both (scrolling
// the timeline up and down, then a typed letter) after a fresh timeline
// push, and times them; rounds interleave the two chats. Prints the median
// and spread of each and of their ratio. Aim: the huge message within 2x
// of the short chat.
//
//   vox_chat_paint_bench [-rounds 9] [-keys 40] [-v]
#include <chrono>
#include <clocale>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "model.h"
#include "rounds.h"

namespace {

using namespace vox;
using namespace vox::chat;

class idleFacade final : public facade {
 public:
  Result<json::Value> Do(std::string_view, json::Value) override { return json::Value(); }
  Error Watch(std::string_view, json::Value) override { return Error(); }
};

json::Value timeline(size_t hugeBytes) {
  json::Value messages = json::Value::MakeArray();
  for (int i = 1; i <= 200; ++i) {
    json::Value m = json::Value::MakeObject();
    m.Set("kind", "text");
    json::Value author = json::Value::MakeObject();
    author.Set("name", i % 2 == 0 ? "Анна" : "Борис");
    m.Set("author", std::move(author));
    std::string text = "сообщение номер " + std::to_string(i) + " о том и о сём";
    if (i == 150 && hugeBytes > 0) {
      text.clear();
      while (text.size() < hugeBytes) text += "слово и ещё слово, ";
    }
    m.Set("text", std::move(text));
    m.Set("pos", i);
    messages.Append(std::move(m));
  }
  json::Value state = json::Value::MakeObject();
  state.Set("messages", std::move(messages));
  return state;
}

// One round: the push, then the keys, each followed by a screen.
double round(model& m, const json::Value& state, int keys) {
  // The link hands the state over without a copy; so does the round.
  const msg push = viewMsg{"timeline", state};
  const auto start = std::chrono::steady_clock::now();
  m.Update(push);
  size_t cells = m.View().size();
  for (int i = 0; i < keys; ++i) {
    const key k = i == keys - 1 ? key::rune(U'x') : key::rune(i % 4 < 2 ? U'k' : U'j');
    if (i == keys - 1) m.Update(key::of(key::kind::kTab));
    m.Update(k);
    cells += m.View().size();
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (cells == 0) std::printf("?");
  return ms;
}

model chatModel(std::shared_ptr<facade> node) {
  model m(std::move(node), nullptr);
  m.Update(sizeMsg{120, 40});
  m.openChat = "c1";
  m.openTitle = "Лента";
  m.focus = panel::kTimeline;
  m.input.blur();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  int rounds = 9, keys = 40;
  bool verbose = false;
  if (!bench::parseFlags(argc, argv, {{"-rounds", &rounds}, {"-keys", &keys}}, &verbose,
                         "[-rounds N] [-keys N] [-v]")) {
    return 2;
  }
  auto node = std::make_shared<idleFacade>();
  const json::Value shortChat = timeline(0);
  const json::Value hugeChat = timeline(size_t{2} << 20);
  std::vector<double> base, huge, ratio;
  for (int r = 0; r < rounds; ++r) {
    model a = chatModel(node);
    model b = chatModel(node);
    const double tb = round(a, shortChat, keys);
    const double th = round(b, hugeChat, keys);
    base.push_back(tb);
    huge.push_back(th);
    ratio.push_back(th / tb);
    if (verbose) std::printf("round %d: short %.2f ms, huge %.2f ms\n", r, tb, th);
  }
  const auto sb = bench::summarise(base), sh = bench::summarise(huge), sr = bench::summarise(ratio);
  std::printf("push + %d keys, 120x40, 200 rows\n", keys);
  std::printf("  short rows:        median %8.2f ms  [%.2f .. %.2f]\n", sb.median, sb.low, sb.high);
  std::printf("  one 2 MB row:      median %8.2f ms  [%.2f .. %.2f]\n", sh.median, sh.low, sh.high);
  std::printf("  ratio:             median %8.2f x   [%.2f .. %.2f]  (aim: within 2x)\n", sr.median,
              sr.low, sr.high);
  return 0;
}
