/*
 * Turns events into stored timeline rows and back, and writes them together with the read receipts
 * they carry. On the way in, timelineRowOf serialises the event as the payload and copies out the
 * fields kept beside it: position, target, references and visibility. On the way back, eventOfRow
 * rebuilds the event from the payload alone, so a field missing there is lost even if the row has
 * it as a column. putTimelineRowTo joins the two writes, receipts first.
 */
#include "engine/timeline/rows.h"

#include <cmath>

#include "base/json.h"
#include "engine/pipeline/event_types.h"
#include "engine/timeline/items.h"

namespace vox::engine {

std::vector<receiptEvent> receiptEventsOf(const Event& ev) {
  std::vector<receiptEvent> out;
  if (ev.Type != "RR" || !ev.Content || !ev.Content->IsObject()) return out;
  const json::Value* rids = ev.Content->Find("rids");
  if (rids == nullptr || !rids->IsArray()) return out;
  // The event's own time stands in when "rat" is absent, not a number or out of range.
  int64_t readAt = ev.TS;
  if (const json::Value* rat = ev.Content->Find("rat"); rat != nullptr && rat->IsNumber()) {
    auto d = rat->AsDouble();
    // "rat" is scaled by a million to microseconds, so 1.5 becomes 1500000. The upper bound keeps
    // the product at or below 9.2e18, just under the int64_t maximum of about 9.22e18; converting
    // a larger double would be undefined behaviour.
    if (d && std::isfinite(*d) && *d > 0 && *d < 9.2e12) {
      readAt = static_cast<int64_t>(std::trunc(*d * 1'000'000));
    }
  }
  for (const auto& r : rids->array()) {
    // One bad entry is skipped without dropping the rest: ["m1","",5,"m2"] gives receipts for m1
    // and m2. Repeated ids are not merged here.
    if (!r.IsString() || r.str().empty()) continue;
    out.push_back(receiptEvent{r.str(), ev.Sender, readAt, ev.TS, ev.ID});
  }
  return out;
}

// Written member by member from the event itself, in the order eventOfRow
// reads them: an object built first copied the content and meta trees, the
// largest part of a row, once more per received message.
Result<std::string> marshalEventPayload(const Event& ev) {
  json::WriteOptions o;
  // Part of the stored byte format: escaping "<", ">" and "&" would make new payloads differ from
  // the rows already written.
  o.escape_html = false;
  std::string out;
  // A starting size only. Meta, Content and any escaping are not counted, so the string may still
  // grow.
  out.reserve(160 + ev.ID.size() + ev.ChatID.size() + ev.Sender.size() + ev.Name.size() +
              ev.Text.size() + ev.Signable.size());
  out += '{';
  auto member = [&](std::string_view key) {
    // A size of 1 means only the opening brace is there, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    json::WriteString(key, &out, o);
    out += ':';
  };
  auto text = [&](std::string_view key, std::string_view value) {
    member(key);
    json::WriteString(value, &out, o);
  };
  text("ID", ev.ID);
  text("ChatID", ev.ChatID);
  member("TS");
  out += std::to_string(ev.TS);
  text("Type", ev.Type);
  text("Sender", ev.Sender);
  text("Name", ev.Name);
  text("Text", ev.Text);
  member("Meta");
  if (ev.Meta.IsObject()) {
    VOX_RETURN_IF_ERROR(json::Write(ev.Meta, &out, o));
  } else {
    out += "{}";
  }
  member("Content");
  if (ev.Content) {
    VOX_RETURN_IF_ERROR(json::Write(*ev.Content, &out, o));
  } else {
    out += "null";
  }
  member("ContentBlind");
  out += ev.ContentBlind ? "true" : "false";
  text("Signable", ev.Signable);
  out += '}';
  return out;
}

Result<Event> eventOfRow(const storage::TimelineEvent& row) {
  auto v = json::Parse(row.Payload);
  if (!v.ok()) return Errorf("node: строка ленты %s: %w", row.EventID, v.error());
  if (!v->IsObject()) {
    return Errorf("node: строка ленты %s: %w", row.EventID, Error::New("груз не объект"));
  }
  Event ev;
  ev.ID = std::string(v->GetString("ID"));
  ev.ChatID = std::string(v->GetString("ChatID"));
  if (const auto* ts = v->Find("TS"); ts != nullptr) ev.TS = wholeNumber(ts);
  ev.Type = std::string(v->GetString("Type"));
  ev.Sender = std::string(v->GetString("Sender"));
  ev.Name = std::string(v->GetString("Name"));
  ev.Text = std::string(v->GetString("Text"));
  if (auto* meta = v->Find("Meta"); meta != nullptr && meta->IsObject()) {
    ev.Meta = std::move(*meta);
  } else {
    ev.Meta = json::Value::MakeObject();
  }
  // An absent Content is written as null, so null is read back as absent. A Content that itself
  // held JSON null therefore also returns as absent.
  if (auto* c = v->Find("Content"); c != nullptr && !c->IsNull()) ev.Content = std::move(*c);
  if (const auto* b = v->Find("ContentBlind"); b != nullptr && b->IsBool()) {
    ev.ContentBlind = *b->AsBool();
  }
  ev.Signable = std::string(v->GetString("Signable"));
  return ev;
}

Result<storage::TimelineEvent> timelineRowOf(const Event& ev) {
  // A payload the event already carries is reused without being checked against the fields, so
  // whoever changes the event after setting RowPayload must clear or renew it, or the columns and
  // the payload will disagree.
  auto payload = ev.RowPayload.empty() ? marshalEventPayload(ev)
                                       : Result<std::string>(ev.RowPayload);
  if (!payload.ok()) return Errorf("node: строка ленты %s: %w", ev.ID, payload.error());
  storage::TimelineEvent row;
  row.ChatID = ev.ChatID;
  row.EventID = ev.ID;
  // The place on the axis is the event's time less its offset: a time of 500 with an offset of 100
  // gives 400. Type "G" is pinned to 0.
  row.Pos = ev.Type == "G" ? 0 : ev.TS - offsetOf(ev);
  row.TS = ev.TS;
  row.Type = ev.Type;
  row.Sender = ev.Sender;
  const json::Value& meta = ev.Meta;
  // Only these types take a target from Meta's "t"; an "M" event with a "t" keeps an empty target.
  // "FA" names its target inside Content instead.
  if (ev.Type == "E" || ev.Type == "D" || ev.Type == "RC" || ev.Type == "RX") {
    if (meta.IsObject()) row.Target = std::string(meta.GetString("t"));
  } else if (ev.Type == "FA" && ev.Content && ev.Content->IsObject()) {
    if (const auto* f = ev.Content->Find("f"); f != nullptr && f->IsObject()) {
      row.Target = std::string(f->GetString("id"));
    }
  }
  if (const auto* fr = meta.IsObject() ? meta.Find("fr") : nullptr; fr != nullptr && fr->IsArray()) {
    for (const auto& f : fr->array()) {
      if (f.IsString() && !f.str().empty()) row.Refs.push_back(f.str());
    }
  }
  row.InTimeline = IsTimelineVisibleType(ev.Type);
  row.Payload = std::move(payload).value();
  row.Blind = ev.ContentBlind;
  return row;
}

// Nothing is undone here on failure: receipts stored before the failing one stay unless the
// caller's transaction rolls them back. Events that name no messages succeed without a write.
Error putReceiptsTo(storage::TimelineStore& st, const Event& ev) {
  for (const auto& r : receiptEventsOf(ev)) {
    if (auto err = st.PutReceipt(storage::Receipt{ev.ChatID, r.message, r.sender, r.readAt, ev.ID});
        !err.ok()) {
      return Errorf("node: квитанция %s: %w", ev.ID, err);
    }
  }
  return {};
}

Error putTimelineRowTo(storage::TimelineStore& st, const Event& ev) {
  // Built before anything is written, so an event that cannot be serialised leaves no receipts
  // behind either.
  VOX_ASSIGN_OR_RETURN(storage::TimelineEvent row, timelineRowOf(ev));
  VOX_RETURN_IF_ERROR(putReceiptsTo(st, ev));
  return st.PutTimelineEvent(row);
}

}  // namespace vox::engine
