/*
 * Chooses the state a schema request reads and walks one graph of it down to its quads. A caller
 * gets a state from state_to_read and passes it to read_graph_quads, which goes from the graph
 * manifest to subjects, from subjects to blocks through the page table, and from parsed blocks to
 * the sink. read_graph_triples is the same walk with a sink that turns quads into triples. The
 * state is taken by mutable reference because the manifest's lists may be loaded into it on the
 * way.
 */
#include "service/graph_triples.hpp"

#include <unordered_map>

#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/quad_block.hpp>
#include <zinq/branch/branch_manager.hpp>
#include <zinq/core/name.hpp>

namespace zinq::host::schema_reading {

asio::awaitable<std::expected<std::optional<storage::StorageContext>, ReadFailure>> state_to_read(
    const workspaces::WorkspaceHandle& handle, const std::optional<core::BranchRef>& branch_ref) {
  using Out = std::expected<std::optional<storage::StorageContext>, ReadFailure>;
  if (!branch_ref) {
    auto reading = handle.handle_read_context();
    auto guard = co_await std::move(reading);
    // The fork has to be made while the guard is held; the guard goes when the coroutine ends, and
    // the caller reads the fork without it.
    Out out(std::in_place, storage::fork_storage_context(*guard));
    co_return out;
  }
  std::optional<blockstore::Cid> head;
  // Kept apart from the head because the two absences differ: a known branch without a head leaves
  // this true and succeeds with no state, while an unknown one leaves it false and gives
  // NOT_FOUND.
  bool found = false;
  {
    // Only the head id and the flag leave this scope, so the branch lock is released before the
    // state is hydrated.
    auto locking = handle.branch_manager().lock.lock();
    auto guard = co_await std::move(locking);
    const auto& registry = handle.branch_manager().registry;
    if (const branch::BranchEntry* entry = registry.lookup_branch_by_ref(*branch_ref)) {
      // An entry whose name does not parse leaves the flag unset and is reported as not found.
      if (auto name = core::branch_name_from_text(entry->name)) {
        found = true;
        head = registry.branch_head(*name);
      }
    }
  }
  if (!found) {
    const auto* name = std::get_if<core::BranchName>(&*branch_ref);
    const std::string text =
        name != nullptr ? name->str() : std::get<core::BranchId>(*branch_ref).urn();
    co_return std::unexpected(ReadFailure{"NOT_FOUND", "branch not found: " + text});
  }
  // A success holding an empty optional, not a failure.
  if (!head) co_return Out(std::in_place, std::nullopt);
  auto hydrating = handle.hydrate_state(*head);
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) {
    co_return std::unexpected(
        ReadFailure{"INTERNAL", "load state: " + hydrated.error().to_string()});
  }
  co_return Out(std::in_place, std::move(*hydrated));
}

asio::awaitable<std::expected<void, std::string>> load_graph_manifest(
    storage::StorageContext& state) {
  // Lists already in memory can still await a merge, so both conditions lead to the load;
  // otherwise this returns without waiting on anything. It has to come before a posting list is
  // looked up.
  if (state.graph_manifest.lazy() || state.graph_manifest.any_awaits_merge()) {
    auto loading = state.graph_manifest.ensure_postings_loaded();
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected("hamt get: " + loaded.error().to_string());
  }
  co_return std::expected<void, std::string>();
}

// Works in two passes, first grouping the subjects by block and then fetching the blocks. A
// failure in the second pass can come after the sink has received quads, so the caller must
// discard or tolerate a partial result.
asio::awaitable<std::expected<void, std::string>> read_graph_quads(
    storage::StorageContext& state, blockstore::TermId graph, QuadSink sink) {
  using Out = std::expected<void, std::string>;
  auto manifest = load_graph_manifest(state);
  if (auto loaded = co_await std::move(manifest); !loaded) {
    co_return std::unexpected(loaded.error());
  }
  // This pointer is used across the awaits of the loop below, so the manifest must not change
  // until that loop ends.
  const storage::PostingList* members = state.graph_manifest.get_posting_list(graph);
  if (members == nullptr || members->ids.size() == 0) co_return Out();

  // Pages are keyed by subject, and a block may hold several subjects' pages: each block is
  // fetched once, and only the entries of the subjects whose page it is are read from it (a
  // block can still hold an older page of a subject that has moved on).
  struct Block {
    blockstore::Cid cid;
    std::vector<blockstore::TermId> subjects;
  };
  std::vector<Block> blocks;
  std::unordered_map<blockstore::Cid, std::size_t, blockstore::CidHash> block_at;
  for (const blockstore::TermId& subject : members->ids) {
    auto looking = state.page_table.get(subject);
    auto page = co_await std::move(looking);
    if (!page) co_return std::unexpected("hamt get: " + page.error().to_string());
    // A subject without a page is skipped, not treated as an error.
    if (!page->has_value()) continue;
    // The size passed in is the index the next push will fill, and it is ignored if the block is
    // already known. With subjects 1, 2 and 3 on blocks A, B and A, A gets index 0 and B index 1,
    // and subject 3 joins A: two fetches instead of three.
    auto [at, fresh] = block_at.try_emplace(**page, blocks.size());
    if (fresh) blocks.push_back(Block{**page, {}});
    blocks[at->second].subjects.push_back(subject);
  }
  const blockstore::BlockStore& client = state.custody_client();
  for (const Block& block : blocks) {
    auto fetching = client.get(block.cid);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected("block read: " + fetched.error().to_string());
    // Unlike a missing page, a missing block is a failure, because the page table names it.
    if (!fetched->has_value()) {
      co_return std::unexpected("block not found: " + blockstore::cid_hex(block.cid));
    }
    auto parsed = blockstore::parse_block(std::move(**fetched));
    if (!parsed) co_return std::unexpected("block decode: " + parsed.error().to_string());
    for (const blockstore::TermId& subject : block.subjects) {
      auto view = blockstore::subject_block_entries(*parsed, subject);
      if (!view) continue;
      for (const auto& quad : blockstore::decode_block_quads(*view)) {
        // A subject's entries can include quads of other graphs, so each one is checked.
        if (quad.graph != graph) continue;
        sink(quad);
      }
    }
  }
  co_return Out();
}

asio::awaitable<std::expected<std::vector<Triple>, std::string>> read_graph_triples(
    storage::StorageContext& state, const blockstore::TermId& graph) {
  using Out = std::expected<std::vector<Triple>, std::string>;
  std::vector<Triple> triples;
  TripleReader reader(state.dictionary());
  // The sink refers to the reader and the vector in this coroutine's frame, which stays alive
  // while the read below is awaited.
  QuadSink sink = [&](const blockstore::EncodedQuad& quad) { reader.append(quad, triples); };
  auto reading = read_graph_quads(state, graph, std::move(sink));
  auto read = co_await std::move(reading);
  // Triples gathered before the failure are dropped, so the caller gets the whole graph or an
  // error.
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return Out(std::move(triples));
}

}  // namespace zinq::host::schema_reading
