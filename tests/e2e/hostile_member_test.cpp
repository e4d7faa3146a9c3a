// A real node against a member who lies about files, or serves them over a
// slow link: node A makes a chat
// on the stand-in relay, the hostile member program joins it by its link
// and announces files whose claims do not add up and one of 12,000
// made-up chunks; while A fetches that one, the member refuses it from 64
// made-up devices, sends chunk data that matches nothing and floods
// requests. A takes none of the false announcements, stays within its
// memory and thread bounds, publishes a bounded number of bytes, and a true
// file the member sends afterwards arrives whole and checked. A member on a
// slow uplink neither has a file of the person's replaced by the one A's
// linked folder fetches from it, nor holds up A's own folder uploads past
// the bound of a pass's fetches.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/e2e/facade_node.h"
#include "tests/e2e/member_verbs.h"
#include "tests/e2e/node_process.h"
#include "tests/e2e/relay_log.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rerave::testing::TestClient;

// Bounds for the node the member lies to: threads at any time, its peak
// resident memory over its whole life (the file lane alone may hold 64 MiB
// of frames waiting), and what it publishes while the member's refusals
// and garbage come in (its requests name a bounded window; answers to
// requests may add at most as many bytes as the requests carried).
constexpr int64_t kMaxThreads = 64;
constexpr int64_t kMaxPeakRSSKiB = int64_t{320} << 10;
constexpr int64_t kMaxPublishedBytes = int64_t{8} << 20;
// The large answer (two frames) to the member's asks and to its announces,
// each paced on its own: served at once, again at once, and once more
// after the first cooldown step within the test's minute.
constexpr int64_t kMaxLargeHistoryFrames = 2 * 2 * 3;

// The member's uplink in the folder tests, in bytes a second: a file of
// 2 MB takes about 13 s to come (its chunks travel as base64), one of
// 20 MB over two minutes.
constexpr int64_t kSlowUplink = 200'000;
// How long a new file of A's linked folder may take to be announced while
// A's pass fetches from the slow member: the pass's fetches wait 60 s at
// most (kFolderPassFetchBudget), with room for hashing and announcing on a
// busy machine.
constexpr auto kLocalUploadBound = 75s;

// The bytes the member's "honest" verb sends.
std::string honestBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes of the frames the relay took from these connections.
int64_t bytesFrom(const fs::path& log, const std::set<int64_t>& conns) {
  std::ifstream in(log);
  std::string line;
  int64_t n = 0;
  while (std::getline(in, line)) {
    auto e = json::Parse(line);
    if (!e.ok() || e->GetString("dir") != "in") continue;
    if (conns.count(e->Get("conn").AsInt64().value_or(-1)) == 0) continue;
    n += e->Get("bytes").AsInt64().value_or(0);
  }
  return n;
}

// The history frames past a megabyte the node's output tells of sending
// ("узел: крупный кадр переговоров … bytes=N"): how many, and their bytes.
struct largeHistory {
  int64_t frames = 0;
  int64_t bytes = 0;
};
largeHistory largeHistoryFrames(const std::string& output) {
  largeHistory out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.find("узел: крупный кадр переговоров") == std::string::npos) continue;
    const size_t at = line.find(" bytes=");
    if (at == std::string::npos) continue;
    ++out.frames;
    out.bytes += std::strtoll(line.c_str() + at + 7, nullptr, 10);
  }
  return out;
}

std::set<int64_t> connsOf(const fs::path& log) {
  std::set<int64_t> out;
  for (const auto& [conn, seen] : ReadRelayLog(log)) out.insert(conn);
  return out;
}

class HostileMember : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vox-hostile-member-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    const std::string failed = services_.Start(VOX_RELAY_PROGRAM, VOX_SITE_PROGRAM,
                                               {"-log", (root_ / "relay.log").string()});
    ASSERT_EQ(failed, "");
  }
  void TearDown() override {
    if (HasFailure()) {
      if (a_.proc) std::cerr << "node output:\n" << a_.proc->Output() << "\n";
      if (member_) std::cerr << "member output:\n" << member_->Output() << "\n";
      if (b_.proc) std::cerr << "B output:\n" << b_.proc->Output() << "\n";
    }
    EndMember(member_);
    b_.client.reset();
    b_.proc.reset();
    a_.client.reset();
    a_.proc.reset();
    services_.Stop();
    fs::remove_all(root_);
  }

  // A's node killed, as a crash would, and started again on its data.
  void killAndStartA() {
    a_.client.reset();
    a_.proc.reset();
    startFacadeNode(a_, root_ / "anna", services_.siteURL, "password");
  }

  // Rounds of a thief's "J" slipped in before A's rotation, A's node
  // killed per round as delays say; defined with the test using it.
  void slippedInRounds(const std::vector<int>& delays);

  std::vector<std::string> ask(const std::string& line, std::chrono::seconds limit = 120s) {
    return AskMember(*member_, line, limit);
  }

  // A's chat with the member seated in it, the member's uplink shaped to
  // uplink bytes a second; its id, "" on failure.
  std::string chatWithMember(int64_t uplink) {
    upFacadeNode(a_, root_ / "anna", services_.siteURL, "Анна");
    if (HasFatalFailure()) return "";
    const std::string chat(
        a_.ok("chat.create", args({{"title", json::Value("Папка")}})).Get("chat").GetString("id"));
    const std::string link(
        a_.ok("invite.create", args({{"chat", json::Value(chat)}})).GetString("url"));
    EXPECT_FALSE(chat.empty() || link.empty());
    member_ = std::make_unique<Process>(
        VOX_HOSTILE_MEMBER,
        std::vector<std::string>{"-data", (root_ / "member").string(), "-relay",
                                 services_.relayURL, "-pool-key", "secret", "-join", link,
                                 "-uplink", std::to_string(uplink)});
    EXPECT_TRUE(member_->WaitLine("MEMBER ", 60s).has_value()) << member_->Output();
    return chat;
  }
  // Links dir on A to the chat.
  std::string linkFolder(const std::string& chat, const fs::path& dir,
                         const std::string& direction) {
    return e2e::linkFolder(a_, chat, dir, direction);
  }
  void runFolder(const std::string& link) {
    a_.ok("folder.run", args({{"link", json::Value(link)}}));
  }
  // A true file of the member's, known to A and being fetched by A's
  // folder pass; its id.
  std::string fetching(const std::string& chat, const std::string& name, size_t bytes,
                       const std::string& link) {
    auto sent = ask("honest " + name + " " + std::to_string(bytes));
    EXPECT_EQ(sent.size(), 2u);
    if (sent.size() != 2) return "";
    const std::string id = sent[0];
    EXPECT_TRUE(WaitFor([&] { return filesOfA(chat).count(id) > 0; }, 60s)) << "A never knew "
                                                                              << name;
    runFolder(link);
    auto downloading = [&] {
      for (const json::Value& r : chatFiles(a_, chat)) {
        if (r.GetString("id") == id) return r.Find("downloading") != nullptr;
      }
      return false;
    };
    EXPECT_TRUE(WaitFor(downloading, 60s)) << name << " is " << filesOfA(chat)[id];
    return id;
  }

  // The files A lists in the chat, id → state.
  std::map<std::string, std::string> filesOfA(const std::string& chat) {
    std::map<std::string, std::string> out;
    for (const json::Value& r : chatFiles(a_, chat)) {
      out[std::string(r.GetString("id"))] = std::string(r.GetString("state"));
    }
    return out;
  }

  fs::path root_;
  relayAndSite services_;
  std::unique_ptr<Process> member_;
  facadeNode a_;
  facadeNode b_;  // another person, where a test needs one
};

