#pragma once
// The QUIC machinery behind Endpoint, Connection and the stream halves. Everything here runs on
// the endpoint's strand (ngtcp2 connections are not thread-safe); the public handles reach it
// through run_on_strand (async_op.hpp). Ownership: the endpoint's connection-id map holds the
// live connections; a connection holds its streams and its endpoint; public handles hold the
// object they name. A dead connection leaves the map and releases its streams' waiters.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async_op.hpp"
#include "conn_deadlines.hpp"
#include "tls_identity.hpp"
#include "udp_receive.hpp"
#include "zinq/endpoint/address_book.hpp"
#include "zinq/endpoint/address_lookup.hpp"
#include "zinq/endpoint/connection.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/runtime/spawn.hpp"

namespace zinq::endpoint::detail {

class ConnCore;
class EndpointCore;

inline constexpr std::size_t kCidLength = 16;

using StreamResult = std::expected<std::size_t, StreamError>;
using VoidStreamResult = std::expected<void, StreamError>;
using BytesResult = std::expected<std::vector<std::uint8_t>, StreamError>;
using StreamsResult = std::expected<BiStream, ConnectionError>;
using ConnResult = std::expected<Connection, ConnectionError>;

// For tests, across all streams: bytes taken into receive holds, and the credit given back for
// them.
struct ReadAheadCounts {
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> credited{0};
};
extern ReadAheadCounts read_ahead_counts;

// For tests, across all endpoints: the deadline waits set (ConnDeadlines).
extern std::atomic<std::uint64_t> deadline_waits_set;

class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(std::shared_ptr<ConnCore> conn, std::int64_t id) : conn(std::move(conn)), id(id) {}

  std::shared_ptr<ConnCore> conn;
  const std::int64_t id;

  // Send side: immutable chunks from the oldest unacknowledged byte (ngtcp2 keeps pointers
  // into them until they are acknowledged).
  std::deque<std::vector<std::uint8_t>> send_chunks;
  std::uint64_t acked_offset = 0;  // stream offset of send_chunks.front()[0]
  std::uint64_t sent_offset = 0;   // handed to ngtcp2
  std::uint64_t queued_offset = 0; // end of everything queued
  bool fin_queued = false;
  bool fin_sent = false;
  bool send_listed = false;        // in the connection's send_ready or send_parked
  std::optional<StreamError> send_error;  // the send half can no longer be used
  // The peer stopped the half once it had acknowledged every byte queued: it read what it
  // wanted (a frame tells its own end) and let go before the FIN came. Ending the half then
  // loses nothing, so `finish` succeeds.
  bool stopped_after_all_acked = false;
  // A small write while there is room lands in `staged` from the writer's own thread, and one
  // posted drain moves what gathered into send_chunks: a writer's run of small frames costs no
  // trip to the strand each and goes out in full packets. The two mirrors tell the writer's
  // side, without the strand, whether the half still takes bytes and how many it holds.
  std::mutex staged_mu;
  std::vector<std::uint8_t> staged;  // guarded by staged_mu
  bool drain_posted = false;         // guarded by staged_mu
  std::atomic<bool> send_closed{false};    // set with send_error or fin_queued
  std::atomic<std::size_t> send_held{0};   // send_buffered(), as of the last change

  // Receive side.
  std::deque<std::vector<std::uint8_t>> recv_chunks;
  std::size_t recv_front_used = 0;
  std::size_t recv_buffered = 0;
  bool fin_received = false;
  std::optional<StreamError> recv_error;
  // Strand: bytes taken into the receive half's hold whose credit has not gone back yet.
  std::size_t held_credit = 0;

  // The receive half's hold: bytes taken before anyone asked for them, held[held_used, end).
  // Only the reading coroutine touches them, holding its own reference to this core across
  // its waits, so moving or dropping the handle meanwhile leaves them valid.
  std::vector<std::uint8_t> held;
  std::size_t held_used = 0;
  // Set by `stop`, which may run beside a waiting read on another thread: the reader drops the
  // held bytes once it sees it.
  std::atomic<bool> recv_stopped{false};

  // Waiters: a reader, a writer, each retried when the stream changes.
  detail::MoveOnlyFunction<bool()> reader;
  detail::MoveOnlyFunction<bool()> writer;

  bool wake_queued = false;           // in the endpoint's list of readers to wake
  bool closed_by_transport = false;   // ngtcp2 closed the stream
  bool accepted = false;              // handed to the application (remote streams)
  bool credit_returned = false;       // remote stream credit given back
  int halves_alive = 2;               // public halves not yet dropped

