/*
 * Reads and replaces the retention policy recorded for a workspace in the workspaces system graph.
 * The read selects the policy term and turns it into a policy value, falling back to the protocol
 * default. The write goes in two stages: write_retention_policy_text composes a single update, and
 * write_retention_policy passes it to detail::system_write, which lands it on the default branch.
 */
#include <zinq/workspaces/capabilities/retention.hpp>

#include <zinq/workspaces/system_update_text.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include "system_write.hpp"

namespace zinq::workspaces {

asio::awaitable<RetentionPolicy> read_retention_policy(const WorkspaceHandle& handle,
                                                       const core::WorkspaceId& workspace) {
  const std::string text = "SELECT ?policy WHERE { GRAPH <" + std::string(sys::kWorkspacesGraph) +
                           "> { <" + workspace.urn() + "> <" +
                           sys::sys_iri(sys::term::kRetentionPolicy) + "> ?policy } }";
  auto rows = co_await sys::system_select_lenient(handle, text, "retention policy");
  if (!rows.empty()) {
    auto policy = sys::binding_as_iri(rows.front(), "policy");
    // AlwaysLoaded is the one stored value recognised here; no row, a binding that is not an IRI,
    // or another IRI ends in the default.
    if (policy && *policy == sys::individual_iri(sys::RetentionKind::AlwaysLoaded)) {
      co_return RetentionPolicy{RetentionPolicy::AlwaysLoaded{}};
    }
  }
  co_return protocol::default_retention_policy();
}

std::string write_retention_policy_text(const core::WorkspaceId& workspace,
                                        const RetentionPolicy& policy) {
  const auto graph = sys::known_iri(sys::kWorkspacesGraph);
  const auto ws = sys::SysIri::of(workspace);
  const auto property = sys::vocab(sys::term::kRetentionPolicy);
  const auto old = *sys::SysTerm::variable("old");
  // The OPTIONAL yields a solution even when no policy is stored: ?old is then unbound, the DELETE
  // does nothing and the INSERT still runs. The arguments fill the placeholders strictly from left
  // to right, four per GRAPH block.
  return sys::compose_system_text(
      "DELETE { GRAPH {} { {} {} {} } }\nINSERT { GRAPH {} { {} {} {} } }\n"
      "WHERE  { OPTIONAL { GRAPH {} { {} {} {} } } }",
      {graph, ws, property, old, graph, ws, property, sys::vocab(sys::retention_kind(policy)),
       graph, ws, property, old});
}

asio::awaitable<std::expected<void, std::string>> write_retention_policy(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace,
    const RetentionPolicy& policy) {
  co_return co_await detail::system_write(handle, write_retention_policy_text(workspace, policy),
                                          "set retention policy");
}

}  // namespace zinq::workspaces
