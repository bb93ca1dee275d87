/*
 * Rewrites a query's algebra so that its basic graph patterns also match what a schema entails.
 * Each pattern with entailed alternatives becomes a distinct union of them, projected to the
 * pattern's own variables, and the parts of a basic graph pattern are joined again in an order
 * that avoids cross products where it can. The RDFS pass runs before the OWL-RL pass, which works
 * on the first one's output. A separate entry point adds no alternatives and only makes the
 * solutions of such patterns distinct. Profile names are parsed from a comma-separated text.
 */
#include <zinq/reasoner/rewrite.hpp>

#include <zinq/algebra/rewrite_rules.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace zinq::reasoner {

using algebra::AlgebraOp;
using algebra::TermPattern;
using algebra::TriplePattern;

namespace {

// Unicode White_Space, as UTF-8 sequences, at the front or back of `text`.
std::size_t white_space_length(std::string_view text, bool at_end) {
  // Only the characters that take several bytes are listed; the one-byte ones are caught by the
  // range test below.
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
      "\u202F", "\u205F", "\u3000"};
  // front() and back() are undefined on an empty view, and the zero returned here is also what
  // ends the loops in trim.
  if (text.empty()) return 0;
  const unsigned char edge = at_end ? text.back() : text.front();
  if (edge == ' ' || (edge >= 0x09 && edge <= 0x0D)) return 1;
  for (const auto w : kMultiByte) {
    if (at_end ? text.ends_with(w) : text.starts_with(w)) return w.size();
  }
  return 0;
}

// Each call measures one character, so the loops repeat until none is left. For a space, "rdfs"
// and U+00A0 the first loop removes one byte and the second two. The result is a view into the
// caller's text.
std::string_view trim(std::string_view text) {
  while (const auto n = white_space_length(text, false)) text.remove_prefix(n);
  while (const auto n = white_space_length(text, true)) text.remove_suffix(n);
  return text;
}

