// The `workspace` group: grammar, body and the active workspace of the working directory.

#include "zinq/cli/workspace_command.hpp"

#include <charconv>
#include <memory>

#include "program/command_tree.hpp"
#include "zinq/cli/detail_lines.hpp"
#include "zinq/client_quic/connect.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/node_identity/env.hpp"
#include "zinq/node_identity/env_file.hpp"

namespace zinq::cli {
namespace {

using Op = protocol::WorkspaceOperation;
using Payload = protocol::WorkspacePayload;

constexpr std::string_view kActiveWorkspaceVariable = "ZINQ_WORKSPACE";

std::string_view kind_text(protocol::WorkspaceKind kind) {
  switch (kind) {
    case protocol::WorkspaceKind::Workspace: return "workspace";
    case protocol::WorkspaceKind::Wallet: return "wallet";
    case protocol::WorkspaceKind::System: return "system";
    case protocol::WorkspaceKind::HostRoot: return "host";
    case protocol::WorkspaceKind::Derived: return "derived";
  }
  return "workspace";
}

std::string retention_text(const protocol::RetentionPolicy& policy) {
  if (const auto* on_demand = std::get_if<protocol::RetentionPolicy::OnDemand>(&policy.value)) {
    return "OnDemand(" + std::to_string(on_demand->idle_ttl) + "s)";
  }
  return "AlwaysLoaded";
}

// An unsigned decimal of seconds: digits after at most one "+", within 64 bits.
std::optional<std::uint64_t> parse_idle_ttl(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool needs_session(const WorkspaceCommand& command) {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        using W = WorkspaceCommand;
        return std::is_same_v<T, W::Create> || std::is_same_v<T, W::RotateKey> ||
               std::is_same_v<T, W::Rename> || std::is_same_v<T, W::SetRetention> ||
               std::is_same_v<T, W::Delete> || std::is_same_v<T, W::Invite> ||
               std::is_same_v<T, W::AcceptInvite> || std::is_same_v<T, W::DeclineInvite> ||
               std::is_same_v<T, W::Suspend> || std::is_same_v<T, W::Reactivate> ||
               std::is_same_v<T, W::Revoke>;
      },
      command.value);
}

const WorkspaceArg* reference_of(const WorkspaceCommand& command) {
  return std::visit(
      [](const auto& c) -> const WorkspaceArg* {
        if constexpr (requires { c.workspace; }) {
          return &c.workspace;
        } else if constexpr (requires { c.workspace_ref; }) {
          return &c.workspace_ref;
        } else {
          return nullptr;
        }
      },
      command.value);
}

std::string client_error_text(const client_quic::QuicClientError& error) { return error.to_string(); }

// Sends `operation` and expects an Ack: the success text, or the error text.
asio::awaitable<Outcome> expect_ack(client_quic::QuicClient& client, Op operation,
                                    std::string success) {
  auto payload = co_await client_quic::send_workspace_request(client, std::move(operation));
  if (!payload) co_return std::unexpected(client_error_text(payload.error()));
  if (!std::holds_alternative<Payload::Ack>(payload->value)) {
    co_return std::unexpected(client_error_text(client_quic::unexpected_workspace_payload("Ack", *payload)));
  }
  co_return success;
}

asio::awaitable<Outcome> run_info(client_quic::QuicClient& client, const core::WorkspaceId& id) {
  auto profile = co_await client_quic::request_workspace_detail(client, id);
  if (!profile) co_return std::unexpected(client_error_text(profile.error()));
  Op hosts_operation{Op::Hosts{id}};
  auto hosts = co_await client_quic::send_workspace_request(client, std::move(hosts_operation));
  const std::vector<protocol::WorkspaceHosting>* entries = nullptr;
  if (hosts) {
    if (auto* list = std::get_if<Payload::Hosts>(&hosts->value)) entries = &list->value;
  }
  co_return workspace_info_text(*profile, entries);
}

struct AckPlan {
  Op operation;
  std::string success;
};

// The operations answered by Ack, with their success texts.
std::optional<AckPlan> ack_plan(const WorkspaceCommand& command, const core::WorkspaceId& id) {
  using W = WorkspaceCommand;
  const std::string text = id.urn();
  if (std::holds_alternative<W::RotateKey>(command.value)) {
    return AckPlan{Op{Op::RotateKey{id}}, "Rotated key for workspace " + text};
  }
  if (const auto* rename = std::get_if<W::Rename>(&command.value)) {
    return AckPlan{Op{Op::Rename{id, rename->name}},
                   "Renamed workspace " + text + " to \"" + rename->name + "\""};
  }
  if (const auto* retention = std::get_if<W::SetRetention>(&command.value)) {
    protocol::RetentionPolicy policy;
    if (retention->policy == RetentionPolicyArg::OnDemand) {
      policy.value = protocol::RetentionPolicy::OnDemand{retention->idle_ttl};
    }
    std::string success = "Set retention policy for " + text + " to " + retention_text(policy);
    return AckPlan{Op{Op::SetRetention{id, std::move(policy)}}, std::move(success)};
  }
  if (std::holds_alternative<W::Unload>(command.value)) {
    return AckPlan{Op{Op::Unload{id}}, "Unloaded workspace " + text};
  }
  if (std::holds_alternative<W::Delete>(command.value)) {
    return AckPlan{Op{Op::Delete{id}}, "Deleted workspace " + text};
  }
  if (const auto* invite = std::get_if<W::Invite>(&command.value)) {
    return AckPlan{Op{Op::Invite{id, invite->identity, invite->role}},
                   "Invited " + invite->identity + " as " + invite->role + " to workspace " + text};
  }
  if (std::holds_alternative<W::AcceptInvite>(command.value)) {
    return AckPlan{Op{Op::AcceptInvite{id}}, "Accepted invitation to workspace " + text};
  }
  if (std::holds_alternative<W::DeclineInvite>(command.value)) {
    return AckPlan{Op{Op::DeclineInvite{id}}, "Declined invitation to workspace " + text};
  }
  if (const auto* suspend = std::get_if<W::Suspend>(&command.value)) {
    return AckPlan{Op{Op::Suspend{id, suspend->identity}},
                   "Suspended " + suspend->identity + " in workspace " + text};
  }
  if (const auto* reactivate = std::get_if<W::Reactivate>(&command.value)) {
    return AckPlan{Op{Op::Reactivate{id, reactivate->identity}},
                   "Reactivated " + reactivate->identity + " in workspace " + text};
  }
  if (const auto* revoke = std::get_if<W::Revoke>(&command.value)) {
    return AckPlan{Op{Op::Revoke{id, revoke->identity}},
                   "Revoked " + revoke->identity + " from workspace " + text};
  }
  return std::nullopt;
}

asio::awaitable<Outcome> run_resolved(const WorkspaceCommand& command, client_quic::QuicClient& client,
                                      const core::WorkspaceId& id) {
  using W = WorkspaceCommand;
  if (std::holds_alternative<W::Info>(command.value)) co_return co_await run_info(client, id);
  if (std::holds_alternative<W::Owner>(command.value)) {
    Op operation{Op::Owner{id}};
    auto payload = co_await client_quic::send_workspace_request(client, std::move(operation));
    if (!payload) co_return std::unexpected(client_error_text(payload.error()));
    if (auto* owner = std::get_if<Payload::OwnerDid>(&payload->value)) co_return owner->value;
    co_return std::unexpected(client_error_text(client_quic::unexpected_workspace_payload("OwnerDid", *payload)));
  }
  if (std::holds_alternative<W::Load>(command.value)) {
    Op operation{Op::Load{id}};
    auto profile = co_await client_quic::send_workspace_request(client, std::move(operation));
    if (!profile) co_return std::unexpected(client_error_text(profile.error()));
    if (auto* detail = std::get_if<Payload::WorkspaceDetail>(&profile->value)) {
      co_return "Loaded workspace " + detail->value.name.to_string() + " (" +
          detail->value.workspace_id.urn() + ")";
    }
    co_return std::unexpected(
        client_error_text(client_quic::unexpected_workspace_payload("WorkspaceDetail", *profile)));
  }
  if (std::holds_alternative<W::Members>(command.value)) {
    auto members = co_await client_quic::request_workspace_members(client, id);
    if (!members) co_return std::unexpected(client_error_text(members.error()));
    co_return workspace_members_text(*members);
  }
  auto plan = ack_plan(command, id);
  Op operation = std::move(plan->operation);
  std::string success = std::move(plan->success);
  co_return co_await expect_ack(client, std::move(operation), std::move(success));
}

}  // namespace

