/*
 * Tests the download runtime against a host held in memory, with a clock that moves only when a
 * test moves it. The pure rules are checked by tables, then offering, taking and fetching are
 * called step by step, and at the end the whole loop runs on its own thread with real tasks. A
 * fetch in the fake blocks until finish gives its outcome or the context ends, so the tests decide
 * the order of events. Loop tests cancel the context, join the loop and then wait for the tasks,
 * because both use the runtime and the host.
 */
#include "engine/files/auto_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/test_ok.h"
#include "engine/files/power_state.h"
#include "filesync/transfer.h"
#include "filesync/download.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using autodownload::Row;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kMiB = 1 << 20;
// A fixed start in Unix ms, which makes times such as kStart + 60'000 exact in the checks.
constexpr int64_t kStart = 1'700'000'000'000;

// The node as the runtime sees it: records, held chunks and stored
// settings in memory; fetches end when the test says so.
class fakeDownloads final : public downloadHost {
 public:
  // Atomic and read without mu, because after calls for the time while already holding it.
  int64_t nowMS() override { return now.load(); }
  Result<std::optional<storage::FileRecord>> fileRecord(const std::string& id) override {
    std::lock_guard lk(mu);
    if (failRecords.contains(id)) return Error::New("диск: запись не прочитана");
    auto it = records.find(id);
    if (it == records.end()) return std::optional<storage::FileRecord>();
    return std::optional<storage::FileRecord>(it->second);
  }
  Result<std::map<std::string, bool>> hasChunks(const std::vector<std::string>& ids) override {
    std::lock_guard lk(mu);
    if (failChunks) return Error::New("диск: спрос не удался");
    std::map<std::string, bool> out;
    // Every id asked for gets an entry, held or not.
    for (const auto& id : ids) out[id] = held.contains(id);
    return out;
  }
  bool fileBroken(const std::string& id) override {
    std::lock_guard lk(mu);
    return broken.contains(id);
  }
  Result<std::optional<std::string>> storedSettings() override {
    std::lock_guard lk(mu);
    return stored;
  }
  Error storeSettings(const std::string& text) override {
    std::lock_guard lk(mu);
    if (failStore) return Error::New("диск полон");
    stored = text;
    return {};
  }
  Result<std::vector<std::string>> chatIDs() override { return std::vector<std::string>{"c1"}; }
  // Leaves out records without chunks and those fully held, but not deleted ones or ones with a
  // role: filtering those is the runtime's job.
  Result<std::vector<storage::FileRecord>> pendingFiles(const std::string& chat) override {
    std::lock_guard lk(mu);
    std::vector<storage::FileRecord> out;
    for (const auto& [id, rec] : records) {
      if (rec.ChatID != chat || rec.Chunks.empty()) continue;
      bool all = true;
      for (const auto& c : rec.Chunks) all = all && held.contains(c);
      if (!all) out.push_back(rec);
    }
    return out;
  }
  // Counts the sweep and finds nothing, so DownloadNow's second look misses as well.
  Error ensureFileKnown(const std::string&, const std::string&) override {
    ++sweeps;
    return {};
  }
  // Reports the fetch as started, then blocks. The deadline is only recorded and does not end the
  // wait.
  Error keepFile(const Context& ctx, const std::string&, const std::string& fileID,
                 milliseconds deadline) override {
    std::unique_lock lk(mu);
    fetching.push_back(fileID);
    deadlines.push_back(deadline);
    cv.notify_all();
    // An outcome set beforehand ends the wait at once, which lets a test call finish first and
    // then fetch on its own thread.
    cv.wait(lk, [&] { return outcomes.contains(fileID) || ctx.Done(); });
    // A cancelled context wins over an outcome that is also there.
    if (ctx.Done()) return Error::New("остановлено");
    Error err = outcomes[fileID];
    // Used up by this fetch: fetching the same file again needs another finish.
    outcomes.erase(fileID);
    if (!err) {
      // Holding the chunks is what makes the file complete for the runtime, so a later look at its
      // state agrees with the fetch.
      for (const auto& c : records[fileID].Chunks) held.insert(c);
    }
    return err;
  }
  powerFacts power() override {
    // Asked before mu is taken, so the fake's lock is not held while the device works out its
    // facts.
    if (device != nullptr) return device->facts();
    std::lock_guard lk(mu);
    return facts;
  }
  void notifyDownloads() override { ++notices; }
  bool goTask(std::function<void()> fn) override { return tasks.Go(std::move(fn)); }
  // Only recorded, never run, and the cancel does nothing. In the loop tests a wake therefore
  // comes from a poke or from the context.
  std::function<void()> after(milliseconds d, std::function<void()> fn) override {
    std::lock_guard lk(mu);
    timers.push_back({now.load() + d.count(), std::move(fn)});
    return [] {};
  }

