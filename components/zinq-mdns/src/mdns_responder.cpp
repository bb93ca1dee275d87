#include "mdns_responder.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <set>

#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/post.hpp>

#include "zinq/telemetry/log.hpp"

namespace zinq::mdns {
namespace {

using asio::ip::udp;
using Clock = MdnsResponder::Clock;

const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '.';
  out += b;
  return out;
}

std::string host_name(const core::NodeId& id) {
  return join(base32_lower(id.bytes()), "local");
}

bool ends_with_service(const std::string& lower_name) {
  return lower_name.size() > kServiceType.size() + 1 && lower_name.ends_with(kServiceType) &&
         lower_name[lower_name.size() - kServiceType.size() - 1] == '.';
}

// The node whose key names the instance, when its first label is a key in base32.
std::optional<core::NodeId> instance_node(const std::string& lower_instance) {
  const auto label = lower_instance.substr(0, lower_instance.find('.'));
  auto bytes = read_base32(label);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  core::Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  auto id = core::node_id_from_bytes(key);
  if (!id) return std::nullopt;
  return *id;
}

std::string error_text(std::string_view step, const std::error_code& ec) {
  return std::string(step) + ": " + ec.message();
}

std::vector<asio::ip::address_v4> addresses_of(const std::vector<asio::ip::network_v4>& nets) {
  std::vector<asio::ip::address_v4> out;
  for (const auto& n : nets) out.push_back(n.address());
  return out;
}

// No record is kept longer than the service's own records live, whatever a sender says.
std::chrono::seconds clamped_ttl(std::uint32_t ttl) {
  return std::chrono::seconds(std::min(ttl, kServiceTtl));
}

}  // namespace

bool from_joined_subnet(const asio::ip::address& from,
                        const std::vector<asio::ip::network_v4>& interfaces) {
  if (!from.is_v4()) return false;
  const auto a = from.to_v4().to_uint();
  return std::any_of(interfaces.begin(), interfaces.end(), [&](const asio::ip::network_v4& n) {
    const auto mask = n.netmask().to_uint();
    return (a & mask) == (n.address().to_uint() & mask);
  });
}

std::string instance_name(const core::NodeId& id) {
  return join(base32_lower(id.bytes()), kServiceType);
}

DnsMessage announcement(const core::NodeId& id, const endpoint::EndpointInfo& info,
                        const std::vector<asio::ip::address_v4>& interfaces, bool goodbye) {
  const std::string instance = instance_name(id);
  const std::string host = host_name(id);
  const auto ttl = [&](std::uint32_t t) { return goodbye ? 0u : t; };
  const std::uint16_t unique = kClassIn | kClassTopBit;
  DnsMessage m;
  m.flags = kFlagResponse;
  const auto direct = info.addr.direct_addresses();
  const std::uint16_t port = direct.empty() ? 0 : direct.front().port();
  m.answers.push_back({std::string(kServiceType), kTypePtr, kClassIn, ttl(kServiceTtl),
                       PtrData{instance}});
  m.answers.push_back({instance, kTypeSrv, unique, ttl(kHostTtl), SrvData{0, 0, port, host}});
  TxtData txt;
  if (info.user_data) txt.strings.push_back(std::string(kUserDataKey) + *info.user_data);
  else txt.strings.emplace_back();
  m.answers.push_back({instance, kTypeTxt, unique, ttl(kServiceTtl), std::move(txt)});
  std::vector<asio::ip::address> addresses;
  const auto add = [&](const asio::ip::address& a) {
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
  };
  for (const auto& d : direct) {
    const auto a = d.address();
    if (!a.is_unspecified()) add(a);
    else if (a.is_v4()) for (const auto& i : interfaces) add(i);
  }
  for (const auto& a : addresses) {
    if (a.is_v4()) m.answers.push_back({host, kTypeA, unique, ttl(kHostTtl), a.to_v4().to_bytes()});
    else m.answers.push_back({host, kTypeAaaa, unique, ttl(kHostTtl), a.to_v6().to_bytes()});
  }
  return m;
}

MdnsResponder::MdnsResponder(asio::any_io_executor executor, core::NodeId id,
                             MdnsNetwork network, Sink sink)
    : executor_(asio::make_strand(std::move(executor))),
      id_(std::move(id)),
      instance_(dns_lower(instance_name(id_))),
      host_(dns_lower(host_name(id_))),
      network_(std::move(network)),
      socket_(executor_),
      sweep_timer_(executor_),
      repeat_timer_(executor_),
      sink_(std::move(sink)) {}

