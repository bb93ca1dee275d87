// Sign-out: the working directory's session token removed; with --purge also what the sign-in
// left for the active wallet (its seed phrase in the OS credential store, ZINQ_WALLET in
// `.env.local`). The wallet store keeps the wallet.

#include <filesystem>
#include <vector>

#include "zinq/cli/login.hpp"
#include "zinq/cli/session.hpp"
#include "zinq/cli/wallet.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/node_identity/credential_store.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::cli {
namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

// The credential-store entry of the wallet removed; the error text when there was none or it
// could not be removed.
std::expected<void, std::string> remove_wallet_credential(const node_identity::Env& env,
                                                          const std::string& wallet_urn) {
  node_identity::FileCredentialStore store(env);
  auto entry = store.entry(kWalletCredentialService, wallet_urn);
  if (!entry) return std::unexpected("failed to access keychain: " + entry.error());
  auto removed = (*entry)->remove();
  if (!removed) return std::unexpected("failed to remove seed phrase: " + removed.error());
  if (!*removed) return std::unexpected("no seed phrase in the OS keychain for wallet "
      + wallet_urn);
  return {};
}

}  // namespace

std::expected<std::string, std::string> run_logoff(const CommandEnv& ctx, bool purge) {
  auto found = read_session_token_file_in(ctx.cwd);
  if (!found) return std::unexpected(found.error());
  std::vector<std::string> lines;
  if (!*found) {
    lines.emplace_back("No active session.");
  } else {
    std::error_code ec;
    std::filesystem::remove((*found)->path, ec);
    if (ec) return std::unexpected("failed to remove token file: " + ec.message());
    lines.push_back("Session token removed: " + (*found)->path.string());
  }
  if (!purge) return lines.front();

  if (auto wallet = ctx.env->get(kWalletVariable)) {
    auto id = core::parse_workspace_id(*wallet);
    if (!id) {
      ZINQ_WARN("zinq_cli", "invalid ZINQ_WALLET in env during purge",
                telemetry::field("error", id.error().to_string()));
    } else if (auto removed = remove_wallet_credential(*ctx.env, id->urn()); !removed) {
      ZINQ_WARN("zinq_cli", "failed to remove seed phrase from keychain",
                telemetry::field("error", removed.error()));
      lines.push_back("Warning: " + removed.error());
    } else {
      lines.emplace_back("Seed phrase removed from OS keychain.");
    }
  }
  if (auto cleared = clear_active_wallet_env(ctx); !cleared) return std::unexpected(
      cleared.error());
  lines.emplace_back("ZINQ_WALLET cleared from .env.local.");
  return join_lines(lines);
}

}  // namespace zinq::cli
