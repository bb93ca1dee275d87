// Basic graph patterns: an index nested-loop join whose index is the subject page.
#include <zinq/executor/execute.hpp>

#include <array>
#include <chrono>
#include <string>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/executor/values.hpp>
#include <zinq/telemetry/log.hpp>

#include "execute/budget.hpp"
#include "execute/candidates_internal.hpp"
#include "execute/id_bgp.hpp"
#include "execute/pages_internal.hpp"

namespace zinq::executor {

using algebra::TermPattern;
using telemetry::field;

namespace {

constexpr std::string_view kTarget = "zinq_executor::execute";

// The predicate, object and graph ids a group of unresolved solutions shares; a literal and
// an IRI can share an id (both hash their text), so whether each part is a literal is kept too.
struct GroupKey {
  // In the order predicate, object, graph. An empty slot stands for an unbound variable, an absent
  // graph or a constant without an id.
  std::array<std::optional<TermId>, 3> ids;
  // Bit i is set when the value behind ids[i] is a literal.
  std::uint8_t literals = 0;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    std::size_t h = key.literals;
    for (const auto& id : key.ids) {
      // An empty slot mixes in a fixed value and the running hash is multiplied at each step, so
      // the position of an id counts as well as its value.
      h = h * 0x100000001b3ULL ^ (id ? blockstore::TermIdHash{}(*id) : 0x9e37ULL);
    }
    return h;
  }
};

// The pointer refers into the term or the solution and is good only while that one lives
// unchanged. Null means an unbound variable.
const TermPattern* resolve(const TermPattern& term, const Solution& solution) {
  if (const auto* variable = std::get_if<algebra::PatternVariable>(&term)) {
    return solution.find(variable->name);
  }
  return &term;
}

// The group key of a solution, or none when it must be evaluated on its own.
std::optional<GroupKey> bgp_group_key(const algebra::TriplePattern& pattern,
                                      const Solution& solution) {
  if (const auto* variable = std::get_if<algebra::PatternVariable>(&pattern.subject)) {
    // Only solutions whose subject gave no id get here, so a bound subject variable holds a value
    // without an id. The key has no slot for the subject and could not tell such values apart.
    if (solution.contains(variable->name)) return std::nullopt;
  }
  GroupKey key;
  const std::array<const TermPattern*, 3> terms = {
      &pattern.predicate, &pattern.object, pattern.graph ? &*pattern.graph : nullptr};
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (terms[i] == nullptr) continue;
    key.ids[i] = pattern_term_id(*terms[i], solution);
    const TermPattern* value = resolve(*terms[i], solution);
    const bool bound_variable =
        std::holds_alternative<algebra::PatternVariable>(*terms[i]) && value != nullptr;
    // An empty slot would make this value look like an unbound variable and merge solutions that
    // match different quads. A constant without an id is harmless, being the same for each
    // solution.
    if (bound_variable && !key.ids[i]) return std::nullopt;
    if (value != nullptr && std::holds_alternative<algebra::PatternLiteral>(*value)) {
      key.literals |= static_cast<std::uint8_t>(1U << i);
    }
  }
  return key;
}

std::vector<TermId> uncached_subject_ids(const std::vector<std::optional<TermId>>& ids,
                                         const SubjectQuadMap& pages) {
  std::vector<TermId> out;
  TermIdSet seen;
  for (const auto& id : ids) {
    // The insert comes last, so `seen` takes only ids that are really wanted. Solutions sharing a
    // subject then ask for its page once, in order of first appearance.
    if (!id || pages.contains(*id) || !seen.insert(*id).second) continue;
    out.push_back(*id);
  }
  return out;
}

