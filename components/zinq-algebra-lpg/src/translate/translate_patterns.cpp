// Names to IRIs, joining, and the MATCH patterns: a node is a resource, a label an rdf:type
// class, a property a predicate from the node to its value, a relationship one triple whose
// predicate is its type; a variable-length relationship is a walk (`VarLengthExpand`).
#include <zinq/algebra_lpg/translate.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "translate/translate_internal.hpp"
#include <variant>

namespace zinq::algebra_lpg {

namespace alg = zinq::algebra;
using tokenizer::ParseError;

std::string LpgTranslationContext::hidden_variable(std::string_view stem) {
  std::string name = ".";
  name += stem;
  name += std::to_string(next_hidden++);
  return name;
}

std::expected<iri::Iri, ParseError> fallback_name_iri(std::string_view name) {
  std::string text(kLpgFallbackPrefix);
  text += name;
  auto parsed = iri::Iri::parse(text);
  if (!parsed) return std::unexpected(ParseError(tokenizer::InvalidIri{std::move(text)}));
  return std::move(*parsed);
}

std::expected<alg::TermPattern, ParseError> resolve_name(const LpgVocabulary& vocabulary,
                                                         LpgNameKind kind,
                                                         std::string_view name) {
  const auto& table = kind == LpgNameKind::Label         ? vocabulary.labels
                      : kind == LpgNameKind::PropertyKey ? vocabulary.property_keys
                                                         : vocabulary.relationship_types;
  if (const auto found = table.find(std::string(name)); found != table.end()) {
    return alg::TermPattern(alg::IriRef(found->second));
  }
  auto fallback = fallback_name_iri(name);
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  return alg::TermPattern(alg::IriRef(std::move(*fallback)));
}

alg::AlgebraOp join_or_identity(alg::AlgebraOp left, alg::AlgebraOp right) {
  if (std::holds_alternative<alg::Empty>(left)) return right;
  if (std::holds_alternative<alg::Empty>(right)) return left;
  return alg::Join{std::move(left), std::move(right)};
}

namespace {

constexpr std::string_view kPatternXsdInteger = "http://www.w3.org/2001/XMLSchema#integer";

// A node joined up from a run of triple patterns (one Bgp) and the operator nodes between runs.
class PatternChain {
 public:
  explicit PatternChain(alg::AlgebraOp input) : node_(std::move(input)) {}

  void add(alg::TriplePattern pattern) { run_.push_back(std::move(pattern)); }

  void add_node(alg::AlgebraOp op) {
    flush();
    node_ = join_or_identity(std::move(node_), std::move(op));
  }

  // Everything so far as one node, for the start side of a walk; the chain continues after it.
  alg::AlgebraOp take() {
    flush();
    alg::AlgebraOp taken = std::move(node_);
    node_ = alg::Empty{};
    if (std::holds_alternative<alg::Empty>(taken)) return alg::Bgp{};
    return taken;
  }

  alg::AlgebraOp finish() {
    flush();
    return std::move(node_);
  }

 private:
  void flush() {
    if (run_.empty()) return;
    node_ = join_or_identity(std::move(node_), alg::Bgp{std::move(run_)});
    run_.clear();
  }

  alg::AlgebraOp node_;
  std::vector<alg::TriplePattern> run_;
};

alg::TermPattern typed_literal(std::string value, std::string_view datatype) {
  alg::PatternLiteral literal;
  literal.value = std::move(value);
  literal.datatype = alg::IriRef(iri::Iri::known(datatype));
  return literal;
}

}  // namespace

std::optional<alg::TermPattern> constant_term(const LpgExpr& value) {
  return std::visit(
      [](const auto& v) -> std::optional<alg::TermPattern> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, LpgExpr::String>) {
          alg::PatternLiteral literal;
          literal.value = v.value;
          return alg::TermPattern(std::move(literal));
        } else if constexpr (std::is_same_v<T, LpgExpr::Integer>) {
          return typed_literal(std::to_string(v.value), kPatternXsdInteger);
        } else if constexpr (std::is_same_v<T, LpgExpr::Float>) {
          return typed_literal(v.text, "http://www.w3.org/2001/XMLSchema#double");
        } else if constexpr (std::is_same_v<T, LpgExpr::Boolean>) {
          return typed_literal(v.value ? "true" : "false",
                               "http://www.w3.org/2001/XMLSchema#boolean");
        } else {
          return std::nullopt;
        }
      },
      value.value);
}

