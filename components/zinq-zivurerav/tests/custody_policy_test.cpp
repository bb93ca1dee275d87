/*
 * Pins down the custody policy's TOML file: the exact text written, what is accepted on reading,
 * and the wording of refusals. Many cases take one default text, swap a value in it and load it
 * from a temporary directory. Checking has two stages, first parsing with types and ranges, then
 * the rules on values, and the error text shows which one refused. Where Python's tomllib is
 * available, it reads saved files as an independent parser.
 */
#include "zinq/zivurerav/custody_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "store_test_support.hpp"

namespace zinq::zivurerav {
namespace {

using testing::shell_quote;

constexpr const char* kDefaultText =
    "max_disk_bytes = 10737418240\n"
    "max_block_bytes = 524288\n"
    "max_cpu_percent = 80\n"
    "price_per_gib_month = 0\n"
    "price_per_byte_retrieved = 0\n"
    "max_pin_duration_secs = 2592000\n"
    "acceptance = \"All\"\n";

// Replaces everything from the key to the end of its line and leaves the rest. The key must be in
// the text, or replace throws std::out_of_range. Passing another call's result as the text changes
// several keys.
std::string with(std::string_view key, std::string_view value,
                 std::string text = kDefaultText) {
  std::size_t at = text.find(std::string(key) + " = ");
  std::size_t end = text.find('\n', at);
  return text.replace(at, end - at, std::string(key) + " = " + std::string(value));
}

class CustodyPolicyTest : public ::testing::Test {
 protected:
  void write_file(std::string_view text) {
    std::ofstream(dir_.path() / kCustodyPolicyFileName, std::ios::binary) << text;
  }
  std::string read_file() {
    std::ifstream in(dir_.path() / kCustodyPolicyFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string path_text() const { return (dir_.path() / kCustodyPolicyFileName).string(); }
  testing::TempDir dir_;
};

TEST_F(CustodyPolicyTest, DefaultsSaveLoadAndParseWithTomllib) {
  // A missing file is no error: the load succeeds with an empty optional, which a caller can tell
  // from a bad file.
  auto absent = load_custody_policy(dir_.path());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  ASSERT_TRUE(save_custody_policy(dir_.path(), default_custody_policy()));
  EXPECT_EQ(read_file(), kDefaultText);
  EXPECT_EQ(load_custody_policy(dir_.path()), default_custody_policy());

  CustodyPolicy allow = default_custody_policy();
  // The list must come back as given: unsorted, with a duplicate, and with a quote and a backslash
  // that need escaping in the file.
  allow.acceptance = {AcceptancePolicy::AllowList{{"did:key:z6MkB", "did:key:z6MkA", "q\"\\",
                                                   "did:key:z6MkB"}}};
  ASSERT_TRUE(save_custody_policy(dir_.path(), allow));
  EXPECT_EQ(load_custody_policy(dir_.path()), allow);

  auto python = testing::python_with("tomllib");
  if (!python) GTEST_SKIP() << "python3 3.11 or later (tomllib) is not installed";
  const std::string script =
      "import tomllib,sys,json; print(json.dumps(tomllib.load(open(sys.argv[1],'rb')), "
      "sort_keys=True))";
  auto parsed =
      testing::run(*python + " -c " + shell_quote(script) + " " + shell_quote(path_text()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed,
            "{\"acceptance\": {\"AllowList\": [\"did:key:z6MkB\", \"did:key:z6MkA\", "
            "\"q\\\"\\\\\", "
            "\"did:key:z6MkB\"]}, \"max_block_bytes\": 524288, \"max_cpu_percent\": 80, "
            "\"max_disk_bytes\": 10737418240, \"max_pin_duration_secs\": 2592000, "
            "\"price_per_byte_retrieved\": 0, \"price_per_gib_month\": 0}\n");
}

TEST_F(CustodyPolicyTest, AllowListLayout) {
  CustodyPolicy policy = default_custody_policy();
  const std::string text = kDefaultText;
  // The six numeric lines, the same for each form of acceptance. The list form is written as a
  // table, and in TOML the keys after a table header belong to that table, so it has to come last.
  const std::string numbers = text.substr(0, text.find("acceptance"));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "\n[acceptance]\nAllowList = []\n"},
      {{"a"}, "\n[acceptance]\nAllowList = [\"a\"]\n"},
      {{"a", "b"}, "\n[acceptance]\nAllowList = [\n    \"a\",\n    \"b\",\n]\n"},
  };
  for (const auto& [entries, tail] : cases) {
    policy.acceptance = {AcceptancePolicy::AllowList{entries}};
    EXPECT_EQ(custody_policy_serialize(policy), numbers + tail);
    EXPECT_EQ(custody_policy_deserialize(numbers + tail), policy);
  }
  policy.acceptance = {AcceptancePolicy::None{}};
  EXPECT_EQ(custody_policy_serialize(policy), numbers + "acceptance = \"None\"\n");
}

TEST_F(CustodyPolicyTest, LoadRefusesBadFilesAndNamesTheReason) {
  struct Case {
    std::string text;
    std::string expected;  // after "invalid custody policy: "
  };
  const std::string parse = "failed to parse " + path_text() + ": ";
  // Columns count characters from 1, not bytes: the key max_cpu_percent and its spaced equals sign
  // take 18, so the value is at column 19. In the case with two strings, the two non-ASCII
  // characters are five bytes but two columns, which puts the second string at column 30. The
  // value 256 fails in parsing because it does not fit 0..=255, while 101 fits and is refused by
  // the later range rule.
  const std::vector<Case> cases = {
      {"", parse + "missing key `max_disk_bytes`"},
      {"max_block_bytes = 1\n", parse + "missing key `max_disk_bytes`"},
      {with("max_block_bytes", "0"), "max_block_bytes must be > 0"},
      {with("max_cpu_percent", "0"), "max_cpu_percent must be in 1..=100"},
      {with("max_cpu_percent", "101"), "max_cpu_percent must be in 1..=100"},
      {with("max_cpu_percent", "256"),
       parse + "invalid value for `max_cpu_percent` at line 3 column 19: 256 is not in 0..=255"},
      {with("max_disk_bytes", "-1"),
       parse + "invalid value for `max_disk_bytes` at line 1 column 18: -1 is not in "
               "0..=9223372036854775807"},
      {with("max_pin_duration_secs", "\"1\""),
       parse + "invalid type for `max_pin_duration_secs` at line 6 column 25: expected an integer"},
      {with("max_pin_duration_secs", "'\xc3\xa9'"),
       parse + "the character U+00E9 at line 6, column 26 is in a literal string ('...'), which "
               "is read as ASCII only here: write it in a double-quoted string"},
      {with("max_pin_duration_secs", "\"\xc3\xa9\xe2\x98\x95\" \"x\""),
       parse + "Error while parsing key-value pair: expected a comment or whitespace, saw '\"' "
               "at line 6 column 30"},
      {std::string(kDefaultText) + "allowed_nodes = [\"\xc3\xa9\xe2\x98\x95\", 3]\n",
       parse + "invalid type for `allowed_nodes` at line 8 column 24: expected an array of "
               "strings"},
      // Several rules broken: the first in the order disk, block, CPU, pin.
      {with("max_disk_bytes", "0",
            with("max_cpu_percent", "0", with("max_pin_duration_secs", "0"))),
       "max_disk_bytes must be > 0"},
  };
  for (const Case& c : cases) {
    write_file(c.text);
    auto loaded = load_custody_policy(dir_.path());
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().to_string(), "invalid custody policy: " + c.expected);
  }
  // The file form is strict: lower-case all is refused here although acceptance_policy_from_text
  // takes it, and so are AllowList without its entries, a bare array, a number for the list and a
  // table with a second key.
  for (const char* acceptance : {"\"all\"", "\"AllowList\"", "[\"a\"]", "{ AllowList = 3 }",
                                 "{ AllowList = [\"a\"], x = 1 }"}) {
    write_file(with("acceptance", acceptance));
    auto loaded = load_custody_policy(dir_.path());
    ASSERT_FALSE(loaded) << acceptance;
    EXPECT_TRUE(loaded.error().to_string().starts_with(
        "invalid custody policy: " + parse + "invalid value for `acceptance`"))
        << loaded.error().to_string();
  }
  write_file("max_disk_bytes = = 1\n");
  auto syntax = load_custody_policy(dir_.path());
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().to_string().find("at line 1 column"), std::string::npos);
}

TEST_F(CustodyPolicyTest, LoadIgnoresOtherKeysAndAcceptsInlineTables) {
  write_file("# operator notes\nextra = true\n" + with("acceptance", "{ AllowList = [\"x\"] }") +
             "[other]\nk = 1\n");
  CustodyPolicy expected = default_custody_policy();
  expected.acceptance = {AcceptancePolicy::AllowList{{"x"}}};
  EXPECT_EQ(load_custody_policy(dir_.path()), expected);
  // Zero is a valid price, unlike zero for the sizes, the CPU share and the pin duration.
  CustodyPolicy free = default_custody_policy();
  free.price_per_gib_month = 0;
  free.price_per_byte_retrieved = 0;
  EXPECT_TRUE(validate_custody_policy(free));
}

TEST_F(CustodyPolicyTest, SaveFailuresLeaveTheFileAsItWas) {
  ASSERT_TRUE(save_custody_policy(dir_.path(), default_custody_policy()));
  ::chmod((dir_.path() / kCustodyPolicyFileName).c_str(), 0640);
  CustodyPolicy huge = default_custody_policy();
  // One more than 9223372036854775807, the largest signed 64-bit integer, so it fits the field but
  // not the file's integers; this save fails while making the text.
  huge.max_disk_bytes = 9'223'372'036'854'775'808ull;
  auto saved = save_custody_policy(dir_.path(), huge);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().to_string().starts_with(
      "invalid custody policy: failed to serialize policy: "));
  CustodyPolicy invalid_policy = default_custody_policy();
  // This policy could be written as TOML but breaks a rule, so a save must validate before it
  // touches the file.
  invalid_policy.max_pin_duration_secs = 0;
  EXPECT_EQ(save_custody_policy(dir_.path(), invalid_policy).error().to_string(),
            "invalid custody policy: max_pin_duration_secs must be > 0");
  EXPECT_EQ(read_file(), kDefaultText);

