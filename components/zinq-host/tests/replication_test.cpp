// A push between two real workspaces over the branch handler on 127.0.0.1: the sender's blocks
// are encrypted by its custody client and arrive in stored form; the receiver reads the pushed
// commits through its own cipher, stores the blocks raw, loads the new state whole and moves
// "main". The receiver then answers a query as the sender does. A head from another history is
// refused and stores nothing; an install whose expected head moved changes nothing.

#include <zinq/host/replication.hpp>
#include <zinq/host/workspace_pull.hpp>
#include <zinq/host/replica_delete.hpp>
#include <zinq/protocol/records/workspace.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <zinq/custodian_client/block_client.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/protocol/frame.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/runtime/notify.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

#include "host_test_support.hpp"
#include "query_rows.hpp"
#include "replica_probe_support.hpp"
#include "step_hook.hpp"  // the packfile store's points inside a put, for tests
#include <zinq/core/blake3.hpp>

namespace zinq::host {
namespace replication_test {
namespace {

using blockstore::Cid;
using protocol::BlockEntry;
using protocol::MessageType;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kWallet = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

endpoint::EndpointOptions loopback() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  return o;
}

// A workspace over its own custody transport, encrypted under `wmk`.
struct Side {
  Side(asio::any_io_executor executor, const security::Secret32& wmk, core::WorkspaceId id)
      : workspace(id),
        transport(std::make_shared<test::MemoryCustodyTransport>()),
        store(custodian_client::ZivureravClient::for_workspace(wmk, transport, id, kWallet)) {
    handle = workspaces::workspace_handle_open(
        std::move(executor), id,
        storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{}));
  }
  core::WorkspaceId workspace;
  std::shared_ptr<test::MemoryCustodyTransport> transport;
  blockstore::BlockStore store;
  std::shared_ptr<workspaces::WorkspaceHandle> handle;
};

class ReplicationTest : public ::testing::Test {
 protected:
  std::optional<Cid> head_of(const workspaces::WorkspaceHandle& h) {
    return rt.block_on([&]() -> asio::awaitable<std::optional<Cid>> {
                 auto guard = co_await h.branch_manager().lock.lock();
                 co_return h.branch_manager().registry.branch_head(core::default_branch_name());
               }())
        .value();
  }
  void write(const Side& side, std::string text) {
    auto done = rt.block_on(workspaces::branch_per_write_execute(*side.handle, text, "w")).value();
    ASSERT_TRUE(done) << done.error();
  }
  std::vector<std::string> rows(const workspaces::WorkspaceHandle& h, std::string query) {
    return rt.block_on(test::sorted_rows(&h, std::move(query), true)).value();
  }
  // The sender's stored blocks that the receiver's custody does not hold yet.
  std::vector<BlockEntry> missing_at(const Side& from, const Side& to) {
    const auto have = to.transport->blocks_of(to.workspace);
    std::vector<BlockEntry> out;
    for (const auto& [cid, bytes] : from.transport->blocks_of(from.workspace)) {
      if (have.contains(cid)) continue;
      protocol::Cid id{};
      std::copy(cid.begin(), cid.end(), id.begin());
      out.push_back(BlockEntry{id, bytes});
    }
    return out;
  }
  void copy_all(const Side& from, Side& to) {
    for (auto& block : missing_at(from, to)) {
      custodian_client::CidBytes cid{};
      std::copy(block.cid.begin(), block.cid.end(), cid.begin());
      (void)rt.block_on(to.transport->put(cid, block.data, to.workspace, kWallet)).value();
    }
  }
  // The receiver opened at the sender's current head, from blocks copied over.
  void receiver_at_sender_head() {
    copy_all(sender, receiver);
    const Cid head = *head_of(*sender.handle);
    auto state = rt.block_on(storage::load_state_root(receiver.store, head, false)).value();
    ASSERT_TRUE(state) << state.error().to_string();
    receiver.handle = workspaces::workspace_handle_open(rt.executor(), receiver.workspace,
                                                        std::move(*state));
  }
  // Serves the receiver's workspace to the client endpoint alone.
  void serve() {
    auto replica = std::make_shared<HandleReplica>(receiver.handle,
                                                   stored_block_access(receiver.store));
    network::BranchHandlerConfig config;
    config.replicas = std::make_shared<test::SingleReplica>(replica, receiver.workspace);
    const core::NodeId allowed = client.node_id();
    config.peer_allowed = [allowed](const core::NodeId& peer,
                                    const core::WorkspaceId&) -> asio::awaitable<bool> {
      co_return peer == allowed;
    };
    server.register_handler(std::string(network::BRANCH_REPLICATION_ALPN),
                            std::make_shared<network::BranchHandler>(std::move(config)));
  }
  // Pushes `blocks` and the update; the BranchAck, or none when the stream ended without one.
  std::optional<protocol::BranchAck> push(std::vector<BlockEntry> blocks,
                                          std::optional<Cid> previous, Cid next) {
    Bytes bytes;
    for (const auto& chunk : network::chunk_block_push(std::move(blocks))) {
      auto frame = protocol::encode_frame(MessageType::BlockPush, chunk).value();
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    std::optional<protocol::Cid> prev;
    if (previous) prev = previous->bytes;
    const protocol::BranchUpdate update{receiver.workspace, "main", prev, next.bytes};
    auto frame = protocol::encode_frame(MessageType::BranchUpdate, update).value();
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return rt.block_on([&]() -> asio::awaitable<std::optional<protocol::BranchAck>> {
                 endpoint::EndpointAddr addr{server.node_id(), {}};
                 for (const auto& b : server.bound_addrs()) addr.addrs.emplace_back(b);
                 auto conn = co_await client.connect(addr,
                                                     std::string(network::BRANCH_REPLICATION_ALPN));
                 if (!conn) co_return std::nullopt;
                 auto stream = co_await conn->open_bi();
                 (void)co_await stream->send.write_all(bytes);
                 (void)co_await stream->send.finish();
                 for (;;) {
                   auto answer = co_await endpoint::read_frame(stream->recv);
                   if (!answer) co_return std::nullopt;
                   if (answer->type == MessageType::Heartbeat) continue;
                   co_return protocol::decode_branch_ack(answer->payload).value();
                 }
               }())
        .value();
  }

  void TearDown() override {
    (void)rt.block_on(client.shutdown());
    (void)rt.block_on(server.shutdown());
  }

  runtime::Runtime rt{4};
  security::Secret32 wmk = security::Secret32::random();
  core::WorkspaceId workspace = test::ws_id(core::WorkspaceKind::Workspace, 7);
  Side sender{rt.executor(), wmk, workspace};
  Side receiver{rt.executor(), wmk, workspace};
  endpoint::Endpoint server = endpoint::Endpoint::bind(rt.executor(), loopback()).value();
  endpoint::Endpoint client = endpoint::Endpoint::bind(rt.executor(), loopback()).value();
};

constexpr const char* kValues = "SELECT ?o WHERE { <urn:zinq:test:a> <urn:zinq:test:p> ?o }";

TEST_F(ReplicationTest, PushedCommitMovesMainAndAnswersQueriesAsTheSender) {
  write(sender, "INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"one\" }");
  receiver_at_sender_head();
  const Cid base = *head_of(*sender.handle);
  serve();
  write(sender, "INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"two\" }");
  write(sender, "INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"three\" }");
  const Cid next = *head_of(*sender.handle);
  auto blocks = missing_at(sender, receiver);
  ASSERT_FALSE(blocks.empty());

  const auto ack = push(std::move(blocks), base, next);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->accepted) << ack->reason.value_or("");
  EXPECT_EQ(head_of(*receiver.handle), next);
  EXPECT_EQ(rows(*receiver.handle, kValues), rows(*sender.handle, kValues));
  EXPECT_EQ(rows(*receiver.handle, kValues).size(), 3u);
  // Every pushed block is stored exactly as the sender's custody keeps it.
  EXPECT_EQ(receiver.transport->blocks_of(workspace), sender.transport->blocks_of(workspace));
}

TEST_F(ReplicationTest, HeadOfAnotherHistoryIsRefusedAndStoresNothing) {
  write(sender, "INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"one\" }");
  receiver_at_sender_head();
  const Cid base = *head_of(*sender.handle);
  serve();
  // A stranger's history under the same key: its head never meets the receiver's.
  Side stranger{rt.executor(), wmk, workspace};
  write(stranger, "INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"other\" }");
  write(stranger, "INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"more\" }");
  const Cid stray = *head_of(*stranger.handle);
  const auto before = receiver.transport->blocks_of(workspace).size();

  const auto ack = push(missing_at(stranger, receiver), base, stray);
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->accepted);
  EXPECT_EQ(ack->reason, "new head " + blockstore::cid_hex(stray) + " does not descend from " +
                             blockstore::cid_hex(base));
  EXPECT_EQ(ack->peer_head, base.bytes);
  EXPECT_EQ(receiver.transport->blocks_of(workspace).size(), before);
  EXPECT_EQ(head_of(*receiver.handle), base);
}

