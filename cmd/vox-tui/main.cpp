// vox-tui: the line-mode terminal client of a vox node.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <mutex>

#include "base/flags.h"
#include "base/utf8.h"
#include "client.h"
#include "commands.h"
#include "termclient/line_editor.h"
#include "termclient/paths.h"
#include "termclient/raw_terminal.h"
#include "termclient/signals.h"
#include "termclient/terminal_safe.h"
#include "termclient/wrap.h"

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

// The console of the running client, for the prompt after a stop. The
// signal thread draws through it under the lock, so main cannot take the
// console away (and free it) while a continued job is drawing its prompt.
// The terminal's columns, read at start and again on every resize.
std::atomic<int> columns{0};

std::mutex runningMu;
tui::console* running = nullptr;

void setRunning(tui::console* c) {
  std::lock_guard lk(runningMu);
  running = c;
}

// The interrupt ends like the interrupt key; terminate and hang-up restore
// the terminal and then take their default action. The stop key hands the
// shell its terminal as it was and stops; once continued, raw input and
// the prompt come back. A resize sets the width lines are wrapped at.
void onSignal(int sig) {
  if (sig == SIGWINCH) {
    columns = termclient::terminalColumns(STDOUT_FILENO);
    return;
  }
  if (sig == SIGTSTP) {
    termclient::suspendTerminal();
    termclient::stopAsTheShellAsked();
    if (termclient::resumeTerminal()) {
      std::lock_guard lk(runningMu);
      if (running != nullptr) running->restorePrompt();
    }
    return;
  }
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
  termclient::signalThread signals(onSignal, {}, {SIGTSTP, SIGWINCH});
  // wcwidth counts the columns of what is printed in the user's encoding.
  std::setlocale(LC_CTYPE, "");
  columns = termclient::terminalColumns(STDOUT_FILENO);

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
  opt.marked = ::isatty(STDOUT_FILENO) == 1;
  // Secrets from the environment keep them out of the process list and the
  // shell history; a flag still wins.
  opt.password = termclient::flagOrEnv(fs.Given("password"), opt.password, termclient::kPasswordEnv);
  opt.pin = termclient::flagOrEnv(fs.Given("pin"), opt.pin, termclient::kPinEnv);

  auto c = tui::client::New(opt, writeOut, [](int status) { leave(status); },
                            [] { return columns.load(); });
  if (!c.ok()) {
    // The error may quote what a stranger on the address sent.
    writeOut(termclient::terminalSafe("нет связи с узлом: " + c.error().text()) + "\n");
    return 1;
  }
  tui::client& cl = **c;
  tui::console& con = cl.console();
  const tui::printer say = [&con](std::string_view s) { con.print(s); };
  cl.Watch("chats", json::Value::MakeObject());
  if (!opt.plain) {
    std::string help;
    for (const char* l : kHelp) help += l;
    say(help);
  }
  if (!join.empty()) tui::join(join, cl, say);

  termclient::enterRaw(writeOut);
  // A paste is text of the line being typed, never lines that run one by
  // one. The plain mode's output is a program's: no mode is asked there.
  if (!opt.plain) termclient::enableBracketedPaste();
  // The echo goes through the console, which keeps the prompt line as it
  // stands for the reader's lines to go above it.
  termclient::lineEditor editor(termclient::stdinSource(),
                                opt.plain ? termclient::echoSink()
                                          : termclient::echoSink([&con](std::string_view s) { con.echo(s); }),
                                termclient::stdinReady(),
                                // The terminal no longer stops on the key: the
                                // process asks itself, and the signal thread
                                // hands the shell its terminal as before.
                                [] { ::kill(::getpid(), SIGTSTP); });
  setRunning(&con);
  con.showPrompt();
  bool interrupted = false;
  for (;;) {
    auto line = editor.readLine();
    if (!line.ok()) {
      interrupted = Is(line.error(), termclient::ErrInterrupted);
      break;
    }
    const std::string_view text = TrimSpace(*line);
    if (!text.empty() && tui::dispatch(text, cl, say) == tui::next::kQuit) break;
    con.showPrompt();
  }
  // The link goes first: once its reader has ended nothing prints, and the
  // shell gets its terminal back untouched.
  cl.Close();
  setRunning(nullptr);
  con.close();
  if (interrupted) writeOut("\n");
  termclient::restoreTerminal();
  return 0;
}
