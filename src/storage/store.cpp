#include "storage/store.h"

#include <algorithm>

namespace vox::storage {

Result<std::vector<RawEnvelope>> EventLog::NewestOwnEnvelopes(const std::string& chatID,
                                                              int limit) {
  auto list = ListRawEnvelopes(chatID);
  if (!list.ok()) return list.error();
  std::vector<RawEnvelope> own;
  for (auto it = list->rbegin(); it != list->rend() && std::ssize(own) < limit; ++it) {
    if (it->Origin != "recv") own.push_back(std::move(*it));
  }
  std::reverse(own.begin(), own.end());
  return own;
}

}  // namespace vox::storage
