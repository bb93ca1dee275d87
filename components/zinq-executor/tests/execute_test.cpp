// Basic graph patterns over stored states: term handling, graph visibility, the page loader,
// grouped evaluation, storage faults, cancellation and the operator dispatch.
#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/quad_block.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/telemetry/capture.hpp>

#include "builders.hpp"
#include "store_fixture.hpp"

namespace zinq::executor {
namespace {

using namespace testing;  // NOLINT
using algebra::TriplePattern;
using blockstore::TermId;

constexpr std::string_view kData = R"(
@prefix : <http://example.org/> .
@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .
:alice a :Person ; :age 42 ; :name "Alice"@EN ; :nick "al" ; :knows :bob , _:friend .
:bob a :Person ; :age "42" ; :self :bob ; :name "Bob" .
_:friend :name "Friend" ; :self :carol .
:carol :self :carol ; :note << :alice :knows :bob >> .
)";

std::vector<std::string> sorted_rows(const SolutionList& solutions,
                                     const std::vector<std::string>& variables) {
  std::vector<std::string> rows;
  for (const Solution& s : solutions) rows.push_back(row_text(s, variables));
  std::ranges::sort(rows);
  return rows;
}

struct ExecFixture {
  runtime::CancellationToken cancel;
  QueryDataset dataset;
  ExecutionStats stats;

  ExecResult<SolutionList> run(const storage::StorageContext& storage, const algebra::AlgebraOp& op) {
    ExecutionContext context{storage, dataset, cancel, {}, &stats};
    return run_sync(evaluate_operator(op, context));
  }
  ExecResult<SolutionList> query(const storage::StorageContext& storage, std::string_view sparql) {
    auto statement = translate(sparql);
    return run(storage, strip_projection(statement.root));
  }
};

// Each query's rows (over the listed variables) on every way of reading the state.
TEST(BgpQueries, MatchStoredTermsAsRdfTerms) {
  struct Case {
    const char* what;
    const char* where;
    std::vector<std::string> variables;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"a typed number constant finds the stored typed literal, not the plain one",
       "?s :age 42", {"s"}, {"s=<http://example.org/alice>"}},
      {"a plain constant finds the plain literal only", "?s :age \"42\"", {"s"},
       {"s=<http://example.org/bob>"}},
      {"stored literals keep datatype and tag", "?s :age ?a . ?s :name ?n", {"a", "n"},
       {"a=\"42\" n=\"Bob\"", "a=\"42\"^^<http://www.w3.org/2001/XMLSchema#integer> n=\"Alice\"@en"}},
      {"tags compare case-insensitively", "?s :name \"Alice\"@en", {"s"},
       {"s=<http://example.org/alice>"}},
      {"xsd:string is the plain literal", "?s :nick \"al\"^^xsd:string", {"s"},
       {"s=<http://example.org/alice>"}},
      {"the keyword a is rdf:type", "?s a :Person", {"s"},
       {"s=<http://example.org/alice>", "s=<http://example.org/bob>"}},
      {"a repeated variable takes one value", "?x :self ?x", {"x"},
       {"x=<http://example.org/bob>", "x=<http://example.org/carol>"}},
      {"blank nodes come back as blank nodes and join on", "?s :knows ?f . ?f :name ?n", {"n"},
       {"n=\"Bob\"", "n=\"Friend\""}},
      {"the scoped label of a stored blank node", ":alice :knows ?f . ?f :self :carol", {"f"},
       {"f=_:t:friend"}},
      {"an unbound subject with nothing known", "?s ?p :carol", {"s", "p"},
       {"s=<http://example.org/carol> p=<http://example.org/self>",
        "s=_:t:friend p=<http://example.org/self>"}},
      {"a quoted triple binds its parts", "?s :note << ?a :knows ?b >>", {"a", "b"},
       {"a=<http://example.org/alice> b=<http://example.org/bob>"}},
      {"no match", "?s :age 43", {"s"}, {}},
  };
  for (ReadMode mode : {ReadMode::Written, ReadMode::Eager, ReadMode::Lazy}) {
    TestStore store;
    store.add_turtle(kData);
    const storage::StorageContext& state = store.read(mode);
    for (const Case& c : cases) {
      ExecFixture fx;
      const std::string sparql = std::string("PREFIX : <http://example.org/>\n"
                                             "PREFIX xsd: <http://www.w3.org/2001/XMLSchema#>\n"
                                             "SELECT * { ") + c.where + " }";
      auto rows = fx.query(state, sparql);
      ASSERT_TRUE(rows) << c.what << ": " << rows.error().to_string();
      std::vector<std::string> want = c.rows;
      std::ranges::sort(want);
      EXPECT_EQ(sorted_rows(*rows, c.variables), want) << c.what << " (" << read_mode_name(mode) << ")";
    }
  }
}

