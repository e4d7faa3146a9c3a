/*
 * Decides which attachments are fetched unasked and runs those fetches, along with the ones a
 * caller asks for. Records enter through offerRecord or DownloadNow and wait in queue_.
 * downloadLoop runs one pass per wake, and the pass hands what the sleep state and free space
 * allow to host tasks running fetchForDownload. That method reports to the queue first, then to
 * the waiters, and pokes the loop because a place has come free. Settings, waiters and the space
 * pause are shared between threads under mu_, which is released before the host, the queue or a
 * waiter is called.
 */
#include "engine/files/auto_download.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "engine/files/file_item.h"
#include "engine/files/holding.h"
#include "filesync/download.h"

namespace vox::engine {

using autodownload::Item;
using autodownload::Priority;
using autodownload::Settings;
using std::chrono::milliseconds;

const Error ErrFileUnknown = Error::New("узел: файл неизвестен");

namespace {

constexpr std::string_view kStateComplete = kFileComplete;
constexpr std::string_view kStateBroken = kFileBroken;

// An empty chat falls back to the record's own. Record times are in microseconds and item times in
// milliseconds, so 1'700'000'000'000'000 becomes 1'700'000'000'000.
Item itemOf(const std::string& chat, const storage::FileRecord& rec) {
  Item item;
  item.File = rec.FileID;
  item.Chat = chat.empty() ? rec.ChatID : chat;
  item.Name = rec.Name;
  item.MIME = rec.MIME;
  item.Size = rec.Size;
  item.At = rec.TS / 1000;
  return item;
}

std::string localStamp(int64_t ms) { return FormatLogStamp(FromUnixMilli(ms)); }

// The stored settings; none when missing, empty or unparsable.
std::optional<Settings> parseStored(const Result<std::optional<std::string>>& stored) {
  // A failed read counts as nothing stored, so it leads to the defaults. The order matters: each
  // test makes the next dereference valid.
  if (!stored.ok() || !stored->has_value() || (*stored)->empty()) return std::nullopt;
  auto v = json::Parse(**stored);
  if (!v.ok()) return std::nullopt;
  auto s = Settings::FromJSON(*v);
  if (!s.ok()) return std::nullopt;
  return *s;
}

}  // namespace

// ---- Pure rules ----

Settings settingsFromStored(const Result<std::optional<std::string>>& stored) {
  return parseStored(stored).value_or(autodownload::Defaults());
}

// The checks run from strongest to weakest: charging outweighs a dark screen, and only then does
// the light window count. With the screen dark for 100 s, 200 s of the 300 s remain and the state
// is light; at exactly 300 s nothing remains and it is deep.
sleepState sleepStateOf(const powerFacts& f, int64_t now, int active) {
  if (!f.sleeps || f.awake) return {"awake", milliseconds(0)};
  if (f.charging) return {"half", milliseconds(0)};
  // Zero means the moment is not known. The window then starts at now, so every call sees it whole
  // until a time is set.
  const int64_t darkSince = f.screenOffAt != 0 ? f.screenOffAt : now;
  const milliseconds left(darkSince + kLightWindow.count() - now);
  if (left <= milliseconds(0)) return {"deep", milliseconds(0)};
  if (!f.powerSave) return {"light", left};
  // Under power save the window lasts only while a download is active or a serving hold has time
  // left; otherwise the device counts as deep at once.
  if (active > 0 || f.servingLeft > milliseconds(0)) return {"light-saving", left};
  return {"deep", milliseconds(0)};
}

// Lower numbers are more urgent, so 3 admits every priority from 0 to 3 and -1 admits none, not
// even a file asked for now. In the light state the cap keeps a fetch from outlasting the window.
// "awake" and "half" share the last line.
downloadCeilingInfo ceilingOf(const sleepState& s) {
  if (s.name == "light") return {3, s.lightLeft, ""};
  if (s.name == "light-saving") return {-1, s.lightLeft, "asleep"};
  if (s.name == "deep") return {-1, std::nullopt, "asleep"};
  return {3, std::nullopt, ""};
}

std::string connectionOf(const powerFacts& f) {
  if (!f.sleeps || !f.powerKnown) return "unknown";
  return std::string(f.unmetered ? autodownload::kConnectionWifi
                                 : autodownload::kConnectionCellular);
}

Priority offerPriority(int64_t announcedMicros, int64_t nowMS) {
  const int64_t at = announcedMicros / 1000;
  // A time ahead of this clock gives a negative age and counts as fresh. The bound is inclusive:
  // 300'000 ms old gives 2, 300'001 gives 3.
  if (announcedMicros > 0 && nowMS - at <= kFreshAnnouncement.count()) return 2;
  return 3;
}

Error joinDownloadError(const Error& kind, const Error& cause) {
  return Join(kind.text() + "\n" + cause.text(), {kind, cause});
}

// ---- Waiters ----

// One caller's result: the first settlement is kept, later ones dropped.
struct autoDownloadRuntime::resultSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> result;

