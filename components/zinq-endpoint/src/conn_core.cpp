// One QUIC connection: ngtcp2 callbacks, the read path, the write loop, timers and closing.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "quic_core.hpp"

namespace zinq::endpoint::detail {

namespace {

constexpr std::size_t kMaxVecs = 16;
constexpr std::size_t kRecvChunk = 16 * 1024;

StreamError lost() { return StreamError{StreamError::Kind::Failed, "connection lost"}; }

const ngtcp2_path make_path(const SocketAddr& local, const SocketAddr& remote) {
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  p.remote.addr =
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return p;
}

bool same_addr(const ngtcp2_addr& addr, const SocketAddr& other) {
  return addr.addrlen == other.size() && std::memcmp(addr.addr, other.data(), addr.addrlen) == 0;
}

SocketAddr socket_addr_of(const ngtcp2_addr& addr) {
  SocketAddr out;
  const std::size_t n = std::min<std::size_t>(addr.addrlen, out.capacity());
  std::memcpy(out.data(), addr.addr, n);
  out.resize(n);
  return out;
}

}  // namespace

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The ngtcp2 and GnuTLS hooks. `user_data` is always the ConnCore.
struct Callbacks {
  static ConnCore& self(void* user_data) { return *static_cast<ConnCore*>(user_data); }
  static StreamCore* find(ConnCore& c, std::int64_t stream_id) {
    auto it = c.streams.find(stream_id);
    return it == c.streams.end() ? nullptr : it->second.get();
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t cidlen, void* user_data) {
    auto& c = self(user_data);
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(),
                                                     c.ep->reset_secret.size(), cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    auto key = cid_key(cid->data, cid->datalen);
    c.ep->register_cid(key, c.shared_from_this());
    c.cids.push_back(std::move(key));
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& c = self(user_data);
    auto key = cid_key(cid->data, cid->datalen);
    c.ep->unregister_cid(key);
    std::erase(c.cids, key);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& c = self(user_data);
    if (c.is_client) return 0;  // the dialler waits for confirmation
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c.tls, &proto) != 0 || !c.peer) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    c.on_established();
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    auto& c = self(user_data);
    if (!c.is_client) return 0;
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c.tls, &proto) == 0) {
      c.alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    if (!c.peer) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.on_established();
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    auto& c = self(user_data);
    if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
    auto stream = std::make_shared<StreamCore>(c.shared_from_this(), stream_id);
    c.streams.emplace(stream_id, stream);
    c.incoming.push_back(stream);
    while (!c.acceptors.empty() && !c.incoming.empty()) {
      auto pending = std::move(c.acceptors.front());
      c.acceptors.pop_front();
      if (pending->done()) continue;
      auto s = std::move(c.incoming.front());
      c.incoming.pop_front();
      s->accepted = true;
      pending->complete(BiStream{SendStream(s), RecvStream(s)});
    }
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                              std::uint64_t, const std::uint8_t* data, std::size_t len,
                              void* user_data, void*) {
    auto& c = self(user_data);
    auto* stream = find(c, stream_id);
    if (stream == nullptr) {
      // Nothing will read it, so its connection credit goes straight back.
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    auto& s = *stream;
    if (s.recv_error) {
      // Stopped by us: nothing will read it, so its credit goes straight back.
      ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
    } else if (len > 0) {
      // Connection credit goes back as the application reads (take), so bytes nobody reads,
      // on however many streams, stay within the connection window.
      // Packets' stream frames land in the same chunk while it has room: one allocation per
      // many packets, not one per frame.
      if (!s.recv_chunks.empty() &&
          s.recv_chunks.back().capacity() - s.recv_chunks.back().size() >= len) {
        auto& back = s.recv_chunks.back();
        back.insert(back.end(), data, data + len);
      } else {
        auto& chunk = s.recv_chunks.emplace_back();
        chunk.reserve(std::max(len, kRecvChunk));
        chunk.assign(data, data + len);
      }
      s.recv_buffered += len;
    }
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s.fin_received = true;
    if (!s.wake_queued && s.reader) {
      s.wake_queued = true;
      c.ep->readers_to_wake.push_back(s.shared_from_this());
    }
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                      std::uint64_t datalen, void* user_data, void*) {
    auto* stream = find(self(user_data), stream_id);
    if (stream == nullptr) return 0;
    auto& s = *stream;
    const std::uint64_t end = offset + datalen;
    while (!s.send_chunks.empty() && s.acked_offset + s.send_chunks.front().size() <= end) {
      s.acked_offset += s.send_chunks.front().size();
      s.send_chunks.pop_front();
    }
    s.note_send_held();
    s.wake_writer();
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                          std::uint64_t app_error_code, void* user_data, void*) {
    auto& c = self(user_data);
    auto it = c.streams.find(stream_id);
    if (it == c.streams.end()) return 0;
    auto stream = it->second;
    c.streams.erase(it);
    stream->closed_by_transport = true;
    const bool coded = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
    if (!stream->send_error && (stream->has_unsent() || !stream->fin_sent)) {
      stream->stopped_after_all_acked =
          !stream->fin_queued && stream->acked_offset == stream->queued_offset;
      stream->fail_send(StreamError{
          StreamError::Kind::Failed,
          fmt::format("sending stopped by peer: error {}", coded ? app_error_code : 0)});
    }
    if (!stream->recv_error && !stream->fin_received) {
      stream->recv_error = StreamError{
          StreamError::Kind::Failed,
          fmt::format("stream reset by peer: error {}", coded ? app_error_code : 0)};
    }
    stream->send_chunks.clear();
    stream->wake_reader();
    stream->wake_writer();
    c.maybe_return_credit(stream);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                          std::uint64_t app_error_code, void* user_data, void*) {
    auto* stream = find(self(user_data), stream_id);
    if (stream == nullptr) return 0;
    auto& s = *stream;
    if (!s.recv_error) {
      s.recv_error = StreamError{StreamError::Kind::Failed,
                                 fmt::format("stream reset by peer: error {}", app_error_code)};
    }
    s.wake_reader();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                    void* user_data, void*) {
    auto& c = self(user_data);
    // A stream flow control held back waits in send_parked, which the flush retries.
    c.post_flush();
    return 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    auto& c = self(user_data);
    if (c.openers.empty()) return 0;
    asio::post(c.ep->strand, [conn = c.shared_from_this()] {
      auto waiting = std::move(conn->openers);
      conn->openers.clear();
      for (auto& o : waiting) conn->open_stream(std::move(o.pending), std::move(o.request));
    });
    return 0;
  }

  static int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& c = self(ref->user_data);
    auto id = peer_node_id(session);
    if (!id) {
      c.verify_error = ConnectionError{ConnectionError::Kind::HandshakeFailed, 0, id.error()};
      return -1;
    }
    if (c.expected_peer && *id != *c.expected_peer) {
      c.verify_error = ConnectionError{
          ConnectionError::Kind::WrongPeer, 0,
          fmt::format("peer presented node id {}, expected {}", core::node_id_to_hex(*id),
                      core::node_id_to_hex(*c.expected_peer))};
      return -1;
    }
    c.peer = *id;
    return 0;
  }

  // A ClientHello without ALPN would otherwise pass.
  // Before the ClientHello is processed: offer the TLS stack only the first of the caller's
  // protocols that has a handler. The stack takes at most 8 protocols in its own list, while
  // an endpoint may serve more; the caller offers one.
  static int choose_alpn(void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) {
    constexpr unsigned kAlpnExtension = 16;
    if (tls_id != kAlpnExtension || size < 2) return 0;
    auto& c = *static_cast<ConnCore*>(ctx);
    const std::size_t list = (std::size_t{data[0]} << 8) | data[1];
    const auto names = c.ep->alpns();
    std::size_t at = 2;
    const std::size_t end = std::min<std::size_t>(size, 2 + list);
    while (at < end) {
      const std::size_t n = data[at];
      if (at + 1 + n > end) break;
      std::string_view offered(reinterpret_cast<const char*>(data + at + 1), n);
      if (n > 0 && std::find(names.begin(), names.end(), offered) != names.end()) {
        c.offered_alpn.assign(offered);
        break;
      }
      at += 1 + n;
    }
    return 0;
  }

  static int client_hello(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
                          const gnutls_datum_t* msg) {
    if (when == GNUTLS_HOOK_PRE) {
      if (htype != GNUTLS_HANDSHAKE_CLIENT_HELLO || !incoming || msg == nullptr) return 0;
      auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
      auto& c = self(ref->user_data);
      c.offered_alpn.clear();
      (void)gnutls_ext_raw_parse(&c, &Callbacks::choose_alpn, msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
      if (c.offered_alpn.empty()) return 0;  // refused below: no protocol selected
      gnutls_datum_t proto{reinterpret_cast<unsigned char*>(c.offered_alpn.data()),
                           static_cast<unsigned>(c.offered_alpn.size())};
      return gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY);
    }
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) {
      return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return self(ref->user_data).conn;
  }

  static ngtcp2_callbacks make(bool client) {
    ngtcp2_callbacks cb{};
    if (client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    return cb;
  }
};