TEST_F(HostileMember, LiesAboutFilesCostTheNodeBoundedWorkAndATrueFileStillArrives) {
  upFacadeNode(a_, root_ / "anna", services_.siteURL, "Анна");
  if (HasFatalFailure()) return;
  const std::string chat(
      a_.ok("chat.create", args({{"title", json::Value("Склад")}})).Get("chat").GetString("id"));
  ASSERT_FALSE(chat.empty());
  const std::string link(
      a_.ok("invite.create", args({{"chat", json::Value(chat)}})).GetString("url"));
  ASSERT_FALSE(link.empty());
  // Every connection so far is A's: the member dials only after this.
  const fs::path log = root_ / "relay.log";
  ASSERT_TRUE(WaitFor([&] { return !connsOf(log).empty(); }, 30s));
  const std::set<int64_t> aConns = connsOf(log);

  member_ = std::make_unique<Process>(
      VOX_HOSTILE_MEMBER, std::vector<std::string>{"-data", (root_ / "member").string(), "-relay",
                                                   services_.relayURL, "-pool-key", "secret", "-join",
                                                   link});
  auto joined = member_->WaitLine("MEMBER ", 60s);
  ASSERT_TRUE(joined.has_value()) << member_->Output();
  const pid_t pid = a_.proc->pid();
  int64_t peakThreads = ProcStatusField(pid, "Threads");
  auto sample = [&] { peakThreads = std::max(peakThreads, ProcStatusField(pid, "Threads")); };

  // A first takes the member's join; an announcement before it would wait.
  // The lies come until A holds the one that adds up: none of the others
  // is ever stored.
  std::vector<std::string> lies;
  std::set<std::string> false_;
  std::map<std::string, std::string> files;
  for (int round = 0; round < 6; ++round) {
    lies = ask("lies");
    ASSERT_FALSE(lies.empty());
    false_.insert(lies.begin() + 1, lies.end());
    if (WaitFor([&] { return (files = filesOfA(chat)).count(lies[0]) > 0; }, 10s)) break;
  }
  const std::string big = lies.at(0);
  ASSERT_EQ(files.count(big), 1u) << "the announcement that adds up is taken";
  for (const auto& [id, state] : files) EXPECT_EQ(false_.count(id), 0u) << id;

  // A fetches the made-up file while the member refuses it from 64
  // devices, answers with garbage and floods requests.
  const int64_t aBefore = bytesFrom(log, aConns);
  const largeHistory historyBefore = largeHistoryFrames(a_.proc->Output());
  std::string fetched;
  std::thread fetch([&] {
    auto c = TestClient::Dial(a_.port);
    if (!c.ok()) return;
    auto opened = (*c)->Open(TestClient::proof("password", &a_.key, kFacadePassword));
    if (!opened.ok()) return;
    auto r = (*c)->Do("file.download", args({{"chat", json::Value(chat)},
                                             {"file", json::Value(big)}}));
    fetched = r.ok() ? text(*r) : r.error().text();
  });
  ASSERT_FALSE(ask("garbage " + big + " 40").empty());
  sample();
  ASSERT_FALSE(ask("refuse " + big + " 64", 600s).empty());
  sample();
  const int64_t memberBefore = std::stoll(ask("sent").at(0));
  ASSERT_FALSE(ask("requests " + big + " 100").empty());
  ASSERT_FALSE(ask("requests f_00000000deadbeef 100").empty());
  const int64_t requested = std::stoll(ask("sent").at(0)) - memberBefore;
  sample();
  fetch.join();
  // The fetch ends stalled or failed, never complete.
  ASSERT_FALSE(fetched.empty());
  if (fetched.find("\"ok\"") != std::string::npos) {
    EXPECT_NE(fetched.find("stalled"), std::string::npos) << fetched;
  }

  // A true file after all that arrives whole, its hash checked.
  auto honest = ask("honest true.bin 3000000");
  ASSERT_EQ(honest.size(), 2u);
  const std::string trueID = honest[0];
  ASSERT_TRUE(WaitFor([&] { return filesOfA(chat).count(trueID) > 0; }, 30s));
  json::Value got = a_.ok("file.download", args({{"chat", json::Value(chat)},
                                                 {"file", json::Value(trueID)}}));
  EXPECT_EQ(got.Find("stalled"), nullptr) << text(got);
  EXPECT_EQ(filesOfA(chat)[trueID], "complete");
  sample();

  const int64_t published = bytesFrom(log, aConns) - aBefore;
  const int64_t peakRSS = ProcStatusField(pid, "VmHWM");
  // The announcement that adds up is the chat's history now, megabytes of
  // it, and the member, which keeps none of what it sent, lacks it: A
  // serves it to the member's asks and announces as it serves any
  // history, paced by the cooldowns of each.
  // Those answers are no work the lies bought, and how many of them fall
  // inside the count depends on how fast each side runs.
  largeHistory history = largeHistoryFrames(a_.proc->Output());
  history.frames -= historyBefore.frames;
  history.bytes -= historyBefore.bytes;
  std::cout << "node under the member's lies: peak threads " << peakThreads
            << ", peak resident " << peakRSS / 1024 << " MiB, published " << published
            << " bytes against " << requested << " bytes of requests, of them "
            << history.bytes << " bytes in " << history.frames << " history frames\n";
  EXPECT_LE(peakThreads, kMaxThreads);
  EXPECT_GT(peakRSS, 0);
  EXPECT_LE(peakRSS, kMaxPeakRSSKiB);
  EXPECT_LE(published - history.bytes, kMaxPublishedBytes + requested);
  EXPECT_LE(history.frames, kMaxLargeHistoryFrames);
}

// A member's announcements that copy the claims of a file A holds, or name
// a false hash for chunks that are true seals under the key: A never calls
// either "complete", its download fails, and the check finds it broken,
// while the file whose claims were copied stays complete.
TEST_F(HostileMember, ACopiedAnnouncementAndAFalseHashAreNeverComplete) {
  const std::string chat = chatWithMember(0);
  if (HasFatalFailure() || chat.empty()) return;
  auto honest = ask("honest held.bin 600000");
  ASSERT_EQ(honest.size(), 2u);
  const std::string held = honest[0];
  ASSERT_TRUE(WaitFor([&] { return filesOfA(chat).count(held) > 0; }, 60s));
  json::Value got = a_.ok("file.download", args({{"chat", json::Value(chat)},
                                                 {"file", json::Value(held)}}));
  ASSERT_EQ(got.Find("stalled"), nullptr) << text(got);
  ASSERT_EQ(filesOfA(chat)[held], "complete");

  auto copied = ask("copied " + held + " invoice.pdf");
  ASSERT_EQ(copied.size(), 1u);
  auto falsehash = ask("falsehash fresh.bin 400000");
  ASSERT_EQ(falsehash.size(), 1u);
  std::map<std::string, std::set<std::string>> seen;
  for (const std::string& id : {copied[0], falsehash[0]}) {
    ASSERT_TRUE(WaitFor([&] { return filesOfA(chat).count(id) > 0; }, 60s)) << id;
    seen[id].insert(filesOfA(chat)[id]);
    auto c = TestClient::Dial(a_.port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Open(TestClient::proof("password", &a_.key, kFacadePassword)).ok());
    auto r = (*c)->Do("file.download", args({{"chat", json::Value(chat)},
                                             {"file", json::Value(id)}}));
    const std::string answer = r.ok() ? text(*r) : r.error().text();
    EXPECT_EQ(answer.find("\"ok\""), std::string::npos) << id << ": " << answer;
    ASSERT_TRUE(WaitFor([&] {
      const std::string state = filesOfA(chat)[id];
      seen[id].insert(state);
      return state == "broken";
    }, 60s)) << id << " is " << filesOfA(chat)[id];
  }
  for (const auto& [id, states] : seen) {
    std::string list;
    for (const std::string& st : states) list += " " + st;
    std::cout << "a lying announcement " << id << " was seen as:" << list << "\n";
    EXPECT_EQ(states.count("complete"), 0u) << id;
  }
  EXPECT_EQ(filesOfA(chat)[held], "complete");
}

