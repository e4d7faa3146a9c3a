/*
 * Carries typing-style signs out and in, judges which sync frames to drop, and periodically asks
 * for history that chats still lack. A received sign goes from noteActivityFrame into a timed map
 * that Activity reads and a delayed sweep empties. The session tags feed dropsSyncFrame, which
 * compares them with the route of an answer. The chase re-arms itself after a pass of
 * askUnassembledChats, until its context ends or it is destroyed. The Node methods at the end are
 * thin forwards into these pieces. Callbacks and store reads run with the local mutexes released.
 */
#include "engine/chores/activity.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/log.h"
#include "crypto/primitives.h"
#include "engine/history/loadwindow_sampler.h"
#include "engine/core/node.h"
#include "sync/participation.h"

namespace vox::engine {

bool isActivityKind(std::string_view kind) {
  return std::find(std::begin(ActivityKinds), std::end(ActivityKinds), kind) !=
         std::end(ActivityKinds);
}

const Error ErrActivityNotShared = Error::New(
    "человек выбрал не показывать, что он печатает: настройка учётки shareActivityIndicators");

Error AnnounceActivity(activityHost& host, const std::string& chat, const std::string& kind,
                       bool on) {
  if (!isActivityKind(kind)) return {};
  if (on) {
    // Only a stored false blocks the sign; an absent setting lets it through. Turning off skips
    // this check, so a sign shown before the setting changed can still be withdrawn.
    auto [share, found] = host.AccountSettingBool("shareActivityIndicators");
    if (found && !share) {
      return ErrActivityNotShared;
    }
  }
  json::Value fields = json::Value::MakeObject();
  fields.Set("act", kind);
  fields.Set("on", on);
  return host.publishActivity(chat, "TY", fields);
}

void activityState::NoteActivity(const std::string& chat, const std::string& did,
                                  const std::string& kind, bool on) {
  noteActivityAt(chat, did, kind, on, exec_.now());
}

// A repeated "on" overwrites the time and so prolongs the sign. An "off" for a sign that isn't
// held returns early, because nothing visible changed and no notice is due.
void activityState::noteActivityAt(const std::string& chat, const std::string& did,
                                   const std::string& kind, bool on, TimePoint at) {
  if (chat.empty() || did.empty() || !isActivityKind(kind)) return;
  {
    std::lock_guard g(mu_);
    activityKey key{chat, did, kind};
    if (on) {
      entries_[key] = at;
    } else if (entries_.erase(key) == 0) {
      return;
    }
  }
  if (notice_) notice_(chat);
  if (on) scheduleActivitySweep();
}

// A missing or mistyped "act" leaves the kind empty, which noteActivityAt rejects; a missing or
// mistyped "on" reads as off.
void activityState::noteActivityFrame(const std::string& chat, const Event& ev) {
  std::string act;
  bool on = false;
  if (ev.Meta.IsObject()) {
    if (const auto* v = ev.Meta.Find("act"); v != nullptr && v->IsString()) act = v->str();
    if (const auto* v = ev.Meta.Find("on"); v != nullptr && v->IsBool()) on = *v->AsBool();
  }
  NoteActivity(chat, ev.Sender, act, on);
}

// The flag is claimed under the lock, so a burst of signs shares one pending sweep.
void activityState::scheduleActivitySweep() {
  {
    std::lock_guard g(mu_);
    if (sweeping_) return;
    sweeping_ = true;
  }
  exec_.after(kActivitySweepDelay, [this] { sweep(); });
}

// With a sign heard at 0 s, the sweep at 6 s has its cut at 1 s and erases it. A sign renewed at 1
// s is not below that cut, stays, and goes with the next sweep at 12 s, which gives the 11 s
// maximum.
void activityState::sweep() {
  std::set<std::string> chats;
  bool remain = false;
  {
    std::lock_guard g(mu_);
    // Cleared before the re-arm below, which would otherwise return at once and leave the
    // remaining entries unswept.
    sweeping_ = false;
    auto cut = exec_.now() - kActivityCurrent;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second < cut) {
        chats.insert(it->first.chat);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    remain = !entries_.empty();
  }
  if (notice_) {
    for (const auto& c : chats) notice_(c);
  }
  if (remain) scheduleActivitySweep();
}

// Filters by age itself, since expired entries may wait seconds for the sweep. The seats are read
// after the lock is released, and a failed read only leaves the names empty.
std::vector<ActivityRow> activityState::Activity(const std::string& chat,
                                                 const std::string& selfDID,
                                                 storage::IntroductionStore* seats) {
  std::vector<ActivityRow> rows;
  {
    std::lock_guard g(mu_);
    auto cut = exec_.now() - kActivityCurrent;
    // Empty did and kind sort before any stored key of the chat, so this lands on its first entry.
    for (auto it = entries_.lower_bound(activityKey{chat, "", ""});
         it != entries_.end() && it->first.chat == chat; ++it) {
      if (it->second < cut || it->first.did == selfDID) continue;
      rows.push_back(ActivityRow{it->first.did, "", it->first.kind});
    }
  }
  if (rows.empty()) return rows;
  if (seats != nullptr) {
    auto list = seats->ListIntroductions(chat);
    if (list.ok()) {
      std::map<std::string, std::string> names;
      for (const auto& s : *list) {
        if (!s.Name.empty()) names[s.DID] = s.Name;
      }
      for (auto& r : rows) {
        if (auto it = names.find(r.DID); it != names.end()) r.Name = it->second;
      }
    }
  }
  // The map already orders by DID then kind within the chat.
  return rows;
}

sessionTags::sessionTags() : random_([](size_t n) { return crypto::RandomBytes(n); }) {}

// The lock is held across generation so that two first callers get the same tag. A failure is not
// stored, so the next call tries again.
std::string sessionTags::SessionTag(const std::string& chat) {
  std::lock_guard g(tagMu_);
  if (auto it = tags_.find(chat); it != tags_.end()) return it->second;
  auto bytes = random_(8);
  if (!bytes.ok() || bytes->size() != 8) {
    Error err = bytes.ok() ? Error::New("short random read") : bytes.error();
    log::Error("адресная доставка: метка не родилась", {{"chat", chat}, {"err", err}});
    return "";
  }
  std::string tag = HexEncode(*bytes);
  tags_[chat] = tag;
  return tag;
}

void sessionTags::forgetSessionTags() {
  std::lock_guard g(tagMu_);
  tags_.clear();
}

// An answer carrying a route is judged by its tag alone, even under load; if the host's tag is
// empty, no route matches and the answer is dropped. An answer without a route needs both an open
// request and a node that isn't deferring. Classes other than "q" and "r" pass.
bool dropsSyncFrame(syncFrameHost& host, const std::string& chat, std::string_view cls,
                    const std::string& replyRoute) {
  if (cls.size() != 1) return false;
  if (cls == "q") return host.defersForeignSync();
  if (cls == "r") {
    if (!replyRoute.empty()) return replyRoute != host.SessionTag(chat);
    return host.defersForeignSync() || !host.awaitsAnswer(chat);
  }
  return false;
}

int askUnassembledChats(assemblyHost& host) {
  auto chats = host.ListChats();
  if (!chats.ok()) {
    log::Warn("сборка: список чатов не прочитан", {{"err", chats.error()}});
    return 0;
  }
  int asked = 0;
  for (const auto& c : *chats) {
    std::string p = host.evaluateParticipation(c.ID);
    if (!sync::TakesPart(p)) continue;
    std::string creator = host.chatCreator(c.ID);
    if (host.assemblyMissing(c.ID, creator).empty()) continue;
    host.requestHistoryAsync(c.ID);
    ++asked;
  }
  if (asked > 0) log::Info("сборка: несобранные чаты спросили историю", {{"чатов", asked}});
  return asked;
}

// The registration is moved out and stopped without the lock, because its callback enters stop(),
// which takes mu_.
assemblyChase::~assemblyChase() {
  CancelRegistration reg;
  {
    std::lock_guard g(mu_);
    reg = std::move(onCancel_);
  }
  reg.Stop();
  stop();
}

// Setting up_ first turns away a second start. AfterCancel must be called unlocked, as it may run
// stop() on the spot; up_ is then false again and the check before arm() sets no timer.
bool assemblyChase::startAssemblyChase(const Context& ctx) {
  {
    std::lock_guard g(mu_);
    if (up_) return false;
    up_ = true;
    ctx_ = ctx;
  }
  // Runs at once when ctx has already ended.
  CancelRegistration reg = ctx.AfterCancel([this] { stop(); });
  // Declared outside the locked block so that the previous registration is destroyed after mu_ is
  // released.
  CancelRegistration old;
  {
    std::lock_guard g(mu_);
    old = std::move(onCancel_);
    onCancel_ = std::move(reg);
    if (up_) arm();
  }
  return true;
}

bool assemblyChase::running() {
  std::lock_guard g(mu_);
  return up_;
}

// With mu_ held.
void assemblyChase::arm() {
  pending_ = exec_.after(kAssemblyChasePeriod, [this] { tick(); });
}

// The pass runs unlocked, so stop() may come in the middle of it; the second check then prevents a
// new timer. The next period counts from the end of the pass.
void assemblyChase::tick() {
  {
    std::lock_guard g(mu_);
    if (!up_ || ctx_.Done()) return;
    pending_ = nullptr;
  }
  if (wake_) wake_("по часам");
  askUnassembledChats(host_);
  std::lock_guard g(mu_);
  if (up_ && !ctx_.Done()) arm();
}

// Can be called repeatedly: the cancel handle is taken out under the lock and invoked at most
// once, outside it. A pass already under way is not interrupted.
void assemblyChase::stop() {
  historyExecutor::Cancel pending;
  {
    std::lock_guard g(mu_);
    up_ = false;
    pending = std::move(pending_);
    pending_ = nullptr;
  }
  if (pending) pending();
}

}  // namespace vox::engine

