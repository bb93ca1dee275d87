// Basic graph patterns evaluated on stored ids against the general evaluation (the fast paths
// off): the same solutions, bindings in the same order, rows in the same order. Over part of a
// generated LUBM university and a small graph of literals, named graphs and blank nodes, with
// queries made from random walks over the stored triples (so that most of them answer): each
// term kept as a constant or turned into a variable shared wherever the term recurs, the
// patterns in random order (so that subjects come unbound, grouped or one by one), sometimes
// inside GRAPH ?g, sometimes over input solutions that bind one of the variables.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/test_data/lubm_generator.hpp>

#include "builders.hpp"
#include "store_fixture.hpp"

namespace zinq::executor {
namespace {

using algebra::TermPattern;
using algebra::TriplePattern;
using testing::ReadMode;
using testing::run_sync;
using testing::TestStore;

constexpr std::string_view kExtra = R"(
@prefix e: <http://e/> .
e:a e:name "Ann" , "Ann"@en , "Anna"@en-GB ; e:age 31 ; e:knows e:b , _:x .
e:b e:name "Bob" ; e:age 31 ; e:knows e:a , e:c ; e:self e:b .
e:c e:name "Cy" ; e:age "31"^^<http://www.w3.org/2001/XMLSchema#integer> ; e:knows _:x .
_:x e:name "X" ; e:knows e:a ;
    e:long "longer than the sixty-four bytes the codec holds inline, so stored as its text" .
)";

struct Triple {
  TermPattern s, p, o;
};

// The same names bound to the same terms, in the same order. (The stored ids beside the
// bindings are hints that either evaluation may leave out; where both keep one it must agree.)
bool same_entries(const Solution& a, const Solution& b) {
  if (a.size() != b.size()) return false;
  auto x = a.begin();
  for (auto y = b.begin(); y != b.end(); ++x, ++y) {
    if (x->first != y->first || !(x->second == y->second)) return false;
    if (x->has_stored_id && y->has_stored_id && !(x->stored_id == y->stored_id)) return false;
  }
  return true;
}

std::string text_of(const Solution& solution) {
  std::ostringstream out;
  for (const auto& [name, value] : solution) out << name << "=" << testing::show(value) << " ";
  return out.str();
}

class IdBgpDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string generated;
    test_data::StringWriter writer(generated);
    ASSERT_TRUE(test_data::write_lubm_ntriples({0, 1, 0}, writer));
    // The schema lines and the first departments' people, courses and publications.
    std::istringstream lines(generated);
    std::string kept;
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line) && count < 6000; ++count) kept += line + "\n";
    store_.add_turtle(kept);
    store_.add_turtle(kExtra);
    store_.add_turtle(kExtra, "http://e/g1");
    store_.add_turtle("<http://e/a> <http://e/knows> <http://e/c> .", "http://e/g2");
    // Every stored triple, as the general evaluation decodes it.
    auto all = run_sync(evaluate_bgp(
        {}, {TriplePattern{var("s"), var("p"), var("o"), std::nullopt}}, plain_context()));
    ASSERT_TRUE(all) << all.error().to_string();
    for (const Solution& row : *all) {
      triples_.push_back({*row.find("s"), *row.find("p"), *row.find("o")});
      if (!std::holds_alternative<algebra::PatternLiteral>(triples_.back().o)) {
        by_subject_[key(triples_.back().o)];
      }
      by_subject_[key(triples_.back().s)].push_back(triples_.size() - 1);
    }
  }

  static TermPattern var(std::string name) {
    return TermPattern(algebra::PatternVariable{std::move(name)});
  }
  static std::string key(const TermPattern& term) { return testing::show(term); }

  ExecutionContext fast_context() {
    return ExecutionContext{store_.read(ReadMode::Written), dataset_, cancel_};
  }
  ExecutionContext plain_context() {
    ExecutionContext context = fast_context();
    context.fast_paths = false;
    return context;
  }

  // A walk of up to `length` triples, each (where it can) from a term of the one before.
  std::vector<Triple> walk(std::mt19937& random, std::size_t length) {
    std::vector<Triple> out{triples_[random() % triples_.size()]};
    while (out.size() < length) {
      const Triple& last = out.back();
      const TermPattern& from = random() % 3 == 0 ? last.s : last.o;
      const auto found = by_subject_.find(key(from));
      if (found == by_subject_.end() || found->second.empty()) {
        // Another triple of the same subject.
        const auto& same = by_subject_[key(last.s)];
        out.push_back(triples_[same[random() % same.size()]]);
        continue;
      }
      out.push_back(triples_[found->second[random() % found->second.size()]]);
    }
    return out;
  }

  // The walk's patterns: each distinct term a variable (named after its first place) with
  // probability 2/3 for subjects and objects and 1/8 for predicates, else kept; none when a
  // pattern would be all variables (a full scan, which both evaluations share).
  std::vector<TriplePattern> patterns_of(const std::vector<Triple>& triples, std::mt19937& random,
                                         bool in_graph) {
    std::map<std::string, std::optional<std::string>> variable_of;
    std::size_t next = 0;
    const auto term = [&](const TermPattern& value, unsigned in) {
      auto [at, fresh] = variable_of.try_emplace(key(value));
      if (fresh && random() % in != 0) at->second = "v" + std::to_string(next++);
      return at->second ? var(*at->second) : value;
    };
    std::vector<TriplePattern> out;
    for (const Triple& t : triples) {
      out.push_back(TriplePattern{term(t.s, 3), term(t.p, 8), term(t.o, 3),
                                  in_graph ? std::optional(var("g")) : std::nullopt});
      const auto variable = [](const TermPattern& v) {
        return std::holds_alternative<algebra::PatternVariable>(v);
      };
      if (variable(out.back().subject) && variable(out.back().predicate) &&
          variable(out.back().object)) {
        return {};
      }
    }
    std::shuffle(out.begin(), out.end(), random);
    return out;
  }

  void compare(const SolutionList& input, const std::vector<TriplePattern>& patterns,
               const std::string& where, std::size_t& answered) {
    auto fast = run_sync(evaluate_bgp(input, patterns, fast_context()));
    auto plain = run_sync(evaluate_bgp(input, patterns, plain_context()));
    ASSERT_EQ(fast.has_value(), plain.has_value()) << where;
    if (!fast) {
      EXPECT_EQ(fast.error().to_string(), plain.error().to_string()) << where;
      return;
    }
    ASSERT_EQ(fast->size(), plain->size()) << where;
    for (std::size_t i = 0; i < fast->size(); ++i) {
      ASSERT_TRUE(same_entries((*fast)[i], (*plain)[i]))
          << where << "row " << i << ": " << text_of((*fast)[i]) << "against "
          << text_of((*plain)[i]);
    }
    if (!fast->empty()) ++answered;
  }

  TestStore store_;
  QueryDataset dataset_;
  runtime::CancellationToken cancel_;
  std::vector<Triple> triples_;
  std::map<std::string, std::vector<std::size_t>> by_subject_;
};

