// The RDFS engine against worked examples and against the plain loop that re-reads every known
// triple in every pass (built here from rdfs_rule_conclusions); the custom rule checks and
// fingerprints against b3sum.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <zinq/reasoner/custom_rules.hpp>
#include <zinq/reasoner/materialise.hpp>

namespace zinq::reasoner {
namespace {

// Held as std::string because t() and the name lists below take that type. They are full IRIs and
// so contain a colon, which lets them pass through t() unchanged.
const std::string kType(kRdfType);
const std::string kSub(kSubClassOf);
const std::string kSubP(kSubPropertyOf);
const std::string kDom(kDomain);
const std::string kRng(kRange);

// Builds a triple from short names. A term without a colon gets the prefix "ex:", any other is
// taken as it stands: t("x", kType, "A") has the subject ex:x, the rdf:type IRI and the object
// ex:A.
IriTriple t(const std::string& s, const std::string& p, const std::string& o) {
  const auto name = [](const std::string& x) { return x.find(':') == std::string::npos ? "ex:" + x : x; };
  return {name(s), name(p), name(o)};
}

// The reference result. The closure is a std::set, so it is walked in triple order and compares
// directly with a sorted list. The iterations count the passes that added something, and records
// maps an inferred triple to its rule and its premise.
struct Naive {
  std::set<IriTriple> closure;
  std::uint64_t iterations = 0;
  std::map<IriTriple, std::pair<std::string, IriTriple>> records;
};

// Every known triple is visited again in every pass; the first record of a triple wins.
Naive naive_closure(const std::vector<IriTriple>& input) {
  // The schema is read once from the input and stays fixed through the loop. A sub-class statement
  // inferred in a later pass therefore joins the closure but starts no new rules, which is what
  // the engine is expected to do too.
  const RewriteSchema schema = rewrite_schema_from_triples(input);
  Naive out;
  out.closure.insert(input.begin(), input.end());
  for (;;) {
    // New conclusions wait here until the pass is over. Inserted straight into the closure, some
    // of them would still be visited in the same pass, and the pass count would depend on where
    // they sort.
    std::set<IriTriple> delta;
    for (const auto& premise : out.closure) {
      for (const auto& [c, rule] : rdfs_rule_conclusions(premise, schema)) {
        // This looks at the closure and not at delta, so a triple can be concluded twice in one
        // pass. try_emplace then keeps the earlier record, which comes from the smallest premise
        // in triple order.
        if (out.closure.contains(c)) continue;
        delta.insert(c);
        out.records.try_emplace(c, std::string(rule), premise);
      }
    }
    // The final pass that finds nothing is left uncounted. The sub-class chain example runs the
    // loop body twice but reports one iteration, and a graph without a schema reports zero.
    if (delta.empty()) break;
    ++out.iterations;
    out.closure.insert(delta.begin(), delta.end());
  }
  return out;
}

// Runs the engine with the schema of the same input. A failure is reported without stopping the
// test and an empty closure is returned, so the caller's comparisons run on a real object instead
// of a missing value.
MaterialisedClosure run(const std::vector<IriTriple>& input) {
  auto result = materialise_rdfs(input, rewrite_schema_from_triples(input));
  EXPECT_TRUE(result) << result.error().to_string();
  return result ? *result : MaterialisedClosure{};
}

// One row of the example table. The expected closure is not listed, because the test derives it as
// the input together with the inferred triples.
struct Case {
  const char* name;
  std::vector<IriTriple> input;
  std::uint64_t iterations;
  // Inferred triples with the rule and premise of their record.
  std::vector<std::tuple<IriTriple, std::string, IriTriple>> inferred;
};

TEST(Materialise, WorkedExamples) {
  // In the super-property case the first pass already walks from p up to q, so ex:x gets both the
  // q statement and class D from (x p y). Class E needs the new type statement as its premise,
  // hence two passes. In the loop case domain and range conclude the same triple, and the rdfs2
  // record must win over rdfs3.
  const std::vector<Case> cases = {
      {"no schema", {t("x", "p", "y"), t("x", kType, "A")}, 0, {}},
      {"sub-class chain in one pass",
       {t("x", kType, "A"), t("A", kSub, "B"), t("B", kSub, "C")},
       1,
       {{t("x", kType, "B"), "rdfs9", t("x", kType, "A")},
        {t("x", kType, "C"), "rdfs9", t("x", kType, "A")}}},
      {"domain of a super-property, then its super-class",
       {t("x", "p", "y"), t("p", kSubP, "q"), t("q", kDom, "D"), t("D", kSub, "E")},
       2,
       {{t("x", "q", "y"), "rdfs7", t("x", "p", "y")},
        {t("x", kType, "D"), "rdfs2", t("x", "p", "y")},
        {t("x", kType, "E"), "rdfs9", t("x", kType, "D")}}},
      {"range", {t("x", "p", "y"), t("p", kRng, "R")}, 1,
       {{t("y", kType, "R"), "rdfs3", t("x", "p", "y")}}},
      {"domain and range on a loop: the domain records it",
       {t("x", "p", "x"), t("p", kDom, "C"), t("p", kRng, "C")},
       1,
       {{t("x", kType, "C"), "rdfs2", t("x", "p", "x")}}},
      {"sub-class cycle ends",
       {t("A", kSub, "B"), t("B", kSub, "A"), t("x", kType, "A")},
       1,
       {{t("x", kType, "B"), "rdfs9", t("x", kType, "A")}}},
      {"first premise in triple order wins",
       {t("b", "p", "y"), t("a", "q", "y"), t("p", kRng, "R"), t("q", kRng, "R")},
       1,
       {{t("y", kType, "R"), "rdfs3", t("a", "q", "y")}}},
      {"rdf:type gets no property rules",
       {t("x", kType, "A"), t(kType, kSubP, "q"), t(kType, kDom, "D"), t(kType, kRng, "R")},
       0,
       {}},
      {"an inferred sub-class statement does not change the schema",
       {t("s", kSubP, kSub), t("A", "s", "B"), t("x", kType, "A")},
       1,
       {{t("A", kSub, "B"), "rdfs7", t("A", "s", "B")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MaterialisedClosure got = run(c.input);
    EXPECT_EQ(got.iterations, c.iterations);
    std::vector<IriTriple> inferred;
    for (const auto& [triple, rule, premise] : c.inferred) inferred.push_back(triple);
    // The table lists inferences in an order that is easy to read, while the engine's list is
    // expected in triple order.
    std::sort(inferred.begin(), inferred.end());
    ASSERT_EQ(got.inferred, inferred);
    ASSERT_EQ(got.provenance.size(), inferred.size());
    for (const auto& record : got.provenance) {
      // Records are looked up by their triple, so this check does not fix the order of the
      // provenance list.
      const auto want = std::find_if(c.inferred.begin(), c.inferred.end(),
                                     [&](const auto& e) { return std::get<0>(e) == record.triple; });
      ASSERT_NE(want, c.inferred.end());
      EXPECT_EQ(record.rule, std::get<1>(*want));
      EXPECT_EQ(record.premises, std::vector<IriTriple>{std::get<2>(*want)});
    }
    // Going through a set drops repeats and sorts, so the comparison also requires the engine's
    // closure to be a sorted list without duplicates.
    std::set<IriTriple> closure(c.input.begin(), c.input.end());
    closure.insert(inferred.begin(), inferred.end());
    EXPECT_EQ(got.closure, std::vector<IriTriple>(closure.begin(), closure.end()));
    EXPECT_EQ(got.closure_size, closure.size());
  }
}

// Random schemas with cycles, chains, shared domains and sub-properties of rdf:type, against
// the plain loop: closure, passes and every record.
TEST(Materialise, RandomGraphsEqualThePlainLoop) {
  // A fixed seed makes a failing round repeatable with the same build.
  std::mt19937 random(33);
  // Few names make the random triples meet often, which gives the chains and cycles. The same name
  // can be class, property and instance at once, and rdf:type can stand in any position.
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "p", "q", "r", kType};
  const std::vector<std::string> schema_predicates = {kSub, kSubP, kDom, kRng};
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    std::vector<IriTriple> input;
    const auto pick = [&](const std::vector<std::string>& from) {
      return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    const int count = std::uniform_int_distribution<int>(1, 25)(random);
    for (int i = 0; i < count; ++i) {
      // About one statement in three gets a schema predicate. The others draw their predicate from
      // the ordinary names, which may still be rdf:type.
      const bool schema = std::uniform_int_distribution<int>(0, 2)(random) == 0;
      // C++ does not fix the order in which these picks are evaluated, so another compiler may
      // draw different graphs from the same seed. The input may hold duplicates, and both sides
      // have to cope with them.
      input.push_back(t(pick(names), schema ? pick(schema_predicates) : pick(names), pick(names)));
    }
    const Naive want = naive_closure(input);
    const MaterialisedClosure got = run(input);
    EXPECT_EQ(got.iterations, want.iterations);
    ASSERT_EQ(got.closure, std::vector<IriTriple>(want.closure.begin(), want.closure.end()));
    ASSERT_EQ(got.provenance.size(), want.records.size());
    for (const auto& record : got.provenance) {
      // at() throws for a triple that the plain loop never inferred, so an extra record fails the
      // test as well as a wrong one.
      const auto& [rule, premise] = want.records.at(record.triple);
      EXPECT_EQ(record.rule, rule);
      EXPECT_EQ(record.premises, std::vector<IriTriple>{premise});
    }
    // The base variant has to give the same closure, inferences and pass count as the full run,
    // with the records left out.
    auto base = materialise_rdfs_base(input, rewrite_schema_from_triples(input));
    ASSERT_TRUE(base);
    EXPECT_EQ(base->closure, got.closure);
    EXPECT_EQ(base->inferred, got.inferred);
    EXPECT_EQ(base->iterations, got.iterations);
    EXPECT_TRUE(base->provenance.empty());
  }
}

// The property rules run over the closure's triples of the properties they name only; the same
// additions and passes as over the whole closure.
TEST(Materialise, OwlRlOverTheRuledPropertiesEqualsTheWholeClosure) {
  std::mt19937 random(7);
  const std::string inverse(kInverseOf);
  const std::vector<std::string> names = {"a", "b", "c", "d", "p", "q", "r", "C", kType};
  // The plain class "C" is mixed in so that some type statements declare no property axiom.
  const std::vector<std::string> kinds = {std::string(kSymmetricProperty), std::string(kTransitiveProperty), "C"};
  const std::vector<std::string> schema_predicates = {kSub, kSubP, kDom, kRng, inverse};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const auto pick = [&](const std::vector<std::string>& from) {
      return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    std::vector<IriTriple> input;
    const int count = std::uniform_int_distribution<int>(1, 20)(random);
    for (int i = 0; i < count; ++i) {
      // Values 2 and 3 share the default branch, so about half of the triples are plain data, a
      // quarter are schema statements and a quarter are type statements.
      switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0: input.push_back(t(pick(names), pick(schema_predicates), pick(names))); break;
        case 1: input.push_back(t(pick(names), kType, pick(kinds))); break;
        default: input.push_back(t(pick(names), pick(names), pick(names))); break;
      }
    }
    RewriteSchema unused;
    OwlPropertyAxioms axioms;
    // The axioms are collected from the input and not from the RDFS closure. The reference
    // fixpoint below has to start from the same axioms as materialise_owl_rl, or the two could
    // differ for a property typed by inference.
    for (const auto& x : input) schema_add_triple(unused, axioms, x.subject, x.predicate, x.object, true);
    const auto base = materialise_rdfs_base(input, rewrite_schema_from_triples(input));
    ASSERT_TRUE(base);
    // The reference hands the complete RDFS closure to the property rules, including triples whose
    // predicate no axiom names.
    const auto whole = executor::materialise_rule_fixpoint(
        base->closure, {axioms.inverse_of, axioms.symmetric, axioms.transitive});
    ASSERT_TRUE(whole);
    const auto got = materialise_owl_rl(input, 1000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rdfs_base_triples, base->closure.size());
    // The total has to include the base triples that no property rule touches, although they take
    // no part in the fixpoint.
    EXPECT_EQ(got->total_triples, whole->all_triples.size());
    EXPECT_EQ(got->inferred, whole->inferred_triples);
    EXPECT_EQ(got->iterations, whole->iterations);
  }
  // Five asserted triples, and transitivity of p adds a-c, b-d and a-d, which makes eight. A limit
  // of 7 must fail and a limit of 8 must pass. The q triple belongs to no ruled property but still
  // counts towards the limit.
  const std::vector<IriTriple> chain = {t("p", kType, std::string(kTransitiveProperty)), t("a", "p", "b"),
                                        t("b", "p", "c"), t("c", "p", "d"), t("x", "q", "y")};
  auto over = materialise_owl_rl(chain, 7);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "execution error: owl-rl closure: the closure would hold more than 7 triples");
  EXPECT_TRUE(materialise_owl_rl(chain, 8));
}

TEST(Materialise, BoundsTheClosureAndTheProvenance) {
  // 3 asserted triples, 2 inferred.
  const std::vector<IriTriple> input = {t("x", kType, "A"), t("A", kSub, "B"), t("B", kSub, "C")};
  const RewriteSchema schema = rewrite_schema_from_triples(input);
  // Limit 2 is already below the three asserted triples, while limit 4 admits the input and is
  // passed during inference. Both must give the same error text.
  for (const std::size_t limit : {std::size_t{2}, std::size_t{4}}) {
    auto over = materialise_rdfs(input, schema, {.max_triples = limit});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "execution error: rdfs closure: the closure would hold more than " +
                                            std::to_string(limit) + " triples");
  }
  // A limit equal to the final size is allowed. With the listing turned off the closure stays
  // empty but its size is still counted, and the provenance cap leaves the list of inferences
  // complete.
  auto fits = materialise_rdfs(input, schema, {.max_triples = 5, .list_closure = false, .max_provenance = 1});
  ASSERT_TRUE(fits);
  EXPECT_TRUE(fits->closure.empty());
  EXPECT_EQ(fits->closure_size, 5U);
  EXPECT_EQ(fits->inferred.size(), 2U);
  ASSERT_EQ(fits->provenance.size(), 1U);
  EXPECT_EQ(fits->provenance[0].triple, fits->inferred[0]);
}

TEST(Materialise, AncestorWalks) {
  RewriteSchema schema;
  // A, B and C form a cycle, so the walk from A comes back to A. A is then listed among its own
  // ancestors, and each name appears once.
  schema_add_subclass(schema, "A", "B");
  schema_add_subclass(schema, "B", "C");
  schema_add_subclass(schema, "C", "A");
  schema_add_subclass(schema, "D", "B");
  auto up = relation_ancestors(schema.subclasses_of, "A");
  std::sort(up.begin(), up.end());
  EXPECT_EQ(up, (std::vector<std::string>{"A", "B", "C"}));
  // The direct parent comes first in the walk. The order of the rest is not checked, which is why
  // the other list is sorted before comparing.
  EXPECT_EQ(relation_ancestors(schema.subclasses_of, "D").front(), "B");
  EXPECT_TRUE(relation_ancestors(schema.subclasses_of, "E").empty());
  schema_add_subproperty(schema, "p", "q");
  schema_add_domain(schema, "p", "X");
  schema_add_domain(schema, "q", "X");
  schema_add_domain(schema, "q", "Y");
  // X is a domain of both p and its super-property q and must come out once. Y is reached through
  // q alone.
  auto classes = classes_via_property_hierarchy(schema, "p", schema.domains);
  std::sort(classes.begin(), classes.end());
  EXPECT_EQ(classes, (std::vector<std::string>{"X", "Y"}));
}

// Custom rule programs

RuleTerm var(std::string name) { return {0, std::move(name)}; }
// Kind 1 marks a constant and kind 0 a variable. The text is kept without any sigil, which is
// added when the program text is written.
RuleTerm constant(std::string text) { return {1, std::move(text)}; }
RuleAtom atom(std::string predicate, std::vector<RuleTerm> args) {
  return {std::move(predicate), std::move(args)};
}

TEST(CustomRules, Validation) {
  const CustomRule ancestor{atom("ancestor", {var("x"), var("z")}),
                            {atom("parent", {var("x"), var("y")}), atom("ancestor", {var("y"), var("z")})}};
  const CustomRule fact{atom("root", {constant("adam")}), {}};
  const CustomRule open_fact{atom("root", {var("x")}), {}};
  // The head needs a, b and c. The body supplies variable c, but its "b" is a constant and binds
  // nothing, so a and b are missing. b stands twice in the head and is named once in the error.
  const CustomRule repeated{atom("pair", {var("b"), var("a"), var("b"), var("c")}),
                            {atom("seen", {var("c"), constant("b")})}};
  struct Row {
    const char* name;
    std::vector<CustomRule> rules;
    std::string error;  // empty: valid
  };
  // A rule is valid when its head variables all occur in its body, so a fact made of constants
  // passes with an empty body. The last row holds two unsafe rules and expects the one at index 1
  // to be reported.
  const std::vector<Row> rows = {
      {"none", {}, ""},
      {"safe rules", {ancestor, fact}, ""},
      {"empty body with a head variable", {ancestor, open_fact},
       "rule at index 1 is unsafe; missing head variables in body: x"},
      {"only the first unsafe rule, names once and sorted", {fact, repeated, open_fact},
       "rule at index 1 is unsafe; missing head variables in body: a, b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = validate_custom_rules(row.rules);
    if (row.error.empty()) {
      ASSERT_TRUE(checked);
      EXPECT_EQ(*checked, row.rules);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().to_string(), row.error);
    }
  }
}

// Hashes the text with the command line tool. No value means that the tool cannot be run, whereas
// a pipe that fails to open gives an empty string, which then fails the comparison.
std::optional<std::string> b3sum(const std::string& text) {
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) return std::nullopt;
  // The process id keeps test processes running at the same time from writing to one file.
  const auto path = std::filesystem::temp_directory_path() / ("zinq-fingerprint-" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before b3sum opens it.
  std::ofstream(path, std::ios::binary) << text;
  std::string out;
  if (FILE* pipe = ::popen(("b3sum --no-names '" + path.string() + "'").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(CustomRules, FingerprintsAreBlake3OfTheCanonicalText) {
  const CustomRule ancestor{atom("ancestor", {var("x"), var("z")}),
                            {atom("parent", {var("x"), var("y")}), atom("ancestor", {var("y"), var("z")})}};
  const CustomRule fact{atom("root", {constant("adam")}), {}};
  const CustomRule bare{atom("tick", {}), {atom("clock", {})}};
  // These variants differ from the ancestor rule in one detail each: the order of the body atoms,
  // the order of the head arguments, or the kind of one term. Each must change the fingerprint.
  CustomRule swapped_body = ancestor;
  std::swap(swapped_body.body[0], swapped_body.body[1]);
  CustomRule swapped_args = ancestor;
  std::swap(swapped_args.head.args[0], swapped_args.head.args[1]);
  CustomRule sigil = ancestor;
  sigil.head.args[0].kind = 1;
  struct Row {
    std::vector<CustomRule> rules;
    std::string text;
  };
  // Rules are joined by a newline with none after the last, and an empty body still leaves the
  // ":-". The kind shows as "?" or ":" before the term, so a variable x and a constant x give
  // different texts.
  const std::vector<Row> rows = {
      {{}, ""},
      {{ancestor}, "ancestor(?x,?z):-parent(?x,?y),ancestor(?y,?z)"},
      {{ancestor, fact}, "ancestor(?x,?z):-parent(?x,?y),ancestor(?y,?z)\nroot(:adam):-"},
      {{fact, ancestor}, "root(:adam):-\nancestor(?x,?z):-parent(?x,?y),ancestor(?y,?z)"},
      {{swapped_body}, "ancestor(?x,?z):-ancestor(?y,?z),parent(?x,?y)"},
      {{swapped_args}, "ancestor(?z,?x):-parent(?x,?y),ancestor(?y,?z)"},
      {{sigil}, "ancestor(:x,?z):-parent(?x,?y),ancestor(?y,?z)"},
      {{bare}, "tick():-clock()"},
  };
  const bool have_b3sum = b3sum("").has_value();
  std::set<std::string> seen;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(custom_program_text(row.rules), row.text);
    const std::string fingerprint = custom_program_fingerprint(row.rules);
    // insert() reports false for a value already seen, so two rows with the same fingerprint fail
    // here even when b3sum is not installed.
    EXPECT_TRUE(seen.insert(fingerprint).second);
    if (have_b3sum) {
      EXPECT_EQ(fingerprint, *b3sum(row.text));
    }
  }
  EXPECT_EQ(custom_program_fingerprint({}),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // The skip comes last, so the text, uniqueness and empty-program checks have already run on a
  // machine without the tool.
  if (!have_b3sum) GTEST_SKIP() << "b3sum is not installed; only the empty text was checked";
}

TEST(CustomRules, RuleSetFromTheEnvironment) {
  struct Row {
    const char* value;  // nullptr: unset
    std::optional<std::string> id;
  };
  // Trimming covers Unicode spaces such as U+3000, U+2028 and U+00A0 at both ends, and the space
  // inside "my rules" stays. A value that is blank after trimming, or that is not valid UTF-8,
  // counts as no rule set.
  const std::vector<Row> rows = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"\u3000\u2028 ", std::nullopt},
      {"  my rules \n", "my rules"},
      {"\u00A0set-1\u2003", "set-1"},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value == nullptr ? "unset" : row.value);
    if (row.value == nullptr) {
      ::unsetenv(kCustomRuleSetVariable);
    } else {
      ::setenv(kCustomRuleSetVariable, row.value, 1);
    }
    const auto set = custom_rule_set_from_env();
    ASSERT_EQ(set.has_value(), row.id.has_value());
    // The environment supplies an id and no rules, so a set made from it has an empty program.
    if (set) {
      EXPECT_EQ(set->id, *row.id);
      EXPECT_TRUE(set->rules.empty());
    }
  }
  ::unsetenv(kCustomRuleSetVariable);
}

}  // namespace
}  // namespace zinq::reasoner