namespace {

// The term a node stands for in a triple pattern: its variable, or the IRI the MATCH fixes it to.
alg::TermPattern node_term(const std::string& name, const LpgTranslationContext& context) {
  if (const auto found = context.node_constants.find(name); found != context.node_constants.end()) {
    return found->second;
  }
  return alg::variable_term(name);
}

// The patterns of one node: its labels, then its property map.
std::expected<void, ParseError> add_node_patterns(const LpgNodePattern& node,
                                                  const std::string& variable,
                                                  std::vector<alg::TriplePattern>& out,
                                                  LpgTranslationContext& context) {
  if (node.variable && !node.labels.empty()) {
    auto& recorded = context.labels_by_variable[*node.variable];
    for (const auto& label : node.labels) {
      if (std::find(recorded.begin(), recorded.end(), label) == recorded.end()) {
        recorded.push_back(label);
      }
    }
  }
  for (const auto& label : node.labels) {
    auto iri = resolve_name(*context.vocabulary, LpgNameKind::Label, label);
    if (!iri) return std::unexpected(std::move(iri.error()));
    out.push_back({node_term(variable, context), alg::RdfType{}, std::move(*iri), std::nullopt});
  }
  for (const auto& entry : node.properties) {
    auto predicate = resolve_name(*context.vocabulary, LpgNameKind::PropertyKey, entry.key);
    if (!predicate) return std::unexpected(std::move(predicate.error()));
    alg::TermPattern object = alg::variable_term("");
    if (const auto* var = std::get_if<LpgExpr::Variable>(&entry.value.value)) {
      object = alg::variable_term(var->name);
    } else if (auto constant = std::holds_alternative<LpgExpr::Float>(entry.value.value)
                                   ? std::nullopt
                                   : constant_term(entry.value)) {
      object = std::move(*constant);
    } else {
      // Any other value is computed: the pattern binds a fresh variable that a filter over the
      // MATCH compares with it. So is a floating-point number, which equals stored numbers by
      // value (1.5 is 1.50, 15e-1 and the decimal 1.5) rather than by its written form.
      std::string hidden = context.hidden_variable("value");
      object = alg::variable_term(hidden);
      context.pending_conditions.emplace_back(std::move(hidden), &entry.value);
    }
    out.push_back({node_term(variable, context), std::move(*predicate), std::move(object),
                   std::nullopt});
  }
  return {};
}

// Whether a path other than the lone node `name` names it.
bool bound_elsewhere(const std::vector<LpgPathPattern>& patterns, const std::string& name) {
  for (const auto& path : patterns) {
    const bool lone =
        path.hops.empty() && path.start.labels.empty() && path.start.properties.empty();
    if (!lone && path.start.variable == name) return true;
    for (const auto& hop : path.hops) {
      if (hop.target.variable == name || hop.variable == name) return true;
    }
  }
  return false;
}

alg::ExpandDirection expand_direction(LpgDirection direction) {
  switch (direction) {
    case LpgDirection::Outgoing: return alg::ExpandDirection::Out;
    case LpgDirection::Incoming: return alg::ExpandDirection::In;
    case LpgDirection::Both: break;
  }
  return alg::ExpandDirection::Both;
}

}  // namespace

