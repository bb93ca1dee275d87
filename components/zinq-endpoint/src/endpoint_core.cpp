// The endpoint's sockets: binding, the receive loop, demultiplexing by connection id, accepting
// new connections, dialling, and dispatching accepted connections to their handlers.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include <fmt/format.h>

#include <ngtcp2/ngtcp2_crypto.h>

#include "quic_core.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::endpoint::detail {

namespace {

constexpr const char* kTarget = "zinq_endpoint";
// Linux caps what a socket asks at net.core.rmem_max / wmem_max and then doubles it for its own
// bookkeeping: where those limits are 4 MiB this ask gets 8 MiB, the most a socket gets without
// privileges, and asking more gains nothing. A full receive buffer shows as RcvbufErrors in
// /proc/net/snmp; loopback transfers counted none, with the pacer on or off.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
constexpr std::size_t kDrainPerWakeup = 64;
// How long a Retry token stays good: one round trip is all it needs.
constexpr std::chrono::nanoseconds kRetryTokenLifetime = std::chrono::seconds(10);

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor ex, TransportOptions opts, TlsIdentity id,
                           AddressFilter address_filter)
    : executor(std::move(ex)),
      strand(asio::make_strand(executor)),
      options(opts),
      identity(std::move(id)),
      filter(std::move(address_filter)) {
  gnutls_rnd(GNUTLS_RND_KEY, reset_secret.data(), reset_secret.size());
  gnutls_rnd(GNUTLS_RND_KEY, token_secret.data(), token_secret.size());
}

std::atomic<DatagramSentHook> datagram_sent_hook{nullptr};

EndpointCore::~EndpointCore() = default;

std::expected<void, EndpointError> EndpointCore::bind_socket(const SocketAddr& addr) {
  auto sock = std::make_unique<Socket>(strand);
  std::error_code ec;
  sock->socket.open(addr.protocol(), ec);
  if (!ec && addr.address().is_v6()) sock->socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) sock->socket.bind(addr, ec);
  if (ec) {
    return std::unexpected(EndpointError{EndpointError::Kind::Bind,
                                         fmt::format("{}: {}", to_string(TransportAddr(addr)),
                                                     ec.message())});
  }
  std::error_code ignored;
  sock->socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
  sock->socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
  sock->socket.non_blocking(true, ignored);
  // Where the kernel refuses, the socket reads datagram by datagram on the same path.
  sock->coalescing = enable_receive_coalescing(sock->socket.native_handle());
  if (!sock->coalescing) {
    ZINQ_DEBUG(kTarget, "socket receives without coalescing", field("error", std::strerror(errno)));
  }
  sock->local = sock->socket.local_endpoint(ec);
  if (ec) return std::unexpected(EndpointError{EndpointError::Kind::Bind, ec.message()});
  bound.push_back(sock->local);
  sockets.push_back(std::move(sock));
  return {};
}

void EndpointCore::start() {
  asio::post(strand, [self = shared_from_this()] {
    for (std::size_t i = 0; i < self->sockets.size(); ++i) self->receive(i);
  });
}

void EndpointCore::receive(std::size_t index) {
  // Woken when the socket holds something, then whatever it holds in batches, straight into
  // the reused slots. The wait re-arms the socket's readiness, so datagrams left behind by a
  // drain that used up its share wake it again at once.
  auto& s = *sockets[index];
  s.socket.async_wait(asio::socket_base::wait_read,
                      [self = shared_from_this(), index](std::error_code ec) {
                        if (self->stopping || ec == asio::error::operation_aborted) return;
                        if (!ec) self->drain(index, kDrainPerWakeup);
                        if (!self->stopping) self->receive(index);
                      });
}

