// Rotation of a workspace's master key through the workspace executor over a real node:
// RotateKey and the rotation after Revoke keep every earlier key for reading, so all that was
// written before reads back after a restart; blocks sealed after a rotation open under the new
// key only (checked by an AES-SIV and HKDF outside our code); who may rotate; no key in a log.

#include <zinq/host/workspace_executor.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/custodian_client/block_client.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/security/block_cipher.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/transaction_statement.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/system_update.hpp>

#include "executor_test_support.hpp"

namespace zinq::host {
namespace workspace_key_rotation_test {

using protocol::WorkspaceOperation;
using protocol::WorkspacePayload;
using Op = WorkspaceOperation;
using test::error_of;
using workspaces::MemberRole;

std::pair<std::string, std::string> ok() { return {"", ""}; }

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Derives the data key from a master key as the node does (HKDF-SHA256, no salt, "zinq-dek-v1",
// 64 bytes) and opens each stored block with AES-256-SIV (associated data: 16 zero bytes): one
// line per file, the plaintext in hex or "rejected".
constexpr std::string_view kOracle = R"(import sys
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESSIV
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

key = HKDF(algorithm=hashes.SHA256(), length=64, salt=None, info=b"zinq-dek-v1").derive(bytes.fromhex(sys.argv[1]))
siv = AESSIV(key)
for path in sys.argv[2:]:
    data = open(path, "rb").read()
    try:
        print(siv.decrypt(data, [bytes(16)]).hex())
    except (InvalidTag, ValueError):
        print("rejected")
)";

class KeyRotationTest : public ::testing::Test {
 protected:
  core::WorkspaceId create(const std::string& name) {
    auto created = node.ask(Op{Op::Create{name, protocol::WorkspaceKind::Workspace, std::nullopt}}, alice.did);
    return test::payload_of<WorkspacePayload::Created>(created).workspace_id;
  }
  WorkspaceHandlePtr open(const core::WorkspaceId& id) { return node.run(node.state->registry_get_or_open(id)).value(); }
  void member(const core::WorkspaceId& id, const std::string& did, MemberRole role) {
    ASSERT_EQ(error_of(node.ask(Op{Op::Invite{id, did, std::string(workspaces::member_role_name(role))}}, alice.did)),
              ok());
    ASSERT_EQ(error_of(node.ask(Op{Op::AcceptInvite{id}}, did)), ok());
  }
  // One quad of graph <urn:test:data>, written as the node writes.
  void write(const core::WorkspaceId& id, int n) {
    auto h = open(id);
    const std::string text = "INSERT DATA { GRAPH <urn:test:data> { <urn:test:s" + std::to_string(n) +
                             "> <urn:test:p> \"v" + std::to_string(n) + "\" } }";
    ASSERT_TRUE(node.run(workspaces::branch_per_write_execute(*h, text, "test write")).has_value());
  }
  // The values of graph <urn:test:data>, sorted.
  std::vector<std::string> values(const core::WorkspaceId& id) {
    auto h = open(id);
    return node.run([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      auto read = co_await h->handle_read_context();
      const statement_pipeline::DirectiveList directives;
      const runtime::CancellationToken token;
      auto querying = statement_pipeline::execute_query(
          *read, "SELECT ?o WHERE { GRAPH <urn:test:data> { ?s <urn:test:p> ?o } } ORDER BY ?o", directives, token);
      auto outcome = co_await std::move(querying);
      EXPECT_TRUE(outcome) << outcome.error().to_string();
      if (!outcome) co_return out;
      for (const auto& row : statement_pipeline::query_result_table(*outcome).rows) out.push_back(row.at(0).value_or("-"));
      co_return out;
    }());
  }
  std::string host_key(const core::WorkspaceId& id) {
    auto key = node.run(workspaces::keyring_lookup_workspace_key(*node.host, id));
    EXPECT_TRUE(key.has_value()) << key.error();
    return key && *key ? workspaces::wmk_to_hex(**key) : "";
  }
  std::set<std::string> retired_keys(const core::WorkspaceId& id) {
    std::set<std::string> out;
    const auto keys = node.run(workspaces::keyring_lookup_retired_workspace_keys(*node.host, id)).value();
    for (const auto& key : keys) out.insert(workspaces::wmk_to_hex(key));
    return out;
  }
  std::size_t live_key_count(const core::WorkspaceId& id) {
    auto client = std::dynamic_pointer_cast<custodian_client::ZivureravClient>(open(id)->store().client());
    return client ? client->key_count() : 0;
  }

