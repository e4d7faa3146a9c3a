#include "engine/profile/own_seat.h"

#include "base/encoding.h"
#include "base/log.h"
#include "crypto/primitives.h"
#include "engine/account/account_state.h"
#include "engine/account/profile_image.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/create.h"
#include "engine/core/node.h"
#include "engine/participation/returning.h"
#include "engine/profile/own_profile.h"
#include "sync/participation.h"

namespace vox::engine {

std::string restatedKey(const std::string& chat) { return "membership:restated:" + chat; }

std::string ownSeatDifference(Node& n, const std::string& chat) {
  if (n.Participation(chat) != sync::kMember) return "";
  if (!n.keys().MetaKey(chat) && n.ChatMode(chat) != "none") return "";
  auto seat = n.store()->GetIntroduction(chat, n.DID());
  if (!seat.ok() || !seat->has_value() || !(*seat)->IsActive) return "";
  const storage::Introduction& s = **seat;
  const identity::Identity self = n.IdentitySnapshot();
  // Only what the node's own "J" carries can be set right by it: a field
  // the profile leaves empty is not compared.
  bool differs = false;
  auto field = [&](const std::string& stated, const std::string& own) {
    if (!own.empty() && stated != own) differs = true;
  };
  field(s.Name, self.Name);
  field(s.Lang, self.Lang);
  // A seat without a mailbox is the knock lobby's to fill; one naming
  // another mailbox sends strangers' knocks astray.
  if (!s.Mailbox.empty()) field(s.Mailbox, n.ports().safety->MailboxPublicKey());
  if (auto file = n.account().image().announcedAvatarFile(chat)) {
    if (!s.Image.empty() || s.ImageFile != *file) differs = true;
  }
  // A seat last stated under a key the person gave up may carry a picture
  // and a mute its holder set: the account states its own, and none when
  // it has no picture.
  if (ownSeatStatedByGivenUpKey(n, chat)) {
    if (self.Image.empty() && (!s.Image.empty() || !s.ImageFile.empty())) differs = true;
    if (s.MutedUntil != ownMute(n, chat)) differs = true;
  }
  if (!differs) return "";
  const std::string stated = s.Name + '\n' + s.Lang + '\n' + s.Mailbox + '\n' + s.ImageFile +
                             '\n' + HexEncode(crypto::SHA256(s.Image)) + '\n' +
                             std::to_string(s.MutedUntil);
  return HexEncode(crypto::SHA256(stated));
}

bool OwnSeatRestatementDue(Node& n, const std::string& chat) {
  if (!ownSeatStatedByGivenUpKey(n, chat)) return false;
  // Mid-rotation (still signing with the key just given up) or behind
  // another device's: an own "J" now would be refused everywhere. The
  // rotation states the seat itself, the follow pass once it switched.
  if (hotPubGivenUpAt(*n.store(), n.DID(), n.hotKey().second) || n.hotKeyPending(chat)) {
    return false;
  }
  const std::string diff = ownSeatDifference(n, chat);
  if (diff.empty()) return false;
  auto mark = n.store()->GetConfig(restatedKey(chat));
  return !mark.ok() || mark->value_or("") != diff;
}

int RestateOwnSeatsStatedByGivenUpKey(Node& n) {
  auto chats = n.store()->ListChats();
  if (!chats.ok()) {
    log::Warn("своё место: список чатов не прочитан", {{"err", chats.error()}});
    return 0;
  }
  int restated = 0;
  for (const auto& c : *chats) {
    if (OwnSeatRestatementDue(n, c.ID) && RestateOwnSeatIfDiffers(n, c.ID)) ++restated;
  }
  return restated;
}

bool RestateOwnSeatIfDiffers(Node& n, const std::string& chat) {
  const std::string diff = ownSeatDifference(n, chat);
  if (diff.empty()) return false;
  storage::Store& st = *n.store();
  auto mark = st.GetConfig(restatedKey(chat));
  if (!mark.ok()) {
    log::Warn("своё место: отметка переобъявления не прочитана", {{"chat", chat}, {"err", mark.error()}});
    return false;
  }
  if (mark->value_or("") == diff) return false;
  if (Error err = AnnounceSelf(n, chat); !err.ok()) {
    log::Warn("своё место говорит не то, что профиль: переобъявление не прошло",
              {{"chat", chat}, {"err", err}});
    return false;
  }
  // The mark follows the "J" that reached the log: a state the "J" answered
  // and that stays (a field the "J" cannot set) is not stated again, while
  // a restatement that failed, or a stop before its "J", is made at the
  // next pass.
  if (Error err = st.SetConfig(restatedKey(chat), diff); !err.ok()) {
    log::Warn("своё место: отметка переобъявления не записана", {{"chat", chat}, {"err", err}});
  }
  log::Info("своё место говорило не то, что профиль: узел объявил себя заново", {{"chat", chat}});
  n.notify();
  return true;
}

void RestateOwnSeatAfterRotation(Node& n) {
  auto failed = announceInMemberChats(n, "ротация: своё место в %s: %w");
  if (!failed.ok()) {
    log::Warn("ротация: своё место не переобъявлено", {{"err", failed.error()}});
    return;
  }
  for (const auto& err : *failed) log::Warn("ротация: своё место не переобъявлено", {{"err", err}});
  n.notify();
}

int RestateOwnSeatWhereRotationFinished(Node& n, const std::vector<std::string>& chats) {
  const std::string current = n.hotKey().second;
  int restated = 0;
  for (const auto& chat : chats) {
    if (n.Participation(chat) != sync::kMember || !n.keys().MetaKey(chat)) continue;
    // A seat still short of the key the node signs with (a later rotation
    // of the chain) would make the "J" wait: the pass that moves it there
    // restates it.
    auto seat = n.store()->GetIntroduction(chat, n.DID());
    if (!seat.ok() || !seat->has_value() || (*seat)->HotPub != current) continue;
    if (Error err = AnnounceSelf(n, chat); !err.ok()) {
      log::Warn("ротация: своё место не переобъявлено", {{"chat", chat}, {"err", err}});
      continue;
    }
    ++restated;
  }
  if (restated > 0) n.notify();
  return restated;
}

}  // namespace vox::engine
