// The knock commands against a fake of the node's knock calls: argument
// checks, what reaches the engine, and the reply codes.
#include <gtest/gtest.h>

#include "engine/knocks/knocks.h"
#include "rerave/commands/testing_commands.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

// The node's knock side as a fake, offered by the node's safety port.
class fakeKnocks final : public engine::SafetyPort,
                         public engine::knockHost,
                         public engine::knockService {
 public:
  // The fake is the port and the service in one object, so what the commands do through the node's
  // port lands in the one list that calls() returns.
  engine::knockService& knocks() override { return *this; }
  Result<std::string> KnockTo(const std::string& pool, const std::string& chat,
                              const std::string& did, const std::string& name,
                              const std::string& text, const engine::KeySharingGrant& g) override {
    // The whole call becomes one string, so a test compares every argument at once. The grant is
    // written as purpose and consent, such as "knock/true".
    note(Sprintf("to pool=%s chat=%s did=%s name=%s text=%s grant=%s/%v", pool, chat, did, name,
                 text, g.Purpose, g.Confirmed));
    return answer;
  }
  Result<std::string> KnockToCard(const std::string& pool, const std::string& chat,
                                  const std::string& text, const knock::ParticipantCard& card,
                                  const engine::KeySharingGrant& g) override {
    // The name and the hot key come from the card the command built, so the record shows how the
    // card was completed before it got here.
    note(Sprintf("card pool=%s chat=%s did=%s name=%s hot=%s text=%s grant=%s/%v", pool, chat,
                 card.DID, card.Name, card.HotPublicKey, text, g.Purpose, g.Confirmed));
    return answer;
  }
  std::vector<engine::PendingKnock> Knocks() override { return {}; }
  Result<std::string> AcceptKnock(const std::string& id) override {
    note("accept " + id);
    return answer;
  }
  Error DeclineKnock(const std::string& id) override {
    note("decline " + id);
    // Declining yields no chat, so the shared answer is reduced to its error part: a good answer
    // gives an empty Error, a failed one gives its own error. One assignment to answer thus makes
    // accept, decline, send and buddy request fail alike.
    return answer.ok() ? Error() : answer.error();
  }
  Result<std::string> RequestBuddy() override {
    note("buddy");
    return answer;
  }
  // These last three calls leave no record, so a command that used them would not show in calls().
  Result<knock::ParticipantCard> OwnCard() override { return Error::New("нет"); }
  void SetMailboxPublicKey(const std::string&) override {}
  void SetBuddyLobby(const engine::BuddyLobby&) override {}

  std::vector<std::string> calls() {
    // The list is copied under the lock, so the caller compares a stable copy while a later
    // command may still append.
    std::lock_guard lk(mu_);
    return calls_;
  }

  // What the recording calls return. It is read without mu_, so a test changes it between commands
  // and not while one is running.
  Result<std::string> answer = std::string("default:direct:x");

 private:
  void note(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class KnockCommandsTest : public CommandTest {
 protected:
  // The fake goes into the ports before start(), so that it is already in place when the start
  // runs.
  void SetUp() override {
    models->ports.safety = knocks;
    start();
  }
  // Shared with the ports, so the test keeps its own handle to set the answer and read the calls.
  std::shared_ptr<fakeKnocks> knocks = std::make_shared<fakeKnocks>();
};

TEST_F(KnockCommandsTest, RefusalsChangeNothing) {
  struct row {
    const char* frame;
    const char* code;
    const char* message;
  };
  // The card rows fail at three different depths: not an object, an object without "did", and a
  // readable card whose did:c differs from the addressee did:b. An "id" of 7 gets the same reply
  // as an absent one, since a number is not taken as an id.
  const row rows[] = {
      {R"({"do":"knock.send","text":"привет"})", "bad_request", "стук: нужен адресат (to)"},
      {R"({"do":"knock.send","to":"did:b","card":"не объект"})", "bad_request",
       "стук: визитка не разобрана"},
      {R"({"do":"knock.send","to":"did:b","card":{"name":"Б"}})", "bad_request",
       "стук: визитка не разобрана"},
      {R"({"do":"knock.send","to":"did:b","card":{"did":"did:c"}})", "bad_request",
       "стук: визитка не того, кому стучат"},
      {R"({"do":"knock.accept"})", "bad_request", "согласие: нужен стук (id)"},
      {R"({"do":"knock.accept","id":7})", "bad_request", "согласие: нужен стук (id)"},
      {R"({"do":"knock.decline"})", "bad_request", "отказ: нужен стук (id)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.frame);
    json::Value f = answer(r.frame);
    EXPECT_EQ(codeOf(f), r.code);
    EXPECT_EQ(f.GetString("message"), r.message);
  }
  // An empty list shows that each refusal above came from the argument checks, before the engine
  // was called.
  EXPECT_TRUE(knocks->calls().empty());

  // The engine's own refusals keep their text, under each command's code.
  knocks->answer = Error::New("стук: у did:b нет личного ящика — зовите ссылкой");
  // These frames pass the argument checks, so the error comes from the fake. The same error text
  // gets "bad_request" for a knock or a buddy request, but "internal" for accepting or declining.
  for (const auto& [frame, code] : std::vector<std::pair<const char*, const char*>>{
           {R"({"do":"knock.send","to":"did:b"})", "bad_request"},
           {R"({"do":"knock.accept","id":"knock-1"})", "internal"},
           {R"({"do":"knock.decline","id":"knock-1"})", "internal"},
           {R"({"do":"buddy.request"})", "bad_request"}}) {
    SCOPED_TRACE(frame);
    json::Value f = answer(frame);
    EXPECT_EQ(codeOf(f), code);
    EXPECT_EQ(f.GetString("message"), "стук: у did:b нет личного ящика — зовите ссылкой");
  }
}

TEST_F(KnockCommandsTest, WhatReachesTheEngine) {
  // The frames name no pool, so the knocks are expected to go to the server's home pool.
  const std::string pool = srv->homePool().slug;
  json::Value f = answer(
      R"({"do":"knock.send","tag":3,"to":"did:b","name":"Боб","text":"привет","confirmed":true})");
  EXPECT_EQ(f.Get("ok"), json::Value(3));
  EXPECT_EQ(f.Get("result").GetString("chat"), "default:direct:x");
  // A card without a name takes "name"; "confirmed" absent is false.
  f = answer(R"({"do":"knock.send","to":"did:b","name":"Боб","chat":"c1",)"
             R"("card":{"did":"did:b","hotPublicKey":"hot","mailboxPublicKey":"mb"}})");
  EXPECT_EQ(f.Get("result").GetString("chat"), "default:direct:x");
  f = answer(R"({"do":"knock.accept","id":"knock-1"})");
  EXPECT_EQ(f.Get("result").GetString("chat"), "default:direct:x");
  f = answer(R"({"do":"knock.decline","id":"knock-2"})");
  // A declined knock opens no chat, so success is an empty object rather than one with "chat".
  EXPECT_EQ(json::Marshal(f.Get("result")).value(), "{}");
  f = answer(R"({"do":"buddy.request"})");
  EXPECT_EQ(f.Get("result").GetString("chat"), "default:direct:x");
  // Comparing the full list also checks the order and that no command called the engine twice.
  // Without a card the knock goes through KnockTo, with one through KnockToCard; an absent "chat"
  // or "text" arrives as an empty string.
  EXPECT_EQ(knocks->calls(),
            (std::vector<std::string>{
                "to pool=" + pool + " chat= did=did:b name=Боб text=привет grant=knock/true",
                "card pool=" + pool + " chat=c1 did=did:b name=Боб hot=hot text= grant=knock/false",
                "accept knock-1", "decline knock-2", "buddy"}));
}

}  // namespace
}  // namespace vox::rerave::testing