  telemetry::LogCapture log_{"trace"};
  runtime::Runtime rt_{4};
  test::ExecutorNode node{rt_};
  test::ExecutorNode::Wallet alice = node.new_wallet("alice");
  test::ExecutorNode::Wallet bob = node.new_wallet("bob");
};

// RotateKey, then a Revoke: each leaves a new key of 64 hex digits, the earlier ones kept as
// retired keys; the live workspace seals with the newest; after a restart that reopens the
// workspace from its head file every value written before and between the rotations reads
// back, and a write after them too. No log event carries any of the keys.
TEST_F(KeyRotationTest, RotationsKeepEverythingReadableAcrossARestart) {
  const auto ws = create("ledger");
  member(ws, bob.did, MemberRole::Writer);
  write(ws, 1);
  const std::string k0 = host_key(ws);
  ASSERT_EQ(k0.size(), 64u);
  EXPECT_EQ(live_key_count(ws), 1u);

  EXPECT_EQ(error_of(node.ask(Op{Op::RotateKey{ws}}, alice.did)), ok());
  const std::string k1 = host_key(ws);
  EXPECT_EQ(k1.size(), 64u);
  EXPECT_NE(k1, k0);
  EXPECT_EQ(retired_keys(ws), (std::set<std::string>{k0}));
  EXPECT_EQ(live_key_count(ws), 2u);
  write(ws, 2);

  EXPECT_EQ(error_of(node.ask(Op{Op::Revoke{ws, bob.did}}, alice.did)), ok());
  EXPECT_EQ(node.run(workspaces::membership_state_of(*open(ws), core::parse_did_key(bob.did).value())),
            workspaces::MemberState::Revoked);
  const std::string k2 = host_key(ws);
  EXPECT_EQ(k2.size(), 64u);
  EXPECT_NE(k2, k0);
  EXPECT_NE(k2, k1);
  EXPECT_EQ(retired_keys(ws), (std::set<std::string>{k0, k1}));
  EXPECT_EQ(live_key_count(ws), 3u);
  write(ws, 3);
  EXPECT_EQ(values(ws), (std::vector<std::string>{"\"v1\"", "\"v2\"", "\"v3\""}));

  node.restart();
  EXPECT_EQ(values(ws), (std::vector<std::string>{"\"v1\"", "\"v2\"", "\"v3\""}));
  EXPECT_EQ(live_key_count(ws), 3u);
  write(ws, 4);
  EXPECT_EQ(values(ws), (std::vector<std::string>{"\"v1\"", "\"v2\"", "\"v3\"", "\"v4\""}));
  node.restart();
  EXPECT_EQ(values(ws), (std::vector<std::string>{"\"v1\"", "\"v2\"", "\"v3\"", "\"v4\""}));
  EXPECT_EQ(host_key(ws), k2);

  // Delete takes the retired keys along with the current one.
  EXPECT_EQ(error_of(node.ask(Op{Op::Delete{ws}}, alice.did)), ok());
  EXPECT_EQ(host_key(ws), "");
  EXPECT_TRUE(retired_keys(ws).empty());

  for (const auto& e : log_.events()) {
    std::string seen = e.message;
    for (const auto& f : e.fields) {
      std::visit(
          [&](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) seen += v;
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, telemetry::DebugText>) seen += v.text;
          },
          f.value);
    }
    for (const std::string& key : {k0, k1, k2}) EXPECT_EQ(seen.find(key), std::string::npos) << e.message;
  }
}

// Rotations asked for at once: each is answered Ack, the keyring ends with one current key and
// every replaced one retired, and the workspace reads back whole after a restart.
TEST_F(KeyRotationTest, RotationsAtOnceLeaveOneCurrentKey) {
  const auto ws = create("busy");
  write(ws, 1);
  const std::string k0 = host_key(ws);
  constexpr int kAtOnce = 4;
  auto answers = node.run([&]() -> asio::awaitable<std::expected<std::vector<protocol::WorkspaceResponse>, std::string>> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<runtime::JoinHandle<protocol::WorkspaceResponse>> running;
    for (int i = 0; i < kAtOnce; ++i) {
      running.push_back(runtime::spawn(
          executor, node.executor->execute_workspace_operation(
                        protocol::WorkspaceRequest{static_cast<std::uint32_t>(i), Op{Op::RotateKey{ws}}, std::nullopt},
                        WorkspaceCaller{alice.did, std::nullopt})));
    }
    std::vector<protocol::WorkspaceResponse> out;
    for (auto& handle : running) {
      auto joined = co_await handle.join();
      if (!joined) co_return std::unexpected(joined.error().to_string());
      out.push_back(std::move(*joined));
    }
    co_return out;
  }());
  ASSERT_TRUE(answers.has_value()) << answers.error();
  for (const auto& answer : *answers) EXPECT_EQ(error_of(answer), ok());
  const std::string current = host_key(ws);  // a lookup meeting two keys would fail here
  ASSERT_EQ(current.size(), 64u);
  const auto retired = retired_keys(ws);
  EXPECT_EQ(retired.size(), static_cast<std::size_t>(kAtOnce));
  EXPECT_TRUE(retired.contains(k0));
  EXPECT_FALSE(retired.contains(current));
  write(ws, 2);
  node.restart();
  EXPECT_EQ(values(ws), (std::vector<std::string>{"\"v1\"", "\"v2\""}));
}

