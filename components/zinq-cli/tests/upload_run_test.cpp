// `run_upload` against a node in the test process: its branch service (create, merge with
// task events) and graph-store service scripted per case; what they received is checked,
// and the JSON events the run wrote.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "quic_fake_node.hpp"
#include "test_dirs.hpp"
#include "zinq/cli/upload.hpp"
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
const char* kCommit = "0123456789abcdef0123";

struct Put {
  protocol::GraphStoreRequest request;
  std::string body;
};

struct NodeScript {
  bool create_fails = false;
  std::optional<std::string> merge_error;  // code:message
  std::string refuse_body_with = "BAD";    // a body holding this is refused
};

struct NodeRecord {
  quic_testing::Log<Put> puts;
  quic_testing::Log<protocol::BranchMgmtRequest> branch_requests;
};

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
  static const std::uint8_t frame[] = {0, 0, 0, 2, 60, 0xa0};
  (void)co_await stream.send.write_all(frame);
}

class UploadRun : public ::testing::Test {
 protected:
  void start(NodeScript script = {}) {
    node_ = std::make_unique<quic_testing::QuicFakeNode>();
    auto record = record_;
    node_->serve(std::string(client_quic::kGraphStoreAlpn),
                 [script, record](endpoint::BiStream& stream) -> asio::awaitable<void> {
                   auto req = co_await quic_testing::request<protocol::GraphStoreRequest>(stream);
                   if (!req) co_return;
                   auto body = co_await stream.recv.read_to_end(1 << 24);
                   Put put{*req, body ? std::string(body->begin(), body->end()) : std::string()};
                   record->puts.add(put);
                   protocol::GraphStoreResponse answer;
                   if (put.body.find(script.refuse_body_with) != std::string::npos) {
                     answer.success = false;
                     answer.error = "parse error at line 1";
                   } else {
                     answer.success = true;
                     answer.quad_count = std::count(put.body.begin(), put.body.end(), '\n');
                     answer.branch_id = "urn:zinq:branch:00000000-0000-4000-8000-000000000001";
                   }
                   co_await heartbeat(stream);
                   co_await quic_testing::answer(stream, MessageType::GraphStoreResponse, answer);
                 });
    node_->serve(std::string(client_quic::kBranchAlpn),
                 [script, record](endpoint::BiStream& stream) -> asio::awaitable<void> {
                   auto req = co_await quic_testing::request<protocol::BranchMgmtRequest>(stream);
                   if (!req) co_return;
                   record->branch_requests.add(*req);
                   protocol::BranchMgmtResponse response;
                   co_await heartbeat(stream);
                   if (std::holds_alternative<protocol::BranchMgmtOperation::Create>(req->operation.value)) {
                     const auto starting = task_event(protocol::TaskEventKind::StateChange, std::nullopt);
                     co_await quic_testing::answer(stream, MessageType::TaskEvent, starting);
                     if (script.create_fails) {
                       response.result.value = protocol::BranchMgmtResult::Error{"DENIED", "no branches for you"};
                     } else {
                       protocol::CreateBranchResponse created;
                       created.id = core::new_branch_id();
                       created.name = core::branch_name_from_text(kStaging).value();
                       response.result.value = protocol::BranchMgmtResult::Ok{
                           protocol::BranchMgmtPayload{protocol::BranchMgmtPayload::Created{created}}};
                     }
                   } else {
                     for (const auto& e : {task_event(protocol::TaskEventKind::PhaseChange, "diff"),
                                           task_event(protocol::TaskEventKind::Step, "ignored"),
                                           task_event(protocol::TaskEventKind::Progress, "apply", 3),
                                           task_event(protocol::TaskEventKind::Progress, std::nullopt, 7)}) {
                       co_await quic_testing::answer(stream, MessageType::TaskEvent, e);
                     }
                     if (script.merge_error) {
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

  Outcome run(UploadArgs args, bool json_mode = true, std::optional<std::string> token = "tok-1",
              std::optional<std::string> env_workspace = std::nullopt) {
    auto client = node_->client(rt_);
    client.session_token = std::move(token);
    UploadContext context;
    context.json = json_mode;
    context.out = std::fopen((dir_.path() / "out").c_str(), "wb");
    context.err = std::fopen((dir_.path() / "err").c_str(), "wb");
    context.getenv = [env_workspace](std::string_view name) -> std::optional<std::string> {
      return name == "ZINQ_WORKSPACE" ? env_workspace : std::nullopt;
    };
    std::FILE* out = context.out;
    std::FILE* err = context.err;
    Outcome outcome{rt_.block_on(run_upload(client, args, std::move(context))).value(), {}, {}};
    std::fclose(out);
    std::fclose(err);
    std::istringstream lines(read_file(dir_.path() / "out"));
    for (std::string line; std::getline(lines, line);) {
      auto event = json::parse(line);
      if (event.contains("elapsed_ms")) event["elapsed_ms"] = "T";
      outcome.events.push_back(std::move(event));
    }
    outcome.err = std::regex_replace(read_file(dir_.path() / "err"), std::regex(R"(\[[0-9.]+m?s\])"), "[T]");
    return outcome;
  }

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
  std::unique_ptr<quic_testing::QuicFakeNode> node_;
};

TEST_F(UploadRun, DirectoryGoesThroughAStagingBranchAndIsMerged) {
  start();
  dir_.write("data/a.ttl", "<urn:a> <urn:p> 1 .\n<urn:a> <urn:p> 2 .\n");
  dir_.write("data/sub/b.nt", "<urn:b> <urn:p> \"3\" .\n");
  dir_.write("data/sub/c.rdf", "<rdf:RDF/>\n");
  dir_.write("data/.hidden/x.ttl", "hidden\n");
  dir_.write("data/story/story.ttl", "<urn:s>\n  sparql-story:fileName \"q.rq\" .\n\n\n");
  dir_.write("data/story/q.rq", "ASK {}");
  auto got = run(args_for("data"));
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_EQ(*got.result, "");  // the summary is empty in JSON mode

  const std::string branch_id = "urn:zinq:branch:00000000-0000-4000-8000-000000000001";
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
  ASSERT_EQ(got.events.size(), want.size()) << json(got.events).dump(1);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got.events[i], want[i]) << i;

  const auto branch = record_->branch_requests.items();
  ASSERT_EQ(branch.size(), 2u);
  const auto* create = std::get_if<protocol::BranchMgmtOperation::Create>(&branch[0].operation.value);
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->workspace_id.urn(), kWorkspace);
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
    EXPECT_EQ(put.request.target_branch, std::optional<core::BranchRef>(core::branch_name_from_text(kStaging).value()));
    EXPECT_FALSE(put.request.triples);
  }
  EXPECT_EQ(puts[0].body, read_file(dir_.path() / "data/a.ttl"));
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
  EXPECT_EQ(got.err, "Uploading 1 file from " + path_text("data") + " -> release\n  staging: " + kStaging +
                         "\n  + a.ttl (1 quads) [T]\n");
  EXPECT_EQ(std::regex_replace(*got.result, std::regex("Elapsed:   .*"), "Elapsed:   T"),
            "Done.\n  Files:     1/1 uploaded\n  Quads:     1\n  Commit:    01234567\n  Elapsed:   T");
  const auto branch = record_->branch_requests.items();
  ASSERT_EQ(branch.size(), 2u);
  EXPECT_EQ(std::get<protocol::BranchMgmtOperation::Merge>(branch[1].operation.value).target,
            std::optional<core::BranchRef>(core::branch_name_from_text("release").value()));
}

TEST_F(UploadRun, AFailedFileIsReportedTheRestIsMergedAndTheRunFails) {
  start();
  dir_.write("data/a.ttl", "BAD turtle\n");
  dir_.write("data/b.ttl", "<urn:b> <urn:p> 1 .\n");
  auto got = run(args_for("data"));
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error(), "some files failed to upload");
  ASSERT_GE(got.events.size(), 4u);
  EXPECT_EQ(got.events[1], (json{{"event", "file_error"}, {"file", "a.ttl"},
                                 {"error", "server error (GSP_ERROR): parse error at line 1"}}));
  EXPECT_EQ(got.events[2]["event"], "file_uploaded");
  EXPECT_EQ(got.events.back(), (json{{"event", "error"}, {"error", "some files failed to upload"}, {"elapsed_ms", "T"}}));
  for (const auto& e : got.events) EXPECT_NE(e["event"], "complete");
  EXPECT_EQ(record_->branch_requests.items().size(), 2u);  // created and merged
}

TEST_F(UploadRun, AStoryThatCannotBeBuiltIsThatFilesFailure) {
  start();
  dir_.write("data/story/story.ttl", "<urn:s> <urn:p> 1 .\n");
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
  EXPECT_EQ(got.result.error(),
            std::string("merge failed (staging branch preserved: ") + kStaging + "): server error (CONFLICT): target moved");
  EXPECT_EQ(got.events.back(), (json{{"event", "error"},
                                     {"error", "merge failed: server error (CONFLICT): target moved"},
                                     {"elapsed_ms", "T"}}));
}

TEST_F(UploadRun, ErrorsBeforeAnyFileIsSent) {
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
  ASSERT_EQ(branch.size(), 1u);  // the merge only
  EXPECT_EQ(std::get<protocol::BranchMgmtOperation::Merge>(branch[0].operation.value).source_ref, id);
  EXPECT_EQ(record_->puts.items()[0].request.target_branch, std::optional<core::BranchRef>(id));
  EXPECT_EQ(got.events[0]["staging_branch"], "urn:zinq:branch:00000000-0000-4000-8000-0000000000ab");
}

TEST_F(UploadRun, GraphOptionNamesASingleFileOnly) {
  start();
  dir_.write("one/only.trig", "<urn:a> <urn:p> 1 <urn:g> .\n");
  auto args = args_for("one/only.trig");
  args.graph = "http://example.org/g";
  ASSERT_TRUE(run(args).result);
  args = args_for("one");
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
  EXPECT_EQ(puts[2].request.graph_iri, std::optional<std::string>("file://"));
}

}  // namespace upload_run_test
}  // namespace zinq::cli
