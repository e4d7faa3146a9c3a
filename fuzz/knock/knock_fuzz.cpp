// Knock frames as they arrive in a mailbox. An input is a flag byte, the
// frame's JSON text and, optionally, an inner envelope plaintext that the
// fuzzer seals to the fixed recipient key (so the checks after opening are
// reached); every part also goes through the content parsers.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fuzz_support.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "identity/identity.h"
#include "knock/contents.h"
#include "knock/knock.h"

using namespace vox;
using namespace vox::knock;
using vox::fuzz::Die;

namespace {

// In microseconds. Code that needs milliseconds divides by 1000, as the buddy check does.
constexpr int64_t kNow = 1700000000000000;
// Recipient: pair C; sender cold key: pair A; sender hot key: pair B.
const std::string& Chat() {
  // Computed on the first call and kept, so the seeds and every run share one chat id, and the
  // returned reference stays valid.
  static const std::string chat = MailboxChatID(fuzz::kPairA.pub);
  return chat;
}

// The cold key signs a payload made from the DID and the hot public key. These fields therefore
// belong together: changing a key or the DID without signing again would leave a proof that does
// not match.
Sender FixedSender() {
  Sender s;
  s.DID = identity::DeriveDIDFromCold(fuzz::kPairA.pub);
  s.HotPublicKey = fuzz::kPairB.pub;
  s.HotPrivateKey = fuzz::kPairB.priv;
  s.ColdPublicKey = fuzz::kPairA.pub;
  auto proof = crypto::SignP256(fuzz::kPairA.priv,
                                identity::DidOwnershipPayload(s.DID, s.HotPublicKey));
  if (!proof.ok()) Die("proof", proof.error().text());
  s.Proof = *proof;
  return s;
}

// Each parser sees every text, whatever kind it names, so refusing foreign content is exercised
// too. Cards and assignments are read from a JSON value, so text that is not JSON stops halfway.
void Contents(std::string_view text) {
  ParseDirectRequest(text).error().Ignore();
  ParseDirectRefused(text).second.Ignore();
  ParseChatKeyAsk(text).error().Ignore();
  ParseChatKeyGive(text).error().Ignore();
  ContentKind(text);
  UnsignedCanonical(text).error().Ignore();
  auto v = json::Parse(text);
  if (!v.ok()) return;
  if (auto card = ParticipantCard::FromJSON(*v); card.ok()) {
    VerifyCard(*card).Ignore();
    // A card that was accepted must survive being written and read again without change.
    auto back = ParticipantCard::FromJSON(card->ToJSON());
    if (!back.ok() || !(*back == *card)) Die("card round trip", text);
  }
  if (auto a = BuddyAssignment::FromJSON(*v); a.ok()) {
    a->SignedText().error().Ignore();
    ParticipantCard service;
    service.HotPublicKey = fuzz::kPairB.pub;
    VerifyBuddyAssignment(*a, "did:owner", service, "did:presenter",
                          std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow / 1000)))
        .Ignore();
  }
}

