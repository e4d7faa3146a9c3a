/*
 * Checks the tag reader end to end on containers built in memory: MP4, ID3, FLAC, Ogg, RIFF, AIFF
 * and Matroska bytes go in, and a JSON document of tag blocks, a cover and an error come out.
 * Table-driven tests hand their rows to one runner, which reads the same bytes twice, with bounded
 * and with plain gathering, and demands equal documents. Other tests call the internal text,
 * picture and pair-gathering helpers directly, or put a failing reader under the parser. Expected
 * strings are compared byte for byte, so block order, key order and JSON escaping are all part of
 * what is pinned.
 */
#include "file/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ok.h"
#include "file/info.h"
#include "file/media_walk.h"
#include "file/meta.h"
#include "file/tags_internal.h"
#include "file/testing_media.h"

namespace vox::file {
namespace VOX_FILE_LOCAL {

using namespace std::string_literals;
using namespace testing;

// One row of a table. An empty info means that no document is expected at all, not an empty JSON
// array, and an empty cover means that none is found.
struct Case {
  const char* name;
  std::string file;
  std::string mime;
  std::string info;   // expected document
  std::string cover;  // expected cover
};

// Runs each case through AudioTags, and through the plain gathering to
// check that both build the same document.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows fail on the same lines.
    SCOPED_TRACE(c.name);
    BytesReader src(c.file);
    const int64_t n = static_cast<int64_t>(c.file.size());
    // The file name is left empty, so the MIME type alone picks the reader.
    AudioTagsResult got = AudioTags(&src, n, "", c.mime);
    VOX_EXPECT_OK(got.err);
    EXPECT_EQ(got.info, c.info);
    EXPECT_EQ(got.cover, c.cover);
    // The final false turns the bounded gathering off. Only the documents are compared, as the
    // bound concerns the text pairs and not the cover.
    AudioTagsResult plain = internal::audioTags(&src, n, "", c.mime, false);
    EXPECT_EQ(plain.info, got.info);
  }
}

// Fails every read that starts at or after `from`.
class FailFrom final : public ReaderAt {
 public:
  FailFrom(std::string data, int64_t from) : d_(std::move(data)), from_(from) {}
  // The failure check comes before the end-of-data check, so an offset past both reports the error
  // and not EOF. A read that starts before the limit succeeds even when it runs across it, and one
  // near the end of the data returns fewer bytes than asked.
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (off >= from_) return Error::New("disk gone");
    if (static_cast<size_t>(off) >= d_.size()) return kErrEOF;
    const size_t take = std::min(n, d_.size() - static_cast<size_t>(off));
    d_.copy(buf, take, static_cast<size_t>(off));
    return take;
  }

 private:
  std::string d_;
  int64_t from_;
};

// Builds the content of a chapter box: eight zero bytes, a one-byte count, then for each chapter
// an 8-byte start, a one-byte title length and the title. The count and each title length must
// stay below 256, because they are cast to a single char.
std::string Chpl(std::initializer_list<std::pair<uint64_t, std::string_view>> chapters) {
  std::string out = BE(0, 8) + static_cast<char>(chapters.size());
  for (const auto& [start, title] : chapters) out += BE(start, 8) + static_cast<char>(title.size()) + std::string(title);
  return out;
}

