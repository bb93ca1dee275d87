// The `client` group: grammar and body of query, explain, update and import.

#include "zinq/cli/client_command.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "program/command_tree.hpp"
#include "zinq/client_quic/client_commands.hpp"
#include "zinq/client_quic/connect.hpp"

namespace zinq::cli {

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

// Validators: the conversion's message is the parser's invalid-value error.
CLI::Validator branch_name_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto parsed = core::branch_name_from_text(text);
        return parsed ? std::string() : parsed.error().to_string();
      },
      "");
}

struct ClientArgs {
  std::string sparql;
  std::optional<std::string> branch;
  std::optional<std::string> workspace;
  std::string format = "json";
  std::string file;
  std::optional<std::string> graph;
  std::string branch_name;
  std::optional<std::string> from;
};

std::optional<core::BranchRef> branch_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return core::parse_branch_ref(*text).value();  // checked by the parser
}

std::optional<WorkspaceArg> workspace_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return WorkspaceArg{*text, core::parse_workspace_ref(*text).value()};
}

void add_branch_option(CLI::App& sub, ClientArgs& args, const char* help) {
  sub.add_option("--branch", args.branch, help)->type_name("<BRANCH>")->check(branch_ref_check());
}

void add_workspace_option(CLI::App& sub, ClientArgs& args, const char* help) {
  sub.add_option("--workspace", args.workspace, help)
      ->type_name("<WORKSPACE>")
      ->check(workspace_ref_check());
}

// The import's progress: a line rewritten on a terminal's standard error, or JSON lines.
std::function<void(std::uint64_t, std::uint64_t)> import_progress(const ArmCall& call,
                                                                  const std::string& file) {
  if (call.globals.json) {
    std::FILE* out = call.context.out;
    return [out, file](std::uint64_t sent, std::uint64_t size) {
      const nlohmann::json line = {{"event", "import_progress"}, {"file", file},
                                   {"bytes_sent", sent}, {"bytes_total", size}};
      std::fprintf(out, "%s\n", line.dump().c_str());
      std::fflush(out);
    };
  }
  if (!call.context.err_is_terminal) return {};
  std::FILE* err = call.context.err;
  return [err, file](std::uint64_t sent, std::uint64_t size) {
    const unsigned percent = size == 0 ? 100U : static_cast<unsigned>(sent * 100 / size);
    std::fprintf(err, "\rImporting %s: %llu / %llu bytes (%u%%)", file.c_str(),
                 static_cast<unsigned long long>(sent), static_cast<unsigned long long>(size),
                 percent);
    if (sent >= size) std::fputc('\n', err);
    std::fflush(err);
  };
}

}  // namespace

std::optional<std::string> selected_workspace_text(const std::optional<WorkspaceArg>& given) {
  if (given) return given->text;
  const char* active = std::getenv("ZINQ_WORKSPACE");
  if (active != nullptr && *active != 0) return std::string(active);
  return std::nullopt;
}

asio::awaitable<Outcome> run_client_command(ClientCommand command, const ArmCall& call) {
  if (std::holds_alternative<ClientCommand::Branch>(command.value)) {
    co_return std::unexpected(not_built_text("client branch"));
  }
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
    auto& i = std::get<ClientCommand::Import>(command.value);
    output.on_import_progress = import_progress(call, i.file);
    node_command = client_quic::ClientImport{std::move(i.file), std::move(i.graph), std::move(i.branch)};
  }
  co_return co_await client_quic::run_client_node_command(node_command, *client, std::move(output));
}