  void send(const Error& err) {
    {
      std::lock_guard lk(mu);
      if (result) return;
      result = err;
    }
    // Notified after mu is released, so the woken caller can take it at once. The result was
    // stored under mu, where the caller's predicate reads it, so it cannot slip in between that
    // check and the sleep.
    cv.notify_all();
  }
};

std::shared_ptr<autoDownloadRuntime::resultSlot> autoDownloadRuntime::wait(
    const std::string& fileID) {
  auto slot = std::make_shared<resultSlot>();
  MutexLock lk(mu_);
  auto& list = waiters_[fileID];
  // The dropped caller still owns its slot through its own pointer. It hears no result and ends by
  // its timeout or its context.
  if (list.size() >= kMaxWaitersPerFile) list.erase(list.begin());
  list.push_back(slot);
  return slot;
}

// Takes the whole list out under the lock and sends without it. A caller that registers afterwards
// starts a new list and waits for the next outcome. With nobody waiting it does nothing.
void autoDownloadRuntime::settle(const std::string& fileID, const Error& err) {
  std::vector<std::shared_ptr<resultSlot>> list;
  {
    MutexLock lk(mu_);
    auto it = waiters_.find(fileID);
    if (it == waiters_.end()) return;
    list = std::move(it->second);
    waiters_.erase(it);
  }
  for (const auto& slot : list) slot->send(err);
}

// ---- The runtime ----

autoDownloadRuntime::autoDownloadRuntime(downloadHost& host)
    : host_(host), queue_(autodownload::NewQueue([&host] { return host.nowMS(); })) {
  // Read before mu_ is taken, because the host is not called under it. The queue's clock refers to
  // the host, which therefore has to outlive the runtime.
  std::optional<Settings> stored = parseStored(host_.storedSettings());
  MutexLock lk(mu_);
  settings_ = std::move(stored);
}

Settings autoDownloadRuntime::current() {
  MutexLock lk(mu_);
  return settings_.value_or(autodownload::Defaults());
}

void autoDownloadRuntime::pauseForSpace(int64_t until) {
  MutexLock lk(mu_);
  noSpaceUntil_ = until;
}

bool autoDownloadRuntime::spacePaused(int64_t now) {
  MutexLock lk(mu_);
  return now < noSpaceUntil_;
}

std::optional<int64_t> autoDownloadRuntime::nextWakeAt(int64_t now) {
  std::optional<int64_t> next = queue_->NextRetry();
  // The failed file may be far along its back-off; the others it held
  // back are free again when the pause ends, not when it is retried.
  MutexLock lk(mu_);
  // A pause that is over has to be ignored: its end lies in the past, so the loop would get a zero
  // delay and wake again and again. With a retry due in 360 s and a pause ending in 120 s, the
  // answer is 120 s.
  if (now < noSpaceUntil_ && (!next || noSpaceUntil_ < *next)) next = noSpaceUntil_;
  return next;
}

sleepState autoDownloadRuntime::currentSleepState() {
  // The queue's lock first, then the power state's: never both at once.
  const int active = queue_->Active();
  const powerFacts f = host_.power();
  return sleepStateOf(f, host_.nowMS(), active);
}

void autoDownloadRuntime::SetOpen(const std::vector<std::string>& chats) {
  queue_->SetOpen(chats);
  poke();
}