std::string current_workspace_text() {
  auto value = node_identity::ProcessEnv::instance().get_non_empty(kActiveWorkspaceVariable);
  return value ? *value : std::string(kNoActiveWorkspace);
}

std::expected<std::string, std::string> set_active_workspace(std::string_view workspace) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("cannot determine working directory: " + ec.message());
  auto& env = node_identity::ProcessEnv::instance();
  auto opened = node_identity::EnvFileLoader::open(env, node_identity::EnvFileLoader::Mode::Read);
  // The variable is not secret: a loader without an age key edits the file as well.
  const auto loader = opened ? *std::move(opened) : node_identity::EnvFileLoader::without_key();
  if (auto written = node_identity::set_env_file_var(loader, kActiveWorkspaceVariable, workspace,
                                                     cwd / ".env.local");
      !written) {
    return std::unexpected("failed to write .env.local: " + written.error());
  }
  env.set(kActiveWorkspaceVariable, workspace);
  return "Active workspace set to " + std::string(workspace);
}

std::string workspace_info_text(const protocol::WorkspaceProfile& profile,
                                const std::vector<protocol::WorkspaceHosting>* hosts) {
  std::string out = "Workspace info:";
  auto line = [&out](std::string_view label, std::string_view value) {
    out += '\n';
    out += format_detail_line(label, value);
  };
  line("Id", profile.workspace_id.urn());
  line("Name", profile.name.to_string());
  line("Kind", kind_text(profile.kind));
  line("Visibility", profile.visibility == protocol::Visibility::Public ? "public" : "private");
  line("Status", profile.is_loaded ? "loaded" : "not loaded");
  if (profile.retention_policy) line("Retention", retention_text(*profile.retention_policy));
  for (const auto& owner : profile.owner_dids) line("Owner", owner);
  if (profile.member_count != 0) line("Members", std::to_string(profile.member_count));
  if (profile.page_count != 0) line("Pages", std::to_string(profile.page_count));
  if (profile.branch_count != 0) line("Branches", std::to_string(profile.branch_count));
  if (profile.mount_count != 0) line("Mounts", std::to_string(profile.mount_count));
  if (profile.parent_id) line("Parent", profile.parent_id->urn());
  if (hosts == nullptr || hosts->empty()) {
    line("Hosts", "none");
    return out;
  }
  line("Hosts", std::to_string(hosts->size()));
  for (const auto& host : *hosts) {
    out += "\n  ";
    out += host.node_name ? host.node_name->to_string() : std::string("\xE2\x80\x94");
    out += " (" + host.node_id.did() + ") [";
    out += host.is_loaded ? "loaded" : "not loaded";
    out += ']';
  }
  return out;
}

