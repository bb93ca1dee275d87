#pragma once
// DelegationHandler: "zinq/delegation/1", offered by every node. It runs no delegated work:
// each connection is logged (INFO "accepted connection" with `remote` and `protocol`) and
// closed at once, without opening, accepting or reading a stream. It keeps the node's default
// query context alive and never reads it. Debug form "DelegationHandler { .. }"; target
// "zinq_network::handler::delegation".

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/statement_context.hpp"

namespace zinq::network {

inline constexpr std::string_view DELEGATION_ALPN = "zinq/delegation/1";
inline constexpr std::string_view DELEGATION_HANDLER_TARGET = "zinq_network::handler::delegation";

class DelegationHandler final : public endpoint::ProtocolHandler {
 public:
  explicit DelegationHandler(QueryContext default_context = nullptr)
      : default_context_(std::move(default_context)) {}

  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;

  [[nodiscard]] std::string debug_text() const;

 private:
  QueryContext default_context_;  // kept alive, never read
};

}  // namespace zinq::network
