/*
 * Builds the default context of a command and offers two helpers: one resolves a workspace
 * reference from its text alone, the other puts a session token on a client. The context holds the
 * token loader as a callable, so the lookup happens when discover_session_token runs for a client,
 * not when the context is built.
 */
#include "zinq/cli/program_context.hpp"

#include <unistd.h>

#include "zinq/telemetry/log.hpp"

namespace zinq::cli {

ProgramContext default_program_context() {
  ProgramContext context;
  context.load_session_token = session_token_loader();
  context.resolve_workspace_ref = workspace_ref_resolver();
  context.err_is_terminal = ::isatty(STDERR_FILENO) == 1;
  return context;
}

asio::awaitable<std::expected<core::WorkspaceId, std::string>> resolve_workspace_urn_only(
    client_quic::QuicClient&, std::string ref) {
  if (auto id = core::parse_workspace_id(ref)) co_return *std::move(id);
  co_return std::unexpected("workspace reference '" + ref +
                            "' is not a workspace URN (urn:zinq:workspace:<uuid>); naming a "
                            "workspace by name or short id is not supported by this build");
}

void discover_session_token(const ProgramContext& context, client_quic::QuicClient& client) {
  if (!context.load_session_token) return;
  auto token = context.load_session_token();
  // A failed lookup only warns and the command goes on without a token; finding none is silent.
  if (!token) {
    ZINQ_WARN("zinq_cli::session", "session token discovery failed: " + token.error(),
              telemetry::field("error", token.error()));
    return;
  }
  if (*token) client.session_token = **token;
}

}  // namespace zinq::cli
