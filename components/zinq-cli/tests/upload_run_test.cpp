// `run_upload` against a node in the test process: its branch service (create, merge with
// task events) and graph-store service scripted per case; what they received is checked,
// and the JSON events the run wrote. For the runs that outlive their session, the node's own
// session service and store answer the handshake and judge every token, on a clock that the
// node moves forward as each PUT "takes" its time and that the client reads too.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <regex>

#include "fake_node.hpp"
#include "quic_fake_node.hpp"
#include "test_dirs.hpp"
#include "zinq/cli/session.hpp"
#include "zinq/cli/upload.hpp"
#include "zinq/cli/wallet.hpp"
#include "zinq/core/user_id.hpp"
#include "zinq/network/session_handler.hpp"
#include "zinq/network/session_store.hpp"
#include "zinq/node_identity/identity.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/protocol/records/branch_mgmt.hpp"
#include "zinq/protocol/records/graph_store.hpp"

namespace zinq::cli {
namespace upload_run_test {

using nlohmann::json;
using protocol::MessageType;
using testing::read_file;
using testing::TempDir;

const char* kWorkspace = "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";
const char* kStaging = "upload-7f3a";
// Longer than eight characters on purpose of the checks: the human summary must show 01234567
// while the JSON event carries all of it.
const char* kCommit = "0123456789abcdef0123";

// One PUT as the node received it: the decoded request and the bytes that followed it on the
// stream. A body that could not be read is kept as an empty string.
struct Put {
  protocol::GraphStoreRequest request;
  std::string body;
};

// What the fake node should do wrong. The handlers capture a copy in start(), so changing a script
// afterwards has no effect; the defaults give a run that succeeds unless a body holds BAD.
struct NodeScript {
  bool create_fails = false;
  std::optional<std::string> merge_error;  // code:message
  std::string refuse_body_with = "BAD";    // a body holding this is refused
};

// What the two services received, in order of arrival. The fixture and the handlers share it, so a
// handler still holding an earlier record can't write into the one a later table row puts in
// place.
struct NodeRecord {
  quic_testing::Log<Put> puts;
  quic_testing::Log<protocol::BranchMgmtRequest> branch_requests;
};

// The node's session store on a clock of whole seconds that the test and the node move.
struct NodeSessions {
  // Atomic because the handlers advance the clock on the node's side while the client's code reads
  // it through the test's callback.
  std::atomic<std::int64_t> seconds{0};
  std::atomic<std::int64_t> put_seconds{0};  // how long each accepted PUT takes
  // The store's clock captures this object's address, so the object has to stay where it was
  // built; the fixture keeps it behind a shared_ptr. The counters are declared first and so exist
  // before the store can ask for the time.
  network::SessionStore store{[this] { return now(); }};
  network::SessionTime now() const { return network::SessionTime{} + std::chrono::seconds(seconds.load()); }
};

// Both services refuse with the same text; the branch service adds the code UNAUTHORIZED.
const char* kExpiredText = "invalid or expired session token";

// Whether the node knows the request's token as a live session (no session store: any token).
asio::awaitable<bool> session_accepted(const std::shared_ptr<NodeSessions>& sessions,
                                       const std::optional<std::string>& token) {
  // Without a session store even a request with no token passes, which lets most tests use the
  // made-up "tok-1". With a store, a missing token is refused before the store is asked.
  if (!sessions) co_return true;
  if (!token) co_return false;
  co_return (co_await network::session_validate(sessions->store, *token)).has_value();
}

// The session handler has to be given a key loader. This one answers with an empty set of keys
// rather than an error, so the session tests need no workspace set up.
class NoWorkspaceKeys final : public network::UserWmkLoader {
 public:
  asio::awaitable<std::expected<network::WorkspaceKeys, core::SystemError>> load_user_wmks(std::string) override {
    co_return network::WorkspaceKeys{};
  }
};

// Builds the events that the scripted node streams ahead of its answer. Given a processed count,
// it adds progress with a fixed total of 10 quads, so 3 is expected in the JSON as processed 3,
// total 10; otherwise the event has no progress at all.
protocol::TaskEvent task_event(protocol::TaskEventKind kind, std::optional<std::string> phase,
                               std::optional<std::uint64_t> processed = std::nullopt) {
  protocol::TaskEvent e;
  e.task_id = "task-1";
  e.event_kind = kind;
  e.phase = std::move(phase);
  if (processed) e.progress = protocol::TaskProgress{*processed, 10, protocol::ProgressUnit::Quads};
  return e;
}

// A heartbeat frame (type 60, an empty map): the client skips it unread.
asio::awaitable<void> heartbeat(endpoint::BiStream& stream) {
  // The first four bytes are the length, big-endian: 2 covers the type byte 60 and the one payload
  // byte 0xa0. Being static, the array doesn't depend on the coroutine's frame while the write is
  // suspended.
  static const std::uint8_t frame[] = {0, 0, 0, 2, 60, 0xa0};
  (void)co_await stream.send.write_all(frame);
}

// Each test calls start(), writes its files under dir_, calls run() one or more times and then
// reads record_. The record is not cleared between runs on the same node, so later checks count
// the earlier requests too.
class UploadRun : public ::testing::Test {
 protected:
  // Starts a new node and replaces the previous one. Set sessions_ and record_ before calling it:
  // the handlers capture the pointers as they are now, and a later change to the members doesn't
  // reach them.
  void start(NodeScript script = {}) {
    node_ = std::make_unique<quic_testing::QuicFakeNode>();
    auto record = record_;
    auto sessions = sessions_;
    // The real session service is offered only when a test supplied a store; otherwise the node
    // has no handshake and the token is whatever run() is given.
    if (sessions) {
      node_->serve(std::string(kSessionAlpn),
                   std::make_shared<network::SessionHandler>(node_->node_id(), sessions->store,
                                                             std::make_shared<NoWorkspaceKeys>()));
    }
    node_->serve(std::string(client_quic::kGraphStoreAlpn),
                 [script, record, sessions](endpoint::BiStream& stream) -> asio::awaitable<void> {
                   auto req = co_await quic_testing::request<protocol::GraphStoreRequest>(stream);
                   if (!req) co_return;
                   // Judged on arrival, as the node does, before the body is read.
                   const bool live = co_await session_accepted(sessions, req->session_token);
                   auto body = co_await stream.recv.read_to_end(1 << 24);
                   Put put{*req, body ? std::string(body->begin(), body->end()) : std::string()};
                   // Recorded before the verdict, so refused PUTs are counted as well and their
                   // tokens can be checked.
                   record->puts.add(put);
                   protocol::GraphStoreResponse answer;
                   if (!live) {
                     answer.success = false;
                     answer.error = kExpiredText;
                   } else if (put.body.find(script.refuse_body_with) != std::string::npos) {
                     answer.success = false;
                     answer.error = "parse error at line 1";
                   } else {
                     answer.success = true;
                     // The quad count is simply the number of newlines in the body, so a test sets
                     // it by the lines it writes: a.ttl with two lines counts 2, and a last line
                     // without a newline would not count.
                     answer.quad_count = std::count(put.body.begin(), put.body.end(), '\n');
                     answer.branch_id = "urn:zinq:branch:00000000-0000-4000-8000-000000000001";
                     // The clock moves after this PUT was judged, so its cost is felt by the next
                     // request: at 100 s each, three PUTs arrive at 0, 100 and 200, and the fourth
                     // would arrive at 300. Refused PUTs take no time.
                     if (sessions) sessions->seconds += sessions->put_seconds.load();
                   }
                   co_await heartbeat(stream);
                   co_await quic_testing::answer(stream, MessageType::GraphStoreResponse, answer);
                 });
    node_->serve(std::string(client_quic::kBranchAlpn),
                 [script, record, sessions](endpoint::BiStream& stream) -> asio::awaitable<void> {
                   auto req = co_await quic_testing::request<protocol::BranchMgmtRequest>(stream);
                   if (!req) co_return;
                   record->branch_requests.add(*req);
                   protocol::BranchMgmtResponse response;
                   co_await heartbeat(stream);
                   // The branch service judges the token too, so a create or a merge sent with an
                   // expired session fails just as a PUT does.
                   if (!co_await session_accepted(sessions, req->session_token)) {
                     response.result.value = protocol::BranchMgmtResult::Error{"UNAUTHORIZED", kExpiredText};
                   } else if (std::holds_alternative<protocol::BranchMgmtOperation::Create>(req->operation.value)) {
                     // A task event also precedes the answer to a create. The client has to read
                     // past it, and the run reports nothing for it: "started" stays the first
                     // event.
                     const auto starting = task_event(protocol::TaskEventKind::StateChange, std::nullopt);
                     co_await quic_testing::answer(stream, MessageType::TaskEvent, starting);
                     if (script.create_fails) {
                       response.result.value = protocol::BranchMgmtResult::Error{"DENIED", "no branches for you"};
                     } else {
                       protocol::CreateBranchResponse created;
                       // The id is new each time and no test compares it. What the tests follow is
                       // the name, by which the PUTs and the merge then refer to the branch.
                       created.id = core::new_branch_id();
                       created.name = core::branch_name_from_text(kStaging).value();
                       response.result.value = protocol::BranchMgmtResult::Ok{
                           protocol::BranchMgmtPayload{protocol::BranchMgmtPayload::Created{created}}};
                     }
                   } else {
                     // Anything other than a create is handled as a merge. Of these four events
                     // the Step must leave no line; the others give a phase alone, a phase with
                     // progress, and progress without a phase.
                     for (const auto& e : {task_event(protocol::TaskEventKind::PhaseChange, "diff"),
                                           task_event(protocol::TaskEventKind::Step, "ignored"),
                                           task_event(protocol::TaskEventKind::Progress, "apply", 3),
                                           task_event(protocol::TaskEventKind::Progress, std::nullopt, 7)}) {
                       co_await quic_testing::answer(stream, MessageType::TaskEvent, e);
                     }
                     if (script.merge_error) {
                       // The code is fixed as CONFLICT and the script supplies the message alone,
                       // so "target moved" reaches the user as "server error (CONFLICT): target
                       // moved".
                       response.result.value = protocol::BranchMgmtResult::Error{"CONFLICT", *script.merge_error};
                     } else {
                       response.result.value = protocol::BranchMgmtResult::Ok{protocol::BranchMgmtPayload{
                           protocol::BranchMgmtPayload::Merged{protocol::BranchMerged{kCommit, "head"}}}};
                     }
                   }
                   co_await quic_testing::answer(stream, MessageType::BranchMgmtResponse, response);
                 });
  }

