/*
 * Checks the sealing layer from both sides: a value goes in above and is looked at below, or is
 * planted below and read above. Tests of records run over a temporary SQL store, whose raw reads
 * show what is really stored. Tests of timeline reads also use an in-memory store that counts
 * reads and lets a step run in the middle of a read or a write. The opened-payload cache is tested
 * alone too, through its tickets and its two generations. Error texts are compared in full or by
 * their start, so changing a message in the layer means changing it here.
 */
#include "seal/sealed_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sqlitestore/testing_fixture.h"
#include "storage/testing_null_store.h"

namespace vox::seal {
namespace VOX_FILE_LOCAL {

using sqlitestore::testing::TempStore;
using storage::ChatKey;
using storage::ChatState;
using storage::FileRecord;
using storage::PendingSend;
using storage::StringList;
using storage::TimelineEvent;
using storage::TimelineSelect;

// Repeats one byte kKeySize times, so a different fill gives a different key: testKey(9) plays the
// foreign key against layers wrapped with the default 7.
Key testKey(char fill = 7) { return Key(std::string(kKeySize, fill)); }

// A timeline in memory that counts its reads and can run a step once a
// read has taken its rows and before it answers (a write landing after the
// read's snapshot).
class FakeTimeline : public storage::testing::NullStore {
 public:
  // Public so that a test can replace a payload without the layer noticing. The key is the event
  // id alone, so two chats cannot hold the same id here.
  std::map<std::string, TimelineEvent> rows;  // by event id
  // Counts calls of TimelinePayloads, not ids; a test expecting 0 proves that the payloads came
  // along with the rows.
  int payloadReads = 0;
  int tailReads = 0;
  // Runs once, in TimelineTail or TimelineByIDs, whichever is called first.
  std::function<void()> duringRead;
  std::function<void()> beforeWrite;

  Error PutTimelineEvent(const TimelineEvent& ev) override {
    // std::exchange empties the hook before the old function is called, so a step that itself
    // writes through the layer does not start itself again.
    if (beforeWrite) std::exchange(beforeWrite, nullptr)();
    rows[ev.EventID] = ev;
    return {};
  }
  Result<std::vector<TimelineEvent>> TimelineRowsNoPayload(const std::string& chatID,
                                                           const TimelineSelect& sel) override {
    auto out = ordered(chatID);
    // The sign is checked before the cast, since a negative Limit would turn into a huge size_t.
    // With three rows and Limit 2 the first one is erased, leaving the two highest positions.
    if (sel.Kind == "tail" && sel.Limit > 0 && out.size() > size_t(sel.Limit)) {
      out.erase(out.begin(), out.end() - sel.Limit);
    }
    if (sel.Kind == "ids") {
      std::erase_if(out, [&](const TimelineEvent& r) {
        return std::find(sel.Keys.begin(), sel.Keys.end(), r.EventID) == sel.Keys.end();
      });
    }
    // Clears the copies; the payloads held in rows stay.
    for (auto& r : out) r.Payload.clear();
    return out;
  }
  Result<std::map<std::string, std::string>> TimelinePayloads(const std::string& chatID,
                                                              const StringList& ids) override {
    ++payloadReads;
    std::map<std::string, std::string> out;
    for (const auto& id : ids) {
      auto it = rows.find(id);
      // An unknown id, or one belonging to another chat, is left out of the map rather than
      // reported as an error.
      if (it != rows.end() && it->second.ChatID == chatID) out[id] = it->second.Payload;
    }
    return out;
  }
  Result<std::vector<TimelineEvent>> TimelineTail(const std::string& chatID, int n) override {
    ++tailReads;
    auto out = ordered(chatID);
    if (n > 0 && out.size() > size_t(n)) out.erase(out.begin(), out.end() - n);
    // out already holds copies of the rows, so a write made by this step changes the store but not
    // the answer of this read.
    if (duringRead) std::exchange(duringRead, nullptr)();
    return out;
  }
  Result<std::vector<TimelineEvent>> TimelineByIDs(const std::string& chatID,
                                                   const StringList& ids) override {
    // The answer follows Pos, not the order of ids.
    auto out = ordered(chatID);
    std::erase_if(out, [&](const TimelineEvent& r) {
      return std::find(ids.begin(), ids.end(), r.EventID) == ids.end();
    });
    if (duringRead) std::exchange(duringRead, nullptr)();
    return out;
  }

