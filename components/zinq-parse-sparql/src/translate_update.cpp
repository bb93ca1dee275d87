// Translation of update operations and branch statements. Data blocks and templates hold
// triples and GRAPH blocks of triples only; anything else is refused rather than dropped. WITH
// names the graph of template quads written outside GRAPH and the default graph of the WHERE
// pattern; USING / USING NAMED give the WHERE pattern its dataset instead.
#include "translation.hpp"

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

namespace zinq::parse_sparql::detail {

using algebra::AlgebraOp;

namespace {

// A pattern takes several hundred bytes, so a large data block's list needs tens of megabytes,
// which the allocator takes fresh from the system: the first write to each page of it is a
// page fault, and taken one after another while the patterns are written those faults cost
// more than translating the patterns. Below this size the list comes from memory the
// allocator keeps, or the faults are few.
constexpr std::size_t kPrefaultBytes = std::size_t{16} << 20;
constexpr std::size_t kPageBytes = 4096;
constexpr unsigned kPrefaultThreads = 4;

// Takes the page faults of the list's room on a few threads side by side, by writing one byte
// a page of the room not yet holding patterns (no pattern lives there yet; each is constructed
// over it afterwards).
void prefault_room(std::vector<algebra::TriplePattern>& list) {
  const std::size_t bytes = (list.capacity() - list.size()) * sizeof(algebra::TriplePattern);
  if (bytes < kPrefaultBytes) return;
  auto* room = reinterpret_cast<volatile unsigned char*>(list.data() + list.size());
  const unsigned threads =
      std::clamp(std::thread::hardware_concurrency(), 1u, kPrefaultThreads);
  const std::size_t part = (bytes / threads + kPageBytes - 1) / kPageBytes * kPageBytes;
  auto touch = [room, bytes, part](unsigned t) {
    const std::size_t end = std::min(bytes, (t + 1) * part);
    for (std::size_t at = t * part; at < end; at += kPageBytes) room[at] = 0;
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(touch, t);
    } catch (const std::system_error&) {
      touch(t);
    }
  }
  touch(0);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

Translated<std::vector<algebra::TriplePattern>> Translator::quad_data(
    const model::GroupPattern& block, BlankNodes blank_nodes,
    const std::optional<algebra::TermPattern>& default_graph) const {
  // Every pattern goes straight to its place in one list sized beforehand: a pattern is
  // large, and a list grown by doubling would move each again and claim fresh memory each time.
  std::size_t count = 0;
  for (const auto& element : block.elements) {
    if (const auto* plain = std::get_if<model::TriplesElement>(&element.value)) {
      count += plain->triples.size();
    } else if (const auto* graph = std::get_if<model::GraphElement>(&element.value)) {
      for (const auto& inner : graph->group.elements) {
        if (const auto* triples = std::get_if<model::TriplesElement>(&inner.value)) {
          count += triples->triples.size();
        }
      }
    }
  }
  std::vector<algebra::TriplePattern> out;
  out.reserve(count);
  prefault_room(out);
  const auto append = [&](const model::TriplesElement& element,
                          const std::optional<algebra::TermPattern>& graph) -> Translated<void> {
    return append_triples(element.triples, blank_nodes, graph, out);
  };
  for (const auto& element : block.elements) {
    if (const auto* plain = std::get_if<model::TriplesElement>(&element.value)) {
      auto added = append(*plain, default_graph);
      if (!added) return std::unexpected(std::move(added.error()));
      continue;
    }
    const auto* graph = std::get_if<model::GraphElement>(&element.value);
    if (graph == nullptr) {
      return std::unexpected(
          translation_error(block.span.start, "pattern", "triples or GRAPH blocks of triples"));
    }
    auto name = term(graph->name, BlankNodes::Refused);
    if (!name) return std::unexpected(std::move(name.error()));
    for (const auto& inner : graph->group.elements) {
      const auto* inner_triples = std::get_if<model::TriplesElement>(&inner.value);
      if (inner_triples == nullptr) {
        return std::unexpected(
            translation_error(graph->span.start, "pattern inside GRAPH", "triples"));
      }
      auto added = append(*inner_triples, *name);
      if (!added) return std::unexpected(std::move(added.error()));
    }
  }
  return out;
}

Translated<algebra::GraphTarget> Translator::graph_target(const model::GraphTarget& target) const {
  if (const auto* iri = std::get_if<model::SpannedIri>(&target)) {
    auto resolved = resolve_iri_ref(*iri);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return algebra::SingleGraph{std::move(*resolved)};
  }
  if (std::holds_alternative<model::DefaultGraph>(target)) return algebra::DefaultGraph{};
  if (std::holds_alternative<model::NamedGraphs>(target)) return algebra::NamedGraphs{};
  return algebra::AllGraphs{};
}

Translated<AlgebraOp> Translator::update(const model::UpdateOperation& operation) {
  if (const auto* insert = std::get_if<model::InsertDataOperation>(&operation)) {
    auto quads = quad_data(insert->data, BlankNodes::AsBlankNodes, std::nullopt);
    if (!quads) return std::unexpected(std::move(quads.error()));
    return algebra::InsertData{std::move(*quads)};
  }
  if (const auto* remove = std::get_if<model::DeleteDataOperation>(&operation)) {
    auto quads = quad_data(remove->data, BlankNodes::Refused, std::nullopt);
    if (!quads) return std::unexpected(std::move(quads.error()));
    return algebra::DeleteData{std::move(*quads)};
  }
  if (const auto* modify = std::get_if<model::ModifyOperation>(&operation)) {
    std::optional<algebra::TermPattern> with;
    if (modify->with) {
      auto iri = resolve_iri_ref(*modify->with);
      if (!iri) return std::unexpected(std::move(iri.error()));
      with = algebra::IriRef{std::move(*iri)};
    }
    algebra::Modify out{AlgebraOp{algebra::Empty{}}, {}, {}, std::nullopt};
    if (modify->delete_template) {
      auto quads = quad_data(*modify->delete_template, BlankNodes::Refused, with);
      if (!quads) return std::unexpected(std::move(quads.error()));
      out.delete_quads = std::move(*quads);
    }
    if (modify->insert_template) {
      auto quads = quad_data(*modify->insert_template, BlankNodes::AsBlankNodes, with);
      if (!quads) return std::unexpected(std::move(quads.error()));
      out.insert_quads = std::move(*quads);
    }
    auto graphs = dataset(modify->using_clauses);
    if (!graphs) return std::unexpected(std::move(graphs.error()));
    out.dataset = std::move(*graphs);
    if (modify->where_clause) {
      auto where = group(*modify->where_clause);
      if (!where) return where;
      *out.input = std::move(*where);
    }
    // Without USING, WITH is the default graph of the WHERE pattern: its patterns outside
    // GRAPH match in that graph.
    if (with && !out.dataset) scope_pattern_to_graph(*out.input, *with);
    return out;
  }
  if (const auto* load = std::get_if<model::LoadOperation>(&operation)) {
    auto source = resolve_iri_ref(load->source);
    if (!source) return std::unexpected(std::move(source.error()));
    std::optional<iri::Iri> destination;
    if (load->into) {
      auto into = resolve_iri_ref(*load->into);
      if (!into) return std::unexpected(std::move(into.error()));
      destination = std::move(*into);
    }
    return algebra::Load{load->silent, std::move(*source), std::move(destination)};
  }
  const auto& management = std::get<model::GraphManagementOperation>(operation);
  const bool silent = management.silent;
  using Kind = model::GraphOperationKind;
  if (management.kind == Kind::Create) {
    const auto* iri = std::get_if<model::SpannedIri>(&management.graph);
    if (iri == nullptr) return std::unexpected(tokenizer::InvalidIri{""});
    auto graph = resolve_iri_ref(*iri);
    if (!graph) return std::unexpected(std::move(graph.error()));
    return algebra::GraphManagement{algebra::CreateGraph{silent, std::move(*graph)}};
  }
  if (management.kind == Kind::Clear || management.kind == Kind::Drop) {
    auto target = graph_target(management.graph);
    if (!target) return std::unexpected(std::move(target.error()));
    if (management.kind == Kind::Clear) {
      return algebra::GraphManagement{algebra::ClearGraph{silent, std::move(*target)}};
    }
    return algebra::GraphManagement{algebra::DropGraph{silent, std::move(*target)}};
  }
  // COPY, MOVE, ADD: the source (before TO), then the destination.
  algebra::GraphTarget source = algebra::DefaultGraph{};
  if (management.source) {
    auto translated = graph_target(*management.source);
    if (!translated) return std::unexpected(std::move(translated.error()));
    source = std::move(*translated);
  }
  auto destination = graph_target(management.graph);
  if (!destination) return std::unexpected(std::move(destination.error()));
  switch (management.kind) {
    case Kind::Copy:
      return algebra::GraphManagement{
          algebra::CopyGraph{silent, std::move(source), std::move(*destination)}};
    case Kind::Move:
      return algebra::GraphManagement{
          algebra::MoveGraph{silent, std::move(source), std::move(*destination)}};
    default:
      return algebra::GraphManagement{
          algebra::AddGraph{silent, std::move(source), std::move(*destination)}};
  }
}

AlgebraOp Translator::branch(const model::BranchOperation& operation) {
  if (const auto* create = std::get_if<model::CreateBranchOperation>(&operation)) {
    return algebra::BranchManagement{algebra::CreateBranch{create->name, create->from}};
  }
  const auto& drop = std::get<model::DropBranchOperation>(operation);
  return algebra::BranchManagement{algebra::DropBranch{drop.name, drop.silent}};
}

}  // namespace zinq::parse_sparql::detail
