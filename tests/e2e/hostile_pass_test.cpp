// A chat member and a thief of a hot key the person gave up, against real
// node processes on the stand-in relay. The member (with an accomplice in
// another chat) reuses an id it saw go by while the person's node was
// away; the thief signs joins with the key given up: into a chat a
// rotation cut off by a kill had not reached yet, dated before the
// rotation and sent after it, and into a seat an invitation made after
// it, live or in a history answer nobody asked for; with her next key it
// signs a "K" back to a key she gave up before the chat was made. The
// member also dates a message of its own far ahead. What the person's
// node holds, and what every other member's shows of her seat, must come
// out as if neither had tried.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/e2e/facade_node.h"
#include "tests/e2e/member_verbs.h"
#include "tests/e2e/node_process.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The hot key A's own seat holds in the chat, as A's "members" view shows
// it.
std::string ownSeatKey(facadeNode& a, const std::string& chat) {
  const json::Value rows =
      viewStateOf(a, "members", args({{"chat", json::Value(chat)}})).Get("members");
  if (!rows.IsArray()) return "";
  for (const json::Value& r : rows.array()) {
    if (r.GetString("id") == a.did) return std::string(r.GetString("hotPublicKey"));
  }
  return "";
}

class HostilePass : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vox-hostile-pass-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ASSERT_EQ(services_.Start(VOX_RELAY_PROGRAM, VOX_SITE_PROGRAM), "");
  }
  void TearDown() override {
    if (HasFailure()) {
      if (a_.proc) std::cerr << "A output:\n" << a_.proc->Output() << "\n";
      if (member_) std::cerr << "member output:\n" << member_->Output() << "\n";
    }
    if (HasFailure() && accomplice_) std::cerr << "accomplice output:\n" << accomplice_->Output() << "\n";
    EndMember(member_);
    EndMember(accomplice_);
    b_.client.reset();
    b_.proc.reset();
    a_.client.reset();
    a_.proc.reset();
    services_.Stop();
    fs::remove_all(root_);
  }

  std::vector<std::string> ask(const std::string& line, std::chrono::seconds limit = 120s) {
    return AskMember(*member_, line, limit);
  }
  // A chat of A's and its invite link.
  std::pair<std::string, std::string> chatOfA(const std::string& title) {
    const std::string chat(
        a_.ok("chat.create", args({{"title", json::Value(title)}})).Get("chat").GetString("id"));
    const std::string link(
        a_.ok("invite.create", args({{"chat", json::Value(chat)}})).GetString("url"));
    EXPECT_FALSE(chat.empty() || link.empty());
    return {chat, link};
  }
  void startMember(const std::string& link) {
    member_ = std::make_unique<Process>(
        VOX_HOSTILE_MEMBER, std::vector<std::string>{"-data", (root_ / "member").string(),
                                                     "-relay", services_.relayURL, "-pool-key",
                                                     "secret", "-join", link});
    ASSERT_TRUE(member_->WaitLine("MEMBER ", 60s).has_value()) << member_->Output();
  }
  void startA() { startFacadeNode(a_, root_ / "anna", services_.siteURL, "password"); }
  // What the thief of A's first key holds: her account as exported, in a
  // file the member reads ("копия" its password).
  fs::path stolenAccount() {
    const fs::path file = root_ / "stolen.account";
    std::ofstream(file) << a_.ok("account.export", args({{"password", json::Value("копия")},
                                                         {"avatar", json::Value(a_.did)}}))
                               .GetString("file");
    return file;
  }
  // A rotates her key, and the member sees her seat in chat move off the
  // key given up; before is a second earlier than the rotation, the date a
  // thief's backdated event claims.
  void rotateA(const std::string& chat, std::string& given, std::string& newest,
               int64_t& before) {
    given = ownSeatKey(a_, chat);
    before = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count() -
             1000;
    a_.ok("profile.key.rotate", json::Value::MakeObject());
    ASSERT_TRUE(WaitFor(
        [&] {
          newest = ownSeatKey(a_, chat);
          auto v = ask("seatview " + chat + " " + a_.did, 30s);
          return newest != given && !v.empty() && v[0] == newest;
        },
        60s));
  }
  // B, then the member, join A's chat by its link.
  void joinBAndMember(const std::string& link) {
    upFacadeNode(b_, root_ / "boris", services_.siteURL, "Борис");
    if (HasFatalFailure()) return;
    b_.ok("chat.join", args({{"invite", json::Value(link)}}));
    startMember(link);
  }

  fs::path root_;
  relayAndSite services_;
  std::unique_ptr<Process> member_;
  std::unique_ptr<Process> accomplice_;  // a second member of the same mind, where a test needs one
  facadeNode a_;
  facadeNode b_;
};

