// The wallet store: the load and save edge cases as one table, the written file as python3's
// tomllib reads it, the modes, age interoperation both ways with the Debian `age` tool, the
// lock and two processes adding wallets at once.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zinq/node_identity/age.hpp"
#include "zinq/node_identity/env_file.hpp"
#include "zinq/wallet_store/wallet_store.hpp"

namespace zinq::wallet_store {
namespace {

using test::TempHome;

const std::string kUrnA = "urn:zinq:wallet:6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
const std::string kUrnB = "urn:zinq:wallet:11111111-2222-4333-8444-555555555555";
const std::string kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

core::WorkspaceId id(const std::string& text) { return core::parse_workspace_id(text).value(); }

NewWallet wallet(const std::string& urn, std::string slug = "calm-otter",
                 std::string phrase = kPhrase) {
  return {id(urn), std::move(slug), "did:key:z6MkexampleDid", std::move(phrase)};
}

std::string entry_text(const std::string& urn, const std::string& slug, const std::string& extra = "") {
  return "\n[[wallets]]\nurn = \"" + urn + "\"\nslug = \"" + slug +
         "\"\ndid = \"did:key:z6Mk\"\nseed_phrase = \"plain words\"\n" + extra;
}

// The store file as python3's tomllib reads it: the version, then per wallet its keys in
// order and its values, one line each.
std::string tomllib_view(const std::filesystem::path& file) {
  const std::string script =
      "import sys, tomllib\n"
      "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "print(repr(list(d.keys())), d['version'])\n"
      "for w in d.get('wallets', []):\n"
      "    print(repr(list(w.keys())), repr(w['urn']), repr(w['slug']), repr(w['did']))\n";
  const auto script_file = file.parent_path() / "view.py";
  test::write_text(script_file, script);
  const std::string out =
      test::run_command("/usr/bin/python3 '" + script_file.string() + "' '" + file.string() + "' 2>&1").out;
  std::filesystem::remove(script_file);
  return out;
}

std::string error_text(const core::WalletStoreError& error) { return error.to_string(); }

// Loading a file: each row is a file text and what the load gives (an error text prefix, or
// the version and slugs read), and, for a loaded store, what the next save writes back.
TEST(WalletStore, LoadAndSaveEdgeCases) {
  struct Row {
    std::string name;
    std::optional<std::string> file;  // none: no store file
    std::string outcome;              // "v<version>:<slug>,<slug>" or an error text prefix
    std::string after_save;           // text the file holds after one save, "" to skip
  };
  const std::vector<Row> rows = {
      {"no file", std::nullopt, "v1:", "version = 1\n"},
      {"version seven kept", "version = 7\n" + entry_text(kUrnA, "a"), "v7:a", "version = 7\n"},
      {"no wallets key", "version = 1\n", "v1:", ""},
      {"empty file", "", "wallet store format: missing field `version`", ""},
      {"bad uuid fails the whole load",
       "version = 1\n" + entry_text(kUrnB, "ok") + entry_text("urn:zinq:wallet:not-a-uuid", "x"),
       "wallet store format: invalid `urn`: ", ""},
      {"another workspace kind is accepted", "version = 1\n" + entry_text("urn:zinq:workspace:" + kUrnA.substr(16), "w"),
       "v1:w", ""},
      {"unknown keys dropped by the next save",
       "version = 1\nextra = true\n" + entry_text(kUrnA, "a", "colour = \"red\"\n"), "v1:a", "!colour"},
      {"duplicate key", "version = 1\n" + entry_text(kUrnA, "a", "slug = \"b\"\n"),
       "wallet store format: ", ""},
      {"missing seed phrase",
       "version = 1\n[[wallets]]\nurn = \"" + kUrnA + "\"\nslug = \"a\"\ndid = \"d\"\n",
       "wallet store format: missing field `seed_phrase`", ""},
      {"urn of the wrong type", "version = 1\n[[wallets]]\nurn = 5\nslug = \"a\"\ndid = \"d\"\nseed_phrase = \"p\"\n",
       "wallet store format: invalid type for `urn`: expected a string", ""},
      {"version of the wrong type", "version = \"1\"\n", "wallet store format: invalid type for `version`", ""},
      {"not TOML", "version = = 1\n", "wallet store format: ", ""},
      {"equal slugs both kept", "version = 1\n" + entry_text(kUrnA, "same") + entry_text(kUrnB, "same"),
       "v1:same,same", ""},
      {"non-ASCII slug and comment", "version = 1 # caf\xc3\xa9\n" + entry_text(kUrnA, "caf\xc3\xa9 \xe3\x80\x80"),
       "v1:caf\xc3\xa9 \xe3\x80\x80", ""},
      {"non-ASCII in a literal string refused",
       "version = 1\n[[wallets]]\nurn = \"" + kUrnA + "\"\nslug = 'caf\xc3\xa9'\n",
       "wallet store format: the character U+00E9 at line 4, column 12 is in a literal string", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    ASSERT_TRUE(node_identity::EnvFileLoader::open(home.env(), node_identity::EnvFileLoader::Mode::Write));
    if (row.file) test::write_text(home.store_file(), *row.file);
    auto store = wallet_store_load(home.env());
    if (!row.outcome.starts_with("v")) {
      ASSERT_FALSE(store.has_value());
      EXPECT_TRUE(error_text(store.error()).starts_with(row.outcome)) << error_text(store.error());
      EXPECT_NE(store.error().get_if<core::WalletStoreError::Format>(), nullptr);
      continue;
    }
    ASSERT_TRUE(store.has_value()) << error_text(store.error());
    std::string seen = "v" + std::to_string(store->version) + ":";
    for (std::size_t i = 0; i < store->wallets.size(); ++i) {
      seen += (i ? "," : "") + store->wallets[i].slug;
    }
    EXPECT_EQ(seen, row.outcome);
    if (!row.file) EXPECT_FALSE(std::filesystem::exists(home.store_file().parent_path()));
    if (row.after_save.empty()) continue;
    ASSERT_TRUE(wallet_store_save(*store, wallet("urn:zinq:wallet:99999999-2222-4333-8444-555555555555")));
    const std::string written = test::read_text(home.store_file());
    if (row.after_save.starts_with("!")) {
      EXPECT_EQ(written.find(row.after_save.substr(1)), std::string::npos) << written;
      EXPECT_EQ(written.find("extra"), std::string::npos) << written;
    } else {
      EXPECT_TRUE(written.starts_with(row.after_save)) << written;
    }
    // The new entry is the last table of the file.
    EXPECT_GT(written.rfind("99999999-2222"), written.rfind("[[wallets]]"));
  }
}

// Non-ASCII slugs of two, three and four bytes are saved, loaded and read back equal.
TEST(WalletStore, NonAsciiSlugRoundTrips) {
  TempHome home;
  ASSERT_TRUE(node_identity::EnvFileLoader::open(home.env(), node_identity::EnvFileLoader::Mode::Write));
  const std::string slug = "caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x98\x80";
  auto store = wallet_store_load(home.env());
  ASSERT_TRUE(store.has_value()) << error_text(store.error());
  ASSERT_TRUE(wallet_store_save(*store, wallet(kUrnA, slug)));
  auto loaded = wallet_store_load(home.env());
  ASSERT_TRUE(loaded.has_value()) << error_text(loaded.error());
  ASSERT_EQ(loaded->wallets.size(), 1U);
  EXPECT_EQ(loaded->wallets[0].slug, slug);
  // The text written holds the slug raw; it reads back as the same document.
  const std::string written = test::read_text(home.store_file());
  EXPECT_NE(written.find(slug), std::string::npos) << written;
  auto file = parse_wallet_store_text(written);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->wallets.at(0).slug, slug);
  auto again = parse_wallet_store_text(wallet_store_text(*file));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *file);
  // A parse error after non-ASCII text names its column in the original line.
  auto bad = parse_wallet_store_text("version = 1\nslug = \"\xc3\xa9\xc3\xa9\" x\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().ends_with("at line 2 column 13")) << bad.error();
  auto wrong = parse_wallet_store_text("version = 1\nwallets = [{urn = \"\xc3\xa9\", slug = 1}]\n");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "invalid type for `slug`: expected a string at line 2 column 31");
  auto broken = parse_wallet_store_text("version = 1\nslug = \"caf\xc3\"\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "invalid UTF-8 at line 2, column 12");
}

TEST(WalletStore, NoAgeKeyFailsTheLoadEvenWithoutAFile) {
  TempHome home;
  auto store = wallet_store_load(home.env());
  ASSERT_FALSE(store.has_value());
  ASSERT_NE(store.error().get_if<core::WalletStoreError::Encryption>(), nullptr);
  EXPECT_TRUE(error_text(store.error()).starts_with("wallet store encryption: failed to load AGE key: "))
      << error_text(store.error());
  EXPECT_FALSE(std::filesystem::exists(home.root() / ".local"));
  // Opening for writing creates the user's key, 0600 in a 0700 directory.
  ASSERT_TRUE(wallet_store_load(home.env(), StoreAccess::Write).has_value());
  EXPECT_EQ(test::mode_of(home.age_key()), 0600u);
  EXPECT_TRUE(wallet_store_load(home.env()).has_value());
}

TEST(WalletStore, NoHomeIsAFormatError) {
  node_identity::SnapshotEnv env({}, "/");
  auto path = wallet_store_path(env);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(error_text(path.error()), "wallet store format: cannot determine home directory");
}

// The first save creates the directories (0700) and the file (0600); python3's tomllib reads
// it with every value as written; the phrase is stored only encrypted, and `age -d` with the
// user's key file gives it back exactly.
TEST(WalletStore, SavedFileReadsBackEverywhere) {
  TempHome home;
  auto store = wallet_store_load(home.env(), StoreAccess::Write);
  ASSERT_TRUE(store.has_value()) << error_text(store.error());
  const std::string odd_slug = "quote\" back\\slash tab\t \xc3\xa9t\xc3\xa9";
  ASSERT_TRUE(wallet_store_save(*store, wallet(kUrnA, "calm-otter")));
  ASSERT_TRUE(wallet_store_save(*store, wallet(kUrnB, odd_slug, "other phrase")));

  EXPECT_EQ(test::mode_of(home.root() / ".local/state/zinq"), 0700u);
  EXPECT_EQ(test::mode_of(home.store_file()), 0600u);
  EXPECT_EQ(test::mode_of(home.root() / ".local/state/zinq/wallets.toml.lock"), 0u)
      << "a plain save takes no lock of its own";

  const std::string text = test::read_text(home.store_file());
  EXPECT_EQ(text.find("abandon"), std::string::npos) << "the phrase is never on disk in clear";
  EXPECT_EQ(tomllib_view(home.store_file()),
            "['version', 'wallets'] 1\n"
            "['urn', 'slug', 'did', 'seed_phrase'] '" + kUrnA + "' 'calm-otter' 'did:key:z6MkexampleDid'\n"
            "['urn', 'slug', 'did', 'seed_phrase'] '" + kUrnB + "' 'quote\" back\\\\slash tab\\t été' "
            "'did:key:z6MkexampleDid'\n");

  auto loaded = wallet_store_load(home.env());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->wallets.size(), 2u);
  EXPECT_EQ(loaded->wallets[1].slug, odd_slug);
  const WalletEntry& first = loaded->wallets[0];
  EXPECT_TRUE(first.seed_phrase.starts_with("ENC[AGE:b64:"));
  EXPECT_TRUE(first.seed_phrase.ends_with("]"));
  EXPECT_EQ(wallet_store_seed_phrase(*loaded, first).value(), kPhrase);

