/*
 * Runs SPARQL, Cypher and GQL statement streams through one set of coroutine templates; each
 * handler picks a names struct and a services type and is given the body that answers a stream. A
 * connection enters through accept and ends up in accept_loop, which takes one stream at a time
 * and gives each its own detached task, so a long statement does not hold back the next stream.
 * The tasks share the body, while each owns its stream and its span.
 */
#include "zinq/network/statement_services.hpp"

#include <asio/this_coro.hpp>

#include "executors.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/telemetry/log.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {

namespace {

struct SparqlNames {
  static constexpr std::string_view target = "zinq_network::handler::sparql";
  static constexpr std::string_view alpn = SPARQL_ALPN;
  static constexpr std::string_view span = "sparql_request";
  static constexpr std::string_view failure = "SPARQL stream error";
};
struct CypherNames {
  static constexpr std::string_view target = "zinq_network::handler::cypher";
  static constexpr std::string_view alpn = CYPHER_ALPN;
  static constexpr std::string_view span = "cypher_request";
  static constexpr std::string_view failure = "Cypher stream error";
};
struct GqlNames {
  static constexpr std::string_view target = "zinq_network::handler::gql";
  static constexpr std::string_view alpn = GQL_ALPN;
  static constexpr std::string_view span = "gql_request";
  static constexpr std::string_view failure = "GQL stream error";
};

template <class Services>
using Body = std::function<asio::awaitable<StreamOutcome>(StatementStream<Services>)>;

// The stream task: the body inside the stream's span, its failure logged once.
template <class Names, class Services>
asio::awaitable<void> run_statement_stream(telemetry::Span span,
                                           std::shared_ptr<const Body<Services>> body,
                                           StatementStream<Services> stream) {
  // Held in the coroutine frame, so the span stays entered until the body has ended and its
  // failure is logged.
  auto entered = span.enter();
  // This frame's own shared pointer keeps the functor alive while the awaitable it returned runs;
  // a lambda coroutine reads its captures from there.
  asio::awaitable<StreamOutcome> running = (*body)(std::move(stream));
  StreamOutcome outcome = co_await std::move(running);
  // The task is detached and returns nothing, so this event is where an error outcome surfaces.
  if (!outcome) {
    const std::string error = outcome.error().to_string();
    ZINQ_ERROR(Names::target, Names::failure, field("error", error));
  }
}

// Takes the next stream and hands it to a task of its own; false when the connection yields
// no more. (One call per stream: g++ 12 mishandles locals of a loop body spanning co_await.)
template <class Names, class Services>
asio::awaitable<bool> dispatch_next_stream(endpoint::Connection& connection,
                                           const asio::any_io_executor& executor,
                                           const Services& services,
                                           const std::shared_ptr<const Body<Services>>& body) {
  // An accept error counts as the end of the connection: it is not logged here, and false stops
  // accept_loop.
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return false;
  task::TaskId id = task::new_task_id();
  telemetry::Span span = ZINQ_SPAN(telemetry::LogLevel::Info, Names::target, Names::span,
                                   field("task.id", id.text()));
  StatementStream<Services> owned{id, services, connection.remote_node_id(),
                                  std::move(stream->send), std::move(stream->recv)};
  // Handed over by value: connection and services are references into accept_loop's frame, which
  // may be gone while this task still runs.
  runtime::spawn_detached(executor, run_statement_stream<Names, Services>(std::move(span), body,
                                                                         std::move(owned)));
  co_return true;
}

// Takes its arguments by value because an Asio awaitable starts running only once awaited, when
// the caller's objects may be gone. The references it passes on stay valid, since each dispatch is
// awaited before the loop goes on.
template <class Names, class Services>
asio::awaitable<void> accept_loop(endpoint::Connection connection, Services services,
                                  std::shared_ptr<const Body<Services>> body) {
  const std::string remote = core::node_id_to_hex(connection.remote_node_id());
  ZINQ_INFO(Names::target, "accepted connection", field("remote", remote),
            field("protocol", Names::alpn));
  const asio::any_io_executor executor = detail::shared_executor(co_await asio::this_coro::executor);
  while (co_await dispatch_next_stream<Names, Services>(connection, executor, services, body)) {
  }
}

}  // namespace

// One const functor serves the handler's streams, possibly several at once, so what it captures
// must bear concurrent calls.
SparqlHandler::SparqlHandler(SparqlServices services, SparqlStreamBody body)
    : services_(std::move(services)),
      body_(std::make_shared<const SparqlStreamBody>(std::move(body))) {}

asio::awaitable<void> SparqlHandler::accept(endpoint::Connection connection) {
  return accept_connection(std::move(connection));
}

// services_ and body_ are copied into the coroutine frame at the call, so the connection can
// outlast this handler.
asio::awaitable<void> SparqlHandler::accept_connection(endpoint::Connection connection) const {
  return accept_loop<SparqlNames, SparqlServices>(std::move(connection), services_, body_);
}

std::string SparqlHandler::debug_text() const { return handler_debug_text("SparqlHandler"); }

CypherHandler::CypherHandler(LpgServices services, LpgStreamBody body)
    : services_(std::move(services)), body_(std::make_shared<const LpgStreamBody>(std::move(body))) {}

asio::awaitable<void> CypherHandler::accept(endpoint::Connection connection) {
  return accept_connection(std::move(connection));
}

asio::awaitable<void> CypherHandler::accept_connection(endpoint::Connection connection) const {
  return accept_loop<CypherNames, LpgServices>(std::move(connection), services_, body_);
}

std::string CypherHandler::debug_text() const { return handler_debug_text("CypherHandler"); }

// Takes the same types as CypherHandler; the body given here and GqlNames in accept_connection
// make the difference.
GqlHandler::GqlHandler(LpgServices services, LpgStreamBody body)
    : services_(std::move(services)), body_(std::make_shared<const LpgStreamBody>(std::move(body))) {}

asio::awaitable<void> GqlHandler::accept(endpoint::Connection connection) {
  return accept_connection(std::move(connection));
}

asio::awaitable<void> GqlHandler::accept_connection(endpoint::Connection connection) const {
  return accept_loop<GqlNames, LpgServices>(std::move(connection), services_, body_);
}

std::string GqlHandler::debug_text() const { return handler_debug_text("GqlHandler"); }

}  // namespace zinq::network
