// The membership question "is this identity an active Admin or Owner?" on a workspace of 1,000
// members, beside the bare execute_query of the SELECT it runs, in the same run: the difference
// is what the capability adds (read guard, row reading, weighing every node of the identity).
//
// - BM_IsActiveAdminOrOwner: is_active_admin_or_owner for one member.
// - BM_BareMembershipSelect: execute_query of identity_membership_select for the same member on
//   the handle's current state.
// - BM_CheckBesideBareSelect: both in turn in every iteration, so that a busy machine slows them
//   alike; counter overhead_pct is (check time / bare time - 1) x 100.
// - BM_CheckAfterDataCommitBesideBareSelect: the statement role check (require_member_role) of
//   a member right after a data write has moved "main" (untimed), so that the check names the
//   system graph's state at the new head before it finds the answer it kept, beside the bare
//   SELECT; counter check_over_bare is check time / bare time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/update.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include "workspace_test_util.hpp"

namespace {

using namespace zinq;
namespace sys = workspaces::sys;

constexpr int kMembers = 1000;

runtime::Runtime& membership_rt() {
  static runtime::Runtime runtime(2);
  return runtime;
}

core::DidKey member_did(int n) {
  core::Ed25519PublicKey key{};
  key[0] = static_cast<std::uint8_t>(n & 0xFF);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  key[31] = 0x5A;
  return core::parse_did_key(core::did_key_from_public_key(key)).value();
}

// A workspace whose graph holds kMembers memberships: every tenth an Admin, the rest Writers,
// all Active.
struct MemberWorkspace {
  std::shared_ptr<blockstore::MemoryCustodyClient> client =
      std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store{client};
  std::shared_ptr<workspaces::WorkspaceHandle> handle;

  MemberWorkspace() {
    std::string text = "INSERT DATA { GRAPH <" + std::string(sys::kWorkspacesGraph) + "> {\n";
    for (int n = 0; n < kMembers; ++n) {
      const std::string node = sys::sys_iri("membership/m" + std::to_string(n));
      text += "<" + node + "> a <" + sys::sys_iri(sys::term::kMembership) + "> ; <" +
              sys::sys_iri(sys::term::kIdentity) + "> <" + member_did(n).text() + "> ; <" +
              sys::sys_iri(sys::term::kRole) + "> <" +
              sys::individual_iri(n % 10 == 0 ? sys::MemberRole::Admin : sys::MemberRole::Writer) +
              "> ; <" + sys::sys_iri(sys::term::kState) + "> <" +
              sys::individual_iri(sys::MemberState::Active) + "> .\n";
    }
    text += "} }";
    handle = membership_rt()
                 .block_on([&]() -> asio::awaitable<std::shared_ptr<workspaces::WorkspaceHandle>> {
                   auto context = storage::new_storage_context(store, hamt::Hamt(store),
                                                               storage::Dictionary{});
                   auto statement = parse_sparql::parse_sparql(text).value();
                   statement_pipeline::UpdateOptions options;
                   options.caller = statement_pipeline::UpdateCaller::System;
                   const runtime::CancellationToken token;
                   (void)co_await statement_pipeline::apply_update_operations(statement, context,
                                                                              token, options);
                   (void)co_await storage::context_commit(context, "members");
                   co_return workspaces::workspace_handle_open(
                       membership_rt().executor(), core::new_workspace_id(), std::move(context));
                 }())
                 .value();
  }
};

MemberWorkspace& members() {
  static MemberWorkspace workspace;
  return workspace;
}

void BM_IsActiveAdminOrOwner(benchmark::State& state) {
  auto& ws = members();
  const auto did = member_did(500);
  for (auto _ : state) {
    bool admin = membership_rt().block_on(workspaces::is_active_admin_or_owner(*ws.handle, did)).value();
    if (!admin) state.SkipWithError("member 500 should be an Admin");
    benchmark::DoNotOptimize(admin);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsActiveAdminOrOwner)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::size_t bare_select(const workspaces::WorkspaceHandle& handle, const std::string& text) {
  return membership_rt()
      .block_on([&]() -> asio::awaitable<std::size_t> {
        auto guard = co_await handle.handle_read_context();
        const runtime::CancellationToken token;
        auto run = co_await statement_pipeline::execute_query(*guard, text, {}, token);
        co_return run ? std::get<statement_pipeline::SolutionsResult>(run->result).rows.size() : 0;
      }())
      .value();
}

void BM_CheckBesideBareSelect(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& ws = members();
  const auto did = member_did(500);
  const std::string text = workspaces::identity_membership_select(did);
  Clock::duration check{}, bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bool admin =
        membership_rt().block_on(workspaces::is_active_admin_or_owner(*ws.handle, did)).value();
    const auto t1 = Clock::now();
    std::size_t rows = bare_select(*ws.handle, text);
    const auto t2 = Clock::now();
    check += t1 - t0;
    bare += t2 - t1;
    if (!admin || rows != 1) state.SkipWithError("member 500 should be one Admin row");
  }
  state.counters["overhead_pct"] =
      (std::chrono::duration<double>(check) / std::chrono::duration<double>(bare) - 1.0) * 100.0;
}
BENCHMARK(BM_CheckBesideBareSelect)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CheckAfterDataCommitBesideBareSelect(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& ws = members();
  const auto did = member_did(500);
  const std::string text = workspaces::identity_membership_select(did);
  Clock::duration check{}, bare{};
  int written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    workspaces::test::Facts facts{{written % workspaces::test::kSubjects, "beside"}};
    ++written;
    auto landed = membership_rt().block_on(workspaces::test::land_write(*ws.handle, facts));
    if (!landed || !*landed) state.SkipWithError("the data write did not land");
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto checked = membership_rt()
                       .block_on(workspaces::require_member_role(*ws.handle, did.text(),
                                                                 sys::MemberRole::Writer))
                       .value();
    const auto t1 = Clock::now();
    std::size_t rows = bare_select(*ws.handle, text);
    const auto t2 = Clock::now();
    check += t1 - t0;
    bare += t2 - t1;
    if (!checked || rows != 1) state.SkipWithError("member 500 should be one Admin row");
  }
  state.counters["check_over_bare"] =
      std::chrono::duration<double>(check) / std::chrono::duration<double>(bare);
}
BENCHMARK(BM_CheckAfterDataCommitBesideBareSelect)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareMembershipSelect(benchmark::State& state) {
  auto& ws = members();
  const std::string text = workspaces::identity_membership_select(member_did(500));
  for (auto _ : state) {
    auto rows = membership_rt()
                    .block_on([&]() -> asio::awaitable<std::size_t> {
                      auto guard = co_await ws.handle->handle_read_context();
                      const runtime::CancellationToken token;
                      auto run = co_await statement_pipeline::execute_query(*guard, text, {}, token);
                      co_return run ? std::get<statement_pipeline::SolutionsResult>(run->result)
                                          .rows.size()
                                    : 0;
                    }())
                    .value();
    if (rows != 1) state.SkipWithError("expected one row");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMembershipSelect)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