void EndpointCore::drain(std::size_t index, std::size_t max_datagrams) {
  auto& s = *sockets[index];
  auto& batch = s.batch;
  std::size_t taken = 0;
  while (taken < max_datagrams && !stopping) {
    // A coalesced message holds up to kMaxCoalescedDatagrams datagrams, so a coalescing socket
    // asks for no more messages than the share left could fill (one at least): a drain hands
    // on about its share of datagrams and lets the strand go, however the kernel packed them.
    const std::size_t left = max_datagrams - taken;
    const std::size_t want = s.coalescing
                                 ? std::max<std::size_t>(1, left / kMaxCoalescedDatagrams)
                                 : std::min(kReceiveSlots, left);
    const int n = batch.receive(s.socket.native_handle(), s.slots.get(), kReceiveSlotBytes, want);
    // Empty, or an error: recvmmsg took the error off the socket, and the next wait wakes for
    // whatever datagrams are still queued behind it.
    if (n <= 0) return;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) && !stopping; ++i) {
      if (batch.truncated(i)) continue;
      const msghdr& hdr = batch.header(i);
      SocketAddr from;
      const std::size_t name_len = std::min<std::size_t>(hdr.msg_namelen, from.capacity());
      std::memcpy(from.data(), hdr.msg_name, name_len);
      from.resize(name_len);
      // A coalesced receive is several datagrams of one sender, each handled as its own.
      for_each_datagram(batch.data(i), batch.length(i), coalesced_segment_size(hdr),
                        [&](const std::uint8_t* data, std::size_t len) {
                          if (stopping) return;
                          on_datagram(index, data, len, from);
                          ++taken;
                        });
    }
    wake_readers();
    if (static_cast<std::size_t>(n) < want) return;
  }
}

void EndpointCore::wake_readers() {
  auto streams = std::exchange(readers_to_wake, {});
  for (auto& s : streams) {
    s->wake_queued = false;
    s->wake_reader();
  }
  if (readers_to_wake.empty()) {
    streams.clear();
    readers_to_wake = std::move(streams);  // keeps its capacity for the next batch
  }
}

void EndpointCore::on_datagram(std::size_t index, const std::uint8_t* data, std::size_t len,
                               const SocketAddr& from) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength) != 0) return;
  const std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = by_cid.find(key); it != by_cid.end()) {
    auto conn = it->second;  // may leave the map while it handles the packet
    conn->on_packet(from, data, len);
    return;
  }
  if ((data[0] & 0x80) == 0) return;  // a short header for a connection we do not know
  accept_initial(index, from, data, len);
}

void EndpointCore::accept_initial(std::size_t index, const SocketAddr& from,
                                  const std::uint8_t* data, std::size_t len) {
  if (live.size() - half_open >= options.max_connections) return;
  if (half_open >= options.max_handshakes) return;
  {
    std::lock_guard lock(mu);
    if (closed || handlers.empty()) return;
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
  const auto* remote_sa = reinterpret_cast<const ngtcp2_sockaddr*>(from.data());
  const auto remote_len = static_cast<ngtcp2_socklen>(from.size());
  ngtcp2_cid original_dcid = hd.dcid;
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    // Our own Retry came back: the caller receives at this address. A token that does not
    // verify (forged, stale, or from another address) gets nothing.
    if (ngtcp2_crypto_verify_retry_token(
            &original_dcid, hd.token.base, hd.token.len, token_secret.data(),
            token_secret.size(), hd.version, remote_sa, remote_len, &hd.dcid,
            static_cast<ngtcp2_duration>(kRetryTokenLifetime.count()), now_ns()) != 0) {
      return;
    }
    validated = true;
  }
  // Under a flood of handshakes (half the slots taken), a caller must prove its address before
  // it gets a slot: a Retry costs us no state, and one who cannot receive never returns it.
  if (!validated && half_open >= std::max<std::size_t>(1, options.max_handshakes / 2)) {
    send_retry(index, from, hd);
    return;
  }
  auto conn = std::make_shared<ConnCore>(shared_from_this(), index, false);
  if (!conn->init_server(from, hd, original_dcid, validated)) {
    for (const auto& key : conn->cids) unregister_cid(key);
    return;
  }
  live.push_back(conn);
  conn->half_open = true;
  ++half_open;
  conn->on_packet(from, data, len);
}

void EndpointCore::send_retry(std::size_t index, const SocketAddr& from, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid retry_scid{};
  retry_scid.datalen = kCidLength;
  if (gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, retry_scid.datalen) != 0) return;
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const auto token_len = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret.data(), token_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
      static_cast<ngtcp2_socklen>(from.size()), &retry_scid, &hd.dcid, now_ns());
  if (token_len < 0) return;
  std::array<std::uint8_t, 1200> packet{};
  const auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid,
                                           &retry_scid, &hd.dcid, token.data(),
                                           static_cast<std::size_t>(token_len));
  if (n <= 0) return;
  std::error_code ec;
  sockets[index]->socket.send_to(asio::buffer(packet.data(), static_cast<std::size_t>(n)), from,
                                 0, ec);
}

