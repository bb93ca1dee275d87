#include "zinq/network/statement_context.hpp"

#include "zinq/telemetry/log.hpp"

namespace zinq::network {

asio::awaitable<std::expected<QueryContext, std::string>> FixedContextResolver::resolve(
    std::optional<std::string> workspace_id) {
  if (workspace_id) {
    ZINQ_DEBUG(STATEMENT_CONTEXT_TARGET,
               "FixedContextResolver ignoring workspace_id \u2014 returning default context",
               field("workspace_id", *workspace_id));
  }
  co_return context_;
}

}  // namespace zinq::network
