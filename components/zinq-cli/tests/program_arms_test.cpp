// The program's arms in-process: command lines parsed by the real tree and run by the dispatcher
// against the scripted stub node on 127.0.0.1. What the stub received is read back with
// python3-cbor2, an outside reader of the wire form.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stub_process.hpp"
#include "zinq/cli/client_command.hpp"
#include "zinq/cli/program.hpp"
#include "zinq/cli/workspace_command.hpp"
#include "zinq/node_identity/env.hpp"
#include "zinq/node_identity/env_file.hpp"
#include "zinq/protocol/records/graph_store.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/protocol/records/workspace.hpp"
#include "zinq/protocol/wire_schema.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::cli {
namespace {

using nlohmann::json;
using protocol::MessageType;
using client_quic::testing::frame_step;
using client_quic::testing::StubNode;
using Payload = protocol::WorkspacePayload;

const std::string kUrn = "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";

// Writes each byte as two lowercase digits, high half first, so 0x0a becomes "0a". The stub's
// script is JSON, which is why the encoded records travel as text.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Encodes one record and wraps it with its message type as a single scripted frame. The type and
// the record are passed separately and nothing checks that they match, so the caller has to pair
// them.
template <class T>
json step(MessageType type, const T& record) {
  return frame_step(protocol::to_u8(type), hex(protocol::encode(record)));
}

// A successful version 1 response around the payload. The payload need not fit the request: the
// tests use that to provoke the wrong-variant error and the failed Hosts lookup.
json workspace_answer(Payload payload) {
  return step(MessageType::WorkspaceResponse,
              protocol::WorkspaceResponse{1, protocol::WorkspaceResult{protocol::WorkspaceResult::Ok{std::move(payload)}}});
}

// Sets only the id and the name; everything else keeps its default, which is why texts made from
// it say "not loaded". The value() calls throw on a bad name, so a mistake here ends the test at
// once.
protocol::WorkspaceProfile profile(const std::string& name) {
  protocol::WorkspaceProfile p;
  p.workspace_id = core::parse_workspace_id(kUrn).value();
  p.name = core::workspace_name_from_text(name).value();
  return p;
}

// True only if the interpreter starts and the module imports. Without it the tests still compare
// the printed texts and leave out only the checks on the recorded requests.
bool have_cbor2() { return std::system("/usr/bin/python3 -c 'import cbor2' >/dev/null 2>&1") == 0; }

// Fixture for running command lines inside the test process. A test sets token and resolver, may
// call serve() to start a stub, then calls run() as often as it likes and check_requests() last,
// since that stops the stub. The working directory and the ProcessEnv singleton are shared by the
// whole process, so SetUp and TearDown put both in order around each test.
class ProgramArms : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = client_quic::testing::make_temp_dir("zinq-program-arms");
    std::filesystem::create_directories(dir_ / "rec");
    std::filesystem::create_directories(dir_ / "work");
    // The old directory is kept for TearDown. The tests work from an empty "work" directory
    // because `workspace use` writes .env.local into the current one, which must not be the
    // directory the tests were started from.
    std::error_code ec;
    start_dir_ = std::filesystem::current_path(ec);
    std::filesystem::current_path(dir_ / "work");
    ::unsetenv("ZINQ_WORKSPACE");
    // The variable is cleared in the overlay as well as in the real environment just above: a
    // value left in either could give a command a workspace that the test did not choose.
    node_identity::ProcessEnv::instance().unset("ZINQ_WORKSPACE");
  }
  void TearDown() override {
    // The order matters: the stub goes first, as its files are in dir_, and the process leaves the
    // directory before it is deleted.
    stub_.reset();
    node_identity::ProcessEnv::instance().unset("ZINQ_WORKSPACE");
    std::filesystem::current_path(start_dir_);
    std::filesystem::remove_all(dir_);
  }

  // Starts a stub that answers on one ALPN with the given steps and records what it gets under
  // "rec". A second call replaces the stub, but the new one is built before the old one is
  // destroyed, and "rec" is not emptied, so a test that wants a fresh record has to clear it
  // first.
  void serve(const std::string& alpn, json steps, std::optional<json> body = std::nullopt) {
    json script = {{"record_dir", (dir_ / "rec").string()},
                   {"alpns", {{alpn, std::move(steps)}}}};
    // The entry exists only when a body is passed; an empty JSON object counts as passed, while
    // nullopt leaves the key out of the script.
    if (body) script["bodies"] = {{alpn, *body}};
    stub_ = std::make_unique<StubNode>(dir_, script);
  }

  // Parses `words` after "--ticket <stub>" and dispatches the line; the text printed on the
  // context's output, "|", then the outcome ("error: " before an error).
  std::string run(std::vector<std::string> words) {
    std::vector<std::string> args;
    // Without a stub the words go to the parser alone, so a test can name its own target or none.
    // A stopped stub still counts, since the pointer stays set.
    if (stub_) args = {"--ticket", stub_->ticket};
    args.insert(args.end(), words.begin(), words.end());
    auto parsed = parse_command_line(args);
    // The status is part of the text so that a test can tell a usage error, as in "parse exit 2",
    // from a command that was parsed and then failed.
    if (auto* exit = std::get_if<ParseExit>(&parsed)) return "parse exit " + std::to_string(exit->status) + ": " + exit->err;
    auto line = std::get<ParsedCommandLine>(std::move(parsed));
    const auto out_path = dir_ / "out.txt";
    ProgramContext context;
    // The lambda reads the member when it is called and the resolver is copied on each run, so a
    // test can change either between two runs.
    context.load_session_token = [this]() { return token; };
    context.resolve_workspace_ref = resolver;
    context.out = std::fopen(out_path.c_str(), "wb");
    // value() throws if the run itself broke, which fails the test; what remains is the command's
    // own result, text or error.
    auto outcome = rt.block_on(dispatch_command(line, context, true)).value();
    // Closing flushes the stdio buffer; reading the file before this could miss the end of the
    // output.
    std::fclose(context.out);
    std::ifstream in(out_path);
    std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return printed + "|" + (outcome ? *outcome : "error: " + outcome.error());
  }

  // Stops the stub, then runs python with `code` after a prelude: `reqs(alpn)` gives the decoded
  // requests of that ALPN in arrival order.
  void check_requests(const std::string& code) {
    // The record is read only after the stub has stopped, so it can no longer change. Any run()
    // meant to reach the stub has to come before this call.
    if (stub_) stub_->stop();
    const std::string prelude =
        "import cbor2, json, os, sys\n"
        "d = sys.argv[1]\n"
        "def rows(alpn):\n"
        "    p = os.path.join(d, 'received.jsonl')\n"
        "    if not os.path.exists(p): return []\n"
        "    return [r for r in map(json.loads, open(p)) if r.get('alpn') == alpn]\n"
        "def reqs(alpn):\n"
        "    return [cbor2.load(open(os.path.join(d, r['file']), 'rb')) for r in rows(alpn)]\n";
    std::ofstream(dir_ / "check.py") << prelude << code;
    const std::string cmd = "/usr/bin/python3 " + (dir_ / "check.py").string() + " " + (dir_ / "rec").string();
    // Python exits with a nonzero status on a failed assert and also on a wrong count: "(r,) =
    // reqs(...)" raises if there are no requests or two. The snippets therefore check how many
    // requests arrived as well as what was in them.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << code;
  }

  [[nodiscard]] bool stub_received_nothing() const {
    // Takes the absence of the record file as proof, so it means something only while "rec" is
    // fresh: once one request has been recorded the answer stays false.
    return !std::filesystem::exists(dir_ / "rec" / "received.jsonl");
  }

  runtime::Runtime rt{2};
  std::filesystem::path dir_, start_dir_;
  std::unique_ptr<StubNode> stub_;
  // Has three states: a token, an empty optional for no session, and an error for a token store
  // that failed. The default lets mutating subcommands pass the session rule.
  std::expected<std::optional<std::string>, std::string> token = std::optional<std::string>("tok-1");
  // Accepts only full workspace URNs unless a test puts its own coroutine here.
  WorkspaceRefResolver resolver = resolve_workspace_urn_only;
};

