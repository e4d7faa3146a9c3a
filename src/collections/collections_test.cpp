/*
 * Exercises the collection rules through their public functions, mostly as tables in which each
 * row names one input and the exact code or value it must give. Small builders make the JSON
 * values, descriptions, declarations and seat lookups the tables need. The tests follow a record's
 * path: names and descriptions are validated, declarations are accepted and folded, records are
 * checked against the fold, and states are merged. Chunk arithmetic, write stamps and the JSON
 * forms come last. No state passes between tests: kNotes is constant, and each test builds its own
 * seats and folds.
 */
#include "collections/collections.h"

#include <gtest/gtest.h>

#include <map>

namespace vox::collections {
namespace VOX_FILE_LOCAL {

// A parse failure marks the test failed and prints the text, but does not stop it: the caller goes
// on with a default value, so a later mismatch in the same row may only follow from the bad
// literal.
json::Value obj(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Arguments go in the field order of Description, which the positional initialisation relies on:
// rule, horizon in days, partition in days, write right, object types, state kind. Reordering the
// struct means reordering this too.
Description desc(std::string r, int64_t h, int64_t p, std::string w, std::vector<std::string> ot,
                 std::string sk) {
  return Description{std::move(r), h, p, std::move(w), std::move(ot), std::move(sk)};
}

// Seats: did → level; everyone listed holds a seat at every time.
SeatFunc seats(std::map<std::string, int> levels) {
  // The map is captured by copy because the returned function outlives the parameter. A DID that
  // is not listed gives level 0 and no seat, which is not the same as a listed DID with a low
  // level.
  return [levels](const std::string& did, int64_t) -> std::pair<int, bool> {
    auto it = levels.find(did);
    if (it == levels.end()) return {0, false};
    return {it->second, true};
  };
}

// The defaults make a declaration of "x.notes" owned by "own", so a row spells out only what it
// changes. A sender other than "own" therefore declares on somebody else's collection unless the
// owner is passed as well.
Declaration decl(std::string id, std::string sender, int64_t sat, std::optional<Description> d,
                 bool del = false, std::string owner = "own", std::string name = "x.notes") {
  return Declaration{std::move(id), std::move(sender), std::move(owner), std::move(name), sat,
                     std::move(d), del, std::nullopt};
}

// The plain valid baseline: newest wins, no horizon, 7-day partitions, only the owner writes. Rule
// "l" lets it use the kind "order", which need not carry a number.
const Description kNotes = desc("l", 0, 7, "o", {"chat"}, "order");

// The length limit counts the "x." prefix: 2 + 30 characters pass and 2 + 31 fail. Further dots
// are fine after the prefix, while capitals, spaces and an empty remainder are not.
TEST(NameTest, Table) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"x.", false},
      {"x.A", false},
      {"x." + std::string(31, 'a'), false},  // 33 characters
      {"x.a b", false},
      {"notes", false},  // neither built in nor "x."
      {"", false},
      {"x.a", true},
      {"chats", true},
      {"x.pl.mix", true},
      {"x." + std::string(30, 'a'), true},  // 32 characters
  };
  // The trace prints the row's label with a failure, and EXPECT lets the remaining rows run, so
  // one run shows every broken row. The other tables work the same way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidName(c.name), c.valid);
  }
}

TEST(SystemTest, NineteenBuiltInsAndDeepCopies) {
  // Adding or removing a built-in must change this count. The loop then holds each of them to the
  // same validators as a declared collection.
  ASSERT_EQ(SystemNames().size(), 19u);
  for (const auto& n : SystemNames()) {
    SCOPED_TRACE(n);
    auto d = SystemDescription(n);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(ValidateDescription(*d), "");
    EXPECT_TRUE(ValidName(n));
  }
  EXPECT_EQ(*SystemDescription("read"), desc("m", 28, 7, "o", {"chat"}, "time"));
  EXPECT_EQ(*SystemDescription("longread"), desc("l", 28, 7, "o", {"message", "file"}, "anchor"));
  EXPECT_EQ(*SystemDescription("blocked"), desc("l", 0, 30, "o", {"chat", "account"}, "time"));
  EXPECT_EQ(*SystemDescription("pins"), desc("l", 0, 30, "m", {"message"}, "time"));
  // Changes the returned copy and asks again. If the function handed out shared data, the added
  // "chat" would show up in the second answer and alter the rule for every later caller.
  auto a = SystemDescription("files");
  a->OT.push_back("chat");
  EXPECT_EQ(SystemDescription("files")->OT, std::vector<std::string>{"file"});
  EXPECT_FALSE(SystemDescription("x.notes").has_value());
}

