/*
 * Feeds small journals to FoldPeriods and compares the resulting stays. The first test is a table
 * about when stays open and close, compared through shape; the second follows one journal with
 * three members through names, inviters, the creator mark and the lookups by time.
 */
#include "engine/readmodels/periods.h"

#include <gtest/gtest.h>

namespace vox::engine {
namespace VOX_FILE_LOCAL {

// The defaults describe an unbound event with no subject, inviter or name, so a case spells out
// just what matters to it.
storage::MembershipEvent ev(const char* id, int64_t ts, const char* type, const char* sender,
                            bool bound = false, const char* subject = "", const char* inviter = "",
                            const char* name = "") {
  storage::MembershipEvent e;
  e.ID = id;
  e.TS = ts;
  e.Type = type;
  e.Sender = sender;
  e.Bound = bound;
  e.Subject = subject;
  e.InviterDID = inviter;
  e.Name = name;
  return e;
}

// (DID, From, To, LeftReason) of each period, in order.
std::vector<std::tuple<std::string, int64_t, int64_t, std::string>> shape(const Periods& ps) {
  // Leaves out names, inviters and removers, which the second test checks.
  std::vector<std::tuple<std::string, int64_t, int64_t, std::string>> out;
  for (const auto& p : ps) out.emplace_back(p->DID, p->From, p->To, p->LeftReason);
  return out;
}

TEST(FoldPeriods, Stays) {
  using S = decltype(shape({}));
  // In the confirming case the join at 15 opens nothing but binds the stay from 10, so the unbound
  // leave at 20 is ignored. In the equal-times case "a" sorts before "b", so the join comes first
  // and the stay runs from 10 to 10.
  struct Case {
    const char* name;
    std::vector<storage::MembershipEvent> events;
    S want;
  } cases[] = {
      {"join leave join",
       {ev("1", 10, "J", "A"), ev("2", 20, "L", "A"), ev("3", 30, "J", "A")},
       {{"A", 10, 20, "left"}, {"A", 30, 0, ""}}},
      {"unbound leave of a bound stay",
       {ev("1", 10, "J", "A", true), ev("2", 20, "L", "A", false)},
       {{"A", 10, 0, ""}}},
      {"bound leave closes it",
       {ev("1", 10, "J", "A", true), ev("2", 20, "L", "A", true)},
       {{"A", 10, 20, "left"}}},
      {"an unbound join confirms, binding the stay",
       {ev("1", 10, "J", "A"), ev("2", 15, "J", "A", true), ev("3", 20, "L", "A")},
       {{"A", 10, 0, ""}}},
      {"unbound rejoin after a bound removal",
       {ev("1", 10, "J", "A"), ev("2", 20, "R", "B", true, "A"), ev("3", 30, "J", "A")},
       {{"A", 10, 20, "removed"}}},
      {"bound rejoin after a bound removal",
       {ev("1", 10, "J", "A"), ev("2", 20, "R", "B", true, "A"), ev("3", 30, "J", "A", true)},
       {{"A", 10, 20, "removed"}, {"A", 30, 0, ""}}},
      {"removal without subject closes the sender",
       {ev("1", 10, "J", "A"), ev("2", 20, "R", "A")},
       {{"A", 10, 20, "removed"}}},
      {"equal times by event id; other types skipped",
       {ev("b", 10, "L", "A"), ev("a", 10, "J", "A"), ev("c", 12, "AC", "A")},
       {{"A", 10, 10, "left"}}},
      {"leave without a stay",
       {ev("1", 10, "L", "A")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = c.events;
    EXPECT_EQ(shape(FoldPeriods(c.events)), c.want);
    EXPECT_EQ(c.events, before);  // never reordered in place
  }
}

// "C" joins at 5 with inviter "X", which the genesis at 6 clears. "B" names itself as inviter, so
// none is kept, and its second join at 9 supplies the name "Bee" without opening another stay.
TEST(FoldPeriods, NamesInvitersAndCreator) {
  auto ps = FoldPeriods({
      ev("1", 5, "J", "C", false, "", "X"),  // creator's join before the genesis
      ev("2", 6, "G", "C"),
      ev("3", 7, "G", "B"),  // a second genesis changes nothing
      ev("4", 8, "J", "B", false, "", "B"),
      ev("5", 9, "J", "B", false, "", "", "Bee"),
      ev("6", 10, "J", "D", false, "", "C", "Dee"),
      ev("7", 11, "R", "C", false, "D"),
  });
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0]->InviterDID, "");
  EXPECT_TRUE(ps[0]->IsCreator);
  EXPECT_EQ(ps[1]->InviterDID, "");  // named itself
  EXPECT_EQ(ps[1]->Name, "Bee");
  EXPECT_FALSE(ps[1]->IsCreator);
  EXPECT_EQ(ps[2]->InviterDID, "C");
  EXPECT_EQ(ps[2]->RemovedBy, "C");
  EXPECT_EQ(ps[2]->To, 11);

  // Compares pointers: the lookup returns the very Period held in the list, not a copy.
  EXPECT_EQ(periodAt(ps, "D", 10), ps[2]);
  EXPECT_TRUE(WasMemberAt(ps, "B", 100));
  // The end is exclusive: "D" was removed at 11 and is no longer a member at 11.
  EXPECT_FALSE(WasMemberAt(ps, "D", 11));
  EXPECT_FALSE(WasMemberAt(ps, "D", 9));
  // A join without a name falls back to the DID.
  EXPECT_EQ(FoldPeriods({ev("1", 5, "J", "A")})[0]->Name, "A");
}

}  // namespace
}  // namespace vox::engine