  // A save replaces the file whole and keeps its mode.
  CustodyPolicy changed = default_custody_policy();
  changed.max_block_bytes = 1;
  ASSERT_TRUE(save_custody_policy(dir_.path(), changed));
  struct stat st {};
  ::stat((dir_.path() / kCustodyPolicyFileName).c_str(), &st);
  // The mask drops the file type bits. A plain new file under umask 022 would have mode 0644, so
  // 0640 shows that the old mode was carried over.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(load_custody_policy(dir_.path()), changed);
  // A single directory entry means no temporary file was left beside the policy.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);

  auto missing = save_custody_policy(dir_.path() / "absent", changed);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with(
      "invalid custody policy: failed to write " +
      (dir_.path() / "absent" / kCustodyPolicyFileName).string() + ": "));
}

TEST(AcceptancePolicyTest, FromText) {
  using AL = AcceptancePolicy::AllowList;
  // Only the exact words all and none are special; All and a padded all become list entries. Other
  // text is split at commas, pieces are trimmed (of U+3000 and U+00A0 too), empty ones are
  // dropped, and order and duplicates are kept. Empty text gives an empty list, not None.
  const std::pair<std::string, AcceptancePolicy> cases[] = {
      {"all", {AcceptancePolicy::All{}}},
      {"none", {AcceptancePolicy::None{}}},
      {"All", {AL{{"All"}}}},
      {" all", {AL{{"all"}}}},
      {" a , b,,\u3000c\u00a0, a", {AL{{"a", "b", "c", "a"}}}},
      {"", {AL{}}},
      {" , ,, ", {AL{}}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(acceptance_policy_from_text(text), expected) << text;
  }
}

// The optional list of further nodes served: written before `acceptance` only when it has
// entries (so default files stay as they were), read back, checked as node ids, and absent
// from files written before it existed.
TEST_F(CustodyPolicyTest, AllowedNodes) {
  const std::string did = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
  CustodyPolicy policy = default_custody_policy();
  policy.allowed_nodes = {did, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"};
  policy.acceptance = {AcceptancePolicy::AllowList{{"did:key:z6MkA"}}};
  ASSERT_TRUE(save_custody_policy(dir_.path(), policy));
  EXPECT_EQ(load_custody_policy(dir_.path()), policy);
  EXPECT_NE(read_file().find("allowed_nodes = [\"" + did + "\", \"d75a"), std::string::npos);

  auto python = testing::python_with("tomllib");
  // Without Python only this part is left out, as the checks after it do not need it. The
  // top-level lookup would fail if allowed_nodes had been written after the acceptance table's
  // header.
  if (python) {
    auto parsed = testing::run(*python + " -c " +
                               shell_quote("import tomllib,sys; d=tomllib.load(open(sys.argv[1],'rb'));"
                                           " print(d['allowed_nodes'][0], d['acceptance'])") +
                               " " + shell_quote(path_text()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, did + " {'AllowList': ['did:key:z6MkA']}\n");
  }

  policy.allowed_nodes.push_back("did:key:z6MkNotAKey");
  auto refused = save_custody_policy(dir_.path(), policy);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "invalid custody policy: allowed_nodes entry did:key:z6MkNotAKey is not a node id: "));
  EXPECT_TRUE(save_custody_policy(dir_.path(), default_custody_policy()));
  // The empty list leaves no key behind, so the file is the default text again.
  EXPECT_EQ(read_file(), kDefaultText);
  EXPECT_EQ(split_comma_list(" a, ,b,"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zinq::zivurerav
