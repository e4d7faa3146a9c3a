#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "filesync/frames.h"
#include "filesync/testing_peer.h"
#include "filesync/transfer.h"
#include "internal/microclock/microclock.h"

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

using testing::FakePeer;

json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// An "FA" frame as the engine's file projection builds it. A description
// that leaves out "chunkSize" or "size" gets the ones an announcer would
// have written for its chunk list.
json::Value fa(std::string_view sender, std::string_view f, std::string_view extra = "") {
  std::string text = R"({"T":"FA","S":")" + std::string(sender) + R"(","f":)" + std::string(f);
  if (!extra.empty()) text += "," + std::string(extra);
  json::Value frame = parse(text + "}");
  json::Value* desc = frame.Find("f");
  if (desc != nullptr && desc->IsObject()) {
    const int64_t count = static_cast<int64_t>(strList(desc->Get("chunks")).size());
    if (!desc->Find("chunkSize")) desc->Set("chunkSize", int64_t{262144});
    if (!desc->Find("size")) desc->Set("size", std::max<int64_t>(0, (count - 1) * 262144 + 1));
  }
  return frame;
}

constexpr std::string_view kAlice = "did:key:zAlice";
constexpr std::string_view kBob = "did:key:zBob";
constexpr std::string_view kCreator = "did:key:zCreator";

struct Fixture {
  Fixture() : peer(std::make_shared<FakePeer>()), t(peer) {
    peer->setCreator("chat-1", std::string(kCreator));
  }
  std::shared_ptr<FakePeer> peer;
  Transfer t;
};

int countLines(const log::CaptureSink& logs, std::string_view what) {
  int n = 0;
  for (const auto& l : logs.Lines()) n += l.find(what) != std::string::npos;
  return n;
}

TEST(HandleFA, StoresAFreshRecordFromTheDescription) {
  Fixture x;
  int64_t before = microclock::Next();
  json::Value frame = fa(kAlice, R"({"id":"f_1","name":"a.mp3","mime":"audio/mpeg",
      "size":524288,"chunkSize":262144.7,"w":"640","h":true,"dur":3,
      "chunks":["c1",7,"",null,"c2"],"ek":"ZWs=","iv":"aXY=","hash":"hh",
      "wf":[0,128.9,300],"performer":"P","title":"T","role":"part","of":"f_0",
      "info":[{"t":"user","v":{"k":"v"}}]})");
  ASSERT_TRUE(x.t.HandleFA("chat-1", frame, 1234).ok());
  auto rec = x.peer->File("f_1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ChatID, "chat-1");
  EXPECT_EQ(rec->SenderDID, kAlice);
  EXPECT_EQ(rec->Name, "a.mp3");
  EXPECT_EQ(rec->MIME, "audio/mpeg");
  EXPECT_EQ(rec->Size, 524288);
  EXPECT_EQ(rec->ChunkSize, 262144);
  EXPECT_EQ(rec->Width, 0);   // a string is no number
  EXPECT_EQ(rec->Height, 0);  // nor is true
  EXPECT_EQ(rec->Duration, 3);
  EXPECT_EQ(rec->Chunks, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(rec->Waveform, std::string("\x00\x80\x2c", 3));
  EXPECT_EQ(rec->Performer, "P");
  EXPECT_EQ(rec->Role, "part");
  EXPECT_EQ(rec->CoverOf, "f_0");
  EXPECT_EQ(rec->Info, R"([{"t":"user","v":{"k":"v"}}])");
  EXPECT_EQ(rec->AnnouncedTS, 1234);
  EXPECT_GT(rec->TS, before);
  EXPECT_FALSE(rec->Downloaded);
  EXPECT_EQ(rec->ThumbID, "");

  // "size" as a JSON string or true reads 0.
  for (const char* size : {R"("1048576")", "true"}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(x.t.HandleFA("chat-1",
                             fa(kAlice, std::string(R"({"id":"f_s","chunks":["c"],"size":)") +
                                            size + "}"),
                             0)
                    .ok());
    EXPECT_EQ(x.peer->File("f_s")->Size, 0);
  }
}

// Size, chunk size and chunk list are claims of one member that everything
// downstream trusts: an announcement whose claims do not add up is not
// stored (so never fetched), and each sender is logged once.
TEST(HandleFA, AnnouncementsThatDoNotAddUpAreRefused) {
  std::string many = "[";
  for (int i = 0; i < 60000; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]";
  struct Case {
    const char* name;
    std::string f;
  } cases[] = {
      {"size 1, three chunks", R"({"id":"f_x","size":1,"chunkSize":262144,"chunks":["a","b","c"]})"},
      {"a negative size", R"({"id":"f_x","size":-5,"chunkSize":262144,"chunks":["a"]})"},
      {"above 42 GiB", R"({"id":"f_x","size":45097156609,"chunkSize":2097152,"chunks":["a"]})"},
      {"no chunk size", R"({"id":"f_x","size":10,"chunkSize":0,"chunks":["a"]})"},
      {"a chunk size below any announcer's",
       R"({"id":"f_x","size":1000,"chunkSize":1,"chunks":["a"]})"},
      {"a chunk no frame carries", R"({"id":"f_x","size":10,"chunkSize":2358529,"chunks":["a"]})"},
      {"1,000 bytes naming 60,000 chunks",
       R"({"id":"f_x","mime":"image/jpeg","size":1000,"chunkSize":262144,"chunks":)" + many + "}"},
  };
  Fixture x;
  log::CaptureSink logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(x.t.HandleFA("chat-1", fa(kBob, c.f), 0).ok());
    EXPECT_FALSE(x.peer->File("f_x"));
  }
  EXPECT_EQ(countLines(logs, "обмен файлами: объявление не сходится, не принято"), 1);

  // The edges that do add up: an empty file has one chunk, 42 GiB exactly
  // in 2 MiB chunks has 21,504, and a chunk one byte past a multiple adds
  // one.
  EXPECT_EQ(x.t.announcementFault(0, 262144, 1), "");
  EXPECT_EQ(x.t.announcementFault(45097156608, 2097152, 21504), "");
  EXPECT_EQ(x.t.announcementFault(262144 * 3 + 1, 262144, 4), "");
  EXPECT_NE(x.t.announcementFault(262144 * 3, 262144, 4), "");
  EXPECT_EQ(x.t.announcementFault(1000, Transfer::kMinChunkBytes, 2), "");
}