// Only ASCII letters matter: no other character lower-cases to a letter of the words looked for
// ("rdfs", "owl-rl", "none", "off"), so ASCII folding decides the same as full folding.
std::string fold(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// Gives nothing for variables, literals, IRI references that are not in full form and the
// dedicated rdf:type term. The result is a view, so it must not outlive what it was read from.
std::optional<std::string_view> full_iri(const TermPattern& term) {
  if (const auto* ref = std::get_if<algebra::IriRef>(&term); ref != nullptr && ref->is_full()) {
    return ref->full().text();
  }
  return std::nullopt;
}

// The predicate has two forms, a dedicated term and the full IRI. Both must be recognised, or a
// class pattern written with the IRI would be expanded as an ordinary property.
bool is_type_predicate(const TermPattern& p) {
  if (std::holds_alternative<algebra::RdfType>(p)) return true;
  const auto iri = full_iri(p);
  return iri && *iri == kRdfType;
}

TriplePattern pattern(const TermPattern& s, const TermPattern& p, const TermPattern& o,
                      const std::optional<TermPattern>& g) {
  return TriplePattern{s, p, o, g};
}

AlgebraOp single(TriplePattern t) { return algebra::Bgp{{std::move(t)}}; }

// The alternative of a class pattern through a property's range: the pattern's subject as the
// property's object. A literal object is of no class (a literal is never a subject), so a
// variable there must not bind one, and a constant literal has no such alternative.
AlgebraOp range_branch(const TriplePattern& t, std::string_view property, TermPattern fresh) {
  // For `?x a C` and a property q with range C this builds `?fresh q ?x`: whatever q points at is
  // a C.
  AlgebraOp branch = single(pattern(std::move(fresh), algebra::iri_term(property), t.subject, t.graph));
  if (!std::holds_alternative<algebra::PatternVariable>(t.subject) &&
      !std::holds_alternative<algebra::PatternLiteral>(t.subject)) {
    return branch;
  }
  // For a constant literal the condition is false on every row, so the branch stays in the union
  // but yields nothing.
  algebra::Expression not_literal = algebra::Unary{
      algebra::UnaryOperator::Not,
      algebra::FunctionCall{algebra::BuiltinFunction::IsLiteral, {algebra::Leaf{t.subject}}}};
  return algebra::Filter{std::move(branch), std::move(not_literal)};
}

// The pattern's variables in written order, its graph's last, each once.
std::vector<std::string> own_variables(const TriplePattern& t) {
  // `?x p ?x` in graph `?g` gives x, g. Names are compared one by one because the list keeps
  // written order, which a set would not promise.
  std::vector<std::string> variables;
  for (const TermPattern* term : {&t.subject, &t.predicate, &t.object}) {
    if (const auto* v = std::get_if<algebra::PatternVariable>(term)) {
      if (std::find(variables.begin(), variables.end(), v->name) == variables.end()) {
        variables.push_back(v->name);
      }
    }
  }
  if (t.graph) {
    if (const auto* v = std::get_if<algebra::PatternVariable>(&*t.graph)) {
      if (std::find(variables.begin(), variables.end(), v->name) == variables.end()) {
        variables.push_back(v->name);
      }
    }
  }
  return variables;
}

// The distinct solutions of the original pattern's own variables over its alternatives.
AlgebraOp expanded(const TriplePattern& t, std::vector<AlgebraOp> branches) {
  // The projection has to sit inside the Distinct. It drops the fresh variables, so a subject with
  // two values for a property whose domain is the class gives one row; with the fresh variable
  // still present the two rows would differ and both survive.
  return algebra::Distinct{
      algebra::Project{algebra::Union{std::move(branches)}, own_variables(t)}};
}

// Joins the parts of one basic graph pattern left-deep, `variables[i]` being those of the
// pattern that part i stands for. The optimiser orders the patterns of a basic graph pattern but
// not the operands of a join, so the parts are taken in an order where each shares a variable
// with those joined before whenever one does (the first such in written order, else the first
// left): in a query's written order, type patterns of unrelated variables would otherwise meet
// as a cross product before the patterns that link them.
AlgebraOp join_parts(std::vector<AlgebraOp> parts, std::vector<algebra::VariableSet> variables) {
  // Needs at least one part and one variable set for each part. For sets {a}, {b}, {a, b} the
  // order becomes 0, 2, 1: part 1 shares nothing with {a}, part 2 does and brings in b, and then
  // part 1 is linked as well.
  std::vector<bool> taken(parts.size(), false);
  algebra::VariableSet bound = variables.front();
  taken.front() = true;
  std::vector<AlgebraOp> rest;
  rest.reserve(parts.size() - 1);
  for (std::size_t joined = 1; joined < parts.size(); ++joined) {
    // parts.size() stands for "none found yet"; the search loop also ends as soon as it changes.
    std::size_t next = parts.size();
    for (std::size_t i = 0; i < parts.size() && next == parts.size(); ++i) {
      if (taken[i]) continue;
      for (const auto& name : variables[i]) {
        if (bound.contains(name)) {
          next = i;
          break;
        }
      }
    }
    if (next == parts.size()) {
      // Nothing left is linked to what is joined, so a cross product cannot be avoided at this
      // step. An untaken part exists, because fewer than parts.size() have been joined.
      next = static_cast<std::size_t>(std::find(taken.begin(), taken.end(), false) - taken.begin());
    }
    taken[next] = true;
    bound.insert(variables[next].begin(), variables[next].end());
    rest.push_back(std::move(parts[next]));
  }
  return join_all_left_deep(std::move(parts.front()), std::move(rest));
}

}  // namespace

