// A small thread-safe cache of parsed keys keyed by their text, least
// recently used entries dropped first. Internal to crypto.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vox::crypto {

template <class V>
class KeyCache {
 public:
  explicit KeyCache(size_t capacity) : capacity_(capacity) {}

  std::optional<V> Get(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(std::string(text));
    if (it == map_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second.second);
    return it->second.first;
  }

  void Put(std::string_view text, V value) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string key(text);
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second.first = std::move(value);
      order_.splice(order_.begin(), order_, it->second.second);
      return;
    }
    order_.push_front(key);
    map_.emplace(std::move(key), std::make_pair(std::move(value), order_.begin()));
    while (map_.size() > capacity_) {
      map_.erase(order_.back());
      order_.pop_back();
    }
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::list<std::string> order_;  // most recent first
  std::unordered_map<std::string, std::pair<V, std::list<std::string>::iterator>> map_;
};

}  // namespace vox::crypto