  struct Outcome {
    std::expected<std::string, std::string> result;
    std::vector<json> events;  // JSON mode
    std::string err;           // human mode
  };

  // Runs one upload to its end and gathers what it wrote. The defaults are JSON mode, a token the
  // node accepts while it has no session store, and no workspace in the environment. The output
  // files are opened anew each time, so an outcome holds the lines of its own run.
  Outcome run(UploadArgs args, bool json_mode = true, std::optional<std::string> token = "tok-1",
              std::optional<std::string> env_workspace = std::nullopt,
              std::function<void(UploadContext&)> adjust = {}) {
    auto client = node_->client(rt_);
    client.session_token = std::move(token);
    UploadContext context;
    // Called before the fields below are filled in, so it can set the session age, clock and
    // renewal but cannot change the mode, the streams or the environment.
    if (adjust) adjust(context);
    context.json = json_mode;
    context.out = std::fopen((dir_.path() / "out").c_str(), "wb");
    context.err = std::fopen((dir_.path() / "err").c_str(), "wb");
    // Answers for the one variable and reports all others as unset, which keeps the settings of
    // the machine running the tests out of the result.
    context.getenv = [env_workspace](std::string_view name) -> std::optional<std::string> {
      return name == "ZINQ_WORKSPACE" ? env_workspace : std::nullopt;
    };
    // The context is moved into the run below, so the streams are copied here to be closed
    // afterwards.
    std::FILE* out = context.out;
    std::FILE* err = context.err;
    // The outer value() unwraps what block_on returns; the upload's own success or error text
    // stays inside as the outcome's result.
    Outcome outcome{rt_.block_on(run_upload(client, args, std::move(context))).value(), {}, {}};
    std::fclose(out);
    std::fclose(err);
    std::istringstream lines(read_file(dir_.path() / "out"));
    for (std::string line; std::getline(lines, line);) {
      // Parsing throws on a line that is not JSON, so stray text on standard output fails the test
      // instead of being passed over.
      auto event = json::parse(line);
      // Times differ from run to run. The value is replaced but the member is kept, so the
      // comparisons still notice if it goes missing or turns up where it shouldn't.
      if (event.contains("elapsed_ms")) event["elapsed_ms"] = "T";
      outcome.events.push_back(std::move(event));
    }
    // Does the same for the human lines: [12ms] and [1.3s] both become [T].
    outcome.err = std::regex_replace(read_file(dir_.path() / "err"), std::regex(R"(\[[0-9.]+m?s\])"), "[T]");
    return outcome;
  }