Error autoDownloadRuntime::SetAutoDownload(const Settings& s) {
  auto text = json::Marshal(s.ToJSON());
  if (!text.ok()) return Errorf("узел: настройки автозагрузки: %w", text.error());
  // Stored first, applied second: when the store fails, the settings in force stay as they were
  // and still match the stored text.
  if (Error err = host_.storeSettings(*text)) {
    return Errorf("узел: настройки автозагрузки: %w", err);
  }
  {
    MutexLock lk(mu_);
    settings_ = s;
  }
  offerPendingFiles();
  host_.notifyDownloads();
  poke();
  return {};
}

Result<std::string> autoDownloadRuntime::fileState(const storage::FileRecord& rec) {
  std::map<std::string, bool> held;
  // A record without a chunk list needs no query. HoldingOf then judges it with an empty map.
  if (!rec.Chunks.empty()) {
    auto got = host_.hasChunks(rec.Chunks);
    if (!got.ok()) return got.error();
    held = std::move(*got);
  }
  return std::string(HoldingOf(rec, held, host_.fileBroken(rec.FileID)).state());
}

void autoDownloadRuntime::offerFileForDownload(const std::string& chat, const std::string& fileID,
                                               int64_t announcedMicros) {
  auto rec = host_.fileRecord(fileID);
  if (!rec.ok() || !rec->has_value()) return;
  const storage::FileRecord& r = **rec;
  if (r.Deleted || !r.Role.empty()) return;
  offerRecord(chat, r, offerPriority(announcedMicros, host_.nowMS()));
}

// Decides one record and either queues it, records the refusal or leaves no trace. Deleted files
// and files with a role are not checked here; both callers in this class filter them out first.
void autoDownloadRuntime::offerRecord(const std::string& chat, const storage::FileRecord& rec,
                                      Priority p) {
  auto state = fileState(rec);
  if (!state.ok()) {
    log::Warn("автозагрузка: состояние файла не прочитано",
              {{"file", rec.FileID}, {"err", state.error()}});
    return;
  }
  if (*state == kStateBroken) return;
  const bool body = !rec.Chunks.empty() || !rec.EK.empty();
  // One copy serves both the decision and the log line, so the logged threshold is the one that
  // was applied.
  const Settings s = current();
  const int64_t now = host_.nowMS();
  const int64_t arrived = rec.TS / 1000;
  const int64_t announced = rec.AnnouncedTS / 1000;
  const autodownload::Decision d = autodownload::DecideAt(
      rec.MIME, rec.Size, *state, body, arrived, announced, now, s, downloadConnection());
  if (!d.Download) {
    if (d.Why == autodownload::kReasonTooOld) {
      log::Info("автозагрузка: вложение старше порога",
                {{"file", rec.FileID},
                 {"порог_дней", s.MaxAgeDays},
                 {"объявлено", localStamp(announced)},
                 {"пришло", localStamp(arrived)},
                 {"часы_узла", localStamp(now)}});
    }
    // Neither case is news to a client: no row, no notice, no wake. Other refusals go to the queue
    // and are announced.
    if (d.Why == autodownload::kReasonAlreadyHere || d.Why == autodownload::kReasonNoBody) return;
    queue_->Refuse(d.Why, itemOf(chat, rec));
  } else {
    queue_->Offer(itemOf(chat, rec), p);
  }
  host_.notifyDownloads();
  poke();
}

void autoDownloadRuntime::offerPendingFiles() {
  auto chats = host_.chatIDs();
  if (!chats.ok()) {
    log::Warn("автозагрузка: список чатов не прочитан", {{"err", chats.error()}});
    return;
  }
  for (const std::string& chat : *chats) {
    auto files = host_.pendingFiles(chat);
    // One unreadable chat does not hold up the rest.
    if (!files.ok()) continue;
    for (const storage::FileRecord& rec : *files) {
      if (rec.Deleted || !rec.Role.empty()) continue;
      offerRecord(chat, rec, 3);
    }
  }
}

