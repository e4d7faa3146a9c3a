// Mailbox knocks (the relay's terms and its verdict on a knock frame) and the
// STUN/TURN servers a relay hands out.
#include <algorithm>

#include "base/log.h"
#include "transport/client.h"
#include "transport/wire.h"

namespace vox::transport {

namespace {
// Knock terms kept for mailboxes nobody is waiting on; past it the terms
// that lapse first go.
constexpr size_t kKnockTermsKept = 64;
// The longest lifetime of STUN/TURN access taken from a relay.
constexpr int64_t kMaxICETTLSeconds = 24 * 3600;
}  // namespace

// Answers from remembered terms while their epoch lasts, otherwise sends one probe and waits for
// handleKnockTerms to fill the slot. A mailbox has at most one open question: a second caller gets
// an error at once instead of sharing the wait. If ctx ends first, its error is returned.
Result<engine::KnockTerms> Client::AskKnockPrice(const Context& ctx, const std::string& mailbox) {
  auto slot = std::make_shared<Slot<engine::KnockTerms>>();
  {
    std::lock_guard lk(mu_);
    auto seen = knockTermsSeen_.find(mailbox);
    if (seen != knockTermsSeen_.end()) {
      // Equal to the end means lapsed.
      if (clock_->NowMicros() / 1000 < seen->second.EpochEndsAt) return seen->second;
      knockTermsSeen_.erase(seen);
    }
    if (knockTermsWaiters_.count(mailbox)) {
      return Errorf("цена по %s уже запрошена", mailbox);
    }
    // Registered before the probe is sent, so that even an immediate answer finds the slot.
    knockTermsWaiters_[mailbox] = slot;
  }
  auto forget = [&] {
    std::lock_guard lk(mu_);
    auto it = knockTermsWaiters_.find(mailbox);
    // The slot is compared too, so a caller removes its own entry and not one registered later for
    // the same mailbox.
    if (it != knockTermsWaiters_.end() && it->second == slot) knockTermsWaiters_.erase(it);
  };
  if (Error err = Send(KnockProbeFrame(mailbox))) {
    forget();
    return err;
  }
  auto terms = slot->Wait(ctx);
  forget();
  if (!terms) return ctx.Err();
  return std::move(*terms);
}

void Client::handleKnockTerms(const std::string& payload) {
  auto terms = ParseKnockTerms(payload);
  if (!terms.ok()) {
    log::Error("ws bad knock_terms payload", {{"err", terms.error()}});
    return;
  }
  std::shared_ptr<Slot<engine::KnockTerms>> waiter;
  {
    std::lock_guard lk(mu_);
    knockTermsSeen_[terms->ChatID] = *terms;
    auto it = knockTermsWaiters_.find(terms->ChatID);
    if (it != knockTermsWaiters_.end()) waiter = it->second;
    // Runs after the insertion, so the new terms go themselves if they lapse first; the waiter is
    // still served, from the parsed copy. With 64 kept, terms for a 65th mailbox push out one
    // entry.
    while (knockTermsSeen_.size() > kKnockTermsKept) {
      auto first = std::min_element(
          knockTermsSeen_.begin(), knockTermsSeen_.end(),
          [](const auto& a, const auto& b) { return a.second.EpochEndsAt < b.second.EpochEndsAt; });
      knockTermsSeen_.erase(first);
    }
  }
  if (waiter) {
    waiter->Offer(*terms);
  } else {
    // Debug only: terms nobody asked for arrive at the relay's pace.
    log::Debug("ящик: условия стука пришли позже вопроса — запомнены",
               {{"chat", terms->ChatID}, {"эпоха", terms->Epoch}});
  }
}

// Registers a waiter under the frame's ID, sends the frame and waits for noteKnockAck or
// noteKnockRefusal. A failed send is an error, but a context that ends first gives the verdict
// kKnockUnknown, since the relay may still have taken the frame. An empty ID is refused because no
// acknowledgement could be matched to it.
Result<engine::KnockVerdict> Client::SendKnockAwaitingVerdict(const Context& ctx,
                                                              const std::string& frameID,
                                                              const std::string& mailbox,
                                                              const std::string& frame) {
  if (frameID.empty()) return Error::New("приговор стука: кадр без имени");
  auto waiter = std::make_shared<knockWaiter>();
  waiter->mailbox = mailbox;
  {
    std::lock_guard lk(knockVerdictMu_);
    knockVerdicts_[frameID] = waiter;
  }
  auto forget = [&] {
    std::lock_guard lk(knockVerdictMu_);
    auto it = knockVerdicts_.find(frameID);
    if (it != knockVerdicts_.end() && it->second == waiter) knockVerdicts_.erase(it);
  };
  if (Error err = Send(frame)) {
    forget();
    return err;
  }
  auto verdict = waiter->answer.Wait(ctx);
  forget();
  if (!verdict) return engine::KnockVerdict{engine::kKnockUnknown, ""};
  return std::move(*verdict);
}

// Acknowledgements of other frames find no waiter and are ignored here. The entry stays in the map
// until the sending call wakes and removes it.
void Client::noteKnockAck(const std::string& eventID) {
  std::shared_ptr<knockWaiter> w;
  {
    std::lock_guard lk(knockVerdictMu_);
    auto it = knockVerdicts_.find(eventID);
    if (it == knockVerdicts_.end()) return;
    w = it->second;
  }
  w->answer.Offer({engine::kKnockAccepted, ""});
}

// Picks waiters by the most exact name the refusal carries: the frame ID, else the mailbox, else
// every open knock. An ID that matches nothing picks nobody, even if chat is given. With k1
// waiting on m1 and k2 on m2, a refusal without an ID for chat m2 settles k2 alone.
void Client::noteKnockRefusal(const std::string& code, const std::string& frameID,
                              const std::string& chat) {
  std::vector<std::shared_ptr<knockWaiter>> picked;
  {
    std::lock_guard lk(knockVerdictMu_);
    if (!frameID.empty()) {
      auto it = knockVerdicts_.find(frameID);
      if (it != knockVerdicts_.end()) picked.push_back(it->second);
    } else {
      for (const auto& [id, w] : knockVerdicts_) {
        if (chat.empty() || w->mailbox == chat) picked.push_back(w);
      }
    }
  }
  for (const auto& w : picked) w->answer.Offer({engine::kKnockRefused, code});
  if (code == "knock_rate_limited") {
    log::Warn("релей ограничил стуки: кадр не принят",
              {{"чинится",
                "вопрос о ключе и личные приглашения уходят реже; ждём опорожнения ведра релея"}});
  } else {
    log::Warn("релей отверг стук", {{"код", code}});
  }
}

// The caller must hold mu_. A default iceUntil_ means that nothing usable is cached.
std::optional<std::vector<ICEServer>> Client::freshICELocked() const {
  if (iceUntil_ == TimePoint{} || clock_->Now() >= iceUntil_) return std::nullopt;
  return iceServers_;
}

Result<std::vector<ICEServer>> Client::ICEServers(const Context& ctx) {
  auto slot = std::make_shared<Slot<iceReply>>();
  {
    std::lock_guard lk(mu_);
    if (auto fresh = freshICELocked()) return std::move(*fresh);
    // Each caller that finds no fresh cache sends its own request, but one answer serves all the
    // slots waiting at that moment.
    iceWaiters_.push_back(slot);
  }
  auto forget = [&] {
    std::lock_guard lk(mu_);
    std::erase(iceWaiters_, slot);
  };
  if (Error err = Send(R"({"type":"ice_request"})")) {
    forget();
    return Errorf("запрос доступа к TURN: %w", err);
  }
  auto reply = slot->Wait(ctx);
  forget();
  if (!reply) return Errorf("релей не назвал адреса STUN/TURN: %w", ctx.Err());
  if (reply->err) return reply->err;
  return std::move(reply->servers);
}

bool Client::WarmICE(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    // The lock ends with this block because ICEServers takes mu_ itself.
    if (freshICELocked()) return true;
  }
  auto servers = ICEServers(ctx);
  if (servers.ok()) return true;
  log::Info("звонок: доступ к STUN/TURN заранее не взят", {{"err", servers.error()}});
  return false;
}

