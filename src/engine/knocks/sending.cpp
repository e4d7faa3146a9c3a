// The sending side: knocking for a direct chat, the one path every sealed
// knock of the node takes (price, seal, proof of work, verdict), and
// finding a person's mailbox among the seats of shared chats.
#include <algorithm>
#include <condition_variable>

#include "base/encoding.h"
#include "base/log.h"
#include "crypto/pow.h"
#include "crypto/primitives.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/core/node.h"
#include "engine/knocks/knocks.h"

namespace vox::engine {

// Sends sealed knocks, all through sealToMailbox, which asks the price, builds the frame with
// proof of work if the price demands it, and waits briefly for the verdict. KnockTo takes the
// mailbox and hot key from stored seats and KnockToCard takes them from a verified card; both meet
// in knockWith, which finds or makes the direct chat and puts its invite in the request.
// sealToReturn sends ready content to a person by DID. Waits are timed on the node's executor, so
// a test clock can move them, and calls block their thread meanwhile.
ErrKnockRefused::ErrKnockRefused(std::string code)
    : ErrorNode(Sprintf("стук отвергнут релеем: %s", code), {}), Code(std::move(code)) {}

Error NewErrKnockRefused(const std::string& code) { return Error::Make<ErrKnockRefused>(code); }

// Eight random bytes become 16 hex digits, so an id is 22 characters long with its prefix. The
// same id goes into the frame and into the wait for its verdict.
Result<std::string> knockFrameID() {
  VOX_ASSIGN_OR_RETURN(std::string b, crypto::RandomBytes(8));
  return "knock-" + HexEncode(b);
}

// ---- Waiting on the node's executor

bool knockDesk::pause(std::chrono::nanoseconds d, Error* err) {
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  // Both callbacks share ownership of the waiter, so it stays valid even if one of them runs after
  // pause has returned.
  auto w = std::make_shared<waiter>();
  const Context& ctx = n_.context();
  auto cancelTimer = n_.executor().after(d, [w] {
    std::lock_guard lk(w->mu);
    w->fired = true;
    w->cv.notify_all();
  });
  // Counted only after the timer is registered: a test that sees the count rise can advance the
  // clock knowing the timer is there to fire.
  ++pausesScheduled_;
  // Nothing is changed here, yet the mutex is needed: without it the notification could fall
  // between the waiter's check of the condition and its sleep, and be lost.
  auto reg = ctx.AfterCancel([w] {
    std::lock_guard lk(w->mu);
    w->cv.notify_all();
  });
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, [&] { return w->fired || ctx.Done(); });
  // If the timer fired and the node was cancelled together, the timer wins and err stays
  // untouched; askKnockPrice notices the cancellation after its next try.
  if (w->fired) return true;
  // The timer callback takes this mutex too, so it is released before calling into the executor.
  lk.unlock();
  cancelTimer();
  *err = ctx.Err();
  return false;
}

// The context ends with the parent, the wall clock or the executor's timer, whichever comes first.
// The caller must run the returned function once the work is over, as that also drops the
// executor's timer.
std::pair<Context, CancelFunc> knockDesk::limitOnExecutor(const Context& parent,
                                                          std::chrono::nanoseconds d) {
  // The wall-clock limit keeps the wait bounded even once the executor
  // stopped; the executor's limit is the one tests move.
  auto [ctx, cancel] = WithTimeout(parent, d);
  auto cancelTimer = n_.executor().after(d, [ctx = ctx] { ctx.Cancel(); });
  return {ctx, [cancel = std::move(cancel), cancelTimer = std::move(cancelTimer)] {
            cancelTimer();
            cancel();
          }};
}

// ---- The price question