TEST(AudioTags, MP4) {
  // Each item probes one rule: text is trimmed, "trkn" joins 3 and 12 into "3/12", a "disk"
  // without a total gives just "1", and the byte FF reads as 255, not -1. The "trkx" item, the
  // 8-byte integer and the blank comment leave no pair. Of the covers, the untyped one that is no
  // image is passed over and "first" beats "second". The literal "\xA9""cmt" is split because c is
  // a hex digit and would be taken into the escape.
  const std::string items = Item("\xA9nam", 1, "  Song <&>  ") + Item("trkn", 0, BE(3, 4) + BE(12, 2) + BE(0, 2)) +
                            Item("disk", 0, BE(1, 4)) + Item("trkx", 0, BE(0, 4) + BE(5, 2)) +
                            Item("tmpo", 21, "\xFF") + Item("long", 21, BE(1, 8)) + Item("\xA9""cmt", 1, "   ") +
                            Item("covr", 0, "not an image") + Item("covr", 13, "first") + Item("covr", 14, "second");
  // Starts are divided by 10,000 to make the keys: 15,000,000 gives 1500. 15,009,999 also comes
  // down to 1500, so "dup" loses to the chapter already there, and the chapter with an empty title
  // is dropped.
  const std::string chpl = IsoBox("chpl", Chpl({{0, "Intro"}, {15'000'000, " Verse "}, {15'009'999, "dup"}, {20'000'000, ""}}));
  const std::string ftyp = IsoBox("ftyp", "M4A ");
  // "meta" as a plain box: its children start at its content.
  const std::string plainMeta = IsoBox("moov", IsoBox("udta", IsoBox("meta", IsoBox("ilst", Item("\xA9""ART", 1, "Band")))));
  // The chapter box is placed ahead of the meta box in udta, yet the mp4 block comes first in the
  // document: block order does not follow file order. The single byte A9 of an item name comes out
  // as a UTF-8 © in the key, while a bad byte in a value becomes U+FFFD.
  RunCases({
      {"items, covers and chapters", ftyp + MoovWithItems(items, chpl), "audio/mp4",
       R"([{"t":"mp4","v":{"©nam":"Song \u003c\u0026\u003e","trkn":"3/12","disk":"1","tmpo":255}},)"
       R"({"t":"chapters","v":{"0":"Intro","1500":"Verse"}}])",
       "first"},
      {"movie box at the tail", ftyp + IsoBox("mdat", "xx") + MoovWithItems(Item("\xA9nam", 1, "T")), "video/mp4",
       R"([{"t":"mp4","v":{"©nam":"T"}}])", ""},
      {"chapters without meta", IsoBox("moov", IsoBox("udta", chpl)), "audio/mp4",
       R"([{"t":"chapters","v":{"0":"Intro","1500":"Verse"}}])", ""},
      {"plain meta box", plainMeta, "audio/mp4", R"([{"t":"mp4","v":{"©ART":"Band"}}])", ""},
      {"cover sniffed", MoovWithItems(Item("covr", 0, kPNGBytes)), "audio/mp4", "", kPNGBytes},
      {"invalid UTF-8 replaced", MoovWithItems(Item("\xA9nam", 1, "a\xFF")), "audio/mp4",
       R"([{"t":"mp4","v":{"©nam":"a\ufffd"}}])", ""},
      {"no udta", IsoBox("moov", IsoBox("mvhd", "x")), "audio/mp4", "", ""},
      {"not an MP4", "ID3 something", "audio/mp4", "", ""},
      // 64-bit sizes near the int64 limit end the walk of their level and
      // keep what came before.
      {"huge item in ilst", MoovWithItems(Item("\xA9nam", 1, "kept") + IsoBox64("\xA9""ART", "", 0x7FFFFFFFFFFFFFF0) +
                                          Item("\xA9""alb", 1, "lost")),
       "audio/mp4", R"([{"t":"mp4","v":{"©nam":"kept"}}])", ""},
      {"huge box in udta", IsoBox("moov", IsoBox("udta", IsoBox64("free", "", 0x7FFFFFFFFFFFFFFF) + chpl)), "audio/mp4", "",
       ""},
      {"huge box in moov", IsoBox("moov", IsoBox64("free", "", 0x7FFFFFFFFFFFFFF8) + IsoBox("udta", chpl)), "audio/mp4",
       "", ""},
      {"huge box at the top", IsoBox64("mdat", "", 0x7FFFFFFFFFFFFFFF) + MoovWithItems(Item("\xA9nam", 1, "x")),
       "audio/mp4", "", ""},
  });
}