TEST_F(ReplicationTest, InstallChecksTheHeadAgainUnderTheLock) {
  write(sender, "INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"one\" }");
  const Cid first = *head_of(*sender.handle);
  write(sender, "INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"two\" }");
  receiver_at_sender_head();
  const Cid second = *head_of(*sender.handle);
  // The push expected `first`, but "main" is at `second` by the time the state is loaded.
  auto outcome = rt.block_on(install_replicated_head(*receiver.handle, first, first)).value();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_FALSE(outcome->installed);
  EXPECT_EQ(outcome->current_head, second.bytes);
  EXPECT_EQ(head_of(*receiver.handle), second);
  EXPECT_EQ(rows(*receiver.handle, kValues).size(), 2u);
}

TEST_F(ReplicationTest, FailedLoadChangesNothing) {
  write(sender, "INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"one\" }");
  receiver_at_sender_head();
  const Cid base = *head_of(*sender.handle);
  write(sender, "INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"two\" }");
  const Cid next = *head_of(*sender.handle);
  // The commit is there, but not the state it names.
  auto blocks = missing_at(sender, receiver);
  std::vector<BlockEntry> commit_only;
  for (auto& b : blocks) {
    if (Cid{b.cid} == next) commit_only.push_back(b);
  }
  ASSERT_EQ(commit_only.size(), 1u);
  auto stored = rt.block_on(stored_block_access(receiver.store).put_raw(commit_only, {})).value();
  ASSERT_TRUE(stored);
  auto outcome = rt.block_on(install_replicated_head(*receiver.handle, base, next)).value();
  EXPECT_FALSE(outcome);
  EXPECT_EQ(head_of(*receiver.handle), base);
  EXPECT_EQ(rows(*receiver.handle, kValues).size(), 1u);
}

