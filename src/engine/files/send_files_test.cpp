// Sending attachments on nodes over real stores with chunk files: batches
// with parts, their refusals and failures, the tracker's rows, the carrying
// message and its sticker, and a batch that crosses the loopback network.
#include "engine/files/send_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/core/publish.h"
#include "engine/files/testing_files.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
using namespace std::chrono_literals;

// The length 16 is given because the bytes hold zeros: built from the literal alone, the string
// would end after the 8 signature bytes and lose the first chunk's length and name.
const std::string kPNGHead("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Gives at most limit bytes, then fails; remembers the furthest byte asked.
class shortHead final : public ReaderAt {
 public:
  // The limit is an offset from the start of the data, not a budget per call, so once it is
  // reached every later read past it fails too.
  shortHead(std::string data, size_t limit) : data_(std::move(data)), limit_(limit) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    // Recorded before any refusal and from the requested length, so it shows how far the caller
    // tried to read, not how much it received.
    furthest = std::max<int64_t>(furthest, off + static_cast<int64_t>(n));
    const auto at = static_cast<size_t>(off);
    // Checked before the end of the data, so a limit inside the data gives an error, while data
    // shorter than the limit ends in an ordinary end of file.
    if (at >= limit_) return Error::New("диск: чтение оборвалось");
    if (at >= data_.size()) return kErrEOF;
    // With 616 bytes, a limit of 16 and a request for 512 at offset 0, this gives min(512, 16,
    // 616) = 16 bytes; the next read, at 16, fails.
    const size_t k = std::min({n, limit_ - at, data_.size() - at});
    data_.copy(buf, k, at);
    return k;
  }
  int64_t furthest = 0;

 private:
  std::string data_;
  size_t limit_;
};

