// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one thread, one connection at a time, each
// request answered by a handler that returns the raw response bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zinq::http::testing {

// The constructor returns with the port bound and the server listening, so a test can connect at
// once. Requests are served on the server's own thread, and the destructor ends that thread.
class LoopbackHttpServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads the choice back for port()
    // and url().
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so run() finds the socket listening.
    thread_ = std::thread([this] { run(); });
  }

  ~LoopbackHttpServer() {
    // Set before the shutdown, which on Linux wakes a blocked accept() with an error, so run()
    // leaves its loop.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Waits for the connection being served, and run() drains that one until the client closes its
    // end.
    thread_.join();
  }

  // The thread holds `this`, so the object must stay where it was built.
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] std::string last_request() const {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  void run() {
    while (!stopping_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      const std::string request = read_request(fd);
      {
        std::lock_guard lock(mutex_);
        last_request_ = request;
      }
      // Called on the server thread, after last_request_ is stored and with the mutex released, so
      // a handler may call last_request() itself.
      const std::string response = handler_(request);
      std::size_t sent = 0;
      // send() may take only part of the bytes. MSG_NOSIGNAL turns a vanished client into an error
      // return instead of a SIGPIPE.
      while (sent < response.size()) {
        const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      // Closing a socket with unread input can reset the connection and lose the response, so the
      // rest is read and dropped first.
      char drain[256];
      while (::recv(fd, drain, sizeof drain, 0) > 0) {
      }
      ::close(fd);
    }
  }

  // Reads the head and, when Content-Length says so, the body; a chunked body up to its last
  // (empty) chunk.
  static std::string read_request(int fd) {
    std::string data;
    char buf[4096];
    // npos means the head is still incomplete; afterwards this is the total request size. A head
    // ending at 50 with Content-Length 5 gives 50 + 4 + 5 = 59.
    std::size_t expected = std::string::npos;
    while (expected == std::string::npos || data.size() < expected) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      const std::size_t head_end = data.find("\r\n\r\n");
      const bool chunked = head_end != std::string::npos &&
                           data.find("Transfer-Encoding: chunked") < head_end;
      if (chunked) {
        // The 9 is the 4-byte blank line plus the 5 bytes of "0\r\n\r\n". With an empty body the
        // head's own final "\r\n" serves as the start of the searched ending.
        if (data.size() >= head_end + 9 && data.ends_with("\r\n0\r\n\r\n")) break;
        continue;
      }
      if (expected == std::string::npos && head_end != std::string::npos) {
        std::size_t body = 0;
        const std::size_t cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) body = std::stoul(data.substr(cl + 16));
        expected = head_end + 4 + body;
      }
    }
    return data;
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::string last_request_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace zinq::http::testing