Result<KnockTerms> knockDesk::askKnockPrice(KnockNetwork& net, const std::string& mailbox) {
  historyExecutor& exec = n_.executor();
  // The deadline is fixed once and checked only after a failed try, so a pause begun before it is
  // still followed by one more question. In the test the questions come at 0, 2, 6, 14, 30, 60, 90
  // and 120 seconds: at 90 there is time left, at 120 there is none, and the eighth failure is
  // final.
  const auto deadline = exec.now() + kKnockPriceDeadline;
  std::chrono::nanoseconds wait = kKnockPriceFirstPause;
  int tries = 0;
  for (;;) {
    auto [ctx, cancel] = limitOnExecutor(n_.context(), kKnockPriceTry);
    auto terms = net.AskKnockPrice(ctx, mailbox);
    cancel();
    ++tries;
    if (terms.ok()) {
      if (tries > 1) {
        log::Info("ящик: цена кадра взята не с первой попытки", {{"чат", mailbox}, {"попыток", tries}});
      }
      return terms;
    }
    // Checked before the deadline, so a closing node reports its cancellation rather than a relay
    // that named no price.
    if (n_.context().Done()) return n_.context().Err();
    if (!(exec.now() < deadline)) {
      return Errorf("реле не назвало цену за %s (%d попыток): %w",
                    std::chrono::nanoseconds(kKnockPriceDeadline), tries, terms.error());
    }
    log::Info("ящик: цена кадра не пришла, спрошу снова",
              {{"чат", mailbox}, {"попытка", tries}, {"пауза", wait}, {"err", terms.error()}});
    Error ended;
    if (!pause(wait, &ended)) return ended;
    // Pauses double up to the cap: in the test 2, 4, 8, 16, then 30 where doubling would give 32,
    // and 30 from there on.
    if (wait < kKnockPriceLongestPause) {
      wait = std::min<std::chrono::nanoseconds>(2 * wait, kKnockPriceLongestPause);
    }
  }
}

// ---- One sealed knock

Error knockDesk::sealToMailbox(Network& net, const std::string& mailboxKey,
                               const std::string& hotKey, const json::Value& content) {
  // The price and the verdict are asked through KnockNetwork; a network that lacks it is refused
  // before anything is built.
  auto* kn = dynamic_cast<KnockNetwork*>(&net);
  if (kn == nullptr) return Errorf("ящик: сеть не умеет спрашивать цену кадра");
  const std::string box = knock::MailboxChatID(mailboxKey);
  auto terms = askKnockPrice(*kn, box);
  if (!terms.ok()) return Errorf("ящик: цена кадра: %w", terms.error());

  // Identity and timestamp are taken after the price arrives. That wait can last minutes, and the
  // frame should carry the keys and time of its sending.
  const identity::Identity me = n_.IdentitySnapshot();
  auto proof = me.ProveDIDOwnership();
  if (!proof.ok()) return Errorf("ящик: доказательство владения DID: %w", proof.error());
  VOX_ASSIGN_OR_RETURN(std::string frameID, knockFrameID());
  const int64_t ts = now().UnixMicro();
  const knock::Sender sender{me.DID, me.HotKey.PublicSPKIB64, me.HotKey.PrivatePKCS8B64,
                             proof->ColdPublicKey, proof->Signature};
  const KnockTerms t = *terms;
  const Context nodeCtx = n_.context();
  // BuildSealed calls this with a digest of the frame, so the work cannot be done in advance: the
  // nonce is bound to the mailbox, the epoch and this very frame. An error here fails the build,
  // as happens with a difficulty above the solver's cap.
  knock::PowFunc pow = [&](std::string_view digest) -> Result<std::optional<knock::Pow>> {
    // Zero or less asks for no work, and the frame then carries no proof at all.
    if (t.Difficulty <= 0) return std::optional<knock::Pow>();
    VOX_ASSIGN_OR_RETURN(std::string nonce,
                         crypto::SolveProofOfWork(nodeCtx, kKnockPowLabel,
                                                  crypto::KnockPowPayload(box, t.Epoch, digest),
                                                  t.Difficulty));
    return std::optional<knock::Pow>(knock::Pow{t.Epoch, nonce});
  };
  auto frame = knock::BuildSealed(content, box, hotKey, frameID, ts, sender, pow);
  if (!frame.ok()) return Errorf("ящик: сборка кадра: %w", frame.error());
  VOX_ASSIGN_OR_RETURN(std::string bytes, frame->Marshal());

  // The verdict wait does not end with the node: a frame handed over is
  // waited for briefly either way.
  auto [ctx, cancel] = limitOnExecutor(Context::Background(), kKnockVerdictWait);
  auto verdict = kn->SendKnockAwaitingVerdict(ctx, frameID, box, bytes);
  cancel();
  if (!verdict.ok()) return Errorf("ящик: отправка: %w", verdict.error());
  // Only an outright refusal is an error. Any other outcome, including no verdict within the wait,
  // counts as sent, so success does not prove delivery. The refusal is returned unwrapped, with
  // the relay's code for callers to read.
  if (verdict->Outcome == kKnockRefused) return NewErrKnockRefused(verdict->Code);
  return {};
}

