// A program run by an end-to-end test: standard output and standard error
// gathered into one text the test waits on, standard input held open until
// the test closes it, and the process killed when the test forgets it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vox::e2e {

class Process {
 public:
  // Starts path with args; env holds variables to set ("" unsets one).
  Process(const std::string& path, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envText.push_back(kv);
    }
    for (const auto& [k, v] : env) {
      if (!v.empty()) envText.push_back(k + "=" + v);
    }
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    int rc = ::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lk(mu_);
        if (n <= 0) {
          eof_ = true;
          cv_.notify_all();
          break;
        }
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }

  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    CloseStdin();
    if (reader_.joinable()) reader_.join();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void Write(const std::string& text) {
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }

  // The line holding text once it appears (without its line feed), none
  // when the output ends or the wait runs out first.
  std::optional<std::string> WaitLine(const std::string& text,
                                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lk(mu_);
    std::optional<std::string> line;
    cv_.wait_for(lk, limit, [&] {
      size_t at = out_.find(text);
      if (at != std::string::npos) {
        size_t end = out_.find('\n', at);
        if (end == std::string::npos && !eof_) return false;
        size_t begin = out_.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        line = out_.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        return true;
      }
      return eof_;
    });
    return line;
  }

  // The exit code, or none when the process did not end in time (or was
  // ended by a signal).
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (reader_.joinable()) reader_.join();
    if (!WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }

  std::string Output() {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
};

// A stand-in relay with the pool "default" (key "secret") and a stand-in
// site that hands out that relay and pool, on loopback ports chosen at run
// time. Stop() ends the site before the relay.
struct relayAndSite {
  // Empty when both came up, else the output of the one that did not.
  std::string Start(const std::string& relayProgram, const std::string& siteProgram,
                    const std::vector<std::string>& relayFlags = {}) {
    std::vector<std::string> relayArgs{"-listen", "127.0.0.1:0", "-pool", "default:secret"};
    relayArgs.insert(relayArgs.end(), relayFlags.begin(), relayFlags.end());
    relay = std::make_unique<Process>(relayProgram, relayArgs);
    auto relayLine = relay->WaitLine("RELAY ");
    if (!relayLine) return "relay: " + relay->Output();
    relayURL = relayLine->substr(relayLine->find("ws://"));
    site = std::make_unique<Process>(
        siteProgram, std::vector<std::string>{"-listen", "127.0.0.1:0", "-relay", relayURL,
                                              "-pool", "default", "-pool-key", "secret"});
    auto siteLine = site->WaitLine("SITE ");
    if (!siteLine) return "site: " + site->Output();
    siteURL = siteLine->substr(siteLine->find("http://"));
    return "";
  }
  void Stop() {
    site.reset();
    relay.reset();
  }

  std::unique_ptr<Process> relay, site;
  std::string relayURL, siteURL;
};

// A field of /proc/PID/status ("Threads", "VmHWM" in KiB), -1 when unread.
inline int64_t ProcStatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
  }
  return -1;
}

}  // namespace vox::e2e
