// Property path evaluation over the stored pages.
//
// Ends are term ids; an id that `values` holds stands for a literal or a quoted triple, every
// other id for a stored node. A predicate step reads the pages of its start nodes (forwards),
// of the subjects the posting sets give for its end (backwards), or of every subject of its
// predicate (both ends free); a negated set, or an index that is not in memory, falls back to a
// scan of every block. Sequences and alternatives multiply and add multiplicities; closures and
// `?` keep each end once.
#include <zinq/executor/paths.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/quad_block.hpp>
#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/executor/values.hpp>

#include "execute/budget.hpp"
#include "execute/candidates_internal.hpp"
#include "execute/pages_internal.hpp"

namespace zinq::executor {

namespace {

using algebra::PathExpression;
using blockstore::Cid;
using blockstore::EncodedObject;
using blockstore::EncodedQuad;

// Pages read at once while a frontier is expanded.
constexpr std::size_t kPageBatch = 4096;
// Page requests up to this size read their blocks one by one, keeping the parsed blocks.
constexpr std::size_t kSmallPageRequest = 64;
// Bytes of parsed blocks one path evaluation keeps.
constexpr std::uint64_t kKeptBlockBytes = std::uint64_t{64} << 20;
// Bytes an end or a pair is counted for against the memory budget.
constexpr std::uint64_t kEntryBytes = 64;

// Multiplicities multiply along a sequence and can pass 64 bits, so they stop at the maximum
// instead of wrapping to a small count. The division tests this beforehand: for a = 2 and b =
// 2^63, max / 2 is 2^63 - 1, which is below b, so the result is the maximum. A zero a is ruled out
// first to avoid dividing by it.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test is written as a subtraction because max - a cannot wrap, while a + b could.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

TermId predicate_id(const algebra::IriRef& iri) {
  // A prefixed name was never expanded: it names no stored predicate.
  return blockstore::iri_id128(iri.is_full() ? iri.full().text() : std::string_view());
}

// The subjects the index gives for the key, copied because the evaluation reads them across
// waits; none when the index cannot tell.
std::optional<std::vector<TermId>> indexed_subjects(const storage::RhiIndex& index,
                                                    const TermId& key, bool maintained) {
  const storage::PostingIds* ids = index_subjects(index, key, maintained);
  // A null pointer becomes nullopt and an empty posting list an empty vector. in_edges and
  // all_edges take the first as a reason to read more widely and the second as proof that there is
  // nothing to read.
  if (ids == nullptr) return std::nullopt;
  return std::vector<TermId>(ids->begin(), ids->end());
}

// One step of a path: a predicate, or any predicate but those of a negated set.
struct Step {
  // Chooses which field below counts: predicate when false, excluded when true.
  bool negated = false;
  TermId predicate{};
  std::vector<TermId> excluded;

  [[nodiscard]] bool admits(const TermId& p) const {
    if (!negated) return p == predicate;
    return std::find(excluded.begin(), excluded.end(), p) == excluded.end();
  }
};

// Only a bare predicate or a negated set is a single step; nullopt tells the caller to take the
// path apart by its operator. An inverse is no step even around a bare predicate, since a Step has
// no direction.
std::optional<Step> step_of(const PathExpression& path) {
  if (const auto* predicate = std::get_if<algebra::PathPredicate>(&path)) {
    return Step{false, predicate_id(predicate->iri), {}};
  }
  if (const auto* set = std::get_if<algebra::NegatedPropertySet>(&path)) {
    Step step{true, {}, {}};
    for (const auto& iri : set->iris) step.excluded.push_back(predicate_id(iri));
    return step;
  }
  return std::nullopt;
}

// Whether the path matches the empty walk (every node to itself).
bool nullable(const PathExpression& path) {
  // For example, a?/b* matches the empty walk because both parts do, and a?/b does not because b
  // needs an edge. path_candidate_graphs relies on this, as a nullable path can match in a graph
  // that holds none of its predicates.
  return std::visit(
      [](const auto& node) -> bool {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, algebra::PathZeroOrMore> ||
                      std::is_same_v<T, algebra::PathZeroOrOne>) {
          return true;
        } else if constexpr (std::is_same_v<T, algebra::PathInverse> ||
                             std::is_same_v<T, algebra::PathOneOrMore>) {
          return nullable(*node.path);
        } else if constexpr (std::is_same_v<T, algebra::PathSequence>) {
          return nullable(*node.first) && nullable(*node.second);
        } else if constexpr (std::is_same_v<T, algebra::PathAlternative>) {
          return nullable(*node.first) || nullable(*node.second);
        } else {
          return false;
        }
      },
      static_cast<const PathExpression::variant&>(path));
}

// Searches the whole tree, since a negated set at any depth can match predicates the query does
// not name. The last branch takes the operators with one operand: inverse, `*`, `+` and `?`.
bool has_negated_set(const PathExpression& path) {
  return std::visit(
      [](const auto& node) -> bool {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, algebra::NegatedPropertySet>) {
          return true;
        } else if constexpr (std::is_same_v<T, algebra::PathPredicate>) {
          return false;
        } else if constexpr (std::is_same_v<T, algebra::PathSequence> ||
                             std::is_same_v<T, algebra::PathAlternative>) {
          return has_negated_set(*node.first) || has_negated_set(*node.second);
        } else {
          return has_negated_set(*node.path);
        }
      },
      static_cast<const PathExpression::variant&>(path));
}

core::SystemError budget_error(const char* what, std::uint64_t limit) {
  return core::SystemError(core::QueryErrorKind::Execution{
      std::string("query exceeds its ") + what + " budget of " + std::to_string(limit) +
      (what[0] == 'r' ? " solutions" : " bytes")});
}

// One quad that a step follows, from its subject to its object. Backward walks do not use it, as
// in_edges returns bare subjects.
struct Edge {
  TermId from;
  TermId to;
};

enum class Direction { Forward, Backward };

// The evaluation of the paths of one pattern in one scope.
class PathEvaluator {
 public:
  // The context and the scope are kept by reference, so both must stay alive and unchanged while
  // the evaluator works.
  PathEvaluator(const ExecutionContext& context, const GraphScope& scope)
      : context_(context), scope_(scope), checkpoint_(context.cancel) {}

  // Ids that stand for literals and quoted triples.
  PathValues values;