// Every subcommand that sends one operation: its text on the expected answer, and the request.
TEST_F(ProgramArms, WorkspaceOperationsAndTheirTexts) {
  // One row is one command line, the payload the stub answers with, the expected start of run()'s
  // result and a Python condition on the request.
  struct Case {
    std::vector<std::string> words;
    Payload answer;
    std::string expect;
    std::string operation;  // python: the decoded 'operation' of the request
  };
  const std::string w = kUrn;
  // The two set-retention rows show how the options map: on-demand without --idle-ttl sends 300,
  // while always-loaded sends the bare policy name and drops the +7 it was given. The reactivate
  // row goes through the "workspaces" alias. In the last row the request is still sent and
  // recorded; only the answer is refused.
  const std::vector<Case> cases = {
      {{"workspace", "create", "--name", "demo"}, {Payload::Created{profile("demo")}},
       "|Created workspace: " + w, "op['Create']['name'] == 'demo' and 'caller_did' not in op['Create']"},
      {{"workspace", "owner", w}, {Payload::OwnerDid{"did:key:z6MkOwner"}}, "|did:key:z6MkOwner",
       "op == {'Owner': {'workspace_id': '" + w + "'}}"},
      {{"workspace", "rotate-key", w}, {Payload::Ack{}}, "|Rotated key for workspace " + w,
       "op == {'RotateKey': {'workspace_id': '" + w + "'}}"},
      {{"workspace", "rename", w, "New Name"}, {Payload::Ack{}}, "|Renamed workspace " + w + " to \"New Name\"",
       "op == {'Rename': {'workspace_id': '" + w + "', 'new_name': 'New Name'}}"},
      {{"workspace", "set-retention", w, "on-demand"}, {Payload::Ack{}},
       "|Set retention policy for " + w + " to OnDemand(300s)",
       "op == {'SetRetention': {'workspace_id': '" + w + "', 'policy': {'OnDemand': {'idle_ttl': 300}}}}"},
      {{"workspace", "set-retention", w, "always-loaded", "--idle-ttl", "+7"}, {Payload::Ack{}},
       "|Set retention policy for " + w + " to AlwaysLoaded",
       "op == {'SetRetention': {'workspace_id': '" + w + "', 'policy': 'AlwaysLoaded'}}"},
      {{"workspace", "load", w}, {Payload::WorkspaceDetail{profile("demo")}}, "|Loaded workspace demo (" + w + ")",
       "op == {'Load': {'workspace_id': '" + w + "'}}"},
      {{"workspace", "unload", w}, {Payload::Ack{}}, "|Unloaded workspace " + w,
       "op == {'Unload': {'workspace_id': '" + w + "'}}"},
      {{"workspace", "delete", w}, {Payload::Ack{}}, "|Deleted workspace " + w,
       "op == {'Delete': {'workspace_id': '" + w + "'}}"},
      {{"workspace", "invite", w, "did:key:z6MkBob", "Writer"}, {Payload::Ack{}},
       "|Invited did:key:z6MkBob as Writer to workspace " + w,
       "op == {'Invite': {'workspace_id': '" + w + "', 'invitee_did': 'did:key:z6MkBob', 'role': 'Writer'}}"},
      {{"workspace", "members", w}, {Payload::Members{{}}}, "|No members found.",
       "op == {'Members': {'workspace_id': '" + w + "'}}"},
      {{"workspace", "members", w},
       {Payload::Members{{{"did:key:a", "Owner", "active"}, {"did:key:b", "Reader", "invited"}}}},
       "|DID | Role | State\ndid:key:a | Owner | active\ndid:key:b | Reader | invited",
       "op == {'Members': {'workspace_id': '" + w + "'}}"},
      {{"workspace", "accept-invite", w}, {Payload::Ack{}}, "|Accepted invitation to workspace " + w,
       "op == {'AcceptInvite': {'workspace_id': '" + w + "'}}"},
      {{"workspace", "decline-invite", w}, {Payload::Ack{}}, "|Declined invitation to workspace " + w,
       "op == {'DeclineInvite': {'workspace_id': '" + w + "'}}"},
      {{"workspace", "suspend", w, "did:key:b"}, {Payload::Ack{}}, "|Suspended did:key:b in workspace " + w,
       "op == {'Suspend': {'workspace_id': '" + w + "', 'target_did': 'did:key:b'}}"},
      {{"workspaces", "reactivate", w, "did:key:b"}, {Payload::Ack{}}, "|Reactivated did:key:b in workspace " + w,
       "op == {'Reactivate': {'workspace_id': '" + w + "', 'target_did': 'did:key:b'}}"},
      {{"workspace", "revoke", w, "did:key:b", "--json"}, {Payload::Ack{}}, "|Revoked did:key:b from workspace " + w,
       "op == {'Revoke': {'workspace_id': '" + w + "', 'target_did': 'did:key:b'}}"},
      // The wrong variant is named.
      {{"workspace", "rotate-key", w}, {Payload::OwnerDid{"did:key:x"}},
       "|error: zinq/workspace/1: expected Ack payload, got OwnerDid", "'RotateKey' in op"},
  };
  const bool cbor = have_cbor2();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.words[1] + " " + k.expect);
    // The record is emptied for each case, since the check unpacks exactly one request and one
    // left from the case before would break it.
    std::filesystem::remove_all(dir_ / "rec");
    std::filesystem::create_directories(dir_ / "rec");
    serve("zinq/workspace/1", json::array({workspace_answer(k.answer)}));
    const std::string got = run(k.words);
    // Only the start is compared, so a command may add text after the expected part, as long as
    // nothing was printed before the bar.
    EXPECT_TRUE(got.starts_with(k.expect)) << got;
    if (cbor) {
      check_requests("(r,) = reqs('zinq/workspace/1')\nop = r['operation']\n"
                     "assert r['version'] == 1 and r['session_token'] == 'tok-1', r\n"
                     "assert " + k.operation + ", op\n");
    }
  }
}

