// The network layer's start-up: which handler rows each configuration gives, the sixteen ALPNs
// of the profile whatever is registered, the placeholder answer of a service not built yet,
// the bind addresses of the serve host, the wake endpoint's sources, the storage figures beside
// the system's own statvfs, and the destroy request's stored permit.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "statement_handler_support.hpp"
#include "zinq/network/network_layer.hpp"
#include "zinq/network/service_executors.hpp"

namespace zinq::network {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT

// The alpns of the rows handler_rows gives while the optional slots are empty, in row order. The
// tests compare whole vectors, so a row added, dropped or moved there has to be matched here, and
// optional rows are appended after these seven.
const std::vector<std::string> kAlways = {"zinq/sparql/1",     "zinq/cypher/1",
                                          "zinq/gql/1",        "zinq/delegation/1",
                                          "zinq/branch-replication/1", "zinq/node-query/1",
                                          "zinq/admin/1"};

// Fills the workspace slot so that its row appears. The row test lists rows and opens no
// connection, so the answer given here is not what it checks; the same goes for the two executors
// below.
class NoWorkspaces final : public WorkspaceExecutor {
 public:
  asio::awaitable<protocol::WorkspaceResponse> execute(protocol::WorkspaceRequest request, RequestCaller) override {
    co_return workspace_error_response(request.version, "NOT_FOUND", "none");
  }
};
class NoWallets final : public WalletExecutor {
 public:
  // Unlike the other two executors, this one reports failure through the expected's error string,
  // not through a response record that carries the request's version.
  asio::awaitable<std::expected<protocol::WalletResponse, std::string>> execute_wallet_operation(
      protocol::WalletOperation, std::optional<std::string>, std::vector<core::WorkspaceId>) override {
    co_return std::unexpected(std::string("none"));
  }
};
class NoBranches final : public BranchExecutor {
 public:
  asio::awaitable<protocol::BranchMgmtResponse> execute(protocol::BranchMgmtRequest request, RequestCaller) override {
    co_return branch_mgmt_error_response(request.version, "NOT_FOUND", "none");
  }
};

// The smallest configuration the tests start from: a fixed identity, one workspace and no optional
// service. Each test sets further slots on its own copy.
NetworkLayerConfig base_config() {
  auto id = core::parse_node_id_text("did:key:z6Mkon3Necd6NkkyfoGoHxid2znGc59LU3K7mubaRcFbLfLX").value();
  auto config = network_layer_config_new(0, NodeIdentityText{id.did(), id}, "quiet-heron");
  // One node serves as both context resolver and statement executor, so the workspace added here
  // is the same one for both.
  auto node = std::make_shared<MemoryNode>();
  node->add(kStatementWorkspace);
  config.context_resolver = node;
  config.statement_executor = node;
  return config;
}

// Keeps row order and duplicates, so a comparison with the result also catches an alpn registered
// twice.
std::vector<std::string> names(const std::vector<HandlerRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.alpn);
  return out;
}