  // The path is inside the test's directory and the workspace is already set; a test about a
  // missing workspace has to reset it.
  UploadArgs args_for(const std::string& relative) {
    UploadArgs args;
    args.path = dir_.path() / relative;
    args.workspace = kWorkspace;
    return args;
  }

  std::string path_text(const std::string& relative) { return (dir_.path() / relative).string(); }

  TempDir dir_{"zinq-upload"};
  runtime::Runtime rt_{2};
  std::shared_ptr<NodeRecord> record_ = std::make_shared<NodeRecord>();
  std::shared_ptr<NodeSessions> sessions_;  // set before start(): the node judges tokens
  // Declared last and therefore destroyed first, while the runtime, record and sessions above are
  // still there.
  std::unique_ptr<quic_testing::QuicFakeNode> node_;
};

TEST_F(UploadRun, DirectoryGoesThroughAStagingBranchAndIsMerged) {
  start();
  dir_.write("data/a.ttl", "<urn:a> <urn:p> 1 .\n<urn:a> <urn:p> 2 .\n");
  dir_.write("data/sub/b.nt", "<urn:b> <urn:p> \"3\" .\n");
  dir_.write("data/sub/c.rdf", "<rdf:RDF/>\n");
  dir_.write("data/.hidden/x.ttl", "hidden\n");
  // The story names a query file and ends in blank lines, so the body check at the end can see
  // both the query being added and the trailing newlines being trimmed.
  dir_.write("data/story/story.ttl", "<urn:s>\n  sparql-story:fileName \"q.rq\" .\n\n\n");
  dir_.write("data/story/q.rq", "ASK {}");
  auto got = run(args_for("data"));
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_EQ(*got.result, "");  // the summary is empty in JSON mode

  const std::string branch_id = "urn:zinq:branch:00000000-0000-4000-8000-000000000001";
  // Files come in sorted order, and the hidden one is neither counted nor sent. The total of 8 is
  // 2 + 4 + 1 + 1, the newlines in the four bodies.
  const std::vector<json> want = {
      {{"event", "started"}, {"path", path_text("data")}, {"file_count", 4}, {"sparql_file_count", 1},
       {"staging_branch", kStaging}, {"target_branch", "main"}},
      {{"event", "file_uploaded"}, {"file", "a.ttl"}, {"graph_iri", "file://a.ttl"},
       {"content_type", "text/turtle"}, {"quad_count", 2}, {"branch_id", branch_id}, {"elapsed_ms", "T"}},
      {{"event", "file_uploaded"}, {"file", "story/story.ttl"}, {"graph_iri", "file://story/story.ttl"},
       {"content_type", "text/turtle"}, {"quad_count", 4}, {"branch_id", branch_id}, {"elapsed_ms", "T"}},
      {{"event", "file_uploaded"}, {"file", "sub/b.nt"}, {"graph_iri", "file://sub/b.nt"},
       {"content_type", "application/n-triples"}, {"quad_count", 1}, {"branch_id", branch_id}, {"elapsed_ms", "T"}},
      {{"event", "file_uploaded"}, {"file", "sub/c.rdf"}, {"graph_iri", "file://sub/c.rdf"},
       {"content_type", "application/rdf+xml"}, {"quad_count", 1}, {"branch_id", branch_id}, {"elapsed_ms", "T"}},
      {{"event", "merging"}, {"elapsed_ms", "T"}, {"phase", "diff"}},
      {{"event", "merging"}, {"elapsed_ms", "T"}, {"phase", "apply"}, {"processed", 3}, {"total", 10}},
      {{"event", "merging"}, {"elapsed_ms", "T"}, {"processed", 7}, {"total", 10}},
      {{"event", "complete"}, {"files_uploaded", 4}, {"files_total", 4}, {"total_quads", 8},
       {"merge_commit", kCommit}, {"elapsed_ms", "T"}},
  };
  // The sizes must agree before the loop indexes both lists; on a mismatch the whole event list is
  // printed.
  ASSERT_EQ(got.events.size(), want.size()) << json(got.events).dump(1);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got.events[i], want[i]) << i;