TEST_F(ProgramArms, WorkspaceInfoAndItsHosts) {
  // Owner, member count and retention are filled in here because the expected text has a line for
  // each of them; the bare profile used further down leaves them at their defaults.
  auto p = profile("demo");
  p.owner_dids = {"did:key:z6MkOwner"};
  p.member_count = 2;
  p.retention_policy = protocol::RetentionPolicy{protocol::RetentionPolicy::OnDemand{60}};
  // The stub answers the Hosts request with the same WorkspaceDetail: that failure shows "none".
  serve("zinq/workspace/1", json::array({workspace_answer({Payload::WorkspaceDetail{p}})}));
  EXPECT_EQ(run({"workspace", "info", kUrn}),
            "|Workspace info:\n"
            "  Id:        " + kUrn + "\n"
            "  Name:      demo\n"
            "  Kind:      workspace\n"
            "  Visibility: private\n"
            "  Status:    not loaded\n"
            "  Retention: OnDemand(60s)\n"
            "  Owner:     did:key:z6MkOwner\n"
            "  Members:   2\n"
            "  Hosts:     none");
  // One command makes two requests, and their order is fixed: Info first, then Hosts.
  if (have_cbor2()) {
    check_requests("a, b = reqs('zinq/workspace/1')\n"
                   "assert a['operation'] == {'Info': {'workspace_id': '" + kUrn + "'}}, a\n"
                   "assert b['operation'] == {'Hosts': {'workspace_id': '" + kUrn + "'}}, b\n");
  }

  // A Hosts answer with entries: one line each, a missing name as an em dash.
  protocol::WorkspaceHosting named;
  // Only the name and the loaded flag are set. Neither entry gets a node id, so both lines show
  // the DID of the zero id, and the second shows the defaults for the rest.
  named.node_name = core::node_name_from_text("brave-otter").value();
  named.is_loaded = true;
  protocol::WorkspaceHosting unnamed;
  const std::vector<protocol::WorkspaceHosting> hosts = {named, unnamed};
  // The formatter is called directly, as the stub run above only covers a failed lookup. The
  // Status line comes from the profile and not from the hosts: it stays "not loaded" although
  // brave-otter is marked loaded.
  const auto text = workspace_info_text(profile("demo"), &hosts);
  const std::string zero = core::zero_node_id().did();
  EXPECT_TRUE(text.ends_with("  Status:    not loaded\n  Hosts:     2\n  brave-otter (" + zero +
                             ") [loaded]\n  \xE2\x80\x94 (" + zero + ") [not loaded]"))
      << text;
  // An empty list reads the same as the failed lookup above: both print "none", with no count.
  const std::vector<protocol::WorkspaceHosting> none;
  EXPECT_TRUE(workspace_info_text(profile("demo"), &none).ends_with("\n  Hosts:     none"));
}