// Serves the pull source's blocks: what a hosting node answers.
class BlocksSource final : public network::PullSource {
 public:
  asio::awaitable<std::expected<network::PulledBranch, core::SystemError>> pull(
      const core::NodeId&, const core::WorkspaceId&, const std::string&,
      std::optional<protocol::Cid>) override {
    co_return network::PulledBranch{blocks, head};
  }
  std::vector<BlockEntry> blocks;
  protocol::Cid head{};
};

// Answers every stream with fixed bytes (a peer that lies), or nothing at all while `silent`;
// while `hold`, the bytes are followed by nothing, the stream left open.
class FixedAnswer final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      if (silent) {
        co_await connection.closed();
        co_return;
      }
      (void)co_await stream->send.write_all(bytes);
      if (hold) {
        co_await connection.closed();
        co_return;
      }
      (void)co_await stream->send.finish();
    }
  }
  Bytes bytes;
  bool silent = false;
  bool hold = false;
};

// Writes its frames one after another, tells `written` once the last but one has gone out
// whole (the peer has read all but what the stream's buffers hold), then writes the last.
class FramesThenTell final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (i + 1 == frames.size()) written.notify_one();
      auto writing = stream->send.write_all(frames[i]);
      if (!co_await std::move(writing)) co_return;
    }
    auto finishing = stream->send.finish();
    (void)co_await std::move(finishing);
    co_await connection.closed();
  }
  std::vector<Bytes> frames;
  runtime::Notify written;
};

// Waits (at most 30 s) for `written`, then stores as `put_raw` does.
asio::awaitable<std::expected<void, core::SystemError>> put_once_written(
    runtime::Notify written, WorkspacePullServices::PutRaw put_raw,
    std::vector<BlockEntry> blocks) {
  auto waiting = runtime::timeout(std::chrono::seconds(30), written.notified());
  auto told = co_await std::move(waiting);
  if (!told) {
    co_return std::unexpected(core::SystemError(core::StorageError::Write{
        "the frames after the first were not read while it was being stored"}));
  }
  auto storing = put_raw(std::move(blocks), {});
  co_return co_await std::move(storing);
}

// The puts a held put began and ended.
struct HeldPuts {
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
};

// A put that takes a while, as a store's write under way does, and stores nothing; cut short
// by a cancellation it ends at once without counting itself as ended.
asio::awaitable<std::expected<void, core::SystemError>> put_taking_a_while(
    std::shared_ptr<HeldPuts> puts, std::chrono::milliseconds how_long) {
  ++puts->begun;
  auto finishing = runtime::sleep_for(how_long);
  co_await std::move(finishing);
  ++puts->ended;
  co_return std::unexpected(core::SystemError(core::StorageError::Write{"put given up"}));
}

// A registration that only counts: the pull's checks are what these tests show.
asio::awaitable<std::expected<void, std::string>> count_registration(int* registered) {
  ++*registered;
  co_return std::expected<void, std::string>();
}

