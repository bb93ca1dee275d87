// The service identity set-up over a temporary HOME and a snapshot environment: a fresh identity
// is recorded (env file, manifest, credential store) and found again by the next run; the
// accepted and refused forms of ZINQ_NODE_SECRET; a ZINQ_NODE_ID that names another identity;
// the name rules; the hosting platform's bootstrap table; and the env file as `age` reads it.

#include <zinq/node_identity/identity_setup.hpp>

#include <gtest/gtest.h>

#include <functional>

#include <zinq/fs/identity_manifest.hpp>
#include <zinq/node_identity/env_file.hpp>
#include <zinq/node_identity/identity_env.hpp>

#include "identity_test_support.hpp"

namespace zinq::node_identity::identity_setup_test {
namespace {

using test::TempHome;

constexpr const char* kSecretHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kOtherHex = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
// The public key of kSecretHex (RFC 8032, test 1).
constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

security::Secret32 secret_of(const char* hex) {
  return security::Secret32(testing::array_from_hex<32>(hex));
}

class IdentitySetupTest : public ::testing::Test {
 protected:
  IdentityRequest request(bool with_config = true) const {
    IdentityRequest r;
    r.data_dir = home_.root() / "data";
    if (with_config) r.config_dir = home_.config_dir();
    r.quic_port = 4243;
    return r;
  }
  std::expected<ServiceIdentity, IdentityError> build(SnapshotEnv& env, bool with_config = true,
                                                      std::span<const BootstrapKey> table = {}) {
    FileCredentialStore store(env);
    return build_node_identity(request(with_config), env, store, table);
  }
  std::filesystem::path env_file() const { return home_.root() / "data" / ".env.zivurerav"; }

  TempHome home_;
};

TEST_F(IdentitySetupTest, FreshIdentityIsRecordedAndFoundAgain) {
  SnapshotEnv first = home_.env();
  first.set("ZINQ_NODE_NAME", "My Zivurerav");
  auto made = build(first);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->name, "my-zivurerav");
  EXPECT_EQ(made->key_id(), made->did().substr(8));
  EXPECT_EQ(first.get("ZINQ_NODE_ID"), made->did());

  // The env file: 0600, the id and name in clear, the secret sealed.
  EXPECT_EQ(test::stat_mode(env_file()), "600");
  const std::string text = test::read_text(env_file());
  EXPECT_NE(text.find("ZINQ_NODE_ID=" + made->did()), std::string::npos) << text;
  EXPECT_NE(text.find("My Zivurerav"), std::string::npos) << text;
  const std::string hex = testing::to_hex(made->secret.view());
  EXPECT_EQ(text.find(hex), std::string::npos);
  EXPECT_NE(text.find("ZINQ_NODE_SECRET=ENC[AGE:b64:"), std::string::npos) << text;

  // The manifest entry keeps the name as given.
  auto manifest = fs::blocking::read_identity_manifest(home_.config_dir());
  ASSERT_TRUE(manifest && *manifest);
  ASSERT_TRUE((*manifest)->zivurerav);
  EXPECT_EQ((*manifest)->zivurerav->name, "My Zivurerav");
  EXPECT_EQ((*manifest)->zivurerav->node_id, made->did());
  EXPECT_EQ((*manifest)->zivurerav->quic_port, 4243);
  const auto created = (*manifest)->zivurerav->created;

  // Second run through the env file: same identity, `created` kept.
  SnapshotEnv second = home_.env();
  auto again = build(second);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->did(), made->did());
  EXPECT_EQ(fs::blocking::read_identity_manifest(home_.config_dir()).value().value().zivurerav->created,
            created);

  // Third run without the env file: the manifest names the node, the credential store has its key.
  std::filesystem::remove(env_file());
  SnapshotEnv third = home_.env();
  auto recovered = build(third);
  ASSERT_TRUE(recovered) << recovered.error().to_string();
  EXPECT_EQ(recovered->did(), made->did());

  // `age -d` with the loader's own identity opens the sealed value.
  if (!test::have_tool("age")) GTEST_SKIP() << "age is not installed";
  const std::string line = test::read_text(env_file());
  const auto start = line.find("ENC[AGE:b64:") + 12;
  const std::string b64 = line.substr(start, line.find(']', start) - start);
  auto opened = test::run_command("printf %s '" + b64 + "' | base64 -d | age -d -i '" +
                                  (home_.config_dir() / "age" / "identity.txt").string() + "'");
  EXPECT_EQ(opened.status, 0);
  EXPECT_EQ(opened.out, hex);
}

