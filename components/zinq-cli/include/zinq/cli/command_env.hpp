#pragma once
// What the session and wallet commands take from the program that runs them: the environment
// (ZINQ_WALLET, HOME, the age key's lookup), the working directory, how to reach the local node
// and the command's target node, how to read a seed phrase, and where their side output goes.
// The program fills one in per command; tests fill it with fakes.

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <string>

#include "zinq/client_quic/client.hpp"
#include "zinq/node_identity/env.hpp"

namespace zinq::cli {

using ConnectFn =
    std::function<asio::awaitable<std::expected<client_quic::QuicClient, std::string>>()>;

struct CommandEnv {
  node_identity::Env* env = nullptr;
  std::filesystem::path cwd;
  // The node on this machine that sessions are made with (the local chain on port 4242).
  ConnectFn connect_local;
  // The node that the command line names (the global target options).
  ConnectFn connect_target;
  // One seed phrase from the user; default: prompt_seed_phrase.
  std::function<std::expected<std::string, std::string>()> read_seed_phrase;
  // Streamed rows (list --json) and notices ("Auto-activated wallet ..."); unset: dropped.
  std::function<void(std::string_view)> print_out;
  std::function<void(std::string_view)> print_err;
  bool json = false;
};

// A CommandEnv of this process: ProcessEnv, the current directory, connect_local through the
// local chain on port 4242, the terminal prompt, standard output and standard error.
// `connect_target` is left for the program to set.
[[nodiscard]] std::expected<CommandEnv, std::string> process_command_env();

}  // namespace zinq::cli