TEST_F(IdBgpDifferential, RandomWalkQueriesAnswerAsTheGeneralEvaluation) {
  std::mt19937 random(20261219);
  std::size_t answered = 0;
  constexpr std::size_t kQueries = 400;
  for (std::size_t q = 0; q < kQueries; ++q) {
    const bool in_graph = q % 5 == 4;
    const auto patterns = patterns_of(walk(random, 2 + random() % 3), random, in_graph);
    if (patterns.empty()) continue;
    std::string where = "query " + std::to_string(q) + ":";
    for (const auto& pattern : patterns)
      where += " " + algebra::render_triple_pattern(pattern) + " .";
    where += "\n";
    compare({}, patterns, where, answered);
    if (HasFatalFailure()) return;
    // Over inputs that bind the first pattern's subject variable (when it has one) to the
    // subjects of a few stored triples, one of them a literal, beside a variable of their own.
    const auto* subject = std::get_if<algebra::PatternVariable>(&patterns.front().subject);
    if (subject == nullptr || q % 2 != 0) continue;
    SolutionList input;
    for (std::size_t i = 0; i < 20; ++i) {
      const Triple& t = triples_[random() % triples_.size()];
      input.push_back(Solution{{"w", testing::integer(std::to_string(i))}, {subject->name, t.s}});
    }
    input.push_back(
        Solution{{"w", testing::integer("99")}, {subject->name, testing::plain("Ann")}});
    compare(input, patterns, where + "over inputs\n", answered);
    if (HasFatalFailure()) return;
  }
  // The walks are made to answer: most of them must, or the comparison says little. The fifth
  // of them under GRAPH ?g range over the named graphs only, which hold few of the walks'
  // triples, so those mostly answer nothing on both sides.
  EXPECT_GT(answered, kQueries / 4);
}

