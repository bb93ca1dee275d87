/*
 * Checks that a response body can be read piece by piece while the server is still sending, that
 * failures get the right kind, and that dropping a stream ends its transfer. Each test runs a
 * coroutine through block_on, with a local server on its own thread. The ASSERT macros use a plain
 * return, which a coroutine does not allow, so each coroutine condenses what it saw into one value
 * that is checked afterwards.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <zinq/http/body_stream.hpp>

#include "loopback_server.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::http {
namespace {

// A server that sends its answer in two parts and holds the second back until told: a reader
// that sees the head and the first part before the release reads as the bytes arrive.
class TwoPartServer {
 public:
  TwoPartServer(std::string first, std::string second)
      : first_(std::move(first)), second_(std::move(second)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1);
    // The port was left at 0, so the kernel chose a free one in bind; this reads it back for
    // url().
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket already listens. A client that connects before accept runs
    // waits in the backlog.
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: release frees a run that waits at the gate, and the shutdown wakes one
  // still blocked in accept. Only then can join return.
  ~TwoPartServer() {
    release();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
  void release() {
    // A promise may be set only once, and the destructor calls this again after a test already
    // has.
    if (!released_) {
      released_ = true;
      gate_.set_value();
    }
  }
  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/stream";
  }

 private:
  void run() {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    std::string request;
    // The requests here have no body, so the blank line ends the whole request. It may arrive in
    // several pieces, hence the search over all that was collected.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    (void)::send(fd, first_.data(), first_.size(), MSG_NOSIGNAL);
    // Returns at once if release was called before the thread got here.
    gate_.get_future().wait();
    (void)::send(fd, second_.data(), second_.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Waits for the client to hang up. Closing earlier with unread bytes could reset the
    // connection and lose what was just sent.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }

  std::string first_;
  std::string second_;
  std::promise<void> gate_;
  bool released_ = false;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

HttpClient streaming_client() {
  // No limit on the whole transfer, since a stream may stay open for as long as its reader likes.
  auto client = build_tls_http_client().timeout(std::chrono::milliseconds(0)).build();
  EXPECT_TRUE(client.has_value());
  return *std::move(client);
}

TEST(BodyStream, GivesTheHeadAndEachChunkAsTheyArrive) {
  // The head gives no length, so the end of the body is the closing of the connection.
  TwoPartServer server("HTTP/1.1 200 OK\r\nX-Kind: part\r\nConnection: close\r\n\r\nfirst ",
                       "second");
  runtime::Runtime rt{2};
  const HttpClient client = streaming_client();
  auto outcome = rt.block_on([&]() -> asio::awaitable<std::string> {
    HttpRequest request;
    request.url = server.url();
    auto opening = open_body_stream(client, std::move(request));
    auto stream = co_await std::move(opening);
    if (!stream) co_return "open failed: " + stream.error().to_string();
    // Asks in lower case for what the server sent as X-Kind, so the lookup must ignore case.
    std::string seen = std::to_string(stream->status()) + " " +
                       std::string(stream->header("x-kind").value_or("-")) + "|";
    // The first part is here while the server still holds the second one back.
    auto first_read = stream->next_chunk();
    auto first = co_await std::move(first_read);
    if (!first || !*first) co_return seen + "no first chunk";
    seen += **first + "|";
    // Only now may the server send the rest. If the stream waited for the complete body, the read
    // above would not have returned.
    server.release();
    // Collects only what has not been read yet: "second", without the chunk taken before.
    auto rest_read = stream->read_all(1024);
    auto rest = co_await std::move(rest_read);
    if (!rest) co_return seen + "rest failed: " + rest.error().to_string();
    seen += *rest + "|";
    auto after_read = stream->next_chunk();
    auto after = co_await std::move(after_read);
    // The end is a successful read that holds no chunk, as opposed to an error.
    seen += (after && !*after) ? "end" : "not end";
    co_return seen;
  }());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "200 part|first |second|end");
}

TEST(BodyStream, RefusedHostIsConnectAndLateFailureIsTransport) {
  runtime::Runtime rt{2};
  const HttpClient client = streaming_client();
  // A port nothing listens on: bound, then closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket is closed by now, so a connection to this port is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  // A body announced longer than what comes: the head arrives, the end of the body fails.
  TwoPartServer short_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", "");
  // Released in advance: the server sends 9 of the 100 announced bytes, then an empty second part,
  // and ends its side.
  short_body.release();
  auto kinds = rt.block_on([&]() -> asio::awaitable<std::string> {
    HttpRequest to_nowhere;
    to_nowhere.url = refused;
    auto opening = open_body_stream(client, std::move(to_nowhere));
    auto none = co_await std::move(opening);
    std::string seen =
        none ? "opened" : (none.error().kind == HttpError::Kind::Connect ? "Connect" : "other");
    HttpRequest cut;
    cut.url = short_body.url();
    auto cut_opening = open_body_stream(client, std::move(cut));
    auto stream = co_await std::move(cut_opening);
    // Opening must succeed because the head is complete; the missing bytes show only when the body
    // is read.
    if (!stream) co_return seen + " open failed";
    auto all_read = stream->read_all(1024);
    auto all = co_await std::move(all_read);
    seen += all ? " complete"
                : (all.error().kind == HttpError::Kind::Transport ? " Transport" : " other");
    co_return seen;
  }());
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(*kinds, "Connect Transport");
}

TEST(BodyStream, DroppedStreamStopsTheTransfer) {
  // An endless body: the reader takes one chunk and drops the stream; the transfer must end
  // (the server sees the connection close) instead of filling memory.
  const std::string big(1 << 20, 'x');
  testing::LoopbackHttpServer server([&](const std::string&) {
    std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    // 16 runs of 1 MiB make 16 MiB, of which the reader takes a single chunk.
    for (int i = 0; i < 16; ++i) answer += big;
    return answer;
  });
  runtime::Runtime rt{2};
  const HttpClient client = streaming_client();
  auto got = rt.block_on([&]() -> asio::awaitable<std::size_t> {
    HttpRequest request;
    request.url = server.url("/big");
    auto opening = open_body_stream(client, std::move(request), 2);
    auto stream = co_await std::move(opening);
    // A failed open or read gives 0, which the check for more than 0 bytes below catches.
    if (!stream) co_return 0;
    auto first_read = stream->next_chunk();
    auto first = co_await std::move(first_read);
    // The stream is a local of the coroutine, so it is dropped here with most of the body still
    // unread.
    co_return (first && *first) ? (*first)->size() : 0;
  }());
  ASSERT_TRUE(got.has_value());
  EXPECT_GT(*got, 0U);
  // The server's destructor joins its thread, which returns once the client hung up.
}

}  // namespace
}  // namespace zinq::http
