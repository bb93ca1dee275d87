// The `workspace` group: grammar, body and the active workspace of the working directory.

#include "zinq/cli/workspace_command.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "program/command_tree.hpp"
#include "workspace/workspace_command_args.hpp"
#include "zinq/cli/arm_env.hpp"
#include "zinq/cli/detail_lines.hpp"
#include "zinq/cli/session.hpp"
#include "zinq/cli/workspace_listing.hpp"
#include "zinq/client_quic/connect.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/node_identity/env.hpp"
#include "zinq/node_identity/env_file.hpp"

namespace zinq::cli {
namespace {

using Op = protocol::WorkspaceOperation;
using Payload = protocol::WorkspacePayload;

// The key is shared by both directions: current_workspace_text reads it, and set_active_workspace
// writes it to .env.local and to the process environment.
constexpr std::string_view kActiveWorkspaceVariable = "ZINQ_WORKSPACE";

// There is no default label, so a compiler that warns about unhandled enumerators can point here
// when a kind is added. A value outside the listed cases falls out of the switch and reads as
// "workspace".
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

// Only OnDemand is tested for; whatever else the policy holds reads as AlwaysLoaded. An idle_ttl
// of 300 gives "OnDemand(300s)".
std::string retention_text(const protocol::RetentionPolicy& policy) {
  if (const auto* on_demand = std::get_if<protocol::RetentionPolicy::OnDemand>(&policy.value)) {
    return "OnDemand(" + std::to_string(on_demand->idle_ttl) + "s)";
  }
  return "AlwaysLoaded";
}

// Decides which commands run_workspace_command refuses when the client has no session token. An
// alternative that is not listed, such as Info or Members, yields false and goes to the node
// without that check, so a new command that needs a session must be added here.
bool needs_session(const WorkspaceCommand& command) {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        using W = WorkspaceCommand;
        // T is the decayed type because decltype(c) is a const reference, which would equal none
        // of these alternatives.
        return std::is_same_v<T, W::Create> || std::is_same_v<T, W::RotateKey> ||
               std::is_same_v<T, W::Rename> || std::is_same_v<T, W::SetRetention> ||
               std::is_same_v<T, W::Delete> || std::is_same_v<T, W::Invite> ||
               std::is_same_v<T, W::AcceptInvite> || std::is_same_v<T, W::DeclineInvite> ||
               std::is_same_v<T, W::Suspend> || std::is_same_v<T, W::Reactivate> ||
               std::is_same_v<T, W::Revoke>;
      },
      command.value);
}

