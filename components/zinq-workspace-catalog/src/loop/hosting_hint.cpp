// The hosting hint: hosting nodes the node catalog does not know are offered to it.

#include <utility>

#include <zinq/telemetry/log.hpp>
#include <zinq/workspace_catalog/loops.hpp>

namespace zinq::workspace_catalog {

using telemetry::field;

asio::awaitable<std::uint32_t> run_hosting_hint_pass(WorkspaceCatalog catalog,
                                                     node_catalog::NodeCatalog nodes) {
  auto asking = catalog.hosting_nodes();
  const auto hosting = co_await std::move(asking);
  std::uint32_t hinted = 0;
  for (const auto& node : hosting) {
    auto looking = nodes.get_peer(node);
    auto known = co_await std::move(looking);
    if (known && *known) continue;  // no answer counts as unknown
    // Only a key that is a point of the curve names a peer.
    auto key = core::node_id_from_bytes(node.bytes());
    if (!key) continue;
    auto offering =
        nodes.upsert(protocol::node_profile_from_public_key(protocol::PeerAddress{*key, {}}));
    (void)co_await std::move(offering);
    ZINQ_DEBUG(kLogTarget, "hinted node catalog about hosting node", field("node_id", node.did()));
    ++hinted;
  }
  if (hinted > 0) {
    ZINQ_INFO(kLogTarget, "hosting hint sweep complete",
              field("hinted", static_cast<std::uint64_t>(hinted)));
  }
  co_return hinted;
}

asio::awaitable<void> run_hosting_hint(WorkspaceCatalog catalog, node_catalog::NodeCatalog nodes,
                                       WorkspaceSyncSettings settings, LoopTiming timing) {
  auto first = timing.sleep(settings.hint_first_delay);
  co_await std::move(first);
  for (;;) {
    auto pass = run_hosting_hint_pass(catalog, nodes);
    (void)co_await std::move(pass);
    auto pause = timing.sleep(settings.hint_pause);
    co_await std::move(pause);
  }
}

}  // namespace zinq::workspace_catalog
