/*
 * Stores, removes and lists the mounts that link one workspace to another, as nodes in the
 * workspaces graph. Each mount node gets an IRI derived from the two workspace ids, and the
 * mounting workspace points to it by a link triple. The text functions compose the SPARQL updates
 * and the coroutines execute them. Listing takes the opposite path, parsing each row back and
 * passing it through the same validation that is offered for new mounts.
 */
#include <zinq/workspaces/capabilities/mounts.hpp>

#include <limits>
#include <utility>

#include <zinq/statement_pipeline/directives.hpp>
#include <zinq/workspaces/system_update_text.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include <zinq/workspaces/system_update.hpp>

namespace zinq::workspaces {
namespace {

namespace term = sys::term;
using sys::SysIri;
using sys::SysTerm;

constexpr std::string_view kWorkspacePrefix = "urn:zinq:workspace:";

// The result is a view into the argument, so use it before that string goes away. Text without the
// prefix comes back whole.
std::string_view without_workspace_prefix(const std::string& urn) {
  std::string_view text = urn;
  if (text.starts_with(kWorkspacePrefix)) text.remove_prefix(kWorkspacePrefix.size());
  return text;
}

}  // namespace

// Checks only that the branch has something besides white space. The trimming is for the test
// alone: " main" is accepted and stored with its leading space, while "  " is refused.
std::expected<WorkspaceMount, std::string> validate_mount_spec(
    core::WorkspaceId source, std::string branch, std::uint32_t mount_order, MountType mount_type,
    std::optional<core::WorkspaceName> alias, std::optional<std::string> pinned_commit) {
  if (statement_pipeline::trim_white_space_start(branch).empty()) {
    return std::unexpected(std::string("workspace mount branch cannot be empty"));
  }
  return WorkspaceMount{std::move(source), std::move(branch), std::move(pinned_commit),
                        std::move(alias), mount_order, mount_type};
}

// Ids ending in "a" (mounting) and "b" (source) after the prefix give "urn:zinq:mount:a:b". The
// branch is not part of it, so a pair of workspaces has a single mount node, and mounting the same
// source on another branch replaces the earlier mount. Swapping the two ids gives a different
// node.
std::string mount_iri(const core::WorkspaceId& mounting, const WorkspaceMount& mount) {
  std::string iri = "urn:zinq:mount:";
  iri += without_workspace_prefix(mounting.urn());
  iri += ':';
  iri += without_workspace_prefix(mount.source.urn());
  return iri;
}

std::expected<MountType, std::string> mount_type_of_iri(std::string_view iri) {
  if (auto type = sys::mount_type_from_iri(iri)) return *type;
  return std::unexpected("invalid workspace mount type IRI: " + std::string(iri));
}

// Reads the plain decimal form that the upsert writes, and also a leading '+', which xsd:integer
// allows. "+7" gives 7 and "007" gives 7; "", "+", "-1" and "7 " give nothing.
std::optional<std::uint32_t> parse_mount_order(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value is at most 4294967295 before the next multiplication
    // and can't overflow 64 bits. For "4294967296" the last step makes 429496729 * 10 + 6, one
    // above the limit, and the text is refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Replaces the mount as a whole: all old triples of the node are deleted before the new ones go
// in, so an alias or pinned commit the new mount lacks doesn't survive from the old one.
std::string upsert_workspace_mount_text(const core::WorkspaceId& mounting,
                                        const WorkspaceMount& mount) {
  const SysIri graph = sys::known_iri(sys::kWorkspacesGraph);
  const SysIri ws = SysIri::of(mounting);
  // Made of two validated ids, so always a safe IRI.
  const SysIri node = *SysIri::checked(mount_iri(mounting, mount));
  const SysIri linked = sys::vocab(term::kLinkedWorkspace);
  const SysTerm p = *SysTerm::variable("p");
  const SysTerm o = *SysTerm::variable("o");
  // Built apart because alias and pinned commit may be absent. The lines are complete statements,
  // each ending in a full stop, and so can follow the full stop that closes the fixed part.
  std::string optional_lines;
  if (mount.alias) {
    optional_lines += sys::compose_system_text(
        "    {} {} {} .\n", {node, sys::vocab(term::kMountAlias), SysTerm::literal(mount.alias->str())});
  }
  if (mount.pinned_commit) {
    optional_lines += sys::compose_system_text(
        "    {} {} {} .\n",
        {node, sys::vocab(term::kPinnedCommitCid), SysTerm::literal(*mount.pinned_commit)});
  }
  // Ends inside the still open INSERT block. The optional lines must be appended next, and the
  // last piece then closes the block and adds WHERE.
  std::string text = sys::compose_system_text(
      "DELETE {\n  GRAPH {} {\n    {} {} {} .\n    {} {} {} .\n  }\n}\nINSERT {\n  GRAPH {} {\n"
      "    {} {} {} .\n    {} {} {} ;\n                   {} {} ;\n                   {} {} ;\n"
      "                   {} {} .\n",
      {graph, ws, linked, node, node, p, o, graph, ws, linked, node, node,
       sys::vocab(term::kSourceWorkspace), SysIri::of(mount.source), sys::vocab(term::kBranch),
       SysTerm::literal(mount.branch), sys::vocab(term::kMountOrder),
       SysTerm::typed_literal(std::to_string(mount.mount_order), sys::known_iri(sys::kXsdInteger)),
       sys::vocab(term::kMountType), sys::vocab(mount.mount_type)});
  text += optional_lines;
  // The OPTIONAL lets a first mount through: with no old node, ?p and ?o stay unbound, that DELETE
  // pattern is skipped, and the INSERT still runs once. The link triple has no variables, so it is
  // deleted and inserted again, which works because SPARQL deletes first.
  text += sys::compose_system_text(
      "  }\n}\nWHERE {\n  GRAPH {} {\n    OPTIONAL {\n      {} {} {} .\n      {} {} {} .\n"
      "    }\n  }\n}",
      {graph, ws, linked, node, node, p, o});
  return text;
}

// Finds the node by its source workspace instead of computing the IRI, so a linked mount is
// matched whatever its node is called. The last pattern binds each of the node's triples, so they
// go together with the link. There is no OPTIONAL here: without a matching mount there are no
// solutions and nothing changes.
std::string remove_workspace_mount_text(const core::WorkspaceId& mounting,
                                        const core::WorkspaceId& source) {
  const SysIri graph = sys::known_iri(sys::kWorkspacesGraph);
  const SysIri ws = SysIri::of(mounting);
  const SysIri linked = sys::vocab(term::kLinkedWorkspace);
  const SysTerm mount = *SysTerm::variable("mount");
  const SysTerm p = *SysTerm::variable("p");
  const SysTerm o = *SysTerm::variable("o");
  return sys::compose_system_text(
      "DELETE {\n  GRAPH {} {\n    {} {} {} .\n    {} {} {} .\n  }\n}\nWHERE {\n  GRAPH {} {\n"
      "    {} {} {} .\n    {} {} {} .\n    {} {} {} .\n  }\n}",
      {graph, ws, linked, mount, mount, p, o, graph, ws, linked, mount, mount,
       sys::vocab(term::kSourceWorkspace), SysIri::of(source), mount, p, o});
}

asio::awaitable<std::expected<void, std::string>> upsert_workspace_mount(
    const WorkspaceHandle& handle, const core::WorkspaceId& mounting, const WorkspaceMount& mount) {
  co_return co_await branch_per_write_execute(handle, upsert_workspace_mount_text(mounting, mount),
                                          "workspace mount upsert");
}

asio::awaitable<std::expected<void, std::string>> remove_workspace_mount(
    const WorkspaceHandle& handle, const core::WorkspaceId& mounting,
    const core::WorkspaceId& source) {
  co_return co_await branch_per_write_execute(handle, remove_workspace_mount_text(mounting, source),
                                          "remove workspace mount");
}

// Groups the mounts by mounting workspace. The vectors follow the order of the rows, and the query
// has no ORDER BY, so a caller that depends on mount_order must sort for itself.
asio::awaitable<std::map<core::WorkspaceId, std::vector<WorkspaceMount>>> list_workspace_mounts(
    const WorkspaceHandle& handle) {
  using sys::sys_iri;
  const std::string text =
      "SELECT ?workspace ?source ?branch ?mountOrder ?mountType ?alias ?pinned\nWHERE {\n"
      "  GRAPH <" + std::string(sys::kWorkspacesGraph) + "> {\n    ?workspace <" +
      sys_iri(term::kLinkedWorkspace) + "> ?mount .\n    ?mount <" +
      sys_iri(term::kSourceWorkspace) + "> ?source ;\n           <" + sys_iri(term::kBranch) +
      "> ?branch ;\n           <" + sys_iri(term::kMountOrder) + "> ?mountOrder ;\n           <" +
      sys_iri(term::kMountType) + "> ?mountType .\n    OPTIONAL { ?mount <" +
      sys_iri(term::kMountAlias) + "> ?alias . }\n    OPTIONAL { ?mount <" +
      sys_iri(term::kPinnedCommitCid) + "> ?pinned . }\n  }\n}";
  auto rows = co_await sys::system_select_lenient(handle, text, "workspace mounts");
  std::map<core::WorkspaceId, std::vector<WorkspaceMount>> listing;
  for (const auto& row : rows) {
    auto workspace_iri = sys::binding_as_iri(row, "workspace");
    auto source_iri = sys::binding_as_iri(row, "source");
    auto branch = sys::binding_as_string(row, "branch");
    auto order_text = sys::binding_as_string(row, "mountOrder");
    auto type_iri = sys::binding_as_iri(row, "mountType");
    if (!workspace_iri || !source_iri || !branch || !order_text || !type_iri) continue;
    auto workspace = core::parse_workspace_id(*workspace_iri);
    auto source = core::parse_workspace_id(*source_iri);
    auto order = parse_mount_order(*order_text);
    auto type = mount_type_of_iri(*type_iri);
    // One unreadable required field drops only this row; the other mounts are still listed.
    if (!workspace || !source || !order || !type) continue;
    std::optional<core::WorkspaceName> alias;
    if (auto alias_text = sys::binding_as_string(row, "alias")) {
      // An alias that isn't a valid name is dropped, but the mount is kept without it.
      if (auto name = core::workspace_name_from_text(*alias_text)) alias = std::move(*name);
    }
    auto mount = validate_mount_spec(std::move(*source), std::move(*branch), *order, *type,
                                     std::move(alias), sys::binding_as_string(row, "pinned"));
    if (!mount) continue;
    // The map entry is created only here, after all checks, so a workspace with no usable mount
    // has no key instead of an empty vector.
    listing[*workspace].push_back(std::move(*mount));
  }
  co_return listing;
}

}  // namespace zinq::workspaces
