// Basic graph patterns against a brute-force model: random small stores (IRIs, blank nodes,
// plain, typed and tagged literals, two graphs) and random patterns of up to four triples
// (shared and repeated variables, literal constants, GRAPH terms). The model matches every
// pattern against every stored triple by the text of the terms; the executor must give the
// same multiset of rows whether it reads the state it wrote (indexes in memory: candidate
// subjects), a state loaded with every index list, or one with lazy indexes (full scans).
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/telemetry/capture.hpp>

#include "builders.hpp"
#include "store_fixture.hpp"

namespace zinq::executor {
namespace {

using namespace testing;  // NOLINT
namespace rm = rdf_model;

constexpr std::string_view kXsdInteger = "http://www.w3.org/2001/XMLSchema#integer";
constexpr std::string_view kNamedGraph = "http://m/g";

// A model term: its kind and text; rendered the way rows are compared.
struct MTerm {
  // The kind takes part in every comparison, since plain, typed and tagged literals can share one
  // text.
  enum Kind { Iri, Blank, Plain, Typed, Tagged } kind;
  std::string text;
  // The model treats two terms as the same when these texts match, so the forms have to agree with
  // render_actual. A blank node label carries the "m:" that the executor's rows are expected to
  // show.
  std::string render() const {
    switch (kind) {
      case Iri: return "<" + text + ">";
      case Blank: return "_:m:" + text;
      case Plain: return "\"" + text + "\"";
      case Typed: return "\"" + text + "\"^^<" + std::string(kXsdInteger) + ">";
      case Tagged: return "\"" + text + "\"@en";
    }
    return {};
  }
};

struct MQuad {
  MTerm s, p, o;
  std::string graph;  // the graph IRI
};

// A pattern position: a variable name, or a constant.
struct MSlot {
  // An empty name marks a constant, so `constant` has a meaning only then.
  std::string variable;
  MTerm constant;
  bool is_variable() const { return !variable.empty(); }
};

struct MPattern {
  MSlot s, p, o;
  // Without a graph term the model matches quads of both graphs.
  std::optional<MSlot> g;
};

using MRow = std::map<std::string, std::string>;

// A constant must equal the value, an unbound variable takes it, and a bound one must already hold
// it. That last case gives the joins: a variable used as both subject and object matches only
// quads with the same node in both places.
bool model_bind(const MSlot& slot, const std::string& value, MRow& row) {
  if (!slot.is_variable()) return slot.constant.render() == value;
  auto [at, fresh] = row.try_emplace(slot.variable, value);
  return fresh || at->second == value;
}

std::vector<MRow> model_eval(const std::vector<MQuad>& quads, const std::vector<MPattern>& patterns) {
  // One empty row is the neutral start of the join; starting from no rows, no pattern could add
  // any.
  std::vector<MRow> current(1);
  for (const MPattern& pattern : patterns) {
    std::vector<MRow> next;
    for (const MRow& row : current) {
      for (const MQuad& q : quads) {
        // Each quad gets its own copy, because model_bind may have bound the subject before the
        // predicate or object fails.
        MRow r = row;
        if (!model_bind(pattern.s, q.s.render(), r) || !model_bind(pattern.p, q.p.render(), r) ||
            !model_bind(pattern.o, q.o.render(), r)) {
          continue;
        }
        // GRAPH ?g ranges over the named graphs, not the store's default graph.
        if (pattern.g && pattern.g->is_variable() && q.graph == blockstore::kDefaultGraphIri) continue;
        // A constant graph term may name the default graph's IRI, and then it matches the quads
        // stored there.
        if (pattern.g && !model_bind(*pattern.g, "<" + q.graph + ">", r)) continue;
        // Equal rows are kept: a triple stored in both graphs gives two when the pattern has no
        // graph term.
        next.push_back(std::move(r));
      }
    }
    current = std::move(next);
  }
  return current;
}

algebra::TermPattern to_pattern(const MSlot& slot) {
  if (slot.is_variable()) return algebra::TermPattern(algebra::PatternVariable{slot.variable});
  const MTerm& t = slot.constant;
  switch (t.kind) {
    case MTerm::Iri: return iri_term(t.text);
    case MTerm::Plain: return plain(t.text);
    case MTerm::Typed: return integer(t.text);
    // The stored tag is "en" while the pattern asks for "EN", so the rows agree only if the case
    // of the tag makes no difference to the match.
    case MTerm::Tagged: return tagged(t.text, "EN");
    // A constant blank node is named with its prefixed label, the same one that MTerm::render
    // writes.
    case MTerm::Blank: return bnode("m:" + t.text);
  }
  return {};
}

rm::RdfObject to_object(const MTerm& t) {
  switch (t.kind) {
    case MTerm::Iri: return rm::Iri{t.text};
    // The label goes in without the prefix; the test passes "m" to add_triples along with the
    // triples.
    case MTerm::Blank: return rm::BlankNode{t.text};
    case MTerm::Plain: return rm::Literal{t.text};
    case MTerm::Typed: return rm::TypedLiteral{t.text, std::string(kXsdInteger)};
    case MTerm::Tagged: return rm::LangLiteral{t.text, "en"};
  }
  return rm::Literal{};
}

std::string render_actual(const algebra::TermPattern& term) {
  // Blank nodes are written out here so that they take the same form as in MTerm::render;
  // render_term does the other terms.
  if (const auto* b = std::get_if<algebra::BlankNodeLabel>(&term)) return "_:" + b->label;
  return algebra::render_term(term);
}

std::vector<std::string> rows_of(const std::vector<MRow>& rows) {
  std::vector<std::string> out;
  for (const MRow& row : rows) {
    std::string text;
    // MRow is ordered by name, so rows with equal bindings give equal texts whatever order the
    // variables were bound in.
    for (const auto& [k, v] : row) text += k + "=" + v + " ";
    out.push_back(text);
  }
  // Sorting makes the comparison independent of row order while repeated rows still count.
  std::ranges::sort(out);
  return out;
}

TEST(BgpModel, RandomStoresAndPatternsAgreeWithBruteForce) {
  std::mt19937 rng(20261217);
  // The standard fixes the output of mt19937 but not that of the distributions, so taking the
  // remainder gives the same cases with every library.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<MTerm> nodes = {{MTerm::Iri, "http://m/a"}, {MTerm::Iri, "http://m/b"},
                                    {MTerm::Iri, "http://m/c"}, {MTerm::Iri, "http://m/d"},
                                    {MTerm::Blank, "x"},        {MTerm::Blank, "y"}};
  const std::vector<MTerm> predicates = {{MTerm::Iri, "http://m/p"}, {MTerm::Iri, "http://m/q"},
                                         {MTerm::Iri, "http://m/r"}};
  // Three literals share the text "1", and a plain one has the text of an IRI, so a match that
  // ignored kind, datatype or tag would show up as wrong rows.
  const std::vector<MTerm> literals = {{MTerm::Plain, "1"},  {MTerm::Typed, "1"},
                                       {MTerm::Tagged, "1"}, {MTerm::Plain, "http://m/a"},
                                       {MTerm::Typed, "2"}};
  const std::vector<std::string> variables = {"a", "b", "c", "d"};

