// Rebuilding the inferred workspaces of a storage context after it committed: "rdfs" (the
// stored data plus its RDFS closure, committed on top of the source head), "owl-rl" (the OWL
// property rules over that closure, committed on top of the rdfs workspace) and "custom" (a
// checked and fingerprinted rule set recorded against the owl-rl workspace; no rule runs).
//
// Each rebuild returns at once when its artifact is current, so a second call without a commit
// in between reads no block. Otherwise it gathers the source's triples, computes on the blocking
// pool, writes each inferred triple to the graph of its premise on a fork and commits it
// (attached to no branch), stores its summary as one block and records its view in the source's cache. The
// source's data, head and branches are never changed; after a failure its cache is as before
// (blocks stored until then stay, unreferenced).
//
// Gathering reads every distinct page block once, straight from the custody client, and takes
// from a block only the quads of the subjects whose page-table entry names that block (a shared
// block still holds the old quads of a subject that has moved since). Quads of the system
// graphs and quads whose object is a quoted triple take no part; a literal object takes part
// in the rules that keep it an object.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/executor/rule_fixpoint.hpp>
#include <zinq/reasoner/artifacts.hpp>
#include <zinq/reasoner/custom_rules.hpp>
#include <zinq/reasoner/materialise.hpp>

namespace zinq::storage {
class Dictionary;
}

namespace zinq::reasoner {

inline constexpr std::string_view kRebuildTarget = "zinq_reasoner::rebuild";

struct RebuildSettings {
  // A closure (RDFS or OWL-RL) past this many distinct triples fails the rebuild.
  std::size_t max_triples = executor::FixpointLimits{}.max_triples;
  // The rdfs summary keeps the provenance of at most this many inferred triples, and stops
  // earlier when their texts would pass max_provenance_bytes: the summary is one block and
  // must stay well below the 16 MiB frame limit. What is left out is counted in a log event.
  std::size_t max_provenance_records = 20'000;
  std::size_t max_provenance_bytes = 6u << 20;
};

using RebuildResult = std::expected<void, core::QueryErrorKind>;

// The subject's, predicate's and object's IRIs, or nothing when a term is not an IRI of the
// dictionary (literals, quoted triples, unknown ids).
[[nodiscard]] std::optional<IriTriple> triple_from_quad(const storage::Dictionary& dictionary,
                                                        const blockstore::EncodedQuad& quad);

// One triple per quad read with an IRI object (a triple of two graphs twice). Errors:
// "hamt collect: ", "read page block: ", "missing page block: <hex>", "decode page block: ".
[[nodiscard]] asio::awaitable<std::expected<std::vector<IriTriple>, std::string>>
collect_asserted_triples(const storage::StorageContext& context);
// The quads the rebuilds read, literal objects included, as term ids of the context's
// dictionary: the texts are read once per distinct term instead of once per quad.
[[nodiscard]] asio::awaitable<std::expected<GatheredQuads, std::string>> collect_asserted_ids(
    const storage::StorageContext& context);

// Interns the texts and makes one quad per triple, in order: in the graph `places` gives it
// (the default graph without places), with its literal object where `places` holds one.
[[nodiscard]] std::expected<std::vector<blockstore::EncodedQuad>, std::string>
inferred_triples_to_quads(storage::Dictionary& dictionary, std::span<const IriTriple> triples,
                          const InferredPlaces& places = {});

// Commits the triples, placed as inferred_triples_to_quads places them, on a fork of `base`;
// the base is not changed. The commit is made also when there is nothing to write. Errors:
// "write inferred workspace pages: ", "commit inferred workspace: ".
[[nodiscard]] asio::awaitable<std::expected<blockstore::Cid, std::string>> write_inferred_workspace(
    const storage::StorageContext& base, std::span<const IriTriple> triples,
    std::string_view message, const InferredPlaces& places = {});

// Stores the encoded summary as one block and records the view under that block's Cid.
// Errors: "persist inferred artifact: ", "register inferred view: ".
[[nodiscard]] asio::awaitable<std::expected<InferredView, std::string>> store_inferred_artifact(
    const storage::StorageContext& source, std::string_view summary, InferredView view);

[[nodiscard]] asio::awaitable<RebuildResult> rebuild_rdfs_inferred_workspace(
    const storage::StorageContext& source, RebuildSettings settings = {});
// Runs the rdfs rebuild first.
[[nodiscard]] asio::awaitable<RebuildResult> rebuild_owl_rl_inferred_workspace(
    const storage::StorageContext& source, RebuildSettings settings = {});
// Nothing without a rule set; otherwise the owl-rl rebuild first.
[[nodiscard]] asio::awaitable<RebuildResult> rebuild_custom_inferred_workspace(
    const storage::StorageContext& source, std::optional<CustomRuleSet> rule_set,
    RebuildSettings settings = {});

// The three in order, stopping at the first failure: what follows an update's commit.
[[nodiscard]] asio::awaitable<RebuildResult> rebuild_inferred_workspaces(
    const storage::StorageContext& source, std::optional<CustomRuleSet> rule_set,
    RebuildSettings settings = {});

}  // namespace zinq::reasoner
