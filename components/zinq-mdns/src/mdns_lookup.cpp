/*
 * Keeps the nodes heard over multicast DNS in one map and passes each change on to subscribers.
 * Events arrive from the responder through deliver, which updates known_ and then feeds the
 * subscriber channels; resolve only reads known_, and one mutex covers all of this state.
 * setup_mdns_address_lookup ties it together: it picks the interfaces, starts the responder, adds
 * the lookup to the endpoint and publishes the first announcement. start_multicast must come
 * before publish, because information published without a responder is stored but not sent later.
 */
#include "zinq/mdns/mdns_lookup.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "mdns_responder.hpp"

#include "zinq/core/node_id.hpp"
#include "zinq/runtime/channel.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::mdns {

struct MdnsLookup::Subscriber {
  runtime::Sender<MdnsEvent> sender;
};

namespace {

class ChannelEventStream final : public MdnsEventStream {
 public:
  explicit ChannelEventStream(runtime::Receiver<MdnsEvent> receiver)
      : receiver_(std::move(receiver)) {}
  asio::awaitable<std::optional<MdnsEvent>> next() override { co_return co_await receiver_.recv(); }

 private:
  runtime::Receiver<MdnsEvent> receiver_;
};

}  // namespace

// The responder's stop clears the sink under the mutex that emit holds while calling it, so a
// delivery in progress ends before the members here are destroyed.
MdnsLookup::~MdnsLookup() {
  if (responder_) responder_->stop();
}

std::expected<void, std::string> MdnsLookup::start_multicast(asio::any_io_executor executor,
                                                             MdnsNetwork network) {
  if (responder_) return std::unexpected(std::string("already started"));
  // The responder's handlers may outlive this lookup; its sink reaches the lookup only until
  // `stop`, which the destructor calls first.
  auto responder = std::make_shared<MdnsResponder>(
      std::move(executor), id_, std::move(network), [this](const MdnsEvent& e) { deliver(e); });
  auto started = responder->start();
  if (!started) return started;
  // Kept only once start has succeeded: after a failure responder_ stays null, publish and
  // subscribe skip the network, and another start is allowed.
  responder_ = std::move(responder);
  return {};
}

// Answers from what has been heard so far; an unknown node gives null and sends no query.
std::unique_ptr<endpoint::ResolveStream> MdnsLookup::resolve(const core::NodeId& id) {
  std::lock_guard lock(mu_);
  auto it = known_.find(core::node_id_to_hex(id));
  if (it == known_.end()) return nullptr;
  return endpoint::ready_stream({endpoint::LookupItem(it->second)});
}

std::unique_ptr<MdnsEventStream> MdnsLookup::subscribe() {
  auto [tx, rx] = runtime::make_channel<MdnsEvent>(kMdnsEventBacklog);
  {
    std::lock_guard lock(mu_);
    subscribers_.push_back(std::make_shared<Subscriber>(Subscriber{std::move(tx)}));
  }
  // Asked only after the subscriber is in the list, so that the answers cannot arrive before it.
  // Nodes already in known_ are not replayed to it.
  if (responder_) responder_->query();
  return std::make_unique<ChannelEventStream>(std::move(rx));
}

// The map changes before the subscribers are told, under the same lock, so whoever reacts to a
// discovery by calling resolve sees at least that state.
void MdnsLookup::deliver(const MdnsEvent& event) {
  std::lock_guard lock(mu_);
  if (const auto* found = std::get_if<MdnsDiscovered>(&event)) {
    known_.insert_or_assign(core::node_id_to_hex(found->info.addr.id), found->info);
  } else if (const auto* gone = std::get_if<MdnsExpired>(&event)) {
    known_.erase(core::node_id_to_hex(gone->id));
  }
  std::erase_if(subscribers_, [&](const std::shared_ptr<Subscriber>& s) {
    auto copy = event;
    auto sent = s->sender.try_send(std::move(copy));
    // Only a closed channel removes its subscriber. After any other send failure the subscriber
    // stays and misses this one event, so a slow reader does not hold up the rest.
    return !sent && sent.error() == runtime::TrySendError::Closed;
  });
}

