#include "udp_receive.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <numeric>
#include <vector>

#include "test_support.hpp"

namespace zinq::endpoint {
namespace {

using Datagrams = std::vector<std::vector<std::uint8_t>>;

// What the endpoint's receive makes of a buffer and its control data: the datagrams in order.
Datagrams split(const std::uint8_t* data, std::size_t len, const msghdr& hdr) {
  Datagrams out;
  detail::for_each_datagram(
      data, len, detail::coalesced_segment_size(hdr),
      [&](const std::uint8_t* p, std::size_t n) { out.emplace_back(p, p + n); });
  return out;
}

std::vector<std::uint8_t> numbered(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

// Made-up control data: one message of the given level, type and value.
struct Control {
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> bytes{};
  std::size_t len = 0;
  template <typename T>
  Control(int level, int type, T value) : len(CMSG_SPACE(sizeof(T))) {
    msghdr h = hdr();
    cmsghdr* cm = CMSG_FIRSTHDR(&h);
    cm->cmsg_level = level;
    cm->cmsg_type = type;
    cm->cmsg_len = CMSG_LEN(sizeof(T));
    std::memcpy(CMSG_DATA(cm), &value, sizeof value);
  }
  [[nodiscard]] msghdr hdr() const {
    msghdr h{};
    h.msg_control = const_cast<char*>(bytes.data());
    h.msg_controllen = len;
    return h;
  }
};

TEST(UdpReceive, ControlDataCutsABufferIntoItsDatagrams) {
  struct Case {
    const char* what;
    Control control;
    std::size_t len;
    std::vector<std::size_t> sizes;  // the datagrams expected, in order
  };
  const std::vector<Case> cases = {
      {"short last segment", Control(SOL_UDP, UDP_GRO, 1200), 2900, {1200, 1200, 500}},
      {"segments that fill it", Control(SOL_UDP, UDP_GRO, 1200), 3600, {1200, 1200, 1200}},
      {"one short segment", Control(SOL_UDP, UDP_GRO, 1200), 700, {700}},
      {"a one-byte last segment", Control(SOL_UDP, UDP_GRO, 1252), 2505, {1252, 1252, 1}},
      {"another option only", Control(IPPROTO_IP, IP_TOS, 1200), 2900, {2900}},
      {"a zero size", Control(SOL_UDP, UDP_GRO, 0), 2900, {2900}},
  };
  const auto bytes = numbered(4000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = split(bytes.data(), c.len, c.control.hdr());
    ASSERT_EQ(got.size(), c.sizes.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], std::vector<std::uint8_t>(bytes.begin() + at,
                                                   bytes.begin() + at + c.sizes[i]));
      at += c.sizes[i];
    }
  }
  msghdr none{};
  EXPECT_EQ(split(bytes.data(), 2900, none).size(), 1u) << "no control data: one datagram";
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof addr_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const sockaddr_in& addr() const { return addr_; }

  // `bytes` as datagrams of `segment` bytes (the last shorter), cut by the kernel.
  bool send_segmented(const std::vector<std::uint8_t>& bytes, std::uint16_t segment,
                      const Socket& to) const {
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    const Control control(SOL_UDP, UDP_SEGMENT, segment);
    msghdr msg = control.hdr();
    msg.msg_name = const_cast<sockaddr_in*>(&to.addr());
    msg.msg_namelen = sizeof(sockaddr_in);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return ::sendmsg(fd_, &msg, 0) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_;
  sockaddr_in addr_{};
};

// Everything that reaches `s` within a second of the first datagram, as the endpoint's receive
// takes it, with the number of receive messages it took.
std::pair<Datagrams, std::size_t> receive_all(const Socket& s, std::size_t datagrams) {
  Datagrams got;
  std::size_t messages = 0;
  detail::DatagramBatch batch;
  std::vector<std::uint8_t> slots(detail::DatagramBatch::kMessages * 65536);
  while (got.size() < datagrams) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) break;
    const int n = batch.receive(s.fd(), slots.data(), 65536, detail::DatagramBatch::kMessages);
    for (int i = 0; i < n; ++i) {
      const auto m = static_cast<std::size_t>(i);
      EXPECT_FALSE(batch.truncated(m));
      const auto one = split(batch.data(m), batch.length(m), batch.header(m));
      got.insert(got.end(), one.begin(), one.end());
      ++messages;
    }
  }
  return {got, messages};
}

