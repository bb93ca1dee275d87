#pragma once
// The shell of the statement services "zinq/sparql/1", "zinq/cypher/1" and "zinq/gql/1": one
// protocol handler each, whose accept loop gives every stream of a connection a task of its
// own, and the per-stream task that runs the service's statement body.
//
// Accept loop: INFO "accepted connection" (`remote`: the peer's key as 64 hex digits,
// `protocol`), then for each stream a new task id, an INFO span ("sparql_request",
// "cypher_request", "gql_request") with `task.id`, and a detached task running the body with
// the stream's own copies of the handler's services, the connection's verified peer and the
// two halves. A failed accept ends the loop silently. Stream tasks run concurrently and may
// outlive their connection's loop.
//
// Stream task: a body that fails is logged once at ERROR ("SPARQL stream error", "Cypher
// stream error", "GQL stream error") with `error` = its display text; its answer frames, if
// any, are the body's own business. Targets: "zinq_network::handler::sparql", "...::cypher",
// "...::gql".
//
// The body comes from the node (reading the request, sessions, authorisation, execution and
// answers); it learns the caller's node from the verified connection, never from the request.
// Handlers are immutable after construction and shared by all their tasks; their debug form is
// "SparqlHandler { .. }" and the like.

#include <asio/awaitable.hpp>

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zinq/core/node_id.hpp"
#include "zinq/core/system_error.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/session_store.hpp"
#include "zinq/network/statement_context.hpp"
#include "zinq/task/task_id.hpp"

namespace zinq::task {
class TaskRegistry;
}

namespace zinq::network {

inline constexpr std::string_view SPARQL_ALPN = "zinq/sparql/1";
inline constexpr std::string_view CYPHER_ALPN = "zinq/cypher/1";
inline constexpr std::string_view GQL_ALPN = "zinq/gql/1";

// A table of the network configuration that the property-graph bodies read: text keys to text
// values. The three are copied whole into every Cypher and GQL stream task.
using KeyedTextTable = std::map<std::string, std::string>;
using LpgTables = std::array<KeyedTextTable, 3>;

struct SparqlServices {
  std::shared_ptr<ContextResolver> resolver;
  std::shared_ptr<StatementExecutor> executor;
  std::shared_ptr<task::TaskRegistry> task_registry;  // present when the node serves tasks
  std::optional<SessionStore> session_store;          // present when it serves sessions
};

struct LpgServices {
  std::shared_ptr<ContextResolver> resolver;
  LpgTables tables;
  std::shared_ptr<task::TaskRegistry> task_registry;
  std::optional<SessionStore> session_store;
};

// What one stream task owns.
template <class Services>
struct StatementStream {
  task::TaskId task_id;
  Services services;    // the task's own copies
  core::NodeId remote;  // the connection's verified peer
  endpoint::SendStream send;
  endpoint::RecvStream recv;
};
using SparqlStream = StatementStream<SparqlServices>;
using LpgStream = StatementStream<LpgServices>;

using StreamOutcome = std::expected<void, core::SystemError>;
using SparqlStreamBody = std::function<asio::awaitable<StreamOutcome>(SparqlStream)>;
using LpgStreamBody = std::function<asio::awaitable<StreamOutcome>(LpgStream)>;

class SparqlHandler final : public endpoint::ProtocolHandler {
 public:
  SparqlHandler(SparqlServices services, SparqlStreamBody body);
  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;
  [[nodiscard]] asio::awaitable<void> accept_connection(endpoint::Connection connection) const;
  [[nodiscard]] std::string debug_text() const;

 private:
  SparqlServices services_;
  std::shared_ptr<const SparqlStreamBody> body_;
};

class CypherHandler final : public endpoint::ProtocolHandler {
 public:
  CypherHandler(LpgServices services, LpgStreamBody body);
  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;
  [[nodiscard]] asio::awaitable<void> accept_connection(endpoint::Connection connection) const;
  [[nodiscard]] std::string debug_text() const;

 private:
  LpgServices services_;
  std::shared_ptr<const LpgStreamBody> body_;
};

class GqlHandler final : public endpoint::ProtocolHandler {
 public:
  GqlHandler(LpgServices services, LpgStreamBody body);
  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;
  [[nodiscard]] asio::awaitable<void> accept_connection(endpoint::Connection connection) const;
  [[nodiscard]] std::string debug_text() const;

 private:
  LpgServices services_;
  std::shared_ptr<const LpgStreamBody> body_;
};

}  // namespace zinq::network
