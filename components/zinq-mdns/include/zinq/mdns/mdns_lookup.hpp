#pragma once
// The endpoint's mDNS address lookup and the wrapper that stamps the program's user data on
// everything it publishes.
//
// This build has no multicast: `MdnsLookup` keeps what it was asked to publish (so a caller
// can read back the announcement) and resolves nothing. The set-up still follows the
// endpoint's switches, so a real responder can take its place behind the same calls.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zinq/endpoint/address_lookup.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/endpoint_config.hpp"
#include "zinq/endpoint/endpoint_error.hpp"
#include "zinq/mdns/user_data.hpp"

namespace zinq::mdns {

inline constexpr const char* kServiceName = "zinq";

class MdnsLookup final : public endpoint::AddressLookup {
 public:
  MdnsLookup(core::NodeId id, std::string service_name, bool advertise)
      : id_(std::move(id)), service_name_(std::move(service_name)), advertise_(advertise) {}

  void publish(const endpoint::EndpointInfo& data) override;
  [[nodiscard]] std::unique_ptr<endpoint::ResolveStream> resolve(const core::NodeId&) override {
    return nullptr;
  }

  [[nodiscard]] const std::string& service_name() const { return service_name_; }
  [[nodiscard]] bool advertise() const { return advertise_; }
  // What the last publish announced (none before the first, or when not advertising).
  [[nodiscard]] std::optional<endpoint::EndpointInfo> announced() const;

 private:
  core::NodeId id_;
  std::string service_name_;
  bool advertise_;
  mutable std::mutex mu_;
  std::optional<endpoint::EndpointInfo> announced_;
};

// Publishes through `inner` with the user data replaced by its own; resolves unchanged.
class UserDataInjectingLookup final : public endpoint::AddressLookup {
 public:
  UserDataInjectingLookup(std::shared_ptr<endpoint::AddressLookup> inner, std::string user_data)
      : inner(std::move(inner)), user_data(std::move(user_data)) {}

  void publish(const endpoint::EndpointInfo& data) override;
  [[nodiscard]] std::unique_ptr<endpoint::ResolveStream> resolve(const core::NodeId& id) override {
    return inner->resolve(id);
  }

  const std::shared_ptr<endpoint::AddressLookup> inner;
  const std::string user_data;
};

// The configuration with its mDNS user data set to `data` (replacing any earlier one).
[[nodiscard]] endpoint::EndpointConfig endpoint_options_with_override(
    endpoint::EndpointConfig config, const MdnsUserData& data);

// With neither mDNS switch on: no handle. Otherwise builds the mDNS lookup for the endpoint
// (wrapped with the configured user data, logging "mDNS user-data injection enabled"), adds it
// to the endpoint and returns it. "discovery setup failed: {}" when the endpoint refuses it.
[[nodiscard]] std::expected<std::shared_ptr<MdnsLookup>, endpoint::EndpointError>
setup_mdns_address_lookup(const endpoint::EndpointConfig& config, endpoint::Endpoint& endpoint);

}  // namespace zinq::mdns