TEST(BgpQueries, GraphVisibility) {
  TestStore store;
  store.add_turtle("<http://e/s> <http://e/p> \"k1\" .", "urn:zinq:keyring");
  store.add_turtle("<http://e/s> <http://e/p> \"w\" .", "urn:zinq:workspaces");
  store.add_turtle("<http://e/s> <http://e/p> \"d\" .");
  store.add_turtle("<http://e/s> <http://e/p> \"d\" .", "http://e/g");
  const storage::StorageContext& state = store.read(ReadMode::Eager);
  const TermId named = blockstore::iri_id128("http://e/g");
  struct Case {
    const char* what;
    QueryDataset dataset;
    const char* where;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      // GRAPH ?g ranges over the named graphs: the store's default graph is not one.
      {"a client never sees the keyring, even inside GRAPH", {}, "GRAPH ?g { ?s ?p ?o }",
       {"g=<http://e/g> o=\"d\"", "g=<urn:zinq:workspaces> o=\"w\""}},
      {"a client naming the keyring finds nothing", {}, "GRAPH <urn:zinq:keyring> { ?s ?p ?o }", {}},
      {"the default graph is the union: one triple in two graphs answers twice", {},
       "?s ?p \"d\"", {"", ""}},
      {"hidden system graphs", {.hide_system_graphs = true}, "GRAPH ?g { ?s ?p ?o }",
       {"g=<http://e/g> o=\"d\""}},
      {"the store's default graph by its name", {},
       "GRAPH <urn:zinq:graph:default> { ?s ?p ?o }", {"o=\"d\""}},
      {"a dataset naming the store's default graph admits it",
       {.named_graphs = TermIdSet{blockstore::iri_id128(blockstore::kDefaultGraphIri)}},
       "GRAPH ?g { ?s ?p ?o }", {"g=<urn:zinq:graph:default> o=\"d\""}},
      {"a node-internal reader sees the keyring", {.keyring_access = true},
       "GRAPH <urn:zinq:keyring> { ?s ?p ?o }", {"o=\"k1\""}},
      {"an empty named set admits no GRAPH pattern", {.named_graphs = TermIdSet{}},
       "GRAPH ?g { ?s ?p ?o }", {}},
      {"an empty named set leaves the default graph alone", {.named_graphs = TermIdSet{}},
       "?s ?p \"d\"", {"", ""}},
      {"a default set admits its members", {.default_graphs = TermIdSet{named}}, "?s ?p ?o",
       {"o=\"d\""}},
  };
  for (const Case& c : cases) {
    ExecFixture fx;
    fx.dataset = c.dataset;
    auto rows = fx.query(state, std::string("SELECT * { ") + c.where + " }");
    ASSERT_TRUE(rows) << c.what << ": " << rows.error().to_string();
    std::vector<std::string> want = c.rows;
    std::ranges::sort(want);
    EXPECT_EQ(sorted_rows(*rows, {"g", "o"}), want) << c.what;
  }
}

TEST(TermIds, PatternTermIds) {
  const TermPattern type_keyword{algebra::RdfType{}};
  EXPECT_EQ(pattern_term_id(type_keyword, {}), pattern_term_id(iri_term(vocab::kRdfType), {}));
  EXPECT_EQ(pattern_term_id(prefixed("ex", "a"), {}), blockstore::iri_id128(""));
  EXPECT_FALSE(pattern_term_id(TermPattern(algebra::PatternVariable{"x"}), {}));
  EXPECT_FALSE(pattern_term_id(TermPattern(algebra::TermList{}), {}));
  // A literal has the id of its stored encoding, so the object index can answer it.
  EXPECT_EQ(pattern_term_id(integer("42"), {}),
            blockstore::term_id128(*blockstore::encode_literal("42", vocab::kXsdInteger)));
  EXPECT_EQ(pattern_term_id(plain("x"), {}), pattern_term_id(lit("x"), {}));
  // Variables are followed through the solution.
  const Solution bound{{"x", iri_term("http://e/a")}};
  EXPECT_EQ(pattern_term_id(TermPattern(algebra::PatternVariable{"x"}), bound),
            blockstore::iri_id128("http://e/a"));
  const TermPattern quoted(algebra::TripleTerm{TermPattern(algebra::PatternVariable{"x"}),
                                               iri_term("http://e/p"), iri_term("http://e/o")});
  EXPECT_EQ(pattern_term_id(quoted, bound),
            blockstore::triple_id128(blockstore::iri_id128("http://e/a"),
                                     blockstore::iri_id128("http://e/p"),
                                     blockstore::iri_id128("http://e/o")));
  EXPECT_FALSE(pattern_term_id(quoted, {}));
}

TEST(TermIds, UnknownIdsDecodeToRhiIris) {
  storage::Dictionary dictionary;
  TermId zero;
  TermId ten;
  ten.bytes[0] = 0x0A;
  EXPECT_EQ(algebra::render_term(decode_term_id(zero, dictionary)),
            "<urn:zinq:rhi:" + std::string(32, '0') + ">");
  EXPECT_EQ(algebra::render_term(decode_term_id(ten, dictionary)),
            "<urn:zinq:rhi:0a" + std::string(30, '0') + ">");
  // A malformed literal encoding is a storage fault, not a value.
  const std::vector<std::uint8_t> bad = {0x07, 'x'};
  auto decoded = decode_object_term(blockstore::EncodedObject::inline_bytes(bad), dictionary);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().get_if<core::StorageError>(), nullptr);
}

// Input solutions that differ only in a variable the pattern does not use, so all share one
// group key: 16 are evaluated one by one, 17 in groups.
TEST(BgpGrouping, SeventeenUnresolvedSolutionsAreGrouped) {
  TestStore store;
  store.add_turtle("<http://e/a> <http://e/p> <http://e/b> . <http://e/c> <http://e/p> <http://e/d> .");
  const storage::StorageContext& state = store.read(ReadMode::Eager);
  const std::vector<TriplePattern> patterns = {
      {TermPattern(algebra::PatternVariable{"s"}), iri_term("http://e/p"),
       TermPattern(algebra::PatternVariable{"o"}), std::nullopt}};
  for (std::size_t count : {std::size_t{16}, std::size_t{17}}) {
    telemetry::LogCapture capture("debug");
    SolutionList input;
    for (std::size_t i = 0; i < count; ++i) input.push_back(Solution{{"z", integer(std::to_string(i))}});
    ExecFixture fx;
    ExecutionContext context{state, fx.dataset, fx.cancel, {}, &fx.stats};
    auto out = run_sync(evaluate_bgp(std::move(input), patterns, context));
    ASSERT_TRUE(out) << out.error().to_string();
    // Every member gets every match, member by member.
    ASSERT_EQ(out->size(), 2 * count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(row_text((*out)[2 * i], {"z"}), "z=\"" + std::to_string(i) + "\"^^<http://www.w3.org/2001/XMLSchema#integer>");
    }
    auto grouped = capture.with_message("grouped unbound evaluation");
    auto evaluated = capture.with_message("bgp pattern evaluated");
    ASSERT_EQ(evaluated.size(), 1U);
    EXPECT_EQ(evaluated[0].text("qp"), "?s <http://e/p> ?o");
    if (count == 16) {
      EXPECT_TRUE(grouped.empty());
    } else {
      ASSERT_EQ(grouped.size(), 1U);
      ASSERT_NE(grouped[0].field("total"), nullptr);
      EXPECT_EQ(std::get<std::uint64_t>(*grouped[0].field("total")), 17U);
      EXPECT_EQ(std::get<std::uint64_t>(*grouped[0].field("groups")), 1U);
    }
  }
}