// A's linked folder fetches the member's report.bin over the member's slow
// uplink; meanwhile the person saves a report.bin of their own there. It
// stays as the person saved it, and the member's lands beside it.
TEST_F(HostileMember, AFolderFetchReplacesNothingThePersonSavedMeanwhile) {
  const std::string chat = chatWithMember(kSlowUplink);
  if (HasFatalFailure() || chat.empty()) return;
  const fs::path fa = root_ / "folder-a";
  const std::string link = linkFolder(chat, fa, "toFolder");
  const std::string id = fetching(chat, "report.bin", 2'000'000, link);
  if (HasFatalFailure() || HasFailure()) return;
  const std::string own = "the person's own report, saved while the member's came";
  std::ofstream(fa / "report.bin", std::ios::binary) << own;

  const fs::path beside = fa / "report (2).bin";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(beside); }, 120s))
      << "nothing landed beside report.bin; it holds "
      << (readFile(fa / "report.bin") == own ? "the person's file" : "something else");
  EXPECT_EQ(readFile(fa / "report.bin"), own);
  EXPECT_TRUE(readFile(beside) == honestBytes(2'000'000));
  for (const auto& e : fs::directory_iterator(fa)) {
    EXPECT_NE(e.path().filename().string().rfind(".vox-", 0), 0u) << e.path();
  }
}

// While A's folder pass fetches a large file from the member over its slow
// uplink, a file put into A's linked folder goes out within the bound of a
// pass's fetches: the chunks that keep coming do not hold the pass.
TEST_F(HostileMember, ASlowMemberHoldsUpNoFolderUploadPastTheBound) {
  const std::string chat = chatWithMember(kSlowUplink);
  if (HasFatalFailure() || chat.empty()) return;
  const fs::path fa = root_ / "folder-a";
  const std::string link = linkFolder(chat, fa, "both");
  const std::string id = fetching(chat, "large.bin", 20'000'000, link);
  if (HasFatalFailure() || HasFailure()) return;

  std::ofstream(fa / "fresh.txt", std::ios::binary) << "A's fresh note";
  const auto asked = std::chrono::steady_clock::now();
  runFolder(link);
  auto announced = [&] {
    for (const json::Value& r : chatFiles(a_, chat)) {
      if (r.GetString("name") == "fresh.txt" && !r.GetString("hash").empty()) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(announced, kLocalUploadBound))
      << "fresh.txt not announced within " << kLocalUploadBound.count() << " s; large.bin is "
      << filesOfA(chat)[id];
  std::cout << "fresh.txt announced after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - asked)
                   .count()
            << " ms, large.bin " << filesOfA(chat)[id] << "\n";
}


// The hot key A's own seat holds in the chat, as A's "members" view shows
// it.
std::string ownSeatKey(facadeNode& a, const std::string& chat) {
  const json::Value rows = viewStateOf(a, "members", args({{"chat", json::Value(chat)}})).Get("members");
  if (!rows.IsArray()) return "";
  for (const json::Value& r : rows.array()) {
    if (r.GetString("id") == a.did) return std::string(r.GetString("hotPublicKey"));
  }
  return "";
}

// The events a node's log says it refused for good for a key given up.
// Only the refusal counts: a warning that names a given-up key while the
// event is kept is no refusal.
size_t givenUpRefusals(const std::string& out) {
  size_t n = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + start, end - start);
    if (line.find("событие отвергнуто окончательно") != std::string_view::npos &&
        line.find("от которого") != std::string_view::npos) {
      ++n;
    }
    start = end + 1;
  }
  return n;
}

// Lines of the node's output holding what.
size_t linesWith(const std::string& out, std::string_view what) {
  size_t n = 0;
  for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
  return n;
}

// Opens the chat's timeline on n, as a person looking at it does: the node
// asks the chat's history.
void openTimeline(facadeNode& n, const std::string& chat) {
  (void)viewState(n,
                  args({{"watch", json::Value("timeline")},
                        {"chat", json::Value(chat)},
                        {"limit", json::Value(100)}}),
                  5s);
}

// A's chat with the member seated in it, and the account file of A's
// first key the member holds as a thief; the chat's id, "" on failure.
std::string chatWithThief(facadeNode& a, std::unique_ptr<Process>& member,
                          const fs::path& root, const std::string& siteURL,
                          const std::string& relayURL) {
  upFacadeNode(a, root / "anna", siteURL, "Анна");
  if (::testing::Test::HasFatalFailure()) return "";
  const std::string chat(
      a.ok("chat.create", args({{"title", json::Value("Дом")}})).Get("chat").GetString("id"));
  const std::string link(a.ok("invite.create", args({{"chat", json::Value(chat)}})).GetString("url"));
  const std::string copy(a.ok("account.export", args({{"password", json::Value("копия")},
                                                      {"avatar", json::Value(a.did)}}))
                             .GetString("file"));
  if (chat.empty() || link.empty() || copy.empty()) return "";
  std::ofstream(root / "stolen.account") << copy;
  member = std::make_unique<Process>(
      VOX_HOSTILE_MEMBER, std::vector<std::string>{"-data", (root / "member").string(), "-relay",
                                                   relayURL, "-pool-key", "secret", "-join", link});
  if (!member->WaitLine("MEMBER ", 60s).has_value()) return "";
  if (AskMember(*member, "seated " + chat + " " + a.did, 120s).empty()) return "";
  return chat;
}

// A refusal says how its responder will answer the request it names. The
// member's refusals name no request of anybody's, "cool" for twenty
// minutes: A, which hears them only at debug level (the sync tests show
// they reach its reconciler and are not heard), still asks the chat's
// history when its timeline is opened again.
TEST_F(HostileMember, ARefusalNobodyAskedForPausesNoHistoryAsking) {
  const std::string chat = chatWithThief(a_, member_, root_, services_.siteURL,
                                         services_.relayURL);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(chat.empty()) << (member_ ? member_->Output() : "");

  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(ask("refusal " + chat + " cool 1200000").empty());
    openTimeline(a_, chat);
    std::this_thread::sleep_for(1s);
  }

  // A's history requests of the chat (the log names it by its first 24
  // bytes), not the collections' ones nor those of A's storage chat,
  // before and after the timeline is opened again.
  const std::string asked = "реконсиляция: запрос chat=" + chat.substr(0, 24);
  const size_t before = linesWith(a_.proc->Output(), asked);
  bool askedAgain = false;
  for (int i = 0; i < 10 && !askedAgain; ++i) {
    openTimeline(a_, chat);
    askedAgain = WaitFor([&] { return linesWith(a_.proc->Output(), asked) > before; }, 3s);
  }
  EXPECT_TRUE(askedAgain) << "A asked nothing after the refusal";
  EXPECT_EQ(a_.proc->Output().find("реконсиляция: названная пауза, не спрашиваем"),
            std::string::npos);
}