void Client::handleICEServers(const std::string& payload) {
  auto answer = ParseICEAnswer(payload);
  if (!answer.ok()) {
    log::Error("ws bad ice_servers payload", {{"err", answer.error()}});
    return;
  }
  std::vector<std::shared_ptr<Slot<iceReply>>> waiters;
  {
    std::lock_guard lk(mu_);
    iceServers_ = answer->Servers;
    // The cap comes before the conversion to a duration, so a huge lifetime cannot overflow the
    // deadline. The cache then lasts nine tenths of it: 600 s gives 540 s, the capped 86400 s
    // gives 77760 s. With zero or less nothing counts as fresh, yet the waiters still get the
    // servers.
    const int64_t ttl = std::min(answer->TTL, kMaxICETTLSeconds);
    iceUntil_ = ttl > 0 ? clock_->Now() + std::chrono::seconds(ttl - ttl / 10) : TimePoint{};
    waiters = iceWaiters_;
  }
  log::Info(waiters.empty() ? "звонок: доступ к STUN/TURN получен после срока"
                            : "звонок: доступ к STUN/TURN получен",
            {{"servers", answer->Servers.size()}, {"ttl_sec", answer->TTL}});
  for (const auto& w : waiters) w->Offer({answer->Servers, {}});
}

// A refusal is not matched to one request, so every waiting call fails with the same error; cached
// servers stay as they are.
void Client::failICE(const std::string& reason) {
  std::vector<std::shared_ptr<Slot<iceReply>>> waiters;
  {
    std::lock_guard lk(mu_);
    waiters = iceWaiters_;
  }
  if (waiters.empty()) return;
  Error err = Errorf("релей отказал в доступе к STUN/TURN: %s", reason);
  for (const auto& w : waiters) w->Offer({{}, err});
}

}  // namespace vox::transport