gnutls_certificate_verify_function* peer_verify_function() { return &Callbacks::verify_peer; }

ConnCore::ConnCore(std::shared_ptr<EndpointCore> endpoint, std::size_t socket_index, bool is_client)
    : ep(std::move(endpoint)),
      socket_index(socket_index),
      is_client(is_client),
      timer(ep->strand),
      dial_timer(ep->strand) {
  conn_ref.get_conn = &Callbacks::get_conn;
  conn_ref.user_data = this;
}

ConnCore::~ConnCore() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (tls != nullptr) gnutls_deinit(tls);
}

bool is_loopback(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback();
  }
  return ip.is_loopback();
}

ngtcp2_settings make_settings(const TransportOptions& o, const SocketAddr& remote) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.initial_rtt = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(o.initial_rtt).count());
  s.max_stream_window = o.stream_window * 16;
  s.max_window = o.connection_window * 16;
  s.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(o.dial_timeout).count());
  // Nothing on a loopback path needs discovering: packets as large as the peer takes, up to
  // kLoopbackUdpPayload, from the first. Other paths keep the size every path takes. Finding a
  // larger one would need sockets that never fragment, and a way back to smaller packets when a
  // route's MTU falls later; without both, a probe or a packet lost for good stalls the path.
  s.no_pmtud = 1;
  if (is_loopback(remote.address())) {
    s.max_tx_udp_payload_size = kLoopbackUdpPayload;
    s.no_tx_udp_payload_size_shaping = 1;
    s.cc_algo = kLoopbackCongestionControl;
  }
  return s;
}