// What a kernel without segmentation or coalescing (or a device without checksum offload)
// says when asked for them.
bool kernel_lacks_it(int err) {
  return err == ENOPROTOOPT || err == EINVAL || err == EOPNOTSUPP || err == EIO;
}

#define SKIP_OR_ASSERT_TRUE(ok, what)                                            \
  do {                                                                           \
    if (!(ok)) {                                                                 \
      const int err = errno;                                                     \
      if (kernel_lacks_it(err)) GTEST_SKIP() << (what) << ": " << std::strerror(err); \
      FAIL() << (what) << ": " << std::strerror(err);                            \
    }                                                                            \
  } while (false)

// A sender's segmented send of 2,900 bytes is three datagrams of 1,200, 1,200 and 500 bytes,
// whether the receiving socket takes them coalesced or one by one.
TEST(UdpReceive, SegmentedSendArrivesAsItsDatagramsWithAndWithoutCoalescing) {
  const auto bytes = numbered(2900);
  const Datagrams sent = {{bytes.begin(), bytes.begin() + 1200},
                          {bytes.begin() + 1200, bytes.begin() + 2400},
                          {bytes.begin() + 2400, bytes.end()}};
  Socket sender;
  {
    Socket coalescing;
    SKIP_OR_ASSERT_TRUE(detail::enable_receive_coalescing(coalescing.fd()), "UDP_GRO");
    SKIP_OR_ASSERT_TRUE(sender.send_segmented(bytes, 1200, coalescing), "UDP_SEGMENT");
    const auto [got, messages] = receive_all(coalescing, 3);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(messages, 1u) << "the kernel hands a segmented send over loopback whole";
  }
  {
    Socket plain;
    SKIP_OR_ASSERT_TRUE(sender.send_segmented(bytes, 1200, plain), "UDP_SEGMENT");
    const auto [got, messages] = receive_all(plain, 3);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(messages, 3u);
  }
}

// A datagram larger than its slot comes up marked as cut short (what the endpoint drops), the
// one behind it whole.
TEST(UdpReceive, ADatagramLargerThanItsSlotIsMarkedTruncated) {
  Socket sender;
  Socket receiver;
  const auto big = numbered(2000);
  const auto small = numbered(500);
  for (const auto* d : {&big, &small}) {
    ASSERT_EQ(::sendto(sender.fd(), d->data(), d->size(), 0,
                       reinterpret_cast<const sockaddr*>(&receiver.addr()), sizeof(sockaddr_in)),
              static_cast<ssize_t>(d->size()))
        << std::strerror(errno);
  }
  pollfd p{receiver.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  detail::DatagramBatch batch;
  std::vector<std::uint8_t> slots(detail::DatagramBatch::kMessages * 1000);
  ASSERT_EQ(batch.receive(receiver.fd(), slots.data(), 1000, detail::DatagramBatch::kMessages), 2);
  EXPECT_TRUE(batch.truncated(0));
  EXPECT_FALSE(batch.truncated(1));
  EXPECT_EQ(std::vector<std::uint8_t>(batch.data(1), batch.data(1) + batch.length(1)), small);
}

asio::awaitable<bool> write_all_and_finish(SendStream& send, std::vector<std::uint8_t> data) {
  if (!co_await send.write_all(data)) co_return false;
  auto finished = co_await send.finish();
  co_return finished.has_value();
}

asio::awaitable<bool> echo_one_stream(Endpoint& client, EndpointAddr server,
                                   std::vector<std::uint8_t> data) {
  auto conn = co_await client.connect(server, "zinq/echo/1");
  if (!conn) co_return false;
  auto stream = co_await conn->open_bi();
  if (!stream) co_return false;
  using namespace asio::experimental::awaitable_operators;
  auto writing = write_all_and_finish(stream->send, data);
  auto reading = stream->recv.read_to_end(data.size() + 1);
  auto [wrote, echoed] = co_await (std::move(writing) && std::move(reading));
  co_return wrote && echoed && *echoed == data;
}

// The echo, or false once 30 s have passed without it: a broken split stalls the stream rather
// than failing it, and the test should fail rather than hang.
asio::awaitable<bool> echo_in_time(Endpoint& client, EndpointAddr server,
                                   std::vector<std::uint8_t> data) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
  auto echo = echo_one_stream(client, std::move(server), std::move(data));
  auto deadline = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(echo) || std::move(deadline));
  co_return first.index() == 0 && std::get<0>(first);
}