// Reads names in any letter case with surrounding white space. Unknown and empty pieces are
// ignored, and repeated names are kept.
std::vector<ReasoningProfile> parse_reasoning_profiles(std::string_view value) {
  std::vector<std::string> pieces;
  for (;;) {
    // Without a comma, find gives npos and substr takes the whole rest, so the last piece is added
    // before the loop ends.
    const auto comma = value.find(',');
    pieces.push_back(fold(trim(value.substr(0, comma))));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  std::vector<ReasoningProfile> out;
  for (const auto& piece : pieces) {
    // Switches reasoning off wherever it stands in the list: "rdfs,off" gives no profiles, even
    // though rdfs was already added.
    if (piece == "none" || piece == "off") return {};
    if (piece == "rdfs") out.push_back(ReasoningProfile::Rdfs);
    if (piece == "owl-rl") out.push_back(ReasoningProfile::OwlRl);
  }
  const auto has = [&](ReasoningProfile p) { return std::find(out.begin(), out.end(), p) != out.end(); };
  // OWL-RL implies RDFS, so "owl-rl" alone gives Rdfs, then OwlRl.
  if (has(ReasoningProfile::OwlRl) && !has(ReasoningProfile::Rdfs)) {
    out.insert(out.begin(), ReasoningProfile::Rdfs);
  }
  return out;
}

// For rest [b, c] the result is Join(Join(first, b), c); an empty rest gives back `first` alone.
AlgebraOp join_all_left_deep(AlgebraOp first, std::vector<AlgebraOp> rest) {
  AlgebraOp acc = std::move(first);
  for (auto& next : rest) acc = algebra::Join{std::move(acc), std::move(next)};
  return acc;
}

// Replaces each basic graph pattern reached through algebra::children, in place. What `rewrite`
// returns is not visited again, so a rewrite may itself produce basic graph patterns without
// causing endless recursion.
AlgebraOp rewrite_bgps(AlgebraOp op, const BgpRewrite& rewrite) {
  if (auto* bgp = std::get_if<algebra::Bgp>(&op)) return rewrite(std::move(bgp->patterns));
  for (AlgebraOp* child : algebra::children(op)) *child = rewrite_bgps(std::move(*child), rewrite);
  return op;
}

// Adds the alternatives that follow from subclasses, subproperties, domains and ranges. Take class
// C with subclass D, a property p with domain C and a property q with range C: `?x a C` becomes
// the union of itself, `?x a D`, `?x p ?f0` and `?f1 q ?x`, the last filtered to non-literals.
AlgebraOp rewrite_bgp_rdfs(std::vector<TriplePattern> patterns, const RewriteSchema& schema,
                           std::uint32_t& counter) {
  // join_parts reads the first part without a check, so an empty pattern list must not reach it.
  if (patterns.empty()) return algebra::Bgp{};
  // The number comes from the caller's counter, which runs on through the whole query. Restarting
  // it for each basic graph pattern would repeat names across them.
  const auto fresh = [&](std::string_view kind) {
    return algebra::variable_term(std::string(kFreshVariablePrefix) + std::string(kind) + "_" +
                                  std::to_string(counter++));
  };
  std::vector<AlgebraOp> parts;
  std::vector<algebra::VariableSet> variables;
  parts.reserve(patterns.size());
  for (auto& t : patterns) {
    // Taken from the pattern as written, before it may be moved below. Fresh variables are thus
    // left out, as they are not visible outside their part.
    variables.push_back(algebra::pattern_variables(t));
    std::vector<AlgebraOp> branches;
    if (is_type_predicate(t.predicate)) {
      // A class given by a variable has no entry in the schema to look up, so such a pattern stays
      // as it is.
      if (const auto c = full_iri(t.object)) {
        const auto sub = schema_descendants(schema.subclasses_of, *c);
        const auto dom = properties_implying_class(schema, *c, schema.domains);
        const auto rng = properties_implying_class(schema, *c, schema.ranges);
        // With no alternatives the pattern stays plain and avoids the cost of a union and a
        // Distinct.
        if (!sub.empty() || !dom.empty() || !rng.empty()) {
          branches.push_back(single(t));
          for (const auto& x : sub) {
            branches.push_back(single(pattern(t.subject, t.predicate, algebra::iri_term(x), t.graph)));
          }
          for (const auto& q : dom) {
            branches.push_back(single(pattern(t.subject, algebra::iri_term(q), fresh("dom"), t.graph)));
          }
          for (const auto& q : rng) {
            branches.push_back(range_branch(t, q, fresh("rng")));
          }
        }
      }
    } else if (const auto p = full_iri(t.predicate)) {
      const auto sub = schema_descendants(schema.subproperties_of, *p);
      if (!sub.empty()) {
        branches.push_back(single(t));
        for (const auto& x : sub) {
          branches.push_back(single(pattern(t.subject, algebra::iri_term(x), t.object, t.graph)));
        }
      }
    }
    // Unexpanded patterns become single-pattern parts of their own, so written order is kept up to
    // the join and join_parts can place each one by itself.
    parts.push_back(branches.empty() ? single(std::move(t)) : expanded(t, std::move(branches)));
  }
  return join_parts(std::move(parts), std::move(variables));
}

// Handles inverse, symmetric and transitive properties; type patterns and predicates that are not
// full IRIs pass through. If p has inverse q and is symmetric, `?a p ?b` becomes the union of
// itself, `?b q ?a` and `?b p ?a`.
AlgebraOp rewrite_bgp_owl(std::vector<TriplePattern> patterns, const OwlPropertyAxioms& axioms) {
  if (patterns.empty()) return algebra::Bgp{};
  std::vector<AlgebraOp> parts;
  std::vector<algebra::VariableSet> variables;
  parts.reserve(patterns.size());
  for (auto& t : patterns) {
    variables.push_back(algebra::pattern_variables(t));
    const auto p = is_type_predicate(t.predicate) ? std::nullopt : full_iri(t.predicate);
    if (!p) {
      parts.push_back(single(std::move(t)));
      continue;
    }
    const IriSet& inverses = executor::closure_get_or_empty(axioms.inverse_of, *p);
    const bool symmetric = axioms.symmetric.contains(*p);
    AlgebraOp first = single(t);
    // A one-or-more path replaces the plain pattern and does not stand beside it, since a path of
    // one step already covers the direct match. std::get cannot throw here, because full_iri gives
    // a value only for an IriRef.
    if (axioms.transitive.contains(*p)) {
      first = algebra::Path{algebra::PathPattern{
          t.subject,
          algebra::PathOneOrMore{algebra::PathPredicate{std::get<algebra::IriRef>(t.predicate)}},
          t.object, t.graph}};
    }
    // A property that is only transitive has a single alternative, so its path is used as it is,
    // without union or projection.
    if (inverses.empty() && !symmetric) {
      parts.push_back(std::move(first));
      continue;
    }
    std::vector<AlgebraOp> branches;
    branches.push_back(std::move(first));
    for (const auto& q : inverses) {
      branches.push_back(single(pattern(t.object, algebra::iri_term(q), t.subject, t.graph)));
    }
    if (symmetric) branches.push_back(single(pattern(t.object, t.predicate, t.subject, t.graph)));
    parts.push_back(expanded(t, std::move(branches)));
  }
  return join_parts(std::move(parts), std::move(variables));
}

namespace {

// Whether rewrite_bgp_rdfs gives the pattern alternatives.
bool rdfs_expands(const TriplePattern& t, const RewriteSchema& schema) {
  // Has to test the same conditions as rewrite_bgp_rdfs. If one changes, the other must follow, or
  // distinct_entailed_patterns would pick different patterns from those the rewrite expands.
  if (is_type_predicate(t.predicate)) {
    const auto c = full_iri(t.object);
    return c && (!schema_descendants(schema.subclasses_of, *c).empty() ||
                 !properties_implying_class(schema, *c, schema.domains).empty() ||
                 !properties_implying_class(schema, *c, schema.ranges).empty());
  }
  const auto p = full_iri(t.predicate);
  return p && !schema_descendants(schema.subproperties_of, *p).empty();
}

// Whether rewrite_bgp_owl replaces the pattern.
bool owl_expands(const TriplePattern& t, const OwlPropertyAxioms& axioms) {
  // Mirrors the conditions of rewrite_bgp_owl, including its exemption of type patterns, and has
  // to change together with it.
  if (is_type_predicate(t.predicate)) return false;
  const auto p = full_iri(t.predicate);
  return p && (!executor::closure_get_or_empty(axioms.inverse_of, *p).empty() ||
               axioms.symmetric.contains(*p) || axioms.transitive.contains(*p));
}

}  // namespace

// Adds no alternatives: it picks the patterns that the rewrites would expand and makes their
// solutions distinct, as an expanded pattern's would be. Patterns with a graph term are left
// alone.
AlgebraOp distinct_entailed_patterns(AlgebraOp op, const std::vector<ReasoningProfile>& profiles,
                                     const RewriteSchema& schema, const OwlPropertyAxioms* axioms) {
  const auto has = [&](ReasoningProfile p) {
    return std::find(profiles.begin(), profiles.end(), p) != profiles.end();
  };
  const bool rdfs = has(ReasoningProfile::Rdfs) && !schema.empty();
  const bool owl = has(ReasoningProfile::OwlRl) && axioms != nullptr && !axioms->empty();
  if (!rdfs && !owl) return op;
  return rewrite_bgps(std::move(op), [&](std::vector<TriplePattern> patterns) -> AlgebraOp {
    // The patterns that stay keep one basic graph pattern, which the optimiser orders.
    algebra::Bgp kept;
    std::vector<AlgebraOp> parts;
    std::vector<algebra::VariableSet> variables;
    for (auto& t : patterns) {
      if (!t.graph && ((rdfs && rdfs_expands(t, schema)) || (owl && owl_expands(t, *axioms)))) {
        variables.push_back(algebra::pattern_variables(t));
        // The pattern is copied, not moved, because own_variables still reads it afterwards.
        parts.push_back(algebra::Distinct{algebra::Project{single(t), own_variables(t)}});
      } else {
        kept.patterns.push_back(std::move(t));
      }
    }
    if (parts.empty()) return kept;
    if (!kept.patterns.empty()) {
      algebra::VariableSet names;
      for (const auto& t : kept.patterns) {
        const auto v = algebra::pattern_variables(t);
        names.insert(v.begin(), v.end());
      }
      // The patterns that stay go in front as one part, so join_parts starts from them and looks
      // first for parts that share their variables.
      parts.insert(parts.begin(), std::move(kept));
      variables.insert(variables.begin(), std::move(names));
    }
    if (parts.size() == 1) return std::move(parts.front());
    return join_parts(std::move(parts), std::move(variables));
  });
}

// A profile takes effect only if its schema or axioms hold something; otherwise the query comes
// back unchanged.
AlgebraOp rewrite_query_for_reasoning(AlgebraOp op, const std::vector<ReasoningProfile>& profiles,
                                      const RewriteSchema& schema,
                                      const OwlPropertyAxioms* axioms) {
  const auto has = [&](ReasoningProfile p) {
    return std::find(profiles.begin(), profiles.end(), p) != profiles.end();
  };
  if (has(ReasoningProfile::Rdfs) && !schema.empty()) {
    // Declared outside the callback, so the numbering of fresh variables continues from one basic
    // graph pattern to the next.
    std::uint32_t counter = 0;
    op = rewrite_bgps(std::move(op), [&](std::vector<TriplePattern> patterns) {
      return rewrite_bgp_rdfs(std::move(patterns), schema, counter);
    });
  }
  // Runs second so that it also reaches the patterns added by the RDFS pass. If q is a symmetric
  // subproperty of p, `?x p ?y` first gains `?x q ?y`, and this pass then adds `?y q ?x` to it. In
  // the opposite order the symmetry of q would be missed.
  if (has(ReasoningProfile::OwlRl) && axioms != nullptr && !axioms->empty()) {
    op = rewrite_bgps(std::move(op), [&](std::vector<TriplePattern> patterns) {
      return rewrite_bgp_owl(std::move(patterns), *axioms);
    });
  }
  return op;
}

}  // namespace zinq::reasoner