class WorkspacePullTest : public ReplicationTest {
 protected:
  WorkspacePullServices services() {
    WorkspacePullServices s;
    s.catalog_lookup = [this](const core::WorkspaceId& id)
        -> asio::awaitable<std::optional<PullCatalogView>> {
      if (id != workspace) co_return std::nullopt;
      co_return PullCatalogView{{server.node_id().did()}};
    };
    s.connect = [this](const core::NodeId& node)
        -> asio::awaitable<std::expected<endpoint::Connection, core::SystemError>> {
      endpoint::EndpointAddr addr{node, {}};
      for (const auto& b : server.bound_addrs()) addr.addrs.emplace_back(b);
      auto conn = co_await client.connect(addr, std::string(network::BRANCH_REPLICATION_ALPN));
      if (!conn) {
        co_return std::unexpected(core::SystemError(
            core::NetworkError::PeerConnection{conn.error().to_string()}));
      }
      co_return std::move(*conn);
    };
    s.put_raw = stored_block_access(receiver.store).put_raw;
    s.register_and_open = [counter = &registered](PulledCopy) {
      return count_registration(counter);
    };
    return s;
  }
  std::expected<PulledWorkspace, WorkspacePullError> pull(WorkspacePullServices s) {
    return rt.block_on(pull_workspace_from_peer(std::move(s), workspace, 9)).value();
  }
  // The answer of the next pulls; the handler is registered once.
  void answer_with(std::vector<Bytes> frames, bool silent = false) {
    if (!fixed) {
      fixed = std::make_shared<FixedAnswer>();
      server.register_handler(std::string(network::BRANCH_REPLICATION_ALPN), fixed);
    }
    fixed->bytes.clear();
    for (auto& f : frames) fixed->bytes.insert(fixed->bytes.end(), f.begin(), f.end());
    fixed->silent = silent;
  }
  std::shared_ptr<FixedAnswer> fixed;
  template <class T>
  static Bytes frame(MessageType type, const T& record) {
    return protocol::encode_frame(type, record).value();
  }
  std::vector<BlockEntry> all_blocks(const Side& side) {
    std::vector<BlockEntry> out;
    for (const auto& [cid, bytes] : side.transport->blocks_of(side.workspace)) {
      protocol::Cid id{};
      std::copy(cid.begin(), cid.end(), id.begin());
      out.push_back(BlockEntry{id, bytes});
    }
    return out;
  }
  int registered = 0;
};

TEST_F(WorkspacePullTest, PulledWorkspaceOpensAndAnswersAsTheHost) {
  write(sender, "INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"one\" }");
  write(sender, "INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"two\" }");
  const Cid head = *head_of(*sender.handle);
  auto source = std::make_shared<BlocksSource>();
  source->blocks = all_blocks(sender);
  source->head = head.bytes;
  network::BranchHandlerConfig config;
  config.pull_source = source;
  config.peer_allowed = [](const core::NodeId&, const core::WorkspaceId&)
      -> asio::awaitable<bool> { co_return true; };
  server.register_handler(std::string(network::BRANCH_REPLICATION_ALPN),
                          std::make_shared<network::BranchHandler>(std::move(config)));

  const auto pulled = pull(services());
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(pulled->head, head.bytes);
  EXPECT_EQ(pulled->block_count, source->blocks.size());
  EXPECT_EQ(pulled->stored_blocks, source->blocks.size());
  EXPECT_EQ(registered, 1);
  auto state = rt.block_on(storage::load_state_root(receiver.store, head, false)).value();
  ASSERT_TRUE(state) << state.error().to_string();
  auto opened = workspaces::workspace_handle_open(rt.executor(), workspace, std::move(*state));
  EXPECT_EQ(rows(*opened, kValues), rows(*sender.handle, kValues));
  EXPECT_EQ(rows(*opened, kValues).size(), 2u);
}

