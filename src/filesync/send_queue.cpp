// The send queue: serving queues the chunks it accepted for a requester,
// and one send task turns them into chunk-data frames, one frame per job
// per turn. The queue's lock is taken step by step and never held while the
// Peer, the completions or the logger are called.
#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "filesync/frames.h"
#include "filesync/transfer.h"

namespace vox::filesync {

namespace {

std::string sentKey(const std::string& chat, const std::string& file, const std::string& peer) {
  std::string key;
  key.reserve(chat.size() + file.size() + peer.size() + 2);
  key += chat;
  key += '\0';
  key += file;
  key += '\0';
  key += peer;
  return key;
}

// The first job of (chat, file, requester), or none.
std::shared_ptr<sendJob> findJob(const std::vector<std::shared_ptr<sendJob>>& jobs,
                                 const std::string& chat, const std::string& file,
                                 const std::string& peer) {
  for (const auto& j : jobs) {
    if (j->chatID == chat && j->fileID == file && j->requester == peer) return j;
  }
  return nullptr;
}

void eraseJob(std::vector<std::shared_ptr<sendJob>>& jobs, const std::shared_ptr<sendJob>& job) {
  auto it = std::find(jobs.begin(), jobs.end(), job);
  if (it != jobs.end()) jobs.erase(it);
}

int64_t base64Length(size_t bytes) { return static_cast<int64_t>(4 * ((bytes + 2) / 3)); }

// A sealed chunk is its plaintext and the cipher's tag.
constexpr int64_t kSealedChunkOverhead = 16;

// The job's sealed chunk sizes, from the file's record; left unknown for a
// record that is absent or does not add up.
void shapeJob(sendJob& job, const std::optional<storage::FileRecord>& rec) {
  job.shaped = true;
  if (!rec || rec->ChunkSize <= 0 || rec->Size < 0 || rec->Chunks.empty()) return;
  const int64_t count = static_cast<int64_t>(rec->Chunks.size());
  const int64_t last = rec->Size - (count - 1) * rec->ChunkSize;
  if (last < 0 || last > rec->ChunkSize) return;
  job.sealedChunk = rec->ChunkSize + kSealedChunkOverhead;
  job.lastChunk = rec->Chunks.back();
  job.sealedLast = last + kSealedChunkOverhead;
}

// The sealed size the chunk should have; 0 when the job does not know.
int64_t expectedSealed(const sendJob& job, const std::string& chunkID) {
  if (job.sealedChunk <= 0) return 0;
  return chunkID == job.lastChunk ? job.sealedLast : job.sealedChunk;
}

uint32_t timesGiven(const sentRecord& rec, const std::string& chunk) {
  auto it = rec.given.find(chunk);
  return it == rec.given.end() ? 0 : it->second;
}

}  // namespace

sendQueue::~sendQueue() {
  {
    std::lock_guard lk(wakeMu);
    closing = true;
  }
  wakeCv.notify_all();
  if (own.joinable()) own.join();
}

void sendQueue::signal() {
  {
    std::lock_guard lk(wakeMu);
    woken = true;
  }
  wakeCv.notify_one();
}

void Transfer::queueSend(const std::string& chatID, const std::string& fileID,
                         const std::string& requester, const std::vector<std::string>& chunks) {
  size_t added = 0;
  size_t jobs = 0;
  bool refusedFirst = false;
  bool spent = false;
  {
    std::lock_guard lk(sending_.mu);
    std::shared_ptr<sendJob> job = findJob(sending_.jobs, chatID, fileID, requester);
    // A member that spent its minute is answered with claims only.
    const bool overBudget = !budgetLeft(requester, true) && !budgetLeft(requester, false);
    if (overBudget) {
      shedJob(job);
      spent = spentOnce(requester);
      job = nullptr;
    }
    const auto ofMember = static_cast<size_t>(std::count_if(
        sending_.jobs.begin(), sending_.jobs.end(),
        [&](const auto& j) { return j->requester == requester; }));
    if (!job && !overBudget) {
      if (sending_.jobs.size() >= kMaxSendJobs || ofMember >= kMaxSendJobsPerMember) {
        refusedFirst = !sending_.jobsFullLogged;
        sending_.jobsFullLogged = true;
      } else {
        job = std::make_shared<sendJob>();
        job->chatID = chatID;
        job->fileID = fileID;
        job->requester = requester;
        sending_.jobs.push_back(job);
      }
    }
    const auto now = clock_->Now();
    std::erase_if(sending_.sent,
                  [&](const auto& kv) { return now - kv.second.touched > kSentRecordLifetime; });
    if (job) {
      auto recIt = sending_.sent.find(sentKey(chatID, fileID, requester));
      sentRecord* rec = recIt == sending_.sent.end() ? nullptr : &recIt->second;
      const bool repeatsLeft = budgetLeft(requester, true);
      const bool freshLeft = budgetLeft(requester, false);
      for (const auto& c : chunks) {
        if (job->promised.count(c) > 0) continue;
        if (rec != nullptr) {
          if (auto l = rec->listed.find(c); l != rec->listed.end() && now - l->second < kResendAfter) {
            // Sent just now: its frame may still be on its way, and a
            // member asking again and again gets it once per kResendAfter.
            rec->touched = now;
            continue;
          }
        }
        // The kind of chunk the member spent its minute on waits for the
        // next minute; it is claimed meanwhile.
        if (!(rec != nullptr && timesGiven(*rec, c) >= kFirstCopies ? repeatsLeft : freshLeft)) {
          spent = spentOnce(requester) || spent;
          continue;
        }
        job->promised.insert(c);
        job->pending.push_back(c);
        ++added;
      }
      if (job->pending.empty()) eraseJob(sending_.jobs, job);
    }
    jobs = sending_.jobs.size();
    if (jobs < kMaxSendJobs) sending_.jobsFullLogged = false;
  }
  if (spent) saySpent(requester);
  if (refusedFirst) {
    log::Warn("обмен файлами: очередь выдачи полна",
              {{"file", shortID(fileID)}, {"peer", shortID(requester)}, {"limit", kMaxSendJobs}});
  }
  if (added > 0 && jobs > 1) {
    log::Info("обмен файлами: очередь выдачи",
              {{"file", shortID(fileID)}, {"chunks", added}, {"files", jobs}});
  }
  startSending();
  sending_.signal();
}

std::vector<std::string> Transfer::claimFor(const std::string& chatID, const std::string& fileID,
                                            const std::string& requester,
                                            const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& c) {
    if (seen.insert(c).second) out.push_back(c);
  };
  for (const auto& c : chunks) add(c);
  std::lock_guard lk(sending_.mu);
  if (auto job = findJob(sending_.jobs, chatID, fileID, requester)) {
    for (const auto& c : job->promised) add(c);
  }
  if (auto it = sending_.sent.find(sentKey(chatID, fileID, requester)); it != sending_.sent.end()) {
    for (const auto& [c, n] : it->second.listed) add(c);
  }
  return out;
}

