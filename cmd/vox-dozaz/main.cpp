// vox-dozaz: the node as a console program. It answers "-version" or
// "-ifaces" and exits, or runs the node over its data directory and serves
// the facade until a signal (or, with -exit-with-stdin, the end of standard
// input) stops it in order.
//
// Exit codes: 0 after a mode or after serving (closed in time or not),
// 1 after a fatal start error, 2 for a bad command line.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/large_buffers.h"
#include "base/log.h"
#include "nodelog/nodelog.h"
#include "netdns/netdns.h"
#include "netfacts/netfacts.h"
#include "nodeprog/datadir.h"
#include "nodeprog/port_probe.h"
#include "nodeprog/serve.h"
#include "nodeprog/shell.h"
#include "nodeprog/site.h"
#include "rerave/http/listener.h"
#include "rerave/call_wiring.h"
#include "rerave/server.h"
#include "webrtc/stack.h"
#include "webui/webui.h"
#include "webconfig/webconfig.h"

namespace vox {
namespace {

constexpr std::string_view kVersion = "4.9.5";
// This build carries no page of its own.
constexpr bool kPageBuiltIn = false;
constexpr auto kStopLimit = std::chrono::seconds(5);
using nodeprog::errStdinGone;

struct options {
  std::string data;
  std::string listen;
  std::string site;
  std::string relay;
  std::string pool;
  std::string poolKey;
  std::string inviteBase;
  std::string dns;
  std::string mediaSocket;
  std::string mediaCapture;
  std::string mediaPlayback;
  bool mediaRecvOnly = false;
  bool shellStdin = false;
  bool exitWithStdin = false;
  std::string web;
  bool noWeb = false;
  std::string client;
  std::string log;
  std::string logLevel;
  bool version = false;
  bool ifaces = false;
};

void define(flags::FlagSet& fs, options& o) {
  fs.String("data", &o.data, "",
            "каталог данных узла (пусто — каталог данных пользователя этой системы)");
  fs.String("listen", &o.listen, "127.0.0.1:7777", "адрес фасада Rerave");
  fs.String("site", &o.site, "",
            "сайт веб-клиента (https://vox.example): взять релей и пул из его config.js");
  fs.String("relay", &o.relay, "", "ws://host/ws релея (пусто — офлайн)");
  fs.String("pool", &o.pool, "default", "slug пула");
  fs.String("pool-key", &o.poolKey, "", "ключ пула");
  fs.String("invite-base", &o.inviteBase, std::string(rerave::kDefaultInviteBase),
            "base URL инвайт-ссылок");
  fs.String("dns", &o.dns, "", "серверы имён через запятую: на Android системного списка нет");
  fs.String("media-socket", &o.mediaSocket, "",
            "unix-сокет работающего приёмника звука: узел подключится к нему вместо запуска "
            "процесса (docs/112)");
  fs.String("media-capture", &o.mediaCapture, "",
            "чем снимать звук: device, tone:440, null (пусто — device)");
  fs.String("media-playback", &o.mediaPlayback, "",
            "куда играть звук собеседника: device, null, wav:/каталог (пусто — device)");
  fs.Bool("media-recv-only", &o.mediaRecvOnly, "только слушать: свой звук в звонок не отдавать");
  fs.Bool("shell-stdin", &o.shellStdin, "читать факты о сети от оболочки во входном потоке");
  fs.Bool("exit-with-stdin", &o.exitWithStdin,
          "закрыться, когда входной поток кончится (родитель ушёл)");
  fs.String("web", &o.web, "",
            "каталог со сборкой страницы клиента (пусто — вшитая в бинарь, если она есть)");
  fs.Bool("no-web", &o.noWeb, "не отдавать страницу: чистый демон, только фасад");
  fs.String("client", &o.client, "node",
            "род клиента в ответе присутствия: node, android, desktop, bot");
  fs.String("log", &o.log, "",
            "файл журнала узла (пусто — vox-dozaz.log в каталоге данных, «-» — только в поток)");
  fs.String("log-level", &o.logLevel, "info", "подробность журнала: info или debug");
  fs.Bool("version", &o.version, "напечатать выпуск и выйти");
  fs.Bool("ifaces", &o.ifaces, "напечатать видимые сетевые интерфейсы и выйти");
}

// Ends the process at once, without any of the stop steps: the tasks of the
// program are never joined, and a started facade is left as it is.
[[noreturn]] void fatal(const std::string& line) {
  log::Print(line);
  std::fflush(nullptr);
  std::_Exit(1);
}

// The catch-up's way into the facade, through its locked setters; the values
// count from the next pool plan.
class facadeApplier final : public nodeprog::siteApplier {
 public:
  explicit facadeApplier(rerave::Server& srv) : srv_(srv) {}
  void ApplySiteConfig(const std::string& relay, const std::string& pool,
                       const std::string& poolKey, const std::string& inviteBase) override {
    srv_.ApplySiteConfig(relay, pool, poolKey, inviteBase);
  }
  void SetBuddyLobby(const std::string& chatID, const std::string& did,
                     const std::string& coldPublicKey, const std::string& hotPublicKey,
                     const std::string& proof, const std::string& mailboxPublicKey) override {
    srv_.SetBuddyLobby(
        rerave::BuddyLobby{chatID, did, coldPublicKey, hotPublicKey, proof, mailboxPublicKey});
  }

