// The timeline projection, the way back from rows to items, the set
// version check and forgetting a chat's projection.
#include <unordered_set>

#include "base/log.h"
#include "engine/chores/activity.h"
#include "engine/pipeline/event_types.h"
#include "engine/timeline/timeline.h"

namespace vox::engine {

// ---- Projection ----

Error timelineProjection::Apply(const Event& ev) { return n_->putIndexedRow(n_->store(), ev); }

// Does the same work as Apply, but writes through the given store, so the row and its search terms
// share the caller's transaction.
Error timelineProjection::ApplyWith(storage::Store& tx, const Event& ev) {
  return n_->putIndexedRow(tx, ev);
}

// Does the costly part of the row, serializing and sealing, ahead of the write. Leaving RowPayload
// as it was is a valid outcome.
void timelineProjection::Prepare(Event& ev, const storage::TextSealer* sealer) {
  auto payload = marshalEventPayload(ev);
  // A failure is left to the write, which makes the payload again and
  // reports it there.
  if (!payload.ok()) return;
  if (sealer == nullptr) {
    ev.RowPayload = std::move(payload).value();
    return;
  }
  auto sealed = sealer->SealText(*payload);
  // When sealing fails the plain payload is not stored in its place; RowPayload is left alone.
  if (sealed.ok()) ev.RowPayload = std::move(sealed).value();
}

std::vector<std::string> timelineProjection::Types() { return timelineTypes(); }

// The row goes first, and if it fails no terms are indexed for it.
Error timelineBook::putIndexedRow(storage::Store& st, const Event& ev) {
  VOX_RETURN_IF_ERROR(putTimelineRowTo(st, ev));
  return d_.port->indexEventTerms(st, ev);
}

// Forgets the ready projections when the set of visible types has changed. The new version is
// saved last, so a failure midway makes the next call start over; chats already forgotten are no
// longer marked ready and are passed by.
Error timelineBook::ensureTimelineSetVersion() {
  auto stored = d_.store->GetConfig(std::string(kTimelineSetVersionKey));
  if (!stored.ok()) return Errorf("engine: чтение версии набора ленты: %w", stored.error());
  const std::string was = stored->value_or("");
  if (was == kTimelineSetVersion) return {};
  auto chats = d_.store->ListChats();
  if (!chats.ok()) return Errorf("engine: список чатов: %w", chats.error());
  int64_t forgotten = 0;
  for (const auto& c : *chats) {
    if (!d_.marks->timelineReady(c.ID)) continue;
    VOX_RETURN_IF_ERROR(forgetTimeline(c.ID));
    ++forgotten;
  }
  // A store with no saved version and nothing to forget is new, and nothing is logged for it.
  if (!was.empty() || forgotten > 0) {
    log::Info("набор видимых в ленте типов изменился — проекция будет собрана заново",
              {{"было", was}, {"стало", kTimelineSetVersion}, {"чатов", forgotten}});
  }
  return d_.store->SetConfig(std::string(kTimelineSetVersionKey),
                             std::string(kTimelineSetVersion));
}

// ---- Rows back to items ----

namespace {

// The read flag tells this result from the default value that chatMembershipOf returns on a failed
// read.
chatMembership membershipOf(const std::vector<storage::MembershipEvent>& evs) {
  chatMembership m;
  m.read = true;
  m.periods = FoldPeriods(evs);
  for (const auto& e : evs) {
    // Keeps the earliest genesis time, with 0 meaning none found yet: events at 20 and then 10
    // give 10.
    if (e.Type == "G" && (m.start == 0 || e.TS < m.start)) m.start = e.TS;
  }
  m.repeats = rejoinRepeats(evs);
  return m;
}

}  // namespace

chatMembership chatMembershipOf(storage::IntroductionStore& st, const std::string& chat) {
  auto evs = st.ListMembershipEvents(chat);
  if (!evs.ok()) return {};
  return membershipOf(*evs);
}

// Unlike chatMembershipOf, passes a failed membership read on as an error, so rows are not judged
// against an empty membership.
Result<rowFoldBasis> foldBasisOf(storage::Store& st, const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(auto evs, st.ListMembershipEvents(chat));
  rowFoldBasis b;
  b.m = membershipOf(evs);
  b.facts = factsOf(st, chat);
  return b;
}

// The mode decides about related rows: whole fetches none, own uses them for folding and then
// drops their items, and other modes keep them in the result.
Result<std::vector<TimelineItem>> timelineBook::itemsOfRows(
    storage::Store& st, const std::string& chat, const rowFoldBasis& basis,
    const std::vector<storage::TimelineEvent>& rows, rowFold how) {
  if (rows.empty()) return std::vector<TimelineItem>{};
  std::vector<storage::TimelineEvent> extras;
  if (how != rowFold::whole) {
    VOX_ASSIGN_OR_RETURN(extras, timelineExtrasFrom(st, chat, rows));
  }
  const chatFacts& facts = basis.facts;
  const chatMembership& m = basis.m;
  std::vector<TimelineItem> items;
  std::vector<messageChange> changes;
  std::unordered_set<std::string> seen;
  int64_t kept = 0, failed = 0;
  items.reserve(rows.size() + extras.size());
  // The requested rows come first, so a duplicate among the extras is the one skipped. The const
  // cast gives both pointers one type, which the braced list needs.
  for (const std::vector<storage::TimelineEvent>* list : {&rows, &std::as_const(extras)}) {
    for (const auto& row : *list) {
      if (!seen.insert(row.EventID).second) continue;
      ++kept;
      auto ev = eventOfRow(row);
      if (!ev.ok()) {
        // An unreadable row is counted and skipped, so one bad row does not cost the caller the
        // rest.
        ++failed;
        continue;
      }
      if (auto c = messageChangeOf(*ev)) {
        changes.push_back(std::move(*c));
        continue;
      }
      if (m.repeats.count(ev->ID) > 0) continue;
      auto it = timelineItem(*ev, d_.did, facts, m.start, m.periods);
      if (!it) continue;
      if (auto l = facts.langs.find(it->AuthorID); l != facts.langs.end()) it->AuthorLang = l->second;
      // Relaying is known only from the row, not from the event, so the status is raised here.
      // Items without the "saved" status keep what they have.
      if (row.RelayedAt > 0 && it->Status == "saved") it->Status = "relayed";
      items.push_back(std::move(*it));
    }
  }
  if (failed > 0) {
    log::Warn("лента: строки проекции не разобраны",
              {{"chat", chat}, {"строк", kept}, {"не прочитано", failed}});
  }
  // These steps follow the order used in journalFold::finish. Keep the two in step, or the same
  // chat could look different when read from rows and from the log.
  items = foldAttachments(std::move(items));
  orderTimeline(items);
  countCallSpots(items);
  foldMessageChanges(items, std::move(changes), chatCreatorFrom(&st, chat), seatedAtOver(m.periods));
  // This has to wait until folding is done, because the fetched rows may carry the edits, file
  // details or call lines that the requested items need.
  if (how == rowFold::own && !extras.empty()) {
    // Items of the fetched rows only helped to fold.
    std::unordered_set<std::string> own;
    for (const auto& r : rows) own.insert(r.EventID);
    std::erase_if(items, [&own](const TimelineItem& it) { return own.count(it.ID) == 0; });
  }
  return items;
}

// ---- Forgetting ----

Error timelineBook::forgetTimeline(const std::string& chat) {
  // Holds the chat's lock until the return; the Locked variant is for callers that already have
  // it.
  auto held = d_.lockChat(chat);
  return forgetTimelineLocked(chat);
}

Error timelineBook::forgetTimelineLocked(const std::string& chat) {
  d_.port->clearIncomplete(chat);
  // The ready mark goes before the rows are dropped. If a later step fails, the chat is left
  // marked as not ready instead of ready with its rows gone.
  VOX_RETURN_IF_ERROR(d_.marks->clearTimelineReady(chat));
  VOX_RETURN_IF_ERROR(d_.marks->forgetSearchIndex(chat));
  return d_.store->DropTimeline(chat);
}

}  // namespace vox::engine
