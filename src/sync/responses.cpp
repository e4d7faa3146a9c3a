// Serving requests, taking answers and comparing collection state. Until
// they are built, a request and an answer are only read (so that a frame
// that does not decode is still reported), nothing is served, and the
// announce handler finds no drill-down answered and no state to compare.
#include "sync/reconciler.h"

namespace vox::sync {

Error Reconciler::handleCRQ(const std::string&, const json::Value& fields) {
  auto crq = decodeCRQ(fields);
  if (!crq.ok()) return Errorf("reconciler: разбор CRQ: %w", crq.error());
  return {};
}

Error Reconciler::handleCRS(const std::string&, const json::Value& fields) {
  auto crs = decodeCRS(fields);
  if (!crs.ok()) return Errorf("reconciler: разбор CRS: %w", crs.error());
  return {};
}

Result<bool> Reconciler::answerDrillDown(const std::string&, const Groups&,
                                         const ChunkStateAnnounce&) {
  return false;
}

Error Reconciler::pullState(const std::string&, const std::map<std::string, std::string>&) {
  return {};
}

Error Reconciler::offerState(const std::string&, const json::Value&, const ChunkStateAnnounce&) {
  return {};
}

}  // namespace vox::sync
