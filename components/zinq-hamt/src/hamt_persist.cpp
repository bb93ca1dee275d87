#include <chrono>
#include <limits>
#include <string>

#include <zinq/hamt/hamt.hpp>
#include <zinq/hamt/node_block.hpp>
#include <zinq/telemetry/log.hpp>

#include "tree_walk.hpp"

namespace zinq::hamt {
namespace {

// Stores the node unless it already has a stored form, after its changed children; every
// child on the way is made private first, since setting its `cid` changes it. A failure leaves
// this node without `cid`; children stored before it keep theirs.
asio::awaitable<HamtResult<Cid>> persist_node(const blockstore::BlockStore& store, HamtNode& node,
                                              std::vector<Cid>& stored) {
  if (node.cid) co_return *node.cid;
  for (HamtSlot& slot : node.slots) {
    auto* child = std::get_if<HamtChild>(&slot);
    // A child stored already has nothing changed below it.
    if (child == nullptr || child->node->cid) continue;
    auto child_cid = co_await persist_node(store, make_private(child->node), stored);
    if (!child_cid) co_return child_cid;
  }
  // Every loaded child now has its `cid`, which the block links to.
  const std::vector<std::uint8_t> bytes = encode_node_block(node);
  auto cid = co_await store.put(bytes);
  if (!cid) co_return cid;
  node.cid = *cid;
  stored.push_back(*cid);
  co_return *cid;
}

}  // namespace

asio::awaitable<HamtResult<PersistResult>> Hamt::persist() {
  if (descriptor_cid_) co_return PersistResult{*descriptor_cid_, {}};
  if (entry_count_ > std::numeric_limits<std::uint32_t>::max()) {
    // The descriptor records 32 bits; a truncated count would reopen as a wrong one.
    co_return std::unexpected(core::SystemError(core::StorageError::Write{
        "HAMT of " + std::to_string(entry_count_) + " entries does not fit a root descriptor"}));
  }
  const auto start = std::chrono::steady_clock::now();
  PersistResult result;
  auto root = co_await persist_node(store_, root_, result.stored);
  if (!root) co_return std::unexpected(root.error());
  const auto descriptor =
      encode_root_descriptor(HamtRootDescriptor{static_cast<std::uint32_t>(entry_count_), *root});
  auto cid = co_await store_.put(descriptor);
  if (!cid) co_return std::unexpected(cid.error());
  result.stored.push_back(*cid);
  result.descriptor = *cid;
  ZINQ_DEBUG("zinq_hamt", "hamt::persist", field("persist_ms", detail::elapsed_ms(start)),
             field("blocks_written", result.stored.size()), field("entries", entry_count_));
  descriptor_cid_ = *cid;
  co_return result;
}

}  // namespace zinq::hamt