TEST(HandleFA, ShapeErrorsAndTheBlindPath) {
  Fixture x;
  Error noID = x.t.HandleFA("chat-1", fa(kAlice, R"({"chunks":["c"]})"), 0);
  EXPECT_EQ(noID.text(), "filesync: FA без идентификатора файла");
  Error noChunks = x.t.HandleFA("chat-1", fa(kAlice, R"({"id":"f_1","chunks":[1,""]})"), 0);
  EXPECT_EQ(noChunks.text(), "filesync: FA файла f_1 без списка кусков");
  EXPECT_TRUE(x.peer->files().empty());

  // "f" that is not an object: stored blind from the metadata.
  ASSERT_TRUE(
      x.t.HandleFA("chat-1", fa(kAlice, R"("sealed")", R"("fid":"f_b","fch":["c1","c2"])"), 55)
          .ok());
  auto blind = x.peer->File("f_b");
  ASSERT_TRUE(blind);
  EXPECT_EQ(blind->Chunks, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(blind->AnnouncedTS, 55);
  EXPECT_EQ(blind->ChatID, "chat-1");
  EXPECT_EQ(blind->SenderDID, "");
  EXPECT_EQ(blind->EK, "");

  // Without "fid" or "fch" there is nothing to hold: success, nothing saved.
  int saves = x.peer->fileSaves();
  EXPECT_TRUE(x.t.HandleFA("chat-1", fa(kAlice, "null", R"("fch":["c"])"), 0).ok());
  EXPECT_TRUE(x.t.HandleFA("chat-1", fa(kAlice, "[]", R"("fid":"f_c","fch":[])"), 0).ok());
  EXPECT_TRUE(x.t.HandleFA("chat-1", fa(kAlice, "1", R"("fid":7,"fch":["c"])"), 0).ok());
  EXPECT_EQ(x.peer->fileSaves(), saves);
}

TEST(HandleFA, BlindRecordsNeverReplaceKeyedOrCompleteOnes) {
  struct Case {
    const char* name;
    bool downloaded;
    std::string ek;
    bool replaced;
  } cases[] = {
      {"blind over blind", false, "", true},
      {"blind over keyed", false, "ZWs=", false},
      {"blind over complete", true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    storage::FileRecord old;
    old.FileID = "f_b";
    old.Chunks = {"old"};
    old.Downloaded = c.downloaded;
    old.EK = c.ek;
    x.peer->put(old);
    ASSERT_TRUE(x.t.HandleFA("chat-1", fa(kAlice, "0", R"("fid":"f_b","fch":["new"])"), 9).ok());
    EXPECT_EQ(x.peer->File("f_b")->Chunks[0], c.replaced ? "new" : "old");
  }
}

TEST(HandleFA, CompleteFilesStayAndIncompleteOnesAreReplacedByTheirSender) {
  Fixture x;
  const char* desc = R"({"id":"f_1","chunks":["c1"],"name":"one","thumb":"AQI="})";
  storage::FileRecord done;
  done.FileID = "f_1";
  done.Downloaded = true;
  done.Name = "mine";
  x.peer->put(done);
  ASSERT_TRUE(x.t.HandleFA("chat-1", fa(kAlice, desc), 1).ok());
  EXPECT_EQ(x.peer->File("f_1")->Name, "mine");
  EXPECT_FALSE(x.peer->File("f_1_thumb"));  // not even the thumbnail
  EXPECT_TRUE(x.peer->chunks().empty());

  // A blind record is upgraded by any readable announcement; then the same
  // sender's repeat replaces it whole with a new stamp.
  ASSERT_TRUE(x.t.HandleFA("chat-1", fa(kAlice, "0", R"("fid":"f_2","fch":["c1"])"), 1).ok());
  ASSERT_TRUE(
      x.t.HandleFA("chat-1", fa(kAlice, R"({"id":"f_2","chunks":["c1"],"name":"v1"})"), 2).ok());
  auto first = x.peer->File("f_2");
  EXPECT_EQ(first->Name, "v1");
  EXPECT_EQ(first->SenderDID, kAlice);
  ASSERT_TRUE(x.t.HandleFA("chat-1",
                           fa(kAlice, R"({"id":"f_2","chunks":["c9"],"name":"v2","ek":"k"})"), 3)
                  .ok());
  auto second = x.peer->File("f_2");
  EXPECT_EQ(second->Name, "v2");
  EXPECT_EQ(second->Chunks, std::vector<std::string>{"c9"});
  EXPECT_EQ(second->AnnouncedTS, 3);
  EXPECT_GT(second->TS, first->TS);

  // Another member cannot take the file over: the record, its chunks and
  // the right to revoke it stay with the first sender.
  log::CaptureSink logs;
  ASSERT_TRUE(x.t.HandleFA("chat-1",
                           fa(kBob, R"({"id":"f_2","chunks":["evil"],"name":"bob","ek":"b",
                                        "thumb":"AQI="})"),
                           4)
                  .ok());
  EXPECT_EQ(x.peer->File("f_2"), second);
  EXPECT_FALSE(x.peer->File("f_2_thumb"));
  EXPECT_EQ(countLines(logs, "обмен файлами: чужое объявление файла отвергнуто"), 1);
}

TEST(HandleFA, InlineThumbnails) {
  Fixture x;
  ASSERT_TRUE(x.t.HandleFA("chat-1",
                           fa(kAlice, R"({"id":"f_1","chunks":["c"],"thumb":"iVBO",
                                          "thumbMime":"image/png"})"),
                           0)
                  .ok());
  EXPECT_EQ(x.peer->File("f_1")->ThumbID, "f_1_thumb");
  EXPECT_EQ(x.peer->File("f_1_thumb")->MIME, "image/png");

  log::CaptureSink logs;
  ASSERT_TRUE(
      x.t.HandleFA("chat-1", fa(kAlice, R"({"id":"f_2","chunks":["c"],"thumb":"%%%"})"), 0).ok());
  auto rec = x.peer->File("f_2");
  ASSERT_TRUE(rec);  // recorded, without a thumbnail
  EXPECT_EQ(rec->ThumbID, "");
  EXPECT_FALSE(x.peer->File("f_2_thumb"));
  EXPECT_EQ(countLines(logs, "обмен файлами: миниатюра не разобрана"), 1);
}