ngtcp2_transport_params make_params(const TransportOptions& o, const SocketAddr& remote) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = o.max_concurrent_streams;
  p.initial_max_streams_uni = 0;
  p.initial_max_stream_data_bidi_local = o.stream_window;
  p.initial_max_stream_data_bidi_remote = o.stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = o.connection_window;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(o.idle_timeout).count());
  p.active_connection_id_limit = 4;
  // Below 1,200 bytes is no valid setting; above 65,527 no datagram carries.
  if (o.max_udp_payload_size != 0) {
    p.max_udp_payload_size = std::clamp<std::uint64_t>(o.max_udp_payload_size,
                                                       NGTCP2_MAX_UDP_PAYLOAD_SIZE, 65527);
  }
  // A request and its answer are often one packet each way, and the acknowledgement of a lone
  // packet waits out the whole delay: 25 ms by default, which on loopback is a hundred round
  // trips. A sender whose window is full of such requests then stalls for it, and the stream
  // credit that returns only once an answer is acknowledged comes as late. On loopback an
  // acknowledgement costs next to nothing, so none waits longer than a millisecond.
  if (is_loopback(remote.address())) {
    p.max_ack_delay = static_cast<ngtcp2_duration>(kLoopbackMaxAckDelay.count());
  }
  return p;
}

bool ConnCore::init_tls(bool server) {
  const unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_TICKETS : GNUTLS_CLIENT) |
                         GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&tls, flags) != 0) return false;
  if (gnutls_priority_set_direct(tls, kTlsPriority, nullptr) != 0) return false;
  if (gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ep->identity.credentials()) != 0) {
    return false;
  }
  gnutls_session_set_ptr(tls, &conn_ref);
  if (server) {
    if (ngtcp2_crypto_gnutls_configure_server_session(tls) != 0) return false;
    gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
    // The protocol list is set per ClientHello (choose_alpn), from the caller's offer.
    gnutls_handshake_set_hook_function(tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_BOTH,
                                       &Callbacks::client_hello);
  } else {
    if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) return false;
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn.data()),
                         static_cast<unsigned>(alpn.size())};
    if (gnutls_alpn_set_protocols(tls, &proto, 1, 0) != 0) return false;
  }
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  return true;
}

void ConnCore::set_keep_alive() {
  if (ep->options.keep_alive.count() <= 0) return;
  ngtcp2_conn_set_keep_alive_timeout(
      conn, static_cast<ngtcp2_duration>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(ep->options.keep_alive).count()));
}

bool ConnCore::init_client(const SocketAddr& to, const core::NodeId& expected,
                           const std::string& protocol) {
  remote = to;
  expected_peer = expected;
  alpn = protocol;
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  scid.datalen = kCidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  const auto& local = ep->sockets[socket_index]->local;
  ngtcp2_path p = make_path(local, remote);
  ngtcp2_path_storage_init(&path, p.local.addr, p.local.addrlen, p.remote.addr, p.remote.addrlen,
                           nullptr);
  auto settings = make_settings(ep->options, remote);
  auto params = make_params(ep->options, remote);
  static const ngtcp2_callbacks callbacks = Callbacks::make(true);
  if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1, &callbacks,
                             &settings, &params, nullptr, this) != 0) {
    return false;
  }
  if (!init_tls(false)) return false;
  set_keep_alive();
  auto key = cid_key(scid.data, scid.datalen);
  ep->register_cid(key, shared_from_this());
  cids.push_back(std::move(key));
  return true;
}

