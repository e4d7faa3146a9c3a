// The patch writer: the frame chosen for each redraw of a patched row list,
// and a seeded check that every patch, applied by the documented rule, gives
// back the new state.
#include "rerave/views/patches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "rerave/views/growth.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

// Called twice with the same arguments, it gives rows with equal digests, so a test marks a row as
// replaced by passing another text, "y" instead of the default "x".
json::Value row(std::string id, int64_t pos, std::string text = "x") {
  json::Value r = json::Value::MakeObject();
  r.Set("id", std::move(id));
  r.Set("pos", pos);
  r.Set("text", std::move(text));
  return r;
}

// Sets "messages" before "hasOlder" because the whole frames expected below are compared as text
// and spell the keys in that order. "hasOlder" is the one field outside the row list, so flipping
// it changes a state without touching a row.
json::Value state(std::vector<json::Value> rows, bool hasOlder = false) {
  json::Value s = json::Value::MakeObject();
  json::Value list = json::Value::MakeArray();
  for (json::Value& r : rows) list.Append(std::move(r));
  s.Set("messages", std::move(list));
  s.Set("hasOlder", hasOlder);
  return s;
}

// "none" is not valid JSON, so a missing frame can never be taken for one that was sent.
std::string text(const std::optional<json::Value>& v) {
  if (!v) return "none";
  return *json::Marshal(*v);
}

TEST(PosOf, ReadsNumbersOnly) {
  auto parsed = [](std::string_view t) { return *json::Parse(t); };
  EXPECT_EQ(posOf(nullptr), 0);
  EXPECT_EQ(posOf(&*std::make_unique<json::Value>(42)), 42);
  EXPECT_EQ(posOf(&*std::make_unique<json::Value>(7.9)), 7);
  // Truncation goes toward zero: -7.9 gives -7, where rounding down would give -8.
  EXPECT_EQ(posOf(&*std::make_unique<json::Value>(-7.9)), -7);
  json::Value big = parsed("12345678901234");
  // The value needs more than 32 bits, so a detour through int would show here.
  EXPECT_EQ(posOf(&big), 12345678901234);
  json::Value str = parsed("\"12\"");
  EXPECT_EQ(posOf(&str), 0);
  json::Value inf = parsed("1e300");
  // 1e300 is a number but lies far outside int64_t, where a plain C++ cast would be undefined, so
  // it must come out as 0.
  EXPECT_EQ(posOf(&inf), 0);
}

TEST(RowsOf, NeedsARowListOfObjectsWithTextIDs) {
  EXPECT_TRUE(rowsOf("timeline", state({row("a", 1)})));
  // The rows are fine here; the refusal comes from the view, which has no row list.
  EXPECT_FALSE(rowsOf("vault", state({row("a", 1)})));
  EXPECT_FALSE(rowsOf("chats", state({row("a", 1)})));  // its list is "chats"
  EXPECT_FALSE(rowsOf("timeline", state({row("", 1)})));
  // A numeric id is refused, not turned into text.
  EXPECT_FALSE(rowsOf("timeline", *json::Parse(R"({"messages":[{"id":3}]})")));
  EXPECT_FALSE(rowsOf("timeline", *json::Parse(R"({"messages":[1]})")));
  EXPECT_FALSE(rowsOf("timeline", *json::Parse(R"({"messages":{}})")));
  // The digest does not depend on the order the row's keys were set in.
  auto a = rowsOf("timeline", *json::Parse(R"({"messages":[{"id":"a","x":1,"y":2}]})"));
  auto b = rowsOf("timeline", *json::Parse(R"({"messages":[{"y":2,"id":"a","x":1}]})"));
  // Stops the test before an empty optional is dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[0].digest, (*b)[0].digest);
  EXPECT_EQ((*a)[0].digest.size(), 16u);
}