 private:
  rerave::Server& srv_;
};

// Reads standard input and drops it on its own thread until it ends or
// fails; then calls onEnd. The thread is never joined.
void discardStdin(std::function<void()> onEnd) {
  std::thread([onEnd = std::move(onEnd)] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    onEnd();
  }).detach();
}

// Waits for SIGINT or SIGTERM on its own thread and cancels ctx. The
// signals were blocked before any thread started, so only sigwait sees them.
void watchSignals(const sigset_t& set, const Context& ctx) {
  std::thread([set, ctx] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    ctx.Cancel();
  }).detach();
}

// The site catch-up's task: its facade calls end before the facade goes.
struct catchUpTask {
  std::thread thread;
  CancelFunc cancel;
  void stop() {
    if (cancel) cancel();
    if (thread.joinable()) thread.join();
  }
};

int run(int argc, char** argv) {
  options o;
  flags::FlagSet fs("vox-dozaz");
  define(fs, o);
  if (auto code = fs.ParseOrExitCode(argc, argv)) return *code;

  if (o.version) {
    std::printf("vox-dozaz %s (страница в сборке: %s)\n", std::string(kVersion).c_str(),
                kPageBuiltIn ? "true" : "false");
    return 0;
  }
  if (o.ifaces) {
    if (auto facts = nodeprog::factsFromStdin(STDIN_FILENO, nodeprog::kFactsWait)) {
      netfacts::Supply(std::move(*facts));
    }
    for (const std::string& line : nodeprog::systemInterfaces()) {
      std::printf("%s\n", line.c_str());
    }
    return 0;
  }

  // Signals are blocked before the first thread starts, so every thread
  // inherits the mask and only the watcher takes them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // 1. Name servers before anything dials.
  if (!o.dns.empty()) {
    std::vector<std::string> entries;
    for (size_t at = 0;;) {
      size_t comma = o.dns.find(',', at);
      entries.push_back(o.dns.substr(at, comma == std::string::npos ? comma : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    auto used = netdns::Use(entries);
    if (!used.ok()) fatal(Sprintf("узел: серверы имён: %v", used.error()));
    netdns::Install();
    log::Print(Sprintf("имена разрешаются серверами: %v", netdns::Servers()));
  }
  // 2. The flags given on the command line win over the site.
  const std::set<std::string> given = fs.Explicit();
  // An occupied port fails the start before anything is made on disk; the
  // listener still names any failure it meets later.
  if (Error e = nodeprog::probeListen(o.listen)) {
    fatal(Sprintf("узел: слушатель %s: %v", o.listen, e));
  }
  // 3. The data directory before the log, which lives in it.
  auto dir = nodeprog::dataDir(o.data);
  if (!dir.ok()) fatal(Sprintf("узел: %v", dir.error()));
  // One node per data directory, before anything writes into it. The
  // descriptor stays open for the process's life.
  // A directory made here gets the mode the log writer would give it.
  auto held = nodeprog::lockDataDir(*dir, o.log.empty() ? 0750 : 0700);
  if (!held.ok()) fatal(Sprintf("узел: %v", held.error()));
  // 4–5.
  nodelog::applyLogLevel(o.logLevel);
  nodelog::FileLog fileLog = nodelog::startFileLog(o.log, *dir);

  // 6. The site configuration, cache first.
  std::optional<nodeprog::siteCache> siteAtStart;
  bool catchUp = false;
  if (!o.site.empty()) {
    nodeprog::SiteFlags sf{o.relay, o.pool, o.poolKey, o.inviteBase};
    auto [siteCtx, cancelSite] = WithTimeout(Context::Background(), nodeprog::kSiteFetchLimit);
    auto applied = nodeprog::applySite(siteCtx, o.site, *dir, given, webconfig::FetchSite, &sf);
    cancelSite();
    if (!applied.ok()) fatal(Sprintf("конфиг сайта: %v", applied.error()));
    siteAtStart = *applied;
    catchUp = !siteAtStart || siteAtStart->FromMemory;
    o.relay = sf.relay;
    o.pool = sf.pool;
    o.poolKey = sf.poolKey;
    o.inviteBase = sf.inviteBase;
  }

  // 7–8. The facade and its settings.
  rerave::serverOptions so;
  so.parts.calls = std::make_shared<rerave::nodeCallSteps>([] { return webrtc::NewStack(); });
  auto built = rerave::Server::NewServer(*dir, std::move(so));
  if (!built.ok()) fatal(Sprintf("узел: %v", built.error()));
  std::unique_ptr<rerave::Server> srv = std::move(*built);
  srv->LogPath = fileLog.path;
  srv->Media.Socket = o.mediaSocket;
  srv->Media.Capture = o.mediaCapture;
  srv->Media.Playback = o.mediaPlayback;
  srv->Media.RecvOnly = o.mediaRecvOnly;
  srv->Client.Kind = o.client;
  srv->Client.Version = std::string(kVersion);
  srv->Client.Platform = std::string(nodeprog::buildPlatform());
  // 9.
  if (siteAtStart && siteAtStart->Config.BuddyLobby) {
    const auto& l = *siteAtStart->Config.BuddyLobby;
    srv->SetBuddyLobby(rerave::BuddyLobby{l.ChatID, l.DID, l.ColdPublicKey, l.HotPublicKey,
                                          l.Proof, l.MailboxPublicKey});
  }
  // 10–11.
  log::Print(Sprintf("данные узла в %s", *dir));
  srv->SetRelayURL(o.relay);
  srv->PoolName = o.pool;
  srv->PoolKey = o.poolKey;
  srv->InviteBaseURL = o.inviteBase;
  // 12. The catch-up lives until it ends by itself or the node stops, and
  // is joined before the facade it applies to goes.
  std::shared_ptr<catchUpTask> catchUpRun;
  if (catchUp) {
    auto applier = std::make_shared<facadeApplier>(*srv);
    auto [catchCtx, stopCatch] = WithCancel(Context::Background());
    catchUpRun = std::make_shared<catchUpTask>();
    catchUpRun->cancel = stopCatch;
    catchUpRun->thread = std::thread([applier, ctx = catchCtx, site = o.site, dataDir = *dir,
                                      given] {
      nodeprog::catchUpSite(ctx, site, dataDir, given, webconfig::FetchSite,
                            nodeprog::kCatchUpFirstWait, *applier);
    });
  }
  // 13.
  if (siteAtStart) srv->AfterWipe = nodeprog::rememberSiteHook(*dir, *siteAtStart);

  // 14. The node's one stop signal.
  auto [nodeCtx, cancelNode] = WithCancel(Context::Background());
  watchSignals(sigs, nodeCtx);
  // 15. Standard input before the node starts.
  std::function<void()> onEnd;
  if (o.exitWithStdin) {
    onEnd = [ctx = nodeCtx] { ctx.Cancel(errStdinGone); };
  }
  if (o.shellStdin) {
    nodeprog::listenShell(STDIN_FILENO, nodeprog::supplyFacts, onEnd);
  } else if (o.exitWithStdin) {
    discardStdin(onEnd);
  }

  // 16–19. The page files and the web handler are made before listening,
  // since the listener takes its handler, but their failures are reported
  // after the listener's, in the order of the steps.
  if (Error err = srv->Start()) fatal(Sprintf("узел: %v", err));
  std::shared_ptr<const webui::pageTree> pages;
  Error pageErr;
  if (!o.noWeb && !o.web.empty()) {
    struct stat st {};
    std::string index = o.web + "/index.html";
    if (::stat(index.c_str(), &st) != 0) {
      pageErr = Errorf("stat %s: %s", index, std::strerror(errno));
    } else {
      pages = std::make_shared<webui::pageTree>(o.web);
    }
  }
  auto web = webui::Handler(webui::Options{.Facade = rerave::refuseNotUpgrade,
                                           .Files = srv->FileHandler(),
                                           .Uploads = srv->UploadHandler(),
                                           .Assets = pages,
                                           .Relay = o.relay,
                                           .PoolSlug = o.pool,
                                           .PoolKey = o.poolKey});
  auto listener =
      rerave::httpListener::Listen(*srv, o.listen, web.ok() ? *web : rerave::httpHandler{});
  if (!listener.ok()) fatal(Sprintf("узел: слушатель %s: %v", o.listen, listener.error()));
  if (pageErr) fatal(Sprintf("узел: в каталоге страницы %s нет index.html: %v", o.web, pageErr));
  if (!web.ok()) fatal(Sprintf("узел: обвязка страницы: %v", web.error()));

  // 20. The lines that tests and shells read.
  std::string host = o.listen.substr(0, o.listen.rfind(':'));
  std::string bound = Sprintf("%s:%d", host, (*listener)->Port());
  log::Print(Sprintf("узел в состоянии %s", srv->State()));
  if (pages) {
    log::Print(Sprintf("страница клиента на http://%s", bound));
  } else {
    log::Print("страницы в этой сборке нет — чистый демон");
  }
  log::Print(Sprintf("%s ws://%s%s", "VOX-FACADE", bound, "/rerave"));
  log::Print(Sprintf("rerave/1 на ws://%s%s (relay=%q)", bound, "/rerave", o.relay));

  // 21–22.
  // The steps own the listener and the facade: one left behind unclosed is
  // never destroyed under its task. The catch-up, which calls into the
  // facade, ends before the facade goes.
  std::shared_ptr<rerave::httpListener> serving = std::move(*listener);
  std::shared_ptr<rerave::Server> facade = std::move(srv);
  const Context failed = serving->Failed();
  nodeprog::stopSteps steps{
      .catchUp = [catchUpRun] { if (catchUpRun) catchUpRun->stop(); },
      .listener = [serving] { serving->Close(); },
      .facade = [facade] { facade->Close(); },
  };
  serving.reset();
  facade.reset();
  catchUpRun.reset();
  (void)nodeprog::Serve(nodeCtx, failed, std::move(steps), kStopLimit);
  cancelNode();
  if (fileLog.close) (void)fileLog.close();
  std::fflush(nullptr);
  return 0;
}

}  // namespace
}  // namespace vox

int main(int argc, char** argv) {
  vox::KeepLargeBuffers();
  int code = vox::run(argc, argv);
  std::fflush(nullptr);
  // Tasks of the program (signals, input, catch-up, a facade that did not
  // close in time) are never joined: the process ends under them.
  std::_Exit(code);
}
