/*
 * Builds the CommandEnv of an arm by taking the process-wide one and adding connections, output
 * and the JSON flag from the call. The callbacks hold copies of the options and stream pointers,
 * so they do not depend on the ArmCall staying alive, though the streams themselves must stay
 * open.
 */
#include "zinq/cli/arm_env.hpp"

#include <cstdio>

#include "zinq/cli/program.hpp"
#include "zinq/cli/session.hpp"
#include "zinq/cli/wallet.hpp"

namespace zinq::cli {

std::expected<CommandEnv, std::string> command_env_for_arm(const ArmCall& call) {
  auto ctx = process_command_env();
  if (!ctx) return ctx;
  const client_quic::ConnectOptions options = call.context.connect;
  ctx->connect_local = [options]() -> asio::awaitable<std::expected<client_quic::QuicClient, std::string>> {
    co_return co_await client_quic::connect_to_node(core::localhost_address(kLocalDaemonPort), options);
  };
  const GlobalOptions globals = call.globals;
  // The target is parsed when the callback runs, so a bad one fails only commands that dial it.
  ctx->connect_target = [options, globals]() -> asio::awaitable<std::expected<client_quic::QuicClient, std::string>> {
    auto target = node_target_from_cli(globals);
    if (!target) co_return std::unexpected(target.error());
    auto dial = options;
    dial.port_given = target->port_given;
    co_return co_await client_quic::connect_to_node(target->target, dial);
  };
  std::FILE* out = call.context.out;
  std::FILE* err = call.context.err;
  ctx->print_out = [out](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  };
  ctx->print_err = [err](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), err);
    std::fflush(err);
  };
  ctx->json = call.globals.json;
  return ctx;
}

}  // namespace zinq::cli