// A pull into a packfile store, the road the replica's raw put takes for it (each block stored
// under the cid the pull checked it against): every block reads back from the store as the
// host holds it, and the workspace opens over the store and answers as the host.
TEST_F(WorkspacePullTest, PulledWorkspaceIntoAPackfileStoreReadsBack) {
  write(sender, "INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"one\" }");
  write(sender, "INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"two\" }");
  const Cid head = *head_of(*sender.handle);
  auto source = std::make_shared<BlocksSource>();
  source->blocks = all_blocks(sender);
  source->head = head.bytes;
  network::BranchHandlerConfig config;
  config.pull_source = source;
  config.peer_allowed = [](const core::NodeId&, const core::WorkspaceId&)
      -> asio::awaitable<bool> { co_return true; };
  server.register_handler(std::string(network::BRANCH_REPLICATION_ALPN),
                          std::make_shared<network::BranchHandler>(std::move(config)));

  const auto dir = std::filesystem::temp_directory_path() /
                   ("zinq-pull-packfile-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    auto custody = zivurerav::CustodyStore::open(dir / "custody");
    ASSERT_TRUE(custody) << custody.error().to_string();
    auto packfile = std::make_shared<packfile_client::PackfileCustodyClient>(
        *custody, workspace.urn(), kWallet);
    auto s = services();
    s.put_raw = stored_block_access(blockstore::BlockStore(packfile)).put_raw;
    const auto pulled = pull(std::move(s));
    ASSERT_TRUE(pulled) << pulled.error().message;
    EXPECT_EQ(pulled->stored_blocks, source->blocks.size());
    EXPECT_GE(packfile->put_calls(), 1u);
    EXPECT_EQ(packfile->blocks_put(), source->blocks.size());
    for (const auto& block : source->blocks) {
      auto got = custody->store_get_block(workspace.urn(), block.cid);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, block.data);
    }
    // The packfile store's raw put is the checked one: a block goes in under the cid it is
    // given, not hashed again (put_many would store it under its own digest).
    const Bytes bytes(300, 5);
    protocol::Cid given{};
    given.fill(0x5a);
    auto put = rt.block_on(stored_block_access(blockstore::BlockStore(packfile))
                               .put_raw({BlockEntry{given, bytes}}, {}))
                   .value();
    ASSERT_TRUE(put) << put.error().to_string();
    auto got = custody->store_get_block(workspace.urn(), given);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, bytes);
  }
  {
    auto custody = test::StoreCustody::open(dir);
    ASSERT_TRUE(custody) << custody.error();
    const auto store = (*custody)->client_for(wmk, workspace);
    auto state = rt.block_on(storage::load_state_root(store, head, false)).value();
    ASSERT_TRUE(state) << state.error().to_string();
    auto opened = workspaces::workspace_handle_open(rt.executor(), workspace, std::move(*state));
    EXPECT_EQ(rows(*opened, kValues), rows(*sender.handle, kValues));
    EXPECT_EQ(rows(*opened, kValues).size(), 2u);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(WorkspacePullTest, DishonestAnswersRegisterNothing) {
  const Bytes data(64, 7);
  const protocol::Cid id = core::blake3(std::span<const std::uint8_t>(data));
  const protocol::Cid claimed = core::blake3(std::string_view("something else"));
  const protocol::BlockPush one{{{id, data}}};
  // A frame that takes a while to check, its last block not what it claims, then a small
  // frame that is whole: the second is not stored while the first may still fail.
  protocol::BlockPush slow_bad;
  for (std::uint8_t i = 0; i < 48; ++i) {
    Bytes block(256 << 10, i);
    slow_bad.blocks.push_back({core::blake3(std::span<const std::uint8_t>(block)), block});
  }
  slow_bad.blocks.back().cid = claimed;
  const protocol::Cid slow_bad_got = core::blake3(std::span<const std::uint8_t>(
      slow_bad.blocks.back().data));
  // Many small blocks of lengths from 10 to 1000 bytes, hashed side by side in groups of
  // about equal length, so not in frame order: two are not what they claim, the later one
  // short (hashed in an early group) and the earlier one long (in a late group), and the
  // earlier one in the frame is named.
  protocol::BlockPush many_small;
  for (std::uint8_t i = 0; i < 40; ++i) {
    Bytes block(10 + (i * 379u) % 991, i);
    if (i == 17) block.resize(1000, i);
    if (i == 30) block.resize(10);
    many_small.blocks.push_back({core::blake3(std::span<const std::uint8_t>(block)), block});
  }
  many_small.blocks[17].cid = claimed;
  many_small.blocks[30].cid = claimed;
  const protocol::Cid many_small_got =
      core::blake3(std::span<const std::uint8_t>(many_small.blocks[17].data));
  const Bytes small(32, 9);
  const protocol::BlockPush small_good{
      {{core::blake3(std::span<const std::uint8_t>(small)), small}}};
  // `stored`: the blocks the receiver holds after the case (the first case's block stays).
  struct Case {
    std::vector<Bytes> frames;
    std::string error;
    std::size_t stored;
  };
  const std::vector<Case> cases = {
      // A transfer cut short: the answer counts more blocks than arrived.
      {{frame(MessageType::BlockPush, one),
        frame(MessageType::BranchPullResponse,
              protocol::BranchPullResponse{workspace, "main", id, 2})},
       "protocol error: pull incomplete: the peer counted 2 blocks, 1 arrived", 1},
      {{frame(MessageType::BranchPullResponse,
              protocol::BranchPullResponse{core::new_workspace_id(), "main", id, 0})},
       "protocol error: pull answered workspace ", 1},
      {{frame(MessageType::BranchPullResponse,
              protocol::BranchPullResponse{workspace, "other", id, 0})},
       "protocol error: pull answered workspace " + workspace.urn() + " branch other", 1},
      {{frame(MessageType::BlockPush, protocol::BlockPush{{{claimed, data}}})},
       "CID mismatch: expected " + core::lower_hex(std::span<const std::uint8_t>(claimed)) +
           ", got " + core::lower_hex(std::span<const std::uint8_t>(id)),
       1},
      {{frame(MessageType::BlockPush, many_small)},
       "CID mismatch: expected " + core::lower_hex(std::span<const std::uint8_t>(claimed)) +
           ", got " + core::lower_hex(std::span<const std::uint8_t>(many_small_got)),
       1},
      {{frame(MessageType::BranchAck, protocol::BranchAck{})},
       "protocol error: expected BlockPush or BranchPullResponse during pull, got BranchAck", 1},
      {{frame(MessageType::BlockPush, slow_bad), frame(MessageType::BlockPush, small_good),
        frame(MessageType::BranchPullResponse,
              protocol::BranchPullResponse{workspace, "main", id, 49})},
       "CID mismatch: expected " + core::lower_hex(std::span<const std::uint8_t>(claimed)) +
           ", got " + core::lower_hex(std::span<const std::uint8_t>(slow_bad_got)),
       1},
  };
  for (const auto& c : cases) {
    answer_with(c.frames);
    const auto pulled = pull(services());
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().code, "PULL_FAILED");
    EXPECT_EQ(pulled.error().version, 9u);
    const std::string prefix = "failed to pull workspace " + workspace.urn() + ": " + c.error;
    EXPECT_EQ(pulled.error().message.substr(0, prefix.size()), prefix) << pulled.error().message;
    EXPECT_EQ(receiver.transport->blocks_of(workspace).size(), c.stored);
    EXPECT_EQ(registered, 0);
  }
}