// Walks the fallback chain one link at a time. A type that isn't blank comes back untouched,
// spaces included, even when both the name and the head say PNG; a type of pure whitespace counts
// as missing.
TEST(SendFiles, MIMEComesFromTheGivenTypeThenTheNameThenTheHead) {
  struct Case {
    const char* what;
    std::string mime, name, head;
    size_t readable;
    std::string want;
  } cases[] = {
      {"a given type is kept as given", " text/x-note ", "a.png", kPNGHead, 512, " text/x-note "},
      {"a blank type falls to the name", " \t", "photo.png", "plain", 512, "image/png"},
      {"no name: the head", "", "", kPNGHead, 512, "image/png"},
      {"a name without a known extension: the head", "", "report", kPNGHead, 512, "image/png"},
      {"the head says nothing", "", "", "just some words", 512, "application/octet-stream"},
      // The first bytes came before the read failed, and they still count.
      {"a read error keeps what was read", "", "", kPNGHead + std::string(600, 'x'), 16,
       "image/png"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    shortHead head(c.head, c.readable);
    EXPECT_EQ(mimeByNameOrBytes(c.mime, c.name, &head), c.want);
  }
  // Only the first 512 bytes are looked at.
  shortHead big(kPNGHead + std::string(4096, 'x'), 1 << 20);
  // The reader's limit of 1 MiB lies far past the 4112 bytes of data, so nothing but the callee's
  // own cap keeps the reading short.
  EXPECT_EQ(mimeByNameOrBytes("", "", &big), "image/png");
  EXPECT_LE(big.furthest, 512);
  // Having no reader is allowed: with type and name empty as well, the answer is the same default
  // as for bytes that say nothing.
  EXPECT_EQ(mimeByNameOrBytes("", "", nullptr), "application/octet-stream");
}

// Writes files into the node's temporary directory.
std::string writeFile(fileNode& n, const std::string& name, const std::string& bytes) {
  const std::string path = n.sql.dir().File(name);
  // The stream is a temporary, so it is closed and its bytes flushed at the end of this statement,
  // before the path is handed out. Binary mode keeps line ends as given, which the size checks
  // depend on.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// With the name left empty, the sender shows the last component of the path, as the "nowhere.bin"
// row further down expects.
Attachment fromPath(const std::string& path, const std::string& name = "") {
  Attachment a;
  a.Path = path;
  a.Name = name;
  return a;
}

// Marks an attachment as part of another. The whole is named either by its zero-based place in the
// same batch (index) or by the ID of a file already sent (of); a batch that sets both is refused.
// An empty role is stored as "part".
Attachment partOf(Attachment a, std::optional<int64_t> index, const std::string& of = "",
                  const std::string& role = "", const std::string& lang = "") {
  a.Part = AttachmentPart{role, of, index, lang};
  return a;
}

// The opened fields of an own or received event: content first, then the
// metadata.
const json::Value* fieldOf(Node& n, const std::string& chat, const std::string& envelopeID,
                           const std::string& key, json::Value& keep) {
  // Returns null alike for an unknown envelope, one that can't be decoded and a missing key.
  auto raw = n.store()->RawEnvelopeByID(chat, envelopeID);
  if (!raw.ok() || !raw->has_value()) return nullptr;
  auto ev = n.engine().decoder().Decode(**raw);
  if (!ev.ok()) return nullptr;
  // The returned pointer points into keep, so it holds until keep is changed or passed to another
  // call. Metadata replaces the content here when the content lacks the key.
  keep = ev->Content.value_or(json::Value());
  if (keep.IsObject() && keep.Find(key) != nullptr) return keep.Find(key);
  keep = ev->Meta;
  return keep.IsObject() ? keep.Find(key) : nullptr;
}

// Compact JSON with every object's keys sorted, so that values compare
// whatever order their keys came in.
std::string canon(json::Value v) {
  // The value was taken as a copy, so sorting it leaves the caller's JSON in its own order.
  json::SortKeysRecursively(&v);
  return json::Marshal(v).value_or("?");
}

// A null or non-array value gives an empty list. An element that isn't a string becomes "?"
// instead of being dropped, so a list of the wrong kind still fails a comparison by length and
// content.
std::vector<std::string> stringsOf(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->IsArray()) return out;
  for (const auto& s : v->array()) out.push_back(s.IsString() ? s.str() : "?");
  return out;
}

// A node with one open group chat, which is what most single-node tests here start from. If the
// chat can't be created, its ID stays empty and the test goes on with a recorded failure.
struct oneNode {
  fileNode n{"A"};
  std::string chat;
  explicit oneNode(const std::string& encryption = "basic") {
    auto c = createChat(*n.node, "default", "Вложения", "", "group", encryption, "open", "");
    // EXPECT and not ASSERT, because ASSERT returns from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(c.ok()) << c.error().text();
    if (c.ok()) chat = *c;
  }
  Node& node() { return *n.node; }
};

// A part's index must be at least zero, smaller than the part's own place, and point at an
// attachment that isn't a part itself. In the third case place 1 does come before place 2, but it
// holds a part, so it is refused just like a forward reference.
TEST(SendFiles, APartMustNameAnEarlierPlainAttachmentOrNothingHappens) {
  oneNode a;
  const std::string path = writeFile(a.n, "clip.mp4", seeded(1000, 1));
  const std::string sub = writeFile(a.n, "clip.srt", "1\n00:00 --> 00:01\nhi\n");
  struct Case {
    const char* what;
    std::vector<Attachment> batch;
    const char* want;
  } cases[] = {
      {"its own place", {fromPath(path), partOf(fromPath(sub), 1)},
       "узел: часть 1 ссылается на вложение 1, а нужно обычное вложение раньше неё"},
      {"a later place", {partOf(fromPath(sub), 1), fromPath(path)},
       "узел: часть 0 ссылается на вложение 1, а нужно обычное вложение раньше неё"},
      {"another part",
       {fromPath(path), partOf(fromPath(sub), 0), partOf(fromPath(sub), 1)},
       "узел: часть 2 ссылается на вложение 1, а нужно обычное вложение раньше неё"},
      {"an id as well", {fromPath(path), partOf(fromPath(sub), 0, "f_0000000000000001")},
       "узел: часть 1 ссылается на вложение 0, а нужно обычное вложение раньше неё"},
      {"a negative place", {fromPath(path), partOf(fromPath(sub), -1)},
       "узел: часть 1 ссылается на вложение -1, а нужно обычное вложение раньше неё"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy from before the call, to compare the caller's batch with afterwards.
    const auto before = c.batch;
    auto r = SendFilesWithOptions(a.node(), a.chat, "смотри", c.batch, std::nullopt, "", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    // The caller's list is as it was: no id was written into it.
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(c.batch[i].Part.has_value(), before[i].Part.has_value());
      if (c.batch[i].Part) {
        EXPECT_EQ(c.batch[i].Part->Of, before[i].Part->Of);
      }
    }
  }
  // Checked once after all five refusals: validation covers the whole batch before work begins, so
  // even the plain clip at place 0 got neither a tracker row nor a file record.
  EXPECT_TRUE(a.node().sending().Rows(a.chat).empty());
  EXPECT_TRUE(a.n.store().ListFiles(a.chat).value().empty());
  // An empty batch has its own error, which callers can match, rather than counting as a success
  // with nothing sent.
  auto empty = SendFilesWithOptions(a.node(), a.chat, "", {}, std::nullopt, "", "");
  EXPECT_TRUE(Is(empty.error(), ErrNoAttachments));
}

// One bad attachment doesn't sink the batch. The answer is a success as long as something went
// out, and each failure stays behind as a row with its own error text. A part whose whole failed
// isn't sent either, though its own file can be read.
TEST(SendFiles, FailedAttachmentsAreRowsAndTheRestGoesOut) {
  oneNode a;
  const std::string good = writeFile(a.n, "notes.txt", "заметки");
  const std::string missing = a.n.sql.dir().File("nowhere.bin");
  Attachment held;
  // The store has no record under this ID, so the lookup fails before any bytes are wanted.
  held.Held = HeldBytes{"other-chat", "f_00000000000000ff"};
  held.Name = "held.bin";
  Attachment dir = fromPath(a.n.sql.dir().path());
  // A held file this node knows still cannot go out in this build.
  auto known = SendFile(a.node(), a.chat, "known.bin", "", "bytes", {});
  VOX_ASSERT_OK(known);
  Attachment heldKnown;
  // This record does exist, in the same chat, so it can be announced again under a new ID.
  heldKnown.Held = HeldBytes{a.chat, known->FileID};
  std::vector<Attachment> batch = {fromPath(missing), fromPath(good), held, dir,
                                   partOf(fromPath(good, "part-of-missing.txt"), 0), heldKnown};
  auto r = SendFilesWithOptions(a.node(), a.chat, "", batch, std::nullopt, "", "");
  VOX_ASSERT_OK(r);
  // FileIDs lists what went out, in batch order and without gaps for failures: the notes at place
  // 1 come first, the known held file at place 5 second.
  ASSERT_EQ(r->FileIDs.size(), 2u);
  EXPECT_FALSE(r->MessageID.empty());

  auto rows = a.node().sending().Rows(a.chat);
  // One row for each of the six entries. The earlier SendFile from memory left none, otherwise
  // there would be seven.
  ASSERT_EQ(rows.size(), 6u);
  std::map<std::string, SendingRow> byName;
  // Looking rows up by name needs distinct names, which is why the part made from the same
  // notes.txt was given a name of its own.
  for (const auto& row : rows) byName[row.Name] = row;
  EXPECT_EQ(byName["notes.txt"].Phase, kPhaseDone);
  EXPECT_EQ(byName["notes.txt"].ID, r->FileIDs[0]);
  EXPECT_EQ(byName["notes.txt"].BytesSealed, byName["notes.txt"].Size);
  // The held file's row takes its name from the held record.
  EXPECT_EQ(byName["known.bin"].Phase, kPhaseDone);
  EXPECT_EQ(byName["known.bin"].ID, r->FileIDs[1]);
  struct Want {
    std::string name, error;
  } failed[] = {
      {"nowhere.bin", "узел: открыть файл: stat " + missing + ": "},
      {"held.bin", "узел: открыть файл: вложение f_00000000000000ff неизвестно"},
      {std::filesystem::path(a.n.sql.dir().path()).filename().string(),
       "узел: " + a.n.sql.dir().path() + " — каталог, а не файл"},
      {"part-of-missing.txt", ErrWholeNotSent.text()},
  };
  for (const auto& w : failed) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(byName[w.name].Phase, kPhaseFailed);
    // Compares the beginning only, because the text after "stat …: " comes from the system and
    // differs between platforms.
    EXPECT_EQ(byName[w.name].Error.substr(0, w.error.size()), w.error);
  }
  // Three records: known.bin as first sent, its new announcement from the batch, and notes.txt.
  // The four failures added none.
  EXPECT_EQ(a.n.store().ListFiles(a.chat).value().size(), 3u);
  // The carried file is tied to the message that carries it.
  EXPECT_EQ(a.n.store().GetFile(r->FileIDs[0]).value()->MessageID, r->MessageID);
}

// A sender that went away (a seal, a close) ends the reading of a large
// file between chunks: the attachment fails and no record is left.
TEST(SendFiles, AStoppedSendReadsNoFurtherAndAnnouncesNothing) {
  oneNode a;
  const std::string big = writeFile(a.n, "big.bin", std::string(3 << 20, 'x'));
  Attachment att = fromPath(big);
  auto [stop, cancel] = WithCancel(Context::Background());
  // Cancelled before the send starts, so the outcome doesn't depend on timing: the sealed byte
  // count must stay at exactly 0.
  cancel();
  att.Stop = stop;
  auto r = SendFilesWithOptions(a.node(), a.chat, "", {att}, std::nullopt, "", "");
  ASSERT_FALSE(r.ok());
  // The batch had one attachment, so its failure becomes the answer, and the cancellation can
  // still be recognised through the wrapping.
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().text();
  auto rows = a.node().sending().Rows(a.chat);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Phase, kPhaseFailed);
  EXPECT_EQ(rows[0].BytesSealed, 0);
  EXPECT_TRUE(a.n.store().ListFiles(a.chat).value().empty());
}

