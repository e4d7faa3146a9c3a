// MIME and charsets: every type answered is lower case without
// parameters, and every decoder but the pass-through "utf-8" one gives
// valid UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "common/fuzz_support.h"
#include "file/mime.h"

using vox::fuzz::Die;
namespace file = vox::file;

namespace {

void MustBeType(const std::string& m, std::string_view in) {
  for (char c : m) {
    if ((c >= 'A' && c <= 'Z') || c == ';') Die("type not normalised", in);
  }
}

void WriteSeeds() {
  using namespace std::string_literals;
  vox::fuzz::WriteSeed("ftyp", "\0\0\0\x20" "ftypM4A \0\0\0\0"s);
  vox::fuzz::WriteSeed("html", "  <!DOCTYPE html><p>");
  vox::fuzz::WriteSeed("cp1251", "\xEF\xF0\xE8\xE2\xE5\xF2\x98");
  vox::fuzz::WriteSeed("utf16", "\xFF\xFE\x3D\xD8\x00\xDE\x3D\xD8"s);
  vox::fuzz::WriteSeed("mime", "Text/Plain; Charset=\"UTF-8\"");
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  MustBeType(file::MIMEOfBytes(in), in);
  MustBeType(file::MIMEOfName(in), in);
  MustBeType(file::MediaMIMEOf(in, in), in);
  const auto n = file::NormalizeMIME(in);
  MustBeType(n.base, in);
  MustBeType(n.charset, in);
  (void)file::MIMEImpliesCharset(in);

  const auto cs = file::DetectCharset(in);
  if (cs.ok != !in.empty()) Die("detection", in);
  for (const char* name : {"utf-16le", "utf-16be", "latin1", "windows-1251"}) {
    if (!vox::ValidUTF8(file::decodeNamed(in, name).text)) Die(name, in);
  }
  // Detection picks "utf-8" only for valid text or a text with its mark,
  // after which the bytes pass as they are.
  const std::string text = file::DecodeText(in, "");
  if (!vox::ValidUTF8(text) && in.substr(0, 3) != "\xEF\xBB\xBF") Die("detected text", in);
  return 0;
}
