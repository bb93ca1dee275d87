#pragma once
// The statement bodies of "zinq/sparql/1", "zinq/cypher/1" and "zinq/gql/1": one statement per
// stream, from its request to its answer.
//
// A run reads one StatementRequest frame (a first frame of another type is answered
// "PROTOCOL_ERROR" "expected StatementRequest, got {type}"; an unreadable frame or request, or a
// streamed text that is unreadable, over 512 MiB or not UTF-8, is dropped without an answer),
// takes the caller (the live session's DID, else the connection's verified peer), reads the text
// (the request's `query`, or when it is empty the rest of the stream), checks the language
// ("WRONG_PROTOCOL" "this endpoint handles SPARQL, got Cypher"), parses ("PARSE_ERROR"; SPARQL's
// message begins "parse error: "), and resolves the workspace the request names for the caller
// and what the statement does ("WORKSPACE_ERROR" when it names none or an unknown one,
// "UNAUTHORIZED" without the membership). None of these early answers registers a task or
// moves a metric.
//
// Then the statement is a task: submitted to the registry (refused: "SERVER_BUSY" with the
// registry's text; queued: it waits for its turn, and a cancel meanwhile answers "CANCELLED"),
// moved to running, and run with a Heartbeat frame every 2 seconds beside it. A query whose
// client is gone (it reset the request stream, the connection was lost, or a heartbeat could
// not be written) has its cancellation token cancelled, and its task ends cancelled. A query
// holds the read lock of its workspace's context only while the pipeline runs, not while its
// answer is written. SPARQL updates and branch statements go to the node's StatementExecutor.
// A failure is answered "CANCELLED" ("query cancelled", or an update text that says "cancelled"),
// "SERVER_BUSY" (an update text that says "backpressure") or "EXECUTION_ERROR"; Cypher and GQL
// failures "QUERY_ERROR". Every run that reached its task and wrote its answer counts once in
// `zinq_queries_total` {language, status "success" | "error"} and
// `zinq_query_duration_seconds` {language}.
//
// Phases are logged as INFO events with `task.id` and `task.phase` ("parsing", "resolving",
// "executing", "serializing"), which the task layer records on the task.

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zinq/network/schedule.hpp"
#include "zinq/network/statement_services.hpp"
#include "zinq/runtime/cancellation.hpp"

namespace zinq::statement_pipeline {
struct QueryOutcome;
}
namespace zinq::executor {
struct NodeQueryMemory;
}

namespace zinq::network {

inline constexpr std::size_t MAX_STREAMED_STATEMENT_BYTES = 536'870'912;
inline constexpr std::string_view NO_WORKSPACE_NAMED =
    "no workspace named: the request carries no workspace_id";

// A Cypher or GQL statement that its front end has parsed, ready to run on a context.
class PreparedGraphStatement {
 public:
  virtual ~PreparedGraphStatement() = default;
  // The outcome, or the pipeline's error text. `context` is read-locked meanwhile.
  [[nodiscard]] virtual asio::awaitable<std::expected<statement_pipeline::QueryOutcome, std::string>>
  run(const storage::StorageContext& context, const LpgTables& tables, bool include_metadata,
      const runtime::CancellationToken& cancellation) = 0;
};

// Where the property-graph languages are parsed. Without one, every statement is answered
// "PARSE_ERROR" "Cypher is not supported yet" (or "GQL ...").
class GraphFrontEnd {
 public:
  virtual ~GraphFrontEnd() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<PreparedGraphStatement>, std::string> parse(
      std::string_view text) = 0;
};

// The front ends the node serves: the Cypher and GQL parsers, then the pipeline's
// property-graph road over the state's own vocabulary with the handlers' tables (labels,
// property keys, relationship types) laid over it. System graphs stay hidden unless the
// caller may see them; the keyring always.
[[nodiscard]] std::shared_ptr<GraphFrontEnd> cypher_front_end();
[[nodiscard]] std::shared_ptr<GraphFrontEnd> gql_front_end();

struct StatementHandlerOptions {
  ScheduleFactory heartbeat_schedules = steady_schedules();
  // How often a queued statement looks whether the registry has let it in.
  std::chrono::milliseconds admission_poll{20};
  // The node's meter of what its running SPARQL queries hold together; none: each query is
  // bounded only by its own budget.
  std::shared_ptr<executor::NodeQueryMemory> query_memory;
};

// One run of the SPARQL body.
[[nodiscard]] asio::awaitable<StreamOutcome> handle_statement_stream(
    SparqlStream stream, StatementHandlerOptions options = {});

// The bodies the statement services are built with.
[[nodiscard]] SparqlStreamBody sparql_statement_body(StatementHandlerOptions options = {});
[[nodiscard]] LpgStreamBody cypher_statement_body(std::shared_ptr<GraphFrontEnd> front_end = nullptr,
                                                  StatementHandlerOptions options = {});
[[nodiscard]] LpgStreamBody gql_statement_body(std::shared_ptr<GraphFrontEnd> front_end = nullptr,
                                               StatementHandlerOptions options = {});

}  // namespace zinq::network