bool ConnCore::init_server(const SocketAddr& from, const ngtcp2_pkt_hd& hd,
                           const ngtcp2_cid& original_dcid, bool validated) {
  remote = from;
  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  const auto& local = ep->sockets[socket_index]->local;
  ngtcp2_path p = make_path(local, remote);
  ngtcp2_path_storage_init(&path, p.local.addr, p.local.addrlen, p.remote.addr, p.remote.addrlen,
                           nullptr);
  auto settings = make_settings(ep->options, remote);
  // An accepted handshake holds a slot that honest callers need: it gets a short deadline, and
  // one let in after a Retry (under a flood) a shorter one still.
  const auto deadline = validated ? std::min(ep->options.accept_handshake_timeout,
                                             ep->options.retried_handshake_timeout)
                                  : ep->options.accept_handshake_timeout;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline).count());
  if (validated) {
    settings.token.base = const_cast<std::uint8_t*>(hd.token.base);
    settings.token.len = hd.token.len;
  }
  auto params = make_params(ep->options, remote);
  params.original_dcid = original_dcid;
  if (validated) {
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  }
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                   ep->reset_secret.data(),
                                                   ep->reset_secret.size(), &scid) != 0) {
    return false;
  }
  static const ngtcp2_callbacks callbacks = Callbacks::make(false);
  if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path.path, hd.version, &callbacks,
                             &settings, &params, nullptr, this) != 0) {
    return false;
  }
  if (!init_tls(true)) return false;
  set_keep_alive();
  // The client keeps using its random initial DCID until it sees ours.
  for (auto key : {cid_key(scid.data, scid.datalen), cid_key(hd.dcid.data, hd.dcid.datalen)}) {
    ep->register_cid(key, shared_from_this());
    cids.push_back(std::move(key));
  }
  return true;
}

void ConnCore::on_established() {
  state = ConnState::Established;
  dial_timer.cancel();
  ep->handshake_over(*this);
  if (is_client) {
    if (dial && !dial->done()) dial->complete(Connection(shared_from_this()));
    dial.reset();
  } else {
    // Dispatch after this read: the handler's task starts on the runtime, and streams the
    // peer opens meanwhile wait in `incoming`.
    asio::post(ep->strand, [self = shared_from_this()] {
      if (self->state == ConnState::Established) self->ep->dispatch(self);
    });
  }
  if (!openers.empty()) {
    asio::post(ep->strand, [self = shared_from_this()] {
      auto waiting = std::move(self->openers);
      self->openers.clear();
      for (auto& o : waiting) self->open_stream(std::move(o.pending), std::move(o.request));
    });
  }
}

void ConnCore::on_packet(const SocketAddr& from, const std::uint8_t* data, std::size_t len) {
  if (state == ConnState::Closing) {
    // Answer with the saved close, less and less often (1st, 2nd, 4th, ... packet).
    ++packets_since_close;
    if ((packets_since_close & (packets_since_close - 1)) == 0) {
      send(close_packet.data(), close_packet.size(), close_to);
    }
    return;
  }
  if (state == ConnState::Draining || state == ConnState::Dead) return;
  const auto& local = ep->sockets[socket_index]->local;
  ngtcp2_path p = make_path(local, from);
  ngtcp2_pkt_info pi{};
  in_read_pkt = true;
  const int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now_ns());
  in_read_pkt = false;
  if (rv != 0) {
    handle_read_error(rv);
    return;
  }
  // Where a datagram came from says nothing by itself (anyone can replay one): the path in use
  // is the one ngtcp2 keeps, which moves only after it validated a new one.
  track_path();
  post_flush();
}

ConnectionError ConnCore::peer_close_reason() const {
  ngtcp2_connection_close_error cc{};
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  std::string text(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return {ConnectionError::Kind::ApplicationClosed, cc.error_code, std::move(text)};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return {ConnectionError::Kind::TimedOut, 0, {}};
    default:
      return {ConnectionError::Kind::TransportClosed, cc.error_code, std::move(text)};
  }
}

void ConnCore::handle_read_error(int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    enter_draining(peer_close_reason());
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    abandon({ConnectionError::Kind::Failed, 0, ngtcp2_strerror(rv)});
    return;
  }
  ngtcp2_connection_close_error cc{};
  ConnectionError why{ConnectionError::Kind::HandshakeFailed, 0, ngtcp2_strerror(rv)};
  if (rv == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    why.reason = fmt::format("TLS alert {}", alert);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    if (state == ConnState::Established) why.kind = ConnectionError::Kind::Failed;
  }
  if (verify_error) why = *verify_error;
  std::array<std::uint8_t, kMaxUdpPayload> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(),
                                                    &cc, now_ns());
  if (n <= 0) {
    abandon(std::move(why));
    return;
  }
  enter_closing(std::move(why), std::vector<std::uint8_t>(buf.begin(), buf.begin() + n),
                ps.path);
}

void ConnCore::close_app(std::uint64_t code, const std::string& text, ConnectionError::Kind as) {
  if (state != ConnState::Handshaking && state != ConnState::Established) return;
  ngtcp2_connection_close_error cc{};
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::array<std::uint8_t, kMaxUdpPayload> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(),
                                                    &cc, now_ns());
  ConnectionError why{as, code, text};
  if (n <= 0) {
    abandon(std::move(why));
    return;
  }
  enter_closing(std::move(why), std::vector<std::uint8_t>(buf.begin(), buf.begin() + n),
                ps.path);
}

