// The optimiser's passes and rules: the worked examples of pattern ordering, the estimate
// table, ties, filter splitting, placement (sound: never into a side when the other mentions a
// filter variable) and folding, join flattening, distribution over unions and its bound, and the
// ordering of joins of patterns with alternatives.
#include <gtest/gtest.h>

#include <zinq/algebra/pattern_join.hpp>
#include <zinq/algebra/plan_text.hpp>
#include <zinq/statement_pipeline/optimizer.hpp>

#include "builders.hpp"

namespace zinq::statement_pipeline {
namespace {

using namespace testing;  // NOLINT
using alg::AlgebraOp;
using alg::BinaryOperator;

constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";

std::string plan(const AlgebraOp& op) { return alg::render_plan(op); }

TEST(Optimizer, WorkedExampleOrdersThreeTwoOne) {
  TableStatistics stats;
  stats.entries["http://x/P"] = {500, 100, std::nullopt};
  stats.entries[std::string(kRdfType)] = {300, std::nullopt, 10};
  stats.entries["http://x/Q"] = {200, std::nullopt, 200};
  AlgebraOp in = bgp({triple("?s", "<http://x/P>", "?f"), triple("?s", "a", "<http://x/C>"),
                      triple("?s", "<http://x/Q>", "L")});
  const AlgebraOp out = alg::order_bgp_patterns(in, stats);
  const auto& p = std::get<alg::Bgp>(in).patterns;
  EXPECT_EQ(out, (AlgebraOp{alg::Bgp{{p[2], p[1], p[0]}}}));
}

TEST(Optimizer, TypePatternFirstThenBoundSubject) {
  TableStatistics stats;
  stats.entries[std::string(kRdfType)] = {10, std::nullopt, std::nullopt};
  stats.entries["http://x/p"] = {1000, std::nullopt, std::nullopt};
  stats.subjects = 10;
  const auto by_p = triple("?s", "<http://x/p>", "?o");
  const auto typed = triple("?s", "a", "<http://x/X>");
  // rdf:type 10 (then 10 / all objects, here 0: 1) against p 1000; then p with ?s bound.
  EXPECT_EQ(alg::order_bgp_patterns(bgp({by_p, typed}), stats), bgp({typed, by_p}));
  EXPECT_EQ(alg::estimate_pattern_cardinality(by_p, {"s"}, stats), 100u);
}

TEST(Optimizer, EqualEstimatesComeOutFirstFourthThirdSecond) {
  TableStatistics stats;
  AlgebraOp in = bgp({triple("?a", "<http://x/1>", "?b"), triple("?c", "<http://x/2>", "?d"),
                      triple("?e", "<http://x/3>", "?f"), triple("?g", "<http://x/4>", "?h")});
  const auto& p = std::get<alg::Bgp>(in).patterns;
  EXPECT_EQ(alg::order_bgp_patterns(in, stats), (AlgebraOp{alg::Bgp{{p[0], p[3], p[2], p[1]}}}));
}

// Table statistics beside counts of the subjects of constant objects, as the term indexes give
// them.
struct Counted final : alg::StatisticsSource {
  TableStatistics table;
  std::map<std::string, std::uint64_t, std::less<>> by_object;
  std::uint64_t total_triples() const override { return table.total_triples(); }
  std::uint64_t distinct_subjects() const override { return table.distinct_subjects(); }
  std::uint64_t distinct_predicates() const override { return table.distinct_predicates(); }
  std::uint64_t distinct_objects() const override { return table.distinct_objects(); }
  std::optional<std::uint64_t> predicate_triples(std::string_view p) const override {
    return table.predicate_triples(p);
  }
  std::optional<std::uint64_t> predicate_distinct_subjects(std::string_view p) const override {
    return table.predicate_distinct_subjects(p);
  }
  std::optional<std::uint64_t> predicate_distinct_objects(std::string_view p) const override {
    return table.predicate_distinct_objects(p);
  }
  std::optional<std::uint64_t> constant_object_subjects(
      const alg::TriplePattern& pattern) const override {
    const auto* iri = std::get_if<alg::IriRef>(&pattern.object);
    if (iri == nullptr) return std::nullopt;
    auto found = by_object.find(iri->full().text());
    return found == by_object.end() ? std::nullopt : std::optional(found->second);
  }
};

// The counts of a constant object's subjects, where the statistics give them, stand for the
// pattern; a pattern that shares no variable with those taken waits while a connected one is
// left, however small its estimate.
TEST(Optimizer, ConstantObjectCountsAndNoCrossProduct) {
  Counted stats;
  stats.table.entries[std::string(kRdfType)] = {1000, 1000, 1000};
  stats.table.entries["http://x/takes"] = {3000, 1000, 1000};
  stats.by_object["http://x/Student"] = 900;
  stats.by_object["http://x/Course7"] = 12;
  const auto student = triple("?x", "a", "<http://x/Student>");
  const auto takes = triple("?x", "<http://x/takes>", "<http://x/Course7>");
  EXPECT_EQ(alg::estimate_pattern_cardinality(student, {}, stats), 900u);
  EXPECT_EQ(alg::estimate_pattern_cardinality(takes, {}, stats), 12u);
  EXPECT_EQ(alg::order_bgp_patterns(bgp({student, takes}), stats), bgp({takes, student}));
  // Once ?x is bound, ?y's pattern (20) is below ?x's next one (30 000 / 1 000), but it
  // shares nothing with what is taken: it comes last.
  stats.table.entries["http://x/wrote"] = {30000, 1000, 1000};
  stats.by_object["http://x/Rare"] = 20;
  const auto rare = triple("?y", "a", "<http://x/Rare>");
  const auto wrote = triple("?x", "<http://x/wrote>", "?z");
  EXPECT_EQ(alg::estimate_pattern_cardinality(wrote, {"x"}, stats), 30u);
  EXPECT_EQ(alg::order_bgp_patterns(bgp({rare, wrote, takes}), stats), bgp({takes, wrote, rare}));
}

// Rows through checks (patterns whose every position is known when they come) cost a step each
// however few pass: of two checks of equal estimate, the one expected to keep fewer rows comes
// first. LUBM's Q9 with counts as the term indexes give them (one per subject for every
// predicate): once ?z is bound, the takes-course pair of two bound values keeps almost no row,
// the course type nearly all (taken first, it checks every teacher's every course).
TEST(Optimizer, ChecksThatKeepFewerRowsComeFirst) {
  Counted stats;
  stats.table.subjects = 300000;
  for (const auto& [predicate, subjects] :
       std::vector<std::pair<std::string, std::uint64_t>>{{std::string(kRdfType), 300000},
                                                          {"http://x/advisor", 41000},
                                                          {"http://x/teacherOf", 7100},
                                                          {"http://x/takesCourse", 100000}}) {
    stats.table.entries[predicate] = {subjects, subjects, subjects};
  }
  stats.by_object["http://x/Student"] = 100000;
  stats.by_object["http://x/Faculty"] = 7000;
  stats.by_object["http://x/Course"] = 22000;
  const auto student = triple("?x", "a", "<http://x/Student>");
  const auto faculty = triple("?y", "a", "<http://x/Faculty>");
  const auto course = triple("?z", "a", "<http://x/Course>");
  const auto advisor = triple("?x", "<http://x/advisor>", "?y");
  const auto teacher = triple("?y", "<http://x/teacherOf>", "?z");
  const auto takes = triple("?x", "<http://x/takesCourse>", "?z");
  EXPECT_EQ(
      plan(alg::order_bgp_patterns(bgp({student, faculty, course, advisor, teacher, takes}), stats)),
      plan(bgp({faculty, advisor, student, teacher, takes, course})));
}

TEST(Optimizer, EstimateTable) {
  TableStatistics stats;
  stats.total = 7;
  stats.subjects = 4;
  stats.objects = 9;
  stats.entries["http://x/P"] = {40, 8, std::nullopt};
  stats.entries["http://x/R"] = {40, std::nullopt, std::nullopt};
  stats.entries["http://x/Z"] = {5, 0, 0};
  struct Case {
    alg::TriplePattern pattern;
    std::vector<std::string> bound;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {triple("<http://s>", "?p", "<http://o>"), {}, 10},
      {triple("<http://s>", "?p", "?o"), {}, 100},
      {triple("<http://s>", "<http://x/P>", "<http://o>"), {}, 1},
      {triple("<http://s>", "<http://x/P>", "?o"), {}, 5},       // 40 / 8
      {triple("<http://s>", "<http://x/R>", "?o"), {}, 10},      // 40 / all subjects
      {triple("<http://s>", "<http://x/X>", "?o"), {}, 5},       // not recorded
      {triple("<http://s>", "<http://x/Z>", "?o"), {}, 1},       // divisor 0
      {triple("?s", "?p", "<http://o>"), {}, 5000},
      {triple("?s", "?p", "?o"), {}, 7},
      {triple("?s", "?p", "?o"), {"s"}, 100},
      {triple("?s", "<http://x/P>", "?o"), {}, 40},
      {triple("?s", "<http://x/X>", "?o"), {}, 1000},
      {triple("?s", "<http://x/R>", "<http://o>"), {}, 4},       // 40 / all objects
      {triple("?s", "<http://x/Z>", "lit"), {}, 1},
      {triple("?s", "<http://x/X>", "lit"), {}, 50},
      {triple("_:b", "<http://x/P>", "?o"), {}, 40},             // a blank node is unbound
      {triple("<http://s>", "<http://x/P>", "<http://o>", "<http://g>"), {}, 0},
      {triple("?s", "<http://x/P>", "?o", "?g"), {}, 40},
      {triple("?s", "<http://x/P>", "?o", "?g"), {"g"}, 20},
  };
  for (const auto& c : cases) {
    alg::VariableSet bound(c.bound.begin(), c.bound.end());
    EXPECT_EQ(alg::estimate_pattern_cardinality(c.pattern, bound, stats), c.want)
        << alg::render_triple_pattern(c.pattern);
  }
  TableStatistics empty;
  EXPECT_EQ(alg::estimate_pattern_cardinality(triple("?s", "?p", "?o"), {}, empty), 0u);
}

TEST(Optimizer, FoldTable) {
  using B = BinaryOperator;
  const AlgebraOp input = bgp({triple("?x", "<http://p>", "?y")});
  const auto eq = [](alg::Expression l, alg::Expression r) { return binary(B::Equal, l, r); };
  struct Case {
    const char* name;
    alg::Expression condition;
    std::optional<AlgebraOp> want;  // none: the filter stays as it was
  };
  const std::vector<Case> cases = {
      {"1 + 2 = 3", eq(binary(B::Add, leaf("1"), leaf("2")), leaf("3")), input},
      {"1 = 2", eq(leaf("1"), leaf("2")), union_of({})},
      {"1 / 2 = 0", eq(binary(B::Divide, leaf("1"), leaf("2")), leaf("0")), std::nullopt},
      {"true || ?x", binary(B::Or, boolean(true), leaf("?x")), input},
      {"false && ?x", binary(B::And, boolean(false), leaf("?x")), union_of({})},
      {"?x && true", binary(B::And, leaf("?x"), boolean(true)), filter(input, leaf("?x"))},
      {"-7 % 2 = -1", eq(binary(B::Remainder, leaf("-7"), leaf("2")), leaf("-1")), input},
      {"7 % 0 = 0", eq(binary(B::Remainder, leaf("7"), leaf("0")), leaf("0")), std::nullopt},
      {"max + 1 = 0",
       eq(binary(B::Add, leaf("9223372036854775807"), leaf("1")), leaf("0")), std::nullopt},
      // An operand standing for the whole keeps its value only where a truth value is read.
      {"(false || ?x) = true", eq(binary(B::Or, boolean(false), leaf("?x")), boolean(true)),
       std::nullopt},
  };
  for (const auto& c : cases) {
    AlgebraOp in = filter(input, c.condition);
    EXPECT_EQ(alg::fold_constant_filter(in), c.want ? *c.want : in) << c.name;
  }
  alg::PatternLiteral one;
  one.value = "1";
  one.datatype = alg::IriRef{iri::Iri::known("http://www.w3.org/2001/XMLSchema#boolean")};
  AlgebraOp in = filter(input, alg::Leaf{one});
  EXPECT_EQ(alg::fold_constant_filter(in), in) << "1 typed boolean is not true";
}

TEST(Optimizer, SplitsConjunctionsFirstInnermost) {
  using B = BinaryOperator;
  const AlgebraOp input = bgp({triple("?x", "<http://p>", "?y")});
  const auto a = binary(B::Greater, leaf("?x"), leaf("1"));
  const auto b = binary(B::Less, leaf("?y"), leaf("2"));
  const auto c = binary(B::Equal, leaf("?x"), leaf("?y"));
  const AlgebraOp out = alg::split_filter_conjunctions(
      filter(input, binary(B::And, binary(B::And, a, b), c)));
  EXPECT_EQ(out, filter(filter(filter(input, a), b), c));
}

TEST(Optimizer, FilterPlacement) {
  using B = BinaryOperator;
  const AlgebraOp left = bgp({triple("?s", "<http://p>", "?o"), triple("?s", "<http://r>", "?x")});
  const AlgebraOp right = bgp({triple("?t", "<http://q>", "?z")});
  const AlgebraOp shares_o = bgp({triple("?t", "<http://q>", "?o")});
  const auto gt = [](const char* v) { return binary(B::Greater, leaf(v), leaf("3")); };
  alg::Exists exists{alg::Box<AlgebraOp>(bgp({triple("?o", "<http://r>", "?t")})), false};
  const alg::Expression rand = alg::FunctionCall{alg::BuiltinFunction::Rand, {}};
  struct Case {
    const char* name;
    AlgebraOp in;
    AlgebraOp want;
  };
  const std::vector<Case> cases = {
      {"left only", filter(join(left, right), gt("?o")), join(filter(left, gt("?o")), right)},
      {"right only", filter(join(left, right), gt("?z")), join(left, filter(right, gt("?z")))},
      {"both sides", filter(join(left, shares_o), gt("?o")),
       filter(join(left, shares_o), gt("?o"))},
      // Left mentions o and x, right mentions o: the right side may bind o where the left
      // leaves it unbound, so the filter waits for the join.
      {"covered left, shared right",
       filter(join(left, shares_o), binary(B::Add, leaf("?o"), leaf("?x"))),
       filter(join(left, shares_o), binary(B::Add, leaf("?o"), leaf("?x")))},
      {"fresh values", filter(join(left, right), binary(B::Less, leaf("?o"), rand)),
       filter(join(left, right), binary(B::Less, leaf("?o"), rand))},
      {"no variables", filter(join(left, right), boolean(true)),
       filter(join(left, right), boolean(true))},
      {"neither side", filter(join(left, right), gt("?nowhere")),
       filter(join(left, right), gt("?nowhere"))},
      // The EXISTS pattern mentions t, which the right side binds.
      {"exists variables count", filter(join(left, right), exists),
       filter(join(left, right), exists)},
  };
  for (const auto& c : cases) EXPECT_EQ(alg::push_filter_into_join(c.in), c.want) << c.name;
}

TEST(Optimizer, FlattenPutsUnionsLast) {
  const AlgebraOp a = bgp({triple("?a", "<http://p>", "?b")});
  const AlgebraOp b = bgp({triple("?b", "<http://p>", "?c")});
  const AlgebraOp c = bgp({triple("?c", "<http://p>", "?d")});
  const AlgebraOp u1 = union_of({a, b});
  const AlgebraOp u2 = union_of({b, c});
  EXPECT_EQ(alg::flatten_join_tree(join(u1, c)), join(c, u1));
  EXPECT_EQ(alg::flatten_join_tree(join(join(u1, a), join(b, u2))),
            join(join(join(a, b), u1), u2));
  auto [plain, unions] = alg::partition_algebra_nodes({});
  EXPECT_TRUE(plain.empty() && unions.empty());
  EXPECT_EQ(alg::merge_joined_bgps(join(a, b)),
            (AlgebraOp{alg::Bgp{{triple("?a", "<http://p>", "?b"), triple("?b", "<http://p>", "?c")}}}));
}

TEST(Optimizer, DistributeOneNode) {
  const AlgebraOp a = bgp({triple("?a", "<http://p>", "1")});
  const AlgebraOp b = bgp({triple("?a", "<http://p>", "2")});
  const AlgebraOp c = bgp({triple("?a", "<http://p>", "3")});
  const AlgebraOp d = bgp({triple("?a", "<http://p>", "4")});
  const AlgebraOp r = bgp({triple("?a", "<http://q>", "?r")});
  const AlgebraOp x = bgp({triple("?a", "<http://q>", "?x")});
  struct Case {
    const char* name;
    AlgebraOp in;
    AlgebraOp want;
  };
  const std::vector<Case> cases = {
      {"empty union", join(union_of({}), r), union_of({})},
      {"one branch", join(union_of({a}), r), union_of({join(a, r)})},
      {"right union", join(r, union_of({a, b})), union_of({join(r, a), join(r, b)})},
      {"two unions", join(union_of({a, b}), union_of({c, d})),
       join(union_of({a, b}), union_of({c, d}))},
      {"union in the other spine", join(union_of({a, b}), join(x, union_of({c, d}))),
       join(union_of({a, b}), join(x, union_of({c, d})))},
      {"spine stops at a filter", join(union_of({a, b}), filter(union_of({c, d}), leaf("?a"))),
       union_of({join(a, filter(union_of({c, d}), leaf("?a"))),
                 join(b, filter(union_of({c, d}), leaf("?a")))})},
      {"left join is not distributed", alg::LeftJoin{union_of({a, b}), r, std::nullopt},
       alg::LeftJoin{union_of({a, b}), r, std::nullopt}},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(distribute_join_over_union(item.in), item.want) << item.name;
  }
  // A whole tree in one pass: the inner join's result makes the outer one distributable.
  EXPECT_EQ(rewrite_bottom_up(join(join(union_of({a, b}), x), r), distribute_join_over_union),
            union_of({join(join(a, x), r), join(join(b, x), r)}));
}

TEST(Optimizer, WholeTrees) {
  TableStatistics none;
  OptimizeReport report;
  const AlgebraOp one = alg::Project{bgp({triple("?s", "<http://p>", "?o")}), {"s"}};
  EXPECT_EQ(optimize_algebra(one, none, &report), one);
  EXPECT_EQ(report.distribution_rounds, 0u);

  const auto pa = triple("<http://s>", "<http://p>", "?x");
  const auto pb = triple("?x", "<http://q>", "?y");
  const auto pc = triple("?x", "<http://r>", "?y");
  EXPECT_EQ(optimize_algebra(join(bgp({pa}), union_of({bgp({pb}), bgp({pc})})), none, &report),
            union_of({bgp({pa, pb}), bgp({pa, pc})}));
  EXPECT_EQ(report.distribution_rounds, 1u);

  using B = BinaryOperator;
  const AlgebraOp input = bgp({pb});
  const auto gt = binary(B::Greater, leaf("?x"), leaf("3"));
  EXPECT_EQ(optimize_algebra(filter(input, binary(B::And, gt, binary(B::Less, leaf("1"), leaf("2")))),
                             none),
            filter(input, gt));
  EXPECT_EQ(optimize_algebra(filter(input, binary(B::Greater, leaf("1"), leaf("2"))), none),
            union_of({}));
  // A pushed filter keeps the two patterns apart; a constant one folds away after merging.
  const auto t1 = triple("?s", "<http://p>", "?o");
  const auto t2 = triple("?s", "<http://q>", "?z");
  const auto o3 = binary(B::Greater, leaf("?o"), leaf("3"));
  EXPECT_EQ(optimize_algebra(filter(join(bgp({t1}), bgp({t2})), o3), none),
            join(filter(bgp({t1}), o3), bgp({t2})));
  EXPECT_EQ(optimize_algebra(filter(join(bgp({t1}), bgp({t2})), boolean(true)), none),
            bgp({t1, t2}));
  // Each conjunct goes onto the side that binds its variable.
  const auto a1 = binary(B::Greater, leaf("?o"), leaf("1"));
  const auto b2 = binary(B::Less, leaf("?z"), leaf("2"));
  EXPECT_EQ(optimize_algebra(filter(join(bgp({t1}), bgp({t2})), binary(B::And, a1, b2)), none),
            join(filter(bgp({t1}), a1), filter(bgp({t2}), b2)));
  // A join of two unions is left alone.
  const AlgebraOp two = join(union_of({bgp({t1}), bgp({t2})}), union_of({bgp({pb}), bgp({pc})}));
  EXPECT_EQ(optimize_algebra(two, none, &report), two);
  EXPECT_EQ(report.distribution_rounds, 0u);
  // The pattern of an EXISTS comes out as it went in.
  const alg::Exists exists{alg::Box<AlgebraOp>(join(bgp({t1}), bgp({t2}))), false};
  EXPECT_EQ(optimize_algebra(filter(bgp({pb}), exists), none), filter(bgp({pb}), exists));
}

TEST(Optimizer, NineLevelUnionStopsAfterEight) {
  TableStatistics none;
  AlgebraOp nested = union_of({bgp({triple("?s", "<http://p>", "0")}),
                               bgp({triple("?s", "<http://p>", "9")})});
  for (int level = 8; level >= 1; --level) {
    nested = union_of({std::move(nested),
                       bgp({triple("?s", "<http://p>", std::to_string(level))})});
  }
  OptimizeReport report;
  const AlgebraOp out =
      optimize_algebra(join(bgp({triple("?s", "<http://q>", "?o")}), nested), none, &report);
  EXPECT_EQ(report.distribution_rounds, kMaxDistributionRounds);
  // Exactly one join is left: the innermost, with the ninth union on its right.
  std::vector<const AlgebraOp*> joins;
  std::vector<const AlgebraOp*> pending{&out};
  while (!pending.empty()) {
    const AlgebraOp* op = pending.back();
    pending.pop_back();
    if (std::holds_alternative<alg::Join>(*op)) joins.push_back(op);
    for (const AlgebraOp* child : alg::children(*op)) pending.push_back(child);
  }
  ASSERT_EQ(joins.size(), 1u) << plan(out);
  EXPECT_TRUE(std::holds_alternative<alg::Union>(*std::get<alg::Join>(*joins[0]).right));
}


// The distinct solutions of `variables` over the alternatives, as the reasoning rewrite writes
// an expanded pattern.
AlgebraOp alternatives(std::vector<std::string> variables, std::vector<AlgebraOp> branches) {
  return alg::Distinct{alg::Project{union_of(std::move(branches)), std::move(variables)}};
}

TEST(Optimizer, PatternJoinStartsSelectiveAndKeepsParts) {
  TableStatistics stats;
  stats.entries[std::string(kRdfType)] = {1000, std::nullopt, 10};  // ?x a C: 100
  stats.entries["http://x/memberOf"] = {2000, std::nullopt, 50};    // ?x memberOf <D>: 40
  stats.entries["http://x/worksFor"] = {300, std::nullopt, 30};     // ?x worksFor <D>: 10
  stats.entries["http://x/name"] = {5000, 5000, std::nullopt};      // 5000, bound ?x: 1
  stats.entries["http://x/email"] = {5000, 5000, std::nullopt};
  const AlgebraOp person = alternatives(
      {"x"}, {bgp({triple("?x", "a", "<http://x/Person>")}), bgp({triple("?x", "a", "<http://x/Student>")}),
              bgp({triple("?x", "<http://x/advisor>", "?__rdfs_dom_0")})});
  const AlgebraOp member_of = bgp({triple("?x", "<http://x/memberOf>", "<http://x/D>")});
  // Written order puts the broad type first; the bound member pattern goes first.
  EXPECT_EQ(alg::order_pattern_join(join(person, member_of), stats), join(member_of, person));
  // So too when a range alternative keeps literals out under a filter, as the rewrite writes it.
  const alg::Expression not_literal = alg::Unary{
      alg::UnaryOperator::Not, alg::FunctionCall{alg::BuiltinFunction::IsLiteral, {leaf("?x")}}};
  const AlgebraOp ranged = alternatives(
      {"x"}, {bgp({triple("?x", "a", "<http://x/Person>")}),
              filter(bgp({triple("?__rdfs_rng_0", "<http://x/advisor>", "?x")}), not_literal)});
  EXPECT_EQ(alg::order_pattern_join(join(ranged, member_of), stats), join(member_of, ranged));

  // 10 + 50 (headOf unrecorded) against 200 for the professors; then the patterns with ?x bound
  // (1 each) before the professors (2), the two back in one Bgp in the chosen order.
  const AlgebraOp professor = alternatives(
      {"x"}, {bgp({triple("?x", "a", "<http://x/Professor>")}), bgp({triple("?x", "a", "<http://x/Full>")})});
  const AlgebraOp works_for = alternatives(
      {"x"}, {bgp({triple("?x", "<http://x/worksFor>", "<http://x/D>")}),
              bgp({triple("?x", "<http://x/headOf>", "<http://x/D>")})});
  const auto name = triple("?x", "<http://x/name>", "?n");
  const auto email = triple("?x", "<http://x/email>", "?e");
  EXPECT_EQ(alg::order_pattern_join(join(join(professor, works_for), bgp({email, name})), stats),
            join(join(works_for, bgp({email, name})), professor));

  // A part sharing no variable waits while one that shares a variable is left, however cheap:
  // member_of (40, the first of two), then person (7 with ?x bound), then `far` (5000) before
  // `other` (40), the last two in one Bgp.
  stats.total = 100000;
  const auto far = triple("?k", "?p", "?x");
  const auto other = triple("?y", "<http://x/memberOf>", "<http://x/E>");
  EXPECT_EQ(alg::order_pattern_join(join(join(join(member_of, bgp({other})), bgp({far})), person), stats),
            join(join(member_of, person), bgp({far, other})));
}

TEST(Optimizer, JoinsWithoutAlternativesKeepTheirOrder) {
  TableStatistics stats;
  const AlgebraOp broad = bgp({triple("?x", "<http://x/p>", "?y")});
  const AlgebraOp narrow = bgp({triple("?x", "<http://x/p>", "<http://x/o>")});
  const AlgebraOp in = join(broad, filter(narrow, boolean(true)));
  EXPECT_EQ(alg::order_pattern_join(in, stats), in);
  const AlgebraOp with_union = join(broad, union_of({narrow, narrow}));
  EXPECT_EQ(alg::order_pattern_join(with_union, stats), with_union);
}

}  // namespace
}  // namespace zinq::statement_pipeline
