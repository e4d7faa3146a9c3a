/*
 * Settles a chat's class from text fields and answers what a seat's roles allow. Class fields go
 * from ResolveChatClass through CheckClassDeclaration to ParseGenesisClass, the one place that
 * knows which combinations exist. Rights go through a constant role table: findRole feeds
 * RoleLevel and hasPermission, and the two Resolve...Right functions combine them into a verdict.
 * A refusal comes back as a code inside the result, so callers must look at Code or Denial before
 * using the rest.
 */
#include "engine/membership/chatclass.h"

#include <algorithm>
#include <array>
#include <limits>

#include "engine/pipeline/services.h"

namespace vox::engine {

// Empty fields are left out, and ClassFieldsFrom reads a missing field as empty, so a stored
// declaration compares equal to the one it was made from.
json::Value ClassFieldsJSON(const ClassFields& f) {
  json::Value v = json::Value::MakeObject();
  if (!f.CT.empty()) v.Set("ct", f.CT);
  if (!f.EM.empty()) v.Set("em", f.EM);
  if (!f.IM.empty()) v.Set("im", f.IM);
  if (!f.TD.empty()) v.Set("td", f.TD);
  return v;
}

ClassFields ClassFieldsFrom(const json::Value& meta) {
  return ClassFields{std::string(meta.GetString("ct")), std::string(meta.GetString("em")),
                     std::string(meta.GetString("im")), std::string(meta.GetString("td"))};
}

namespace {

bool oneOf(const std::string& v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

ChatClass refused(std::string code) { return ChatClass{"", "", "", std::move(code)}; }

}  // namespace

// Checks run in a fixed order and the first failure names the code, so reordering them changes
// which code a bad input gets. The result carries no td, though a direct chat must have one.
ChatClass ParseGenesisClass(const std::string& ct, const std::string& em, const std::string& im,
                            const std::string& td) {
  if (ct.empty()) return refused("ct_missing");
  if (!oneOf(ct, {"direct", "group", "channel"})) return refused("ct_unknown");
  if (em.empty()) return refused("em_missing");
  if (!oneOf(em, {"none", "basic", "enhanced"})) return refused("em_unknown");
  if (im.empty()) return refused("im_missing");
  if (!oneOf(im, {"open", "closed"})) return refused("im_unknown");
  // A channel takes any known em, a group all but "none", a direct chat "enhanced" alone.
  bool allowed = (ct == "group" && oneOf(em, {"basic", "enhanced"})) ||
                 (ct == "direct" && em == "enhanced") || ct == "channel";
  if (!allowed) return refused("combination_forbidden");
  // Only "basic" leaves im free: channel/none/closed is refused here, while group/basic passes
  // with either.
  if ((em == "none" && im != "open") || (em == "enhanced" && im != "closed")) {
    return refused("im_conflicts_class");
  }
  if (ct == "direct" && td.empty()) return refused("td_missing");
  if (ct != "direct" && !td.empty()) return refused("td_forbidden");
  return ChatClass{ct, em, im, ""};
}

ChatClass ParseGenesisClass(const ClassFields& f) { return ParseGenesisClass(f.CT, f.EM, f.IM, f.TD); }

ChatClass CheckClassDeclaration(const ClassFields& genesis, const ClassFields& declared) {
  if (!declared.HasAny()) return refused("declaration_empty");
  // A genesis that is valid alone is final; only an incomplete or invalid one goes on to the
  // merge.
  if (ParseGenesisClass(genesis).Code.empty()) return refused("class_immutable");
  auto both = [](const std::string& a, const std::string& b) { return !a.empty() && !b.empty(); };
  // A field the genesis filled can't be declared again, even with the same value. So a genesis
  // with an unknown ct stays refused: declaring ct fails here, omitting it fails in the parse as
  // "ct_unknown".
  if (both(genesis.CT, declared.CT) || both(genesis.EM, declared.EM) ||
      both(genesis.IM, declared.IM) || both(genesis.TD, declared.TD)) {
    return refused("class_field_declared");
  }
  auto pick = [](const std::string& g, const std::string& d) { return g.empty() ? d : g; };
  return ParseGenesisClass(pick(genesis.CT, declared.CT), pick(genesis.EM, declared.EM),
                           pick(genesis.IM, declared.IM), pick(genesis.TD, declared.TD));
}

// Each declaration must complete the genesis by itself; partial ones are not added up. With
// genesis group/basic, declarations im=open and im=closed both pass the check, yet together give
// "declaration_conflict".
ChatClass ResolveChatClass(const ClassFields& genesis, const std::vector<ClassFields>& declared) {
  if (declared.empty()) return ParseGenesisClass(genesis);
  ChatClass first;
  for (size_t i = 0; i < declared.size(); ++i) {
    ChatClass c = CheckClassDeclaration(genesis, declared[i]);
    if (!c.Code.empty()) return c;
    if (i == 0) {
      first = c;
    } else if (!(declared[i] == declared[0])) {
      return refused("declaration_conflict");
    }
  }
  return first;
}

// ---- Roles

namespace {

struct builtinRole {
  std::string_view name;
  int level;
  std::array<std::string_view, 6> perms;  // unused slots empty
};

// Filled at compile time; never changes.
constexpr std::array<builtinRole, 6> kBuiltinRoles{{
    {"creator", 1000,
     {"mbr:invite", "mbr:remove_own", "mbr:remove_any", "msg:edit_own", "msg:delete_own",
      "msg:delete_any"}},
    {"admin", 100,
     {"mbr:invite", "mbr:remove_own", "mbr:remove_any", "msg:edit_own", "msg:delete_own",
      "msg:delete_any"}},
    {"mod", 50, {"mbr:invite", "mbr:remove_own", "msg:edit_own", "msg:delete_own", "msg:delete_any"}},
    {"member", 10, {"mbr:invite", "mbr:remove_own", "msg:edit_own", "msg:delete_own"}},
    {"restricted", 5, {"msg:edit_own", "msg:delete_own"}},
    {"viewer", 3, {"msg:delete_own"}},
}};

// The pointer leads into the constant table, so it stays valid; null means the role is not built
// in.
const builtinRole* findRole(std::string_view name) {
  for (const auto& r : kBuiltinRoles) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace

bool IsBuiltinRole(std::string_view role) { return findRole(role) != nullptr; }

int RoleLevel(const std::vector<std::string>& roles) {
  int best = 0;
  for (const auto& r : roles) {
    if (const auto* b = findRole(r)) best = std::max(best, b->level);
  }
  return best;
}

std::vector<std::string> rolesOrDefault(const std::vector<std::string>& roles) {
  if (roles.empty()) return {"member"};
  return roles;
}

// Permissions add up over the roles, and unknown roles grant nothing. An empty list has none here:
// the "member" default comes only from rolesOrDefault.
bool hasPermission(const std::vector<std::string>& roles, std::string_view permission) {
  for (const auto& r : roles) {
    const auto* b = findRole(r);
    if (b == nullptr) continue;
    if (std::find(b->perms.begin(), b->perms.end(), permission) != b->perms.end()) return true;
  }
  return false;
}

// Both lists are taken as given, with no default role filled in. Membership, self-removal and the
// creator's immunity are settled before permissions, so no level or right overrides them.
RightVerdict ResolveRemoveRight(const std::string& actor, const std::vector<std::string>& actorRoles,
                                bool actorActive, const std::string& target,
                                const std::vector<std::string>& targetRoles, bool targetActive,
                                const std::string& targetInviter) {
  auto deny = [](std::string code) { return RightVerdict{"", std::move(code)}; };
  if (!actorActive) return deny("actor_not_member");
  if (!targetActive) return deny("target_not_member");
  if (actor == target) return deny("self_removal");
  if (std::find(targetRoles.begin(), targetRoles.end(), "creator") != targetRoles.end()) {
    return deny("creator_immutable");
  }
  const bool any = hasPermission(actorRoles, "mbr:remove_any");
  const bool own = hasPermission(actorRoles, "mbr:remove_own");
  if (!any && !own) return deny("no_remove_permission");
  const int a = RoleLevel(actorRoles);
  const int t = RoleLevel(targetRoles);
  // Strictly below: an admin (100) can't remove another admin by this right.
  if (any && t < a) return RightVerdict{"mbr:remove_any", ""};
  // An inviter may remove an equal: a member (10) can remove a member (10) they invited.
  if (own && t <= a && !targetInviter.empty() && targetInviter == actor) {
    return RightVerdict{"mbr:remove_own", ""};
  }
  if (any) return deny("target_not_below");
  return deny(t <= a ? "not_inviter" : "target_not_below");
}

// Levels are not compared: a mod may delete the creator's message through "msg:delete_any".
RightVerdict ResolveMessageDeleteRight(const std::string& actor,
                                       const std::vector<std::string>& actorRoles,
                                       bool actorActive, const std::string& author) {
  if (!actorActive) return RightVerdict{"", "actor_not_member"};
  const char* perm = actor == author ? "msg:delete_own" : "msg:delete_any";
  if (hasPermission(actorRoles, perm)) return RightVerdict{perm, ""};
  return RightVerdict{"", "no_delete_permission"};
}

RoleLevelFound RoleLevelAt(const Periods& periods,
                           const std::vector<storage::MembershipEvent>& events,
                           const std::string& did, int64_t at) {
  Periods own;
  for (const auto& p : periods) {
    if (p->DID == did) own.push_back(p);
  }
  // The step back to own[idx - 1] below needs the stays in time order.
  std::stable_sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a->From < b->From; });
  size_t idx = own.size();
  for (size_t i = 0; i < own.size(); ++i) {
    // A stay includes From and excludes To; a To of 0 means it has not ended.
    if (own[i]->From <= at && (own[i]->To == 0 || at < own[i]->To)) {
      idx = i;
      break;
    }
  }
  if (idx == own.size()) return {};
  const Period& p = *own[idx];
  if (p.IsCreator) return {engine::RoleLevel(std::string_view("creator")), true};
  // Keeps an earlier stay's invite from counting again. With stays 100–200 and from 300, and a
  // single "I" at 90 granting admin, a query at 350 has lower = 200, skips that invite and falls
  // back to "member".
  int64_t lower = std::numeric_limits<int64_t>::min();
  if (idx > 0 && own[idx - 1]->To != 0) lower = own[idx - 1]->To;
  const storage::MembershipEvent* best = nullptr;
  for (const auto& ev : events) {
    // Both bounds are inclusive, and an "I" later than the stay's start doesn't change its role.
    // Equal times go to the greater ID, so the order of events doesn't matter.
    if (ev.Type != "I" || ev.Subject != did || ev.TS < lower || ev.TS > p.From) continue;
    if (best == nullptr || ev.TS > best->TS || (ev.TS == best->TS && ev.ID > best->ID)) best = &ev;
  }
  std::string role = best == nullptr || best->Role.empty() ? "member" : best->Role;
  return {engine::RoleLevel(std::string_view(role)), true};
}

}  // namespace vox::engine