TEST(AudioTags, ID3) {
  const std::string v1 = ID3v1("Old title", "Old artist", 7, 0);
  // Encoding byte 1, a little-endian BOM, "Tit" and a two-byte terminator that must not reach the
  // value. The s suffix matters on literals like this one: without it the string would end at its
  // first zero byte.
  const std::string utf16le = "\x01\xFF\xFE" "T\0i\0t\0" "\0\0"s;
  // An empty TPE1 does not claim its key, so "Second" is kept and "Third" comes too late. The
  // first picture has neither an image/ type nor image bytes and is passed over; the second is
  // taken on its image/x type alone, which leaves the real PNG unused. The zeros at the end are
  // padding, where the frame walk has to stop.
  const std::string frames3 = ID3Frame(3, "TIT2", utf16le) + ID3Frame(3, "TPE1", "\x00"s) +
                              ID3Frame(3, "TPE1", "\x00Second"s) + ID3Frame(3, "TPE1", "\x00Third"s) +
                              ID3Frame(3, "TALB", "\x02\x00""A\x00l"s) + ID3Frame(3, "TRCK", "\x01""3\x00"s) +
                              ID3Frame(3, "COMM", "\x00""engdesc\x00""A comment"s) +
                              ID3Frame(3, "APIC", "\x00""jpeg\x00\x03""d\x00""raw-not-image"s) +
                              ID3Frame(3, "APIC", "\x00image/x\x00\x03\x00""anything"s) +
                              ID3Frame(3, "APIC", "\x00image/png\x00\x03\x00"s + kPNGBytes) +
                              ID3Frame(3, "WXXX", "\x00skipped"s) + std::string(20, '\0');
  // Genre 0 is a real value and is written, whereas 255 stands for none, as a later row shows. The
  // empty album and comment fields give no keys.
  const std::string v1Block =
      R"({"t":"id3v1","v":{"title":"Old title","artist":"Old artist","year":"1999","track":7,"genre":0}})";
  // Version 2.2 frames still have 10-byte headers here.
  const std::string frames2 = ID3Frame(2, "TT2\0"s, "\x00Two"s);
  // A v2 size whose low byte has its top bit set is read unmasked (128).
  const std::string unmasked = "ID3\x03\x00\x00\x00\x00\x00\x80"s + ID3Frame(3, "TIT2", "\x00X"s) +
                               std::string(128 - 11, '\0');
  // The v1 block leads the document although its bytes are at the end of the file. The
  // 200-character title makes a frame of 201 bytes, stored synchsafe as 01 49; read as a plain
  // number that would be 329, so the row fails if version 4 sizes are not unpacked seven bits at a
  // time.
  RunCases({
      {"v1 then v2.3", ID3v2(3, frames3) + "audio" + v1, "audio/mpeg",
       "[" + v1Block + R"(,{"t":"id3","v":{"TIT2":"Tit","TPE1":"Second","TALB":"Al","TRCK":"3","COMM":"A comment"}}])",
       "anything"},
      {"v2.4 with an extended header is ignored", ID3v2(4, ID3Frame(4, "TIT2", "\x03New"s), 0x40) + v1, "audio/mpeg",
       "[" + v1Block + "]", ""},
      {"v2.4 synchsafe frames", ID3v2(4, ID3Frame(4, "TIT2", "\x03" + std::string(200, 'x'))), "audio/mpeg",
       R"([{"t":"id3","v":{"TIT2":")" + std::string(200, 'x') + R"("}}])", ""},
      {"v2.2", ID3v2(2, frames2), "audio/mpeg", R"([{"t":"id3","v":{"TT2\u0000":"Two"}}])", ""},
      {"unmasked size", unmasked, "audio/mpeg", R"([{"t":"id3","v":{"TIT2":"X"}}])", ""},
      // A tag claiming more than 32 MiB is not read, whatever follows.
      {"v2 over its limit", "ID3\x03\x00\x00\x7F\x7F\x7F\x7F"s + ID3Frame(3, "TIT2", "\x00New"s) + v1, "audio/mpeg",
       "[" + v1Block + "]", ""},
      {"genre 255 and no track", std::string(10, 'a') + ID3v1("T", "", 0, 255), "audio/mpeg",
       R"([{"t":"id3v1","v":{"title":"T","year":"1999"}}])", ""},
      {"no tags", std::string(300, '\x55'), "audio/mpeg", "", ""},
      {"frame cut at the end", ID3v2(3, ID3Frame(3, "TIT2", "\x00""Cut here"s)).substr(0, 10 + 10 + 4), "audio/mpeg",
       R"([{"t":"id3","v":{"TIT2":"Cut"}}])", ""},
  });
  // A tag body cut short reads as far as it goes.
  const std::string cut = "ID3\x03\x00\x00\x00\x00\x01\x00"s + ID3Frame(3, "TIT2", "\x00Partial"s);
  // The header claims 128 bytes, from the size bytes 00 00 01 00, but only 18 follow it. The .mp3
  // extension picks the reader here, as the MIME type is empty.
  BytesReader src(cut);
  EXPECT_EQ(AudioTags(&src, static_cast<int64_t>(cut.size()), "a.mp3", "").info,
            R"([{"t":"id3","v":{"TIT2":"Partial"}}])");
}