// The session rule stops a mutating subcommand before its reference is resolved or anything is
// sent; reading ones go on without a token.
TEST_F(ProgramArms, SessionRuleComesBeforeResolution) {
  // The stub would accept any of these commands, so a refusal has to come from the client itself.
  serve("zinq/workspace/1", json::array({workspace_answer({Payload::Ack{}})}));
  token = std::optional<std::string>();
  // "some-name" and "deadbeef" are references the URN-only resolver would refuse with its own
  // text. Getting the session error instead shows that the token is checked first; the row with a
  // full URN shows that a valid reference does not get round the rule.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"workspace", "delete", "some-name"},
           {"workspace", "create", "--name", "x"},
           {"workspace", "set-retention", kUrn, "on-demand"},
           {"workspace", "revoke", "deadbeef", "did:key:b"}}) {
    EXPECT_EQ(run(words), "|error: No active session. Run `zinq session create` first.") << words[1];
  }
  EXPECT_TRUE(stub_received_nothing());
  // With a token, a name is the resolver's business: the URN-only one refuses it clearly.
  token = std::optional<std::string>("tok-1");
  EXPECT_EQ(run({"workspace", "delete", "some-name"}),
            "|error: workspace reference 'some-name' is not a workspace URN "
            "(urn:zinq:workspace:<uuid>); naming a workspace by name or short id is not supported "
            "by this build");
  // Reading subcommands need no token.
  token = std::optional<std::string>();
  EXPECT_EQ(run({"workspace", "unload", kUrn}), "|Unloaded workspace " + kUrn);
  // A failing token store is only a warning: the command goes on anonymously.
  token = std::unexpected(std::string("permission denied"));
  // The same result as with no token at all: the error from the store does not show in the
  // outcome.
  EXPECT_EQ(run({"workspace", "unload", kUrn}), "|Unloaded workspace " + kUrn);
  if (have_cbor2()) {
    // Unpacking into exactly two names also proves that the refused commands above sent nothing:
    // the only requests are the two unloads.
    check_requests("a, b = reqs('zinq/workspace/1')\n"
                   "assert 'session_token' not in a and 'session_token' not in b, (a, b)\n");
  }
}

