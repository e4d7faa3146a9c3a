// The input line, slash commands, request outcomes, overlays, copying and
// read marks, against a fake facade that records every request and watch.
#include <gtest/gtest.h>

#include "model.h"
#include "testing_fakes.h"

namespace vox::chat {
namespace VOX_FILE_LOCAL {

using testing::fakeClipboard;
using testing::fakeFacade;
using testing::run;
using K = key::kind;

json::Value parse(std::string_view s) { return json::Parse(s).value(); }

// Drives a model through Update() against the fake facade and clipboard. submit() and fire() drop
// what the commands return, so a test that needs an outcome feeds one in with outcome().
class CommandsTest : public ::testing::Test {
 protected:
  // The screen size comes first because the full-text window's padding depends on it: FullText
  // expects lines of 99 columns from this width of 100.
  CommandsTest() { m.Update(sizeMsg{100, 20}); }
  // Types the line and Enter; the requests go out, their outcomes are
  // not applied.
  void submit(std::u32string_view text) {
    for (char32_t r : text) fire(m.Update(key::rune(r)));
    fire(m.Update(key::of(K::kEnter)));
  }
  // Calls each command at once, on the test's own thread, so the requests are recorded by the time
  // this returns.
  static void fire(commands cmds) {
    for (command& c : cmds) (void)c();
  }
  void press(std::initializer_list<key> ks) {
    for (const key& k : ks) run(m, m.Update(k));
  }
  void view(std::string_view name, std::string_view state) {
    run(m, m.Update(viewMsg{std::string(name), parse(state)}));
  }
  // An empty result stands for no payload and becomes a default json::Value instead of going
  // through the parser.
  void outcome(std::string cmd, std::string_view result, Error err = Error()) {
    run(m, m.Update(cmdResultMsg{std::move(cmd), result.empty() ? json::Value() : parse(result), err}));
  }
  // Returns a copy taken under the facade's mutex, so callers can walk the list without holding
  // the lock.
  std::vector<testing::call> calls() {
    std::lock_guard lk(node->mu);
    return node->calls;
  }
  // Picks by name alone, in the order of the calls; the kind of call is not looked at.
  std::vector<testing::call> requests(std::string_view name) {
    std::vector<testing::call> out;
    for (auto& c : calls()) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
  // Sets the two fields directly, so no watch starts and nothing is added to the recorded calls,
  // unlike opening a chat through a chat.create or chat.join outcome.
  void openChat(std::string id, std::string title) {
    m.openChat = std::move(id);
    m.openTitle = std::move(title);
  }

  // node and clip must stay declared before m: members are initialised in the order of
  // declaration, and m's initialiser reads both.
  std::shared_ptr<fakeFacade> node = std::make_shared<fakeFacade>();
  std::shared_ptr<fakeClipboard> clip = std::make_shared<fakeClipboard>();
  model m{node, clip};
};

// Each row types one line and expects either exactly one request or, with an empty request, no
// call and a new status. Arguments are trimmed at the ends but keep their inner spaces: "  ru " is
// sent as "ru" and "Новый чат" stays whole.
TEST_F(CommandsTest, SlashCommands) {
  struct tc {
    const char* name;
    bool chatOpen;
    std::u32string line;
    std::string request;  // empty: none sent
    std::string fields;   // the request's fields, as JSON
    std::string status;   // when no request: the status set
  } cases[] = {
      {"/me", false, U"/me лишнее", "profile.get", "{}", ""},
      {"/pin open and listed unpinned", true, U"/pin", "chat.pin", R"({"chat":"c1","pinned":true})", ""},
      {"/pin without a chat", false, U"/pin", "", "",
       "закрепляется открытый чат — выбери его в списке слева"},
      {"/lang", false, U"/lang  ru ", "profile.lang", R"({"lang":"ru"})", ""},
      {"/lang alone", false, U"/lang", "", "", "язык не задан: /lang ru (тег BCP 47)"},
      {"/help", false, U"/help me", "", "",
       "/create Название · /join ссылка · /invite · /pin · /me · /lang ru · /quit · Tab — панели"},
      {"/join", false, U"/join https://x/#k", "chat.join", R"({"invite":"https://x/#k"})", ""},
      {"/join alone", false, U"/join   ", "", "", "нужна ссылка: /join https://..."},
      {"/create", false, U"/create Новый чат", "chat.create", R"({"title":"Новый чат"})", ""},
      {"/create alone", false, U"/create", "", "", "название не задано: /create Название"},
      {"/invite", true, U"/invite", "invite.create", R"({"chat":"c1","confirmed":false})", ""},
      {"/invite confirm", true, U"/invite confirm", "invite.create",
       R"({"chat":"c1","confirmed":true})", ""},
      {"/invite Confirm", true, U"/invite Confirm", "invite.create",
       R"({"chat":"c1","confirmed":false})", ""},
      {"/invite without a chat", false, U"/invite", "", "", "приглашение создаётся для открытого чата"},
      {"/profile", false, U"/profile Анна", "profile.create", R"({"name":"Анна"})", ""},
      {"/profile alone", false, U"/profile", "", "", "имя не задано: /profile Имя"},
      {"unknown", false, U"/xyz 1", "", "", "неизвестная команда /xyz — /help покажет список"},
      {"capitals are unknown", false, U"/ME", "", "", "неизвестная команда /ME — /help покажет список"},
      {"a message", true, U"  привет  ", "send", R"({"chat":"c1","text":"привет"})", ""},
      {"a message with no chat", false, U"привет", "", "",
       "сначала выбери чат в списке слева (Tab, затем Enter)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node->calls.clear();
    // A known earlier status makes both results visible: a refused line must replace it, and a
    // sent one must leave it alone.
    m.status = "прежний";
    m.over.reset();  // /help leaves its window open
    m.openChat = c.chatOpen ? "c1" : "";
    // c1 is listed in every row, including those with no open chat, so the refusal of /pin there
    // comes from the empty openChat and not from an empty list.
    m.chats = {chatItem{"c1", "Тест", "", 0, false}};
    submit(c.line);
    // Holds for refused and unknown commands as well as for sent ones.
    EXPECT_EQ(m.input.value(), "") << "the field is cleared";
    auto got = calls();
    if (c.request.empty()) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(m.status, c.status);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "do");
    EXPECT_EQ(got[0].name, c.request);
    // The expected fields are parsed and marshalled again, so both sides are compared in the
    // formatting of the same marshaller.
    EXPECT_EQ(json::Marshal(got[0].fields).value(), json::Marshal(parse(c.fields)).value());
    EXPECT_EQ(m.status, "прежний") << "sending leaves the status as it was";
  }
}

// submit() does not apply outcomes, so the first /pin leaves the list as it was and the test
// changes it by hand. Listed as pinned, c1 gets pinned=false; gone from the list, it gets
// pinned=true.
TEST_F(CommandsTest, PinSendsTheOppositeOfTheListedState) {
  openChat("c1", "Тест");
  m.chats = {chatItem{"c1", "Тест", "", 0, true}};
  submit(U"/pin");
  m.chats.clear();  // a chat the list does not show is taken as unpinned
  submit(U"/pin");
  auto pins = requests("chat.pin");
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_FALSE(pins[0].fields.Get("pinned").AsBool().value());
  EXPECT_TRUE(pins[1].fields.Get("pinned").AsBool().value());
}

// Enter on a blank line is not a submission: unlike the refused commands above, it does not clear
// the field.
TEST_F(CommandsTest, SpacesOnlyStayInTheField) {
  submit(U"   ");
  EXPECT_EQ(m.input.value(), "   ");
  EXPECT_TRUE(calls().empty());
}

// The extra word shows that /quit ignores whatever follows it.
TEST_F(CommandsTest, QuitCommand) {
  submit(U"/quit now");
  EXPECT_TRUE(m.quitting);
}

// Feeds outcomes straight into the model, with no request before them. The hint about /invite
// confirm needs both the askBeforeKeySharing mark and the invite.create command; the same mark
// under chat.join is reported as a plain error. Results with missing or mistyped fields must still
// give a defined status.
TEST_F(CommandsTest, Outcomes) {
  struct tc {
    const char* name;
    std::string cmd;
    std::string result;
    Error err;
    std::string status;
    std::string overlayTitle;  // empty: no overlay
    std::string overlayBody;
  } cases[] = {
      {"key-sharing refusal", "invite.create", "",
       Error::New("bad_request: askBeforeKeySharing: ключ уедет"),
       "ключ чата уедет по ссылке: подтверди командой /invite confirm", "", ""},
      {"another refusal", "send", "", Error::New("not_found: нет чата"), "ошибка: not_found: нет чата", "", ""},
      {"a failed watch", "watch:timeline", "", Error::New("закрыто"), "ошибка: закрыто", "", ""},
      {"askBeforeKeySharing elsewhere", "chat.join", "", Error::New("x: askBeforeKeySharing"),
       "ошибка: x: askBeforeKeySharing", "", ""},
      {"profile.get", "profile.get", R"({"self":{"name":"Анна","id":"did:vox:a"}})", Error(),
       "Анна · did:vox:a", "Профиль", "Анна\ndid:vox:a"},
      {"profile.get with a language", "profile.get",
       R"({"self":{"name":"Анна","id":"did:vox:a","lang":"ru"}})", Error(), "Анна · did:vox:a",
       "Профиль", "Анна · ru\ndid:vox:a"},
      {"profile.get with missing values", "profile.get", R"({"self":{"lang":5}})", Error(),
       "<nil> · <nil>", "Профиль", "<nil>\n<nil>"},
      {"profile.create", "profile.create", R"({"self":{"name":"Анна","id":"did:vox:a"}})", Error(),
       "Анна · did:vox:a", "", ""},
      {"no profile", "profile.get", "{}", Error(), "профиля нет — создай командой /profile Имя", "", ""},
      {"no profile created", "profile.create", R"({"self":"x"})", Error(),
       "профиля нет — создай командой /profile Имя", "", ""},
      {"profile.lang", "profile.lang", R"({"self":{"lang":"ru"}})", Error(), "язык профиля: ru", "", ""},
      {"profile.lang without self", "profile.lang", "{}", Error(), "прежний", "", ""},
      {"invite.create", "invite.create", R"({"url":"https://x/#secret"})", Error(),
       "ссылка-приглашение открыта в окне", "Приглашение", "https://x/#secret"},
      {"invite.create without a link", "invite.create", R"({"url":5})", Error(),
       "ссылка-приглашение открыта в окне", "Приглашение", ""},
      {"chat.join without a chat", "chat.join", R"({"chat":"x"})", Error(), "прежний", "", ""},
      {"send", "send", "", Error(), "прежний", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.status = "прежний";
    // Without this, an overlay opened by one row would still be there for the next row that
    // expects none.
    m.over.reset();
    outcome(c.cmd, c.result, c.err);
    EXPECT_EQ(m.status, c.status);
    // The title decides whether an overlay is expected, not the body: an invite without a link
    // still opens its window with an empty body.
    EXPECT_EQ(m.over.has_value(), !c.overlayTitle.empty());
    // The check above does not stop the test on failure, so the optional is tested again before it
    // is read.
    if (m.over) {
      EXPECT_EQ(m.over->title, c.overlayTitle);
      EXPECT_EQ(m.over->body, c.overlayBody);
      EXPECT_FALSE(m.over->raw);
      EXPECT_EQ(m.over->hint, "");
    }
  }
}

// The second pass starts with n1 already open from the first. Joining the chat that is already
// open must therefore still clear the messages, reset the scroll and start both watches again.
TEST_F(CommandsTest, CreatingOrJoiningOpensTheChatAndKeepsTheFocus) {
  for (const char* cmd : {"chat.create", "chat.join"}) {
    SCOPED_TRACE(cmd);
    node->calls.clear();
    // A leftover message and a scroll of 3 are planted so that the checks below can see them being
    // reset.
    m.messages.push_back(message{});
    m.scroll = 3;
    outcome(cmd, R"({"chat":{"id":"n1","title":"Новый"}})");
    EXPECT_EQ(m.openChat, "n1");
    EXPECT_EQ(m.openTitle, "Новый");
    EXPECT_TRUE(m.messages.empty());
    EXPECT_EQ(m.scroll, 0);
    EXPECT_EQ(m.status, "открыт чат Новый");
    EXPECT_EQ(m.focus, panel::kInput);
    auto c = calls();
    // Stops the test here if the count is wrong, since the lines below index both calls.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].name, "timeline");
    EXPECT_EQ(c[0].fields.Get("limit").AsInt64().value(), 200);
    EXPECT_EQ(c[1].name, "members");
  }
  // From the timeline pane the focus stays there.
  run(m, m.Update(key::of(K::kShiftTab)));
  outcome("chat.create", R"({"chat":{"id":"n2","title":"Ещё"}})");
  EXPECT_EQ(m.focus, panel::kTimeline);
  EXPECT_EQ(m.openChat, "n2");
}

// The model keeps a mark for each chat and sends chat.read only when the newest row goes past it.
// For c1 the views give 0, 5, 5, 9 and 4, and only 5 and 9 are sent. c2 then sends its own 5, and
// c1 at 9 again sends nothing, which makes three requests in all.
TEST_F(CommandsTest, ReadMarks) {
  openChat("c1", "Тест");
  view("timeline", R"({"messages":[{"kind":"system","system":"genesis","pos":0}]})");
  EXPECT_TRUE(requests("chat.read").empty()) << "position 0 is never marked";
  view("timeline", R"({"messages":[{"pos":0},{"text":"a","pos":5}]})");
  view("timeline", R"({"messages":[{"pos":0},{"text":"a","pos":5}]})");
  // Scrolled up and focused elsewhere, a new newest row is still marked.
  press({key::of(K::kTab)});
  m.scroll = 1;
  // The newest row has a ts but no pos, and the request carries until=9, so ts stands in when pos
  // is absent.
  view("timeline", R"({"messages":[{"text":"a","pos":5},{"text":"b","ts":9}]})");
  view("timeline", R"({"messages":[{"text":"a","pos":4}]})");  // older: nothing
  auto reads = requests("chat.read");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(json::Marshal(reads[0].fields).value(), R"({"chat":"c1","until":5,"origin":"auto"})");
  EXPECT_EQ(reads[1].fields.Get("until").AsInt64().value(), 9);

  // Reopening a marked chat sends nothing; another chat has its own mark.
  m.openChat = "c2";
  // 5 is below the 9 already marked for c1, yet it is sent, so the marks are not compared across
  // chats.
  view("timeline", R"({"messages":[{"text":"a","pos":5}]})");
  m.openChat = "c1";
  view("timeline", R"({"messages":[{"text":"b","pos":9}]})");
  reads = requests("chat.read");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[2].fields.GetString("chat"), "c2");
  // No open chat: nothing.
  m.openChat.clear();
  view("timeline", R"({"messages":[{"text":"c","pos":20}]})");
  EXPECT_EQ(requests("chat.read").size(), 3u);
}

// The same letter does different things by focus: typed in the input field, it is text; in a pane,
// it opens the window. The test begins with the field focused.
TEST_F(CommandsTest, FullText) {
  // "f" in the field is a letter; Ctrl+F works anywhere.
  press({key::rune(U'f')});
  EXPECT_EQ(m.input.value(), "f");
  press({key::of(K::kCtrlF)});
  EXPECT_EQ(m.status, "в этом чате пока нечего показывать");
  EXPECT_FALSE(m.over);
  view("timeline", R"({"messages":[{"kind":"system","system":"genesis","title":"Тест"},
                                   {"text":"привет","author":{"name":"Анна"},"status":"read"}]})");
  press({key::of(K::kCtrlF)});
  ASSERT_TRUE(m.over);
  EXPECT_EQ(m.over->title, "Лента") << "no open chat title";
  EXPECT_TRUE(m.over->raw);
  EXPECT_EQ(m.over->hint, "выделяй мышью · c — скопировать всё · r — рамка · Esc — закрыть");
  // "— чат создан: Тест" takes 18 columns and the line is filled with spaces to 99, one less than
  // the screen width of 100.
  const std::string pad(99 - 18, ' ');
  EXPECT_EQ(m.over->body.substr(0, m.over->body.find('\n')), "— чат создан: Тест" + pad);
  EXPECT_NE(m.over->body.find("Анна: привет · read"), std::string::npos);
  press({key::of(K::kEsc)});
  openChat("c1", "Тест");
  // Each pass adds one Tab from the input field, so the letter is tried in two panes.
  for (key k : {key::of(K::kTab), key::of(K::kTab)}) {
    press({k});
    press({key::rune(U'f')});
    ASSERT_TRUE(m.over) << "f in a pane opens the full text";
    EXPECT_EQ(m.over->title, "Тест");
    press({key::rune(U'q')});
  }
  // Still the single letter from the start: the ones pressed in the panes did not reach the field.
  EXPECT_EQ(m.input.value(), "f");
}

// A successful copy closes the overlay, while a failed one keeps it open so the text is still
// there to copy by hand. The Cyrillic letter shares its key with the Latin c on the Russian
// layout, so copying works without switching layouts.
TEST_F(CommandsTest, Copying) {
  struct tc {
    key k;
    Error fail;
  } cases[] = {
      {key::rune(U'c'), Error()},
      {key::rune(U'y'), Error()},
      {key::rune(U'с'), Error()},  // Cyrillic
      {key::rune(U'c'), Error::New("xclip завершился с ошибкой")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k.name());
    // Cleared for each row, or the text copied by the row before would satisfy the check.
    clip->copied.clear();
    clip->fail = c.fail;
    m.over = overlay{"Приглашение", "https://x/#k", "", false};
    press({c.k});
    if (c.fail) {
      EXPECT_EQ(m.status, "не скопировалось: xclip завершился с ошибкой");
      EXPECT_TRUE(m.over) << "the overlay stays";
    } else {
      // The overlay's body is what gets copied; its title only appears in the status.
      EXPECT_EQ(clip->copied, "https://x/#k");
      EXPECT_EQ(m.status, "Приглашение скопирован в буфер обмена");
      EXPECT_FALSE(m.over);
    }
  }
}

}  // namespace
}  // namespace vox::chat
