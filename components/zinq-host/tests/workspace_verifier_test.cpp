// The host's workspace verifier: known when listed or open in the registry, by the whole id
// (UUID, kind and text), and through the catalog's one-operation interface the same way.

#include <zinq/host/workspace_verifier.hpp>

#include <gtest/gtest.h>

#include <zinq/runtime/runtime.hpp>

#include "host_test_support.hpp"

namespace zinq::host {
namespace {

using core::WorkspaceKind;
using test::ws_id;

TEST(WorkspaceVerifierTest, ListedOrOpenIsKnownAndOnlyTheWholeIdMatches) {
  runtime::Runtime rt(2);
  const auto host_id = ws_id(WorkspaceKind::HostRoot, 1);
  auto host = test::memory_handle(rt.executor(), host_id);
  SharedNodeState state(node_state_new(host));
  const auto listed = ws_id(WorkspaceKind::Workspace, 2);
  const auto opened = ws_id(WorkspaceKind::Workspace, 3);
  auto open_handle = test::memory_handle(rt.executor(), opened);
  WorkspaceVerifier verifier(state);
  auto known = [&](const core::WorkspaceId& id) {
    auto direct = rt.block_on(verifier.is_workspace_known(id)).value();
    std::shared_ptr<workspace_catalog::WorkspaceVerifier> as_interface =
        std::make_shared<WorkspaceVerifier>(state);
    EXPECT_EQ(rt.block_on(as_interface->verify(id)).value(), direct) << id.urn();
    return direct;
  };
  // Empty list, only the host registered: nothing but the host is known.
  EXPECT_FALSE(known(listed));
  EXPECT_FALSE(known(opened));
  ASSERT_TRUE(rt.block_on(state->state_add_workspace(listed)));
  ASSERT_TRUE(rt.block_on(state->registry_insert(open_handle)));
  struct Row {
    core::WorkspaceId id;
    bool known;
  };
  const Row rows[] = {
      {listed, true},                               // listed, never opened
      {opened, true},                               // open, not listed
      {host_id, true},                              // the host's own handle
      {ws_id(WorkspaceKind::Wallet, 2), false},     // the listed UUID, another kind
      {ws_id(WorkspaceKind::Derived, 3), false},    // the open UUID, another kind
      {ws_id(WorkspaceKind::Workspace, 4), false},  // neither
  };
  for (const auto& row : rows) EXPECT_EQ(known(row.id), row.known) << row.id.urn();
}

}  // namespace
}  // namespace zinq::host
