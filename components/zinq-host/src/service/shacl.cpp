/*
 * Answers requests for the SHACL shapes of a workspace, either the whole schema or the shapes of
 * one IRI. The quads of the shapes graph flow through a sink into a ShapeGraph, which
 * parse_shapes_graph turns into a schema, and narrowed then cuts that down when an IRI was given.
 * The state has to outlive the parsing, because the graph's terms lead into its dictionary.
 */
#include <zinq/host/schema_services.hpp>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/network/service_executors.hpp>

#include "executor/workspace_access.hpp"
#include "service/graph_triples.hpp"
#include "service/schema_opening.hpp"

namespace zinq::host {
namespace shacl_service {
namespace {

using network::workspace_error_response;
using network::workspace_ok_response;
using protocol::WorkspacePayload;

constexpr std::string_view kShapesFailure = "failed to read SHACL shapes: ";

// The shapes of the schema whose IRI is `iri`; none when it has none.
std::optional<protocol::Schema> narrowed(protocol::Schema schema, std::string_view iri) {
  // Starts from an empty schema and moves the matching shapes over, so identity keys are not
  // carried along. Both tables are searched, since one IRI can name a node shape and a property
  // shape.
  protocol::Schema out;
  for (auto& shape : schema.node_shapes) {
    if (shape.id.text() == iri) out.node_shapes.push_back(std::move(shape));
  }
  for (auto& shape : schema.property_shapes) {
    if (shape.id.text() == iri) out.property_shapes.push_back(std::move(shape));
  }
  if (out.node_shapes.empty() && out.property_shapes.empty()) return std::nullopt;
  return out;
}

}  // namespace
}  // namespace shacl_service

asio::awaitable<protocol::WorkspaceResponse> shacl_list_shapes(
    NodeState& state, core::WorkspaceId workspace_id, std::optional<core::BranchRef> branch_ref,
    std::optional<std::string> shape_iri, std::optional<std::string> caller_did,
    std::uint32_t version) {
  using namespace shacl_service;
  const std::string_view what = shape_iri ? "workspace get-shape" : "workspace list-shapes";
  auto opening = schema_reading::open_schema_state(state, workspace_id, std::move(branch_ref),
                                                    std::move(caller_did), what, kShapesFailure,
                                                    version);
  auto chosen = co_await std::move(opening);
  if (!chosen) co_return std::move(chosen.error());
  protocol::Schema schema;
  if (*chosen) {
    // Named: the reader holds it by reference until it is awaited.
    const blockstore::TermId graph = blockstore::iri_id128(kShapesGraph);
    // The graph's terms stay the dictionary's entries: the state, which holds the dictionary,
    // lives until the schema is built.
    ShapeGraph shapes;
    ShapeGraphReader reader((**chosen).dictionary(), shapes);
    // The sink holds the reader by reference, so the reader has to stay in this frame until the
    // reading has been awaited. A quad the reader turns down adds no triple, and the reading goes
    // on.
    schema_reading::QuadSink sink = [&](const blockstore::EncodedQuad& quad) {
      reader.append(quad);
    };
    auto reading = schema_reading::read_graph_quads(**chosen, graph, std::move(sink));
    auto read = co_await std::move(reading);
    if (!read) {
      co_return workspace_error_response(version, "INTERNAL",
                                         std::string(kShapesFailure) + read.error());
    }
    auto parsed = parse_shapes_graph(shapes);
    if (!parsed) {
      co_return workspace_error_response(
          version, "INTERNAL",
          std::string(kShapesFailure) + "SHACL parse: " + parsed.error().message());
    }
    schema = std::move(*parsed);
  }
  // Narrowing comes after the full parse, so a malformed shape elsewhere in the graph fails a
  // request for one shape too. On a branch without a head the schema is empty, and a named shape
  // gives NOT_FOUND.
  if (shape_iri) {
    auto one = narrowed(std::move(schema), *shape_iri);
    if (!one) {
      co_return workspace_error_response(version, "NOT_FOUND", "shape not found: " + *shape_iri);
    }
    schema = std::move(*one);
  }
  WorkspacePayload payload{WorkspacePayload::ShapeSchema{std::move(schema)}};
  co_return workspace_ok_response(std::move(payload), version);
}

}  // namespace zinq::host