  const auto branch = record_->branch_requests.items();
  ASSERT_EQ(branch.size(), 2u);
  const auto* create = std::get_if<protocol::BranchMgmtOperation::Create>(&branch[0].operation.value);
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->workspace_id.urn(), kWorkspace);
  // With no staging option the client proposes neither name nor parent. It takes the name from the
  // node's answer, which is why kStaging appears in the events and in the requests that follow.
  EXPECT_FALSE(create->name);
  EXPECT_FALSE(create->parent);
  EXPECT_EQ(branch[0].session_token, std::optional<std::string>("tok-1"));
  const auto* merge = std::get_if<protocol::BranchMgmtOperation::Merge>(&branch[1].operation.value);
  ASSERT_NE(merge, nullptr);
  EXPECT_EQ(merge->source_ref, core::BranchRef(core::branch_name_from_text(kStaging).value()));
  EXPECT_FALSE(merge->target);  // "main" is shown, nothing is sent

  const auto puts = record_->puts.items();
  ASSERT_EQ(puts.size(), 4u);
  for (const auto& put : puts) {
    EXPECT_EQ(put.request.operation, protocol::GraphStoreOperation::Put);
    EXPECT_EQ(put.request.workspace_id, std::optional<std::string>(kWorkspace));
    EXPECT_EQ(put.request.session_token, std::optional<std::string>("tok-1"));
    // Each PUT must name the staging branch; without it the data would not be held back for the
    // merge.
    EXPECT_EQ(put.request.target_branch, std::optional<core::BranchRef>(core::branch_name_from_text(kStaging).value()));
    // The file's content travels as the stream's body, so this member of the request stays empty.
    EXPECT_FALSE(put.request.triples);
  }
  EXPECT_EQ(puts[0].body, read_file(dir_.path() / "data/a.ttl"));
  // The node's count can't prove this step, since the raw file has four newlines as well. The text
  // does: the trailing blank lines shrink to one, then a triple about the story's subject carries
  // the query's text in a long string.
  EXPECT_EQ(puts[1].body, "<urn:s>\n  sparql-story:fileName \"q.rq\" .\n\n<urn:s> <" +
                              std::string(kStoryQueryPropertyIri) + "> \"\"\"ASK {}\"\"\" .\n");
}

