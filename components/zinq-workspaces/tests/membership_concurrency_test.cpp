// Membership changes that run at the same time on one workspace: each decides on the state that
// the changes before it wrote, so the last-Owner rule holds whatever runs beside it.

#include <zinq/workspaces/capabilities/membership.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/workspaces/handle_builder.hpp>

namespace zinq::workspaces::membership_concurrency_test {
namespace {

constexpr std::string_view kFirst = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
constexpr std::string_view kSecond = "did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp";

core::DidKey did(std::string_view text) { return core::parse_did_key(text).value(); }

class MembershipConcurrencyTest : public ::testing::Test {
 protected:
  // A workspace whose genesis Owner is `first`, with `second` an active member in `role`.
  std::shared_ptr<WorkspaceHandle> two_members(MemberRole role) {
    WorkspaceHandleBuilder b{.name = "Shared", .kind = protocol::WorkspaceKind::Wallet,
                             .block_store = store_, .owner = first_};
    auto handle = rt_.block_on(build_workspace_handle(rt_.executor(), std::move(b)))
                      .value()
                      .value()
                      .handle;
    EXPECT_TRUE(run(invite_member(*handle, first_, second_, role)).has_value());
    EXPECT_TRUE(run(accept_invitation(*handle, second_)).has_value());
    return handle;
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt_.block_on(std::move(task)).value();
  }
  using Change = asio::awaitable<std::expected<void, std::string>>;
  // Both changes started at once on the runtime's threads; their outcomes ("ok" or the refusal).
  std::vector<std::string> at_once(Change a, Change b) {
    auto ja = runtime::spawn(rt_.executor(), std::move(a));
    auto jb = runtime::spawn(rt_.executor(), std::move(b));
    std::vector<std::string> out;
    for (auto* j : {&ja, &jb}) {
      auto r = j->blocking_join().value();
      out.push_back(r ? "ok" : r.error());
    }
    return out;
  }
  std::size_t active(const WorkspaceHandle& handle, MemberRole role) {
    std::size_t n = 0;
    for (const auto& m : run(list_workspace_members(handle))) {
      n += m.role == role && m.state == MemberState::Active ? 1 : 0;
    }
    return n;
  }

  runtime::Runtime rt_{4};
  blockstore::BlockStore store_{std::make_shared<blockstore::MemoryCustodyClient>()};
  const core::DidKey first_ = did(kFirst);
  const core::DidKey second_ = did(kSecond);
};

// Two Owners revoke each other at once, ten times over: one revocation lands, the other is
// refused because its actor no longer stands, and one active Owner is left every time.
TEST_F(MembershipConcurrencyTest, TwoOwnersRevokingEachOtherLeaveOneOwner) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto handle = two_members(MemberRole::Owner);
    ASSERT_EQ(active(*handle, MemberRole::Owner), 2u);
    auto outcomes = at_once(revoke_member(*handle, first_, second_),
                            revoke_member(*handle, second_, first_));
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1)
        << outcomes[0] << " | " << outcomes[1];
    EXPECT_EQ(active(*handle, MemberRole::Owner), 1u);
  }
}

}  // namespace
}  // namespace zinq::workspaces::membership_concurrency_test