std::expected<alg::AlgebraOp, ParseError> translate_path_patterns(
    const std::vector<LpgPathPattern>& patterns, alg::AlgebraOp input,
    LpgTranslationContext& context) {
  PatternChain chain(std::move(input));
  // Nodes of one-node paths without labels or properties, and whether the rows bind them
  // before this MATCH (the names its other patterns use are added as they come).
  std::vector<std::string> lone_nodes;
  std::vector<std::string> bound_before;
  for (const auto& path : patterns) {
    if (path.hops.empty() && path.start.labels.empty() && path.start.properties.empty() &&
        path.start.variable && context.bound_variables.contains(*path.start.variable)) {
      bound_before.push_back(*path.start.variable);
    }
  }
  for (const auto& path : patterns) {
    std::string previous = path.start.variable ? *path.start.variable
                                               : context.hidden_variable("anon");
    std::vector<alg::TriplePattern> start_patterns;
    if (auto added = add_node_patterns(path.start, previous, start_patterns, context); !added) {
      return std::unexpected(std::move(added.error()));
    }
    for (auto& pattern : start_patterns) chain.add(std::move(pattern));
    if (path.hops.empty() && start_patterns.empty()) lone_nodes.push_back(previous);
    context.bound_variables.insert(previous);
    for (const auto& hop : path.hops) {
      std::string target = hop.target.variable ? *hop.target.variable
                                               : context.hidden_variable("anon");
      // The target's names resolve before the relationship type's.
      std::vector<alg::TriplePattern> target_patterns;
      if (auto added = add_node_patterns(hop.target, target, target_patterns, context); !added) {
        return std::unexpected(std::move(added.error()));
      }
      std::optional<alg::TermPattern> type_term;
      if (hop.rel_type) {
        auto resolved =
            resolve_name(*context.vocabulary, LpgNameKind::RelationshipType, *hop.rel_type);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        type_term = std::move(*resolved);
      }
      if (hop.quantifier) {
        alg::VarLengthExpand expand{chain.take(), previous,
                                    hop.variable ? *hop.variable : context.hidden_variable("rel"),
                                    target, expand_direction(hop.direction),
                                    hop.quantifier->min, hop.quantifier->max, {}};
        if (type_term) expand.types.push_back(std::move(*type_term));
        chain.add_node(std::move(expand));
      } else {
        if (hop.variable && hop.rel_type) context.type_by_variable[*hop.variable] = *hop.rel_type;
        alg::TermPattern predicate =
            type_term ? std::move(*type_term)
                      : alg::variable_term(hop.variable ? *hop.variable
                                                        : context.hidden_variable("rel"));
        if (hop.variable) context.substitutions.insert_or_assign(*hop.variable, alg::Leaf{predicate});
        alg::TriplePattern forward{node_term(previous, context), predicate,
                                   node_term(target, context), std::nullopt};
        alg::TriplePattern backward{node_term(target, context), predicate,
                                    node_term(previous, context), std::nullopt};
        switch (hop.direction) {
          case LpgDirection::Outgoing: chain.add(std::move(forward)); break;
          case LpgDirection::Incoming: chain.add(std::move(backward)); break;
          case LpgDirection::Both: {
            // Either way round: one union per hop, joined in sequence, so that a path of k
            // undirected hops stays linear in k.
            alg::Union either;
            either.branches.emplace_back(alg::Bgp{{std::move(forward)}});
            either.branches.emplace_back(alg::Bgp{{std::move(backward)}});
            chain.add_node(std::move(either));
            break;
          }
        }
      }
      for (auto& pattern : target_patterns) chain.add(std::move(pattern));
      context.bound_variables.insert(target);
      if (hop.variable) context.bound_variables.insert(*hop.variable);
      previous = std::move(target);
    }
  }
  // A lone node that nothing else binds is any resource that is the subject of a triple, each
  // once.
  for (const auto& node : lone_nodes) {
    if (std::find(bound_before.begin(), bound_before.end(), node) != bound_before.end()) continue;
    if (bound_elsewhere(patterns, node)) continue;
    const bool fixed = context.node_constants.contains(node);
    alg::Bgp subjects{{alg::TriplePattern{node_term(node, context),
                                          alg::variable_term(context.hidden_variable("p")),
                                          alg::variable_term(context.hidden_variable("o")),
                                          std::nullopt}}};
    chain.add_node(alg::Distinct{
        alg::Project{std::move(subjects), fixed ? std::vector<std::string>{}
                                                : std::vector<std::string>{node}}});
  }
  return chain.finish();
}

}  // namespace zinq::algebra_lpg