// A start that finds its own identity in the env file writes nothing: a custodian whose data
// disk is full or read-only still starts. Age seals with a fresh key each time, so a rewrite of
// the same three values would change the file's bytes. An edited file is written again.
TEST_F(IdentitySetupTest, ASecondStartRewritesTheEnvFileOnlyForAChange) {
  SnapshotEnv first = home_.env();
  first.set("ZINQ_NODE_NAME", "My Zivurerav");
  auto made = build(first);
  ASSERT_TRUE(made) << made.error().to_string();
  // Files are replaced whole (a new inode) when written: the inode tells a rewrite of the
  // same bytes.
  auto inode = [](const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const auto manifest_file = fs::identity_manifest_path(home_.config_dir());
  const std::string written = test::read_text(env_file());
  const std::string manifest = test::read_text(manifest_file);
  const ino_t env_inode = inode(env_file());
  const ino_t manifest_inode = inode(manifest_file);

  SnapshotEnv second = home_.env();
  auto again = build(second);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->did(), made->did());
  EXPECT_EQ(test::read_text(env_file()), written);
  EXPECT_EQ(inode(env_file()), env_inode);
  EXPECT_EQ(test::read_text(manifest_file), manifest);
  EXPECT_EQ(inode(manifest_file), manifest_inode);

  // Edits of the file: each start after one writes the identity whole again, the secret sealed.
  SnapshotEnv keys = home_.env();
  auto loader = EnvFileLoader::open(keys, EnvFileLoader::Mode::Read);
  ASSERT_TRUE(loader) << loader.error();
  const std::string hex = testing::to_hex(made->secret.view());
  struct Row {
    const char* what;
    std::function<void(EnvFileDocument&)> edit;
  };
  const std::vector<Row> rows = {
      {"name dropped", [](EnvFileDocument& d) { d.remove("ZINQ_NODE_NAME"); }},
      {"name unusable", [](EnvFileDocument& d) { d.set("ZINQ_NODE_NAME", "z6MkNotAName"); }},
      {"id dropped", [](EnvFileDocument& d) { d.remove("ZINQ_NODE_ID"); }},
      {"secret in clear", [&](EnvFileDocument& d) { d.set("ZINQ_NODE_SECRET", hex); }},
  };
  for (const auto& row : rows) {
    auto document = loader->read_for_edit(env_file());
    ASSERT_TRUE(document) << document.error();
    row.edit(*document);
    test::write_text(env_file(), document->text());
    const std::string edited = test::read_text(env_file());
    SnapshotEnv env = home_.env();
    auto built = build(env);
    ASSERT_TRUE(built) << row.what << ": " << built.error().to_string();
    EXPECT_EQ(built->did(), made->did()) << row.what;
    const std::string text = test::read_text(env_file());
    EXPECT_NE(text, edited) << row.what;
    EXPECT_NE(text.find("ZINQ_NODE_ID=" + made->did()), std::string::npos) << row.what << text;
    EXPECT_NE(text.find("My Zivurerav"), std::string::npos) << row.what << text;
    EXPECT_NE(text.find("ZINQ_NODE_SECRET=ENC[AGE:b64:"), std::string::npos) << row.what << text;
    EXPECT_EQ(text.find(hex), std::string::npos) << row.what;
  }
}

// The comparison itself: the same three values hold, any other one does not.
TEST_F(IdentitySetupTest, EnvFileHoldsIdentity) {
  SnapshotEnv env = home_.env();
  auto loader = EnvFileLoader::open(env, EnvFileLoader::Mode::Write);
  ASSERT_TRUE(loader) << loader.error();
  const security::Secret32 secret = secret_of(kSecretHex);
  const std::string did = node_identity_from_secret(secret).did();
  auto sealed = loader->encrypt_value(kSecretHex);
  ASSERT_TRUE(sealed) << sealed.error();
  struct Row {
    std::string text;
    bool holds;
  };
  const std::string id = "ZINQ_NODE_ID=" + did + "\n";
  const std::string name = "ZINQ_NODE_NAME=\"Vault Seven\"\n";
  const std::string secret_line = "ZINQ_NODE_SECRET=" + *sealed + "\n";
  const std::vector<Row> rows = {
      {id + name + secret_line, true},
      {"# kept\n" + secret_line + name + id, true},
      {id + "ZINQ_NODE_NAME=vault-seven\n" + secret_line, false},
      {id + secret_line, false},
      {name + secret_line, false},
      {id + name, false},
      {id + name + "ZINQ_NODE_SECRET=" + kSecretHex + "\n", false},
      {id + name + "ZINQ_NODE_SECRET=" + *loader->encrypt_value(kOtherHex) + "\n", false},
      {id + name + "ZINQ_NODE_SECRET=ENC[AGE:b64:AAAA]\n", false},
      {id + id + name + secret_line, false},
      {"", false},
  };
  for (const auto& row : rows) {
    auto document = EnvFileDocument::parse(row.text);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(env_file_holds_identity(*loader, *document, did, "Vault Seven", secret), row.holds)
        << row.text;
  }
}