TEST(HandleFA, CoverLinksFromEitherSide) {
  const char* cover = R"({"id":"f_cov","chunks":["c"],"role":"cover","of":"f_main"})";
  {
    SCOPED_TRACE("cover first, then the main file naming it");
    Fixture x;
    ASSERT_TRUE(x.t.HandleFA("chat-1", fa(kAlice, cover), 0).ok());
    EXPECT_FALSE(x.peer->File("f_main"));
    // Someone's stale view of the cover: the main file's "FA" confirms it.
    auto c = *x.peer->File("f_cov");
    c.Role = "";
    c.CoverOf = "";
    x.peer->put(c);
    ASSERT_TRUE(
        x.t.HandleFA("chat-1", fa(kAlice, R"({"id":"f_main","chunks":["m"],"cov":"f_cov"})"), 0)
            .ok());
    EXPECT_EQ(x.peer->File("f_cov")->Role, "cover");
    EXPECT_EQ(x.peer->File("f_cov")->CoverOf, "f_main");
    EXPECT_EQ(x.peer->File("f_main")->CoverID, "f_cov");
  }
  {
    SCOPED_TRACE("main file first without a cover id");
    Fixture x;
    ASSERT_TRUE(
        x.t.HandleFA("chat-1", fa(kAlice, R"({"id":"f_main","chunks":["m"]})"), 0).ok());
    EXPECT_EQ(x.peer->File("f_main")->CoverID, "");
    ASSERT_TRUE(x.t.HandleFA("chat-1", fa(kAlice, cover), 0).ok());
    EXPECT_EQ(x.peer->File("f_main")->CoverID, "f_cov");
  }
  {
    SCOPED_TRACE("another member's file is never linked, from either side");
    Fixture x;
    ASSERT_TRUE(
        x.t.HandleFA("chat-1", fa(kAlice, R"({"id":"f_main","chunks":["m"]})"), 0).ok());
    ASSERT_TRUE(
        x.t.HandleFA("chat-1", fa(kAlice, R"({"id":"f_pic","chunks":["p"]})"), 0).ok());
    log::CaptureSink logs;
    ASSERT_TRUE(x.t.HandleFA("chat-1",
                             fa(kBob, R"({"id":"f_bob","chunks":["b"],"role":"cover",
                                          "of":"f_main"})"),
                             0)
                    .ok());
    ASSERT_TRUE(x.t.HandleFA("chat-1",
                             fa(kBob, R"({"id":"f_bob2","chunks":["b"],"cov":"f_pic"})"), 0)
                    .ok());
    EXPECT_EQ(x.peer->File("f_main")->CoverID, "");
    EXPECT_EQ(x.peer->File("f_pic")->Role, "");
    EXPECT_EQ(x.peer->File("f_pic")->CoverOf, "");
    EXPECT_EQ(countLines(logs, "обмен файлами: обложка чужого файла отвергнута"), 2);
  }
  {
    SCOPED_TRACE("a failed save of the partner is returned");
    Fixture x;
    ASSERT_TRUE(
        x.t.HandleFA("chat-1", fa(kAlice, R"({"id":"f_main","chunks":["m"]})"), 0).ok());
    x.peer->failFileSave("f_main");
    EXPECT_FALSE(x.t.HandleFA("chat-1", fa(kAlice, cover), 0).ok());
  }
}