std::string workspace_members_text(const std::vector<protocol::MemberEntry>& members) {
  if (members.empty()) return "No members found.";
  std::string out = "DID | Role | State";
  for (const auto& member : members) {
    out += "\n" + member.did + " | " + member.role + " | " + member.state;
  }
  return out;
}

asio::awaitable<Outcome> run_workspace_command(WorkspaceCommand command, const ArmCall& call) {
  using W = WorkspaceCommand;
  if (std::holds_alternative<W::Current>(command.value)) co_return current_workspace_text();
  if (std::holds_alternative<W::List>(command.value)) {
    co_return std::unexpected(not_built_text("workspace list"));
  }
  if (const auto* use = std::get_if<W::Use>(&command.value)) {
    if (const auto* urn = use->workspace_ref.ref.get_if<core::WorkspaceRef::Urn>()) {
      co_return set_active_workspace(urn->id.urn());
    }
  }

  auto target = call.target ? *call.target : node_target_from_cli(call.globals).value();
  auto options = call.context.connect;
  options.port_given = target.port_given;
  auto client = co_await client_quic::connect_to_node(target.target, options);
  if (!client) co_return std::unexpected(client.error());
  discover_session_token(call.context, *client);
  if (needs_session(command) && !client->session_token) {
    co_return std::unexpected(std::string(kNoActiveSession));
  }

  if (const auto* create = std::get_if<W::Create>(&command.value)) {
    Op operation{Op::Create{create->name, protocol::WorkspaceKind::Workspace, std::nullopt}};
    auto payload = co_await client_quic::send_workspace_request(*client, std::move(operation));
    if (!payload) co_return std::unexpected(client_error_text(payload.error()));
    if (auto* created = std::get_if<Payload::Created>(&payload->value)) {
      co_return "Created workspace: " + created->value.workspace_id.urn();
    }
    co_return std::unexpected(client_error_text(client_quic::unexpected_workspace_payload("Created", *payload)));
  }

  const WorkspaceArg* reference = reference_of(command);
  std::string ref_text = reference->text;
  auto resolved = co_await call.context.resolve_workspace_ref(*client, std::move(ref_text));
  if (!resolved) co_return std::unexpected(resolved.error());
  if (std::holds_alternative<W::Use>(command.value)) co_return set_active_workspace(resolved->urn());
  co_return co_await run_resolved(command, *client, *resolved);
}