// Finds the workspace argument by member name, whichever alternative is held. The pointer leads
// into `command`, so it is valid only while that object lives and keeps the same alternative.
const WorkspaceArg* reference_of(const WorkspaceCommand& command) {
  return std::visit(
      [](const auto& c) -> const WorkspaceArg* {
        // The test runs at compile time for each alternative. A command whose argument has a name
        // other than these two still compiles and ends in the nullptr branch.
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
  // A reply that arrives but carries another payload is an error as well, so the success text
  // prepared by the caller is returned only after a real Ack.
  if (!std::holds_alternative<Payload::Ack>(payload->value)) {
    co_return std::unexpected(client_error_text(client_quic::unexpected_workspace_payload("Ack", *payload)));
  }
  co_return success;
}

// Makes two requests in turn. A failure of the first ends the command, while a failure of the
// second only costs the host list, and the profile is still shown.
asio::awaitable<Outcome> run_info(client_quic::QuicClient& client, const core::WorkspaceId& id) {
  auto profile = co_await client_quic::request_workspace_detail(client, id);
  if (!profile) co_return std::unexpected(client_error_text(profile.error()));
  Op hosts_operation{Op::Hosts{id}};
  auto hosts = co_await client_quic::send_workspace_request(client, std::move(hosts_operation));
  // Stays null when the hosts request fails or is answered with another payload. Otherwise it
  // points into `hosts`, which must therefore stay alive until the text has been built.
  const std::vector<protocol::WorkspaceHosting>* entries = nullptr;
  if (hosts) {
    if (auto* list = std::get_if<Payload::Hosts>(&hosts->value)) entries = &list->value;
  }
  co_return workspace_info_text(*profile, entries);
}

// Pairs a request with the text to print if the node acknowledges it. The text is composed before
// sending, from the command and the resolved id, because an Ack is not read for any details.
struct AckPlan {
  Op operation;
  std::string success;
};

// The operations answered by Ack, with their success texts.
std::optional<AckPlan> ack_plan(const WorkspaceCommand& command, const core::WorkspaceId& id) {
  using W = WorkspaceCommand;
  // The texts show the resolved id, not the name or reference the user typed.
  const std::string text = id.urn();
  if (std::holds_alternative<W::RotateKey>(command.value)) {
    return AckPlan{Op{Op::RotateKey{id}}, "Rotated key for workspace " + text};
  }
  if (const auto* rename = std::get_if<W::Rename>(&command.value)) {
    return AckPlan{Op{Op::Rename{id, rename->name}},
                   "Renamed workspace " + text + " to \"" + rename->name + "\""};
  }
  if (const auto* retention = std::get_if<W::SetRetention>(&command.value)) {
    // An argument other than OnDemand leaves this default-constructed policy untouched, and that
    // default is what gets sent.
    protocol::RetentionPolicy policy;
    if (retention->policy == RetentionPolicyArg::OnDemand) {
      policy.value = protocol::RetentionPolicy::OnDemand{retention->idle_ttl};
    }
    // The text has to be built first, because the next line moves `policy` into the operation.
    // With an idle_ttl of 600 it ends in "to OnDemand(600s)".
    std::string success = "Set retention policy for " + text + " to " + retention_text(policy);
    return AckPlan{Op{Op::SetRetention{id, std::move(policy)}}, std::move(success)};
  }
  if (std::holds_alternative<W::Unload>(command.value)) {
    return AckPlan{Op{Op::Unload{id}}, "Unloaded workspace " + text};
  }
  if (std::holds_alternative<W::Delete>(command.value)) {
    return AckPlan{Op{Op::Delete{id}}, "Deleted workspace " + text};
  }
  // Identity and role are passed on as the command holds them; nothing is checked at this point.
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
  // Reached for commands that are not answered by a plain Ack. run_resolved uses the plan without
  // testing it, so it has to deal with those commands before it asks for one.
  return std::nullopt;
}

// Runs a command once its workspace is known. Commands whose reply carries data are answered one
// by one; the rest go through ack_plan and expect_ack. The parameters are references held across
// suspension, so the caller must keep all three alive until the coroutine ends, as it does by
// awaiting it directly.
asio::awaitable<Outcome> run_resolved(const WorkspaceCommand& command, client_quic::QuicClient& client,
                                      const core::WorkspaceId& id) {
  using W = WorkspaceCommand;
  if (std::holds_alternative<W::Info>(command.value)) co_return co_await run_info(client, id);
  // The outcome is the bare DID without a label, so it can be used directly by a script.
  if (std::holds_alternative<W::Owner>(command.value)) {
    Op operation{Op::Owner{id}};
    auto payload = co_await client_quic::send_workspace_request(client, std::move(operation));
    if (!payload) co_return std::unexpected(client_error_text(payload.error()));
    if (auto* owner = std::get_if<Payload::OwnerDid>(&payload->value)) co_return owner->value;
    co_return std::unexpected(client_error_text(client_quic::unexpected_workspace_payload("OwnerDid", *payload)));
  }
  // Name and id are taken from the node's reply here, unlike the Ack commands, whose texts come
  // from the request.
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
  // The plan is dereferenced without a test. A new command that reaches this function needs either
  // its own branch above or an entry in ack_plan.
  auto plan = ack_plan(command, id);
  Op operation = std::move(plan->operation);
  std::string success = std::move(plan->success);
  co_return co_await expect_ack(client, std::move(operation), std::move(success));
}

}  // namespace

// Looks at the process environment only: no file is opened and no node is contacted. A missing or
// empty value gives the kNoActiveWorkspace text.
std::string current_workspace_text() {
  auto value = node_identity::ProcessEnv::instance().get_non_empty(kActiveWorkspaceVariable);
  return value ? *value : std::string(kNoActiveWorkspace);
}

// Stores the text as given, without parsing it; both callers in run_workspace_command pass a URN.
// The file is written before the process environment, so a failed write leaves the running process
// with its old value.
std::expected<std::string, std::string> set_active_workspace(std::string_view workspace) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("cannot determine working directory: " + ec.message());
  auto& env = node_identity::ProcessEnv::instance();
  auto opened = node_identity::EnvFileLoader::open(env, node_identity::EnvFileLoader::Mode::Read);
  // The variable is not secret: a loader without an age key edits the file as well.
  const auto loader = opened ? *std::move(opened) : node_identity::EnvFileLoader::without_key();
  // The path is built from the working directory alone. Parent directories are not searched for an
  // existing .env.local, so the choice belongs to this directory.
  if (auto written = node_identity::set_env_file_var(loader, kActiveWorkspaceVariable, workspace,
                                                     cwd / ".env.local");
      !written) {
    return std::unexpected("failed to write .env.local: " + written.error());
  }
  // Brings the running process in line with the file, so that current_workspace_text would report
  // the new value without a restart.
  env.set(kActiveWorkspaceVariable, workspace);
  return "Active workspace set to " + std::string(workspace);
}