TEST(AudioTags, ID3TextDecoding) {
  struct Text {
    std::string content;
    std::string want;
  };
  // The first byte of each content selects the encoding, and the rest is decoded to UTF-8 and
  // trimmed.
  const Text texts[] = {
      {"\x01\xFF\xFEH\0i\0"s, "Hi"},       // BOM little-endian
      {"\x01H\0i\0"s, "Hi"},               // no BOM: little-endian all the same
      {"\x01\xFE\xFF\0H\0i"s, "Hi"},       // BOM big-endian
      {"\x02\0H\0i\0"s, "Hi"},             // encoding 2: big-endian
      {"\x01\xFE"s, ""},                   // a BOM alone
      {"\x00\xE9t\xE9"s, "\xC3\xA9t\xC3\xA9"},  // Latin-1
      {"\x03 a\0b \0\0"s, "a\0b"s},        // inner zero kept, trailing ones cut
      {"\x00"s, ""},
  };
  for (const auto& t : texts) EXPECT_EQ(internal::id3Text(t.content), t.want);
  // The description must be scanned in two-byte steps. Its bytes are d 0 e 0 0 0, so a bytewise
  // search would meet a pair of zeros one byte early, inside the letter e, and decode the text
  // after it out of step.
  EXPECT_EQ(internal::id3LongText("\x01" "eng" "d\0e\0\0\0" "H\0i\0"s), "Hi");
  // Without a terminator, text and description cannot be told apart, so the result is empty and
  // not the whole content.
  EXPECT_EQ(internal::id3LongText("\x00" "eng" "no terminator"s), "");
  EXPECT_EQ(internal::id3LongText("\x00" "engdesc\0"s), "");
  EXPECT_FALSE(internal::apicImage("\x00image/png"s));              // MIME not ended
  EXPECT_FALSE(internal::apicImage("\x01image/png\0\x03" "d\0"s));  // wide: no pair of zeros
  // The MIME type "-" names no format, yet the picture is returned. The description is empty and
  // wide, so two zeros end it. A missing result falls back to an empty string and fails the
  // comparison.
  EXPECT_EQ(internal::apicImage("\x01-\0\x03\0\0"s + kJPEGBytes).value_or(""), kJPEGBytes);
}

TEST(AudioTags, ID3BodyReadFailureKeepsTheV1Block) {
  const std::string file = ID3v2(3, ID3Frame(3, "TIT2", "\x00New"s)) + ID3v1("Old", "", 0, 255);
  // The v2 header fills offsets 0 to 9 and can still be read; the body starts at 10 and fails.
  FailFrom src(file, 10);
  // The v1 tail lies past offset 10 too: let it through alone.
  class Tail final : public ReaderAt {
   public:
    explicit Tail(const std::string& f) : f_(f), inner_(f, 10) {}
    Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
      // The v2 tag takes 10 + 10 + 4 = 24 bytes, so the v1 tail starts at 24. Only a read at
      // exactly that offset gets through, and it copies 128 bytes whatever n is, so the buffer
      // must hold that many.
      if (off == static_cast<int64_t>(f_.size()) - 128) {
        f_.copy(buf, 128, static_cast<size_t>(off));
        return size_t{128};
      }
      return inner_.ReadAt(buf, n, off);
    }

   private:
    // A reference, so the file string has to outlive this reader; the inner reader keeps its own
    // copy.
    const std::string& f_;
    FailFrom inner_;
  } tail(file);
  AudioTagsResult got = AudioTags(&tail, static_cast<int64_t>(file.size()), "x.mp3", "");
  // The error and the partial document come back together: the v1 block gathered before the
  // failure is not thrown away. The text must carry both the wrapping message and the cause.
  EXPECT_EQ(got.err.text(), "file: чтение заголовка: disk gone");
  EXPECT_EQ(got.info, R"([{"t":"id3v1","v":{"title":"Old","year":"1999"}}])");
  // A failed read of the tail is returned at once.
  got = AudioTags(&src, static_cast<int64_t>(file.size()), "x.mp3", "");
  EXPECT_TRUE(got.err);
  EXPECT_EQ(got.info, "");
}