  // Test helpers.
  void add(const std::string& id, const std::string& mime, int64_t size, int chunks = 2,
           int64_t tsMS = kStart) {
    storage::FileRecord r;
    r.FileID = id;
    r.ChatID = "c1";
    r.Name = id + ".bin";
    r.MIME = mime;
    r.Size = size;
    // The ids are the file's id and an index, as in "f1-0" and "f1-1"; tests put these same names
    // into held.
    for (int i = 0; i < chunks; ++i) r.Chunks.push_back(id + "-" + std::to_string(i));
    // Records carry microseconds, while the tests count in milliseconds.
    r.TS = tsMS * 1000;
    r.AnnouncedTS = tsMS * 1000;
    std::lock_guard lk(mu);
    records[id] = r;
  }
  void finish(const std::string& id, Error err = {}) {
    std::lock_guard lk(mu);
    outcomes[id] = std::move(err);
    cv.notify_all();
  }
  bool awaitFetching(size_t n) {
    std::unique_lock lk(mu);
    // fetching grows with each start and never shrinks, so n counts all starts so far, not the
    // fetches now running. The ten seconds turn a hang into a failure.
    return cv.wait_for(lk, seconds(10), [&] { return fetching.size() >= n; });
  }
  void setFacts(powerFacts f) {
    std::lock_guard lk(mu);
    facts = f;
  }

  std::atomic<int64_t> now{kStart};
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, storage::FileRecord> records;
  std::set<std::string> held, failRecords, broken;
  bool failChunks = false, failStore = false;
  std::optional<std::string> stored;
  std::map<std::string, Error> outcomes;
  std::vector<std::string> fetching;
  std::vector<milliseconds> deadlines;
  powerFacts facts;
  folderRuntime* device = nullptr;  // when set, the facts come from it
  std::atomic<int> notices{0}, sweeps{0};
  std::vector<std::pair<int64_t, std::function<void()>>> timers;
  TaskGroup tasks;
};

// A file without a row gives an empty Row, so a State of "" in the checks means that no row is
// shown.
Row rowOf(autoDownloadRuntime& rt, const std::string& id) {
  for (Row& r : rt.Downloads()) {
    if (r.File == id) return r;
  }
  return Row{};
}

// A device that sleeps and whose power facts are known. A default powerFacts stands for a desktop.
powerFacts phone(bool awake, bool unmetered) {
  powerFacts f;
  f.sleeps = true;
  f.awake = awake;
  f.powerKnown = true;
  f.unmetered = unmetered;
  return f;
}

