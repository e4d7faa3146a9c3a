// For tests of playlists and the play queue: a files port standing in for
// the node's own, whose file rows a test sets per chat and which records
// every DownloadNow; a held DownloadNow waits until it is let go or its
// context ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/ports/ports.h"

namespace vox::engine::testing {

// Polls f until it holds or the bound passes.
inline bool holdsWithin(const std::function<bool()>& f, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class standInFiles final : public FilesPort {
 public:
  Result<std::vector<FileItem>> Files(const std::string& chat) override {
    std::lock_guard lk(mu_);
    ++reads_[chat];
    if (failing_.contains(chat)) return Error::New("хранилище: файлы чата не прочитаны");
    auto it = rows_.find(chat);
    return it == rows_.end() ? std::vector<FileItem>{} : it->second;
  }
  Error DownloadNow(const Context& ctx, const std::string& chat, const std::string& fileID,
                    std::chrono::milliseconds wait) override {
    std::unique_lock lk(mu_);
    calls_.push_back(chat + "/" + fileID + " " + std::to_string(wait.count()));
    ++waiting_;
    cv_.notify_all();
    while (hold_ && !ctx.Done()) cv_.wait_for(lk, std::chrono::milliseconds(5));
    --waiting_;
    cv_.notify_all();
    return ctx.Done() ? ctx.Err() : Error{};
  }

  void setRows(const std::string& chat, std::vector<FileItem> rows) {
    std::lock_guard lk(mu_);
    rows_[chat] = std::move(rows);
  }
  void failChat(const std::string& chat) {
    std::lock_guard lk(mu_);
    failing_.insert(chat);
  }
  void hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // "chat/file wait-ms" per call, in call order.
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int reads(const std::string& chat) {
    std::lock_guard lk(mu_);
    return reads_[chat];
  }
  // Waits (bounded) until n calls are inside DownloadNow at once.
  bool awaitWaiting(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return waiting_ == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<FileItem>> rows_;
  std::set<std::string> failing_;
  std::map<std::string, int> reads_;
  std::vector<std::string> calls_;
  bool hold_ = false;
  int waiting_ = 0;
};

// A file row of chat: state "complete", "partial" or "announced"; stalled
// is the stall verdict.
inline FileItem fileRow(const std::string& chat, const std::string& id, const std::string& mime,
                        const std::string& state, int64_t ts, const std::string& stalled = "") {
  FileItem f;
  f.ID = id;
  f.ChatID = chat;
  f.Name = id + ".bin";
  f.MIME = mime;
  f.State = state;
  f.ChunksTotal = 4;
  f.ChunksHave = state == "complete" ? 4 : state == "partial" ? 1 : 0;
  f.Stalled = stalled;
  f.TS = ts;
  return f;
}

}  // namespace vox::engine::testing
