/*
 * Hands out the contexts that statements read: one behind a lock, and one fixed context whatever
 * workspace is named.
 */
#include "zinq/network/statement_context.hpp"

#include "zinq/telemetry/log.hpp"

namespace zinq::network {

asio::awaitable<ContextRead> LockedStorageContext::read() {
  auto self = shared_from_this();
  ContextRead out;
  out.guard = co_await lock.read();
  out.context = context.get();
  // Keeps this object, and so the lock that the guard holds, alive along with the result.
  out.owner = std::move(self);
  co_return out;
}

asio::awaitable<std::expected<ResolvedContext, ResolveError>> FixedContextResolver::resolve(
    std::optional<std::string> workspace_id, StatementCaller /*caller*/,
    StatementAccess /*access*/) {
  if (workspace_id) {
    ZINQ_DEBUG(STATEMENT_CONTEXT_TARGET,
               "FixedContextResolver ignoring workspace_id \u2014 returning default context",
               field("workspace_id", *workspace_id));
  }
  co_return ResolvedContext{context_, false};
}

}  // namespace zinq::network
