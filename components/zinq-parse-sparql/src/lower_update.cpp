// Update operations and branch statements. The parser has refused every operation that misses
// its target, so no graph is ever defaulted here.
#include "lowering.hpp"

#include <utility>

namespace zinq::parse_sparql::detail {
namespace {

// The kind of graph operation a node stands for.
std::optional<model::GraphOperationKind> graph_operation_kind(SparqlSyntaxKind kind) {
  // Six kinds have a counterpart; others give nullopt. lower_update reads the result without
  // testing it, so a new graph operation needs its case here.
  switch (kind) {
    case K::ClearUpdate: return model::GraphOperationKind::Clear;
    case K::DropUpdate: return model::GraphOperationKind::Drop;
    case K::CreateUpdate: return model::GraphOperationKind::Create;
    case K::CopyUpdate: return model::GraphOperationKind::Copy;
    case K::MoveUpdate: return model::GraphOperationKind::Move;
    case K::AddUpdate: return model::GraphOperationKind::Add;
    default: return std::nullopt;
  }
}

}  // namespace

// Data blocks, Modify and Load return from their own branches. The node's kind must otherwise be
// one that graph_operation_kind knows, because its result is dereferenced at the end.
Lowered<model::UpdateOperation> Lowering::lower_update(const SyntaxNode& node) {
  const model::TextSpan span = span_of(node);
  if (node.kind == K::InsertData || node.kind == K::DeleteData) {
    const SyntaxNode* block = first_child_of(node, K::GroupGraphPattern);
    // A tree without a block yields an empty group that spans the whole operation.
    model::GroupPattern data{{}, span};
    if (block != nullptr) {
      auto lowered = lower_group_pattern(*block);
      if (!lowered) return std::unexpected(std::move(lowered.error()));
      data = std::move(*lowered);
    }
    const bool insert = node.kind == K::InsertData;
    // The block was lowered as an ordinary group pattern, which can hold more than a data block
    // may, so the limits are applied afterwards. A variable is refused in both forms, a blank node
    // only in DELETE DATA.
    auto checked = check_template(
        data, {.variables = false,
               .blank_nodes = insert,
               .graphs = true,
               .expected = insert ? "triples without variables in INSERT DATA"
                                  : "triples without variables or blank nodes in DELETE DATA"});
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (insert) return model::InsertDataOperation{std::move(data), span};
    return model::DeleteDataOperation{std::move(data), span};
  }

  if (node.kind == K::Modify) {
    model::ModifyOperation modify;
    modify.span = span;
    bool inserting = false;   // which template the next block is: the last keyword decides
    bool short_form = false;  // DELETE WHERE { ... }: one block, template and pattern at once
    // Children are read in the order written, as the keywords met so far say what a block means.
    // In DELETE { A } INSERT { B }, A becomes the delete template and B the insert template.
    for (const SyntaxNode* child : significant_children(node)) {
      if (keyword_is(*child, "DELETE")) inserting = false;
      if (keyword_is(*child, "INSERT")) inserting = true;
      if (keyword_is(*child, "WHERE")) short_form = true;
      // An IRI directly under the node names the WITH graph, and the first one is kept. The IRIs
      // of dataset clauses lie inside their own nodes and are read in the branch for those.
      if (is_iri_kind(child->kind) && !modify.with) {
        auto iri = lower_iri(*child);
        if (!iri) return std::unexpected(std::move(iri.error()));
        modify.with = std::move(*iri);
      } else if (child->kind == K::GroupGraphPattern) {
        auto block = lower_group_pattern(*child);
        if (!block) return std::unexpected(std::move(block.error()));
        // This copy has to come before the next statement, which moves the block into the
        // template.
        if (short_form) modify.where_clause = *block;
        (inserting ? modify.insert_template : modify.delete_template) = std::move(*block);
      } else if (child->kind == K::DatasetClause) {
        auto clause = lower_dataset_clause(*child);
        if (!clause) return std::unexpected(std::move(clause.error()));
        modify.using_clauses.push_back(std::move(*clause));
      } else if (child->kind == K::WhereClause) {
        auto where = lower_where_clause(*child);
        if (!where) return std::unexpected(std::move(where.error()));
        modify.where_clause = std::move(*where);
      }
    }
    // Runs once both templates have been gathered. Variables and GRAPH blocks keep the defaults of
    // TemplateRules and are admitted. The block of DELETE WHERE is checked too, since it is also
    // stored as the delete template.
    for (const auto& [block, is_delete] : {std::pair{&modify.delete_template, true},
                                           std::pair{&modify.insert_template, false}}) {
      // An absent template is a legal form and has nothing to check.
      if (!*block) continue;
      auto checked = check_template(
          **block, {.blank_nodes = !is_delete,
                    .expected = is_delete ? "triples without blank nodes in a DELETE template"
                                          : "triples in an INSERT template"});
      if (!checked) return std::unexpected(std::move(checked.error()));
    }
    return modify;
  }

  if (node.kind == K::LoadUpdate) {
    // The empty source is a filler that the first IRI child replaces.
    model::LoadOperation load{model::FullIri{"", span}, std::nullopt, has_keyword(node, "SILENT"),
                              span};
    // Counts the IRIs taken: the first is the source, the second the graph to load into, and later
    // ones are skipped. With a single IRI, into stays nullopt.
    int seen = 0;
    for (const SyntaxNode* child : significant_children(node)) {
      if (!is_iri_kind(child->kind) || seen == 2) continue;
      auto iri = lower_iri(*child);
      if (!iri) return std::unexpected(std::move(iri.error()));
      (seen++ == 0 ? load.source : load.into.emplace()) = std::move(*iri);
    }
    return load;
  }

  auto operation = lower_graph_operation(node, *graph_operation_kind(node.kind));
  if (!operation) return std::unexpected(std::move(operation.error()));
  return std::move(*operation);
}

// Sorts the children into a source and a destination. CLEAR, DROP and CREATE have one target,
// which is read as the destination; COPY, MOVE and ADD need both.
Lowered<model::GraphManagementOperation> Lowering::lower_graph_operation(
    const SyntaxNode& node, model::GraphOperationKind kind) {
  using Kind = model::GraphOperationKind;
  const bool transfer = kind == Kind::Copy || kind == Kind::Move || kind == Kind::Add;
  // The default graph is a filler here: the operation is returned only after a destination found
  // in the tree has replaced it.
  model::GraphManagementOperation operation{kind, model::DefaultGraph{}, std::nullopt,
                                            has_keyword(node, "SILENT"), span_of(node)};
  // A transfer's children before TO describe the source, those after it the destination.
  bool after_to = !transfer;
  std::optional<model::GraphTarget> source;
  std::optional<model::GraphTarget> destination;
  for (const SyntaxNode* child : significant_children(node)) {
    if (transfer && keyword_is(*child, "TO")) {
      after_to = true;
      continue;
    }
    // Chosen anew for each child. In COPY DEFAULT TO <g>, DEFAULT fills the source, TO flips
    // after_to, and <g> fills the destination.
    std::optional<model::GraphTarget>& side = after_to ? destination : source;
    // The first target on a side wins. Words that name no target, such as SILENT, match no branch
    // below and leave the side open.
    if (side) continue;
    if (is_iri_kind(child->kind)) {
      auto iri = lower_iri(*child);
      if (!iri) return std::unexpected(std::move(iri.error()));
      side = std::move(*iri);
    } else if (keyword_is(*child, "DEFAULT")) {
      side = model::DefaultGraph{};
    } else if (keyword_is(*child, "NAMED")) {
      side = model::NamedGraphs{};
    } else if (keyword_is(*child, "ALL")) {
      side = model::AllGraphs{};
    }
  }
  if (!destination) {
    // Only a hand-built tree gets here: the parser requires every target.
    return std::unexpected(lowering_error(node.start, std::string(syntax_kind_name(node.kind)),
                                          "a graph operation with its target"));
  }
  operation.graph = std::move(*destination);
  if (transfer) {
    // Tested for transfers only; for the other kinds source keeps its nullopt, which is how the
    // printed form knows to leave it out.
    if (!source) {
      return std::unexpected(lowering_error(node.start, std::string(syntax_kind_name(node.kind)),
                                            "a graph operation with its source"));
    }
    operation.source = std::move(*source);
  }
  return operation;
}

// Gathers the string literals in order: the first is the branch's name, the second the branch to
// start from. The strings dev and main give the name dev and from main. Without a string the name
// is empty.
Lowered<model::BranchOperation> Lowering::lower_branch(const SyntaxNode& node) {
  std::vector<std::string> names;
  for (const SyntaxNode* child : significant_children(node)) {
    if (child->kind != K::StringLiteral) continue;
    auto name = lower_string(*child);
    if (!name) return std::unexpected(std::move(name.error()));
    names.push_back(std::move(*name));
  }
  std::string name = names.empty() ? std::string() : names.front();
  if (node.kind == K::CreateBranch) {
    std::optional<std::string> from;
    // Left as nullopt when one name is given, so an omitted starting branch differs from an empty
    // one.
    if (names.size() > 1) from = names[1];
    return model::CreateBranchOperation{std::move(name), std::move(from), span_of(node)};
  }
  // A kind other than CreateBranch is taken as a drop, so callers must pass one of the two.
  return model::DropBranchOperation{std::move(name), has_keyword(node, "SILENT"), span_of(node)};
}

}  // namespace zinq::parse_sparql::detail