// A custody client that refuses to hand out one block.
class FailingClient final : public blockstore::CustodyClient {
 public:
  explicit FailingClient(std::shared_ptr<blockstore::MemoryCustodyClient> inner) : inner_(std::move(inner)) {}
  asio::awaitable<blockstore::BlockResult<std::optional<blockstore::SharedBytes>>> get_block(
      blockstore::Cid cid) override {
    ++gets;
    if (failing && cid == *failing) {
      co_return std::unexpected(core::SystemError(core::StorageError::Read{"custody unreachable"}));
    }
    co_return co_await inner_->get_block(cid);
  }
  asio::awaitable<blockstore::BlockResult<blockstore::Cid>> put_block(
      std::span<const std::uint8_t> bytes) override {
    co_return co_await inner_->put_block(bytes);
  }
  std::optional<blockstore::Cid> failing;
  std::atomic<int> gets{0};

 private:
  std::shared_ptr<blockstore::MemoryCustodyClient> inner_;
};

TEST(PageLoader, FetchesEachBlockOnceAndCachesOnlyOnSuccess) {
  TestStore store;
  // Three imports of new subjects write three page blocks.
  store.add_turtle("<http://e/a> <http://e/p> 1 . <http://e/a2> <http://e/p> 1 .");
  store.add_turtle("<http://e/b> <http://e/p> 2 .");
  store.add_turtle("<http://e/c> <http://e/p> 3 .");
  const storage::StorageContext& written = store.read(ReadMode::Eager);
  auto failing = std::make_shared<FailingClient>(
      std::shared_ptr<blockstore::MemoryCustodyClient>(&store.client(), [](auto*) {}));
  const blockstore::BlockStore blocks(failing);
  storage::StorageContext state(blocks, written.page_table, written.dictionary());
  const std::vector<TermId> ids = {blockstore::iri_id128("http://e/a"), blockstore::iri_id128("http://e/a2"),
                                   blockstore::iri_id128("http://e/b"), blockstore::iri_id128("http://e/c"),
                                   blockstore::iri_id128("http://e/unknown")};

  // A failing fetch: the error unchanged, nothing cached, the other pages not handed out.
  failing->failing = **run_sync(state.page_table.get(ids[2]));
  SubjectQuadMap pages;
  auto failed = run_sync(load_subject_pages(ids, state, pages));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "block store read error: custody unreachable");
  for (const TermId& id : ids) EXPECT_FALSE(*state.page_cache_get(id)) << blockstore::term_id_hex(id);

  failing->failing.reset();
  auto first = run_sync(load_subject_pages(ids, state, pages));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, 3U);
  EXPECT_EQ(pages.size(), 4U);  // the unknown subject gets no entry
  EXPECT_EQ(pages[ids[0]].size(), 1U);
  const int gets = failing->gets;
  SubjectQuadMap again;
  auto second = run_sync(load_subject_pages(ids, state, again));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0U);
  EXPECT_EQ(failing->gets, gets);
  EXPECT_EQ(again.size(), 4U);
  EXPECT_EQ(*run_sync(load_subject_pages({}, state, again)), 0U);
}

// Pages handed out for later leave the cache (moved, not copied) and come back whole when the
// caller hands them over; a join hands back what it read when it ends, answered or failed, on
// stored ids and on the general path.
TEST(PageLoader, PagesHandedOutForLaterComeBackToTheCache) {
  TestStore store;
  store.add_turtle("<http://e/a> <http://e/p> <http://e/b> , 1 . <http://e/b> <http://e/p> 2 .");
  const storage::StorageContext& state = store.read(ReadMode::Eager);
  const std::vector<TermId> ids = {blockstore::iri_id128("http://e/a"),
                                   blockstore::iri_id128("http://e/b")};
  SubjectQuadMap copied;
  ASSERT_TRUE(run_sync(load_subject_pages(ids, state, copied)));
  ASSERT_EQ(copied.size(), 2U);
  SubjectQuadMap later;
  auto taken = run_sync(load_subject_pages(ids, state, later, PageCaching::Later));
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(*taken, 0U);
  for (const TermId& id : ids) {
    EXPECT_EQ(later[id], copied[id]);
    EXPECT_FALSE(state.page_cache_get(id)->has_value());
  }
  hand_pages_to_cache(later, state);
  EXPECT_TRUE(later.empty());
  const auto all_cached = [&](const std::string& where) {
    for (const TermId& id : ids) {
      auto cached = *state.page_cache_get(id);
      ASSERT_TRUE(cached) << where << blockstore::term_id_hex(id);
      EXPECT_EQ(*cached, copied[id]) << where;
    }
  };
  all_cached("handed over: ");
  const QueryDataset dataset;
  const runtime::CancellationToken cancel;
  const auto v = [](const char* name) { return algebra::TermPattern(algebra::PatternVariable{name}); };
  const std::vector<TriplePattern> join = {
      {v("s"), iri_term("http://e/p"), v("o"), std::nullopt},
      {v("o"), iri_term("http://e/p"), v("x"), std::nullopt}};
  for (const bool fast : {true, false}) {
    for (const std::size_t max_rows : {std::size_t{1000}, std::size_t{1}}) {
      ExecutionContext context{state, dataset, cancel, {.max_rows = max_rows}};
      context.fast_paths = fast;
      auto rows = run_sync(evaluate_bgp({}, join, context));
      ASSERT_EQ(rows.has_value(), max_rows > 1) << (rows ? "" : rows.error().to_string());
      if (rows) EXPECT_EQ(rows->size(), 1U);
      all_cached(std::string(fast ? "on ids" : "general") + (rows ? ", answered: " : ", failed: "));
    }
  }
}

