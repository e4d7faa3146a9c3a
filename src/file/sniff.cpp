// The type of a file by its first bytes: the media containers first, then
// the signatures of the web's content sniffing rules.
#include <algorithm>
#include <string>
#include <string_view>

#include "file/mime.h"

namespace vox::file {
namespace {

constexpr size_t kSniffLen = 512;

bool IsSniffSpace(char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

// A pattern under a mask: byte i of the data, masked, equals byte i of the
// pattern. An empty mask means all bits.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view mime;
};

bool Matches(std::string_view data, const Signature& s) {
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    if (!s.mask.empty()) b &= static_cast<unsigned char>(s.mask[i]);
    if (b != static_cast<unsigned char>(s.pattern[i])) return false;
  }
  return true;
}

// A tag of HTML after leading white space, letters in any case, ended by a
// blank or ">".
bool HTMLTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    if (tag[i] >= 'A' && tag[i] <= 'Z' && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != tag[i]) return false;
  }
  const char end = data[tag.size()];
  return end == ' ' || end == '>';
}

constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR",    "<P",   "<!--",
};

// Texts with a byte-order mark sniff as plain text, which is no answer
// here, so they are not listed.
constexpr Signature kSignatures[] = {
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {std::string_view("\x00\x00\x01\x00", 4), "", "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14),
     std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14), "image/webp"},
    {"\x89PNG\r\n\x1A\n", "", "image/png"},
    {"\xFF\xD8\xFF", "", "image/jpeg"},
    {std::string_view("FORM\x00\x00\x00\x00" "AIFF", 12),
     std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {std::string_view("MThd\x00\x00\x00\x06", 8), "", "audio/midi"},
    {std::string_view("RIFF\x00\x00\x00\x00" "AVI ", 12),
     std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "video/avi"},
    {std::string_view("RIFF\x00\x00\x00\x00WAVE", 12),
     std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "audio/wave"},
    {"\x1F\x8B\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {std::string_view("Rar!\x1A\x07\x00", 7), "", "application/x-rar-compressed"},
    {std::string_view("Rar!\x1A\x07\x01\x00", 8), "", "application/x-rar-compressed"},
};

// The web's sniffing over at most 512 bytes; empty where it would answer
// plain text or unknown binary data.
std::string_view SniffWeb(std::string_view data) {
  data = data.substr(0, kSniffLen);
  size_t ws = 0;
  while (ws < data.size() && IsSniffSpace(data[ws])) ++ws;
  const std::string_view trimmed = data.substr(ws);
  for (std::string_view tag : kHTMLTags) {
    if (HTMLTag(trimmed, tag)) return "text/html";
  }
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml";
  for (const Signature& s : kSignatures) {
    if (Matches(data, s)) return s.mime;
  }
  return {};
}

}  // namespace

std::string MIMEOfBytes(std::string_view head) {
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return isoBrandMIME(head.substr(8, 4));
  if (head.size() >= 4 && head.substr(0, 4) == "\x1A\x45\xDF\xA3") {
    return head.substr(0, 64).find("webm") != std::string_view::npos ? "video/webm"
                                                                      : "video/x-matroska";
  }
  if (head.size() >= 4 && head.substr(0, 4) == "fLaC") return "audio/flac";
  if (head.size() >= 4 && head.substr(0, 4) == "OggS") return "audio/ogg";
  if (head.empty()) return {};
  return std::string(SniffWeb(head));
}

}  // namespace vox::file
