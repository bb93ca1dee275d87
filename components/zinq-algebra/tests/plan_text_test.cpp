// The plan text of operator trees built by hand (the layout, every label, terms, expressions,
// paths) and the prefix map with its IRI compaction.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <zinq/algebra/plan_text.hpp>

namespace zinq::algebra::plan_text_test {
namespace {

// These one-line builders stack up: var makes a term, leaf lifts a term into an expression, triple
// and spo make patterns, and bgp wraps patterns into an operator. The cases below nest them so
// that each tree stands next to the text it must give.
TermPattern var(const char* name) { return variable_term(name); }
Expression leaf(TermPattern t) { return Leaf{std::move(t)}; }
// The fourth field, the graph term, stays empty, so these patterns print no GRAPH part; a case
// that needs one builds TriplePattern itself.
TriplePattern triple(TermPattern s, TermPattern p, TermPattern o) {
  return TriplePattern{std::move(s), std::move(p), std::move(o), std::nullopt};
}
TriplePattern spo() { return triple(var("s"), var("p"), var("o")); }
AlgebraOp bgp(std::vector<TriplePattern> patterns) { return Bgp{std::move(patterns)}; }
// The group case relies on the defaults: an Aggregate with nothing set must print as COUNT(*).
Aggregate count_star() { return Aggregate{}; }

// The text is the whole expected plan, spaces and final newline included; the name only labels a
// failure.
struct PlanCase {
  const char* name;
  AlgebraOp op;
  const char* text;
};

// Each case is rendered alone, so their order does not matter. The inner blocks keep the locals of
// the larger trees out of the other cases.
std::vector<PlanCase> plan_cases() {
  std::vector<PlanCase> cases;
  // A last child hangs on └──, and what lies under it moves in by four spaces. A single pattern
  // keeps the Bgp on one line, and a binary expression brings its own parentheses inside the
  // label's brackets.
  cases.push_back({"filter over one pattern",
                   Project{AlgebraOp{Filter{bgp({spo()}),
                                            Binary{BinaryOperator::NotEqual, leaf(var("o")),
                                                   leaf(var("s"))}}},
                           {"s"}},
                   "Project [?s]\n└── Filter [(?o != ?s)]\n    └── Bgp { ?s ?p ?o }\n"});
  // The root has no connector, and even a one-line plan ends with a newline.
  cases.push_back({"leaf alone", AlgebraOp{Empty{}}, "Empty\n"});
  // From two patterns on, the Bgp becomes a block: one pattern per line, a dot after each but the
  // last, and the closing brace in the Bgp's own column. RdfType prints as the keyword a.
  cases.push_back({"root bgp of two patterns",
                   bgp({spo(), triple(var("a"), RdfType{}, iri_term("urn:C"))}),
                   "Bgp {\n    ?s ?p ?o .\n    ?a a <urn:C>\n}\n"});
  // The block's lines carry the child's indent too: 4 columns for the last child plus 4 for the
  // block put ?s after 8 spaces, and the brace after 4.
  cases.push_back({"bgp of two patterns as the only child",
                   Distinct{bgp({spo(), spo()})},
                   "Distinct\n└── Bgp {\n        ?s ?p ?o .\n        ?s ?p ?o\n    }\n"});
  // Because Empty follows Distinct, the lines under Distinct start with │ and three spaces instead
  // of four spaces. The Bgp adds 4 columns as a last child and 4 for its block, so ?s comes after
  // 12 columns and the brace after 8.
  cases.push_back({"bgp under a child that has a sibling after it",
                   Join{Distinct{bgp({spo(), spo()})}, AlgebraOp{Empty{}}},
                   "Join\n├── Distinct\n│   └── Bgp {\n│           ?s ?p ?o .\n│           ?s ?p "
                   "?o\n│       }\n└── Empty\n"});
  cases.push_back({"empty bgp", bgp({}), "Bgp\n"});
  // An offset of 0 is still printed, while an unset limit drops its part of the label altogether.
  cases.push_back({"slice without limit", Slice{AlgebraOp{Empty{}}, 0, std::nullopt},
                   "Slice [offset=0]\n└── Empty\n"});
  cases.push_back({"slice with limit", Slice{AlgebraOp{Empty{}}, 0, 10},
                   "Slice [offset=0, limit=10]\n└── Empty\n"});
  // The semicolon separates keys from aggregates and stays even when there are no keys.
  cases.push_back({"group without keys",
                   Group{AlgebraOp{Empty{}}, {}, {AggregateBinding{"c", count_star()}}},
                   "Group [; ?c = COUNT(*)]\n└── Empty\n"});
  {
    // The separator is set here to show that a Group label leaves it out; the same field does
    // print when an aggregate stands inside an expression, as in the case "expressions" below.
    Aggregate concat{AggregateKind::GroupConcat, std::nullopt, true, Expression{leaf(var("x"))},
                     ", "};
    // A custom aggregate prints its IRI where the others print their kind, and a missing argument
    // prints as *.
    Aggregate custom{AggregateKind::Custom, iri::Iri::known("urn:agg"), false, std::nullopt,
                     std::nullopt};
    cases.push_back({"group with keys; separators are not shown",
                     Group{AlgebraOp{Empty{}},
                           {var("k"), var("j")},
                           {AggregateBinding{"g", concat}, AggregateBinding{"u", custom}}},
                     "Group [?k, ?j; ?g = GROUP_CONCAT(DISTINCT ?x), ?u = <urn:agg>(*)]\n└── Empty\n"});
  }
  // The largest 64-bit value as the upper bound means no bound and prints as ∞. An empty type list
  // leaves out the types part.
  cases.push_back({"unbounded expansion without types",
                   VarLengthExpand{AlgebraOp{Empty{}}, "a", "e", "b", ExpandDirection::Out, 1,
                                   std::numeric_limits<std::uint64_t>::max(), {}},
                   "VarLengthExpand [?a -?e-> ?b, Out, 1..∞]\n└── Empty\n"});
  // The type list has brackets of its own inside the label's, hence the double ]] at the end.
  cases.push_back({"bounded expansion with types",
                   VarLengthExpand{AlgebraOp{Empty{}}, "a", "e", "b", ExpandDirection::Both, 0, 3,
                                   {iri_term("urn:knows"), iri_term("urn:likes")}},
                   "VarLengthExpand [?a -?e-> ?b, Both, 0..3, types=[<urn:knows>, "
                   "<urn:likes>]]\n└── Empty\n"});
  // Branch management has no input operator, so the plan is a single line, and an unset source
  // drops the FROM part.
  cases.push_back({"create branch without source",
                   BranchManagement{CreateBranch{"feature", std::nullopt}},
                   "CreateBranch [\"feature\"]\n"});
  cases.push_back({"create branch from", BranchManagement{CreateBranch{"f", "main"}},
                   "CreateBranch [\"f\" FROM \"main\"]\n"});
  // The flag is set and must leave no trace, unlike Load, Drop, Create and Move below, where it
  // prints SILENT.
  cases.push_back({"drop branch, silent not shown", BranchManagement{DropBranch{"f", true}},
                   "DropBranch [\"f\"]\n"});
  // The inner quotation marks print as they are, without a backslash, so this text is for reading
  // and cannot be parsed back. The language comes before the datatype, and the base direction is
  // not shown.
  cases.push_back({"literal with a quotation mark, language and datatype",
                   bgp({triple(var("s"), iri_term("urn:p"),
                               PatternLiteral{"say \"hi\"", "en", BaseDirection::Ltr,
                                              IriRef{PrefixedName{"xsd", "string"}}})}),
                   "Bgp { ?s <urn:p> \"say \"hi\"\"@en^^xsd:string }\n"});
  // The true makes it NOT EXISTS. The nested pattern is rendered as a complete plan with its final
  // newline, which is why the closing brace falls on the next line.
  cases.push_back({"not exists",
                   Filter{AlgebraOp{Empty{}}, Exists{bgp({spo()}), true}},
                   "Filter [NOT EXISTS { Bgp { ?s ?p ?o }\n }]\n└── Empty\n"});
  cases.push_back(
      {"terms, lists, quoted triples and a graph",
       bgp({TriplePattern{BlankNodeLabel{"b"}, iri_term("urn:p"),
                          TripleTerm{var("a"), RdfType{}, TermList{{var("x"), iri_term("urn:y")}}},
                          iri_term("urn:g")}}),
       "Bgp { _:b <urn:p> << ?a a [?x, <urn:y>] >> GRAPH <urn:g> }\n"});
  {
    // The members of the negated set are joined by | inside one pair of parentheses, the only ones
    // the path text has.
    PathExpression nps = NegatedPropertySet{{IriRef{iri::Iri::known("urn:a")},
                                             IriRef{PrefixedName{"ex", "b"}}}};
    // The tree is ^p followed by the alternative (:q* or the negated set with ? and then +).
    // Printed flat, it reads by SPARQL precedence as (^p/:q*)|..., since / binds tighter than |,
    // so the grouping cannot be recovered from the text.
    PathExpression path = PathSequence{
        PathExpression{PathInverse{PathExpression{PathPredicate{IriRef{iri::Iri::known("urn:p")}}}}},
        PathExpression{PathAlternative{
            PathExpression{PathZeroOrMore{PathExpression{PathPredicate{IriRef{PrefixedName{"", "q"}}}}}},
            PathExpression{PathOneOrMore{PathExpression{PathZeroOrOne{nps}}}}}}};
    // A path's graph comes after the closing brace, whereas a pattern's graph prints inside the
    // Bgp's braces.
    cases.push_back({"path, written without parentheses",
                     Path{PathPattern{var("s"), path, var("o"), var("g")}},
                     "Path { ?s ^<urn:p>/:q*|!(<urn:a>|ex:b)?+ ?o } GRAPH ?g\n"});
  }
  {
    // The expression tree is built from the inside out: call and custom go into e, then e and agg
    // become the two sides of the remainder.
    std::vector<Expression> args;
    args.push_back(leaf(var("x")));
    args.push_back(leaf(PatternLiteral{"a", std::nullopt, std::nullopt, std::nullopt}));
    Expression call = FunctionCall{BuiltinFunction::Regex, args};
    Expression custom = CustomFunction{iri::Iri::known("urn:f"), {}};
    // The empty list of IN must still print as (), just like the empty argument list of the custom
    // function.
    Expression e = If{Expression{Unary{UnaryOperator::Not, Expression{Bound{"x"}}}},
                      Expression{Coalesce{{call, custom}}},
                      Expression{In{leaf(var("y")), {}}}};
    Expression not_in = NotIn{leaf(var("y")), {leaf(var("z")), leaf(var("w"))}};
    // In an expression the separator does print, and whatever the kind: here a SUM carries one.
    Expression agg = Aggregate{AggregateKind::Sum, std::nullopt, true, Expression{leaf(var("v"))},
                               ";"};
    // Only the binary operator adds parentheses; IF, COALESCE and ?y IN () stand bare inside it.
    // NOT IN sits in the Filter below, so one plan covers both list forms.
    cases.push_back({"expressions",
                     Extend{AlgebraOp{Filter{AlgebraOp{Empty{}}, not_in}}, "r",
                            Binary{BinaryOperator::Remainder, e, agg}},
                     "Extend [?r = (IF(!BOUND(?x), COALESCE(REGEX(?x, \"a\"), <urn:f>()), ?y IN "
                     "()) % SUM(DISTINCT ?v; separator=\";\"))]\n└── Filter [?y NOT IN (?z, "
                     "?w)]\n    └── Empty\n"});
  }
  // Graph has a sibling after it, so its Bgp sits behind a │. A Union of one branch keeps its own
  // level instead of giving way to that branch, and the order flag true means ascending.
  cases.push_back({"order, left join, graph, union of one branch",
                   Order{AlgebraOp{LeftJoin{AlgebraOp{Graph{bgp({}), var("g")}},
                                            AlgebraOp{Union{{AlgebraOp{Empty{}}}}},
                                            Expression{leaf(var("b"))}}},
                         {OrderCondition{leaf(var("a")), true},
                          OrderCondition{leaf(var("b")), false}}},
                   "Order [ASC(?a), DESC(?b)]\n└── LeftJoin [?b]\n    ├── Graph [?g]\n    │   "
                   "└── Bgp\n    └── Union\n        └── Empty\n"});
  // An empty projection still prints its brackets. Values reports the number of its rows and not
  // their contents, so three empty rows give (3 rows).
  cases.push_back({"project of no variables, values, service, lateral, minus",
                   Project{AlgebraOp{Minus{AlgebraOp{Lateral{
                                               AlgebraOp{Values{{"a", "b"}, {{}, {}, {}}}},
                                               AlgebraOp{Service{AlgebraOp{Empty{}},
                                                                 iri_term("urn:svc"), true}}}},
                                           AlgebraOp{Reduced{AlgebraOp{Ask{AlgebraOp{Empty{}}}}}}}},
                           {}},
                   "Project []\n└── Minus\n    ├── Lateral\n    │   ├── Values [?a, ?b] (3 rows)\n"
                   "    │   └── Service SILENT [<urn:svc>]\n    │       └── Empty\n    └── Reduced\n"
                   "        └── Ask\n            └── Empty\n"});
  // Construct gives only the number of its templates, while Describe lists its targets.
  cases.push_back({"construct, describe",
                   Construct{AlgebraOp{Describe{AlgebraOp{Empty{}}, {var("x"), iri_term("urn:y")}}},
                             {TripleTemplate{var("s"), var("p"), var("o")}}},
                   "Construct (1 triples)\n└── Describe [?x, <urn:y>]\n    └── Empty\n"});
  // Both template lists appear as counts, deletions first, whatever their order of execution.
  cases.push_back({"updates",
                   Modify{AlgebraOp{Empty{}}, {spo(), spo()}, {spo()}, std::nullopt},
                   "Modify [delete=2, insert=1]\n└── Empty\n"});
  // The noun does not follow the number, so one quad reads "1 quads".
  cases.push_back({"insert data", InsertData{{spo()}}, "InsertData (1 quads)\n"});
  cases.push_back({"delete data", DeleteData{{}}, "DeleteData (0 quads)\n"});
  cases.push_back({"load, destination not shown",
                   Load{true, iri::Iri::known("urn:src"), iri::Iri::known("urn:g")},
                   "Load SILENT <urn:src>\n"});
  // The four kinds of target print as ALL, DEFAULT, NAMED, or GRAPH with the IRI; this case and
  // the next ones cover each of them.
  cases.push_back({"clear", GraphManagement{ClearGraph{false, AllGraphs{}}}, "Clear ALL\n"});
  cases.push_back({"drop", GraphManagement{DropGraph{true, SingleGraph{iri::Iri::known("urn:g")}}},
                   "Drop SILENT GRAPH <urn:g>\n"});
  cases.push_back({"create", GraphManagement{CreateGraph{true, iri::Iri::known("urn:g")}},
                   "Create SILENT GRAPH <urn:g>\n"});
  // The source comes first and the destination after TO, in the order of the fields.
  cases.push_back({"copy", GraphManagement{CopyGraph{false, DefaultGraph{}, NamedGraphs{}}},
                   "Copy DEFAULT TO NAMED\n"});
  cases.push_back({"move", GraphManagement{MoveGraph{true, DefaultGraph{},
                                                     SingleGraph{iri::Iri::known("urn:h")}}},
                   "Move SILENT DEFAULT TO GRAPH <urn:h>\n"});
  cases.push_back({"add", GraphManagement{AddGraph{false, AllGraphs{}, DefaultGraph{}}},
                   "Add ALL TO DEFAULT\n"});
  cases.push_back({"branch views",
                   Branch{AlgebraOp{Delta{AlgebraOp{History{AlgebraOp{Empty{}}, "main"}}, "a", "b"}},
                          "dev"},
                   "Branch [\"dev\"]\n└── Delta [\"a\" -> \"b\"]\n    └── History [\"main\"]\n"
                   "        └── Empty\n"});
  return cases;
}

// EXPECT_EQ lets the remaining cases run after a mismatch, and the streamed name tells which tree
// differed.
TEST(PlanText, Labels) {
  for (const auto& c : plan_cases()) EXPECT_EQ(render_plan(c.op), c.text) << c.name;
}

// The pairs are passed on in the order written, which matters because build_prefix_map settles
// ties by it.
PrefixMap map_of(std::vector<std::pair<const char*, const char*>> pairs) {
  std::vector<PrefixMapping> prefixes;
  for (auto [prefix, ns] : pairs) prefixes.push_back(PrefixMapping{prefix, iri::Iri::known(ns)});
  return build_prefix_map(prefixes);
}

// The namespaces have 6, 7, 8 and 7 characters in the order declared, so xy (8) comes first and x
// (6) last. Between the two of 7, b stays ahead of a because it was declared earlier, not by name.
TEST(PlanText, PrefixMapOrdersLongestNamespaceFirstKeepingTies) {
  const PrefixMap map =
      map_of({{"x", "urn:x:"}, {"b", "urn:bb:"}, {"xy", "urn:x:y:"}, {"a", "urn:aa:"}});
  std::vector<std::string> order;
  for (const auto& e : map.entries) order.push_back(e.prefix);
  EXPECT_EQ(order, (std::vector<std::string>{"xy", "b", "a", "x"}));
}

TEST(PlanText, CompactIrisInText) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> prefixes;
    const char* text;
    const char* expected;
  };
  // With urn:x: tried first, <urn:x:y:z> would become x:y:z, so the longest namespace must win in
  // either declaration order. The rows with an operator < or a quoted triple fit a scan that pairs
  // a < with the next >: in the comparison that span starts with a space and the "5", matches no
  // namespace, and is left whole along with the IRI inside it.
  const Case cases[] = {
      {"empty map leaves IRIs", {}, "<urn:x:a> <urn:b>", "<urn:x:a> <urn:b>"},
      {"longer namespace wins, declared first",
       {{"xy", "urn:x:y:"}, {"x", "urn:x:"}}, "<urn:x:y:z> <urn:x:q>", "xy:z x:q"},
      {"longer namespace wins, declared last",
       {{"x", "urn:x:"}, {"xy", "urn:x:y:"}}, "<urn:x:y:z> <urn:x:q>", "xy:z x:q"},
      {"same namespace twice: the first declared",
       {{"p", "urn:n:"}, {"q", "urn:n:"}}, "<urn:n:a>", "p:a"},
      {"IRI equal to the namespace", {{"p", "urn:n:"}}, "<urn:n:>", "p:"},
      {"local part with / and #", {{"p", "urn:n:"}}, "<urn:n:a/b#c>", "p:a/b#c"},
      {"no matching namespace", {{"p", "urn:n:"}}, "a < b > c", "a < b > c"},
      {"< without a later >", {{"p", "urn:n:"}}, "x <urn:n:a> < tail", "x p:a < tail"},
      {"operator < before an IRI keeps it long",
       {{"p", "urn:n:"}}, "(?x < \"5\"^^<urn:n:int>)", "(?x < \"5\"^^<urn:n:int>)"},
      {"quoted triple keeps its first IRI long",
       {{"p", "urn:n:"}}, "<< <urn:n:s> ?p ?o >>", "<< <urn:n:s> ?p ?o >>"},
      {"empty prefix", {{"", "urn:n:"}}, "Bgp { ?s <urn:n:p> ?o }", "Bgp { ?s :p ?o }"},
  };
  // Each case gets a map of its own, so no prefix carries over to the next.
  for (const auto& c : cases) {
    EXPECT_EQ(compact_iris_in_text(c.text, map_of(c.prefixes)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zinq::algebra::plan_text_test
