// The wallet executor over real node states: a wallet created on one node and imported from its
// recovery phrase on another is the same wallet; the phrase is a valid BIP-39 phrase by an
// outside checker (python3-mnemonic) and never reaches a log, nor does the wallet's key.

#include <zinq/host/wallet_executor.hpp>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/core/name.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/master_key.hpp>

#include "executor_test_support.hpp"

namespace zinq::host {
namespace {

using protocol::WalletOperation;
using protocol::WalletResponse;

// Whether python3-mnemonic accepts the phrase (read from standard input, never a command
// line); nullopt when the checker is not installed.
std::optional<bool> outside_bip39_check(const std::string& phrase) {
  if (std::system("/usr/bin/python3 -c 'import mnemonic' >/dev/null 2>&1") != 0) return std::nullopt;
  FILE* pipe = ::popen(
      "/usr/bin/python3 -c 'import sys, mnemonic; "
      "sys.exit(0 if mnemonic.Mnemonic(\"english\").check(sys.stdin.read().strip()) else 3)'",
      "w");
  if (pipe == nullptr) return std::nullopt;
  std::fputs(phrase.c_str(), pipe);
  const int status = ::pclose(pipe);
  return status == 0;
}

std::vector<std::string> words_of(const std::string& phrase) {
  std::istringstream in(phrase);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class WalletExecutorTest : public ::testing::Test {
 protected:
  // Every text of every captured event, message and string fields.
  std::string all_log_text() const {
    std::string out;
    for (const auto& e : log_.events()) {
      out += e.message + "\n";
      for (const auto& f : e.fields) {
        if (const auto* s = std::get_if<std::string>(&f.value)) out += *s + "\n";
      }
    }
    return out;
  }

  telemetry::LogCapture log_{"trace"};
  runtime::Runtime rt_{4};
};

TEST_F(WalletExecutorTest, CreateThenImportElsewhereGivesTheSameWallet) {
  test::ExecutorNode a(rt_);
  test::ExecutorNode b(rt_);
  auto created = a.run(a.wallets->execute_wallet_operation(WalletOperation{WalletOperation::Create{"Alice's Wallet"}},
                                                           std::nullopt, {}));
  ASSERT_TRUE(created.has_value()) << created.error();
  const auto answer = std::get<WalletResponse::Created>(created->value);
  EXPECT_EQ(answer.name, "alice-s-wallet");
  const auto words = words_of(answer.mnemonic);
  ASSERT_EQ(words.size(), 12u);
  EXPECT_EQ(answer.mnemonic, [&] {
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    return joined;
  }());
  if (auto checked = outside_bip39_check(answer.mnemonic)) {
    EXPECT_TRUE(*checked) << "python3-mnemonic refuses the phrase";
  }
  const auto wallet_id = core::parse_workspace_id(answer.root_workspace_id).value();
  EXPECT_EQ(wallet_id.kind(), core::WorkspaceKind::Wallet);
  EXPECT_TRUE(a.run(a.state->registry_get(wallet_id)).has_value());

  auto imported = b.run(b.wallets->execute_wallet_operation(
      WalletOperation{WalletOperation::Import{answer.mnemonic, std::nullopt}}, std::nullopt, {}));
  ASSERT_TRUE(imported.has_value()) << imported.error();
  const auto again = std::get<WalletResponse::Imported>(imported->value);
  EXPECT_EQ(again.did, answer.did);
  EXPECT_EQ(again.root_workspace_id, answer.root_workspace_id);

  // Both nodes keep the same wallet key in their host keyrings, and it is the identity's.
  auto key_a = a.run(workspaces::keyring_lookup_workspace_key(*a.host, wallet_id));
  auto key_b = b.run(workspaces::keyring_lookup_workspace_key(*b.host, wallet_id));
  ASSERT_TRUE(key_a && *key_a && key_b && *key_b);
  EXPECT_EQ(workspaces::wmk_to_hex(**key_a), workspaces::wmk_to_hex(**key_b));
  auto identity = node_identity::user_identity_from_mnemonic(answer.mnemonic).value();
  const std::string key_hex = workspaces::wmk_to_hex(**key_a);
  EXPECT_EQ(key_hex, workspaces::wmk_to_hex(node_identity::derive_user_workspace_wmk(identity)));

  // No log holds the phrase, any two of its words in a row, or the key.
  const std::string logs = all_log_text();
  EXPECT_FALSE(logs.empty());
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    EXPECT_EQ(logs.find(words[i] + " " + words[i + 1]), std::string::npos) << "words " << i;
  }
  EXPECT_EQ(logs.find(key_hex), std::string::npos);

  // Show answers the same wallet for the session of that DID, with the session's workspaces.
  const auto extra = core::new_workspace_id();
  auto shown = a.run(a.wallets->execute_wallet_operation(WalletOperation{WalletOperation::Show{}}, answer.did,
                                                         {wallet_id, extra}));
  ASSERT_TRUE(shown.has_value()) << shown.error();
  const auto show = std::get<WalletResponse::Show>(shown->value);
  EXPECT_EQ(show.did, answer.did);
  EXPECT_EQ(show.root_workspace_id, answer.root_workspace_id);
  EXPECT_EQ(show.workspace_ids, (std::vector<std::string>{wallet_id.urn(), extra.urn()}));
}

TEST_F(WalletExecutorTest, RefusalsAndTheirTexts) {
  test::ExecutorNode node(rt_);
  test::ExecutorNode bare(rt_, /*factory=*/false);
  const std::string long_name(64, 'n');
  const std::string name_error = core::workspace_name_from_text(long_name).error().to_string();

  struct Case {
    const char* label;
    test::ExecutorNode* on;
    WalletOperation operation;
    std::optional<std::string> did;
    std::string failure;  // the failure text; empty for an answer
    std::string error_code;  // the answer's Error code when there is one
  };
  const std::vector<Case> cases = {
      {"no factory, create", &bare, WalletOperation{WalletOperation::Create{}}, std::nullopt,
       "zivurerav factory not configured", ""},
      {"no factory, import", &bare,
       WalletOperation{WalletOperation::Import{"legal winner thank year wave sausage worth useful legal winner thank yellow",
                                               std::nullopt}},
       std::nullopt, "zivurerav factory not configured", ""},
      {"64-byte name", &node, WalletOperation{WalletOperation::Create{long_name}}, std::nullopt, name_error, ""},
      {"bad phrase", &node,
       WalletOperation{WalletOperation::Import{"legal winner thank year wave sausage worth useful legal winner thank thank",
                                               std::nullopt}},
       std::nullopt, "invalid", ""},
      {"show without session", &node, WalletOperation{WalletOperation::Show{}}, std::nullopt, "", "AUTH_REQUIRED"},
      {"show with no did:key", &node, WalletOperation{WalletOperation::Show{}}, std::string("did:web:example"),
       "cannot extract public key from DID: ", ""},
  };
  for (const auto& c : cases) {
    auto outcome = c.on->run(c.on->wallets->execute_wallet_operation(c.operation, c.did, {}));
    if (!c.failure.empty()) {
      ASSERT_FALSE(outcome.has_value()) << c.label;
      EXPECT_NE(outcome.error().find(c.failure), std::string::npos) << c.label << ": " << outcome.error();
      EXPECT_EQ(outcome.error().find("sausage"), std::string::npos) << c.label;
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << c.label << ": " << outcome.error();
    const auto& error = std::get<WalletResponse::Error>(outcome->value);
    EXPECT_EQ(error.code, c.error_code) << c.label;
    EXPECT_EQ(error.message, "wallet show requires an authenticated session") << c.label;
  }
  // Nothing was registered by the refused operations.
  EXPECT_TRUE(node.run(node.state->state_workspace_list()).empty());
  EXPECT_TRUE(bare.run(bare.state->state_workspace_list()).empty());
  EXPECT_TRUE(node.directories().empty());
  EXPECT_EQ(all_log_text().find("sausage"), std::string::npos);
}

// A wallet without a name is "unnamed"; importing it a second time on the node that has it
// refuses rather than lay a second genesis over it.
TEST_F(WalletExecutorTest, DefaultNameAndSecondImport) {
  test::ExecutorNode node(rt_);
  const auto wallet = node.new_wallet();
  auto listed = node.run(node.state->state_workspace_list());
  EXPECT_EQ(listed, (std::vector<core::WorkspaceId>{wallet.id}));
  auto again = node.run(node.wallets->execute_wallet_operation(
      WalletOperation{WalletOperation::Import{wallet.mnemonic, std::nullopt}}, std::nullopt, {}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "wallet workspace " + wallet.id.urn() + " already exists");
}

}  // namespace
}  // namespace zinq::host