TEST(AudioTags, VorbisComments) {
  // Names are trimmed and upper-cased, so "TITLE=Second" repeats the first key and is dropped. A
  // field without a name, one without an equals sign and one with a blank value give nothing.
  const std::string comment = VorbisComment({"  title = Song  ", "TITLE=Second", "=novalue", "noequals", "artist=A",
                                             "ALBUM=  "});
  const std::string flacHead = "fLaC"s + FlacBlock(0, std::string(34, '\0'), false);
  // The last-block flag sits on the PNG picture, so the comment placed after it must stay unread.
  // Unlike in MP4 and ID3, a later picture replaces an earlier one.
  const std::string flac = flacHead + FlacBlock(4, comment, false) + FlacBlock(6, FlacPictureBody("image/jpeg", kJPEGBytes), false) +
                           FlacBlock(6, FlacPictureBody("image/png", kPNGBytes), true) +
                           FlacBlock(4, VorbisComment({"TITLE=after last"}), false);
  // The second picture declares image/jpeg but holds GIF bytes. The content decides, and the JPEG
  // found before it is lost as well.
  const std::string flacBadSecond = flacHead + FlacBlock(6, FlacPictureBody("image/jpeg", kJPEGBytes), false) +
                                    FlacBlock(6, FlacPictureBody("image/jpeg", "GIF89a"), true);
  const std::string opus = OggPage("OpusHead" + std::string(11, '\1')) +
                           OggPage("OpusTags" + VorbisComment({"TITLE=Opus", "ARTIST=Singer"}));
  const std::string vorbis = OggPage("\x01vorbis" + std::string(23, '\0')) +
                             OggPage("\x03vorbis" + VorbisComment({"title=Vorbis"}) + "\x01");
  const std::string kept = R"([{"t":"vorbis","v":{"TITLE":"Song","ARTIST":"A"}}])";
  // A field count of 5 with a single field present still yields that field. A vendor length of 100
  // in a 4-byte block yields nothing, and the read must not run on into "pad".
  RunCases({
      {"flac: last picture, comment of the blocks before the last", flac, "audio/flac", kept, kPNGBytes},
      {"flac: a last picture that is no image clears the cover", flacBadSecond, "audio/x-flac", "", ""},
      {"opus tags on the second page", opus, "audio/ogg",
       R"([{"t":"vorbis","v":{"TITLE":"Opus","ARTIST":"Singer"}}])", ""},
      {"vorbis comment packet", vorbis, "audio/vorbis", R"([{"t":"vorbis","v":{"TITLE":"Vorbis"}}])", ""},
      {"flac bytes declared ogg", flac, "audio/ogg", "", ""},
      {"field count past the data", "fLaC"s + FlacBlock(4, LE(0, 4) + LE(5, 4) + LE(3, 4) + "A=b", true), "audio/flac",
       R"([{"t":"vorbis","v":{"A":"b"}}])", ""},
      {"vendor past the data", "fLaC"s + FlacBlock(4, LE(100, 4), true) + "pad", "audio/flac", "", ""},
  });
  // A comment packet is read only as far as its first page holds it.
  const std::string packet = "OpusTags" + VorbisComment({"TITLE=" + std::string(300, 'x'), "ARTIST=late"});
  // The packet is 344 bytes long. The first page carries 255 of them in one full segment, which
  // marks the packet as continuing, and the second page carries the other 89. The title field
  // starts at byte 23 and needs 306 bytes, so it is cut by the page end and gives no pair.
  std::string spanning = "OggS" + std::string(22, '\0') + "\x01\xFF" + packet.substr(0, 255);
  spanning += "OggS" + std::string(22, '\0') + "\x01" + static_cast<char>(packet.size() - 255) + packet.substr(255);
  BytesReader src(spanning);
  EXPECT_EQ(AudioTags(&src, static_cast<int64_t>(spanning.size()), "a.opus", "").info, "");
}