storage::FileRecord alicesFile() {
  storage::FileRecord r;
  r.FileID = "f_1";
  r.ChatID = "chat-1";
  r.SenderDID = std::string(kAlice);
  r.Chunks = {"c"};
  r.Info = R"([{"t":"user","v":{"a":"1"}},{"t":"id3","v":{"x":"y"}}])";
  return r;
}

// A record bound to one chat is never taken over by an announcement in
// another under its id, blind or readable, whoever signs it: the member
// of another chat neither moves it there nor swaps its chunks. In its
// own chat a readable one still completes a blind record.
TEST(HandleFA, ARecordOfOneChatIsTakenOverFromNoOther) {
  struct Case {
    const char* name;
    std::string sender;  // of the stored record; "" for a blind one
    std::string chat;
    json::Value frame;
    bool taken;
  } cases[] = {
      {"readable over blind", "", "chat-2", fa(kBob, R"({"id":"f_1","chunks":["new"]})"), false},
      {"blind over blind", "", "chat-2", fa(kBob, "0", R"("fid":"f_1","fch":["new"])"), false},
      {"the announcer's own", std::string(kAlice), "chat-2",
       fa(kAlice, R"({"id":"f_1","chunks":["new"]})"), false},
      {"readable over blind in its chat", "", "chat-1",
       fa(kBob, R"({"id":"f_1","chunks":["new"]})"), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    storage::FileRecord rec = alicesFile();
    rec.SenderDID = c.sender;
    rec.Chunks = {"old"};
    x.peer->put(rec);
    ASSERT_TRUE(x.t.HandleFA(c.chat, c.frame, 9).ok());
    auto after = x.peer->File("f_1");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Chunks, std::vector<std::string>{c.taken ? "new" : "old"});
    EXPECT_EQ(after->ChatID, "chat-1");
    EXPECT_EQ(after->SenderDID, c.taken ? std::string(kBob) : c.sender);
  }
}

