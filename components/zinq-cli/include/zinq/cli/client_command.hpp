#pragma once
// The `client` group: its parsed value and its body. Queries, explanations, updates and imports
// name their workspace (`--workspace`, else the directory's ZINQ_WORKSPACE): none is refused
// before anything is dialled, since a node never guesses a workspace for a client.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

#include "zinq/cli/program_context.hpp"
#include "zinq/client_quic/result_lines.hpp"
#include "zinq/core/branch_id.hpp"
#include "zinq/core/name.hpp"
#include "zinq/core/workspace_ref.hpp"

namespace zinq::cli {

inline constexpr std::string_view kNoWorkspaceSelected =
    "no workspace selected \xE2\x80\x94 pass --workspace or run `zinq workspace use <workspace>`";

// The form of a query's answer: "json" (SPARQL Results JSON) or "tsv".
using OutputFormat = client_quic::OutputFormat;

// A workspace as typed: the text, and what the reference parser made of it.
struct WorkspaceArg {
  std::string text;
  core::WorkspaceRef ref;
};

struct BranchCommand {
  struct List {};
  struct Create {
    core::BranchName name;
    std::optional<core::BranchName> from;
  };
  struct Delete {
    core::BranchName name;
  };
  std::variant<List, Create, Delete> value = List{};
};

struct ClientCommand {
  struct Query {
    std::string sparql;
    std::optional<core::BranchRef> branch;
    std::optional<WorkspaceArg> workspace;
    OutputFormat format = OutputFormat::Json;
  };
  struct Explain {
    std::string sparql;
    std::optional<core::BranchRef> branch;
    std::optional<WorkspaceArg> workspace;
  };
  struct Update {
    std::string sparql;
    std::optional<core::BranchRef> branch;
    std::optional<WorkspaceArg> workspace;
  };
  struct Import {
    std::string file;
    std::optional<core::BranchRef> branch;
    std::optional<WorkspaceArg> workspace;
    std::optional<std::string> graph;
  };
  struct Branch {
    BranchCommand command;
  };
  std::variant<Query, Explain, Update, Import, Branch> value = Branch{};
};

// The workspace reference a node command goes with: the command's own, else ZINQ_WORKSPACE
// (set and not empty), else none.
[[nodiscard]] std::optional<std::string> selected_workspace_text(
    const std::optional<WorkspaceArg>& given);

// Runs query, explain, update or import: the workspace chosen (or kNoWorkspaceSelected before
// any connection), the node connected, the session token attached, the reference resolved, the
// call made. `branch` runs over the HTTP address of the target (--host or --port).
[[nodiscard]] asio::awaitable<Outcome> run_client_command(ClientCommand command, const ArmCall& call);

}  // namespace zinq::cli