// `use` with a URN needs no node; with another reference it asks the resolver; `current` reads
// the environment; the file keeps one entry and its other lines.
TEST_F(ProgramArms, ActiveWorkspaceOfTheDirectory) {
  const std::string other = "urn:zinq:workspace:11111111-2222-4333-8444-555555555555";
  // No stub has been started yet, so these first commands run without --ticket.
  EXPECT_EQ(run({"workspace", "current"}), "|No active workspace.");
  // The file exists before `use` runs, with a comment and a foreign variable, so that the rewrite
  // has something to preserve.
  std::ofstream(dir_ / "work" / ".env.local") << "# mine\nZINQ_OTHER=kept\n";
  ::chmod((dir_ / "work" / ".env.local").c_str(), 0600);
  EXPECT_EQ(run({"workspace", "use", kUrn}), "|Active workspace set to " + kUrn);
  EXPECT_EQ(run({"workspace", "current"}), "|" + kUrn);

  serve("zinq/workspace/1", json::array({workspace_answer({Payload::Ack{}})}));
  std::string asked;
  resolver = [&asked, other](client_quic::QuicClient&, std::string ref)
      -> asio::awaitable<std::expected<core::WorkspaceId, std::string>> {
    asked = ref;
    co_return core::parse_workspace_id(other).value();
  };
  EXPECT_EQ(run({"workspace", "use", "demo"}), "|Active workspace set to " + other);
  // The reference arrives as typed. The id written to the file is the one the resolver returned,
  // not the word "demo".
  EXPECT_EQ(asked, "demo");
  EXPECT_EQ(run({"workspace", "current"}), "|" + other);
  std::ifstream in(dir_ / "work" / ".env.local");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second `use` replaced the line the first one added: had it appended, kUrn would still be
  // in the file. The other lines keep their text and their place.
  EXPECT_EQ(text, "# mine\nZINQ_OTHER=kept\nZINQ_WORKSPACE=" + other + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "work" / ".env.local").c_str(), &st), 0);
  // Rewriting the file must not widen its permissions: it still belongs to the owner alone, as set
  // before the first `use`.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// The working directory's env files at start: a secret's value is decrypted when it is first
// read (and so by no command that reads none), plain values are set at once.
TEST_F(ProgramArms, EnvFileSecretsAreDecryptedWhenRead) {
  // HOME and the config directory point into the test's own directory, so the key made below lands
  // there and not in the real user's configuration.
  node_identity::SnapshotEnv setup({{"HOME", dir_.string()},
                                    {"XDG_CONFIG_HOME", (dir_ / "config").string()}},
                                   dir_);
  using Mode = node_identity::EnvFileLoader::Mode;
  auto writer = node_identity::EnvFileLoader::open(setup, Mode::Write);  // makes a key
  ASSERT_TRUE(writer.has_value()) << writer.error();
  const auto key_file = writer->identity_file();
  // The process id makes the name unlikely to exist already in the environment the tests were
  // started from, which would spoil the lookups below.
  const std::string secret_name = "ZINQ_TEST_SECRET_" + std::to_string(::getpid());
  const auto file = dir_ / "work" / ".env.local";
  ASSERT_TRUE(node_identity::set_env_file_var(*writer, secret_name, "the secret", file));
  ASSERT_TRUE(node_identity::set_env_file_var(*writer, "ZINQ_WORKSPACE", kUrn, file));
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(text.find("the secret"), std::string::npos);  // written encrypted

  auto& env = node_identity::ProcessEnv::instance();
  ::setenv("ZINQ_AGE_IDENTITY_FILE", key_file.c_str(), 1);
  // The key file's path is exported just before this, because the loader works on the process
  // environment and knows nothing of the snapshot that made the key.
  const auto notices = load_working_dir_env_files(dir_ / "work");
  // Two variables were written to one file and a single notice comes back; its empty reason stands
  // for a load without complaint.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].reason.empty());
  EXPECT_EQ(env.get("ZINQ_WORKSPACE"), kUrn);
  // This first read is what triggers the decryption. The next check shows that the plain text is
  // not put into the real environment, where child processes would inherit it.
  EXPECT_EQ(env.get(secret_name), std::string("the secret"));
  EXPECT_EQ(std::getenv(secret_name.c_str()), nullptr);  // the overlay only
  ::unsetenv("ZINQ_AGE_IDENTITY_FILE");
  // The overlay is a singleton that outlives this test, so the secret is removed by hand; TearDown
  // clears only ZINQ_WORKSPACE.
  env.unset(secret_name);
}

