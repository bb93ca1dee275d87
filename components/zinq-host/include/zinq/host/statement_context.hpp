// HostStatementContext: what the node's statement services ask of the node, in one shared object
// around the node state: the context resolver (which workspace a query reads) and the statement
// executor (SPARQL updates and branch statements).
//
// Every statement names its workspace (a request without one is refused: the host workspace is
// never a client's default) and is checked against its caller's membership there: reads need
// an Active Reader, updates and branch statements a Writer, DROP BRANCH "main" an Owner
// ("{did} has no {role} membership in {workspace}"). System graphs are shown to Admins and
// Owners only, and only when asked for.
//
// An update forks a write branch "update/..." from its target (main by default), applies the
// statement to the branch's own state as the caller (system graphs stay read-only), commits it
// authored by the caller and hands it to the workspace's merger, waiting for the merge: the
// answer is the merge's own outcome. A write branch that does not land is removed.
//
// CREATE BRANCH makes the branch under the name it gives, at its source's head (main by
// default), and writes its file before it answers ("branch \"{}\" already exists"); DROP BRANCH
// removes a branch and writes the branch files before it answers, so the branch stays gone after
// a restart; DROP BRANCH "main" removes the workspace's other active branches and lands, through
// main's own merge road, a commit that empties the user's graphs of main (the workspace's system
// graphs, memberships among them, stay), so the data does not come back after a restart.
//
// Texts: "invalid workspace ID: {}", "workspace not found: {}", "invalid branch name: {}",
// "expected branch management operation", "branch \"{}\" does not exist", and the errors of the
// operations called. Safe from any thread; holds no state of its own.
#pragma once

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include <zinq/host/node_state.hpp>
#include <zinq/network/statement_context.hpp>

namespace zinq::host {

inline constexpr std::string_view STATEMENT_EXECUTOR_TARGET = "zinq_host::executor::statement_context";

// The workspace's handle through the node state's registry, which opens it through the
// bouncer when it is not loaded.
[[nodiscard]] asio::awaitable<OpenResult> registry_get_or_open_with(const SharedNodeState& state,
                                                                    core::WorkspaceId id);

class HostStatementContext final : public network::ContextResolver,
                                   public network::StatementExecutor {
 public:
  explicit HostStatementContext(SharedNodeState state) : state_(std::move(state)) {}

  [[nodiscard]] asio::awaitable<std::expected<network::ResolvedContext, network::ResolveError>>
  resolve(std::optional<std::string> workspace_id, network::StatementCaller caller,
          network::StatementAccess access) override;

  [[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> execute_update(
      std::optional<std::string> workspace_id, std::optional<std::string> branch,
      const parse_sparql::model::SparqlStatement& statement, std::string commit_message,
      network::StatementCaller caller) override;

  [[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> execute_branch_statement(
      std::optional<std::string> workspace_id, const parse_sparql::model::SparqlStatement& statement,
      network::StatementCaller caller) override;

 private:
  SharedNodeState state_;
};

}  // namespace zinq::host