// A store that takes its time must not hold the transfer up: the frames after the first
// are read (and checked) while the first is being stored. Each frame is larger than what the
// stream's window and send buffer hold together, so the peer gets its last frame out only if
// the puller reads on; the first put waits for that.
TEST_F(WorkspacePullTest, FramesAreReadWhileTheFirstIsStored) {
  constexpr std::size_t kFrames = 3;  // as many as the puller holds unstored
  constexpr std::size_t kFrameBytes = 7 << 20;
  const endpoint::TransportOptions transport = loopback().transport;
  ASSERT_GT(kFrameBytes, 16 * transport.stream_window + transport.stream_send_buffer);
  auto peer = std::make_shared<FramesThenTell>();
  std::vector<BlockEntry> sent;
  for (std::size_t i = 0; i < kFrames; ++i) {
    Bytes data(kFrameBytes);
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>(j * 31 + i);
    const protocol::Cid id = core::blake3(std::span<const std::uint8_t>(data));
    sent.push_back(BlockEntry{id, data});
    peer->frames.push_back(frame(MessageType::BlockPush, protocol::BlockPush{{{id, data}}}));
  }
  peer->frames.push_back(frame(MessageType::BranchPullResponse,
                               protocol::BranchPullResponse{workspace, "main", sent[0].cid,
                                                            static_cast<std::uint32_t>(kFrames)}));
  server.register_handler(std::string(network::BRANCH_REPLICATION_ALPN), peer);

  WorkspacePullServices s = services();
  s.deadline = std::chrono::seconds(60);
  auto puts = std::make_shared<int>(0);
  s.put_raw = [puts, written = peer->written, put_raw = s.put_raw](
                  std::vector<BlockEntry> blocks, std::function<void()> placed) {
    if ((*puts)++ == 0) return put_once_written(written, put_raw, std::move(blocks));
    return put_raw(std::move(blocks), std::move(placed));
  };
  const auto pulled = pull(std::move(s));
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(pulled->stored_blocks, kFrames);
  EXPECT_EQ(*puts, static_cast<int>(kFrames));
  const auto held = receiver.transport->blocks_of(workspace);
  for (const auto& block : sent) {
    custodian_client::CidBytes cid{};
    std::copy(block.cid.begin(), block.cid.end(), cid.begin());
    ASSERT_TRUE(held.contains(cid));
    EXPECT_EQ(held.at(cid), block.data);
  }
}

// A pull given up at its deadline while a frame is being stored returns only once that put
// has ended: nothing of it is stored after the pull failed, beside a retry.
TEST_F(WorkspacePullTest, PullGivenUpWhileAFrameIsStoredReturnsAfterThePut) {
  const Bytes data(64, 5);
  const protocol::Cid id = core::blake3(std::span<const std::uint8_t>(data));
  answer_with({frame(MessageType::BlockPush, protocol::BlockPush{{{id, data}}})});
  fixed->hold = true;
  auto s = services();
  // The deadline leaves room for the connection and the frame's check on a loaded machine;
  // the put is still under way when it passes.
  s.deadline = std::chrono::seconds(3);
  auto puts = std::make_shared<HeldPuts>();
  s.put_raw = [puts](std::vector<BlockEntry>, std::function<void()>) {
    return put_taking_a_while(puts, std::chrono::milliseconds(5000));
  };
  const auto pulled = pull(std::move(s));
  const int begun = puts->begun;
  const int ended = puts->ended;
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().code, "PULL_FAILED");
  EXPECT_NE(pulled.error().message.find("pull deadline of 3000 ms elapsed"), std::string::npos);
  EXPECT_EQ(begun, 1);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(registered, 0);
}