// D30: no workspace, no connection; --workspace or ZINQ_WORKSPACE goes on the request with the
// directory's token.
TEST_F(ProgramArms, ClientCallsNameTheirWorkspace) {
  const json answer = json::array({step(MessageType::StatementResultBatch,
                                        protocol::StatementResultBatch{{"s"}, {{"<http://e/1>"}}, false})});
  serve("zinq/sparql/1", answer);
  // The import names a file that does not exist, yet the expected error is the one about the
  // workspace: that check comes before the file is opened.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"client", "query", "SELECT * {}"},
           {"client", "update", "INSERT DATA {}"},
           {"client", "explain", "SELECT * {}"},
           {"client", "import", "/nonexistent.nt"}}) {
    EXPECT_EQ(run(words), "|error: " + std::string(kNoWorkspaceSelected)) << words[1];
  }
  EXPECT_TRUE(stub_received_nothing());

  // The rows go to the context's output and the outcome is empty, so the bar comes last. In TSV
  // the IRI loses its angle brackets.
  EXPECT_EQ(run({"client", "query", "--workspace", kUrn, "--format", "tsv", "SELECT * {}"}),
            "s\nhttp://e/1\n|");
  // From here the workspace comes from the environment and the token is a new one; the second
  // recorded request has to show both.
  node_identity::ProcessEnv::instance().set("ZINQ_WORKSPACE", kUrn);
  token = std::optional<std::string>("tok-2");
  // Without --format the output opens with a brace, so the default is not the TSV form seen above.
  EXPECT_EQ(run({"client", "query", "SELECT * {}"}).substr(0, 1), "{");
  // A reference the resolver cannot settle stops the command with its text.
  EXPECT_TRUE(run({"client", "query", "--workspace", "demo", "ASK {}"})
                  .starts_with("|error: workspace reference 'demo' is not a workspace URN"));
  if (have_cbor2()) {
    // Four commands stopped for want of a workspace and one on its reference, so exactly two
    // requests may be on record.
    check_requests("a, b = reqs('zinq/sparql/1')\n"
                   "assert a['workspace_id'] == '" + kUrn + "' and a['session_token'] == 'tok-1', a\n"
                   "assert a['query'] == 'SELECT * {}'\n"
                   "assert b['workspace_id'] == '" + kUrn + "' and b['session_token'] == 'tok-2', b\n");
  }
}

