// A real Server with an open node and a client watching "chats" and a chat's
// timeline with patches: whole states first, then patches that rebuild the
// node's own states as messages and reactions arrive, and one growth patch
// when the timeline's window widens. The node works alone, and beside a
// second node on the loopback network whose posts and reactions it receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "engine/chats/testing_chats.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/testing_loopback.h"
#include "rerave/views/patches.h"
#include "rerave/views/testing_views.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

constexpr std::string_view kChat = "p:kitchen:1";
constexpr int64_t kTimeline = 5, kChats = 6;
constexpr std::string_view kChatsWatch = R"({"watch":"chats"})";

std::string idOf(const json::Value& r) { return std::string(r.GetString("id")); }

std::string text(const json::Value& v) { return json::Marshal(v).value(); }

// What a patched client holds of one view.
struct drawing {
  std::string view;
  uint64_t seq = 0;
  int wholes = 0;
  std::vector<json::Value> rows;
  json::Value aside = json::Value::MakeObject();
};

// Applies one frame of the drawing's tag by the documented rule; false when
// the frame does not fit the drawing.
::testing::AssertionResult apply(drawing& d, const json::Value& frame) {
  const std::string key(rowListKey(d.view));
  if (const json::Value* s = frame.Find("state")) {
    const json::Value* seq = frame.Find("seq");
    if (seq == nullptr) return ::testing::AssertionFailure() << "whole state without seq";
    const uint64_t want = d.wholes == 0 ? 1 : d.seq + 1;
    if (seq->AsUint64() != want) {
      return ::testing::AssertionFailure() << "whole state numbered " << text(*seq);
    }
    d.seq = want;
    d.wholes++;
    d.rows = s->Get(key).array();
    d.aside = stateAside(d.view, *s);
    return ::testing::AssertionSuccess();
  }
  if (d.wholes == 0) return ::testing::AssertionFailure() << "a patch before the whole state";
  if (frame.Get("seq").AsUint64() != d.seq + 1) {
    return ::testing::AssertionFailure() << "seq " << text(frame.Get("seq")) << " after " << d.seq;
  }
  d.seq++;
  auto find = [&](const std::string& id) {
    return std::find_if(d.rows.begin(), d.rows.end(),
                        [&](const json::Value& r) { return idOf(r) == id; });
  };
  if (const json::Value& ops = frame.Get("ops"); ops.IsArray()) {
    for (const json::Value& op : ops.array()) {
      const std::string_view kind = op.GetString("op");
      if (kind == "remove") {
        for (const json::Value& id : op.Get("ids").array()) {
          auto it = find(std::string(id.str()));
          if (it == d.rows.end()) return ::testing::AssertionFailure() << "removes unknown row";
          d.rows.erase(it);
        }
      } else if (kind == "replace") {
        for (const json::Value& n : op.Get("rows").array()) {
          auto it = find(idOf(n));
          if (it == d.rows.end()) return ::testing::AssertionFailure() << "replaces unknown row";
          *it = n;
        }
      } else if (kind == "range" || kind == "append") {
        auto at = kind == "append" ? d.rows.end() : d.rows.begin();
        if (const json::Value* after = op.Find("after")) {
          at = find(std::string(after->str()));
          if (at == d.rows.end()) return ::testing::AssertionFailure() << "after names no row";
          ++at;
        }
        const json::Array& add = op.Get("rows").array();
        d.rows.insert(at, add.begin(), add.end());
      } else {
        return ::testing::AssertionFailure() << "unknown op " << kind;
      }
    }
  }
  if (const json::Value* fields = frame.Find("fields")) {
    for (const auto& [k, v] : fields->object()) {
      if (v.IsNull()) {
        d.aside.Erase(k);
      } else {
        d.aside.Set(k, v);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The rows by id, each as its JSON text.
std::map<std::string, std::string> byID(const std::vector<json::Value>& rows) {
  std::map<std::string, std::string> out;
  for (const json::Value& r : rows) out[idOf(r)] = text(r);
  return out;
}

std::vector<std::string> idsOf(const std::vector<json::Value>& rows) {
  std::vector<std::string> out;
  for (const json::Value& r : rows) out.push_back(idOf(r));
  return out;
}

// A client of a node that watches views with patches, holding what it drew
// of each patched tag.
class patchedClientTest : public OpenNodeTest {
 protected:
  static std::string timelineWatch(const std::string& chat, int limit) {
    return R"({"watch":"timeline","chat":")" + chat + R"(","limit":)" + std::to_string(limit) + "}";
  }
  // Watches a view with patches under the tag; a seq above 0 goes along.
  void watchPatched(int64_t tag, const std::string& view, const std::string& watch,
                    uint64_t seq = 0) {
    json::Value w = json::Parse(watch).value();
    w.Set("tag", tag);
    w.Set("patch", true);
    if (seq > 0) w.Set("seq", seq);
    drawn[tag].view = view;
    client->SendSealed(w);
  }
  // Watches the chat's timeline and the chat list with patches: the first
  // frame of each tag is whole and numbered 1 (checked by apply).
  void watchesBoth(const std::string& chat, int limit) {
    watchPatched(kTimeline, "timeline", timelineWatch(chat, limit));
    watchPatched(kChats, "chats", std::string(kChatsWatch));
    for (int64_t tag : {kTimeline, kChats}) {
      if (drawn[tag].wholes == 0) nextOf(tag);
      ASSERT_EQ(drawn[tag].wholes, 1) << drawn[tag].view;
    }
  }
  // Both drawings equal the node's own states, reached by patches alone
  // since the numbers given.
  void patchedAsNode(const std::string& chat, int limit, uint64_t timelineSeq, uint64_t chatsSeq) {
    drawsAsNode(kTimeline, timelineWatch(chat, limit), timelineSeq);
    drawsAsNode(kChats, std::string(kChatsWatch), chatsSeq);
    EXPECT_GT(drawn[kTimeline].seq, timelineSeq) << "the timeline was never patched";
    EXPECT_GT(drawn[kChats].seq, chatsSeq) << "the chat list was never patched";
    EXPECT_EQ(drawn[kTimeline].wholes, 1);
    EXPECT_EQ(drawn[kChats].wholes, 1);
  }
  // A re-watch with the last seq and a larger limit: one growth patch that
  // puts the older rows in front, and the drawing is the node's window.
  void growsTo(const std::string& chat, int limit) {
    const uint64_t seq = drawn[kTimeline].seq;
    watchPatched(kTimeline, "timeline", timelineWatch(chat, limit), seq);
    json::Value g = nextOf(kTimeline);
    EXPECT_FALSE(g.Find("state")) << "growth came whole: " << text(g);
    EXPECT_EQ(g.Get("seq").AsUint64(), seq + 1);
    const json::Value& ops = g.Get("ops");
    ASSERT_TRUE(ops.IsArray()) << text(g);
    ASSERT_EQ(ops.size(), 1u) << text(g);
    EXPECT_EQ(ops.array()[0].GetString("op"), "range");
    EXPECT_FALSE(ops.array()[0].Find("after"));
    drawsAsNode(kTimeline, timelineWatch(chat, limit));
    EXPECT_EQ(drawn[kTimeline].seq, seq + 1) << "more than one frame for the growth";
    EXPECT_EQ(drawn[kTimeline].rows.size(), static_cast<size_t>(limit));
  }
  // The next frame of a tag, applied to its drawing; frames of other tags
  // are applied to theirs on the way.
  json::Value nextOf(int64_t tag) {
    for (int i = 0; i < 50; ++i) {
      auto f = client->Next(std::chrono::seconds(20));
      if (!f.ok()) {
        ADD_FAILURE() << "no frame for tag " << tag << ": " << f.error().text();
        return json::Value();
      }
      const json::Value* t = f->Find("view");
      if (t == nullptr) t = f->Find("patch");
      if (t == nullptr) {
        EXPECT_TRUE(f->Find("ok")) << "unexpected frame " << text(*f);
        continue;
      }
      const int64_t of = t->AsInt64().value_or(-1);
      auto d = drawn.find(of);
      if (d != drawn.end()) {
        EXPECT_TRUE(apply(d->second, *f)) << text(*f);
      }
      if (of == tag) return *f;
    }
    ADD_FAILURE() << "no frame for tag " << tag;
    return json::Value();
  }
  // The node's own state of a view, drawn whole for a fresh tag.
  json::Value wholeState(const std::string& watch) {
    const int64_t tag = ++fresh;
    json::Value w = json::Parse(watch).value();
    w.Set("tag", tag);
    client->SendSealed(w);
    json::Value f = nextOf(tag);
    client->SendSealed(json::Parse(R"({"unwatch":)" + std::to_string(tag) + "}").value());
    EXPECT_FALSE(f.Find("seq")) << "unpatched state with seq";
    return f.Get("state");
  }
  // Reads frames until the drawing equals the node's own state of the view:
  // rows and fields compared by id, and for the timeline also in order.
  // The drawing equals the node's own state and is numbered above `after`:
  // the node's state can still be the old one while its list is recounted.
  void drawsAsNode(int64_t tag, const std::string& watch, uint64_t after = 0) {
    drawing& d = drawn[tag];
    for (int round = 0; round < 10; ++round) {
      json::Value want = wholeState(watch);
      const auto wantRows = want.Get(std::string(rowListKey(d.view))).array();
      const bool same = byID(d.rows) == byID(wantRows) &&
                        text(d.aside) == text(stateAside(d.view, want)) &&
                        (d.view != "timeline" || idsOf(d.rows) == idsOf(wantRows));
      if (same && d.seq > after) return;
      nextOf(tag);  // a push still on its way
    }
    ADD_FAILURE() << d.view << " drawing never matched the node's state";
  }

  scopedEnv gapMin{"VOX_SNAPSHOT_GAP_MIN", "20ms"};
  scopedEnv gap{"VOX_SNAPSHOT_GAP", "100ms"};
  std::map<int64_t, drawing> drawn;
  int64_t fresh = 100;
};

class PatchesNodeTest : public patchedClientTest {
 protected:
  void SetUp() override {
    models = sole;
    openNode();
    addChat();
  }
  void addChat() { sole->addSoleChat(*srv->nodeStore(), *node, std::string(kChat), "Анна"); }
  std::string send(const std::string& words) {
    auto sent = node->SendWith(std::string(kChat), words, "", "", "");
    EXPECT_TRUE(sent.ok()) << sent.error().text();
    return sent.ok() ? *sent : "";
  }
  std::shared_ptr<keyedModels> sole = std::make_shared<keyedModels>();
};

TEST_F(PatchesNodeTest, PatchesRebuildTheNodesStatesAndTheWindowGrows) {
  const std::string chat(kChat);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(send("старое " + std::to_string(i)));

  watchesBoth(chat, 5);
  EXPECT_EQ(idsOf(drawn[kTimeline].rows), (std::vector<std::string>{ids[3], ids[4], ids[5], ids[6], ids[7]}));

  // New messages and a reaction come as patches, never whole again: the
  // window of five keeps any diff of two sends below the whole-state mark.
  // The reaction changes no row of these two views (reactions have a view of
  // their own); it must only not break the numbering.
  const uint64_t timelineSeq = drawn[kTimeline].seq, chatsSeq = drawn[kChats].seq;
  const std::string fresh1 = send("новое");
  VOX_EXPECT_OK(node->React(chat, ids[7], "👍"));
  const std::string fresh2 = send("ещё");
  patchedAsNode(chat, 5, timelineSeq, chatsSeq);
  EXPECT_EQ(idsOf(drawn[kTimeline].rows), (std::vector<std::string>{ids[5], ids[6], ids[7], fresh1, fresh2}));

  growsTo(chat, 9);
}

// The Server's node (A) and a second node (B) on one loopback network, in a
// group chat A made and B joined by A's invite.
class PatchesTwoNodesTest : public patchedClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openNode("Анна", pair.fleet));
    ASSERT_NO_FATAL_FAILURE(pair.shareChat(*node, *b, "Общий", &chat));
    ASSERT_TRUE(engine::testing::eventually([&] {
      auto seat = srv->nodeStore()->GetIntroduction(chat, b.self.did());
      return seat.ok() && seat->has_value() && (*seat)->IsActive;
    })) << "A never seated B";
  }
  // B's message, once A has logged it.
  std::string post(const std::string& words) {
    auto sent = b.node->SendWith(chat, words, "", "", "");
    EXPECT_TRUE(sent.ok()) << sent.error().text();
    if (!sent.ok()) return "";
    EXPECT_TRUE(engine::testing::eventually([&] {
      auto has = srv->nodeStore()->HasRawEnvelope(chat, *sent);
      return has.ok() && *has;
    })) << "A never received " << words;
    return *sent;
  }

  loopbackPair pair;
  engine::testing::chatNode b{"Борис"};
  std::string chat;
};

TEST_F(PatchesTwoNodesTest, PatchesFollowTheOtherNodesPostsAndTheWindowGrows) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(post("старое " + std::to_string(i)));
  watchesBoth(chat, 6);
  EXPECT_EQ(idsOf(drawn[kTimeline].rows).back(), ids.back());

  // Two posts and a reaction of B: a diff of two new rows stays below the
  // whole-state mark of a window of six however the pushes fall.
  const uint64_t timelineSeq = drawn[kTimeline].seq, chatsSeq = drawn[kChats].seq;
  const std::string fresh1 = post("новое");
  VOX_ASSERT_OK(b.node->React(chat, ids.back(), "👍"));
  const std::string fresh2 = post("ещё");
  patchedAsNode(chat, 6, timelineSeq, chatsSeq);
  const std::vector<std::string> rows = idsOf(drawn[kTimeline].rows);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(rows.end() - 3, rows.end())),
            (std::vector<std::string>{ids.back(), fresh1, fresh2}));

  growsTo(chat, 10);
}

}  // namespace
}  // namespace vox::rerave::testing
