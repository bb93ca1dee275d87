// The record of one inferred view that the rebuilds keep in a storage context's cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <zinq/blockstore/cid.hpp>

namespace zinq::storage {

// What the inferred-workspace rebuild records for one built view.
struct InferredView {
  // "rdfs", "owl-rl" or "custom".
  std::string name;
  // The block that holds the view's summary.
  blockstore::Cid revision;
  std::uint64_t total_triples = 0;
  std::uint64_t inferred_triples = 0;
  // rdfs: the source head; owl-rl: the rdfs revision; custom: the owl-rl revision.
  std::optional<blockstore::Cid> source;
  // The commit of the inferred workspace, as load_view_state opens it (custom: the owl-rl one's).
  std::optional<blockstore::Cid> workspace_head;

  friend bool operator==(const InferredView&, const InferredView&) = default;
};

}  // namespace zinq::storage
