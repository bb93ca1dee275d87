// The whole stored state of a context as text, for tests that compare states: every quad read
// back from its page as "s p o g" (g "-" for the default graph), plus the head, the
// uncommitted blocks and the pending index lists.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/blockstore/quad_block.hpp>
#include <zinq/executor/values.hpp>
#include <zinq/storage/storage_context.hpp>

#include "../../zinq-executor/tests/store_fixture.hpp"

namespace zinq::statement_pipeline::testing {

using Dump = std::set<std::string>;

inline Dump dump_quads(const storage::StorageContext& context) {
  using executor::testing::run_sync;
  Dump out;
  auto entries = run_sync(context.page_table.entries());
  EXPECT_TRUE(entries);
  if (!entries) return out;
  const auto default_graph = blockstore::iri_id128(blockstore::kDefaultGraphIri);
  const auto& dictionary = context.dictionary();
  for (const auto& [subject, page] : *entries) {
    auto bytes = run_sync(context.custody_client().get(page)).value();
    auto parsed = blockstore::parse_block(**bytes).value();
    for (const auto& quad :
         blockstore::decode_block_quads(*blockstore::subject_block_entries(parsed, subject))) {
      const auto object = executor::decode_object_term(quad.object, dictionary);
      out.insert(algebra::render_term(executor::decode_term_id(quad.subject, dictionary)) + " " +
                 algebra::render_term(executor::decode_term_id(quad.predicate, dictionary)) + " " +
                 (object ? algebra::render_term(*object) : std::string("?")) + " " +
                 (quad.graph == default_graph
                      ? std::string("-")
                      : algebra::render_term(executor::decode_term_id(quad.graph, dictionary))));
    }
  }
  return out;
}

// What a failed statement must leave exactly as it was.
struct StateSnapshot {
  Dump quads;
  std::optional<blockstore::Cid> head;
  std::vector<blockstore::Cid> changed_blocks;
  std::vector<std::map<blockstore::TermId, std::set<blockstore::TermId>>> pending;
  friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
};

inline StateSnapshot snapshot_state(const storage::StorageContext& context) {
  StateSnapshot out{dump_quads(context), context.head, context.changed_blocks, {}};
  for (const storage::RhiIndex* index : {&context.predicate_index, &context.object_index,
                                         &context.graph_manifest, &context.po_index}) {
    std::map<blockstore::TermId, std::set<blockstore::TermId>> lists;
    for (const auto& [key, list] : index->postings()) {
      lists[key] = std::set<blockstore::TermId>(list.ids.begin(), list.ids.end());
    }
    for (const auto& key : index->dirty()) lists[key];
    out.pending.push_back(std::move(lists));
  }
  return out;
}

// The lines of `after` that `before` lacks, and those it lost.
inline std::pair<Dump, Dump> dump_difference(const Dump& before, const Dump& after) {
  Dump added, removed;
  for (const auto& line : after) {
    if (!before.contains(line)) added.insert(line);
  }
  for (const auto& line : before) {
    if (!after.contains(line)) removed.insert(line);
  }
  return {added, removed};
}

}  // namespace zinq::statement_pipeline::testing