TEST_F(UploadRun, HumanLinesAndSummary) {
  start();
  dir_.write("data/a.ttl", "<urn:a> <urn:p> 1 .\n");
  auto args = args_for("data");
  args.target_branch = core::branch_name_from_text("release").value();
  auto got = run(args, false);
  ASSERT_TRUE(got.result) << got.result.error();
  // The count has no singular form, hence "1 quads". The merge phases leave no trace on standard
  // error here, unlike in JSON mode.
  EXPECT_EQ(got.err, "Uploading 1 file from " + path_text("data") + " -> release\n  staging: " + kStaging +
                         "\n  + a.ttl (1 quads) [T]\n");
  EXPECT_EQ(std::regex_replace(*got.result, std::regex("Elapsed:   .*"), "Elapsed:   T"),
            "Done.\n  Files:     1/1 uploaded\n  Quads:     1\n  Commit:    01234567\n  Elapsed:   T");
  const auto branch = record_->branch_requests.items();
  ASSERT_EQ(branch.size(), 2u);
  // A target chosen by the user is sent with the merge, whereas the default "main" is only
  // displayed.
  EXPECT_EQ(std::get<protocol::BranchMgmtOperation::Merge>(branch[1].operation.value).target,
            std::optional<core::BranchRef>(core::branch_name_from_text("release").value()));
}

TEST_F(UploadRun, AFailedFileIsReportedTheRestIsMergedAndTheRunFails) {
  start();
  // BAD is the marker that the default script refuses, so the first file fails and the second must
  // still be sent.
  dir_.write("data/a.ttl", "BAD turtle\n");
  dir_.write("data/b.ttl", "<urn:b> <urn:p> 1 .\n");
  auto got = run(args_for("data"));
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error(), "some files failed to upload");
  // Guards the fixed indexes below: started, the failed file, the uploaded file and at least the
  // closing error.
  ASSERT_GE(got.events.size(), 4u);
  EXPECT_EQ(got.events[1], (json{{"event", "file_error"}, {"file", "a.ttl"},
                                 {"error", "server error (GSP_ERROR): parse error at line 1"}}));
  EXPECT_EQ(got.events[2]["event"], "file_uploaded");
  EXPECT_EQ(got.events.back(), (json{{"event", "error"}, {"error", "some files failed to upload"}, {"elapsed_ms", "T"}}));
  // The merge succeeds in this run, yet the failed file alone must keep "complete" from being
  // reported.
  for (const auto& e : got.events) EXPECT_NE(e["event"], "complete");
  EXPECT_EQ(record_->branch_requests.items().size(), 2u);  // created and merged
}

TEST_F(UploadRun, AStoryThatCannotBeBuiltIsThatFilesFailure) {
  start();
  dir_.write("data/story/story.ttl", "<urn:s> <urn:p> 1 .\n");
  // The walk skips Turtle under impl, so this file is not an upload of its own. It is read while
  // story.ttl is being built, and the failure is reported under the story's name with the broken
  // file's path in the text.
  dir_.write("data/story/impl/broken.ttl", "\xff not utf-8");
  dir_.write("data/z.ttl", "<urn:z> <urn:p> 1 .\n");
  auto got = run(args_for("data"));
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.events.at(1),
            (json{{"event", "file_error"}, {"file", "story/story.ttl"},
                  {"error", "cannot read " + path_text("data/story/impl/broken.ttl") +
                                ": stream did not contain valid UTF-8"}}));
  EXPECT_EQ(got.events.at(2)["file"], "z.ttl");
  ASSERT_EQ(record_->puts.items().size(), 1u);  // nothing of the story was sent
}

TEST_F(UploadRun, MergeFailurePreservesTheStagingBranch) {
  start({.merge_error = "target moved"});
  dir_.write("data/a.ttl", "<urn:a> <urn:p> 1 .\n");
  auto got = run(args_for("data"));
  ASSERT_FALSE(got.result);
  // The returned text names the kept staging branch so that the user can find the data again; the
  // JSON event below leaves that part out, having given the name in "started".
  EXPECT_EQ(got.result.error(),
            std::string("merge failed (staging branch preserved: ") + kStaging + "): server error (CONFLICT): target moved");
  EXPECT_EQ(got.events.back(), (json{{"event", "error"},
                                     {"error", "merge failed: server error (CONFLICT): target moved"},
                                     {"elapsed_ms", "T"}}));
}

