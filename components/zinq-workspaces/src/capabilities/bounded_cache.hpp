// A bounded map behind a mutex, shared by the capability checks' caches.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zinq::workspaces::capabilities_cache {

// Emptied when it grows past `kMaxEntries`. Looked up by any key that compares with its own,
// so that a look-up builds no key of copied texts. A value is copied under the lock: a large
// one is kept behind a shared pointer, so that a hit copies the pointer and the caller reads
// the value outside the lock.
template <class Key, class Value, std::size_t kMaxEntries,
          class Map = std::map<Key, Value, std::less<>>>
class BoundedCache {
 public:
  template <class K>
  std::optional<Value> find(const K& key) {
    std::lock_guard lock(mu_);
    return find_held(key);
  }
  // Every key under one hold of the lock; the values in the order of `keys`.
  template <class K>
  std::vector<std::optional<Value>> find_all(const std::vector<K>& keys) {
    std::vector<std::optional<Value>> found;
    found.reserve(keys.size());
    std::lock_guard lock(mu_);
    for (const K& key : keys) found.push_back(find_held(key));
    return found;
  }
  void put(Key key, Value value) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(std::move(key), std::move(value));
  }

 private:
  template <class K>
  std::optional<Value> find_held(const K& key) const {  // mu_ held
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  std::mutex mu_;
  Map entries_;  // guarded by mu_
};

}  // namespace zinq::workspaces::capabilities_cache
