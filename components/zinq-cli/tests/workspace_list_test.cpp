// `workspace list`: its options as the parser reads them, and the JSON row of a workspace
// (golden rows, read back unchanged by `jq -c .`).

#include "zinq/cli/workspace_list.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "test_dirs.hpp"
#include "zinq/protocol/wire_schema.hpp"

namespace zinq::cli {
namespace workspace_list_test {

// Holds a single did:key text that serves as --owner, --member and, since it also parses to a node
// id, --hosted-on.
constexpr std::string_view kUserDid = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";
constexpr std::string_view kParent = "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";
// Shares its UUID with kHostRoot. The two differ only in the prefix, urn:zinq:workspace: against
// urn:zinq:host:, so a row that lost the kind of its id would show up in the golden text.
constexpr std::string_view kChild = "urn:zinq:workspace:11111111-2222-4333-8444-555555555555";
constexpr std::string_view kHostRoot = "urn:zinq:host:11111111-2222-4333-8444-555555555555";

// The options of `list` from its words, or the parser's message.
std::variant<WorkspaceListOptions, std::string> parse_list(std::vector<std::string> words) {
  // The subcommand belongs to app, so the list pointer is good only while app lives. Everything
  // read from it has to be copied into the result before this function returns.
  CLI::App app("test");
  auto* list = app.add_subcommand("list");
  workspace_list_options_args(*list);
  words.insert(words.begin(), "list");
  // CLI11's parse overload for a vector takes the words last first and consumes them from the
  // back. For {"--ttl", "1"} the vector passed is {"1", "--ttl", "list"}; in plain order the
  // subcommand name would not be read first.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // The exception is turned into text here, so a case can look for a fragment of the message
    // with no try block of its own.
    return std::string(e.what());
  }
  // This call is outside the try, so only what app.parse throws becomes the string result.
  return workspace_list_options_from_matches(*list);
}

// For cases that must parse. It returns a value, so it can't use the ASSERT macros, which need a
// void function. ADD_FAILURE records the parser's message, and default options come back so that
// the caller's checks still run.
WorkspaceListOptions parsed(std::vector<std::string> words) {
  auto got = parse_list(std::move(words));
  if (auto* error = std::get_if<std::string>(&got)) ADD_FAILURE() << *error;
  return std::holds_alternative<WorkspaceListOptions>(got) ? std::get<WorkspaceListOptions>(got)
                                                           : WorkspaceListOptions{};
}

TEST(WorkspaceListOptions, NothingGivenLeavesEveryDefaultToItsUser) {
  const auto o = parsed({});
  EXPECT_FALSE(o.local || o.public_only || o.mine || o.owned);
  // Unset has to stay distinct from zero and from empty text, because --ttl 0 and --name "" are
  // both accepted as given values in the next test.
  EXPECT_FALSE(o.kind || o.name || o.min_pages || o.owner || o.hosted_on || o.member ||
               o.mounted_in || o.ttl || o.max_results);
}

TEST(WorkspaceListOptions, EveryOptionConverts) {
  const auto node = *core::parse_node_id_text(kUserDid);
  // Numbers sit at the edges of their ranges: 18446744073709551615 is 2^64 - 1, 65535 is 2^16 - 1,
  // and a ttl of 0 is a value and not an absence. The node id goes in as hex here and as a did:key
  // further down.
  const auto o = parsed({"--local", "--kind", "host-root", "--name", "Al", "--public",
                         "--min-pages", "18446744073709551615", "--owner", std::string(kUserDid),
                         "--hosted-on", core::node_id_to_hex(node), "--member",
                         std::string(kUserDid), "--mounted-in", std::string(kParent), "--mine",
                         "--owned", "--ttl", "0", "--max-results", "65535"});
  EXPECT_TRUE(o.local && o.public_only && o.mine && o.owned);
  EXPECT_EQ(o.kind, WorkspaceKindArg::HostRoot);
  EXPECT_EQ(o.name, "Al");
  EXPECT_EQ(o.min_pages, UINT64_MAX);
  // Stops the test before the dereferences below if one of these options is unset.
  ASSERT_TRUE(o.owner && o.member && o.hosted_on && o.mounted_in);
  EXPECT_EQ(o.owner->text(), kUserDid);
  EXPECT_EQ(o.member->text(), kUserDid);
  EXPECT_EQ(*o.hosted_on, node);
  EXPECT_EQ(o.mounted_in->urn(), kParent);
  EXPECT_EQ(o.ttl, 0);
  EXPECT_EQ(o.max_results, 65535);

  // Both spellings of one node id give the same value.
  EXPECT_EQ(parsed({"--hosted-on", std::string(kUserDid)}).hosted_on, node);
  EXPECT_EQ(parsed({"--ttl", "255"}).ttl, 255);
  // An empty name counts as given. Were it dropped, the field would be unset and would not compare
  // equal to "".
  EXPECT_EQ(parsed({"--name", ""}).name, "");
}

TEST(WorkspaceListOptions, ValuesThatDoNotConvertAreTheParsersError) {
  // The message is matched as a fragment, so a case pins only the part that tells its error from
  // the others.
  struct Case {
    std::vector<std::string> words;
    std::string in_message;
  };
  // The numeric cases go just past or well past the range: 256 for a ttl that ends at 255, 70000
  // for a limit of 65535, and 2^64 for --min-pages. "-1" must be read as the value of --ttl and
  // refused for its digit. The kind is spelled host-root on the command line, while the JSON row
  // writes host_root, so the JSON spelling is refused here, as is a capital letter. A bare UUID is
  // refused for --mounted-in, which needs the whole urn.
  const std::vector<Case> cases = {
      {{"--ttl", "256"}, "invalid value '256' for '<TTL>': number too large: at most 255"},
      {{"--ttl", "-1"}, "invalid digit"},
      {{"--max-results", "70000"}, "number too large: at most 65535"},
      {{"--min-pages", "18446744073709551616"}, "at most 18446744073709551615"},
      {{"--min-pages", "ten"}, "invalid digit"},
      {{"--kind", "host_root"}, "possible values: workspace, wallet, system, host-root, derived"},
      {{"--kind", "Workspace"}, "invalid value 'Workspace' for '<KIND>'"},
      {{"--mounted-in", "6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f"}, "expected urn:zinq:"},
      {{"--mounted-in", "my-workspace"}, "expected urn:zinq:"},
      {{"--owner", "did:key:abc"}, "invalid DID"},
      {{"--member", "alice"}, "invalid DID"},
      {{"--hosted-on", "abcd"}, "expected 64 lowercase hex characters"},
      // Each option at most once.
      {{"--local", "--local"}, "--local"},
      {{"--ttl", "1", "--ttl", "2"}, "--ttl"},
  };
  for (const auto& c : cases) {
    auto got = parse_list(c.words);
    // Reading the string below would throw if the words had parsed, so an accepted case ends the
    // test here and names its option.
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.words.front() << " accepted";
    EXPECT_NE(std::get<std::string>(got).find(c.in_message), std::string::npos)
        << std::get<std::string>(got);
  }
}

// A time on one fixed day, counted from midnight UTC. The fraction is added last and can be as
// fine as a nanosecond, which lets the rows show how many digits are written.
protocol::Instant at(int h, int m, int s, std::chrono::nanoseconds fraction = {}) {
  using namespace std::chrono;
  return sys_days{year{2026} / 12 / 17} + hours{h} + minutes{m} + seconds{s} + fraction;
}

// Sets only the id and the name. The other fields keep their defaults, so the row built from it
// shows which keys are left out when unset and which are written as 0 or false.
protocol::WorkspaceProfile minimal_row() {
  protocol::WorkspaceProfile p;
  p.workspace_id = *core::parse_workspace_id(kChild);
  p.name = *core::workspace_name_from_text("alpha");
  return p;
}

// Fills the optional fields that minimal_row leaves unset, so that their keys and their order
// appear in one row.
protocol::WorkspaceProfile full_row() {
  auto p = minimal_row();
  p.visibility = protocol::Visibility::Public;
  // The second owner collects the characters that need care in a JSON string: quote, backslash,
  // the controls with short escapes, two controls without one, and DEL. The slash and the two-byte
  // UTF-8 letter at the end must pass through unescaped.
  p.owner_dids = {std::string(kUserDid), "did:key:\"q\"\\\t\n\r\b\f\x01\x1f\x7f/\xC3\xA9"};
  p.caller_role = protocol::MemberRole::Owner;
  p.member_count = 3;
  p.join_policy = protocol::JoinPolicy::AutoJoinSelfScopedWrite;
  p.retention_policy = protocol::RetentionPolicy{protocol::RetentionPolicy::OnDemand{300}};
  p.source = protocol::AddrSource::Mdns;
  p.last_seen = at(11, 13, 56);
  // 120 milliseconds is written as .120, with its trailing zero, while last_seen above is a whole
  // second and gets no fraction at all.
  p.last_verified = at(11, 13, 56, std::chrono::milliseconds(120));
  p.page_count = 42;
  p.branch_count = 2;
  p.mount_count = 1;
  p.is_active = true;
  p.is_loaded = true;
  p.parent_id = *core::parse_workspace_id(kParent);
  return p;
}

// Covers the other forms of the fields in full_row: a host id, a retention policy without data,
// and the extremes of the counters. No owner or parent is set, so those keys must be missing.
protocol::WorkspaceProfile host_root_row() {
  auto p = minimal_row();
  p.workspace_id = *core::parse_workspace_id(kHostRoot);
  p.name = *core::workspace_name_from_text("host");
  p.kind = protocol::WorkspaceKind::HostRoot;
  p.caller_role = protocol::MemberRole::Reader;
  p.join_policy = protocol::JoinPolicy::InvitationOnly;
  p.retention_policy = protocol::RetentionPolicy{protocol::RetentionPolicy::AlwaysLoaded{}};
  p.source = protocol::AddrSource::Forwarded;
  // One microsecond prints six digits, .000001, and the 999999999 nanoseconds below print nine.
  // With .120 in the full row, the fraction comes in groups of three digits.
  p.last_seen = at(0, 0, 0, std::chrono::microseconds(1));
  p.last_verified = at(23, 59, 59, std::chrono::nanoseconds(999'999'999));
  // 4294967295 is 2^32 - 1 and must come out as a positive number.
  p.member_count = 4'294'967'295U;
  p.page_count = 9'007'199'254'740'992ULL;  // 2^53: jq keeps integers up to here exactly
  p.branch_count = 4'294'967'295U;
  return p;
}

// Owners, role, policies, source, times and parent have no key here at all, not a null. Counters
// and the two flags are written even when they are 0 or false.
const std::string kMinimalRow =
    R"({"workspace_id":"urn:zinq:workspace:11111111-2222-4333-8444-555555555555","name":"alpha",)"
    R"("kind":"workspace","visibility":"private","member_count":0,"page_count":0,)"
    R"("branch_count":0,"mount_count":0,"is_active":false,"is_loaded":false})";
const std::string kFullRow =
    R"({"workspace_id":"urn:zinq:workspace:11111111-2222-4333-8444-555555555555","name":"alpha",)"
    R"("kind":"workspace","visibility":"public","owner_dids":[")" + std::string(kUserDid) +
    R"(","did:key:\"q\"\\\t\n\r\b\f\u0001\u001f\u007f/)" "\xC3\xA9" R"("],)"
    R"("caller_role":"Owner","member_count":3,"join_policy":"AutoJoinSelfScopedWrite",)"
    R"("retention_policy":{"OnDemand":{"idle_ttl":300}},"source":"mdns",)"
    R"("last_seen":"2026-12-17T11:13:56Z","last_verified":"2026-12-17T11:13:56.120Z",)"
    R"("page_count":42,"branch_count":2,"mount_count":1,"is_active":true,"is_loaded":true,)"
    R"("parent_id":"urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f"})";