std::expected<void, std::string> MdnsResponder::start() {
  std::error_code ec;
  socket_.open(udp::v4(), ec);
  if (ec) return std::unexpected(error_text("open", ec));
  socket_.set_option(udp::socket::reuse_address(true), ec);
  if (ec) return std::unexpected(error_text("SO_REUSEADDR", ec));
  // Every responder on the machine shares the port: each gets its own copy of the group's
  // packets.
  const int one = 1;
  if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return std::unexpected(error_text("SO_REUSEPORT", {errno, std::generic_category()}));
  }
  socket_.bind(udp::endpoint(asio::ip::address_v4::any(), network_.port), ec);
  if (ec) return std::unexpected(error_text("bind", ec));
  std::size_t joined = 0;
  for (const auto& n : network_.interfaces) {
    const auto i = n.address();
    socket_.set_option(asio::ip::multicast::join_group(kGroup, i), ec);
    if (ec) {
      ZINQ_WARN("zinq_mdns", "mDNS could not join the group on an interface",
                telemetry::field("interface", i.to_string()),
                telemetry::field("error", ec.message()));
      continue;
    }
    ++joined;
  }
  if (joined == 0) return std::unexpected(std::string("no interface joined the mDNS group"));
  socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) return std::unexpected(error_text("IP_MULTICAST_LOOP", ec));
  socket_.set_option(asio::ip::multicast::hops(255), ec);
  if (ec) return std::unexpected(error_text("IP_MULTICAST_TTL", ec));
  asio::post(executor_, [self = shared_from_this()] {
    self->receive();
    self->sweep();
  });
  return {};
}

void MdnsResponder::publish(const endpoint::EndpointInfo& info) {
  {
    std::lock_guard lock(mu_);
    announced_ = info;
  }
  // Announced twice, a second apart, as a responder does when its records change.
  asio::post(executor_, [self = shared_from_this()] {
    std::optional<endpoint::EndpointInfo> now;
    {
      std::lock_guard lock(self->mu_);
      now = self->announced_;
    }
    if (!now) return;
    const auto interfaces = addresses_of(self->network_.interfaces);
    self->send_multicast(announcement(self->id_, *now, interfaces, false));
    self->repeat_timer_.expires_after(std::chrono::seconds(1));
    self->repeat_timer_.async_wait([self](std::error_code ec) {
      if (ec) return;
      std::optional<endpoint::EndpointInfo> again;
      {
        std::lock_guard lock(self->mu_);
        again = self->announced_;
      }
      if (again) {
        const auto joined = addresses_of(self->network_.interfaces);
        self->send_multicast(announcement(self->id_, *again, joined, false));
      }
    });
  });
}

void MdnsResponder::query() {
  asio::post(executor_, [self = shared_from_this()] {
    DnsMessage q;
    q.questions.push_back({std::string(kServiceType), kTypePtr, kClassIn});
    self->send_multicast(q);
  });
}

void MdnsResponder::stop() {
  {
    std::lock_guard lock(sink_mu_);
    sink_ = nullptr;
  }
  if (executor_.running_in_this_thread()) {
    close_on_strand();
    return;
  }
  // The socket is used on the strand alone: the goodbye goes out there, after any announcement
  // already queued, and nothing announces after it.
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(executor_, [self = shared_from_this(), done] {
    self->close_on_strand();
    done->set_value();
  });
  // On one of the runtime's own threads, waiting could hold the thread the closure needs; it
  // runs after this returns, the responder kept alive by it. A runtime that no longer runs
  // handlers would never get to it: the goodbye is then lost.
  const auto* inner = executor_.get_inner_executor().target<asio::io_context::executor_type>();
  if (inner != nullptr && inner->running_in_this_thread()) return;
  closed.wait_for(std::chrono::seconds(5));
}

void MdnsResponder::close_on_strand() {
  repeat_timer_.cancel();
  sweep_timer_.cancel();
  std::optional<endpoint::EndpointInfo> last;
  {
    std::lock_guard lock(mu_);
    last = std::exchange(announced_, std::nullopt);
  }
  if (last && socket_.is_open()) {
    send_multicast(announcement(id_, *last, addresses_of(network_.interfaces), true));
  }
  std::error_code ignored;
  socket_.close(ignored);
}