  if (!test::have_tool("age")) GTEST_SKIP() << "age not installed (Debian package age)";
  const std::string b64 = first.seed_phrase.substr(12, first.seed_phrase.size() - 13);
  const auto sealed = home.root() / "sealed.age";
  auto bytes = node_identity::age::base64_decode(b64).value();
  test::write_text(sealed, std::string(bytes.begin(), bytes.end()));
  const auto opened = test::run_command("age -d -i '" + home.age_key().string() + "' '" + sealed.string() + "'");
  EXPECT_EQ(opened.status, 0);
  EXPECT_EQ(opened.out, kPhrase);
}

// A phrase that the `age` tool encrypted to the user's recipient, wrapped as a stored value,
// loads and decrypts.
TEST(WalletStore, ReadsAPhraseSealedByTheAgeTool) {
  if (!test::have_tool("age") || !test::have_tool("base64")) GTEST_SKIP() << "age not installed";
  TempHome home;
  auto loader = node_identity::EnvFileLoader::open(home.env(), node_identity::EnvFileLoader::Mode::Write);
  ASSERT_TRUE(loader.has_value());
  const auto sealed = test::run_command("printf '%s' '" + kPhrase + "' | age -r " + loader->recipient() +
                                        " | base64 -w0");
  ASSERT_EQ(sealed.status, 0);
  test::write_text(home.store_file(), "version = 1\n\n[[wallets]]\nurn = \"" + kUrnA +
                                          "\"\nslug = \"x\"\ndid = \"d\"\nseed_phrase = \"ENC[AGE:b64:" +
                                          sealed.out + "]\"\n");
  auto store = wallet_store_load(home.env());
  ASSERT_TRUE(store.has_value()) << error_text(store.error());
  EXPECT_EQ(wallet_store_seed_phrase(*store, store->wallets.at(0)).value(), kPhrase);
  // A value sealed to another key is an encryption error, never a phrase.
  auto other = node_identity::age::AgeIdentity::generate();
  auto foreign = node_identity::age::encrypt(
      std::vector<std::uint8_t>(kPhrase.begin(), kPhrase.end()), std::vector{other.recipient});
  WalletEntry forged = store->wallets[0];
  forged.seed_phrase = "ENC[AGE:b64:" + node_identity::age::base64_encode(foreign.value()) + "]";
  auto refused = wallet_store_seed_phrase(*store, forged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(error_text(refused.error()).starts_with("wallet store encryption: "));
}

TEST(WalletStore, DuplicateUrnChangesNothing) {
  TempHome home;
  auto store = wallet_store_load(home.env(), StoreAccess::Write).value();
  ASSERT_TRUE(wallet_store_save(store, wallet(kUrnA)));
  const std::string before = test::read_text(home.store_file());
  auto again = wallet_store_save(store, wallet(kUrnA, "other-name", "other phrase"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(error_text(again.error()), "wallet already exists: " + kUrnA);
  EXPECT_EQ(store.wallets.size(), 1u);
  EXPECT_EQ(test::read_text(home.store_file()), before);

  // add_if_absent of a stored URN leaves the entry as it was, whatever the new values.
  auto added = wallet_store_add_if_absent(home.env(), wallet(kUrnA, "renamed", "different phrase"));
  ASSERT_TRUE(added.has_value());
  EXPECT_FALSE(*added);
  EXPECT_EQ(test::read_text(home.store_file()), before);
  added = wallet_store_add_if_absent(home.env(), wallet(kUrnB, "second"));
  ASSERT_TRUE(added.has_value() && *added);
  EXPECT_EQ(wallet_store_load(home.env())->wallets.size(), 2u);
}

// Two processes that each add 50 distinct wallets at the same time keep all 100: each
// load-modify-save runs under the store's lock.
TEST(WalletStore, TwoWritersKeepEveryWallet) {
  TempHome home;
  ASSERT_TRUE(wallet_store_load(home.env(), StoreAccess::Write).has_value());  // the age key
  std::vector<pid_t> children;
  for (unsigned tag : {1u, 2u}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", home.root().c_str(), 1);
      ::setenv("ZINQ_CONFIG_DIR", (home.root() / "config").c_str(), 1);
      const std::string tag_text = std::to_string(tag);
      ::execl(ZINQ_WALLET_STORE_ADDER, ZINQ_WALLET_STORE_ADDER, tag_text.c_str(), "50",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto store = wallet_store_load(home.env());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->wallets.size(), 100u);
  EXPECT_EQ(test::mode_of(home.root() / ".local/state/zinq/wallets.toml.lock"), 0600u);
}

}  // namespace
}  // namespace zinq::wallet_store