// The import's progress reaches --json as JSON lines, before the outcome.
TEST_F(ProgramArms, ImportProgressAsJsonLines) {
  protocol::GraphStoreResponse answer;
  answer.success = true;
  answer.quad_count = 2;
  // The last argument adds a "bodies" entry for this ALPN to the script, which no other test here
  // needs: an import sends file content along with its request.
  serve("zinq/graph-store/1", json::array({step(MessageType::GraphStoreResponse, answer)}), json::object());
  const auto file = dir_ / "data.nt";
  // Each line is 32 bytes with its newline, 64 in all: that is the total expected in the progress
  // events and in the final text.
  std::ofstream(file) << "<http://e/a> <http://e/p> \"1\" .\n<http://e/a> <http://e/p> \"2\" .\n";
  const std::string got =
      run({"client", "import", "--json", "--workspace", kUrn, "--graph", "urn:g:1", file.string()});
  // Splits at the last bar, because the outcome comes after everything printed. This works as long
  // as the outcome itself holds no bar.
  const auto bar = got.rfind('|');
  ASSERT_NE(bar, std::string::npos);
  EXPECT_EQ(got.substr(bar), "|Imported " + file.string() + " (64 bytes) into urn:g:1.");
  std::istringstream lines(got.substr(0, bar));
  std::string line;
  std::uint64_t last = 0;
  int count = 0;
  // Each line has to parse as JSON by itself, since parse() throws on anything else. The number of
  // events is left open; only the last one must report all the bytes.
  while (std::getline(lines, line)) {
    auto event = json::parse(line);
    EXPECT_EQ(event["event"], "import_progress");
    EXPECT_EQ(event["bytes_total"], 64);
    last = event["bytes_sent"].get<std::uint64_t>();
    ++count;
  }
  // Guards the loop above, whose checks would pass unnoticed if no line had been printed.
  EXPECT_GE(count, 1);
  EXPECT_EQ(last, 64U);
  if (have_cbor2()) {
    check_requests("(a,) = reqs('zinq/graph-store/1')\n"
                   "assert a['workspace_id'] == '" + kUrn + "' and a['session_token'] == 'tok-1', a\n"
                   "assert a['graph_iri'] == 'urn:g:1' and a['content_type'] == 'application/n-triples', a\n");
  }
}

TEST_F(ProgramArms, TargetsFromTheGlobalOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string expect;  // host:port, or "ticket"
  };
  const std::vector<Case> cases = {
      {{}, "localhost:4242"},
      {{"--port", "5000"}, "localhost:5000"},
      {{"--host", "192.0.2.10"}, "192.0.2.10:4242"},
      {{"--host", "192.0.2.10:8080"}, "192.0.2.10:8080"},
      {{"--host", "192.0.2.10:+80"}, "192.0.2.10:80"},
      {{"--host", "192.0.2.10:http"}, "192.0.2.10:http:4242"},
      {{"--host", "192.0.2.10:65536"}, "192.0.2.10:65536:4242"},
      {{"--host", "192.0.2.10:"}, "192.0.2.10::4242"},
      {{"--host", "[::1]:9000"}, "[::1]:9000"},
  };
  for (const auto& k : cases) {
    auto args = k.args;
    // Only the global options matter here; "version" completes the command line so that it parses.
    args.push_back("version");
    auto parsed = parse_command_line(args);
    ASSERT_TRUE(std::holds_alternative<ParsedCommandLine>(parsed)) << k.expect;
    auto target = node_target_from_cli(std::get<ParsedCommandLine>(parsed).globals);
    ASSERT_TRUE(target) << target.error();
    // get_if gives null when the target is of another kind, so the assert has to come before the
    // pointer is used.
    const auto* address = std::get_if<core::NodeRef::HostPort>(&target->target.value);
    ASSERT_NE(address, nullptr) << k.expect;
    EXPECT_EQ(address->host + ":" + std::to_string(address->port), k.expect);
  }
  // ZINQ_TICKET stands in for --ticket, is taken first, and does not conflict with --host.
  ::setenv("ZINQ_TICKET", "ticket-from-env", 1);
  // The second row is the telling one: the ticket from the environment wins over a --host given on
  // the line. Only a --ticket on the line wins over the variable.
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"version"}, "ticket-from-env"},
           {{"--host", "192.0.2.10", "version"}, "ticket-from-env"},
           {{"--ticket", "ticket-given", "version"}, "ticket-given"}}) {
    auto parsed = parse_command_line(args);
    ASSERT_TRUE(std::holds_alternative<ParsedCommandLine>(parsed)) << want;
    auto target = node_target_from_cli(std::get<ParsedCommandLine>(parsed).globals);
    ASSERT_TRUE(target);
    const auto* ticket = std::get_if<core::NodeRef::Ticket>(&target->target.value);
    ASSERT_NE(ticket, nullptr) << want;
    EXPECT_EQ(ticket->text, want);
  }
  ::unsetenv("ZINQ_TICKET");
  GlobalOptions none;
  // With no option set the target is only the default one, which does not count as chosen; a port
  // alone is enough to change that.
  EXPECT_FALSE(explicit_node_target(none));
  none.port = 5000;
  EXPECT_TRUE(explicit_node_target(none));
  EXPECT_EQ(remote_log_level(GlobalOptions{}), "warn");
}

