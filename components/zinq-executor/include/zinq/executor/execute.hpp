// Evaluation of query plans over one committed state.
//
// `evaluate_operator` turns an operator tree into an ordered list of solutions, or the first
// error met. It reads the stored quads subject page by subject page: a pattern whose subject is
// known reads that subject's page; one whose subject is free narrows the subjects through the
// in-memory term indexes, and scans every block when no index applies. Pages loaded once serve
// the rest of the evaluation and stay in the storage context's page cache.
//
// Everything runs on the calling coroutine's executor, but for the block fetches of one page
// load, which overlap (at most kMaxBlockFetchesInFlight at once), and the decoding of many pages
// and the matching of many candidates, which run in parts on the process's worker threads. Long
// loops test the cancellation token every 16384 steps and otherwise yield once, ending with
// "query cancelled" when it is set.
//
// Stored literals come back with their datatype and language tag; a literal in a pattern is
// encoded as storage encodes it, so it finds the stored literal through the indexes. A stored
// blank node comes back as a blank node whose label is its scoped dictionary label.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/algebra/algebra.hpp>
#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/executor/solution.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/storage/dictionary.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::executor {

using blockstore::TermId;
using SolutionList = std::vector<Solution>;
template <class T>
using ExecResult = std::expected<T, core::SystemError>;

// Steps of a long loop between two tests of the cancellation token.
inline constexpr std::uint32_t kCancellationStride = 16384;
// Unresolved solutions of one pattern above which they are evaluated in groups.
inline constexpr std::size_t kGroupingThreshold = 16;
// Block fetches of one page load in flight at once.
inline constexpr std::size_t kMaxBlockFetchesInFlight = 32;

using TermIdSet = std::unordered_set<TermId, blockstore::TermIdHash>;

// The graph restriction of a query. An absent set restricts nothing; a present set admits
// exactly its members. `hide_system_graphs` hides every system graph. The keyring graph is
// hidden from every reader that does not hold `keyring_access`, whatever the other fields say;
// only node-internal readers set it.
struct QueryDataset {
  std::optional<TermIdSet> default_graphs;
  std::optional<TermIdSet> named_graphs;
  bool hide_system_graphs = false;
  bool keyring_access = false;
};

// What one evaluation may hold at once before it fails with an execution error.
struct QueryBudget {
  std::uint64_t max_rows = 20'000'000;
  // Estimated from the bindings' texts and the rows' own size.
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
};

// The memory all running queries of a node hold together, by the same estimates as each
// query's own meter, and the most they may: a query whose charge takes the total past it fails,
// so queries that each keep to their own budget cannot add up past the node's memory.
struct NodeQueryMemory {
  static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{4} << 30;
  explicit NodeQueryMemory(std::uint64_t limit = kDefaultMaxBytes) : max_bytes(limit) {}
  const std::uint64_t max_bytes;
  std::atomic<std::uint64_t> held{0};
};

// The memory one query holds by its operators' estimates: the solution lists it keeps and the
// values it builds. One per query, shared by every nested evaluation (copies of an
// ExecutionContext share it), so the budget bounds the query rather than each list. With a
// node meter, every change is mirrored there, and what the query still holds when it ends is
// given back.
struct QueryMemory {
  QueryMemory() = default;
  explicit QueryMemory(std::shared_ptr<NodeQueryMemory> node_meter)
      : node(std::move(node_meter)) {}
  QueryMemory(const QueryMemory&) = delete;
  QueryMemory& operator=(const QueryMemory&) = delete;
  ~QueryMemory() {
    if (node) release_from_node(held.load());
  }

  // Tells the evaluations of a process apart (BNODE's blank nodes of one query are not
  // another's).
  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> serial{0};
    return ++serial;
  }
  const std::uint64_t serial = next_serial();
  std::atomic<std::uint64_t> held{0};
  // Set by a built-in that refused to build a value the budget could not hold; the operator
  // that asked for the value then fails the query with the budget's execution error.
  std::atomic<bool> exceeded{false};
  std::shared_ptr<NodeQueryMemory> node;

  void add(std::uint64_t bytes) {
    held.fetch_add(bytes);
    if (node) node->held.fetch_add(bytes);
  }
  void release(std::uint64_t bytes) {
    std::uint64_t now = held.load();
    std::uint64_t taken = 0;
    do {
      taken = std::min(bytes, now);
    } while (!held.compare_exchange_weak(now, now - taken));
    if (node) release_from_node(taken);
  }
  // Sets what the query holds to `bytes`.
  void settle(std::uint64_t bytes) {
    const std::uint64_t before = held.exchange(bytes);
    if (!node) return;
    if (bytes > before) {
      node->held.fetch_add(bytes - before);
    } else {
      release_from_node(before - bytes);
    }
  }
  // Whether the node's running queries together hold more than the node allows.
  [[nodiscard]] bool over_node_limit() const {
    return node && node->held.load() > node->max_bytes;
  }

 private:
  void release_from_node(std::uint64_t bytes) {
    std::uint64_t now = node->held.load();
    while (!node->held.compare_exchange_weak(now, now - std::min(bytes, now))) {
    }
  }
};

