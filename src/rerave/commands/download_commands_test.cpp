/*
 * Drives the download and device commands through a connection and then looks past the answers, at
 * the node's runtimes, its store and the frames on the wire. The tests cover refusals, stored
 * settings, power reports from one or two connections, and the rows of the "downloads" view. Each
 * test calls start() first, because runtimes() reads the node of the running server.
 */
#include <gtest/gtest.h>

#include "engine/files/node_runtimes.h"
#include "rerave/commands/testing_commands.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

class DownloadCommandsTest : public CommandTest {
 protected:
  // Looked up afresh on each call and dereferenced at once, so the node must be open and have its
  // own file runtimes.
  engine::nodeFileRuntimes& runtimes() { return *engine::fileRuntimesOf(*srv->Node()); }
};

TEST_F(DownloadCommandsTest, RefusalsChangeNothing) {
  start();
  const std::string rule = R"({"enabled":true,"maxSize":0,"onWifi":true,"onCellular":true})";
  // One refused frame with the code and message it must get. The cases run on the same node, one
  // after another, so a change leaked by any of them is still visible in the checks after the
  // loop.
  struct tc {
    const char* name;
    std::string frame;
    std::string code;
    std::string message;  // a prefix of the message
  };
  const tc cases[] = {
      {"settings without files",
       R"({"do":"autodownload.set","tag":1,"enabled":false,"photos":)" + rule +
           R"(,"videos":)" + rule + R"(,"audio":)" + rule + "}",
       "bad_request", "autodownload.set: нужно поле files"},
      {"several keys missing: the first is named",
       R"({"do":"autodownload.set","tag":1,"enabled":false,"audio":)" + rule + "}",
       "bad_request", "autodownload.set: нужно поле photos"},
      {"a string for photos",
       R"({"do":"autodownload.set","tag":1,"enabled":false,"photos":"yes","videos":)" + rule +
           R"(,"audio":)" + rule + R"(,"files":)" + rule + "}",
       "bad_request", "autodownload.set: autodownload: правило photos"},
      {"download of an unknown file", R"({"do":"file.download","tag":1,"chat":"c1","file":"f_x"})",
       "not_found", "узел: файл f_x неизвестен"},
      {"download without a chat", R"({"do":"file.download","tag":1,"file":"f_x"})",
       "bad_request", "chat and file required"},
      {"awake with a text", R"({"do":"device.awake","tag":1,"on":"yes"})", "bad_request",
       "device.awake: on — да или нет"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value f = answer(c.frame);
    EXPECT_EQ(codeOf(f), c.code);
    // Compares only as many characters as the case gives, so the parser may add detail after
    // "правило photos" without breaking the test.
    EXPECT_EQ(messageOf(f).substr(0, c.message.size()), c.message) << messageOf(f);
  }
  EXPECT_EQ(runtimes().downloads().AutoDownloadSettings(), autodownload::Defaults());
  EXPECT_TRUE(runtimes().downloads().Downloads().empty());
  // Holds because deviceAwake reads "on" before it calls SetDeviceSleeps(true); with the two
  // swapped, the "yes" frame would leave this fact set.
  EXPECT_FALSE(runtimes().power().facts().sleeps) << "a refused report changes nothing";
}

TEST_F(DownloadCommandsTest, SettingsAreStoredAndSurviveTheRuntime) {
  start();
  // The empty objects satisfy the check for required keys, and the rule read from one is disabled,
  // as the check on Videos shows.
  json::Value f = answer(
      R"({"do":"autodownload.set","tag":1,"enabled":true,"maxAgeDays":7,)"
      R"("photos":{"enabled":true,"maxSize":5,"onWifi":true,"onCellular":false},)"
      R"("videos":{},"audio":{},"files":{"enabled":true}})");
  EXPECT_EQ(f.Get("result"), json::Value::MakeObject()) << messageOf(f);
  autodownload::Settings s = runtimes().downloads().AutoDownloadSettings();
  EXPECT_EQ(s.MaxAgeDays, 7);
  EXPECT_EQ(s.Photos.MaxSize, 5);
  EXPECT_FALSE(s.Photos.OnCellular);
  EXPECT_TRUE(s.Files.Enabled);
  EXPECT_FALSE(s.Videos.Enabled);
  // Reads the config entry straight from the store, so the settings are proven to be written there
  // and to convert back to the same value, not merely held in memory.
  auto stored = srv->Node()->store()->GetConfig(std::string(engine::kAutoDownloadSettingsKey));
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(engine::settingsFromStored(*stored), s);
}

TEST_F(DownloadCommandsTest, DeviceReportsAndTheLastReporterLeaving) {
  start();
  json::Value f = answer(R"({"do":"device.awake","tag":1,"on":false,"charging":true,"unmetered":true})");
  // Only a report with "on" false carries "holdMs"; 300000 ms is five minutes. The report with
  // "on" true below gets an empty object.
  EXPECT_EQ(f.Get("result").Get("holdMs"), json::Value(int64_t{300000})) << messageOf(f);
  engine::powerFacts p = runtimes().power().facts();
  EXPECT_TRUE(p.sleeps);
  EXPECT_FALSE(p.awake);
  EXPECT_TRUE(p.charging);
  EXPECT_TRUE(p.unmetered);

  // This frame has no "charging", so the handler skips SetDevicePower and the power facts of the
  // first report stay in force. The later checks on charging rely on that.
  f = answer(R"({"do":"device.awake","tag":2,"on":true,"powerSave":true})");
  EXPECT_EQ(f.Get("result"), json::Value::MakeObject());
  EXPECT_TRUE(runtimes().power().screenOn());
  EXPECT_TRUE(runtimes().power().facts().powerSave);

  // The client named itself a phone: when its reporter goes, the node
  // forgets the reported power and assumes the gentle state.
  runtimes().power().ForgetDeviceWord();
  EXPECT_TRUE(runtimes().power().facts().charging) << "not a phone: nothing forgotten";
  // A second reporter on its own wire. The first connection has reported twice by now but counts
  // once, so each teardown below removes one reporter.
  auto other = another(std::make_shared<fakeWire>());
  other->dispatch(frameOf(R"({"do":"device.awake","tag":3,"on":true})"));
  srv->Node()->ports().files->assumeUnheardPhone();  // heard already: no change
  EXPECT_TRUE(runtimes().power().facts().charging);
  conn->teardown();
  EXPECT_TRUE(runtimes().power().facts().charging) << "another reporter is still there";
  other->teardown();
  EXPECT_TRUE(runtimes().power().facts().charging) << "a device that is no phone keeps its word";
}

TEST_F(DownloadCommandsTest, APhoneWhoseLastReporterLeavesIsForgotten) {
  start();
  // Comes before any report, so the node takes the device for a phone. That is the difference from
  // the test above, where the call follows a report and changes nothing.
  srv->Node()->ports().files->assumeUnheardPhone();
  json::Value f = answer(R"({"do":"device.awake","tag":1,"on":true,"charging":true,"unmetered":true})");
  ASSERT_EQ(f.Get("result"), json::Value::MakeObject());
  EXPECT_TRUE(runtimes().power().facts().charging);
  // The only reporter leaves, so its charging, unmetered and awake facts are dropped and the
  // download connection falls back to "cellular".
  conn->teardown();
  engine::powerFacts p = runtimes().power().facts();
  EXPECT_FALSE(p.charging);
  EXPECT_FALSE(p.unmetered);
  EXPECT_FALSE(p.awake);
  EXPECT_EQ(runtimes().downloads().downloadConnection(), "cellular");
}

TEST_F(DownloadCommandsTest, TheDownloadsViewShowsTheQueueInItsOrder) {
  start();
  subscription sub;
  sub.tag = 9;
  sub.view = "downloads";
  // The watch is registered directly in the connection's book under tag 9, and each snapshot(9)
  // call then writes the view's current state as the last frame on the wire.
  ASSERT_TRUE(conn->book().applyWatch(conn->book().beginWatch(9), sub, 0));
  ASSERT_EQ(conn->snapshot(9).status, 0);
  EXPECT_EQ(json::Marshal(wire->frame(wire->count() - 1)).value(),
            R"({"view":9,"state":{"downloads":[]}})");

  // A deep-sleeping phone: the node's own task takes nothing meanwhile.
  runtimes().power().assumeUnheardPhone();
  runtimes().power().SetDevicePowerSave(true);
  autodownload::Queue& q = runtimes().downloads().queue();
  for (const char* id : {"f_done", "f_active", "f_queued"}) {
    autodownload::Item item;
    item.File = id;
    item.Chat = "c1";
    item.Name = std::string(id) + ".jpg";
    item.MIME = "image/jpeg";
    item.Size = 10;
    q.Offer(item, 3);
    // Each of the first two items is taken right after its offer, before the next one exists, so
    // f_done and f_active become active while f_queued is left waiting. Finish then moves f_done
    // on, which gives one row in each state.
    if (std::string(id) != "f_queued") {
      ASSERT_TRUE(q.NextUpTo(3));
    }
  }
  q.Finish("f_done", Error());
  // The blocking reason appears on the queued row only; the active and done rows keep an empty
  // one.
  q.SetBlocked("asleep");
  ASSERT_EQ(conn->snapshot(9).status, 0);
  json::Value rows = wire->frame(wire->count() - 1).Get("state").Get("downloads");
  ASSERT_EQ(rows.size(), 3u) << json::Marshal(rows).value();
  std::vector<std::string> got;
  for (const json::Value& r : rows.array()) {
    got.push_back(std::string(r.GetString("file")) + " " + std::string(r.GetString("state")) +
                  " " + std::string(r.GetString("reason")));
  }
  // Rows come as active, queued, done, although f_done was offered first. The trailing space in
  // two of the strings is where their empty reason was appended.
  EXPECT_EQ(got, (std::vector<std::string>{"f_active active ", "f_queued queued asleep",
                                           "f_done done "}));
  // The items were offered without a kind, only with the type image/jpeg and a .jpg name, so
  // "photos" is derived.
  EXPECT_EQ(rows.array()[0].GetString("kind"), "photos");
}

}  // namespace
}  // namespace vox::rerave::testing