  void wake_reader() {
    if (reader && reader()) reader = nullptr;
  }
  void wake_writer() {
    if (writer && writer()) writer = nullptr;
  }
  // Copies buffered bytes; returns their credit unless they go into the hold.
  std::size_t take(std::span<std::uint8_t> out, bool into_hold = false);
  void give_back_held(std::size_t n);  // credit for `n` bytes that left the hold
  void return_credit(std::size_t n);
  void drain_staged();  // staged bytes join send_chunks (dropped once the half is closed)
  void fail_send(StreamError why) {
    if (!send_error) send_error = std::move(why);
    send_closed.store(true, std::memory_order_release);
  }
  // Under staged_mu, so that stage() never sees the staged bytes and the held count apart.
  void note_send_held() {
    std::lock_guard lock(staged_mu);
    send_held.store(send_buffered(), std::memory_order_relaxed);
  }
  void discard_received();  // drops buffered bytes nobody will read, returns their credit
  [[nodiscard]] std::size_t send_buffered() const { return queued_offset - acked_offset; }
  [[nodiscard]] bool has_unsent() const {
    return sent_offset < queued_offset || (fin_queued && !fin_sent);
  }
};

enum class ConnState : std::uint8_t { Handshaking, Established, Closing, Draining, Dead };

class ConnCore : public Timed, public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(std::shared_ptr<EndpointCore> ep, std::size_t socket_index, bool is_client);
  ~ConnCore() override;
  void on_deadline() override { on_timer(); }

  // Creation (on the strand). Registers its connection ids with the endpoint.
  bool init_client(const SocketAddr& remote, const core::NodeId& expected, const std::string& alpn);
  // `original_dcid` is the client's first destination id; a client that came back with a
  // Retry token (`validated`) has proven its address.
  bool init_server(const SocketAddr& remote, const ngtcp2_pkt_hd& hd,
                   const ngtcp2_cid& original_dcid, bool validated);

  void on_packet(const SocketAddr& remote, const std::uint8_t* data, std::size_t len);
  void flush();        // the write loop
  void post_flush();   // one flush per loop turn, never from inside ngtcp2
  bool in_read_pkt = false;  // inside ngtcp2_conn_read_pkt (and so its callbacks)
  void close_app(std::uint64_t code, const std::string& reason, ConnectionError::Kind as);
  void abandon(ConnectionError reason);  // dies at once, without telling the peer
  // Opens a stream for `pending`; with `request`, its sending half gets those bytes and its end
  // in the same turn (the caller checked they fit the stream's send buffer).
  void open_stream(PendingPtr<StreamsResult> pending,
                   std::optional<std::vector<std::uint8_t>> request = std::nullopt);
  // Queues an opener until the handshake ends or the peer's stream limit allows a stream.
  void park_opener(PendingPtr<StreamsResult> pending,
                   std::optional<std::vector<std::uint8_t>> request);
  void accept_stream(PendingPtr<StreamsResult> pending);
  void release_half(const std::shared_ptr<StreamCore>& stream, bool send_half);
  // Before a reset: what was written goes out first, as it did when every write reached the
  // strand and its flush before the writer went on. False when the connection ended meanwhile
  // (the flush may handle a due deadline, which can close it): the caller must not go on to
  // work on it.
  [[nodiscard]] bool send_before_reset(const std::shared_ptr<StreamCore>& stream);
  void maybe_return_credit(const std::shared_ptr<StreamCore>& stream);

  std::shared_ptr<EndpointCore> ep;
  // Server side: the caller's protocol that this endpoint serves, chosen from its ClientHello.
  std::string offered_alpn;
  const std::size_t socket_index;
  const bool is_client;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_path_storage path{};
  SocketAddr remote;         // the peer's address on the path in use (guarded by reason_mu)
  SocketAddr close_to;       // where the saved close packet goes
  // Ngtcp2's deadlines wait in the endpoint's ConnDeadlines; this timer is the closing
  // linger's.
  asio::steady_timer timer;
  asio::steady_timer dial_timer;
  ConnState state = ConnState::Handshaking;

  std::optional<core::NodeId> expected_peer;  // dialler: the only acceptable key
  std::optional<core::NodeId> peer;           // the key the certificate carried
  std::optional<ConnectionError> verify_error;
  std::string alpn;

  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  // The write loop visits only streams with something to send: `send_ready` in turn (a
  // stream served goes to the back while it has more), `send_parked` those flow control or a
  // full packet turned away during the current pass, given another try at the next one.
  std::deque<std::shared_ptr<StreamCore>> send_ready;
  std::vector<std::shared_ptr<StreamCore>> send_parked;
  // Queues `stream` for the write loop once it has bytes or its end to send, and asks for a
  // flush.
  void want_send(const std::shared_ptr<StreamCore>& stream);
  std::deque<std::shared_ptr<StreamCore>> incoming;
  std::deque<PendingPtr<StreamsResult>> acceptors;
  // Waiting for the peer's stream limit, each with the request it opens with, if any.
  struct Opener {
    PendingPtr<StreamsResult> pending;
    std::optional<std::vector<std::uint8_t>> request;
  };
  std::deque<Opener> openers;
  PendingPtr<ConnResult> dial;                    // the dialler's wait, until confirmed
  std::vector<PendingPtr<ConnectionError>> close_waiters;
  std::vector<std::string> cids;                  // registered with the endpoint
  std::vector<std::uint8_t> close_packet;
  std::uint64_t packets_since_close = 0;
  bool flush_posted = false;
  bool expiring_now = false;  // arm_timer is handling a deadline already due
  bool half_open = false;  // accepted, counted in the endpoint's handshakes until it completes

  // Readable from any thread once set.
  mutable std::mutex reason_mu;
  std::optional<ConnectionError> reason;

 private:
  friend class EndpointCore;
  bool init_tls(bool server);
  void set_keep_alive();
  void arm_timer();
  void arm_linger();
  void on_timer();
  bool handle_expiry();  // false: the connection ended
  void handle_read_error(int rv);
  void enter_closing(ConnectionError why, std::vector<std::uint8_t> packet,
                     const ngtcp2_path& path);
  void enter_draining(ConnectionError why);
  void die();
  void finish_with(ConnectionError why);
  void send(const std::uint8_t* data, std::size_t len, const SocketAddr& to);
  void track_path();
  bool write_streams(std::uint8_t* buf, std::size_t cap, ngtcp2_path_storage& ps,
                     ngtcp2_pkt_info& pi, std::size_t& packets, std::size_t budget);
  ConnectionError peer_close_reason() const;
  void on_established();
  friend struct Callbacks;
};

