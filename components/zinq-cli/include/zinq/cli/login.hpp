#pragma once
// `zinq login` (browser sign-in on the system's web site, then the wallet it names made active
// here) and `zinq logoff` (the working directory's session token removed, with --purge also the
// active wallet's OS credential-store entry and ZINQ_WALLET of `.env.local`).

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "zinq/cli/command_env.hpp"

namespace zinq::cli {

// Where the sign-in pages live when ZINQ_WEB_URL does not say.
inline constexpr std::string_view kDefaultWebUrl = "https://zinq.dev";

struct LoginSettings {
  // ZINQ_WEB_URL as it stands, else kDefaultWebUrl.
  std::string base_url;
  // Each request's limit, the pause after a "not yet" answer, and the whole wait.
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds poll_pause{2'000};
  std::chrono::milliseconds wait_limit{300'000};
  // Shows the sign-in page; default open_in_browser.
  std::function<void(const std::string&)> open_browser;
};

// The settings of this process: ZINQ_WEB_URL from `env`, the real browser.
[[nodiscard]] LoginSettings login_settings_from(const node_identity::Env& env);

// 32 lower-case hex digits: a random version-4 UUID without its hyphens.
[[nodiscard]] std::string new_login_session_id();

// Whether an address may be handed to a browser: http or https with a host, plain http only to
// a loopback host (127.0.0.0/8, ::1, localhost), and no white space or control characters.
[[nodiscard]] bool browser_url_allowed(std::string_view url);

// Starts $BROWSER (a program name) or xdg-open with the address as its one argument, detached,
// its standard streams on /dev/null; does not wait. An address browser_url_allowed refuses, or
// a program that cannot be started, does nothing.
void open_in_browser(const std::string& url);

// The whole sign-in; progress and prompts through ctx.print_err, the seed phrase through
// ctx.read_seed_phrase (the terminal prompt when unset).
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_login(
    const CommandEnv& ctx, LoginSettings settings);

// The sign-out of the working directory.
[[nodiscard]] std::expected<std::string, std::string> run_logoff(const CommandEnv& ctx, bool purge);

}  // namespace zinq::cli
