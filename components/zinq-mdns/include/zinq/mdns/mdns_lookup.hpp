#pragma once
// The endpoint's mDNS address lookup and the wrapper that stamps the program's user data on
// everything it publishes.
//
// `MdnsLookup` keeps what it was asked to publish (so a caller can read back the
// announcement) and resolves what was delivered to it. Once `start_multicast` has run, it is
// also a multicast DNS responder and browser for the service "_zinq._udp.local": it announces
// each publish (instance: the node key in base32; TXT "user-data=<the user data>"; SRV, A and
// AAAA: the port and addresses), answers queries for the service, asks for it on every
// subscribe, delivers what others announce, and says goodbye when it is dropped.
//
// Discovery events: `subscribe` gives a stream of the peers that appear and lapse on the local
// network (a goodbye or a lapsed TTL); the responder hands them to `deliver`, as a test may.

#include <expected>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/network_v4.hpp>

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

inline constexpr std::uint16_t kMdnsPort = 5353;

// Where the lookup meets the local network: the interfaces whose mDNS group it joins (and
// sends on), each its IPv4 address with its netmask, and the UDP port. Only senders within the
// subnet of a joined interface are heard.
struct MdnsNetwork {
  std::vector<asio::ip::network_v4> interfaces;
  std::uint16_t port = kMdnsPort;
};

class MdnsResponder;

class MdnsLookup final : public endpoint::AddressLookup {
 public:
  MdnsLookup(core::NodeId id, std::string service_name, bool advertise)
      : id_(std::move(id)), service_name_(std::move(service_name)), advertise_(advertise) {}
  // Says goodbye for what it announced.
  ~MdnsLookup() override;
  MdnsLookup(const MdnsLookup&) = delete;
  MdnsLookup& operator=(const MdnsLookup&) = delete;

  // Starts answering and browsing on `network`, its handlers on `executor`; the text says
  // which socket step failed. At most once.
  [[nodiscard]] std::expected<void, std::string> start_multicast(asio::any_io_executor executor,
                                                                 MdnsNetwork network);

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
  std::shared_ptr<MdnsResponder> responder_;  // set once, before any other thread uses it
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

// The IPv4 interfaces of `bound` that are up and multicast-capable, with their netmasks: a bound
// IPv4 address when its interface is, and for 0.0.0.0 every such interface.
[[nodiscard]] std::vector<asio::ip::network_v4> mdns_interfaces(
    const std::vector<endpoint::SocketAddr>& bound);

// With neither mDNS switch on: no handle. Otherwise builds the mDNS lookup for the endpoint
// (wrapped with the configured user data, logging "mDNS user-data injection enabled"), starts
// it on the endpoint's bound multicast-capable IPv4 interfaces (without any, or WARN "mDNS
// multicast unavailable" when it cannot, the lookup stays in-process), adds it to the
// endpoint, publishes the endpoint's address through it when advertising, and returns it.
// "discovery setup failed: {}" when the endpoint refuses it.
[[nodiscard]] std::expected<std::shared_ptr<MdnsLookup>, endpoint::EndpointError>
setup_mdns_address_lookup(const endpoint::EndpointConfig& config, endpoint::Endpoint& endpoint);

}  // namespace zinq::mdns
