// The translator's shared state and steps, split over the translate_*.cpp sources.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zinq/algebra/algebra.hpp>
#include <zinq/parse_sparql/model/statement.hpp>
#include <zinq/parse_sparql/model/pattern_element.hpp>
#include <zinq/tokenizer/parse_error.hpp>

namespace zinq::parse_sparql::detail {

template <typename T>
using Translated = std::expected<T, tokenizer::ParseError>;

// What a blank node becomes: a variable no query can name (in patterns that are matched), a
// blank node (in data and templates that make new nodes), or an error.
enum class BlankNodes : std::uint8_t { AsVariables, AsBlankNodes, Refused };

// UnexpectedToken at line 0, column 0 and the byte offset of the construct.
[[nodiscard]] tokenizer::ParseError translation_error(std::uint64_t offset, std::string found,
                                                      std::string expected);

// A translated group before its FILTERs are applied: OPTIONAL needs them apart.
struct GroupParts {
  algebra::AlgebraOp pattern;
  std::vector<algebra::Expression> filters;
};

class Translator {
 public:
  explicit Translator(std::vector<algebra::PrefixMapping> prefixes,
                      std::optional<iri::Iri> base = std::nullopt)
      : prefixes_(std::move(prefixes)), base_(std::move(base)) {}

  [[nodiscard]] std::vector<algebra::PrefixMapping> take_prefixes() && {
    return std::move(prefixes_);
  }

  // Terms, IRIs and literals.
  [[nodiscard]] static Translated<iri::Iri> resolve_iri_text(std::string_view text);
  // An absolute IRI as it is; a relative reference resolved against `base` when there is one.
  [[nodiscard]] static Translated<iri::Iri> resolve_against(const std::optional<iri::Iri>& base,
                                                            std::string_view text);
  [[nodiscard]] Translated<iri::Iri> expand_prefixed_name(const std::string& prefix,
                                                          const std::string& local) const;
  [[nodiscard]] Translated<iri::Iri> resolve_iri_ref(const model::SpannedIri& iri) const;
  [[nodiscard]] Translated<algebra::TermPattern> term(const model::SparqlTerm& term,
                                                      BlankNodes blank_nodes) const;
  [[nodiscard]] Translated<algebra::PatternLiteral> literal(
      const model::SparqlLiteral& literal) const;
  [[nodiscard]] Translated<std::vector<algebra::TriplePattern>> triples(
      const std::vector<model::SparqlTriple>& triples, BlankNodes blank_nodes,
      const std::optional<algebra::TermPattern>& graph) const;
  // The same patterns appended to `out`, which the caller sizes: a data block of many triples
  // then makes no list of its own per element, and no pattern is moved twice.
  [[nodiscard]] Translated<void> append_triples(const std::vector<model::SparqlTriple>& triples,
                                                BlankNodes blank_nodes,
                                                const std::optional<algebra::TermPattern>& graph,
                                                std::vector<algebra::TriplePattern>& out) const;

  // Graph patterns and paths.
  [[nodiscard]] Translated<algebra::AlgebraOp> group(const model::GroupPattern& group);
  [[nodiscard]] Translated<GroupParts> group_parts(const model::GroupPattern& group);
  [[nodiscard]] Translated<algebra::AlgebraOp> element(const model::PatternElement& element);
  [[nodiscard]] Translated<algebra::PathExpression> path(const model::SparqlPath& path) const;

  // Query forms.
  [[nodiscard]] Translated<algebra::AlgebraOp> select(const model::SelectQuery& query);
  [[nodiscard]] Translated<algebra::AlgebraOp> construct(const model::ConstructQuery& query);
  [[nodiscard]] Translated<algebra::AlgebraOp> describe(const model::DescribeQuery& query);
  [[nodiscard]] Translated<algebra::AlgebraOp> ask(const model::AskQuery& query);
  [[nodiscard]] Translated<std::optional<algebra::DatasetGraphs>> dataset(
      const std::vector<model::DatasetClause>& clauses) const;

  // Expressions.
  [[nodiscard]] Translated<algebra::Expression> expression(const model::SparqlExpression& e);
  [[nodiscard]] Translated<std::vector<algebra::Expression>> expression_list(
      const std::vector<model::SparqlExpression>& list);

  // Updates and branch statements.
  [[nodiscard]] Translated<algebra::AlgebraOp> update(const model::UpdateOperation& operation);
  [[nodiscard]] static algebra::AlgebraOp branch(const model::BranchOperation& operation);

  // Counts one more operator stacked on a pattern (a join, optional, filter, bind and the
  // like). Nesting is bounded by the parser, but a flat list of elements or select items makes
  // a chain as deep as it is long, and every walk over the tree recurses along that chain; past
  // the bound the statement is refused.
  [[nodiscard]] Translated<void> stack_operator(std::uint64_t offset) {
    if (++stacked_ <= kMaxStackedOperators) return {};
    return std::unexpected(translation_error(
        offset, "more than " + std::to_string(kMaxStackedOperators) + " stacked operators",
        "a shorter statement"));
  }
  static constexpr std::uint64_t kMaxStackedOperators = 4096;

  // A variable name no query text can write.
  [[nodiscard]] std::string fresh_variable(std::string_view kind) {
    std::string name(".");
    name += kind;
    name += std::to_string(++fresh_);
    return name;
  }

 private:
  [[nodiscard]] Translated<algebra::Expression> builtin_call(
      model::BuiltinFunction function, std::vector<algebra::Expression> arguments) const;
  [[nodiscard]] Translated<std::vector<algebra::TriplePattern>> quad_data(
      const model::GroupPattern& block, BlankNodes blank_nodes,
      const std::optional<algebra::TermPattern>& default_graph) const;
  [[nodiscard]] Translated<algebra::GraphTarget> graph_target(
      const model::GraphTarget& target) const;
  [[nodiscard]] Translated<algebra::AlgebraOp> modifiers_beneath(
      algebra::AlgebraOp pattern, const model::SolutionModifiers& modifiers);

  std::vector<algebra::PrefixMapping> prefixes_;
  std::optional<iri::Iri> base_;
  std::uint64_t fresh_ = 0;
  std::uint64_t stacked_ = 0;
};

// Fills the graph of every triple and path pattern of `op` that names none with `graph`,
// reaching through joins, optionals, unions, filters (EXISTS patterns included), binds and
// sub-selects, but not into a nested GRAPH, SERVICE or branch pattern. Where a sub-select's
// projection or grouping would hide a graph variable, the variable is kept.
void scope_pattern_to_graph(algebra::AlgebraOp& op, const algebra::TermPattern& graph);

// The Slice that OFFSET / LIMIT ask for, over `input`, or `input` itself.
[[nodiscard]] algebra::AlgebraOp slice(algebra::AlgebraOp input,
                                       const model::SolutionModifiers& modifiers);

}  // namespace zinq::parse_sparql::detail
