/*
 * Feeds tables of inputs to the MIME and charset functions: types by declaration, name and leading
 * bytes, then parameters, charset detection and decoding. The tests share no state, and each loop
 * names its row with SCOPED_TRACE, because all rows of a table fail on the same lines. Samples in
 * which bytes after a zero count are written with the s suffix, since a plain literal turned into
 * a std::string ends at its first zero.
 */
#include "file/mime.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace vox::file {
namespace VOX_FILE_LOCAL {

TEST(MIME, ByDeclaredTypeAndName) {
  struct Case {
    const char* declared;
    const char* name;
    const char* media;
    const char* audio;
  };
  // In the second row baseMIME folds the case and cuts the codecs parameter, and "clip" has no
  // dot, so the declared video type stands. The audio column can hold other types too, because
  // AudioMIMEOf falls back to the declared one.
  const Case cases[] = {
      {"", "Song.MP3", "audio/mpeg", "audio/mpeg"},
      {"Video/MP4; codecs=\"avc1\"", "clip", "video/mp4", "video/mp4"},
      {"application/octet-stream", "film.mkv", "video/x-matroska", "application/octet-stream"},
      {"application/octet-stream", "film", "application/octet-stream", "application/octet-stream"},
      // A declared audio type wins, then an audio extension over a
      // declared video type.
      {"audio/ogg", "x.mp4", "audio/ogg", "audio/ogg"},
      {"video/mp4", "x.mp3", "audio/mpeg", "audio/mpeg"},
      {"", ".mp3", "audio/mpeg", "audio/mpeg"},
      {"", "x.mp3 ", "audio/mpeg", "audio/mpeg"},  // the extension is trimmed
      {"", "x.", "", ""},
      {"", "x.3gp", "video/3gpp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.declared) + " | " + c.name);
    EXPECT_EQ(MediaMIMEOf(c.declared, c.name), c.media);
    EXPECT_EQ(AudioMIMEOf(c.declared, c.name), c.audio);
  }
}

TEST(MIME, OfName) {
  struct Case {
    const char* name;
    const char* want;
  };
  // In "a.pdf." the last dot is at 5 and the size is 6, so nothing follows it and the earlier
  // ".pdf" is not considered. ".mp3" succeeds where ".pdf" fails because the audio lookup accepts
  // a leading dot.
  const Case cases[] = {
      {".pdf", ""},  // the only dot first: no extension for this table
      {"a.pdf", "application/pdf"},
      {"A.PDF", "application/pdf"},
      {"a.pdf.", ""},
      {"a.pdf ", ""},  // not trimmed here
      {".mp3", "audio/mpeg"},
      {"report.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"noext", ""},
      {"x.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MIMEOfName(c.name), c.want);
  }
}

TEST(MIME, OfBytes) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string head;
    const char* want;
  };
  // With the 4 size bytes and the 8 of "ftypM4A " these 20 zeros make 32 bytes, the 0x20 that the
  // box states as its size. The rows without it end after 12 bytes, right behind the brand, and
  // must still be recognised.
  const std::string pad(20, '\0');
  // Literals are split after some escapes because a hex escape takes every hex digit that follows:
  // "\x20f" would be one escape, not a blank and an f. The s suffix on the last piece covers the
  // whole joined literal. In the last row the tag starts at offset 512, the first byte past the
  // limit.
  const Case cases[] = {
      {"m4a brand with a blank", "\0\0\0\x20" "ftypM4A "s + pad, "audio/mp4"},
      {"3gp brand", "\0\0\0\x20" "ftyp3gp5"s + pad, "video/3gpp"},
      {"qt", "\0\0\0\x20" "ftypqt  "s, "video/quicktime"},
      {"heic", "\0\0\0\x20" "ftypmif1"s, "image/heic"},
      {"unknown brand", "\0\0\0\x20" "ftypzzzz"s, "video/mp4"},
      {"lower-case m4a is another brand", "\0\0\0\x20" "ftypm4a "s, "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3\x01\x00\x00\x00\x00\x00\x00\x1F\x42\x82\x84webm"s, "video/webm"},
      {"matroska", "\x1A\x45\xDF\xA3\x01\x00\x00\x00\x00\x00\x00\x1F\x42\x82\x88matroska"s,
       "video/x-matroska"},
      {"flac", "fLaC\0\0\0\x22"s, "audio/flac"},
      {"ogg", "OggS\0\x02"s, "audio/ogg"},
      {"plain text", "hello, world\n", ""},
      {"empty", "", ""},
      {"binary", "\x01\x02\x03\x04\x05"s, ""},
      {"html after blanks", "  \n<!doctype html><html>", "text/html"},
      {"html tag needs an end", "<htmlx>", ""},
      {"html paragraph", "<p>hi</p>", "text/html"},
      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16 text with a mark", "\xFF\xFE" "a\0b\0"s, ""},
      {"gif", "GIF89a\x01\x00", "image/gif"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"bmp", "BM\x10\x00", "image/bmp"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"ico", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"wave", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\x10\0\0\0AVI LIST"s, "video/avi"},
      {"aiff", "FORM\0\0\0\x10" "AIFFCOMM"s, "audio/aiff"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"mp3 with id3", "ID3\x04\0\0\0\0\0\0"s, "audio/mpeg"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"rar", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      // Only the first 512 bytes are looked at.
      {"late signature", std::string(512, ' ') + "<html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MIMEOfBytes(c.head), c.want);
  }
}

TEST(MIME, NormalizeAndCharsets) {
  // The keyword matches in any case, the opening quote is skipped and the closing one ends the
  // name.
  auto n = NormalizeMIME("Text/Plain; Charset=\"UTF-8\"");
  EXPECT_EQ(n.base, "text/plain");
  EXPECT_EQ(n.charset, "utf-8");
  n = NormalizeMIME("   ");
  EXPECT_EQ(n.base, "");
  EXPECT_EQ(n.charset, "");
  // Blanks around the equals sign are skipped, while the blank after 1251 ends the name, so the
  // next parameter stays out of it.
  n = NormalizeMIME("text/html;charset = windows-1251 ;x=y");
  EXPECT_EQ(n.charset, "windows-1251");
  // The keyword matches here but the name is empty, which counts as not found; the next line has
  // no semicolon, so no match can begin.
  EXPECT_FALSE(CharsetFromMIME("text/plain; charset=").found);
  EXPECT_FALSE(CharsetFromMIME("text/plain charset=utf-8").found);

  struct Case {
    const char* mime;
    bool want;
  };
  // Covers each route to true: "image/svg+xml" and "application/ld+json" by suffix, "TEXT/CSV" by
  // prefix once folded, and "application/x-yaml" and "application/json" by the list.
  const Case cases[] = {
      {"image/svg+xml", true}, {"application/ld+json", true}, {"TEXT/CSV; x=1", true},
      {"application/x-yaml", true}, {"application/json", true}, {"", false},
      {"image/png", false}, {"application/octet-stream", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(MIMEImpliesCharset(c.mime), c.want);
  }
  EXPECT_EQ(SniffImageMIME("\xFF\xD8"), "image/jpeg");
  // P is 0x50, the second byte compared, so two bytes settle PNG; the lone 0xFF below is too short
  // for either test.
  EXPECT_EQ(SniffImageMIME("\x89P"), "image/png");
  EXPECT_EQ(SniffImageMIME("\xFF"), "");
}

TEST(Charset, Detect) {
  struct Case {
    const char* name;
    std::string sample;
    const char* charset;
    bool sure;
    bool ok;
  };
  // A mark decides whatever follows it, so 0xFF after the UTF-8 mark still gives a sure answer.
  // The last two rows hold the same three high bytes, none of them valid UTF-8 there; the space
  // after the second one turns the guess from windows-1251 to iso-8859-1.
  const Case cases[] = {
      {"empty", "", "", false, false},
      {"utf-16le mark", "\xFF\xFE" "a", "utf-16le", true, true},
      {"utf-16be mark", "\xFE\xFF", "utf-16be", true, true},
      {"utf-8 mark before junk", "\xEF\xBB\xBF\xFF", "utf-8", true, true},
      {"ascii", "plain", "utf-8", true, true},
      {"valid utf-8", "привет", "utf-8", true, true},
      {"a space breaks the run", "\xC0\xC1\x20\xC2", "iso-8859-1", false, true},
      {"three high bytes", "\xC0\xC1\xC2", "windows-1251", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = DetectCharset(c.sample);
    EXPECT_EQ(d.name, c.charset);
    EXPECT_EQ(d.sure, c.sure);
    EXPECT_EQ(d.ok, c.ok);
  }
}

TEST(Charset, Decode) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string data;
    const char* charset;
    std::string want;
  };
  // The surrogate pair row stores the units D83D and DE00 low byte first: 0x10000 + (0x3D << 10) +
  // 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8. In the lone surrogate row the unit after D83D
  // is an ordinary letter, which must survive behind the U+FFFD. The " CP1251 " row shows that
  // charset names are trimmed and matched in any case.
  const Case cases[] = {
      {"latin1", "\xA9 x", "latin1", "© x"},
      {"cp1251", "\xEF\xF0\xE8\xE2\xE5\xF2", " CP1251 ", "привет"},
      // The one byte Windows-1251 leaves undefined becomes U+FFFD.
      {"cp1251 undefined byte", "a\x98z", "windows-1251", "a\xEF\xBF\xBDz"},
      {"utf-8 drops its mark", "\xEF\xBB\xBFok", "UTF8", "ok"},
      {"utf-8 passes bytes unchecked", "a\xFF", "utf-8", "a\xFF"},
      {"utf-16be with mark", "\xFE\xFF\x04\x3F"s, "utf-16be", "п"},
      {"utf-16le surrogate pair", "\x3D\xD8\x00\xDE"s, "utf-16le", "\xF0\x9F\x98\x80"},
      {"utf-16le lone surrogate", "\x3D\xD8" "a\0"s, "utf-16le", "\xEF\xBF\xBD" "a"},
      // An unknown name falls back to detection.
      {"unsupported name", "\xEF\xF0\xE8", "koi8-r", "при"},
      {"empty name detects", "\xA9", "", "©"},
      {"empty data", "", "utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeText(c.data, c.charset), c.want);
  }
  // decodeNamed reports an unsupported name instead of guessing; the fall back to detection
  // belongs to DecodeText, which gives text for the same name above.
  EXPECT_FALSE(decodeNamed("x", "koi8-r").ok);
  // An odd last byte is ignored.
  EXPECT_EQ(decodeUTF16("\0a\0"s, true), "a");
  // A single byte forms no pair, so nothing is decoded; the three bytes above give one unit,
  // 0x0061, and a leftover.
  EXPECT_EQ(decodeUTF16("a", true), "");
  // The byte 0xA9 becomes the code point U+00A9, which takes two bytes in UTF-8, so the output is
  // longer than the input.
  EXPECT_EQ(decodeLatin1("\xA9"), "©");
}

}  // namespace
}  // namespace vox::file