TEST(StorageFaults, MissingBlockAndMalformedObjectFailTheQuery) {
  for (bool scan : {false, true}) {
    TestStore store;
    store.add_turtle("<http://e/a> <http://e/p> <http://e/b> .");
    const storage::StorageContext& state = store.read(ReadMode::Lazy);
    const blockstore::Cid page = **run_sync(state.page_table.get(blockstore::iri_id128("http://e/a")));
    store.client().remove(page);
    ExecFixture fx;
    auto result = fx.query(state, scan ? "SELECT * { ?s ?p ?o }" : "SELECT * { <http://e/a> ?p ?o }");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "block not found: " + blockstore::cid_hex(page));
    EXPECT_EQ(blockstore::cid_hex(page).size(), 64U);
  }
  // An object whose bytes the literal codec did not write.
  for (bool scan : {false, true}) {
    TestStore store;
    const std::vector<std::uint8_t> bad = {0x09, 'z', 0x00};
    auto& dictionary = store.writer().mutable_dictionary();
    store.add_quads({{*dictionary.intern_term_id("http://e/a"), *dictionary.intern_term_id("http://e/p"),
                      blockstore::EncodedObject::inline_bytes(bad), blockstore::graph_id_or_default(std::nullopt)}});
    const storage::StorageContext& state = store.read(ReadMode::Lazy);
    ExecFixture fx;
    auto result = fx.query(state, scan ? "SELECT * { ?s ?p ?o }" : "SELECT * { <http://e/a> ?p ?o }");
    ASSERT_FALSE(result);
    const auto* error = result.error().get_if<core::StorageError>();
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(result.error().to_string().starts_with("page error: ")) << result.error().to_string();
  }
}

TEST(StorageFaults, TruncatedRecordsAreAPageError) {
  // A block whose last object is cut off: the readers must not answer with the quads before it.
  const TermId s = blockstore::iri_id128("http://e/a");
  const TermId p = blockstore::iri_id128("http://e/p");
  const TermId g = blockstore::graph_id_or_default(std::nullopt);
  std::vector<blockstore::EncodedQuad> quads = {
      {s, p, blockstore::EncodedObject::text("first"), g},
      {s, p, blockstore::EncodedObject::text(std::string(40, 'x')), g}};
  auto bytes = blockstore::encode_block(quads);
  ASSERT_TRUE(bytes);
  auto parsed = blockstore::parse_block(*bytes);
  ASSERT_TRUE(parsed);
  // Shorten the second text's length-prefixed body by moving the index: corrupt its length.
  blockstore::Bytes corrupted = *bytes;
  const std::string needle(40, 'x');
  auto at = std::search(corrupted.begin(), corrupted.end(), needle.begin(), needle.end());
  ASSERT_NE(at, corrupted.end());
  *(at - 1) = 0x7f;  // the length now runs past the body
  auto reparsed = blockstore::parse_block(corrupted);
  ASSERT_TRUE(reparsed);
  auto view = blockstore::subject_block_entries(*reparsed, s);
  ASSERT_TRUE(view);
  EXPECT_FALSE(blockstore::decode_block_quads_checked(*view));
  EXPECT_EQ(blockstore::decode_block_quads(*view).size(), 1U);  // the lenient reader stops short
  blockstore::BlockQuadIter iter(*reparsed);
  while (iter.next()) {
  }
  EXPECT_TRUE(iter.faulted());
  blockstore::BlockQuadIter clean(*parsed);
  while (clean.next()) {
  }
  EXPECT_FALSE(clean.faulted());

  // Stored as a subject's page, the block fails both the page read and the full scan.
  TestStore store;
  ASSERT_TRUE(store.writer().mutable_dictionary().intern_term_id("http://e/a"));
  ASSERT_TRUE(store.writer().mutable_dictionary().intern_term_id("http://e/p"));
  const blockstore::Cid page = *run_sync(store.store().put(corrupted));
  ASSERT_TRUE(run_sync(store.writer().page_table.insert(s, page)));
  store.commit();
  for (const char* sparql : {"SELECT * { <http://e/a> ?p ?o }", "SELECT * { ?s ?p ?o }"}) {
    const storage::StorageContext& state = store.read(ReadMode::Lazy);
    ExecFixture fx;
    auto result = fx.query(state, sparql);
    ASSERT_FALSE(result) << sparql;
    EXPECT_TRUE(result.error().to_string().starts_with("page error: block decode error: malformed records"))
        << result.error().to_string();
  }
}

