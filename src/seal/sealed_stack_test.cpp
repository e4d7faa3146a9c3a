// The sealed layer over a real node.db: what lands in the file is read back
// with plain SQL, column by column.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/test_ok.h"
#include "seal/sealed_store.h"
#include "sqlitestore/testing_fixture.h"
#include "storage/testing_fault_store.h"
#include "store/composite.h"

namespace vox::seal {
namespace VOX_FILE_LOCAL {

using sqlitestore::testing::TempStore;
namespace st = storage;

// SHA-256 of "data": the blob store checks a chunk against its id.
const std::string kChunkID = "3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7";

Key testKey() { return Key(std::string(kKeySize, 'q')); }

// The columns that hold sealed values when written through the sealed layer.
const std::set<std::pair<std::string, std::string>> kSealedColumns = {
    {"chat_keys", "jwk"},
    {"files", "ek"},
    {"files", "iv"},
    {"chat_state", "last_text"},
    {"chat_state", "last_author"},
    {"chat_state", "last_item"},
    {"timeline_events", "payload"},
    {"pending_sends", "text"},
    {"pending_sends", "payload"},
    {"collection_values", "state"},
    {"collection_records", "vrank"},
};

// Columns the store stamps with its own clock: compared for presence only.
const std::set<std::pair<std::string, std::string>> kClockColumns = {{"blob_chunks", "stored_at"}};

std::string quoteText(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Every table of the file: sorted rows of SQL-quoted values. With a key,
// the sealed columns must hold sealed values (an empty last_item excepted)
// and are replaced by what they open to.
std::map<std::string, std::vector<std::vector<std::string>>> dump(const std::string& path,
                                                                  const Key* key) {
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  auto conn = sqlitestore::Conn::Open(path, false);
  EXPECT_TRUE(conn.ok()) << conn.error().text();
  if (!conn.ok()) return out;
  sqlitestore::Conn& c = **conn;
  std::vector<std::string> tables;
  {
    auto r = c.Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
    EXPECT_TRUE(r.ok());
    while (r.ok() && *r->Next()) tables.push_back(r->Text(0));
  }
  for (const auto& table : tables) {
    std::vector<std::string> cols;
    {
      auto r = c.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
      EXPECT_TRUE(r.ok());
      while (r.ok() && *r->Next()) cols.push_back(r->Text(0));
    }
    std::string sql = "SELECT ";
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += "quote(\"" + cols[i] + "\"), \"" + cols[i] + "\"";
    }
    sql += " FROM \"" + table + "\"";
    auto r = c.Query(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().text();
    auto& rows = out[table];
    while (r.ok() && *r->Next()) {
      std::vector<std::string> row;
      for (size_t i = 0; i < cols.size(); ++i) {
        std::string quoted = r->Text(int(2 * i));
        if (kClockColumns.count({table, cols[i]}) != 0) {
          row.push_back(quoted == "NULL" ? quoted : "<clock>");
          continue;
        }
        if (key != nullptr && kSealedColumns.count({table, cols[i]}) != 0) {
          std::string raw = r->Text(int(2 * i + 1));
          // An empty last item and the marker of no rank are no secret.
          if ((raw.empty() && cols[i] == "last_item") || (raw == "-" && cols[i] == "vrank")) {
            row.push_back(quoted);
            continue;
          }
          EXPECT_TRUE(IsSealed(raw)) << table << "." << cols[i] << " = " << raw;
          auto opened = key->Open(raw);
          EXPECT_TRUE(opened.ok()) << table << "." << cols[i];
          quoted = quoteText(opened.value_or(""));
        }
        row.push_back(quoted);
      }
      rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

// The chat row, its key and a pending send, written at once to disk: never
// inside a batch.
void writeChat(st::Store& s) {
  st::Chat chat;
  chat.ID = "c1";
  chat.IsOwner = true;
  chat.JoinedAt = st::FromUnixMilli(1700000000000);
  chat.EncryptionMode = "enhanced";
  VOX_ASSERT_OK(s.UpsertChat(chat));

  st::ChatKey key;
  key.ID = "k1";
  key.ChatID = "c1";
  key.Type = "content";
  key.JWK = "{\"kty\":\"oct\",\"k\":\"c2VjcmV0\"}";
  key.Version = 1700000000000;
  key.CreatedAt = st::FromUnixMilli(1700000000001);
  VOX_ASSERT_OK(s.SaveChatKey(key));

  auto* pending = st::Port<st::PendingSendStore>(&s);
  ASSERT_NE(pending, nullptr);
  ASSERT_FALSE(pending->PutPendingSend(st::PendingSend{"p1", "c1", "позже", "{\"a\":1}", 14}));
}

// One of everything the node writes, through the given stack; the chat row
// key and pending send too unless they were written before.
void writeEverything(st::Store& s, bool chatWritten = false) {
  if (!chatWritten) writeChat(s);
  ASSERT_FALSE(s.SetParticipation("c1", st::ChatParticipation{"member", 1700000000000, 0}));

  st::Introduction seat;
  seat.ChatID = "c1";
  seat.DID = "did:vox:avatar-a";
  seat.HotPub = "hot";
  seat.Name = "Аня";
  seat.IntroducedAt = st::FromUnixMilli(1700000000002);
  seat.IsActive = true;
  seat.Roles = {"admin"};
  ASSERT_FALSE(s.UpsertIntroduction(seat));

  st::MembershipEvent me;
  me.ChatID = "c1";
  me.ID = "m1";
  me.TS = 10;
  me.Type = "J";
  me.Sender = "did:vox:avatar-a";
  me.Subject = "did:vox:avatar-a";
  ASSERT_FALSE(s.SaveMembershipEvent(me));
  ASSERT_FALSE(s.SetConfig("feature.x", "1"));

  st::RawEnvelope env;
  env.EnvelopeID = "e1";
  env.ChatID = "c1";
  env.TS = 11;
  env.JSON = "{\"v\":3}";
  env.Origin = "sent";
  env.EventType = "M";
  env.Sender = "did:vox:avatar-a";
  ASSERT_FALSE(s.SaveRawEnvelope(env));

  st::TimelineEvent ev;
  ev.ChatID = "c1";
  ev.EventID = "e1";
  ev.Pos = 1;
  ev.TS = 11;
  ev.Type = "M";
  ev.Sender = "did:vox:avatar-a";
  ev.Refs = {"e0"};
  ev.InTimeline = true;
  ev.Payload = "{\"m\":\"привет, мир\"}";
  ASSERT_FALSE(s.PutTimelineEvent(ev));
  ev.EventID = "e2";
  ev.Pos = 2;
  ev.Type = "RX";
  ev.Target = "e1";
  ev.InTimeline = false;
  ev.Payload = "";
  ASSERT_FALSE(s.PutTimelineEvent(ev));
  ASSERT_FALSE(s.PutReceipt(st::Receipt{"c1", "e1", "did:vox:avatar-b", 12, "r1"}));

  auto* terms = st::Port<st::TimelineTermStore>(&s);
  ASSERT_NE(terms, nullptr);
  ASSERT_FALSE(terms->PutTimelineTerms(
      st::TimelineTerms{"c1", "e1", "e1", 1, {TermFingerprint(testKey(), "привет")}}));

  st::ChatState state;
  state.ChatID = "c1";
  state.LastTS = 11;
  state.LastText = "привет, мир";
  state.LastAuthor = "Аня";
  state.LastItem = "{\"id\":\"e1\"}";
  state.Unread = 1;
  VOX_ASSERT_OK(s.PutChatState(state));
  state.ChatID = "c2";
  state.LastText = "";
  state.LastAuthor = "";
  state.LastItem = "";
  VOX_ASSERT_OK(s.PutChatState(state));

  st::FileRecord f;
  f.FileID = "f1";
  f.ChatID = "c1";
  f.MessageID = "e1";
  f.Name = "photo.jpg";
  f.MIME = "image/jpeg";
  f.Size = 4;
  f.EK = "ZWs=";
  f.IV = "aXY=";
  f.Hash = "abcd";
  f.Chunks = {kChunkID};
  f.ChunkSize = 4;
  f.TS = 13;
  ASSERT_FALSE(s.SaveFile(f));
  Error chunk = s.SaveBlobChunk(kChunkID, "data");
  ASSERT_FALSE(chunk) << chunk.text();


  st::CollectionDeclaration decl{"c1", "d1", "did:vox:avatar-a", "list", "{}"};
  ASSERT_FALSE(s.PutCollectionDeclaration(decl));
  st::CollectionValue val;
  val.ChatID = "c1";
  val.Owner = "did:vox:avatar-a";
  val.Name = "list";
  val.Key = "k";
  val.Pointer = "ptr";
  val.State = "set";
  val.TS = 15;
  val.Author = "did:vox:avatar-a";
  val.RecordID = "r1";
  ASSERT_FALSE(s.PutCollectionValue(val));
  // A read mark's rank is its position; a record of no rank keeps the marker.
  VOX_ASSERT_OK(s.PutCollectionRecord(st::CollectionRecord{
      "c1", "r1", "did:vox:avatar-a", "read", "chat:c2", 3, 15, "did:vox:avatar-a", "{}",
      "1700000000123"}));
  VOX_ASSERT_OK(s.PutCollectionRecord(st::CollectionRecord{
      "c1", "r2", "did:vox:avatar-a", "list", "k", 3, 16, "did:vox:avatar-a", "{}", "-"}));
}

// The node's stack over a fresh node.db: the SQL store, with or without the
// composite store of blob files over it, with or without the sealed layer.
struct Stack {
  Stack(bool composite, bool sealed) {
    top = &sql.store();
    if (composite) {
      auto c = store::Composite::OpenNode(top, sql.dir().File("blobs"));
      EXPECT_TRUE(c.ok()) << c.error().text();
      if (!c.ok()) return;
      comp = std::move(c).value();
      top = comp.get();
    }
    if (sealed) {
      auto w = Wrap(top, testKey());
      EXPECT_TRUE(w.ok()) << w.error().text();
      if (!w.ok()) return;
      layer = std::move(w).value();
      top = layer.get();
    }
  }
  ~Stack() {
    layer.reset();
    if (comp) {
      EXPECT_FALSE(comp->Close());
    }
  }

  TempStore sql;
  std::unique_ptr<store::Composite> comp;
  std::unique_ptr<Store> layer;
  st::Store* top = nullptr;
};

class SealedStackTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(OverCompositeOrNot, SealedStackTest, ::testing::Bool());

TEST_P(SealedStackTest, OnlyTheSealedFieldsDifferOnDisk) {
  Stack plain(GetParam(), false);
  Stack sealed(GetParam(), true);
  ASSERT_NE(sealed.layer, nullptr);

  writeEverything(*plain.top);
  writeEverything(*sealed.top);

  Key key = testKey();
  auto want = dump(plain.sql.dbPath(), nullptr);
  auto got = dump(sealed.sql.dbPath(), &key);
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [table, rows] : want) {
    EXPECT_EQ(got[table], rows) << table;
  }
  // The sealed rows were written at all.
  for (const char* table :
       {"chat_keys", "files", "chat_state", "timeline_events", "pending_sends"}) {
    EXPECT_FALSE(got[table].empty()) << table;
  }
}

// The sealed fields as the one-by-one reader gives them back.
std::vector<std::string> readSealed(st::Store& s) {
  std::vector<std::string> out;
  auto note = [&](const auto& r, auto&& show) {
    if (!r.ok()) {
      out.push_back("error: " + r.error().text());
      return;
    }
    show(*r);
  };
  note(s.GetCurrentChatKey("c1", "content"), [&](const auto& k) {
    out.push_back(k ? k->JWK : "no key");
  });
  note(s.TimelineTail("c1", 10), [&](const auto& rows) {
    for (const auto& r : rows) out.push_back(r.EventID + ": " + r.Payload);
  });
  note(s.ChatStates(), [&](const auto& states) {
    for (const auto& [id, st] : states) {
      out.push_back(id + ": " + st.LastText + " | " + st.LastAuthor + " | " + st.LastItem);
    }
  });
  note(s.GetFile("f1"), [&](const auto& f) { out.push_back(f ? f->EK + " " + f->IV : "no file"); });
  if (auto* pending = st::Port<st::PendingSendStore>(&s)) {
    note(pending->ListPendingSends("c1"), [&](const auto& list) {
      for (const auto& p : list) out.push_back(p.Text + " " + p.Payload);
    });
  }
  note(s.CollectionValues("c1", "did:vox:avatar-a", "list"), [&](const auto& values) {
    for (const auto& v : values) out.push_back(v.Key + "=" + v.State);
  });
  note(s.ChatCollectionRecords("c1"), [&](const auto& records) {
    for (const auto& r : records) out.push_back(r.ID + " rank " + r.Rank);
  });
  return out;
}

// A batch of the sealed layer writes what one-by-one writes write: every
// field the layer seals is sealed in the file (dump checks the prefix and
// opens it), the rows are the same once opened, and the one-by-one reader
// reads the batch's rows back as it reads its own.
TEST_P(SealedStackTest, ABatchSealsAsSingleWritesDo) {
  Stack single(GetParam(), true);
  Stack batched(GetParam(), true);
  ASSERT_NE(batched.layer, nullptr);
  writeEverything(*single.top);
  writeChat(*batched.top);
  auto* bw = st::DirectBatchWriter(batched.top);
  ASSERT_NE(bw, nullptr);
  VOX_ASSERT_OK(bw->RunBatch([](st::Store& tx) -> Error {
    writeEverything(tx, true);
    return {};
  }));

  Key key = testKey();
  auto want = dump(single.sql.dbPath(), &key);
  auto got = dump(batched.sql.dbPath(), &key);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(got, want);
  const auto read = readSealed(*batched.top);
  EXPECT_EQ(read, readSealed(*single.top));
  EXPECT_NE(std::find(read.begin(), read.end(), "e1: {\"m\":\"привет, мир\"}"), read.end());

  // Rolled back, nothing of the batch stays; a batch inside a batch is
  // refused as below.
  Stack rolled(GetParam(), true);
  ASSERT_NE(rolled.layer, nullptr);
  writeChat(*rolled.top);
  Error nested;
  Error err = st::DirectBatchWriter(rolled.top)->RunBatch([&](st::Store& tx) -> Error {
    writeEverything(tx, true);
    nested = st::DirectBatchWriter(&tx)->RunBatch([](st::Store&) { return Error{}; });
    return Error::New("откат");
  });
  EXPECT_EQ(err.text(), "откат");
  EXPECT_TRUE(nested);
  auto left = rolled.top->TimelineTail("c1", 10);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
}

// A batch reads back what it rewrote, even when a reader outside the batch
// cached the row's committed payload meanwhile; after the commit everyone
// reads the new one.
TEST_P(SealedStackTest, ABatchReadsItsOwnRewriteWhateverOthersCached) {
  Stack s(GetParam(), true);
  ASSERT_NE(s.layer, nullptr);
  st::TimelineEvent ev;
  ev.ChatID = "c1";
  ev.EventID = "e1";
  ev.Pos = 1;
  ev.TS = 11;
  ev.Type = "M";
  ev.Sender = "did:vox:avatar-a";
  ev.InTimeline = true;
  ev.Payload = "{\"m\":\"было\"}";
  VOX_ASSERT_OK(s.top->PutTimelineEvent(ev));
  auto payloadOf = [](st::Store& from) -> std::string {
    auto rows = from.TimelineTail("c1", 10);
    if (!rows.ok() || rows->size() != 1) return "?";
    return (*rows)[0].Payload;
  };
  std::string outside, inside;
  VOX_ASSERT_OK(st::DirectBatchWriter(s.top)->RunBatch([&](st::Store& tx) -> Error {
    st::TimelineEvent again = ev;
    again.Payload = "{\"m\":\"стало\"}";
    VOX_RETURN_IF_ERROR(tx.PutTimelineEvent(again));
    outside = payloadOf(*s.top);  // the committed row, cached on the way
    inside = payloadOf(tx);
    return {};
  }));
  EXPECT_EQ(outside, "{\"m\":\"было\"}");
  EXPECT_EQ(inside, "{\"m\":\"стало\"}");
  EXPECT_EQ(payloadOf(*s.top), "{\"m\":\"стало\"}");
}

// What an outsider sees with the sqlite3 tool: sealed chat keys, nothing of
// the key material in clear.
TEST(SealedStackToolTest, TheSqliteToolSeesOnlySealedKeys) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 tool";
  Stack sealed(false, true);
  ASSERT_NE(sealed.layer, nullptr);
  writeEverything(*sealed.top);
  const std::string cmd = "sqlite3 -readonly '" + sealed.sql.dbPath() +
                          "' 'SELECT jwk FROM chat_keys; SELECT text FROM pending_sends; "
                          "SELECT state FROM collection_values;'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << out;
  ASSERT_FALSE(out.empty());
  size_t lines = 0;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    EXPECT_EQ(out.compare(at, 9, "sealed:1:"), 0) << out.substr(at, end - at);
    ++lines;
    at = end + 1;
  }
  EXPECT_GE(lines, 3u);
}

// Capabilities are found on the outermost layer that has them; the sealed
// layer's batch is its own, so nothing writes below it in clear.
TEST(SealedStackPortTest, CapabilitiesAcrossTheLayers) {
  Stack s(true, true);
  ASSERT_NE(s.layer, nullptr);
  st::Store* sql = &s.sql.store();
  st::Store* comp = s.comp.get();
  st::Store* top = s.top;
  EXPECT_EQ(s.layer->Unwrap(), comp);
  EXPECT_EQ(s.layer->Inner(), comp);
  EXPECT_EQ(s.comp->Unwrap(), sql);

  EXPECT_EQ(st::DirectBatchWriter(top), dynamic_cast<st::BatchWriter*>(s.layer.get()));
  EXPECT_EQ(st::DirectBatchWriter(comp), dynamic_cast<st::BatchWriter*>(comp));
  EXPECT_EQ(st::Port<st::PendingSendStore>(top), dynamic_cast<st::PendingSendStore*>(top));
  EXPECT_EQ(st::Port<st::TimelineTermStore>(top), dynamic_cast<st::TimelineTermStore*>(top));
  EXPECT_EQ(st::Port<st::FileKeyReader>(top), dynamic_cast<st::FileKeyReader*>(top));
  EXPECT_EQ(st::Port<st::BlobSpaceStore>(top), dynamic_cast<st::BlobSpaceStore*>(comp));
  EXPECT_EQ(st::Port<st::BlobAgeStore>(top), dynamic_cast<st::BlobAgeStore*>(comp));
  EXPECT_EQ(st::Port<st::ConfigPrefixStore>(top), dynamic_cast<st::ConfigPrefixStore*>(sql));
  EXPECT_EQ(st::Port<st::FolderLinkStore>(top), dynamic_cast<st::FolderLinkStore*>(sql));
  EXPECT_EQ(st::Port<st::ChunkPlaceStore>(top), dynamic_cast<st::ChunkPlaceStore*>(sql));
  EXPECT_EQ(st::Port<st::LegacyChunks>(top), dynamic_cast<st::LegacyChunks*>(sql));
  // Found through the composite: the SQL store reads file keys opened.
  EXPECT_EQ(s.sql->fileKeyReader(), dynamic_cast<st::FileKeyReader*>(top));

  // The term index below gets what the caller hands it: fingerprints.
  st::TimelineTerms terms;
  terms.ChatID = "c1";
  terms.EventID = "e1";
  terms.Terms = {s.layer->TermFingerprint("привет")};
  ASSERT_FALSE(st::Port<st::TimelineTermStore>(top)->PutTimelineTerms(terms));
  auto hits = s.sql->SearchTermEvents("c1", {s.layer->TermFingerprint("привет")}, 10);
  VOX_ASSERT_OK(hits);
  EXPECT_EQ(hits->size(), 1u);
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A read position stored as a record's rank before sealing began.
const std::string kClearRank = "1700000000987654";

// Rows of every kind that sealing turns, written in clear before any seal
// key existed; the search terms include secret itself.
void writeInClear(st::Store& s, const std::string& secret) {
  st::Chat chat;
  chat.ID = "c1";
  VOX_ASSERT_OK(s.UpsertChat(chat));
  st::ChatKey key;
  key.ID = "k1";
  key.ChatID = "c1";
  key.Type = "meta";
  key.JWK = secret + "-jwk";
  VOX_ASSERT_OK(s.SaveChatKey(key));
  for (int i = 0; i < 50; ++i) {
    st::TimelineEvent ev;
    ev.ChatID = "c1";
    ev.EventID = "e" + std::to_string(i);
    ev.Pos = i;
    ev.Type = "M";
    ev.InTimeline = i % 2 == 0;  // rows outside the window too
    // Some payloads long enough for overflow pages, which SQLite frees
    // without clearing them.
    ev.Payload = "{\"m\":\"" + secret + "-" + std::to_string(i) + "\"}";
    if (i % 10 == 0) ev.Payload += std::string(6000, ' ') + secret;
    VOX_ASSERT_OK(s.PutTimelineEvent(ev));
  }
  auto* terms = st::Port<st::TimelineTermStore>(&s);
  ASSERT_NE(terms, nullptr);
  VOX_ASSERT_OK(terms->PutTimelineTerms({"c1", "e0", "e0", 0, {secret, "w:слово"}}));
  VOX_ASSERT_OK(terms->PutTimelineTerms({"c1", "e2", "e2", 2, {secret}}));
  st::ChatState state;
  state.ChatID = "c1";
  state.LastText = secret + "-last";
  state.LastAuthor = "Аня";
  state.LastItem = "";
  VOX_ASSERT_OK(s.PutChatState(state));
  ASSERT_FALSE(st::Port<st::PendingSendStore>(&s)->PutPendingSend(
      st::PendingSend{"p1", "c1", secret + "-p", "{}", 1}));
  VOX_ASSERT_OK(s.PutCollectionValue(st::CollectionValue{
      "c1", "did:vox:a", "chats", "chat:c2", "null", "{\"ks\":\"" + secret + "-ks\"}", 1,
      "did:vox:a", "r1"}));
  VOX_ASSERT_OK(s.PutCollectionRecord(st::CollectionRecord{
      "c1", "r1", "did:vox:a", "read", "chat:c2", 3, 1, "did:vox:a", "{}", kClearRank}));
}

// Whether secret lies anywhere in node.db or its log.
bool onDisk(const TempStore& db, const std::string& secret) {
  for (const char* suffix : {"", "-wal"}) {
    if (fileBytes(db.dbPath() + suffix).find(secret) != std::string::npos) return true;
  }
  return false;
}

TEST_P(SealedStackTest, TurningSealingOnLeavesNothingReadableOnDisk) {
  Stack stack(GetParam(), false);
  TempStore& db = stack.sql;
  const std::string secret = "ОЧЕНЬ-ТАЙНЫЙ-ТЕКСТ";
  writeInClear(*stack.top, secret);
  if (HasFatalFailure()) return;
  // The clear text sits in the database file itself, not only in the log.
  {
    auto c = db.db().Acquire();
    ASSERT_TRUE(c.ok());
    auto cp = (*c)->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(cp.ok()) << cp.error().text();
  }
  ASSERT_NE(fileBytes(db.dbPath()).find(secret), std::string::npos);

  auto sealed = Wrap(stack.top, testKey());
  ASSERT_TRUE(sealed.ok());
  int64_t converted = 0;
  ASSERT_FALSE((*sealed)->SealWrittenBefore(converted));
  EXPECT_EQ(converted, 1 + 50 + 1 + 1 + 1 + 1 + 3);
  EXPECT_FALSE(onDisk(db, secret));
  EXPECT_FALSE(onDisk(db, kClearRank));
  EXPECT_FALSE(onDisk(db, "w:слово"));
  EXPECT_FALSE(*(*sealed)->ConversionPending());

  // The words are found by their fingerprints, as words written from now on.
  auto* terms = st::Port<st::TimelineTermStore>(sealed->get());
  auto hits = terms->SearchTermEvents("c1", {(*sealed)->TermFingerprint(secret)}, 0);
  VOX_ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].UnitID, "e2");

  // Everything reads back as it was written.
  auto rows = (*sealed)->TimelineByTypes("c1", {"M"});
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 50u);
  for (const auto& r : *rows) {
    std::string want = "{\"m\":\"" + secret + "-" + r.EventID.substr(1) + "\"}";
    if (std::stoi(r.EventID.substr(1)) % 10 == 0) want += std::string(6000, ' ') + secret;
    EXPECT_EQ(r.Payload, want);
  }
  auto states = (*sealed)->ChatStates();
  ASSERT_TRUE(states.ok());
  EXPECT_EQ((*states)["c1"].LastText, secret + "-last");
  EXPECT_EQ((*states)["c1"].LastItem, "");
  auto pending = (*sealed)->ListPendingSends("c1");
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].Text, secret + "-p");
  auto key = (*sealed)->GetCurrentChatKey("c1", "meta");
  ASSERT_TRUE(key.ok() && key->has_value());
  EXPECT_EQ((*key)->JWK, secret + "-jwk");
  auto values = (*sealed)->CollectionValues("c1", "did:vox:a", "chats");
  VOX_ASSERT_OK(values);
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ((*values)[0].State, "{\"ks\":\"" + secret + "-ks\"}");
  auto records = (*sealed)->CollectionKeyRecords("c1", "did:vox:a", "read", "chat:c2");
  VOX_ASSERT_OK(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].Rank, kClearRank);

  // A second run finds nothing left to seal.
  ASSERT_FALSE((*sealed)->SealWrittenBefore(converted));
  EXPECT_EQ(converted, 0);
}

