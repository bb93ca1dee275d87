// The node's pull source over its registry: a puller no catalog knows is refused before
// anything is read; a known one gets the head and every block of the history, byte for byte
// as the custodian holds it (each passing the receiver's id check); a puller at the head gets
// no blocks; a workspace without a head and one the node cannot open are errors.

#include "zinq/host/pull_source.hpp"

#include <gtest/gtest.h>

#include "host_test_support.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/node_identity/node_secret.hpp"
#include "zinq/storage/commit_record.hpp"
#include "zinq/workspaces/workspace_core.hpp"
#include "zinq/workspaces/workspace_handle.hpp"

namespace zinq::host {
namespace pull_source_test {
namespace {

using blockstore::Cid;

class PullSourceTest : public ::testing::Test {
 protected:
  PullSourceTest() { (void)rt_.block_on(state_->registry_insert(workspace_)); }

  Cid put(const std::vector<std::uint8_t>& bytes) {
    return rt_.block_on(workspace_->core()->store.put(bytes)).value().value();
  }
  std::vector<std::uint8_t> stored(const Cid& cid) {
    auto got = rt_.block_on(workspace_->core()->store.get(cid)).value().value();
    return got ? **got : std::vector<std::uint8_t>{};
  }
  // Two commits, the second over the first, each naming one data block.
  void commit_twice() {
    std::optional<Cid> parent;
    for (std::uint8_t i = 1; i <= 2; ++i) {
      storage::Commit record;
      record.parent = parent;
      record.timestamp = "1s";
      const Cid data = put(std::vector<std::uint8_t>(64, i));
      record.root.page_table = data;
      record.changed_blocks.emplace_back(std::nullopt, data);
      parent = put(storage::write_commit_json(record).value());
    }
    head_ = *parent;
    workspace_->core()->live->context.head = head_;
  }
  std::expected<PulledBranch, core::SystemError> pull(core::NodeId puller,
                                                      std::optional<Cid> since = {},
                                                      std::optional<core::WorkspaceId> id = {}) {
    PullerKnown known = [this](core::NodeId peer,
                               core::WorkspaceId) -> asio::awaitable<bool> {
      co_return peer == known_peer_;
    };
    const core::WorkspaceId target = id.value_or(workspace_id_);
    return rt_.block_on(pull_source_collect(state_, known, puller, target, since)).value();
  }

  runtime::Runtime rt_{2};
  core::WorkspaceId workspace_id_ = test::ws_id(core::WorkspaceKind::Workspace, 7);
  WorkspaceHandlePtr host_ =
      test::memory_handle(rt_.executor(), test::ws_id(core::WorkspaceKind::HostRoot, 1));
  WorkspaceHandlePtr workspace_ = test::memory_handle(rt_.executor(), workspace_id_);
  SharedNodeState state_ = SharedNodeState(node_state_new(host_));
  core::NodeId known_peer_ = node_identity::node_identity_from_secret(security::Secret32::random());
  core::NodeId stranger_ = node_identity::node_identity_from_secret(security::Secret32::random());
  Cid head_;
};

TEST_F(PullSourceTest, KnownPullerGetsTheWholeHistoryAsStored) {
  commit_twice();
  auto pulled = pull(known_peer_);
  ASSERT_TRUE(pulled.has_value()) << pulled.error().to_string();
  EXPECT_EQ(pulled->head, head_);
  ASSERT_EQ(pulled->blocks.size(), 4u);
  for (const auto& b : pulled->blocks) {
    EXPECT_EQ(b.data, stored(Cid{b.cid}));
    EXPECT_TRUE(protocol::block_entry_cid_matches(b));
  }
  auto at_head = pull(known_peer_, head_);
  ASSERT_TRUE(at_head.has_value());
  EXPECT_TRUE(at_head->blocks.empty());
}

TEST_F(PullSourceTest, RefusalsAndErrors) {
  commit_twice();
  auto refused = pull(stranger_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "protocol error: workspace " + workspace_id_.urn() +
                                             " is not hosted by peer " +
                                             core::node_id_to_hex(stranger_));
  const auto other = test::ws_id(core::WorkspaceKind::Workspace, 9);
  auto absent = pull(known_peer_, std::nullopt, other);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().to_string().starts_with("protocol error: workspace not hosted: " +
                                                     other.urn() + ": "))
      << absent.error().to_string();
  workspace_->core()->live->context.head.reset();
  auto headless = pull(known_peer_);
  ASSERT_FALSE(headless.has_value());
  EXPECT_EQ(headless.error().to_string(),
            "protocol error: workspace " + workspace_id_.urn() + " has no branch head");
}

}  // namespace
}  // namespace pull_source_test
}  // namespace zinq::host