// Every item the queue hands out has to leave here in one of four ways: returned to be fetched,
// requeued, finished or refused. An item dropped without any of them would stay counted as active
// and block a place.
std::optional<Item> autoDownloadRuntime::takeNextDownload(Priority ceiling) {
  for (;;) {
    std::optional<Item> item = queue_->NextUpTo(ceiling);
    if (!item) return std::nullopt;
    auto rec = host_.fileRecord(item->File);
    if (!rec.ok()) {
      // Given back, and the walk stops. Going on would take the same item again at once and spin
      // for as long as the read fails.
      queue_->Requeue(item->File);
      return std::nullopt;
    }
    if (!rec->has_value() || (*rec)->Deleted) {
      queue_->RefuseTaken(item->File, autodownload::kReasonNoBody);
      // Tells DownloadNow's callers at once instead of leaving them to time out.
      settle(item->File, Errorf("узел: файла %s нет", item->File));
      continue;
    }
    const storage::FileRecord& r = **rec;
    auto state = fileState(r);
    if (!state.ok()) {
      queue_->Requeue(item->File);
      return std::nullopt;
    }
    // A pressed file skips the rules on type, size, age and network; only being complete already
    // stops it. This has to precede the broken check, which would refuse it.
    if (item->Pressed()) {
      if (*state != kStateComplete) return item;
      queue_->Finish(item->File, {});
      settle(item->File, {});
      continue;
    }
    // Its chunks are here and do not make the file: fetching brings the
    // same ones. Only a person's press tries, and hears why it fails.
    if (*state == kStateBroken) {
      queue_->RefuseTaken(item->File, kStateBroken);
      continue;
    }
    const bool body = !r.Chunks.empty() || !r.EK.empty();
    // Decided again because settings, network or chunks may have changed since the offer: a video
    // queued on Wi-Fi is refused here once the device is on cellular.
    const autodownload::Decision d =
        autodownload::DecideAt(r.MIME, r.Size, *state, body, r.TS / 1000, r.AnnouncedTS / 1000,
                               host_.nowMS(), current(), downloadConnection());
    if (d.Download) return item;
    if (d.Why == autodownload::kReasonAlreadyHere) {
      queue_->Finish(item->File, {});
      settle(item->File, {});
      continue;
    }
    queue_->RefuseTaken(item->File, d.Why);
  }
}

void autoDownloadRuntime::fetchForDownload(const Context& ctx, milliseconds deadline,
                                           const Item& item) {
  Error err = host_.keepFile(ctx, item.Chat, item.File, deadline);
  // A closing node keeps no books.
  if (ctx.Done()) return;
  if (err) {
    // Asked before the cause is examined, so a sleeping device outweighs even a full disk and
    // starts no pause.
    if (downloadCeiling().ceiling < 0) {
      // The device went to sleep meanwhile: no attempt is counted.
      queue_->Requeue(item.File);
      settle(item.File, Errorf("узел: глубокий сон, файл %s ждёт экрана: %w", item.File, err));
      host_.notifyDownloads();
      return;
    }
    if (Is(err, filesync::ErrNoSpace)) {
      log::Warn("автозагрузка: нет места на диске, загрузки встали до повтора",
                {{"file", item.File}, {"err", err}});
      err = joinDownloadError(autodownload::ErrNoSpace, err);
      pauseForSpace(host_.nowMS() + kNoSpacePause.count());
    } else {
      log::Info("автозагрузка: файл не пришёл, в под-очередь повторов",
                {{"file", item.File}, {"err", err}});
      err = joinDownloadError(autodownload::ErrNoHolder, err);
    }
  }
  queue_->Finish(item.File, err);
  // After Finish, so a caller that wakes finds the row already up to date.
  settle(item.File, err);
  host_.notifyDownloads();
  poke();
}