void MdnsResponder::send_multicast(const DnsMessage& message) {
  auto bytes = write_dns_message(message);
  if (!bytes) return;
  for (const auto& n : network_.interfaces) {
    const auto i = n.address();
    std::error_code ec;
    socket_.set_option(asio::ip::multicast::outbound_interface(i), ec);
    if (!ec) socket_.send_to(asio::buffer(*bytes), udp::endpoint(kGroup, network_.port), 0, ec);
    if (ec) {
      ZINQ_DEBUG("zinq_mdns", "mDNS send failed", telemetry::field("interface", i.to_string()),
                 telemetry::field("error", ec.message()));
    }
  }
}

void MdnsResponder::send_to(const DnsMessage& message, const udp::endpoint& to) {
  auto bytes = write_dns_message(message);
  if (!bytes) return;
  std::error_code ec;
  socket_.send_to(asio::buffer(*bytes), to, 0, ec);
}

void MdnsResponder::receive() {
  socket_.async_receive_from(
      asio::buffer(buffer_), from_, [self = shared_from_this()](std::error_code ec, std::size_t n) {
        if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
        // The socket takes unicast from anywhere: only senders on a joined link are heard.
        if (!ec && from_joined_subnet(self->from_.address(), self->network_.interfaces)) {
          if (auto message = read_dns_message(std::span(self->buffer_.data(), n))) {
            self->handle(*message, self->from_);
          }
        }
        self->receive();
      });
}

void MdnsResponder::handle(const DnsMessage& message, const udp::endpoint& from) {
  if (!message.is_response()) {
    answer(message, from);
    return;
  }
  // Responses from another port are not multicast DNS.
  if (from.port() != network_.port) return;
  emit(take_records(message, Clock::now()));
}

void MdnsResponder::answer(const DnsMessage& query, const udp::endpoint& from) {
  auto reply = reply_to(query, from, Clock::now());
  if (!reply) return;
  if (reply->unicast_to) send_to(reply->message, *reply->unicast_to);
  else send_multicast(reply->message);
}

std::optional<MdnsResponder::Reply> MdnsResponder::reply_to(const DnsMessage& query,
                                                            const udp::endpoint& from,
                                                            Clock::time_point at) {
  std::lock_guard lock(mu_);
  if (!announced_) return std::nullopt;
  const auto now = announced_;
  const std::string& host = host_;
  const bool asked = std::any_of(query.questions.begin(), query.questions.end(), [&](auto& q) {
    const auto name = dns_lower(q.name);
    const bool any = q.type == kTypeAny;
    return (name == kServiceType && (any || q.type == kTypePtr)) ||
           (name == instance_ && (any || q.type == kTypeSrv || q.type == kTypeTxt)) ||
           (name == host && (any || q.type == kTypeA || q.type == kTypeAaaa));
  });
  if (!asked) return std::nullopt;
  Reply reply{announcement(id_, *now, addresses_of(network_.interfaces), false), std::nullopt};
  if (from.port() != network_.port) {
    // A one-shot resolver on another port gets a unicast answer that repeats its question.
    reply.message.id = query.id;
    reply.message.questions = query.questions;
    reply.unicast_to = from;
    return reply;
  }
  // Queries can come faster than anyone needs the answer again: the group hears it at most
  // once a second.
  if (last_multicast_answer_ && at - *last_multicast_answer_ < kAnswerInterval) {
    return std::nullopt;
  }
  last_multicast_answer_ = at;
  return reply;
}

// Before its SRV record is seen, a service lives as long as the longest-lived of its records.
void MdnsResponder::keep_until(Peer& peer, Clock::time_point until) {
  if (!peer.srv) peer.expires = std::max(peer.expires, until);
}

// The cache entry for a service, made if there is room and the name is a node's; null if not.
MdnsResponder::Peer* MdnsResponder::peer_for(const std::string& instance) {
  if (auto it = peers_.find(instance); it != peers_.end()) return &it->second;
  if (peers_.size() >= kMaxPeers) return nullptr;
  auto node = instance_node(instance);
  if (!node || *node == id_) return nullptr;
  return &peers_.emplace(instance, Peer{.node = *node}).first->second;
}