const std::string kHostRootRow =
    R"({"workspace_id":"urn:zinq:host:11111111-2222-4333-8444-555555555555","name":"host",)"
    R"("kind":"host_root","visibility":"private","caller_role":"Reader",)"
    R"("member_count":4294967295,"join_policy":"InvitationOnly",)"
    R"("retention_policy":"AlwaysLoaded","source":"forwarded",)"
    R"("last_seen":"2026-12-17T00:00:00.000001Z","last_verified":"2026-12-17T23:59:59.999999999Z",)"
    R"("page_count":9007199254740992,"branch_count":4294967295,"mount_count":0,)"
    R"("is_active":false,"is_loaded":false})";

TEST(WorkspaceRowSerialize, GoldenRows) {
  EXPECT_EQ(workspace_row_serialize(minimal_row()), kMinimalRow);
  EXPECT_EQ(workspace_row_serialize(full_row()), kFullRow);
  EXPECT_EQ(workspace_row_serialize(host_root_row()), kHostRootRow);

  // The sources other than `local` by name; `local` is left out.
  struct Source {
    protocol::AddrSource source;
    std::string key;
  };
  for (const auto& s : std::vector<Source>{{protocol::AddrSource::Local, ""},
                                           {protocol::AddrSource::NativeMdns,
                                            R"(,"source":"native_mdns")"},
                                           {protocol::AddrSource::Dns, R"(,"source":"dns")"}}) {
    auto p = minimal_row();
    p.source = s.source;
    // In a minimal row nothing is written between member_count and page_count except the source.
    // For Local the key is empty, so the search succeeds only if the two are neighbours, which
    // proves that the source was left out.
    const std::string want = R"("member_count":0)" + s.key + R"(,"page_count")";
    EXPECT_NE(workspace_row_serialize(p).find(want), std::string::npos) << s.key;
  }
  // Bytes that are not UTF-8 become U+FFFD, so the row stays JSON.
  auto p = minimal_row();
  // The literal is split after \xFF because a hex escape takes in every hex digit that follows,
  // and b is one. FF can't occur in UTF-8, C3 lacks its second byte, and ED A0 80 encodes a
  // surrogate. The last gives three replacement characters, one for each byte.
  p.owner_dids = {"a\xFF" "b\xC3", "\xED\xA0\x80"};
  EXPECT_NE(workspace_row_serialize(p).find(
                "[\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\",\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]"),
            std::string::npos)
      << workspace_row_serialize(p);
}

