/*
 * Builds the JSON states of a chat's seats and stays, and the media keys shared by file rows.
 * membersState and periodsState read their rows from the node first and return the error if that
 * fails; after that they only add keys. Optional keys are left out when unset, mostly through
 * setIf, so a reader has to treat a missing key as "not set". Nothing is cached: each call asks
 * the node again.
 */
#include "rerave/views/seat_views.h"

#include <array>
#include <utility>

#include "base/timefmt.h"
#include "engine/chats/join.h"
#include "engine/core/node.h"
#include "engine/participation/participation.h"
#include "engine/rotation/debt.h"

namespace vox::rerave {

namespace {

// The numbers serve only to rank the names against each other in seatRole and never reach the
// JSON.
constexpr std::array<std::pair<std::string_view, int>, 6> kBuiltInRoles = {{
    {"creator", 1000},
    {"admin", 100},
    {"mod", 50},
    {"member", 10},
    {"restricted", 5},
    {"viewer", 3},
}};

// A linear search; a name outside the table gets 0, below every built-in role.
int levelOf(std::string_view role) {
  for (const auto& [name, level] : kBuiltInRoles) {
    if (name == role) return level;
  }
  return 0;
}

std::string timeOf(const storage::Time& t) {
  return FormatRFC3339Nano(Time::FromSystem(t).UTC());
}

}  // namespace

std::string seatRole(const std::vector<std::string>& roles) {
  std::string best;
  int level = 0;
  for (const std::string& r : roles) {
    const int l = levelOf(r);
    // Strictly greater, so a role of level 0 is never picked and the first of equals stays. For
    // {"helper", "mod", "member"} the levels are 0, 50 and 10, and "mod" wins. A lone "restricted"
    // (5) is returned as it is, although it ranks below the default "member".
    if (l > level) {
      best = r;
      level = l;
    }
  }
  return best.empty() ? "member" : best;
}

// Sizes and duration have to be above 0 to be written, so -3 is dropped just like 0.
void addFileDescription(json::Value& row, const FileItem& f) {
  setIf(row, "title", f.Title);
  setIf(row, "artist", f.Artist);
  if (f.Duration > 0) row.Set("duration", f.Duration);
  if (f.Width > 0) row.Set("width", f.Width);
  if (f.Height > 0) row.Set("height", f.Height);
  if (!f.Waveform.empty()) {
    json::Value wave = json::Value::MakeArray();
    // The step through unsigned char keeps bytes in 0..255; where char is signed, 0xff would
    // otherwise come out as -1.
    for (char b : f.Waveform) wave.Append(static_cast<int64_t>(static_cast<unsigned char>(b)));
    row.Set("waveform", std::move(wave));
  }
  if (!f.Info.empty()) {
    // An info block that does not read is left out, not guessed at.
    if (auto info = json::Parse(f.Info); info.ok()) row.Set("info", std::move(*info));
  }
  setIf(row, "thumbId", f.ThumbID);
  setIf(row, "coverId", f.CoverID);
}

std::string viewTime(int64_t unixMicro) {
  return FormatRFC3339Nano(Time::FromUnixMicro(unixMicro));
}

Result<json::Value> membersState(engine::Node& node, const std::string& chat) {
  auto members = node.Members(chat);
  if (!members.ok()) return members.error();
  json::Value rows = json::Value::MakeArray();
  for (const engine::Member& m : *members) {
    json::Value v = json::Value::MakeObject();
    v.Set("id", m.ID);
    v.Set("role", seatRole(m.Roles));
    v.Set("status", m.Status);
    v.Set("joinedAt", timeOf(m.JoinedAt));
    setIf(v, "name", m.Name);
    setIf(v, "invitedBy", m.InvitedBy);
    setIf(v, "lang", m.Lang);
    setIf(v, "image", m.Image);
    setIf(v, "imageFile", m.ImageFile);
    // Written as the raw number, unlike joinedAt and leftAt, which are text.
    if (m.MutedUntil > 0) v.Set("muted", m.MutedUntil);
    // Asked for each member separately; the key is missing, not false, when this node may not
    // remove the seat.
    if (engine::CanRemove(node, chat, m.ID)) v.Set("canRemove", true);
    setIf(v, "coldPublicKey", node.coldKeys().ColdPubOf(m.ID));
    setIf(v, "hotPublicKey", m.HotPub);
    setIf(v, "mailboxPublicKey", m.Mailbox);
    // The leave keys belong to former seats only, so old leave data on a seat with another status
    // is not shown.
    if (m.Status == "former") {
      // A default time stands for "unset" and is left out instead of being written as a date.
      if (m.LeftAt != storage::Time{}) v.Set("leftAt", timeOf(m.LeftAt));
      setIf(v, "leftReason", m.LeftReason);
      setIf(v, "removedBy", m.RemovedBy);
    }
    rows.Append(std::move(v));
  }
  json::Value state = json::Value::MakeObject();
  state.Set("members", std::move(rows));
  // The own join that seats the node nowhere: said, not left silent.
  if (auto refused = engine::OwnJoinRefusal(node, chat)) {
    state.Set("ownSeat", "not-seated");
    state.Set("ownSeatReason", *refused);
  }
  const std::string rotation = engine::KeyRotationState(node, chat);
  // A finished rotation adds no keys at all; the cause is looked up only for the other states.
  if (rotation != engine::kRotated) {
    state.Set("keyRotation", rotation);
    const engine::pendingCause cause = engine::PendingKeyRotationCause(node, chat);
    setIf(state, "keyRotationCause", cause.Cause);
    // A target is written only next to a cause, for example "removal" with the id of the removed
    // member.
    if (!cause.Cause.empty() && !cause.Target.empty()) {
      state.Set("keyRotationCauseTarget", cause.Target);
    }
    setIf(state, "keyRotationReason", cause.Reason);
  }
  return state;
}

Result<json::Value> periodsState(engine::Node& node, const std::string& chat) {
  auto periods = node.MembershipPeriods(chat);
  if (!periods.ok()) return periods.error();
  json::Value rows = json::Value::MakeArray();
  // One row per stay, so a did can appear more than once.
  for (const auto& p : *periods) {
    json::Value v = json::Value::MakeObject();
    v.Set("did", p->DID);
    v.Set("name", p->Name);
    v.Set("from", viewTime(p->From));
    v.Set("isCreator", p->IsCreator);
    // An open stay has no "to"; its absence is how a reader tells that the member is still there.
    if (!p->Open()) v.Set("to", viewTime(p->To));
    setIf(v, "invitedBy", p->InviterDID);
    setIf(v, "leftReason", p->LeftReason);
    setIf(v, "removedBy", p->RemovedBy);
    rows.Append(std::move(v));
  }
  json::Value state = json::Value::MakeObject();
  state.Set("periods", std::move(rows));
  return state;
}

}  // namespace vox::rerave
