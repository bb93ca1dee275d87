// The property-rule fixpoint: the iteration counts and closures of small worked cases, and on
// random graphs the same results and counts as a plain loop that re-reads the whole closure
// every iteration.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <zinq/executor/rule_fixpoint.hpp>

namespace zinq::executor {
namespace {

// The "urn:" prefix has to match the one rule_set adds, or no rule would apply to these triples.
IriTriple tr(const std::string& s, const std::string& p, const std::string& o) {
  return {"urn:" + s, "urn:" + p, "urn:" + o};
}

// The plain loop, written as directly as possible.
FixpointResult naive(const std::vector<IriTriple>& input, const PropertyRuleSet& rules) {
  // Kept unchanged to the end, so that a triple both given and derivable is not reported as
  // inferred. Duplicates in the input collapse here.
  const std::set<IriTriple> initial(input.begin(), input.end());
  std::set<IriTriple> current = initial;
  std::uint64_t iterations = 0;
  for (;;) {
    const std::vector<IriTriple> snapshot(current.begin(), current.end());
    // New triples are held back from current until the pass is over, so a pass joins only what
    // earlier passes left. Adding them at once could close a chain in fewer passes and change the
    // counts.
    std::set<IriTriple> derived;
    for (const auto& t : snapshot) {
      // An inverse pair is read one way: p to q turns (a p b) into (b q a), but (a q b) yields
      // nothing unless q has its own entry.
      for (const auto& q : closure_get_or_empty(rules.inverse_of, t.predicate)) {
        derived.insert({t.object, q, t.subject});
      }
      if (rules.symmetric.contains(t.predicate)) derived.insert({t.object, t.predicate, t.subject});
    }
    for (const auto& a : snapshot) {
      if (!rules.transitive.contains(a.predicate)) continue;
      for (const auto& b : snapshot) {
        if (b.predicate == a.predicate && b.subject == a.object) {
          derived.insert({a.subject, a.predicate, b.object});
        }
      }
    }
    std::vector<IriTriple> fresh;
    for (const auto& t : derived) {
      if (!current.contains(t)) fresh.push_back(t);
    }
    // Leaving before the increment keeps the last, fruitless pass out of the count, so input that
    // no rule extends gives 0 iterations.
    if (fresh.empty()) break;
    current.insert(fresh.begin(), fresh.end());
    ++iterations;
  }
  FixpointResult r;
  r.iterations = iterations;
  r.all_triples.assign(current.begin(), current.end());
  for (const auto& t : current) {
    if (!initial.contains(t)) r.inferred_triples.push_back(t);
  }
  return r;
}

PropertyRuleSet rule_set(std::vector<std::pair<std::string, std::string>> inverses,
                         std::vector<std::string> symmetric, std::vector<std::string> transitive) {
  PropertyRuleSet r;
  for (auto& [p, q] : inverses) r.inverse_of["urn:" + p].insert("urn:" + q);
  for (auto& p : symmetric) r.symmetric.insert("urn:" + p);
  for (auto& p : transitive) r.transitive.insert("urn:" + p);
  return r;
}

TEST(RuleFixpoint, WorkedCases) {
  struct Case {
    const char* name;
    std::vector<IriTriple> input;
    PropertyRuleSet rules;
    std::uint64_t iterations;
    // Distinct triples at the end, given ones included. The difference from inferred is the number
    // of distinct inputs: 10 - 6 = 4 for the chain.
    std::size_t all;
    std::size_t inferred;
  };
  // In the chain, pass one adds the 3 spans of length two, pass two the 2 of length three and the
  // 1 of length four: 4 + 3 + 3 = 10 after 2 iterations. With symmetric and transitive, pass one
  // derives (b p a), pass two (a p a) and (b p b). In the last case (c q a) has to wait for pass
  // two, because it comes from (a p c), itself derived in pass one.
  const std::vector<Case> cases = {
      {"empty input", {}, rule_set({{"p", "q"}}, {"p"}, {"p"}), 0, 0, 0},
      {"chain of four, transitive",
       {tr("a1", "p", "a2"), tr("a2", "p", "a3"), tr("a3", "p", "a4"), tr("a4", "p", "a5")},
       rule_set({}, {}, {"p"}), 2, 10, 6},
      {"symmetric and transitive", {tr("a", "p", "b")}, rule_set({}, {"p"}, {"p"}), 2, 4, 3},
      {"untouched input, duplicated",
       {tr("b", "r", "c"), tr("a", "r", "b"), tr("b", "r", "c")}, rule_set({{"p", "q"}}, {"p"}, {"p"}),
       0, 2, 0},
      {"inverse one way only: q derives nothing", {tr("a", "q", "b")}, rule_set({{"p", "q"}}, {}, {}),
       0, 1, 0},
      {"inverse one way only: p derives", {tr("a", "p", "b")}, rule_set({{"p", "q"}}, {}, {}), 1, 2,
       1},
      {"an input triple that a rule derives is not inferred",
       {tr("a", "p", "b"), tr("b", "q", "a")}, rule_set({{"p", "q"}, {"q", "p"}}, {}, {}), 0, 2, 0},
      {"a loop stays one triple", {tr("a", "p", "a")}, rule_set({}, {"p"}, {"p"}), 0, 1, 0},
      {"inverse of a transitive property",
       {tr("a", "p", "b"), tr("b", "p", "c")}, rule_set({{"p", "q"}}, {}, {"p"}), 2, 6, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = materialise_rule_fixpoint(c.input, c.rules);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->iterations, c.iterations);
    EXPECT_EQ(got->all_triples.size(), c.all);
    EXPECT_EQ(got->inferred_triples.size(), c.inferred);
    // The plain loop runs on these cases too, so the hand-written numbers also check the reference
    // that the random test relies on.
    const auto expected = naive(c.input, c.rules);
    EXPECT_EQ(got->all_triples, expected.all_triples);
    EXPECT_EQ(got->inferred_triples, expected.inferred_triples);
    EXPECT_EQ(got->iterations, expected.iterations);
  }
}

TEST(RuleFixpoint, MatchesThePlainLoopOnRandomGraphs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int nodes = 2 + static_cast<int>(rng() % 9);
    const int edges = static_cast<int>(rng() % 18);
    std::vector<IriTriple> input;
    for (int i = 0; i < edges; ++i) {
      input.push_back(tr("n" + std::to_string(rng() % nodes), "p" + std::to_string(rng() % 4),
                         "n" + std::to_string(rng() % nodes)));
    }
    PropertyRuleSet rules;
    for (int p = 0; p < 4; ++p) {
      const std::string name = "urn:p" + std::to_string(p);
      if (rng() % 3 == 0) rules.transitive.insert(name);
      if (rng() % 4 == 0) rules.symmetric.insert(name);
      // The target may be the property itself, which then acts as symmetric, and one property can
      // draw all three kinds of rule.
      if (rng() % 3 == 0) rules.inverse_of[name].insert("urn:p" + std::to_string(rng() % 4));
    }
    const auto got = materialise_rule_fixpoint(input, rules);
    ASSERT_TRUE(got.has_value());
    const auto expected = naive(input, rules);
    EXPECT_EQ(got->all_triples, expected.all_triples);
    EXPECT_EQ(got->inferred_triples, expected.inferred_triples);
    EXPECT_EQ(got->iterations, expected.iterations);
  }
}

TEST(RuleFixpoint, ResultsAreInByteOrder) {
  // "urn:B" sorts before "urn:a"; a prefix sorts before its extensions.
  const auto got = materialise_rule_fixpoint(
      {tr("a", "p", "ab"), tr("B", "p", "a"), tr("a", "p", "a")}, rule_set({}, {}, {}));
  ASSERT_TRUE(got.has_value());
  const std::vector<IriTriple> expected = {tr("B", "p", "a"), tr("a", "p", "a"), tr("a", "p", "ab")};
  EXPECT_EQ(got->all_triples, expected);
}

TEST(RuleFixpoint, PastTheLimitOfHeldTriplesItFails) {
  std::vector<IriTriple> chain;
  for (int i = 0; i < 30; ++i) {
    chain.push_back(tr("n" + std::to_string(i), "p", "n" + std::to_string(i + 1)));
  }
  // The 30 edges join 31 nodes, and the closure has one triple for each pair i < j. By the plain
  // loop, pass one reaches 30 + 29 = 59 triples and pass two 59 + 28 + 27 = 114, so the limit of
  // 100 is crossed by derived triples, not by the input.
  const auto rules = rule_set({}, {}, {"p"});
  const auto failed = materialise_rule_fixpoint(chain, rules, {.max_triples = 100});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("execution error"), std::string::npos)
      << failed.error().to_string();
  // 31 * 30 / 2 = 465 triples fit exactly.
  const auto fits = materialise_rule_fixpoint(chain, rules, {.max_triples = 465});
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->all_triples.size(), 465U);
  // One below the closure's size must fail, which fixes the limit as inclusive.
  EXPECT_FALSE(materialise_rule_fixpoint(chain, rules, {.max_triples = 464}).has_value());
}

TEST(RuleFixpoint, EmptySetIsSharedAcrossMisses) {
  IriRelation empty;
  IriRelation some;
  some["urn:p"].insert("urn:q");
  const IriSet& a = closure_get_or_empty(empty, "urn:p");
  const IriSet& b = closure_get_or_empty(some, "urn:x");
  EXPECT_TRUE(a.empty());
  // Equal addresses from two different relations show that a miss returns a reference to one
  // shared empty set, not a set made for each call.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(closure_get_or_empty(some, "urn:p").size(), 1U);
}

}  // namespace
}  // namespace zinq::executor