// A store whose chat roster reads empty while emptyRoster is set: sealing
// for an enhanced chat then has nobody to seal for.
class rosterless final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Result<std::vector<storage::Introduction>> ListIntroductions(const std::string& chat) override {
    // Answers with success and an empty list, not an error, so the sender meets a roster that
    // isn't there yet rather than a broken store.
    if (emptyRoster) return std::vector<storage::Introduction>{};
    return ForwardingStore::ListIntroductions(chat);
  }
  // Atomic, so flipping it is well defined even if another thread is reading the roster at that
  // moment.
  std::atomic<bool> emptyRoster{false};
};

TEST(SendFiles, NothingWentOutWrapsTheFirstOtherErrorElseTheRosterOne) {
  std::unique_ptr<rosterless> layer;  // outlives the node
  // The node is not built here but by hand below, because its store must be the layer, and the
  // layer in turn needs this object's own store. Declaring the layer's pointer first makes it the
  // last to be destroyed.
  fileNode f("A", false);
  layer = std::make_unique<rosterless>(f.fault.get());
  // The ports must be filled in before parts is moved into Node::New two lines on.
  f.parts.ports.collections = f.account;
  f.parts.ports.files = f.files;
  f.node = Node::New(f.self.id, layer.get(), std::move(f.parts)).value();
  auto chat = createChat(*f.node, "default", "Закрытый", "", "group", "enhanced", "closed", "");
  VOX_ASSERT_OK(chat);
  const std::string good = writeFile(f, "a.txt", "a");
  const std::string missing = f.sql.dir().File("gone.txt");
  // Switched on after the chat was created, so creation still saw a normal roster and just the
  // sends are affected.
  layer->emptyRoster = true;

  struct Case {
    const char* what;
    std::vector<Attachment> batch;
    // In the mixed case the good file fails on the roster first and the missing file second, yet
    // the answer wraps the second: any other error takes precedence over the roster one, which a
    // caller may read as a reason to wait.
    bool roster;      // the answer still matches the roster error
    std::string head;  // the answer's text starts so
  } cases[] = {
      {"only the roster", {fromPath(good), fromPath(good)}, true,
       "узел: ни одно вложение не ушло: состав чата ещё не применён"},
      {"another error first", {fromPath(good), fromPath(missing)}, false,
       "узел: ни одно вложение не ушло: узел: открыть файл: stat "},
      {"only other errors", {fromPath(missing)}, false,
       "узел: ни одно вложение не ушло: узел: открыть файл: stat "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = SendFilesWithOptions(*f.node, *chat, "", c.batch, std::nullopt, "", "");
    // The streamed text is evaluated only when the assertion fails, that is when r holds a value,
    // so r isn't dereferenced while it holds an error.
    ASSERT_FALSE(r.ok()) << r->FileIDs.size();
    EXPECT_EQ(Is(r.error(), ErrRosterPending), c.roster) << r.error().text();
    EXPECT_EQ(r.error().text().substr(0, c.head.size()), c.head);
  }
}

// The sticker field needs both a pack and a sticker ID, otherwise it is left out entirely. An
// empty format is omitted by itself, and without a pool key the whole "pi" entry is dropped while
// the sticker stays.
TEST(SendFiles, StickerAndPackEntryOnlyWhenComplete) {
  oneNode a;
  // Sent once and carried by every message below: sendWithFiles takes IDs of files already
  // announced, so it can be tested apart from the sending of files.
  auto fid = SendFile(a.node(), a.chat, "s.webp", "image/webp", "RIFF", {});
  VOX_ASSERT_OK(fid);
  // The node's own chat stands for a pack whose keys it holds.
  const std::string known = a.chat;
  struct Case {
    const char* what;
    std::optional<StickerInfo> sticker;
    std::string slug, key;
    std::string want;  // the "sm" as JSON, "" for none
  } cases[] = {
      {"no sticker", std::nullopt, "p", "k", ""},
      {"no pack", StickerInfo{"", "smile", "webp", false}, "p", "k", ""},
      {"no id", StickerInfo{"pack", "", "webp", false}, "p", "k", ""},
      {"no pool key", StickerInfo{"pack", "smile", "webp", false}, "p", "",
       R"({"pk":"pack","sk":"smile","format":"webp"})"},
      {"no format, a pack unknown here",
       StickerInfo{"pack", "smile", "", false}, "p", "k",
       R"({"pk":"pack","sk":"smile","pi":{"chatId":"pack","pool":"p","poolKey":"k"}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = sendWithFiles(a.node(), a.chat, "", {fid->FileID}, c.sticker, c.slug, c.key);
    VOX_ASSERT_OK(id);
    json::Value keep;
    const json::Value* sm = fieldOf(a.node(), a.chat, *id, "sm", keep);
    if (c.want.empty()) {
      EXPECT_EQ(sm, nullptr);
    } else {
      ASSERT_NE(sm, nullptr);
      // Both sides go through canon, so the test fixes the fields and values but not the order in
      // which they were written.
      EXPECT_EQ(canon(*sm), canon(json::Parse(c.want).value()));
    }
  }
  // A pack this node holds both keys of carries them, as exported keys.
  auto id = sendWithFiles(a.node(), a.chat, "", {fid->FileID},
                          StickerInfo{known, "smile", "", false}, "p", "k");
  VOX_ASSERT_OK(id);
  json::Value keep;
  const json::Value* sm = fieldOf(a.node(), a.chat, *id, "sm", keep);
  ASSERT_NE(sm, nullptr);
  const json::Value& pi = sm->Get("pi");
  const auto meta = a.node().keys().MetaKey(known);
  const auto content = a.node().keys().ContentKey(known);
  // Stops the test here if either key is missing, since both are dereferenced just below.
  ASSERT_TRUE(meta && content);
  EXPECT_EQ(pi.Get("metaKey"), json::Value(a.node().exportedKeyOrRaw(known, "meta", "meta", *meta)));
  EXPECT_EQ(pi.Get("key"),
            json::Value(a.node().exportedKeyOrRaw(known, "content", "content", *content)));
  // The refusal comes from the empty list of IDs: a message without files must not go out by this
  // route.
  EXPECT_TRUE(Is(sendWithFiles(a.node(), a.chat, "", {}, std::nullopt, "", "").error(),
                 ErrNoCarriedFiles));
}

// Sending from memory bypasses the batch code, so it leaves no tracker rows, but it must end with
// the same complete local record: named, sized, tied to its envelope and readable back from its
// chunks.
TEST(SendFiles, AFileSentFromMemoryIsAnnouncedAndTiedToItsEnvelope) {
  oneNode a;
  auto ref = SendFile(a.node(), a.chat, "vox.log", "text/plain; charset=utf-8", "строка\n", {});
  VOX_ASSERT_OK(ref);
  EXPECT_EQ(ref->FileID.substr(0, 2), "f_");
  EXPECT_GT(ref->TS, 0);
  auto rec = a.n.store().GetFile(ref->FileID).value();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->MessageID, ref->MessageID);
  EXPECT_EQ(rec->Name, "vox.log");
  // Size counts bytes, not characters: in UTF-8 the six Cyrillic letters take 12 bytes and the
  // newline one, 13 in all.
  EXPECT_EQ(rec->Size, static_cast<int64_t>(std::string("строка\n").size()));
  // The own announcement went through the projection and left the
  // sender's complete record as it was, chunks and key included.
  EXPECT_FALSE(rec->Chunks.empty());
  EXPECT_FALSE(rec->EK.empty());
  EXPECT_TRUE(a.node().files()->missingChunks(*rec).empty());
  auto plain = a.node().files()->assemble(*rec);
  VOX_ASSERT_OK(plain);
  EXPECT_EQ(*plain, "строка\n");
  EXPECT_TRUE(a.node().sending().Rows(a.chat).empty());
}

// The whole's "chat" block lists its parts by ID. Describing a part that is already listed must
// replace its entry, not add a second one, and the entry moves to the end.
TEST(SendFiles, RedescribingAWholeMovesAKnownReferenceToTheEnd) {
  oneNode a;
  const std::string clip = writeFile(a.n, "clip.mp4", seeded(2000, 2));
  const std::string ru = writeFile(a.n, "ru.srt", "1\n");
  const std::string en = writeFile(a.n, "en.srt", "2\n");
  auto r = SendFilesWithOptions(
      a.node(), a.chat, "",
      {fromPath(clip), partOf(fromPath(ru), 0, "", "subtitles", "ru"), partOf(fromPath(en), 0)},
      std::nullopt, "", "");
  VOX_ASSERT_OK(r);
  ASSERT_EQ(r->FileIDs.size(), 3u);
  const std::string whole = r->FileIDs[0], sRU = r->FileIDs[1], sEN = r->FileIDs[2];
  // Reads the record from the store on each call, so the second use below sees what
  // describeBatchParts changed. With no such block it returns an empty value, and the comparison
  // fails.
  auto chatBlock = [&]() -> json::Value {
    auto info = json::Parse(a.n.store().GetFile(whole).value()->Info).value();
    for (const auto& b : info.array()) {
      if (b.Get("t") == json::Value("chat")) return b;
    }
    return json::Value();
  };
  // The Russian part carries the role and language it was given; the English one had neither, so
  // it shows "part" and no "lang" key at all.
  EXPECT_EQ(canon(chatBlock()), canon(json::Parse(R"({"t":"chat","v":{},"r":[)"
                                     R"({"k":"subtitles","id":")" + sRU + R"(","lang":"ru"},)"
                                     R"({"k":"part","id":")" + sEN + R"("}]})")
                             .value()));
  // The parts took their role and owner; only the whole was carried.
  auto part = a.n.store().GetFile(sRU).value();
  EXPECT_EQ(part->Role, "subtitles");
  EXPECT_EQ(part->CoverOf, whole);
  json::Value keep;
  // The parts aren't listed in the message; a receiver finds them through the whole's block.
  EXPECT_EQ(stringsOf(fieldOf(a.node(), a.chat, r->MessageID, "fr", keep)),
            std::vector<std::string>{whole});

  // Describing the Russian part again moves it behind the English one.
  std::vector<Attachment> again = {fromPath(clip), partOf(fromPath(ru), 0, whole, "subtitles", "ru")};
  // The IDs line up with the batch by place: the clip at 0, the Russian part at 1. Calling the
  // step directly leaves out the batch check, which would refuse a part that has both an index and
  // an ID.
  describeBatchParts(a.node(), a.chat, again, {whole, sRU}, {sRU});
  const json::Value refs = chatBlock().Get("r");
  // Still two entries after three descriptions. The order was Russian, English and is now English,
  // Russian.
  ASSERT_EQ(refs.array().size(), 2u);
  EXPECT_EQ(refs.array()[0].Get("id"), json::Value(sEN));
  EXPECT_EQ(refs.array()[1].Get("id"), json::Value(sRU));
}

// A message is for plain attachments. When a batch holds nothing but parts of files already sent,
// the send succeeds with an empty MessageID, and the text passed along goes into no message.
TEST(SendFiles, APartOfAnExistingFileGoesOutWithoutAMessage) {
  oneNode a;
  auto whole = SendFile(a.node(), a.chat, "clip.mp4", "video/mp4", seeded(500, 3), {});
  VOX_ASSERT_OK(whole);
  const std::string sub = writeFile(a.n, "clip.srt", "1\n");
  // Counted after the whole was sent, so the difference measured below belongs to the part alone.
  const size_t before = a.n.sql->CountRawEnvelopes(a.chat).value();
  auto r = SendFilesWithOptions(a.node(), a.chat, "текст",
                                {partOf(fromPath(sub), std::nullopt, whole->FileID)},
                                std::nullopt, "", "");
  VOX_ASSERT_OK(r);
  EXPECT_EQ(r->FileIDs.size(), 1u);
  EXPECT_EQ(r->MessageID, "");
  // One "FA" for the part and nothing else: no "M", no "FI".
  EXPECT_EQ(a.n.sql->CountRawEnvelopes(a.chat).value(), static_cast<int64_t>(before) + 1);
  auto rec = a.n.store().GetFile(r->FileIDs[0]).value();
  EXPECT_EQ(rec->Role, "part");
  EXPECT_EQ(rec->CoverOf, whole->FileID);
}

// Samples the sender's tracker rows whenever a chunk or a record is
// stored, which happens while attachments are encrypted and announced.
class rowSampler final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Error SaveBlobChunk(const std::string& id, const std::string& bytes) override {
    // Sampled before the write is forwarded, so each sample shows the rows as they stood when that
    // write was asked for.
    sample();
    return ForwardingStore::SaveBlobChunk(id, bytes);
  }
  Error SaveFile(const storage::FileRecord& f) override {
    sample();
    return ForwardingStore::SaveFile(f);
  }
  void sample() {
    SendingTracker* t = tracker.load();
    // A null tracker turns sampling off; the test uses this to leave out everything before and
    // after the send.
    if (t == nullptr) return;
    // The rows are fetched before mu is taken, so the lock covers just the append and isn't held
    // while the tracker is at work.
    auto rows = t->Rows("");
    std::lock_guard lk(mu);
    samples.push_back(std::move(rows));
  }
  std::atomic<SendingTracker*> tracker{nullptr};
  std::mutex mu;
  // In the order of the store writes, which lets the test read a row's history from front to back.
  std::vector<std::vector<SendingRow>> samples;
};

