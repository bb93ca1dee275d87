// Loading the schema from stored triples, with the term indexes in memory or opened lazily.
#include <gtest/gtest.h>

#include <store_fixture.hpp>

#include <zinq/reasoner/loaders.hpp>

namespace zinq::reasoner {
namespace {

using executor::testing::ReadMode;
using executor::testing::run_sync;
using executor::testing::TestStore;

TEST(Loaders, SchemaAndAxiomsFromStoredTriples) {
  TestStore store;
  store.add_turtle(R"(
    @prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
    @prefix owl: <http://www.w3.org/2002/07/owl#> .
    <urn:A> rdfs:subClassOf <urn:B> .
    <urn:p2> rdfs:subPropertyOf <urn:p> .
    <urn:p> rdfs:domain <urn:D> ; rdfs:range <urn:R> .
    <urn:q> rdfs:domain "not a class" .
    <urn:E> owl:equivalentClass <urn:F> .
    <urn:p> owl:inverseOf <urn:pi> .
    <urn:s> a owl:SymmetricProperty .
    <urn:t> a owl:TransitiveProperty .
  )");
  // The same sub-class triple in a named graph adds nothing new; neither a system graph nor a
  // reserved one (shapes) is read.
  store.add_turtle("<urn:A> <http://www.w3.org/2000/01/rdf-schema#subClassOf> <urn:B> .",
                   "urn:g1");
  store.add_turtle("<urn:X> <http://www.w3.org/2000/01/rdf-schema#subClassOf> <urn:Y> .",
                   "urn:zinq:namespaces");
  store.add_turtle("<urn:V> <http://www.w3.org/2000/01/rdf-schema#subClassOf> <urn:W> .",
                   "urn:zinq:shacl");
  for (const ReadMode mode : {ReadMode::Written, ReadMode::Eager, ReadMode::Lazy}) {
    SCOPED_TRACE(executor::testing::read_mode_name(mode));
    const auto& state = store.read(mode);
    const auto pairs = run_sync(scan_predicate_pairs(state, blockstore::iri_id128(kSubClassOf)));
    EXPECT_EQ(pairs.size(), 2U);  // listed once per graph
    auto schema = run_sync(load_rdfs_schema(state));
    EXPECT_EQ(schema.subclasses_of, (IriRelation{{"urn:B", {"urn:A"}}}));
    EXPECT_EQ(schema.subproperties_of, (IriRelation{{"urn:p", {"urn:p2"}}}));
    EXPECT_EQ(schema.domains, (IriRelation{{"urn:p", {"urn:D"}}}));
    EXPECT_EQ(schema.ranges, (IriRelation{{"urn:p", {"urn:R"}}}));
    run_sync([&]() -> asio::awaitable<int> {
      co_await load_owl_equivalences(state, schema);
      co_return 0;
    }());
    EXPECT_EQ(schema.subclasses_of.at("urn:E"), IriSet{"urn:F"});
    EXPECT_EQ(schema.subclasses_of.at("urn:F"), IriSet{"urn:E"});
    const auto axioms = run_sync(load_owl_property_axioms(state));
    EXPECT_EQ(axioms.inverse_of, (IriRelation{{"urn:p", {"urn:pi"}}, {"urn:pi", {"urn:p"}}}));
    EXPECT_EQ(axioms.symmetric, IriSet{"urn:s"});
    EXPECT_EQ(axioms.transitive, IriSet{"urn:t"});
    // The whole reasoning schema, read in one pass, is what the loaders give one kind at a time.
    for (const bool owl : {false, true}) {
      SCOPED_TRACE(owl ? "owl" : "rdfs");
      const auto whole = run_sync(load_reasoning_schema(state, owl));
      EXPECT_TRUE(whole.complete);
      const RewriteSchema expected = owl ? schema : run_sync(load_rdfs_schema(state));
      EXPECT_EQ(whole.schema.subclasses_of, expected.subclasses_of);
      EXPECT_EQ(whole.schema.subproperties_of, expected.subproperties_of);
      EXPECT_EQ(whole.schema.domains, expected.domains);
      EXPECT_EQ(whole.schema.ranges, expected.ranges);
      ASSERT_EQ(whole.axioms.has_value(), owl);
      if (owl) {
        EXPECT_EQ(whole.axioms->inverse_of, axioms.inverse_of);
        EXPECT_EQ(whole.axioms->symmetric, axioms.symmetric);
        EXPECT_EQ(whole.axioms->transitive, axioms.transitive);
      }
    }
  }
}

TEST(Loaders, NoSchemaTriplesGiveEmptyStructures) {
  TestStore store;
  store.add_turtle("<urn:a> <urn:p> <urn:b> .");
  const auto& state = store.read(ReadMode::Eager);
  EXPECT_TRUE(run_sync(load_rdfs_schema(state)).empty());
  EXPECT_TRUE(run_sync(load_owl_property_axioms(state)).empty());
}


// A large import checkpoints on the way: the indexes become lazy, holding in memory only the
// lists written since. A list missing there says nothing, and the schema is still read whole.
TEST(Loaders, LazyIndexHoldingSomeListsStillGivesTheWholeSchema) {
  TestStore store;
  store.import_checkpointed(R"(
    @prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
    <urn:A> rdfs:subClassOf <urn:B> .
    <urn:p> rdfs:domain <urn:D> .
    <urn:a> <urn:p> <urn:b> .
    <urn:c> <urn:q> <urn:d> .
    <urn:e> <urn:q> <urn:f> .
  )");
  const auto& state = store.read(ReadMode::Written);
  ASSERT_TRUE(state.predicate_index.lazy());
  ASSERT_FALSE(state.predicate_index.postings().empty());
  const auto schema = run_sync(load_rdfs_schema(state));
  EXPECT_EQ(schema.subclasses_of, (IriRelation{{"urn:B", {"urn:A"}}}));
  EXPECT_EQ(schema.domains, (IriRelation{{"urn:p", {"urn:D"}}}));
  // Read with the OWL kinds too, whose lists the index does not hold, nothing is lost either.
  const auto whole = run_sync(load_reasoning_schema(state, true));
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.schema.subclasses_of, schema.subclasses_of);
  EXPECT_EQ(whole.schema.domains, schema.domains);
}

}  // namespace
}  // namespace zinq::reasoner
