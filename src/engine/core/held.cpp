// Held sends: a text message into an "enhanced" chat whose roster is not
// known yet is stored with the moment the user pressed send and published,
// stamped with that moment, once the roster arrives.
#include "base/log.h"
#include "crypto/crypto.h"
#include "engine/core/node.h"
#include "internal/microclock/microclock.h"

namespace vox::engine {
namespace {

// The parts of a held message that travel as JSON in PendingSend::Payload. The name is the one in
// use when the user pressed send, so a rename before the flush does not change it.
struct heldPayload {
  std::string replyTo, quote, format, name;
};

// Empty fields are left out, so a plain message stores little beyond the name, and decodePayload
// gives a left-out field back as an empty string.
Result<std::string> encodePayload(const heldPayload& p) {
  json::Value v = json::Value::MakeObject();
  if (!p.replyTo.empty()) v.Set("replyTo", p.replyTo);
  if (!p.quote.empty()) v.Set("quote", p.quote);
  if (!p.format.empty()) v.Set("format", p.format);
  if (!p.name.empty()) v.Set("name", p.name);
  return json::Marshal(v);
}

Result<heldPayload> decodePayload(const std::string& text) {
  heldPayload p;
  // An empty payload counts as a record with no extra fields, not as a parse error.
  if (text.empty()) return p;
  VOX_ASSIGN_OR_RETURN(auto v, json::Parse(text));
  json::RecordReader r(v);
  r.String("replyTo", &p.replyTo).String("quote", &p.quote).String("format", &p.format).String(
      "name", &p.name);
  VOX_RETURN_IF_ERROR(r.error());
  return p;
}

}  // namespace

// Stores the message and returns the id of the held record. pendingTimelineItems shows the message
// under that id, and the flush deletes the record by it. A store without the pending-send port
// cannot hold anything, so the caller gets ErrRosterPending back.
Result<std::string> Node::holdSend(const std::string& chat, const std::string& text,
                                   const std::string& replyTo, const std::string& format,
                                   const std::string& quote) {
  auto* ps = storage::Port<storage::PendingSendStore>(store_);
  if (ps == nullptr) return ErrRosterPending;
  auto payload = encodePayload({replyTo, quote, format, Name()});
  if (!payload.ok()) return Errorf("отложенная отправка: свёртка полей: %w", payload.error());
  auto id = crypto::OpaqueID();
  if (!id.ok()) return Errorf("отложенная отправка: имя: %w", id.error());
  // The stamp is taken here, at the press, and publishAt later reuses it: a message held at 1000
  // and released at 5000 still carries 1000.
  storage::PendingSend rec{*id, chat, text, *payload, microclock::Next()};
  VOX_RETURN_IF_ERROR(ps->PutPendingSend(rec));
  log::Info("отправка отложена: состав чата ещё не приехал", {{"chat", chat}, {"id", *id}});
  // Announced after the record is stored, so a listener that reads the timeline in response finds
  // it.
  notifyOwnEvent(chat, "M");
  return *id;
}

// A missing port and a failed read both come back as an empty list, so callers cannot tell them
// from a chat with nothing held.
std::vector<storage::PendingSend> Node::pendingSends(const std::string& chat) {
  auto* ps = storage::Port<storage::PendingSendStore>(store_);
  if (ps == nullptr) return {};
  auto list = ps->ListPendingSends(chat);
  if (!list.ok()) return {};
  return std::move(list).value();
}

// Single flight per chat: a trigger that arrives while the chat's flush runs
// makes that flush run once more instead of running beside it, so a held
// record is never published twice.
void Node::flushPendingSends(const std::string& chat) {
  // flushPendingSendsOnce uses the port without a null check and depends on this one.
  if (storage::Port<storage::PendingSendStore>(store_) == nullptr) return;
  {
    std::lock_guard lk(flushMu_);
    // Two triggers arriving during one pass leave a single entry in flushAgain_, so one further
    // pass answers both.
    if (!flushing_.insert(chat).second) {
      flushAgain_.insert(chat);
      return;
    }
  }
  // The chat's place is given back on every way out, an exception from a
  // projection included; else no later trigger would flush the chat again.
  struct placeGuard {
    Node* n;
    const std::string& chat;
    ~placeGuard() {
      std::lock_guard lk(n->flushMu_);
      n->flushing_.erase(chat);
      n->flushAgain_.erase(chat);
    }
  } place{this, chat};
  for (;;) {
    flushPendingSendsOnce(chat);
    std::lock_guard lk(flushMu_);
    if (flushAgain_.erase(chat) == 0) return;
  }
}

// One pass over the chat's held records. A record is deleted after its own publish succeeds; one
// that fails stays stored for a later flush.
void Node::flushPendingSendsOnce(const std::string& chat) {
  auto* ps = storage::Port<storage::PendingSendStore>(store_);
  auto list = ps->ListPendingSends(chat);
  if (!list.ok()) {
    log::Warn("отложенные отправки не прочитаны", {{"chat", chat}, {"причина", list.error()}});
    return;
  }
  for (const auto& rec : *list) {
    auto p = decodePayload(rec.Payload);
    if (!p.ok()) {
      log::Warn("отложенная отправка не разобрана", {{"id", rec.ID}, {"причина", p.error()}});
      // An unreadable record stays in the store and does not hold up those after it.
      continue;
    }
    json::Value f = json::Value::MakeObject();
    f.Set("n", p->name);
    f.Set("m", rec.Text);
    // The quote goes out only together with the reply it belongs to; pendingTimelineItems applies
    // the same rule, so the held item looks like the message that will be sent.
    if (!p->replyTo.empty()) {
      f.Set("t", p->replyTo);
      if (!p->quote.empty()) f.Set("q", p->quote);
    }
    if (!p->format.empty()) f.Set("mf", p->format);
    auto r = publishAt(chat, "M", f, rec.PressedAt);
    if (!r.ok()) {
      // A roster still unknown would stop the chat's other records too, so the pass ends and they
      // wait for the next trigger. Other failures skip just the one record.
      if (Is(r.error(), ErrRosterPending)) return;
      log::Warn("отложенная отправка не выпущена", {{"id", rec.ID}, {"причина", r.error()}});
      continue;
    }
    if (auto err = ps->DeletePendingSend(rec.ID); !err.ok()) {
      log::Warn("отложенная отправка выпущена, но не снята", {{"id", rec.ID}, {"причина", err}});
    }
  }
}

// Builds timeline items from the held records, authored by this node and marked "pending". Nothing
// is changed in the store.
std::vector<TimelineItem> Node::pendingTimelineItems(const std::string& chat) {
  auto* ps = storage::Port<storage::PendingSendStore>(store_);
  if (ps == nullptr) return {};
  auto list = ps->ListPendingSends(chat);
  if (!list.ok()) {
    log::Warn("отложенные отправки не прочитаны для ленты", {{"chat", chat}, {"причина", list.error()}});
    return {};
  }
  std::vector<TimelineItem> out;
  out.reserve(list->size());
  for (const auto& rec : *list) {
    TimelineItem it;
    it.ID = rec.ID;
    it.Kind = "text";
    it.Status = "pending";
    it.AuthorID = did_;
    it.Text = rec.Text;
    it.TS = rec.PressedAt;
    auto p = decodePayload(rec.Payload);
    // The text and press time sit outside the payload, so the item is still shown when the payload
    // cannot be read, without name, reply or format.
    if (!p.ok()) {
      log::Warn("поля отложенной отправки не разобраны", {{"id", rec.ID}, {"причина", p.error()}});
    } else {
      it.AuthorName = p->name;
      if (!p->replyTo.empty()) {
        it.ReplyTo = p->replyTo;
        it.Quote = p->quote;
      }
      it.Format = p->format;
    }
    out.push_back(std::move(it));
  }
  return out;
}

TimelinePage Node::withPendingSends(const std::string& chat, TimelinePage page) {
  // Held messages join the newest page alone; otherwise they would turn up again on each older
  // page the user scrolls to.
  if (page.HasNewer) return page;
  std::vector<TimelineItem> held = pendingTimelineItems(chat);
  if (held.empty()) return page;
  for (auto& it : held) page.Items.push_back(std::move(it));
  // Appending is not enough: messages that arrived after the press may carry later stamps, so the
  // page is sorted again. It can also end up longer than the page that was passed in.
  orderTimeline(page.Items);
  return page;
}

void Node::applyPendingPreview(std::vector<ChatInfo>& rows) {
  auto* ps = storage::Port<storage::PendingSendStore>(store_);
  if (ps == nullptr) return;
  auto chats = ps->PendingSendChats();
  if (!chats.ok()) {
    log::Warn("чаты с отложенными отправками не прочитаны для списка", {{"причина", chats.error()}});
    return;
  }
  std::set<std::string> held(chats->begin(), chats->end());
  for (auto& row : rows) {
    if (!held.contains(row.ID)) continue;
    std::vector<TimelineItem> items = pendingTimelineItems(row.ID);
    if (items.empty()) continue;
    // Takes the last listed record as the latest press, so the preview depends on the order
    // ListPendingSends returns.
    const TimelineItem& last = items.back();
    // A tie goes to the held message: with LastTS 100, one pressed at 100 takes over the preview
    // and one pressed at 99 leaves the row as it was.
    if (last.TS < row.LastTS) continue;
    row.LastTS = last.TS;
    row.LastText = previewOf(nullptr, last);
    row.LastAuthor = last.AuthorName;
    row.LastItem = lastMessageJSON(nullptr, last);
  }
}

// Hands the flush to a task, so the caller does not wait for publishing. No task is started when
// the node is stopping or the store cannot hold sends.
void Node::SchedulePendingSendFlush() {
  if (ctx_.Done() || storage::Port<storage::PendingSendStore>(store_) == nullptr) return;
  goTask([this] { flushAllPendingSends(); });
}

void Node::flushAllPendingSends() {
  auto* ps = storage::Port<storage::PendingSendStore>(store_);
  if (ps == nullptr) return;
  auto chats = ps->PendingSendChats();
  if (!chats.ok()) {
    log::Warn("чаты с отложенными отправками не прочитаны", {{"причина", chats.error()}});
    return;
  }
  for (const auto& c : *chats) {
    // Checked between chats, so a stopping node finishes the current chat at most; the remaining
    // records stay stored.
    if (ctx_.Done()) return;
    flushPendingSends(c);
  }
}

}  // namespace vox::engine
