// What the shapes service and the ontology catalogue share: the state a schema request reads,
// and the triples of one graph of it.
//
// The state is a private fork of "main"'s live state, taken under the handle's read guard and
// read after the guard is dropped, so commits and merges never wait on the block fetches of a
// schema read; or, for a named branch, the state at that branch's head.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/core/branch_id.hpp>
#include <zinq/host/shacl_loader.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::host::schema_reading {

// A refusal with its response code ("NOT_FOUND" for an unknown branch, "INTERNAL" otherwise).
struct ReadFailure {
  std::string code;
  std::string message;
};

// The state to read; none for a branch that has no head yet (it holds nothing).
[[nodiscard]] asio::awaitable<std::expected<std::optional<storage::StorageContext>, ReadFailure>>
state_to_read(const workspaces::WorkspaceHandle& handle,
              const std::optional<core::BranchRef>& branch_ref);

// The graph's triples, its subjects in ascending id order: the manifest's subjects of the
// graph, their pages through the page table, each block fetched and parsed once, only the
// quads of this graph and of those subjects. Failures: "hamt get: {}", "block read: {}",
// "block not found: {cid hex}", "block decode: {}".
[[nodiscard]] asio::awaitable<std::expected<std::vector<Triple>, std::string>> read_graph_triples(
    storage::StorageContext& state, const blockstore::TermId& graph);

// Each quad of the graph handed to `sink`, in the order read_graph_triples gives their triples
// (the same failures); a reader that keeps ids or views instead of terms reads through this.
using QuadSink = std::function<void(const blockstore::EncodedQuad&)>;
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> read_graph_quads(
    storage::StorageContext& state, blockstore::TermId graph, QuadSink sink);

// Loads the graph manifest's lists when they are not in memory ("hamt get: {}").
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> load_graph_manifest(
    storage::StorageContext& state);

}  // namespace zinq::host::schema_reading
