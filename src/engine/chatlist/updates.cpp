// The change stream: what each newly logged envelope means for a reader,
// computed from the log on demand.
#include "engine/chatlist/chatlist.h"
#include "engine/core/node.h"
#include "engine/pipeline/decoder.h"
#include "engine/timeline/timeline.h"

namespace vox::engine {
namespace {

// A missing field and one of another type both give an empty string, so callers have a single case
// to check.
std::string stringAt(const json::Value* v) {
  return v != nullptr && v->IsString() ? v->str() : std::string();
}

// A call event without a "cid" is still reported, with that field empty.
std::optional<CallEvent> callEvent(const Event& ev) {
  if (ev.Type != "CO" && ev.Type != "CN" && ev.Type != "CX" && ev.Type != "CE") return std::nullopt;
  return CallEvent{ev.Type, ev.Sender, ev.TS, stringAt(ev.Meta.Find("cid"))};
}

// What decoding one chat's events needs, loaded once per chat in each UpdatesSince call.
struct chatView {
  chatFacts facts;
  chatMembership members;
};

}  // namespace

// "RC" gives On = true and "RX" gives On = false. The emoji is taken from the content first and
// from Meta if that gives none; without a target or an emoji there is no update. An unknown sender
// leaves SenderName empty.
std::optional<ReactionEvent> reactionUpdate(const Event& ev,
                                            const std::map<std::string, std::string>& names) {
  if (ev.Type != "RC" && ev.Type != "RX") return std::nullopt;
  std::string target = stringAt(ev.Meta.Find("t"));
  std::string emoji;
  if (ev.Content) emoji = stringAt(ev.Content->Find("em"));
  if (emoji.empty()) emoji = stringAt(ev.Meta.Find("em"));
  if (target.empty() || emoji.empty()) return std::nullopt;
  ReactionEvent r;
  r.On = ev.Type == "RC";
  r.MessageID = target;
  r.Emoji = emoji;
  r.SenderDID = ev.Sender;
  if (auto n = names.find(ev.Sender); n != names.end()) r.SenderName = n->second;
  r.TS = ev.TS;
  return r;
}

// Works in two passes: the first decodes each row and collects timeline items, the second puts the
// folded items back. Each raw row gives one update in the store's order; one that fails to decode
// keeps Seq and ChatID with Decoded unset. A negative limit is passed on as 0.
Result<std::vector<Update>> chatListBook::UpdatesSince(int64_t after, int limit) {
  storage::Store& st = *n_.store();
  VOX_ASSIGN_OR_RETURN(auto raws, st.ListRawEnvelopesAfterSeq(after, limit > 0 ? limit : 0));
  // The node's key source, without taking a share of its ownership.
  auto dec = NewStoreDecoder(std::shared_ptr<KeySource>(std::shared_ptr<KeySource>{}, &n_.keys()));
  std::map<std::string, chatView> views;
  // References into a std::map survive later insertions, so the returned view stays valid while
  // other chats are added.
  auto viewOf = [&](const std::string& chat) -> chatView& {
    auto it = views.find(chat);
    if (it != views.end()) return it->second;
    chatView v{factsOf(st, chat), chatMembershipOf(st, chat)};
    return views.emplace(chat, std::move(v)).first->second;
  };

  std::vector<Update> out;
  out.reserve(raws.size());
  std::vector<TimelineItem> items;
  for (const auto& raw : raws) {
    Update u;
    u.Seq = raw.Seq;
    u.ChatID = raw.ChatID;
    auto ev = dec->Decode(raw);
    if (ev.ok()) {
      u.Decoded = true;
      chatView& v = viewOf(raw.ChatID);
      u.Call = callEvent(*ev);
      u.Reaction = reactionUpdate(*ev, v.facts.names);
      if (auto it = timelineItem(*ev, n_.DID(), v.facts, v.members.start, v.members.periods)) {
        if (auto l = v.facts.langs.find(it->AuthorID); l != v.facts.langs.end()) {
          it->AuthorLang = l->second;
        }
        // Copied before the move below, because the last loop finds the folded item by this ID.
        u.Item = *it;
        items.push_back(std::move(*it));
      }
    }
    out.push_back(std::move(u));
  }
  std::map<std::string, TimelineItem> folded;
  // Folding sees just the items of this call, so an attachment and its message meet here only when
  // both lie in the range read.
  for (auto& it : foldAttachments(std::move(items))) {
    std::string id = it.ID;
    folded.emplace(std::move(id), std::move(it));
  }
  for (auto& u : out) {
    if (u.Item.ID.empty()) continue;
    auto f = folded.find(u.Item.ID);
    // An item that folding did not keep is blanked, but its update stays in the stream with its
    // Seq.
    u.Item = f == folded.end() ? TimelineItem{} : f->second;
  }
  return out;
}

}  // namespace vox::engine
