#include "engine/chats/membership_port.h"

#include <algorithm>

#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/create.h"
#include "engine/chats/seats.h"
#include "engine/core/node.h"
#include "engine/membership/membership.h"
#include "engine/pipeline/pipeline.h"
#include "invite/token.h"
#include "engine/participation/participation.h"
#include "engine/participation/returning.h"
#include "engine/profile/own_seat.h"
#include "engine/rotation/debt.h"

namespace vox::engine {

namespace {

// Every other member refuses a "J" by a token that a key given up signed
// once the rotation is known there. The joiner judged its own "J" first,
// against the inviter's seat its link brought along: once the "K" giving
// that key up lands here, a seat taken by such a token after the rotation
// goes too, so that the joiner's node agrees with the others.
void dropSeatOfGivenUpToken(Node& n, const std::string& chat) {
  storage::Store& st = *n.store();
  auto rec = st.GetChat(chat);
  if (!rec.ok() || !rec->has_value()) return;
  const std::string token = (*rec)->InviteToken;
  const std::string inviter = (*rec)->InviterDID;
  if (token.empty() || inviter.empty() || inviter == n.DID()) return;
  auto held = n.engine().lock(chat);
  auto seat = st.GetIntroduction(chat, n.DID());
  if (!seat.ok() || !seat->has_value() || !(*seat)->IsActive || (*seat)->InviterDID != inviter) {
    return;
  }
  // A seat taken before the rotation and since come back to after an own
  // leave is dated by its first sitting down, not by the return.
  int64_t since = storage::UnixMicro((*seat)->IntroducedAt);
  if (auto first = FirstJoinedBy(st, chat, n.DID(), inviter); first.ok() && first->has_value()) {
    since = std::min(since, **first);
  }
  for (const auto& k : givenUpHotPubs(st, inviter)) {
    if (since < k.At || !invite::VerifyToken(token, chat, k.Pub, since / 1000).ok()) continue;
    if (Error err = st.MarkIntroductionFormer(chat, n.DID(), seatTime(since),
                                              "токен подписан ключом, от которого пригласивший отказался",
                                              "")) {
      log::Warn("место по токену отданного ключа не снято", {{"chat", chat}, {"err", err}});
      return;
    }
    log::Warn("своё место взято по токену ключа, от которого пригласивший отказался — снято",
              {{"chat", chat}, {"inviter", inviter}});
    // The members' view shows the own seat former with this reason; the
    // views are told at once, not at the next change.
    n.notify();
    return;
  }
}

// The follow-up of a right growth (Engine::replayRejectedIfRightGrew) that a
// stop cut off after the apply committed: nothing else resets refusals by
// right, and the growth, held in memory, is gone. The engine's reset clears
// the kept mark as it does after any growth.
void replayGrownRights(Node& n) {
  auto* prefixed = storage::Port<storage::ConfigPrefixStore>(n.store());
  if (prefixed == nullptr) return;
  auto marks = prefixed->ConfigByPrefix(std::string(kRightGrownPrefix));
  if (!marks.ok()) {
    log::Warn("узел: отметки выросших прав не прочитаны", {{"err", marks.error()}});
    return;
  }
  for (const auto& [key, value] : *marks) {
    if (value.empty() || key.size() <= kRightGrownPrefix.size()) continue;
    const std::string chat = key.substr(kRightGrownPrefix.size());
    if (auto r = n.engine().ReplayRejectedByRight(chat); !r.ok()) {
      log::Warn("узел: отвергнутые за нехваткой права не пересмотрены", {{"chat", chat}, {"err", r.error()}});
    }
  }
}

class nodeMembershipPort final : public MembershipPort {
 public:
  explicit nodeMembershipPort(Node& n) : n_(n) {}
  void claimChannelSeat(const std::string& chat) override { claims_.claimChannelSeat(n_, chat); }
  void claimChannelSeats() override { claims_.claimChannelSeats(n_); }
  // The node's own evaluation reads the record itself: a missing one
  // counts as "member" there.
  std::string evaluateParticipation(const std::string& chat, const std::string&) override {
    return vox::engine::evaluateParticipation(n_, chat);
  }
  Error PurgeChat(const std::string& chat) override { return vox::engine::PurgeChat(n_, chat); }
  Error ReissueJoinProof(const std::string& chat) override {
    return vox::engine::ReissueJoinProof(n_, chat);
  }
  void settleRotationDebt(const std::string& chat) override {
    vox::engine::settleRotationDebt(n_, chat, &told_, pace_);
  }
  void FlushDueKeyRotations() override {
    vox::engine::FlushDueKeyRotations(n_, &told_, pace_);
  }
  void ReplayGrownRights() override { replayGrownRights(n_); }
  // Off the receiving thread: the restatement goes through the pipeline
  // under the chat's lock. A seat stated under a key still held costs a
  // few reads here and starts nothing.
  void restateOwnSeat(const std::string& chat) override {
    if (!OwnSeatRestatementDue(n_, chat)) return;
    (void)n_.goTask([this, chat] {
      if (OwnSeatRestatementDue(n_, chat)) RestateOwnSeatIfDiffers(n_, chat);
    });
  }
  Result<int> askChatKey(const std::string& chat) override {
    return n_.keyExchange().AskChatKey(chat);
  }
  void askIfMetaOutrunsContent(const std::string& chat) override {
    n_.keyExchange().askIfMetaOutrunsContent(chat);
  }
  void followHotKey(const std::string& chat) override {
    dropSeatOfGivenUpToken(n_, chat);
    n_.hotRotation().scheduleHotKeyFollow();
  }

 private:
  Node& n_;
  channelClaims claims_;
  toldDebts told_;
  std::shared_ptr<debtPace> pace_ = std::make_shared<debtPace>();
};

}  // namespace

std::shared_ptr<MembershipPort> NewNodeMembershipPort(Node& n) {
  return std::make_shared<nodeMembershipPort>(n);
}

}  // namespace vox::engine