// Connection ids are looked up by a view of the packet's bytes, so the receive path builds no
// key string per datagram.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

// The most packets one send hands the kernel (its limit for a segmented datagram), and the
// bytes they may take together (the largest UDP payload over IPv4).
inline constexpr std::size_t kMaxBatchPackets = 64;
inline constexpr std::size_t kMaxBatchBytes = 65507;

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor executor, TransportOptions options, TlsIdentity identity,
               AddressFilter filter);
  ~EndpointCore();

  std::expected<void, EndpointError> bind_socket(const SocketAddr& addr);
  void start();
  void close();

  void register_cid(const std::string& cid, const std::shared_ptr<ConnCore>& conn);
  void unregister_cid(const std::string& cid);
  void forget(const std::shared_ptr<ConnCore>& conn);
  // An accepted connection leaves the handshake count (established or gone).
  void handshake_over(ConnCore& conn);
  void dial(const std::vector<SocketAddr>& addrs, const core::NodeId& id, const std::string& alpn,
            PendingPtr<ConnResult> pending);
  void dispatch(const std::shared_ptr<ConnCore>& conn);
  // Sends `len` bytes of packets of `segment` bytes each (the last may be shorter) to `to` in
  // one call where the kernel segments them, else one datagram per packet. A full socket
  // buffer drops them; QUIC's loss recovery sends them again.
  void send_packets(std::size_t index, const std::uint8_t* data, std::size_t len,
                    std::size_t segment, const SocketAddr& to);
  std::shared_ptr<ProtocolHandler> handler_for(const std::string& alpn) const;
  std::vector<std::string> alpns() const;
  std::vector<TransportAddr> current_addrs() const;

  // Messages one receive call takes, each in its own slot of the largest UDP payload (a
  // coalesced receive fills up to that). The slots are left uninitialised, so only the bytes
  // datagrams fill are ever touched.
  static constexpr std::size_t kReceiveSlots = DatagramBatch::kMessages;
  static constexpr std::size_t kReceiveSlotBytes = 65536;

  struct Socket {
    explicit Socket(const Strand& strand)
        : socket(strand), slots(new std::uint8_t[kReceiveSlots * kReceiveSlotBytes]) {}
    asio::ip::udp::socket socket;
    SocketAddr local;
    std::unique_ptr<std::uint8_t[]> slots;
    DatagramBatch batch;  // the headers of the receive into `slots`
    bool segmentation_refused = false;  // the kernel said no to UDP_SEGMENT once
    bool coalescing = false;            // the kernel granted UDP_GRO: a message may be many
  };

  asio::any_io_executor executor;
  Strand strand;
  // The next deadline of each connection, behind one timer wait.
  std::shared_ptr<ConnDeadlines> deadlines = std::make_shared<ConnDeadlines>(strand);
  const TransportOptions options;
  TlsIdentity identity;
  AddressFilter filter;
  std::vector<std::unique_ptr<Socket>> sockets;
  std::vector<SocketAddr> bound;  // fixed after bind
  std::unordered_map<std::string, std::shared_ptr<ConnCore>, CidHash, std::equal_to<>> by_cid;
  // Where a connection's flush lays out its packets before one send (strand only).
  std::unique_ptr<std::array<std::uint8_t, kMaxBatchBytes>> send_buffer =
      std::make_unique<std::array<std::uint8_t, kMaxBatchBytes>>();
  std::vector<std::shared_ptr<ConnCore>> live;  // every connection not yet dead
  std::size_t half_open = 0;  // accepted connections still in their handshake
  std::array<std::uint8_t, 32> reset_secret{};
  std::array<std::uint8_t, 32> token_secret{};  // seals Retry tokens
  AddressBook book;
  std::vector<PendingPtr<bool>> online_waiters;
  bool stopping = false;  // strand only
  // Streams that received data during the datagrams being handled: their readers wake once
  // after the batch, not once per packet.
  std::vector<std::shared_ptr<StreamCore>> readers_to_wake;
  void wake_readers();

  mutable std::mutex mu;  // guards the fields below
  std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
  std::vector<std::shared_ptr<AddressLookup>> lookup_services;
  std::vector<runtime::JoinHandle<void>> handler_tasks;
  bool closed = false;

 private:
  void receive(std::size_t index);
  // Takes what the socket holds, a batch per call, without waiting, until `max_datagrams`
  // datagrams have been handled (one coalesced message may go past it) or it is empty.
  void drain(std::size_t index, std::size_t max_datagrams);
  void on_datagram(std::size_t index, const std::uint8_t* data, std::size_t len,
                   const SocketAddr& from);
  void accept_initial(std::size_t index, const SocketAddr& from, const std::uint8_t* data,
                      std::size_t len);
  void send_retry(std::size_t index, const SocketAddr& from, const ngtcp2_pkt_hd& hd);
  void dial_next(std::vector<SocketAddr> addrs, std::size_t next, core::NodeId id,
                 std::string alpn, PendingPtr<ConnResult> pending,
                 std::optional<ConnectionError> last);
};

