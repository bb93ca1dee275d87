// Reasoning profiles from reasoner values, and the shapes the rewrite gives basic graph patterns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zinq/reasoner/rewrite.hpp>

namespace zinq::reasoner {
namespace {

using namespace zinq::algebra;
using P = ReasoningProfile;

TermPattern v(const std::string& name) { return variable_term(name); }
// Prepends "urn:", so i("C") equals the "urn:C" that the schema helpers are given as a full
// string. A schema entry written without the prefix would match none of these patterns.
TermPattern i(const std::string& name) { return iri_term("urn:" + name); }
// The graph term starts out empty. Cases that need a pattern under GRAPH set it on the finished
// value.
TriplePattern tp(TermPattern s, TermPattern p, TermPattern o) {
  return {std::move(s), std::move(p), std::move(o), std::nullopt};
}
AlgebraOp bgp(std::vector<TriplePattern> patterns) { return Bgp{std::move(patterns)}; }
AlgebraOp one(TriplePattern t) { return bgp({std::move(t)}); }
// The expected wrapper for a pattern that has alternatives. Projecting onto the pattern's own
// variables hides the fresh ones, and Distinct then collapses a solution reached by several
// branches or by several values of a fresh variable. Results are compared as whole trees, so the
// order of both vars and branches counts.
AlgebraOp expanded(std::vector<std::string> vars, std::vector<AlgebraOp> branches) {
  return Distinct{Project{Union{std::move(branches)}, std::move(vars)}};
}
AlgebraOp join(AlgebraOp a, AlgebraOp b) { return Join{std::move(a), std::move(b)}; }
// The range alternative of a class pattern whose subject may be a literal, which is of no class.
AlgebraOp not_literal(AlgebraOp input, TermPattern subject) {
  return Filter{std::move(input),
                Unary{UnaryOperator::Not, FunctionCall{BuiltinFunction::IsLiteral, {Leaf{std::move(subject)}}}}};
}

TEST(Rewrite, ParseReasoningProfiles) {
  struct Case {
    const char* value;
    std::vector<P> expected;
  };
  // Alone, owl-rl brings Rdfs in ahead of itself, but a list that names both keeps the written
  // order, and repeats are kept too. One "none" anywhere empties the result, so "rdfs, none" gives
  // no profile. Unknown names add nothing, empty items are skipped, and trimming covers Unicode
  // spaces as well as ASCII ones.
  const std::vector<Case> cases = {
      {"rdfs", {P::Rdfs}},
      {"RDFS", {P::Rdfs}},
      {"  owl-rl  ", {P::Rdfs, P::OwlRl}},
      {"\u00A0owl-rl\u3000", {P::Rdfs, P::OwlRl}},
      {"owl-rl,rdfs", {P::OwlRl, P::Rdfs}},
      {"rdfs,rdfs", {P::Rdfs, P::Rdfs}},
      {"rdfs, none", {}},
      {"OFF", {}},
      {"owl, rdf", {}},
      {"", {}},
      {",,rdfs,", {P::Rdfs}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_reasoning_profiles(c.value), c.expected);
  }
}

RewriteSchema class_schema() {
  // B below C; C the domain of q and the range of r.
  RewriteSchema s;
  // B has nothing below it and is neither a domain nor a range, so a type pattern for B has no
  // alternatives. The workspace test relies on this.
  schema_add_subclass(s, "urn:B", "urn:C");
  schema_add_domain(s, "urn:q", "urn:C");
  schema_add_range(s, "urn:r", "urn:C");
  return s;
}

TEST(Rewrite, RdfsShapes) {
  const auto type = TermPattern{RdfType{}};
  RewriteSchema unrelated;
  schema_add_subclass(unrelated, "urn:X", "urn:Y");
  // Neighbouring patterns share a variable. The lambda builds a new tree per call, so the input
  // can be moved from while the expected value stays whole.
  const auto three = [] { return bgp({tp(v("a"), i("p1"), v("b")), tp(v("b"), i("p2"), v("c")),
                                      tp(v("c"), i("p3"), v("d"))}); };
  struct Case {
    const char* name;
    AlgebraOp input;
    std::vector<P> profiles;
    RewriteSchema schema;
    AlgebraOp expected;
  };
  std::vector<Case> cases;
  // The schema would expand C, so only the empty profile list can explain the unchanged result.
  cases.push_back({"no profiles: unchanged", one(tp(v("x"), type, i("C"))), {}, class_schema(),
                   one(tp(v("x"), type, i("C")))});
  cases.push_back({"empty schema: one Bgp stays", three(), {P::Rdfs}, {}, three()});
  // A schema with any content splits the Bgp into one Bgp per pattern even when none of them
  // matches it. Patterns 1, 2 and 3 become (1 join 2) join 3, in their written order.
  cases.push_back({"unrelated schema: split left-deep", three(), {P::Rdfs}, unrelated,
                   join(join(one(tp(v("a"), i("p1"), v("b"))), one(tp(v("b"), i("p2"), v("c")))),
                        one(tp(v("c"), i("p3"), v("d"))))});
  cases.push_back({"empty Bgp", bgp({}), {P::Rdfs}, class_schema(), bgp({})});
  // With a variable as class or predicate there is no IRI to look up in the schema, so neither
  // pattern gains alternatives; they are still split and joined.
  cases.push_back({"variable class and predicate untouched",
                   bgp({tp(v("x"), type, v("c")), tp(v("s"), v("p"), v("o"))}), {P::Rdfs},
                   class_schema(),
                   join(one(tp(v("x"), type, v("c"))), one(tp(v("s"), v("p"), v("o"))))});
  // Having a q value puts x in C by the domain, and being an r value does so by the range. Only
  // the range branch has x in object position, where a literal can bind, hence its filter. Both
  // fresh variables draw on one counter: the domain takes 0, the range 1.
  cases.push_back(
      {"type of C: itself, sub-class, domain, range", one(tp(v("x"), type, i("C"))), {P::Rdfs},
       class_schema(),
       expanded({"x"}, {one(tp(v("x"), type, i("C"))), one(tp(v("x"), type, i("B"))),
                        one(tp(v("x"), i("q"), v("__rdfs_dom_0"))),
                        not_literal(one(tp(v("__rdfs_rng_1"), i("r"), v("x"))), v("x"))})});
  // The pattern has no variables, so the projection list is empty and Distinct leaves at most one
  // solution, however many branches match.
  cases.push_back(
      {"type of C for an IRI: its range alternative needs no filter", one(tp(i("k"), type, i("C"))),
       {P::Rdfs}, class_schema(),
       expanded({}, {one(tp(i("k"), type, i("C"))), one(tp(i("k"), type, i("B"))),
                     one(tp(i("k"), i("q"), v("__rdfs_dom_0"))),
                     one(tp(v("__rdfs_rng_1"), i("r"), i("k")))})});
  {
    // The full rdf:type IRI keeps its form in the sub-class alternative.
    const TermPattern full = iri_term(std::string(kRdfType));
    RewriteSchema s;
    schema_add_subclass(s, "urn:B", "urn:C");
    cases.push_back({"full type IRI", one(tp(i("k"), full, i("C"))), {P::Rdfs}, std::move(s),
                     expanded({}, {one(tp(i("k"), full, i("C"))), one(tp(i("k"), full, i("B")))})});
  }
  {
    RewriteSchema s;
    schema_add_subproperty(s, "urn:p2", "urn:p");
    TriplePattern in_graph = tp(v("a"), i("p"), v("b"));
    in_graph.graph = v("g");
    // The alternative must carry the same graph term, or it would match outside ?g. That variable
    // is also projected, after a and b.
    TriplePattern alt = tp(v("a"), i("p2"), v("b"));
    alt.graph = v("g");
    cases.push_back({"sub-property keeps the graph term", one(in_graph), {P::Rdfs}, std::move(s),
                     expanded({"a", "b", "g"}, {one(in_graph), one(alt)})});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite_query_for_reasoning(std::move(c.input), c.profiles, c.schema, nullptr),
              c.expected);
  }
}

// Were the numbering to restart in each Bgp, two unrelated fresh variables could share a name, and
// a join between them would wrongly force their values to be equal.
TEST(Rewrite, FreshVariablesAreNumberedAcrossTheQuery) {
  const auto type = TermPattern{RdfType{}};
  // First Bgp makes two fresh variables, so the second Bgp's begins at 2.
  AlgebraOp query = Union{{one(tp(v("x"), type, i("C"))), one(tp(v("y"), type, i("C")))}};
  const auto out = rewrite_query_for_reasoning(std::move(query), {P::Rdfs}, class_schema(), nullptr);
  const auto& u = std::get<Union>(out);
  // Unwraps Distinct, Project and Union to reach one alternative. Branch 2 is the domain
  // alternative, with its fresh variable as object; branch 3 is the range alternative, with it as
  // subject and a literal filter to step through first. A different tree shape makes std::get
  // throw, which fails the test.
  const auto branch_var = [](const AlgebraOp& op, std::size_t branch) {
    const auto& union_op = std::get<Union>(*std::get<Project>(*std::get<Distinct>(op).input).input);
    const AlgebraOp* alternative = &union_op.branches[branch];
    if (const auto* filter = std::get_if<Filter>(alternative)) alternative = &*filter->input;
    const auto& t = std::get<Bgp>(*alternative).patterns[0];
    return std::get<PatternVariable>(branch == 2 ? t.object : t.subject).name;
  };
  EXPECT_EQ(branch_var(u.branches[0], 2), "__rdfs_dom_0");
  EXPECT_EQ(branch_var(u.branches[0], 3), "__rdfs_rng_1");
  EXPECT_EQ(branch_var(u.branches[1], 2), "__rdfs_dom_2");
  EXPECT_EQ(branch_var(u.branches[1], 3), "__rdfs_rng_3");
}

TEST(Rewrite, OwlShapes) {
  OwlPropertyAxioms axioms;
  owl_axioms_add_transitive(axioms, "urn:t");
  owl_axioms_add_inverse(axioms, "urn:p", "urn:q");
  owl_axioms_add_symmetric(axioms, "urn:s");
  // The property s is now both symmetric and transitive, which the combined case below needs.
  owl_axioms_add_transitive(axioms, "urn:s");
  RewriteSchema schema;
  schema_add_subproperty(schema, "urn:p2", "urn:p");
  // Builds the one-or-more path s p+ o that stands in for a transitive property.
  const auto plus = [](const char* s, const char* p, const char* o) {
    return AlgebraOp{Path{PathPattern{v(s), PathOneOrMore{PathPredicate{std::get<IriRef>(i(p))}}, v(o), std::nullopt}}};
  };
  struct Case {
    const char* name;
    AlgebraOp input;
    AlgebraOp expected;
  };
  std::vector<Case> cases;
  // No Distinct is needed here, because a SPARQL one-or-more path already yields each pair of ends
  // once.
  cases.push_back({"transitive alone is a path", one(tp(v("a"), i("t"), v("b"))), plus("a", "t", "b")});
  // The expansions nest: the inverse alternative, b q a, wraps only the original p branch, while
  // the p2 branch beside it stays a plain pattern.
  cases.push_back({"inverse under a sub-property expansion", one(tp(v("a"), i("p"), v("b"))),
                   expanded({"a", "b"},
                            {expanded({"a", "b"}, {one(tp(v("a"), i("p"), v("b"))),
                                                   one(tp(v("b"), i("q"), v("a")))}),
                             one(tp(v("a"), i("p2"), v("b")))})});
  // The forward direction becomes a path, while the symmetric alternative is a single swapped
  // triple.
  cases.push_back({"symmetric and transitive", one(tp(v("a"), i("s"), v("b"))),
                   expanded({"a", "b"}, {plus("a", "s", "b"), one(tp(v("b"), i("s"), v("a")))})});
  // Here t is the class and not the predicate, so its transitive axiom does not apply, and the
  // schema holds nothing about it as a class.
  cases.push_back({"type patterns are left to the RDFS rewrite",
                   one(tp(v("a"), TermPattern{RdfType{}}, i("t"))),
                   one(tp(v("a"), TermPattern{RdfType{}}, i("t")))});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite_query_for_reasoning(std::move(c.input), {P::OwlRl, P::Rdfs}, schema, &axioms),
              c.expected);
  }
}