TEST_F(ProgramArms, EarlyDirectoryWalk) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> dir;
  };
  // The value is taken as it stands, so "-C=dir" yields "=dir", and of several the last one wins.
  // A -C with nothing after it, or one bundled as in "-vC", yields nothing.
  const std::vector<Case> cases = {
      {{"-C", "sub", "upload"}, "sub"},
      {{"-Csub", "upload"}, "sub"},
      {{"-C", "a", "-C", "b", "version"}, "b"},
      {{"-C=dir", "version"}, "=dir"},
      {{"version", "-C"}, std::nullopt},
      {{"-vC", "sub", "version"}, std::nullopt},
      // The walk stops at "--" and passes over option values: a query text never moves it.
      {{"client", "query", "--", "-Cx"}, std::nullopt},
      {{"client", "query", "--workspace", "-Cx", "ASK {}"}, std::nullopt},
      {{"--host", "-Cx", "version"}, std::nullopt},
      {{"client", "import", "--graph", "-C", "f.nt"}, std::nullopt},
      {{"bench", "run", "--url", "-Cx"}, std::nullopt},
      {{"bench", "run", "--dataset", "-Cx"}, std::nullopt},
      {{"bench", "generate", "--seed", "-C", "x"}, std::nullopt},
  };
  for (const auto& k : cases) {
    // Reading args[1] for the message relies on each row having at least two words; a shorter row
    // would read past the end.
    EXPECT_EQ(early_change_dir(k.args), k.dir) << k.args[0] << " " << k.args[1];
  }
}

TEST_F(ProgramArms, InstallChecksAndNotBuiltCommands) {
  // No stub runs in this test, so run() adds no ticket and each line names its own target or none.
  // The missing choice is reported before the bad node count: the same "--nodes 0" gets its own
  // error only once --all is given.
  EXPECT_EQ(run({"install", "--nodes", "0"}),
            "|error: specify what to install: --all, --node-only, --gateway-only, or "
            "--custodian-only\nRun `zinq install --help` for details.");
  EXPECT_EQ(run({"install", "--all", "--nodes", "0"}), "|error: --nodes must be at least 1");
  // The install path starts with the binaries check: an empty directory stops it there.
  std::filesystem::create_directories(dir_ / "no-binaries");
  EXPECT_EQ(run({"install", "--node-only", "--binaries", (dir_ / "no-binaries").string()}),
            "|error: missing binaries in " + (dir_ / "no-binaries").string() +
                ": zinq, zinq-host, zinq-zivurerav");
  EXPECT_EQ(run({"node", "destroy"}), "|No nodes found \u2014 nothing to destroy.");
  // The alias reaches the host group's status, which connects first (no traffic: a bad ticket).
  EXPECT_EQ(run({"--ticket", "not a ticket", "hosts", "status", "--json"}),
            "|error: discovery failed: invalid ticket: parse error: invalid ticket: expected value "
            "at line 1 column 1");
  // Branches go over the HTTP address: a target named otherwise is refused before any traffic.
  EXPECT_EQ(run({"--node", "some-node", "client", "branch", "list"}),
            "|error: branch management requires a direct connection (use --port or --host "
            "instead of --node/--ticket)");
  // Two install choices at once are refused by the parser, so this ends in a parse exit and never
  // reaches the dispatcher.
  EXPECT_TRUE(run({"install", "--all", "--node-only"}).starts_with("parse exit 2"));
  // The dispatcher enters -C when the early walk did not.
  std::filesystem::create_directory(dir_ / "work" / "sub");
  // The bundled "-vC" is the form the early walk passes over, so the directory change is left to
  // the dispatcher.
  auto parsed = parse_command_line(std::vector<std::string>{"-vC", "sub", "version"});
  auto& line = std::get<ParsedCommandLine>(parsed);
  EXPECT_TRUE(line.globals.verbose);
  // The context stays empty, without output file, token loader or resolver: `version` and a failed
  // directory change need none of them.
  ProgramContext context;
  // The last argument is false here, while run() passes true; with false the dispatcher makes the
  // directory change itself.
  EXPECT_TRUE(rt.block_on(dispatch_command(line, context, false)).value());
  // The change affects the whole process and stays after the command, so "nowhere" below is looked
  // up inside "sub". TearDown returns to the starting directory.
  EXPECT_EQ(std::filesystem::current_path(), dir_ / "work" / "sub");
  auto missing = parse_command_line(std::vector<std::string>{"-vC", "nowhere", "version"});
  auto outcome = rt.block_on(dispatch_command(std::get<ParsedCommandLine>(missing), context, false)).value();
  EXPECT_EQ(outcome.error(), "Cannot change to directory nowhere: No such file or directory");
}

}  // namespace
}  // namespace zinq::cli
