/*
 * Keeps loaded reasoning schemas per head and owl flag, most recently used first. get tries find,
 * loads on a miss and hands the result to keep; the mutex guards the entry list within each step.
 */
#include <zinq/reasoner/schema_cache.hpp>

#include <zinq/storage/committed_state.hpp>

namespace zinq::reasoner {

asio::awaitable<std::shared_ptr<const ReasoningSchema>> ReasoningSchemaCache::get(
    const storage::StorageContext& context, bool owl) {
  const bool committed = storage::is_committed_state(context);
  if (committed) {
    // The head is dereferenced only once the state is known to be committed.
    if (auto kept = find(*context.head, owl)) co_return kept;
  }
  // No lock is held while loading, so two queries may load the same schema at once; keep then
  // drops the second.
  auto loaded = std::make_shared<const ReasoningSchema>(co_await load_reasoning_schema(context, owl));
  // An incomplete schema goes to this caller but is never reused.
  if (committed && loaded->complete) keep(*context.head, owl, loaded);
  co_return loaded;
}

std::shared_ptr<const ReasoningSchema> ReasoningSchemaCache::find(const blockstore::Cid& head,
                                                                  bool owl) {
  const std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->owl == owl && it->head == head) {
      // Moved out before the erase destroys the node, then put in front as the most recent.
      Entry found = std::move(*it);
      entries_.erase(it);
      entries_.push_front(std::move(found));
      return entries_.front().schema;
    }
  }
  return nullptr;
}

void ReasoningSchemaCache::keep(const blockstore::Cid& head, bool owl,
                                std::shared_ptr<const ReasoningSchema> schema) {
  const std::lock_guard lock(mutex_);
  if (capacity_ == 0) return;
  for (const auto& entry : entries_) {
    if (entry.owl == owl && entry.head == head) return;  // another query kept it meanwhile
  }
  entries_.push_front(Entry{head, owl, std::move(schema)});
  // The back holds the least recently used entry.
  if (entries_.size() > capacity_) entries_.pop_back();
}

std::size_t ReasoningSchemaCache::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

void ReasoningSchemaCache::clear() {
  const std::lock_guard lock(mutex_);
  entries_.clear();
}

ReasoningSchemaCache& shared_reasoning_schema_cache() {
  static ReasoningSchemaCache cache;
  return cache;
}

}  // namespace zinq::reasoner