void ConnCore::enter_closing(ConnectionError why, std::vector<std::uint8_t> packet,
                             const ngtcp2_path& path) {
  state = ConnState::Closing;
  close_packet = std::move(packet);
  close_to = socket_addr_of(path.remote);
  send(close_packet.data(), close_packet.size(), close_to);
  finish_with(std::move(why));
  arm_linger();
}

void ConnCore::enter_draining(ConnectionError why) {
  state = ConnState::Draining;
  finish_with(std::move(why));
  arm_linger();
}

void ConnCore::arm_linger() {
  const auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn));
  ep->deadlines->clear(*this);  // ngtcp2's deadlines are over
  timer.expires_after(3 * pto);
  timer.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->die();
  });
}

void ConnCore::abandon(ConnectionError why) {
  finish_with(std::move(why));
  die();
}

void ConnCore::finish_with(ConnectionError why) {
  {
    std::lock_guard lock(reason_mu);
    if (!reason) reason = why;
  }
  dial_timer.cancel();
  if (dial) {
    dial->complete(std::unexpected(why));
    dial.reset();
  }
  auto all = std::move(streams);
  streams.clear();
  for (auto& [id, s] : all) {
    if (!s->send_error) s->fail_send(lost());
    if (!s->recv_error && !s->fin_received) s->recv_error = lost();
    s->closed_by_transport = true;
    s->wake_reader();
    s->wake_writer();
  }
  for (auto& s : send_ready) s->send_listed = false;
  for (auto& s : send_parked) s->send_listed = false;
  send_ready.clear();
  send_parked.clear();
  incoming.clear();
  for (auto& p : std::exchange(acceptors, {})) p->complete(std::unexpected(why));
  for (auto& o : std::exchange(openers, {})) o.pending->complete(std::unexpected(why));
  for (auto& p : std::exchange(close_waiters, {})) p->complete(why);
}

void ConnCore::die() {
  if (state == ConnState::Dead) return;
  if (!reason) finish_with({ConnectionError::Kind::Failed, 0, "connection ended"});
  state = ConnState::Dead;
  ep->deadlines->clear(*this);
  timer.cancel();
  dial_timer.cancel();
  ep->handshake_over(*this);
  for (const auto& key : cids) ep->unregister_cid(key);
  cids.clear();
  ep->forget(shared_from_this());
}

void ConnCore::send(const std::uint8_t* data, std::size_t len, const SocketAddr& to) {
  std::error_code ec;
  ep->sockets[socket_index]->socket.send_to(asio::buffer(data, len), to, 0, ec);
  // A full socket buffer drops the datagram; QUIC's loss recovery sends it again.
}

void ConnCore::track_path() {
  const auto* cur = ngtcp2_conn_get_path(conn);
  if (cur == nullptr) return;
  if (cur->remote.addrlen == remote.size() &&
      std::memcmp(cur->remote.addr, remote.data(), cur->remote.addrlen) == 0) {
    return;
  }
  std::lock_guard lock(reason_mu);
  remote = socket_addr_of(cur->remote);
}

void ConnCore::post_flush() {
  if (flush_posted) return;
  flush_posted = true;
  asio::post(ep->strand, [self = shared_from_this()] { self->flush(); });
}

void ConnCore::want_send(const std::shared_ptr<StreamCore>& stream) {
  if (!stream->send_listed && (state == ConnState::Handshaking || state == ConnState::Established)) {
    stream->send_listed = true;
    send_ready.push_back(stream);
  }
  post_flush();
}