// The LUBM queries over the same data, their university's constants in place, in the order
// written and with patterns of the same subject together.
TEST_F(IdBgpDifferential, LubmJoinsAnswerAsTheGeneralEvaluation) {
  const std::string ub = "http://swat.cse.lehigh.edu/onto/univ-bench.owl#";
  const auto type = TermPattern(algebra::RdfType{});
  const auto u = [&](const char* local) { return testing::iri_term(ub + local); };
  const auto x = var("X");
  const auto y = var("Y");
  const auto z = var("Z");
  const std::vector<std::vector<TriplePattern>> queries = {
      {{x, type, u("GraduateStudent"), std::nullopt},
       {x, u("memberOf"), z, std::nullopt},
       {z, u("subOrganizationOf"), y, std::nullopt}},
      {{x, u("advisor"), y, std::nullopt},
       {y, u("teacherOf"), z, std::nullopt},
       {x, u("takesCourse"), z, std::nullopt}},
      {{y, u("teacherOf"), z, std::nullopt},
       {x, u("takesCourse"), z, std::nullopt},
       {x, u("advisor"), y, std::nullopt}},
      {{x, u("memberOf"), y, std::nullopt},
       {y, u("subOrganizationOf"), testing::iri_term("http://www.University0.edu"), std::nullopt},
       {x, u("emailAddress"), z, std::nullopt}},
      {{x, u("worksFor"), testing::iri_term("http://www.University0.edu/Department0"),
        std::nullopt},
       {x, u("name"), y, std::nullopt},
       {x, u("telephone"), z, std::nullopt}},
      {{x, u("publicationAuthor"), y, std::nullopt}, {y, u("worksFor"), z, std::nullopt}},
  };
  std::size_t answered = 0;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    compare({}, queries[q], "LUBM join " + std::to_string(q) + "\n", answered);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(answered, queries.size());
}

// Steps over many rows whose subjects and objects are known are matched in parts side by side:
// the rows, their order and their repeats (a triple in two graphs) must be those of one thread;
// beside them, thousands of groups of rows whose subjects the indexes give.
TEST_F(IdBgpDifferential, ManyRowsMatchedSideBySideAnswerAsTheGeneralEvaluation) {
  constexpr int kSubjects = 12000;
  std::string many = "@prefix e: <http://e/> .\n";
  std::string named = "@prefix e: <http://e/> .\n";
  for (int i = 0; i < kSubjects; ++i) {
    const std::string s = "e:s" + std::to_string(i);
    many += s + " a e:T" + std::to_string(i % 3) + " ; e:v \"" + std::to_string(i % 7) +
            "\" ; e:n e:s" + std::to_string((i * 7 + 1) % kSubjects) + " .\n";
    if (i % 5 == 0) named += s + " a e:T1 ; e:v \"3\" ; e:n " + s + " .\n";
  }
  store_.add_turtle(many);
  store_.add_turtle(named, "http://e/g1");
  const auto e = [](const std::string& local) { return testing::iri_term("http://e/" + local); };
  const auto type = TermPattern(algebra::RdfType{});
  const auto x = var("x");
  const auto y = var("y");
  const auto three = testing::plain("3");
  const std::vector<std::vector<TriplePattern>> queries = {
      {{x, e("n"), y, std::nullopt}, {y, type, e("T1"), std::nullopt}},
      {{x, e("n"), y, std::nullopt}, {y, e("v"), three, std::nullopt}},
      {{x, e("n"), y, std::nullopt}, {y, e("n"), x, std::nullopt}},
      {{x, e("n"), y, std::nullopt},
       {y, type, e("T1"), std::nullopt},
       {x, e("v"), three, std::nullopt}},
      {{x, e("n"), y, var("g")}, {y, type, e("T1"), var("g")}},
      // Subjects through the indexes, grouped by the object each row gives.
      {{y, type, e("T1"), std::nullopt}, {x, e("n"), y, std::nullopt}},
      {{x, e("v"), three, std::nullopt}, {y, e("n"), x, std::nullopt}},
      {{y, type, e("T1"), var("g")}, {x, e("n"), y, var("g")}},
  };
  std::size_t answered = 0;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    compare({}, queries[q], "many rows " + std::to_string(q) + "\n", answered);
    if (HasFatalFailure()) return;
  }
  // All answer but perhaps the cycle of length two, which only the named graph's loops close
  // (7i + 1 twice is i again for no i here).
  EXPECT_GE(answered, queries.size() - 1);
  // Thousands of input solutions, each extended by the rows of its own subject: every row
  // keeps its input's bindings first.
  SolutionList input;
  for (int i = 0; i < 6000; ++i) {
    input.push_back(Solution{{"w", testing::integer(std::to_string(i))},
                             {"x", e("s" + std::to_string(i % kSubjects))}});
  }
  std::size_t over_inputs = 0;
  compare(input, {{x, e("n"), y, std::nullopt}, {y, type, e("T1"), std::nullopt}},
          "many rows over inputs\n", over_inputs);
  EXPECT_EQ(over_inputs, 1U);
}

}  // namespace
}  // namespace zinq::executor
