// The terminal's pure choices: colours per style and background, and the
// bound on command tasks.
#include "terminal.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace vox::chat {
namespace {

TEST(Terminal, BackgroundFromColorfgbg) {
  struct tc {
    const char* env;
    bool light;
  } cases[] = {
      {nullptr, false}, {"", false},     {"15;0", false},  {"0;15", true},
      {"0;7", true},    {"7;default;0", false}, {"0;default;15", true},
      {"0;8", false},   {"0;x", false},  {"0;15x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    EXPECT_EQ(lightBackground(c.env), c.light);
  }
}

TEST(Terminal, StylesPerPalette) {
  EXPECT_EQ(paletteFor(256), palette::k256);
  EXPECT_EQ(paletteFor(16), palette::k8);
  EXPECT_EQ(paletteFor(8), palette::k8);
  EXPECT_EQ(paletteFor(0), palette::kNone);
  EXPECT_EQ(paletteFor(-1), palette::kNone);
  struct tc {
    style st;
    palette p;
    bool light;
    look want;
  } cases[] = {
      {style::kBorder, palette::k256, false, {60}},
      {style::kBorder, palette::k256, true, {243}},
      {style::kFocusBorder, palette::k256, false, {111}},
      {style::kFocusBorder, palette::k256, true, {27}},
      {style::kEvent, palette::k256, false, {141, false, true}},
      {style::kEvent, palette::k256, true, {99, false, true}},
      {style::kAuthor, palette::k256, false, {111, true}},
      {style::kUnread, palette::k8, false, {4, true}},
      {style::kDim, palette::k8, false, {7}},
      {style::kDim, palette::k8, true, {0}},
      {style::kEvent, palette::k8, false, {5, false, true}},
      // Without colours only bold, italic and reverse remain.
      {style::kCursor, palette::kNone, false, {-1, true}},
      {style::kEvent, palette::kNone, false, {-1, false, true}},
      {style::kBorder, palette::kNone, false, {-1}},
      {style::kTitle, palette::k256, false, {-1, true}},
      {style::kInputCursor, palette::k256, false, {-1, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.st));
    EXPECT_EQ(lookOf(c.st, c.p, c.light), c.want);
  }
}

// A facade whose requests wait until released.
class heldFacade final : public facade {
 public:
  Result<json::Value> Do(std::string_view, json::Value) override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released; });
    return json::Value();
  }
  Error Watch(std::string_view, json::Value) override { return Error(); }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

TEST(Terminal, CommandTasksAreBounded) {
  auto node = std::make_shared<heldFacade>();
  model m(node, nullptr);
  {
    program prog(m);
    commands many;
    for (size_t i = 0; i < kMaxCommandTasks + 3; ++i) {
      many.push_back([node]() -> std::optional<msg> {
        (void)node->Do("chat.read", json::Value());
        return std::nullopt;
      });
    }
    prog.startForTest(std::move(many));
    EXPECT_EQ(prog.runningForTest(), kMaxCommandTasks);
    auto posted = prog.postedForTest();
    ASSERT_EQ(posted.size(), 3u);
    auto* r = std::get_if<cmdResultMsg>(&posted[0]);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(Is(r->err, ErrTooManyRequests));
    node->release();
  }
}

}  // namespace
}  // namespace vox::chat
