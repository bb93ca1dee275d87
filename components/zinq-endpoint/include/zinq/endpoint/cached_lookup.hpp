#pragma once
// CachedAddressLookup: wraps an address lookup so that each endpoint id is asked at most once
// per hour. The first answer is remembered: an item as a hit, an error or an empty answer as a
// miss; a fresh entry answers without asking the inner lookup; a stale one is asked again and
// overwritten. The cache is shared by all resolves of the endpoint, guarded by a reader-writer
// lock, and never shrinks (one entry per peer looked up).

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "zinq/endpoint/address_lookup.hpp"

namespace zinq::endpoint {

class Endpoint;

class CachedAddressLookup final : public AddressLookup {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultTtl{3600};

  // `now` is for tests that need to move time; it defaults to the steady clock.
  explicit CachedAddressLookup(std::shared_ptr<AddressLookup> inner,
                               std::chrono::seconds ttl = kDefaultTtl,
                               std::function<Clock::time_point()> now = {});

  void publish(const EndpointInfo& data) override { inner_->publish(data); }
  [[nodiscard]] std::unique_ptr<ResolveStream> resolve(const core::NodeId& id) override;

  [[nodiscard]] std::size_t size() const;

 private:
  struct TimedEntry {
    std::optional<EndpointInfo> entry;  // none = Miss
    Clock::time_point inserted;
  };
  // Shared with the streams in flight, which may outlive this object.
  struct Cache {
    std::function<Clock::time_point()> now;
    mutable std::shared_mutex mu;
    std::unordered_map<core::NodeId, TimedEntry> entries;
    void store(const core::NodeId& id, std::optional<EndpointInfo> entry);
  };
  friend class CachingStream;

  std::shared_ptr<AddressLookup> inner_;
  std::chrono::seconds ttl_;
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
};

// The DNS lookup of this build (disabled) wrapped in an empty cache with the one-hour lifetime.
[[nodiscard]] std::shared_ptr<CachedAddressLookup> build_cached_dns_lookup();

// Adds the relay publisher and the cached DNS lookup to `endpoint`'s lookup services.
void wrap_cached_address_lookup(Endpoint& endpoint);

}  // namespace zinq::endpoint
