#pragma once
// The endpoint's mDNS address lookup and the wrapper that stamps the program's user data on
// everything it publishes.
//
// This build has no multicast: `MdnsLookup` keeps what it was asked to publish (so a caller
// can read back the announcement) and resolves only what was delivered to it. The set-up
// still follows the endpoint's switches, so a real responder can take its place behind the
// same calls.
//
// Discovery events: `subscribe` gives a stream of the peers that appear and lapse on the local
// network; a responder hands them to `deliver`. In this build nothing delivers, so a
// subscription stays silent until it is dropped or `end_subscriptions` ends it.

#include <expected>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "zinq/endpoint/address_lookup.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/endpoint_config.hpp"
#include "zinq/endpoint/endpoint_error.hpp"
#include "zinq/mdns/user_data.hpp"

namespace zinq::mdns {

inline constexpr const char* kServiceName = "zinq";

// A peer announced itself: its address and announced user data.
struct MdnsDiscovered {
  endpoint::EndpointInfo info;
  friend bool operator==(const MdnsDiscovered&, const MdnsDiscovered&) = default;
};
// A peer's announcement lapsed.
struct MdnsExpired {
  core::NodeId id;
  friend bool operator==(const MdnsExpired&, const MdnsExpired&) = default;
};
using MdnsEvent = std::variant<MdnsDiscovered, MdnsExpired>;

// One subscriber's events, in delivery order. One reader at a time.
class MdnsEventStream {
 public:
  virtual ~MdnsEventStream() = default;
  // The next event; none once the stream has ended.
  [[nodiscard]] virtual asio::awaitable<std::optional<MdnsEvent>> next() = 0;
};

// Events a subscriber has not taken yet, at most; later ones are dropped for it.
inline constexpr std::size_t kMdnsEventBacklog = 256;

class MdnsLookup final : public endpoint::AddressLookup {
 public:
  MdnsLookup(core::NodeId id, std::string service_name, bool advertise)
      : id_(std::move(id)), service_name_(std::move(service_name)), advertise_(advertise) {}

  void publish(const endpoint::EndpointInfo& data) override;
  // The address last delivered for `id` while it has not expired; null when none.
  [[nodiscard]] std::unique_ptr<endpoint::ResolveStream> resolve(const core::NodeId& id) override;

  // A new subscription to discovery events.
  [[nodiscard]] std::unique_ptr<MdnsEventStream> subscribe();
  // Hands an event to every live subscription (and remembers discovered addresses for
  // `resolve`).
  void deliver(const MdnsEvent& event);
  // Ends every subscription: each yields what it holds, then none.
  void end_subscriptions();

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
  std::map<std::string, endpoint::EndpointInfo> known_;  // by node id hex
  struct Subscriber;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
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
