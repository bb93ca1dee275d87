// The `client` group: grammar and body of query, explain, update and import, and the branch
// commands over the target's HTTP address.

#include "zinq/cli/client_command.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "client/client_command_args.hpp"
#include "program/command_tree.hpp"
#include "zinq/client_http/branch_commands.hpp"
#include "zinq/client_quic/client_commands.hpp"
#include "zinq/client_quic/connect.hpp"

namespace zinq::cli {

// CLI11 takes an empty string as acceptance and any other text as the error to show. The argument
// is only checked: `text` could be rewritten through the reference but is left as typed, and
// parsing happens again where the value is used.
CLI::Validator workspace_ref_check(std::string description) {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto parsed = core::parse_workspace_ref(text);
        return parsed ? std::string() : parsed.error().to_string();
      },
      std::move(description));
}

CLI::Validator branch_ref_check(std::string description) {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto parsed = core::parse_branch_ref(text);
        return parsed ? std::string() : parsed.error().to_string();
      },
      std::move(description));
}
namespace {

// The import's progress: a line rewritten on a terminal's standard error, or JSON lines.
std::function<void(std::uint64_t, std::uint64_t)> import_progress(const ArmCall& call,
                                                                  const std::string& file) {
  // JSON takes precedence over the terminal test and goes to the output stream, so it is also
  // produced when standard error is redirected. The file name is captured by value because the
  // callback outlives the caller's reference.
  if (call.globals.json) {
    std::FILE* out = call.context.out;
    return [out, file](std::uint64_t sent, std::uint64_t size) {
      const nlohmann::json line = {{"event", "import_progress"}, {"file", file},
                                   {"bytes_sent", sent}, {"bytes_total", size}};
      std::fprintf(out, "%s\n", line.dump().c_str());
      std::fflush(out);
    };
  }
  // An empty function means no progress is shown, which keeps carriage returns out of logs and
  // pipes.
  if (!call.context.err_is_terminal) return {};
  std::FILE* err = call.context.err;
  return [err, file](std::uint64_t sent, std::uint64_t size) {
    // An empty file counts as complete, which also avoids dividing by zero. Otherwise the division
    // rounds down: 1000 of 3000 bytes gives 100000 / 3000, shown as 33%.
    const unsigned percent = size == 0 ? 100U : static_cast<unsigned>(sent * 100 / size);
    std::fprintf(err, "\rImporting %s: %llu / %llu bytes (%u%%)", file.c_str(),
                 static_cast<unsigned long long>(sent), static_cast<unsigned long long>(size),
                 percent);
    // Ends the rewritten line once everything is sent, so later output starts on a fresh line.
    // Until then there is no line break, hence the explicit flush.
    if (sent >= size) std::fputc('\n', err);
    std::fflush(err);
  };
}

}  // namespace

// An explicit argument wins over ZINQ_WORKSPACE, and an empty variable counts as unset. The text
// is returned as a copy, independent of the parsed command and of the environment.
std::optional<std::string> selected_workspace_text(const std::optional<WorkspaceArg>& given) {
  if (given) return given->text;
  const char* active = std::getenv("ZINQ_WORKSPACE");
  if (active != nullptr && *active != 0) return std::string(active);
  return std::nullopt;
}

// Takes the command by value so that it lives in the coroutine frame: the references into it stay
// valid across the awaits, and its strings can be moved out at the end.
asio::awaitable<Outcome> run_client_command(ClientCommand command, const ArmCall& call) {
  // Handled first and returned from, so branch commands need no selected workspace and open no
  // QUIC connection.
  if (auto* branch = std::get_if<ClientCommand::Branch>(&command.value)) {
    // Over the HTTP address of the target; another form of target is refused before any
    // traffic.
    auto target = call.target ? *call.target : node_target_from_cli(call.globals).value();
    // Stays at its default value unless the command is a create or a delete.
    client_http::BranchAction action;
    if (auto* create = std::get_if<BranchCommand::Create>(&branch->command.value)) {
      std::optional<std::string> from;
      if (create->from) from = create->from->str();
      action.value = client_http::BranchAction::Create{create->name, std::move(from)};
    } else if (auto* remove = std::get_if<BranchCommand::Delete>(&branch->command.value)) {
      action.value = client_http::BranchAction::Delete{remove->name};
    }
    auto running = client_http::run_branch_command_http(std::move(action), target.target);
    co_return co_await std::move(running);
  }
  // The visitor must compile for every alternative, including those without a `workspace` member,
  // so these return a static empty optional: a reference to a local would dangle. `given`
  // otherwise refers into `command`, so it has to be read before the moves further down.
  const auto& given = std::visit(
      [](const auto& c) -> const std::optional<WorkspaceArg>& {
        if constexpr (requires { c.workspace; }) {
          return c.workspace;
        } else {
          static const std::optional<WorkspaceArg> none;
          return none;
        }
      },
      command.value);
  // Refused before anything is dialled.
  auto workspace = selected_workspace_text(given);
  if (!workspace) co_return std::unexpected(std::string(kNoWorkspaceSelected));

  auto target = call.target ? *call.target : node_target_from_cli(call.globals).value();
  auto options = call.context.connect;
  options.port_given = target.port_given;
  auto client = co_await client_quic::connect_to_node(target.target, options);
  if (!client) co_return std::unexpected(client.error());
  // The order matters from here: the token lookup needs the open connection, the workspace is then
  // resolved over that client, and the resulting URN is stored in it before the command runs.
  discover_session_token(call.context, *client);
  auto resolved = co_await call.context.resolve_workspace_ref(*client, *workspace);
  if (!resolved) co_return std::unexpected(resolved.error());
  client->workspace_id = resolved->urn();

  client_quic::CommandOutput output;
  output.out = call.context.out;
  client_quic::ClientNodeCommand node_command;
  if (auto* q = std::get_if<ClientCommand::Query>(&command.value)) {
    node_command = client_quic::ClientQuery{std::move(q->sparql), std::move(q->branch), q->format};
  } else if (auto* e = std::get_if<ClientCommand::Explain>(&command.value)) {
    node_command = client_quic::ClientExplain{std::move(e->sparql), std::move(e->branch)};
  } else if (auto* u = std::get_if<ClientCommand::Update>(&command.value)) {
    node_command = client_quic::ClientUpdate{std::move(u->sparql), std::move(u->branch)};
  } else {
    // Branch has already returned and the other three are tested above, so only an import is left.
    // `std::get` would throw if a new alternative were added without its own case.
    auto& i = std::get<ClientCommand::Import>(command.value);
    // Must come before the next line, which moves `i.file` away; the callback would otherwise show
    // an empty or unspecified name.
    output.on_import_progress = import_progress(call, i.file);
    node_command = client_quic::ClientImport{std::move(i.file), std::move(i.graph), std::move(i.branch)};
  }
  co_return co_await client_quic::run_client_node_command(node_command, *client, std::move(output));
}

CommandPlugin client_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            client_command_args(node);
            // Holds `node` by reference and reads the matches only when run, so the `CLI::App`
            // must outlive the arm and have been parsed by then.
            return [&node](const ArmCall& call) -> asio::awaitable<Outcome> {
              auto command = client_command_from_matches(node);
              if (!command) co_return std::unexpected(std::move(command).error());
              co_return co_await run_client_command(*std::move(command), call);
            };
          },
          true};
}

}  // namespace zinq::cli