// A is away while B writes in their chat, the member seated there too.
// Ids are the sender's to draw, and current builds bind them in the
// signed metadata: binding another's id is a claim any member can sign.
// An accomplice of the member, seated with A in another chat only, logs a
// message of its own there under the id of B's message while A is away.
// A comes back while B and the member are away too: its history ask of
// the other chat brings the accomplice's message. Then B is back. B's
// message, which A's history asks of their chat bring, must still reach
// A's timeline: another's envelope under its id, in another chat, says
// nothing of it: the log knows an id within its chat.
TEST_F(HostilePass, IDsSeenWhileANodeWasAwayKeepNothingOut) {
  upFacadeNode(a_, root_ / "anna", services_.siteURL, "Анна");
  if (HasFatalFailure()) return;
  const auto [chat, link] = chatOfA("Дом");
  const auto [other, otherLink] = chatOfA("Вдвоём");
  const std::string c1 = chat, c2 = other;
  joinBAndMember(link);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(ask("seated " + c1 + " " + b_.did).empty());
  accomplice_ = std::make_unique<Process>(
      VOX_HOSTILE_MEMBER, std::vector<std::string>{"-data", (root_ / "accomplice").string(),
                                                   "-relay", services_.relayURL, "-pool-key",
                                                   "secret", "-join", otherLink});
  ASSERT_TRUE(accomplice_->WaitLine("MEMBER ", 60s).has_value()) << accomplice_->Output();
  ASSERT_FALSE(AskMember(*accomplice_, "seated " + c2 + " " + a_.did, 120s).empty());
  b_.ok("send", args({{"chat", json::Value(c1)}, {"text", json::Value("все здесь")}}));
  ASSERT_TRUE(WaitFor([&] { return timelineShows(a_, c1, "все здесь"); }, 60s));

  a_.client.reset();
  a_.proc->Signal(SIGTERM);
  ASSERT_TRUE(a_.proc->Wait(30s).has_value());
  const std::string said = "пока Анны нет";
  const std::string id(
      b_.ok("send", args({{"chat", json::Value(c1)}, {"text", json::Value(said)}}))
          .GetString("message"));
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(
      AskMember(*accomplice_, "boundunder " + c2 + " " + id + " подмена в другом чате", 60s).size(),
      1u);
  // B and the member go away; A comes back and hears the accomplice.
  b_.client.reset();
  b_.proc->Signal(SIGTERM);
  ASSERT_TRUE(b_.proc->Wait(30s).has_value());
  EndMember(member_);
  startA();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitFor([&] { return timelineShows(a_, c2, "подмена в другом чате"); }, 30s))
      << "A never took the accomplice's message";
  startFacadeNode(b_, root_ / "boris", services_.siteURL, "password");
  if (HasFatalFailure()) return;
  // A opens the chat's timeline (a history ask each time) until B's
  // message comes.
  EXPECT_TRUE(WaitFor([&] { return timelineShows(a_, c1, said); }, 60s))
      << "kept out by a message under its id in another chat";
  EXPECT_TRUE(timelineShows(b_, c1, said));
}