CommandPlugin client_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            auto args = std::make_shared<ClientArgs>();
            auto& a = *args;
            auto* query = node.add_subcommand("query", "Execute a SPARQL query against a running node");
            query->add_option("sparql", a.sparql, "The SPARQL query string")
                ->required()
                ->type_name("<SPARQL>");
            add_branch_option(*query, a, "Branch to query (name or urn:zinq:branch:...)");
            add_workspace_option(*query, a, "Workspace to query (name or urn:zinq:workspace:<uuid>)");
            query->add_option("--format", a.format, "Output format")
                ->type_name("<FORMAT>")
                ->check(CLI::IsMember({"json", "tsv"}))
                ->capture_default_str();

            auto* explain = node.add_subcommand("explain", "Show the query execution plan");
            explain->add_option("sparql", a.sparql, "The SPARQL query string")
                ->required()
                ->type_name("<SPARQL>");
            add_branch_option(*explain, a, "Branch to query (name or urn:zinq:branch:...)");
            add_workspace_option(*explain, a, "Workspace to query (name or urn:zinq:workspace:<uuid>)");

            auto* update = node.add_subcommand("update", "Execute a SPARQL update against a running node");
            update->add_option("sparql", a.sparql,
                               "The SPARQL update string (e.g. INSERT DATA, DELETE DATA)")
                ->required()
                ->type_name("<SPARQL>");
            add_branch_option(*update, a, "Branch to update (name or urn:zinq:branch:...)");
            add_workspace_option(*update, a, "Workspace to target (name or urn:zinq:workspace:<uuid>)");

            auto* import = node.add_subcommand("import", "Import an N-Triples file into the graph store");
            import->add_option("file", a.file, "File path to import (N-Triples format)")
                ->required()
                ->type_name("<FILE>");
            add_branch_option(*import, a, "Branch to import into (name or urn:zinq:branch:...)");
            add_workspace_option(*import, a, "Workspace to target (name or urn:zinq:workspace:<uuid>)");
            import->add_option("--graph", a.graph, "Target graph IRI (default graph if omitted)")
                ->type_name("<GRAPH>");

            auto* branch = node.add_subcommand("branch", "Branch management commands");
            auto* list = branch->add_subcommand("list", "List all branches");
            auto* create = branch->add_subcommand("create", "Create a new branch");
            create->add_option("name", a.branch_name, "Name of the branch to create")
                ->required()
                ->type_name("<NAME>")
                ->check(branch_name_check());
            create->add_option("--from", a.from, "Branch to fork from")
                ->type_name("<FROM>")
                ->check(branch_name_check());
            auto* remove = branch->add_subcommand("delete", "Delete a branch");
            remove->add_option("name", a.branch_name, "Name of the branch to delete")
                ->required()
                ->type_name("<NAME>")
                ->check(branch_name_check());

            return [args, query, explain, update, import, list, create](
                       const ArmCall& call) -> asio::awaitable<Outcome> {
              const auto& a = *args;
              ClientCommand command;
              if (query->parsed()) {
                command.value = ClientCommand::Query{
                    a.sparql, branch_of(a.branch), workspace_of(a.workspace),
                    a.format == "tsv" ? client_quic::OutputFormat::Tsv : client_quic::OutputFormat::Json};
              } else if (explain->parsed()) {
                command.value = ClientCommand::Explain{a.sparql, branch_of(a.branch), workspace_of(a.workspace)};
              } else if (update->parsed()) {
                command.value = ClientCommand::Update{a.sparql, branch_of(a.branch), workspace_of(a.workspace)};
              } else if (import->parsed()) {
                command.value = ClientCommand::Import{a.file, branch_of(a.branch), workspace_of(a.workspace), a.graph};
              } else if (list->parsed()) {
                command.value = ClientCommand::Branch{{BranchCommand::List{}}};
              } else if (create->parsed()) {
                std::optional<core::BranchName> from;
                if (a.from) from = core::branch_name_from_text(*a.from).value();
                command.value = ClientCommand::Branch{
                    {BranchCommand::Create{core::branch_name_from_text(a.branch_name).value(), from}}};
              } else {
                command.value = ClientCommand::Branch{
                    {BranchCommand::Delete{core::branch_name_from_text(a.branch_name).value()}}};
              }
              co_return co_await run_client_command(std::move(command), call);
            };
          },
          true};
}

}  // namespace zinq::cli
