/*
 * Checks how the host assembles its services: the statement services with their task registry, the
 * bouncer behind the node state, the key loader, the QUIC runtime configuration and the mDNS
 * record. The fixture tests share one runtime, on which run() drives coroutines to completion from
 * the test thread, and one node state built over an in-memory host workspace. The statement stub
 * only has to exist and be identifiable, since the tests look at ownership and limits, not at
 * statement results. The configuration and mDNS tests need no runtime and stand outside the
 * fixture.
 */
#include <zinq/host/service_wiring.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/host/keyring_loader.hpp>
#include <zinq/mdns/user_data.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/task/registry.hpp>
#include <zinq/task/task_id.hpp>
#include <zinq/telemetry/log_ring.hpp>
#include <zinq/telemetry/metrics.hpp>

#include "host_test_support.hpp"

namespace zinq::host {
namespace {

using core::WorkspaceKind;
using test::ws_id;

// Stands for the host's statement object: one object behind both interfaces.
class StubStatementHost final : public network::ContextResolver, public network::StatementExecutor {
 public:
  asio::awaitable<std::expected<network::ResolvedContext, network::ResolveError>> resolve(
      std::optional<std::string>, network::StatementCaller, network::StatementAccess) override {
    co_return std::unexpected(network::ResolveError{"WORKSPACE_ERROR", "stub"});
  }
  asio::awaitable<std::expected<void, core::SystemError>> execute_update(
      std::optional<std::string>, std::optional<std::string>, const parse_sparql::model::SparqlStatement&,
      std::string, network::StatementCaller) override {
    co_return std::expected<void, core::SystemError>();
  }
  asio::awaitable<std::expected<void, core::SystemError>> execute_branch_statement(
      std::optional<std::string>, const parse_sparql::model::SparqlStatement&,
      network::StatementCaller) override {
    co_return std::expected<void, core::SystemError>();
  }
};

class WiringTest : public ::testing::Test {
 protected:
  // Blocks until the task ends. Two layers of failure are kept apart: an error from block_on
  // itself is reported here, while a T that is itself an expected is returned for the caller to
  // check.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }

  // Declaration order matters: host_ takes this runtime's executor and state_ takes host_, so the
  // runtime must be built first, and it is destroyed last.
  runtime::Runtime rt_{4};
  telemetry::MetricsRegistry metrics_;
  WorkspaceHandlePtr host_ = test::memory_handle(rt_.executor(), ws_id(WorkspaceKind::HostRoot, 1));
  SharedNodeState state_ = SharedNodeState(node_state_new(host_));
};

// 16 run, 64 wait, then the queue is full; one client's fifth active task is refused.
TEST_F(WiringTest, TaskAdmissionLimits) {
  auto services = build_statement_services(std::make_shared<StubStatementHost>());
  auto& registry = *services.task_registry;
  EXPECT_EQ(registry.limits().max_running, 16u);
  EXPECT_EQ(registry.limits().max_per_client, 4u);
  EXPECT_EQ(registry.limits().max_queue_depth, 64u);
  // Submits under a fresh task id, so the caller string is the only thing that varies between
  // submissions.
  auto submit = [&](const std::string& client) {
    protocol::TaskOrigin origin;
    origin.caller = client;
    origin.entrypoint = "test";
    return run(registry.submit_task(task::new_task_id(), origin, std::nullopt, protocol::TaskKind::Query));
  };
  int running = 0;
  int queued = 0;
  // 20 clients with 4 tasks each make 80 submissions, exactly 16 running plus 64 queued. Each
  // client stops at its own limit of 4, so no refusal can come from the per-client rule.
  for (int client = 0; client < 20; ++client) {
    for (int i = 0; i < 4; ++i) {
      auto info = submit("did:key:client-" + std::to_string(client));
      ASSERT_TRUE(info.has_value()) << client << "/" << i;
      (info->status == protocol::TaskState::Queued ? queued : running) += 1;
    }
  }
  EXPECT_EQ(running, 16);
  EXPECT_EQ(queued, 64);
  // A client with no tasks yet, so only the full queue can explain the refusal.
  auto full = submit("did:key:client-new");
  ASSERT_FALSE(full.has_value());
  EXPECT_NE(full.error().get_if<core::TaskError::QueueFull>(), nullptr) << full.error().to_string();

  // A new registry, where four tasks are far below 16 running: the fifth can be refused only for
  // its client's limit.
  auto fresh = node_task_registry();
  protocol::TaskOrigin origin;
  origin.caller = "did:key:one";
  origin.entrypoint = "test";
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(run(fresh->submit_task(task::new_task_id(), origin, std::nullopt, protocol::TaskKind::Query)));
  }
  auto fifth = run(fresh->submit_task(task::new_task_id(), origin, std::nullopt, protocol::TaskKind::Query));
  ASSERT_FALSE(fifth.has_value());
  EXPECT_NE(fifth.error().get_if<core::TaskError::PerClientLimitExceeded>(), nullptr);
}

TEST_F(WiringTest, ResolverAndExecutorAreOneAllocation) {
  auto host = std::make_shared<StubStatementHost>();
  StubStatementHost* raw = host.get();
  // The test gives up its own reference here and keeps only the raw address. Holding on to the
  // shared pointer would make the expiry check at the end fail.
  auto services = build_statement_services(std::move(host));
  // The two interface pointers may hold different addresses within the same object, so both are
  // cast back to the concrete type before comparing.
  EXPECT_EQ(dynamic_cast<StubStatementHost*>(services.resolver.get()), raw);
  EXPECT_EQ(dynamic_cast<StubStatementHost*>(services.executor.get()), raw);
  // One control block: neither orders before the other.
  EXPECT_FALSE(services.resolver.owner_before(services.executor));
  EXPECT_FALSE(services.executor.owner_before(services.resolver));
  std::weak_ptr<network::ContextResolver> watch = services.resolver;
  services.resolver.reset();
  EXPECT_FALSE(watch.expired());  // the executor keeps it alive
  services.executor.reset();
  // Expiry also shows that the task registry, still alive in services, holds no reference to the
  // statement object.
  EXPECT_TRUE(watch.expired());
}

TEST_F(WiringTest, BouncerIsInstalledOnceAndFollowedByTheRegistry) {
  auto loader = std::make_shared<test::CountingLoader>(rt_.executor());
  auto token = start_bouncer(state_, loader, bouncer::BouncerOptions{nullptr, {}, &metrics_});
  EXPECT_FALSE(token.is_cancelled());
  auto first = state_->residency();
  ASSERT_NE(first, nullptr);
  // A second start is answered with an already cancelled token and leaves the installed bouncer in
  // place, which the pointer comparison below confirms.
  auto second = start_bouncer(state_, loader, bouncer::BouncerOptions{nullptr, {}, &metrics_});
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_EQ(state_->residency(), first);

  const auto id = ws_id(WorkspaceKind::Workspace, 2);
  ASSERT_TRUE(run(state_->registry_get_or_open(id)).has_value());
  EXPECT_EQ(run(state_->registry_len()), 2u);
  EXPECT_TRUE(run(first->unload(id)));  // the bouncer lets it go: the registry follows
  EXPECT_EQ(run(state_->registry_len()), 1u);
  // The first token is still live; cancel it before the fixture destroys the metrics registry that
  // the options point to.
  token.cancel();
}

TEST_F(WiringTest, KeyLoaderChoice) {
  auto none = build_key_loader(std::nullopt, std::nullopt, state_);
  EXPECT_NE(dynamic_cast<network::EmptyWmkLoader*>(none.get()), nullptr);
  // Without a data root a lookup succeeds with an empty list; it is not an error.
  auto keys = run(none->load_user_wmks("did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK"));
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->empty());