TEST_F(UploadRun, ErrorsBeforeAnyFileIsSent) {
  // The refusal matters to the last case alone; the others have to stop before they reach the
  // branch service.
  start({.create_fails = true});
  dir_.write("queries/q.rq", "ASK {}");
  dir_.write("data/a.ttl", "<urn:a> <urn:p> 1 .\n");
  dir_.write("single/x.TTL", "<urn:a> <urn:p> 1 .\n");
  struct Case {
    UploadArgs args;
    std::optional<std::string> token;
    std::optional<std::string> env;
    std::string error;
  };
  UploadArgs no_workspace = args_for("data");
  no_workspace.workspace.reset();
  // The cases follow the run's path: files, session, workspace and then the staging branch. In the
  // second, the extension .TTL in capitals makes even a file named directly count as no RDF file.
  const std::vector<Case> cases = {
      {args_for("queries"), "tok-1", std::nullopt, "no RDF files found in " + path_text("queries")},
      {args_for("single/x.TTL"), "tok-1", std::nullopt, "no RDF files found in " + path_text("single/x.TTL")},
      {args_for("data"), std::nullopt, std::nullopt, "No active session. Run `zinq session create` first."},
      {no_workspace, "tok-1", std::nullopt,
       "no workspace specified; use `--workspace <urn>` or `zinq workspace use <urn>`"},
      {no_workspace, "tok-1", "not-an-id", "ZINQ_WORKSPACE is not a valid workspace ID: "},
      {args_for("data"), "tok-1", std::nullopt, "failed to create staging branch: server error (DENIED): no branches for you"},
  };
  for (const auto& c : cases) {
    auto got = run(c.args, true, c.token, c.env);
    ASSERT_FALSE(got.result) << c.error;
    // Compares the beginning only, because the invalid workspace message goes on with a detail
    // after its colon.
    EXPECT_EQ(got.result.error().substr(0, c.error.size()), c.error);
    EXPECT_TRUE(got.events.empty()) << c.error;  // no event before "started"
  }
  EXPECT_TRUE(record_->puts.items().empty());
  // Only the last case reached the branch service.
  EXPECT_EQ(record_->branch_requests.items().size(), 1u);
}

TEST_F(UploadRun, WorkspaceFromTheEnvironmentIsUsedUnchanged) {
  start();
  dir_.write("data/a.ttl", "<urn:a> <urn:p> 1 .\n");
  auto args = args_for("data");
  args.workspace.reset();
  // A well-formed URN, but of a wallet rather than a workspace: the client must pass it on as it
  // stands and leave the judgement to the node.
  const std::string other = "urn:zinq:wallet:00000000-0000-4000-8000-000000000009";
  auto got = run(args, true, "tok-1", other);
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_EQ(record_->puts.items().at(0).request.workspace_id, std::optional<std::string>(other));
}

TEST_F(UploadRun, NoStageUploadsEachFileAloneAndNeverMerges) {
  start();
  dir_.write("data/a.ttl", "<urn:a> <urn:p> 1 .\n");
  auto args = args_for("data");
  args.no_stage = true;
  // Set to show that no_stage wins: the branch is neither used as a target nor merged.
  args.staging_branch = core::branch_name_from_text("ignored").value();
  auto got = run(args);
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_TRUE(record_->branch_requests.items().empty());
  ASSERT_EQ(record_->puts.items().size(), 1u);
  EXPECT_FALSE(record_->puts.items()[0].request.target_branch);
  EXPECT_FALSE(got.events[0].contains("staging_branch"));
  EXPECT_FALSE(got.events.back().contains("merge_commit"));

  // Without any workspace the run stops before anything is sent: a node never guesses one.
  args.workspace.reset();
  auto bare = run(args);
  ASSERT_FALSE(bare.result);
  EXPECT_EQ(bare.result.error(), "no workspace specified; use `--workspace <urn>` or `zinq workspace use <urn>`");
  EXPECT_TRUE(bare.events.empty());
  // Still the one PUT from the first run, since the record spans both.
  EXPECT_EQ(record_->puts.items().size(), 1u);
}

