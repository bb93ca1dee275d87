// One step of a key's look-up, without fetching: what Hamt::get does at one node. A reader that
// looks up many keys at once walks each key with it through the nodes it holds and fetches
// the stubs it stops at itself (several at a time, each once), then goes on below them.
#pragma once

#include <optional>

#include <zinq/hamt/hamt.hpp>

namespace zinq::hamt {

struct LookupStep {
  enum class Kind { Done, Descend, Fetch };
  Kind kind = Kind::Done;
  // Done: the key's value, or nothing.
  std::optional<Cid> value;
  // Descend: the loaded child below, at depth + 1.
  const HamtNode* child = nullptr;
  // Fetch: the block of the node below, at depth + 1 (fetch_node gives it).
  Cid stub{};
};

// The step of `key` at `node`, met at `depth` (the root is at 0). Fails only with "HAMT tree
// deeper than 16 levels" for a depth past the last key byte.
[[nodiscard]] HamtResult<LookupStep> lookup_step(const HamtNode& node, int depth,
                                                 const HamtKey& key);

}  // namespace zinq::hamt