 private:
  std::vector<TimelineEvent> ordered(const std::string& chatID) {
    std::vector<TimelineEvent> out;
    for (const auto& [id, r] : rows) {
      if (r.ChatID == chatID) out.push_back(r);
    }
    // The map iterates by id as text, where "e10" comes before "e2"; sorting by Pos is what makes
    // the tail the latest rows.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Pos < b.Pos; });
    return out;
  }
};

TimelineEvent row(const std::string& id, int64_t pos, const std::string& payload) {
  TimelineEvent ev;
  ev.ChatID = "c1";
  ev.EventID = id;
  ev.Pos = pos;
  ev.TS = pos * 1000;
  ev.Type = "M";
  ev.Sender = "did:vox:a";
  ev.InTimeline = true;
  ev.Payload = payload;
  return ev;
}

std::vector<std::string> payloads(const std::vector<TimelineEvent>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Payload);
  return out;
}

// Key accepts 16 bytes without complaint here; it is Wrap that refuses a key of the wrong size, so
// the check belongs to wrapping.
TEST(WrapTest, RefusesNothingToWrapAndShortKey) {
  auto none = Wrap(nullptr, testKey());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "seal: нечего оборачивать");

  FakeTimeline inner;
  auto shortKey = Wrap(&inner, Key(std::string(16, 'k')));
  ASSERT_FALSE(shortKey.ok());
  EXPECT_EQ(shortKey.error().text(), "seal: обёртка без ключа печати не запирает ничего");
}

TEST(WrapTest, HandsTheSqlStoreItsFileKeyReader) {
  TempStore sql;
  auto sealed = Wrap(&sql.store(), testKey());
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  // The layer has several base classes, whose addresses inside the object can differ. Casting to
  // the same base as the other side is what makes comparing the pointers meaningful.
  EXPECT_EQ(sql->fileKeyReader(), static_cast<storage::FileKeyReader*>(sealed->get()));
  EXPECT_EQ((*sealed)->Unwrap(), &sql.store());
  // The layer's batch writer is its own.
  EXPECT_EQ(storage::DirectBatchWriter(sealed->get()),
            static_cast<storage::BatchWriter*>(sealed->get()));
  EXPECT_EQ(storage::Port<storage::PendingSendStore>(sealed->get()),
            static_cast<storage::PendingSendStore*>(sealed->get()));
}

