/*
 * Keeps the transport addresses known for each node id under one mutex and answers lookups from
 * them. `resolve` takes its copy through `get` and wraps it in a `ReadyStream`, so a stream being
 * read holds no lock and shows no later change to the book. The disabled lookups use the same
 * stream to deliver one error.
 */
#include "zinq/endpoint/address_book.hpp"

#include <algorithm>

namespace zinq::endpoint {

// Merges: with A and B known, adding B and C leaves A, B, C in that order. An address list that is
// empty still creates the entry, so the id then resolves to an item without addresses.
void AddressBook::add(const EndpointAddr& addr) {
  std::lock_guard lock(mu_);
  auto& known = entries_[addr.id];
  for (const auto& a : addr.addrs) {
    if (std::find(known.begin(), known.end(), a) == known.end()) known.push_back(a);
  }
}

void AddressBook::set(const EndpointAddr& addr) {
  std::lock_guard lock(mu_);
  entries_[addr.id] = addr.addrs;
}

void AddressBook::remove(const core::NodeId& id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

std::optional<EndpointAddr> AddressBook::get(const core::NodeId& id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return EndpointAddr{id, it->second};
}

std::size_t AddressBook::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// An unknown id gives null, not an empty stream, so callers must check before awaiting.
std::unique_ptr<ResolveStream> AddressBook::resolve(const core::NodeId& id) {
  auto known = get(id);
  if (!known) return nullptr;
  return ready_stream({LookupItem(EndpointInfo{*known, std::nullopt})});
}

namespace {

class ReadyStream final : public ResolveStream {
 public:
  explicit ReadyStream(std::vector<LookupItem> items) : items_(std::move(items)) {}
  asio::awaitable<std::optional<LookupItem>> next() override {
    if (next_ >= items_.size()) co_return std::nullopt;
    co_return items_[next_++];
  }

 private:
  std::vector<LookupItem> items_;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<ResolveStream> ready_stream(std::vector<LookupItem> items) {
  return std::make_unique<ReadyStream>(std::move(items));
}

// The failure travels as the stream's single item, so it surfaces when the caller awaits `next`,
// not here.
std::unique_ptr<ResolveStream> DisabledLookup::resolve(const core::NodeId&) {
  return ready_stream({LookupItem(std::unexpected(LookupError{name_ + " is disabled in this build"}))});
}

std::shared_ptr<AddressLookup> relay_publisher() {
  return std::make_shared<DisabledLookup>("relay publication");
}
std::shared_ptr<AddressLookup> dns_address_lookup() {
  return std::make_shared<DisabledLookup>("DNS address lookup");
}
std::shared_ptr<AddressLookup> dht_address_lookup() {
  return std::make_shared<DisabledLookup>("mainline DHT");
}

}  // namespace zinq::endpoint
