// The media side of sending and describing, on fixtures made here: side-file
// names, covers worth sending, picture and video facts of a path, media
// descriptions of a path and of an attachment, covers and full-info side
// files announced beside an attachment, and held files announced again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "base/reader.h"
#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/files/in_place.h"
#include "engine/files/media_describe.h"
#include "engine/files/send_files.h"
#include "engine/files/send_steps.h"
#include "engine/files/testing_files.h"
#include "file/image.h"
#include "file/info.h"
#include "file/media_walk.h"
#include "file/testing_images.h"
#include "file/testing_media.h"
#include "filesync/transfer.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
using namespace vox::file::testing;
using namespace std::string_literals;

// An attachment known only by its path; the other fields keep their defaults, so a test sets just
// what it is about.
Attachment at(const std::string& path) {
  Attachment a;
  a.Path = path;
  return a;
}

// An earlier file at path is replaced, which lets the clip loop below rewrite one name. The stream
// is a temporary, closed at the end of its statement, so the bytes are in the file before path is
// returned for use inside a larger call.
std::string writeAt(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// An MP3 whose ID3 tag names a title and embeds picture.
std::string mp3With(const std::string& picture) {
  // The leading zero byte selects the text encoding. The s suffix keeps it: converted from a plain
  // literal, the string would end at that byte and be empty.
  std::string frames = ID3Frame(3, "TIT2", "\x00Song"s);
  // Encoding byte, type ended by a zero, picture kind 3 for the front cover, an empty description
  // ended by a zero, then the picture itself.
  if (!picture.empty()) frames += ID3Frame(3, "APIC", "\x00image/jpeg\x00\x03\x00"s + picture);
  // The filler takes the place of the audio after the tag. No byte of it is 0xFF, so it cannot
  // look like the start of an MPEG frame.
  return ID3v2(3, frames) + std::string(4096, '\xAA');
}

// A movie index alone: the movie box with its duration in ms.
std::string mp4Of(uint32_t ms) {
  // The time scale of 1000 units a second makes the duration field a count of milliseconds. No
  // track box follows, so the movie gives a duration but no frame size.
  return IsoBox("ftyp", "isom"s + BE(0, 4) + "isom") +
         IsoBox("moov", IsoBox("mvhd", BE(0, 4) + BE(0, 8) + BE(1000, 4) + BE(ms, 4) +
                                           std::string(80, '\0')));
}

std::string matroskaTwoTracks() {
  // 0xD7 holds the track number, 0x83 its type (1 for video, 2 for audio) and 0x86 the codec name.
  auto entry = [](uint64_t number, uint64_t type, const std::string& codec) {
    return EBML(file::kTrackEntryID, EBMLUint(0xD7, number) + EBMLUint(0x83, type) +
                                         EBML(0x86, codec));
  };
  // The segment holds its track list and no media clusters, which is enough for a reader that
  // looks only at the index.
  return EBMLHead() +
         EBML(file::kSegmentID, EBML(file::kTracksID, entry(1, 1, "V_VP9") + entry(2, 2, "A_OPUS")));
}

TEST(MediaSteps, SideFileNames) {
  // Both names replace the last extension: "a.b.c" keeps "a.b". An empty stem falls back to
  // "cover" or "file", as ".mp3" shows. The cover becomes .png for exactly "image/png"; with a
  // parameter, as in "image/png; q=1", it is .jpg like the rest.
  struct Case {
    std::string name, mime, cover, info;
  } cases[] = {
      {"song.mp3", "", "song.jpg", "song.info.json"},
      {".mp3", "", "cover.jpg", "file.info.json"},
      {"a.b.c", "", "a.b.jpg", "a.b.info.json"},
      {"", "", "cover.jpg", "file.info.json"},
      {"clip", "image/png", "clip.png", "clip.info.json"},
      // A dot before the last separator is no extension.
      {"dir.x/clip", "image/jpeg", "dir.x/clip.jpg", "dir.x/clip.info.json"},
      {"dir.x\\clip", "image/png; q=1", "dir.x\\clip.jpg", "dir.x\\clip.info.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coverNameFor(c.name, c.mime), c.cover);
    EXPECT_EQ(fullInfoNameFor(c.name), c.info);
  }
  // The longer side decides, not the area: 100x480 passes although it has fewer pixels than the
  // refused 300x300. Bytes whose size cannot be read are refused too.
  EXPECT_FALSE(coverWorthSending(""));
  EXPECT_FALSE(coverWorthSending("not a picture"));
  EXPECT_FALSE(coverWorthSending(EncodeJPEG(300, 300)));
  EXPECT_TRUE(coverWorthSending(EncodeJPEG(480, 200)));
  EXPECT_TRUE(coverWorthSending(EncodePNG(100, 480)));
}

TEST(MediaSteps, PictureAndVideoFactsFromThePath) {
  // The node only lends its directory here; fillMediaFromFile takes no node.
  fileNode a("A", false);
  const std::string dir = a.sql.dir().path();

  filesync::MediaInfo png;
  fillMediaFromFile(png, writeAt(dir + "/wide.png", EncodePNG(800, 400)), "", "wide.png");
  EXPECT_EQ(png.Width, 800);
  EXPECT_EQ(png.Height, 400);
  EXPECT_EQ(png.ThumbMIME, "image/jpeg");
  const file::ImageSize t = file::ImageDimensions(png.Thumb);
  EXPECT_TRUE(t.known);
  // Only the longer side is checked, so the test does not depend on how the shorter one is
  // rounded.
  EXPECT_EQ(std::max(t.width, t.height), 320);

  // A given size and thumbnail stay; the JPEG's type comes from its bytes.
  filesync::MediaInfo given;
  given.Width = 7;
  given.Thumb = "thumb";
  fillMediaFromFile(given, writeAt(dir + "/photo", EncodeJPEG(64, 32)), "", "photo");
  EXPECT_EQ(given.Width, 7);
  // Width and height count as a pair: a width already given keeps the height from being filled, so
  // 7 is not joined with the file's own 32.
  EXPECT_EQ(given.Height, 0);
  EXPECT_EQ(given.Thumb, "thumb");

  // 70 MiB named as a PNG: its size from the header, no thumbnail tried.
  const std::string big = writeAt(dir + "/big.png", EncodePNG(16, 16));
  // Growing the file leaves the 16x16 header at its front and adds zeros behind it, 73400320 bytes
  // in all, without this test having to build them in memory.
  ASSERT_EQ(::truncate(big.c_str(), 70 << 20), 0);
  filesync::MediaInfo huge;
  fillMediaFromFile(huge, big, "", "big.png");
  EXPECT_EQ(huge.Width, 16);
  EXPECT_TRUE(huge.Thumb.empty());

  // The duration is in whole seconds, rounded to the nearest: 1499 ms gives 1 and 1500 ms gives 2.
  // A width given beforehand does not keep the duration from being filled, but a duration given
  // beforehand, here 9, stays.
  struct Clip {
    uint32_t ms;
    int64_t width, duration, want;
  } clips[] = {{1499, 0, 0, 1}, {1500, 0, 0, 2}, {1500, 640, 0, 2}, {1500, 640, 9, 9}};
  for (const auto& c : clips) {
    SCOPED_TRACE(c.ms);
    filesync::MediaInfo m;
    m.Width = c.width;
    m.Duration = c.duration;
    fillMediaFromFile(m, writeAt(dir + "/clip.mp4", mp4Of(c.ms)), "", "clip.mp4");
    EXPECT_EQ(m.Duration, c.want);
    EXPECT_EQ(m.Width, c.width);
  }
}

TEST(MediaSteps, DescriptionsOfPathsAndAttachments) {
  fileNode a("A");
  const std::string dir = a.sql.dir().path();
  const std::string chat =
      createChat(*a.node, "default", "Медиа", "", "group", "basic", "open", "").value();
  const std::string song = writeAt(dir + "/song.mp3", mp3With(EncodeJPEG(64, 64)));

  auto byPath = DescribeMediaAt(song);
  VOX_ASSERT_OK(byPath);
  EXPECT_EQ(byPath->Name, "song.mp3");
  EXPECT_EQ(byPath->MIME, "audio/mpeg");
  // Only the title is looked for, so the test does not fix the layout of the info blocks.
  EXPECT_NE(byPath->Info.find("Song"), std::string::npos) << byPath->Info;
  EXPECT_FALSE(byPath->Cover.empty());

  auto sent = SendFilesWithOptions(*a.node, chat, "", {at(song)}, std::nullopt,
                                   "", "");
  VOX_ASSERT_OK(sent);
  // Not a container with tracks: the description comes with the error.
  DescribedFile held = DescribeMediaOfFile(*a.node, chat, sent->FileIDs[0]);
  EXPECT_TRUE(Is(held.err, ErrMediaNotParsed));
  // Equal facts show that reading the held attachment finds the same tags as reading the file on
  // disk.
  EXPECT_EQ(held.desc.Info, byPath->Info);
  EXPECT_EQ(held.desc.Size, byPath->Size);

  const std::string mkv = writeAt(dir + "/two.mkv", matroskaTwoTracks());
  auto tracks = DescribeMediaAt(mkv);
  VOX_ASSERT_OK(tracks);
  // An assertion that ends the test, because the lines below index both tracks.
  ASSERT_EQ(tracks->Tracks.size(), 2u);
  EXPECT_EQ(tracks->Tracks[0].Kind, "video");
  EXPECT_EQ(tracks->Tracks[1].Codec, "A_OPUS");
  auto mkvSent = SendFilesWithOptions(*a.node, chat, "", {at(mkv)},
                                      std::nullopt, "", "");
  VOX_ASSERT_OK(mkvSent);
  DescribedFile heldMkv = DescribeMediaOfFile(*a.node, chat, mkvSent->FileIDs[0]);
  EXPECT_FALSE(heldMkv.err) << heldMkv.err.text();
  EXPECT_EQ(heldMkv.desc.Tracks, tracks->Tracks);

  // An attachment without its chunks does not open.
  auto rec = a.store().GetFile(sent->FileIDs[0]).value().value();
  // The record stays while its chunks go, so the attachment is still known and it is the opening
  // that fails. This comes after the checks that need the song whole.
  VOX_ASSERT_OK(storage::Port<storage::BlobSpaceStore>(&a.store())->DropBlobChunks(rec.Chunks));
  DescribedFile partial = DescribeMediaOfFile(*a.node, chat, rec.FileID);
  EXPECT_TRUE(Is(partial.err, ErrMediaNotParsed));
  EXPECT_TRUE(partial.err.text().starts_with(ErrMediaNotParsed.text() + ": ")) << partial.err.text();
  // The sentinel and the reason for the failure are both kept as causes, so a caller can test for
  // either.
  EXPECT_GT(partial.err.causes().size(), 1u);

  EXPECT_TRUE(Is(DescribeMediaAt(dir).error(), ErrIsDirectory));
  EXPECT_TRUE(Is(DescribeMediaAt(dir + "/нет.mp3").error(), kErrNotExist));
  // A missing chat id is refused with a message of its own, not with ErrMediaNotParsed.
  EXPECT_EQ(DescribeMediaOfFile(*a.node, "", "f").err.text(),
            "узел: описание вложения: нужны чат и файл");
}

// The records of chat by role.
std::vector<storage::FileRecord> withRole(fileNode& n, const std::string& chat,
                                          const std::string& role) {
  std::vector<storage::FileRecord> out;
  auto all = n.store().ListFiles(chat);
  // A listing that fails gives an empty result, so tests that go on to index the records assert
  // the count first.
  if (!all.ok()) return out;
  for (auto& r : *all) {
    if (r.Role == role) out.push_back(r);
  }
  return out;
}

TEST(MediaSteps, CoversAndFullInfoGoOutBesideTheirOwner) {
  fileNode a("A");
  const std::string dir = a.sql.dir().path();
  const std::string chat =
      createChat(*a.node, "default", "Обложки", "", "group", "basic", "open", "").value();

  // A small embedded cover is only a thumbnail; a wide one is a file.
  const std::string small = writeAt(dir + "/small.mp3", mp3With(EncodeJPEG(300, 300)));
  auto s = SendFilesWithOptions(*a.node, chat, "", {at(small)}, std::nullopt, "",
                                "");
  VOX_ASSERT_OK(s);
  EXPECT_TRUE(withRole(a, chat, "cover").empty());
  const std::string wide = writeAt(dir + "/song.mp3", mp3With(EncodeJPEG(480, 200)));
  auto w = SendFilesWithOptions(*a.node, chat, "", {at(wide)}, std::nullopt, "",
                                "");
  VOX_ASSERT_OK(w);
  auto covers = withRole(a, chat, "cover");
  ASSERT_EQ(covers.size(), 1u);
  EXPECT_EQ(covers[0].Name, "song.jpg");
  EXPECT_EQ(covers[0].MIME, "image/jpeg");
  // The link runs both ways: the cover names its owner in CoverOf, and the owner's record names
  // the cover in CoverID.
  EXPECT_EQ(covers[0].CoverOf, w->FileIDs[0]);
  EXPECT_EQ(a.store().GetFile(w->FileIDs[0]).value()->CoverID, covers[0].FileID);
  // The cover is no row of the sending tracker.
  for (const auto& row : a.node->sending().Rows(chat)) EXPECT_NE(row.ID, covers[0].FileID);

  // Called directly, the announcing step returns its error for bytes of no known cover kind. The
  // send further down succeeds in spite of its unreadable artwork.
  auto unknown = announceArtworkBytes(*a.node, chat, "f_owner", "x.mp3", "GIF89a");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(Is(unknown.error(), ErrCoverKindUnknown));
  // A sender's artwork that is not a picture goes out all the same as a
  // file; one that cannot be read leaves the attachment without a cover.
  Attachment owner = at(small);
  // The owner is the file with the small embedded picture, which gets no cover record of its own,
  // so an empty CoverID can be put down to the missing artwork.
  owner.Artwork = std::make_shared<Attachment>(at(dir + "/нет.jpg"));
  auto noArt = SendFilesWithOptions(*a.node, chat, "", {owner}, std::nullopt, "", "");
  VOX_ASSERT_OK(noArt);
  EXPECT_TRUE(a.store().GetFile(noArt->FileIDs[0]).value()->CoverID.empty());

  // Info that fits goes out as it is; info the clamp cuts gets a side file.
  const std::string fits = R"([{"t":"user","v":{"a":"b"}}])";
  EXPECT_EQ(fullInfoAside(*a.node, chat, "f_owner", "song.mp3", fits).value(), fits);
  EXPECT_TRUE(withRole(a, chat, "part").empty());
  std::string big = R"([{"t":"user","v":{)";
  // 400 keys with 80-byte values make over 32000 bytes. The comma goes before each pair but the
  // first, which keeps the text valid JSON.
  for (int i = 0; i < 400; ++i) big += Sprintf(R"(%s"k%d":"%s")", i ? "," : "", i, std::string(80, 'x'));
  big += "}}]";
  // Checks the premise: unless the clamp drops something from this info, no side file is due and
  // the rest proves nothing.
  ASSERT_GT(file::FileInfoDroppedCount(big), 0);
  auto aside = fullInfoAside(*a.node, chat, "f_owner", "song.mp3", big);
  VOX_ASSERT_OK(aside);
  auto parts = withRole(a, chat, "part");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Name, "song.info.json");
  EXPECT_EQ(parts[0].MIME, "application/json");
  EXPECT_EQ(parts[0].CoverOf, "f_owner");
  // The info handed back carries the id of the side file, which is how a reader of the attachment
  // finds the full text.
  EXPECT_EQ(file::FullFileInfoRef(*aside).id, parts[0].FileID);
}

TEST(MediaSteps, HeldFilesAreAnnouncedAgainWithTheirChunks) {
  fileNode a("A");
  auto chatOf = [&](const char* name) {
    return createChat(*a.node, "default", name, "", "group", "basic", "open", "").value();
  };
  const std::string x = chatOf("X"), y = chatOf("Y");
  // Announces the same 5000 bytes in chat x on every call, with only the info differing. If that
  // fails, an empty record comes back and the expectations report it, with no crash on a missing
  // value.
  auto announce = [&](const std::string& info) {
    filesync::AnnounceOptions o;
    const std::string bytes = seeded(5000, 9);
    o.Size = 5000;
    o.Media.Info = info;
    auto an = a.node->files()->AnnounceStreamWith(x, "held.bin", "application/octet-stream",
                                                 std::make_unique<StringReader>(bytes), o);
    EXPECT_TRUE(an.ok());
    return a.store().GetFile(an.ok() ? an->FileID : "").value().value_or(storage::FileRecord{});
  };
  const std::string info = R"([{"t":"user","v":{"a":"b"}}])";

  struct Case {
    const char* what;
    std::string info;
  } cases[] = {
      {"a plain held file", ""},
      // Its side file has no record: a warning, and the file goes out.
      {"a side file that is not known", file::WithFullFileInfoRef(info, "f_00000000deadbeef", info)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    storage::FileRecord held = announce(c.info);
    Attachment att;
    // The attachment has no path; the source chat and file id alone say what to send.
    att.Held = HeldBytes{x, held.FileID};
    auto sent = SendFilesWithOptions(*a.node, y, "", {att}, std::nullopt, "", "");
    VOX_ASSERT_OK(sent);
    auto again = a.store().GetFile(sent->FileIDs[0]).value().value();
    EXPECT_EQ(again.ChatID, y);
    // The new record differs in its chat but lists the same chunks, with equal Hash and EK, so the
    // held bytes serve both chats. The side-file reference is gone in either case.
    EXPECT_EQ(again.Chunks, held.Chunks);
    EXPECT_EQ(again.Hash, held.Hash);
    EXPECT_EQ(again.EK, held.EK);
    EXPECT_FALSE(file::FullFileInfoRef(again.Info).found);
  }
  // Complete files start no fetch.
  EXPECT_EQ(a.files->TEST_FetchesStarted(), 0u);
  // An unknown source file is an error that names the id asked for, not the new one.
  EXPECT_EQ(announceHeld(*a.node, y, "f_new", x, "f_00000000000000aa").text(),
            "узел: вложение f_00000000000000aa неизвестно — объявлять нечего");
}

}  // namespace
}  // namespace vox::engine