// Most failing rows break several later fields too, so the expected code also fixes the order of
// the checks: rule, horizon, partition, write right, object types, state kind, and last whether
// rule "m" has a number to compare. The longest partition, 106751991 days, is 9223372022400000000
// µs and fits 64 bits; one day more does not. A horizon of that greater length is still valid.
TEST(ValidateDescriptionTest, FirstFailureInOrder) {
  struct Case {
    const char* what;
    Description d;
    std::string code;
  } cases[] = {
      {"valid", kNotes, ""},
      {"rule", desc("x", -1, 0, "z", {}, "zz"), "bad_rule"},
      {"horizon before chunk", desc("l", -1, 0, "z", {}, "zz"), "bad_horizon"},
      {"chunk before write right", desc("m", 0, 0, "z", {"chat"}, "chat"), "bad_chunk_size"},
      {"write right", desc("l", 0, 7, "z", {}, "zz"), "bad_write_right"},
      {"empty object types before kind", desc("m", 0, 7, "o", {}, "chat"), "bad_object_type"},
      {"unknown object type", desc("l", 0, 7, "o", {"chat", "room"}, "order"), "bad_object_type"},
      {"state kind", desc("l", 0, 7, "o", {"chat"}, "zz"), "bad_state_kind"},
      {"rule m needs a number", desc("m", 0, 7, "o", {"chat"}, "chat"), "rule_needs_number"},
      {"rule m on anchor", desc("m", 0, 7, "o", {"chat"}, "anchor"), ""},
      {"longest partition", desc("l", 0, 106'751'991, "o", {"chat"}, "order"), ""},
      {"partition overflowing µs", desc("l", 0, 106'751'992, "o", {"chat"}, "order"),
       "bad_chunk_size"},
      {"horizon past the clock", desc("l", 106'751'992, 7, "o", {"chat"}, "order"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ValidateDescription(c.d), c.code);
  }
}

// A pointer and a state must come together or both be absent, and absence of both is refused for
// "hotkey". The state's shape depends on the kind: "setting" needs the key "v" but accepts null in
// it, "anchor" accepts an empty "a" only beside "c", and "pool" takes both vault keys or neither.
TEST(ValidateBodyTest, Table) {
  const Pointer chat{"chat", "c1", ""};
  struct Case {
    const char* what;
    std::optional<Pointer> p;
    std::optional<json::Value> s;
    std::string kind;
    std::string code;
  } cases[] = {
      {"tombstone", std::nullopt, std::nullopt, "time", ""},
      {"hotkey tombstone", std::nullopt, std::nullopt, "hotkey", "tombstone_not_allowed"},
      {"pointer alone", chat, std::nullopt, "time", "half_tombstone"},
      {"state alone", std::nullopt, obj(R"({"t":1})"), "time", "half_tombstone"},
      {"empty id", Pointer{"chat", "", ""}, obj(R"({"t":1})"), "time", "bad_pointer"},
      {"type not allowed", Pointer{"file", "f", ""}, obj(R"({"t":1})"), "time",
       "object_type_not_allowed"},
      {"time ok", chat, obj(R"({"t":1})"), "time", ""},
      {"time as digits", chat, obj(R"({"t":"1"})"), "time", "state_kind_mismatch"},
      {"state not an object", chat, json::Value(1), "time", "state_kind_mismatch"},
      {"device push other", chat, obj(R"({"n":"a","pl":"b","push":{"s":"fcm","a":"x"}})"), "device",
       ""},
      {"device webpush without wp", chat,
       obj(R"({"n":"a","pl":"b","push":{"s":"webpush","a":"x"}})"), "device",
       "state_kind_mismatch"},
      {"device webpush full", chat,
       obj(R"({"n":"a","pl":"b","push":{"s":"webpush","a":"x","wp":{"p256dh":"1","auth":"2","vk":"3","vp":"4"}}})"),
       "device", ""},
      {"device push null", chat, obj(R"({"n":"a","pl":"b","push":null})"), "device",
       "state_kind_mismatch"},
      {"anchor a", chat, obj(R"({"a":"x"})"), "anchor", ""},
      {"anchor empty a with c", chat, obj(R"({"a":"","c":12})"), "anchor", ""},
      {"anchor empty a alone", chat, obj(R"({"a":""})"), "anchor", "state_kind_mismatch"},
      {"setting null", chat, obj(R"({"v":null})"), "setting", ""},
      {"setting absent", chat, obj(R"({})"), "setting", "state_kind_mismatch"},
      {"meta empty hash", chat, obj(R"({"n":"f","z":1,"h":"","mt":2})"), "meta", ""},
      {"pool vault keys", chat, obj(R"({"sl":"s","vpub":"a","vpriv":"b"})"), "pool", ""},
      {"pool half vault", chat, obj(R"({"sl":"s","vpub":"a"})"), "pool", "state_kind_mismatch"},
      {"sticker empty em", chat, obj(R"({"or":1,"em":""})"), "sticker", "state_kind_mismatch"},
      {"hit negative", chat, obj(R"({"s":-1,"u":1,"p":"x"})"), "hit", "state_kind_mismatch"},
      {"hit zero", chat, obj(R"({"s":0,"u":1,"p":"x"})"), "hit", ""},
      {"integer placed by code", chat,
       [] {
         // Builds the number as a 64-bit integer instead of parsing it from text, so the "time"
         // check must accept both ways a number can get into a value.
         json::Value v = json::Value::MakeObject();
         v.Set("t", int64_t{7});
         return v;
       }(),
       "time", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the state kind varies. The allowed object type stays "chat", which is why the "file"
    // pointer fails on its type before its state matters.
    Description d = desc("l", 0, 7, "o", {"chat"}, c.kind);
    EXPECT_EQ(ValidateBody(c.p, c.s, d), c.code);
  }
}

// The levels bracket the right to declare for another owner: 100 is enough and 50 is not. An owner
// at level 10 may declare its own collection, but owning is not enough without a seat, as the
// "nobody" row shows. A deletion skips the description check yet needs the same right.
TEST(AcceptDeclarationTest, Table) {
  auto seat = seats({{"own", 10}, {"adm", 100}, {"mod", 50}});
  struct Case {
    const char* what;
    Declaration d;
    std::string code;
  } cases[] = {
      {"no sat", Declaration{"1", "own", "own", "x.notes", std::nullopt, kNotes, false, {}},
       "no_sat"},
      {"bad name", decl("1", "own", 5, kNotes, false, "own", "notes"), "bad_name"},
      {"no description", decl("1", "own", 5, std::nullopt), "no_description"},
      {"invalid description", decl("1", "own", 5, desc("l", 0, 0, "o", {"chat"}, "order")),
       "bad_chunk_size"},
      {"deletion needs no description", decl("1", "own", 5, std::nullopt, true), ""},
      {"owner", decl("1", "own", 5, kNotes), ""},
      {"admin for another owner", decl("1", "adm", 5, kNotes), ""},
      {"mod for another owner", decl("1", "mod", 5, kNotes), "not_allowed"},
      {"mod deleting", decl("1", "mod", 5, std::nullopt, true), "not_allowed"},
      {"owner without a seat", decl("1", "nobody", 5, kNotes, false, "nobody"), "not_allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AcceptDeclaration(c.d, seat), c.code);
  }
}

TEST(FoldTest, AdminReshapesButNeverCreates) {
  auto seat = seats({{"own", 10}, {"adm", 100}});
  Description wide = desc("l", 0, 30, "o", {"chat"}, "order");
  Fold f = FoldDeclarations("own", "x.notes", {decl("a", "adm", 5, wide)}, seat);
  EXPECT_FALSE(f.Exists);
  EXPECT_FALSE(f.HasOwnerDeclaration);
  // The admin's declaration creates nothing, but the fold still has one step, because stepAt falls
  // back to the first step and must find one.
  EXPECT_EQ(f.steps.size(), 1u);
  // Pending and not rejected: the owner's declaration may still arrive, and the record can then be
  // judged again.
  EXPECT_EQ(CheckRecord(f, "own", 10, seat).Kind, kPending);

  // The later declaration is passed first, so the fold must order by stamp and not by position.
  // The owner creates at 10 and the admin reshapes at 50, and a step is in force from its own
  // stamp on: 49 gives 10, 50 gives 50.
  f = FoldDeclarations("own", "x.notes", {decl("a", "adm", 50, wide), decl("o", "own", 10, kNotes)},
                       seat);
  EXPECT_TRUE(f.Exists);
  EXPECT_TRUE(f.HasOwnerDeclaration);
  EXPECT_EQ(f.Description, wide);
  EXPECT_EQ(f.DeclaredAt(49), 10);
  EXPECT_EQ(f.DeclaredAt(50), 50);

  // A built-in exists from the start, so an admin may reshape it.
  f = FoldDeclarations("own", "pinned", {decl("a", "adm", 5, wide, false, "own", "pinned")}, seat);
  EXPECT_EQ(f.Description, wide);
  // Declarations of other collections are not folded in.
  f = FoldDeclarations("own", "x.other", {decl("o", "own", 10, kNotes)}, seat);
  EXPECT_FALSE(f.Exists);
}

TEST(CheckRecordTest, Table) {
  // "mem" and "view" both hold seats and differ only in level, 10 against 3, so the member right
  // turns on the level and not just on having a seat.
  auto seat = seats({{"own", 10}, {"adm", 100}, {"mem", 10}, {"view", 3}});
  Description shared = desc("l", 0, 7, "m", {"chat"}, "order");
  Fold declared = FoldDeclarations("own", "x.notes", {decl("d", "own", 100, kNotes)}, seat);
  Fold sharedFold = FoldDeclarations("own", "x.notes", {decl("d", "own", 100, shared)}, seat);
  // Deleted at 100 and again at 200. The second deletion moves the cutoff although the collection
  // was already gone, so a record at 150 gets "before_cutoff", while one at 250 finds no
  // collection.
  Fold deletedTwice = FoldDeclarations(
      "own", "x.notes",
      {decl("d", "own", 50, kNotes), decl("x1", "adm", 100, std::nullopt, true),
       decl("x2", "adm", 200, std::nullopt, true)},
      seat);
  // An admin's deletion counts even with no owner declaration: records are rejected on both sides
  // of 100, where the undeclared fold below leaves them pending.
  Fold adminDeletedUndeclared = FoldDeclarations(
      "own", "x.notes", {decl("x", "adm", 100, std::nullopt, true)}, seat);
  Fold undeclared = FoldDeclarations("own", "x.notes", {}, seat);

  struct Case {
    const char* what;
    const Fold* f;
    std::string author;
    int64_t ts;
    std::string_view kind;
    std::string reason;
  } cases[] = {
      {"undeclared waits", &undeclared, "own", 500, kPending, ""},
      {"stamped before the only declaration", &declared, "own", 95, kApply, ""},
      {"owner", &declared, "own", 150, kApply, ""},
      {"no seat", &declared, "ghost", 150, kReject, "no_seat"},
      {"owner-only right", &declared, "adm", 150, kReject, "not_allowed"},
      {"member right", &sharedFold, "mem", 150, kApply, ""},
      {"member right, viewer", &sharedFold, "view", 150, kReject, "not_allowed"},
      {"later deletion wins the cutoff", &deletedTwice, "own", 150, kReject, "before_cutoff"},
      {"after deletion", &deletedTwice, "own", 250, kReject, "no_collection_at_ts"},
      {"after admin deletion, before", &adminDeletedUndeclared, "own", 50, kReject,
       "before_cutoff"},
      {"after admin deletion, after", &adminDeletedUndeclared, "own", 150, kReject,
       "no_collection_at_ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Verdict v = CheckRecord(*c.f, c.author, c.ts, seat);
    EXPECT_EQ(v.Kind, c.kind);
    EXPECT_EQ(v.Reason, c.reason);
    // A governing description comes with "apply" and with no other verdict, so callers must check
    // the kind before using it.
    EXPECT_EQ(v.Governing.has_value(), c.kind == kApply);
  }
  EXPECT_EQ(deletedTwice.Cutoff, 200);
}

// Under rule "m" the incoming state must be strictly larger to replace the current one. The extra
// "k" in the tie row tells the two states apart. An incoming "5" as a string has no comparable
// value and loses, while a current state without "t" gives way to a number. A tombstone removes
// the value whatever it held.
TEST(ApplyRuleTest, Table) {
  Description m = *SystemDescription("read");
  Description l = kNotes;
  struct Case {
    const char* what;
    std::optional<json::Value> cur, in;
    const Description* d;
    std::optional<json::Value> want;
  } cases[] = {
      {"tombstone", obj(R"({"t":5})"), std::nullopt, &m, std::nullopt},
      {"rule l", obj(R"({"o":"a"})"), obj(R"({"o":"b"})"), &l, obj(R"({"o":"b"})")},
      {"no current", std::nullopt, obj(R"({"t":1})"), &m, obj(R"({"t":1})")},
      {"tie keeps current", obj(R"({"t":5,"k":1})"), obj(R"({"t":5})"), &m,
       obj(R"({"t":5,"k":1})")},
      {"string 5 keeps current", obj(R"({"t":5})"), obj(R"({"t":"5"})"), &m, obj(R"({"t":5})")},
      {"current without t", obj(R"({})"), obj(R"({"t":5})"), &m, obj(R"({"t":5})")},
      {"larger wins", obj(R"({"t":5})"), obj(R"({"t":6})"), &m, obj(R"({"t":6})")},
      {"smaller keeps", obj(R"({"t":5})"), obj(R"({"t":4.5})"), &m, obj(R"({"t":5})")},
      {"exact past 2^53", obj(R"({"t":9007199254740993})"), obj(R"({"t":9007199254740992})"), &m,
       obj(R"({"t":9007199254740993})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ApplyRule(c.cur, c.in, *c.d), c.want);
  }
}

TEST(ChunkTest, HashesPartitionsAndTime) {
  // The repeated "b" is dropped and the rest sorted, so the hashed text is "a:b". Devices holding
  // the same ids agree on the hash whatever order they arrived in.
  EXPECT_EQ(ChunkHash({"b", "a", "b"}),
            "6783a31eabf68ccc0660f935c0826282bdd2241f3a80a9f2d10d59aea9ebb5d8");
  EXPECT_EQ(ChunkHash({"a", "b"}), ChunkHash({"b", "a"}));
  EXPECT_EQ(ChunkHash({}), "");
  EXPECT_EQ(PartitionOf("chat:x"), 6);
  // SHA-256 of "a" starts with the bytes ca 97 81 12, and the low four bits of that 32-bit number
  // are 2.
  EXPECT_EQ(PartitionOf("a"), 2);
  EXPECT_EQ(PartitionOf(""), 2);

  // Division must round down, not toward zero as C++ does: -1 belongs to chunk -1, and one
  // microsecond before -7 days to chunk -2. For the smallest stamp, truncation gives -106751991,
  // so the floor is one lower.
  struct Case {
    int64_t ts, p, want;
  } chunks[] = {
      {-1, 7, -1}, {0, 7, 0}, {7 * kDay - 1, 7, 0}, {7 * kDay, 7, 1}, {-7 * kDay, 7, -1},
      {-7 * kDay - 1, 7, -2}, {INT64_MIN, 1, INT64_MIN / kDay - 1},
  };
  for (const auto& c : chunks) {
    SCOPED_TRACE(c.ts);
    EXPECT_EQ(ChunkNumber(c.ts, c.p), c.want);
  }

  const int64_t now = 100 * kDay;
  Description read = *SystemDescription("read");  // 28 days, chunks of 7
  // Chunk 9 holds days [63, 70): at 98 days its end is exactly now − 28
  // days, so it lies beyond; chunk 10 does not.
  EXPECT_FALSE(ChunkInHorizon(9, read, 98 * kDay));
  // One microsecond earlier the horizon begins at 70 days less 1 µs, so the last microsecond of
  // chunk 9 is still inside it.
  EXPECT_TRUE(ChunkInHorizon(9, read, 98 * kDay - 1));
  EXPECT_TRUE(ChunkInHorizon(10, read, 98 * kDay));
  EXPECT_TRUE(ChunkInHorizon(INT64_MIN / kDay, *SystemDescription("chats"), now));
  // A horizon whose microseconds do not fit 64 bits acts as no limit. Plain arithmetic from the
  // largest clock would put its start about 20 hours before zero and shut out the smallest stamp,
  // yet every stamp here must be inside.
  Description far = desc("l", 106'751'992, 7, "o", {"chat"}, "order");
  for (int64_t ts : {INT64_MIN, int64_t{-1}, int64_t{0}, now, INT64_MAX}) {
    EXPECT_TRUE(ChunkInHorizon(ChunkNumber(ts, 7), far, INT64_MAX)) << ts;
  }
  // Chunk 0 ends at 9223372022400000000 µs, which still fits, but adding the equally long horizon
  // to that end would overflow.
  Description longest = desc("l", 106'751'991, 106'751'991, "o", {"chat"}, "order");
  EXPECT_TRUE(ChunkInHorizon(ChunkNumber(0, longest.P), longest, now));
}

// The stamp decides first and the id only breaks ties. A new write must be stamped above the
// newest known record, even one from the future, or it would lose under rule "l": with now 1000,
// newest 1500 and declared 2000 the candidates are 1000, 1501 and 2001, and the largest is taken.
TEST(OrderTest, RecordsAndWriteStamps) {
  EXPECT_EQ(CompareRecords(1, "b", 2, "a"), -1);
  EXPECT_EQ(CompareRecords(2, "a", 2, "b"), -1);
  EXPECT_EQ(CompareRecords(2, "b", 2, "b"), 0);
  EXPECT_EQ(CompareRecords(3, "a", 2, "z"), 1);

  struct Case {
    const char* what;
    int64_t now;
    std::optional<int64_t> newest;
    int64_t declared, want;
  } cases[] = {
      {"now", 1000, std::nullopt, 0, 1000},
      {"after a future record", 1000, 1000 + 10'000'000, 0, 1000 + 10'000'001},
      {"after an older record", 1000, 10, 0, 1000},
      {"same µs as the declaration", 1000, std::nullopt, 1000, 1001},
      {"declared 0 does not count", 0, std::nullopt, 0, 0},
      {"both", 1000, 1500, 2000, 2001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NextWriteTS(c.now, c.newest, c.declared), c.want);
  }
}

TEST(DeclarationJSONTest, RoundTripAndStrictNumbers) {
  Declaration d = decl("e1", "own", 42, kNotes);
  // A title outside ASCII checks that the text survives both directions unchanged.
  d.N = "Заметки";
  auto text = MarshalDeclaration(d);
  ASSERT_TRUE(text.ok());
  auto back = ParseDeclaration(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, d);
  Declaration del = decl("e2", "own", 43, std::nullopt, true);
  auto delText = MarshalDeclaration(del);
  ASSERT_TRUE(delText.ok());
  // Compares the exact text, so key order counts, and an absent description or title must leave
  // its key out instead of writing null.
  EXPECT_EQ(*delText, R"({"id":"e2","sender":"own","o":"own","c":"x.notes","sat":43,"del":true})");

  // A fractional partition and a horizon given as a string must both fail, without rounding or
  // conversion. The whole-number text after them has the same keys and parses, so the number is
  // what gets the others refused.
  EXPECT_FALSE(DescriptionFrom(obj(R"({"r":"l","h":0,"p":7.5,"w":"o","ot":["chat"],"sk":"order"})"))
                   .ok());
  EXPECT_FALSE(DescriptionFrom(obj(R"({"r":"l","h":"1","p":7,"w":"o","ot":["chat"],"sk":"order"})"))
                   .ok());
  auto ok = DescriptionFrom(obj(R"({"r":"l","h":0,"p":7,"w":"o","ot":["chat"],"sk":"order"})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, kNotes);
}

}  // namespace
}  // namespace vox::collections