// A guess at how many solutions the pattern gives its inputs: one for each input whose subject
// is known, and for the others the subjects the indexes narrow them to (counted for a few only;
// one each beyond).
std::size_t expected_rows(const algebra::TriplePattern& pattern, const SolutionList& inputs,
                          const std::vector<std::size_t>& unresolved,
                          const storage::StorageContext& storage) {
  std::size_t rows = inputs.size() - unresolved.size();
  // Past the threshold each unresolved input counts as one, which spares an index count per input.
  // Below it, 10 inputs with 2 unresolved whose counts are 5 and unknown give 8 + 5 + 1 = 14.
  if (unresolved.size() > kGroupingThreshold) return rows + unresolved.size();
  for (std::size_t k : unresolved) {
    rows += candidate_subject_count(pattern, inputs[k], storage).value_or(1);
  }
  return rows;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

// evaluate_bgp; with a sink, the last pattern's solutions go to it as they are made (each batch
// in turn, counted against the budget as if kept) and the list returned holds only what was
// not handed on.
asio::awaitable<ExecResult<SolutionList>> run_bgp(SolutionList input,
                                                  const std::vector<algebra::TriplePattern>& patterns,
                                                  const ExecutionContext& context,
                                                  const SolutionSink* sink) {
  SolutionList current = std::move(input);
  // One empty solution is the neutral start of a join; with none, no pattern would produce
  // anything. An empty input therefore does not mean "no rows": a caller whose earlier step found
  // nothing must not pass that list on and expect nothing back.
  if (current.empty()) current.emplace_back();
  if (patterns.empty()) co_return current;
  // Kept across the patterns, so a page loaded for one is there for the next.
  SubjectQuadMap pages;
  const storage::StorageContext& storage = context.storage;
  // The pages decoded here go to the page cache once the patterns are done with them (a
  // write that follows, as an update's, takes them from there): moved then, not copied now.
  struct HandOver {
    SubjectQuadMap& pages;
    const storage::StorageContext& storage;
    // A destructor covers the early error returns as well as the normal end. hand_over is declared
    // after `pages` and so is destroyed first, while the map it refers to still exists.
    ~HandOver() { hand_pages_to_cache(pages, storage); }
  } hand_over{pages, storage};

  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const algebra::TriplePattern& pattern = patterns[i];
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t fetched = 0;
    SolutionList out;
    BudgetMeter meter(context);
    // Whether this pattern's solutions are handed on rather than kept, and how many have been.
    const bool streamed = sink != nullptr && i + 1 == patterns.size();
    std::size_t handed = 0;
    const BatchDrain drain = [&](SolutionList& batch) -> ExecResult<void> {
      // When solutions are kept, the batch is the whole of `out` so far, so each call charges the
      // running total and not an increment.
      if (!streamed) return meter.charge(batch);
      for (const Solution& solution : batch) {
        // Charged before it is handed on, so the sink does not get the solution that breaks the
        // budget. `handed` carries the total across batches, since the batch itself is emptied.
        if (auto over = meter.charge_rows(++handed, solution); !over) return over;
        if (auto taken = (*sink)(solution); !taken) return taken;
      }
      // Without this the next call would hand the same solutions on again.
      batch.clear();
      return {};
    };

    std::vector<std::optional<TermId>> subject_ids;
    subject_ids.reserve(current.size());
    for (const Solution& solution : current) {
      // Entry k belongs to current[k]; `current` must not change until the pattern is finished.
      subject_ids.push_back(pattern_term_id(pattern.subject, solution));
    }
    // All subjects known at this point are loaded together, before any matching.
    // PageCaching::Later goes with HandOver, which passes the pages on at the end.
    auto loaded = co_await load_subject_pages(uncached_subject_ids(subject_ids, pages), storage, pages,
                                           PageCaching::Later);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    fetched += *loaded;

    std::vector<std::size_t> unresolved;
    for (std::size_t k = 0; k < current.size(); ++k) {
      if (!subject_ids[k]) unresolved.push_back(k);
    }
    IndexListKeys list_keys;
    for (std::size_t k : unresolved) {
      // Keys of all unresolved solutions are gathered first, so that one call loads their lists.
      list_keys.add(pattern_term_id(pattern.predicate, current[k]),
                    pattern_term_id(pattern.object, current[k]));
    }
    auto lists = co_await load_index_lists(storage, list_keys);
    if (!lists) co_return std::unexpected(std::move(lists.error()));
    // Sent before the first solution, so the sink can prepare for the number of rows. It is an
    // estimate, not a promise.
    if (streamed) sink->expect(expected_rows(pattern, current, unresolved, storage));
    // Solutions with a known subject go first and the unresolved ones follow, so the output need
    // not keep the input order.
    for (std::size_t k = 0; k < current.size(); ++k) {
      if (subject_ids[k]) {
        auto matched = match_subject_quads(pattern, *subject_ids[k], current[k], context, pages, out);
        if (!matched) co_return std::unexpected(std::move(matched.error()));
        if (auto over = drain(out); !over) co_return std::unexpected(std::move(over.error()));
      }
      if (context.stats != nullptr) ++context.stats->bound_positions;
      // The check and the yield come once per stride, so a long input can be cancelled and lets
      // other work run without paying for this at each row.
      if (k > 0 && k % kCancellationStride == 0) {
        if (context.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
        co_await yield_once();
      }
    }

    // A coroutine lambda reaches its captures through the closure object, so `one_by_one` has to
    // stay a named local that outlives each co_await on it.
    auto one_by_one = [&](const std::vector<std::size_t>& positions)
        -> asio::awaitable<ExecResult<void>> {
      for (std::size_t k : positions) {
        auto prefetched = co_await prefetch_candidate_pages(pattern, current[k], storage, pages,
                                                          PageCaching::Later);
        if (!prefetched) co_return std::unexpected(std::move(prefetched.error()));
        fetched += *prefetched;
        ExecResult<void> done;
        if (streamed) {
          // With a sink, `drain` goes into the evaluation, so a solution with many matches can
          // pass them on in batches. The drain after it takes what is still left in `out`.
          done = co_await evaluate_pattern_over_candidates_drained(pattern, current[k], context,
                                                                   pages, out, drain);
        } else {
          done = co_await evaluate_pattern_over_candidates(pattern, current[k], context, pages, out);
        }
        if (!done) co_return done;
        if (auto over = drain(out); !over) co_return over;
      }
      co_return ExecResult<void>{};
    };

    if (unresolved.size() <= kGroupingThreshold) {
      auto done = co_await one_by_one(unresolved);
      if (!done) co_return std::unexpected(std::move(done.error()));
    } else {
      std::vector<std::pair<GroupKey, std::vector<std::size_t>>> groups;
      std::unordered_map<GroupKey, std::size_t, GroupKeyHash> group_of;
      std::vector<std::size_t> ungroupable;
      for (std::size_t k : unresolved) {
        auto key = bgp_group_key(pattern, current[k]);
        if (!key) {
          ungroupable.push_back(k);
          continue;
        }
        // groups.size() is the index the new group is about to get. If the key is known,
        // try_emplace leaves the old index in place and nothing is added to `groups`.
        auto [at, fresh] = group_of.try_emplace(*key, groups.size());
        if (fresh) groups.emplace_back(*key, std::vector<std::size_t>{});
        groups[at->second].second.push_back(k);
      }
      ZINQ_DEBUG(kTarget, "grouped unbound evaluation", field("groups", groups.size()),
                 field("ungroupable", ungroupable.size()), field("total", unresolved.size()));
      for (const auto& [key, members] : groups) {
        // Any member would do: equal keys mean the same predicate, object and graph, and a subject
        // left open in each.
        const Solution& representative = current[members.front()];
        auto prefetched = co_await prefetch_candidate_pages(pattern, representative, storage,
                                                          pages, PageCaching::Later);
        if (!prefetched) co_return std::unexpected(std::move(prefetched.error()));
        fetched += *prefetched;
        // Kept apart from `out`, because these matches extend the representative and still have to
        // be carried over to each member.
        SolutionList matches;
        auto done = co_await evaluate_pattern_over_candidates(pattern, representative, context,
                                                              pages, matches);
        if (!done) co_return std::unexpected(std::move(done.error()));
        if (matches.empty()) continue;
        std::vector<std::string> new_names;
        // The names the pattern has bound are read off the first match and used for all, as the
        // matches come from one pattern and one starting solution.
        for (const auto& [name, value] : matches.front()) {
          if (!representative.contains(name)) new_names.push_back(name);
        }
        std::uint32_t appended = 0;
        for (std::size_t k : members) {
          for (const Solution& match : matches) {
            // Starts from the member's own solution, so bindings outside the pattern stay its own.
            // Members {o: a, n: 1} and {o: a, n: 2} with two matches for ?s give four solutions,
            // two with n = 1 and two with n = 2.
            Solution extended = current[k];
            for (const std::string& name : new_names) {
              if (const TermPattern* value = match.find(name)) extended.bind(name, term_clone(*value));
            }
            out.push_back(std::move(extended));
            if (auto over = drain(out); !over) co_return std::unexpected(std::move(over.error()));
            // Counts solutions made, not members: 1000 members with 1000 matches make a million,
            // far too many between two checks.
            if (++appended % kCancellationStride == 0) {
              if (context.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
              co_await yield_once();
            }
          }
        }
      }
      auto done = co_await one_by_one(ungroupable);
      if (!done) co_return std::unexpected(std::move(done.error()));
    }

    if (context.stats != nullptr) context.stats->blocks_fetched += fetched;
    ZINQ_DEBUG(kTarget, "bgp pattern evaluated", field("pattern", i), field("input", current.size()),
               field("output", out.size()), field("elapsed_ms", elapsed_ms(start)),
               field("fetched", fetched), field("cache_size", pages.size()),
               field("qp", algebra::render_triple_pattern(pattern)));
    // After a streamed pattern `out` has been drained, so the list returned is empty.
    current = std::move(out);
  }
  co_return current;
}

}  // namespace

asio::awaitable<ExecResult<SolutionList>> evaluate_bgp(
    SolutionList input, const std::vector<algebra::TriplePattern>& patterns,
    const ExecutionContext& context) {
  // On stored ids where the patterns allow it; with the fast paths off, always as below, the
  // reference the tests compare the id evaluation with.
  if (context.fast_paths) {
    // Passed without a move, because run_bgp needs the input intact when this gives nothing.
    auto by_ids = co_await evaluate_bgp_by_ids(input, patterns, context);
    if (by_ids) co_return std::move(*by_ids);
  }
  co_return co_await run_bgp(std::move(input), patterns, context, nullptr);
}

asio::awaitable<ExecResult<void>> evaluate_algebra_streamed(const algebra::AlgebraOp& op,
                                                            const ExecutionContext& context,
                                                            SolutionSink sink) {
  ExecResult<SolutionList> rest;
  if (const auto* bgp = std::get_if<algebra::Bgp>(&op)) {
    // Calls run_bgp directly, so the evaluation by ids is not tried here, whatever fast_paths
    // says. `sink` lives in this coroutine's frame and outlasts the awaited call.
    rest = co_await run_bgp(SolutionList{}, bgp->patterns, context, &sink);
  } else {
    // Any other operator is evaluated in full first, so its solutions are all in memory before the
    // sink sees one.
    rest = co_await evaluate_algebra(op, context);
    if (rest) sink.expect(rest->size());
  }
  if (!rest) co_return std::unexpected(std::move(rest.error()));
  // For a graph pattern `rest` is empty by now, except when it has no patterns: run_bgp then
  // returns the single empty solution without touching the sink, and it is handed on here.
  for (const Solution& solution : *rest) {
    if (auto taken = sink(solution); !taken) co_return taken;
  }
  co_return ExecResult<void>{};
}

}  // namespace zinq::executor
