#include "engine/pipeline/services.h"

#include <algorithm>

namespace vox::engine {

permanentReject::permanentReject(Error err, bool byRight)
    : ErrorNode(err.text(), std::vector<Error>{err}), err_(std::move(err)), byRight_(byRight) {}

Error makePermanentReject(Error err, bool byRight) {
  return Error::Make<permanentReject>(std::move(err), byRight);
}

bool IsPermanentReject(const Error& err) { return As<permanentReject>(err) != nullptr; }

namespace {

bool anyByRight(const Error& err) {
  if (!err) return false;
  if (auto* p = dynamic_cast<const permanentReject*>(err.node()); p != nullptr && p->byRight()) {
    return true;
  }
  for (const Error& c : err.causes()) {
    if (anyByRight(c)) return true;
  }
  return false;
}

}  // namespace

bool IsRejectByRight(const Error& err) { return anyByRight(err); }

int RoleLevel(std::string_view role) {
  if (role == "creator") return 1000;
  if (role == "admin") return 100;
  if (role == "mod") return 50;
  if (role == "member") return 10;
  if (role == "restricted") return 5;
  if (role == "viewer") return 3;
  return 0;
}

bool MayPublishDurable(std::string_view form, const std::string& sender,
                       const std::string& creator, const std::string& target, bool seated,
                       const std::vector<std::string>& roles) {
  if (form == "group") return seated;
  if (form == "direct") {
    return !sender.empty() && (sender == creator || sender == target);
  }
  if (form == "channel") {
    if (!sender.empty() && sender == creator) return true;
    if (!seated) return false;
    int highest = roles.empty() ? RoleLevel("member") : 0;
    for (const auto& r : roles) highest = std::max(highest, RoleLevel(r));
    return highest >= RoleLevel("admin");
  }
  return false;
}

}  // namespace vox::engine