Error autoDownloadRuntime::DownloadNow(const Context& ctx, const std::string& chat,
                                       const std::string& fileID, milliseconds waitFor) {
  auto rec = host_.fileRecord(fileID);
  if (!rec.ok()) return rec.error();
  if (!rec->has_value()) {
    // An unknown file gets one sweep of its chat and a second look; only then is it refused.
    VOX_RETURN_IF_ERROR(host_.ensureFileKnown(chat, fileID));
    rec = host_.fileRecord(fileID);
    if (!rec.ok()) return rec.error();
    if (!rec->has_value()) return Join(Sprintf("узел: файл %s неизвестен", fileID), {ErrFileUnknown});
  }
  if (auto state = fileState(**rec); state.ok() && *state == kStateComplete) return {};

  // The waiter first, so that a fetch ending at once is not missed.
  std::shared_ptr<resultSlot> slot = wait(fileID);
  queue_->EnqueuePressed(itemOf(chat, **rec));
  host_.notifyDownloads();
  poke();

  // Taking the slot's mutex before notifying keeps a cancel from falling between the predicate
  // check and the sleep. Registered before lk is taken, since the callback locks the same mutex,
  // and declared after slot, which it holds by reference.
  CancelRegistration reg = ctx.AfterCancel([&slot] {
    std::lock_guard lk(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  slot->cv.wait_for(lk, waitFor, [&] { return slot->result.has_value() || ctx.Done(); });
  // Checked before the context, so a result that arrives together with a cancel still counts.
  if (slot->result) return *slot->result;
  // The waiter stays in its slot: a later result is dropped there.
  if (ctx.Done()) return Errorf("узел: файл %s: ожидание прервано: %w", fileID, ctx.Cause());
  return Errorf("узел: файл %s не пришёл за %v — остаётся в очереди", fileID, waitFor);
}

std::vector<autodownload::Row> autoDownloadRuntime::Downloads() {
  std::vector<autodownload::Row> rows = queue_->Rows();
  for (autodownload::Row& row : rows) {
    auto rec = host_.fileRecord(row.File);
    if (!rec.ok() || !rec->has_value() || (*rec)->Chunks.empty()) continue;
    const std::vector<std::string>& chunks = (*rec)->Chunks;
    row.ChunksTotal = static_cast<int64_t>(chunks.size());
    auto held = host_.hasChunks(chunks);
    if (!held.ok()) continue;
    for (const auto& [id, have] : *held) {
      if (have) ++row.ChunksHave;
    }
    // Changes only this copy of the row; the queue keeps its own reason.
    if (row.State != "done" && host_.fileBroken(row.File)) row.Reason = "broken";
  }
  return rows;
}

// ---- The download task ----

void autoDownloadRuntime::pass(const Context& ctx) {
  // Comes first, so that retries now due can be taken in this same pass.
  queue_->Wake();
  const downloadCeilingInfo c = downloadCeiling();
  const bool paused = spacePaused(host_.nowMS());
  queue_->SetBlocked(paused ? std::string(autodownload::kReasonNoSpace) : c.blocked);
  // Reads and clears in one step: a recheck requested while the files are being offered stays set
  // for the next pass.
  if (recheck_.exchange(false)) offerPendingFiles();
  const Priority ceiling = paused ? -1 : c.ceiling;
  while (std::optional<Item> item = takeNextDownload(ceiling)) {
    milliseconds deadline = kDownloadFetchDeadline;
    // With 20 s of the light window left the fetch gets 20 s; with 200 s left it keeps its 60 s.
    if (c.deadlineCap && *c.deadlineCap < deadline) deadline = *c.deadlineCap;
    const bool started = host_.goTask(
        [this, ctx, deadline, it = *item] { fetchForDownload(ctx, deadline, it); });
    if (!started) {
      // The host is closing and takes no more tasks, so the item goes back and the pass ends.
      queue_->Requeue(item->File);
      break;
    }
  }
  host_.notifyDownloads();
}

void autoDownloadRuntime::downloadLoop(const Context& ctx) {
  offerPendingFiles();
  while (!ctx.Done()) {
    pass(ctx);
    std::function<void()> cancelTimer;
    const int64_t now = host_.nowMS();
    if (std::optional<int64_t> next = nextWakeAt(now)) {
      const milliseconds in(std::max<int64_t>(*next - now, 0));
      // Turns the next due time into a poke. It is set anew after each pass and cancelled after
      // each wake, since something else may have woken the loop first.
      cancelTimer = host_.after(in, [this] { poke(); });
    }
    wake_.wait(ctx);
    if (cancelTimer) cancelTimer();
  }
}

}  // namespace vox::engine