void ConnCore::flush() {
  flush_posted = false;
  if (state != ConnState::Handshaking && state != ConnState::Established) return;
  // Packets are laid out one after another in the endpoint's send buffer and go to the kernel
  // together: a batch is packets of one size on one path (the last may be shorter).
  auto& buf = *ep->send_buffer;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Packets are as large as the path takes. Without shaping (loopback) ngtcp2 fills whatever
  // room it is given, so the room is held to what the peer announced it takes in, and to the
  // size every path takes until it has. (Path MTU Discovery is off, make_settings: were it on,
  // its probes would need room beyond the path's size and a batch of their own.)
  const auto* peer = ngtcp2_conn_get_remote_transport_params(conn);
  const std::size_t peer_takes =
      peer != nullptr ? static_cast<std::size_t>(std::min<std::uint64_t>(
                            peer->max_udp_payload_size, kMaxUdpPayload))
                      : std::size_t{NGTCP2_MAX_UDP_PAYLOAD_SIZE};
  const std::size_t max_payload =
      std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), peer_takes);
  const std::size_t budget =
      std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn) / max_payload);
  const std::size_t batch_cap = std::min(kMaxBatchPackets, buf.size() / max_payload);
  std::size_t batch_len = 0;
  std::size_t batch_packets = 0;
  std::size_t segment = 0;
  SocketAddr batch_to;
  auto send_batch = [&] {
    if (batch_packets > 0) ep->send_packets(socket_index, buf.data(), batch_len, segment, batch_to);
    batch_len = 0;
    batch_packets = 0;
  };
  // Streams turned away during the last pass get another try.
  for (auto& s : send_parked) send_ready.push_back(std::move(s));
  send_parked.clear();
  const ngtcp2_tstamp ts = now_ns();
  std::size_t packets = 0;
  std::array<ngtcp2_vec, kMaxVecs> vecs{};
  auto sendable = [](const StreamCore& s) {
    return s.has_unsent() && !s.send_error && !s.closed_by_transport;
  };
  // A stream served goes to the back of the line while it has more; one that got nothing in
  // keeps its turn.
  auto put_back = [&](std::shared_ptr<StreamCore> s, bool served) {
    if (!sendable(*s)) {
      s->send_listed = false;
    } else if (served) {
      send_ready.push_back(std::move(s));
    } else {
      send_ready.push_front(std::move(s));
    }
  };

  for (;;) {
    // The next stream with something to send, in turn.
    std::shared_ptr<StreamCore> pick;
    while (!pick && !send_ready.empty()) {
      auto s = std::move(send_ready.front());
      send_ready.pop_front();
      if (sendable(*s)) {
        pick = std::move(s);
      } else {
        s->send_listed = false;
      }
    }
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    if (pick) {
      sid = pick->id;
      std::uint64_t off = pick->acked_offset;
      for (auto& chunk : pick->send_chunks) {
        const std::uint64_t chunk_end = off + chunk.size();
        if (chunk_end > pick->sent_offset && nvec < kMaxVecs) {
          const std::size_t skip = pick->sent_offset > off ? pick->sent_offset - off : 0;
          vecs[nvec].base = chunk.data() + skip;
          vecs[nvec].len = chunk.size() - skip;
          ++nvec;
        }
        off = chunk_end;
        if (nvec == kMaxVecs) break;
      }
      std::uint64_t covered = pick->sent_offset;
      for (std::size_t i = 0; i < nvec; ++i) covered += vecs[i].len;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (pick->fin_queued && covered == pick->queued_offset) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data() + batch_len, max_payload,
                                  &datalen, flags, sid, vecs.data(), nvec, ts);
    if (pick && datalen >= 0) {
      pick->sent_offset += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 &&
          pick->sent_offset == pick->queued_offset) {
        pick->fin_sent = true;
      }
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (datalen <= 0 && pick && !pick->fin_sent) {
          send_parked.push_back(std::move(pick));
        } else if (pick) {
          put_back(std::move(pick), true);
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        send_parked.push_back(std::move(pick));
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (!pick->send_error) {
          pick->fail_send(
              StreamError{StreamError::Kind::Failed, "sending stopped by peer: error 0"});
        }
        pick->send_listed = false;
        pick->wake_writer();
        continue;
      }
      send_batch();
      ngtcp2_connection_close_error cc{};
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(n), nullptr, 0);
      std::array<std::uint8_t, kMaxUdpPayload> close_buf{};
      const auto m = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_buf.data(),
                                                        close_buf.size(), &cc, ts);
      ConnectionError why{ConnectionError::Kind::Failed, 0,
                          ngtcp2_strerror(static_cast<int>(n))};
      if (m > 0) {
        enter_closing(std::move(why),
                      std::vector<std::uint8_t>(close_buf.begin(), close_buf.begin() + m), ps.path);
      } else {
        abandon(std::move(why));
      }
      return;
    }
    if (pick) put_back(std::move(pick), datalen >= 0);
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    if (batch_packets > 0 && (size > segment || !same_addr(ps.path.remote, batch_to))) {
      // This packet cannot join the batch: the batch goes, and the packet starts the next.
      const std::size_t at = batch_len;
      send_batch();
      std::memmove(buf.data(), buf.data() + at, size);
    }
    if (batch_packets == 0) {
      segment = size;
      // Nearly always the path in use, whose address `remote` already holds.
      batch_to = same_addr(ps.path.remote, remote) ? remote : socket_addr_of(ps.path.remote);
    }
    batch_len += size;
    ++batch_packets;
    if (size < segment || batch_packets >= batch_cap) send_batch();
    if (++packets >= budget) {
      // Let other work run, then go on: nothing else would wake this connection if the peer
      // has nothing to say.
      post_flush();
      break;
    }
  }
  send_batch();
  // Before the handshake has measured a round trip the pacer works from the initial estimate
  // (333 ms by default): the padded first packet alone would hold the next one back for about
  // 25 ms, which a client's second flight then waits out even on loopback. The handshake's few
  // packets fit the congestion window, so they go unpaced: their bytes are counted from the
  // clock's start, which leaves the next send time long past. After the handshake loopback is
  // paced as any path: sending unpaced there (always, or while at most 1 MiB is in flight, or
  // with each pacing delay cut to 100 us) gave large answers' round trips no gain that stood
  // out from a shared machine's noise.
  ngtcp2_conn_update_pkt_tx_time(conn, state == ConnState::Handshaking ? 0 : ts);
  arm_timer();
}