void Transfer::forgetSent(const std::string& chatID, const std::string& fileID,
                          const std::string& requester) {
  std::lock_guard lk(sending_.mu);
  // What was given stays known: a member that says enough and asks again
  // is sent the file again from its budget of repeats.
  if (auto it = sending_.sent.find(sentKey(chatID, fileID, requester)); it != sending_.sent.end()) {
    it->second.listed.clear();
  }
  if (auto job = findJob(sending_.jobs, chatID, fileID, requester)) {
    job->ended = true;
    eraseJob(sending_.jobs, job);
  }
}

void Transfer::freshRequest(const std::string& chatID, const std::string& fileID,
                            const std::string& requester, const std::vector<std::string>& need) {
  std::lock_guard lk(sending_.mu);
  const auto now = clock_->Now();
  auto it = sending_.sent.find(sentKey(chatID, fileID, requester));
  if (it == sending_.sent.end() || now - it->second.since < kResendAfter) return;
  it->second.since = now;
  auto job = findJob(sending_.jobs, chatID, fileID, requester);
  std::unordered_set<std::string> pending;
  if (job) pending.insert(job->pending.begin(), job->pending.end());
  // Only what the requester still needs was lost on its way; what it no
  // longer names arrived and stays sent.
  for (const auto& c : need) {
    it->second.listed.erase(c);
    if (job && pending.count(c) == 0) job->promised.erase(c);
  }
}

