// serve's own decisions: where the custodian comes from, what a head file may hold, whose
// membership makes an owner, the node name's sources, the daemon state, and the stop-cause race.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/did_key.hpp>
#include <zinq/host/serve.hpp>
#include <zinq/node_identity/env.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/workspaces/capabilities/hosted_registry.hpp>
#include <zinq/workspaces/head_file.hpp>

#include "host_test_support.hpp"

namespace zinq::host {
namespace {

namespace fs = std::filesystem;
using node_identity::SnapshotEnv;

// This did:key and the hex below encode the same public key: the platform DNS test puts the hex in
// the environment and expects this DID back. Change the two together or that test fails.
constexpr const char* kCustodianDid = "did:key:z6Mkon3Necd6NkkyfoGoHxid2znGc59LU3K7mubaRcFbLfLX";
constexpr const char* kCustodianHex = "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c";
constexpr const char* kGatewayDid = "did:key:z6Mko9hTggMwjSTEaJaPUfE6tqcy2xvU6BnNq3e3o8qVBiyH";

// The lambdas built by discovery() hold this by reference, so a Probe must outlive the
// ZivureravDiscovery made from it. Use a fresh one per scenario, because the counts only grow.
struct Probe {
  int discover_calls = 0;
  int resolver_calls = 0;
};

// A discovery whose socket pass finds `found` (none: nothing but a gateway) on a clock that
// jumps a second per pause, so the 30-second wait runs at once.
ZivureravDiscovery discovery(Probe& probe, std::optional<endpoint::EndpointAddr> found,
                             std::vector<endpoint::SocketAddr> dns = {}) {
  ZivureravDiscovery d;
  // The clock sits on the heap because two lambdas share it, now reading it and pause advancing
  // it, and both outlive this function inside the returned object.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  // A coroutine lambda reads its captures from the closure, not from the coroutine frame. The
  // discovery object must therefore stay alive until the awaitable has finished, as the tests
  // ensure by keeping it in a local across block_on.
  d.wait.discover = [&probe, found]() -> asio::awaitable<std::optional<endpoint::EndpointAddr>> {
    ++probe.discover_calls;
    co_return found;
  };
  d.wait.now = [now] { return *now; };
  // Time moves only here, by exactly the step the waiting loop asks for. A loop that checked its
  // deadline without pausing would never see the clock advance.
  d.wait.pause = [now](std::chrono::milliseconds step) -> asio::awaitable<void> {
    *now += step;
    co_return;
  };
  // The host and port asked for are ignored and the same list always comes back as a success, so
  // an empty dns vector means a lookup that worked but found nothing.
  d.resolver = [&probe, dns](const std::string&, std::uint16_t) -> std::expected<std::vector<endpoint::SocketAddr>, std::string> {
    ++probe.resolver_calls;
    return dns;
  };
  return d;
}

// Builds an endpoint with a single loopback address. The DID must parse, since value() throws
// otherwise.
endpoint::EndpointAddr addr_of(const char* did, std::uint16_t port) {
  auto id = core::parse_node_id_text(did).value();
  endpoint::EndpointAddr a{id, {}};
  a.addrs.emplace_back(endpoint::SocketAddr(asio::ip::make_address("127.0.0.1"), port));
  return a;
}

TEST(ServeDiscovery, SourcesInOrder) {
  runtime::Runtime rt{1};
  const std::string configured = std::string(kCustodianDid) + "@127.0.0.1:4300";
  const std::string platform_key_var = "ZINQ_DOZO_KEY_AMS_CUST";
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    bool socket_has_custodian;
    std::string expected;  // "addr <did> <port>" or the error text
    // Number of socket passes expected. Zero proves the search ended earlier, at the setting or
    // the platform key, whether with an address or with an error.
    int discover_calls;
  };
  // The sources rank as setting, platform key, then sockets. An absent source falls through to the
  // next, but one that is present and malformed ends the search with its own error. The last case
  // counts 31 passes: one at second 0 and one after each of the 30 one-second pauses.
  const Case cases[] = {
      {"a valid setting wins over the platform and the sockets",
       {{"ZINQ_ZIVURERAV_ENDPOINT", configured}, {"FLY_REGION", "ams"}, {platform_key_var, kCustodianHex}},
       true, std::string("addr ") + kCustodianDid + " 4300", 0},
      {"an empty setting counts as unset", {{"ZINQ_ZIVURERAV_ENDPOINT", ""}}, true,
       std::string("addr ") + kGatewayDid + " 4301", 1},
      {"a malformed setting ends the search", {{"ZINQ_ZIVURERAV_ENDPOINT", "nowhere"}}, true,
       "ZINQ_ZIVURERAV_ENDPOINT must be <node-id>@<host>:<port>, got: nowhere", 0},
      {"a 63-digit platform key fails without trying the sockets",
       {{"FLY_REGION", "ams"}, {platform_key_var, std::string(kCustodianHex).substr(1)}}, true,
       "ZINQ_DOZO_KEY_AMS_CUST has invalid length (63, expected 64 hex chars)", 0},
      {"the platform's region without a key: the sockets", {{"FLY_REGION", "ams"}}, true,
       std::string("addr ") + kGatewayDid + " 4301", 1},
      {"only a gateway on the sockets", {}, false,
       "no local custodian discovered via socket discovery after 30 s — is the custodian running? (set "
       "ZINQ_ZIVURERAV_ENDPOINT for remote custodians)",
       31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    // The socket pass hands back whatever it chose; kGatewayDid stands for "the one found there".
    std::optional<endpoint::EndpointAddr> found;
    // Every case that reaches the sockets expects this DID and port 4301, while the configured
    // address uses kCustodianDid and port 4300, so the result text alone tells which source
    // answered.
    if (c.socket_has_custodian) found = addr_of(kGatewayDid, 4301);
    auto d = discovery(probe, found);
    SnapshotEnv env(c.env);
    // Two results are nested here: value() unwraps the one from block_on, leaving discovery's own
    // address-or-error for the lines below.
    auto result = rt.block_on(discover_zivurerav(env, d)).value();
    std::string got = result ? "addr " + result->id.did() + " " +
                                   std::to_string(std::get<endpoint::SocketAddr>(result->addrs.at(0)).port())
                             : result.error();
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(probe.discover_calls, c.discover_calls);
  }
}

TEST(ServeDiscovery, PlatformDnsKeepsEveryAddressInOrder) {
  runtime::Runtime rt{1};
  Probe probe;
  std::vector<endpoint::SocketAddr> three;
  // The addresses are deliberately out of numeric order (3, 1, 2), so an implementation that
  // sorted them, or kept only the first, would fail the checks below.
  for (const char* ip : {"fdaa::3", "fdaa::1", "fdaa::2"}) three.emplace_back(asio::ip::make_address(ip), 4243);
  // The socket pass is set to find nothing, so an address can only come from the resolver.
  auto d = discovery(probe, std::nullopt, three);
  SnapshotEnv env(std::map<std::string, std::string, std::less<>>{{"FLY_REGION", "ams"}, {"ZINQ_DOZO_KEY_AMS_CUST", kCustodianHex}});
  auto result = rt.block_on(discover_zivurerav(env, d)).value();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->id.did(), kCustodianDid);
  ASSERT_EQ(result->addrs.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<endpoint::SocketAddr>(result->addrs[i]), three[i]);
  EXPECT_EQ(probe.discover_calls, 0);