// The packfile store's put steps during a pull: once the first frame's blocks are synced the
// peer is told to end its stream (`first_synced`), and the first frame's commit is held
// until the second frame's blocks are synced beside it, or for at most half a second when
// that frame is not stored at all, so that the stream's end arrives while it is in flight.
struct HeldCommit {
  std::atomic<int> synced{0};
  std::atomic<int> committed{0};
  runtime::Notify first_synced;
};
HeldCommit* held_commit = nullptr;

void hold_first_commit(const char* step) {
  const std::string_view name(step);
  if (name == "put synced" && ++held_commit->synced == 1) held_commit->first_synced.notify_one();
  if (name != "put committed") return;
  if (held_commit->committed.load() == 0) {
    for (int i = 0; i < 500 && held_commit->synced.load() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ++held_commit->committed;
}

// Writes its bytes, then ends the stream with no answer once `end` is notified.
class BytesThenEnd final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    (void)co_await stream->send.write_all(bytes);
    co_await end.notified();
    (void)co_await stream->send.finish();
    co_await connection.closed();
  }
  Bytes bytes;
  runtime::Notify end;
};

// A pull into a packfile store whose peer ends the stream after two frames, with no answer,
// once the first frame's blocks are synced, while its records are committing (and the second frame's blocks, if its put
// began before the pull failed, are written beside them): the pull fails only once every put
// it began has committed (a put still under way after it returned would write into a store
// its caller may be closing), registers nothing, and the store reopens with the first frame
// whole and the second whole or absent.
TEST_F(WorkspacePullTest, PullCutOffWhileAFrameCommitsReturnsAfterItsPuts) {
  std::vector<BlockEntry> sent;
  std::vector<Bytes> frames;
  for (std::uint8_t f = 0; f < 2; ++f) {
    std::vector<BlockEntry> blocks;
    for (std::size_t i = 0; i < 40; ++i) {
      Bytes data(1000 + i * 50, static_cast<std::uint8_t>(f * 64 + i));
      blocks.push_back(BlockEntry{core::blake3(std::span<const std::uint8_t>(data)), data});
    }
    sent.insert(sent.end(), blocks.begin(), blocks.end());
    frames.push_back(frame(MessageType::BlockPush, protocol::BlockPush{blocks}));
  }
  auto peer = std::make_shared<BytesThenEnd>();
  for (const auto& f : frames) peer->bytes.insert(peer->bytes.end(), f.begin(), f.end());
  server.register_handler(std::string(network::BRANCH_REPLICATION_ALPN), peer);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zinq-pull-cut-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    auto custody = zivurerav::CustodyStore::open(dir);
    ASSERT_TRUE(custody) << custody.error().to_string();
    auto packfile = std::make_shared<packfile_client::PackfileCustodyClient>(
        *custody, workspace.urn(), kWallet);
    auto s = services();
    s.put_raw = stored_block_access(blockstore::BlockStore(packfile)).put_raw;
    HeldCommit held;
    held.first_synced = peer->end;
    held_commit = &held;
    zivurerav::detail::step_hook.store(&hold_first_commit);
    const auto pulled = pull(std::move(s));
    const int synced = held.synced.load();
    const int committed = held.committed.load();
    zivurerav::detail::step_hook.store(nullptr);
    held_commit = nullptr;
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().code, "PULL_FAILED");
    EXPECT_GE(synced, 1);
    EXPECT_EQ(committed, synced);
    EXPECT_EQ(registered, 0);
  }
  auto custody = zivurerav::CustodyStore::open(dir);
  ASSERT_TRUE(custody) << custody.error().to_string();
  for (std::size_t f = 0; f < 2; ++f) {
    std::size_t held_blocks = 0;
    for (std::size_t i = f * 40; i < (f + 1) * 40; ++i) {
      auto got = custody->store_get_block(workspace.urn(), sent[i].cid);
      if (!got) continue;
      EXPECT_EQ(*got, sent[i].data);
      ++held_blocks;
    }
    EXPECT_TRUE(held_blocks == 40 || (f == 1 && held_blocks == 0))
        << "frame " << f << ": " << held_blocks;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(WorkspacePullTest, SilentHostIsGivenUpAtTheDeadline) {
  answer_with({}, true);
  auto s = services();
  s.deadline = std::chrono::milliseconds(300);
  const auto pulled = pull(std::move(s));
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().code, "PULL_FAILED");
  EXPECT_NE(pulled.error().message.find("pull deadline of 300 ms elapsed"), std::string::npos);
  EXPECT_EQ(registered, 0);
}