bool Transfer::budgetLeft(const std::string& member, bool repeat) {
  auto it = sending_.budgets.find(member);
  if (it == sending_.budgets.end()) return true;
  if (clock_->Now() - it->second.windowStart >= kMemberSendWindow) return true;
  if (repeat) {
    const int64_t budget = opts_.MemberSendBytesPerMinute > 0 ? opts_.MemberSendBytesPerMinute
                                                              : kMemberSendBytesPerMinute;
    return it->second.repeats < budget;
  }
  const int64_t budget = opts_.MemberFreshBytesPerMinute > 0 ? opts_.MemberFreshBytesPerMinute
                                                             : kMemberFreshBytesPerMinute;
  return it->second.fresh < budget;
}

bool Transfer::isRepeat(const sendJob& job, const std::string& chunk) {
  auto it = sending_.sent.find(sentKey(job.chatID, job.fileID, job.requester));
  return it != sending_.sent.end() && timesGiven(it->second, chunk) >= kFirstCopies;
}

void Transfer::chargeBudget(const std::string& member, int64_t repeats, int64_t fresh) {
  std::lock_guard lk(sending_.mu);
  const auto now = clock_->Now();
  auto it = sending_.budgets.find(member);
  if (it == sending_.budgets.end()) {
    if (sending_.budgets.size() >= kMaxSendBudgets) {
      sending_.budgets.erase(std::min_element(
          sending_.budgets.begin(), sending_.budgets.end(), [](const auto& a, const auto& b) {
            return a.second.windowStart < b.second.windowStart;
          }));
    }
    it = sending_.budgets.emplace(member, sendBudget{now, 0, 0, false}).first;
  }
  if (now - it->second.windowStart >= kMemberSendWindow) it->second = sendBudget{now, 0, 0, false};
  it->second.repeats += repeats;
  it->second.fresh += fresh;
}

void Transfer::shedJob(const std::shared_ptr<sendJob>& job) {
  if (!job) return;
  for (const auto& c : job->pending) job->promised.erase(c);
  job->pending.clear();
  eraseJob(sending_.jobs, job);
}

bool Transfer::spentOnce(const std::string& member) {
  auto it = sending_.budgets.find(member);
  if (it == sending_.budgets.end() || it->second.spentLogged) return false;
  it->second.spentLogged = true;
  return true;
}

void Transfer::saySpent(const std::string& member) {
  log::Warn("обмен файлами: участник выбрал свою долю выдачи за минуту, дальше только заявки",
            {{"peer", shortID(member)}});
}

void Transfer::startSending() {
  std::call_once(sending_.start, [this] {
    auto body = [this] { runSends(); };
    if (opts_.startTask && opts_.publishTask) {
      // A closing owner starts nothing: frames are then published by the
      // send task itself.
      for (size_t i = 0; i < kPublishTasks; ++i) {
        if (opts_.startTask([this] { runPublishes(); })) sending_.publishTask = true;
      }
    }
    if (opts_.startTask) {
      // A closing owner starts nothing; nothing is sent then.
      (void)opts_.startTask(body);
    } else {
      sending_.own = std::thread(body);
    }
  });
}

void Transfer::runSends() {
  CancelRegistration onStop = stop_.AfterCancel([this] { sending_.signal(); });
  auto ending = [this] {
    std::lock_guard lk(sending_.wakeMu);
    return sending_.closing || stop_.Done();
  };
  while (!ending()) {
    std::shared_ptr<sendJob> job = nextSendJob();
    if (!job) {
      std::unique_lock lk(sending_.wakeMu);
      sending_.wakeCv.wait(lk, [this] {
        return sending_.woken || sending_.closing || stop_.Done();
      });
      sending_.woken = false;
      continue;
    }
    if (job->ended) {
      dropSendJob(job);
      continue;
    }
    if (Error err = sendFrame(job)) {
      log::Warn("обмен файлами: отдача не ушла",
                {{"chat", shortID(job->chatID)}, {"file", shortID(job->fileID)}, {"err", err}});
      dropSendJob(job);
    }
  }
}