TEST_F(IdentitySetupTest, SecretFormsAndAPresetNodeId) {
  const std::string did = node_identity_from_secret(secret_of(kSecretHex)).did();
  const std::string other_did = node_identity_from_secret(secret_of(kOtherHex)).did();
  struct Row {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string outcome;  // the did, or the error's display text
  };
  const std::string upper = [] {
    std::string s = kSecretHex;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  const std::vector<Row> rows = {
      {{{"ZINQ_NODE_SECRET", std::string(" ") + kSecretHex + "\n"}}, did},
      {{{"ZINQ_NODE_SECRET", upper}}, did},
      {{{"ZINQ_NODE_SECRET", std::string(kSecretHex).substr(1)}},
       "invalid hex key in ZINQ_NODE_SECRET: ZINQ_NODE_SECRET has invalid length (63, expected 64 "
       "hex chars)"},
      {{{"ZINQ_NODE_SECRET", kSecretHex}, {"ZINQ_NODE_ID", " " + did + " "}}, did},
      {{{"ZINQ_NODE_SECRET", kSecretHex}, {"ZINQ_NODE_ID", other_did}},
       "ZINQ_NODE_ID is set to " + other_did + ", but resolved identity is " + did},
      {{{"FLY_REGION", "iad"}, {"ZINQ_DOZO_KEY_IAD_CUST", "  "}},
       "invalid hex key in ZINQ_DOZO_KEY_*_CUST: "},
  };
  for (const auto& row : rows) {
    std::filesystem::remove(env_file());
    SnapshotEnv env = home_.env();
    for (const auto& [k, v] : row.vars) env.set(k, v);
    auto built = build(env, false);
    const std::string got = built ? built->did() : built.error().to_string();
    EXPECT_TRUE(got.starts_with(row.outcome)) << got;
    // A refused identity leaves no env file behind.
    EXPECT_EQ(std::filesystem::exists(env_file()), built.has_value()) << row.outcome;
  }
}

TEST_F(IdentitySetupTest, HostingPlatform) {
  const BootstrapKey table[] = {{"iad", "CUST", kPublicHex}};
  struct Row {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string outcome;
  };
  const std::string did = node_identity_from_secret(secret_of(kSecretHex)).did();
  const std::string other_public =
      testing::to_hex(node_identity_from_secret(secret_of(kOtherHex)).bytes());
  const std::vector<Row> rows = {
      {{{"FLY_REGION", "IAD"}},
       std::string("Fly node in region IAD (role CUST) has bootstrap key ") + kPublicHex +
           " but ZINQ_DOZO_KEY_IAD_CUST is not set"},
      {{{"FLY_REGION", "IAD"}, {"ZINQ_DOZO_KEY_IAD_CUST", kSecretHex}}, did},
      {{{"FLY_REGION", "iad"}, {"ZINQ_NODE_SECRET", kOtherHex}},
       std::string("identity mismatch: Fly iad/CUST bootstrap key is ") + kPublicHex +
           " but resolved identity is " + other_public},
      {{{"FLY_REGION", "ams"}}, "did:key:"},
  };
  for (const auto& row : rows) {
    SnapshotEnv env = home_.env();
    env.set("FLY_MACHINE_ID", "m1");
    for (const auto& [k, v] : row.vars) env.set(k, v);
    auto built = build(env, true, table);
    const std::string got = built ? built->did() : built.error().to_string();
    EXPECT_TRUE(got.starts_with(row.outcome)) << got;
    // On the platform no env file is written.
    EXPECT_FALSE(std::filesystem::exists(env_file()));
  }
}

TEST_F(IdentitySetupTest, NameRules) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string name;  // empty: a generated name
  };
  const std::vector<Row> rows = {
      {{{"ZINQ_NODE_NAME", "z6MkNotAName"}}, ""},
      {{{"FLY_APP_NAME", "zinq-store"}, {"FLY_REGION", "LHR"}, {"FLY_ALLOC_ID", "a"}},
       "zinq-lhr-store"},
      {{{"ZINQ_NODE_NAME", "Vault Seven"}}, "vault-seven"},
  };
  for (const auto& row : rows) {
    std::filesystem::remove(env_file());
    SnapshotEnv env = home_.env();
    env.set("ZINQ_NODE_SECRET", kSecretHex);
    for (const auto& [k, v] : row.vars) env.set(k, v);
    auto built = build(env, false);
    ASSERT_TRUE(built) << built.error().to_string();
    if (row.name.empty()) {
      EXPECT_FALSE(built->name.starts_with("z6Mk")) << built->name;
      EXPECT_FALSE(built->name.empty());
    } else {
      EXPECT_EQ(built->name, row.name);
    }
  }
}

}  // namespace
}  // namespace zinq::node_identity::identity_setup_test