void ConnCore::arm_timer() {
  // Only while ngtcp2 runs the connection: a closing one lingers on its own timer.
  if (state != ConnState::Handshaking && state != ConnState::Established) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry <= now_ns() && !expiring_now) {
    // Due already: nearly always the pacer's next send time, which a flush of a packet or two
    // passes before it ends. A wait for it would fire at once, through the process's timer
    // and a thread woken for it, only to find nothing to send; it is handled here instead
    // (once: what is still due after that waits as any deadline does). A flush already on
    // its way sends what the expiry leaves to send, in its own turn.
    const auto self = shared_from_this();  // the expiry may end the connection
    expiring_now = true;
    if (handle_expiry() && !flush_posted) flush();
    expiring_now = false;
    if (flush_posted) return;  // that flush sets the next wait
    if (state == ConnState::Handshaking || state == ConnState::Established) {
      ep->deadlines->set(self, ngtcp2_conn_get_expiry(conn));
    }
    return;
  }
  ep->deadlines->set(shared_from_this(), expiry);
}

bool ConnCore::handle_expiry() {
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ns());
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    abandon({ConnectionError::Kind::TimedOut, 0, {}});
    return false;
  }
  if (rv != 0) {
    handle_read_error(rv);
    return false;
  }
  return true;
}

void ConnCore::on_timer() {
  if (state != ConnState::Handshaking && state != ConnState::Established) return;
  if (ngtcp2_conn_get_expiry(conn) > now_ns()) {
    arm_timer();
    return;
  }
  if (handle_expiry()) flush();
}

void ConnCore::park_opener(PendingPtr<StreamsResult> pending,
                           std::optional<std::vector<std::uint8_t>> request) {
  // Callers that gave up (a deadline, a cancelled task) leave their waits here, each with its
  // whole request: drop them now, or retries under a stream limit the peer holds would pile
  // up frames until credit returns.
  std::erase_if(openers, [](const Opener& o) { return o.pending->done(); });
  openers.push_back({std::move(pending), std::move(request)});
}

void ConnCore::open_stream(PendingPtr<StreamsResult> pending,
                           std::optional<std::vector<std::uint8_t>> request) {
  if (pending->done()) return;
  if (state == ConnState::Handshaking) {
    park_opener(std::move(pending), std::move(request));
    return;
  }
  if (state != ConnState::Established) {
    std::lock_guard lock(reason_mu);
    pending->complete(std::unexpected(reason.value_or(
        ConnectionError{ConnectionError::Kind::Failed, 0, "connection ended"})));
    return;
  }
  std::int64_t sid = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn, &sid, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    park_opener(std::move(pending), std::move(request));
    return;
  }
  if (rv != 0) {
    pending->complete(std::unexpected(ConnectionError{ConnectionError::Kind::Failed, 0,
                                                      ngtcp2_strerror(rv)}));
    return;
  }
  auto stream = std::make_shared<StreamCore>(shared_from_this(), sid);
  stream->accepted = true;
  streams.emplace(sid, stream);
  if (request) {
    // What write_all and finish would do, without a trip here for each.
    if (!request->empty()) {
      stream->queued_offset += request->size();
      stream->send_chunks.push_back(std::move(*request));
      stream->note_send_held();
    }
    stream->fin_queued = true;
    stream->send_closed.store(true, std::memory_order_release);
    want_send(stream);
  }
  pending->complete(BiStream{SendStream(stream), RecvStream(stream)});
}

void ConnCore::accept_stream(PendingPtr<StreamsResult> pending) {
  if (pending->done()) return;
  if (!incoming.empty()) {
    auto s = std::move(incoming.front());
    incoming.pop_front();
    s->accepted = true;
    maybe_return_credit(s);
    pending->complete(BiStream{SendStream(s), RecvStream(s)});
    return;
  }
  if (state == ConnState::Handshaking || state == ConnState::Established) {
    acceptors.push_back(std::move(pending));
    return;
  }
  std::lock_guard lock(reason_mu);
  pending->complete(std::unexpected(
      reason.value_or(ConnectionError{ConnectionError::Kind::Failed, 0, "connection ended"})));
}