void Transfer::runPublishes() {
  CancelRegistration onStop = stop_.AfterCancel([this] {
    std::lock_guard lk(sending_.outMu);
    sending_.outCv.notify_all();
  });
  while (true) {
    sendQueue::builtFrame f;
    {
      std::unique_lock lk(sending_.outMu);
      sending_.outCv.wait(lk, [this] { return !sending_.out.empty() || stop_.Done(); });
      if (stop_.Done()) return;
      f = std::move(sending_.out.front());
      sending_.out.pop_front();
      sending_.outCv.notify_all();
    }
    // The requester may have said enough while the frame waited.
    if (f.job->ended) continue;
    if (Error err = peer_->PublishTaken(f.job->chatID, std::move(f.frame), laneOf(kFrameData))) {
      log::Warn("обмен файлами: отдача не ушла",
                {{"chat", shortID(f.job->chatID)}, {"file", shortID(f.job->fileID)}, {"err", err}});
      dropSendJob(f.job);
    }
  }
}

bool Transfer::handOver(const std::shared_ptr<sendJob>& job, json::Value& frame) {
  if (!sending_.publishTask) return false;
  std::unique_lock lk(sending_.outMu);
  sending_.outCv.wait(lk, [this] { return sending_.out.size() < kMaxFramesAhead || stop_.Done(); });
  // At the stop the frame goes unsent, as every queued send does.
  if (!stop_.Done()) sending_.out.push_back({job, std::move(frame)});
  sending_.outCv.notify_all();
  return true;
}

size_t Transfer::TEST_FramesAhead() {
  std::lock_guard lk(sending_.outMu);
  return sending_.out.size();
}

std::shared_ptr<sendJob> Transfer::nextSendJob() {
  std::lock_guard lk(sending_.mu);
  if (sending_.jobs.empty()) return nullptr;
  // The next member after the last served, in DID order, round again past
  // the end; of its jobs, the one that waited longest, which then goes to
  // the back of the queue.
  const std::string* next = nullptr;
  const std::string* first = nullptr;
  for (const auto& j : sending_.jobs) {
    const std::string& m = j->requester;
    if (first == nullptr || m < *first) first = &m;
    if (m > sending_.lastMember && (next == nullptr || m < *next)) next = &m;
  }
  const std::string member = next != nullptr ? *next : *first;
  auto it = std::find_if(sending_.jobs.begin(), sending_.jobs.end(),
                         [&](const auto& j) { return j->requester == member; });
  std::shared_ptr<sendJob> job = *it;
  sending_.jobs.erase(it);
  sending_.jobs.push_back(job);
  sending_.lastMember = member;
  return job;
}

void Transfer::dropSendJob(const std::shared_ptr<sendJob>& job) {
  std::lock_guard lk(sending_.mu);
  eraseJob(sending_.jobs, job);
}

std::optional<std::string> Transfer::popPending(const std::shared_ptr<sendJob>& job, bool take) {
  std::lock_guard lk(sending_.mu);
  if (job->pending.empty()) return std::nullopt;
  std::string c = job->pending.front();
  if (take) job->pending.pop_front();
  return c;
}

