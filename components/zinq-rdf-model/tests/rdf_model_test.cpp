// The triple model's deep copies and the isomorphism check the conformance runner relies on.
#include <gtest/gtest.h>

#include <vector>

#include <zinq/rdf_model/graph_isomorphism.hpp>
#include <zinq/rdf_model/lexical.hpp>
#include <zinq/rdf_model/rdf_triple.hpp>

namespace {

using namespace zinq::rdf_model;

TEST(RdfTriple, CopiesOfNestedTriplesShareNothing) {
  const RdfTriple inner{Iri{"x://a"}, "x://b", Literal{"c"}};
  const RdfTriple middle{Triple(inner), "x://d", Triple(inner)};
  auto original = std::make_unique<RdfTriple>(RdfTriple{Iri{"x://s"}, "x://p", Triple(middle)});
  RdfTriple copy = *original;
  // Freeing the original first means a copy that shared a nested allocation would now point at
  // freed memory.
  original.reset();
  const auto& kept = std::get<Triple>(copy.object).triple();
  EXPECT_EQ(std::get<Triple>(kept.subject).triple(), inner);
  EXPECT_EQ(to_ntriples(copy),
            "<x://s> <x://p> << << <x://a> <x://b> \"c\" >> <x://d> << <x://a> <x://b> \"c\" >> >> .");
  std::vector<RdfTriple> list;
  // The list takes its own copy by value, so `copy` is still intact for the second call.
  emit_triple(list, copy);
  emit_triple(list, copy);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], list[1]);
}

TEST(GraphIsomorphism, MatchesUpToBlankNodeRenaming) {
  auto t = [](RdfSubject s, RdfObject o) { return RdfTriple{std::move(s), "x://p", std::move(o)}; };
  const std::vector<RdfTriple> ring = {t(BlankNode{"a"}, BlankNode{"b"}), t(BlankNode{"b"}, BlankNode{"c"}),
                                       t(BlankNode{"c"}, BlankNode{"a"})};
  // The same cycle with its triples listed in another order: x, y, z can stand for a, b, c.
  const std::vector<RdfTriple> ring2 = {t(BlankNode{"y"}, BlankNode{"z"}), t(BlankNode{"x"}, BlankNode{"y"}),
                                        t(BlankNode{"z"}, BlankNode{"x"})};
  // Two 3-cycles against a 6-cycle: every node looks alike to colour refinement.
  std::vector<RdfTriple> two_rings = ring;
  two_rings.push_back(t(BlankNode{"d"}, BlankNode{"e"}));
  two_rings.push_back(t(BlankNode{"e"}, BlankNode{"f"}));
  two_rings.push_back(t(BlankNode{"f"}, BlankNode{"d"}));
  std::vector<RdfTriple> six_ring;
  const char* six[] = {"1", "2", "3", "4", "5", "6"};
  // The modulo closes the cycle: for i = 5, "6" points back to "1".
  for (int i = 0; i < 6; ++i) six_ring.push_back(t(BlankNode{six[i]}, BlankNode{six[(i + 1) % 6]}));
  EXPECT_TRUE(isomorphic(ring, ring2));
  // Both graphs have six triples, six nodes and a single colour, so the size and colour checks
  // pass and only the search can refuse the pair.
  EXPECT_FALSE(isomorphic(two_rings, six_ring));
  // The same uniform colouring must not prevent a match that does exist.
  EXPECT_TRUE(isomorphic(two_rings, two_rings));
  // Literal comparison as RDF 1.1: xsd:string is the plain literal, tags ignore case.
  EXPECT_TRUE(isomorphic({t(Iri{"x://s"}, TypedLiteral{"v", std::string(kXsdStringIri)})},
                         {t(Iri{"x://s"}, Literal{"v"})}));
  // Both tags are lowered to "en-gb" before the comparison.
  EXPECT_TRUE(isomorphic({t(Iri{"x://s"}, LangLiteral{"v", "EN-gb"})}, {t(Iri{"x://s"}, LangLiteral{"v", "en-GB"})}));
  // A language tag is part of the literal, so equal values alone do not match.
  EXPECT_FALSE(isomorphic({t(Iri{"x://s"}, Literal{"v"})}, {t(Iri{"x://s"}, LangLiteral{"v", "en"})}));
  // Blank nodes inside quoted triples take part in the matching.
  EXPECT_TRUE(isomorphic({t(Triple(t(BlankNode{"a"}, Iri{"x://o"})), BlankNode{"a"})},
                         {t(Triple(t(BlankNode{"q"}, Iri{"x://o"})), BlankNode{"q"})}));
  // The first graph uses one node twice and the second uses two nodes, so the node counts 1 and 2
  // already differ.
  EXPECT_FALSE(isomorphic({t(Triple(t(BlankNode{"a"}, Iri{"x://o"})), BlankNode{"a"})},
                          {t(Triple(t(BlankNode{"q"}, Iri{"x://o"})), BlankNode{"r"})}));
}

TEST(Lexical, SchemesAndLanguageTags) {
  EXPECT_TRUE(has_scheme("tag:t,2020:x"));
  EXPECT_TRUE(has_scheme("a+b.c-d:"));
  // The refusals cover a digit in first place, a character no scheme admits, and text that ends
  // without a colon.
  EXPECT_FALSE(has_scheme("1a:b"));
  EXPECT_FALSE(has_scheme("/a:b"));
  EXPECT_FALSE(has_scheme("ab"));
  EXPECT_TRUE(is_valid_language_tag("en-GB-oed"));
  // Digits are allowed after the first hyphen, though not in the first part.
  EXPECT_TRUE(is_valid_language_tag("x-1"));
  EXPECT_FALSE(is_valid_language_tag("1en"));
  EXPECT_FALSE(is_valid_language_tag("en--gb"));
  EXPECT_FALSE(is_valid_language_tag(""));
}

}  // namespace