// A's history request reaches every member, so the member that refuses it
// first ("cool" for twenty minutes, under the request's own id) speaks
// for itself: A asks again when her timeline is opened within the
// request's answer window. Once the window has closed with nobody having
// served the request, the pause holds, as it did when every member
// refused.
TEST_F(HostileMember, OneMembersRefusalHoldsUpNoAskingWithinTheRequestsWindow) {
  const std::string chat = chatWithThief(a_, member_, root_, services_.siteURL,
                                         services_.relayURL);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(chat.empty()) << (member_ ? member_->Output() : "");

  const std::string asked = "реконсиляция: запрос chat=" + chat.substr(0, 24);
  const std::string refused = "why=cool ждать_мс=1200000";
  const std::string paused = "реконсиляция: названная пауза, не спрашиваем";
  ASSERT_FALSE(ask("refusenext " + chat + " " + a_.did + " cool 1200000").empty());
  bool heard = false;
  for (int i = 0; i < 20 && !heard; ++i) {
    openTimeline(a_, chat);
    heard = WaitFor([&] { return a_.proc->Output().find(refused) != std::string::npos; }, 3s);
  }
  ASSERT_TRUE(heard) << "the member's refusal of A's request never reached A";
  const auto refusedAt = std::chrono::steady_clock::now();

  // Within the window (30 s from the request) A still asks.
  const size_t before = linesWith(a_.proc->Output(), asked);
  bool askedAgain = false;
  while (!askedAgain && std::chrono::steady_clock::now() - refusedAt < 20s) {
    openTimeline(a_, chat);
    askedAgain = WaitFor([&] { return linesWith(a_.proc->Output(), asked) > before; }, 2s);
  }
  EXPECT_TRUE(askedAgain) << "one member's refusal held A's asking up";
  EXPECT_EQ(a_.proc->Output().find(paused), std::string::npos);

  // Nobody served that request: once its window is over, the pause holds.
  std::this_thread::sleep_until(refusedAt + 31s);
  bool pauseHolds = false;
  for (int i = 0; i < 10 && !pauseHolds; ++i) {
    openTimeline(a_, chat);
    pauseHolds = WaitFor([&] { return a_.proc->Output().find(paused) != std::string::npos; }, 3s);
  }
  EXPECT_TRUE(pauseHolds) << "the refusal nobody contradicted paused nothing";
}

// A member cannot undo what A decided for herself. Its unasked history
// answer, carrying knocks of 20 made-up strangers to A's mailbox in its
// collection records, leaves A's knock list as it was; and holding the hot
// key A gave up (taken from an account file of hers, with the public proof
// of it) it can neither lead A's seat back to it, on A's node or its own,
// nor make A sign with it, after one rotation or two.
TEST_F(HostileMember, AnUnaskedAnswerAndAStolenKeyUndoNothing) {
  const std::string chat = chatWithThief(a_, member_, root_, services_.siteURL,
                                         services_.relayURL);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(chat.empty()) << (member_ ? member_->Output() : "");
  // What a thief of A's first key takes with it.
  const fs::path file = root_ / "stolen.account";

  // The member's answers nobody asked for, until one reached A's
  // reconciler (it says so in its log), a knock of them shows, or a minute
  // passed.
  const std::string refusedAnswer = "записи коллекций без нашего запроса не взяты";
  auto knocksOfA = [&] { return viewStateOf(a_, "knocks").Get("knocks"); };
  const auto until = std::chrono::steady_clock::now() + 60s;
  json::Value knocks;
  do {
    ASSERT_FALSE(ask("crs " + chat + " " + a_.did + " 20").empty());
    // A's watch of the chat's timeline opens it, and with it a history ask
    // whose window lets an untagged answer in.
    openTimeline(a_, chat);
    WaitFor([&] { return a_.proc->Output().find(refusedAnswer) != std::string::npos; }, 3s);
    knocks = knocksOfA();
  } while (a_.proc->Output().find(refusedAnswer) == std::string::npos &&
           !(knocks.IsArray() && knocks.size() > 0) && std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(knocks.IsArray()) << text(knocks);
  EXPECT_EQ(knocks.size(), 0u) << text(knocks);
  EXPECT_NE(a_.proc->Output().find(refusedAnswer), std::string::npos)
      << "no unasked answer reached A's reconciler";

  const std::string first = ownSeatKey(a_, chat);
  ASSERT_FALSE(first.empty());
  // Whether the thief, holding the first key and the epochs the stolen
  // copy carries, opens an envelope of the chat.
  auto thiefReads = [&](const std::string& id) {
    auto r = AskMember(*member_, "stolenreads " + chat + " " + file.string() + " копия " + id, 60s);
    return r.empty() ? std::string("?") : r[0];
  };
  auto epochOnMember = [&] {
    auto r = AskMember(*member_, "epoch " + chat, 30s);
    return r.empty() ? int64_t{-1} : std::stoll(r[0]);
  };
  {
    const std::string before(a_.ok("send", args({{"chat", json::Value(chat)},
                                                  {"text", json::Value("до кражи")}}))
                                 .GetString("message"));
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(thiefReads(before), "yes");
  }
  std::vector<std::string> givenUp;
  for (int rotation = 1; rotation <= 2; ++rotation) {
    SCOPED_TRACE("rotation " + std::to_string(rotation));
    const std::string before = ownSeatKey(a_, chat);
    const int64_t epochBefore = epochOnMember();
    ASSERT_GT(epochBefore, 0);
    json::Value rotated = a_.ok("profile.key.rotate", json::Value::MakeObject());
    // Published in the chat (and in the account's storage chat).
    ASSERT_NE(text(rotated.Get("published")).find(chat), std::string::npos) << text(rotated);
    std::string newest;
    ASSERT_TRUE(WaitFor([&] { return (newest = ownSeatKey(a_, chat)) != before; }, 30s));
    ASSERT_TRUE(WaitFor(
        [&] {
          auto k = AskMember(*member_, "seatkey " + chat + " " + a_.did, 30s);
          return !k.empty() && k[0] == newest;
        },
        60s));
    givenUp.push_back(before);
    // The rotation leaves the chat a new epoch, made by A's node as its
    // administrator: what A and the member send after it is closed to the
    // thief.
    ASSERT_TRUE(WaitFor([&] { return epochOnMember() > epochBefore; }, 60s));
    const std::string byA(a_.ok("send", args({{"chat", json::Value(chat)},
                                               {"text", json::Value("после смены ключа")}}))
                              .GetString("message"));
    ASSERT_FALSE(byA.empty());
    EXPECT_EQ(thiefReads(byA), "no");
    auto said = ask("say " + chat + " после смены ключа у Анны");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(thiefReads(said[0]), "no");

    // The thief signs with the first key: a "K" back to each key given up
    // and a "J" naming the first one.
    const size_t warned = givenUpRefusals(a_.proc->Output());
    std::string line = "thief " + chat + " " + file.string() + " копия";
    for (const auto& k : givenUp) line += " " + k;
    auto stolen = ask(line);
    ASSERT_EQ(stolen.size(), 1u);
    EXPECT_EQ(stolen[0], first);
    // A refuses each forged event by name in its log once it took it in.
    EXPECT_TRUE(WaitFor(
        [&] { return givenUpRefusals(a_.proc->Output()) >= warned + givenUp.size() + 1; },
        30s))
        << a_.proc->Output();
    EXPECT_EQ(ownSeatKey(a_, chat), newest);
    auto seen = ask("seatkey " + chat + " " + a_.did);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], newest);
    // A signs with her newest key: her next message goes out, and her
    // profile names no chat where she signs with another.
    a_.ok("send", args({{"chat", json::Value(chat)},
                                {"text", json::Value("после кражи " + std::to_string(rotation))}}));
    const json::Value profile = viewStateOf(a_, "profile");
    ASSERT_TRUE(profile.IsObject());
    EXPECT_EQ(profile.Find("earlierKeyChats"), nullptr) << text(profile);
  }

  // A chat A made after her rotations, the member seated in it, and the
  // chat that saw them: the thief's "J" in each, giving A a name and a
  // mailbox of its own, changes neither the key, the name nor the mailbox
  // of A's seat, on A's node or on the member's.
  const std::string later(
      a_.ok("chat.create", args({{"title", json::Value("Потом")}})).Get("chat").GetString("id"));
  ASSERT_FALSE(later.empty());
  const std::string laterLink(
      a_.ok("invite.create", args({{"chat", json::Value(later)}})).GetString("url"));
  ASSERT_FALSE(ask("join " + laterLink).empty());
  ASSERT_FALSE(ask("seated " + later + " " + a_.did).empty());
  const std::string newest = ownSeatKey(a_, chat);
  auto onA = [&](const std::string& c) {
    const json::Value rows =
        viewStateOf(a_, "members", args({{"chat", json::Value(c)}})).Get("members");
    std::vector<std::string> out;
    if (!rows.IsArray()) return out;
    for (const json::Value& r : rows.array()) {
      if (r.GetString("id") != a_.did) continue;
      for (const char* f : {"hotPublicKey", "mailboxPublicKey", "name"}) {
        out.emplace_back(r.GetString(f));
      }
    }
    return out;
  };
  auto refusals = [&] { return givenUpRefusals(a_.proc->Output()); };
  for (const std::string& c : {later, chat}) {
    SCOPED_TRACE(c == later ? "the chat made after the rotations" : "the rotated chat");
    ASSERT_TRUE(WaitFor([&] { return onA(c).size() == 3 && onA(c)[0] == newest; }, 30s));
    ASSERT_TRUE(WaitFor(
        [&] {
          auto k = AskMember(*member_, "seatview " + c + " " + a_.did, 30s);
          return !k.empty() && k[0] == newest;
        },
        60s));
    const std::vector<std::string> beforeA = onA(c);
    const std::vector<std::string> beforeMember = ask("seatview " + c + " " + a_.did);
    const size_t warned = refusals();
    ASSERT_EQ(ask("forgedjoin " + c + " " + file.string() + " копия Вор p:mailbox:thief").size(),
              1u);
    EXPECT_TRUE(WaitFor([&] { return refusals() > warned; }, 30s)) << a_.proc->Output();
    EXPECT_EQ(onA(c), beforeA);
    EXPECT_EQ(ask("seatview " + c + " " + a_.did), beforeMember);
    EXPECT_NE(onA(c).at(2), "Вор");
  }
}