// A row rewritten in a batch: a read outside the batch before its commit
// still sees (and caches) the old payload; once the batch ended, the new
// one is read, not the cached old one.
TEST(SealedBatchTest, RowRewrittenInABatchIsReadFreshAfterIt) {
  TempStore sql;
  auto sealed = Wrap(&sql.store(), testKey());
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  Store& layer = **sealed;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here and below means that
  // the call succeeded.
  ASSERT_FALSE(layer.PutTimelineEvent(row("e1", 1, "старое")));
  // Fills the cache with the old payload, so a stale entry exists before the batch starts.
  auto before = layer.TimelineTail("c1", 5);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(payloads(*before), std::vector<std::string>{"старое"});

  std::vector<std::string> duringBatch;
  Error err = layer.RunBatch([&](storage::Store& tx) -> Error {
    // The write goes to tx, not to layer; the read through tx below must then see the batch's own
    // row, already opened.
    if (Error e = tx.PutTimelineEvent(row("e1", 1, "новое"))) return e;
    auto inside = tx.TimelineTail("c1", 5);
    if (!inside.ok()) return inside.error();
    EXPECT_EQ(payloads(*inside), std::vector<std::string>{"новое"});
    // Another thread reads as the batch's own thread would not: outside it.
    std::thread reader([&] {
      auto outside = layer.TimelineTail("c1", 5);
      if (outside.ok()) duringBatch = payloads(*outside);
    });
    // Joined inside the batch, so the outside read is over before the commit, and duringBatch can
    // be read later without a data race.
    reader.join();
    return {};
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(duringBatch, std::vector<std::string>{"старое"});
  // The reader thread may just have cached the old payload again, after the batch had written the
  // row. This read proves that such an entry does not outlive the commit.
  auto after = layer.TimelineTail("c1", 5);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(payloads(*after), std::vector<std::string>{"новое"});
}

TEST(TermFingerprintTest, KeyedStableAndShort) {
  std::string bytes;
  // Bytes 0 to 31, zero byte included; appending char by char keeps it, where a C string would end
  // at once.
  for (int i = 0; i < 32; ++i) bytes += char(i);
  Key key(bytes);
  // HMAC(HMAC(key, "vox-search-term-v1"), term)[:16] in URL-safe base64.
  EXPECT_EQ(TermFingerprint(key, "привет"), "YpWFOzYjTuan-lvZDHD7bg");
  EXPECT_EQ(TermFingerprint(key, "привет"), TermFingerprint(key, "привет"));
  // 16 bytes are 128 bits, and at 6 bits a character that takes 22 characters without padding.
  EXPECT_EQ(TermFingerprint(key, "привет").size(), 22u);
  EXPECT_NE(TermFingerprint(testKey(1), "привет"), TermFingerprint(testKey(2), "привет"));
  EXPECT_NE(TermFingerprint(key, "привет"), TermFingerprint(key, "приве"));
}

// ---- Records sealed at rest, over the SQL store

class SealedSqlTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only SetUp itself, but GoogleTest then skips the test body, so tests
  // can use sealed_ without checking it.
  void SetUp() override {
    auto s = Wrap(&sql_.store(), testKey());
    ASSERT_TRUE(s.ok()) << s.error().text();
    sealed_ = std::move(s).value();
  }
  sqlitestore::Store& sql() { return sql_.store(); }
  Store& sealed() { return *sealed_; }

  // Declared before sealed_ so that it is destroyed after it: the layer holds a pointer to this
  // store.
  TempStore sql_;
  std::unique_ptr<Store> sealed_;
};

// Chat, version and creation time are the same for each key made here, so tests tell keys apart by
// ID, type and JWK.
ChatKey chatKey(const std::string& id, const std::string& type, const std::string& jwk) {
  ChatKey k;
  k.ID = id;
  k.ChatID = "c1";
  k.Type = type;
  k.JWK = jwk;
  k.Version = 1;
  k.CreatedAt = storage::FromUnixMilli(1700000000000);
  return k;
}

FileRecord fileRecord(const std::string& id, const std::string& ek, const std::string& iv) {
  FileRecord f;
  f.FileID = id;
  f.ChatID = "c1";
  f.Name = "a.txt";
  f.MIME = "text/plain";
  f.Size = 3;
  f.EK = ek;
  f.IV = iv;
  f.Hash = "h";
  f.Chunks = {"x"};
  f.ChunkSize = 3;
  f.TS = 5;
  return f;
}

// k1 and k2 are written below in the clear, k3 through the layer and so already sealed.
// SealExisting therefore counts 2, and a second run finds nothing left and counts 0.
TEST_F(SealedSqlTest, ChatKeysWrittenBeforeAreSealedOnceAndReadTheSame) {
  ASSERT_FALSE(sql().SaveChatKey(chatKey("k1", "meta", "{\"k\":\"meta\"}")));
  ASSERT_FALSE(sql().SaveChatKey(chatKey("k2", "content", "{\"k\":\"content\"}")));
  ASSERT_FALSE(sealed().SaveChatKey(chatKey("k3", "content", "{\"k\":\"new\"}")));

  // Read before SealExisting runs: a value that is not sealed passes through the layer as it is,
  // so old records stay readable until they are sealed.
  auto before = sealed().GetCurrentChatKey("c1", "meta");
  ASSERT_TRUE(before.ok()) << before.error().text();
  ASSERT_TRUE(before->has_value());
  EXPECT_EQ((*before)->JWK, "{\"k\":\"meta\"}");

  storage::Chat chat;
  chat.ID = "c1";
  // Starts at a value that no count can have, so a call that left n alone would fail the check.
  int64_t n = -1;
  ASSERT_FALSE(sealed().SealExisting({chat}, n));
  EXPECT_EQ(n, 2);
  for (const char* type : {"meta", "content"}) {
    auto raw = sql().ListChatKeys("c1", type);
    ASSERT_TRUE(raw.ok());
    for (const auto& k : *raw) EXPECT_TRUE(IsSealed(k.JWK)) << k.ID;
  }
  auto list = sealed().ListChatKeys("c1", "content");
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::vector<std::string> jwks;
  for (const auto& k : *list) jwks.push_back(k.JWK);
  // Sorted because the test is about the contents, not the order in which the keys are listed.
  std::sort(jwks.begin(), jwks.end());
  EXPECT_EQ(jwks, (std::vector<std::string>{"{\"k\":\"content\"}", "{\"k\":\"new\"}"}));

  ASSERT_FALSE(sealed().SealExisting({chat}, n));
  EXPECT_EQ(n, 0);
}

// The record is half done: EK is sealed beforehand and IV is plain. SealExisting has to decide for
// each field on its own, since sealing EK twice would make the layer read back sealed text instead
// of the key.
TEST_F(SealedSqlTest, FileKeysSealedFieldByField) {
  auto ekSealed = testKey().Seal("EK-bytes");
  ASSERT_TRUE(ekSealed.ok());
  ASSERT_FALSE(sql().SaveFile(fileRecord("f1", *ekSealed, "IV-plain")));
  storage::Chat chat;
  chat.ID = "c1";
  int64_t n = 0;
  ASSERT_FALSE(sealed().SealExisting({chat}, n));
  EXPECT_EQ(n, 1);
  auto raw = sql().GetFile("f1");
  ASSERT_TRUE(raw.ok() && raw->has_value());
  EXPECT_EQ((*raw)->EK, *ekSealed);  // untouched
  EXPECT_TRUE(IsSealed((*raw)->IV));
  // The SQL store's reader of opened keys is this layer.
  auto opened = sql().fileKeyReader()->GetFile("f1");
  ASSERT_TRUE(opened.ok() && opened->has_value()) << opened.error().text();
  EXPECT_EQ((*opened)->EK, "EK-bytes");
  EXPECT_EQ((*opened)->IV, "IV-plain");
}

// One value that does not open makes the whole list an error; the record is not skipped or
// returned with its sealed text.
TEST_F(SealedSqlTest, ValueUnderAnotherKeyFailsTheWholeRead) {
  auto foreign = testKey(9).Seal("secret");
  ASSERT_TRUE(foreign.ok());
  ASSERT_FALSE(sql().SaveFile(fileRecord("f1", "ek", *foreign)));
  auto got = sealed().ListFiles("c1");
  ASSERT_FALSE(got.ok());
  // rfind with position 0 looks at the start alone, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(got.error().text().rfind("seal: вектор файла f1: ", 0), 0u) << got.error().text();
}

// A value sealed under another key fails the read that opens it, naming
// the field and the record.
TEST(SealedOpenFailureTest, EachFieldNamesItself) {
  const std::string foreign = *testKey(9).Seal("secret");
  // The part shared by the messages. Each check joins it to the name of the field and record, so
  // both the place and the cause are tested.
  const std::string opened = ": seal: значение не открылось этим ключом печати: ";
  using Write = std::function<Error(storage::Store&)>;
  using Read = std::function<Error(Store&)>;
  auto state = [&](int field) {
    // Captures by value because field is a parameter of the outer lambda and is gone once that
    // returns. 0 plants the foreign value in LastText, 1 in LastAuthor, 2 in LastItem.
    return [=](storage::Store& s) {
      ChatState st;
      st.ChatID = "c1";
      (field == 0 ? st.LastText : field == 1 ? st.LastAuthor : st.LastItem) = foreign;
      return s.PutChatState(st);
    };
  };
  auto pending = [&](bool text) {
    // Copies text for the same reason. Only one of the two fields is foreign; the other keeps its
    // plain value, so the error can come from nowhere else.
    return [=](storage::Store& s) {
      PendingSend p{"p1", "c1", "t", "{}", 1};
      (text ? p.Text : p.Payload) = foreign;
      return storage::Port<storage::PendingSendStore>(&s)->PutPendingSend(p);
    };
  };
  Read chatStates = [](Store& s) { return s.ChatStates().error(); };
  Read pendings = [](Store& s) { return s.ListPendingSends("c1").error(); };
  // write gets the store below, so the foreign value lands as it is; read gets the layer, which
  // has to open it.
  struct Case {
    Write write;
    Read read;
    std::string want;
  };
  const Case cases[] = {
      {[&](storage::Store& s) { return s.SaveChatKey(chatKey("k1", "meta", foreign)); },
       [](Store& s) { return s.GetCurrentChatKey("c1", "meta").error(); }, "seal: ключ чата k1"},
      {[&](storage::Store& s) { return s.SaveChatKey(chatKey("k1", "meta", foreign)); },
       [](Store& s) { return s.ListChatKeys("c1", "meta").error(); }, "seal: ключ чата k1"},
      {[&](storage::Store& s) { return s.SaveFile(fileRecord("f1", foreign, "iv")); },
       [](Store& s) { return s.GetFile("f1").error(); }, "seal: ключ файла f1"},
      {[&](storage::Store& s) { return s.SaveFile(fileRecord("f1", "ek", foreign)); },
       [](Store& s) { return s.GetFile("f1").error(); }, "seal: вектор файла f1"},
      {state(0), chatStates, "seal: строка списка c1"},
      {state(1), chatStates, "seal: автор строки списка c1"},
      {state(2), chatStates, "seal: событие строки списка c1"},
      {pending(true), pendings, "seal: отложенная отправка p1"},
      {pending(false), pendings, "seal: поля отложенной отправки p1"},
      {[&](storage::Store& s) { return s.PutTimelineEvent(row("e1", 1, foreign)); },
       [](Store& s) { return s.TimelinePayloads("c1", {"e1"}).error(); },
       "seal: груз строки ленты e1"},
      {[&](storage::Store& s) { return s.PutTimelineEvent(row("e1", 1, foreign)); },
       [](Store& s) { return s.TimelineTail("c1", 10).error(); }, "seal: груз строки ленты e1"},
  };
  for (const Case& c : cases) {
    // A new store for each case: the cases reuse ids such as k1, f1 and e1, and a leftover foreign
    // value could fail the next read under the wrong name.
    TempStore sql;
    auto sealed = Wrap(&sql.store(), testKey());
    ASSERT_TRUE(sealed.ok());
    ASSERT_FALSE(c.write(sql.store())) << c.want;
    Error err = c.read(**sealed);
    EXPECT_TRUE(err.text().starts_with(c.want + opened)) << err.text();
  }

  // A row read with its payload names itself when the payload does not
  // open, whatever came before it.
  FakeTimeline inner;
  // A plain payload that needs no opening, so the error has to name e2, the second row, and not
  // simply the first one.
  inner.rows["e1"] = row("e1", 1, "p1");
  inner.rows["e2"] = row("e2", 2, foreign);
  auto sealed = Wrap(&inner, testKey());
  ASSERT_TRUE(sealed.ok());
  auto got = (*sealed)->TimelineTail("c1", 10);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().text().starts_with("seal: груз строки ленты e2" + opened))
      << got.error().text();
  EXPECT_EQ(inner.tailReads, 1);
}