// Many subjects' pages are decoded in parts side by side, the blocks of a page load parsed side
// by side: each subject still gets exactly its own quads, and of several failures (malformed
// pages, a missing block) the one met first in the order asked is the one reported.
TEST(StorageFaults, ManyPagesReportTheFirstFailureInTheOrderAsked) {
  const TermId p = blockstore::iri_id128("http://e/p");
  const TermId g = blockstore::graph_id_or_default(std::nullopt);
  auto block_of = [&](std::string_view prefix, int count) {
    std::vector<blockstore::EncodedQuad> quads;
    for (int i = 0; i < count; ++i) {
      const std::string name = std::string(prefix) + std::to_string(i);
      quads.push_back({blockstore::iri_id128(name), p, blockstore::EncodedObject::text("v" + name), g});
    }
    return quads;
  };
  // Block a: 600 subjects, two of them malformed (their objects are texts found by their bodies).
  static constexpr std::array<std::size_t, 2> kMalformed = {100, 500};
  std::vector<blockstore::EncodedQuad> a = block_of("http://e/a", 600);
  a[kMalformed[0]].object = blockstore::EncodedObject::text(std::string(40, 'x'));
  a[kMalformed[1]].object = blockstore::EncodedObject::text(std::string(40, 'y'));
  blockstore::Bytes corrupted = *blockstore::encode_block(a);
  for (const char body : {'x', 'y'}) {
    const std::string needle(40, body);
    auto at = std::search(corrupted.begin(), corrupted.end(), needle.begin(), needle.end());
    ASSERT_NE(at, corrupted.end());
    ASSERT_EQ(*(at - 1), 40);  // a one-byte length after the object's tag
    *(at - 2) = 0xff;          // no object has this tag
  }
  ASSERT_TRUE(blockstore::parse_block(corrupted));
  // Block b: 300 sound subjects; block c: one subject whose block is gone.
  const std::vector<blockstore::EncodedQuad> b = block_of("http://e/b", 300);
  const std::vector<blockstore::EncodedQuad> c = block_of("http://e/c", 1);

  TestStore store;
  std::array<blockstore::Cid, 3> cids;
  const std::array<std::pair<blockstore::Bytes, const std::vector<blockstore::EncodedQuad>*>, 3>
      blocks = {std::pair{corrupted, &a}, std::pair{*blockstore::encode_block(b), &b},
                std::pair{*blockstore::encode_block(c), &c}};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    cids[i] = *run_sync(store.store().put(blocks[i].first));
    for (const auto& quad : *blocks[i].second) {
      ASSERT_TRUE(run_sync(store.writer().page_table.insert(quad.subject, cids[i])));
    }
  }
  store.client().remove(cids[2]);
  store.commit();
  const storage::StorageContext& state = store.read(ReadMode::Lazy);

  auto subjects = [](const std::vector<blockstore::EncodedQuad>& quads, bool sound_only) {
    std::vector<TermId> out;
    for (std::size_t i = 0; i < quads.size(); ++i) {
      if (sound_only && (i == kMalformed[0] || i == kMalformed[1])) continue;
      out.push_back(quads[i].subject);
    }
    return out;
  };
  auto joined = [](std::vector<std::vector<TermId>> parts) {
    std::vector<TermId> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  auto malformed_text = [&](std::size_t i) {
    return "page error: block decode error: malformed records of subject " +
           blockstore::term_id_hex(a[i].subject) + " in block " + blockstore::cid_hex(cids[0]);
  };
  std::vector<TermId> reversed = subjects(a, false);
  std::reverse(reversed.begin(), reversed.end());
  const std::vector<std::pair<std::vector<TermId>, std::string>> failing = {
      {subjects(a, false), malformed_text(kMalformed[0])},
      {reversed, malformed_text(kMalformed[1])},
      {joined({subjects(b, false), subjects(a, false), subjects(c, false)}),
       malformed_text(kMalformed[0])},
      {joined({subjects(b, false), subjects(c, false), subjects(a, false)}),
       "block not found: " + blockstore::cid_hex(cids[2])},
  };
  for (std::size_t i = 0; i < failing.size(); ++i) {
    SubjectQuadMap pages;
    auto loaded = run_sync(load_subject_pages(failing[i].first, state, pages));
    ASSERT_FALSE(loaded) << i;
    EXPECT_EQ(loaded.error().to_string(), failing[i].second) << i;
    EXPECT_TRUE(pages.empty()) << i;  // nothing read is kept
  }

  SubjectQuadMap pages;
  const std::vector<TermId> sound = joined({subjects(a, true), subjects(b, false)});
  auto loaded = run_sync(load_subject_pages(sound, state, pages));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, 2U);  // blocks fetched
  ASSERT_EQ(pages.size(), sound.size());
  for (const auto* quads : std::array<const std::vector<blockstore::EncodedQuad>*, 2>{&a, &b}) {
    for (std::size_t i = 0; i < quads->size(); ++i) {
      if (quads == &a && (i == kMalformed[0] || i == kMalformed[1])) continue;
      const auto page = pages.find((*quads)[i].subject);
      ASSERT_NE(page, pages.end());
      EXPECT_EQ(page->second, std::vector<blockstore::EncodedQuad>{(*quads)[i]}) << i;
    }
  }
}

// A subject rewritten into a block of its own leaves its old quads in the shared block it came
// from; a full scan reads each subject only from its current page, so nothing answers twice.
TEST(FullScan, ReadsEachSubjectFromItsCurrentPageOnly) {
  TestStore store;
  store.add_turtle("<http://e/a> <http://e/p> 1 . <http://e/b> <http://e/p> 2 .");
  store.add_turtle("<http://e/a> <http://e/q> 3 .");
  for (ReadMode mode : {ReadMode::Lazy, ReadMode::Eager}) {
    const storage::StorageContext& state = store.read(mode);
    ExecFixture fx;
    auto rows = fx.query(state, "SELECT * { ?s ?p ?o }");  // no index answers: a full scan
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(fx.stats.full_scans, 1U);
    EXPECT_EQ(sorted_rows(*rows, {"s", "o"}),
              (std::vector<std::string>{
                  "s=<http://e/a> o=\"1\"^^<http://www.w3.org/2001/XMLSchema#integer>",
                  "s=<http://e/a> o=\"3\"^^<http://www.w3.org/2001/XMLSchema#integer>",
                  "s=<http://e/b> o=\"2\"^^<http://www.w3.org/2001/XMLSchema#integer>"}))
        << read_mode_name(mode);
  }
}