  // An empty DNS answer is an error in its own right, and its message names the region-based host
  // and the port that were looked up. It does not turn into a socket search.
  Probe empty_probe;
  auto none = discovery(empty_probe, std::nullopt, {});
  auto failed = rt.block_on(discover_zivurerav(env, none)).value();
  EXPECT_EQ(failed.error(), "Fly internal DNS resolved ams.zinq-zivurerav.internal:4243 but returned no addresses");
}

TEST(ServeBootstrap, HeadFileTable) {
  runtime::Runtime rt{1};
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's head file.
  const fs::path dir = fs::temp_directory_path() / ("zinq-host-head-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string cid(64, 'a');
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string expected;               // "none", "cid <lower hex>" or the error
  };
  // A missing file and a blank one both mean there is no head yet, which is not an error. Hex is
  // accepted in either case and printed in lower case. The 62 digits still pair up into 31 whole
  // bytes, so the length is the only thing wrong with them.
  const Case cases[] = {
      {"absent", std::nullopt, "none"},
      {"white space only", std::string(" \n\t "), "none"},
      {"upper case with a newline", std::string(64, 'A') + "\n", "cid " + cid},
      {"62 digits", std::string(62, 'a'), "invalid head CID: " + std::string(62, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file so that the case without content really runs with no file.
    // Removing a path that does not exist is not an error.
    fs::remove(dir / "head");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the read below opens the file.
    if (c.content) std::ofstream(dir / "head") << *c.content;
    auto head = rt.block_on(workspaces::read_workspace_head(dir)).value();
    std::string got;
    // There are three outcomes in two layers: the outer result carries an error, and the inner
    // optional is empty when there is no head.
    if (!head) {
      got = head.error();
    } else if (!*head) {
      got = "none";
    } else {
      got = "cid " + blockstore::cid_hex(**head);
    }
    // Only the leading part is compared, so an error message may go on with further detail after
    // the quoted digits.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
  }
  fs::remove_all(dir);
}

TEST(ServeOwners, OnlyActiveOwnersInRowOrder) {
  using workspaces::MemberRole;
  using workspaces::MemberState;
  const auto did = [](const char* text) { return core::parse_did_key(text).value(); };
  const char* a = kCustodianDid;
  const char* b = kGatewayDid;
  // Each row for b fails exactly one condition, either the role or the state, so b appearing in
  // the result would show that a check was dropped. The DID a qualifies twice and is expected
  // twice: duplicates are kept.
  const std::vector<workspaces::WorkspaceMember> members = {
      {did(a), MemberRole::Owner, MemberState::Active},
      {did(b), MemberRole::Owner, MemberState::Suspended},
      {did(b), MemberRole::Owner, MemberState::Revoked},
      {did(b), MemberRole::Admin, MemberState::Active},
      {did(b), MemberRole::Owner, MemberState::PendingInvitation},
      {did(a), MemberRole::Owner, MemberState::Active},
  };
  EXPECT_EQ(active_owner_dids(members), (std::vector<std::string>{a, a}));
  EXPECT_TRUE(active_owner_dids({}).empty());
}

TEST(ServeNames, NodeNameSources) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> manifest;
    std::string expected;  // empty: a generated name
  };
  // The sources rank as setting, platform, manifest, then a generated name. Unlike endpoint
  // discovery, an invalid value here is passed over instead of ending the search. The platform
  // name puts the lower-cased region after the prefix: zinq-edge in AMS becomes zinq-ams-edge.
  const Case cases[] = {
      {"a valid setting", {{"ZINQ_NODE_NAME", "calm-otter"}, {"FLY_APP_NAME", "zinq-edge"}, {"FLY_REGION", "AMS"}},
       "bold-lynx", "calm-otter"},
      {"an invalid setting, then the platform", {{"ZINQ_NODE_NAME", std::string(80, 'x')}, {"FLY_APP_NAME", "zinq-edge"}, {"FLY_REGION", "AMS"}},
       "bold-lynx", "zinq-ams-edge"},
      {"an app name without the prefix: the manifest", {{"FLY_APP_NAME", "edge"}, {"FLY_REGION", "AMS"}}, "bold-lynx",
       "bold-lynx"},
      {"an invalid manifest name: generated", {}, "Bad Name", ""},
      {"nothing: generated", {}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotEnv env(c.env);
    const std::string got = resolve_node_name(env, c.manifest);
    // A generated name cannot be predicted, so the test only asks that it passes the same parser
    // that node names must satisfy.
    if (c.expected.empty()) {
      EXPECT_TRUE(core::node_name_from_text(got).has_value()) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(ServeNames, DaemonStateFromTheServiceVariable) {
  const std::string did = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
  // The variable's presence is what makes the process a daemon, even with an empty value. With no
  // label to take from it, the label is built from zinq-host- and the DID without its did:key:
  // prefix.
  SnapshotEnv empty_value(std::map<std::string, std::string, std::less<>>{{"ZINQ_SERVICE", ""}});
  auto state = daemon_state_from_env(empty_value, did);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->is_daemon);
  EXPECT_EQ(state->service_label, "zinq-host-z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK");
  EXPECT_EQ(state->service_mode, protocol::ServiceMode::System);
  SnapshotEnv none;
  EXPECT_FALSE(daemon_state_from_env(none, did));
}

TEST(ServeNames, RemoteWalletsOnlyWhenTheSettingSaysSo) {
  // Only 1 and true, in either letter case, switch this on; other text such as yes leaves it off.
  // The nullopt row leaves the variable out entirely, while the next row sets it to an empty
  // value.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"false", false}, {"yes", false},
      {"1", true},           {"true", true}, {"TRUE", true},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    std::map<std::string, std::string, std::less<>> vars;
    if (value) vars.emplace("ZINQ_ALLOW_REMOTE_WALLETS", *value);
    SnapshotEnv env(vars);
    EXPECT_EQ(allow_remote_wallets_from_env(env), expected);
  }
}

TEST(ServeStop, CausesRaisedBeforeTheWait) {
  runtime::Runtime rt{2};
  {
    // The request is made before anyone waits, so the source has to remember it. A notification
    // that reached only current waiters would leave this block_on hanging.
    StopSources sources;
    sources.destroy.request_destroy();
    EXPECT_EQ(rt.block_on(wait_for_shutdown_signal(sources)).value(), StopCause::DestroyRequested);
  }
  {
    StopSources sources;
    sources.restart.request_restart();
    // A restart request is reported as EndpointCorrupted; the two names refer to the same cause.
    EXPECT_EQ(rt.block_on(wait_for_shutdown_signal(sources)).value(), StopCause::EndpointCorrupted);
  }
  // Two causes ready at once: either may win, and over many runs each does.
  std::set<StopCause> winners;
  // Stops as soon as both causes have won once. If each won half the time, 200 runs would almost
  // never miss one, but a fixed preference for either cause would fail the check below. The
  // sources are rebuilt each round so that both requests start out fresh.
  for (int i = 0; i < 200 && winners.size() < 2; ++i) {
    StopSources sources;
    sources.destroy.request_destroy();
    sources.restart.request_restart();
    winners.insert(rt.block_on(wait_for_shutdown_signal(sources)).value());
  }
  EXPECT_EQ(winners, (std::set<StopCause>{StopCause::DestroyRequested, StopCause::EndpointCorrupted}));
  EXPECT_EQ(stop_line(StopCause::Interrupt), "zinq-host stopping (SIGINT)");
  EXPECT_EQ(stop_line(StopCause::Terminate), "zinq-host stopping (SIGTERM)");
  EXPECT_EQ(stop_line(StopCause::DestroyRequested), "zinq-host stopping (destroy requested)");
}

TEST(ServeRegistry, OneUpdateRecordsEveryListedWorkspace) {
  runtime::Runtime rt{2};
  const auto host_id = test::ws_id(core::WorkspaceKind::HostRoot, 1);
  const auto a = test::ws_id(core::WorkspaceKind::Workspace, 2);
  const auto b = test::ws_id(core::WorkspaceKind::Workspace, 3);
  const auto c = test::ws_id(core::WorkspaceKind::Workspace, 4);
  // Nothing listed: nothing written.
  SharedNodeState empty(node_state_new(test::memory_handle(rt.executor(), host_id)));
  ASSERT_TRUE(rt.block_on(sync_hosted_workspace_registry(*empty)).value());
  EXPECT_TRUE(rt.block_on(workspaces::list_hosted_workspaces(*empty->host_workspace())).value().empty());

  SharedNodeState state(state_with_workspaces(node_state_new(test::memory_handle(rt.executor(), host_id)), {a, b, c}));
  // The host mounts a, and b mounts c: both mounted; b itself is mounted by nobody.
  MountTable table;
  // The key is the workspace that does the mounting and source is the one being mounted. Having a
  // key in the table, as b does below, therefore does not make a workspace mounted.
  table[host_id].push_back(WorkspaceMount{.source = a, .branch = "main"});
  table[b].push_back(WorkspaceMount{.source = c, .branch = "main"});
  (void)rt.block_on(state->state_set_mount_table(table));
  auto synced = rt.block_on(sync_hosted_workspace_registry(*state)).value();
  ASSERT_TRUE(synced) << synced.error();
  auto records = rt.block_on(workspaces::list_hosted_workspaces(*state->host_workspace())).value();
  // Checked before the lookups because operator[] on a standard map adds a missing key. Three
  // records also means the host workspace gets none for itself.
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[a].mount_state, workspaces::MountState::Mounted);
  EXPECT_EQ(records[b].mount_state, workspaces::MountState::Unmounted);
  EXPECT_EQ(records[c].mount_state, workspaces::MountState::Mounted);
  // Without this, the last check of the test could pass by comparing two empty times.
  ASSERT_TRUE(records[b].registered_at);
  // Again, with b now mounted by the host: its state moves, its first registration time stays.
  table[host_id].push_back(WorkspaceMount{.source = b, .branch = "main", .mount_order = 1});
  (void)rt.block_on(state->state_set_mount_table(table));
  // The whole table was handed over again, with the earlier mounts still in it. This second sync
  // must update the existing record of b in place, because recreating it would lose the first
  // registration time.
  ASSERT_TRUE(rt.block_on(sync_hosted_workspace_registry(*state)).value());
  auto again = rt.block_on(workspaces::list_hosted_workspaces(*state->host_workspace())).value();
  EXPECT_EQ(again[b].mount_state, workspaces::MountState::Mounted);
  EXPECT_EQ(again[b].registered_at, records[b].registered_at);
}

}  // namespace
}  // namespace zinq::host