// c1 has its texts and item filled in, c2 has nothing but its ID, which shows how the layer treats
// empty fields.
TEST_F(SealedSqlTest, ChatStateTextsAndItem) {
  ChatState withItem;
  withItem.ChatID = "c1";
  withItem.LastText = "привет";
  withItem.LastAuthor = "Аня";
  withItem.LastItem = "{\"id\":\"e1\"}";
  withItem.Unread = 2;
  ChatState noItem;
  noItem.ChatID = "c2";
  ASSERT_FALSE(sealed().PutChatState(withItem));
  ASSERT_FALSE(sealed().PutChatState(noItem));

  auto raw = sql().ChatStates();
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(IsSealed((*raw)["c1"].LastItem));
  EXPECT_TRUE(IsSealed((*raw)["c2"].LastText));  // an empty text is sealed too
  EXPECT_TRUE(IsSealed((*raw)["c2"].LastAuthor));
  EXPECT_EQ((*raw)["c2"].LastItem, "");  // an empty item stays empty

  auto states = sealed().ChatStates();
  ASSERT_TRUE(states.ok()) << states.error().text();
  // Compares the whole struct, so Unread and the other fields that are not sealed are covered as
  // well.
  EXPECT_EQ((*states)["c1"], withItem);
  EXPECT_EQ((*states)["c2"], noItem);
}

