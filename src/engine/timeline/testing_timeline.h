// For timeline tests: a node in a "basic" group chat of three members (the
// node itself, the creator; Аня; Боря), whose roster is written straight
// into the store and whose keys a fake key source holds, so that sealed
// events of any member pass the real pipeline and the real timeline
// projection. Events get strictly rising times one millisecond apart.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/test_ok.h"
#include "engine/history/history_executor.h"
#include "engine/membership/testing_kit.h"

namespace vox::engine::testing {

inline constexpr int64_t kTimelineT0 = 1'700'000'000'000'000;

// The parts of a node whose timers stand still: its background fill,
// due two seconds after the node started, never runs. For tests that read
// a chat while it is not ready, however slowly their set-up runs.
inline NodeParts stillTimerParts() {
  NodeParts p = kitNodeParts();
  p.executor = std::make_shared<manualExecutor>();
  return p;
}

struct timelineRig {
  static inline const std::string kMeta = std::string(32, 'm');
  static inline const std::string kContent = std::string(32, 'c');

  std::shared_ptr<FakeKeySource> keys = std::make_shared<FakeKeySource>();
  std::unique_ptr<kitNode> n;
  kitMember a = newMember("Аня"), b = newMember("Боря");
  std::string chat;
  int64_t t = kTimelineT0;

  explicit timelineRig(NodeParts parts = kitNodeParts(), std::string chatID = "default:chat:tl",
                       const kitNode::Layers& layers = {})
      : chat(std::move(chatID)) {
    parts.keys = keys;
    n = std::make_unique<kitNode>(std::vector<std::string>{}, std::move(parts), layers);
    addChat(chat);
  }
  Node& node() { return *n->node; }
  storage::Store& store() { return *n->top; }
  const kitMember& self() const { return n->self; }

  // The chat with its class, keys, seats, creator and membership journal.
  void addChat(const std::string& c) {
    storage::Chat row;
    row.ID = c;
    VOX_EXPECT_OK(store().UpsertChat(row));
    VOX_EXPECT_OK(store().SetParticipation(c, {"member", 1, 0}));
    VOX_EXPECT_OK(store().SetConfig("membership:genesis-mode:" + c, "basic"));
    VOX_EXPECT_OK(store().SetConfig("membership:genesis-form:" + c, "group"));
    VOX_EXPECT_OK(store().SetConfig("membership:invite-mode:" + c, "open"));
    VOX_EXPECT_OK(store().SetConfig("membership:creator:" + c, self().did()));
    keys->encryption[c] = "basic";
    keys->form[c] = "group";
    keys->meta[c] = {{1, "m1", kMeta}};
    keys->content[c] = {{1, "c1", kContent}};
    int64_t at = kTimelineT0 - 1000;
    for (const kitMember* m : {&self(), static_cast<const kitMember*>(&a), static_cast<const kitMember*>(&b)}) {
      keys->hotPubs[{c, m->did()}] = m->hotPub();
      keys->seats[{c, m->did()}] = SeatInfo{true, {m == &self() ? "creator" : "member"}};
      storage::Introduction seat;
      seat.ChatID = c;
      seat.DID = m->did();
      seat.HotPub = m->hotPub();
      seat.Name = m->id.Name;
      seat.IsActive = true;
      if (m == &self()) seat.Roles = {"creator"};
      VOX_EXPECT_OK(store().UpsertIntroduction(seat));
      storage::MembershipEvent j;
      j.ChatID = c;
      j.ID = "j-" + m->id.Name + "-" + c;
      j.TS = at;
      j.Type = "J";
      j.Sender = m->did();
      j.Name = m->id.Name;
      j.Bound = true;
      if (m == &self()) {
        storage::MembershipEvent g = j;
        g.ID = "g-" + c;
        g.Type = "G";
        VOX_EXPECT_OK(store().SaveMembershipEvent(g));
        j.Role = "creator";
      }
      VOX_EXPECT_OK(store().SaveMembershipEvent(j));
    }
  }

  int64_t next() { return t += 1000; }

  // A sealed event of the member with the fields (which hold "T"), stamped
  // ts (next() when 0).
  built event(const kitMember& m, json::Value fields, int64_t ts = 0, const std::string& c = "") {
    return buildSealed(m, c.empty() ? chat : c, std::move(fields), kMeta, kContent,
                       ts == 0 ? next() : ts)
        .value();
  }
  // Handles the event through the pipeline; answers its id.
  std::string put(const built& e) {
    VOX_EXPECT_OK(node().engine().Handle(e.raw()));
    return e.id();
  }
  std::string put(const kitMember& m, json::Value fields, int64_t ts = 0) {
    return put(event(m, std::move(fields), ts));
  }

  static json::Value fields(const std::string& type) {
    json::Value f = json::Value::MakeObject();
    f.Set("T", type);
    return f;
  }
  std::string say(const kitMember& m, const std::string& text, const std::string& replyTo = "") {
    json::Value f = fields("M");
    f.Set("m", text);
    if (!replyTo.empty()) f.Set("t", replyTo);
    return put(m, f);
  }
  std::string change(const kitMember& m, const std::string& type, const std::string& target,
                     const std::string& text = "") {
    json::Value f = fields(type);
    f.Set("t", target);
    if (type == "E") f.Set("m", text);
    return put(m, f);
  }
  std::string withFiles(const kitMember& m, const std::string& text,
                        const std::vector<std::string>& files) {
    json::Value f = fields("M");
    f.Set("m", text);
    json::Value fr = json::Value::MakeArray();
    for (const auto& id : files) fr.Append(id);
    f.Set("fr", fr);
    return put(m, f);
  }
  std::string announce(const kitMember& m, const std::string& fileID, const std::string& name) {
    json::Value f = fields("FA");
    json::Value file = json::Value::MakeObject();
    file.Set("id", fileID);
    file.Set("name", name);
    file.Set("mime", "text/plain");
    file.Set("size", 42);
    json::Value chunks = json::Value::MakeArray();
    chunks.Append(std::string(64, 'a'));
    file.Set("chunks", chunks);  // the node's transfer keeps only files with chunks
    f.Set("f", file);
    return put(m, f);
  }
  std::string receipt(const kitMember& m, const std::vector<std::string>& ids) {
    json::Value f = fields("RR");
    json::Value rids = json::Value::MakeArray();
    for (const auto& id : ids) rids.Append(id);
    f.Set("rids", rids);
    f.Set("rat", 1.5);
    return put(m, f);
  }
};

inline std::vector<std::string> itemIDs(const std::vector<TimelineItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.ID);
  return out;
}

}  // namespace vox::engine::testing
