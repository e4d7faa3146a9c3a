// A chat's class (form, encryption, invite mode and, for a direct chat, the
// other party), the rule that says which classes exist, and the built-in
// roles of a seat with the right checks made on them. Everything here is a
// pure function of its arguments and the constant roles table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/readmodels/periods.h"
#include "storage/records.h"

namespace vox::engine {

// The class fields as events carry them and as they are stored in JSON
// ("ct", "em", "im", "td"; empty ones left out).
struct ClassFields {
  std::string CT;
  std::string EM;
  std::string IM;
  std::string TD;
  bool HasAny() const { return !CT.empty() || !EM.empty() || !IM.empty() || !TD.empty(); }
  bool operator==(const ClassFields&) const = default;
};

json::Value ClassFieldsJSON(const ClassFields& f);
// Each field when it is a string, else empty.
ClassFields ClassFieldsFrom(const json::Value& meta);

// A resolved class, or the code of the first check that failed (then the
// three values are empty).
struct ChatClass {
  std::string Form;
  std::string Encryption;
  std::string Invite;
  std::string Code;
  bool operator==(const ChatClass&) const = default;
};

ChatClass ParseGenesisClass(const std::string& ct, const std::string& em, const std::string& im,
                            const std::string& td);
ChatClass ParseGenesisClass(const ClassFields& f);
// A declaration made after the genesis may only complete it.
ChatClass CheckClassDeclaration(const ClassFields& genesis, const ClassFields& declared);
ChatClass ResolveChatClass(const ClassFields& genesis, const std::vector<ClassFields>& declared);

// ---- Roles

bool IsBuiltinRole(std::string_view role);
// The highest level among the built-in roles of the list; 0 when none is.
int RoleLevel(const std::vector<std::string>& roles);
// An empty role list counts as the single role "member".
std::vector<std::string> rolesOrDefault(const std::vector<std::string>& roles);
bool hasPermission(const std::vector<std::string>& roles, std::string_view permission);

// Exactly one of the two is non-empty: the permission that allows, or the
// denial code.
struct RightVerdict {
  std::string Right;
  std::string Denial;
  bool operator==(const RightVerdict&) const = default;
};

RightVerdict ResolveRemoveRight(const std::string& actor, const std::vector<std::string>& actorRoles,
                                bool actorActive, const std::string& target,
                                const std::vector<std::string>& targetRoles, bool targetActive,
                                const std::string& targetInviter);
RightVerdict ResolveMessageDeleteRight(const std::string& actor,
                                       const std::vector<std::string>& actorRoles,
                                       bool actorActive, const std::string& author);

struct RoleLevelFound {
  int Level = 0;
  bool Found = false;
  bool operator==(const RoleLevelFound&) const = default;
};

// The role level of did at the moment at (Unix µs): the level of the role
// the last "I" before the covering period granted, counted only since the
// end of the period before it; a creator's period is the creator's level.
RoleLevelFound RoleLevelAt(const Periods& periods,
                           const std::vector<storage::MembershipEvent>& events,
                           const std::string& did, int64_t at);

}  // namespace vox::engine