// Read from an inferred workspace, the patterns the rewrite would expand answer distinct
// solutions outside GRAPH; everything else keeps one basic graph pattern for the optimiser.
TEST(Rewrite, DistinctEntailedPatternsForWorkspaces) {
  RewriteSchema schema = class_schema();
  schema_add_subproperty(schema, "urn:p2", "urn:p");
  OwlPropertyAxioms axioms;
  owl_axioms_add_transitive(axioms, "urn:t");
  const auto type = TermPattern{RdfType{}};
  // Uses p, which has a sub-property, so only its graph term keeps this pattern from being treated
  // as entailed.
  TriplePattern in_graph = tp(v("c"), i("p"), v("d"));
  in_graph.graph = v("g");
  // The pattern itself is unchanged and gets no Union; only its solutions are made distinct over
  // its own variables.
  const auto distinct = [](std::vector<std::string> vars, TriplePattern t) {
    return AlgebraOp{Distinct{Project{one(std::move(t)), std::move(vars)}}};
  };
  struct Case {
    const char* name;
    AlgebraOp input;
    std::vector<P> profiles;
    AlgebraOp expected;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing entailed: the Bgp stays",
                   bgp({tp(v("a"), i("u"), v("b")), tp(v("b"), type, i("B"))}), {P::Rdfs},
                   bgp({tp(v("a"), i("u"), v("b")), tp(v("b"), type, i("B"))})});
  cases.push_back({"no profile", one(tp(v("a"), i("p"), v("b"))), {}, one(tp(v("a"), i("p"), v("b")))});
  cases.push_back({"an entailed pattern alone", one(tp(v("x"), type, i("C"))), {P::Rdfs},
                   distinct({"x"}, tp(v("x"), type, i("C")))});
  // Of the three patterns only a p b is pulled out. The other two stay together in one Bgp, in
  // their written order, on the left of the join.
  cases.push_back({"kept patterns first, under GRAPH kept",
                   bgp({tp(v("a"), i("p"), v("b")), tp(v("b"), i("u"), v("c")), in_graph}), {P::Rdfs},
                   join(bgp({tp(v("b"), i("u"), v("c")), in_graph}),
                        distinct({"a", "b"}, tp(v("a"), i("p"), v("b"))))});
  // The axioms are passed in here too, so it is the profile list that decides whether they count.
  cases.push_back({"a transitive property only with owl-rl", one(tp(v("a"), i("t"), v("b"))), {P::Rdfs},
                   one(tp(v("a"), i("t"), v("b")))});
  cases.push_back({"a transitive property", one(tp(v("a"), i("t"), v("b"))), {P::Rdfs, P::OwlRl},
                   distinct({"a", "b"}, tp(v("a"), i("t"), v("b")))});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(distinct_entailed_patterns(std::move(c.input), c.profiles, schema, &axioms), c.expected);
  }
}