TEST_F(SealedSqlTest, PendingSendsSealedBelow) {
  PendingSend p{"p1", "c1", "текст", "{\"a\":1}", 42};
  ASSERT_FALSE(sealed().PutPendingSend(p));
  auto raw = sql().ListPendingSends("c1");
  ASSERT_TRUE(raw.ok() && raw->size() == 1);
  EXPECT_TRUE(IsSealed((*raw)[0].Text));
  EXPECT_TRUE(IsSealed((*raw)[0].Payload));
  auto got = sealed().ListPendingSends("c1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, std::vector<PendingSend>{p});
  auto chats = sealed().PendingSendChats();
  ASSERT_TRUE(chats.ok());
  EXPECT_EQ(*chats, StringList{"c1"});
  ASSERT_FALSE(sealed().DeletePendingSend("p1"));
  EXPECT_TRUE(sealed().ListPendingSends("c1")->empty());
}

// Without the capability below, a put fails, while listing, deleting and naming chats succeed with
// nothing. The term calls fail without exception, search included, since an empty answer there
// would look like no match.
TEST(SealedStoreTest, NoPendingSendStoreOrTermIndexBelow) {
  FakeTimeline inner;  // neither capability
  auto s = Wrap(&inner, testKey());
  ASSERT_TRUE(s.ok());
  Store& sealed = **s;
  Error put = sealed.PutPendingSend(PendingSend{"p1", "c1", "t", "p", 1});
  EXPECT_EQ(put.text(), "seal: хранилище под печатью не держит отложенных отправок");
  auto list = sealed.ListPendingSends("c1");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(sealed.DeletePendingSend("p1"));
  auto chats = sealed.PendingSendChats();
  ASSERT_TRUE(chats.ok());
  EXPECT_TRUE(chats->empty());

  const std::string noTerms = "seal: хранилище под печатью не держит указателя слов";
  EXPECT_EQ(sealed.PutTimelineTerms({}).text(), noTerms);
  EXPECT_EQ(sealed.DeleteTimelineTerms("c1", "e1").text(), noTerms);
  EXPECT_EQ(sealed.ForgetTimelineTerms("c1").text(), noTerms);
  auto search = sealed.SearchTermEvents("c1", {"x"}, 10);
  ASSERT_FALSE(search.ok());
  EXPECT_EQ(search.error().text(), noTerms);
}

// ---- Two-phase timeline reads and the opened-payload cache

class SealedTimelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Wrap(&inner_, testKey());
    ASSERT_TRUE(s.ok());
    sealed_ = std::move(s).value();
    // Written through the layer, so inner_ holds e1 to e3 sealed, at positions 1 to 3 with the
    // texts p1 to p3.
    for (int i = 1; i <= 3; ++i) {
      ASSERT_FALSE(
          sealed_->PutTimelineEvent(row("e" + std::to_string(i), i, "p" + std::to_string(i))));
    }
  }
  FakeTimeline inner_;
  std::unique_ptr<Store> sealed_;
};

