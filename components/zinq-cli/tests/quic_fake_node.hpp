#pragma once
// A node for the client's tests, in the test process: the real QUIC endpoint on 127.0.0.1,
// whose services are C++ functions that read each stream's request and write their answer.
// The node runs on a runtime of its own; the client under test on the test's runtime.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/wire_schema.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::cli::quic_testing {

// One service: called once per stream, with the stream to read and answer.
using Service = std::function<asio::awaitable<void>(endpoint::BiStream&)>;

class QuicFakeNode {
 public:
  QuicFakeNode() : runtime_(1) {
    endpoint::EndpointOptions options;
    options.secret_key = security::Secret32::random();
    options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
    options.transport.initial_rtt = std::chrono::milliseconds(10);
    endpoint_ = endpoint::Endpoint::bind(runtime_.executor(), options).value();
  }
  ~QuicFakeNode() { (void)runtime_.block_on(endpoint_->shutdown()); }
  QuicFakeNode(const QuicFakeNode&) = delete;
  QuicFakeNode& operator=(const QuicFakeNode&) = delete;

  void serve(const std::string& alpn, Service service) {
    endpoint_->register_handler(alpn, std::make_shared<Handler>(std::move(service)));
  }
  // A service that takes whole connections (the node's own handlers).
  void serve(const std::string& alpn, std::shared_ptr<endpoint::ProtocolHandler> handler) {
    endpoint_->register_handler(alpn, std::move(handler));
  }

  [[nodiscard]] core::NodeId node_id() const { return endpoint_->node_id(); }

  [[nodiscard]] endpoint::EndpointAddr addr() const {
    return {endpoint_->node_id(),
            {endpoint::SocketAddr(asio::ip::address_v4::loopback(), endpoint_->bound_addrs().front().port())}};
  }

  // Dials this node from a fresh endpoint, inside a coroutine.
  [[nodiscard]] std::function<asio::awaitable<std::expected<client_quic::QuicClient, std::string>>()>
  connector() const {
    auto target = addr();
    return [target]() -> asio::awaitable<std::expected<client_quic::QuicClient, std::string>> {
      auto ep = co_await client_quic::build_client_endpoint();
      if (!ep) co_return std::unexpected(ep.error().to_string());
      auto c = client_quic::quic_client_new(*ep, target);
      c.owns_endpoint = true;
      co_return std::move(c);
    };
  }

  // A client of this node on a fresh endpoint of `rt`.
  client_quic::QuicClient client(runtime::Runtime& rt) {
    auto ep = rt.block_on(client_quic::build_client_endpoint()).value().value();
    auto c = client_quic::quic_client_new(ep, addr());
    c.owns_endpoint = true;
    return c;
  }

 private:
  class Handler final : public endpoint::ProtocolHandler {
   public:
    explicit Handler(Service service) : service_(std::move(service)) {}
    asio::awaitable<void> accept(endpoint::Connection connection) override {
      for (;;) {
        auto stream = co_await connection.accept_bi();
        if (!stream) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, run(service_, std::move(*stream)),
                       asio::detached);
      }
    }

   private:
    static asio::awaitable<void> run(Service service, endpoint::BiStream stream) {
      co_await service(stream);
      (void)co_await stream.send.finish();
      // Keep the stream until the client has read it.
      co_await runtime::sleep_for(std::chrono::milliseconds(500));
    }
    Service service_;
  };

  runtime::Runtime runtime_;
  std::optional<endpoint::Endpoint> endpoint_;
};

// Writes one record as a typed frame.
template <class T>
asio::awaitable<void> answer(endpoint::BiStream& stream, protocol::MessageType type, const T& record) {
  (void)co_await endpoint::write_frame(stream.send, type, record);
}

// The request of a stream: its first frame decoded as T.
template <class T>
asio::awaitable<std::optional<T>> request(endpoint::BiStream& stream) {
  auto frame = co_await endpoint::read_frame(stream.recv);
  if (!frame) co_return std::nullopt;
  auto decoded = protocol::decode<T>(frame->payload);
  if (!decoded) co_return std::nullopt;
  co_return std::move(*decoded);
}

// What the services saw, readable from the test thread.
template <class T>
class Log {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

}  // namespace zinq::cli::quic_testing