TEST(Rewrite, WhatTheWalkEntersAndLeaves) {
  RewriteSchema schema;
  schema_add_subproperty(schema, "urn:p2", "urn:p");
  const auto pattern = [] { return tp(v("a"), i("p"), v("b")); };
  const auto rewritten = [&] { return expanded({"a", "b"}, {one(pattern()), one(tp(v("a"), i("p2"), v("b")))}); };
  // Names p directly, so it shows that a property path gains no sub-property alternatives.
  const AlgebraOp path = Path{PathPattern{v("a"), PathPredicate{std::get<IriRef>(i("p"))}, v("b"), std::nullopt}};
  const AlgebraOp values = Values{{"a"}, {{i("x")}}};
  // The filter's input is Empty, so any change could come only from entering the pattern inside
  // EXISTS.
  const AlgebraOp exists_filter = Filter{Empty{}, Expression{Exists{one(pattern())}}};
  for (const AlgebraOp& untouched : {path, values, exists_filter}) {
    EXPECT_EQ(rewrite_query_for_reasoning(untouched, {P::Rdfs}, schema, nullptr), untouched);
  }
  // The alternatives are built inside the Graph node, whose name is kept, and the patterns' own
  // graph terms stay empty.
  EXPECT_EQ(rewrite_query_for_reasoning(Graph{one(pattern()), i("g")}, {P::Rdfs}, schema, nullptr),
            AlgebraOp(Graph{rewritten(), i("g")}));
  // A Service body is expanded with the same schema as the rest of the query, inside the node.
  EXPECT_EQ(rewrite_query_for_reasoning(Service{one(pattern()), i("e"), false}, {P::Rdfs}, schema,
                                        nullptr),
            AlgebraOp(Service{rewritten(), i("e"), false}));
}

}  // namespace
}  // namespace zinq::reasoner