void WriteSeeds() {
  const Sender sender = FixedSender();
  const char* contents[] = {
      R"({"kind":"direct.request","v":1,"invite":{"chatId":"c1","chatName":"Чат","metaKey":"mk","contentKey":"ck","inviteToken":"tok","encryptionMode":"enhanced"},"name":"Маша","note":"привет","replyTo":"mb"})",
      R"({"kind":"direct.refused","v":1,"reason":"blocked"})",
      R"({"kind":"chatkey.ask","v":1,"chatId":"c","have":["f1"],"blind":["e1"],"mb":"mb"})",
      R"({"kind":"chatkey.give","v":1,"chatId":"c","meta":"m","content":"k"})",
      R"({"kind":"buddy.request","v":2,"card":{"did":"did","coldPublicKey":"cold","hotPublicKey":"hot","proof":"proof","mailboxPublicKey":"mb"}})",
      R"({"ownerDid":"o","buddyDid":"b","ts":42,"sig":"x"})",
  };
  int n = 0;
  for (const char* c : contents) {
    ++n;
    auto content = json::Parse(c);
    if (!content.ok()) Die("seed content", c);
    // The leading zero is the flag byte, with every option off. It is built by count because a
    // "\0" literal would be taken as an empty string.
    fuzz::WriteSeed("content_" + std::to_string(n), std::string(1, '\0') + c);
    auto inner = SignEnvelope(*content, kNow, Chat(), fuzz::kPairC.pub, sender);
    if (!inner.ok()) continue;  // not a knock content
    auto frame = BuildSealed(*content, Chat(), fuzz::kPairC.pub, "knock-1", kNow, sender,
                             [](std::string_view) -> Result<std::optional<Pow>> {
                               return std::optional<Pow>(Pow{7, "nonce"});
                             });
    if (!frame.ok()) Die("seed frame", frame.error().text());
    fuzz::WriteSeed("frame_" + std::to_string(n), std::string(1, '\0') + *frame->Marshal());
    // The target replaces E whenever a second part is present, so a placeholder is enough here.
    // The signed envelope travels as plain text in that second part, where the fuzzer can mutate
    // it before it is sealed.
    Transport bare = *frame;
    bare.E = "x";
    fuzz::WriteSeed("plain_" + std::to_string(n),
                    fuzz::Join({std::string(1, '\0') + *bare.Marshal(), *inner->Marshal()}));
  }
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto parts = fuzz::Split(rest, 2);
  for (std::string_view part : parts) Contents(part);

  OpenWithPrivateKey(parts[0], fuzz::kPairC.priv).error().Ignore();
  auto frame = Transport::Parse(parts[0]);
  if (!frame.ok()) return 0;
  auto text = frame->Marshal();
  if (!text.ok()) Die("frame does not marshal", parts[0]);
  auto back = Transport::Parse(*text);
  // Only parsing is required of the second text; the two frames are not compared.
  if (!back.ok()) Die("marshalled frame does not parse", *text);

  // A copy is used so that E can be replaced while the parsed frame stays as it was. Without a
  // second part, the frame's own E is tried.
  Transport t = *frame;
  if (parts.size() > 1) {
    auto sealed = SealToPublicKey(parts[1], fuzz::kPairC.pub);
    if (!sealed.ok()) Die("seal", sealed.error().text());
    t.E = *sealed;
  }
  // The three low bits vary the call: 1 sets the skew to 1, 2 passes an empty chat id and 4 an
  // empty recipient key. A flag byte of 5, for instance, gives skew 1 and no recipient key but
  // keeps the chat id.
  const int64_t skew = (flags & 1) ? 1 : 0;
  auto opened = OpenSealed(&t, fuzz::kPairC.priv, (flags & 2) ? "" : Chat(),
                           (flags & 4) ? "" : fuzz::kPairC.pub, kNow, skew);
  if (opened.ok()) {
    auto m = opened->Marshal();
    if (!m.ok()) Die("opened envelope does not marshal", parts[0]);
    // The message from an opened envelope goes through the same parsers as the raw parts.
    Contents(opened->M);
  }
  Mailbox box;
  box.ChatID = Chat();
  box.HotPublicKey = fuzz::kPairC.pub;
  box.HotPrivateKey = fuzz::kPairC.priv;
  // The mailbox clock stands at the same moment that was given to OpenSealed, so time cannot make
  // the two results differ.
  box.Now = [] { return std::chrono::system_clock::time_point(std::chrono::microseconds(kNow)); };
  auto first = box.Open(&t);
  // The same frame goes to the same mailbox twice, so it has to remember the first opening and
  // refuse the second. If the first is refused, nothing is demanded of the second.
  auto second = box.Open(&t);
  if (first.ok() && second.ok()) Die("replay accepted", parts[0]);
  // The mailbox is always set up with the full chat id and recipient key, so its result is
  // comparable only when all three low bits are clear. Flag byte 8 is still compared, since 8 & 7
  // is 0; flag byte 2 is not.
  if (first.ok() != opened.ok() && !(flags & 7)) Die("mailbox and OpenSealed disagree", parts[0]);
  return 0;
}
