#pragma once
// AddressBook: node id -> known direct addresses, fed by tickets, settings, local discovery
// and the node catalog; `connect_node` looks here first. Also an address lookup service, so
// it can sit among the others. Safe to share between threads.

#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zinq/endpoint/address_lookup.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"

namespace zinq::endpoint {

class AddressBook final : public AddressLookup {
 public:
  // Adds the addresses of `addr` to what is known of its id (new ones last, no repeats).
  void add(const EndpointAddr& addr);
  // Replaces what is known of `addr.id`.
  void set(const EndpointAddr& addr);
  void remove(const core::NodeId& id);
  [[nodiscard]] std::optional<EndpointAddr> get(const core::NodeId& id) const;
  [[nodiscard]] std::size_t size() const;

  void publish(const EndpointInfo& data) override { set(data.addr); }
  [[nodiscard]] std::unique_ptr<ResolveStream> resolve(const core::NodeId& id) override;

 private:
  mutable std::mutex mu_;
  std::unordered_map<core::NodeId, std::vector<TransportAddr>> entries_;
};

}  // namespace zinq::endpoint
