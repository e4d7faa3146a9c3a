/*
 * Checks how a parsed frame turns into a reply: argument reading, routing between watch, unwatch
 * and do, refusals by node state and profile, timeouts, thrown exceptions and the command table.
 * GateTest cases feed frames to a connection over a fake wire and read the replies by index,
 * either counting from 0 on a fresh connection or from the wire's count taken just before
 * dispatch. SetUp leaves the server without a vault; initialise() adds one and, when asked, a
 * profile, so the state a case starts from depends on that call. The Args and CommandTable cases
 * need no server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "rerave/commands/args.h"
#include "rerave/commands/command_table.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/surface.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

// Uses EXPECT because gtest's fatal ASSERT can't stand in a function that returns a value. After a
// parse failure the caller goes on with a default Value.
json::Value frameOf(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// A connection over a fake socket, its session taken as open: dispatch is
// what the reader calls once a frame was admitted.
class GateTest : public ServerTest {
 protected:
  // The ASSERT returns before *srv is dereferenced on null. The wire is shared with the connection
  // so that the case can read what was written to it.
  void SetUp() override {
    srv = newServer();
    ASSERT_NE(srv, nullptr);
    conn = std::make_shared<connState>(*srv, wire);
  }
  // gtest runs this even when SetUp failed fatally, hence the null check on srv. The connection
  // was built on *srv, so it is let go before the server closes.
  void TearDown() override {
    conn.reset();
    if (srv) srv->Close();
  }
  // Dispatches and answers the next frame written.
  json::Value answer(std::string_view frame) {
    // Counted before dispatch, so n is the index of the first frame this dispatch causes. Counted
    // afterwards, it could already include the reply and point past it.
    const size_t n = wire->count();
    conn->dispatch(frameOf(frame));
    return wire->frame(n);
  }
  // A failed ASSERT in here leaves only this helper; the calling test still runs on.
  void initialise(bool withProfile) {
    auto c = srv->Init(kPassword, "первый", NewClientKeyText(), "");
    ASSERT_TRUE(c.ok()) << c.error().text();
    if (withProfile) {
      VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
    }
  }

  std::unique_ptr<Server> srv;
  std::shared_ptr<fakeWire> wire = std::make_shared<fakeWire>();
  std::shared_ptr<connState> conn;
};

TEST(Args, NumbersAreTruncatedTowardZeroAndClamped) {
  struct Case {
    const char* json;
    int64_t want;
  };
  // 9007199254740993 is 2^53 + 1, which a double can't hold, so that row passes only if integers
  // are read without a detour through floating point. The 1e300 rows lie far outside int64 and
  // must land on its limits. A string, a null and a missing key all read as 0.
  const Case cases[] = {
      {R"({"n":3.7})", 3},
      {R"({"n":-2.5})", -2},
      {R"({"n":1e300})", std::numeric_limits<int64_t>::max()},
      {R"({"n":-1e300})", std::numeric_limits<int64_t>::min()},
      {R"({"n":9007199254740993})", 9007199254740993},
      {R"({"n":"7"})", 0},
      {R"({"n":null})", 0},
      {R"({})", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    EXPECT_EQ(intArg(frameOf(tc.json), "n"), tc.want);
  }
}

TEST(Args, LenientAndStrictReaders) {
  json::Value f = frameOf(R"({"s":" x ","n":5,"b":true,"nb":"true","l":["a","",3,"b"],"z":null})");
  // Lenient readers keep a string as it is, spaces included, and give the empty value for a wrong
  // type: the number 5 reads as "" and the string "true" as false.
  EXPECT_EQ(strArg(f, "s"), " x ");
  EXPECT_EQ(strArg(f, "n"), "");
  EXPECT_TRUE(flagArg(f, "b"));
  EXPECT_FALSE(flagArg(f, "nb"));
  // The list reader drops the empty string and the number 3 and keeps the order of the rest.
  EXPECT_EQ(strListField(f, "l"), (std::vector<std::string>{"a", "b"}));
  bool b = false;
  EXPECT_EQ(strictFlag(f, "b", &b), strictRead::ok);
  EXPECT_TRUE(b);
  // Strict readers tell an absent key from one of the wrong type, and an explicit null counts as
  // the wrong type, not as absent.
  EXPECT_EQ(strictFlag(f, "missing", &b), strictRead::missing);
  EXPECT_EQ(strictFlag(f, "z", &b), strictRead::wrongType);
  int64_t n = 0;
  EXPECT_EQ(strictInt(f, "s", &n), strictRead::wrongType);
}

TEST_F(GateTest, SlowHandlerAnswersTimeoutThenItsOwnReply) {
  srv->commandTimeoutFor = [](std::string_view) { return std::chrono::milliseconds(50); };
  std::atomic<bool> release{false};
  // The handler spins until release is set, and that happens further down in this same thread. So
  // guardFrame has to return while the handler still runs, or the test would hang. The lambda
  // holds release by reference, which is why the second reply is read before the test ends.
  conn->guardFrame(9, "slow.thing", [&](const Context&) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    conn->ok(9, json::Value::MakeObject());
  });
  json::Value first = wire->frame(0);
  EXPECT_EQ(first.Get("err"), json::Value(9));
  EXPECT_EQ(codeOf(first), "timeout");
  EXPECT_EQ(messageOf(first), "узел не ответил на slow.thing за 50ms — операция продолжается в фоне");
  release = true;
  json::Value second = wire->frame(1);
  EXPECT_EQ(second.Get("ok"), json::Value(9));
  // The real limits, as the message writes them.
  srv->commandTimeoutFor = nullptr;
  // With the override cleared, the built-in limits apply again. A full minute is written "1m0s",
  // not "60s".
  EXPECT_EQ(FormatDuration(srv->timeoutOf("send")), "25s");
  EXPECT_EQ(FormatDuration(srv->timeoutOf("search.messages")), "1m0s");
}

TEST_F(GateTest, CrashingHandlerAnswersInternalAndFreesTheGate) {
  // Called directly, with no vault yet. The exception's text must come back after the fixed prefix
  // of the "internal" message.
  conn->guardFrame(4, "boom", [](const Context&) { throw std::runtime_error("сломалось"); });
  json::Value f = wire->frame(0);
  EXPECT_EQ(codeOf(f), "internal");
  EXPECT_EQ(messageOf(f), "внутренняя ошибка узла: сломалось");
  // The next command runs, and the wipe can take the gate.
  initialise(false);
  json::Value wipe = answer(R"({"do":"vault.wipe","tag":5,"password":"пароль-верный"})");
  EXPECT_EQ(wipe.Get("ok"), json::Value(5));
  // A hold left behind by the handler that threw would show up here as a count above zero.
  EXPECT_EQ(srv->gate().TEST_shared(), 0);
}

TEST_F(GateTest, RoutingPrecedenceAndTags) {
  initialise(true);
  // The tag is compared only when a reply is wanted, so rows that expect silence leave it out.
  struct Case {
    const char* frame;
    std::string want;  // the reply's code, "ok", "view", or "" for none
    int64_t tag = 0;
  };
  const Case cases[] = {
      // A watch wins over a command; an unwatch too, and answers nothing.
      {R"({"watch":"vault","do":"ping","tag":1})", "view", 1},
      {R"({"unwatch":1,"do":"ping","tag":2})", ""},
      {R"({"tag":3})", ""},
      {R"({"watch":null,"unwatch":null,"do":null,"tag":3})", ""},
      {R"({"do":"ping","tag":3.7})", "ok", 3},
      {R"({"do":"ping","tag":-2.5})", "ok", -2},
      {R"({"do":"ping"})", "ok", 0},
      {R"({"do":"ping","tag":1e300})", "ok", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.frame);
    const size_t n = wire->count();
    conn->dispatch(frameOf(tc.frame));
    if (tc.want.empty()) {
      // Silence can't be waited for, so a stray reply gets 50 ms to appear before the count is
      // compared.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(wire->count(), n);
      continue;
    }
    json::Value f = wire->frame(n);
    if (tc.want == "ok" || tc.want == "view") {
      // A successful reply carries the tag under its own kind, such as "ok":3 for the tag 3.7; a
      // refusal carries it under "err".
      EXPECT_EQ(truncInt64(f.Find(tc.want)), tc.tag);
    } else {
      EXPECT_EQ(truncInt64(f.Find("err")), tc.tag);
      EXPECT_EQ(codeOf(f), tc.want);
    }
  }
}

// One session is walked through its states, and the order matters: no profile, profile created,
// locked, unlocked. Each step relies on the state the previous ones left.
TEST_F(GateTest, GateByStateAndProfile) {
  initialise(false);
  json::Value f = answer(R"({"do":"ping","tag":1})");
  EXPECT_EQ(f.Get("result"), json::Value::MakeObject());
  f = answer(R"({"do":"send","tag":2})");
  EXPECT_EQ(codeOf(f), "no_profile");
  EXPECT_EQ(messageOf(f), "create a profile first");
  f = answer(R"({"do":"profile.get","tag":3})");
  EXPECT_TRUE(f.Get("result").Get("self").IsNull());
  // A "do" that is not a string still counts as a command, with an empty name, and gets a reply,
  // unlike a null "do", which is ignored. Names are also case-sensitive, as "Ping" shows next.
  f = answer(R"({"do":5,"tag":4})");
  EXPECT_EQ(codeOf(f), "unknown_command");
  EXPECT_EQ(messageOf(f), R"(command "" is not defined in rerave/1)");
  f = answer(R"({"do":"Ping","tag":5})");
  EXPECT_EQ(messageOf(f), R"(command "Ping" is not defined in rerave/1)");

  // The refused language must leave no profile behind, or the valid create with tag 7 would be
  // answered "identity_present".
  f = answer(R"({"do":"profile.create","tag":6,"name":"Анна","lang":"no tag"})");
  EXPECT_EQ(messageOf(f), "lang: BCP 47 language tag required");
  f = answer(R"({"do":"profile.create","tag":7,"name":"Анна","lang":"en-US"})");
  ASSERT_EQ(f.Get("ok"), json::Value(7)) << json::Marshal(f).value();
  EXPECT_EQ(f.Get("result").Get("self").GetString("name"), "Анна");
  f = answer(R"({"do":"profile.create","tag":8,"name":"Борис"})");
  EXPECT_EQ(codeOf(f), "identity_present");
  EXPECT_EQ(f.Get("present").GetString("name"), "Анна");

  f = answer(R"({"do":"space.clear","tag":9})");
  EXPECT_EQ(codeOf(f), "bad_request");
  EXPECT_EQ(messageOf(f), "узел: область очистки названа неоднозначно");

  ASSERT_TRUE(srv->LockNow());
  // The same command was refused with "no_profile" earlier; now a profile exists and the lock is
  // what stops it. vault.unlock has to get through in this state.
  f = answer(R"({"do":"send","tag":10})");
  EXPECT_EQ(codeOf(f), "locked");
  EXPECT_EQ(messageOf(f), "узел locked: откройте его, чтобы работать");
  f = answer(R"({"do":"vault.unlock","tag":11,"password":"пароль-верный"})");
  EXPECT_EQ(f.Get("result").GetString("state"), "unsealed");
}

TEST_F(GateTest, AHugeCommandNameIsAnsweredWholeButLoggedCut) {
  initialise(true);
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink writes to locals by reference, and the mutex covers lines logged from other threads.
  log::Sink old = log::SetSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  const std::string name(1 << 20, 'x');
  json::Value frame = json::Value::MakeObject();
  frame.Set("do", name);
  frame.Set("tag", 1);
  const size_t n = wire->count();
  conn->dispatch(frame);
  json::Value f = wire->frame(n);
  // The old sink goes back before any ASSERT can leave the test, so no later log line reaches the
  // dead locals.
  log::SetSink(old);
  EXPECT_EQ(codeOf(f), "unknown_command");
  EXPECT_EQ(messageOf(f), "command \"" + name + "\" is not defined in rerave/1");
  std::lock_guard lk(mu);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    // The name is made of one-byte characters, so a limit in runes can be compared with a size in
    // bytes. The extra 200 leaves room for the rest of the record.
    EXPECT_LT(line.size(), kLoggedMessageRunes + 200) << line.substr(0, 200);
  }
}

TEST_F(GateTest, RefusalsCarryTheirWaitInWholeMilliseconds) {
  conn->refuse(1, refusal{"wait", std::chrono::milliseconds(1500)}, "узел не отперт");
  // An empty wait leaves "retryAfterMs" out of the reply altogether instead of sending 0.
  conn->refuse(2, refusal{"bad_key", {}}, "узел не отперт");
  EXPECT_EQ(wire->frame(0).Get("retryAfterMs"), json::Value(1500));
  EXPECT_EQ(wire->frame(1).Find("retryAfterMs"), nullptr);
  EXPECT_EQ(messageOf(wire->frame(1)), "узел не отперт");
}

// Every name of the surface but the vault's routes to a handler of its own.
TEST(CommandTable, EveryNameRoutesAndTheNotBuiltListOnlyShrinks) {
  // 94 names less the 8 of the vault gives 86 handlers. Adding or removing a command means
  // changing these numbers too.
  EXPECT_EQ(commandTable().size(), 94u - 8u);
  for (std::string_view name : commandNames()) {
    if (name.substr(0, 6) == "vault.") continue;
    EXPECT_EQ(commandTable().count(name), 1u) << name;
  }
  // Every command is built: one that still falls back to "unsupported"
  // fails here.
  EXPECT_EQ(TEST_namesNotBuilt(), std::vector<std::string_view>{});
}

}  // namespace
}  // namespace vox::rerave::testing