  // The ends of the path from `start`, with multiplicities.
  asio::awaitable<ExecResult<PathEnds>> reach_forward(const PathExpression& path,
                                                      const TermId& start) {
    co_return co_await reach(path, start, Direction::Forward);
  }
  // The starts of the path that ends at `end`, with multiplicities.
  asio::awaitable<ExecResult<PathEnds>> reach_backward(const PathExpression& path,
                                                       const TermId& end) {
    co_return co_await reach(path, end, Direction::Backward);
  }

  // Every (start, end) pair of the path, with multiplicities.
  asio::awaitable<ExecResult<std::vector<PathPair>>> path_term_pairs(const PathExpression& path) {
    if (auto step = step_of(path)) {
      auto edges = co_await all_edges(*step);
      if (!edges) co_return std::unexpected(std::move(edges.error()));
      std::vector<PathPair> out;
      out.reserve(edges->size());
      // One entry per quad, each with multiplicity 1. Repeated pairs stay separate entries and are
      // not summed, so a caller has to take every entry into account.
      for (const Edge& e : *edges) out.push_back({e.from, e.to, 1});
      co_return out;
    }
    if (const auto* inverse = std::get_if<algebra::PathInverse>(&path)) {
      auto inner = co_await path_term_pairs(*inverse->path);
      if (!inner) co_return inner;
      // An inverse has the same walks with their ends swapped, so the counts stay as they are.
      for (PathPair& pair : *inner) std::swap(pair.subject, pair.object);
      co_return inner;
    }
    if (const auto* alternative = std::get_if<algebra::PathAlternative>(&path)) {
      auto first = co_await path_term_pairs(*alternative->first);
      if (!first) co_return first;
      auto second = co_await path_term_pairs(*alternative->second);
      if (!second) co_return second;
      // The two lists are put one after the other without merging: a pair that both alternatives
      // match appears twice, which adds up to the right multiplicity.
      first->insert(first->end(), second->begin(), second->end());
      if (auto over = charge(first->size()); !over) co_return std::unexpected(over.error());
      co_return first;
    }
    if (const auto* sequence = std::get_if<algebra::PathSequence>(&path)) {
      auto first = co_await path_term_pairs(*sequence->first);
      if (!first) co_return first;
      // The second part once per distinct middle node.
      std::unordered_map<TermId, std::vector<std::pair<TermId, std::uint64_t>>,
                         blockstore::TermIdHash>
          by_middle;
      // Keeps the middle nodes in the order first met, so the loop below does not depend on the
      // order of the hash map.
      std::vector<TermId> middles;
      for (const PathPair& pair : *first) {
        auto [at, fresh] = by_middle.try_emplace(pair.object);
        if (fresh) middles.push_back(pair.object);
        at->second.emplace_back(pair.subject, pair.count);
      }
      // by_middle now holds all that is needed of the first part, so its pairs are freed before
      // the result grows.
      first->clear();
      first->shrink_to_fit();
      std::vector<PathPair> out;
      for (const TermId& middle : middles) {
        auto ends = co_await reach_forward(*sequence->second, middle);
        if (!ends) co_return std::unexpected(std::move(ends.error()));
        for (const auto& [subject, count] : by_middle[middle]) {
          for (const auto& [end, times] : *ends) {
            // A pair with count 2 into a middle node that reaches an end 3 times gives count 6.
            // The same pair of ends through another middle node becomes an entry of its own.
            out.push_back({subject, end, saturating_mul(count, times)});
          }
        }
        if (auto over = charge(out.size()); !over) co_return std::unexpected(over.error());
      }
      co_return out;
    }
    // `*`, `+` and `?`: each pair once.
    const bool zero_length = std::holds_alternative<algebra::PathZeroOrMore>(path) ||
                             std::holds_alternative<algebra::PathZeroOrOne>(path);
    // The operand of the closure. Returning path itself only satisfies the return type, since the
    // other kinds of path have returned above.
    const PathExpression& inner = std::visit(
        [&](const auto& node) -> const PathExpression& {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, algebra::PathZeroOrMore> ||
                        std::is_same_v<T, algebra::PathOneOrMore> ||
                        std::is_same_v<T, algebra::PathZeroOrOne>) {
            return *node.path;
          } else {
            return path;
          }
        },
        static_cast<const PathExpression::variant&>(path));
    // The pairs of the operand alone. For `?` they are part of the result; for `*` and `+` they
    // only show which nodes a walk can leave from.
    auto steps = co_await path_term_pairs(inner);
    if (!steps) co_return steps;
    std::vector<PathPair> out;
    if (std::holds_alternative<algebra::PathZeroOrOne>(path)) {
      // Drops repeats across both sources: a node with an edge to itself is met once as a
      // zero-length walk and again as a step, and must appear once.
      std::unordered_set<PairKey, PairKeyHash> seen;
      auto add = [&](const TermId& s, const TermId& o) {
        if (seen.insert(PairKey{s, o}).second) out.push_back({s, o, 1});
      };
      auto nodes = co_await all_nodes();
      if (!nodes) co_return std::unexpected(std::move(nodes.error()));
      for (const TermId& node : **nodes) add(node, node);
      for (const PathPair& pair : *steps) add(pair.subject, pair.object);
      if (auto over = charge(out.size()); !over) co_return std::unexpected(over.error());
      co_return out;
    }
    // One closure per distinct start of a step; with the zero-length step, every other node
    // of the scope reaches itself alone.
    std::vector<TermId> starts;
    {
      std::unordered_set<TermId, blockstore::TermIdHash> distinct;
      for (const PathPair& pair : *steps) {
        if (distinct.insert(pair.subject).second) starts.push_back(pair.subject);
      }
      // Only the distinct starts matter from here on, so the pairs are freed before the closures
      // walk the graph again.
      steps->clear();
      steps->shrink_to_fit();
      if (zero_length) {
        auto nodes = co_await all_nodes();
        if (!nodes) co_return std::unexpected(std::move(nodes.error()));
        for (const TermId& node : **nodes) {
          // A node that starts no step reaches only itself. The starts are left out because
          // reach_closure already includes the zero-length walk for them, and adding them here
          // would double the pair.
          if (!distinct.contains(node)) out.push_back({node, node, 1});
        }
      }
    }
    for (const TermId& start : starts) {
      auto ends = co_await reach_closure(inner, start, Direction::Forward, zero_length);
      if (!ends) co_return std::unexpected(std::move(ends.error()));
      for (const auto& [end, count] : *ends) out.push_back({start, end, 1});
      if (auto over = charge(out.size()); !over) co_return std::unexpected(over.error());
    }
    co_return out;
  }

 private:
  struct PairKey {
    TermId subject;
    TermId object;
    friend bool operator==(const PairKey&, const PairKey&) = default;
  };
  struct PairKeyHash {
    std::size_t operator()(const PairKey& key) const noexcept {
      const blockstore::TermIdHash hash;
      // Multiplying one side by 31 makes the hash depend on the order of the ends, so that (a, b)
      // and (b, a) do not collide as a rule.
      return hash(key.subject) * 31 ^ hash(key.object);
    }
  };

  // Fails once a collection of `entries` ends or pairs exceeds the budget.
  [[nodiscard]] ExecResult<void> charge(std::size_t entries) const {
    // The same entries are held against both limits: 1000 of them count as 1000 rows and as 64000
    // bytes. A count equal to a limit still passes.
    if (entries > context_.budget.max_rows) {
      return std::unexpected(budget_error("row", context_.budget.max_rows));
    }
    if (entries * kEntryBytes > context_.budget.max_bytes) {
      return std::unexpected(budget_error("memory", context_.budget.max_bytes));
    }
    return {};
  }

  // One counted step: every 16384th tests the cancellation token and yields.
  asio::awaitable<ExecResult<void>> tick(std::size_t steps = 1) {
    if (context_.stats != nullptr) context_.stats->path_steps += steps;
    bool pause = false;
    // step() stands before || so that it runs on each round; the other way round, the first true
    // would skip the remaining calls and leave their steps uncounted. However many steps are added
    // at once, at most one pause follows.
    for (std::size_t i = 0; i < steps; ++i) pause = checkpoint_.step() || pause;
    if (pause) co_return co_await checkpoint_.pause();
    co_return ExecResult<void>{};
  }

  // True for the ends that object_id or a bound literal has put into values. Forward steps skip
  // such ids, since no page is stored for them.
  [[nodiscard]] bool is_value(const TermId& id) const { return values.contains(id); }

  // Nodes keep their stored id, while literals and quoted triples get one computed from their
  // encoding. The encoding has to be recorded in values along with it: TermCache decodes the end
  // from there, and is_value uses it to tell the end from a node.
  TermId object_id(const EncodedObject& object) {
    if (const TermId* id = object.as_id()) return *id;
    const TermId id = blockstore::term_id128(object);
    values.try_emplace(id, object);
    return id;
  }

  // The quads of the listed subjects' pages that the step follows in scope, page by page.
  asio::awaitable<ExecResult<void>> read_pages(
      const Step& step, const std::vector<TermId>& subjects,
      const std::function<void(const EncodedQuad&)>& visit) {
    // At most 4096 subjects are loaded at once, so 10000 of them are read as 4096, 4096 and 1808.
    // The pages of a batch are dropped before the next batch is loaded.
    for (std::size_t at = 0; at < subjects.size(); at += kPageBatch) {
      const std::size_t stop = std::min(subjects.size(), at + kPageBatch);
      std::vector<TermId> batch(subjects.begin() + static_cast<std::ptrdiff_t>(at),
                                subjects.begin() + static_cast<std::ptrdiff_t>(stop));
      if (auto ticked = co_await tick(batch.size()); !ticked) co_return ticked;
      SubjectQuadMap pages;
      auto loaded = co_await load_pages(batch, pages);
      if (!loaded) co_return loaded;
      // The batch is walked and not the map, so visits follow the order of subjects. A subject
      // listed twice would be visited twice and count double, so callers must pass each one once.
      for (const TermId& subject : batch) {
        const auto page = pages.find(subject);
        if (page == pages.end()) continue;
        for (const EncodedQuad& quad : page->second) {
          // A page holds the subject's quads under other predicates and in other graphs too, so
          // each quad is tested even when an index chose the subject.
          if (quad.subject == subject && step.admits(quad.predicate) &&
              graph_scope_matches(scope_, quad.graph)) {
            visit(quad);
          }
        }
      }
    }
    co_return ExecResult<void>{};
  }

  // The pages of the subjects. A closure asks for a few pages at a time, often of one block:
  // the last blocks parsed are kept for the evaluation, so a block is not parsed again for each
  // of its subjects. Large requests go to the page loader, whose fetches overlap.
  asio::awaitable<ExecResult<void>> load_pages(const std::vector<TermId>& subjects,
                                               SubjectQuadMap& pages) {
    const storage::StorageContext& storage = context_.storage;
    if (subjects.size() > kSmallPageRequest) {
      auto loaded = co_await load_subject_pages(subjects, storage, pages);
      if (!loaded) co_return std::unexpected(std::move(loaded.error()));
      if (context_.stats != nullptr) context_.stats->blocks_fetched += *loaded;
      co_return ExecResult<void>{};
    }
    for (const TermId& subject : subjects) {
      // The places are tried from cheap to dear: the page cache of the storage, then the blocks
      // kept here, then the block store. The page table tells which block holds the subject's
      // page.
      auto cached = storage.page_cache_get(subject);
      if (!cached) {
        co_return std::unexpected(
            core::SystemError(core::StorageError::Read{cached.error().to_string()}));
      }
      if (cached->has_value()) {
        pages.insert_or_assign(subject, std::move(**cached));
        continue;
      }
      auto found = co_await storage.page_table.get(subject);
      if (!found) co_return std::unexpected(std::move(found.error()));
      // A subject without an entry in the page table has no page. It stays out of pages, which
      // read_pages takes as no quads and not as an error.
      if (!found->has_value()) continue;
      const Cid& cid = **found;
      auto block = blocks_.find(cid);
      if (block == blocks_.end()) {
        auto parsed = co_await fetch_parsed_block(storage.custody_client(), cid);
        if (!parsed) co_return std::unexpected(std::move(parsed.error()));
        if (context_.stats != nullptr) ++context_.stats->blocks_fetched;
        // The size must be taken before parsed is moved into blocks_. It adds up the raw bytes and
        // the two parsed arrays, an estimate of what keeping the block costs.
        const std::uint64_t bytes =
            parsed->bytes->size() + parsed->terms.size() * sizeof(TermId) +
            parsed->subject_entries.size() * sizeof(blockstore::SubjectEntry);
        // When the next block would pass 64 MiB, all kept blocks are dropped at once. A single
        // block above the limit is still stored, alone, because block must point at it below.
        if (kept_block_bytes_ + bytes > kKeptBlockBytes) {
          blocks_.clear();
          kept_block_bytes_ = 0;
        }
        kept_block_bytes_ += bytes;
        block = blocks_.emplace(cid, std::move(*parsed)).first;
      }
      // Stays empty when the block has no records of the subject; the empty page is then stored
      // like any other.
      std::vector<EncodedQuad> page;
      if (auto view = blockstore::subject_block_entries(block->second, subject)) {
        auto quads = blockstore::decode_block_quads_checked(*view);
        if (!quads) {
          co_return std::unexpected(core::SystemError(core::StorageError::Page{
              "block decode error: malformed records of subject " +
              blockstore::term_id_hex(subject) + " in block " + blockstore::cid_hex(cid)}));
        }
        page = std::move(*quads);
      }
      // The insert into the cache has to come before the move into pages, after which page no
      // longer holds the quads.
      auto inserted = storage.page_cache_insert(subject, page);
      if (!inserted) {
        co_return std::unexpected(
            core::SystemError(core::StorageError::Read{inserted.error().to_string()}));
      }
      pages.insert_or_assign(subject, std::move(page));
    }
    co_return ExecResult<void>{};
  }

  // Every quad in scope that the step follows, from every block.
  asio::awaitable<ExecResult<void>> scan_scope(const std::function<void(const EncodedQuad&)>& visit,
                                               const Step* step) {
    auto pages = co_await current_pages(context_);
    if (!pages) co_return std::unexpected(std::move(pages.error()));
    const blockstore::BlockStore& store = context_.storage.custody_client();
    for (const Cid& cid : pages->blocks) {
      auto parsed = co_await fetch_parsed_block(store, cid);
      if (!parsed) co_return std::unexpected(std::move(parsed.error()));
      if (context_.stats != nullptr) ++context_.stats->blocks_fetched;
      blockstore::BlockQuadIter iter(*parsed);
      while (auto quad = iter.next()) {
        // Takes a subject's records only from the block that is current for it. Without this test
        // a subject with records in several blocks would be visited from each of them.
        if (!pages->is_current(quad->subject, cid)) continue;
        if (!graph_scope_matches(scope_, quad->graph)) continue;
        // A null step, as all_nodes passes it, admits every predicate.
        if (step != nullptr && !step->admits(quad->predicate)) continue;
        visit(*quad);
        if (auto ticked = co_await tick(); !ticked) co_return ticked;
      }
      // The loop also ends at a malformed record, so its end alone does not show that the block
      // was read whole. Without this test a damaged block would give a result that is short
      // without any error.
      if (iter.faulted()) {
        co_return std::unexpected(core::SystemError(core::StorageError::Page{
            "block decode error: malformed records in block " + blockstore::cid_hex(cid)}));
      }
    }
    co_return ExecResult<void>{};
  }

  asio::awaitable<ExecResult<std::vector<Edge>>> out_edges(const Step& step,
                                                           const std::vector<TermId>& from) {
    std::vector<TermId> nodes;
    nodes.reserve(from.size());
    for (const TermId& id : from) {
      // Literals and quoted triples can be ends of a step but have no page to read, so they add no
      // edges.
      if (!is_value(id)) nodes.push_back(id);
    }
    std::vector<Edge> out;
    auto read = co_await read_pages(step, nodes, [&](const EncodedQuad& quad) {
      out.push_back({quad.subject, object_id(quad.object)});
    });
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return out;
  }

  // The subjects of the quads the step follows into `end`.
  asio::awaitable<ExecResult<std::vector<TermId>>> in_edges(const Step& step, const TermId& end) {
    std::optional<std::vector<TermId>> candidates;
    const storage::StorageContext& storage = context_.storage;
    // The narrowest index comes first: by predicate and object together, then by predicate, then
    // by object. A negated set names no predicate to look up, so only the object index can serve
    // it. The wider indexes also give subjects that do not match, which read_pages and visit sort
    // out.
    if (!step.negated) {
      candidates = indexed_subjects(storage.po_index, blockstore::pair_id128(step.predicate, end),
                                    storage.profile.po_index);
      if (!candidates) {
        candidates = indexed_subjects(storage.predicate_index, step.predicate,
                                      storage.profile.predicate_index);
      }
    }
    if (!candidates) {
      candidates = indexed_subjects(storage.object_index, end, storage.profile.object_index);
    }
    std::vector<TermId> out;
    const auto visit = [&](const EncodedQuad& quad) {
      const TermId* id = quad.object.as_id();
      // Stored literals and quoted triples carry no id, so theirs is computed as in object_id and
      // compared with the end.
      if (id != nullptr ? *id == end : blockstore::term_id128(quad.object) == end) {
        out.push_back(quad.subject);
      }
    };
    // (Two statements: a co_await inside ?: is miscompiled by g++ 12.)
    ExecResult<void> read;
    if (candidates) {
      read = co_await read_pages(step, *candidates, visit);
    } else {
      read = co_await scan_scope(visit, &step);
    }
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return out;
  }

  asio::awaitable<ExecResult<std::vector<Edge>>> all_edges(const Step& step) {
    std::optional<std::vector<TermId>> subjects;
    // With no end known, only the index by predicate narrows the read; a negated set goes straight
    // to the scan.
    if (!step.negated) {
      subjects = indexed_subjects(context_.storage.predicate_index, step.predicate,
                                  context_.storage.profile.predicate_index);
    }
    std::vector<Edge> out;
    const auto visit = [&](const EncodedQuad& quad) {
      out.push_back({quad.subject, object_id(quad.object)});
    };
    ExecResult<void> read;
    if (subjects) {
      read = co_await read_pages(step, *subjects, visit);
    } else {
      read = co_await scan_scope(visit, &step);
    }
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (auto over = charge(out.size()); !over) co_return std::unexpected(over.error());
    co_return out;
  }

  // Every subject and object of the quads in scope: the nodes a zero-length step joins to
  // themselves when both ends are free.
  asio::awaitable<ExecResult<const std::vector<TermId>*>> all_nodes() {
    // Scanned once and kept for the life of the evaluator, which works because the scope does not
    // change. The pointer returned leads into nodes_ and is valid only as long as the evaluator.
    if (!nodes_) {
      std::vector<TermId> nodes;
      std::unordered_set<TermId, blockstore::TermIdHash> seen;
      auto read = co_await scan_scope(
          [&](const EncodedQuad& quad) {
            if (seen.insert(quad.subject).second) nodes.push_back(quad.subject);
            const TermId object = object_id(quad.object);
            if (seen.insert(object).second) nodes.push_back(object);
          },
          nullptr);
      if (!read) co_return std::unexpected(std::move(read.error()));
      if (auto over = charge(nodes.size()); !over) co_return std::unexpected(over.error());
      // Set only after the scan and the budget test have passed, so a failed attempt does not
      // leave a partial list that a later call would take as whole.
      nodes_ = std::move(nodes);
    }
    co_return &*nodes_;
  }

  // Works out the far ends of the path by recursion over its operators. Backward applies the same
  // rules from the path's end, so that a bound object does not need every pair of the path.
  asio::awaitable<ExecResult<PathEnds>> reach(const PathExpression& path, const TermId& from,
                                              Direction direction) {
    if (auto step = step_of(path)) {
      if (auto ticked = co_await tick(); !ticked) co_return std::unexpected(ticked.error());
      PathEnds out;
      if (direction == Direction::Forward) {
        auto edges = co_await out_edges(*step, std::vector<TermId>(1, from));
        if (!edges) co_return std::unexpected(std::move(edges.error()));
        // Counts once per quad followed. With the negated set !p, two quads from the start to the
        // same end under two other predicates give that end the count 2.
        for (const Edge& e : *edges) ++out[e.to];
      } else {
        auto subjects = co_await in_edges(*step, from);
        if (!subjects) co_return std::unexpected(std::move(subjects.error()));
        for (const TermId& s : *subjects) ++out[s];
      }
      co_return out;
    }
    if (const auto* inverse = std::get_if<algebra::PathInverse>(&path)) {
      // Walking ^p forwards is walking p backwards, so only the direction is turned, and two
      // nested inverses cancel out.
      co_return co_await reach(
          *inverse->path, from,
          direction == Direction::Forward ? Direction::Backward : Direction::Forward);
    }
    if (const auto* alternative = std::get_if<algebra::PathAlternative>(&path)) {
      auto first = co_await reach(*alternative->first, from, direction);
      if (!first) co_return first;
      auto second = co_await reach(*alternative->second, from, direction);
      if (!second) co_return second;
      for (const auto& [end, count] : *second) {
        // A new end starts at 0, so ends that only the second alternative finds are taken over
        // with their own count. An end found 2 times by one and 3 times by the other has 5.
        auto& total = (*first)[end];
        total = saturating_add(total, count);
      }
      co_return first;
    }
    if (const auto* sequence = std::get_if<algebra::PathSequence>(&path)) {
      // The part next to the known end is walked first. For a/b walked backwards, that means the
      // starts of b into the end, and then the starts of a into each of those.
      const PathExpression& near =
          direction == Direction::Forward ? *sequence->first : *sequence->second;
      const PathExpression& far =
          direction == Direction::Forward ? *sequence->second : *sequence->first;
      auto middles = co_await reach(near, from, direction);
      if (!middles) co_return middles;
      PathEnds out;
      // Each middle node once: its multiplicity multiplies what lies beyond it.
      for (const auto& [middle, count] : *middles) {
        auto ends = co_await reach(far, middle, direction);
        if (!ends) co_return ends;
        for (const auto& [end, times] : *ends) {
          // Several middle nodes can lead to the same end and add up: 2 ways to one with 3
          // onwards, and 1 way to another with 4 onwards, make 2*3 + 1*4 = 10.
          auto& total = out[end];
          total = saturating_add(total, saturating_mul(count, times));
        }
        if (auto over = charge(out.size()); !over) co_return std::unexpected(over.error());
      }
      co_return out;
    }
    if (const auto* optional = std::get_if<algebra::PathZeroOrOne>(&path)) {
      auto ends = co_await reach(*optional->path, from, direction);
      if (!ends) co_return ends;
      // The counts of the operand are flattened to 1, and the start is then assigned and not
      // counted, so it stays at 1 even when a step leads back to it.
      for (auto& [end, count] : *ends) count = 1;
      (*ends)[from] = 1;
      co_return ends;
    }
    if (const auto* star = std::get_if<algebra::PathZeroOrMore>(&path)) {
      co_return co_await reach_closure(*star->path, from, direction, true);
    }
    // The one kind left. std::get throws if a new kind of path is added without a branch above.
    const auto& plus = std::get<algebra::PathOneOrMore>(path);
    co_return co_await reach_closure(*plus.path, from, direction, false);
  }

  // Breadth first: every end reached by one or more steps of `inner` (and `from` itself with
  // the zero-length step), each once; each node is expanded once.
  asio::awaitable<ExecResult<PathEnds>> reach_closure(const PathExpression& inner,
                                                      const TermId& from, Direction direction,
                                                      bool zero_length) {
    PathEnds reached;
    if (zero_length) reached.emplace(from, 1);
    std::vector<TermId> frontier(1, from);
    std::vector<TermId> next;
    // A single step forwards can load a whole level of nodes together. Backwards, or with a
    // compound operand, each node needs its own call of reach.
    const std::optional<Step> simple =
        direction == Direction::Forward ? step_of(inner) : std::optional<Step>();
    // Without the zero-length step, from is not in reached at first, so a cycle adds it as an end
    // and puts it on the frontier again; the flag keeps it from being expanded twice. For a -> b
    // -> a, `+` from a gives b and a and then stops.
    bool from_expanded = false;
    const auto add = [&](const TermId& end) {
      // emplace fails for an end already reached, so only new ends enter the next level; this is
      // what makes the loop finish on cycles.
      if (reached.emplace(end, 1).second) next.push_back(end);
    };
    while (!frontier.empty()) {
      next.clear();
      if (simple) {
        // A plain predicate forwards: pages the cache holds are read in place; the others of
        // the level are loaded together.
        std::vector<TermId> expand;
        for (const TermId& node : frontier) {
          if (node == from && from_expanded) continue;
          if (node == from) from_expanded = true;
          if (is_value(node)) continue;
          auto cached = context_.storage.page_cache_get(node);
          // A cache error is treated as a miss here: the node joins the batch, whose loader has
          // its own error path.
          if (!cached || !cached->has_value()) {
            expand.push_back(node);
            continue;
          }
          // Pages read in place do not pass through read_pages, so the step is counted and the
          // cancellation checkpoint is served here.
          if (context_.stats != nullptr) ++context_.stats->path_steps;
          if (checkpoint_.step()) {
            if (auto paused = co_await checkpoint_.pause(); !paused) {
              co_return std::unexpected(std::move(paused.error()));
            }
          }
          for (const EncodedQuad& quad : **cached) {
            if (quad.subject == node && simple->admits(quad.predicate) &&
                graph_scope_matches(scope_, quad.graph)) {
              add(object_id(quad.object));
            }
          }
        }
        if (!expand.empty()) {
          auto edges = co_await out_edges(*simple, expand);
          if (!edges) co_return std::unexpected(std::move(edges.error()));
          for (const Edge& e : *edges) add(e.to);
        }
      } else {
        for (const TermId& node : frontier) {
          if (node == from && from_expanded) continue;
          if (node == from) from_expanded = true;
          auto ends = co_await reach(inner, node, direction);
          if (!ends) co_return ends;
          for (const auto& [end, count] : *ends) add(end);
        }
      }
      if (auto over = charge(reached.size()); !over) co_return std::unexpected(over.error());
      // The swap reuses both buffers. next holds the finished level afterwards and is cleared at
      // the top of the loop.
      std::swap(frontier, next);
    }
    co_return reached;
  }

  const ExecutionContext& context_;
  const GraphScope& scope_;
  CancellationCheckpoint checkpoint_;
  std::optional<std::vector<TermId>> nodes_;
  std::unordered_map<Cid, blockstore::ParsedBlock, blockstore::CidHash> blocks_;
  // The sum of the sizes counted for blocks_; the two must be changed together.
  std::uint64_t kept_block_bytes_ = 0;
};