// A cover link is a change of the partner's record as much as an
// announcement under its id: a member of another chat links neither a
// record of this chat (blind, or even the member's own) as its cover nor
// its cover to one.
TEST(HandleFA, ACoverLinkTakesOverNoRecordOfAnotherChat) {
  struct Case {
    const char* name;
    std::string sender;  // of the stored record; "" for a blind one
    const char* desc;    // of Bob's announcement in chat-2
  } cases[] = {
      {"cover of a blind record", "", R"({"id":"f_bob","chunks":["b"],"role":"cover","of":"f_1"})"},
      {"a blind record as the cover", "", R"({"id":"f_bob","chunks":["b"],"cov":"f_1"})"},
      {"cover of the member's own record", std::string(kBob),
       R"({"id":"f_bob","chunks":["b"],"role":"cover","of":"f_1"})"},
      {"the member's own record as the cover", std::string(kBob),
       R"({"id":"f_bob","chunks":["b"],"cov":"f_1"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    storage::FileRecord rec = alicesFile();
    rec.SenderDID = c.sender;
    x.peer->put(rec);
    log::CaptureSink logs;
    ASSERT_TRUE(x.t.HandleFA("chat-2", fa(kBob, c.desc), 9).ok());
    auto after = x.peer->File("f_1");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->CoverID, "");
    EXPECT_EQ(after->Role, "");
    EXPECT_EQ(after->CoverOf, "");
    EXPECT_EQ(after->ChatID, "chat-1");
    EXPECT_EQ(countLines(logs, "обмен файлами: обложка из другого чата отвергнута"), 1);
    EXPECT_TRUE(x.peer->File("f_bob"));
  }
}

// In the record's own chat a member links its cover to a blind record, whose
// sender nobody knows yet; the announcer's readable announcement then shows
// the record was somebody else's, and the link does not outlast it. The
// announcer's own link, made the same way, stays.
TEST(HandleFA, ALinkToABlindRecordDoesNotOutlastItsAnnouncersAnnouncement) {
  struct Case {
    const char* desc;  // of the partner's announcement
    std::string_view linker;
    const char* coverID;  // f_1's link fields once Alice has announced it
    const char* role;
    const char* coverOf;
  } cases[] = {
      {R"({"id":"f_bob","chunks":["b"],"cov":"f_1"})", kBob, "", "", ""},
      {R"({"id":"f_bob","chunks":["b"],"role":"cover","of":"f_1"})", kBob, "", "", ""},
      {R"({"id":"f_bob","chunks":["b"],"cov":"f_1"})", kAlice, "", "cover", "f_bob"},
      {R"({"id":"f_bob","chunks":["b"],"role":"cover","of":"f_1"})", kAlice, "f_bob", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.linker) + " " + c.desc);
    Fixture x;
    storage::FileRecord rec = alicesFile();
    rec.SenderDID = "";
    x.peer->put(rec);
    ASSERT_TRUE(x.t.HandleFA("chat-1", fa(c.linker, c.desc), 9).ok());
    ASSERT_TRUE(x.t.HandleFA("chat-1", fa(kAlice, R"({"id":"f_1","chunks":["c"]})"), 10).ok());
    auto after = x.peer->File("f_1");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->SenderDID, kAlice);
    EXPECT_EQ(after->CoverID, c.coverID);
    EXPECT_EQ(after->Role, c.role);
    EXPECT_EQ(after->CoverOf, c.coverOf);
  }
}