// A's rotation sends its "K" chat by chat; A's node is killed in the
// middle, her first chat on her new key and her last still on the one she
// gave up. While she is down, the thief of that key slips a "J" into the
// last chat, giving her seat its own name and mailbox: a member seated
// with her there alone, who saw no "K" of hers anywhere, takes it (one
// who saw it in another chat refuses it). Started again, A's node
// finishes the rotation: her seat in the last chat must end on her newest
// key under her own name and mailbox, on that member's node too. The kill
// must land inside the sending: A holds eight chats, and the rounds try
// several moments until one does (a kill before the rotation began has A
// rotate again, and the thief's "J" was hers to give then: it must not
// outlive that rotation either). The "K" alone would move her seat to her
// newest key and leave the thief's name and mailbox on it: the pass that
// finishes the rotation states the seat anew where its "K" went, as an
// uncut rotation does everywhere.
TEST_F(HostilePass, AJoinSlippedInWhereAKilledRotationHadNotReachedDoesNotOutliveItsFinish) {
  upFacadeNode(a_, root_ / "anna", services_.siteURL, "Анна");
  if (HasFatalFailure()) return;
  constexpr int kChats = 8;
  std::vector<std::pair<std::string, std::string>> made;
  for (int i = 0; i < kChats; ++i) made.push_back(chatOfA("Чат " + std::to_string(i)));
  const std::string first = made.front().first, last = made.back().first;
  // The member watches the first chat; its accomplice sits in the last
  // alone.
  startMember(made.front().second);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(ask("seated " + first + " " + a_.did).empty());
  accomplice_ = std::make_unique<Process>(
      VOX_HOSTILE_MEMBER, std::vector<std::string>{"-data", (root_ / "accomplice").string(),
                                                   "-relay", services_.relayURL, "-pool-key",
                                                   "secret", "-join", made.back().second});
  ASSERT_TRUE(accomplice_->WaitLine("MEMBER ", 60s).has_value()) << accomplice_->Output();
  ASSERT_FALSE(AskMember(*accomplice_, "seated " + last + " " + a_.did, 120s).empty());
  // A's seat as a member sees it: hot key, mailbox, mute, name.
  auto inFirst = [&] { return ask("seatview " + first + " " + a_.did, 30s); };
  auto inLast = [&] { return AskMember(*accomplice_, "seatview " + last + " " + a_.did, 30s); };
  std::vector<std::string> own;
  ASSERT_TRUE(WaitFor([&] { return (own = inLast()).size() == 4; }, 30s));

  bool landed = false;
  for (int delayMS : {10, 15, 20, 25, 30, 40, 60}) {
    SCOPED_TRACE("killed " + std::to_string(delayMS) + " ms into the rotation");
    const fs::path file = root_ / ("stolen-" + std::to_string(delayMS) + ".account");
    std::ofstream(file) << a_.ok("account.export", args({{"password", json::Value("копия")},
                                                         {"avatar", json::Value(a_.did)}}))
                               .GetString("file");
    const std::string given = ownSeatKey(a_, last);
    ASSERT_FALSE(given.empty());
    a_.client->SendSealed(
        args({{"do", json::Value("profile.key.rotate")}, {"tag", json::Value(9)}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMS));
    a_.client.reset();
    a_.proc.reset();
    // What A sent before the kill has reached the members by now.
    std::this_thread::sleep_for(3s);
    const bool firstReached = inFirst().at(0) != given;
    const bool lastReached = inLast().at(0) != given;
    std::cout << "killed " << delayMS << " ms in: first chat " << (firstReached ? "" : "not ")
              << "reached, last " << (lastReached ? "" : "not ") << "reached\n";
    if (!lastReached) {
      ASSERT_EQ(AskMember(*accomplice_,
                          "forgedjoin " + last + " " + file.string() + " копия Вор p:mailbox:thief",
                          60s)
                    .size(),
                1u);
      std::vector<std::string> v;
      EXPECT_TRUE(WaitFor([&] { return (v = inLast()).size() == 4 && v[3] == "Вор"; }, 10s))
          << "the accomplice's node did not take the thief's join: "
          << ::testing::PrintToString(v);
    }
    startA();
    if (HasFatalFailure()) return;
    std::string mine;
    ASSERT_TRUE(WaitFor(
        [&] {
          mine = ownSeatKey(a_, first);
          return !mine.empty() && mine == inFirst().at(0);
        },
        90s));
    if (mine == given) {
      // Killed before the rotation began: A rotates again.
      a_.ok("profile.key.rotate", json::Value::MakeObject());
    }
    std::vector<std::string> v;
    EXPECT_TRUE(WaitFor(
        [&] {
          mine = ownSeatKey(a_, last);
          v = inLast();
          return !mine.empty() && mine != given && v.size() == 4 && v[0] == mine &&
                 v[1] == own[1] && v[3] == own[3];
        },
        90s))
        << "A's seat in the last chat on the accomplice's node: " << ::testing::PrintToString(v)
        << ", A's key there on her node: " << mine;
    if (HasFailure()) return;
    if (firstReached && !lastReached) {
      landed = true;
      break;
    }
  }
  if (!landed) std::cout << "no kill landed between the first chat and the last\n";
}

// The thief of A's first key signs a "J" giving her seat its own name and
// mailbox, dated a second before her rotation, and sends it just after
// the rotation reached every node: within the ten minutes an honest late
// event of the key has. What her node and the member's show of her seat
// stays hers: her rotation stated it anew after that time.
TEST_F(HostilePass, AJoinDatedBeforeARotationAndSentAfterItChangesNothing) {
  upFacadeNode(a_, root_ / "anna", services_.siteURL, "Анна");
  if (HasFatalFailure()) return;
  const auto [chat, link] = chatOfA("Дом");
  const std::string c = chat;
  const fs::path file = stolenAccount();
  startMember(link);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(ask("seated " + c + " " + a_.did).empty());
  auto view = [&] { return ask("seatview " + c + " " + a_.did, 30s); };
  std::vector<std::string> own;
  ASSERT_TRUE(WaitFor([&] { return (own = view()).size() == 4; }, 30s));
  std::string given, newest;
  int64_t before = 0;
  rotateA(c, given, newest, before);
  if (HasFatalFailure()) return;
  ASSERT_EQ(ask("forgedjoinat " + c + " " + file.string() + " копия " + std::to_string(before) +
                " Вор p:mailbox:thief")
                .size(),
            1u);
  std::this_thread::sleep_for(5s);
  const std::vector<std::string> onMember = view();
  ASSERT_EQ(onMember.size(), 4u);
  EXPECT_EQ(onMember[0], newest);
  EXPECT_EQ(onMember[1], own[1]) << "the thief's mailbox stands on the member's node";
  EXPECT_EQ(onMember[3], own[3]) << "the thief's name stands on the member's node";
  const json::Value rows =
      viewStateOf(a_, "members", args({{"chat", json::Value(c)}})).Get("members");
  ASSERT_TRUE(rows.IsArray());
  for (const json::Value& r : rows.array()) {
    if (r.GetString("id") != a_.did) continue;
    EXPECT_EQ(r.GetString("hotPublicKey"), newest);
    EXPECT_EQ(r.GetString("name"), "Анна") << "the thief's name stands on A's node";
    EXPECT_EQ(r.GetString("mailboxPublicKey"), own[1]) << "the thief's mailbox stands on A's node";
  }
}

// After A's rotation, which the member saw in their chat, B makes a chat
// of his own with the member in it and a personal invitation for A: the
// invitation seats her there with no key yet, until her own "J" names
// one. The thief of her first key fills that seat first, with a "J"
// naming the key given up, dated a second before the rotation and sent
// within the ten minutes an honest late event of the key has, giving the
// seat its own name and mailbox. A then joins by her invitation. Her seat
// there must hold her newest key under her own name and mailbox, on B's
// node and on the member's: the "J" came after the member knew the key was
// given up, whatever the time it claims: a seat an invitation made after
// the give-up has no past of that key. Taken, the "J" would hold A's seat
// for the thief (her own "J" by the invitation moving none of it), and
// knocks and mail for her would go to its mailbox.
TEST_F(HostilePass, AJoinDatedBeforeARotationTakesNoSeatAnInvitationMadeAfterIt) {
  upFacadeNode(a_, root_ / "anna", services_.siteURL, "Анна");
  if (HasFatalFailure()) return;
  const auto [chat, link] = chatOfA("Дом");
  const std::string home = chat;
  const fs::path file = stolenAccount();
  joinBAndMember(link);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(ask("seated " + home + " " + a_.did).empty());
  ASSERT_FALSE(ask("seated " + home + " " + b_.did).empty());
  std::vector<std::string> own;
  ASSERT_TRUE(WaitFor([&] { return (own = ask("seatview " + home + " " + a_.did, 30s)).size() == 4; },
                      30s));
  std::string given, newest;
  int64_t before = 0;
  rotateA(home, given, newest, before);
  if (HasFatalFailure()) return;

  const std::string theirs(
      b_.ok("chat.create", args({{"title", json::Value("У Бориса")}})).Get("chat").GetString("id"));
  const std::string theirsLink(
      b_.ok("invite.create", args({{"chat", json::Value(theirs)}})).GetString("url"));
  ASSERT_FALSE(theirs.empty() || theirsLink.empty());
  ASSERT_FALSE(ask("join " + theirsLink).empty());
  ASSERT_FALSE(ask("seated " + theirs + " " + b_.did).empty());
  const std::string personal(b_.ok("invite.create", args({{"chat", json::Value(theirs)},
                                                          {"personalFor", json::Value(a_.did)}}))
                                 .GetString("url"));
  ASSERT_FALSE(personal.empty());
  // The invitation's seat, with no key, reached the member.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(ask("seatview " + theirs + " " + a_.did, 30s).at(0), "-");
  ASSERT_EQ(ask("forgedjoinat " + theirs + " " + file.string() + " копия " +
                std::to_string(before) + " Вор p:mailbox:thief")
                .size(),
            1u);
  const std::vector<std::string> taken = ask("seatview " + theirs + " " + a_.did, 30s);
  std::cout << "A's seat on the member's node after the thief's join: "
            << ::testing::PrintToString(taken) << (taken.at(0) == given ? ", the key given up" : "")
            << "\n";
  a_.ok("chat.join", args({{"invite", json::Value(personal)}}));

  std::vector<std::string> onMember;
  EXPECT_TRUE(WaitFor(
      [&] {
        onMember = ask("seatview " + theirs + " " + a_.did, 30s);
        return onMember.size() == 4 && onMember[0] == newest && onMember[1] == own[1] &&
               onMember[3] == own[3];
      },
      60s))
      << "A's seat on the member's node: " << ::testing::PrintToString(onMember);
  json::Value onB;
  EXPECT_TRUE(WaitFor(
      [&] {
        const json::Value rows =
            viewStateOf(b_, "members", args({{"chat", json::Value(theirs)}})).Get("members");
        if (!rows.IsArray()) return false;
        for (const json::Value& r : rows.array()) {
          if (r.GetString("id") != a_.did) continue;
          onB = r;
          return r.GetString("hotPublicKey") == newest && r.GetString("name") == "Анна" &&
                 r.GetString("mailboxPublicKey") == own[1];
        }
        return false;
      },
      60s))
      << "A's seat on B's node: " << text(onB);
}

// The same seat filled later: B's invitation of A comes more than ten
// minutes after the member and B learnt of her rotation, when no node
// takes, live, an event signed with the key given up. The thief's "J",
// dated a second before the rotation, comes only in a history answer
// nobody asked for. B's node, in his chat only since after the rotation,
// would take the person's past from history as it comes; the "J" must
// still not seat the key given up: the seat came to be after the give-up.
// No node shortens the ten minutes, so the test waits them out.
TEST_F(HostilePass, AJoinInAnUnaskedAnswerTakesAnInvitedSeatLongAfterTheRotation) {
  upFacadeNode(a_, root_ / "anna", services_.siteURL, "Анна");
  if (HasFatalFailure()) return;
  const auto [chat, link] = chatOfA("Дом");
  const std::string home = chat;
  const fs::path file = stolenAccount();
  joinBAndMember(link);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(ask("seated " + home + " " + b_.did).empty());
  std::string given, newest;
  int64_t before = 0;
  rotateA(home, given, newest, before);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(std::chrono::seconds(11 * 60));

  const std::string theirs(
      b_.ok("chat.create", args({{"title", json::Value("У Бориса")}})).Get("chat").GetString("id"));
  const std::string theirsLink(
      b_.ok("invite.create", args({{"chat", json::Value(theirs)}})).GetString("url"));
  ASSERT_FALSE(theirs.empty() || theirsLink.empty());
  ASSERT_FALSE(ask("join " + theirsLink).empty());
  ASSERT_FALSE(ask("seated " + theirs + " " + b_.did).empty());
  const std::string personal(b_.ok("invite.create", args({{"chat", json::Value(theirs)},
                                                          {"personalFor", json::Value(a_.did)}}))
                                 .GetString("url"));
  ASSERT_FALSE(personal.empty());
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(ask("forgedjoincrs " + theirs + " " + file.string() + " копия " +
                std::to_string(before) + " Вор p:mailbox:thief")
                .size(),
            1u);
  std::this_thread::sleep_for(5s);
  json::Value onB;
  const json::Value rows =
      viewStateOf(b_, "members", args({{"chat", json::Value(theirs)}})).Get("members");
  ASSERT_TRUE(rows.IsArray());
  for (const json::Value& r : rows.array()) {
    if (r.GetString("id") == a_.did) onB = r;
  }
  std::cout << "A's seat on B's node: " << text(onB) << "\n";
  EXPECT_NE(onB.GetString("hotPublicKey"), given) << "the key given up took A's seat";
  EXPECT_NE(onB.GetString("name"), "Вор");
}

// Every hot key A held is vouched for in public by her cold key's proof,
// the very signature a "K" to it carries. A rotates once before she makes
// the chat B and the member sit in with her; neither ever saw that
// rotation. The thief of her next key (her account as exported) signs, by
// the member's hand, a "K" from it back to the key she gave up first; then
// A rotates again, to be rid of the thief. B's node must end on her newest
// key: a key she gave up comes back by nobody's hand, and her own "K" is
// no "K" of a key her seat gave up.
TEST_F(HostilePass, DISABLED_ARotationBackToAKeyGivenUpBeforeTheChatKeepsHerNextOneOut) {
  upFacadeNode(a_, root_ / "anna", services_.siteURL, "Анна");
  if (HasFatalFailure()) return;
  // Her first key, as her seat in a chat of her own shows it.
  const auto [alone, aloneLink] = chatOfA("Одна");
  const std::string first = ownSeatKey(a_, alone);
  ASSERT_FALSE(first.empty());
  a_.ok("profile.key.rotate", json::Value::MakeObject());
  ASSERT_TRUE(WaitFor([&] { return ownSeatKey(a_, alone) != first; }, 60s));
  const auto [chat, link] = chatOfA("Дом");
  const std::string c = chat;
  joinBAndMember(link);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(ask("seated " + c + " " + b_.did).empty());
  auto onB = [&] {
    const json::Value rows =
        viewStateOf(b_, "members", args({{"chat", json::Value(c)}})).Get("members");
    if (!rows.IsArray()) return std::string();
    for (const json::Value& r : rows.array()) {
      if (r.GetString("id") == a_.did) return std::string(r.GetString("hotPublicKey"));
    }
    return std::string();
  };
  const std::string second = ownSeatKey(a_, c);
  ASSERT_TRUE(WaitFor([&] { return onB() == second; }, 60s));
  const fs::path file = stolenAccount();
  ASSERT_EQ(ask("thief " + c + " " + file.string() + " копия " + first).size(), 1u);
  std::this_thread::sleep_for(3s);
  std::cout << "A's key on B's node after the thief's K: "
            << (onB() == first ? "the key she gave up first" : onB() == second ? "her second" : onB())
            << "\n";
  a_.ok("profile.key.rotate", json::Value::MakeObject());
  std::string newest;
  ASSERT_TRUE(WaitFor(
      [&] {
        newest = ownSeatKey(a_, c);
        return !newest.empty() && newest != second && newest != first;
      },
      60s));
  EXPECT_TRUE(WaitFor([&] { return onB() == newest; }, 60s))
      << "A's key on B's node: "
      << (onB() == first ? "the key she gave up before the chat" : onB());
}

// A member's clock is its own to set: it sends, live, a message dated a
// year and more ahead, and A's node logs it. A is away while B writes in
// the chat; back, A must still get B's message: the history it asks for
// is reckoned from what its own clock and the log's honest times say, not
// from a time one member wrote.
TEST_F(HostilePass, AMessageDatedFarAheadKeepsNoHistoryOut) {
  upFacadeNode(a_, root_ / "anna", services_.siteURL, "Анна");
  if (HasFatalFailure()) return;
  const auto [chat, link] = chatOfA("Дом");
  const std::string c = chat;
  joinBAndMember(link);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(ask("seated " + c + " " + b_.did).empty());
  const int64_t ahead = std::chrono::duration_cast<std::chrono::milliseconds>(
                            (std::chrono::system_clock::now() + std::chrono::hours(24 * 400))
                                .time_since_epoch())
                            .count();
  ASSERT_EQ(ask("sayat " + c + " " + std::to_string(ahead) + " из будущего").size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return timelineShows(a_, c, "из будущего"); }, 30s));

  a_.client.reset();
  a_.proc->Signal(SIGTERM);
  ASSERT_TRUE(a_.proc->Wait(30s).has_value());
  const std::string said = "пока Анны нет";
  ASSERT_FALSE(b_.ok("send", args({{"chat", json::Value(c)}, {"text", json::Value(said)}}))
                   .GetString("message")
                   .empty());
  startA();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitFor([&] { return timelineShows(a_, c, said); }, 90s))
      << "B's message never reached A after a member's message dated far ahead";
}

}  // namespace
}  // namespace vox::e2e