// Who may rotate and what a refusal leaves: only an Owner, with a session, of a workspace the
// node has a key for; the key is unchanged after every refusal.
TEST_F(KeyRotationTest, Refusals) {
  const auto ws = create("guarded");
  member(ws, bob.did, MemberRole::Admin);
  const auto carol = node.new_wallet("carol");
  const std::string before = host_key(ws);
  const std::string not_owner = "Only a workspace Owner can rotate the WMK.";
  const auto unknown = core::new_workspace_id();
  struct Case {
    const char* what;
    core::WorkspaceId workspace;
    std::optional<std::string> caller;
    std::pair<std::string, std::string> answer;
  };
  const std::vector<Case> cases = {
      {"an Admin", ws, bob.did, {"INTERNAL", not_owner}},
      {"no membership", ws, carol.did, {"INTERNAL", not_owner}},
      {"no session", ws, std::nullopt, {"INTERNAL", not_owner}},
      {"a caller DID that is no did:key", ws, std::string("did:web:example"), {"INTERNAL", not_owner}},
      {"an unknown workspace", unknown, alice.did, {"NOT_FOUND", "workspace not found: " + unknown.urn()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(node.ask(Op{Op::RotateKey{c.workspace}}, c.caller)), c.answer);
    EXPECT_EQ(host_key(ws), before);
    EXPECT_TRUE(retired_keys(ws).empty());
  }

  // A suspended Owner is no Owner.
  const auto dave = node.new_wallet("dave");
  member(ws, dave.did, MemberRole::Owner);
  ASSERT_EQ(error_of(node.ask(Op{Op::Suspend{ws, dave.did}}, alice.did)), ok());
  EXPECT_EQ(error_of(node.ask(Op{Op::RotateKey{ws}}, dave.did)), std::make_pair(std::string("INTERNAL"), not_owner));
  EXPECT_EQ(host_key(ws), before);

  // No key on this node: nothing to rotate, said so rather than answered Ack.
  ASSERT_TRUE(node.run(workspaces::keyring_remove_workspace_key(*node.host, ws)).has_value());
  EXPECT_EQ(error_of(node.ask(Op{Op::RotateKey{ws}}, alice.did)),
            std::make_pair(std::string("NOT_FOUND"), "no master key for workspace " + ws.urn() + " on this node"));
  EXPECT_EQ(host_key(ws), "");
  // A Revoke there stays done and says why no rotation followed.
  EXPECT_EQ(error_of(node.ask(Op{Op::Revoke{ws, bob.did}}, alice.did)),
            std::make_pair(std::string("INTERNAL"), "no master key for workspace " + ws.urn() + " on this node"));
  EXPECT_EQ(node.run(workspaces::membership_state_of(*open(ws), core::parse_did_key(bob.did).value())),
            workspaces::MemberState::Revoked);

  // Without a node identity the dispatch row refuses before anything else.
  test::ExecutorNode bare(rt_, true, false);
  EXPECT_EQ(error_of(bare.ask(Op{Op::RotateKey{ws}}, alice.did)),
            std::make_pair(std::string("INTERNAL"), std::string("workspace rotate-key requires node identity")));
}

// The revoked member's copy of the key (the one its wallet received on accepting) opens what
// was sealed before the revocation and nothing sealed after it; the new key opens those. The
// blocks are opened outside our code: HKDF and AES-SIV of python3-cryptography.
TEST_F(KeyRotationTest, RevokedMembersKeyOpensNothingSealedAfter) {
  if (run_command("/usr/bin/python3 -c 'import cryptography.hazmat.primitives.ciphers.aead as a; a.AESSIV' "
                  ">/dev/null 2>&1; echo $?")
          .find('0') != 0) {
    GTEST_SKIP() << "python3-cryptography with AESSIV not installed";
  }
  const auto ws = create("shared");
  member(ws, bob.did, MemberRole::Writer);
  write(ws, 1);
  auto wallet = open(bob.id);
  const auto copy = node.run(workspaces::keyring_lookup_workspace_key(*wallet, ws)).value();
  ASSERT_TRUE(copy.has_value());
  const std::string bobs = workspaces::wmk_to_hex(*copy);
  ASSERT_EQ(bobs, host_key(ws));
  // The revocation itself is written before the rotation, under the key it replaces.
  ASSERT_EQ(error_of(node.ask(Op{Op::Revoke{ws, bob.did}}, alice.did)), ok());
  const auto before = node.transport->blocks_of(ws);
  write(ws, 2);
  const std::string fresh = host_key(ws);
  ASSERT_NE(fresh, bobs);

  const std::filesystem::path dir = node.data_dir / "sealed";
  std::filesystem::create_directories(dir);
  const std::string script = (node.data_dir / "open_blocks.py").string();
  std::ofstream(script) << kOracle;
  std::string old_files;
  std::string new_files;
  std::vector<std::vector<std::uint8_t>> sealed_after;
  int n = 0;
  for (const auto& [cid, bytes] : node.transport->blocks_of(ws)) {
    // The oracle's AES-SIV refuses an empty plaintext; those blocks are checked in-process only.
    if (bytes.size() <= security::kSivTagLength) continue;
    const std::string file = (dir / std::to_string(n++)).string();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    if (before.contains(cid)) {
      old_files += " " + file;
    } else {
      new_files += " " + file;
      sealed_after.push_back(bytes);
    }
  }
  ASSERT_FALSE(sealed_after.empty());
  auto lines = [&](const std::string& key, const std::string& files) {
    std::vector<std::string> out;
    std::istringstream in(run_command("/usr/bin/python3 " + script + " " + key + files));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const auto by_bob = lines(bobs, new_files);
  const auto by_fresh = lines(fresh, new_files);
  ASSERT_EQ(by_bob.size(), sealed_after.size());
  ASSERT_EQ(by_fresh.size(), sealed_after.size());
  const auto fresh_key = workspaces::parse_wmk_hex(fresh).value();
  const auto ours = security::BlockCipher::for_workspace(fresh_key);
  for (std::size_t i = 0; i < sealed_after.size(); ++i) {
    EXPECT_EQ(by_bob[i], "rejected");
    auto opened = ours.open(sealed_after[i]);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(by_fresh[i], hex_of(*opened));
  }
  // The wallets: the revoked member's keeps only its old copy; the owner's, made at creation,
  // and a remaining member's, made on accepting, have the new key and keep the old one beside it.
  const auto carol = node.new_wallet("carol");
  member(ws, carol.did, MemberRole::Reader);
  auto wallet_key = [&](const core::WorkspaceId& wallet_id) {
    auto h = open(wallet_id);
    auto key = node.run(workspaces::keyring_lookup_workspace_key(*h, ws)).value();
    return key ? workspaces::wmk_to_hex(*key) : "";
  };
  auto wallet_retired = [&](const core::WorkspaceId& wallet_id) {
    auto h = open(wallet_id);
    const auto keys = node.run(workspaces::keyring_lookup_retired_workspace_keys(*h, ws)).value();
    std::set<std::string> out;
    for (const auto& key : keys) out.insert(workspaces::wmk_to_hex(key));
    return out;
  };
  EXPECT_EQ(wallet_key(bob.id), bobs);
  EXPECT_EQ(wallet_key(alice.id), fresh);
  EXPECT_EQ(wallet_retired(alice.id), (std::set<std::string>{bobs}));
  EXPECT_EQ(wallet_key(carol.id), fresh);
  ASSERT_EQ(error_of(node.ask(Op{Op::RotateKey{ws}}, alice.did)), ok());
  const std::string third = host_key(ws);
  EXPECT_EQ(wallet_key(alice.id), third);
  EXPECT_EQ(wallet_key(carol.id), third);
  EXPECT_EQ(wallet_retired(carol.id), (std::set<std::string>{fresh}));
  EXPECT_EQ(wallet_key(bob.id), bobs);
  EXPECT_TRUE(wallet_retired(bob.id).empty());

  // Before the revocation the copy opened everything there was.
  for (const auto& line : lines(bobs, old_files)) EXPECT_NE(line, "rejected");
  EXPECT_EQ(values(ws), (std::vector<std::string>{"\"v1\"", "\"v2\""}));
}

}  // namespace workspace_key_rotation_test
}  // namespace zinq::host