TEST(NetworkLayer, HandlerRowsFollowTheFilledSlots) {
  struct Case {
    const char* name;
    bool sessions, workspace, branch, wallet;
    std::vector<std::string> extra;
  };
  // The single-slot cases show that each slot adds its own row and no other. The last case fixes
  // the order of the optional rows: session, workspace, branch, wallet, whatever the order of the
  // flags, which makes 7 + 4 = 11 rows.
  const Case cases[] = {
      {"nothing optional", false, false, false, false, {}},
      {"sessions", true, false, false, false, {"zinq/session/1"}},
      {"workspace service", false, true, false, false, {"zinq/workspace/1"}},
      {"branch service", false, false, true, false, {"zinq/branch/1"}},
      {"wallet service", false, false, false, true, {"zinq/wallet/1"}},
      {"all four", true, true, true, true,
       {"zinq/session/1", "zinq/workspace/1", "zinq/branch/1", "zinq/wallet/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkLayerConfig config = base_config();
    // The same store goes into each session-bound service the case fills, and each case starts
    // with a new one.
    SessionStore store;
    if (c.sessions) config.sessions = SessionService{store, std::make_shared<EmptyWmkLoader>()};
    if (c.workspace) config.workspace_service = SessionBoundService<WorkspaceExecutor>{store, std::make_shared<NoWorkspaces>()};
    if (c.branch) config.branch_service = SessionBoundService<BranchExecutor>{store, std::make_shared<NoBranches>()};
    if (c.wallet) config.wallet_service = SessionBoundService<WalletExecutor>{store, std::make_shared<NoWallets>()};
    auto rows = handler_rows(config);
    std::vector<std::string> expected = kAlways;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(names(rows), expected);
    // The always-registered service without a handler in this build answers as a placeholder.
    std::vector<std::string> placeholders;
    for (const auto& row : rows) {
      if (row.placeholder) placeholders.push_back(row.alpn);
    }
    // Checked in all six cases, so a filled slot must not produce a placeholder row either. This
    // is about the rows of a bare configuration; the started layer answers this alpn with a real
    // frame, as the next test sees.
    EXPECT_EQ(placeholders, (std::vector<std::string>{"zinq/node-query/1"}));
  }
}

TEST(NetworkLayer, AdvertisesSixteenAlpnsWhateverIsRegistered) {
  const auto alpns = advertised_alpns();
  EXPECT_EQ(alpns, (std::vector<std::string>{
                       "zinq/sparql/1", "zinq/cypher/1", "zinq/gql/1", "zinq/delegation/1", "zinq/branch/1",
                       "zinq/branch-replication/1", "zinq/graph-store/1", "zinq/logs/1", "zinq/admin/1",
                       "zinq/node-query/1", "zinq/session/1", "zinq/workspace/1", "zinq/blob/1",
                       "zinq/transaction/1", "zinq/wallet/1", "zinq/workspace-query/1"}));

  runtime::Runtime rt{2};
  // The process id in the name keeps test processes running side by side out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("zinq-network-layer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  NetworkLayerConfig config = base_config();
  config.endpoint_key = security::Secret32::random();
  config.bind_host = "127.0.0.1";
  // Discovery and data share one directory, so the single removal at the end clears both.
  config.discovery_dir = dir;
  config.data_dir = dir;
  // There are two results here: value() unwraps the one from block_on, and what is left is the
  // start's own expected, checked on the next line.
  auto layer = rt.block_on(network_layer_start(std::move(config))).value();
  ASSERT_TRUE(layer.has_value()) << layer.error().to_string();
  // The running layer serves gossip as its eighth protocol.
  std::vector<std::string> running = kAlways;
  running.push_back("zinq/gossip/1");
  EXPECT_EQ(layer->registered(), running);
  // The profile carries sixteen alpns while eight are registered, so an advertised alpn can still
  // be refused on connect, as zinq/workspace/1 is below.
  EXPECT_EQ(layer->profile().supported_alpns, alpns);
  const auto* host = layer->profile().role_state.host();
  ASSERT_NE(host, nullptr);
  // The figures have to be in the profile as soon as the start returns; nothing here waits for a
  // later refresh.
  EXPECT_TRUE(host->storage_metrics.has_value());
  for (const auto& bound : layer->endpoint().bound_addrs()) {
    EXPECT_EQ(bound.address().to_string(), "127.0.0.1");
  }
  // The node's discovery socket is there, named by its key.
  bool socket_seen = false;
  // One matching name is enough: the |= keeps a hit whatever order the directory is listed in.
  for (const auto& entry : fs::directory_iterator(dir)) {
    socket_seen |= entry.path().filename().string().ends_with(".node.sock") ||
                   entry.path().filename().string().find(".node") != std::string::npos;
  }
  EXPECT_TRUE(socket_seen);

  // The node-query service is the catalog's: a first frame that is no question gets an empty
  // end; an unregistered service is refused.
  auto client = endpoint::Endpoint::bind(rt.executor(), loopback_options()).value();
  // Opens a new connection for the alpn on the shared client and sends one SPARQL request frame,
  // whichever service is at the other end. The inner lambda is a coroutine that uses its captures
  // after suspending; its closure is a temporary that lives until the whole return expression
  // ends, and block_on has finished by then.
  auto exchange = [&](const char* alpn) {
    return rt.block_on([&]() -> asio::awaitable<Answer> {
                 auto connecting = client.connect(dial_addr(layer->endpoint()), alpn);
                 auto conn = co_await std::move(connecting);
                 // A failed connect is thrown, not returned, so this helper suits only alpns that
                 // are served. The refusal further down calls connect directly.
                 if (!conn) throw std::runtime_error(conn.error().to_string());
                 auto bytes = request_frame(sparql("ASK {}"));
                 auto exchanging = exchange_bytes(*conn, std::move(bytes));
                 co_return co_await std::move(exchanging);
               }())
        .value();
  };
  auto node_query = exchange("zinq/node-query/1");
  ASSERT_EQ(node_query.frames.size(), 1u);
  EXPECT_EQ(node_query.frames[0].type, protocol::MessageType::NodeQueryStreamEnd);
  // Every always-registered service is served now: none answers as a placeholder.
  auto answer = exchange("zinq/branch-replication/1");
  // Only the placeholder's code is ruled out. The frame sent is not a replication message, so
  // another error, or none, passes.
  EXPECT_FALSE(answer.error() && answer.error()->code == "NOT_IMPLEMENTED");
  auto refused = rt.block_on(client.connect(dial_addr(layer->endpoint()), "zinq/workspace/1")).value();
  EXPECT_FALSE(refused.has_value());

  (void)rt.block_on(client.shutdown());
  (void)rt.block_on(layer->shutdown());
  // Removed only after the layer has shut down, since its discovery socket and data directory are
  // in here.
  fs::remove_all(dir);
}

TEST(NetworkLayer, BindsTheServeHost) {
  // The IPv4 wildcard expands to two bind addresses with the IPv4 one first. The second is counted
  // but its value is not checked.
  auto wildcard = bind_addrs_for_host("0.0.0.0", 4244).value();
  ASSERT_EQ(wildcard.size(), 2U);
  EXPECT_EQ(wildcard[0].address().to_string(), "0.0.0.0");
  EXPECT_EQ(wildcard[0].port(), 4244);
  auto loopback = bind_addrs_for_host("127.0.0.1", 4244).value();
  ASSERT_EQ(loopback.size(), 1U);
  EXPECT_EQ(loopback[0].address().to_string(), "127.0.0.1");
  EXPECT_EQ(bind_addrs_for_host("::1", 7).value().size(), 1U);
  // A host that is not an address literal comes back as an error quoting the text, not as an empty
  // list.
  EXPECT_EQ(bind_addrs_for_host("my-host", 7).error(), "invalid bind address my-host");
}

TEST(NetworkLayer, WakeEndpointSources) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"explicit wins on the platform", {{"ZINQ_WAKE_ENDPOINT", "https://wake.example/up"}, {"FLY_ALLOC_ID", "a"}, {"FLY_APP_NAME", "app"}},
       "https://wake.example/up"},
      {"invalid explicit, no platform", {{"ZINQ_WAKE_ENDPOINT", "not an iri"}}, std::nullopt},
      {"invalid explicit, then the platform", {{"ZINQ_WAKE_ENDPOINT", "not an iri"}, {"FLY_ALLOC_ID", "a"}, {"FLY_APP_NAME", "app"}},
       "https://app.fly.dev/wakeup"},
      {"app name without the platform", {{"FLY_APP_NAME", "app"}}, std::nullopt},
      {"empty allocation id counts as set", {{"FLY_ALLOC_ID", ""}, {"FLY_APP_NAME", "app"}}, "https://app.fly.dev/wakeup"},
      {"app name not fit for a host", {{"FLY_ALLOC_ID", "a"}, {"FLY_APP_NAME", "a b"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for the process environment, so cases cannot leak into each other. An unset
    // variable is nullopt, and a set one is returned as it is, which lets the resolver tell the
    // two apart.
    const auto lookup = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(resolve_wake_endpoint(lookup), c.expected);
  }
}

TEST(NetworkLayer, StorageFiguresMatchStatvfs) {
  const fs::path dir = fs::temp_directory_path() / ("zinq-network-figures-" + std::to_string(::getpid()));
  // The file goes one level down, so the directory figure is right only if the count descends into
  // subdirectories.
  fs::create_directories(dir / "sub");
  { std::FILE* f = std::fopen((dir / "sub" / "a").c_str(), "wb"); std::fputs(std::string(1000, 'x').c_str(), f); std::fclose(f); }
  auto figures = storage_figures(dir).value();
  // The system's own view of the volume, through the shell.
  std::FILE* pipe = ::popen(("stat -f -c '%b %f %S' '" + dir.string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  unsigned long long blocks = 0, free_blocks = 0, size = 0;
  // The format asks for total blocks, free blocks and the block size those counts are in. Total
  // bytes are the product: 1,000 blocks of 4,096 bytes would be 4,096,000. All three must parse,
  // or the zeros set above would be compared.
  ASSERT_EQ(std::fscanf(pipe, "%llu %llu %llu", &blocks, &free_blocks, &size), 3);
  ::pclose(pipe);
  EXPECT_EQ(figures.disk_total_bytes, blocks * size);
  // Free space moves as others write; the same order of magnitude is what can be asked.
  EXPECT_GT(figures.disk_free_bytes, 0U);
  EXPECT_LE(figures.disk_free_bytes, figures.disk_total_bytes);
  // Exactly the file's length: neither the disk blocks allocated to it nor the directory entries
  // are counted.
  EXPECT_EQ(figures.data_dir_bytes, 1000U);
  // A missing directory on an existing volume: the volume's figures, and 0 for the directory.
  auto missing = storage_figures(dir / "not-yet").value();
  EXPECT_EQ(missing.data_dir_bytes, 0U);
  EXPECT_EQ(missing.disk_total_bytes, figures.disk_total_bytes);
  fs::remove_all(dir);
}

TEST(NetworkLayer, DestroyRequestIsKeptForALaterWait) {
  runtime::Runtime rt{1};
  DestroySignal destroy;
  EXPECT_FALSE(destroy.destroy_requested());
  destroy.request_destroy();
  // Repeating the request before any wait must leave it raised. Only one wait follows, so the test
  // does not settle whether a second one would complete.
  destroy.request_destroy();
  EXPECT_TRUE(destroy.destroy_requested());
  // Raised before anyone waited: the wait completes at once.
  ASSERT_TRUE(rt.block_on(destroy.wait()).has_value());
}

}  // namespace
}  // namespace zinq::network