void ConnCore::maybe_return_credit(const std::shared_ptr<StreamCore>& stream) {
  // A stream the peer opened counts against its limit until the transport closed it and the
  // application took it, so unaccepted streams cannot pile up.
  if (stream->credit_returned || !stream->closed_by_transport || !stream->accepted) return;
  if (ngtcp2_conn_is_local_stream(conn, stream->id)) return;
  if (state != ConnState::Handshaking && state != ConnState::Established) return;
  stream->credit_returned = true;
  ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  post_flush();
}

bool ConnCore::send_before_reset(const std::shared_ptr<StreamCore>& stream) {
  stream->drain_staged();
  // Flushed here, not posted: once the write side is shut, ngtcp2 refuses the stream's unsent
  // bytes, so a posted flush would come too late for them. Resets reach here from the
  // application's operations and half drops on the strand, never from inside ngtcp2.
  assert(!in_read_pkt);
  if (stream->has_unsent()) flush();
  return (state == ConnState::Handshaking || state == ConnState::Established) &&
         !stream->closed_by_transport;
}

void ConnCore::release_half(const std::shared_ptr<StreamCore>& stream, bool send_half) {
  // A half dropped before its end resets (send) or stops (receive) the stream with code 0; a
  // finished send half keeps sending what it queued.
  const bool alive = state == ConnState::Handshaking || state == ConnState::Established;
  if (send_half) {
    if (!stream->fin_queued && !stream->send_error) {
      if (alive && !stream->closed_by_transport && send_before_reset(stream)) {
        ngtcp2_conn_shutdown_stream_write(conn, stream->id, 0);
        post_flush();
      }
      stream->fail_send(StreamError{StreamError::Kind::Failed, "closed stream"});
    }
    stream->writer = nullptr;
  } else {
    if (!stream->fin_received && !stream->recv_error) {
      if (alive && !stream->closed_by_transport) {
        ngtcp2_conn_shutdown_stream_read(conn, stream->id, 0);
        post_flush();
      }
      stream->recv_error = StreamError{StreamError::Kind::Failed, "closed stream"};
    }
    stream->discard_received();
    stream->reader = nullptr;
  }
}

ReadAheadCounts read_ahead_counts;

std::size_t StreamCore::take(std::span<std::uint8_t> out, bool into_hold) {
  std::size_t copied = 0;
  while (copied < out.size() && !recv_chunks.empty()) {
    auto& front = recv_chunks.front();
    const std::size_t n = std::min(out.size() - copied, front.size() - recv_front_used);
    std::copy_n(front.data() + recv_front_used, n, out.data() + copied);
    copied += n;
    recv_front_used += n;
    if (recv_front_used == front.size()) {
      recv_chunks.pop_front();
      recv_front_used = 0;
    }
  }
  recv_buffered -= copied;
  if (into_hold) {
    // Held bytes are not read yet: their credit waits until they leave the hold, so what the
    // peer may send stays within the windows however many holds there are.
    held_credit += copied;
    read_ahead_counts.held.fetch_add(copied, std::memory_order_relaxed);
  } else {
    return_credit(copied);
  }
  return copied;
}

void StreamCore::give_back_held(std::size_t n) {
  n = std::min(n, held_credit);
  held_credit -= n;
  read_ahead_counts.credited.fetch_add(n, std::memory_order_relaxed);
  return_credit(n);
}

void StreamCore::return_credit(std::size_t n) {
  auto& c = *conn;
  if (n > 0 && (c.state == ConnState::Handshaking || c.state == ConnState::Established)) {
    if (!closed_by_transport) ngtcp2_conn_extend_max_stream_offset(c.conn, id, n);
    ngtcp2_conn_extend_max_offset(c.conn, n);
    c.post_flush();
  }
}

void StreamCore::drain_staged() {
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(staged_mu);
    bytes.swap(staged);
    drain_posted = false;
    // Bytes written just before the half closed go nowhere, as if written just after; the
    // writer hears of the close at its next operation.
    if (bytes.empty() || send_error || fin_queued) return;
    queued_offset += bytes.size();
    // Still under the lock: a stage() now sees these bytes in the held count.
    send_held.store(send_buffered(), std::memory_order_relaxed);
  }
  // The chunk stays for as long as it is unacknowledged: no spare capacity beside it.
  bytes.shrink_to_fit();
  send_chunks.push_back(std::move(bytes));
  conn->want_send(shared_from_this());
}

void StreamCore::discard_received() {
  auto& c = *conn;
  // The hold's bytes will not be read either (the half stopped or was dropped).
  const std::size_t unread = recv_buffered + held_credit;
  read_ahead_counts.credited.fetch_add(held_credit, std::memory_order_relaxed);
  held_credit = 0;
  if (unread > 0 && (c.state == ConnState::Handshaking || c.state == ConnState::Established)) {
    ngtcp2_conn_extend_max_offset(c.conn, unread);
    c.post_flush();
  }
  recv_chunks.clear();
  recv_front_used = 0;
  recv_buffered = 0;
}

}  // namespace zinq::endpoint::detail