// The hot key, name, mailbox, mute and picture ("image|imageFile") of
// did's seat in the chat, as n's "members" view shows it; empty when there
// is none.
std::vector<std::string> seatOn(facadeNode& n, const std::string& chat, const std::string& did) {
  const json::Value rows =
      viewStateOf(n, "members", args({{"chat", json::Value(chat)}})).Get("members");
  std::vector<std::string> out;
  if (!rows.IsArray()) return out;
  for (const json::Value& r : rows.array()) {
    if (r.GetString("id") != did) continue;
    for (const char* f : {"hotPublicKey", "name", "mailboxPublicKey"}) out.emplace_back(r.GetString(f));
    out.push_back(std::to_string(r.Get("muted").AsInt64().value_or(0)));
    out.emplace_back(std::string(r.GetString("image")) + "|" + std::string(r.GetString("imageFile")));
  }
  return out;
}

// A's node killed as soon as her rotation answered, twice, comes back
// signing with one key: her seat on her node and
// on the member's agree, her next message reaches the member and is
// closed to the thief once the epoch the rotation owed is paid. B, away
// the whole time, catches up by history: A's seat on her newest key under
// her own name, what she said before the rotations and after them, and
// nothing of the thief's join that named the first key.
TEST_F(HostileMember, AStolenKeyGainsNothingFromACrashedRotationOrAMemberAway) {
  upFacadeNode(a_, root_ / "anna", services_.siteURL, "Анна");
  if (HasFatalFailure()) return;
  const std::string chat(
      a_.ok("chat.create", args({{"title", json::Value("Дом")}})).Get("chat").GetString("id"));
  ASSERT_FALSE(chat.empty());
  const std::string link(
      a_.ok("invite.create", args({{"chat", json::Value(chat)}})).GetString("url"));
  ASSERT_FALSE(link.empty());
  upFacadeNode(b_, root_ / "boris", services_.siteURL, "Борис");
  if (HasFatalFailure()) return;
  b_.ok("chat.join", args({{"invite", json::Value(link)}}));
  const std::string copy(a_.ok("account.export", args({{"password", json::Value("копия")},
                                                       {"avatar", json::Value(a_.did)}}))
                             .GetString("file"));
  ASSERT_FALSE(copy.empty());
  const fs::path file = root_ / "stolen.account";
  std::ofstream(file) << copy;
  member_ = std::make_unique<Process>(
      VOX_HOSTILE_MEMBER, std::vector<std::string>{"-data", (root_ / "member").string(), "-relay",
                                                   services_.relayURL, "-pool-key", "secret", "-join",
                                                   link});
  ASSERT_TRUE(member_->WaitLine("MEMBER ", 60s).has_value()) << member_->Output();
  ASSERT_FALSE(ask("seated " + chat + " " + a_.did).empty());

  const std::string said = "до смены ключа";
  a_.ok("send", args({{"chat", json::Value(chat)}, {"text", json::Value(said)}}));
  ASSERT_TRUE(WaitFor([&] { return timelineShows(b_, chat, said); }, 60s));
  const std::vector<std::string> seatOnB = seatOn(b_, chat, a_.did);
  ASSERT_EQ(seatOnB.size(), 5u);
  // B goes away.
  b_.client.reset();
  b_.proc.reset();

  auto epochOnMember = [&] {
    auto r = AskMember(*member_, "epoch " + chat, 30s);
    return r.empty() ? int64_t{-1} : std::stoll(r[0]);
  };
  auto memberSeatKey = [&] {
    auto k = AskMember(*member_, "seatkey " + chat + " " + a_.did, 30s);
    return k.empty() ? std::string() : k[0];
  };
  const std::string first = ownSeatKey(a_, chat);
  ASSERT_FALSE(first.empty());
  std::string newest = first;
  for (int crash = 1; crash <= 2; ++crash) {
    SCOPED_TRACE("crash " + std::to_string(crash));
    const int64_t epochBefore = epochOnMember();
    ASSERT_GT(epochBefore, 0);
    // Killed as soon as the rotation answers, while the epoch it owes may
    // be on its way. A kill inside the rotation itself is
    // ARotationKilledBetweenItsChatsIsFinishedOnRestart.
    a_.ok("profile.key.rotate", json::Value::MakeObject());
    killAndStartA();
    if (HasFatalFailure()) return;
    // One key on both nodes, whichever the crash left.
    std::string mine;
    ASSERT_TRUE(WaitFor(
        [&] {
          mine = ownSeatKey(a_, chat);
          return !mine.empty() && mine == memberSeatKey();
        },
        90s))
        << mine;
    if (mine == newest) {
      // The crash came before the rotation: A rotates again.
      a_.ok("profile.key.rotate", json::Value::MakeObject());
      ASSERT_TRUE(WaitFor(
          [&] {
            mine = ownSeatKey(a_, chat);
            return mine != newest && mine == memberSeatKey();
          },
          90s));
    }
    newest = mine;
    ASSERT_TRUE(WaitFor([&] { return epochOnMember() > epochBefore; }, 90s));
    const std::string line = "после сбоя " + std::to_string(crash);
    const std::string id(a_.ok("send", args({{"chat", json::Value(chat)}, {"text", json::Value(line)}}))
                             .GetString("message"));
    ASSERT_FALSE(id.empty());
    auto r = AskMember(*member_, "stolenreads " + chat + " " + file.string() + " копия " + id, 60s);
    ASSERT_EQ(r.size(), 1u) << "A's message did not reach the member";
    EXPECT_EQ(r[0], "no");
    const json::Value profile = viewStateOf(a_, "profile");
    EXPECT_EQ(profile.Find("earlierKeyChats"), nullptr) << text(profile);
  }

  // The thief's join naming the first key, with a name and a mailbox, and
  // its "K" back to it, while B is away.
  ASSERT_EQ(ask("forgedjoin " + chat + " " + file.string() + " копия Вор p:mailbox:thief").size(), 1u);
  ASSERT_EQ(ask("thief " + chat + " " + file.string() + " копия").size(), 1u);
  EXPECT_EQ(memberSeatKey(), newest);
  EXPECT_EQ(ownSeatKey(a_, chat), newest);

  startFacadeNode(b_, root_ / "boris", services_.siteURL, "password");
  if (HasFatalFailure()) return;
  std::vector<std::string> seen;
  EXPECT_TRUE(WaitFor(
      [&] {
        seen = seatOn(b_, chat, a_.did);
        return seen.size() == 5 && seen[0] == newest;
      },
      90s))
      << ::testing::PrintToString(seen);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1], seatOnB[1]);
  EXPECT_EQ(seen[2], seatOnB[2]);
  EXPECT_EQ(seen[3], seatOnB[3]);
  EXPECT_EQ(seen[4], seatOnB[4]);
  EXPECT_TRUE(WaitFor([&] { return timelineShows(b_, chat, "после сбоя 2"); }, 60s));
  for (const std::string& t : {said, std::string("после сбоя 1"), std::string("после сбоя 2")}) {
    EXPECT_TRUE(timelineShows(b_, chat, t)) << t;
  }

  // Two rotations back to back: one key on every node, and the epoch the
  // second owes paid once the pace lets it.
  const int64_t epochBeforeBurst = epochOnMember();
  a_.ok("profile.key.rotate", json::Value::MakeObject());
  a_.ok("profile.key.rotate", json::Value::MakeObject());
  std::string last;
  ASSERT_TRUE(WaitFor(
      [&] {
        last = ownSeatKey(a_, chat);
        if (last == newest || last != memberSeatKey()) return false;
        const std::vector<std::string> onB = seatOn(b_, chat, a_.did);
        return !onB.empty() && onB[0] == last;
      },
      90s))
      << last;
  ASSERT_TRUE(WaitFor([&] { return epochOnMember() > epochBeforeBurst; }, 100s));
  const std::string burst(a_.ok("send", args({{"chat", json::Value(chat)},
                                               {"text", json::Value("после двух смен подряд")}}))
                              .GetString("message"));
  ASSERT_FALSE(burst.empty());
  EXPECT_TRUE(WaitFor([&] { return timelineShows(b_, chat, "после двух смен подряд"); }, 60s));
  auto r = AskMember(*member_, "stolenreads " + chat + " " + file.string() + " копия " + burst, 60s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], "no");
  EXPECT_EQ(seatOn(b_, chat, a_.did).at(1), seatOnB[1]);
}

