/*
 * Exercises the chat class and role rules on literal values, with no store behind them. A class is
 * judged from its raw fields, then completed by later declarations where the genesis left one out,
 * and a refusal comes back as a code string instead of an error. The role half asks for removal
 * and deletion verdicts, which carry either the granted right or a denial, and for the level a
 * member held at a given time. The expected codes and levels are spelled out here, so changing one
 * in the engine means changing it here too.
 */
#include "engine/membership/chatclass.h"

#include <gtest/gtest.h>

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using Roles = std::vector<std::string>;

TEST(ChatClass, GenesisClassAnswersTheFirstFailingCheck) {
  struct Case {
    const char *ct, *em, *im, *td, *code;
  } cases[] = {
      {"group", "basic", "closed", "", ""},
      {"group", "enhanced", "closed", "", ""},
      {"channel", "none", "open", "", ""},
      {"direct", "enhanced", "closed", "did:x", ""},
      {"", "basic", "open", "", "ct_missing"},
      {"room", "basic", "open", "", "ct_unknown"},
      {"group", "", "open", "", "em_missing"},
      {"group", "strong", "open", "", "em_unknown"},
      {"group", "basic", "", "", "im_missing"},
      {"group", "basic", "ajar", "", "im_unknown"},
      {"group", "none", "open", "", "combination_forbidden"},
      {"channel", "none", "closed", "", "im_conflicts_class"},
      {"channel", "enhanced", "open", "", "im_conflicts_class"},
      {"direct", "enhanced", "closed", "", "td_missing"},
      {"group", "basic", "open", "did:x", "td_forbidden"},
      // the encryption check comes before the target check
      {"direct", "basic", "closed", "did:x", "combination_forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ct) + "/" + c.em + "/" + c.im + "/" + c.td);
    ChatClass got = ParseGenesisClass(c.ct, c.em, c.im, c.td);
    EXPECT_EQ(got.Code, c.code);
    if (std::string(c.code).empty()) {
      // An empty expected code marks an accepted row. The target is checked but is not part of the
      // result, so the direct row with "did:x" compares equal without it.
      EXPECT_EQ(got, (ChatClass{c.ct, c.em, c.im, ""}));
    } else {
      // A refusal must blank the class fields as well as set the code, so that no half-valid class
      // can be read from it.
      EXPECT_EQ(got, (ChatClass{"", "", "", c.code}));
    }
  }
}

// A declaration may fill only what the genesis left empty: full has nothing left to fill, noIM
// lacks just the invite mode.
TEST(ChatClass, DeclarationsOnlyCompleteAGenesis) {
  const ClassFields full{"group", "basic", "open", ""};
  const ClassFields noIM{"group", "basic", "", ""};
  EXPECT_EQ(CheckClassDeclaration(full, {"", "", "closed", ""}).Code, "class_immutable");
  EXPECT_EQ(CheckClassDeclaration(noIM, {}).Code, "declaration_empty");
  // Repeating the genesis's own "group" is refused too: naming a field that is already set is
  // enough, whether or not the values agree.
  EXPECT_EQ(CheckClassDeclaration(noIM, {"group", "", "closed", ""}).Code, "class_field_declared");
  EXPECT_EQ(CheckClassDeclaration(noIM, {"", "", "closed", ""}),
            (ChatClass{"group", "basic", "closed", ""}));
  EXPECT_EQ(CheckClassDeclaration(noIM, {"", "", "shut", ""}).Code, "im_unknown");

  EXPECT_EQ(ResolveChatClass(full, {}), (ChatClass{"group", "basic", "open", ""}));
  // Two declarations saying the same are no conflict; below, "closed" against "open" is.
  EXPECT_EQ(ResolveChatClass(noIM, {{"", "", "closed", ""}, {"", "", "closed", ""}}),
            (ChatClass{"group", "basic", "closed", ""}));
  EXPECT_EQ(ResolveChatClass(noIM, {{"", "", "closed", ""}, {"", "", "open", ""}}).Code,
            "declaration_conflict");
  // With an empty genesis the declarations supply the whole class. The second differs from the
  // first only by a target, and the answer is the target's code, not "declaration_conflict".
  EXPECT_EQ(ResolveChatClass({}, {{"group", "basic", "open", ""}, {"group", "basic", "open", "x"}}).Code,
            "td_forbidden");
}

// A number or null reads as an empty field, the same as a missing one, and writing leaves empty
// fields out instead of storing empty strings.
TEST(ChatClass, ClassFieldsReadOnlyStrings) {
  auto meta = json::Parse(R"({"ct":"group","em":1,"im":null,"td":"did:x"})").value();
  EXPECT_EQ(ClassFieldsFrom(meta), (ClassFields{"group", "", "", "did:x"}));
  EXPECT_FALSE(ClassFields{}.HasAny());
  EXPECT_EQ(json::Marshal(ClassFieldsJSON({"group", "", "open", ""})).value(),
            R"({"ct":"group","im":"open"})");
}

// Each verdict is the right used, then the denial, and one of the two is empty. Being the inviter
// lets an actor remove someone of equal level (admin over admin) but not of a higher one (member
// over mod). A target without roles is treated here like a member.
TEST(Roles, RemoveRight) {
  struct Case {
    const char* name;
    Roles actor;
    bool actorActive;
    Roles target;
    bool targetActive;
    const char* inviter;  // "A" is the actor
    RightVerdict want;
  } cases[] = {
      {"actor former", {"admin"}, false, {"member"}, true, "", {"", "actor_not_member"}},
      {"target former", {"admin"}, true, {"member"}, false, "", {"", "target_not_member"}},
      {"creator target", {"creator"}, true, {"creator"}, true, "A", {"", "creator_immutable"}},
      {"unknown roles", {"boss"}, true, {"member"}, true, "A", {"", "no_remove_permission"}},
      {"viewer", {"viewer"}, true, {"viewer"}, true, "A", {"", "no_remove_permission"}},
      {"admin over member", {"admin"}, true, {"member"}, true, "", {"mbr:remove_any", ""}},
      {"mod invited member", {"mod"}, true, {"member"}, true, "A", {"mbr:remove_own", ""}},
      {"mod other's member", {"mod"}, true, {"member"}, true, "B", {"", "not_inviter"}},
      {"admin other's admin", {"admin"}, true, {"admin"}, true, "B", {"", "target_not_below"}},
      {"admin invited admin", {"admin"}, true, {"admin"}, true, "A", {"mbr:remove_own", ""}},
      {"member invited mod", {"member"}, true, {"mod"}, true, "A", {"", "target_not_below"}},
      {"member invited member", {"member"}, true, {}, true, "A", {"mbr:remove_own", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveRemoveRight("A", c.actor, c.actorActive, "T", c.target, c.targetActive,
                                 c.inviter),
              c.want);
  }
  // The roles alone would allow this, admin over member; the matching DIDs refuse it.
  EXPECT_EQ(ResolveRemoveRight("A", {"admin"}, true, "A", {"member"}, true, "").Denial,
            "self_removal");
}

TEST(Roles, DeleteRightAndLevels) {
  EXPECT_EQ(ResolveMessageDeleteRight("A", {"viewer"}, true, "A"), (RightVerdict{"msg:delete_own", ""}));
  EXPECT_EQ(ResolveMessageDeleteRight("A", {"viewer"}, true, "B").Denial, "no_delete_permission");
  EXPECT_EQ(ResolveMessageDeleteRight("A", {"mod"}, true, "B"), (RightVerdict{"msg:delete_any", ""}));
  EXPECT_EQ(ResolveMessageDeleteRight("A", {"admin"}, false, "A").Denial, "actor_not_member");
  // an author whose roles lack deleting their own is not saved by delete_any
  EXPECT_EQ(ResolveMessageDeleteRight("A", {"boss"}, true, "A").Denial, "no_delete_permission");

  // The highest known role decides and unknown ones add nothing: "boss" leaves the 50 of "mod"
  // standing.
  EXPECT_EQ(RoleLevel(Roles{"member", "mod", "boss"}), 50);
  EXPECT_EQ(RoleLevel(Roles{"boss"}), 0);
  // An empty role list falls back to a default at level 10, while a list holding only unknown
  // roles stays at 0.
  EXPECT_EQ(RoleLevel(rolesOrDefault({})), 10);
  EXPECT_TRUE(IsBuiltinRole("restricted"));
  EXPECT_FALSE(IsBuiltinRole("Admin"));
  EXPECT_TRUE(hasPermission({"member"}, "mbr:invite"));
  EXPECT_FALSE(hasPermission({"restricted"}, "mbr:invite"));
}

// Builds an "I" event giving D a role; the fields not set here keep their defaults.
storage::MembershipEvent grant(const char* id, int64_t ts, const char* role) {
  storage::MembershipEvent e;
  e.ID = id;
  e.TS = ts;
  e.Type = "I";
  e.Subject = "D";
  e.Role = role;
  return e;
}

// A stay includes its start and excludes its end, and an end of 0 means it is still open. The role
// in a stay comes from the newest grant made before it began, so the level stays the same
// throughout that stay.
TEST(Roles, RoleLevelAt) {
  auto period = [](int64_t from, int64_t to, bool creator = false) {
    auto p = std::make_shared<Period>();
    p->DID = "D";
    p->From = from;
    p->To = to;
    p->IsCreator = creator;
    return p;
  };
  // Two stays: 100..200 and from 300 on.
  Periods periods{period(300, 0), period(100, 200)};
  // At 150 only "a" precedes the stay begun at 100, giving admin's 100. For the stay begun at 300,
  // "b" and "c" tie at 250 and "c" wins by id, giving viewer's 3, which still holds at 400 despite
  // "d".
  std::vector<storage::MembershipEvent> events{
      grant("a", 50, "admin"),   // before the first stay: counts for it
      grant("b", 250, "mod"),    // between the stays: counts for the second
      grant("c", 250, "viewer"),  // same time, larger id wins
      grant("d", 350, "admin"),  // after the second stay began: does not count
  };
  struct Case {
    int64_t at;
    // The flag tells no stay at that time, {0, false}, from a level that was found.
    RoleLevelFound want;
  } cases[] = {
      {99, {0, false}}, {100, {100, true}}, {199, {100, true}}, {200, {0, false}},
      {300, {3, true}}, {400, {3, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(RoleLevelAt(periods, events, "D", c.at), c.want);
  }
  EXPECT_EQ(RoleLevelAt(periods, events, "other", 150), (RoleLevelFound{0, false}));
  // No grant: "member"; a creator's stay is the creator's level whatever "I" says.
  EXPECT_EQ(RoleLevelAt({period(10, 0)}, {}, "D", 20), (RoleLevelFound{10, true}));
  EXPECT_EQ(RoleLevelAt({period(10, 0, true)}, {grant("x", 5, "viewer")}, "D", 20),
            (RoleLevelFound{1000, true}));
}

}  // namespace
}  // namespace vox::engine