// A run cut short at any of its writes leaves the run marked, and the next
// opening of the sealed layer finishes it: nothing stays in clear, and no
// term is fingerprinted twice.
TEST_P(SealedStackTest, ConversionCutShortIsFinishedAtTheNextOpen) {
  const std::string secret = "ОЧЕНЬ-ТАЙНЫЙ-ТЕКСТ";
  bool finished = false;
  for (int k = 1; k <= 20 && !finished; ++k) {
    SCOPED_TRACE(k);
    Stack stack(GetParam(), false);
    writeInClear(*stack.top, secret);
    if (HasFatalFailure()) return;
    {
      st::testing::FaultStore faults(stack.top);
      faults.FailFrom(k);
      auto sealed = Wrap(&faults, testKey());
      VOX_ASSERT_OK(sealed);
      int64_t converted = 0;
      Error err = (*sealed)->SealWrittenBefore(converted);
      finished = !err;
      if (err) {
        EXPECT_TRUE(Is(err, st::testing::kErrInjected)) << err.text();
      }
    }
    auto reopened = Wrap(stack.top, testKey());
    VOX_ASSERT_OK(reopened);
    auto pending = (*reopened)->ConversionPending();
    VOX_ASSERT_OK(pending);
    EXPECT_FALSE(*pending);
    if (k == 1) {
      // The mark itself failed: the run never began, and says so.
      EXPECT_FALSE(finished);
      EXPECT_TRUE(onDisk(stack.sql, secret));
      continue;
    }
    EXPECT_FALSE(onDisk(stack.sql, secret));
    auto* terms = st::Port<st::TimelineTermStore>(reopened->get());
    auto hits = terms->SearchTermEvents("c1", {(*reopened)->TermFingerprint(secret)}, 0);
    VOX_ASSERT_OK(hits);
    EXPECT_EQ(hits->size(), 2u);
    auto key = (*reopened)->GetCurrentChatKey("c1", "meta");
    ASSERT_TRUE(key.ok() && key->has_value());
    EXPECT_EQ((*key)->JWK, secret + "-jwk");
  }
  EXPECT_TRUE(finished) << "every run failed";
}

TEST(SealedLayer, GoingFirstTakesItselfBackAsFileKeyReader) {
  TempStore db;
  {
    auto sealed = Wrap(&db.store(), testKey());
    VOX_ASSERT_OK(sealed);
    EXPECT_EQ(db->fileKeyReader(), sealed->get());
  }
  EXPECT_EQ(db->fileKeyReader(), nullptr);

  // A layer built since keeps its place when an older one goes.
  auto first = Wrap(&db.store(), testKey());
  auto second = Wrap(&db.store(), testKey());
  ASSERT_TRUE(first.ok() && second.ok());
  first->reset();
  EXPECT_EQ(db->fileKeyReader(), second->get());
}

}  // namespace
}  // namespace vox::seal