// ---- The node's side ----

namespace vox::engine {

std::string chatCreatorFrom(storage::ConfigStore* cfg, const std::string& chat) {
  auto v = cfg->GetConfig("membership:creator:" + chat);
  if (!v.ok() || !v->has_value()) return "";
  return **v;
}

// A failed seat read counts as a gap, so the chase asks again instead of taking the chat for
// assembled.
std::string assemblyMissingWhen(bool classKnown, storage::IntroductionStore* seats,
                                const std::string& chat, const std::string& creator) {
  if (!classKnown || creator.empty()) return "genesis";
  auto seat = seats->GetIntroduction(chat, creator);
  if (!seat.ok() || !seat->has_value()) return "creator_join";
  return "";
}

Error Node::AnnounceActivity(const std::string& chat, const std::string& kind, bool on) {
  return engine::AnnounceActivity(*periphery_, chat, kind, on);
}

void Node::NoteActivity(const std::string& chat, const std::string& did, const std::string& kind,
                        bool on) {
  activity_->NoteActivity(chat, did, kind, on);
}

// Passing did_ keeps the node's own signs out of the rows.
std::vector<ActivityRow> Node::Activity(const std::string& chat) {
  return activity_->Activity(chat, did_, store_);
}

std::string Node::SessionTag(const std::string& chat) { return sessionTags_.SessionTag(chat); }

void Node::forgetSessionTags() { sessionTags_.forgetSessionTags(); }

bool Node::dropsSyncFrame(const std::string& chat, std::string_view cls,
                          const std::string& replyRoute) {
  return engine::dropsSyncFrame(*periphery_, chat, cls, replyRoute);
}

bool Node::defersForeignSync() {
  if (recv_->callLive()) return true;
  return receiveLoad(&load_).first;
}

void Node::startAssemblyChase() {
  if (assembly_) assembly_->startAssemblyChase(ctx_);
}


std::string Node::assemblyMissing(const std::string& chat, const std::string& creator) {
  return assemblyMissingWhen(ChatClassKnown(chat), store_, chat, creator);
}

}  // namespace vox::engine