// A state opened from its commit without reading its term indexes (as a node opens every
// state it serves) answers patterns with a known predicate or object from the stored lists of
// just those keys, read when the pattern needs them: never by scanning every block, and with
// the rows the fully read state gives. A key without a list answers nothing, also without a scan.
TEST(LazyIndexes, BoundPatternsReadTheirKeysListsInsteadOfScanning) {
  TestStore store;
  store.add_turtle(
      "<http://e/a> a <http://e/Student> ; <http://e/takes> <http://e/c1> , <http://e/c2> .\n"
      "<http://e/b> a <http://e/Student> ; <http://e/takes> <http://e/c2> .\n"
      "<http://e/c1> a <http://e/Course> . <http://e/c2> a <http://e/Course> .\n"
      "<http://e/z> a <http://e/Teacher> ; <http://e/teaches> <http://e/c1> .");
  struct Case {
    const char* query;
    std::vector<std::string> columns;
  };
  const std::vector<Case> cases = {
      {"SELECT * { ?s a <http://e/Student> }", {"s"}},
      {"SELECT * { ?s <http://e/takes> ?c . ?c a <http://e/Course> }", {"s", "c"}},
      {"SELECT * { ?t <http://e/teaches> ?c . ?s <http://e/takes> ?c }", {"t", "s", "c"}},
      {"SELECT * { ?s <http://e/takes> <http://e/c2> }", {"s"}},
      {"SELECT * { ?s a <http://e/Nobody> }", {"s"}},
      {"SELECT * { ?s <http://e/unknown> ?o }", {"s", "o"}},
  };
  for (const Case& c : cases) {
    ExecFixture eager;
    auto expected = eager.query(store.read(ReadMode::Eager), c.query);
    ASSERT_TRUE(expected) << expected.error().to_string();
    const storage::StorageContext& lazy = store.read(ReadMode::Lazy);
    ASSERT_TRUE(lazy.object_index.lazy() && lazy.predicate_index.lazy() && lazy.po_index.lazy());
    for (int run = 0; run < 2; ++run) {  // the second from what the first read
      ExecFixture fx;
      auto rows = fx.query(lazy, c.query);
      ASSERT_TRUE(rows) << rows.error().to_string();
      EXPECT_EQ(sorted_rows(*rows, c.columns), sorted_rows(*expected, c.columns)) << c.query;
      EXPECT_EQ(fx.stats.full_scans, 0U) << c.query << " run " << run;
    }
  }
}

TEST(Cancellation, BoundSubjectPassStopsRightAfterPosition16384) {
  TestStore store;
  store.add_turtle("<http://e/s0> <http://e/p> 1 .");
  const storage::StorageContext& state = store.read(ReadMode::Eager);
  SolutionList input;
  for (int i = 0; i < 40000; ++i) input.push_back(Solution{{"s", iri_term("http://e/s" + std::to_string(i % 10))}});
  const std::vector<TriplePattern> patterns = {
      {TermPattern(algebra::PatternVariable{"s"}), iri_term("http://e/p"),
       TermPattern(algebra::PatternVariable{"o"}), std::nullopt}};
  ExecFixture fx;
  fx.cancel.cancel();
  ExecutionContext context{state, fx.dataset, fx.cancel, {}, &fx.stats};
  auto out = run_sync(evaluate_bgp(std::move(input), patterns, context));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "query cancelled");
  EXPECT_EQ(fx.stats.bound_positions, 16385U);  // positions 0..16384
}

TEST(Cancellation, FullScanStopsWithin16384VisibleQuads) {
  TestStore store;
  std::vector<blockstore::EncodedQuad> quads;
  const TermId p = blockstore::iri_id128("http://e/p");
  const TermId g = blockstore::graph_id_or_default(std::nullopt);
  for (int i = 0; i < 100000; ++i) {
    quads.push_back({blockstore::iri_id128("http://e/s" + std::to_string(i / 10)), p,
                     blockstore::EncodedObject::text(std::to_string(i)), g});
  }
  store.add_quads(std::move(quads));
  const storage::StorageContext& state = store.read(ReadMode::Lazy);
  const TriplePattern pattern{TermPattern(algebra::PatternVariable{"s"}),
                              TermPattern(algebra::PatternVariable{"p"}),
                              TermPattern(algebra::PatternVariable{"o"}), std::nullopt};
  {
    ExecFixture fx;
    fx.cancel.cancel();
    ExecutionContext context{state, fx.dataset, fx.cancel, {}, &fx.stats};
    SolutionList out;
    auto done = run_sync(scan_all_blocks(pattern, Solution{}, context, out));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "query cancelled");
    EXPECT_EQ(fx.stats.scanned_quads, 16384U);
    EXPECT_EQ(out.size(), 16384U);
  }
  {
    ExecFixture fx;
    ExecutionContext context{state, fx.dataset, fx.cancel, {}, &fx.stats};
    SolutionList out;
    ASSERT_TRUE(run_sync(scan_all_blocks(pattern, Solution{}, context, out, 2)));
    EXPECT_EQ(out.size(), 2U);
    SolutionList all;
    ASSERT_TRUE(run_sync(scan_all_blocks(pattern, Solution{}, context, all)));
    EXPECT_EQ(all.size(), 100000U);
  }
  {
    // The row budget fails the query with an execution error instead of exhausting memory.
    ExecFixture fx;
    ExecutionContext context{state, fx.dataset, fx.cancel, {.max_rows = 1000}, &fx.stats};
    auto rows = run_sync(evaluate_bgp({}, {pattern}, context));
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().to_string(), "execution error: query exceeds its row budget of 1000 solutions");
  }
}

// Every binding of the row, in its own order.
std::string full_row_text(const Solution& solution) {
  std::vector<std::string> names;
  for (const auto& [name, value] : solution) names.push_back(name);
  return row_text(solution, names);
}

