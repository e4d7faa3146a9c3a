/*
 * Sends JSON command frames through a connState and compares the reply that lands on a fake wire
 * with the expected code, message or result. The table tests start the server with fakeChatCalls
 * in place of the engine calls, so a row can order a failure by name and see what the command
 * asked of the engine. CallsAndSwitches and OnTheRealEngine run without that fake, and the latter
 * walks one chat from creation to purge, each step relying on the state left by earlier ones.
 * Three plain tests check the helpers chatSpecFrom, retentionFrame and inviteRefusalCode with no
 * server at all. Log and failures of the fake are shared by the rows of a test, so they are reset
 * before each row.
 */
#include <gtest/gtest.h>

#include "engine/account/keepers.h"

#include <map>
#include <mutex>
#include <thread>

#include "engine/account/account_state.h"
#include "engine/account/keepers.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/chores/activity.h"
#include "engine/core/publish.h"
#include "engine/participation/returning.h"
#include "engine/ports/ports.h"
#include "invite/link.h"
#include "invite/password.h"
#include "rerave/commands/chat_commands.h"
#include "rerave/commands/command_table.h"
#include "rerave/commands/testing_commands.h"
#include "rerave/conn/testing_facade.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

// A text that does not parse is reported with its content but does not stop the test: the caller
// goes on with a default Value.
json::Value frameOf(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Replies are compared as exact text, so an extra or missing key shows as a difference. A value
// that cannot be marshalled becomes "?", which fails the comparison instead of ending the run.
std::string textOf(const json::Value& v) { return json::Marshal(v).value_or("?"); }

// The engine calls as a table row sets them: each call is noted with what
// it was given and answers the failure set for its name, if any.
class fakeChatCalls : public chatCalls, public callLog {
 public:
  Result<std::string> createChat(engine::Node&, const engine::chatSpec& s) override {
    // The title is not part of this note. A frame with just a title gives "create local group
    // basic open", which shows the defaults the command filled in.
    note("create " + s.Pool + " " + s.Form + " " + s.Encryption + " " + s.Invite);
    // This notes a second, bare "create" after the full line above, so one creation leaves two
    // entries. expectCall reads the first entry, which is why the detailed note has to come first.
    return answer("create", "local:t:1");
  }
  Result<engine::DeclaredEntry> declaredEntry(engine::Node&, const std::string& fromChat,
                                              const std::string& message,
                                              const std::string& chat) override {
    // A failure is returned as it was set, so a row can hand the command
    // engine::ErrNoDeclaredEntry itself and check the code picked for it.
    if (Error e = fail("declared " + fromChat + " " + message + " " + chat)) return e;
    // The entry carries the chat id that was asked for, so a join through a declaration answers
    // with the id from the frame: chat "x" gives {"id":"x","title":"x"}.
    return engine::DeclaredEntry{chat, "pack-pool", "pack-key", R"({"k":1})", ""};
  }
  Result<std::string> joinByInvite(engine::Node&, const std::string& link) override {
    // The first word differs from that of joinInviteData, so a row can make the join by link fail
    // without touching the join by declared entry, and the other way round.
    return answer("joinLink " + link, "c");
  }
  Error joinInviteData(engine::Node&, const engine::InviteData& d) override {
    // In the tables this call follows declaredEntry, so expectCall does not see its note. A row
    // reaches it by setting a failure under "joinData".
    return fail("joinData " + d.ChatID + " " + d.MetaKey + (d.ReadOnly ? " read" : " seat"));
  }
  Error returnTo(engine::Node&, const std::string& chat) override { return fail("return " + chat); }
  Error purgeChat(engine::Node&, const std::string& chat) override { return fail("purge " + chat); }
  Error leave(engine::Node&, const std::string& chat) override { return fail("leave " + chat); }
  // Does not pass through fail, so no failure can be set for it. The chat's name picks the path
  // instead: "joined" is a member and block.add has to leave it first, while a name such as "old"
  // is "gone" and goes straight to the purge.
  std::string participation(engine::Node&, const std::string& chat) override {
    note("participation " + chat);
    return chat == "joined" ? "member" : "gone";
  }
  // Noted as "roster", the word under which the block rows expect it and set its failure.
  Error dropChatMembership(engine::Node&, const std::string& chat) override {
    return fail("roster " + chat);
  }
  Error setBlocked(engine::Node&, const std::string& chat, bool on) override {
    return fail(Sprintf("block %s %v", chat, on));
  }
  // The word is "blockPerson" and not "block", because failures are looked up by the whole first
  // word: one set for "block" hits chats and leaves persons alone.
  Error setPersonBlocked(engine::Node&, const std::string& did, bool on) override {
    return fail(Sprintf("blockPerson %s %v", did, on));
  }
  Error setPinned(engine::Node&, const std::string& chat, bool pinned) override {
    return fail(Sprintf("pin %s %v", chat, pinned));
  }
  Error setMute(engine::Node&, const std::string& chat, int64_t until) override {
    return fail(Sprintf("mute %s %d", chat, until));
  }
  Result<int64_t> markRead(engine::Node&, const std::string& chat, int64_t pos) override {
    if (Error e = fail(Sprintf("read %s %d", chat, pos))) return e;
    // The position comes back unchanged, so the row with until 17.9 proves that the command cuts
    // it to 17 before the engine sees it: both the note and the reply say 17.
    return pos;
  }
  Result<chatRetention> setRetention(engine::Node&, const std::string&,
                                     const chatRetention& r) override {
    // The order is forever, days, horizonDays. "retention false 0 0" is therefore the cleared
    // rule, which the command passes on as an ordinary rule with everything off.
    if (Error e = fail(Sprintf("retention %v %d %d", r.Forever, r.Days, r.HorizonDays))) return e;
    return r;
  }
  Error updateChatMeta(engine::Node&, const std::string&, const std::optional<std::string>& title,
                       const std::optional<std::string>& avatar) override {
    // A missing value is written as "-" and an empty one as nothing, so the two can be told apart:
    // "meta  -", with two spaces, is a title set to empty and an avatar left alone.
    return fail("meta " + title.value_or("-") + " " + avatar.value_or("-"));
  }
  Error updateChatPicture(engine::Node&, const std::string&, const std::string& file) override {
    return fail("picture " + file);
  }
  Result<int64_t> rotateChatKey(engine::Node&, const std::string&, const std::string&) override {
    if (Error e = fail("rotate")) return e;
    // A fixed version lets the row compare the whole result as text.
    return int64_t{1700000000000};
  }
  Result<std::string> createInvite(engine::Node&, const std::string&, const std::string&,
                                   const engine::KeySharingGrant& g) override {
    // The second word is the purpose of the key sharing grant and the third its confirmation,
    // hence "invite invite true" for a frame with "confirmed":true.
    return answer(Sprintf("invite %s %v", g.Purpose, g.Confirmed), "https://vox.example/x");
  }
  Result<std::string> send(engine::Node&, const std::string&, const std::string& text,
                           const std::string& replyTo, const std::string& format,
                           const std::string& quote) override {
    // The bars keep empty fields visible: "send hi|||" is a text without reply, format or quote,
    // and "send hi|r|adoc|q" has all of them.
    return answer("send " + text + "|" + replyTo + "|" + format + "|" + quote, "m1");
  }
  Error editMessage(engine::Node&, const std::string&, const std::string& message,
                    const std::string&, const std::string&) override {
    // The new text is neither noted nor checked here. The row about an empty edit gets its refusal
    // from the failure set under "edit", not from this method.
    return fail("edit " + message);
  }
  Error sendReceipts(engine::Node&, const std::string&,
                     const std::vector<std::string>& ids) override {
    // The ids are listed one by one, so "receipts m1" for the input [5,"","m1"] shows that the
    // number and the empty id were dropped before the call.
    std::string all = "receipts";
    for (const auto& id : ids) all += " " + id;
    return fail(all);
  }
  Error react(engine::Node&, const std::string&, const std::string&,
              const std::string& emoji) override {
    return fail("react " + emoji);
  }
  Error announceActivity(engine::Node&, const std::string&, const std::string& kind,
                         bool on) override {
    return fail(Sprintf("activity %s %v", kind, on));
  }
  Result<int64_t> materializeBefore(engine::Node&, const std::string&, const std::string&,
                                    int64_t limit) override {
    if (Error e = fail(Sprintf("materialize %d", limit))) return e;
    // The limit is answered as the number of rows, so a limit of 2.5 that reaches the engine as 2
    // also gives {"rows":2}.
    return limit;
  }

  // Every call is noted under its first word; a failure set for that word
  // is answered.
  std::map<std::string, Error> fails;
  // Failures go together with the log, so a row cannot inherit them from the row before it.
  // Failures for the next row must be set after this call.
  void reset() {
    callLog::reset();
    fails.clear();
  }

 private:
  Error fail(const std::string& what) {
    // Noted before the failure is looked up, so a call that fails still appears in the log.
    note(what);
    // The key is the text before the first space: "read c 17" is looked up as "read". A note
    // without a space, such as "rotate", is used whole, since find then gives npos and substr
    // takes the entire string.
    auto it = fails.find(what.substr(0, what.find(' ')));
    // An empty Error means success, which is what the "if (Error e = ...)" checks of the callers
    // rely on.
    return it == fails.end() ? Error() : it->second;
  }
  // For calls that give back a string: the note and the failure work as in fail, and the value is
  // returned when no failure is set.
  Result<std::string> answer(const std::string& what, std::string value) {
    if (Error e = fail(what)) return e;
    return value;
  }
};

// Holds one server, one fake wire and one connection over them. A test must call start before it
// sends anything, because srv and conn are empty until then.
class ChatCommandsTest : public ServerTest {
 protected:
  // The ASSERT macros leave the function with a plain return, so this has to be void and cannot
  // hand back the server.
  void start(bool fakeEngine) {
    serverOptions o = options();
    // Must be set before the options are moved into the server. The fixture keeps its own pointer
    // to the same object, through which tests set failures and read the log while the server uses
    // it.
    if (fakeEngine) o.parts.chats = fake;
    srv = newServer(std::move(o));
    ASSERT_NE(srv, nullptr);
    // The account is made first and the node opened after it; the connection comes last, so
    // commands find a node that is already open.
    auto c = srv->Init(kPassword, "первый", NewClientKeyText(), "");
    ASSERT_TRUE(c.ok()) << c.error().text();
    VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
    conn = std::make_shared<connState>(*srv, wire);
  }
  void TearDown() override {
    // The connection is built over *srv, so it is let go before the server is closed.
    conn.reset();
    // srv is still null when start was not called or the server could not be made.
    if (srv) srv->Close();
  }
  json::Value answer(std::string_view frame) { return answerTo(frameOf(frame)); }
  // One command over the fake engine: its answer, and the engine call it
  // made with the given failures in place.
  struct callCase {
    // Rows repeat a frame with different failures, so the frame alone does not name a row.
    const char* frame;
    std::string want;  // code, or "ok" followed by the result
    std::string message;
    std::string call;  // the engine call made, "" for none
    // The default lets rows without a failure end at the call.
    std::map<std::string, Error> fails = {};
  };
  void expectCall(const callCase& tc) {
    SCOPED_TRACE(tc.frame);
    fake->reset();
    // After the reset, which would otherwise clear the failures just set.
    fake->fails = tc.fails;
    expectAnswer(answer(tc.frame), tc.want, tc.message);
    auto seen = fake->seen();
    // Just the first engine call is compared, and an empty log counts as "". For a refused
    // argument the "" proves that the command stopped before the engine; a later call, such as
    // joinData after declared, is seen only through the answer.
    EXPECT_EQ(seen.empty() ? "" : seen.front(), tc.call);
  }
  json::Value answerTo(const json::Value& frame) {
    // The count before dispatch is the index the next frame will get. Taking it first picks the
    // reply to this command, whatever earlier commands left on the wire.
    const size_t n = wire->count();
    conn->dispatch(frame);
    return wire->frame(n);
  }

  // Exists in every test, but the server uses it only after start(true).
  std::shared_ptr<fakeChatCalls> fake = std::make_shared<fakeChatCalls>();
  std::unique_ptr<Server> srv;
  // Shared with the connection: the connection writes to it and the fixture reads the replies
  // back.
  std::shared_ptr<fakeWire> wire = std::make_shared<fakeWire>();
  std::shared_ptr<connState> conn;
};

// The rows show how the parts depend on each other. The kind decides the default encryption: basic
// for a group, enhanced for a direct chat, none at all for a channel, which must name its own. The
// encryption then limits the invite mode: none allows open, enhanced allows closed, and a group on
// basic may choose, with open as the default. So {"encryption":"enhanced"} gives closed without
// being asked, and the same frame with "invite":"open" is refused.
TEST(ChatSpecFrom, StepsInOrder) {
  struct Case {
    const char* frame;
    std::string want;  // the refusal, or form/encryption/invite/receiptsOff/reactionsOff
  };
  const Case cases[] = {
      {R"({})", "group/basic/open/0/0"},
      {R"({"kind":"room"})", "kind: неизвестный вид чата room"},
      {R"({"kind":"direct"})", "target: директ без адресата"},
      {R"({"kind":"direct","target":"did:x"})", "direct/enhanced/closed/0/0"},
      {R"({"kind":"channel"})",
       "encryption: у канала режим обязателен — none (открытый) или basic (по ключу)"},
      {R"({"kind":"channel","encryption":"none"})", "channel/none/open/0/0"},
      {R"({"kind":"channel","encryption":"none","invite":"closed"})",
       "invite: при шифровании none приглашения только open"},
      {R"({"encryption":"enhanced","invite":"open"})",
       "invite: при шифровании enhanced приглашения только closed"},
      {R"({"encryption":"enhanced","invite":"closed"})", "group/enhanced/closed/0/0"},
      {R"({"encryption":"enhanced"})", "group/enhanced/closed/0/0"},
      {R"({"encryption":"strong"})", "encryption: неизвестный режим strong"},
      {R"({"invite":"ajar"})", "invite: неизвестный режим ajar"},
      {R"({"invite":"closed"})", "group/basic/closed/0/0"},
      // A direct chat's encryption may be lowered; the forced mode follows it.
      {R"({"kind":"direct","target":"did:x","encryption":"basic"})", "direct/basic/closed/0/0"},
      {R"({"readReceipts":"no"})", "readReceipts: ожидается да или нет"},
      {R"({"reactions":null})", "reactions: ожидается да или нет"},
      {R"({"readReceipts":false,"reactions":true})", "group/basic/open/1/0"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.frame);
    auto [want, refusal] = chatSpecFrom(frameOf(tc.frame), "p", "Чат");
    // A refused frame has no spec worth comparing. If a refusal was expected but none came, the
    // comparison below fails, since the form text cannot equal the refusal.
    if (!refusal.empty()) {
      EXPECT_EQ(refusal, tc.want);
      continue;
    }
    // The last two flags are the reverse of the frame's keys: "readReceipts":false sets
    // ReadReceiptsOff and prints 1, while "reactions":true prints 0, the same as leaving the key
    // out.
    EXPECT_EQ(Sprintf("%s/%s/%s/%d/%d", want.Form, want.Encryption, want.Invite,
                      int(want.ReadReceiptsOff), int(want.ReactionsOff)),
              tc.want);
    // Pool and title are arguments, not frame keys, and must come through unchanged.
    EXPECT_EQ(want.Pool, "p");
    EXPECT_EQ(want.Name, "Чат");
  }
}

TEST(RetentionFrame, OnlyWhatIsOn) {
  // A limit of zero counts as off, so no key is written for it, not even with the value 0.
  EXPECT_EQ(textOf(retentionFrame(false, 0, 0)), "{}");
  EXPECT_EQ(textOf(retentionFrame(true, 0, 7)), R"({"forever":true,"horizonDays":7})");
  EXPECT_EQ(textOf(retentionFrame(false, 30, 0)), R"({"days":30})");
}

TEST(InviteRefusalCode, ByIdentityThroughTheChain) {
  // The second argument is the code to fall back on. The known errors are found under a wrapper,
  // whether the added text stands before or after them, so "x" is not used here.
  EXPECT_EQ(inviteRefusalCode(Errorf("join: %w", invite::ErrWrongPassword), "x"), "bad_password");
  EXPECT_EQ(inviteRefusalCode(Errorf("%w (did:y)", invite::ErrPersonalForOther), "x"),
            "invite_foreign");
  EXPECT_EQ(inviteRefusalCode(invite::ErrInviteExpired, "x"), "invite_expired");
  // The same text made afresh is another failure.
  EXPECT_EQ(inviteRefusalCode(Error::New("invite: пароль не подходит"), "join_failed"),
            "join_failed");
}

// Every refusal of the family, and the engine failures each command tells
// apart; a refused argument never reaches the engine.
TEST_F(ChatCommandsTest, RefusalsAndCodes) {
  // One server serves all rows; what separates them is the reset in expectCall. The failures are
  // made with %w wrappers in several rows to check that codes follow the identity of an error and
  // not its text.
  start(true);
  // The wrapped text does not appear in the expected answer: chat.purge recognises the error and
  // replies in its own words.
  const Error notLeft = Errorf("удаление: %w", engine::ErrChatNotLeft);
  // Some rows differ in small ways that matter. A missing "until" and one of the wrong type get
  // different messages. An empty title is a change, a title of 5 counts as none given. Retention
  // of 30 days with a horizon of 10 contradicts itself, with 40 it passes, and "clear" wins over
  // the other keys. An expiry of 1 hour is refused while 0.5 passes. Of the return refusals,
  // "not-left" and "key-rotated" have their own codes and "too-late" falls to "denied".
  const callCase cases[] = {
      {R"({"do":"chat.create"})", "bad_request", "title required", ""},
      {R"({"do":"chat.create","title":"T","pool":"far"})", "bad_request",
       R"(пула "far" у узла нет)", ""},
      {R"({"do":"chat.create","title":"T","kind":"direct"})", "bad_request",
       "target: директ без адресата", ""},
      {R"({"do":"chat.create","title":"T"})", R"(ok{"chat":{"id":"local:t:1","title":"T","kind":"group"}})",
       "", "create local group basic open"},
      {R"({"do":"chat.create","title":"T"})", "internal", "сломалось", "create local group basic open",
       {{"create", Error::New("сломалось")}}},
      {R"({"do":"chat.join"})", "bad_request", "invite required", ""},
      {R"({"do":"chat.join","from":{"chat":"c"}})", "bad_request",
       "chat and from.chat with from.message required", ""},
      {R"({"do":"chat.join","chat":"x","from":{"chat":"c","message":"m"}})", "not_found",
       engine::ErrNoDeclaredEntry.text(), "declared c m x",
       {{"declared", engine::ErrNoDeclaredEntry}}},
      {R"({"do":"chat.join","chat":"x","from":{"chat":"c","message":"m"}})", "join_failed", "",
       "declared c m x", {{"joinData", Error::New("сломалось")}}},
      {R"({"do":"chat.join","chat":"x","from":{"chat":"c","message":"m"}})",
       R"(ok{"chat":{"id":"x","title":"x"}})", "", "declared c m x"},
      // A link its maker signed with a key given up since is refused in
      // words: the person can ask for a new one; other failures stay bare.
      {R"({"do":"chat.join","invite":"l"})", "join_failed", engine::ErrInviteKeyGivenUp.text(),
       "joinLink l", {{"joinLink", Errorf("node: вступление в c: %w", engine::ErrInviteKeyGivenUp)}}},
      {R"({"do":"chat.join","invite":"l"})", "join_failed", "", "joinLink l",
       {{"joinLink", Error::New("сломалось")}}},
      {R"({"do":"chat.return"})", "bad_request", "chat.return: нужен chat", ""},
      {R"({"do":"chat.return","chat":"c"})", "not_left", "не выходили", "return c",
       {{"return", Error::Make<engine::ReturnRefusal>("not-left", "не выходили")}}},
      {R"({"do":"chat.return","chat":"c"})", "key_rotated", "ключ сменён", "return c",
       {{"return", Errorf("узел: %w", Error::Make<engine::ReturnRefusal>("key-rotated", "ключ сменён"))}}},
      {R"({"do":"chat.return","chat":"c"})", "denied", "поздно", "return c",
       {{"return", Error::Make<engine::ReturnRefusal>("too-late", "поздно")}}},
      {R"({"do":"chat.purge"})", "bad_request", "chat.purge: нужен chat", ""},
      {R"({"do":"chat.purge","chat":"c"})", "not_left",
       "из этого чата не выходили — сначала выход", "purge c", {{"purge", notLeft}}},
      {R"({"do":"chat.purge","chat":"c"})", R"(ok{"chat":"c"})", "", "purge c"},
      {R"({"do":"chat.mute","chat":"c"})", "bad_request", "until required (мс epoch; 0 — снять)", ""},
      {R"({"do":"chat.mute","chat":"c","until":null})", "bad_request",
       "until: нужно число, мс epoch", ""},
      {R"({"do":"chat.mute","chat":"c","until":"5"})", "bad_request",
       "until: нужно число, мс epoch", ""},
      {R"({"do":"chat.mute","chat":"c","until":0})", R"(ok{"muted":0})", "", "mute c 0"},
      {R"({"do":"chat.mute","until":5})", "bad_request", "chat required", ""},
      {R"({"do":"chat.read","chat":"c"})", "bad_request",
       "until required (место в ленте, pos строки)", ""},
      {R"({"do":"chat.read","chat":"c","until":"5"})", "bad_request", "until: нужно число, мкс", ""},
      {R"({"do":"chat.read","chat":"c","until":17.9})", R"(ok{"read":17})", "", "read c 17"},
      {R"({"do":"chat.pin","chat":"c"})", "bad_request", "pinned required (true/false)", ""},
      {R"({"do":"chat.pin","chat":"c","pinned":1})", "bad_request", "pinned: нужно true или false", ""},
      {R"({"do":"chat.pin","chat":"c","pinned":true})", R"(ok{"pinned":true})", "", "pin c true"},
      {R"({"do":"chat.pin","chat":"c","pinned":false})", "internal",
       "закрепление: чата c нет", "pin c false",
       {{"pin", Join("закрепление: чата c нет", {engine::ErrNoSuchChat})}}},
      {R"({"do":"chat.retention","chat":"c"})", "bad_request",
       "нужно forever, days, horizonDays или clear", ""},
      {R"({"do":"chat.retention","chat":"c","days":0})", "bad_request",
       "days: нужно число дней больше нуля (или clear)", ""},
      {R"({"do":"chat.retention","chat":"c","horizonDays":-1})", "bad_request",
       "horizonDays: отрицательного срока не бывает", ""},
      {R"({"do":"chat.retention","chat":"c","days":30,"horizonDays":10})", "rule_conflict",
       "правило спорит с собой: потолок хранения меньше пола вытеснения", ""},
      {R"({"do":"chat.retention","chat":"c","days":30,"horizonDays":40})",
       R"(ok{"days":30,"horizonDays":40})", "", "retention false 30 40"},
      {R"({"do":"chat.retention","chat":"c","clear":true,"forever":true,"horizonDays":9})", "ok{}",
       "", "retention false 0 0"},
      {R"({"do":"chat.retention","chat":"c","horizonDays":3})", R"(ok{"horizonDays":3})", "",
       "retention false 0 3"},
      {R"({"do":"chat.meta","chat":"c","title":5})", "bad_request",
       "title, avatar or pictureFile required", ""},
      {R"({"do":"chat.meta","chat":"c","title":""})", "ok{}", "", "meta  -"},
      {R"({"do":"chat.meta","chat":"c","pictureFile":"p.png"})", "ok{}", "", "picture p.png"},
      {R"({"do":"chat.meta","chat":"c","avatar":"a"})", "denied", "нет права", "meta - a",
       {{"meta", Error::New("нет права")}}},
      {R"({"do":"chat.access","chat":"c","invite":"Open"})", "bad_request",
       "invite must be open or closed", ""},
      {R"({"do":"chat.key.rotate","chat":"c"})", R"(ok{"version":1700000000000})", "", "rotate"},
      {R"({"do":"chat.key.rotate","chat":"c"})", "not_ready",
       "ротация: " + engine::ErrRosterPending.text(), "rotate", {{"rotate", Errorf("ротация: %w", engine::ErrRosterPending)}}},
      {R"({"do":"chat.key.rotate","chat":"c"})", "denied", "нельзя", "rotate",
       {{"rotate", Error::New("нельзя")}}},
      {R"({"do":"member.grant","chat":"c"})", "bad_request", "chat и did обязательны", ""},
      {R"({"do":"member.remove","did":"d"})", "bad_request", "chat and did required", ""},
      {R"({"do":"invite.create","chat":"c","expiresInHours":1})", "unsupported",
       "узел не выпускает приглашений со сроком (expiresInHours)", ""},
      {R"({"do":"invite.create","chat":"c","expiresInHours":0.5,"confirmed":true})",
       R"(ok{"url":"https://vox.example/x"})", "", "invite invite true"},
      {R"({"do":"invite.create","chat":"c","password":"p","personalFor":"did:x"})", "bad_request",
       "приглашение: пароль и личный адресат вместе не выпускаются — личная ссылка уже закрыта "
       "ключом адресата",
       ""},
      {R"({"do":"invite.create","chat":"c"})", "bad_request", engine::ErrInviteClosedChat.text(),
       "invite invite false", {{"invite", engine::ErrInviteClosedChat}}},
      {R"({"do":"invite.create","chat":"c"})", "internal",
       engine::ErrKeySharingUnconfirmed.text(), "invite invite false",
       {{"invite", engine::ErrKeySharingUnconfirmed}}},
  };
  for (const callCase& tc : cases) expectCall(tc);
}

// The same method as the table above, for the message, reaction, receipt, activity and history
// commands: each row sets at most one failure and names the first engine call.
TEST_F(ChatCommandsTest, MessageRefusalsAndCodes) {
  start(true);
  // Two failures of send say that the chat was left, but only engine::ErrChatLeft gives
  // "chat_left"; an error made from a similar text is "internal". For message.edit a denied right
  // answers with its bare reason, "not_author", without the wrapper's words, while an unknown
  // failure is "bad_request". A limit of 0.9 is refused as less than one row, and 2.5 goes through
  // as 2.
  const callCase cases[] = {
      {R"({"do":"send","chat":"c"})", "bad_request", "chat and text required", ""},
      {R"({"do":"send","chat":"c","text":"hi","format":"markdown"})", "bad_request",
       "format: md | adoc | html", ""},
      // A quote without the message it quotes is dropped.
      {R"({"do":"send","chat":"c","text":"hi","quote":"q"})", R"(ok{"message":"m1"})", "",
       "send hi|||"},
      {R"({"do":"send","chat":"c","text":"hi","replyTo":"r","quote":"q","format":"adoc"})",
       R"(ok{"message":"m1"})", "", "send hi|r|adoc|q"},
      {R"({"do":"send","chat":"c","text":"hi"})", "not_ready", "отправка: " + engine::ErrRosterPending.text(),
       "send hi|||", {{"send", Errorf("отправка: %w", engine::ErrRosterPending)}}},
      {R"({"do":"send","chat":"c","text":"hi"})", "chat_left", engine::ErrChatLeft.text(),
       "send hi|||", {{"send", engine::ErrChatLeft}}},
      {R"({"do":"send","chat":"c","text":"hi"})", "internal", "узел: чат покинут",
       "send hi|||", {{"send", Error::New("узел: чат покинут")}}},
      {R"({"do":"message.edit","chat":"c"})", "bad_request", "chat and message required", ""},
      {R"({"do":"message.edit","chat":"c","message":"m","format":"rtf"})", "bad_request",
       "format: md | adoc | html", ""},
      {R"({"do":"message.edit","chat":"c","message":"m"})", "bad_request",
       "text required (пустой текст — это удаление, см. message.delete)", "edit m",
       {{"edit", engine::ErrEmptyEdit}}},
      {R"({"do":"message.edit","chat":"c","message":"m","text":"x"})", "denied", "not_author",
       "edit m", {{"edit", Errorf("правка: %w", engine::NewRightDenied("not_author"))}}},
      {R"({"do":"message.edit","chat":"c","message":"m","text":"x"})", "bad_request", "нет",
       "edit m", {{"edit", Error::New("нет")}}},
      {R"({"do":"message.forward","chat":"c","message":"m"})", "bad_request",
       "chat, message and to required", ""},
      {R"({"do":"reaction.add","chat":"c","message":"m"})", "bad_request",
       "chat, message and emoji required", ""},
      {R"({"do":"reaction.add","chat":"c","message":"m","emoji":"👍"})", "denied",
       errNoReactions.text(), "react 👍", {{"react", errNoReactions}}},
      {R"({"do":"reaction.add","chat":"c","message":"m","emoji":"👍"})", "not_ready",
       errPromisesUnknown.text(), "react 👍", {{"react", errPromisesUnknown}}},
      {R"({"do":"receipt.send","chat":"c","messages":[5,""]})", "bad_request",
       "messages required (список прочитанных)", ""},
      {R"({"do":"receipt.send","chat":"c","messages":[5,"","m1"]})", R"(ok{"messages":1})", "",
       "receipts m1"},
      {R"({"do":"receipt.send","chat":"c","messages":["m1"]})", "denied",
       errReceiptsNotShared.text(), "receipts m1", {{"receipts", errReceiptsNotShared}}},
      {R"({"do":"activity.announce","chat":"c","kind":"typing"})", "bad_request",
       "on required (true/false)", ""},
      {R"({"do":"activity.announce","chat":"c","kind":"typing","on":"true"})", "bad_request",
       "on: нужно true или false", ""},
      {R"({"do":"activity.announce","chat":"c","kind":"typing","on":true})", "denied",
       engine::ErrActivityNotShared.text(), "activity typing true",
       {{"activity", engine::ErrActivityNotShared}}},
      {R"({"do":"history.fetch"})", "bad_request", "chat required", ""},
      {R"({"do":"timeline.materialize","chat":"c","limit":0.9})", "bad_request",
       "limit: нужно число строк больше нуля", ""},
      {R"({"do":"timeline.materialize","chat":"c","limit":2.5})", R"(ok{"rows":2})", "",
       "materialize 2"},
      // The engine's missing call answers as a command not built yet.
      {R"({"do":"timeline.materialize","chat":"c","limit":2})", "unsupported",
       "timeline.materialize: not available yet in this build", "materialize 2",
       {{"materialize", errChatCallNotBuilt}}},
  };
  for (const callCase& tc : cases) expectCall(tc);
}

TEST_F(ChatCommandsTest, CallsAndSwitches) {
  // Runs without the fake calls. Calls are not up on this server, so a call command with valid
  // arguments ends in "internal"; a "bad_request" shows that the arguments are checked before
  // that.
  start(false);
  struct Case {
    const char* frame;
    std::string code;
    std::string message;
  };
  // "recv" may be left out, but null is not the same as absent and is refused. call.mute gives one
  // message for a missing and a mistyped "on", whereas sync.set tells the two apart.
  const Case cases[] = {
      {R"({"do":"call.start"})", "bad_request", "chat required"},
      {R"({"do":"call.start","chat":"c","recv":"yes"})", "bad_request", "recv: нужно true или false"},
      {R"({"do":"call.accept","chat":"c","recv":null})", "bad_request", "recv: нужно true или false"},
      {R"({"do":"call.start","chat":"c"})", "internal", "звонки не подняты"},
      {R"({"do":"call.accept","chat":"c","recv":true})", "internal", "звонки не подняты"},
      {R"({"do":"call.decline","chat":"c"})", "internal", "звонки не подняты"},
      {R"({"do":"call.leave"})", "bad_request", "chat required"},
      {R"({"do":"call.mute","chat":"c"})", "bad_request", "on required (true/false)"},
      {R"({"do":"call.mute","chat":"c","on":1})", "bad_request", "on required (true/false)"},
      {R"({"do":"call.mute","chat":"c","on":false})", "internal", "звонки не подняты"},
      {R"({"do":"sync.set"})", "bad_request", "on required (true/false)"},
      {R"({"do":"sync.set","on":null})", "bad_request", "on: нужно true или false"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.frame);
    json::Value f = answer(tc.frame);
    EXPECT_EQ(codeOf(f), tc.code) << textOf(f);
    EXPECT_EQ(messageOf(f), tc.message);
  }
  json::Value f = answer(R"({"do":"guard.background","mode":"always"})");
  EXPECT_EQ(codeOf(f), "bad_request");
  // The wording of this refusal is left open; it must just not be empty.
  EXPECT_FALSE(messageOf(f).empty());
  f = answer(R"({"do":"guard.background","mode":"permanent"})");
  EXPECT_EQ(textOf(f.Get("result")), R"({"mode":"permanent"})");
  // The switch shows in the profile of every open session, not of others.
  auto open = std::make_shared<fakeConn>("c1");
  auto notOpen = std::make_shared<fakeConn>("c2", false);
  // Both sessions are tracked before sync.set, so that they are known when the profile is sent
  // out.
  srv->live().track(open);
  srv->live().track(notOpen);
  f = answer(R"({"do":"sync.set","on":false})");
  EXPECT_EQ(textOf(f.Get("result")), R"({"on":false})");
  // The profile goes out after the answer: wait for it, bounded.
  for (int i = 0; i < 500 && open->seen().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(open->seen(), std::vector<std::string>{"profile"});
  // Looked at after the wait, because straight after the answer the log could be empty for either
  // session.
  EXPECT_TRUE(notOpen->seen().empty());
  srv->live().untrack(open);
  srv->live().untrack(notOpen);
}

// The commands on the node's own engine: a chat is made, seated, written
// in and invited to; the calls the engine lacks answer "unsupported".
TEST_F(ChatCommandsTest, OnTheRealEngine) {
  // The steps below share one chat and depend on their order: access is closed and opened again,
  // the key is turned while the node is a member, and leaving comes before the purge.
  start(false);
  json::Value f = answer(R"({"do":"chat.create","tag":1,"title":"Кухня"})");
  // Fatal, because each later step needs the id of this chat.
  ASSERT_NE(f.Find("ok"), nullptr) << textOf(f);
  const std::string chat(f.Get("result").Get("chat").GetString("id"));
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(chat.rfind("local:", 0), 0u) << chat;
  EXPECT_EQ(f.Get("result").Get("chat").GetString("kind"), "group");

  // Puts the id of the new chat into a frame written as a literal, since the id is not known until
  // the engine has made it.
  auto withChat = [&](std::string frame) {
    auto v = frameOf(frame);
    v.Set("chat", chat);
    return answerTo(v);
  };
  f = withChat(R"({"do":"send","text":"привет"})");
  ASSERT_NE(f.Find("ok"), nullptr) << textOf(f);
  const std::string msg(f.Get("result").GetString("message"));
  // Two spaces count as an empty text, and the real engine refuses them with the message the table
  // test gets from a set failure.
  json::Value edit = frameOf(R"({"do":"message.edit","text":"  "})");
  edit.Set("chat", chat);
  edit.Set("message", msg);
  f = answerTo(edit);
  EXPECT_EQ(messageOf(f), "text required (пустой текст — это удаление, см. message.delete)");
  // The same frame goes out again with a real text, so the text alone decides between refusal and
  // success.
  edit.Set("text", "привет!");
  f = answerTo(edit);
  EXPECT_EQ(f.Get("result").GetString("message"), msg) << textOf(f);

  f = withChat(R"({"do":"activity.announce","kind":"dancing","on":true})");
  // The kind comes back as it was given; this command does not refuse a word like "dancing".
  EXPECT_EQ(textOf(f.Get("result")), R"({"kind":"dancing","on":true})");
  // The rule as the engine then records it.
  f = withChat(R"({"do":"chat.retention","days":30,"horizonDays":40})");
  EXPECT_EQ(textOf(f.Get("result")), R"({"days":30,"horizonDays":40})");
  // "clear" wins over the horizon in the same frame, so the answer has no keys although 40 was
  // sent.
  f = withChat(R"({"do":"chat.retention","clear":true,"horizonDays":40})");
  EXPECT_EQ(textOf(f.Get("result")), "{}");
  f = withChat(R"({"do":"timeline.materialize","limit":5})");
  ASSERT_NE(f.Find("ok"), nullptr) << textOf(f);
  // How many rows the engine brings in is not fixed here, just that it reports a number of rows.
  EXPECT_TRUE(f.Get("result").Find("rows") != nullptr) << textOf(f);
  f = withChat(R"({"do":"chat.pin","pinned":true})");
  EXPECT_EQ(textOf(f.Get("result")), R"({"pinned":true})") << textOf(f);
  f = withChat(R"({"do":"chat.mute","until":0})");
  EXPECT_EQ(textOf(f.Get("result")), R"({"muted":0})");
  // Closing the chat sets up the refusal that follows: the engine will not make an invite for a
  // closed chat.
  f = withChat(R"({"do":"chat.access","invite":"closed"})");
  EXPECT_EQ(textOf(f.Get("result")), R"({"invite":"closed"})");
  f = withChat(R"({"do":"invite.create"})");
  EXPECT_EQ(codeOf(f), "bad_request");
  EXPECT_EQ(messageOf(f), engine::ErrInviteClosedChat.text());
  // Without opening the chat again, the invite with a password below would be refused as well.
  f = withChat(R"({"do":"chat.access","invite":"open"})");
  f = withChat(R"({"do":"invite.create","password":"верный"})");
  ASSERT_NE(f.Find("ok"), nullptr) << textOf(f);
  json::Value join = frameOf(R"({"do":"chat.join","password":"неверный"})");
  // The link is taken from f before the next answer overwrites it.
  join.Set("invite", f.Get("result").Get("url"));
  f = answerTo(join);
  EXPECT_EQ(codeOf(f), "bad_password");
  // The code says it all, so the message stays empty, as it does for other bare join failures.
  EXPECT_EQ(messageOf(f), "");

  // A joined chat is not purged; its key turns; a left one is purged.
  f = withChat(R"({"do":"chat.purge"})");
  EXPECT_EQ(codeOf(f), "not_left");
  EXPECT_EQ(messageOf(f), "из этого чата не выходили — сначала выход");
  f = withChat(R"({"do":"chat.key.rotate","reason":"test"})");
  // A missing version reads as 0 and fails the check, so this also covers a refused rotation.
  EXPECT_GT(f.Get("result").Get("version").AsInt64().value_or(0), 0) << textOf(f);
  // The order is the point: the same purge was refused above while the node was still a member.
  for (const char* step : {"chat.leave", "chat.purge"}) {
    SCOPED_TRACE(step);
    if (std::string_view(step) == "chat.purge") {
      // The node stops being a member once its own leave has applied,
      // which may come a moment after chat.leave answered.
      auto node = srv->Node();
      // A steady clock, so a change of the system time neither shortens nor stretches the wait. If
      // the leave has not applied after 60 seconds, the loop gives up and the purge is sent
      // anyway; its answer then shows the problem.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (node->Participation(chat) == "member" && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    json::Value frame = json::Value::MakeObject();
    frame.Set("do", step);
    frame.Set("chat", chat);
    f = answerTo(frame);
    // Both commands answer with the chat's id, so one check serves the two steps.
    EXPECT_EQ(f.Get("result").GetString("chat"), chat) << textOf(f);
  }

  // Without a storage chat the account has no keepers.
  f = withChat(R"({"do":"keeper.invite","keeper":"did:vox:k"})");
  EXPECT_EQ(codeOf(f), "not_keeper") << textOf(f);
  EXPECT_EQ(messageOf(f), engine::ErrNotKeeper.text());

  // Space: a chat without files frees nothing; reclaiming needs a goal.
  f = withChat(R"({"do":"space.clear"})");
  EXPECT_EQ(f.Get("result").Get("freedBytes"), json::Value(0)) << textOf(f);
  // A missing goal, one below a whole byte and one given as a string are all treated as no goal
  // and get the same message.
  for (const char* frame : {R"({"do":"space.reclaim"})", R"({"do":"space.reclaim","bytes":0.9})",
                            R"({"do":"space.reclaim","bytes":"5"})"}) {
    SCOPED_TRACE(frame);
    f = withChat(frame);
    EXPECT_EQ(codeOf(f), "bad_request") << textOf(f);
    EXPECT_EQ(messageOf(f), "bytes required (сколько освободить)");
  }
}

// The block commands: their refusals change nothing, and a chat is left,
// purged, dropped from the roster and marked, each step only after the one
// before it succeeded.
TEST_F(ChatCommandsTest, BlockCommands) {
  start(true);
  const Error broke = Error::New("сломалось");
  const Error notLeft = Errorf("удаление: %w", engine::ErrChatNotLeft);
  // Unlike callCase, a row lists all engine calls, because here the order and the point where the
  // chain stops are what is tested.
  struct blockCase {
    const char* frame;
    std::string want;  // code, or "ok" followed by the result
    std::string message;
    std::vector<std::string> calls;
    std::map<std::string, Error> fails = {};
  };
  // For "joined" the fake reports a member, so the full chain is participation, leave, purge,
  // roster, block. For "old" it reports "gone" and the leave is skipped. When the leave fails, the
  // list ends with it, and the same holds for the purge and the roster, so the chat is not marked
  // as blocked after a broken step. An empty did counts as none given.
  const blockCase cases[] = {
      {R"({"do":"block.add","did":"did:b","chat":"c"})", "bad_request",
       "block.add: chat и did вместе — непонятно, что блокировать", {}},
      {R"({"do":"block.add"})", "bad_request", "block.add: нужен chat или did", {}},
      {R"({"do":"block.remove","did":"did:b","chat":"c"})", "bad_request",
       "block.remove: chat и did вместе — непонятно, что снимать", {}},
      {R"({"do":"block.remove","did":""})", "bad_request", "block.remove: нужен chat или did", {}},
      {R"({"do":"block.add","did":"did:b"})", R"(ok{"did":"did:b"})", "", {"blockPerson did:b true"}},
      {R"({"do":"block.add","did":"did:b"})", "internal", "сломалось", {"blockPerson did:b true"},
       {{"blockPerson", broke}}},
      {R"({"do":"block.add","chat":"joined"})", R"(ok{"chat":"joined"})", "",
       {"participation joined", "leave joined", "purge joined", "roster joined",
        "block joined true"}},
      // A chat whose own leave has not applied yet is purged at the next
      // resume: the refusal of the purge is no failure here.
      {R"({"do":"block.add","chat":"joined"})", R"(ok{"chat":"joined"})", "",
       {"participation joined", "leave joined", "purge joined", "roster joined",
        "block joined true"},
       {{"purge", notLeft}}},
      {R"({"do":"block.add","chat":"old"})", R"(ok{"chat":"old"})", "",
       {"participation old", "purge old", "roster old", "block old true"}},
      {R"({"do":"block.add","chat":"joined"})", "internal", "сломалось",
       {"participation joined", "leave joined"}, {{"leave", broke}}},
      {R"({"do":"block.add","chat":"old"})", "internal", "сломалось",
       {"participation old", "purge old"}, {{"purge", broke}}},
      {R"({"do":"block.add","chat":"old"})", "internal", "сломалось",
       {"participation old", "purge old", "roster old"}, {{"roster", broke}}},
      {R"({"do":"block.remove","chat":"c"})", R"(ok{"chat":"c"})", "", {"block c false"}},
      {R"({"do":"block.remove","did":"did:b"})", R"(ok{"did":"did:b"})", "",
       {"blockPerson did:b false"}},
      {R"({"do":"block.remove","chat":"c"})", "internal", "сломалось", {"block c false"},
       {{"block", broke}}},
  };
  for (const blockCase& tc : cases) {
    // Several rows share a frame and differ in the failure, so the trace says whether one was set.
    SCOPED_TRACE(std::string(tc.frame) + (tc.fails.empty() ? "" : " with a failure"));
    fake->reset();
    fake->fails = tc.fails;
    expectAnswer(answer(tc.frame), tc.want, tc.message);
    // The whole log is compared: a call made after a failed step would show as an extra entry, and
    // an empty list means the refusal came before even the participation was asked.
    EXPECT_EQ(fake->seen(), tc.calls);
  }
}

}  // namespace
}  // namespace vox::rerave::testing