// Counters of one evaluation, for tests and benchmarks.
struct ExecutionStats {
  std::uint64_t blocks_fetched = 0;
  // Positions of the bound-subject pass of basic graph patterns that were matched.
  std::uint64_t bound_positions = 0;
  // Visible quads met by full scans.
  std::uint64_t scanned_quads = 0;
  std::uint64_t full_scans = 0;
  // Nodes expanded and pages read while following property paths.
  std::uint64_t path_steps = 0;
};

// The references every nested evaluation receives unchanged.
struct ExecutionContext {
  const storage::StorageContext& storage;
  const QueryDataset& dataset;
  const runtime::CancellationToken& cancel;
  QueryBudget budget{};
  ExecutionStats* stats = nullptr;
  // Hash joins and the top-k selection under LIMIT; off, the plain nested loops and the full sort
  // run instead and give the same solutions in the same order (tests compare the two).
  bool fast_paths = true;
  // Whether the matching of many candidates on worker threads also checks that the text of each
  // stored id it binds hashes to it (SolutionEntry::stored_id_checked), for a writer that would
  // otherwise hash each row's texts on its own thread. Off by default: nothing else reads it.
  bool check_stored_ids = false;
  std::shared_ptr<QueryMemory> memory = std::make_shared<QueryMemory>();
};

// ---------------------------------------------------------------------------------------------
// Operators

// Evaluates the operator; later operators' bodies answer "operator not supported yet: <kind>".
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> evaluate_operator(
    const algebra::AlgebraOp& op, const ExecutionContext& context);
// The pipeline's name for the same evaluation.
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> evaluate_algebra(
    const algebra::AlgebraOp& op, const ExecutionContext& context);

// Receives the solutions of a streamed evaluation one at a time; a failure ends the evaluation
// with it. Borrows the callable it is made from, which must outlive it. A callable with a member
// `expect(std::size_t)` also hears, before the solutions come, about how many are to come (a
// guess the evaluation makes from its indexes, which may be wrong either way).
class SolutionSink {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, SolutionSink>)
  SolutionSink(F& target)  // NOLINT(google-explicit-constructor)
      : target_(&target), call_([](void* t, const Solution& solution) -> ExecResult<void> {
          return (*static_cast<F*>(t))(solution);
        }) {
    if constexpr (requires(F& f, std::size_t n) { f.expect(n); }) {
      expect_ = [](void* t, std::size_t rows) { static_cast<F*>(t)->expect(rows); };
    }
  }

  ExecResult<void> operator()(const Solution& solution) const { return call_(target_, solution); }
  void expect(std::size_t rows) const {
    if (expect_ != nullptr) expect_(target_, rows);
  }

 private:
  void* target_;
  ExecResult<void> (*call_)(void*, const Solution&);
  void (*expect_)(void*, std::size_t) = nullptr;
};

// evaluate_algebra handing its solutions to `sink`, in the same order, instead of returning
// them: a basic graph pattern hands on its last pattern's solutions as they are matched, so
// they are never all held at once (other operators are evaluated whole, then handed on). A
// solution is valid only during its call. Later pages may be matched on other threads while
// the sink runs, so the sink must leave the context's storage (dictionary, pages) unchanged
// until the evaluation ends.
[[nodiscard]] asio::awaitable<ExecResult<void>> evaluate_algebra_streamed(
    const algebra::AlgebraOp& op, const ExecutionContext& context, SolutionSink sink);

// Extends every input solution by the patterns, one after another.
[[nodiscard]] asio::awaitable<ExecResult<SolutionList>> evaluate_bgp(
    SolutionList input, const std::vector<algebra::TriplePattern>& patterns,
    const ExecutionContext& context);

// ---------------------------------------------------------------------------------------------
// Term ids and stored terms

// The id under which storage knows the term, after following the solution's bindings. IRIs,
// rdf:type, blank nodes (by their dictionary text), literals (by their stored encoding) and
// quoted triples of such terms have one; unbound variables, lists and prefixed names do not.
[[nodiscard]] std::optional<TermId> pattern_term_id(const algebra::TermPattern& term,
                                                    const Solution& solution);

// The term of a subject, predicate or graph id: an IRI, a blank node for a "urn:zinq:bnode:"
// text, a quoted triple, or "urn:zinq:rhi:" and the id's hex for an id the dictionary lacks.
[[nodiscard]] algebra::TermPattern decode_term_id(const TermId& id,
                                                  const storage::Dictionary& dictionary);
// The term of a stored object; a literal whose stored bytes are malformed is a storage
// `Page` error.
[[nodiscard]] ExecResult<algebra::TermPattern> decode_object_term(
    const blockstore::EncodedObject& object, const storage::Dictionary& dictionary);