TEST(AudioTags, RiffAndAiff) {
  // The zeros that end the first INAM are cut, and the second INAM is a duplicate that loses.
  const std::string info = Chunk("LIST", "INFO" + Chunk("INAM", "Wave <title>\0\0"s, false) + Chunk("IART", "Who", false) +
                                             Chunk("INAM", "again", false),
                                 false);
  const std::string fmt = Chunk("fmt ", std::string(16, '\0'), false);
  // The v1 tail closes the chunk, so it is found only if the chunk is read as a file of its own,
  // with its own end.
  const std::string id3 = ID3v2(3, ID3Frame(3, "TIT2", "\x00Inner"s) +
                                       ID3Frame(3, "APIC", "\x00image/jpeg\x00\x03\x00"s + kJPEGBytes)) +
                          ID3v1("V1", "", 0, 255);
  // "stale" has an odd length, so the real ID3 chunk after it is reached only when the pad byte is
  // skipped. A chunk with no tag in it must not stop the later one from being used. The key "(c) "
  // loses its trailing space.
  const std::string aiff = Chunk("NAME", "Name", true) + Chunk("(c) ", "2024 Me", true) + Chunk("ID3 ", "stale", true) +
                           Chunk("ID3 ", id3, true) + Chunk("SSND", "xx", true);
  // The oversized data chunk claims 1,048,576 bytes, which puts the list after it out of reach.
  // The raw string with the j delimiter needs it because the key "(c)" contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  RunCases({
      {"wav info", Wave(fmt + info + Chunk("data", "1234", false)), "audio/wav",
       R"([{"t":"riff","v":{"INAM":"Wave \u003ctitle\u003e","IART":"Who"}}])", ""},
      {"data chunk claiming too much hides the list", Wave(fmt + "data" + LE(1 << 20, 4) + "xx" + info), "audio/x-wav",
       "", ""},
      {"not a wave", "RIFF" + LE(4, 4) + "AVI " + info, "audio/wav", "", ""},
      {"aiff with an id3 chunk", Aiff(aiff), "audio/aiff",
       R"j([{"t":"aiff","v":{"NAME":"Name","(c)":"2024 Me"}},{"t":"id3v1","v":{"title":"V1","year":"1999"}},)j"
       R"({"t":"id3","v":{"TIT2":"Inner"}}])",
       kJPEGBytes},
      {"aiff-c gives nothing", Aiff(aiff, "AIFC"), "audio/x-aiff", "", ""},
  });
}

TEST(AudioTags, Matroska) {
  // Nested tags go inside the element, after its own name and value.
  auto simple = [](std::string_view name, std::string_view value, std::string_view nested = {}) {
    return EBML(kSimpleTagID, EBML(0x45A3, name) + EBML(0x4487, value) + std::string(nested));
  };
  auto attached = [](std::string_view mime, std::string_view data) {
    return EBML(kAttachedFileID, EBML(0x466E, "f") + EBML(0x4660, mime) + EBML(0x465C, data));
  };
  const std::string info = EBML(kInfoID, EBML(0x7BA9, " Segment title\0"s));
  // The nested sort_with becomes a pair of its own beside its parent, in upper case, and not an
  // object inside it.
  const std::string tags = EBML(kTagsID, EBML(kTagID, EBML(0x63C0, "") + simple("title", "Tag title") +
                                                         simple("artist", "Band", simple("sort_with", "Band, The"))));
  // The font is passed over and the first image wins, so the PNG is never the cover.
  const std::string attachments =
      EBML(kAttachmentsID, attached("font/ttf", "font") + attached("image/jpeg", kJPEGBytes) + attached("image/png", kPNGBytes));
  // The simple tag sits directly under the tags element, with no tag element between them, and
  // must still be read.
  const std::string tagsFirst = EBML(kTagsID, simple("TITLE", "Tag title"));
  // The segment title and the TITLE tag share one key, and whichever comes first in the file keeps
  // it. The first two rows differ in that order.
  RunCases({
      {"info before tags", EBMLHead() + EBML(kSegmentID, info + tags + attachments), "video/x-matroska",
       R"([{"t":"matroska","v":{"TITLE":"Segment title","ARTIST":"Band","SORT_WITH":"Band, The"}}])", kJPEGBytes},
      {"tags before info", EBMLHead() + EBML(kSegmentID, tagsFirst + info), "video/webm",
       R"([{"t":"matroska","v":{"TITLE":"Tag title"}}])", ""},
      {"cover without tags", EBMLHead() + EBML(kSegmentID, attachments), "audio/webm", "", kJPEGBytes},
      {"not EBML", "RIFF" + info, "video/x-matroska", "", ""},
  });
}