// Lines appear only for what the profile has: an absent retention policy or parent and a count of
// zero are skipped. The host section is always printed, and `hosts` may be null.
std::string workspace_info_text(const protocol::WorkspaceProfile& profile,
                                const std::vector<protocol::WorkspaceHosting>* hosts) {
  std::string out = "Workspace info:";
  // The newline goes before each line, not after it, so the finished text has no trailing newline.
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
  // A count of zero prints nothing, so a missing line here means zero and not a failed request.
  if (profile.member_count != 0) line("Members", std::to_string(profile.member_count));
  if (profile.page_count != 0) line("Pages", std::to_string(profile.page_count));
  if (profile.branch_count != 0) line("Branches", std::to_string(profile.branch_count));
  if (profile.mount_count != 0) line("Mounts", std::to_string(profile.mount_count));
  if (profile.parent_id) line("Parent", profile.parent_id->urn());
  // Null means that run_info got no usable host list, empty means that the node listed no hosts.
  // Both print "none".
  if (hosts == nullptr || hosts->empty()) {
    line("Hosts", "none");
    return out;
  }
  line("Hosts", std::to_string(hosts->size()));
  for (const auto& host : *hosts) {
    out += "\n  ";
    // The three bytes are the UTF-8 form of an em dash, shown in place of the name when a host has
    // none.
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

// Goes from the cheapest case to the most involved: local commands first, then connection and
// session check, then List and Create, and last the commands that need a resolved workspace.
// `command` is taken by value so that the coroutine frame owns it; `call` is a reference and must
// outlive the run.
asio::awaitable<Outcome> run_workspace_command(WorkspaceCommand command, const ArmCall& call) {
  using W = WorkspaceCommand;
  if (std::holds_alternative<W::Current>(command.value)) co_return current_workspace_text();
  // A reference that is already a URN can be stored without a connection. Other forms fall
  // through, are resolved by the node further down and reach set_active_workspace from there.
  if (const auto* use = std::get_if<W::Use>(&command.value)) {
    if (const auto* urn = use->workspace_ref.ref.get_if<core::WorkspaceRef::Urn>()) {
      co_return set_active_workspace(urn->id.urn());
    }
  }

  // A target supplied by the caller wins over the one derived from the global options.
  auto target = call.target ? *call.target : node_target_from_cli(call.globals).value();
  // This is a copy, so setting port_given affects this connection and not the shared context.
  auto options = call.context.connect;
  options.port_given = target.port_given;
  auto client = co_await client_quic::connect_to_node(target.target, options);
  if (!client) co_return std::unexpected(client.error());
  // Has to come before the check below, which reads client->session_token.
  discover_session_token(call.context, *client);
  if (needs_session(command) && !client->session_token) {
    co_return std::unexpected(std::string(kNoActiveSession));
  }
  if (const auto* list = std::get_if<W::List>(&command.value)) {
    WorkspaceListIo io;
    io.out = call.context.out;
    // Tests the stream the listing is written to, which need not be stdout. Output redirected to a
    // file or a pipe counts as no terminal.
    io.out_is_terminal = ::isatty(::fileno(call.context.out)) == 1;
    io.wallet_did = call.context.active_wallet_did;
    // A callback from the context takes precedence. The fallback is wrapped in a lambda because
    // looking up the wallet has side effects, such as activating the only wallet in the store;
    // they happen only if the listing asks for the DID. It captures `call` by reference, which
    // holds because the listing is awaited within this coroutine.
    if (!io.wallet_did) {
      io.wallet_did = [&call]() -> std::expected<std::string, std::string> {
        auto env = command_env_for_arm(call);
        if (!env) return std::unexpected(env.error());
        return active_wallet_display_id(*env);
      };
    }
    auto listing = list_workspaces(*client, list->options, call.globals.long_ids,
                                   call.globals.json, io);
    co_return co_await std::move(listing);
  }

  // The kind is fixed to Workspace, so the other kinds cannot be created from here. The id shown
  // is the one the node returns.
  if (const auto* create = std::get_if<W::Create>(&command.value)) {
    Op operation{Op::Create{create->name, protocol::WorkspaceKind::Workspace, std::nullopt}};
    auto payload = co_await client_quic::send_workspace_request(*client, std::move(operation));
    if (!payload) co_return std::unexpected(client_error_text(payload.error()));
    if (auto* created = std::get_if<Payload::Created>(&payload->value)) {
      co_return "Created workspace: " + created->value.workspace_id.urn();
    }
    co_return std::unexpected(client_error_text(client_quic::unexpected_workspace_payload("Created", *payload)));
  }

  // The pointer is used without a null test, so each command that gets this far must have a
  // workspace or workspace_ref member.
  const WorkspaceArg* reference = reference_of(command);
  // Copied and not moved out of the command, because run_resolved still reads `command`
  // afterwards.
  std::string ref_text = reference->text;
  auto resolved = co_await call.context.resolve_workspace_ref(*client, std::move(ref_text));
  if (!resolved) co_return std::unexpected(resolved.error());
  // What gets stored is the resolved URN, not the text the user typed, just as in the early branch
  // for Use.
  if (std::holds_alternative<W::Use>(command.value)) co_return set_active_workspace(resolved->urn());
  co_return co_await run_resolved(command, *client, *resolved);
}

// The outer lambda declares the grammar on `node` and returns the arm; the arm reads the matches
// only when it runs, after parsing. It holds `node` by reference, so the CLI::App has to outlive
// it.
CommandPlugin workspace_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            workspace_command_args(node);
            return [&node](const ArmCall& call) -> asio::awaitable<Outcome> {
              auto command = workspace_command_from_matches(node);
              // A bad argument combination is reported here, before a connection is attempted.
              if (!command) co_return std::unexpected(std::move(command).error());
              co_return co_await run_workspace_command(*std::move(command), call);
            };
          },
          // One conversation with one node, step after step: on worker threads every read of a
          // stream crosses threads twice, and a listing of 20,000 reports spent most of its time
          // waking them.
          true, true};
}

}  // namespace zinq::cli
