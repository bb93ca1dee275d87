// The schema operations of the workspace protocol: the SHACL shapes of a workspace (ListShapes,
// GetShape) and the RDFS/OWL ontologies of its graphs (ListOntologies, GetOntology). Each request
// reads its graphs anew and answers with a complete response: every failure is inside it.
//
// Both read only for a caller who holds at least an Active Reader membership of the workspace
// (or whom the host's records name as its owner): "UNAUTHORIZED" otherwise. A workspace that
// cannot be opened answers "NOT_FOUND" "workspace not found: {id}". Without a branch reference
// the state read is "main"'s current one; with one, the state at that branch's head ("NOT_FOUND"
// "branch not found: {}" for a branch the workspace does not have).
//
// Shapes come from the graph `urn:zinq:shacl`. GetShape answers a schema holding only the shapes
// whose IRI is `shape_iri` (its node shape, its property shape or both), "NOT_FOUND" "shape not
// found: {}" when there is none. Read or parse failures are "INTERNAL" "failed to read SHACL
// shapes: {}".
//
// Ontologies come from every graph that is not one of the reserved system graphs and that
// declares a class or property, sorted by graph IRI, classes and properties by IRI. GetOntology
// answers the registry of the one graph `graph_iri`, "NOT_FOUND" "ontology not found: {}" when
// that graph declares nothing or is a system graph. Read failures are "INTERNAL" "failed to scan
// ontologies: {}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/core/branch_id.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/host/node_state.hpp>
#include <zinq/host/shacl_loader.hpp>
#include <zinq/protocol/records/workspace.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

namespace zinq::host {

// The graph that holds a workspace's shapes.
inline constexpr std::string_view kShapesGraph = workspaces::sys::kShaclGraph;

// `shape_iri` set: GetShape.
[[nodiscard]] asio::awaitable<protocol::WorkspaceResponse> shacl_list_shapes(
    NodeState& state, core::WorkspaceId workspace_id, std::optional<core::BranchRef> branch_ref,
    std::optional<std::string> shape_iri, std::optional<std::string> caller_did,
    std::uint32_t version);

// `graph_iri` set: GetOntology.
[[nodiscard]] asio::awaitable<protocol::WorkspaceResponse> ontology_list(
    NodeState& state, core::WorkspaceId workspace_id, std::optional<core::BranchRef> branch_ref,
    std::optional<std::string> graph_iri, std::optional<std::string> caller_did,
    std::uint32_t version);

// One namespace registered for the workspace: (prefix, namespace text).
using NamespacePair = std::pair<std::string, std::string>;

// The declarations of one graph: an owl:Ontology subject, its classes and properties (each IRI
// once per list), the first registered namespace that the graph IRI starts with as its prefix.
// Pure; the lists are sorted by IRI.
[[nodiscard]] protocol::Ontology extract_ontology(const iri::Iri& graph, const SubjectIndex& index,
                                                  const std::vector<NamespacePair>& namespaces);

}  // namespace zinq::host
