// The upload seam: the grammar of `zinq upload` and its arm, which connects to the node,
// attaches the directory's session token, lets the run renew it, and runs the upload.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

#include "program/command_tree.hpp"
#include "zinq/cli/arm_env.hpp"
#include "zinq/cli/program_context.hpp"
#include "zinq/cli/program.hpp"
#include "zinq/cli/session.hpp"
#include "zinq/cli/upload.hpp"
#include "zinq/client_quic/connect.hpp"
#include "zinq/core/workspace_ref.hpp"

namespace zinq::cli {
namespace {

struct UploadOptionTexts {
  std::string path = ".";
  std::optional<std::string> graph;
  std::string graph_base = "file://";
  std::optional<std::string> workspace;
  std::optional<std::string> staging_branch;
  std::optional<std::string> target_branch;
  bool no_stage = false;
};

// How old the working directory's token file says `token` is; a token that file does not
// hold (or whose age cannot be read) counts as new, leaving its end to the node.
std::chrono::seconds token_age(const std::string& token) {
  auto found = read_session_token_file();
  if (!found || !*found || (*found)->token != token) return std::chrono::seconds(0);
  auto age = session_token_age((*found)->path);
  if (!age) return std::chrono::seconds(0);
  return std::chrono::seconds(std::min<std::uint64_t>(*age, kSessionLifetimeSeconds));
}

}  // namespace

std::optional<CommandPlugin> upload_command_plugin() {
  return CommandPlugin{
      [](CLI::App& node) -> CommandArm {
        auto texts = std::make_shared<UploadOptionTexts>();
        auto& t = *texts;
        node.add_option("path", t.path, "File or directory to upload")->type_name("<PATH>");
        node.add_option("--graph", t.graph, "Named graph IRI (single-file uploads only)")->type_name("<GRAPH>");
        node.add_option("--graph-base", t.graph_base, "IRI prefix for per-file graph IRIs in directory uploads")
            ->type_name("<GRAPH_BASE>");
        node.add_option("--workspace", t.workspace, "Workspace to target (name or URN)")
            ->type_name("<WORKSPACE>")
            ->check(workspace_ref_check("WORKSPACE"));
        node.add_option("--staging-branch", t.staging_branch,
                        "Existing staging branch to upload into (name or ID)")
            ->type_name("<STAGING_BRANCH>")
            ->check(branch_ref_check("BRANCH"));
        node.add_option("--target-branch", t.target_branch,
                        "Target branch for the final merge (defaults to main)")
            ->type_name("<TARGET_BRANCH>")
            ->check(branch_ref_check("BRANCH"));
        node.add_flag("--no-stage", t.no_stage,
                      "Disable staging: upload each file independently (no batch branch)");
        return [texts](const ArmCall& call) -> asio::awaitable<Outcome> {
          const auto& t = *texts;
          UploadArgs args;
          args.path = t.path;
          args.graph = t.graph;
          args.graph_base = t.graph_base;
          args.workspace = t.workspace;
          if (t.staging_branch) args.staging_branch = core::parse_branch_ref(*t.staging_branch).value();
          if (t.target_branch) args.target_branch = core::parse_branch_ref(*t.target_branch).value();
          args.no_stage = t.no_stage;

          auto target = call.target ? *call.target : node_target_from_cli(call.globals).value();
          auto options = call.context.connect;
          options.port_given = target.port_given;
          auto client = co_await client_quic::connect_to_node(target.target, options);
          if (!client) co_return std::unexpected(client.error());
          discover_session_token(call.context, *client);

          UploadContext context;
          context.json = call.globals.json;
          context.out = call.context.out;
          context.err = call.context.err;
          context.terminal = call.context.err_is_terminal;
          context.resolve_workspace = call.context.resolve_workspace_ref;
          if (client->session_token) {
            context.session_age = token_age(*client->session_token);
            // A run that outlives its session goes on with a new one, made as `session create`
            // makes it.
            context.renew_session = [&call]() -> asio::awaitable<std::expected<std::string, std::string>> {
              auto ctx = command_env_for_arm(call);
              if (!ctx) co_return std::unexpected(ctx.error());
              co_return co_await renew_session(*ctx);
            };
          }
          co_return co_await run_upload(*client, args, std::move(context));
        };
      },
      true};
}

}  // namespace zinq::cli