// The certificate check of every handshake (pins the dialled id, records the peer's).
[[nodiscard]] gnutls_certificate_verify_function* peer_verify_function();

// Nanoseconds on the steady clock, the time base of every ngtcp2 call.
[[nodiscard]] ngtcp2_tstamp now_ns();
[[nodiscard]] std::string cid_key(const std::uint8_t* data, std::size_t len);

// The longest an acknowledgement waits on a loopback path.
inline constexpr std::chrono::nanoseconds kLoopbackMaxAckDelay = std::chrono::milliseconds(1);

// The UDP payload of a loopback path. Loopback has no MTU worth the name (64 KiB), so packets
// there are not held to the 1,200 bytes every path can take: fewer, larger packets mean fewer
// trips through both sides' stacks and fewer packets to acknowledge per byte.
inline constexpr std::size_t kLoopbackUdpPayload = 16 * 1024;
// The congestion control of a loopback path. Under Cubic the window there stayed at six to ten
// of its 16 KiB packets, still in slow start yet growing by a packet or two per answer: the
// pacer, whose rate is that window over a smoothed round trip that both processes' scheduling
// inflates to several times the path's own, seldom let the sender fill it. An answer of several
// hundred kilobytes then left in pacing gaps and waits on the window, 64 KiB every 150 to
// 300 us. BBR paces at the rate it measures being delivered and sizes its window from the
// smallest round trip: the same answers left in about half the time or less, and branch pushes
// kept their rate. BBR does not read a loss as congestion; on loopback no other host's traffic
// shares the queue. Other paths keep ngtcp2's default (Cubic).
inline constexpr ngtcp2_cc_algo kLoopbackCongestionControl = NGTCP2_CC_ALGO_BBR;
// The largest packet this side ever writes: every packet buffer holds one.
inline constexpr std::size_t kMaxUdpPayload = kLoopbackUdpPayload;

[[nodiscard]] bool is_loopback(const asio::ip::address& ip);

// The ngtcp2 settings of a connection to or from `remote`.
[[nodiscard]] ngtcp2_settings make_settings(const TransportOptions& o, const SocketAddr& remote);

// Tests watch the datagrams an endpoint sends through this: called (when set) with the local
// address of the socket and each datagram's size.
using DatagramSentHook = void (*)(const SocketAddr& local, std::size_t size);
extern std::atomic<DatagramSentHook> datagram_sent_hook;

// The transport parameters this side announces to a peer at `remote`.
[[nodiscard]] ngtcp2_transport_params make_params(const TransportOptions& o,
                                                  const SocketAddr& remote);

}  // namespace zinq::endpoint::detail
