// vox-chat: the full-screen terminal chat client of a vox node.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <thread>

#include "base/flags.h"
#include "clipboard.h"
#include "link.h"
#include "model.h"
#include "terminal.h"
#include "termclient/paths.h"
#include "termclient/terminal_safe.h"

namespace {

using namespace vox;

Error writeOut(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("запись в терминал не удалась");
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

std::atomic<chat::program*> running{nullptr};

// Terminate, hang-up and interrupt reach only this thread (blocked in all
// others). While the interface runs they end its loop, which leaves the
// alternate screen; before it, they take their default action. SIGUSR2
// from main stops the thread.
class signalThread {
 public:
  signalThread() {
    sigemptyset(&set_);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&set_, s);
    sigset_t all = set_;
    // Resizes are let through only while the interface waits for input.
    sigaddset(&all, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    thread_ = std::thread([this] { run(); });
  }
  ~signalThread() {
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }

 private:
  void run() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (sig == SIGUSR2) return;
      if (chat::program* p = running.load()) {
        p->stop(sig);
        continue;
      }
      reraise(sig);
    }
  }
  sigset_t set_;
  std::thread thread_;

 public:
  [[noreturn]] static void reraise(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  signalThread signals;

  flags::FlagSet fs("vox-chat");
  chat::dialOptions opt;
  fs.String("facade", &opt.facade, "ws://127.0.0.1:7801", "адрес фасада rerave/1");
  fs.String("identity", &opt.identity, termclient::defaultIdentityPath("vox-chat"),
            "файл ключей этого клиента");
  fs.String("name", &opt.name, "vox-chat", "как клиент назван в списке клиентов узла");
  fs.String("password", &opt.password, "",
            "пароль блокировки узла: заводит узел, впускает, отпирает");
  fs.String("pin", &opt.pin, "", "пин узла: впускает в отпертый узел и снимает блокировку");
  if (auto code = fs.ParseOrExitCode(argc, argv)) return *code;
  // Secrets from the environment keep them out of the process list and the
  // shell history; a flag still wins.
  opt.password = termclient::flagOrEnv(fs.Given("password"), opt.password, termclient::kPasswordEnv);
  opt.pin = termclient::flagOrEnv(fs.Given("pin"), opt.pin, termclient::kPinEnv);

  auto link = chat::reraveClient::dial(opt);
  if (!link.ok()) {
    // The error may quote what a stranger on the address sent.
    (void)writeOut(termclient::terminalSafe(
        "нет связи с узлом по " + opt.facade + ": " + link.error().text()) + "\n");
    (void)writeOut("подними узел: cd ~/projects/self/vox-client && ./start-node.sh\n");
    return 1;
  }
  std::shared_ptr<chat::reraveClient> node = std::move(*link);

  auto clip = std::make_shared<chat::systemClipboard>(writeOut);
  chat::model m(node, clip);
  Error failed;
  int signalled = 0;
  {
    chat::program prog(m);
    std::thread forwarder([&] {
      while (auto ev = node->events().Pop()) {
        std::visit([&](auto& e) { prog.send(std::move(e)); }, *ev);
      }
    });
    running.store(&prog);
    failed = prog.run();
    running.store(nullptr);
    signalled = prog.signalled();
    // Closing wakes requests still waiting, so the command tasks end.
    node->close();
    forwarder.join();
  }
  if (signalled != 0) signalThread::reraise(signalled);
  if (failed) {
    (void)writeOut("сбой интерфейса: " + failed.text() + "\n");
    return 1;
  }
  // The screen is gone: say why the client ended when the link was lost.
  if (m.status == chat::kLostLink) (void)writeOut(std::string(chat::kLostLink) + "\n");
  return 0;
}