// The streamed evaluation hands on the very rows of the list, in its order, whichever way the
// last pattern is evaluated (over index candidates, by bound subjects, by a full scan) and for
// operators that are not patterns.
TEST(StreamedEvaluation, HandsOnTheRowsOfTheListInOrder) {
  const std::vector<const char*> wheres = {
      "?s :name ?n",
      "?s :knows ?f . ?f :name ?n",
      "?s ?p ?o",
      "?s a :Person . ?s ?p ?o",
      "?x :self ?x",
      "?s :age 43",
      "",
      "?s :name ?n OPTIONAL { ?s :nick ?k }",
      "{ ?s :age ?a } UNION { ?s :self ?a }",
      "?s ?p ?o FILTER(isLiteral(?o))",
  };
  for (ReadMode mode : {ReadMode::Written, ReadMode::Eager, ReadMode::Lazy}) {
    TestStore store;
    store.add_turtle(kData);
    const storage::StorageContext& state = store.read(mode);
    for (const char* where : wheres) {
      const std::string sparql = std::string("PREFIX : <http://example.org/>\nSELECT * { ") + where + " }";
      auto statement = translate(sparql);
      const algebra::AlgebraOp& op = strip_projection(statement.root);
      ExecFixture fx;
      auto listed = fx.run(state, op);
      ASSERT_TRUE(listed) << where << ": " << listed.error().to_string();
      std::vector<std::string> want;
      for (const Solution& solution : *listed) want.push_back(full_row_text(solution));
      std::vector<std::string> got;
      auto take = [&](const Solution& solution) -> ExecResult<void> {
        got.push_back(full_row_text(solution));
        return {};
      };
      ExecutionContext context{state, fx.dataset, fx.cancel, {}, &fx.stats};
      auto streamed = run_sync(evaluate_algebra_streamed(op, context, take));
      ASSERT_TRUE(streamed) << where << ": " << streamed.error().to_string();
      EXPECT_EQ(got, want) << where << " (" << read_mode_name(mode) << ")";
    }
  }
}

// A sink that hears the evaluation's guess hears it once, before the first row: the subjects
// the index gives a lone pattern, the length of the list for other operators.
TEST(StreamedEvaluation, GuessesTheRowsAhead) {
  TestStore store;
  store.add_turtle(kData);
  const storage::StorageContext& state = store.read(ReadMode::Eager);
  struct Case {
    const char* where;
    std::size_t guess;
  };
  const std::vector<Case> cases = {
      {"?s :name ?n", 3},
      {"{ ?s :age ?a } UNION { ?s :self ?a }", 5},
  };
  for (const Case& c : cases) {
    struct Listener {
      std::vector<std::string> events;
      ExecResult<void> operator()(const Solution&) {
        events.push_back("row");
        return {};
      }
      void expect(std::size_t rows) { events.push_back("expect " + std::to_string(rows)); }
    } listener;
    ExecFixture fx;
    ExecutionContext context{state, fx.dataset, fx.cancel, {}, &fx.stats};
    auto statement = translate(std::string("PREFIX : <http://example.org/>\nSELECT * { ") + c.where + " }");
    auto streamed = run_sync(evaluate_algebra_streamed(strip_projection(statement.root), context, listener));
    ASSERT_TRUE(streamed) << c.where << ": " << streamed.error().to_string();
    ASSERT_FALSE(listener.events.empty()) << c.where;
    EXPECT_EQ(listener.events.front(), "expect " + std::to_string(c.guess)) << c.where;
    EXPECT_EQ(std::ranges::count(listener.events, std::string("row")), c.guess) << c.where;
    EXPECT_EQ(std::ranges::count_if(listener.events, [](const std::string& e) { return e.starts_with("expect"); }), 1)
        << c.where;
  }
}

// The rows handed on count against the row budget as if they were kept, and a sink's failure
// ends the evaluation with it, handing on nothing more.
TEST(StreamedEvaluation, BudgetAndSinkFailuresEndIt) {
  TestStore store;
  std::string turtle;
  for (int i = 0; i < 3000; ++i) turtle += "<http://e/s" + std::to_string(i) + "> <http://e/p> \"v\" .\n";
  store.add_turtle(turtle);
  const storage::StorageContext& state = store.read(ReadMode::Eager);
  const algebra::AlgebraOp op = algebra::Bgp{{{TermPattern(algebra::PatternVariable{"s"}),
                                               iri_term("http://e/p"),
                                               TermPattern(algebra::PatternVariable{"o"}),
                                               std::nullopt}}};
  {
    ExecFixture fx;
    ExecutionContext context{state, fx.dataset, fx.cancel, {.max_rows = 1000}, &fx.stats};
    std::size_t taken = 0;
    auto count = [&](const Solution&) -> ExecResult<void> {
      ++taken;
      return {};
    };
    auto streamed = run_sync(evaluate_algebra_streamed(op, context, count));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().to_string(), "execution error: query exceeds its row budget of 1000 solutions");
    EXPECT_EQ(taken, 1000U);
  }
  {
    ExecFixture fx;
    ExecutionContext context{state, fx.dataset, fx.cancel, {}, &fx.stats};
    std::size_t taken = 0;
    auto refuse_third = [&](const Solution&) -> ExecResult<void> {
      if (++taken == 3) return std::unexpected(core::SystemError(core::StorageError::Read{"full"}));
      return {};
    };
    auto streamed = run_sync(evaluate_algebra_streamed(op, context, refuse_third));
    ASSERT_FALSE(streamed);
    EXPECT_NE(streamed.error().get_if<core::StorageError>(), nullptr);
    EXPECT_EQ(taken, 3U);
  }
}