TEST_F(UploadRun, GivenStagingBranchIsUsedAsItIs) {
  start();
  dir_.write("data/a.ttl", "<urn:a> <urn:p> 1 .\n");
  auto args = args_for("data");
  const auto id = core::parse_branch_ref("urn:zinq:branch:00000000-0000-4000-8000-0000000000ab").value();
  args.staging_branch = id;
  auto got = run(args);
  ASSERT_TRUE(got.result) << got.result.error();
  const auto branch = record_->branch_requests.items();
  // A branch that was given is not created again, so the merge is the single request to this
  // service.
  ASSERT_EQ(branch.size(), 1u);  // the merge only
  EXPECT_EQ(std::get<protocol::BranchMgmtOperation::Merge>(branch[0].operation.value).source_ref, id);
  EXPECT_EQ(record_->puts.items()[0].request.target_branch, std::optional<core::BranchRef>(id));
  // A branch given by id is reported by that id, not by a name.
  EXPECT_EQ(got.events[0]["staging_branch"], "urn:zinq:branch:00000000-0000-4000-8000-0000000000ab");
}

TEST_F(UploadRun, GraphOptionNamesASingleFileOnly) {
  start();
  dir_.write("one/only.trig", "<urn:a> <urn:p> 1 <urn:g> .\n");
  // Three runs share one node, so puts[0], puts[1] and puts[2] below belong to them in this order.
  auto args = args_for("one/only.trig");
  args.graph = "http://example.org/g";
  ASSERT_TRUE(run(args).result);
  args = args_for("one");
  // For a directory the graph option is passed over, as one name can't serve many files. The base
  // is joined to the relative name instead: "urn:x:" and "only.trig" give "urn:x:only.trig".
  args.graph = "http://example.org/g";
  args.graph_base = "urn:x:";
  ASSERT_TRUE(run(args).result);
  args = args_for("one/only.trig");
  ASSERT_TRUE(run(args).result);
  const auto puts = record_->puts.items();
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].request.graph_iri, std::optional<std::string>("http://example.org/g"));
  EXPECT_EQ(puts[0].request.content_type, std::optional<std::string>("application/trig"));
  EXPECT_EQ(puts[1].request.graph_iri, std::optional<std::string>("urn:x:only.trig"));
  // With neither option, a single file has an empty relative name, so the default base stands
  // alone.
  EXPECT_EQ(puts[2].request.graph_iri, std::optional<std::string>("file://"));
}

