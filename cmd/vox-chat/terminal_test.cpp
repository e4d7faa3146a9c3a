// The terminal's pure choices: colours per style and background, and the
// bound on command tasks.
#include "terminal.h"

#include <curses.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testing_fakes.h"

namespace vox::chat {
namespace VOX_FILE_LOCAL {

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

// What a decoder makes of reads: the keys, and the pastes' texts.
std::vector<key> decode(keyDecoder& d, std::initializer_list<std::pair<int, uint32_t>> reads,
                        bool flush = true) {
  std::vector<key> out;
  for (auto [r, ch] : reads) {
    if (auto k = d.feed(r, ch)) out.push_back(*k);
  }
  if (flush) {
    if (auto k = d.flush()) out.push_back(*k);
  }
  return out;
}

std::initializer_list<std::pair<int, uint32_t>> kPasted = {
    {KEY_CODE_YES, kPasteBeginCode},
    {OK, 'c'}, {OK, 'o'}, {OK, 'l'}, {OK, '1'}, {OK, '\t'}, {OK, 'j'}, {OK, 'j'}, {OK, '\n'},
    {OK, 'x'}, {OK, '\r'}, {OK, '\n'}, {OK, '/'}, {OK, 'q'}, {OK, 3}, {OK, 27}, {OK, U'ж'},
    {KEY_CODE_YES, KEY_ENTER}, {OK, '\r'},
    {KEY_CODE_YES, kPasteEndCode}};

TEST(Terminal, ABracketedPasteIsTextNeverKeys) {
  keyDecoder d;
  // Outside a paste the same bytes are keys.
  auto typed = decode(d, {{OK, '\t'}, {OK, '\n'}, {OK, '\r'}, {OK, 'j'}, {OK, 3}});
  ASSERT_EQ(typed.size(), 5u);
  EXPECT_EQ(typed[0].k, key::kind::kTab);
  EXPECT_EQ(typed[1].k, key::kind::kEnter);
  EXPECT_EQ(typed[2].k, key::kind::kEnter);
  EXPECT_EQ(typed[3].name(), "j");
  EXPECT_EQ(typed[4].k, key::kind::kCtrlC);
  // C1 and bidirectional controls are no text, typed or pasted.
  for (const key& k : decode(d, {{OK, 0x9B}, {OK, 0x202E}, {OK, 0x2028}})) {
    EXPECT_EQ(k.k, key::kind::kOther);
  }
  auto marked = decode(d, {{KEY_CODE_YES, kPasteBeginCode}, {OK, 'a'}, {OK, 0x202E}, {OK, 0x9B},
                           {OK, 'b'}, {KEY_CODE_YES, kPasteEndCode}});
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].text, "ab");
  d.quiet();

  // Tabs and line ends become spaces (a CR LF one), other controls and
  // keys go: one paste key, however the reads were split.
  auto pasted = decode(d, kPasted);
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_EQ(pasted[0].k, key::kind::kPaste);
  EXPECT_EQ(pasted[0].text, "col1 jj x /qж ");
  EXPECT_FALSE(d.pasting());

  // A paste that spans reads comes in pieces, still text.
  auto first = decode(d, {{KEY_CODE_YES, kPasteBeginCode}, {OK, 'a'}, {OK, '\t'}});
  EXPECT_TRUE(d.pasting());
  auto rest = decode(d, {{OK, 'b'}, {KEY_CODE_YES, kPasteEndCode}});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, "a ");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].text, "b");
  d.quiet();
  auto typedAfter = decode(d, {{OK, '\t'}});
  ASSERT_EQ(typedAfter.size(), 1u);
  EXPECT_EQ(typedAfter[0].k, key::kind::kTab) << "after a quiet while a tab is a key again";
}

// A pasted text holding the end mark itself: what follows the mark without
// a quiet while was pasted too, however many reads the terminal splits it
// into, so Tab, j, j and Enter neither move to another chat nor send there.
TEST(Terminal, AnEndMarkInsideAPasteDoesNotEndIt) {
  keyDecoder d;
  auto keys = decode(d, {{KEY_CODE_YES, kPasteBeginCode}, {OK, 'h'}, {OK, 'i'},
                         {KEY_CODE_YES, kPasteEndCode}, {OK, '\t'}, {OK, 'j'}, {OK, 'j'},
                         {OK, '\r'}, {OK, 'x'}, {KEY_CODE_YES, kPasteEndCode}});
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].k, key::kind::kPaste);
  EXPECT_EQ(keys[0].text, "hi jj x");
  EXPECT_FALSE(d.pasting());
  // A 200,000-character paste: the end mark early on, the keys in a later
  // read, far from the first.
  keyDecoder big;
  std::string gathered;
  auto take = [&](std::vector<key> ks) {
    for (const key& k : ks) {
      ASSERT_EQ(k.k, key::kind::kPaste);
      gathered += k.text;
    }
  };
  take(decode(big, {{KEY_CODE_YES, kPasteBeginCode}, {OK, 'a'}, {KEY_CODE_YES, kPasteEndCode}}));
  for (int read = 0; read < 50; ++read) {
    for (int i = 0; i < 4000; ++i) {
      if (auto k = big.feed(OK, 'b')) take({*k});
    }
    take(decode(big, {}, true));
  }
  take(decode(big, {{OK, '\t'}, {OK, 'j'}, {OK, 'j'}, {OK, '\r'}}));
  EXPECT_EQ(gathered.size(), 1u + 200000u + 4u);
  EXPECT_TRUE(big.settling());
  // Once the input was quiet, a read is typed again.
  big.quiet();
  auto typed = decode(big, {{OK, '\r'}});
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].k, key::kind::kEnter);
}

TEST(Terminal, APasteNeitherMovesTheChatNorSends) {
  auto node = std::make_shared<testing::fakeFacade>();
  model m(node, std::make_shared<testing::fakeClipboard>());
  m.Update(sizeMsg{100, 20});
  m.Update(viewMsg{"chats", json::Parse(R"({"chats":[{"id":"c1"},{"id":"c2"},{"id":"c3"}]})").value()});
  m.openChat = "c1";
  for (panel from : {panel::kInput, panel::kChats, panel::kTimeline}) {
    SCOPED_TRACE(static_cast<int>(from));
    m.focus = from;
    m.input.reset();
    keyDecoder d;
    for (const key& k : decode(d, kPasted)) testing::run(m, m.Update(k));
    EXPECT_EQ(m.openChat, "c1");
    EXPECT_EQ(m.chatCursor, 0u);
    EXPECT_EQ(m.focus, panel::kInput);
    EXPECT_EQ(m.input.value(), "col1 jj x /qж ");
    EXPECT_TRUE(node->calls.empty()) << "nothing is sent until Enter";
  }
  testing::run(m, m.Update(key::of(key::kind::kEnter)));
  ASSERT_EQ(node->calls.size(), 1u);
  EXPECT_EQ(node->calls[0].name, "send");
  EXPECT_EQ(node->calls[0].fields.GetString("chat"), "c1");
  EXPECT_EQ(node->calls[0].fields.GetString("text"), "col1 jj x /qж");
}

}  // namespace
}  // namespace vox::chat
