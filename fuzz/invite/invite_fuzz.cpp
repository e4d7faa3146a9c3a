// Invite links, password blobs, personal blobs and tokens as pasted or
// received. An input is the link text and, optionally, a password-blob
// plaintext (sealed by the fuzzer and carried by a locked link) and a
// personal-blob plaintext (sealed to the fixed key), so that the readers
// after decryption are reached. Password derivation runs one iteration.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fuzz_support.h"
#include "base/encoding.h"
#include "base/json.h"
#include "invite/link.h"
#include "invite/password.h"
#include "invite/personal.h"
#include "invite/token.h"
#include "invite/url.h"

using namespace vox;
using namespace vox::invite;
using vox::fuzz::Die;

namespace {

// Sealing and opening must be given the same count, so every call in this file that takes an
// iteration count gets this one.
constexpr uint32_t kIter = 1;
// A fixed time in milliseconds, so that the outcome of the token check does not depend on when an
// input is run.
constexpr int64_t kNowMs = 1700000000000;

// The blob is escaped so that characters such as & or + in it cannot end or alter the enc value.
std::string Locked(std::string_view blob) {
  return "https://h.example/invite/locked?enc=" + invite::internal::QueryEscape(blob);
}

// Every byte but letters and digits as %XX.
std::string EscapeAll(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned so that the shift yields an index from 0 to 15 even above 0x7F.
  // For example '/' is 0x2F: 2 and 15 give %2F.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Runs one text through the link parser and then, whatever that said, through the readers of
// tokens, blobs and single query values. Only the parsed chat id is checked; elsewhere errors are
// ignored, since most inputs are not valid for most readers.
void Link(std::string_view link) {
  if (auto p = Parse(link); p.ok()) {
    ToJSON(*p);
    if (invite::internal::CheckChatID(p->ChatID)) Die("parsed chat id with control characters", link);
    // A chat id written into a link, escaped once, reads back as it was:
    // a path is decoded once, never twice.
    const std::string again = "https://h.example/invite/" + EscapeAll(p->ChatID) + "?key=K";
    // An id of %41 is written as %2541: decoded once it is %41 again, decoded twice it would be A.
    // A link that is refused on the second reading is accepted; only a different id is a failure.
    if (auto q = Parse(again); q.ok() && q->ChatID != p->ChatID) {
      Die("chat id changed by a second reading", again);
    }
  }
  Describe(link, "", "").error().Ignore();
  Describe(link, "pw", "did:vox:avatar-reader", kIter).error().Ignore();
  ParseWithPassword(link, "pw", kIter).error().Ignore();
  ParseClassHint(link);
  ParseBootstrap(link);
  decodeKey(link);
  ParseTokenUnverified(link).error().Ignore();
  // The chat id and key match those of the token seed, which is created for c1 and signed with
  // pair A.
  VerifyToken(link, "c1", fuzz::kPairA.pub, kNowMs).error().Ignore();
  OpenPersonal(link, fuzz::kPairA.priv).error().Ignore();
  OpenPersonalContentKey(link, fuzz::kPairA.priv).error().Ignore();
  PersonalBlobFormat(link).error().Ignore();
  OpenWithPassword(link, "pw", kIter).error().Ignore();
  invite::internal::LinkQuery q(link);
  q.Text("key");
  q.Readable("name");
  invite::internal::FirstFormValue(link, "enc");
  invite::internal::SplitURL(link).error().Ignore();
  invite::internal::ChatIDFromPath(link).error().Ignore();
}

void WriteSeeds() {
  const std::string links[] = {
      "vox://invite/" + Base64RawURLEncode(R"({"chatId":"c1","metaKey":{"k":"m"},"key":"old","contentKey":"new"})"),
      "vox://invite/" + Base64RawURLEncode(R"({"chatId":"c1","key":"K","g":"gen","j":"join","class":"group.basic.open","name":"N","inviteToken":"T","server":"wss://r"})"),
      Base64StdEncode(R"({"chatId":"c?>","key":"K~"})"),
      "https://h.example/invite/did%3Avox%3Aabc?metaKey=none",
      "https://h.example/x/join/c9?key=K#frag",
      "https://h.example/invite/c1?key=a+b&key=c&name=%D0%A7&class=channel.enhanced.closed&exp=2999-01-01T00:00:00Z",
      R"(https://h.example/invite/c1?metaKey={"k":"m"}&pkey=AQ&for=did:vox:avatar-reader)",
      "https://h.example/invite/c1?key=" + Base64RawURLEncode(R"({"kty":"oct","version":3})"),
  };
  // The number runs on through both lists: eight links give link_1 to link_8, and the blobs follow
  // as sealed_9 to sealed_13.
  int n = 0;
  for (const std::string& l : links) fuzz::WriteSeed("link_" + std::to_string(++n), l);
  const char* sealed[] = {
      R"({"chatId":"c1","chatKey":"K","metaKey":"none"})",
      R"({"chatId":"c1","chatKey":{"kty":"oct","k":"AA"},"metaKey":{"version":2}})",
      R"({"chatId":"c1","chatKey":"K","personalFor":"did:vox:avatar-reader"})",
      R"({"chatId":"c1","chatName":"N","createdBy":"did:I","chatType":"group","encryptionMode":"basic","expiresAt":"2999-01-01T00:00:00Z"})",
      R"({"chatId":"did:chat:1","chatName":"Чат <1>","metaKey":"META","chatKey":{"kty":"oct","k":"AAAA"},"createdBy":"did:vox:avatar-X","createdAt":"2024-01-02T03:04:05Z","inviteToken":"TOK","inviterHot":"HOT","poolSlug":"pool","poolKey":"pk","poolHints":{"serverUrl":"wss://r.example"},"classHint":{"form":"channel","encryption":"enhanced","invite":"closed"},"password":true})",
  };
  // The empty first part stands in the link's place, so the plaintext lands in the second part,
  // which the target seals. The personal seed below uses two empty parts to reach the third.
  for (const char* s : sealed) fuzz::WriteSeed("sealed_" + std::to_string(++n), fuzz::Join({"", s}));
  auto token = CreateToken("c1", "did:vox:avatar-X", fuzz::kPairA.priv);
  if (!token.ok()) Die("seed token", token.error().text());
  fuzz::WriteSeed("token", *token);
  fuzz::WriteSeed("personal", fuzz::Join({"", "", R"({"kty":"oct","k":"AAAA"})"}));
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parts = fuzz::Split(in, 3);
  Link(parts[0]);
  // Any non-empty plaintext must seal and open to the same bytes, whether or not it is a valid
  // invite. The fuzzer can thus vary the plaintext freely, without having to produce a blob that
  // decrypts.
  if (parts.size() > 1 && !parts[1].empty()) {
    auto blob = SealWithPassword(parts[1], "pw", kIter);
    if (!blob.ok()) Die("seal with password", blob.error().text());
    auto back = OpenWithPassword(*blob, "pw", kIter);
    if (!back.ok() || *back != parts[1]) Die("password blob round trip", parts[1]);
    describeSealed(*blob, "pw", kIter).error().Ignore();
    const std::string link = Locked(*blob);
    // The same locked link is described with the password alone, with the password and a reader,
    // and with neither, so that each combination meets the same content.
    Describe(link, "pw", "", kIter).error().Ignore();
    Describe(link, "pw", "did:vox:avatar-reader", kIter).error().Ignore();
    Describe(link, "", "", kIter).error().Ignore();
    if (auto p = ParseWithPassword(link, "pw", kIter); p.ok()) {
      ToJSON(*p);
      // This chat id can come from the sealed plaintext rather than from a URL path, so the rule
      // against control characters is checked here again.
      if (invite::internal::CheckChatID(p->ChatID)) Die("sealed chat id with control characters", parts[1]);
    }
  }
  if (parts.size() > 2) {
    // Unlike the password part, an empty third part is sealed too, so the round trip also has to
    // hold for an empty plaintext. Pair A is both the recipient here and the key that opens.
    auto blob = SealPersonal(parts[2], fuzz::kPairA.pub);
    if (!blob.ok()) Die("seal personal", blob.error().text());
    auto back = OpenPersonal(*blob, fuzz::kPairA.priv);
    if (!back.ok() || *back != parts[2]) Die("personal blob round trip", parts[2]);
    OpenPersonalContentKey(*blob, fuzz::kPairA.priv).error().Ignore();
    // Carries the blob inside a link as well, so that Describe meets a personal blob that is well
    // formed.
    Describe("https://h.example/invite/c1?pkey=" + invite::internal::QueryEscape(*blob), "", "").error().Ignore();
  }
  return 0;
}