namespace {

// The kernel or the device cannot segment: EIO (no checksum offload), EINVAL or ENOPROTOOPT
// (no UDP_SEGMENT), EOPNOTSUPP.
bool segmentation_refusal(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

}  // namespace

void EndpointCore::send_packets(std::size_t index, const std::uint8_t* data, std::size_t len,
                                std::size_t segment, const SocketAddr& to) {
  auto& s = *sockets[index];
  if (!s.socket.is_open() || len == 0) return;
  if (auto hook = datagram_sent_hook.load(std::memory_order_relaxed)) {
    for (std::size_t at = 0; at < len; at += segment) hook(s.local, std::min(segment, len - at));
  }
  const int fd = s.socket.native_handle();
  auto* name = const_cast<void*>(static_cast<const void*>(to.data()));
  const auto name_len = static_cast<socklen_t>(to.size());
  if (len <= segment) {
    while (::sendto(fd, data, len, 0, static_cast<const sockaddr*>(name), name_len) < 0 &&
           errno == EINTR) {
    }
    return;
  }
  if (!s.segmentation_refused) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = name;
    msg.msg_namelen = name_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    for (;;) {
      if (::sendmsg(fd, &msg, 0) >= 0) return;
      if (errno == EINTR) continue;
      if (!segmentation_refusal(errno)) return;
      s.segmentation_refused = true;  // remembered: this socket sends packet by packet now
      break;
    }
  }
  // One datagram per packet, in as few calls as the kernel takes.
  std::array<mmsghdr, kMaxBatchPackets> msgs{};
  std::array<iovec, kMaxBatchPackets> iovs{};
  std::size_t count = 0;
  for (std::size_t at = 0; at < len && count < kMaxBatchPackets; at += segment, ++count) {
    iovs[count].iov_base = const_cast<std::uint8_t*>(data + at);
    iovs[count].iov_len = std::min(segment, len - at);
    msgs[count].msg_hdr.msg_name = name;
    msgs[count].msg_hdr.msg_namelen = name_len;
    msgs[count].msg_hdr.msg_iov = &iovs[count];
    msgs[count].msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  while (sent < count) {
    const int n = ::sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(count - sent), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

void EndpointCore::register_cid(const std::string& cid, const std::shared_ptr<ConnCore>& conn) {
  by_cid[cid] = conn;
}

void EndpointCore::unregister_cid(const std::string& cid) {
  by_cid.erase(cid);
}

void EndpointCore::forget(const std::shared_ptr<ConnCore>& conn) { std::erase(live, conn); }

void EndpointCore::handshake_over(ConnCore& conn) {
  if (!conn.half_open) return;
  conn.half_open = false;
  --half_open;
}

std::shared_ptr<ProtocolHandler> EndpointCore::handler_for(const std::string& alpn) const {
  std::lock_guard lock(mu);
  auto it = handlers.find(alpn);
  return it == handlers.end() ? nullptr : it->second;
}

std::vector<std::string> EndpointCore::alpns() const {
  std::lock_guard lock(mu);
  std::vector<std::string> names;
  for (const auto& [name, handler] : handlers) names.push_back(name);
  return names;
}

namespace {

asio::awaitable<void> serve_connection(std::shared_ptr<ProtocolHandler> handler,
                                       Connection connection) {
  try {
    co_await handler->accept(connection);
  } catch (const std::exception& e) {
    ZINQ_ERROR(kTarget, "protocol handler failed", field("alpn", connection.alpn()),
               field("error", e.what()));
  }
}

}  // namespace

void EndpointCore::dispatch(const std::shared_ptr<ConnCore>& conn) {
  auto handler = handler_for(conn->alpn);
  if (!handler) {
    conn->close_app(0, "no handler", ConnectionError::Kind::LocallyClosed);
    return;
  }
  std::lock_guard lock(mu);
  if (closed) return;
  std::erase_if(handler_tasks, [](const runtime::JoinHandle<void>& h) { return h.is_finished(); });
  handler_tasks.push_back(runtime::spawn(executor, serve_connection(handler, Connection(conn))));
}

void EndpointCore::dial(const std::vector<SocketAddr>& addrs, const core::NodeId& id,
                        const std::string& alpn, PendingPtr<ConnResult> pending) {
  dial_next(addrs, 0, id, alpn, std::move(pending), std::nullopt);
}

void EndpointCore::dial_next(std::vector<SocketAddr> addrs, std::size_t next, core::NodeId id,
                             std::string alpn, PendingPtr<ConnResult> pending,
                             std::optional<ConnectionError> last) {
  if (pending->done()) return;
  if (stopping) {
    pending->complete(std::unexpected(ConnectionError{ConnectionError::Kind::EndpointClosed}));
    return;
  }
  // The next address that one of our sockets can reach.
  std::size_t socket_index = sockets.size();
  while (next < addrs.size()) {
    const bool v6 = addrs[next].address().is_v6();
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (sockets[i]->local.address().is_v6() == v6) {
        socket_index = i;
        break;
      }
    }
    if (socket_index < sockets.size()) break;
    ++next;
  }
  if (next >= addrs.size()) {
    pending->complete(std::unexpected(last.value_or(ConnectionError{
        ConnectionError::Kind::NoAddress, 0,
        fmt::format("no direct address to dial node {}", core::node_id_to_hex(id))})));
    return;
  }
  auto conn = std::make_shared<ConnCore>(shared_from_this(), socket_index, true);
  if (!conn->init_client(addrs[next], id, alpn)) {
    for (const auto& key : conn->cids) unregister_cid(key);
    pending->complete(std::unexpected(
        ConnectionError{ConnectionError::Kind::EndpointCorrupted, 0,
                        "cannot set up a QUIC connection"}));
    return;
  }
  // This attempt's outcome: success ends the dial, a wrong key ends it too (another address
  // of the same id will not hold another key), anything else tries the next address.
  conn->dial = std::make_shared<Pending<ConnResult>>(
      [self = shared_from_this(), addrs, next, id, alpn, pending](ConnResult result) mutable {
        if (result || result.error().kind == ConnectionError::Kind::WrongPeer ||
            result.error().kind == ConnectionError::Kind::EndpointClosed || next + 1 >= addrs.size()) {
          pending->complete(std::move(result));
          return;
        }
        asio::post(self->strand, [self, addrs = std::move(addrs), next, id = std::move(id),
                                  alpn = std::move(alpn), pending = std::move(pending),
                                  err = result.error()]() mutable {
          self->dial_next(std::move(addrs), next + 1, std::move(id), std::move(alpn),
                          std::move(pending), std::move(err));
        });
      });
  live.push_back(conn);
  conn->dial_timer.expires_after(options.dial_timeout);
  conn->dial_timer.async_wait([weak = std::weak_ptr<ConnCore>(conn)](std::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock(); c && c->state == ConnState::Handshaking) {
      c->abandon({ConnectionError::Kind::TimedOut, 0, {}});
    }
  });
  conn->flush();
}

void EndpointCore::close() {
  // Refuse new lookups, handlers and connections from the moment close returns, even when the
  // strand has not yet run the rest (the caller may not be on it).
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  asio::dispatch(strand, [self = shared_from_this()] {
    if (self->stopping) return;
    self->stopping = true;
    auto conns = self->live;
    for (auto& c : conns) {
      c->close_app(0, "endpoint closed", ConnectionError::Kind::EndpointClosed);
      c->die();  // no lingering: the sockets go now
    }
    self->deadlines->cancel();
    for (auto& s : self->sockets) {
      std::error_code ec;
      s->socket.close(ec);
    }
    for (auto& p : std::exchange(self->online_waiters, {})) p->complete(false);
  });
}

std::vector<TransportAddr> EndpointCore::current_addrs() const {
  std::vector<TransportAddr> out;
  auto push = [&out](const SocketAddr& a) {
    TransportAddr t(a);
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  };
  for (const auto& b : bound) {
    if (!b.address().is_unspecified()) {
      push(b);
      continue;
    }
    // A wildcard socket is reachable at every address of its family.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) continue;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
      if (b.address().is_v4() && i->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &sin->sin_addr, 4);
        push(SocketAddr(asio::ip::address_v4(bytes), b.port()));
      } else if (b.address().is_v6() && i->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
        push(SocketAddr(asio::ip::address_v6(bytes, sin6->sin6_scope_id), b.port()));
      }
    }
    freeifaddrs(list);
  }
  return apply_address_filter(filter, out);
}

}  // namespace zinq::endpoint::detail
