// vox-chat: the full-screen terminal chat client of a vox node.
#include <signal.h>

#include <atomic>
#include <clocale>
#include <thread>

#include "base/flags.h"
#include "clipboard.h"
#include "link.h"
#include "model.h"
#include "terminal.h"
#include "termclient/paths.h"
#include "termclient/signals.h"
#include "termclient/terminal_safe.h"

namespace {

using namespace vox;

using termclient::writeOut;

std::atomic<chat::program*> running{nullptr};

// While the interface runs, terminate, hang-up and interrupt end its loop,
// which leaves the alternate screen; before it they take their default
// action.
void onSignal(int sig) {
  if (chat::program* p = running.load()) {
    p->stop(sig);
    return;
  }
  termclient::takeDefaultAction(sig);
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // Resizes are let through only while the interface waits for input.
  termclient::signalThread signals(onSignal, {SIGWINCH});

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
  if (signalled != 0) termclient::takeDefaultAction(signalled);
  if (failed) {
    (void)writeOut(termclient::terminalSafe("сбой интерфейса: " + failed.text()) + "\n");
    return 1;
  }
  // The screen is gone: say why the client ended when the link was lost.
  if (m.status == chat::kLostLink) (void)writeOut(std::string(chat::kLostLink) + "\n");
  return 0;
}