namespace {

struct WorkspaceArgs {
  std::string name;
  std::string workspace;
  std::string second;  // NAME of rename, IDENTITY of invite, suspend, reactivate, revoke
  std::string role;
  std::string policy;
  std::string idle_ttl = "300";
};

WorkspaceArg workspace_arg(const std::string& text) {
  return WorkspaceArg{text, core::parse_workspace_ref(text).value()};  // checked by the parser
}

}  // namespace

CommandPlugin workspace_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            auto args = std::make_shared<WorkspaceArgs>();
            auto& a = *args;
            constexpr const char* kWorkspaceHelp = "Workspace name, short ID, or full URN";
            auto positional_workspace = [&](CLI::App* sub, const char* value_name) {
              sub->add_option("workspace", a.workspace, kWorkspaceHelp)
                  ->required()
                  ->type_name(value_name)
                  ->check(workspace_ref_check());
            };
            auto plain = [&](const char* name, const char* help) {
              auto* sub = node.add_subcommand(name, help);
              positional_workspace(sub, "<WORKSPACE>");
              return sub;
            };
            auto* create = node.add_subcommand("create", "Create a new workspace");
            create->add_option("--name", a.name, "Human-readable workspace name")->required()->type_name("<NAME>");
            auto* list = node.add_subcommand("list", "List workspaces on the connected node or across the network");
            list->allow_extras();
            auto* info = plain("info", "Show details for a workspace");
            auto* use = node.add_subcommand("use", "Set the active workspace");
            positional_workspace(use, "<WORKSPACE_REF>");
            auto* current = node.add_subcommand("current", "Show the currently active workspace");
            auto* owner = plain("owner", "Display the owner's identity for a workspace");
            auto* rotate = plain("rotate-key", "Rotate the workspace master key (owner only)");
            auto* rename = plain("rename", "Rename a workspace");
            rename->add_option("name", a.second, "New human-readable name")->required()->type_name("<NAME>");
            auto* retention = plain("set-retention", "Set the runtime retention policy for a workspace");
            retention
                ->add_option("policy", a.policy,
                             pick_help("Policy: `always-loaded` or `on-demand`",
                                       "Policy: `always-loaded` or `on-demand`\n\n"
                                       "Possible values:\n"
                                       "- always-loaded: Keep the workspace loaded at all times\n"
                                       "- on-demand:     Load on access; unload after the idle TTL"))
                ->required()
                ->type_name("<POLICY>")
                ->check(CLI::IsMember({"always-loaded", "on-demand"}));
            retention
                ->add_option("--idle-ttl", a.idle_ttl, "Idle TTL in seconds (only for `on-demand`, default 300)")
                ->type_name("<IDLE_TTL>")
                ->capture_default_str()
                ->check(CLI::Validator(
                    [](std::string& text) -> std::string {
                      return parse_idle_ttl(text) ? std::string()
                                                  : "not an unsigned number of seconds: " + text;
                    },
                    ""));
            auto* load = plain("load", "Load a workspace into memory (operator tooling)");
            auto* unload = plain("unload", "Unload a workspace from memory (operator tooling)");
            auto* remove = plain("delete", "Delete a workspace and its local data (owner only)");
            auto* invite = plain("invite", "Invite a member (Admin or Owner only)");
            invite->add_option("identity", a.second, "Member identity")->required()->type_name("<IDENTITY>");
            invite->add_option("role", a.role, "Role to grant: Reader, Writer, or Admin")->required()->type_name("<ROLE>");
            auto* members = plain("members", "List all members of a workspace");
            auto* accept = plain("accept-invite", "Accept a pending invitation");
            auto* decline = plain("decline-invite", "Decline a pending invitation");
            auto* suspend = plain("suspend", "Suspend a member (Admin or Owner only)");
            suspend->add_option("identity", a.second, "Member identity to suspend")->required()->type_name("<IDENTITY>");
            auto* reactivate = plain("reactivate", "Reactivate a suspended member (Admin or Owner only)");
            reactivate->add_option("identity", a.second, "Member identity to reactivate")->required()->type_name("<IDENTITY>");
            auto* revoke = plain(
                "revoke",
                "Revoke a member's access and rotate the WMK (Admin or Owner only)");
            revoke->add_option("identity", a.second, "Member identity to revoke")->required()->type_name("<IDENTITY>");

            struct Nodes {
              CLI::App *create, *list, *info, *use, *current, *owner, *rotate, *rename, *retention, *load,
                  *unload, *remove, *invite, *members, *accept, *decline, *suspend, *reactivate, *revoke;
            };
            const Nodes n{create, list, info, use, current, owner, rotate, rename, retention, load,
                          unload, remove, invite, members, accept, decline, suspend, reactivate, revoke};
            return [args, n](const ArmCall& call) -> asio::awaitable<Outcome> {
              const auto& a = *args;
              using W = WorkspaceCommand;
              W command;
              if (n.create->parsed()) command.value = W::Create{a.name};
              else if (n.list->parsed()) command.value = W::List{};
              else if (n.info->parsed()) command.value = W::Info{workspace_arg(a.workspace)};
              else if (n.use->parsed()) command.value = W::Use{workspace_arg(a.workspace)};
              else if (n.current->parsed()) command.value = W::Current{};
              else if (n.owner->parsed()) command.value = W::Owner{workspace_arg(a.workspace)};
              else if (n.rotate->parsed()) command.value = W::RotateKey{workspace_arg(a.workspace)};
              else if (n.rename->parsed()) command.value = W::Rename{workspace_arg(a.workspace), a.second};
              else if (n.retention->parsed()) {
                command.value = W::SetRetention{
                    workspace_arg(a.workspace),
                    a.policy == "on-demand" ? RetentionPolicyArg::OnDemand : RetentionPolicyArg::AlwaysLoaded,
                    *parse_idle_ttl(a.idle_ttl)};
              } else if (n.load->parsed()) command.value = W::Load{workspace_arg(a.workspace)};
              else if (n.unload->parsed()) command.value = W::Unload{workspace_arg(a.workspace)};
              else if (n.remove->parsed()) command.value = W::Delete{workspace_arg(a.workspace)};
              else if (n.invite->parsed()) command.value = W::Invite{workspace_arg(a.workspace), a.second, a.role};
              else if (n.members->parsed()) command.value = W::Members{workspace_arg(a.workspace)};
              else if (n.accept->parsed()) command.value = W::AcceptInvite{workspace_arg(a.workspace)};
              else if (n.decline->parsed()) command.value = W::DeclineInvite{workspace_arg(a.workspace)};
              else if (n.suspend->parsed()) command.value = W::Suspend{workspace_arg(a.workspace), a.second};
              else if (n.reactivate->parsed()) command.value = W::Reactivate{workspace_arg(a.workspace), a.second};
              else command.value = W::Revoke{workspace_arg(a.workspace), a.second};
              co_return co_await run_workspace_command(std::move(command), call);
            };
          },
          true};
}

}  // namespace zinq::cli
