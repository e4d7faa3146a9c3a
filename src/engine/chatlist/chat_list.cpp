// The chat list: cached row bases, stored chat states and the live
// overlays (read marks, pins, held sends); read marks and the two chat
// appearance edits.
#include <algorithm>

#include "base/log.h"
#include "base/utf8.h"
#include "engine/chatlist/chatlist.h"
#include "engine/chats/class_hints.h"
#include "engine/chores/activity.h"
#include "engine/chores/titles.h"
#include "engine/core/node.h"
#include "engine/participation/returning.h"
#include "engine/pipeline/feature_gate.h"
#include "engine/pipeline/settings.h"
#include "engine/profile/own_profile.h"
#include "engine/readmodels/past_names.h"
#include "engine/timeline/order.h"
#include "engine/timeline/rows.h"

namespace vox::engine {

// ---- Row cache ----

std::optional<chatRowBase> chatRowCache::get(const std::string& chat) {
  std::lock_guard lk(mu_);
  auto it = base_.find(chat);
  if (it == base_.end()) return std::nullopt;
  return it->second;
}

uint64_t chatRowCache::generation() {
  std::lock_guard lk(mu_);
  return gen_;
}

bool chatRowCache::put(const std::string& chat, chatRowBase base, uint64_t gen) {
  std::lock_guard lk(mu_);
  if (gen != gen_) return false;
  base_[chat] = std::move(base);
  ++built_;
  return true;
}

void chatRowCache::keep(const std::set<std::string>& chats) {
  std::lock_guard lk(mu_);
  std::erase_if(base_, [&chats](const auto& kv) { return !chats.contains(kv.first); });
}

void chatRowCache::dropAll() {
  std::lock_guard lk(mu_);
  base_.clear();
  ++gen_;
}

void chatRowCache::noteState(const std::string&) {
  std::lock_guard lk(mu_);
  ++stateNotes_;
}

size_t chatRowCache::size() {
  std::lock_guard lk(mu_);
  return base_.size();
}

int64_t chatRowCache::built() {
  std::lock_guard lk(mu_);
  return built_;
}

// ---- The book ----

chatListBook::chatListBook(Node& n)
    : n_(n),
      states_(chatStates::deps{
          &n.executor(), [this](const std::string& chat) { return recountChatState(chat); },
          [this](const std::string& chat, bool own) {
            std::vector<ViewScope> scope{ViewScope{"chats", "", chat}};
            if (own) {
              n_.notifyOwn(scope);
            } else {
              n_.notifyScoped(scope);
            }
          },
          [this] { beginRecountBatch(); }}) {}

std::map<std::string, int64_t> chatListBook::readMarks(Error* err) {
  auto marks = n_.ports().collections->readMarks();
  if (!marks.ok()) {
    if (err != nullptr) *err = marks.error();
    return {};
  }
  return std::move(marks).value();
}

namespace {

int64_t readAtOf(const storage::Chat& c, const std::map<std::string, int64_t>& marks) {
  auto it = marks.find(c.ID);
  return std::max(c.ReadAt, it == marks.end() ? int64_t{0} : it->second);
}

bool listedAlways(const std::string& part) { return part == "member" || part == "unknown"; }

}  // namespace

Result<std::vector<ChatInfo>> chatListBook::chatList(bool departed) {
  storage::Store& st = *n_.store();
  VOX_ASSIGN_OR_RETURN(std::vector<storage::Chat> chats, st.ListChats());
  VOX_ASSIGN_OR_RETURN(auto states, st.ChatStates());
  VOX_ASSIGN_OR_RETURN(auto marks, st.ChatJournalMarks());
  std::map<std::string, int64_t> pins = n_.ports().collections->pinnedAt();
  VOX_ASSIGN_OR_RETURN(auto reads, n_.ports().collections->readMarks());

  std::map<std::string, chatRowBase> bases = chatRowBases(chats);
  std::vector<ChatInfo> rows;
  rows.reserve(chats.size());
  for (const auto& c : chats) {
    const chatRowBase& base = bases[c.ID];
    if (!listedAlways(base.part) && (!departed || base.part == "gone")) continue;
    ChatInfo row = base.info;
    int64_t readAt = readAtOf(c, reads);
    row.ReadAt = readAt;
    if (auto p = pins.find(c.ID); p != pins.end() && p->second > 0) {
      row.Pinned = true;
      row.PinnedAt = p->second;
    }
    row.LeftAt = base.leftAt;
    if (row.LeftAt > 0) row.Returnable = base.returnable;
    auto stIt = states.find(c.ID);
    const storage::ChatJournalMark mark = marks.contains(c.ID) ? marks[c.ID] : storage::ChatJournalMark{};
    if (stIt != states.end()) {
      const storage::ChatState& s = stIt->second;
      row.LastTS = s.LastTS;
      row.LastText = s.LastText;
      row.LastAuthor = s.LastAuthor;
      row.LastItem = s.LastItem;
      row.Unread = static_cast<int>(s.Unread);
      row.ReadAt = s.ReadAt;
      if (s.LastTS == 0 && s.LastText.empty() && row.AssemblyMissing.empty() && mark.LastTS > 0) {
        auto [ts, found, _] = lastTimelineTS(c.ID);
        if (found && ts > row.LastTS) row.LastTS = ts;
      }
    } else {
      auto [ts, found, answered] = lastTimelineTS(c.ID);
      if (found) {
        row.LastTS = std::max(row.LastTS, ts);
      } else if (!answered) {
        row.LastTS = std::max(row.LastTS, mark.LastTS);
      }
    }
    if (row.LeftAt > 0) row.Unread = 0;
    if (stIt == states.end() || chatStateStale(stIt->second, mark, readAt)) states_.push(c.ID);
    rows.push_back(std::move(row));
  }
  n_.applyPendingPreview(rows);
  sortChats(rows);
  return rows;
}

std::map<std::string, chatRowBase> chatListBook::chatRowBases(
    const std::vector<storage::Chat>& chats) {
  std::map<std::string, chatRowBase> out;
  std::vector<const storage::Chat*> missing;
  std::set<std::string> ids;
  const uint64_t gen = rows_.generation();
  for (const auto& c : chats) {
    ids.insert(c.ID);
    if (auto b = rows_.get(c.ID)) {
      out[c.ID] = std::move(*b);
    } else {
      missing.push_back(&c);
    }
  }
  rows_.keep(ids);
  if (missing.empty()) return out;
  std::unique_ptr<cfgSource> src;
  if (missing.size() >= 20) {
    src = batchChatCfg(n_.store());
  } else {
    src = std::make_unique<storeCfg>(n_.store());
  }
  for (const auto* c : missing) {
    chatRowBase b = chatRowBaseOf(*src, *c);
    rows_.beforePut();
    rows_.put(c->ID, b, gen);
    out[c->ID] = std::move(b);
  }
  return out;
}

chatRowBase chatListBook::chatRowBaseOf(cfgSource& src, const storage::Chat& chat) {
  const std::string& id = chat.ID;
  chatRowBase b;
  b.part = n_.Participation(id);
  if (!listedAlways(b.part)) {
    if (auto p = n_.store()->GetParticipation(id); p.ok() && p->has_value()) {
      b.leftAt = (*p)->LeftAt != 0 ? (*p)->LeftAt : (*p)->Since;
    }
  }
  ChatInfo& info = b.info;
  info.ID = id;
  std::string title = src.get("chat:title:" + id);
  info.Title = title.empty() ? id : title;
  info.CreatedBy = src.get("membership:creator:" + id);
  std::string target = src.get("membership:genesis-target:" + id);
  if (chatPictureWinsFrom(src, id)) {
    info.PictureFile = chatPictureFileForRowFrom(src, *n_.store(), id);
  } else {
    info.Avatar = src.get("chat:avatar:" + id);
  }
  if (auto seat = n_.store()->GetIntroduction(id, n_.DID()); seat.ok() && seat->has_value()) {
    info.MutedUntil = (*seat)->MutedUntil;
  }
  ChatFeatures f = chatFeaturesFrom(src, id);
  info.ReadReceiptsOff = f.Known && !f.ReadReceipts;
  info.ReactionsOff = f.Known && !f.Reactions;
  info.Encryption = src.get("membership:genesis-mode:" + id);
  info.Form = src.get("membership:genesis-form:" + id);
  info.InviteMode = src.get("membership:invite-mode:" + id);
  info.ClassKnown = !info.Encryption.empty() && !info.Form.empty() && !info.InviteMode.empty();
  info.ClassHint = storedClassHintFrom(src, info.ClassKnown, id);
  if (info.Form == "direct") {
    info.Peer = directPeer(n_.DID(), target, info.CreatedBy);
    if (std::string name = n_.directTitle(id, target, info.CreatedBy); !name.empty()) {
      info.Title = std::move(name);
    }
  } else {
    info.Peer = target;
    info.PastNames = pastNamesFrom(src, id, info.Title);
  }
  info.AssemblyMissing = assemblyMissingWhen(info.ClassKnown, n_.store(), id, info.CreatedBy);
  b.returnable = b.leftAt > 0 && returnCheck(n_, id, chat.InviteToken).ok();
  return b;
}

std::tuple<int64_t, bool, bool> chatListBook::lastTimelineTS(const std::string& chat) {
  auto basis = foldBasis(chat);
  if (!basis.ok()) {
    log::Warn("узел: повторные вступления для строки списка", {{"chat", chat}, {"err", basis.error()}});
    return {0, false, false};
  }
  auto tail = tailItems(chat, *basis);
  if (!tail.ok()) {
    log::Warn("узел: хвост ленты для строки списка", {{"chat", chat}, {"err", tail.error()}});
    return {0, false, false};
  }
  if (tail->empty()) return {0, false, false};
  for (auto it = tail->rbegin(); it != tail->rend(); ++it) {
    if (lastShown(*it)) return {it->TS, true, true};
  }
  if (!assembled(chat)) return {0, false, true};
  return {tail->back().TS, true, true};
}

bool chatListBook::assembled(const std::string& chat) {
  return n_.assemblyMissing(chat, chatCreatorFrom(n_.store(), chat)).empty();
}

// ---- Read marks ----

Error chatListBook::MarkRead(const std::string& chat, int64_t at) {
  if (auto err = n_.store()->SetChatRead(chat, at); !err.ok()) {
    return Errorf("node: отметка прочтения: %w", err);
  }
  if (auto err = n_.ports().collections->publishRead(chat, ChatReadAt(chat)); !err.ok()) {
    states_.push(chat);
    n_.notify();
    return Errorf("node: отметка прочтения в хранилище учётки: %w", err);
  }
  states_.urge(chat);
  return {};
}

int64_t chatListBook::ChatReadAt(const std::string& chat) {
  auto c = n_.store()->GetChat(chat);
  if (!c.ok() || !c->has_value()) return 0;
  auto mark = n_.ports().collections->readMark(chat);
  if (!mark.ok()) return (*c)->ReadAt;
  return std::max((*c)->ReadAt, *mark);
}

// ---- Appearance edits ----

namespace {

int64_t nowMS(Node& n) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             n.executor().wallNow().time_since_epoch())
      .count();
}

}  // namespace

Error chatListBook::UpdateChatMeta(const std::string& chat, const std::optional<std::string>& title,
                                   const std::optional<std::string>& avatar) {
  if (!title && !avatar) return Errorf("node: правка облика чата без полей");
  json::Value f = json::Value::MakeObject();
  f.Set("cat", nowMS(n_));
  if (title) {
    std::string t = std::string(TrimSpace(*title));
    if (t.empty()) return Errorf("node: пустое имя чата");
    f.Set("cn", t);
  }
  if (avatar) f.Set("ca", *avatar);
  return n_.publishAt(chat, "CM", f, 0).error();
}

Error chatListBook::UpdateChatPicture(const std::string& chat,
                                      const std::optional<std::string>& pictureFile) {
  if (!pictureFile) return Errorf("node: правка картинки чата без значения");
  json::Value f = json::Value::MakeObject();
  f.Set("cat", nowMS(n_));
  f.Set("imf", std::string(TrimSpace(*pictureFile)));
  return n_.publishAt(chat, "CM", f, 0).error();
}

}  // namespace vox::engine