Error knockDesk::sealToReturn(const std::string& did, const std::string& fallbackMailbox,
                              const json::Value& content) {
  if (did.empty()) return Errorf("ящик: не назван адресат");
  auto [mailboxKey, hotKey] = peerMailbox(did);
  // A mailbox found in a seat wins over the fallback. The hot key has no fallback: without a
  // usable one in some seat nothing can be sealed.
  if (mailboxKey.empty()) mailboxKey = fallbackMailbox;
  if (mailboxKey.empty()) return Errorf("ящик: у %s нет личного ящика", did);
  if (hotKey.empty()) return Errorf("ящик: неизвестен ключ печати %s", did);
  auto net = n_.transport();
  if (!net) return Errorf("ящик: нет связи с релеем");
  return sealToMailbox(*net, mailboxKey, hotKey, content);
}

// ---- Knocking for a direct chat

Result<std::string> knockDesk::KnockTo(const std::string& pool, const std::string& chat,
                                       const std::string& did, const std::string& name,
                                       const std::string& note, const KeySharingGrant& grant) {
  // Both the mailbox and the key must be known before knockWith runs, so a person who cannot be
  // reached leaves no new chat behind.
  if (did.empty()) return Errorf("стук: не назван собеседник");
  auto [mailboxKey, hotKey] = peerMailbox(did);
  if (mailboxKey.empty()) return Errorf("стук: у %s нет личного ящика — зовите ссылкой", did);
  if (hotKey.empty()) return Errorf("стук: неизвестен ключ печати %s", did);
  return knockWith(pool, chat, did, name, note, grant, mailboxKey, hotKey);
}

Result<std::string> knockDesk::KnockToCard(const std::string& pool, const std::string& chat,
                                           const std::string& note,
                                           const knock::ParticipantCard& card,
                                           const KeySharingGrant& grant) {
  // Verification comes first because knockWith makes a chat and hands over its keys on the
  // strength of this card. Stored seats are not consulted for the address.
  if (auto err = knock::VerifyCard(card); err) return Errorf("стук: визитка не годна — %w", err);
  return knockWith(pool, chat, card.DID, card.Name, note, grant, card.MailboxPublicKey,
                   card.HotPublicKey);
}

Result<std::string> knockDesk::knockWith(const std::string& pool, const std::string& givenChat,
                                         const std::string& did, const std::string& givenName,
                                         const std::string& note, const KeySharingGrant& grant,
                                         const std::string& mailboxKey,
                                         const std::string& hotKey) {
  // The chat's keys go in the knock: never to a key the person gave up.
  if (hotPubGivenUpAt(*n_.store(), did, hotKey)) {
    return Errorf("стук: ключ печати %s отдан при смене ключа — зовите по новому", did);
  }
  // Checked before the chat is made and the note posted, so knocking while offline changes
  // nothing.
  auto net = n_.transport();
  if (!net) return Errorf("стук: нет связи с релеем");
  const std::string name = givenName.empty() ? knownPeerName(did) : givenName;
  // With no chat given, an existing direct chat is reused, so a second knock to the same person
  // returns the same id.
  std::string chat = givenChat.empty() ? directWith(did) : givenChat;
  if (chat.empty()) {
    // The title falls back to the DID when neither the caller nor any shared chat gives a name.
    // The chat remains if a later step fails, and directWith can find it next time.
    auto made = CreateDirect(n_, pool, name.empty() ? did : name, did);
    if (!made.ok()) return Errorf("стук: личный чат не заведён: %w", made.error());
    chat = *made;
  }
  auto parts = InviteParts(n_, chat, grant);
  if (!parts.ok()) return Errorf("стук: приглашение не собрано: %w", parts.error());
  if (!note.empty()) {
    // The note also goes into the chat as an ordinary message, because the knock carries it only
    // in part: in the test a note of 300 characters shows 280 in the pending knock and all 300 in
    // the timeline after joining.
    auto sent = n_.SendWith(chat, note, "", "", "");
    if (!sent.ok()) return Errorf("стук: записка не легла сообщением: %w", sent.error());
  }
  knock::DirectInvite inv;
  inv.ChatID = parts->ChatID;
  inv.ChatName = parts->ChatName;
  inv.MetaKey = parts->MetaKey;
  inv.ContentKey = parts->ContentKey;
  inv.InviteToken = parts->InviteToken;
  const knock::DirectRequest req =
      knock::BuildDirectRequestTo(inv, n_.Name(), note, MailboxPublicKey());
  VOX_RETURN_IF_ERROR(sealToMailbox(*net, mailboxKey, hotKey, req.ToJSON()));
  return chat;
}