  auto bare = build_key_loader(std::filesystem::path("/data"), std::nullopt, state_);
  auto* bare_loader = dynamic_cast<UserKeyringLoader*>(bare.get());
  ASSERT_NE(bare_loader, nullptr);
  EXPECT_EQ(bare_loader->data_root(), std::filesystem::path("/data"));
  // A data root alone is enough for the keyring loader; the factory stays optional and is passed
  // through when given.
  EXPECT_FALSE(bare_loader->zivurerav_factory().has_value());

  ZivureravFactory factory{std::make_shared<test::MemoryCustodyTransport>(), "did:key:node"};
  auto full = build_key_loader(std::filesystem::path("/data"), factory, state_);
  auto* full_loader = dynamic_cast<UserKeyringLoader*>(full.get());
  ASSERT_NE(full_loader, nullptr);
  ASSERT_TRUE(full_loader->zivurerav_factory().has_value());
  EXPECT_EQ(full_loader->zivurerav_factory()->wallet_did, "did:key:node");
}

TEST(QuicRuntimeConfigTest, StepsAndLogSource) {
  // Two random secrets, so the comparison below can tell which one was kept.
  security::Secret32 first = security::Secret32::random();
  security::Secret32 second = security::Secret32::random();
  auto config = QuicRuntimeConfig{}
                    .with_host_workspace_id(ws_id(WorkspaceKind::HostRoot, 1))
                    .with_service_name("zinq-host-main")
                    .with_root_wmk(first)
                    .with_root_wmk(second);
  EXPECT_EQ(config.host_workspace_id, ws_id(WorkspaceKind::HostRoot, 1));
  EXPECT_EQ(config.service_name, "zinq-host-main");
  ASSERT_TRUE(config.root_wmk.has_value());
  EXPECT_TRUE(*config.root_wmk == second);
  // Each call replaces the earlier value: the second secret won above, and nullopt now clears it
  // again.
  config = std::move(config).with_root_wmk(std::nullopt);
  EXPECT_FALSE(config.root_wmk.has_value());

  // Asked before the test sets a ring or a directory, the configuration yields no log source.
  EXPECT_FALSE(log_source_from_config(config).has_value());
  config.log_ring = std::make_shared<telemetry::LogRingBuffer>(16, 32);
  config.log_dir = "/var/log/zinq";
  auto source = log_source_from_config(config);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->file_name, "node.log");
  EXPECT_EQ(source->log_dir, std::filesystem::path("/var/log/zinq"));
  // Pointer equality: the source shares the configured ring and does not copy its contents.
  EXPECT_EQ(source->ring, config.log_ring);
}

TEST(MdnsUserDataTest, NodeRecord) {
  const std::string did = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
  auto data = mdns_user_data_for_node(did, "quiet-river", 4244);
  EXPECT_EQ(data.role, "node");
  // The version is spelled out here and in the formatted text below, so a version change must
  // update both.
  EXPECT_EQ(data.version, "0.12.3.282");
  EXPECT_EQ(mdns::format_mdns_user_data(data), "role=node,did=" + did + ",v=0.12.3.282,port=4244,name=quiet-river");
  // Round trip without a name: it must come back as absent, not as an empty string.
  auto parsed = mdns::parse_mdns_user_data(mdns::format_mdns_user_data(mdns_user_data_for_node(did, std::nullopt, 1)));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->role, "node");
  EXPECT_FALSE(parsed->name.has_value());
}

}  // namespace
}  // namespace zinq::host
