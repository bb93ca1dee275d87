// The reasoning schemas of committed states, kept by head: a head names one stored state, so its
// schema never changes, and repeated reasoned queries over it skip the scans. A state with
// changes not yet committed is read afresh every time, and a schema whose scan failed part-way is
// not kept.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/reasoner/loaders.hpp>

namespace zinq::storage {
class StorageContext;
}

namespace zinq::reasoner {

class ReasoningSchemaCache {
 public:
  // Schemas of this many (head, profile) pairs at most; the least recently used goes first.
  static constexpr std::size_t kDefaultCapacity = 16;
  explicit ReasoningSchemaCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The schema of the context's state (with the OWL parts when `owl`): the kept one when the
  // context is its head unchanged, otherwise loaded, and kept when it may be.
  [[nodiscard]] asio::awaitable<std::shared_ptr<const ReasoningSchema>> get(
      const storage::StorageContext& context, bool owl);

  [[nodiscard]] std::size_t size() const;
  void clear();

 private:
  struct Entry {
    blockstore::Cid head;
    bool owl;
    std::shared_ptr<const ReasoningSchema> schema;
  };
  std::shared_ptr<const ReasoningSchema> find(const blockstore::Cid& head, bool owl);
  void keep(const blockstore::Cid& head, bool owl, std::shared_ptr<const ReasoningSchema> schema);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  // Most recently used first.
  std::deque<Entry> entries_;
};

// The one cache the query pipeline uses.
[[nodiscard]] ReasoningSchemaCache& shared_reasoning_schema_cache();

}  // namespace zinq::reasoner