TEST(WorkspaceRowSerialize, JqGivesEachRowBackUnchanged) {
  if (testing::run_shell("command -v jq >/dev/null") != 0) GTEST_SKIP() << "jq missing";
  const std::string rows = kMinimalRow + "\n" + kFullRow + "\n" + kHostRootRow + "\n";
  // Ties the golden text to what the serializer writes now, so that the comparison with jq below
  // speaks for the real output. Each row ends in a newline because jq -c prints one value per
  // line.
  ASSERT_EQ(workspace_row_serialize(minimal_row()) + "\n" + workspace_row_serialize(full_row()) +
                "\n" + workspace_row_serialize(host_root_row()) + "\n",
            rows);
  testing::TempDir dir("zinq-rows");
  const auto in = dir.write("rows", rows);
  const auto back = dir.path() / "back";
  ASSERT_EQ(testing::run_shell("jq -c . < " + in.string() + " > " + back.string()), 0);
  EXPECT_EQ(testing::read_file(back), rows);
}

// A profile arrives over the wire; a seed phrase a peer put in it is never written out.
TEST(WorkspaceRowSerialize, SeedPhraseInTheProfileChangesNothing) {
  const auto profile = full_row();
  const std::vector<std::uint8_t> plain = protocol::encode(profile);
  ASSERT_FALSE(plain.empty());
  // In CBOR the top three bits of the first byte give the type, 101 for a map, and the low five
  // bits hold the entry count directly when it is below 24.
  ASSERT_EQ(plain[0] & 0xE0, 0xA0) << "a map of fewer than 24 entries";
  // One more entry must still fit in the low five bits. From 24 on the count moves to a following
  // byte, and adding 1 to the first byte would no longer be enough.
  ASSERT_LT(plain[0] & 0x1F, 23);
  std::vector<std::uint8_t> with_seed = plain;
  // The map now announces one entry more, and since it is the outermost item, the key and value
  // appended at the end of the buffer become that entry.
  with_seed[0] = static_cast<std::uint8_t>(with_seed[0] + 1);
  const std::string key = "seed_phrase";
  const std::string phrase = "abandon ability able about above absent absorb abstract";
  // A text shorter than 24 bytes has its length in the head byte: the key has 11 bytes, so the
  // head is 0x6B.
  with_seed.push_back(static_cast<std::uint8_t>(0x60 + key.size()));
  with_seed.insert(with_seed.end(), key.begin(), key.end());
  // The phrase has 55 bytes, too many for the head byte, so 0x78 says that the length follows in
  // one byte of its own, here 0x37.
  with_seed.push_back(0x78);
  with_seed.push_back(static_cast<std::uint8_t>(phrase.size()));
  with_seed.insert(with_seed.end(), phrase.begin(), phrase.end());

  auto from_plain = protocol::decode<protocol::WorkspaceProfile>(plain);
  auto from_seeded = protocol::decode<protocol::WorkspaceProfile>(with_seed);
  ASSERT_TRUE(from_plain.has_value());
  // The unknown key must not make decoding fail. Without this check, the equal rows below would
  // not show that a profile with an extra entry is still accepted.
  ASSERT_TRUE(from_seeded.has_value());
  const std::string row = workspace_row_serialize(*from_seeded);
  EXPECT_EQ(row, workspace_row_serialize(*from_plain));
  EXPECT_EQ(row, kFullRow);
  // Searches for the key and for the first word of the phrase separately, so either one alone in
  // the row would be caught.
  EXPECT_EQ(row.find("seed"), std::string::npos);
  EXPECT_EQ(row.find("abandon"), std::string::npos);
}

}  // namespace workspace_list_test
}  // namespace zinq::cli