// RDF term equality: literals compare by lexical form, datatype (none meaning xsd:string),
// language tag (case-insensitively) and direction; other terms structurally.
[[nodiscard]] bool same_rdf_term(const algebra::TermPattern& a, const algebra::TermPattern& b);

// ---------------------------------------------------------------------------------------------
// Matching stored quads

using SubjectQuadMap =
    std::unordered_map<TermId, std::vector<blockstore::EncodedQuad>, blockstore::TermIdHash>;

// Whether the dataset hides the graph from every pattern: the keyring from every reader without
// keyring access, every system graph when system graphs are hidden.
[[nodiscard]] bool graph_hidden(const QueryDataset& dataset, const TermId& graph);
// The graphs the node keeps for itself (workspaces, auth, keyring, profile, node configuration,
// host workspaces, namespaces): hidden from user reads, refused to user writes.
[[nodiscard]] std::span<const std::string_view> system_graph_iris();
[[nodiscard]] bool is_system_graph(const TermId& graph);
// Those seven and the reserved names shacl, default and topology: the graphs user updates may
// not write, clear or drop and schema scans skip.
[[nodiscard]] std::span<const std::string_view> reserved_graph_iris();
[[nodiscard]] bool is_reserved_graph(const TermId& graph);
// Whether the graph is the one quads written without a graph belong to
// ("urn:zinq:graph:default"): the store's default graph, which is no named graph.
[[nodiscard]] bool is_store_default_graph(const TermId& graph);
// Whether a quad is in the graphs a pattern reads: the dataset's default graphs for a pattern
// without a graph, its named graphs for one with a graph (GRAPH ?g never binds the store's
// default graph unless the dataset names it).
[[nodiscard]] bool graph_visible(const algebra::TriplePattern& pattern,
                                 const blockstore::EncodedQuad& quad,
                                 const QueryDataset& dataset);
[[nodiscard]] bool unify_term(const algebra::TermPattern& pattern,
                              const algebra::TermPattern& stored, Solution& solution);
[[nodiscard]] ExecResult<std::optional<Solution>> match_stored_quad(
    const algebra::TriplePattern& pattern, const blockstore::EncodedQuad& quad,
    const Solution& solution, const storage::Dictionary& dictionary);
[[nodiscard]] ExecResult<void> match_subject_quads(const algebra::TriplePattern& pattern,
                                                   const TermId& subject,
                                                   const Solution& solution,
                                                   const ExecutionContext& context,
                                                   const SubjectQuadMap& pages,
                                                   SolutionList& out);

// ---------------------------------------------------------------------------------------------
// Pages, candidates and full scans

// How the pages decoded for a caller reach the page cache: a copy of each at once, or later
// and without copying, when the caller hands its map over (hand_pages_to_cache).
enum class PageCaching { Copy, Later };

// Puts the page of every listed subject that the page cache or the page table knows into
// `pages`; returns the number of blocks fetched.
[[nodiscard]] asio::awaitable<ExecResult<std::size_t>> load_subject_pages(
    const std::vector<TermId>& subjects, const storage::StorageContext& storage,
    SubjectQuadMap& pages, PageCaching caching = PageCaching::Copy);

// Moves every page of the map into the page cache, leaving the map empty. The pages must be
// the storage's current ones (as read from it, with no write since).
void hand_pages_to_cache(SubjectQuadMap& pages, const storage::StorageContext& storage);

// The subjects the pair, predicate or object index narrows the pattern to, or none when no
// index answers.
[[nodiscard]] std::optional<std::vector<TermId>> candidate_subjects(
    const algebra::TriplePattern& pattern, const Solution& solution,
    const storage::StorageContext& storage);

// Reads into the lazily opened term indexes of `storage` the stored lists a planner's
// estimates of the patterns read: the predicate index's list of each constant predicate, and
// for a constant object the pair index's list (a constant predicate beside it) or the object
// index's. Does nothing for indexes held whole in memory; the lists stay read until the state
// changes.
[[nodiscard]] asio::awaitable<ExecResult<void>> load_planning_lists(
    const storage::StorageContext& storage, const std::vector<const algebra::TriplePattern*>& patterns);

[[nodiscard]] asio::awaitable<ExecResult<std::size_t>> prefetch_candidate_pages(
    const algebra::TriplePattern& pattern, const Solution& solution,
    const storage::StorageContext& storage, SubjectQuadMap& pages,
    PageCaching caching = PageCaching::Copy);

[[nodiscard]] asio::awaitable<ExecResult<void>> evaluate_pattern_over_candidates(
    const algebra::TriplePattern& pattern, const Solution& solution,
    const ExecutionContext& context, const SubjectQuadMap& pages, SolutionList& out);

// Matches the pattern against every visible quad of every block; stops once `out` holds
// `limit` solutions.
[[nodiscard]] asio::awaitable<ExecResult<void>> scan_all_blocks(
    const algebra::TriplePattern& pattern, const Solution& solution,
    const ExecutionContext& context, SolutionList& out,
    std::optional<std::size_t> limit = std::nullopt);

}  // namespace zinq::executor