void MdnsLookup::end_subscriptions() {
  std::lock_guard lock(mu_);
  subscribers_.clear();
}

void MdnsLookup::publish(const endpoint::EndpointInfo& data) {
  if (!advertise_) return;
  {
    std::lock_guard lock(mu_);
    announced_ = data;
  }
  // Called with mu_ released, so this lock is not held while the responder takes its own.
  if (responder_) responder_->publish(data);
}

std::optional<endpoint::EndpointInfo> MdnsLookup::announced() const {
  std::lock_guard lock(mu_);
  return announced_;
}

void UserDataInjectingLookup::publish(const endpoint::EndpointInfo& data) {
  auto stamped = data;
  // Replaces whatever user data the caller passed, even when there was some.
  stamped.user_data = user_data;
  inner->publish(stamped);
}

endpoint::EndpointConfig endpoint_options_with_override(endpoint::EndpointConfig config,
                                                        const MdnsUserData& data) {
  config.mdns_user_data = encode_mdns_user_data(data);
  return config;
}

std::vector<asio::ip::network_v4> mdns_interfaces(const std::vector<endpoint::SocketAddr>& bound) {
  // The IPv4 addresses of the interfaces that are up and take multicast. Loopback does not
  // say so unless told: programs bound to it alone stay off the group.
  std::vector<asio::ip::network_v4> capable;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    // Asio takes addresses in host byte order, hence ntohl. Without a netmask all bits are set, a
    // /32 that covers the interface's own address alone.
    const asio::ip::address_v4 netmask(mask != nullptr ? ntohl(mask->sin_addr.s_addr) : ~0u);
    asio::ip::network_v4 net;
    try {
      net = asio::ip::network_v4(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), netmask);
    } catch (const std::invalid_argument&) {
      continue;  // a mask with holes in it names no subnet
    }
    capable.push_back(net);
  }
  ::freeifaddrs(list);
  std::vector<asio::ip::network_v4> out;
  const auto add = [&](const asio::ip::network_v4& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& b : bound) {
    if (!b.address().is_v4()) continue;
    const auto a = b.address().to_v4();
    for (const auto& c : capable) {
      if (a.is_unspecified() || a == c.address()) add(c);
    }
  }
  return out;
}

std::expected<std::shared_ptr<MdnsLookup>, endpoint::EndpointError> setup_mdns_address_lookup(
    const endpoint::EndpointConfig& config, endpoint::Endpoint& endpoint) {
  // Success with a null pointer means mDNS was not asked for, so callers must test the pointer as
  // well as the result.
  if (!config.mdns_advertise && !config.mdns_discover) return nullptr;
  auto lookup =
      std::make_shared<MdnsLookup>(endpoint.node_id(), kServiceName, config.mdns_advertise);
  auto interfaces = mdns_interfaces(endpoint.bound_addrs());
  if (interfaces.empty()) {
    ZINQ_INFO("zinq_mdns", "mDNS stays in this process: no bound interface takes multicast");
  } else if (auto started = lookup->start_multicast(endpoint.executor(),
                                                    MdnsNetwork{std::move(interfaces)});
             !started) {
    // A failed start is no error for the endpoint: the lookup is still installed, just without a
    // responder.
    ZINQ_WARN("zinq_mdns", "mDNS multicast unavailable",
              telemetry::field("error", started.error()));
  }
  std::shared_ptr<endpoint::AddressLookup> installed = lookup;
  if (config.mdns_user_data) {
    installed = std::make_shared<UserDataInjectingLookup>(lookup, *config.mdns_user_data);
    ZINQ_INFO("zinq_mdns", "mDNS user-data injection enabled");
  }
  if (!endpoint.add_lookup(installed)) {
    return std::unexpected(
        endpoint::EndpointError{endpoint::EndpointError::Kind::Discovery, "endpoint closed"});
  }
  // The node announces itself from the start; the wrapper, when there is one, stamps the
  // configured user data on it.
  if (config.mdns_advertise) installed->publish({endpoint.addr(), std::nullopt});
  // Callers get the bare lookup, not the wrapper: publishing on it directly does not stamp the
  // configured user data.
  return lookup;
}

}  // namespace zinq::mdns