// The whole path at once: sender A's rows are watched through its own store while it sends, then
// receiver B is checked for the message, both records, their link and finally the bytes.
TEST(SendFiles, ABatchWithAPartReachesAnotherNodeAndItsRowsWalkEveryPhase) {
  auto hub = std::make_shared<LoopbackHub>();
  std::unique_ptr<rowSampler> sampler;  // outlives the node
  fileNode a("A", false), b("B");
  // A's store is wrapped before its node is made, so the node's chunk and record writes all pass
  // through the sampler.
  sampler = std::make_unique<rowSampler>(a.fault.get());
  a.parts.ports.collections = a.account;
  a.parts.ports.files = a.files;
  a.node = Node::New(a.self.id, sampler.get(), std::move(a.parts)).value();
  auto netA = hub->Join(), netB = hub->Join();
  for (auto [n, net] : {std::pair{&a, netA}, std::pair{&b, netB}}) {
    n->node->AttachTransport(net);
    net->Authorise();
  }
  auto chat = createChat(*a.node, "default", "Кино", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(JoinByInvite(
      *b.node, CreateInvite(*a.node, *chat, "https://vox.example", kInvite).value()));
  // Waits until each side lists both members, so that the batch is sent in a chat where A and B
  // already know each other.
  ASSERT_TRUE(within([&] {
    return a.sql->ListIntroductions(*chat).value().size() == 2 &&
           b.sql->ListIntroductions(*chat).value().size() == 2;
  }, 20s));

  // A fixed seed gives the same 3 MiB in every run, so a failure can be repeated.
  const std::string clipBytes = seeded(3 << 20, 20261215);
  const std::string clip = writeFile(a, "clip.mp4", clipBytes);
  const std::string srt = writeFile(a, "clip.srt", "1\n00:00:01,000 --> 00:00:02,000\nпривет\n");
  sampler->tracker = &a.node->sending();
  auto r = SendFilesWithOptions(*a.node, *chat, "смотри",
                                {fromPath(clip, "clip.mp4"), partOf(fromPath(srt), 0)}, std::nullopt,
                                "", "");
  VOX_ASSERT_OK(r);
  // Samples are taken before store writes, so the last one can come before the rows reach "done".
  // These final rows are appended below to complete the history.
  auto finalRows = a.node->sending().Rows(*chat);
  sampler->tracker = nullptr;
  ASSERT_EQ(r->FileIDs.size(), 2u);
  const std::string clipID = r->FileIDs[0], srtID = r->FileIDs[1];

  // Every row went queued → encrypting → announcing → done, its sealed
  // bytes only growing and never past its size.
  {
    std::lock_guard lk(sampler->mu);
    sampler->samples.push_back(finalRows);
    for (const std::string& id : {clipID, srtID}) {
      SCOPED_TRACE(id);
      std::vector<std::string> phases;
      int64_t sealed = 0;
      for (const auto& rows : sampler->samples) {
        for (const auto& row : rows) {
          // Works even for the queued subtitle, because a row has its file's final ID from the
          // start, before any of its bytes are sealed.
          if (row.ID != id) continue;
          // Runs of the same phase are folded into one entry: encrypting, encrypting, announcing
          // becomes encrypting, announcing. The number of chunks therefore doesn't matter, while a
          // step back to an earlier phase would show.
          if (phases.empty() || phases.back() != row.Phase) phases.push_back(row.Phase);
          EXPECT_GE(row.BytesSealed, sealed);
          EXPECT_LE(row.BytesSealed, row.Size);
          sealed = row.BytesSealed;
        }
      }
      // The clip is encrypting already at the first sample; the subtitle
      // waits its turn in "queued".
      std::vector<std::string> want = {kPhaseEncrypting, kPhaseAnnouncing, kPhaseDone};
      if (id == srtID) want.insert(want.begin(), kPhaseQueued);
      EXPECT_EQ(phases, want);
    }
  }

  // B sees the "M" carry only the clip, both records, the subtitle as the
  // clip's part and the clip naming its subtitle in its "chat" block.
  ASSERT_TRUE(within([&] {
    // The message alone isn't enough to wait for: the clip's description naming the subtitle and
    // the subtitle's own record reach B separately and may come later.
    auto clipRec = b.store().GetFile(clipID).value();
    return b.store().HasRawEnvelope(*chat, r->MessageID).value() && clipRec.has_value() &&
           clipRec->Info.find(srtID) != std::string::npos &&
           b.store().GetFile(srtID).value().has_value();
  }, 20s));
  json::Value keep;
  EXPECT_EQ(stringsOf(fieldOf(*b.node, *chat, r->MessageID, "fr", keep)),
            std::vector<std::string>{clipID});
  // Overwrites keep, which is fine here because the "fr" list was already copied out into strings.
  const json::Value* text = fieldOf(*b.node, *chat, r->MessageID, "m", keep);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, json::Value("смотри"));
  auto sub = b.store().GetFile(srtID).value();
  EXPECT_EQ(sub->CoverOf, clipID);
  EXPECT_EQ(sub->Role, "part");
  auto clipRec = b.store().GetFile(clipID).value();
  // No type was given when sending, so this one was worked out on A's side and travelled with the
  // announcement.
  EXPECT_EQ(clipRec->MIME, "video/mp4");
  EXPECT_EQ(clipRec->Size, static_cast<int64_t>(clipBytes.size()));

  // And B gets A's bytes.
  auto got = b.node->files()->Download(*chat, clipID, 60s);
  VOX_ASSERT_OK(got);
  // A plain truth check, because EXPECT_EQ would print megabytes of binary data on a mismatch.
  EXPECT_TRUE(*got == clipBytes);
}

}  // namespace
}  // namespace vox::engine