TEST(AudioTags, ChoosesTheReaderByType) {
  const std::string mp3 = ID3v2(3, ID3Frame(3, "TIT2", "\x00T"s));
  BytesReader src(mp3);
  const int64_t n = static_cast<int64_t>(mp3.size());
  // Either the extension or the MIME type is enough to choose the reader, and parameters after the
  // semicolon are ignored. The same bytes under a text type give nothing.
  EXPECT_EQ(AudioTags(&src, n, "song.mp3", "").info, R"([{"t":"id3","v":{"TIT2":"T"}}])");
  EXPECT_EQ(AudioTags(&src, n, "song", "audio/mpeg; charset=x").info, R"([{"t":"id3","v":{"TIT2":"T"}}])");
  EXPECT_EQ(AudioTags(&src, n, "song.txt", "text/plain").info, "");
  // A zero size and a null reader both give an empty document, even though the name calls for a
  // reader.
  EXPECT_EQ(AudioTags(&src, 0, "song.mp3", "").info, "");
  EXPECT_EQ(AudioTags(nullptr, n, "song.mp3", "").info, "");
}

// Millions of keys cost no more than their read: the gathering stops once
// nothing can fit, and refused pairs keep only their keys.
TEST(AudioTags, BoundedGatheringMatchesThePlainClamp) {
  std::vector<std::string> fields;
  fields.push_back("BIG=" + std::string(9000, 'b'));      // over the string limit: dropped, key kept
  fields.push_back("BIG=small");                          // so this one is dropped too
  fields.push_back("MID=" + std::string(8000, 'm'));
  fields.push_back("MID2=" + std::string(8000, 'n'));      // 16,012 bytes so far
  fields.push_back("LATE=" + std::string(400, 'l'));       // refused by the budget
  fields.push_back("LATE=fits");                           // its key already taken
  fields.push_back("\xFF\xFE=" + std::string(300, 'x'));  // repaired key, still fits
  // Far more pairs than the budget can hold; the first few short ones fill what the long values
  // left free.
  for (int i = 0; i < 50000; ++i) fields.push_back("K" + std::to_string(i) + "=v");
  // Built by hand because the VorbisComment helper takes only an initializer list. The result is
  // about 0.6 MB, well inside the three-byte length of a FLAC block.
  std::string comment = LE(0, 4) + LE(fields.size(), 4);
  for (const auto& f : fields) comment += LE(f.size(), 4) + f;
  const std::string flac = "fLaC"s + FlacBlock(4, comment, true);
  BytesReader src(flac);
  const int64_t n = static_cast<int64_t>(flac.size());
  AudioTagsResult bounded = AudioTags(&src, n, "", "audio/flac");
  AudioTagsResult plain = internal::audioTags(&src, n, "", "audio/flac", false);
  // Stops the test here if nothing was read, since two empty documents would compare equal.
  ASSERT_FALSE(bounded.info.empty());
  EXPECT_EQ(bounded.info, plain.info);
  EXPECT_EQ(bounded.info.find("BIG"), std::string::npos);
  EXPECT_EQ(bounded.info.find("fits"), std::string::npos);
  // A pair refused for its size does not end the gathering: shorter ones that come later still get
  // in.
  EXPECT_NE(bounded.info.find("\"K0\":\"v\""), std::string::npos);

  // The pairs held stay within the budget, however many keys come.
  auto pairs = internal::parseVorbisComment(comment);
  ASSERT_TRUE(pairs);
  EXPECT_LE(pairs->cost(), kInfoBudget);
  // The budget is 16,384 bytes, and a pair costs at least one byte of key and one of value, so
  // fewer than 8,192 are held although over 50,000 fields were offered.
  EXPECT_LT(pairs->kept().size(), 8192u);
}

TEST(AudioTags, RefusedKeysAreBounded) {
  internal::tagPairs pairs;
  // A pair costs its key plus its value, here 1 + 8150 = 8151 bytes, and two of them make 16,302.
  pairs.set("A", std::string(8150, 'a'));
  pairs.set("B", std::string(8150, 'b'));  // 16,302: 82 bytes left
  // With the shortest key, "k0", the cost is 2 + 81 = 83, one byte more than is left, so each of
  // these pairs is refused.
  const std::string big(81, 'v');
  // The loop runs to the limit inclusive, which gives one refused key too many. The keys must
  // differ, or they would not count separately.
  for (size_t i = 0; i <= internal::kTagRefusedKeyLimit; ++i) pairs.set("k" + std::to_string(i), big);
  // Past the limit of refused keys the block takes nothing more.
  pairs.set("b", "1");
  // The last pair costs only 2 bytes and would fit, so a size of 3 would mean that the limit on
  // refused keys had not taken effect.
  EXPECT_EQ(pairs.kept().size(), 2u);
}

}  // namespace
}  // namespace vox::file