TEST(HandleFD, OnlyTheSenderOrTheCreatorRevokes) {
  struct Case {
    const char* name;
    const char* sender;
    bool deleted;
  } cases[] = {
      {"the sender", "did:key:zAlice", true},
      {"the chat's creator", "did:key:zCreator", true},
      {"a third member", "did:key:zBob", false},
      {"an empty sender", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    x.peer->put(alicesFile());
    log::CaptureSink logs;
    int64_t before = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    json::Value frame = parse(std::string(R"({"T":"FD","t":"f_1","S":")") + c.sender + "\"}");
    ASSERT_TRUE(x.t.HandleFD("chat-1", frame).ok());
    auto rec = x.peer->File("f_1");
    EXPECT_EQ(rec->Deleted, c.deleted);
    if (c.deleted) {
      EXPECT_GE(rec->DeletedTS, before);  // the receiver's clock
    }
    EXPECT_EQ(countLines(logs, "обмен файлами: отзыв вложения отвергнут"), c.deleted ? 0 : 1);
  }
  // Only from the file's own chat: the creator of another chat, and even
  // the sender there, are refused.
  Fixture y;
  y.peer->put(alicesFile());
  y.peer->setCreator("chat-2", std::string(kCreator));
  for (std::string_view sender : {kCreator, kAlice}) {
    ASSERT_TRUE(y.t.HandleFD("chat-2", parse(R"({"T":"FD","t":"f_1","S":")" +
                                             std::string(sender) + "\"}"))
                    .ok());
    EXPECT_FALSE(y.peer->File("f_1")->Deleted);
  }
  // Unknown files and empty ids: dropped as success.
  Fixture x;
  EXPECT_TRUE(x.t.HandleFD("chat-1", parse(R"({"T":"FD","t":"f_9","S":"did:key:zAlice"})")).ok());
  EXPECT_TRUE(x.t.HandleFD("chat-1", parse(R"({"T":"FD","S":"did:key:zAlice"})")).ok());
  EXPECT_TRUE(x.peer->files().empty());
}

// A peer that lets another thread run between a handler's read of one
// record and its save, as a download thread marking the file does.
class gappedPeer final : public FakePeer {
 public:
  std::optional<storage::FileRecord> File(const std::string& fileID) override {
    auto rec = FakePeer::File(fileID);
    if (fileID == "f_1" && gap && !inGap.exchange(true)) gap();
    return rec;
  }
  std::function<void()> gap;
  std::atomic<bool> inGap{false};
};

