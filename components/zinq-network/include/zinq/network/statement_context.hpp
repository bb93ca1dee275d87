#pragma once
// What a statement service asks of the node: the `ContextResolver`, which finds the storage
// context a statement reads, and the `StatementExecutor`, which runs SPARQL updates and branch
// statements. The node supplies both; `FixedContextResolver` serves one configured context for
// every workspace (a node without its own resolver).
//
// A query context is a storage context shared with its writers behind their lock: readers
// hold the lock for reading while they use it. The handle is shared; the context lives as
// long as any holder.
//
// Implementations are shared by all stream tasks and must be safe to call from any thread;
// the awaitables they return own what they need.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zinq/core/system_error.hpp"
#include "zinq/runtime/rwlock.hpp"

namespace zinq::storage {
class StorageContext;
}
namespace zinq::parse_sparql::model {
struct SparqlStatement;
}

namespace zinq::network {

inline constexpr std::string_view STATEMENT_CONTEXT_TARGET =
    "zinq_network::handler::statement_context";

// A read of a query context: the context, its lock held for reading, and what keeps both
// alive. Dropping it lets writers in.
struct ContextRead {
  runtime::RwLockGuard guard;
  std::shared_ptr<const void> owner;
  const storage::StorageContext* context = nullptr;
};

// Where a statement reads: each read takes the lock and yields the context current then.
class ContextReader {
 public:
  virtual ~ContextReader() = default;
  [[nodiscard]] virtual asio::awaitable<ContextRead> read() = 0;
};

// A storage context behind its own lock.
struct LockedStorageContext final : ContextReader,
                                    std::enable_shared_from_this<LockedStorageContext> {
  runtime::AsyncRwLock lock;
  std::shared_ptr<storage::StorageContext> context;  // guarded by lock
  [[nodiscard]] asio::awaitable<ContextRead> read() override;
};
using QueryContext = std::shared_ptr<LockedStorageContext>;

// Who runs a statement: the live session's DID, else the DID of the connection's verified
// peer. Never taken from the request.
struct StatementCaller {
  std::string did;
  friend bool operator==(const StatementCaller&, const StatementCaller&) = default;
};

// What a statement does with its workspace, and so the least membership it needs: reads need an
// active Reader, updates and branch statements a Writer, emptying "main" an Owner.
enum class StatementAccess : std::uint8_t { Read, Write, ResetMain };

// The context a statement reads, and whether its caller may see the system graphs that
// `include_metadata` asks for (Admin and Owner only; the keyring stays hidden either way).
struct ResolvedContext {
  std::shared_ptr<ContextReader> reader;
  bool metadata_allowed = false;
};

// Why there is no context: "WORKSPACE_ERROR" (no such workspace, none named, a bad id) or
// "UNAUTHORIZED" (the caller lacks the membership), with the message the client gets.
struct ResolveError {
  std::string code;
  std::string message;
  friend bool operator==(const ResolveError&, const ResolveError&) = default;
};

inline constexpr std::string_view WORKSPACE_ERROR = "WORKSPACE_ERROR";
inline constexpr std::string_view UNAUTHORIZED = "UNAUTHORIZED";

class ContextResolver {
 public:
  virtual ~ContextResolver() = default;
  // The context of the workspace named by `workspace_id` for `caller`, checked for `access`.
  [[nodiscard]] virtual asio::awaitable<std::expected<ResolvedContext, ResolveError>> resolve(
      std::optional<std::string> workspace_id, StatementCaller caller, StatementAccess access) = 0;
};

class StatementExecutor {
 public:
  virtual ~StatementExecutor() = default;
  // Runs an update on the workspace and branch (none: its main line) for `caller`, committed
  // with `commit_message`. `statement` stays alive until the awaitable completes.
  [[nodiscard]] virtual asio::awaitable<std::expected<void, core::SystemError>> execute_update(
      std::optional<std::string> workspace_id, std::optional<std::string> branch,
      const parse_sparql::model::SparqlStatement& statement, std::string commit_message,
      StatementCaller caller) = 0;
  // Runs a branch statement (CREATE BRANCH, DROP BRANCH) on the workspace for `caller`.
  [[nodiscard]] virtual asio::awaitable<std::expected<void, core::SystemError>>
  execute_branch_statement(std::optional<std::string> workspace_id,
                           const parse_sparql::model::SparqlStatement& statement,
                           StatementCaller caller) = 0;
};

// Every workspace id gets the one context it holds. With an id it logs DEBUG
// "FixedContextResolver ignoring workspace_id — returning default context" (`workspace_id`);
// without one it logs nothing. Never fails, never waits; checks no caller (a node without
// workspaces of its own) and never shows system graphs.
class FixedContextResolver final : public ContextResolver {
 public:
  explicit FixedContextResolver(QueryContext context) : context_(std::move(context)) {}
  [[nodiscard]] asio::awaitable<std::expected<ResolvedContext, ResolveError>> resolve(
      std::optional<std::string> workspace_id, StatementCaller caller,
      StatementAccess access) override;

 private:
  QueryContext context_;  // constant after construction
};

}  // namespace zinq::network