std::vector<MdnsEvent> MdnsResponder::take_records(const DnsMessage& message,
                                                   Clock::time_point now) {
  std::vector<MdnsEvent> events;
  std::lock_guard lock(mu_);
  std::vector<std::string> gone;
  for (const auto& r : message.answers) {
    const auto name = dns_lower(r.name);
    if (r.type == kTypePtr && name == kServiceType) {
      const auto instance = dns_lower(std::get<PtrData>(r.data).target);
      if (!ends_with_service(instance) || instance == instance_) continue;
      if (r.ttl == 0) {
        gone.push_back(instance);
        continue;
      }
      if (auto* peer = peer_for(instance)) keep_until(*peer, now + clamped_ttl(r.ttl));
    } else if (r.type == kTypeSrv && ends_with_service(name) && name != instance_) {
      if (r.ttl == 0) {
        gone.push_back(name);
        continue;
      }
      auto* peer = peer_for(name);
      if (!peer) continue;
      // The SRV record says how long the service is reached where it is: the peer lives as
      // long as it, and is asked again before then, so that a live peer answers and stays.
      const auto ttl = clamped_ttl(r.ttl);
      peer->srv = std::get<SrvData>(r.data);
      peer->expires = now + ttl;
      peer->refresh_at = now + ttl * 4 / 5;
      peer->refresh_asked = false;
    } else if (r.type == kTypeTxt && ends_with_service(name) && name != instance_) {
      if (r.ttl == 0) {
        gone.push_back(name);
        continue;
      }
      auto* peer = peer_for(name);
      if (!peer) continue;
      keep_until(*peer, now + clamped_ttl(r.ttl));
      // Each TXT record says the whole user data: one without it has none.
      peer->user_data.reset();
      for (const auto& s : std::get<TxtData>(r.data).strings) {
        if (s.starts_with(kUserDataKey)) peer->user_data = s.substr(kUserDataKey.size());
      }
    } else if (r.type == kTypeA || r.type == kTypeAaaa) {
      asio::ip::address a;
      if (r.type == kTypeA) a = asio::ip::address_v4(std::get<Ipv4Data>(r.data));
      else a = asio::ip::address_v6(std::get<Ipv6Data>(r.data));
      auto& list = hosts_[name];
      std::erase(list, a);
      if (r.ttl != 0) list.push_back(a);
    }
  }
  for (const auto& instance : gone) {
    auto it = peers_.find(instance);
    if (it == peers_.end()) continue;
    if (it->second.delivered) events.emplace_back(MdnsExpired{it->second.delivered->addr.id});
    peers_.erase(it);
  }
  // Addresses are kept only for hosts that a service names, so the cache holds no more hosts
  // than services, and every service ages out with its TTL.
  std::set<std::string> named;
  for (const auto& [instance, peer] : peers_) {
    if (peer.srv) named.insert(dns_lower(peer.srv->target));
  }
  std::erase_if(hosts_, [&](const auto& host) { return !named.contains(host.first); });
  // A packet of A records alone can change what a known peer is reached at, so every peer is
  // looked at again; only a change is delivered.
  for (auto& [instance, peer] : peers_) {
    if (!peer.srv) continue;
    endpoint::EndpointInfo info{endpoint::EndpointAddr{peer.node, {}}, peer.user_data};
    if (auto h = hosts_.find(dns_lower(peer.srv->target)); h != hosts_.end()) {
      for (const auto& a : h->second) {
        info.addr.addrs.emplace_back(endpoint::SocketAddr(a, peer.srv->port));
      }
    }
    if (peer.delivered == info) continue;
    peer.delivered = info;
    events.emplace_back(MdnsDiscovered{std::move(info)});
  }
  return events;
}

MdnsResponder::Swept MdnsResponder::sweep_at(Clock::time_point now) {
  Swept out;
  std::lock_guard lock(mu_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto& peer = it->second;
    if (peer.expires != Clock::time_point{} && peer.expires <= now) {
      if (peer.delivered) out.events.emplace_back(MdnsExpired{peer.delivered->addr.id});
      it = peers_.erase(it);
      continue;
    }
    if (peer.srv && !peer.refresh_asked && peer.refresh_at <= now) {
      peer.refresh_asked = true;
      out.query = true;
    }
    ++it;
  }
  return out;
}

void MdnsResponder::sweep() {
  auto swept = sweep_at(Clock::now());
  if (swept.query) {
    DnsMessage q;
    q.questions.push_back({std::string(kServiceType), kTypePtr, kClassIn});
    send_multicast(q);
  }
  emit(swept.events);
  sweep_timer_.expires_after(std::chrono::seconds(1));
  sweep_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec && self->socket_.is_open()) self->sweep();
  });
}

void MdnsResponder::emit(const std::vector<MdnsEvent>& events) {
  if (events.empty()) return;
  std::lock_guard lock(sink_mu_);
  if (!sink_) return;
  for (const auto& e : events) sink_(e);
}

}  // namespace zinq::mdns