// Every handler that saves a file record writes it under the record's
// lock, so a broken mark set on another thread between its read and its
// save stays set: an "FI" edit, a repeated "FA", a cover's "FA" that
// links the main file, and a change from outside the handlers (the undo
// of refused file events unmarks and restores records this way). A
// repeated "FA" keeps the revocation and the carrying message too.
TEST(FileRecordSaves, AMarkSetDuringAHandlerIsNeverUndone) {
  const std::string main = R"({"id":"f_1","name":"a.mp3","chunks":["c"]})";
  struct Case {
    const char* name;
    json::Value frame;
  } cases[] = {
      {"an info edit", parse(R"({"T":"FI","t":"f_1","S":"did:key:zAlice","info":[{"t":"x"}]})")},
      {"a repeated announcement", fa(kAlice, main)},
      {"a cover's announcement",
       fa(kAlice, R"({"id":"f_c","name":"c.jpg","chunks":["k"],"role":"cover","of":"f_1"})")},
      {"a change from outside the handlers", parse(R"({"T":"change"})")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<gappedPeer>();
    peer->setCreator("chat-1", std::string(kCreator));
    Transfer t(peer);
    storage::FileRecord rec = alicesFile();
    rec.MessageID = "m_1";
    peer->put(rec);
    std::thread marker;
    peer->gap = [&] {
      marker = std::thread([&] { t.markBroken("f_1"); });
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    const std::string type = str(c.frame.Get("T"));
    Error err;
    if (type == "FI") {
      err = t.HandleFI("chat-1", c.frame);
    } else if (type == "FA") {
      err = t.HandleFA("chat-1", c.frame, 1);
    } else {
      auto saved = t.ChangeRecord("f_1", [](storage::FileRecord& r) {
        r.Downloaded = false;
        r.Info = R"([{"t":"x"}])";
        return true;
      });
      err = saved.ok() ? Error() : saved.error();
      EXPECT_TRUE(saved.ok() && *saved);
    }
    EXPECT_FALSE(err) << err.text();
    ASSERT_TRUE(marker.joinable()) << "the handler never read the record";
    marker.join();
    auto after = peer->File("f_1");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->Broken);
    EXPECT_EQ(after->MessageID, "m_1");
  }
}

TEST(HandleFI, FoldsAuthorisedEditsWithoutClamping) {
  Fixture x;
  x.peer->put(alicesFile());
  std::string big(9000, 'z');  // above what a clamp keeps of one string
  json::Value edit = parse(R"({"T":"FI","t":"f_1","S":"did:key:zAlice",
      "info":[{"t":"user","v":{"b":")" + big + R"("}}]})");
  ASSERT_TRUE(x.t.HandleFI("chat-1", edit).ok());
  EXPECT_EQ(x.peer->File("f_1")->Info,
            R"([{"t":"id3","v":{"x":"y"}},{"t":"user","v":{"b":")" + big + R"("}}])");

  storage::FileRecord before = *x.peer->File("f_1");
  struct Case {
    const char* name;
    std::string frame;
    std::string wantErr;
    std::string chat = "chat-1";
  } cases[] = {
      {"an object info", R"({"T":"FI","t":"f_1","S":"did:key:zAlice","info":{"t":"user"}})",
       "filesync: правка описи: "},
      {"a third member", R"({"T":"FI","t":"f_1","S":"did:key:zBob","info":[]})", ""},
      {"no info", R"({"T":"FI","t":"f_1","S":"did:key:zAlice"})", ""},
      {"an unknown file", R"({"T":"FI","t":"f_9","S":"did:key:zAlice","info":[]})", ""},
      {"another chat", R"({"T":"FI","t":"f_1","S":"did:key:zAlice","info":[{"t":"x"}]})", "",
       "chat-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = x.t.HandleFI(c.chat, parse(c.frame));
    if (c.wantErr.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      EXPECT_EQ(err.text().substr(0, c.wantErr.size()), c.wantErr);
    }
    EXPECT_EQ(*x.peer->File("f_1"), before);
  }
  // The creator may edit too.
  ASSERT_TRUE(x.t.HandleFI("chat-1", parse(R"({"T":"FI","t":"f_1","S":"did:key:zCreator",
      "info":[{"t":"id3","v":{}}]})"))
                  .ok());
  EXPECT_NE(x.peer->File("f_1")->Info.find(R"({"t":"id3","v":{}})"), std::string::npos);
}

}  // namespace
}  // namespace vox::filesync

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

// The engine hands events of different chats to the transfer from several
// tasks at once, while readers wait on the chunk gate.
TEST(FileEvents, ManyTasksAtOnce) {
  auto peer = std::make_shared<FakePeer>();
  Transfer t(peer);
  constexpr int kTasks = 4, kFiles = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int task = 0; task < kTasks; ++task) {
    tasks.emplace_back([&, task] {
      for (int i = 0; i < kFiles; ++i) {
        std::string id = "f_" + std::to_string(task) + "_" + std::to_string(i);
        std::string chat = "chat-" + std::to_string(task);
        json::Value frame = fa(kAlice, R"({"id":")" + id + R"(","chunks":["c"],"thumb":"AQI="})");
        if (!t.HandleFA(chat, frame, i).ok()) ++failures;
        json::Value fd = parse(R"({"T":"FD","S":"did:key:zAlice","t":")" + id + "\"}");
        if (!t.HandleFD(chat, fd).ok()) ++failures;
        uint64_t seen = t.chunkGate();
        if (!t.storeChunk("k" + id, "x").ok()) ++failures;
        if (!t.waitChunkGate(Context::Background(), seen, std::chrono::seconds(60))) ++failures;
      }
    });
  }
  for (auto& task : tasks) task.join();
  EXPECT_EQ(failures.load(), 0);
  auto files = peer->files();
  EXPECT_EQ(files.size(), static_cast<size_t>(2 * kTasks * kFiles));  // each with its thumbnail
  for (const auto& [id, rec] : files) {
    if (rec.Role != "thumb") {
      EXPECT_TRUE(rec.Deleted) << id;
    }
  }
}

}  // namespace
}  // namespace vox::filesync