int64_t wallMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The thief's "CK", signed with A's first key, dated just before her
// rotation and reaching her node within the ten minutes an honest late
// event has: the epoch it brings may open what was sealed under it, but
// neither A nor the member seals under it, what each sends after it stays
// closed to the thief, and it is served to no one as the chat's epoch.
TEST_F(HostileMember, AStolenKeysCKNeverBecomesTheEpochAnyoneSealsWith) {
  const std::string chat = chatWithThief(a_, member_, root_, services_.siteURL,
                                         services_.relayURL);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(chat.empty()) << (member_ ? member_->Output() : "");
  const std::string file = (root_ / "stolen.account").string();
  auto epochOnMember = [&] {
    auto r = AskMember(*member_, "epoch " + chat, 30s);
    return r.empty() ? int64_t{-1} : std::stoll(r[0]);
  };
  const int64_t epochBefore = epochOnMember();
  ASSERT_GT(epochBefore, 0);
  const int64_t beforeRotation = wallMS() - 1000;
  const std::string first = ownSeatKey(a_, chat);
  a_.ok("profile.key.rotate", json::Value::MakeObject());
  std::string newest;
  ASSERT_TRUE(WaitFor([&] { return (newest = ownSeatKey(a_, chat)) != first; }, 30s));
  ASSERT_TRUE(WaitFor(
      [&] {
        auto k = AskMember(*member_, "seatkey " + chat + " " + a_.did, 30s);
        return !k.empty() && k[0] == newest;
      },
      60s));
  ASSERT_TRUE(WaitFor([&] { return epochOnMember() > epochBefore; }, 60s));
  const int64_t paid = epochOnMember();

  // An epoch newer than the one A paid, within the lead the "CK" may take.
  auto ck = ask("thiefck " + chat + " " + file + " копия " + std::to_string(beforeRotation) + " " +
                std::to_string(wallMS() + 5 * 60'000));
  ASSERT_EQ(ck.size(), 1u);
  const std::string thiefEpoch = ck[0];
  EXPECT_TRUE(WaitFor(
      [&] { return a_.proc->Output().find("его эпоха только читает") != std::string::npos ||
                   givenUpRefusals(a_.proc->Output()) > 0; },
      30s))
      << a_.proc->Output();
  std::cout << "the thief's CK on A: "
            << (a_.proc->Output().find("его эпоха только читает") != std::string::npos ? "taken, read only"
                                                                                     : "refused")
            << "\n";
  EXPECT_EQ(epochOnMember(), paid);
  auto thiefReads = [&](const std::string& id) {
    auto r = AskMember(*member_,
                       "stolenreads " + chat + " " + file + " копия " + id + " " + thiefEpoch, 60s);
    return r.empty() ? std::string("?") : r[0];
  };
  const std::string byA(a_.ok("send", args({{"chat", json::Value(chat)},
                                             {"text", json::Value("после чужой эпохи")}}))
                            .GetString("message"));
  ASSERT_FALSE(byA.empty());
  EXPECT_EQ(thiefReads(byA), "no");
  auto said = ask("say " + chat + " после чужой эпохи у участника");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(thiefReads(said[0]), "no");
  EXPECT_EQ(ownSeatKey(a_, chat), newest);
}

// The same thief's "CK" names its own time as its epoch, within the lead,
// but brings an epoch twenty hours ahead. Kept as the newest version A's
// node knows, it would be what the epoch A's next rotation owes must pass:
// made twenty hours ahead, and its "CK" dated so.
TEST_F(HostileMember, AStolenKeysCKBringingAnEpochFarAheadDoesNotSteerTheNext) {
  const std::string chat = chatWithThief(a_, member_, root_, services_.siteURL,
                                         services_.relayURL);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(chat.empty()) << (member_ ? member_->Output() : "");
  const std::string file = (root_ / "stolen.account").string();
  auto epochOnMember = [&] {
    auto r = AskMember(*member_, "epoch " + chat, 30s);
    return r.empty() ? int64_t{-1} : std::stoll(r[0]);
  };
  const int64_t beforeRotation = wallMS() - 1000;
  for (int rotation = 1; rotation <= 2; ++rotation) {
    SCOPED_TRACE("rotation " + std::to_string(rotation));
    const int64_t epochBefore = epochOnMember();
    ASSERT_GT(epochBefore, 0);
    const std::string before = ownSeatKey(a_, chat);
    a_.ok("profile.key.rotate", json::Value::MakeObject());
    ASSERT_TRUE(WaitFor([&] { return ownSeatKey(a_, chat) != before; }, 30s));
    // The second waits out the pace of one epoch a minute.
    ASSERT_TRUE(WaitFor([&] { return epochOnMember() > epochBefore; }, 120s));
    EXPECT_LT(epochOnMember(), wallMS() + 600'000);
    if (rotation == 1) {
      ASSERT_EQ(ask("thiefck " + chat + " " + file + " копия " + std::to_string(beforeRotation) +
                    " " + std::to_string(wallMS() + int64_t{20} * 3'600'000))
                    .size(),
                1u);
      std::this_thread::sleep_for(3s);
    }
  }
}

// A thief holding A's key while it is still hers slips a "J" in, giving
// her seat its own name, mailbox, mute and picture: it stands, signed before the
// give-up, and the rotation states A's own seat anew in every chat. Each
// round the thief copies the account file again, as a thief with lasting
// access would, and A's node is killed as the round's delay says: -4 not
// (A changes her profile's language before the rotation), -3 not (stopped
// with SIGTERM and started again before the rotation), -2 not at
// all, -1 once the rotation answered, 0 and more that many ms after it was
// asked (a kill before it began has A rotate again). A's seat ends with
// her own name, mailbox, mute and picture (on her node; the member's shows
// no picture), on her node and on the member's.
void HostileMember::slippedInRounds(const std::vector<int>& delays) {
  const std::string chat = chatWithThief(a_, member_, root_, services_.siteURL, services_.relayURL);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(chat.empty()) << (member_ ? member_->Output() : "");
  const std::vector<std::string> own = seatOn(a_, chat, a_.did);
  ASSERT_EQ(own.size(), 5u);
  auto memberView = [&] { return ask("seatview " + chat + " " + a_.did); };
  for (int delayMS : delays) {
    SCOPED_TRACE(delayMS == -4   ? std::string("her profile changed before the rotation")
                 : delayMS == -3 ? std::string("stopped and started again before the rotation")
                 : delayMS == -2 ? std::string("not killed")
                 : delayMS == -1 ? std::string("killed after the answer")
                                 : "killed " + std::to_string(delayMS) + " ms into the rotation");
    const fs::path copy = root_ / ("stolen-" + std::to_string(delayMS + 1) + ".account");
    std::ofstream(copy) << a_.ok("account.export", args({{"password", json::Value("копия")},
                                                         {"avatar", json::Value(a_.did)}}))
                               .GetString("file");
    ASSERT_EQ(ask("forgedjoin " + chat + " " + copy.string() +
                  " копия Вор p:mailbox:thief 4102444800000 thief-picture")
                  .size(),
              1u);
    ASSERT_TRUE(WaitFor(
        [&] {
          auto v = memberView();
          const std::vector<std::string> onA = seatOn(a_, chat, a_.did);
          return v.size() == 4 && v[3] == "Вор" && onA.size() == 5 && onA[3] != own[3] &&
                 onA[4] != own[4];
        },
        30s))
        << ::testing::PrintToString(seatOn(a_, chat, a_.did));
    const std::string before = ownSeatKey(a_, chat);
    if (delayMS == -4) {
      // A changes her profile before the rotation: her own "J" states it.
      a_.ok("profile.lang", args({{"lang", json::Value("en")}}));
      std::this_thread::sleep_for(2s);
    }
    if (delayMS == -3) {
      // Stopped as asked and started again before the rotation.
      a_.client.reset();
      a_.proc->Signal(SIGTERM);
      ASSERT_TRUE(a_.proc->Wait(30s).has_value());
      startFacadeNode(a_, root_ / "anna", services_.siteURL, "password");
      if (HasFatalFailure()) return;
    }
    if (delayMS < 0) {
      a_.ok("profile.key.rotate", json::Value::MakeObject());
    } else {
      a_.client->SendSealed(
          args({{"do", json::Value("profile.key.rotate")}, {"tag", json::Value(9)}}));
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMS));
    }
    if (delayMS >= -1) {
      killAndStartA();
      if (HasFatalFailure()) return;
    }
    std::string mine;
    auto memberKey = [&] {
      auto v = memberView();
      return v.empty() ? std::string() : v[0];
    };
    ASSERT_TRUE(WaitFor(
        [&] {
          mine = ownSeatKey(a_, chat);
          return !mine.empty() && mine == memberKey();
        },
        60s));
    if (mine == before) {
      // Killed before the rotation began: A rotates again.
      a_.ok("profile.key.rotate", json::Value::MakeObject());
      ASSERT_TRUE(WaitFor([&] { return ownSeatKey(a_, chat) != before; }, 30s));
    }
    std::vector<std::string> onA, onMember;
    EXPECT_TRUE(WaitFor(
        [&] {
          onA = seatOn(a_, chat, a_.did);
          onMember = memberView();
          return onA.size() == 5 && onA[1] == own[1] && onA[2] == own[2] && onA[3] == own[3] &&
                 onA[4] == own[4] &&
                 onMember.size() == 4 && onMember[1] == own[2] && onMember[2] == own[3] &&
                 onMember[3] == own[1];
        },
        45s))
        << "on A: " << ::testing::PrintToString(onA)
        << " on the member: " << ::testing::PrintToString(onMember);
    if (HasFailure()) return;
  }
}

TEST_F(HostileMember, AJoinSlippedInJustBeforeARotationDoesNotOutliveIt) {
  slippedInRounds({-2, -1, -2});
}

// Started again between the thief's "J" and the rotation (stopped as
// asked, or killed), A's node re-announces her mailbox (the thief's stands
// on her seat) with her own "J", whose mute it takes from the seat. That
// mute is not her word: the rotation's restatement states the one she
// set, and her seat ends unmuted by the thief on her node and the member's.
TEST_F(HostileMember, AThiefsMuteSlippedInBeforeARotationDoesNotOutliveARestart) {
  slippedInRounds({-3});
}

// The same without a restart: A's own "J" for a profile change between the
// thief's and the rotation carries the thief's mute without taking it as
// hers.
TEST_F(HostileMember, AThiefsMuteSlippedInBeforeARotationDoesNotOutliveAProfileChange) {
  slippedInRounds({-4});
}

// A's node killed while her rotation sends its "K" chat by chat, some
// chats taking it and others not yet: started again, it must finish the
// rotation (or undo it) so that every chat moves off the key given up,
// and a later rotation must go through. The follow pass sends the "K"
// the kill cut off (HotKeyRotation.ARotationKilledBetweenItsChats-
// IsFinishedAfterARestart). A "K" A's node logged and sent but had not
// applied when killed is applied by the start's sweep; an epoch the
// previous rotation owed waits for it (HotKeyDebt.AnEpochOwedAtStart-
// WaitsForTheOwnLoggedK), or, signed with the seat's earlier key, the
// member who took that "K" would refuse it and could not read what A
// sends after it. The kill must land inside the sending; A holds a dozen
// chats to widen that, and the rounds try several moments.
TEST_F(HostileMember, ARotationKilledBetweenItsChatsIsFinishedOnRestart) {
  const std::string chat = chatWithThief(a_, member_, root_, services_.siteURL, services_.relayURL);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(chat.empty()) << (member_ ? member_->Output() : "");
  for (int i = 0; i < 12; ++i) {
    a_.ok("chat.create", args({{"title", json::Value("ещё " + std::to_string(i))}}));
  }
  auto memberKey = [&] {
    auto v = ask("seatkey " + chat + " " + a_.did);
    return v.empty() ? std::string() : v[0];
  };
  std::set<std::string> seen{ownSeatKey(a_, chat)};
  for (int delayMS : {4, 6, 8, 10, 12, 15, 18, 22, 26, 30, 35, 40, 50, 60}) {
    SCOPED_TRACE("killed " + std::to_string(delayMS) + " ms into the rotation");
    a_.client->SendSealed(args({{"do", json::Value("profile.key.rotate")}, {"tag", json::Value(9)}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMS));
    killAndStartA();
    if (HasFatalFailure()) return;
    std::string mine;
    ASSERT_TRUE(WaitFor(
        [&] {
          mine = ownSeatKey(a_, chat);
          return !mine.empty() && mine == memberKey();
        },
        60s));
    seen.insert(mine);
    // A rotates again: it goes through, and the chat moves to a key never
    // seen before on A's node and the member's.
    auto r = a_.client->Do("profile.key.rotate", json::Value::MakeObject());
    ASSERT_TRUE(r.ok());
    ASSERT_NE(r->Find("ok"), nullptr) << text(*r);
    std::string next;
    ASSERT_TRUE(WaitFor(
        [&] {
          next = ownSeatKey(a_, chat);
          return !seen.contains(next) && next == memberKey();
        },
        60s));
    seen.insert(next);
  }
}

// B, a member without the right to turn the chat's key, rotates: A, its
// administrator, pays the epoch B's rotation owes, what B said before the
// rotation stays in every timeline (B's own too, after the rebuild its
// rotation asks), what B says after it reaches A and is closed to a thief
// of B's first key, and the thief's "J" naming that key moves nothing.
TEST_F(HostileMember, AMembersRotationKeepsItsPastAndClosesItsFuture) {
  upFacadeNode(a_, root_ / "anna", services_.siteURL, "Анна");
  if (HasFatalFailure()) return;
  const std::string chat(
      a_.ok("chat.create", args({{"title", json::Value("Дом")}})).Get("chat").GetString("id"));
  const std::string link(
      a_.ok("invite.create", args({{"chat", json::Value(chat)}})).GetString("url"));
  ASSERT_FALSE(chat.empty() || link.empty());
  upFacadeNode(b_, root_ / "boris", services_.siteURL, "Борис");
  if (HasFatalFailure()) return;
  b_.ok("chat.join", args({{"invite", json::Value(link)}}));
  member_ = std::make_unique<Process>(
      VOX_HOSTILE_MEMBER, std::vector<std::string>{"-data", (root_ / "member").string(), "-relay",
                                                   services_.relayURL, "-pool-key", "secret", "-join",
                                                   link});
  ASSERT_TRUE(member_->WaitLine("MEMBER ", 60s).has_value()) << member_->Output();
  ASSERT_FALSE(ask("seated " + chat + " " + b_.did).empty());
  const std::string file = (root_ / "boris.account").string();
  std::ofstream(file) << b_.ok("account.export", args({{"password", json::Value("копия")},
                                                       {"avatar", json::Value(b_.did)}}))
                             .GetString("file");
  const std::string said = "Борис до смены ключа";
  b_.ok("send", args({{"chat", json::Value(chat)}, {"text", json::Value(said)}}));
  ASSERT_TRUE(WaitFor([&] { return timelineShows(a_, chat, said); }, 60s));
  auto epochOnMember = [&] {
    auto r = AskMember(*member_, "epoch " + chat, 30s);
    return r.empty() ? int64_t{-1} : std::stoll(r[0]);
  };
  const int64_t epochBefore = epochOnMember();
  const std::vector<std::string> seatOnA = seatOn(a_, chat, b_.did);
  ASSERT_EQ(seatOnA.size(), 5u);

  b_.ok("profile.key.rotate", json::Value::MakeObject());
  std::string newest;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<std::string> s = seatOn(a_, chat, b_.did);
        newest = s.empty() ? "" : s[0];
        return !newest.empty() && newest != seatOnA[0] && newest == ownSeatKey(b_, chat);
      },
      60s));
  ASSERT_TRUE(WaitFor([&] { return epochOnMember() > epochBefore; }, 90s));
  const std::string after = "Борис после смены ключа";
  const std::string id(b_.ok("send", args({{"chat", json::Value(chat)}, {"text", json::Value(after)}}))
                           .GetString("message"));
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(WaitFor([&] { return timelineShows(a_, chat, after); }, 60s));
  auto r = AskMember(*member_, "stolenreads " + chat + " " + file + " копия " + id, 60s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], "no");
  EXPECT_TRUE(timelineShows(a_, chat, said));
  EXPECT_TRUE(timelineShows(b_, chat, said));

  const size_t warned = givenUpRefusals(a_.proc->Output());
  ASSERT_EQ(ask("forgedjoin " + chat + " " + file + " копия Вор p:mailbox:thief").size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return givenUpRefusals(a_.proc->Output()) > warned; }, 30s));
  const std::vector<std::string> now = seatOn(a_, chat, b_.did);
  ASSERT_EQ(now.size(), 5u);
  EXPECT_EQ(now[0], newest);
  EXPECT_EQ(now[1], seatOnA[1]);
  EXPECT_EQ(now[2], seatOnA[2]);
}

}  // namespace
}  // namespace vox::e2e
