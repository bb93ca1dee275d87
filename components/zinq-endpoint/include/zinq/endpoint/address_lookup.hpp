#pragma once
// Address lookup services: where an endpoint publishes its own addresses and asks for a
// peer's. `resolve` gives no stream when the service has nothing to ask, else a stream of
// results that the caller pulls until it ends. Implementations are shared between threads.
//
// The relay publication, the mainline DHT and DNS look-ups are not part of this build: their
// providers are `DisabledLookup`s that publish nothing and answer every resolve with one
// error saying that they are disabled.

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "zinq/core/node_id.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"

namespace zinq::endpoint {

// What a lookup knows of an endpoint: its address and the user data it announced.
struct EndpointInfo {
  EndpointAddr addr;
  std::optional<std::string> user_data;
  friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;
};

struct LookupError {
  std::string text;
  [[nodiscard]] const std::string& to_string() const { return text; }
  friend bool operator==(const LookupError&, const LookupError&) = default;
};

using LookupItem = std::expected<EndpointInfo, LookupError>;

class ResolveStream {
 public:
  virtual ~ResolveStream() = default;
  // The next result, or none at the end.
  [[nodiscard]] virtual asio::awaitable<std::optional<LookupItem>> next() = 0;
};

class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  // Makes `data` (this endpoint's own) known through the service.
  virtual void publish(const EndpointInfo& data) = 0;
  // A stream of results for `id`; null when the service has nothing to ask.
  [[nodiscard]] virtual std::unique_ptr<ResolveStream> resolve(const core::NodeId& id) = 0;
};

// A stream over results known up front.
[[nodiscard]] std::unique_ptr<ResolveStream> ready_stream(std::vector<LookupItem> items);

// A provider that this build does not have. Resolves yield "{name} is disabled in this build".
class DisabledLookup final : public AddressLookup {
 public:
  explicit DisabledLookup(std::string name) : name_(std::move(name)) {}
  void publish(const EndpointInfo&) override {}
  [[nodiscard]] std::unique_ptr<ResolveStream> resolve(const core::NodeId& id) override;
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The providers named above, as this build has them.
[[nodiscard]] std::shared_ptr<AddressLookup> relay_publisher();   // "relay publication"
[[nodiscard]] std::shared_ptr<AddressLookup> dns_address_lookup(); // "DNS address lookup"
[[nodiscard]] std::shared_ptr<AddressLookup> dht_address_lookup(); // "mainline DHT"

}  // namespace zinq::endpoint
