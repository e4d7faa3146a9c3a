/*
 * Checks the storage helpers that need no database: the capability walk of Port,
 * DirectBatchWriter, the retention type list, the record and time helpers, envelope comparison and
 * the fault-injecting store. The layer tests stack small fakes over NullStore and compare the
 * pointers found, so the fakes' methods only have to exist. The fault tests send writes through a
 * FaultStore into a ConfigBottom and read from its list which ones landed.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "storage/store.h"
#include "storage/testing_fault_store.h"
#include "storage/testing_null_store.h"

namespace vox::storage {
namespace VOX_FILE_LOCAL {

using testing::NullStore;

// The SQL-store shape: capabilities and batches, no unwrapping.
class Bottom : public NullStore,
               public BatchWriter,
               public PendingSendStore,
               public FolderLinkStore {
 public:
  // Reports success without calling the function; the layer tests look only at which object is
  // found, never at what a batch does.
  Error RunBatch(const std::function<Error(Store&)>&) override { return {}; }
  Error DeletePendingSend(const std::string&) override { return {}; }
  Result<std::vector<PendingSend>> ListPendingSends(const std::string&) override {
    return std::vector<PendingSend>{};
  }
  Result<StringList> PendingSendChats() override { return StringList{}; }
  Error PutPendingSend(const PendingSend&) override { return {}; }
  Error DeleteFolderLink(const std::string&) override { return {}; }
  Result<std::vector<FolderLink>> FolderLinks() override { return std::vector<FolderLink>{}; }
  Result<FolderSeenSets> FolderSeen(const std::string&) override { return FolderSeenSets{}; }
  Result<int64_t> ForgetFolderSeeded(const std::string&) override { return int64_t{0}; }
  Error MarkFolderSeen(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  Error SaveFolderLink(const FolderLink&) override { return {}; }
};

// The composite shape: unwraps, batches of its own.
class Middle : public NullStore, public Unwrapper, public BatchWriter {
 public:
  // The inner store is borrowed, so it must outlive this layer; null is accepted and ends a Port
  // walk here.
  explicit Middle(Store* inner) : inner_(inner) {}
  Store* Unwrap() override { return inner_; }
  Error RunBatch(const std::function<Error(Store&)>&) override { return {}; }

 private:
  Store* inner_;
};

// A sealing layer without batches of its own: unwraps, pending sends of its
// own, no batch writer.
class Sealed : public NullStore, public Unwrapper, public PendingSendStore {
 public:
  explicit Sealed(Store* inner) : inner_(inner) {}
  Store* Unwrap() override { return inner_; }
  Error DeletePendingSend(const std::string&) override { return {}; }
  Result<std::vector<PendingSend>> ListPendingSends(const std::string&) override {
    return std::vector<PendingSend>{};
  }
  Result<StringList> PendingSendChats() override { return StringList{}; }
  Error PutPendingSend(const PendingSend&) override { return {}; }

 private:
  Store* inner_;
};

// A wrapper that does not name its inner store.
class Opaque : public NullStore {};

// The stack is sealed over composite over sql, declared innermost first because each layer holds a
// plain pointer to the one below.
TEST(Port, OutermostLayerWins) {
  Bottom sql;
  Middle composite(&sql);
  Sealed sealed(&composite);

  // Both sealed and sql have this capability, and the outer one must win. The cast names the
  // expected base subobject, since each capability is a separate base of the fake.
  EXPECT_EQ(Port<PendingSendStore>(&sealed), static_cast<PendingSendStore*>(&sealed));
  // Neither sealed nor composite has folder links, so the walk unwraps twice before it finds them
  // on sql.
  EXPECT_EQ(Port<FolderLinkStore>(&sealed), static_cast<FolderLinkStore*>(&sql));
  EXPECT_EQ(Port<PendingSendStore>(&composite), static_cast<PendingSendStore*>(&sql));
  // No layer offers this one: the walk reaches sql, which does not unwrap, and ends with null.
  EXPECT_EQ(Port<ConfigPrefixStore>(&sealed), nullptr);
  EXPECT_EQ(Port<Unwrapper>(&sealed), static_cast<Unwrapper*>(&sealed));
}

TEST(Port, NullStoreIsNotFound) {
  EXPECT_EQ(Port<FolderLinkStore>(nullptr), nullptr);
  // A wrapper whose inner store is null ends the walk too.
  Middle orphan(nullptr);
  EXPECT_EQ(Port<FolderLinkStore>(&orphan), nullptr);
}

// Opaque has neither folder links nor Unwrap, so the walk from outer ends there with null; asked
// directly, sql answers with itself.
TEST(Port, StopsAtLayerThatDoesNotUnwrap) {
  Bottom sql;
  Opaque opaque;
  Middle outer(&opaque);
  EXPECT_EQ(Port<FolderLinkStore>(&outer), nullptr);
  EXPECT_EQ(Port<FolderLinkStore>(&sql), static_cast<FolderLinkStore*>(&sql));
}

TEST(Port, BatchWriterOnlyOnTheHeldStore) {
  Bottom sql;
  Middle composite(&sql);
  Sealed sealed(&composite);
  // A sealing layer that writes no batches of its own gets none from the
  // layers below: writing there would bypass the sealing.
  EXPECT_EQ(DirectBatchWriter(&sealed), nullptr);
  // The composite's own writer is returned although sql below has one too.
  EXPECT_EQ(DirectBatchWriter(&composite), static_cast<BatchWriter*>(&composite));
  EXPECT_EQ(DirectBatchWriter(&sql), static_cast<BatchWriter*>(&sql));
  EXPECT_EQ(DirectBatchWriter(nullptr), nullptr);
}

TEST(RetentionKeeps, KeptTypes) {
  struct Case {
    const char* type;
    bool keep;
  } cases[] = {{"", true},   {"G", true},  {"J", true},   {"L", true},   {"R", true},
               {"K", true},  {"I", true},  {"SC", true},  {"CM", true},  {"AC", true},
               {"CK", true}, {"M", false}, {"RR", false}, {"S", false},  {"g", false},
               {"SCX", false}};
  // The match is exact and case sensitive: "G" is kept but "g" is not, and "SCX" is not kept for
  // starting with "SC". The empty type is kept without being in the list.
  for (const auto& c : cases) EXPECT_EQ(RetentionKeeps(c.type), c.keep) << c.type;
}

// 100 bytes alone still count as empty, while a single chunk does not.
TEST(Records, ErasedEmptyIgnoresBytes) {
  Erased e;
  e.Bytes = 100;
  EXPECT_TRUE(e.Empty());
  e.Chunks = 1;
  EXPECT_FALSE(e.Empty());
}

TEST(Records, TimeHelpersRoundTrip) {
  EXPECT_TRUE(IsZero(Time{}));
  EXPECT_EQ(UnixMicro(Time{}), 0);
  // The last three digits are microseconds below a millisecond: UnixMicro must give them back,
  // while UnixMilli cuts the 456 off and ends in 123.
  Time t = FromUnixMicro(1'700'000'000'123'456);
  EXPECT_EQ(UnixMicro(t), 1'700'000'000'123'456);
  EXPECT_EQ(UnixMilli(t), 1'700'000'000'123);
  EXPECT_EQ(UnixMilli(FromUnixMilli(42)), 42);
}

// Configuration writes that land, and a batch that runs its function on the
// store itself.
class ConfigBottom : public NullStore, public BatchWriter {
 public:
  // Keys in the order their writes reached this store; a write stopped by a layer above leaves no
  // entry.
  std::vector<std::string> written;
  Error SetConfig(const std::string& key, const std::string&) override {
    written.push_back(key);
    return {};
  }
  Result<std::optional<std::string>> GetConfig(const std::string&) override {
    return std::optional<std::string>();
  }
  // Hands itself to the function, so writes inside a batch go to the same list as those outside;
  // nothing is rolled back.
  Error RunBatch(const std::function<Error(Store&)>& fn) override { return fn(*this); }
};

TEST(SameSealedEnvelope, JudgedOnWhatTheReaderReads) {
  // The logged side has only an "e" part, so a "p" in the other text is a difference, not a
  // missing detail.
  const std::string logged = R"({"v":3,"id":"i1","c":"c1","ts":5,"e":"E"})";
  struct row {
    const char* name;
    std::string other;
    bool same;
  };
  const row rows[] = {
      {"a relay's route and class around it",
       R"({"v":3,"id":"i1","c":"c1","ts":5,"e":"E","route":"r","cl":"a"})", true},
      {"a key in another case, same part", R"({"v":3,"ID":"i1","c":"c1","ts":5,"E":"E"})", true},
      {"an added part in upper case", R"({"v":3,"id":"i1","c":"c1","ts":5,"e":"E","P":"x"})",
       false},
      {"a part in upper case, changed", R"({"v":3,"id":"i1","c":"c1","ts":5,"E":"F"})", false},
      {"another time", R"({"v":3,"id":"i1","c":"c1","ts":6,"e":"E"})", false},
      // The reader refuses it: no envelope, so no repeat of one.
      {"one part twice, in two cases", R"({"v":3,"id":"i1","c":"c1","ts":5,"e":"E","E":"E"})",
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(SameSealedEnvelope(logged, r.other), r.same);
    // Asked both ways round, because the answer must not depend on which text is the logged one.
    EXPECT_EQ(SameSealedEnvelope(r.other, logged), r.same);
  }
}

TEST(FaultStore, FailsTheKthWriteOrEveryOneFromIt) {
  // k counts writes from 1, and 0 injects nothing. With k=2, a sticky fault lets only "1" land,
  // while a single fault loses "2" and lets "3" and "4" through.
  struct Case {
    int64_t k;
    bool sticky;
    std::vector<std::string> landed;
  } cases[] = {
      {0, false, {"1", "2", "3", "4"}},
      {2, false, {"1", "3", "4"}},
      {2, true, {"1"}},
      {3, false, {"1", "2", "4"}},  // the third is inside the batch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "k=" << c.k << " sticky=" << c.sticky);
    ConfigBottom bottom;
    testing::FaultStore faults(&bottom);
    c.sticky ? faults.FailFrom(c.k) : faults.FailAt(c.k);
    // Results are dropped on purpose: some of these writes are meant to fail, and the list in
    // bottom shows which.
    faults.SetConfig("1", "").Ignore();
    faults.SetConfig("2", "").Ignore();
    // The read comes before the write to show that it does not advance the count: "3" must remain
    // the third write, also inside a batch.
    faults.RunBatch([](Store& tx) -> Error {
            VOX_RETURN_IF_ERROR(tx.GetConfig("read, not counted").error());
            return tx.SetConfig("3", "");
          }).Ignore();
    Error last = faults.SetConfig("4", "");
    EXPECT_EQ(bottom.written, c.landed);
    // Failed writes count as well, and neither the batch call nor its read does, so the total is 4
    // in each case.
    EXPECT_EQ(faults.writes(), 4);
    // The fourth write fails only in the sticky case; the single faults hit the second or third
    // and are spent by then.
    EXPECT_EQ(Is(last, testing::kErrInjected), c.sticky);
  }
}

// A test acts out a given fault (a full disk here), inside batches too.
TEST(FaultStore, FailsWithTheGivenError) {
  ConfigBottom bottom;
  testing::FaultStore faults(&bottom);
  // Failing from the first write on makes the one write inside the batch fail.
  faults.FailFrom(1);
  faults.FailWith(PathError("write", "/blobs/c1", ENOSPC));
  Error err = faults.RunBatch([](Store& tx) -> Error { return tx.SetConfig("a", ""); });
  // The ENOSPC path error must be recognisable as kErrNoSpace after passing through the batch, and
  // must replace the default injected error, not wrap it.
  EXPECT_TRUE(Is(err, kErrNoSpace)) << err.text();
  EXPECT_FALSE(Is(err, testing::kErrInjected));
  EXPECT_TRUE(bottom.written.empty());
}

}  // namespace
}  // namespace vox::storage