// Each case draws `before` (the first frame is whole with seq 1) and then
// `after`; want is the second frame, "none" when nothing is sent.
TEST(ChoosePatch, FramesOfASecondDraw) {
  struct testCase {
    const char* name;
    json::Value before, after;
    std::string want;
  };
  // The old state always has tag 7 and seq 1, so each frame sent here has seq 2. In the first case
  // B is gone and D has pos 4, above the highest pos 3, so D is an append; two entries against
  // three rows stay a patch. With all three rows changed, three entries against three rows go
  // whole. A new row with pos 0, or one not above the highest pos, becomes a range behind its
  // neighbour, or without "after" at the front. When only fields change, "ops" is null.
  const std::vector<testCase> cases = {
      {"remove and append", state({row("A", 1), row("B", 2), row("C", 3)}),
       state({row("A", 1), row("C", 3), row("D", 4)}),
       R"({"patch":7,"seq":2,"ops":[{"op":"remove","ids":["B"]},{"op":"append","rows":[{"id":"D","pos":4,"text":"x"}]}]})"},
      {"pos 0 at the front", state({row("A", 1), row("B", 2)}),
       state({row("X", 0), row("A", 1), row("B", 2)}),
       R"({"patch":7,"seq":2,"ops":[{"op":"range","rows":[{"id":"X","pos":0,"text":"x"}]}]})"},
      {"two ranges", state({row("A", 0), row("B", 0)}),
       state({row("A", 0), row("X", 0), row("B", 0), row("C", 0)}),
       R"({"patch":7,"seq":2,"ops":[{"op":"range","rows":[{"id":"X","pos":0,"text":"x"}],"after":"A"},{"op":"range","rows":[{"id":"C","pos":0,"text":"x"}],"after":"B"}]})"},
      {"a new row below the highest pos is a range", state({row("A", 1), row("B", 5)}),
       state({row("A", 1), row("B", 5), row("C", 3)}),
       R"({"patch":7,"seq":2,"ops":[{"op":"range","rows":[{"id":"C","pos":3,"text":"x"}],"after":"B"}]})"},
      {"all changed goes whole", state({row("A", 1), row("B", 2), row("C", 3)}),
       state({row("A", 1, "y"), row("B", 2, "y"), row("C", 3, "y")}),
       R"({"view":7,"seq":2,"state":{"messages":[{"id":"A","pos":1,"text":"y"},{"id":"B","pos":2,"text":"y"},{"id":"C","pos":3,"text":"y"}],"hasOlder":false}})"},
      {"one replaced", state({row("A", 1), row("B", 2), row("C", 3)}),
       state({row("A", 1), row("B", 2, "y"), row("C", 3)}),
       R"({"patch":7,"seq":2,"ops":[{"op":"replace","rows":[{"id":"B","pos":2,"text":"y"}]}]})"},
      {"fields only", state({row("A", 1), row("B", 2)}),
       state({row("A", 1), row("B", 2)}, true),
       R"({"patch":7,"seq":2,"ops":null,"fields":{"hasOlder":true}})"},
      {"a field gone is null", state({row("A", 1), row("B", 2)}),
       *json::Parse(R"({"messages":[{"id":"A","pos":1,"text":"x"},{"id":"B","pos":2,"text":"x"}]})"),
       R"({"patch":7,"seq":2,"ops":null,"fields":{"hasOlder":null}})"},
      {"emptied goes whole", state({row("A", 1)}), state({}),
       R"({"view":7,"seq":2,"state":{"messages":[],"hasOlder":false}})"},
      {"was empty goes whole", state({}), state({row("A", 1)}),
       R"({"view":7,"seq":2,"state":{"messages":[{"id":"A","pos":1,"text":"x"}],"hasOlder":false}})"},
      {"a kept row that moved yields nothing", state({row("A", 1), row("B", 2)}),
       state({row("B", 2), row("A", 1)}), "none"},
      {"nothing changed", state({row("A", 1)}), state({row("A", 1)}), "none"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An empty drawnView has nothing to diff against, which forces the whole state numbered 1.
    patchChoice first = choosePatch(7, "timeline", tc.before, drawnView{});
    ASSERT_TRUE(first.frame);
    EXPECT_EQ(first.frame->Get("seq").AsUint64(), 1u);
    EXPECT_TRUE(first.frame->Find("state"));
    // The second draw sees the first only through what it remembered, as a running subscription
    // does.
    patchChoice second = choosePatch(7, "timeline", tc.after, first.remember);
    EXPECT_EQ(text(second.frame), tc.want);
  }
}

// The numbers go 1, silence, 2. A client expects each frame to be one above its last, so a draw
// that sends nothing must not use up a number.
TEST(ChoosePatch, NumberingContinuesPastASilentDraw) {
  patchChoice c = choosePatch(1, "timeline", state({row("A", 1)}), drawnView{});
  c = choosePatch(1, "timeline", state({row("A", 1)}), c.remember);
  EXPECT_FALSE(c.frame);
  EXPECT_EQ(c.remember.seq, 1u);
  c = choosePatch(1, "timeline", state({row("A", 1)}, true), c.remember);
  ASSERT_TRUE(c.frame);
  EXPECT_EQ(c.frame->Get("seq").AsUint64(), 2u);
}

// ---- Applying patches ----

struct drawing {
  std::vector<json::Value> rows;
  json::Value aside = json::Value::MakeObject();
};

std::string idOf(const json::Value& r) { return std::string(r.GetString("id")); }

// Returns void because ASSERT_NE and FAIL need that. They leave only this function, so the calling
// test goes on to its own comparison. Operations run in the order listed, since each one finds its
// place in the list left by those before it.
void apply(drawing& d, const json::Value& frame) {
  if (const json::Value* s = frame.Find("state")) {
    d.rows = s->Get("messages").array();
    d.aside = stateAside("timeline", *s);
    return;
  }
  const json::Value& ops = frame.Get("ops");
  // A patch of fields alone carries null here, so there may be nothing to walk.
  if (ops.IsArray()) {
    for (const json::Value& op : ops.array()) {
      const std::string_view kind = op.GetString("op");
      if (kind == "remove") {
        for (const json::Value& id : op.Get("ids").array()) {
          // An id the client does not hold passes quietly here, while a replace of an unknown row
          // fails.
          std::erase_if(d.rows, [&](const json::Value& r) { return idOf(r) == id.str(); });
        }
      } else if (kind == "replace") {
        for (const json::Value& n : op.Get("rows").array()) {
          auto it = std::find_if(d.rows.begin(), d.rows.end(),
                                 [&](const json::Value& r) { return idOf(r) == idOf(n); });
          ASSERT_NE(it, d.rows.end());
          *it = n;
        }
      } else if (kind == "range") {
        // Without "after" the rows go to the front.
        auto at = d.rows.begin();
        if (const json::Value* after = op.Find("after")) {
          at = std::find_if(d.rows.begin(), d.rows.end(),
                            [&](const json::Value& r) { return idOf(r) == after->str(); });
          ASSERT_NE(at, d.rows.end()) << "after names no kept row";
          // insert places rows before the iterator, so it must step past the named row: with A, B
          // and after A, the new rows start at index 1.
          ++at;
        }
        const json::Array& add = op.Get("rows").array();
        d.rows.insert(at, add.begin(), add.end());
      } else if (kind == "append") {
        const json::Array& add = op.Get("rows").array();
        d.rows.insert(d.rows.end(), add.begin(), add.end());
      } else {
        FAIL() << "unknown op " << kind;
      }
    }
  }
  if (const json::Value* fields = frame.Find("fields")) {
    for (const auto& [k, v] : fields->object()) {
      // Null marks a field that is gone, so it is erased and not stored as a null value.
      if (v.IsNull()) {
        d.aside.Erase(k);
      } else {
        d.aside.Set(k, v);
      }
    }
  }
}

// Counts rows and ids, not operations: one removed id and two appended rows make 3. Null ops count
// as 0.
size_t entriesOf(const json::Value& frame) {
  size_t n = 0;
  const json::Value& ops = frame.Get("ops");
  if (!ops.IsArray()) return 0;
  for (const json::Value& op : ops.array()) {
    n += op.Find("ids") ? op.Get("ids").size() : op.Get("rows").size();
  }
  return n;
}

TEST(ChoosePatch, SeededPatchesRebuildTheState) {
  // The fixed seed lets a failing round, named by the trace, be run again.
  std::mt19937 rng(20261214);
  // Gives 0 to n - 1. n must be above 0, as the remainder by zero is undefined; callers check for
  // an empty list or add 1 to its size.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Ids are never reused within a round, so a removed row cannot come back under its old id.
    int next = 0;
    int64_t topPos = 0;
    std::vector<json::Value> rows;
    // Starts with 0 to 5 rows, so some rounds begin from an empty list.
    for (int i = pick(6); i > 0; --i) rows.push_back(row("r" + std::to_string(next++), ++topPos));
    drawing client;
    // The writer's memory and the client's drawing run side by side over the steps and meet only
    // through the frames.
    drawnView drawn;
    for (int step = 0; step < 8; ++step) {
      std::vector<json::Value> now = rows;
      bool moved = false;
      for (int k = pick(4); k > 0; --k) {
        switch (pick(5)) {
          case 0:  // insert somewhere, pos 0 or positive
            // A row with a new top pos can land in the middle of the state, yet an append would
            // put it last. The order check below therefore leaves out frames with an append.
            now.insert(now.begin() + pick(static_cast<int>(now.size()) + 1),
                       row("r" + std::to_string(next++), pick(2) ? 0 : ++topPos));
            break;
          case 1:  // append a newer row
            now.push_back(row("r" + std::to_string(next++), ++topPos));
            break;
          case 2:
            if (!now.empty()) now.erase(now.begin() + pick(static_cast<int>(now.size())));
            break;
          case 3:
            if (!now.empty()) {
              now[pick(static_cast<int>(now.size()))].Set("text", std::to_string(rng()));
            }
            break;
          case 4:
            if (now.size() > 1) {
              // Both picks may hit the same row. The flag is set all the same, which merely skips
              // the order check for this step.
              std::swap(now[pick(static_cast<int>(now.size()))],
                        now[pick(static_cast<int>(now.size()))]);
              moved = true;
            }
            break;
        }
      }
      json::Value s = state(now, pick(2) == 0);
      patchChoice c = choosePatch(3, "timeline", s, drawn);
      if (c.frame) {
        if (c.frame->Find("patch")) {
          // A patch with as many entries as the new list has rows should have gone whole. The
          // check also rules out a patch for an empty list.
          EXPECT_LT(entriesOf(*c.frame), now.size());
        }
        apply(client, *c.frame);
      }
      drawn = c.remember;
      rows = now;

      // Sorts a copy, because a kept row that only moved yields no operation and the client's
      // order may then differ.
      auto byID = [](std::vector<json::Value> v) {
        std::sort(v.begin(), v.end(),
                  [](const json::Value& a, const json::Value& b) { return idOf(a) < idOf(b); });
        return v;
      };
      // Runs without a frame too: silence is right only if the client already holds these rows.
      ASSERT_EQ(byID(client.rows), byID(now));
      EXPECT_TRUE(sameValue(client.aside, stateAside("timeline", s)));
      // Without a kept row moving, the order is the state's, save appended
      // rows, which go to the end.
      if (!moved && c.frame && c.frame->Find("patch")) {
        bool appended = false;
        // The empty array stands in for the null ops of a patch with fields only.
        for (const json::Value& op : c.frame->Get("ops").IsArray() ? c.frame->Get("ops").array()
                                                                    : json::Array{}) {
          appended = appended || op.GetString("op") == "append";
        }
        if (!appended) {
          EXPECT_EQ(client.rows, now);
        }
      }
      // Keep comparing order from a known point.
      client.rows = now;
    }
  }
}