TEST_F(SealedTimelineTest, RowsComeWithTheirPayloadsAndCachedOnesAreNotOpenedAgain) {
  for (const auto& [id, r] : inner_.rows) EXPECT_TRUE(IsSealed(r.Payload)) << id;
  auto first = sealed_->TimelineTail("c1", 10);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(payloads(*first), (std::vector<std::string>{"p1", "p2", "p3"}));
  // One read below, no second one of the payloads by id.
  EXPECT_EQ(inner_.tailReads, 1);
  EXPECT_EQ(inner_.payloadReads, 0);

  // What lies below no longer opens; the cache answers without opening it.
  for (auto& [id, r] : inner_.rows) r.Payload = "sealed:1:AAAA";
  auto again = sealed_->TimelineTail("c1", 10);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(payloads(*again), payloads(*first));
  // The rows are read below each time; what the cache spares is opening the payloads.
  EXPECT_EQ(inner_.tailReads, 2);
  EXPECT_EQ(inner_.payloadReads, 0);
}

TEST_F(SealedTimelineTest, RewrittenRowReadsItsNewPayload) {
  // Puts p2 in the cache, which the rewrite must then push out.
  ASSERT_TRUE(sealed_->TimelineTail("c1", 10).ok());
  ASSERT_FALSE(sealed_->PutTimelineEvent(row("e2", 2, "edited")));
  auto got = sealed_->TimelineByIDs("c1", {"e2"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(payloads(*got), std::vector<std::string>{"edited"});
}

TEST_F(SealedTimelineTest, ReadRacingAWriteNeverCachesTheOldPayload) {
  // The read takes its rows, the write lands, and the read still answers
  // the payload from before the write (its snapshot) and fills the cache.
  const std::string before = inner_.rows["e2"].Payload;
  std::string after;
  // Runs once the racing read has copied its rows. It writes the edit, then puts the old sealed
  // payload back, so that the store shows the old row until the read is over.
  inner_.duringRead = [&] {
    ASSERT_FALSE(sealed_->PutTimelineEvent(row("e2", 2, "edited")));
    after = inner_.rows["e2"].Payload;
    inner_.rows["e2"].Payload = before;
  };
  auto racing = sealed_->TimelineTail("c1", 10);
  ASSERT_TRUE(racing.ok());
  inner_.rows["e2"].Payload = after;  // the write is what stays
  // Had the racing read cached p2 after the write dropped the entry, this would return p2.
  auto got = sealed_->TimelineByIDs("c1", {"e2"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(payloads(*got), std::vector<std::string>{"edited"});
}

// A ticket taken by this read is newer than the drop that came before it, so that drop alone
// cannot refuse its fill. The entry has to be dropped again once the row has landed.
TEST_F(SealedTimelineTest, ReadBetweenForgetAndWriteNeverCachesTheOldPayload) {
  // The whole read runs after the write dropped the entry but before its row
  // landed below.
  inner_.beforeWrite = [&] {
    auto racing = sealed_->TimelineTail("c1", 10);
    ASSERT_TRUE(racing.ok());
    // Index 1 is e2, since rows come by position; its old payload is right here because the new
    // row is not stored yet.
    EXPECT_EQ(payloads(*racing)[1], "p2");
  };
  ASSERT_FALSE(sealed_->PutTimelineEvent(row("e2", 2, "edited")));
  auto got = sealed_->TimelineByIDs("c1", {"e2"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(payloads(*got), std::vector<std::string>{"edited"});
}

TEST(OpenedCacheTest, TicketsRefuseFillsOfRowsWrittenSince) {
  OpenedCache cache;
  uint64_t t = cache.Ticket();
  cache.Forget("c", "a");
  cache.Put("c", "a", "old", t);  // written since: refused
  cache.Put("c", "b", "ok", t);   // another row: fine
  EXPECT_FALSE(cache.Get("c", "a").has_value());
  EXPECT_EQ(cache.Get("c", "b"), "ok");
  cache.Put("c", "a", "new", cache.Ticket());
  EXPECT_EQ(cache.Get("c", "a"), "new");

  // Too many writes since the ticket to tell: nothing is filled.
  uint64_t old = cache.Ticket();
  // z itself is not among the forgotten ids, yet its fill is refused: the cache gives up a valid
  // entry rather than risk keeping an old one.
  for (int i = 0; i < 5000; ++i) cache.Forget("c", "w" + std::to_string(i));
  cache.Put("c", "z", "v", old);
  EXPECT_FALSE(cache.Get("c", "z").has_value());
}

TEST(OpenedCacheTest, RotatesOnlyPastTheLimitAndOldHitsMoveForward) {
  OpenedCache cache;
  const int64_t limit = OpenedCache::kOpenedCacheBytes;
  // The sum of limit - 10 and 10 meets the limit exactly, which shows that value bytes are counted
  // and the ids are not.
  cache.Put("c", "a", std::string(limit - 10, 'a'), cache.Ticket());
  cache.Put("c", "b", std::string(10, 'b'), cache.Ticket());  // exactly the limit
  EXPECT_EQ(cache.bytes(), limit);
  EXPECT_EQ(cache.oldSize(), 0u);
  // The entry that crosses the limit moves along with the other two, hence three old entries and
  // an empty young generation.
  cache.Put("c", "c", "c", cache.Ticket());  // one past
  EXPECT_EQ(cache.bytes(), 0);
  EXPECT_EQ(cache.youngSize(), 0u);
  EXPECT_EQ(cache.oldSize(), 3u);

  EXPECT_EQ(cache.Get("c", "b"), std::string(10, 'b'));  // copied forward
  EXPECT_EQ(cache.youngSize(), 1u);
  EXPECT_EQ(cache.bytes(), 10);
  // b now lies in both generations; dropping the young copy alone would let the next Get bring the
  // old one forward again.
  cache.Forget("c", "b");
  EXPECT_EQ(cache.bytes(), 0);
  EXPECT_FALSE(cache.Get("c", "b").has_value());  // gone from both generations
}

}  // namespace
}  // namespace vox::seal
