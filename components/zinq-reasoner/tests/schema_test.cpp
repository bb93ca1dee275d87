// The schema's walks: descendants in breadth-first order through cycles, and the properties
// whose domain or range entails a class.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zinq/reasoner/schema.hpp>

namespace zinq::reasoner {
namespace {

std::string u(const std::string& name) { return "urn:" + name; }
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Schema, Descendants) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> sub_super;
    const char* start;
    std::vector<std::string> expected;  // in order
  };
  const std::vector<Case> cases = {
      {"chain: C then B then A", {{"A", "B"}, {"B", "C"}}, "C", {u("B"), u("A")}},
      {"a leaf has none", {{"A", "B"}, {"B", "C"}}, "A", {}},
      {"equivalence is a cycle through the start", {{"A", "B"}, {"B", "A"}}, "A", {u("B"), u("A")}},
      {"own sub-class", {{"A", "A"}}, "A", {u("A")}},
      {"diamond lists each once", {{"B", "D"}, {"C", "D"}, {"A", "B"}, {"A", "C"}}, "D", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RewriteSchema schema;
    for (const auto& [sub, super] : c.sub_super) schema_add_subclass(schema, u(sub), u(super));
    const auto got = schema_descendants(schema.subclasses_of, u(c.start));
    if (std::string(c.name).starts_with("diamond")) {
      ASSERT_EQ(got.size(), 3U);
      EXPECT_EQ(got.back(), u("A"));  // one level further down than B and C
      continue;
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Schema, AddingTwiceAddsOneMember) {
  RewriteSchema schema;
  OwlPropertyAxioms axioms;
  for (int i = 0; i < 2; ++i) schema_add_triple(schema, axioms, u("A"), kSubClassOf, u("B"), true);
  ASSERT_EQ(schema.subclasses_of.size(), 1U);
  EXPECT_EQ(schema.subclasses_of.at(u("B")).size(), 1U);
  schema_add_triple(schema, axioms, u("p"), kInverseOf, u("q"), true);
  EXPECT_EQ(axioms.inverse_of.at(u("p")), IriSet{u("q")});
  EXPECT_EQ(axioms.inverse_of.at(u("q")), IriSet{u("p")});
  // Without OWL only the RDFS vocabulary is read.
  RewriteSchema plain;
  OwlPropertyAxioms none;
  schema_add_triple(plain, none, u("A"), kEquivalentClass, u("B"), false);
  schema_add_triple(plain, none, u("p"), kRdfType, kTransitiveProperty, false);
  EXPECT_TRUE(plain.empty());
  EXPECT_TRUE(none.empty());
}

TEST(Schema, PropertiesImplyingClass) {
  RewriteSchema schema;
  schema_add_subclass(schema, u("D"), u("C"));
  schema_add_subclass(schema, u("C"), u("Top"));
  schema_add_domain(schema, u("p"), u("D"));         // domain below C: implies C
  schema_add_subproperty(schema, u("p2"), u("p"));   // and its sub-property
  schema_add_subproperty(schema, u("p3"), u("p2"));  // two levels down
  schema_add_domain(schema, u("wide"), u("Top"));    // domain above C: does not
  schema_add_domain(schema, u("direct"), u("C"));
  schema_add_range(schema, u("r"), u("C"));
  EXPECT_EQ(sorted(properties_implying_class(schema, u("C"), schema.domains)),
            sorted({u("p"), u("p2"), u("p3"), u("direct")}));
  EXPECT_EQ(properties_implying_class(schema, u("C"), schema.ranges), std::vector{u("r")});
  EXPECT_TRUE(properties_implying_class(schema, u("D"), schema.ranges).empty());
  // A property reached twice (its own domain and a sub-property of another) is listed once.
  schema_add_domain(schema, u("p2"), u("C"));
  EXPECT_EQ(properties_implying_class(schema, u("C"), schema.domains).size(), 4U);
}

}  // namespace
}  // namespace zinq::reasoner