TEST_F(WorkspacePullTest, CatalogAndEndpointFailuresCarryTheirCodes) {
  {
    WorkspacePullServices s = services();
    s.catalog_lookup = nullptr;
    EXPECT_EQ(pull(s).error().message, "workspace not hosted: " + workspace.urn());
  }
  {
    WorkspacePullServices s = services();
    s.catalog_lookup = [](const core::WorkspaceId&)
        -> asio::awaitable<std::optional<PullCatalogView>> { co_return PullCatalogView{}; };
    const auto pulled = pull(s);
    EXPECT_EQ(pulled.error().code, "NOT_FOUND");
    EXPECT_EQ(pulled.error().message,
              "workspace " + workspace.urn() + " has no known hosting nodes");
  }
  {
    WorkspacePullServices s = services();
    s.catalog_lookup = [](const core::WorkspaceId&)
        -> asio::awaitable<std::optional<PullCatalogView>> {
      co_return PullCatalogView{{"not-a-node"}};
    };
    const auto pulled = pull(s);
    EXPECT_EQ(pulled.error().code, "INTERNAL");
    EXPECT_EQ(pulled.error().message.rfind("invalid node ID for hosting node not-a-node: ", 0), 0u);
  }
  EXPECT_EQ(registered, 0);
}

// A replica's workspace service: answers each Delete as told, or never.
class ReplicaService final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      auto request = co_await endpoint::read_frame(stream->recv);
      if (!request) continue;
      auto decoded = protocol::decode_workspace_request(request->payload);
      if (decoded) {
        std::lock_guard lock(mu);
        requests.push_back(*decoded);
      }
      if (silent) {
        co_await connection.closed();
        co_return;
      }
      const auto frame = protocol::encode_frame(MessageType::WorkspaceResponse, answer).value();
      (void)co_await stream->send.write_all(frame);
      (void)co_await stream->send.finish();
    }
  }
  std::mutex mu;
  std::vector<protocol::WorkspaceRequest> requests;  // guarded by mu
  protocol::WorkspaceResponse answer;
  bool silent = false;
};

class ReplicaDeleteTest : public ReplicationTest {
 protected:
  ReplicaDeleteServices services(std::vector<std::string> hosts) {
    ReplicaDeleteServices s;
    s.hosts_of = [hosts](const core::WorkspaceId&)
        -> asio::awaitable<std::vector<std::string>> { co_return hosts; };
    s.connect = [this](const core::NodeId& node)
        -> asio::awaitable<std::expected<endpoint::Connection, std::string>> {
      endpoint::EndpointAddr addr{node, {}};
      for (const auto& b : server.bound_addrs()) addr.addrs.emplace_back(b);
      auto conn = co_await client.connect(addr, "zinq/workspace/1");
      if (!conn) co_return std::unexpected(conn.error().to_string());
      co_return std::move(*conn);
    };
    s.catalog_forget = [this](const core::WorkspaceId& id) -> asio::awaitable<void> {
      forgotten.push_back(id);
      co_return;
    };
    return s;
  }
  void serve_replica() { server.register_handler("zinq/workspace/1", replica); }
  std::shared_ptr<ReplicaService> replica = std::make_shared<ReplicaService>();
  std::vector<core::WorkspaceId> forgotten;
};

TEST_F(ReplicaDeleteTest, EachHostGetsOneSessionlessDeleteThenTheCatalogForgets) {
  serve_replica();
  replica->answer = protocol::WorkspaceResponse{
      1, {protocol::WorkspaceResult::Ok{{protocol::WorkspacePayload::Ack{}}}}};
  const std::string host = server.node_id().did();
  auto outcomes = rt.block_on(propagate_delete_to_replicas(services({"bad", host}), workspace))
                      .value();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].error, "cannot parse replica node ID");
  EXPECT_EQ(outcomes[1].error, "");
  ASSERT_EQ(replica->requests.size(), 1u);
  const protocol::WorkspaceRequest sent{
      1, protocol::WorkspaceOperation{protocol::WorkspaceOperation::Delete{workspace}},
      std::nullopt};
  EXPECT_EQ(replica->requests[0], sent);
  EXPECT_EQ(forgotten, std::vector<core::WorkspaceId>{workspace});
}

TEST_F(ReplicaDeleteTest, RefusalsAndSilenceAreLoggedAndTheCatalogStillForgets) {
  serve_replica();
  const std::string host = server.node_id().did();
  replica->answer = protocol::WorkspaceResponse{
      1, {protocol::WorkspaceResult::Error{{"FORBIDDEN", "not a host of this workspace"}}}};
  auto refused = rt.block_on(propagate_delete_to_replicas(services({host}), workspace)).value();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].error, "server error (FORBIDDEN): not a host of this workspace");

  replica->silent = true;
  auto s = services({host});
  s.answer_deadline = std::chrono::milliseconds(2000);
  auto silent = rt.block_on(propagate_delete_to_replicas(std::move(s), workspace)).value();
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].error, "no answer within 2s");
  EXPECT_EQ(forgotten.size(), 2u);
}

}  // namespace
}  // namespace replication_test
}  // namespace zinq::host
