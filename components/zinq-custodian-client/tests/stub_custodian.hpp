#pragma once
// A custody service stand-in on the real QUIC endpoint, for tests and benchmarks: it keeps
// blocks in memory keyed by content id alone (so a test can fetch one workspace's block through
// another workspace's client) and answers Put, Get and Has as the custody service does, or
// stays silent, or gives one fixed answer to everything. It counts the connections it accepts.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/protocol/records/custody.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::custodian_client::testing {

class StubCustodian final : public endpoint::ProtocolHandler {
 public:
  using Response = protocol::CustodyResponse;

  asio::awaitable<void> accept(endpoint::Connection connection) override {
    ++connections;
    for (;;) {
      auto s = co_await connection.accept_bi();
      if (!s) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(*s)), asio::detached);
    }
  }

  void answer_with(std::optional<Response> fixed) {
    std::lock_guard lock(mutex_);
    fixed_ = std::move(fixed);
  }
  void set_silent(bool silent) { silent_ = silent; }

  std::atomic<int> connections{0};
  // Requests read while silent.
  std::atomic<int> unanswered{0};

  // The wallet DID of every put so far, in arrival order.
  std::vector<std::string> put_wallets() {
    std::lock_guard lock(mutex_);
    return put_wallets_;
  }

 private:
  Response answer(protocol::CustodyRequest request) {
    std::lock_guard lock(mutex_);
    if (fixed_) return *fixed_;
    if (auto* put = std::get_if<protocol::CustodyOperation::Put>(&request.operation.value)) {
      blocks_[put->cid] = std::move(put->data);
      put_wallets_.push_back(put->wallet_did);
      return {Response::PutOk{}};
    }
    if (auto* get = std::get_if<protocol::CustodyOperation::Get>(&request.operation.value)) {
      auto it = blocks_.find(get->cid);
      if (it == blocks_.end()) return {Response::Error{"BLOCK_NOT_FOUND", "block not found"}};
      return {Response::GetOk{it->second}};
    }
    if (auto* has = std::get_if<protocol::CustodyOperation::Has>(&request.operation.value)) {
      return {Response::HasOk{blocks_.contains(has->cid)}};
    }
    return {Response::Error{"PROTOCOL_ERROR", "unsupported"}};
  }

  asio::awaitable<void> serve(endpoint::BiStream s) {
    auto frame = co_await endpoint::read_frame(s.recv);
    if (!frame) co_return;
    if (silent_) {
      ++unanswered;
      co_await runtime::sleep_for(std::chrono::seconds(3));
      co_return;
    }
    auto request = protocol::decode_custody_request(frame->payload);
    if (!request) co_return;
    auto reply = protocol::encode_custody_response_frame(answer(std::move(*request)));
    if (!reply) co_return;
    (void)co_await s.send.write_all(*reply);
    (void)co_await s.send.finish();
  }

  std::mutex mutex_;
  std::map<protocol::Cid, std::vector<std::uint8_t>> blocks_;
  std::optional<Response> fixed_;
  std::vector<std::string> put_wallets_;
  std::atomic<bool> silent_{false};
};

inline endpoint::EndpointOptions loopback_options(security::Secret32 key, std::uint16_t port = 0) {
  endpoint::EndpointOptions o;
  o.secret_key = key;
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), port)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  o.transport.dial_timeout = std::chrono::milliseconds(2000);
  return o;
}

inline endpoint::EndpointAddr address_of(const endpoint::Endpoint& server) {
  endpoint::EndpointAddr addr{server.node_id(), {}};
  for (const auto& b : server.bound_addrs()) addr.addrs.emplace_back(b);
  return addr;
}

}  // namespace zinq::custodian_client::testing