Result<knock::ParticipantCard> knockDesk::OwnCard() {
  // A card without a mailbox would give others nowhere to knock, so none is issued until the key
  // is set.
  const std::string key = MailboxPublicKey();
  if (key.empty()) return Errorf("визитка: личного ящика ещё нет");
  const identity::Identity me = n_.IdentitySnapshot();
  return knock::CardOf(&me, key);
}

// ---- Finding people

std::pair<std::string, std::string> knockDesk::peerMailbox(const std::string& did) {
  // Each value is the first usable one in list order, and the two may come from different chats: a
  // seat in group 1 with only a mailbox and one in group 2 with only a key together make a full
  // address. Inactive seats count as well. An unreadable chat list looks the same as an unknown
  // person.
  std::string mailboxKey, hotKey;
  auto chats = n_.store()->ListChats();
  if (!chats.ok()) return {};
  for (const auto& c : *chats) {
    auto seat = n_.store()->GetIntroduction(c.ID, did);
    if (!seat.ok() || !seat->has_value()) continue;
    if (mailboxKey.empty()) mailboxKey = (*seat)->Mailbox;
    // What is sealed to a key the person gave up opens for its holder: a
    // seat still naming one seals nothing.
    if (hotKey.empty() && !hotPubGivenUpAt(*n_.store(), did, (*seat)->HotPub)) {
      hotKey = (*seat)->HotPub;
    }
    if (!mailboxKey.empty() && !hotKey.empty()) break;
  }
  return {mailboxKey, hotKey};
}

std::string knockDesk::knownPeerName(const std::string& did) {
  auto chats = n_.store()->ListChats();
  if (!chats.ok()) return "";
  for (const auto& c : *chats) {
    if (std::string name = n_.ParticipantName(c.ID, did); !name.empty()) return name;
  }
  return "";
}

std::string knockDesk::directWith(const std::string& did) {
  auto chats = n_.Chats();
  if (!chats.ok()) {
    log::Warn("стук: список чатов не прочитан, личку ищем заново", {{"err", chats.error()}});
    // An empty result means "no chat" to knockWith, so a failed read leads to a new direct chat
    // rather than a failed knock.
    return "";
  }
  struct candidate {
    bool seated;
    int64_t last;
    std::string id;
  };
  std::optional<candidate> best;
  for (const auto& c : *chats) {
    if (c.Form != "direct" || c.Peer != did) continue;
    auto seat = n_.store()->GetIntroduction(c.ID, did);
    if (!seat.ok()) continue;
    // A missing seat is acceptable, since a chat just made has none for the peer until they join.
    // An inactive one means they left, and that chat is never chosen.
    if (seat->has_value() && !(*seat)->IsActive) continue;
    candidate cand{seat->has_value(), c.LastTS, c.ID};
    // A seated chat beats an unseated one whatever the times: seated with last 10 wins over
    // unseated with last 99. Then the later message decides, and the smaller id settles ties, so
    // the choice does not depend on list order.
    auto better = [](const candidate& a, const candidate& b) {
      if (a.seated != b.seated) return a.seated;
      if (a.last != b.last) return a.last > b.last;
      return a.id < b.id;
    };
    if (!best || better(cand, *best)) best = cand;
  }
  return best ? best->id : "";
}

}  // namespace vox::engine