// ---------------------------------------------------------------------------------------------
// From ids back to solutions

// The encoding storage gives a pattern literal, or none when it cannot hold it.
std::optional<EncodedObject> encode_literal_term(const algebra::PatternLiteral& literal) {
  std::string_view datatype;
  if (literal.datatype) {
    // A datatype that is still a prefixed name has no full IRI to encode, so the literal gets no
    // encoding.
    if (!literal.datatype->is_full()) return std::nullopt;
    datatype = literal.datatype->full().text();
  }
  std::string_view direction;
  if (literal.direction)
    direction = *literal.direction == algebra::BaseDirection::Ltr ? "ltr" : "rtl";
  auto encoded = blockstore::encode_literal(
      literal.value, datatype, literal.lang ? std::string_view(*literal.lang) : "", direction);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

// A bound end of a pattern: its id and the term the query gave it.
struct BoundEnd {
  TermId id;
  const algebra::TermPattern* term;
};

// The end's term after the input's bindings; none when it is an unbound variable.
const algebra::TermPattern* end_term(const algebra::TermPattern& term, const Solution& input) {
  // A variable the input binds and a constant in the pattern come back alike, so later code need
  // not tell them apart. The pointer leads into the input or the pattern and must not outlive
  // them.
  if (const auto* variable = std::get_if<algebra::PatternVariable>(&term)) {
    return input.find(variable->name);
  }
  return &term;
}

const std::string* variable_name(const algebra::TermPattern& term) {
  const auto* variable = std::get_if<algebra::PatternVariable>(&term);
  return variable == nullptr ? nullptr : &variable->name;
}

// Terms of ids, each decoded once; the bound ends keep the terms the query gave them.
class TermCache {
 public:
  TermCache(const storage::Dictionary& dictionary, const PathValues& values)
      : dictionary_(dictionary), values_(values) {}

  void remember(const TermId& id, const algebra::TermPattern& term) {
    // An entry already there is kept, so this has to run before the first term() of the id. When
    // both ends resolve to one id, the term of the first stays.
    terms_.try_emplace(id, term);
  }

  // Looks among the known terms, then among the values, and last decodes the id as a stored node,
  // so a literal end must be in values_ by then. The pointer stays valid as the cache grows, since
  // unordered_map does not move its elements.
  ExecResult<const algebra::TermPattern*> term(const TermId& id) {
    if (auto found = terms_.find(id); found != terms_.end()) return &found->second;
    algebra::TermPattern decoded;
    if (auto value = values_.find(id); value != values_.end()) {
      auto object = decode_object_term(value->second, dictionary_);
      if (!object) return std::unexpected(std::move(object.error()));
      decoded = std::move(*object);
    } else {
      decoded = decode_term_id(id, dictionary_);
    }
    return &terms_.emplace(id, std::move(decoded)).first->second;
  }

 private:
  const storage::Dictionary& dictionary_;
  // The evaluator's own map and not a copy, so the ends that a walk adds later are found here too.
  const PathValues& values_;
  std::unordered_map<TermId, algebra::TermPattern, blockstore::TermIdHash> terms_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scopes and candidate graphs

bool graph_scope_matches(const GraphScope& scope, const TermId& graph) {
  if (scope.fixed_graph && !(*scope.fixed_graph == graph)) return false;
  QueryDataset hiding;
  hiding.hide_system_graphs = scope.hide_system_graphs;
  hiding.keyring_access = scope.keyring_access;
  // The hiding rule comes before the list of allowed graphs, so a hidden graph stays out even when
  // the dataset lists it. Without a list, the graphs that are not hidden and fit fixed_graph
  // match.
  if (graph_hidden(hiding, graph)) return false;
  if (!scope.allowed_graphs) return true;
  return scope.allowed_graphs->contains(graph);
}

GraphScope path_graph_scope(const std::optional<algebra::TermPattern>& graph,
                            const QueryDataset& dataset) {
  GraphScope scope;
  scope.hide_system_graphs = dataset.hide_system_graphs;
  scope.keyring_access = dataset.keyring_access;
  // A variable allows the named graphs, which evaluate_path_operator then narrows to one graph at
  // a time. An IRI fixes the graph at once, and without GRAPH the default graphs apply.
  if (graph && std::holds_alternative<algebra::PatternVariable>(*graph)) {
    scope.allowed_graphs = dataset.named_graphs;
  } else if (const auto* iri = graph ? std::get_if<algebra::IriRef>(&*graph) : nullptr) {
    scope.allowed_graphs = dataset.named_graphs;
    // predicate_id serves for graphs too, as it derives the id from the IRI text alone.
    scope.fixed_graph = predicate_id(*iri);
  } else {
    scope.allowed_graphs = dataset.default_graphs;
  }
  return scope;
}

// Gives the ids from left to right with repeats. Those of negated sets are included although such
// a set does not match them, so a caller looking for the predicates a path follows must rule these
// sets out first.
std::vector<TermId> path_predicate_ids(const PathExpression& path) {
  std::vector<TermId> out;
  // A std::function, because the lambda has to call itself by name. It captures itself by
  // reference and must not leave this call.
  std::function<void(const PathExpression&)> walk = [&](const PathExpression& p) {
    std::visit(
        [&](const auto& node) {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, algebra::PathPredicate>) {
            out.push_back(predicate_id(node.iri));
          } else if constexpr (std::is_same_v<T, algebra::NegatedPropertySet>) {
            for (const auto& iri : node.iris) out.push_back(predicate_id(iri));
          } else if constexpr (std::is_same_v<T, algebra::PathSequence> ||
                               std::is_same_v<T, algebra::PathAlternative>) {
            walk(*node.first);
            walk(*node.second);
          } else {
            walk(*node.path);
          }
        },
        static_cast<const PathExpression::variant&>(p));
  };
  walk(path);
  return out;
}

namespace {

bool named_graph_visible(const TermId& graph, const QueryDataset& dataset) {
  if (graph_hidden(dataset, graph)) return false;
  // Without a list of named graphs, GRAPH may see every graph that is not hidden except the
  // store's default graph. With a list, membership alone decides.
  if (!dataset.named_graphs) return !is_store_default_graph(graph);
  return dataset.named_graphs->contains(graph);
}

// Every graph of the manifest a GRAPH clause may see.
std::vector<TermId> manifest_graphs(const ExecutionContext& context) {
  std::vector<TermId> out;
  for (const auto& [graph, list] : context.storage.graph_manifest.postings()) {
    if (named_graph_visible(graph, context.dataset)) out.push_back(graph);
  }
  // Sorting makes the order in which the graphs are evaluated independent of the order of the
  // postings.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

asio::awaitable<ExecResult<std::vector<TermId>>> predicate_graphs(const TermId& predicate,
                                                                  const ExecutionContext& context) {
  const auto subjects = indexed_subjects(context.storage.predicate_index, predicate,
                                         context.storage.profile.predicate_index);
  // With no answer from the index, or an empty one, the wider list is returned. For a path this
  // costs time but adds no solutions, since the path is still evaluated in each graph.
  if (!subjects || subjects->empty()) co_return manifest_graphs(context);
  TermIdSet graphs;
  for (std::size_t at = 0; at < subjects->size(); at += kPageBatch) {
    const std::size_t stop = std::min(subjects->size(), at + kPageBatch);
    std::vector<TermId> batch(subjects->begin() + static_cast<std::ptrdiff_t>(at),
                              subjects->begin() + static_cast<std::ptrdiff_t>(stop));
    SubjectQuadMap pages;
    auto loaded = co_await load_subject_pages(batch, context.storage, pages);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    for (const auto& [subject, quads] : pages) {
      for (const EncodedQuad& quad : quads) {
        // The pages also hold quads of other predicates, whose graphs must not count. The set
        // removes repeats, so visibility is tested once per graph.
        if (quad.predicate == predicate) graphs.insert(quad.graph);
      }
    }
  }
  std::vector<TermId> out;
  for (const TermId& graph : graphs) {
    if (named_graph_visible(graph, context.dataset)) out.push_back(graph);
  }
  co_return out;
}

asio::awaitable<ExecResult<std::vector<TermId>>> path_candidate_graphs(
    const PathExpression& path, const ExecutionContext& context) {
  // Both kinds of path can match where none of the named predicates occurs: the empty walk needs
  // no quad, and a negated set matches other predicates.
  if (nullable(path) || has_negated_set(path)) co_return manifest_graphs(context);
  TermIdSet graphs;
  for (const TermId& predicate : path_predicate_ids(path)) {
    auto found = co_await predicate_graphs(predicate, context);
    if (!found) co_return found;
    // The graphs are united and not intersected, since one branch of an alternative is enough for
    // a match. For a sequence the list can hold graphs that give no solution.
    graphs.insert(found->begin(), found->end());
  }
  std::vector<TermId> out(graphs.begin(), graphs.end());
  co_return out;
}

// ---------------------------------------------------------------------------------------------
// The path pattern

asio::awaitable<ExecResult<SolutionList>> evaluate_path_pattern(
    const algebra::PathPattern& pattern, const Solution& input, const GraphScope& scope,
    const std::optional<TermId>& graph_id, const ExecutionContext& context) {
  // Each call has its own evaluator, because the node list it keeps belongs to one scope. terms
  // refers to evaluator.values and so must be declared after it.
  PathEvaluator evaluator(context, scope);
  TermCache terms(context.storage.dictionary(), evaluator.values);

  // Resolves a bound end to its id; a literal end stands for its stored encoding.
  const auto resolve = [&](const algebra::TermPattern* term) -> std::optional<TermId> {
    if (term == nullptr) return std::nullopt;
    // end_term has already applied the input's bindings, so an empty solution is enough here.
    auto id = pattern_term_id(*term, Solution{});
    if (!id) return std::nullopt;
    if (const auto* literal = std::get_if<algebra::PatternLiteral>(term)) {
      // Recording the encoding lets is_value recognise a literal start, so that no page is looked
      // for under its id.
      if (auto encoded = encode_literal_term(*literal)) evaluator.values.try_emplace(*id, *encoded);
    }
    terms.remember(*id, *term);
    return id;
  };
  const algebra::TermPattern* subject_term = end_term(pattern.subject, input);
  const algebra::TermPattern* object_term = end_term(pattern.object, input);
  const std::optional<TermId> subject = resolve(subject_term);
  const std::optional<TermId> object = resolve(object_term);
  // A bound end storage cannot name (an unexpanded prefixed name, a list) matches nothing.
  if ((subject_term != nullptr && !subject) || (object_term != nullptr && !object)) {
    co_return SolutionList{};
  }

  // Null for a bound end, whose variable, if it has one, is already in the input. emit reads its s
  // and o only where these pointers are set.
  const std::string* subject_variable =
      subject_term == nullptr ? variable_name(pattern.subject) : nullptr;
  const std::string* object_variable =
      object_term == nullptr ? variable_name(pattern.object) : nullptr;
  const std::string* graph_variable = pattern.graph ? variable_name(*pattern.graph) : nullptr;
  std::optional<algebra::TermPattern> graph_term;
  if (graph_variable != nullptr && graph_id)
    graph_term = decode_term_id(*graph_id, context.storage.dictionary());

  SolutionList out;
  BudgetMeter meter(context);
  // Appends `count` copies of the input with the free ends bound.
  const auto emit = [&](const std::optional<TermId>& s, const std::optional<TermId>& o,
                        std::uint64_t count) -> ExecResult<void> {
    Solution solution = input;
    if (subject_variable != nullptr) {
      auto term = terms.term(*s);
      if (!term) return std::unexpected(std::move(term.error()));
      solution.bind(*subject_variable, **term);
    }
    if (object_variable != nullptr) {
      auto term = terms.term(*o);
      if (!term) return std::unexpected(std::move(term.error()));
      if (const auto* bound = solution.find(*object_variable)) {
        // The same variable at both ends: the ends must be one term.
        if (!same_rdf_term(*bound, **term)) return {};
      } else {
        solution.bind(*object_variable, **term);
      }
    }
    if (graph_term) {
      // The graph variable can also stand at an end of the path, as in GRAPH ?g { ?g ?p ?x } with
      // a path for ?p. The row is kept only when both name the same graph; otherwise it is dropped
      // without an error.
      if (const auto* bound = solution.find(*graph_variable)) {
        if (!same_rdf_term(*bound, *graph_term)) return {};
      } else {
        solution.bind(*graph_variable, *graph_term);
      }
    }
    // A count of 0 adds nothing, which is how two bound ends with no walk between them give no
    // solution. The budget is charged after each copy, so a saturated count stops there and does
    // not fill the memory.
    for (std::uint64_t i = 0; i < count; ++i) {
      out.push_back(solution);
      if (auto over = meter.charge(out); !over) return over;
    }
    return {};
  };

  const PathExpression& path = pattern.path;
  if (subject && object) {
    std::uint64_t count = 0;
    const bool zero_length = std::holds_alternative<algebra::PathZeroOrMore>(path) ||
                             std::holds_alternative<algebra::PathZeroOrOne>(path);
    // A term reaches itself by the zero-length walk even when no quad mentions it, so nothing is
    // read. As `*` and `?` keep each end once, the count is 1 whatever the graph holds.
    if (zero_length && *subject == *object) {
      count = 1;
    } else {
      // All ends of the subject are worked out and the object is then looked up among them; the
      // walk does not stop early at the object.
      auto ends = co_await evaluator.reach_forward(path, *subject);
      if (!ends) co_return std::unexpected(std::move(ends.error()));
      if (auto found = ends->find(*object); found != ends->end()) count = found->second;
    }
    if (auto done = emit(subject, object, count); !done) co_return std::unexpected(done.error());
    co_return out;
  }
  if (subject) {
    auto ends = co_await evaluator.reach_forward(path, *subject);
    if (!ends) co_return std::unexpected(std::move(ends.error()));
    for (const auto& [end, count] : *ends) {
      if (auto done = emit(subject, end, count); !done) co_return std::unexpected(done.error());
    }
    co_return out;
  }
  if (object) {
    auto starts = co_await evaluator.reach_backward(path, *object);
    if (!starts) co_return std::unexpected(std::move(starts.error()));
    for (const auto& [start, count] : *starts) {
      if (auto done = emit(start, object, count); !done) co_return std::unexpected(done.error());
    }
    co_return out;
  }
  auto pairs = co_await evaluator.path_term_pairs(path);
  if (!pairs) co_return std::unexpected(std::move(pairs.error()));
  const bool same_variable = subject_variable != nullptr && object_variable != nullptr &&
                             *subject_variable == *object_variable;
  for (const PathPair& pair : *pairs) {
    // With one variable at both ends only a pair from a node to itself can match. Testing the ids
    // here saves decoding the terms of the others.
    if (same_variable && !(pair.subject == pair.object)) continue;
    if (auto done = emit(pair.subject, pair.object, pair.count); !done) {
      co_return std::unexpected(done.error());
    }
  }
  co_return out;
}

asio::awaitable<ExecResult<SolutionList>> evaluate_path_operator(const algebra::Path& path,
                                                                 const Solution& input,
                                                                 const ExecutionContext& context) {
  const algebra::PathPattern& pattern = path.pattern;
  const std::string* graph_variable = pattern.graph ? variable_name(*pattern.graph) : nullptr;
  // No variable means no GRAPH or a graph given by its IRI, so one evaluation is enough. The graph
  // id passed along changes no solution, as there is no variable to bind it to.
  if (graph_variable == nullptr) {
    const GraphScope scope = path_graph_scope(pattern.graph, context.dataset);
    co_return co_await evaluate_path_pattern(pattern, input, scope, scope.fixed_graph, context);
  }
  GraphScope scope = path_graph_scope(pattern.graph, context.dataset);
  if (const algebra::TermPattern* bound = input.find(*graph_variable)) {
    // The graph is already chosen: only that graph is read.
    auto id = pattern_term_id(*bound, Solution{});
    if (!id) co_return SolutionList{};
    scope.fixed_graph = *id;
    // No graph id is passed, because the input already binds the graph variable and emit has
    // nothing to add.
    co_return co_await evaluate_path_pattern(pattern, input, scope, std::nullopt, context);
  }
  auto graphs = co_await path_candidate_graphs(pattern.path, context);
  if (!graphs) co_return std::unexpected(std::move(graphs.error()));
  SolutionList out;
  BudgetMeter meter(context);
  for (const TermId& graph : *graphs) {
    // Reusing one scope object is possible because each evaluation is awaited to its end, and its
    // evaluator is gone, before the graph changes.
    scope.fixed_graph = graph;
    auto part = co_await evaluate_path_pattern(pattern, input, scope, graph, context);
    if (!part) co_return part;
    out.insert(out.end(), std::make_move_iterator(part->begin()),
               std::make_move_iterator(part->end()));
    if (auto over = meter.charge(out); !over) co_return std::unexpected(std::move(over.error()));
  }
  co_return out;
}

}  // namespace zinq::executor