Error Transfer::sendFrame(const std::shared_ptr<sendJob>& job) {
  {
    std::unique_lock lk(sending_.mu);
    if (!budgetLeft(job->requester, true) && !budgetLeft(job->requester, false)) {
      shedJob(job);
      const bool say = spentOnce(job->requester);
      lk.unlock();
      if (say) saySpent(job->requester);
      return {};
    }
  }
  const int64_t limit = frameLimit();
  const std::string did = peer_->DID();
  const int64_t base =
      static_cast<int64_t>(job->fileID.size() + did.size()) + kFrameBaseCost;
  int64_t used = base;
  json::Array entries;
  // Chunk bytes sent again and sent for the first time, for the budget.
  int64_t repeatBytes = 0;
  int64_t freshBytes = 0;
  if (!job->shaped) shapeJob(*job, peer_->File(job->fileID));
  auto costOf = [](const std::string& id, int64_t sealed) {
    return static_cast<int64_t>(id.size()) + base64Length(static_cast<size_t>(sealed)) +
           kFrameEntryCost;
  };
  while (true) {
    std::optional<std::string> c = popPending(job, false);
    if (!c) break;
    // Queued before its member spent that kind of budget: claimed, and
    // sent once there is budget again.
    bool repeat = false;
    {
      std::lock_guard lk(sending_.mu);
      repeat = isRepeat(*job, *c);
      if (!budgetLeft(job->requester, repeat)) {
        if (!job->pending.empty() && job->pending.front() == *c) {
          job->pending.pop_front();
          job->promised.erase(*c);
        }
        continue;
      }
    }
    // A chunk that will not fit waits for the next frame unread.
    if (const int64_t sealed = expectedSealed(*job, *c);
        sealed > 0 && !entries.empty() && used + costOf(*c, sealed) > limit) {
      break;
    }
    std::optional<std::string> bytes = peer_->GetChunk(*c);
    if (!bytes) {
      // Gone from the store since it was queued (reclaimed, or never
      // stored after all): nothing to send.
      (void)popPending(job, true);
      continue;
    }
    const int64_t cost = costOf(*c, static_cast<int64_t>(bytes->size()));
    used += cost;
    if (!entries.empty() && used > limit) break;
    if (cost + base > limit) {
      log::Error("обмен файлами: кусок больше предела кадра", {{"chat", shortID(job->chatID)},
                                                                 {"hash", shortID(*c)},
                                                                 {"bytes", cost},
                                                                 {"limit", limit}});
    }
    (void)popPending(job, true);
    (repeat ? repeatBytes : freshBytes) += base64Length(bytes->size());
    json::Value entry = json::Value::MakeObject();
    entry.Set("h", *c);
    entry.Set("d", Base64StdEncode(*bytes));
    entries.push_back(std::move(entry));
  }
  rememberSent(job, entries);
  if (!entries.empty()) {
    chargeBudget(job->requester, repeatBytes, freshBytes);
    log::Info("обмен файлами: отдаю куски", {{"chat", shortID(job->chatID)},
                                              {"file", shortID(job->fileID)},
                                              {"chunks", entries.size()}});
    json::Value brs = json::Value::MakeObject();
    brs.Set("T", std::string(kFrameData));
    brs.Set("S", did);
    brs.Set("D", peer_->Device());
    brs.Set("fid", job->fileID);
    brs.Set("bchunks", json::Value(std::move(entries)));
    if (!handOver(job, brs)) {
      if (Error err = peer_->Publish(job->chatID, brs, laneOf(kFrameData))) return err;
    }
  }
  {
    // Checked and removed in one hold: chunks queued meanwhile keep the job.
    std::lock_guard lk(sending_.mu);
    if (job->pending.empty()) eraseJob(sending_.jobs, job);
  }
  return {};
}

void Transfer::rememberSent(const std::shared_ptr<sendJob>& job, const json::Array& entries) {
  if (entries.empty()) return;
  std::lock_guard lk(sending_.mu);
  const std::string key = sentKey(job->chatID, job->fileID, job->requester);
  auto it = sending_.sent.find(key);
  if (it == sending_.sent.end()) {
    if (sending_.sent.size() >= kMaxSentRecords) {
      auto oldest = std::min_element(
          sending_.sent.begin(), sending_.sent.end(),
          [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
      sending_.sent.erase(oldest);
    }
    it = sending_.sent.emplace(key, sentRecord{}).first;
    it->second.since = clock_->Now();
  }
  const auto now = clock_->Now();
  for (const auto& e : entries) {
    const json::Value& h = e.Get("h");
    if (h.IsString() && !h.str().empty()) {
      it->second.listed[h.str()] = now;
      ++it->second.given[h.str()];
    }
  }
  it->second.touched = now;
}

size_t Transfer::TEST_SendJobs() {
  std::lock_guard lk(sending_.mu);
  return sending_.jobs.size();
}

size_t Transfer::TEST_SentRecords() {
  std::lock_guard lk(sending_.mu);
  return sending_.sent.size();
}

}  // namespace vox::filesync