// A run that outlives its session: the node forgets a session 300 s after making it, whatever
// its use. Each row makes the first session through `session create` at second 0, starts the
// run at `start_at` with each PUT taking `put_seconds`, and lets the client renew through the
// same path; every request's token is read back as letters (A the first session, B the next)
// in the order create, PUTs, merge.
TEST_F(UploadRun, ARunThatOutlivesItsSessionGoesOnWithANewOne) {
  const std::string phrase =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  struct Case {
    std::string name;
    std::int64_t start_at;
    std::int64_t put_seconds;
    int files;
    bool renewal_breaks;  // the local node cannot be reached for the new session
    bool json;
    std::string tokens;
    std::string error;  // empty: the run succeeds
  };
  // The letters follow from the clock. At 10 s a PUT the requests arrive at 0, 0, 10, 20 and 30,
  // all with A. At 100 s the first three PUTs go at 0, 100 and 200 with A; the fourth, at 300, and
  // the merge, at 400, carry B, which is then only 100 s old. A start at 250 is already past 240,
  // so even the create carries B.
  const std::vector<Case> cases = {
      {"young token", 0, 10, 3, false, true, "AAAAA", ""},
      // The fourth PUT would reach the node at second 300: the token is 240 s old or more
      // before it, so a new session carries it and the merge.
      {"ages past the margin", 0, 100, 4, false, true, "AAAABB", ""},
      {"old when the run starts", 250, 10, 2, false, true, "BBBB", ""},
      {"human lines unchanged", 0, 100, 4, false, false, "AAAABB", ""},
      {"renewal fails", 0, 100, 4, true, true, "AAAA",
       std::string("session renewal failed (3 of 4 files sent, staging branch preserved: ") + kStaging +
           "): cannot connect to local daemon: local node refused for the test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh record and store, so tokens and requests of the previous row can't
    // leak in. Both must be in place before start(), whose handlers capture them.
    record_ = std::make_shared<NodeRecord>();
    sessions_ = std::make_shared<NodeSessions>();
    start();
    testing::TempHome home;
    // The wallet is stored under the id derived from the phrase's own public key, which gives both
    // the first session and the renewal an identity to sign in with.
    const auto identity = node_identity::user_identity_from_mnemonic(phrase).value();
    const auto wallet = core::wallet_id_for_user(core::user_id_from_key(identity.public_key())).value();
    ASSERT_TRUE(wallet_store_upsert(home.env(), wallet, "calm-otter", identity.did(), phrase));
    auto connects = std::make_shared<int>(0);
    CommandEnv ctx;
    ctx.env = &home.env();
    ctx.cwd = home.project();
    ctx.connect_local = [connect = node_->connector(), connects, breaks = c.renewal_breaks]()
        -> asio::awaitable<std::expected<client_quic::QuicClient, std::string>> {
      // Counted before the refusal, so a failed attempt counts as well. The first connection
      // belongs to the session create below and must work; breaking starts with the second, the
      // renewal.
      if (++*connects > 1 && breaks) co_return std::unexpected(std::string("local node refused for the test"));
      co_return co_await connect();
    };
    // Has to happen while the clock still reads 0, because the session's 300 s run from here. It
    // also writes the token file that the next line reads.
    ASSERT_TRUE(rt_.block_on(create_session(ctx)).value().has_value());
    const std::string first = load_session_token_in(home.project()).value().value();

    // The pointer difference is the row's index, which works because the loop holds a reference
    // into the vector. Rows share dir_, so each needs its own folder.
    std::string files_dir = "data-" + std::to_string(&c - cases.data());
    for (int i = 0; i < c.files; ++i) {
      dir_.write(files_dir + "/f" + std::to_string(i) + ".ttl", "<urn:a> <urn:p> " + std::to_string(i) + " .\n");
    }
    // Moved only after the session exists, so that the first token really is start_at seconds old
    // when the upload begins.
    sessions_->seconds = c.start_at;
    sessions_->put_seconds = c.put_seconds;
    auto sessions = sessions_;
    auto got = run(args_for(files_dir), c.json, first, std::nullopt, [&](UploadContext& context) {
      // The age told to the client has to match the jump of the clock above; with different values
      // the client and the node would disagree on when the session ends.
      context.session_age = std::chrono::seconds(c.start_at);
      context.now = [sessions] { return sessions->now(); };
      // ctx is captured by reference, which holds because run() blocks until the upload has
      // finished.
      context.renew_session = [&ctx]() -> asio::awaitable<std::expected<std::string, std::string>> {
        co_return co_await renew_session(ctx);
      };
    });

    std::vector<std::optional<std::string>> sent;
    const auto branch = record_->branch_requests.items();
    ASSERT_FALSE(branch.empty());
    // The create comes first and the merge last, with the PUTs between them, so joining the two
    // logs this way restores the order of sending. After a failed renewal there is no merge to
    // add.
    sent.push_back(branch.front().session_token);
    for (const auto& put : record_->puts.items()) sent.push_back(put.request.session_token);
    if (branch.size() > 1) sent.push_back(branch.back().session_token);
    std::string letters;
    // A token other than the first counts as B, even a missing one. The check against the stored
    // token below is what shows that B is the new session.
    for (const auto& token : sent) letters += token == first ? 'A' : 'B';
    EXPECT_EQ(letters, c.tokens);
    const std::string stored = load_session_token_in(home.project()).value().value_or("");
    // After a failed renewal the file must still hold the first token, so its letter matches the
    // last one sent in that row too.
    EXPECT_EQ(stored == first ? 'A' : 'B', c.tokens.back()) << "the token file holds the last session";
    if (c.tokens.back() == 'B') EXPECT_EQ(sent.back(), std::optional<std::string>(stored));

    if (c.error.empty()) {
      ASSERT_TRUE(got.result) << got.result.error();
      // One connection for the session create and, if a B appears, one for the renewal. A client
      // that renewed again for the merge would make it 3.
      EXPECT_EQ(*connects, c.tokens.find('B') == std::string::npos ? 1 : 2);  // one renewal at most
      if (c.json) {
        EXPECT_EQ(got.events.back()["event"], "complete");
        EXPECT_EQ(got.events.back()["files_uploaded"], c.files);
      } else {
        // The 4 is written out because the single human row has four files; a new human row with
        // another number would need it changed.
        std::string want = "Uploading 4 files from " + path_text(files_dir) + " -> main\n  staging: " + kStaging + "\n";
        for (int i = 0; i < c.files; ++i) want += "  + f" + std::to_string(i) + ".ttl (1 quads) [T]\n";
        EXPECT_EQ(got.err, want);  // a renewal shows nothing
      }
    } else {
      ASSERT_FALSE(got.result);
      // The returned text tells how far the run got and which branch was kept; the event at the
      // end of the log has only the cause.
      EXPECT_EQ(got.result.error(), c.error);
      EXPECT_EQ(branch.size(), 1u) << "no merge after a failed renewal";
      // One started, three uploaded files and the closing error: the fourth file gets no event of
      // its own, since it was never sent.
      ASSERT_EQ(got.events.size(), 1u + 3u + 1u);
      for (std::size_t i = 1; i <= 3; ++i) EXPECT_EQ(got.events[i]["event"], "file_uploaded");
      EXPECT_EQ(got.events.back(),
                (json{{"event", "error"},
                      {"error", "session renewal failed: cannot connect to local daemon: local node refused for the test"},
                      {"elapsed_ms", "T"}}));
    }
  }
}

}  // namespace upload_run_test
}  // namespace zinq::cli