  // Has to exist before the rounds start, because the last check looks for a message logged during
  // them.
  telemetry::LogCapture capture("debug");
  std::size_t rounds_with_rows = 0;
  for (int round = 0; round < 240; ++round) {
    std::vector<MQuad> quads;
    const std::size_t count = 10 + pick(50);
    for (std::size_t i = 0; i < count; ++i) {
      // The first four nodes are IRIs, so blank subjects occur only in every third round, where
      // the range grows to six. Blank objects can occur in any round. About a third of the objects
      // are literals, and about a quarter of the quads go to the named graph.
      MQuad q{nodes[pick(4 + (round % 3 == 0 ? 2 : 0))], predicates[pick(predicates.size())],
              pick(3) == 0 ? literals[pick(literals.size())] : nodes[pick(nodes.size())],
              pick(4) == 0 ? std::string(kNamedGraph) : std::string(blockstore::kDefaultGraphIri)};
      // The store keeps a quad once.
      const bool duplicate = std::ranges::any_of(quads, [&](const MQuad& o) {
        return o.s.render() == q.s.render() && o.p.render() == q.p.render() &&
               o.o.render() == q.o.render() && o.graph == q.graph;
      });
      // A repeated quad would make the model count its rows twice.
      if (!duplicate) quads.push_back(q);
    }
    std::vector<MPattern> patterns(1 + pick(4));
    for (MPattern& p : patterns) {
      auto slot = [&](const std::vector<MTerm>& pool, int variable_odds) {
        MSlot s;
        // The odds are out of ten: 7 makes about seven subjects in ten a variable. Up to twelve
        // positions share four names, so variables often join patterns or repeat within one.
        if (static_cast<int>(pick(10)) < variable_odds) {
          s.variable = variables[pick(variables.size())];
        } else {
          s.constant = pool[pick(pool.size())];
        }
        return s;
      };
      p.s = slot(nodes, 7);
      p.p = slot(predicates, 3);
      p.o = pick(3) == 0 ? slot(literals, 3) : slot(nodes, 6);
      if (pick(4) == 0) {
        // The graph variable has a name of its own, so it can join only with the graph term of
        // another pattern.
        p.g = pick(2) == 0 ? MSlot{"g", {}}
                           : MSlot{"", {MTerm::Iri, pick(2) ? std::string(kNamedGraph)
                                                            : std::string(blockstore::kDefaultGraphIri)}};
      }
    }

    TestStore store;
    for (const std::string graph : {std::string(blockstore::kDefaultGraphIri), std::string(kNamedGraph)}) {
      std::vector<rm::RdfTriple> triples;
      for (const MQuad& q : quads) {
        if (q.graph != graph) continue;
        rm::RdfSubject subject = q.s.kind == MTerm::Iri ? rm::RdfSubject(rm::Iri{q.s.text})
                                                        : rm::RdfSubject(rm::BlankNode{q.s.text});
        triples.push_back({std::move(subject), q.p.text, to_object(q.o)});
      }
      store.add_triples(triples, graph, "m");
    }
    std::vector<algebra::TriplePattern> algebra_patterns;
    std::string text;
    for (const MPattern& p : patterns) {
      algebra_patterns.push_back({to_pattern(p.s), to_pattern(p.p), to_pattern(p.o),
                                  p.g ? std::optional(to_pattern(*p.g)) : std::nullopt});
      // Collected only for the failure message.
      text += algebra::render_triple_pattern(algebra_patterns.back()) + " . ";
    }
    // The model runs once per round, and all three read modes are held to the same rows.
    const auto expected = rows_of(model_eval(quads, patterns));
    // Patterns made of constants alone give rows without bindings, which render as an empty text.
    // Such rounds are not counted, as they compare no values.
    if (!expected.empty() && !expected.front().empty()) ++rounds_with_rows;
    for (ReadMode mode : {ReadMode::Written, ReadMode::Eager, ReadMode::Lazy}) {
      const storage::StorageContext& state = store.read(mode);
      runtime::CancellationToken cancel;
      QueryDataset dataset;
      ExecutionContext context{state, dataset, cancel};
      auto solutions = run_sync(evaluate_bgp({}, algebra_patterns, context));
      ASSERT_TRUE(solutions) << solutions.error().to_string();
      std::vector<MRow> rows;
      for (const Solution& s : *solutions) {
        MRow row;
        for (const auto& [name, value] : s) row[name] = render_actual(value);
        rows.push_back(std::move(row));
      }
      // Stops at the first mismatch. As the seed is fixed, the round number in the message is
      // enough to reach the same store and patterns again.
      ASSERT_EQ(rows_of(rows), expected) << "round " << round << " (" << read_mode_name(mode)
                                         << "): " << text;
    }
  }
  // The rounds must reach the paths they are meant to check.
  EXPECT_GT(rounds_with_rows, 50U);
  // Fails when no round logged this message, since the comparison would then say nothing about
  // that evaluation path.
  EXPECT_FALSE(capture.with_message("grouped unbound evaluation").empty());
}

}  // namespace
}  // namespace zinq::executor
