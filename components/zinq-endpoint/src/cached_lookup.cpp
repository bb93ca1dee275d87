/*
 * Puts a time-limited cache in front of another address lookup and remembers failures as well as
 * answers. A fresh entry is answered at once from a ready stream; otherwise the inner lookup is
 * asked and a `CachingStream` stores its first element as the caller reads it. The cache is shared
 * by pointer, so such a stream can still store its result after the lookup object is gone.
 */
#include "zinq/endpoint/cached_lookup.hpp"

#include <mutex>

#include "zinq/core/hex_key.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::endpoint {

namespace {

constexpr const char* kTarget = "zinq_endpoint::cached_lookup";

// The first five bytes of the id, as the events name it.
std::string short_id(const core::NodeId& id) {
  return core::node_id_to_hex(id).substr(0, 10);
}

}  // namespace

// Asks the inner stream for its first element only, remembers it, and ends after it.
class CachingStream final : public ResolveStream {
 public:
  CachingStream(std::shared_ptr<CachedAddressLookup::Cache> cache,
                std::shared_ptr<AddressLookup> keep_inner, std::unique_ptr<ResolveStream> inner,
                core::NodeId id)
      : cache_(std::move(cache)), keep_(std::move(keep_inner)), inner_(std::move(inner)),
        id_(std::move(id)) {}

  // The cache changes only once this is awaited: a stream dropped unread stores nothing. An error
  // and an empty result are both stored as a negative entry, so this caller sees the error itself,
  // while later ones get an empty stream until the entry expires.
  asio::awaitable<std::optional<LookupItem>> next() override {
    if (!inner_) co_return std::nullopt;
    auto first = co_await inner_->next();
    // Dropping the inner stream makes the next call end at once.
    inner_.reset();
    if (first && *first) {
      cache_->store(id_, **first);
    } else {
      cache_->store(id_, std::nullopt);
    }
    co_return first;
  }

 private:
  std::shared_ptr<CachedAddressLookup::Cache> cache_;
  // Keeps the inner lookup alive while its stream is in use; declared before `inner_`, so it is
  // destroyed after it.
  std::shared_ptr<AddressLookup> keep_;
  std::unique_ptr<ResolveStream> inner_;
  core::NodeId id_;
};

CachedAddressLookup::CachedAddressLookup(std::shared_ptr<AddressLookup> inner,
                                         std::chrono::seconds ttl,
                                         std::function<Clock::time_point()> now)
    : inner_(std::move(inner)), ttl_(ttl) {
  cache_->now = now ? std::move(now) : [] { return Clock::now(); };
}

std::unique_ptr<ResolveStream> CachedAddressLookup::resolve(const core::NodeId& id) {
  {
    std::shared_lock lock(cache_->mu);
    auto it = cache_->entries.find(id);
    // An entry whose age equals the ttl is already stale: with 60 seconds, 59 is a hit and 60 a
    // miss. Stale entries stay in the map until a new result overwrites them.
    if (it != cache_->entries.end() && cache_->now() - it->second.inserted < ttl_) {
      const auto sid = short_id(id);
      if (!it->second.entry) {
        ZINQ_DEBUG(kTarget, "cached address lookup: negative hit", field("lookup_id", sid));
        return ready_stream({});
      }
      ZINQ_DEBUG(kTarget, "cached address lookup: positive hit", field("lookup_id", sid));
      return ready_stream({LookupItem(*it->second.entry)});
    }
  }
  // The lock is released by now, so a slow lookup does not block other readers. Two misses for one
  // id may therefore both ask the inner lookup, and the later store wins. A null answer is passed
  // on without being cached.
  auto inner = inner_->resolve(id);
  if (!inner) return nullptr;
  return std::make_unique<CachingStream>(cache_, inner_, std::move(inner), id);
}

void CachedAddressLookup::Cache::store(const core::NodeId& id, std::optional<EndpointInfo> entry) {
  const auto at = now();
  std::unique_lock lock(mu);
  entries[id] = TimedEntry{std::move(entry), at};
}

// Counts negative and expired entries too.
std::size_t CachedAddressLookup::size() const {
  std::shared_lock lock(cache_->mu);
  return cache_->entries.size();
}

std::shared_ptr<CachedAddressLookup> build_cached_dns_lookup() {
  return std::make_shared<CachedAddressLookup>(dns_address_lookup());
}

// Only the DNS lookup goes through the cache; the relay publisher is added as it is, and first.
void wrap_cached_address_lookup(Endpoint& endpoint) {
  endpoint.add_lookup(relay_publisher());
  endpoint.add_lookup(build_cached_dns_lookup());
}

}  // namespace zinq::endpoint
