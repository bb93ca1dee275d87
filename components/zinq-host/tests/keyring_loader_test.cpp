/*
 * Checks that the workspace keys kept in a user's wallet come back when asked for by DID. The
 * wallet's blocks live in an in-memory custody transport, its head file in a temporary directory,
 * and its own key in the keyring of the host workspace. Tests write key rows to the wallet, load
 * them, and compare the returned map. Since refusals and failures also come back as an empty map,
 * the captured log events tell one cause from another. Once a bouncer is installed and the wallet
 * is opened through the registry, reads and writes go through its live handle instead of one
 * opened from the head file.
 */
#include <zinq/host/keyring_loader.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <zinq/bouncer/bouncer.hpp>
#include <zinq/core/did_key.hpp>
#include <zinq/core/user_id.hpp>
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/host/bouncer_loader.hpp>
#include <zinq/host/registration.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/telemetry/metrics.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/head_file.hpp>
#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include "host_test_support.hpp"

namespace zinq::host {
namespace {

using core::WorkspaceId;
using core::WorkspaceKind;
using test::ws_id;
using workspaces::WorkspaceMasterKey;

// Has to hold a real Ed25519 key, since wallet_of decodes it to derive the wallet id.
constexpr std::string_view kUser = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
constexpr std::string_view kStranger = "did:key:z6MkpTHR8VNsBxYAAWHut2Geadd9jSwuBV8xRoAnwWsdvktH";

// Keys with different fills differ in every byte, so a mixed-up key cannot compare equal. Fill 1
// starts 0x01, 0x06, 0x0F, from 1 xor 0, 7 and 14.
WorkspaceMasterKey ring_key(std::uint8_t fill) {
  WorkspaceMasterKey k;
  auto bytes = k.mutable_view();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(fill ^ (i * 7));
  return k;
}

// A missing field or one of another type gives the largest 64-bit value, so it cannot pass for a
// real count, not even for an expected 0.
std::uint64_t count_of(const telemetry::CapturedEvent& e, std::string_view name) {
  const auto* value = e.field(name);
  if (value == nullptr) return ~std::uint64_t{0};
  if (const auto* u = std::get_if<std::uint64_t>(value)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(value)) return static_cast<std::uint64_t>(*i);
  return ~std::uint64_t{0};
}

// The wallet id follows from the DID's key alone, so a test can name a user's wallet without
// making it.
WorkspaceId wallet_of(std::string_view did) {
  auto key = core::decode_ed25519_multicodec(core::parse_did_key(did).value()).value();
  return core::wallet_id_for_user(core::user_id_from_key(key)).value();
}

// Holds one node: a host workspace, a state, a data directory and a custody transport whose get
// counter tests can read. The members depend on their order of declaration, as several
// initialisers use earlier ones.
class KeyringLoaderTest : public ::testing::Test {
 protected:
  KeyringLoaderTest() {
    std::filesystem::create_directories(data_dir_);
    state_ = SharedNodeState(state_with_zivurerav_factory(node_state_new(host_), factory_));
  }
  ~KeyringLoaderTest() override {
    // The error_code form keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Unwraps only the runtime's result, after recording its error text; value() then throws if
    // there was none. The task's own result goes back to the caller to check.
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }

  // Called partway through a test, at the point where the wallet should become loadable into the
  // registry. Before that, loads open it from its directory.
  void install_bouncer() {
    bouncer::BouncerOptions options;
    options.metrics = &metrics_;
    auto b = std::make_shared<bouncer::Bouncer>(std::make_shared<BouncerLoader>(data_dir_, state_),
                                                bouncer::BouncerConfig{}, options);
    b->set_eviction_listener(registry_eviction_listener(state_));
    state_->state_install_residency(b);
  }
  // Without the factory the loader reports that it has none, even though state_ was given one;
  // EarlyRefusals relies on this.
  std::shared_ptr<UserKeyringLoader> loader(bool with_factory = true) {
    UserKeyringLoader l(data_dir_, state_);
    if (with_factory) return std::make_shared<UserKeyringLoader>(std::move(l).with_zivurerav_factory(factory_));
    return std::make_shared<UserKeyringLoader>(std::move(l));
  }
  // Makes a new loader each time; a test that needs one loader across several loads keeps the
  // result of loader() itself. An error is recorded as a test failure and turned into an empty
  // map, so the test goes on.
  network::WorkspaceKeys load(std::string_view did, bool with_factory = true) {
    auto keys = run(loader(with_factory)->load_user_wmks(std::string(did)));
    EXPECT_TRUE(keys.has_value());
    return keys.value_or(network::WorkspaceKeys{});
  }
  // The user's wallet, made as the wallet service makes it; not loaded unless a bouncer runs.
  void make_wallet() {
    auto made = run(register_wallet_workspace(
        *state_, WalletRegistration{wallet_, "wallet", core::parse_did_key(kUser).value(), wallet_key_,
                                    factory_, data_dir_, {}}));
    // A failed ASSERT leaves only this helper, not the test that called it. The same holds in the
    // other helpers below.
    ASSERT_TRUE(made.has_value()) << made.error();
  }
  // Runs `write` on a handle of the wallet (its live one, or one opened over its directory).
  template <class Write>
  void with_wallet(Write write) {
    // A live handle goes first, so that the write moves the very head that a load through the
    // registry will read.
    if (auto live = run(state_->registry_get(wallet_))) {
      write(**live);
      return;
    }
    auto opened = run(open_workspace_from_head(rt_.executor(), wallet_,
                                               custodian_client::workspace_crypto_for(factory_, wallet_key_, wallet_),
                                               workspace_storage_dir(data_dir_, wallet_), true));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    write(**opened);
  }
  // Storing again under the same id replaces the key instead of adding a second row to the
  // listing.
  void store(const WorkspaceId& id, const WorkspaceMasterKey& key) {
    with_wallet([&](const workspaces::WorkspaceHandle& h) {
      auto done = run(workspaces::keyring_store_workspace_key(h, id, key));
      ASSERT_TRUE(done.has_value()) << done.error();
    });
  }
  // Writes the row straight into the keyring graph, past keyring_store_workspace_key, which takes
  // a typed key and so could not produce a malformed row.
  void insert_raw(const std::string& triple) {
    with_wallet([&](const workspaces::WorkspaceHandle& h) {
      auto done = run(workspaces::branch_per_write_execute(
          h, "INSERT DATA { GRAPH <urn:zinq:keyring> { " + triple + " } }", "test keyring row"));
      ASSERT_TRUE(done.has_value()) << done.error();
    });
  }
  std::string wmk_predicate() { return "<" + workspaces::sys::sys_iri("workspaceMasterKey") + ">"; }
  const telemetry::CapturedEvent* event(std::string_view message) {
    events_ = log_.with_message(message);
    // Null for no match and also for more than one, so a message logged twice fails the check too.
    // The pointer goes into events_ and is good only until the next call.
    return events_.size() == 1 ? &events_[0] : nullptr;
  }
  // Searches messages and string fields; fields of other types are not looked at.
  bool log_holds(std::string_view text) {
    for (const auto& e : log_.events()) {
      if (e.message.find(text) != std::string::npos) return true;
      for (const auto& f : e.fields) {
        const auto* s = std::get_if<std::string>(&f.value);
        if (s != nullptr && s->find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

  // First member, so that capture is already on while the others are built; the trace level lets
  // even the most detailed events in.
  telemetry::LogCapture log_{"trace"};
  std::vector<telemetry::CapturedEvent> events_;
  // Declared before host_, whose initialiser needs its executor, and so also destroyed after host_
  // and state_.
  runtime::Runtime rt_{4};
  telemetry::MetricsRegistry metrics_;
  // The process id and the test name keep tests that run at the same time out of each other's
  // directories.
  std::filesystem::path data_dir_ =
      std::filesystem::temp_directory_path() /
      ("zinq-host-keyring-" + std::to_string(::getpid()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<test::MemoryCustodyTransport> transport_ = std::make_shared<test::MemoryCustodyTransport>();
  ZivureravFactory factory_ = custodian_client::zivurerav_factory_new(transport_, "did:key:node");
  WorkspaceHandlePtr host_ = test::memory_handle(rt_.executor(), ws_id(WorkspaceKind::HostRoot, 1));
  SharedNodeState state_;
  WorkspaceId wallet_ = wallet_of(kUser);
  WorkspaceMasterKey wallet_key_ = ring_key(0xA5);
};

// The round trip of the main road: keys kept in a wallet made by registration come back, both
// from the wallet opened in memory and from its live handle; no key reaches the log.
TEST_F(KeyringLoaderTest, WalletKeysComeBack) {
  make_wallet();
  const auto a = ws_id(WorkspaceKind::Workspace, 2);
  // One id of each of several kinds, to show that the keyring is not limited to ordinary
  // workspaces.
  const auto kinds = std::vector<WorkspaceId>{a, ws_id(WorkspaceKind::Wallet, 3), ws_id(WorkspaceKind::HostRoot, 4),
                                              ws_id(WorkspaceKind::System, 5), ws_id(WorkspaceKind::Derived, 6)};
  for (std::size_t i = 0; i < kinds.size(); ++i) store(kinds[i], ring_key(static_cast<std::uint8_t>(i + 1)));

  auto keys = load(kUser);
  ASSERT_EQ(keys.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    ASSERT_TRUE(keys.contains(kinds[i]));
    EXPECT_TRUE(keys.at(kinds[i]) == ring_key(static_cast<std::uint8_t>(i + 1)));
  }
  const auto* loaded = event("loaded WMKs from wallet keyring");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->text("wallet"), wallet_.urn());
  EXPECT_EQ(count_of(*loaded, "count"), kinds.size());
  EXPECT_FALSE(run(state_->registry_get(wallet_)).has_value());  // opened in memory, not registered

  // Loaded into the registry, the wallet is read through its live handle.
  install_bouncer();
  ASSERT_TRUE(run(state_->registry_get_or_open(wallet_)).has_value());
  // Without its head file an in-memory open would find nothing: the keys come from the live one.
  std::filesystem::remove(workspace_storage_dir(data_dir_, wallet_) / "head");
  EXPECT_EQ(load(kUser).size(), kinds.size());

  // Both roads have run by now, so this covers what was logged by the in-memory open as well as by
  // the live read.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_FALSE(log_holds(workspaces::wmk_to_hex(ring_key(static_cast<std::uint8_t>(i + 1)))));
  }
  EXPECT_FALSE(log_holds(workspaces::wmk_to_hex(wallet_key_)));
}

// A listing is reused only for the very commit it was read from: a load at the same head
// fetches nothing, a load after the wallet moved reads the new keys.
TEST_F(KeyringLoaderTest, RememberedListingFollowsTheHead) {
  make_wallet();
  const auto a = ws_id(WorkspaceKind::Workspace, 2);
  const auto b = ws_id(WorkspaceKind::Workspace, 3);
  store(a, ring_key(1));
  auto l = loader();
  EXPECT_EQ(run(l->load_user_wmks(std::string(kUser)))->size(), 1u);
  // The first load has filled the memory; from here a load at the same head must not add a single
  // block get.
  const int gets = transport_->gets.load();
  EXPECT_EQ(run(l->load_user_wmks(std::string(kUser)))->size(), 1u);
  EXPECT_EQ(transport_->gets.load(), gets);
  // Moves the wallet's head, so the listing remembered by the same loader no longer applies.
  store(b, ring_key(2));
  auto moved = run(l->load_user_wmks(std::string(kUser))).value();
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_TRUE(moved.at(b) == ring_key(2));

  // The same through the live handle.
  install_bouncer();
  ASSERT_TRUE(run(state_->registry_get_or_open(wallet_)).has_value());
  EXPECT_EQ(run(l->load_user_wmks(std::string(kUser)))->size(), 2u);
  // The number of keys stays 2, so only comparing the key itself can show that the old listing was
  // dropped.
  store(a, ring_key(9));  // replaced
  auto replaced = run(l->load_user_wmks(std::string(kUser))).value();
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_TRUE(replaced.at(a) == ring_key(9));
}

// A DID whose wallet key this node does not hold (a wallet made elsewhere, or none): empty.
TEST_F(KeyringLoaderTest, NoWalletKeyOnThisNode) {
  make_wallet();
  // Another user's wallet with a key in it is present on the node, so an empty map shows that
  // nothing of it reaches the stranger.
  store(ws_id(WorkspaceKind::Workspace, 2), ring_key(9));
  EXPECT_TRUE(load(kStranger).empty());
  const auto* none = event("no wallet key on this node \u2014 returning empty WMK map");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->level, telemetry::LogLevel::Debug);
  // The event names the stranger's own wallet, derived from the DID, although no such wallet was
  // made.
  EXPECT_EQ(none->text("wallet"), wallet_of(kStranger).urn());
  EXPECT_FALSE(log_holds(workspaces::wmk_to_hex(ring_key(9))));
}

// A load owns copies of what it needs: made, then awaited after its loader and the DID text it
// was given are gone, it still answers; two loads of one DID awaited together get a map each.
TEST_F(KeyringLoaderTest, ALoadOutlivesItsLoaderAndItsArgument) {
  make_wallet();
  const auto a = ws_id(WorkspaceKind::Workspace, 2);
  store(a, ring_key(7));
  using Load = asio::awaitable<std::expected<network::WorkspaceKeys, core::SystemError>>;
  std::optional<Load> first;
  std::optional<Load> second;
  {
    auto l = loader();
    auto did = std::make_unique<std::string>(kUser);
    // An asio awaitable does not start until it is awaited, so no part of either load has run when
    // this block ends.
    first.emplace(l->load_user_wmks(*did));
    second.emplace(l->load_user_wmks(*did));
    // Overwritten before it is freed, so a load that kept only a view of the text would not find
    // the right DID by luck.
    std::fill(did->begin(), did->end(), 'x');
  }
  using Pair = std::pair<network::WorkspaceKeys, network::WorkspaceKeys>;
  // The loads are passed as parameters, which live in the coroutine's frame; captures would live
  // only in the lambda object.
  auto both = rt_.block_on([](Load x, Load y) -> asio::awaitable<Pair> {
    using namespace asio::experimental::awaitable_operators;
    // Awaits both at once. A load that returns an error does not cancel the other; it becomes an
    // empty map and fails the size check below.
    auto [kx, ky] = co_await (std::move(x) && std::move(y));
    co_return Pair{kx.value_or(network::WorkspaceKeys{}), ky.value_or(network::WorkspaceKeys{})};
  }(std::move(*first), std::move(*second)));
  ASSERT_TRUE(both.has_value());
  for (const auto* keys : {&both->first, &both->second}) {
    ASSERT_EQ(keys->size(), 1U);
    ASSERT_TRUE(keys->contains(a));
    EXPECT_TRUE(keys->at(a) == ring_key(7));
  }
  // Different addresses for the same entry show that the maps share no storage.
  EXPECT_NE(&both->first.at(a), &both->second.at(a));
  // One event for each load, so event() would return null here and the matches are counted
  // directly.
  EXPECT_EQ(log_.with_message("loaded WMKs from wallet keyring").size(), 2U);
}

TEST_F(KeyringLoaderTest, EarlyRefusals) {
  struct Case {
    std::string did;
    bool factory;
    std::string message;
  };
  // The order of the checks shows in the cases: without a factory even a malformed DID is reported
  // as a missing factory, and only with one is the DID examined. The last case has the right
  // prefix but too little after it to hold a key.
  const std::vector<Case> cases = {
      {"not a did", false, "UserKeyringLoader: no custodian factory \u2014 returning empty WMK map"},
      {std::string(kUser), false, "UserKeyringLoader: no custodian factory \u2014 returning empty WMK map"},
      {"not a did", true, "cannot extract Ed25519 key from DID"},
      {"did:key:z6Mk", true, "cannot extract Ed25519 key from DID"},
  };
  for (const auto& c : cases) {
    // The first two cases log the same message, and event() accepts only a single match.
    log_.clear();
    EXPECT_TRUE(load(c.did, c.factory).empty()) << c.did;
    const auto* e = event(c.message);
    ASSERT_NE(e, nullptr) << c.did << " / " << c.message;
    EXPECT_EQ(e->level, telemetry::LogLevel::Warn);
    EXPECT_EQ(e->text("did"), c.did);
  }
}

TEST_F(KeyringLoaderTest, HeadFileCases) {
  // The key is held but the wallet has no directory on this node: an empty state, count 0.
  {
    // Puts the wallet's key straight into the host's keyring instead of registering the wallet, so
    // the key is known while no directory exists.
    auto done = run(workspaces::keyring_store_workspace_key(*host_, wallet_, wallet_key_));
    ASSERT_TRUE(done.has_value());
  }
  EXPECT_TRUE(load(kUser).empty());
  const auto* empty = event("loaded WMKs from wallet keyring");
  ASSERT_NE(empty, nullptr);
  // The event must carry a count of 0; if the field were missing, count_of would return its
  // largest value.
  EXPECT_EQ(count_of(*empty, "count"), 0u);

  std::error_code ec;
  std::filesystem::remove_all(data_dir_, ec);
  std::filesystem::create_directories(data_dir_);
  make_wallet();
  store(ws_id(WorkspaceKind::Workspace, 2), ring_key(2));
  const auto dir = workspace_storage_dir(data_dir_, wallet_);
  auto head = run(workspaces::read_workspace_head_file(dir)).value();
  // A newline after the CID must be tolerated. The temporary stream closes at the end of the
  // statement, so the file is complete before the load reads it.
  std::ofstream(dir / "head", std::ios::trunc) << head << "\n";
  EXPECT_EQ(load(kUser).size(), 1u);
  // Without its first character the text is no longer a valid CID, so opening the wallet fails,
  // unlike the missing directory above, which counts as empty.
  std::ofstream(dir / "head", std::ios::trunc) << head.substr(1);
  log_.clear();
  EXPECT_TRUE(load(kUser).empty());
  const auto* broken = event("cannot open wallet workspace for session keys");
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->level, telemetry::LogLevel::Debug);
  // A missing field becomes an empty string here and fails the search instead of throwing.
  EXPECT_NE(broken->text("error").value_or("").find("invalid head CID: "), std::string::npos);
}

// One bad row spoils the listing, even beside good ones.
TEST_F(KeyringLoaderTest, MalformedRowGivesEmptyMap) {
  const auto good = ws_id(WorkspaceKind::Workspace, 2);
  const std::string ws = "<" + ws_id(WorkspaceKind::Workspace, 3).urn() + ">";
  // In order: one hex digit too few, one too many, the right length with a letter that is not hex,
  // a subject that is not a workspace id, and an IRI where a literal belongs.
  const std::vector<std::string> rows = {
      ws + " " + wmk_predicate() + " \"" + std::string(63, 'a') + "\"",
      ws + " " + wmk_predicate() + " \"" + std::string(65, 'a') + "\"",
      ws + " " + wmk_predicate() + " \"" + std::string(63, 'a') + "g\"",
      "<urn:zinq:nothing:1> " + wmk_predicate() + " \"" + std::string(64, 'a') + "\"",
      ws + " " + wmk_predicate() + " <urn:zinq:not-a-literal>",
  };
  for (const auto& row : rows) {
    std::error_code ec;
    // Each row gets a new wallet, so the bad row of the round before cannot be what spoils this
    // one.
    std::filesystem::remove_all(data_dir_, ec);
    std::filesystem::create_directories(data_dir_);
    make_wallet();
    store(good, ring_key(4));
    insert_raw(row);
    log_.clear();
    EXPECT_TRUE(load(kUser).empty()) << row;
    const auto* failed = event("failed to list WMKs from wallet keyring");
    ASSERT_NE(failed, nullptr) << row;
    EXPECT_EQ(failed->level, telemetry::LogLevel::Warn);
    EXPECT_EQ(failed->text("wallet"), wallet_.urn());
    // The good key was stored beside the bad row, and the failure must not put it in the log
    // either.
    EXPECT_FALSE(log_holds(workspaces::wmk_to_hex(ring_key(4))));
  }
}

}  // namespace
}  // namespace zinq::host