// The UDP socket of this process bound to `addr`, -1 where there is none.
int bound_socket(const SocketAddr& addr) {
  for (int fd = 0; fd < 4096; ++fd) {
    int type = 0;
    socklen_t type_len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM) {
      continue;
    }
    SocketAddr local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd, local.data(), &len) != 0) continue;
    local.resize(len);
    if (local == addr) return fd;
  }
  return -1;
}

// An endpoint whose kernel would not coalesce (its sockets bound while coalescing is refused)
// and one that does exchange a few MiB both ways: each side's segmented sends reach the other
// as the datagrams they were, one by one or coalesced.
TEST(UdpReceive, EndpointWithoutCoalescingTalksToOneWithIt) {
  runtime::Runtime rt{2};
  detail::receive_coalescing_allowed = false;
  auto plain = Endpoint::bind(rt.executor(), testing::loopback_options());
  detail::receive_coalescing_allowed = true;
  ASSERT_TRUE(plain) << plain.error().to_string();
  auto coalescing = Endpoint::bind(rt.executor(), testing::loopback_options());
  ASSERT_TRUE(coalescing) << coalescing.error().to_string();
  plain->register_handler("zinq/echo/1", std::make_shared<testing::EchoHandler>());
  coalescing->register_handler("zinq/echo/1", std::make_shared<testing::EchoHandler>());

  std::vector<std::uint8_t> data(3 * 1024 * 1024 + 517);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  auto to_plain = testing::dial_addr(*plain);
  auto to_coalescing = testing::dial_addr(*coalescing);
  EXPECT_TRUE(rt.block_on(echo_in_time(*coalescing, to_plain, data)).value_or(false))
      << "no echo within 30 s";
  EXPECT_TRUE(rt.block_on(echo_in_time(*plain, to_coalescing, data)).value_or(false))
      << "no echo within 30 s";

  // What each endpoint asked of its kernel, read back from its socket.
  auto coalescing_requested = [](const Endpoint& ep) {
    const int fd = bound_socket(ep.bound_addrs().at(0));
    int on = -1;
    socklen_t len = sizeof on;
    if (fd < 0 || ::getsockopt(fd, SOL_UDP, UDP_GRO, &on, &len) != 0) return -1;
    return on;
  };
  const int plain_gro = coalescing_requested(*plain);
  const int coalescing_gro = coalescing_requested(*coalescing);
  const int err = errno;
  rt.block_on(plain->shutdown()).value();
  rt.block_on(coalescing->shutdown()).value();
  if (coalescing_gro < 0 && kernel_lacks_it(err)) {
    GTEST_SKIP() << "UDP_GRO cannot be read back: " << std::strerror(err);
  }
  EXPECT_EQ(plain_gro, 0);
  EXPECT_EQ(coalescing_gro, 1);
}

}  // namespace
}  // namespace zinq::endpoint
