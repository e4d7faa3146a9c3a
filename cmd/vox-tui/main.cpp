// vox-tui: the line-mode terminal client of a vox node.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "base/flags.h"
#include "base/utf8.h"
#include "client.h"
#include "commands.h"
#include "termclient/line_editor.h"
#include "termclient/paths.h"
#include "termclient/raw_terminal.h"
#include "termclient/signals.h"
#include "termclient/terminal_safe.h"

namespace {

using namespace vox;

void writeOut(std::string_view s) { (void)termclient::writeOut(s); }

// Every way out puts the terminal back first; _exit, because the reader
// thread may be the one ending the process and static destructors would
// race the main task.
[[noreturn]] void leave(int status) {
  termclient::restoreTerminal();
  ::_exit(status);
}

// The interrupt ends like the interrupt key; terminate and hang-up restore
// the terminal and then take their default action.
void onSignal(int sig) {
  if (sig == SIGINT) {
    writeOut("\n");
    leave(0);
  }
  termclient::restoreTerminal();
  termclient::takeDefaultAction(sig);
}

constexpr const char* kHelp[] = {
    "vox-tui — команды: /profile Имя, /me, /create Название, /join <ссылка>,\n",
    "  /chats, /open <id>, /invite, /members, /quit; текст — отправка.\n",
    "  /direct [confirm] did:vox:… [текст] — написать лично тому, с кем общего чата ещё нет.\n",
    "  /import @файл пароль — ввезти копию учётки (личность переезжает сюда).\n",
    "  /knocks — кто стучится; /accept id, /decline id — согласие и отказ.\n",
    "  звонок: /call, /answer, /decline, /hangup — звук ведёт узел (docs/107).\n",
};

}  // namespace

int main(int argc, char** argv) {
  termclient::signalThread signals(onSignal);

  flags::FlagSet fs("vox-tui");
  tui::options opt;
  std::string join;
  fs.String("facade", &opt.facade, "ws://127.0.0.1:7777", "адрес фасада rerave/1");
  fs.String("join", &join, "", "вступить по ссылке при запуске: значение или @файл");
  fs.String("identity", &opt.identity, termclient::defaultIdentityPath("vox-tui"),
            "файл ключей этого клиента");
  fs.String("name", &opt.name, "vox-tui", "как клиент назван в списке клиентов узла");
  fs.String("password", &opt.password, "",
            "пароль блокировки узла: заводит узел, впускает, отпирает");
  fs.String("pin", &opt.pin, "", "пин узла: впускает в отпертый узел и снимает блокировку");
  fs.Bool("plain", &opt.plain,
          "вывод для программы: только новые строки ленты, без перерисовки экрана");
  if (auto code = fs.ParseOrExitCode(argc, argv)) return *code;
  // Secrets from the environment keep them out of the process list and the
  // shell history; a flag still wins.
  opt.password = termclient::flagOrEnv(fs.Given("password"), opt.password, termclient::kPasswordEnv);
  opt.pin = termclient::flagOrEnv(fs.Given("pin"), opt.pin, termclient::kPinEnv);

  auto c = tui::client::New(opt, writeOut, [](int status) { leave(status); });
  if (!c.ok()) {
    // The error may quote what a stranger on the address sent.
    writeOut(termclient::terminalSafe("нет связи с узлом: " + c.error().text()) + "\n");
    return 1;
  }
  tui::client& cl = **c;
  cl.Watch("chats", json::Value::MakeObject());
  if (!opt.plain) {
    std::string help;
    for (const char* l : kHelp) help += l;
    writeOut(help);
  }
  if (!join.empty()) tui::join(join, cl, writeOut);

  termclient::enterRaw(writeOut);
  termclient::lineEditor editor(termclient::stdinSource(),
                                opt.plain ? termclient::echoSink() : termclient::echoSink(writeOut));
  cl.SetEditor(&editor);
  if (!opt.plain) writeOut("> ");
  for (;;) {
    auto line = editor.readLine();
    if (!line.ok()) {
      if (Is(line.error(), termclient::ErrInterrupted)) writeOut("\n");
      break;
    }
    const std::string_view text = TrimSpace(*line);
    if (!text.empty() && tui::dispatch(text, cl, writeOut) == tui::next::kQuit) break;
    if (!opt.plain) writeOut("> ");
  }
  termclient::restoreTerminal();
  cl.SetEditor(nullptr);
  return 0;
}
