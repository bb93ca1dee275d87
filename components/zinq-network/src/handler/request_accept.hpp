#pragma once
// The accept loop of a request service: each stream of a connection goes to a task of its own,
// which runs one exchange through the handler's handle_stream and logs its failure once.
// `Names` gives the log target and the two messages as compile-time texts (log call sites are
// static), so the workspace and branch management services share the loop and keep their own
// lines.

#include <asio/this_coro.hpp>

#include <string>
#include <utility>

#include "executors.hpp"
#include "handler/request_service.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::network::detail {

template <class Names, class Handler>
asio::awaitable<void> run_request_stream(Handler handler, core::NodeId peer,
                                         endpoint::BiStream stream) {
  ServiceOutcome outcome = co_await handler.handle_stream(std::move(peer), std::move(stream));
  if (!outcome) {
    const std::string error = outcome.error().to_string();
    ZINQ_ERROR(Names::target, Names::stream_error, telemetry::field("error", error));
  }
}

// Takes the next stream and hands it to a task of its own; false when the connection yields
// no more. (One call per stream: g++ 12 mishandles locals of a loop body spanning co_await.)
template <class Names, class Handler>
asio::awaitable<bool> dispatch_request_stream(const Handler& handler,
                                              endpoint::Connection& connection,
                                              const asio::any_io_executor& executor) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return false;
  runtime::spawn_detached(executor, run_request_stream<Names, Handler>(
                                        handler, connection.remote_node_id(), std::move(*stream)));
  co_return true;
}

// The handler is copied (its fields are shared handles), so stream tasks outlive the
// connection's loop and a handler replaced under them.
template <class Names, class Handler>
asio::awaitable<void> request_accept_loop(Handler handler, endpoint::Connection connection) {
  const std::string remote = core::node_id_to_hex(connection.remote_node_id());
  ZINQ_DEBUG(Names::target, Names::accepted, telemetry::field("remote", remote));
  const asio::any_io_executor executor = shared_executor(co_await asio::this_coro::executor);
  while (co_await dispatch_request_stream<Names, Handler>(handler, connection, executor)) {
  }
}

}  // namespace zinq::network::detail