// Thousands of candidate subjects are matched a run at a time on several threads; the rows
// still come in the candidates' order, page by page, as matching each candidate's page in turn
// gives them, and a page that fails to match ends the evaluation after the rows of the pages
// before it, whichever part of a run it falls in. Some subjects answer twice, some not at all
// (their quad is in another graph or of another predicate).
TEST(StreamedEvaluation, ManyCandidatesKeepTheirOrderAndStopAtTheFirstBadPage) {
  constexpr int kSubjects = 9000;
  const TermId g = blockstore::graph_id_or_default(std::nullopt);
  const TriplePattern pattern{TermPattern(algebra::PatternVariable{"s"}), iri_term("http://e/p"),
                              TermPattern(algebra::PatternVariable{"o"}), std::nullopt};
  // `bad` subjects also hold an object the literal codec did not write.
  auto make_store = [&](TestStore& store, const std::vector<TermId>& bad) {
    auto& dictionary = store.writer().mutable_dictionary();
    const TermId p = *dictionary.intern_term_id("http://e/p");
    const TermId q = *dictionary.intern_term_id("http://e/q");
    const TermId other = *dictionary.intern_term_id("http://e/g");
    std::vector<blockstore::EncodedQuad> quads;
    for (int i = 0; i < kSubjects; ++i) {
      const TermId s = *dictionary.intern_term_id("http://e/s" + std::to_string(i));
      quads.push_back({s, i % 7 == 3 ? q : p, blockstore::EncodedObject::text("v" + std::to_string(i)),
                       i % 11 == 5 ? other : g});
      if (i % 5 == 0) quads.push_back({s, p, blockstore::EncodedObject::id(q), g});
      if (std::ranges::find(bad, s) != bad.end()) {
        const std::vector<std::uint8_t> malformed = {0x09, 'z', 0x00};
        quads.push_back({s, p, blockstore::EncodedObject::inline_bytes(malformed), g});
      }
    }
    store.add_quads(std::move(quads));
  };
  // What matching the candidates' pages one at a time gives: the rows up to the first page that
  // fails, and whether one failed.
  auto one_by_one = [&](const storage::StorageContext& state, std::vector<std::string>& rows) {
    ExecFixture fx;
    ExecutionContext context{state, fx.dataset, fx.cancel, {}, &fx.stats};
    auto candidates = candidate_subjects(pattern, Solution{}, state);
    EXPECT_TRUE(candidates);
    SubjectQuadMap pages;
    EXPECT_TRUE(run_sync(load_subject_pages(*candidates, state, pages)));
    for (const TermId& subject : *candidates) {
      SolutionList page_rows;
      if (!match_subject_quads(pattern, subject, Solution{}, context, pages, page_rows)) return false;
      for (const Solution& row : page_rows) rows.push_back(full_row_text(row));
    }
    return true;
  };
  auto streamed = [&](const storage::StorageContext& state, std::vector<std::string>& rows) {
    ExecFixture fx;
    ExecutionContext context{state, fx.dataset, fx.cancel, {}, &fx.stats};
    auto take = [&](const Solution& solution) -> ExecResult<void> {
      rows.push_back(full_row_text(solution));
      return {};
    };
    return run_sync(evaluate_algebra_streamed(algebra::Bgp{{pattern}}, context, take));
  };

  TestStore clean;
  make_store(clean, {});
  std::vector<std::string> want;
  ASSERT_TRUE(one_by_one(clean.read(ReadMode::Eager), want));
  std::vector<std::string> got;
  ASSERT_TRUE(streamed(clean.read(ReadMode::Eager), got));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);

  // A sink that refuses a row of a later run ends the evaluation there, with its own failure.
  ASSERT_GT(want.size(), 6000U);
  for (const std::size_t refused : {std::size_t{1}, std::size_t{5000}, want.size()}) {
    ExecFixture fx;
    ExecutionContext context{clean.read(ReadMode::Eager), fx.dataset, fx.cancel, {}, &fx.stats};
    std::vector<std::string> handed;
    auto take = [&](const Solution& solution) -> ExecResult<void> {
      handed.push_back(full_row_text(solution));
      if (handed.size() == refused) return std::unexpected(core::SystemError(core::StorageError::Read{"full"}));
      return {};
    };
    auto result = run_sync(evaluate_algebra_streamed(algebra::Bgp{{pattern}}, context, take));
    ASSERT_FALSE(result) << refused;
    EXPECT_NE(result.error().get_if<core::StorageError>(), nullptr) << refused;
    EXPECT_EQ(handed, std::vector<std::string>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(refused)))
        << refused;
  }

  // The same subjects, so the same candidate order, with a bad page at a few places: the first
  // and last candidate, the middle of a later part of a run, the start of a later run.
  auto order = candidate_subjects(pattern, Solution{}, clean.read(ReadMode::Eager));
  ASSERT_TRUE(order);
  ASSERT_GT(order->size(), 6000U);
  for (const std::size_t at : {std::size_t{0}, std::size_t{2900}, std::size_t{4096}, order->size() - 1}) {
    TestStore store;
    make_store(store, {(*order)[at], (*order)[order->size() - 1]});
    const storage::StorageContext& state = store.read(ReadMode::Eager);
    std::vector<std::string> before;
    EXPECT_FALSE(one_by_one(state, before)) << at;
    std::vector<std::string> handed;
    auto result = streamed(state, handed);
    ASSERT_FALSE(result) << at;
    EXPECT_TRUE(result.error().to_string().starts_with("page error: ")) << result.error().to_string();
    EXPECT_EQ(handed, before) << at;
  }
}

TEST(OperatorDispatch, KindsWithoutStorage) {
  TestStore store;
  store.add_turtle("<http://e/a> <http://e/p> <http://e/b> .");
  const storage::StorageContext& state = store.read(ReadMode::Written);
  struct Case {
    const char* sparql;
    std::optional<std::size_t> rows;  // absent: an error
    const char* error;
  };
  const std::vector<Case> cases = {
      {"SELECT * {}", 1, ""},
      {"SELECT * { GRAPH <http://e/g> { ?s ?p ?o } }", 0, ""},
      {"SELECT * { SERVICE <http://e/x> { ?s ?p ?o } }", std::nullopt,
       "execution error: SERVICE not supported"},
      {"SELECT * { SERVICE SILENT <http://e/x> { ?s ?p ?o } }", 1, ""},
      {"SELECT * { VALUES ?x { 1 2 3 } }", 3, ""},
      {"INSERT DATA { <http://e/a> <http://e/p> <http://e/c> }", 0, ""},
      {"CLEAR ALL", 0, ""},
      {"SELECT * { ?s ?p ?o OPTIONAL { ?o ?q ?r } }", 1, ""},
      {"SELECT * { ?s ?p ?o FILTER(?o) }", 0, ""},
  };
  for (const Case& c : cases) {
    ExecFixture fx;
    auto result = fx.query(state, c.sparql);
    if (c.rows) {
      ASSERT_TRUE(result) << c.sparql << ": " << result.error().to_string();
      EXPECT_EQ(result->size(), *c.rows) << c.sparql;
    } else {
      ASSERT_FALSE(result) << c.sparql;
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace zinq::executor
