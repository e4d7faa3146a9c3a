// The mailbox key with its re-announcement, and the keeper service's
// lobby: asking it for a keeper and recognising a keeper it sent.
#include "base/log.h"
#include "engine/core/node.h"
#include "engine/knocks/knocks.h"
#include "engine/participation/returning.h"

namespace vox::engine {

// Holds the node's own mailbox key and the keeper service's card, each behind its own mutex, and
// uses them to keep seats current and to deal with the service. Setting the key subscribes to the
// chat derived from it and starts a background pass that announces the node again where the key
// has not gone out. The stored lobby serves two directions once it is turned into a card:
// RequestBuddy verifies it and seals a request to it, and warrantedKeeper checks an assignment
// against it. While no lobby is set, both refuse.
knockDesk::knockDesk(Node& n, knockHooks& hooks) : n_(n), hooks_(hooks) {}

// ---- The mailbox key

void knockDesk::SetMailboxPublicKey(const std::string& key) {
  {
    // The lock must end with this block: MailboxChatID below takes the same mutex through
    // MailboxPublicKey, and the mutex is not recursive.
    std::unique_lock lk(mailboxMu_);
    mailboxPub_ = key;
  }
  if (const std::string chat = MailboxChatID(); !chat.empty()) n_.ensureSubscribed(chat);
  // Also for an unchanged key: a seat written while the key was missing
  // gets its mailbox now.
  n_.goTask([this] { (void)announceMailboxWhereMissing(); });
}

std::string knockDesk::MailboxPublicKey() const {
  std::shared_lock lk(mailboxMu_);
  return mailboxPub_;
}

std::string knockDesk::MailboxChatID() const {
  const std::string key = MailboxPublicKey();
  return key.empty() ? "" : knock::MailboxChatID(key);
}

// Returns how many chats were announced. A failure in one chat skips that chat alone; 0 may also
// mean that there is no key or that the chat list could not be read.
int knockDesk::announceMailboxWhereMissing() {
  const std::string key = MailboxPublicKey();
  if (key.empty()) return 0;
  auto chats = n_.store()->ListChats();
  if (!chats.ok()) {
    log::Warn("ящик: список чатов не прочитан", {{"err", chats.error()}});
    return 0;
  }
  int count = 0;
  for (const auto& c : *chats) {
    auto seat = n_.store()->GetIntroduction(c.ID, n_.DID());
    // An inactive seat is passed over, so a chat the node has left gets no new join from here.
    if (!seat.ok() || !seat->has_value() || !(*seat)->IsActive) continue;
    // A "J" of ours that went out without the mailbox left the members the
    // one they had, whatever this node's own seat says.
    if (!n_.takeJoinWithoutMailbox(c.ID) && (*seat)->Mailbox == key) continue;
    if (auto err = AnnounceSelf(n_, c.ID); err) {
      log::Info("ящик: вступление не перевыпущено", {{"чат", c.ID}, {"причина", err}});
      continue;
    }
    // AnnounceSelf can succeed while the stored seat still names another mailbox, so the seat is
    // read back. A mismatch is only logged, and the chat still counts.
    if (auto again = n_.store()->GetIntroduction(c.ID, n_.DID());
        again.ok() && again->has_value() && (*again)->Mailbox != key) {
      log::Warn("ящик: J ушёл, а место ящик не называет — адрес не уехал и соседям",
                {{"чат", c.ID}, {"у места", (*again)->Mailbox}, {"ждали", key}});
    }
    ++count;
  }
  if (count > 0) log::Info("ящик объявлен заново в чатах", {{"чатов", count}});
  return count;
}

// ---- The buddy lobby

void knockDesk::SetBuddyLobby(const BuddyLobby& lobby) {
  // Card and flag change under one lock, so a reader gets a matching pair. Storing a lobby with an
  // empty DID withdraws it.
  MutexLock lk(lobbyMu_);
  lobby_ = lobby;
  lobbyKnown_ = !lobby.DID.empty();
}

std::pair<BuddyLobby, bool> knockDesk::BuddyLobbyCard() const {
  MutexLock lk(lobbyMu_);
  return {lobby_, lobbyKnown_};
}

namespace {

// ChatID is not copied, so verifying the card says nothing about it; RequestBuddy compares it with
// the key separately.
knock::ParticipantCard cardOf(const BuddyLobby& l) {
  knock::ParticipantCard card;
  card.DID = l.DID;
  card.ColdPublicKey = l.ColdPublicKey;
  card.HotPublicKey = l.HotPublicKey;
  card.Proof = l.Proof;
  card.MailboxPublicKey = l.MailboxPublicKey;
  return card;
}

}  // namespace

std::pair<knock::ParticipantCard, bool> knockDesk::lobbyCard() const {
  auto [l, known] = BuddyLobbyCard();
  if (!known) return {knock::ParticipantCard{}, false};
  return {cardOf(l), true};
}

// True only when the assignment verifies for this node as owner, `from` as presenter and the
// current wall time; every failure on the way gives false. The tests have one dated 3,660,000 ms
// (61 minutes) off refused in either direction.
bool knockDesk::warrantedKeeper(const std::string& from, const std::string& content) {
  if (from.empty() || content.empty()) return false;
  auto v = json::ParseWire(content);
  if (!v.ok() || !v->IsObject()) return false;
  const json::Value* a = v->FindFold("assignment");
  // Missing, null, "" and {} all mean that no assignment was presented, which is refused without a
  // log line. A string such as "x" gets past this and is turned down further on.
  if (a == nullptr || a->IsNull() || (a->IsString() && a->str().empty()) ||
      (a->IsObject() && a->object().empty())) {
    return false;
  }
  auto [card, known] = lobbyCard();
  if (!known) {
    log::Debug("стук: поручение есть, а визитки службы нет — проверить нечем", {{"from", from}});
    return false;
  }
  auto assignment = knock::BuddyAssignment::FromJSON(*a);
  if (!assignment.ok()) {
    log::Info("стук: поручение не разобрано", {{"from", from}, {"err", assignment.error()}});
    return false;
  }
  if (auto err = knock::VerifyBuddyAssignment(*assignment, n_.DID(), card, from,
                                              n_.executor().wallNow());
      err) {
    log::Info("стук: поручение службы не принято", {{"from", from}, {"err", err}});
    return false;
  }
  return true;
}

// Each precondition returns before sealToMailbox, so a refusal here sends nothing. The result is
// the node's own storage chat; success means the request went out, not that a keeper was found.
Result<std::string> knockDesk::RequestBuddy() {
  // One read: the card verified is the card whose mailbox and key the
  // request is sealed to, even when the site configuration changes it
  // meanwhile.
  const auto [lobby, known] = BuddyLobbyCard();
  if (!known) return Errorf("хранитель: визитка службы не названа");
  const knock::ParticipantCard card = cardOf(lobby);
  if (card.MailboxPublicKey.empty()) {
    return Errorf("%w: визитка службы без ключа ящика — конфиг сайта ещё не догнан",
                  Errorf("хранитель: визитка службы не названа"));
  }
  if (auto err = knock::VerifyCard(card); err) {
    return Errorf("хранитель: визитка службы не сходится: %w", err);
  }
  // An absent ChatID is fine, because sealToMailbox derives the address from the key. One that is
  // given has to match that derivation.
  if (!lobby.ChatID.empty() && lobby.ChatID != knock::MailboxChatID(lobby.MailboxPublicKey)) {
    return Errorf("хранитель: адрес ящика службы %q не выводится из её ключа", lobby.ChatID);
  }
  const std::string storage = n_.storageChat();
  if (storage.empty()) return Errorf("закрепление: хранилище учётки не известно");
  const identity::Identity me = n_.IdentitySnapshot();
  auto own = knock::CardOf(&me, MailboxPublicKey());
  if (!own.ok()) return Errorf("хранитель: своя карточка: %w", own.error());
  auto net = n_.transport();
  if (!net) return Errorf("хранитель: нет связи с релеем");
  VOX_RETURN_IF_ERROR(sealToMailbox(*net, lobby.MailboxPublicKey, lobby.HotPublicKey,
                                    knock::BuildBuddyRequest(*own).ToJSON()));
  log::Info("хранитель: просьба ушла службе", {{"lobby", lobby.DID}, {"chat", storage}});
  return storage;
}

}  // namespace vox::engine