TEST(Growth, PutsOlderRowsInFrontAsOneRange) {
  subscription sub;
  sub.tag = 4;
  sub.view = "timeline";
  sub.limit = 80;
  drawnView drawn;
  drawn.seq = 3;
  for (int i = 0; i < 50; ++i) {
    json::Value r = row("m" + std::to_string(100 + i), 100 + i);
    drawn.rows.push_back(viewRow{idOf(r), 100 + i, digestOf(r), r});
  }
  drawn.aside = *json::Parse(R"({"hasOlder":true,"hasNewer":false,"win":2})");
  // 50 rows are held and 80 are asked for, which leaves room for 30 older ones.
  EXPECT_TRUE(growable(drawn, sub));

  TimelineWindowView page;
  for (int i = 0; i < 30; ++i) {
    TimelineItem item;
    item.ID = "m" + std::to_string(70 + i);
    page.Items.push_back(item);
  }
  page.Items.push_back(TimelineItem{});  // already drawn: skipped
  page.Items.back().ID = "m100";
  page.HasOlder = false;
  page.OlderEdge = "retention";
  page.Unreadable = 2;
  patchChoice c = growthPatch(sub, drawn, page, "", {});
  ASSERT_TRUE(c.frame);
  EXPECT_EQ(c.frame->Get("seq").AsUint64(), 4u);
  const json::Array& ops = c.frame->Get("ops").array();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].GetString("op"), "range");
  EXPECT_FALSE(ops[0].Find("after"));
  EXPECT_EQ(ops[0].Get("rows").size(), 30u);
  // "hasNewer" is missing because it did not change, and "win" is null because the grown state no
  // longer has it.
  EXPECT_EQ(text(*c.frame->Find("fields")),
            R"({"hasOlder":false,"olderEdge":"retention","unreadable":2,"win":null})");
  // 50 held rows and 30 new ones: of the page's 31 items, m100 added nothing.
  ASSERT_EQ(c.remember.rows.size(), 80u);
  EXPECT_EQ(c.remember.rows.front().id, "m70");
  EXPECT_EQ(c.remember.rows.back().id, "m149");

  // Fields alone still make a patch, with empty ops.
  TimelineWindowView none;
  c = growthPatch(sub, c.remember, none, "", {});
  ASSERT_TRUE(c.frame);
  // The empty page lacks the edge and the unreadable count that the last drawing remembered, so
  // both are sent as null.
  EXPECT_EQ(text(c.frame), R"({"patch":4,"seq":5,"ops":[],"fields":{"olderEdge":null,"unreadable":null}})");
  c = growthPatch(sub, c.remember, none, "", {});
  EXPECT_FALSE(c.frame);
  EXPECT_EQ(c.remember.seq, 5u);

  // No growth past the rows held, from nothing, or while filling.
  sub.limit = 80;
  // The drawing now holds 80 rows, as many as the limit.
  EXPECT_FALSE(growable(c.remember, sub));
  EXPECT_FALSE(growable(drawnView{}, sub));
  drawn.aside.Set("filling", true);
  // This older drawing still has 50 rows and could grow above, so "filling" alone makes the
  // difference.
  EXPECT_FALSE(growable(drawn, sub));
}

}  // namespace
}  // namespace vox::rerave
