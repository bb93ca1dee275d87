// Streamed reads through the graph-store executor's GET and the download executor: a reader
// that stops early fails the stream with "stream write: ...", a block missing mid-body ends the
// body with an error (never a clean end), every graph leaves the system graphs out for a
// Reader and the keyring out for everyone, and a two-graph download as N-Quads equals the
// uploads under rdflib.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/host/download_executor.hpp>
#include <zinq/telemetry/capture.hpp>

#include "gsp_test_support.hpp"

namespace zinq::host::graph_store_read_test {
namespace {

using protocol::GraphStoreOperation;
using test::GspHarness;

constexpr const char* kGraph = "http://example.org/big";

std::string lines(int n, const std::string& graph_tag) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "<http://example.org/s" + std::to_string(i) + "> <http://example.org/p> \"" + graph_tag +
           " value number " + std::to_string(i) + "\" .\n";
  }
  return out;
}

class GraphStoreReadTest : public ::testing::Test {
 protected:
  GraphStoreReadTest() { h_.add_writer(); }

  // Waits (without a time bound on the outcome: only on the polling) for the event.
  std::vector<telemetry::CapturedEvent> wait_for(const telemetry::LogCapture& capture,
      std::string_view message) {
    for (int i = 0; i < 2000; ++i) {
      auto found = capture.with_message(message);
      if (!found.empty()) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }

  std::shared_ptr<blockstore::MemoryCustodyClient> memory_ =
      std::make_shared<blockstore::MemoryCustodyClient>();
  GspHarness h_{blockstore::BlockStore(memory_)};
};

TEST_F(GraphStoreReadTest, AReaderThatStopsEarlyFailsTheStreamWrite) {
  telemetry::LogCapture capture("error");
  ASSERT_TRUE(h_.put(h_.request(GraphStoreOperation::Put, kGraph), lines(20'000, "a")).success);
  network::GraphStoreRead read =
      h_.rt().block_on(h_.executor()->get(h_.request(GraphStoreOperation::Get, kGraph),
                                          GspHarness::caller(test::kGspOwnerDid))).value();
  ASSERT_TRUE(read.response.success);
  EXPECT_EQ(read.content_type, "application/n-triples");
  std::vector<std::uint8_t> buffer(1024);
  auto got = h_.rt().block_on(read.body->read_some(buffer)).value();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(*got, 1024u);
  read.body.reset();  // the client goes away after the first kilobyte
  auto events = wait_for(capture, "GSP GET streaming failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].text("error").value_or("").starts_with("stream write: "))
      << *events[0].text("error");
  EXPECT_EQ(events[0].text("content_type").value_or(""), "application/n-triples");
}

TEST_F(GraphStoreReadTest, ABlockMissingMidBodyEndsTheBodyWithAnError) {
  telemetry::LogCapture capture("error");
  ASSERT_TRUE(h_.put(h_.request(GraphStoreOperation::Put, kGraph), lines(30'000, "a")).success);
  // The page of a subject in the middle of the graph's subjects goes missing.
  auto cid = h_.rt().block_on([&]() -> asio::awaitable<blockstore::Cid> {
                       auto reading = h_.handle()->handle_read_context();
                       auto guard = co_await std::move(reading);
                       const storage::StorageContext& ctx = *guard;
                       const auto* members =
                           ctx.graph_manifest.get_posting_list(
                               blockstore::iri_id128(std::string_view(kGraph)));
                       auto middle = std::next(members->ids.begin(),
                           static_cast<std::ptrdiff_t>(members->ids.size() / 2));
                       auto looking = ctx.page_table.get(*middle);
                       auto found = co_await std::move(looking);
                       co_return found.value().value();
                     }())
                 .value();
  memory_->remove(cid);
  const auto read = h_.get(h_.request(GraphStoreOperation::Get, kGraph));
  ASSERT_TRUE(read.response.success);
  EXPECT_EQ(read.error, "block not found: " + blockstore::cid_hex(cid));
  EXPECT_GT(read.body.size(), 0u);
  EXPECT_LT(read.body.size(), lines(30'000, "a").size());
  EXPECT_EQ(read.body.back(), '\n');  // pages are written whole
  EXPECT_EQ(wait_for(capture, "GSP GET streaming failed").size(), 1u);
}

TEST_F(GraphStoreReadTest, EveryGraphKeepsSystemGraphsForAdminsAndTheKeyringFromAll) {
  ASSERT_TRUE(h_.put(h_.request(GraphStoreOperation::Put, kGraph), lines(3, "a")).success);
  const auto reader = h_.get(h_.request(GraphStoreOperation::Get, std::nullopt, "text/turtle"),
                             test::kGspWriterDid);
  ASSERT_TRUE(reader.response.success);
  EXPECT_EQ(reader.content_type, "application/n-quads");  // what was written, not what was asked
  EXPECT_TRUE(reader.error.empty());
  EXPECT_NE(reader.body.find("<" + std::string(kGraph) + "> .\n"), std::string::npos);
  EXPECT_EQ(reader.body.find("<urn:zinq:"), std::string::npos) << reader.body;
  const auto owner = h_.get(h_.request(GraphStoreOperation::Get, std::nullopt));
  EXPECT_NE(owner.body.find("<urn:zinq:workspaces> .\n"), std::string::npos);
  EXPECT_EQ(owner.body.find("<urn:zinq:keyring>"), std::string::npos);
  // A named system graph reads as absent; the Turtle of a named graph is Turtle.
  EXPECT_EQ(h_.get(h_.request(GraphStoreOperation::Get,
      "urn:zinq:keyring")).response.error.value_or(""),
            "graph not found");
  const auto turtle = h_.get(h_.request(GraphStoreOperation::Get, kGraph, "text/turtle"));
  EXPECT_EQ(turtle.content_type, "text/turtle");
  // Another letter case is no N-Quads: a named graph is then N-Triples.
  const auto other = h_.get(h_.request(GraphStoreOperation::Get, kGraph, "Application/N-Quads"));
  EXPECT_EQ(other.content_type, "application/n-triples");
  EXPECT_EQ(other.body.find("<" + std::string(kGraph) + "> .\n"), std::string::npos);
}

// The download as the download service would run it, read to its end.
struct Downloaded {
  network::DownloadReply reply;
  std::string body;
  std::string error;
};

Downloaded download(GspHarness& h, protocol::DownloadRequest request, std::string_view who) {
  HostDownloadExecutor executor(h.state());
  Downloaded out;
  out.reply = h.rt().block_on(executor.execute_download(std::move(request),
      GspHarness::caller(who))).value();
  if (!out.reply.body) return out;
  std::vector<std::uint8_t> buffer(8192);
  for (;;) {
    auto got = h.rt().block_on(out.reply.body->read_some(buffer)).value();
    if (!got) {
      out.error = got.error();
      break;
    }
    if (*got == 0) break;
    out.body.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return out;
}

TEST_F(GraphStoreReadTest, ATwoGraphDownloadEqualsTheUploadsUnderRdflib) {
  if (std::system("/usr/bin/python3 -c 'import rdflib' 2>/dev/null") != 0) {
    GTEST_SKIP() << "no python3-rdflib";
  }
  const std::string one =
      "@prefix ex: <http://example.org/> .\nex:a ex:name \"A \\\"1\\\"\"@en ; ex:age 42 ; "
      "ex:knows [ ex:name \"anon\" ] .\n";
  const std::string two = "<http://example.org/b> <http://example.org/note> \"line\\nbreak\" .\n";
  // POST stores the documents alone (a PUT adds the graph's description to it).
  ASSERT_TRUE(h_.post(h_.request(GraphStoreOperation::Post, "http://example.org/g1",
      "text/turtle"), one).success);
  ASSERT_TRUE(h_.post(h_.request(GraphStoreOperation::Post, "http://example.org/g2"), two).success);
  protocol::DownloadRequest request{h_.request(GraphStoreOperation::Get,
      std::nullopt).workspace_id.value(), {},
                                    protocol::RdfFormat::NQuads, std::nullopt};
  const Downloaded got = download(h_, request, test::kGspWriterDid);
  ASSERT_TRUE(got.reply.success) << got.reply.error.value_or("");
  EXPECT_EQ(got.reply.content_type, "application/n-quads");
  EXPECT_TRUE(got.error.empty());

  const auto dir =
      std::filesystem::temp_directory_path() / ("zinq-download-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "got.nq") << got.body;
  std::ofstream(dir / "sent.trig") << "<http://example.org/g1> {\n"
                                   << one.substr(one.find('\n') + 1) << "}\n"
                                   << "<http://example.org/g2> {\n" << two << "}\n";
  std::ofstream(dir / "check.py")
      << "import sys, rdflib\nfrom rdflib.compare import isomorphic\n"
         "a = rdflib.Dataset(); a.parse(sys.argv[1], format='nquads')\n"
         "b = rdflib.Dataset(); "
         "b.parse(sys.argv[2], format='trig', publicID='http://example.org/')\n"
         "names = lambda d: sorted(str(g.identifier) for g in d.graphs() if len(g))\n"
         "same = names(a) == names(b) and "
         "all(isomorphic(a.graph(rdflib.URIRef(n)), b.graph(rdflib.URIRef(n)))"
         " for n in names(b))\nprint('equal' if same else 'different', names(a), names(b))\n";
  const std::string command = "cd " + dir.string() +
                              " && sed -i '1i @prefix ex: <http://example.org/> .' sent.trig"
                              " && /usr/bin/python3 check.py got.nq sent.trig";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string verdict(256, '\0');
  verdict.resize(std::fread(verdict.data(), 1, verdict.size(), pipe));
  ::pclose(pipe);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(verdict.starts_with("equal")) << verdict << got.body;

  // Turtle carries no graph names: both graphs' triples as one.
  request.format = protocol::RdfFormat::Turtle;
  const Downloaded turtle = download(h_, request, test::kGspWriterDid);
  EXPECT_EQ(turtle.reply.content_type, "text/turtle");
  EXPECT_NE(turtle.body.find("\"line\\nbreak\""), std::string::npos);
  EXPECT_NE(turtle.body.find("\"anon\""), std::string::npos);
  EXPECT_EQ(turtle.body.find("urn:zinq:"), std::string::npos);
}

TEST_F(GraphStoreReadTest, DownloadRefusals) {
  const std::string ws = h_.request(GraphStoreOperation::Get, std::nullopt).workspace_id.value();
  struct Case {
    const char* what;
    protocol::DownloadRequest request;
    std::string_view who;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no workspace", {"", {}, protocol::RdfFormat::Trig, std::nullopt}, test::kGspOwnerDid,
       "no workspace specified \xE2\x80\x94 set the X-ZINQ-Workspace header or ?workspace= "
       "query parameter"},
      {"another branch", {ws,
          {protocol::DownloadScope::Branch{core::branch_name_from_text("dev").value()}},
                          protocol::RdfFormat::Trig, std::nullopt}, test::kGspOwnerDid,
       "branch dev download not yet supported (only main branch is currently available)"},
      {"a stranger", {ws, {}, protocol::RdfFormat::Trig, std::nullopt}, test::kGspStrangerDid,
          "UNAUTHORIZED: "},
      {"anonymous", {ws, {}, protocol::RdfFormat::Trig, std::nullopt}, "", "UNAUTHORIZED: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Downloaded got = download(h_, c.request, c.who);
    EXPECT_FALSE(got.reply.success);
    EXPECT_EQ(got.reply.content_type, "application/trig");
    EXPECT_TRUE(got.reply.error.value_or("").starts_with(c.error)) << got.reply.error.value_or("");
    EXPECT_EQ(got.reply.body, nullptr);
  }
  EXPECT_EQ(std::string_view(cases[0].error).size(), 89u);
  // "main" by name is the whole workspace.
  protocol::DownloadRequest main{ws, {protocol::DownloadScope::Branch{core::default_branch_name()}},
                                 protocol::RdfFormat::NQuads, std::nullopt};
  EXPECT_TRUE(download(h_, main, test::kGspOwnerDid).reply.success);
}

}  // namespace
}  // namespace zinq::host::graph_store_read_test