TEST(AutoDownloadSettings, DefaultsAndStoredText) {
  // Pins the exact text, field order included, since this form is what gets stored.
  EXPECT_EQ(*json::Marshal(autodownload::Defaults().ToJSON()),
            R"({"enabled":true,"photos":{"enabled":true,"maxSize":0,"onWifi":true,"onCellular":true},)"
            R"("videos":{"enabled":true,"maxSize":104857600,"onWifi":true,"onCellular":false},)"
            R"("audio":{"enabled":true,"maxSize":52428800,"onWifi":true,"onCellular":true},)"
            R"("files":{"enabled":false,"maxSize":10485760,"onWifi":true,"onCellular":false},)"
            R"("maxAgeDays":0})");
  struct tc {
    const char* name;
    Result<std::optional<std::string>> stored;
    bool defaults;
  };
  // Each unusable form, from a missing value to a failed read, has to end in the defaults. Only
  // the last text is valid, and it switches downloads off.
  const tc cases[] = {
      {"nothing stored", std::optional<std::string>(), true},
      {"empty text", std::optional<std::string>(""), true},
      {"unparsable", std::optional<std::string>("{\"enabled\":"), true},
      {"wrong type", std::optional<std::string>(R"({"photos":"yes"})"), true},
      {"read failure", Result<std::optional<std::string>>(Error::New("диск")), true},
      {"stored", std::optional<std::string>(R"({"enabled":false})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    autodownload::Settings s = settingsFromStored(c.stored);
    EXPECT_EQ(s == autodownload::Defaults(), c.defaults);
  }

  fakeDownloads host;
  host.stored = R"({"enabled":false})";
  autoDownloadRuntime rt(host);
  EXPECT_FALSE(rt.AutoDownloadSettings().Enabled) << "read once at build";
  autodownload::Settings on = autodownload::Defaults();
  // With the store failing, the new settings must not take effect in memory either: Enabled stays
  // false, as read at build.
  host.failStore = true;
  EXPECT_EQ(rt.SetAutoDownload(on).text(), "узел: настройки автозагрузки: диск полон");
  EXPECT_FALSE(rt.AutoDownloadSettings().Enabled) << "a refused store changes nothing";
  host.failStore = false;
  VOX_EXPECT_OK(rt.SetAutoDownload(on));
  EXPECT_EQ(rt.AutoDownloadSettings(), on);
  EXPECT_EQ(*host.stored, *json::Marshal(on.ToJSON()));
}

TEST(AutoDownloadSleep, StatesAndCeilingsAtTheirEdges) {
  const int64_t now = kStart;
  // A negative number of seconds leaves screenOffAt at 0, the mark for an unknown time. Otherwise
  // the time lies that many seconds before now.
  auto dark = [&](int64_t offSecondsAgo, bool powerSave, int64_t servingSeconds = 0) {
    powerFacts f = phone(false, true);
    f.screenOffAt = offSecondsAgo < 0 ? 0 : now - offSecondsAgo * 1000;
    f.powerSave = powerSave;
    f.servingLeft = seconds(servingSeconds);
    return f;
  };
  struct tc {
    const char* name;
    powerFacts f;
    int active;
    sleepState want;
    downloadCeilingInfo ceiling;
  };
  powerFacts desktop;
  // Dark for 1000 s with power save would be deep, so the "half" expected below can only come from
  // charging.
  powerFacts charging = dark(1000, true);
  charging.charging = true;
  // The rows sit on the edges of the 300 s window. Dark for 10 s leaves 290 s and dark for exactly
  // 300 s leaves none. At 301 s even an active download no longer keeps the device out of deep
  // sleep.
  const tc cases[] = {
      {"a desktop", desktop, 0, {"awake", milliseconds(0)}, {3, std::nullopt, ""}},
      {"screen on", phone(true, false), 0, {"awake", milliseconds(0)}, {3, std::nullopt, ""}},
      {"dark but charging", charging, 0, {"half", milliseconds(0)}, {3, std::nullopt, ""}},
      {"dark 100 s", dark(100, false), 0, {"light", seconds(200)}, {3, seconds(200), ""}},
      {"no screen-off time: the full window", dark(-1, false), 0, {"light", seconds(300)},
       {3, seconds(300), ""}},
      {"just went dark", dark(0, false), 0, {"light", seconds(300)}, {3, seconds(300), ""}},
      {"dark exactly 300 s", dark(300, false), 0, {"deep", milliseconds(0)},
       {-1, std::nullopt, "asleep"}},
      {"power save, a download active", dark(10, true), 1, {"light-saving", seconds(290)},
       {-1, seconds(290), "asleep"}},
      {"power save, a hold left", dark(10, true, 5), 0, {"light-saving", seconds(290)},
       {-1, seconds(290), "asleep"}},
      {"power save, nothing", dark(10, true), 0, {"deep", milliseconds(0)},
       {-1, std::nullopt, "asleep"}},
      {"power save past the window", dark(301, true), 1, {"deep", milliseconds(0)},
       {-1, std::nullopt, "asleep"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sleepState s = sleepStateOf(c.f, now, c.active);
    EXPECT_EQ(s, c.want);
    EXPECT_EQ(ceilingOf(s), c.ceiling);
  }
}

TEST(AutoDownloadSleep, ConnectionKindAndPriorities) {
  EXPECT_EQ(connectionOf(powerFacts{}), "unknown") << "a desktop is never refused for its network";
  powerFacts unheard = phone(true, true);
  unheard.powerKnown = false;
  EXPECT_EQ(connectionOf(unheard), "unknown");
  EXPECT_EQ(connectionOf(phone(true, true)), "wifi");
  EXPECT_EQ(connectionOf(phone(true, false)), "cellular");

  const int64_t us = 1000;
  EXPECT_EQ(offerPriority((kStart - 60'000) * us, kStart), 2);
  // Exactly 300 s old is still fresh; the next line, one millisecond older, is not.
  EXPECT_EQ(offerPriority((kStart - 300'000) * us, kStart), 2);
  EXPECT_EQ(offerPriority((kStart - 300'001) * us, kStart), 3);
  EXPECT_EQ(offerPriority((kStart - 600'000) * us, kStart), 3);
  EXPECT_EQ(offerPriority(0, kStart), 3);
}

TEST(AutoDownloadOffer, OfferRecordOutcomes) {
  struct tc {
    const char* name;
    std::string mime;
    int64_t size;
    int chunks;
    bool allHeld;
    bool cellular;
    std::string state;   // the row's state, "" for no row
    std::string reason;
    bool notice;
  };
  // The first four cases send a notice, though only two show a row. The 200 MiB video is over the
  // default limit of 104857600 bytes and documents are off by default, so both are refused without
  // one. The last two are neither queued nor announced.
  const tc cases[] = {
      {"a photo of any size on a metered network", "image/jpeg", 900 * kMiB, 2, false, true,
       "queued", "", true},
      {"a 200 MiB video on Wi-Fi", "video/mp4", 200 * kMiB, 2, false, false, "", "", true},
      {"a document with the defaults", "application/pdf", 1000, 2, false, false, "", "", true},
      {"a video on a metered network", "video/mp4", 1000, 2, false, true, "refused",
       "cellular-denied", true},
      {"already here", "image/png", 1000, 2, true, false, "", "", false},
      {"no body", "image/png", 1000, 0, false, false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeDownloads host;
    host.setFacts(phone(true, !c.cellular));
    autoDownloadRuntime rt(host);
    host.add("f1", c.mime, c.size, c.chunks);
    // All chunks held and the file not marked broken makes it complete, whatever its type.
    if (c.allHeld) host.held = {"f1-0", "f1-1"};
    rt.offerRecord("c1", host.records["f1"], 2);
    Row r = rowOf(rt, "f1");
    EXPECT_EQ(r.State, c.state);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(host.notices.load() > 0, c.notice);
  }

  // A photo fetched once whose chunks went since is offered again; one
  // whose chunks are all here but do not make the file is not.
  {
    fakeDownloads host;
    host.setFacts(phone(true, false));
    autoDownloadRuntime rt(host);
    host.add("gone", "image/jpeg", 1000, 2);
    // Marked as fetched although no chunk is held: the decision goes by the chunks, so the photo
    // is queued again.
    host.records["gone"].Downloaded = true;
    rt.offerRecord("c1", host.records["gone"], 2);
    EXPECT_EQ(rowOf(rt, "gone").State, "queued");
    host.add("bad", "image/jpeg", 1000, 2);
    host.held = {"bad-0", "bad-1"};
    // Without this mark the same held chunks would count as a complete file.
    host.broken = {"bad"};
    rt.offerRecord("c1", host.records["bad"], 2);
    EXPECT_EQ(rowOf(rt, "bad").State, "");
  }

  // A chunk query that fails is logged and leaves the queue alone.
  fakeDownloads host;
  autoDownloadRuntime rt(host);
  host.add("f1", "image/png", 10);
  host.failChunks = true;
  rt.offerRecord("c1", host.records["f1"], 2);
  host.failChunks = false;
  EXPECT_EQ(rowOf(rt, "f1").State, "");
  EXPECT_EQ(host.notices.load(), 0);
}

TEST(AutoDownloadOffer, AnnouncedFilesAreOfferedByAgeAndRole) {
  fakeDownloads host;
  autoDownloadRuntime rt(host);
  // 60 s old gives priority 2; the next file, at 600 s, gets 3.
  host.add("fresh", "image/png", 10, 2, kStart - 60'000);
  host.add("old", "image/png", 10, 2, kStart - 600'000);
  host.add("cover", "image/png", 10);
  host.records["cover"].Role = "cover";
  host.add("gone", "image/png", 10);
  host.records["gone"].Deleted = true;
  for (const char* id : {"fresh", "old", "cover", "gone", "unknown"}) {
    rt.offerFileForDownload("c1", id, host.records[id].AnnouncedTS);
  }
  // The fresher announcement is served first whatever its age.
  EXPECT_EQ(rt.takeNextDownload(3)->File, "fresh");
  EXPECT_EQ(rt.takeNextDownload(3)->File, "old");
  // Neither the file with a role nor the deleted one left a row.
  EXPECT_EQ(rt.Downloads().size(), 2u);
}

TEST(AutoDownloadTake, TakeNextDownloadOutcomes) {
  fakeDownloads host;
  host.setFacts(phone(true, true));
  autoDownloadRuntime rt(host);
  // All but f-ok are offered while nothing is held and the network is Wi-Fi, so each one is
  // queued. The world changes only afterwards, which leaves takeNextDownload to notice it.
  for (const char* id : {"a-gone", "b-deleted", "c-video", "d-here", "e-pressed-here", "f-ok"}) {
    host.add(id, std::string(id) == "c-video" ? "video/mp4" : "image/png", 10);
    if (std::string(id) == "f-ok") continue;  // pressed below, and only then queued
    // Priority 0 makes the item count as pressed, without the waiting caller that DownloadNow
    // would add.
    rt.offerRecord("c1", host.records[id], std::string(id) == "e-pressed-here" ? 0 : 3);
  }
  host.records.erase("a-gone");
  host.records["b-deleted"].Deleted = true;
  host.held = {"d-here-0", "d-here-1", "e-pressed-here-0", "e-pressed-here-1"};
  // The offer passed the video on Wi-Fi; the second decision, made when it is taken, has to refuse
  // it.
  host.setFacts(phone(true, false));  // now on a metered network

  Context bg;
  // DownloadNow blocks until the file is settled, so it needs its own thread while this one plays
  // the loop's part.
  std::thread waiter([&] {
    Error err = rt.DownloadNow(bg, "c1", "f-ok", seconds(10));
    VOX_EXPECT_OK(err);
  });
  // DownloadNow pressed f-ok: it comes first; the others are settled on the way.
  while (rowOf(rt, "f-ok").State != "queued") std::this_thread::yield();
  std::optional<autodownload::Item> got = rt.takeNextDownload(3);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->File, "f-ok");
  EXPECT_TRUE(got->Pressed());
  // This one call goes through everything left: each item is settled or refused inside the loop,
  // and the call ends when the queue has nothing more to give.
  EXPECT_FALSE(rt.takeNextDownload(3)) << "the rest is settled, refused or dropped";
  EXPECT_EQ(rowOf(rt, "a-gone").State, "");
  EXPECT_EQ(rowOf(rt, "b-deleted").State, "");
  EXPECT_EQ(rowOf(rt, "c-video").State, "refused");
  EXPECT_EQ(rowOf(rt, "c-video").Reason, "cellular-denied");
  // Found complete when taken, so it is finished without a fetch.
  EXPECT_EQ(rowOf(rt, "d-here").State, "done");
  EXPECT_EQ(rowOf(rt, "e-pressed-here").State, "done");
  // Set before the fetch, so keepFile returns at once on this thread.
  host.finish("f-ok");
  rt.fetchForDownload(bg, seconds(60), *got);
  // The fetch settled the waiter. Had it not, DownloadNow would end after its ten seconds with an
  // error and fail the check in the thread.
  waiter.join();
  EXPECT_EQ(rowOf(rt, "f-ok").State, "done");
  EXPECT_EQ(rowOf(rt, "f-ok").ChunksHave, 2);
  EXPECT_EQ(rowOf(rt, "f-ok").ChunksTotal, 2);
}

TEST(AutoDownloadTake, AMissingFileSettlesItsWaitersAndAReadFailureStopsThePass) {
  fakeDownloads host;
  autoDownloadRuntime rt(host);
  host.add("f1", "image/png", 10);
  host.add("f2", "image/png", 10);
  Error got;
  std::thread waiter([&] { got = rt.DownloadNow(Context(), "c1", "f1", seconds(10)); });
  while (rowOf(rt, "f1").State != "queued") std::this_thread::yield();
  // Once the row is queued, DownloadNow has finished reading the record, so the map can be changed
  // here without mu.
  host.records.erase("f1");
  EXPECT_FALSE(rt.takeNextDownload(3));
  waiter.join();
  // The waiter gets the reason from takeNextDownload, not a timeout.
  EXPECT_EQ(got.text(), "узел: файла f1 нет");

  rt.offerRecord("c1", host.records["f2"], 3);
  // The record exists but cannot be read, which must not be taken for a missing file: the item
  // goes back to the queue.
  host.failRecords.insert("f2");
  EXPECT_FALSE(rt.takeNextDownload(3));
  EXPECT_EQ(rowOf(rt, "f2").State, "queued") << "given back, no attempt";
  EXPECT_EQ(rowOf(rt, "f2").Attempts, 0);
}

// "f1", a small image in chat "c1", offered and taken for download.
std::optional<autodownload::Item> takeImage(fakeDownloads& host, autoDownloadRuntime& rt) {
  host.add("f1", "image/png", 10);
  rt.offerRecord("c1", host.records["f1"], 3);
  return rt.takeNextDownload(3);
}

TEST(AutoDownloadFetch, FailuresGoToRetryOrBackToTheQueue) {
  struct tc {
    const char* name;
    Error cause;
    bool asleep;
    std::string state, reason;
    int attempts;
    bool paused;
    bool broken = false;
  };
  // Wrapped with %w, so the runtime recognises the kind by identity and not by its text.
  const Error full = Errorf("%w: %v", filesync::ErrNoSpace, Error::New("ENOSPC"));
  // Only the full disk starts a pause. The sleeping device costs no attempt. The broken file is
  // queued for retry like one nobody serves; its reason is put in when the rows are read.
  const tc cases[] = {
      {"nobody serves", Error::New("никто не ответил"), false, "retry", "no-holder", 1, false},
      {"the disk is full", full, false, "retry", "no-space", 1, true},
      {"the device fell asleep", Error::New("никто не ответил"), true, "queued", "asleep", 0,
       false},
      // Every chunk came, but not the file its announcement named: the row
      // says so.
      {"the file is broken", Errorf("%w: f1", filesync::ErrBroken), false, "retry", "broken", 1,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeDownloads host;
    autoDownloadRuntime rt(host);
    auto item = takeImage(host, rt);
    ASSERT_TRUE(item);
    // Marked only after the item was taken; earlier, the offer would have been dropped and there
    // would be nothing to fetch.
    if (c.broken) host.broken.insert("f1");
    if (c.asleep) {
      powerFacts f = phone(false, true);
      // Dark for 400 s, past the 300 s window, so the state is deep and the ceiling -1 by the time
      // the fetch fails.
      f.screenOffAt = kStart - 400'000;
      host.setFacts(f);
      // In the running loop each pass sets this text. No pass runs here, so the test sets it for
      // the row to show.
      rt.queue().SetBlocked("asleep");
    }
    host.finish("f1", c.cause);
    rt.fetchForDownload(Context(), seconds(60), *item);
    Row r = rowOf(rt, "f1");
    EXPECT_EQ(r.State, c.state);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.Attempts, c.attempts);
    // The pause lasts 60 s from the failure at kStart: still on at 59'999 ms, over at exactly
    // 60'000.
    EXPECT_EQ(rt.spacePaused(kStart + 59'999), c.paused);
    EXPECT_FALSE(rt.spacePaused(kStart + 60'000));
  }
}

TEST(AutoDownloadFetch, APauseForSpaceEndsBeforeALongerBackoff) {
  fakeDownloads host;
  autoDownloadRuntime rt(host);
  auto item = takeImage(host, rt);
  ASSERT_TRUE(item);
  host.finish("f1", Error::New("никто не ответил"));
  rt.fetchForDownload(Context(), seconds(60), *item);
  // The first failure is retried after one minute, and with no pause that is the only time to wake
  // for.
  EXPECT_EQ(rt.nextWakeAt(host.nowMS()), kStart + 60'000) << "no pause: the retry alone";

  host.now = kStart + 60'000;
  // The clock now stands at the retry time; Wake makes the file available to be taken again.
  rt.queue().Wake();
  item = rt.takeNextDownload(3);
  ASSERT_TRUE(item);
  host.finish("f1", Errorf("%w: %v", filesync::ErrNoSpace, Error::New("ENOSPC")));
  rt.fetchForDownload(Context(), seconds(60), *item);
  // The second failure backs off five minutes; the pause is one.
  EXPECT_EQ(rt.queue().NextRetry(), kStart + 60'000 + 300'000);
  // The retry is due at kStart + 360'000 and the pause, begun at kStart + 60'000, ends at kStart +
  // 120'000, so the loop wakes for the pause.
  EXPECT_EQ(rt.nextWakeAt(host.nowMS()), kStart + 120'000);
  EXPECT_EQ(rt.nextWakeAt(kStart + 120'000), kStart + 360'000) << "the pause is over";
}

TEST(AutoDownloadFetch, JoinedErrorsReadAsLinesAndMatchEachPart) {
  const Error cause = Errorf("%w: %v", filesync::ErrNoSpace, Error::New("ENOSPC"));
  Error joined = joinDownloadError(autodownload::ErrNoSpace, cause);
  EXPECT_EQ(joined.text(), "autodownload: нет места на диске\nfilesync: нет места на диске: ENOSPC");
  // The queue's kind, the fetch's kind and the whole cause can each still be found in the joined
  // error.
  EXPECT_TRUE(Is(joined, autodownload::ErrNoSpace));
  EXPECT_TRUE(Is(joined, filesync::ErrNoSpace));
  EXPECT_TRUE(Is(joined, cause));
}

TEST(AutoDownloadNow, UnknownCompleteAndTimedOut) {
  fakeDownloads host;
  autoDownloadRuntime rt(host);
  Error unknown = rt.DownloadNow(Context(), "c1", "nope", seconds(1));
  EXPECT_EQ(unknown.text(), "узел: файл nope неизвестен");
  EXPECT_TRUE(Is(unknown, ErrFileUnknown));
  // One sweep and no more: after the second look fails, the request is refused.
  EXPECT_EQ(host.sweeps.load(), 1);

  // Automatic download of documents is off by default, but DownloadNow does not consult those
  // rules.
  host.add("here", "application/pdf", 10);
  host.held = {"here-0", "here-1"};
  VOX_EXPECT_OK(rt.DownloadNow(Context(), "c1", "here", seconds(1)));
  EXPECT_TRUE(rt.Downloads().empty()) << "nothing queued for a complete file";

  // A deep-sleeping device takes nothing: the request stays queued.
  powerFacts f = phone(false, true);
  // With power save on, nothing active and no serving hold, 10 s of darkness is already deep
  // sleep.
  f.powerSave = true;
  f.screenOffAt = kStart - 10'000;
  host.setFacts(f);
  host.add("later", "application/pdf", 10);
  Error late = rt.DownloadNow(Context(), "c1", "later", milliseconds(20));
  // Running out of time does not withdraw the request, as the row checked below confirms.
  EXPECT_EQ(late.text(), "узел: файл later не пришёл за 20ms — остаётся в очереди");
  EXPECT_EQ(rt.downloadCeiling().ceiling, -1);
  EXPECT_FALSE(rt.takeNextDownload(rt.downloadCeiling().ceiling));
  EXPECT_EQ(rowOf(rt, "later").State, "queued");
  EXPECT_EQ(FormatDuration(seconds(300)), "5m0s");

  // Many callers for one file keep at most the bounded number of waiters.
  for (size_t i = 0; i < kMaxWaitersPerFile + 4; ++i) {
    (void)rt.DownloadNow(Context(), "c1", "later", milliseconds(0));
  }
  // Cancelled before the call, so DownloadNow returns at once and not after its 100 s.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_NE(rt.DownloadNow(ctx, "c1", "later", seconds(100)).text().find("прервано"),
            std::string::npos);
}

TEST(AutoDownloadLoop, TwoFetchesRunAndTheThirdStartsWhenOneEnds) {
  fakeDownloads host;
  auto rt = std::make_unique<autoDownloadRuntime>(host);
  // Added before the loop starts, so its first offer of pending files finds all three.
  for (const char* id : {"p1", "p2", "p3"}) host.add(id, "image/jpeg", 10);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, c = ctx] { rt->downloadLoop(c); });
  ASSERT_TRUE(host.awaitFetching(2));
  EXPECT_EQ(rt->queue().Active(), 2);
  // The loop could start p3 as far as the device is concerned; it waits because two fetches are
  // already active.
  EXPECT_EQ(rowOf(*rt, "p3").State, "queued");
  {
    std::lock_guard lk(host.mu);
    EXPECT_EQ(host.fetching.size(), 2u);
    // A desktop has no light window to cap the deadline, so the full 60 s is passed on.
    EXPECT_EQ(host.deadlines[0], kDownloadFetchDeadline);
  }
  // Goes by the order recorded in fetching, because the tasks run in parallel and either may start
  // first.
  host.finish(host.fetching[0]);
  ASSERT_TRUE(host.awaitFetching(3));
  host.finish(host.fetching[1]);
  host.finish(host.fetching[2]);
  while (rowOf(*rt, "p3").State != "done" || rt->queue().Active() != 0) std::this_thread::yield();
  // Order matters: the loop stops first so that it starts no more tasks, and the running tasks are
  // waited for before the runtime and the host go away.
  cancel();
  loop.join();
  host.tasks.Wait();
}

TEST(AutoDownloadLoop, ClosingDuringTwoFetchesJoinsThemWithoutBookkeeping) {
  fakeDownloads host;
  autoDownloadRuntime rt(host);
  for (const char* id : {"p1", "p2"}) host.add(id, "image/jpeg", 10);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, c = ctx] { rt.downloadLoop(c); });
  ASSERT_TRUE(host.awaitFetching(2));
  cancel();
  {
    std::lock_guard lk(host.mu);
    // The cancel does not wake the fake's fetches, which sleep on cv. Holding mu here makes sure
    // neither is caught between checking the context and going to sleep.
    host.cv.notify_all();
  }
  loop.join();
  host.tasks.Wait();
  // Both fetches return as soon as they see the ended context, before Finish, so the queue still
  // counts them as active.
  EXPECT_EQ(rt.queue().Active(), 2) << "a closing node keeps no books";
}

// The device's power state wired to the download runtime as the node wires
// them: its reads of the active count and its wakes reach the runtime.
class devicePower final : public powerHost {
 public:
  explicit devicePower(fakeDownloads& host) : host_(host) {}
  // Set separately because the device is built before the runtime. It has to happen before the
  // device first asks for the active count or wakes the loop, since rt_ is null until then.
  void attach(autoDownloadRuntime& rt) { rt_ = &rt; }
  int64_t nowMS() override { return host_.nowMS(); }
  int activeDownloads() override { return rt_->queue().Active(); }
  void wakeDownloads(bool recheck) override {
    // The flag goes before the poke, so the pass that the poke causes already sees it.
    if (recheck) rt_->recheck();
    rt_->poke();
  }
  void releaseGuardSilence() override {}
  void startGuardWatch() override {}
  bool dropGuardSilence(const std::string&) override { return false; }
  void keepChatFresh(const std::string&) override {}

 private:
  fakeDownloads& host_;
  autoDownloadRuntime* rt_ = nullptr;
};

TEST(AutoDownloadLoop, PowerSettersRaceTwoRunningFetches) {
  fakeDownloads host;
  devicePower side(host);
  folderRuntime device(side);
  // From here on the host's power facts come from the real device state, and the fake's own facts
  // are ignored.
  host.device = &device;
  autoDownloadRuntime rt(host);
  side.attach(rt);
  for (const char* id : {"p1", "p2", "p3"}) host.add(id, "image/jpeg", 10);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, c = ctx] { rt.downloadLoop(c); });
  ASSERT_TRUE(host.awaitFetching(2));

  // While both fetches run, other threads report the device's every state
  // (which makes the loop decide again and again, from "awake" to "deep")
  // and read the rows; one fetch ends in the middle of it.
  std::vector<std::thread> setters;
  for (int i = 0; i < 3; ++i) {
    setters.emplace_back([&, i] {
      for (int k = 0; k < 300; ++k) {
        // The different divisors and the offset i keep the three threads out of step, so the
        // device passes through many mixes of sleeping, awake, charging, metered and power save.
        device.SetDeviceSleeps((k + i) % 4 != 0);
        device.SetDeviceAwake((k + i) % 3 == 0);
        device.SetDevicePower(k % 5 == 0, (k + i) % 2 == 0);
        device.SetDevicePowerSave(k % 2 == 0);
        device.HoldServing("c1", milliseconds(k % 400));
        (void)device.DeviceAsleep();
        (void)rt.Downloads();
        (void)rt.downloadConnection();
      }
    });
  }
  // Two fetches are running and no third can start yet, so fetching does not change while it is
  // read here.
  host.finish(host.fetching[0]);
  // The threads leave the device in whatever state came last, which is why the state is set
  // explicitly below.
  for (auto& t : setters) t.join();

  // Awake again: the third file is taken and every file arrives.
  device.SetDeviceSleeps(false);
  device.SetDeviceAwake(true);
  rt.poke();
  ASSERT_TRUE(host.awaitFetching(3));
  {
    std::lock_guard lk(host.mu);
    // p3 may have started during the race or only now. Either way three starts in all mean that no
    // file was taken twice.
    EXPECT_EQ(host.fetching.size(), 3u) << "no file is fetched twice";
  }
  host.finish(host.fetching[1]);
  host.finish(host.fetching[2]);
  // Waits for the bookkeeping that follows the last fetch, with a limit on the rounds so that a
  // lost wake fails the checks below and does not hang.
  for (int i = 0; i < 100000 && (rowOf(rt, "p3").State != "done" || rt.queue().Active() != 0);
       ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(rt.queue().Active(), 0);
  for (const char* id : {"p1", "p2", "p3"}) EXPECT_EQ(rowOf(rt, id).State, "done") << id;
  cancel();
  loop.join();
  host.tasks.Wait();
}

}  // namespace
}  // namespace vox::engine
