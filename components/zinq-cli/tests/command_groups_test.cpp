// The workspace, client and bench groups as the parser sees a command line: each line becomes
// its record, or the parser's usage error (status 2) with the reason it names.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "bench/bench_command_args.hpp"
#include "client/client_command_args.hpp"
#include "program/command_tree.hpp"
#include "workspace/workspace_command_args.hpp"

namespace zinq::cli {
namespace {

// Lower-case on purpose: the tests below put it into URNs and compare one with the text that the
// parsed id gives back.
const std::string kUuid = "6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";

// The parsed line's group node, or the parser's own answer.
struct Parsed {
  // Holds exactly one of the two outcomes. Reading the other one throws, so callers ask refused()
  // before using group() or exit().
  std::variant<ParsedCommandLine, ParseExit> line;
  // Looks up the parser node whose name equals the parsed command, or gives null if none does. The
  // pointer is reached through the parsed tree, so the Parsed object has to stay alive while it is
  // used.
  const CLI::App* group() const {
    const auto& parsed = std::get<ParsedCommandLine>(line);
    for (const auto& entry : parsed.tree->commands) {
      if (entry.name == parsed.command) return entry.node;
    }
    return nullptr;
  }
  bool refused() const { return std::holds_alternative<ParseExit>(line); }
  const ParseExit& exit() const { return std::get<ParseExit>(line); }
};

Parsed parse(std::vector<std::string> words) { return {parse_command_line(words)}; }

// A usage error: status 2 and, when given, a text its message contains.
void expect_usage_error(const std::vector<std::string>& words, const std::string& says = "") {
  // An ASSERT in this helper ends the helper alone, so the calling test goes on to its next line.
  // With `says` empty just the refusal and the status are checked.
  auto parsed = parse(words);
  std::string line;
  // Joins the words into one line to label failures, since many calls share this code.
  for (const auto& w : words) line += w + " ";
  ASSERT_TRUE(parsed.refused()) << line;
  EXPECT_EQ(parsed.exit().status, 2) << line;
  if (!says.empty()) {
    EXPECT_NE(parsed.exit().err.find(says), std::string::npos)
        << line << "\n" << parsed.exit().err;
  }
}

// Parses the line and turns its group node into a record. A refused line is reported as a failure
// and gives a default record, because asking for the group of a refused line would throw.
WorkspaceCommand workspace(const std::vector<std::string>& words) {
  auto parsed = parse(words);
  EXPECT_FALSE(parsed.refused()) << (parsed.refused() ? parsed.exit().err : "");
  if (parsed.refused()) return {};
  return workspace_command_from_matches(*parsed.group()).value();
}

// Works like workspace(), for lines that start with the client group.
ClientCommand client(const std::vector<std::string>& words) {
  auto parsed = parse(words);
  EXPECT_FALSE(parsed.refused()) << (parsed.refused() ? parsed.exit().err : "");
  if (parsed.refused()) return {};
  return client_command_from_matches(*parsed.group()).value();
}

// Works like workspace(), for lines that start with the bench group.
BenchCommand bench_line(const std::vector<std::string>& words) {
  auto parsed = parse(words);
  EXPECT_FALSE(parsed.refused()) << (parsed.refused() ? parsed.exit().err : "");
  if (parsed.refused()) return {};
  return bench_command_from_matches(*parsed.group()).value();
}

TEST(WorkspaceGroup, LinesBecomeRecords) {
  using W = WorkspaceCommand;
  // The spaces around the name must survive: parsing does not trim it.
  EXPECT_EQ(std::get<W::Create>(workspace({"workspace", "create", "--name", " My WS "}).value).name,
            " My WS ");
  EXPECT_EQ(std::get<W::Create>(workspace({"workspace", "create", "--name=x"}).value).name, "x");
  EXPECT_TRUE(std::holds_alternative<W::List>(workspace({"workspace", "list"}).value));
  // The plural "workspaces" is accepted as well, and group() must still find the node for it.
  EXPECT_TRUE(std::holds_alternative<W::Current>(workspace({"workspaces", "current"}).value));

  const auto retention = std::get<W::SetRetention>(
      workspace({"workspace", "set-retention", "demo", "on-demand"}).value);
  EXPECT_EQ(retention.workspace.text, "demo");
  EXPECT_EQ(retention.policy, RetentionPolicyArg::OnDemand);
  EXPECT_EQ(retention.idle_ttl, 300U);  // the registered default
  // The option may stand before or after the positional words, with a space or an equals sign. A
  // single leading plus is allowed, and the largest value is 2^64 - 1.
  struct Ttl {
    std::vector<std::string> words;
    std::uint64_t want;
  };
  const Ttl ttls[] = {
      {{"--idle-ttl", "0", "x", "always-loaded"}, 0},
      {{"x", "always-loaded", "--idle-ttl", "+5"}, 5},
      {{"x", "on-demand", "--idle-ttl=18446744073709551615"}, 18446744073709551615ULL},
  };
  for (const auto& c : ttls) {
    std::vector<std::string> words{"workspace", "set-retention"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(std::get<W::SetRetention>(workspace(words).value).idle_ttl, c.want);
  }

  // The form of the text decides which reference it becomes: eight hex digits, capitals included,
  // are a short id, a name with such a suffix is both, and the URN prefix makes a URN.
  const auto short_id = std::get<W::Info>(workspace({"workspace", "info", "0A1B2C3D"}).value);
  EXPECT_TRUE(short_id.workspace.ref.get_if<core::WorkspaceRef::ShortId>());
  const auto named = std::get<W::Owner>(workspace({"workspace", "owner", "demo-0a1b2c3d"}).value);
  EXPECT_TRUE(named.workspace.ref.get_if<core::WorkspaceRef::NameWithShortId>());
  const auto urn = std::get<W::Use>(
      workspace({"workspace", "use", "urn:zinq:workspace:" + kUuid}).value);
  EXPECT_TRUE(urn.workspace_ref.ref.get_if<core::WorkspaceRef::Urn>());

  // Identity and role are carried on as typed; "did:key:z6Mk" is no complete key and is still
  // accepted here.
  const auto invite = std::get<W::Invite>(
      workspace({"workspace", "invite", "demo", "did:key:z6Mk", "Superuser"}).value);
  EXPECT_EQ(invite.identity, "did:key:z6Mk");
  EXPECT_EQ(invite.role, "Superuser");  // the role is the node's to judge
  EXPECT_EQ(std::get<W::Rename>(workspace({"workspace", "rename", "a", "New Name"}).value).name,
            "New Name");
  EXPECT_EQ(std::get<W::Revoke>(workspace({"workspace", "revoke", "a", "m"}).value).identity, "m");
  EXPECT_TRUE(std::holds_alternative<W::Unload>(workspace({"workspace", "unload", "a"}).value));
}

TEST(WorkspaceGroup, UsageErrors) {
  const std::vector<std::string> base = {"workspace", "set-retention", "x", "on-demand"};
  // Adds words to a copy of a valid line, so each failure comes from the added words and `base`
  // stays usable for the next call.
  auto with = [&](std::vector<std::string> more) {
    auto words = base;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  expect_usage_error({"workspace", "create", "positional-name"});
  expect_usage_error({"workspace", "create"}, "--name is required");
  // Giving the option twice is an error; the last value does not quietly win.
  expect_usage_error(with({"--idle-ttl", "1", "--idle-ttl", "2"}));
  expect_usage_error(with({"--idle-ttl", "-1"}));
  expect_usage_error(with({"--idle-ttl", "10s"}), "invalid value '10s' for '<IDLE_TTL>'");
  // One more than the largest 64-bit value, which must be refused and not wrap round to 0.
  expect_usage_error(with({"--idle-ttl", "18446744073709551616"}), "number too large");
  // One plus sign is accepted above, but two are not, and neither is a leading space.
  expect_usage_error(with({"--idle-ttl", "++5"}));
  expect_usage_error(with({"--idle-ttl", " 5"}));
  expect_usage_error({"workspace", "set-retention", "x", "On-Demand"},
                     "possible values: always-loaded, on-demand");
  expect_usage_error({"workspace", "set-retention", "x", "ondemand"});
  // Once a text starts with the URN prefix it has to be a valid URN. It does not fall back to
  // being read as a name, and the message names the argument at fault.
  expect_usage_error({"workspace", "info", "urn:zinq:workspace:not-a-uuid"},
                     "invalid value 'urn:zinq:workspace:not-a-uuid' for '<WORKSPACE>'");
  expect_usage_error({"workspace", "use", "urn:zinq:wallet:nope"}, "'<WORKSPACE_REF>'");
  // These lines have a word too many or too few for their command, and both count as usage errors.
  expect_usage_error({"workspace", "current", "extra"});
  expect_usage_error({"workspace", "use", "a", "b"});
  expect_usage_error({"workspace", "invite", "a", "b"});
  expect_usage_error({"workspace", "suspend", "a"});
  expect_usage_error({"workspace", "revoke", "a", "b", "c"});
  expect_usage_error({"workspace", "frobnicate"});
  // The group word alone prints the group's help.
  auto bare = parse({"workspace"});
  ASSERT_TRUE(bare.refused());
  EXPECT_EQ(bare.exit().status, 2);
  // The help text arrives in `err` along with status 2, so a group without a command counts as a
  // failed call.
  EXPECT_NE(bare.exit().err.find("Usage: zinq workspace"), std::string::npos);
}

TEST(ClientGroup, LinesBecomeRecords) {
  using C = ClientCommand;
  // With no options the format is JSON, and branch and workspace stay empty instead of being
  // filled with a default.
  const auto query = std::get<C::Query>(client({"client", "query", "ASK {}"}).value);
  EXPECT_EQ(query.sparql, "ASK {}");
  EXPECT_EQ(query.format, OutputFormat::Json);
  EXPECT_FALSE(query.branch);
  EXPECT_FALSE(query.workspace);

  // The branch name is lower-cased while parsing, so "Main" becomes "main"; the workspace keeps
  // its text as typed.
  const auto tsv = std::get<C::Query>(
      client({"client", "query", "--format", "tsv", "--branch", "Main", "--workspace", "demo",
              "SELECT * {}"})
          .value);
  EXPECT_EQ(tsv.format, OutputFormat::Tsv);
  EXPECT_EQ(std::get<core::BranchName>(*tsv.branch).to_string(), "main");
  EXPECT_EQ(tsv.workspace->text, "demo");

  // The lower-case prefix "urn:zinq:branch:" makes the value a branch id, where other text makes a
  // branch name. Reading the wrong alternative would throw and fail the test.
  const auto by_id = std::get<C::Update>(
      client({"client", "update", "--branch=urn:zinq:branch:" + kUuid, "INSERT DATA {}"}).value);
  EXPECT_EQ(std::get<core::BranchId>(*by_id.branch).urn(), "urn:zinq:branch:" + kUuid);

  const auto import = std::get<C::Import>(client({"client", "import", "data.nt"}).value);
  EXPECT_EQ(import.file, "data.nt");
  EXPECT_FALSE(import.graph);
  const auto graph = std::get<C::Import>(
      client({"client", "import", "--graph", "http://g", "data.nt"}).value);
  EXPECT_EQ(graph.graph, "http://g");
  EXPECT_TRUE(std::holds_alternative<C::Explain>(client({"client", "explain", "ASK {}"}).value));

  // Branch commands are nested: the client record holds a branch command, which has a variant of
  // its own, hence the two std::get calls.
  const auto create = std::get<BranchCommand::Create>(
      std::get<C::Branch>(
          client({"client", "branch", "create", "Release/Next", "--from", "Main"}).value)
          .command.value);
  // Branch names may contain a slash, and both the new name and the one given with --from are
  // lower-cased.
  EXPECT_EQ(create.name.to_string(), "release/next");
  EXPECT_EQ(create.from->to_string(), "main");
  const auto remove = std::get<BranchCommand::Delete>(
      std::get<C::Branch>(client({"client", "branch", "delete", "Feature/X"}).value)
          .command.value);
  EXPECT_EQ(remove.name.to_string(), "feature/x");
  EXPECT_TRUE(std::holds_alternative<BranchCommand::List>(
      std::get<C::Branch>(client({"client", "branch", "list"}).value).command.value));
}

TEST(ClientGroup, TheBranchPrefixInCapitalsIsAName) {
  // Lower-cased, the text would be an id: it is judged as a branch name all the same, and
  // refused as one (a name has no ":"), not with the id's UUID message.
  auto parsed = parse({"client", "query", "--branch", "URN:ZINQ:BRANCH:" + kUuid, "ASK {}"});
  // The expected outcome is taken from the core function that judges branch names, so the test
  // follows its rules and its error text instead of repeating them.
  const auto as_name = core::branch_name_from_text("URN:ZINQ:BRANCH:" + kUuid);
  if (as_name) {
    ASSERT_FALSE(parsed.refused());
    const auto query = std::get<ClientCommand::Query>(
        client_command_from_matches(*parsed.group()).value().value);
    EXPECT_TRUE(std::holds_alternative<core::BranchName>(*query.branch));
  } else {
    ASSERT_TRUE(parsed.refused());
    EXPECT_NE(parsed.exit().err.find(as_name.error().to_string()), std::string::npos)
        << parsed.exit().err;
    EXPECT_EQ(parsed.exit().err.find("UUID"), std::string::npos) << parsed.exit().err;
  }
  // A plain name in capitals is a name.
  const auto query = std::get<ClientCommand::Query>(
      client({"client", "query", "--branch", "URN-ZINQ-BRANCH", "ASK {}"}).value);
  EXPECT_EQ(std::get<core::BranchName>(*query.branch).to_string(), "urn-zinq-branch");
}

TEST(ClientGroup, UsageErrors) {
  // Lower-case, the prefix commits the text to being an id, so the error is about the UUID. The
  // test above shows the contrast with the prefix in capitals.
  expect_usage_error({"client", "query", "--branch", "urn:zinq:branch:nope", "ASK {}"},
                     "invalid UUID after prefix");
  // Format names are matched with their case, so "JSON" is refused though "json" is valid.
  expect_usage_error({"client", "query", "--format", "JSON", "ASK {}"}, "possible values");
  expect_usage_error({"client", "query", "--format", "xml", "ASK {}"});
  // The format option belongs to query; explain refuses it even with a valid value.
  expect_usage_error({"client", "explain", "--format", "json", "ASK {}"});
  expect_usage_error({"client", "query"}, "SPARQL is required");
  expect_usage_error({"client", "query", "--branch", "a", "--branch", "b", "ASK {}"});
  expect_usage_error({"client", "query", "--workspace", "urn:zinq:workspace:x", "ASK {}"},
                     "'<WORKSPACE>'");
  expect_usage_error({"client", "branch", "create"});
  // An empty text is no branch name, so it is refused and not treated as if --from were absent.
  expect_usage_error({"client", "branch", "create", "a", "--from", ""});
  expect_usage_error({"client", "branch", "delete", "bad name!"}, "'<NAME>'");
  expect_usage_error({"client", "branch", "list", "extra"});
  // Both the client group and the branch group inside it print their own usage when no command
  // follows, so the expected path depends on the number of words.
  for (const auto& bare : {std::vector<std::string>{"client"}, {"client", "branch"}}) {
    auto parsed = parse(bare);
    ASSERT_TRUE(parsed.refused());
    EXPECT_EQ(parsed.exit().status, 2);
    const std::string usage =
        bare.size() == 1 ? "Usage: zinq client " : "Usage: zinq client branch ";
    EXPECT_NE(parsed.exit().err.find(usage), std::string::npos)
        << parsed.exit().err;
  }
}

TEST(BenchGroup, LinesBecomeRecords) {
  // Pins the defaults of a bare run. Values without a default stay empty, so later code can tell
  // "not given" from a given value.
  const auto defaults = std::get<BenchCommand::Run>(bench_line({"bench", "run"}).value).args;
  EXPECT_EQ(defaults.target, bench::BenchTarget::Quic);
  EXPECT_FALSE(defaults.url);
  EXPECT_FALSE(defaults.ticket);
  EXPECT_FALSE(defaults.discover);  // set by the runner's check, not by the parser
  EXPECT_EQ(defaults.language, bench::BenchLanguage::Sparql);
  EXPECT_EQ(defaults.dataset, bench::BenchDataset::Lubm);
  EXPECT_EQ(defaults.universities, 10U);
  EXPECT_EQ(defaults.seed, 0U);
  EXPECT_FALSE(defaults.graph);
  EXPECT_FALSE(defaults.workspace);
  EXPECT_FALSE(defaults.skip_ingest || defaults.debug || defaults.markdown);

  // Gives all the options in one line to show that none excludes another in the parser: an HTTP
  // target is accepted together with --discover and --ticket. Zero universities and the largest
  // 64-bit seed are valid too.
  const auto given = std::get<BenchCommand::Run>(
      bench_line({"bench", "run", "--target", "http", "--url", "http://127.0.0.1:7878",
                  "--language", "cypher", "--dataset", "lubm-star", "--universities", "0",
                  "--seed", "18446744073709551615", "--graph", "urn:g", "--workspace", "demo",
                  "--skip-ingest", "--debug", "--markdown", "--discover", "--ticket", "T"})
          .value)
                         .args;
  EXPECT_EQ(given.target, bench::BenchTarget::Http);
  EXPECT_EQ(given.url, "http://127.0.0.1:7878");
  EXPECT_EQ(given.ticket, "T");
  EXPECT_TRUE(given.discover && given.skip_ingest && given.debug && given.markdown);
  EXPECT_EQ(given.language, bench::BenchLanguage::Cypher);
  EXPECT_EQ(given.dataset, bench::BenchDataset::LubmStar);
  EXPECT_EQ(given.universities, 0U);
  EXPECT_EQ(given.seed, 18446744073709551615ULL);
  EXPECT_EQ(given.graph, "urn:g");
  // Must be an ASSERT, as the next two checks dereference the workspace.
  ASSERT_TRUE(given.workspace);
  EXPECT_EQ(given.workspace->text, "demo");
  EXPECT_TRUE(given.workspace->ref.get_if<core::WorkspaceRef::Name>());

  // The scale and the seed default to the same 10 and 0 as for a run.
  const auto generate =
      std::get<BenchCommand::Generate>(bench_line({"bench", "generate"}).value).args;
  EXPECT_EQ(generate.universities, 10U);
  EXPECT_EQ(generate.seed, 0U);
  EXPECT_EQ(generate.output, "components/zinq-bench/data/generated/lubm.nt");
  // The number of universities is limited to 32 bits, and 4294967295 is the largest that fits. A
  // leading plus is accepted here as it is for --idle-ttl.
  const auto scaled = std::get<BenchCommand::Generate>(
      bench_line({"bench", "generate", "--universities", "+4294967295", "--output", "x.nt"})
          .value)
                          .args;
  EXPECT_EQ(scaled.universities, 4294967295U);
  EXPECT_EQ(scaled.output, "x.nt");
}

TEST(BenchGroup, UsageErrors) {
  // One above that largest value, so it must be refused as too large and not cut down to 0.
  expect_usage_error({"bench", "run", "--universities", "4294967296"}, "number too large");
  expect_usage_error({"bench", "run", "--seed", "-1"});
  // The listed choices are exact: capitals, an underscore in place of the hyphen, or an unknown
  // word are refused, and the message shows the valid values.
  expect_usage_error({"bench", "run", "--target", "QUIC"}, "possible values: http, quic");
  expect_usage_error({"bench", "run", "--dataset", "lubm_star"}, "lubm, lubm-star");
  expect_usage_error({"bench", "run", "--language", "gql"}, "sparql, cypher");
  expect_usage_error({"bench", "run", "--workspace", "urn:zinq:workspace:x"}, "'<WORKSPACE>'");
  expect_usage_error({"bench", "run", "--output", "x"});  // generate's option
  expect_usage_error({"bench", "generate", "--target", "http"});  // run's option
  // A number with a unit suffix is refused whole; the leading 1 is not taken by itself.
  expect_usage_error({"bench", "generate", "--universities", "1k"});
  // As with the other groups, the word alone is refused and answered with the group's usage.
  auto bare = parse({"bench"});
  ASSERT_TRUE(bare.refused());
  EXPECT_NE(bare.exit().err.find("Usage: zinq bench"), std::string::npos);
}

}  // namespace
}  // namespace zinq::cli
