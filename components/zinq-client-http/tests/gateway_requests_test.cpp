// What the client sends and how it reads failures, from the requests the stub gateway records:
// the optional headers, the URLs, Accept on the query but not on the EXPLAIN, server errors,
// empty and oversized answers; the branch commands and the node ticket.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "stub_gateway.hpp"
#include "zinq/client_http/branch_commands.hpp"
#include "zinq/client_http/node_ticket.hpp"
#include "zinq/client_http/sparql_client.hpp"
#include "zinq/client_http/sparql_json.hpp"
#include "zinq/client_quic/ticket.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::client_http {
namespace {

namespace fs = std::filesystem;
using testing::StubGateway;
using testing::StubRequest;

constexpr const char* kSelect = "SELECT ?x WHERE { ?x ?p ?o }";
// Two complete rows. Other tests below cut this text at byte 46, where the first binding object
// starts, and at byte 90, inside the second, so a change to it moves those cuts.
constexpr const char* kAnswer =
    R"({"head":{"vars":["x"]},"results":{"bindings":[{"x":{"type":"uri","value":"http://e/a"}},)"
    R"({"x":{"type":"uri","value":"http://e/b"}}]}})";

// googletest builds a new fixture for each test, so each has its own directory and runtime, and
// the stub's files do not mix.
class GatewayRequests : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir("zinq-client-http-requests"); }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  runtime::Runtime rt_{2};
};

// Each inner pair starts with a string, so nlohmann::json makes an object of the list. No body
// condition is set, so one such route answers the three queries of the first test and the EXPLAIN
// of the second.
nlohmann::json route(const char* method, const char* path, int status, std::string text) {
  return {{"method", method}, {"path", path}, {"status", status}, {"text", std::move(text)}};
}

// Three clients post the same query: one with nothing set, one with a branch given by name and the
// other options, one with a branch given by id. The recorded requests then show which headers each
// setting adds.
TEST_F(GatewayRequests, OptionalHeadersGoOutOnlyWhenSet) {
  StubGateway stub(dir_, nlohmann::json::array({route("POST", "/sparql", 200, kAnswer)}));
  const char* five[] = {"x-zinq-api-key", "x-zinq-branch-id", "x-zinq-reasoning",
                        "x-zinq-workspace", "x-zinq-branch-name"};

  // Trailing slashes are dropped from the base URL.
  HttpClient bare = build_http_client(stub.base_url() + "//");
  EXPECT_EQ(bare.base_url, stub.base_url());
  HttpClient named = build_http_client(stub.base_url() + "/");
  named.reasoning = "rdfs";
  named.workspace = "urn:zinq:workspace:0b0c4f4e-7a7e-4f5e-9a55-0c1d2e3f4a5b";
  named.api_key = "key-1";
  // A plain name makes the client send x-zinq-branch-name, whereas the urn parsed for by_id makes
  // it send x-zinq-branch-id.
  named.branch = core::BranchRef(core::branch_name_from_text("feature").value());
  HttpClient by_id = build_http_client(stub.base_url());
  by_id.branch =
      core::parse_branch_ref("urn:zinq:branch:0b0c4f4e-7a7e-4f5e-9a55-0c1d2e3f4a5b").value();

  // Each query is finished before the next starts, so requests[0], [1] and [2] below belong to
  // bare, named and by_id in this order.
  for (const HttpClient* client : {&bare, &named, &by_id}) {
    auto got = rt_.block_on(http_sparql_query(*client, kSelect)).value();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(std::get<client_quic::QuerySolutions>(got->value).rows.size(), 2U);
  }
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3U);
  for (const StubRequest& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/sparql");
    EXPECT_EQ(r.body, kSelect);
    // header() gives a list of values, so comparing it with a list of one also shows that the
    // header was sent exactly once.
    EXPECT_EQ(r.header("content-type"), std::vector<std::string>{"application/sparql-query"});
    EXPECT_EQ(r.header("accept"), std::vector<std::string>{"application/sparql-results+json"});
  }
  for (const char* name : five) EXPECT_TRUE(requests[0].header(name).empty()) << name;
  EXPECT_EQ(requests[1].header("x-zinq-reasoning"), std::vector<std::string>{"rdfs"});
  EXPECT_EQ(requests[1].header("x-zinq-workspace"),
            std::vector<std::string>{"urn:zinq:workspace:0b0c4f4e-7a7e-4f5e-9a55-0c1d2e3f4a5b"});
  EXPECT_EQ(requests[1].header("x-zinq-api-key"), std::vector<std::string>{"key-1"});
  EXPECT_EQ(requests[1].header("x-zinq-branch-name"), std::vector<std::string>{"feature"});
  // The two branch headers exclude each other: a request carries the one that fits its reference
  // and not the other.
  EXPECT_TRUE(requests[1].header("x-zinq-branch-id").empty());
  EXPECT_EQ(requests[2].header("x-zinq-branch-id"),
            std::vector<std::string>{"urn:zinq:branch:0b0c4f4e-7a7e-4f5e-9a55-0c1d2e3f4a5b"});
  EXPECT_TRUE(requests[2].header("x-zinq-branch-name").empty());
}

TEST_F(GatewayRequests, ExplainSendsTheExplainFormWithoutAccept) {
  StubGateway stub(dir_, nlohmann::json::array({
                             route("POST", "/sparql", 200, "plan line 1\r\nplan line 2\n"),
                         }));
  const HttpClient client = build_http_client(stub.base_url());
  // The query has a PREFIX line, so the word EXPLAIN has to go between that line and SELECT, not
  // at the front of the text.
  auto plan =
      rt_.block_on(http_sparql_explain(client, "PREFIX task: <http://e/>\n" + std::string(kSelect)))
          .value();
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // The plan comes back byte for byte, with its mixed line ends. Tidying them is left to the
  // printing in the bench loop.
  EXPECT_EQ(*plan, "plan line 1\r\nplan line 2\n");
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1U);
  // The keyword is found as a token: "task" holds no ASK for it.
  EXPECT_EQ(requests[0].body, "PREFIX task: <http://e/>\nEXPLAIN " + std::string(kSelect));
  // An absent header reads as an empty list.
  EXPECT_TRUE(requests[0].header("accept").empty());
  EXPECT_EQ(requests[0].header("content-type"),
            std::vector<std::string>{"application/sparql-query"});
}

TEST_F(GatewayRequests, FailuresAndTheHeadLimit) {
  // The padding alone is longer than the head limit, and the 200,000 bytes beyond it span more
  // than three pieces of 65,536, so the client is well past the limit before "bindings" could
  // arrive.
  const std::string pad(kMaxHeadBytes + 200'000, ' ');
  // A head that is still incomplete past the limit, and one that completes exactly at it.
  std::ofstream(dir_ / "long_head.json")
      << R"({"head":{"vars":["x"]})" << pad << R"(,"results":{"bindings":[]}})";
  // These 45 bytes stop just before the array's opening bracket. With kMaxHeadBytes - 46 spaces
  // after them, the bracket is byte number kMaxHeadBytes, the last one the limit allows.
  const std::string lead = R"({"head":{"vars":["x"]},"results":{"bindings":)";
  std::ofstream(dir_ / "head_at_limit.json")
      << lead << std::string(kMaxHeadBytes - lead.size() - 1, ' ') << "[" << kAnswer + 46;
  // Checks the offset used above: 45 bytes of lead and the bracket make 46, so the rest of kAnswer
  // must begin with the brace of its first row.
  ASSERT_EQ(std::string(kAnswer + 46).substr(0, 1), "{");
  // The body is a label that selects the failure. None of the four is SPARQL, which shows that the
  // client posts the text without parsing it first.
  nlohmann::json routes = nlohmann::json::array({
      {{"method", "POST"},
       {"path", "/sparql"},
       {"body", "boom"},
       {"status", 500},
       {"text", "boom"}},
      {{"method", "POST"}, {"path", "/sparql"}, {"body", "empty"}, {"status", 200}, {"text", ""}},
      {{"method", "POST"},
       {"path", "/sparql"},
       {"body", "long"},
       {"chunk", 65536},
       {"file", (dir_ / "long_head.json").string()}},
      {{"method", "POST"},
       {"path", "/sparql"},
       {"body", "at-limit"},
       {"chunk", 65536},
       {"file", (dir_ / "head_at_limit.json").string()}},
  });
  // Held in an optional so that the test can stop the stub halfway and go on with its address.
  std::optional<StubGateway> stub(std::in_place, dir_, routes);
  const HttpClient client = build_http_client(stub->base_url());
  // Brings both outcomes to text, so an unexpected success fails the comparison as "no error"
  // instead of reaching for an error that is not there.
  auto error_of = [&](const char* body) {
    auto got = rt_.block_on(http_sparql_query(client, body)).value();
    return got ? std::string("no error") : got.error().to_string();
  };
  EXPECT_EQ(error_of("boom"), "Server error (500): boom");
  EXPECT_EQ(error_of("empty"),
            "Parse error: Server returned an empty or incomplete response \xE2\x80\x94 expected "
            "SPARQL Results JSON");
  EXPECT_EQ(error_of("long"), "Parse error: Response head exceeds maximum buffer size");
  // The counterpart of "long": the head ends on the last allowed byte, and both rows behind it
  // still arrive.
  auto at_limit = rt_.block_on(http_sparql_query(client, "at-limit")).value();
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().to_string();
  EXPECT_EQ(std::get<client_quic::QuerySolutions>(at_limit->value).rows.size(), 2U);

  // Nothing listens on a stopped stub's port: Connect for the query, Http for the EXPLAIN.
  const std::string gone = stub->base_url();
  // The address was copied out first, because the stub is gone after this.
  stub.reset();
  const HttpClient nowhere = build_http_client(gone);
  auto refused = rt_.block_on(http_sparql_query(nowhere, kSelect)).value();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "Could not connect to " + gone + "/sparql \xE2\x80\x94 is the server running?");
  auto explain = rt_.block_on(http_sparql_explain(nowhere, kSelect)).value();
  ASSERT_FALSE(explain.has_value());
  // Only the prefix is fixed; the rest is the transport's own wording.
  EXPECT_TRUE(explain.error().to_string().starts_with("HTTP error: "))
      << explain.error().to_string();
}

TEST_F(GatewayRequests, ACutBodyIsAnHttpErrorAndItsAnnouncedLengthIsNeverReserved) {
  // A petabyte announced, half an answer sent: the rows so far are dropped, the failure is the
  // transport's, and nothing was reserved from the announced length.
  const std::string half = std::string(kAnswer).substr(0, 90);
  // The 90 bytes of half are the 46 up to the array, a first row of 41, a comma and two bytes of
  // the second row. One row is therefore complete when the connection ends, and the result must
  // still be an error.
  StubGateway stub(dir_, nlohmann::json::array({{{"method", "POST"},
                                                 {"path", "/sparql"},
                                                 {"announce", 1'000'000'000'000'000LL},
                                                 {"text", half}}}));
  const HttpClient client = build_http_client(stub.base_url());
  auto got = rt_.block_on(http_sparql_query(client, kSelect)).value();
  ASSERT_FALSE(got.has_value());
  // The prefix tells this apart from the parse error that the JSON reader gives when a body simply
  // stops inside the array.
  EXPECT_TRUE(got.error().to_string().starts_with("HTTP error: ")) << got.error().to_string();
}

TEST_F(GatewayRequests, BenchLoopPrintsEachQueryAndNeverFails) {
  // Each bench query causes two requests, its EXPLAIN and the query itself. The prefix route gives
  // all three EXPLAINs the same plan, so even the broken query has one, and the exact bodies
  // select the answers.
  nlohmann::json routes = nlohmann::json::array({
      {{"method", "POST"},
       {"path", "/sparql"},
       {"body_prefix", "EXPLAIN "},
       {"text", "Scan\r\n  Filter\n"}},
      {{"method", "POST"}, {"path", "/sparql"}, {"body", kSelect}, {"text", kAnswer}},
      {{"method", "POST"},
       {"path", "/sparql"},
       {"body", "ASK { ?s ?p ?o }"},
       {"text", R"({"head":{},"boolean":true})"}},
      {{"method", "POST"},
       {"path", "/sparql"},
       {"body", "not sparql\r\nat all"},
       {"status", 500},
       {"text", "boom"}},
  });
  StubGateway stub(dir_, routes);
  const HttpClient client = build_http_client(stub.base_url());
  const std::vector<BenchQuery> queries = {
      {"select", kSelect}, {"ask", "ASK { ?s ?p ?o }"}, {"broken", "not sparql\r\nat all"}};
  std::FILE* out = std::tmpfile();
  auto results = rt_.block_on(run_bench_queries_http(client, queries, out)).value();
  // The stream was just written to; C requires a repositioning call before it may be read.
  std::rewind(out);
  std::string printed;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, out)) printed.append(buf, n);
  std::fclose(out);

  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(std::get<std::uint64_t>(results[0].outcome), 2U);
  // An ASK has no rows, and its answer true is counted as 1. The printed text below accordingly
  // says "1 rows".
  EXPECT_EQ(std::get<std::uint64_t>(results[1].outcome), 1U);
  // A failed query leaves its message in the outcome in place of a count, and the loop returns
  // normally with one result for each query.
  EXPECT_EQ(std::get<std::string>(results[2].outcome), "Server error (500): boom");
  // The stored plan and query keep their \r\n, while the printed copies below have plain line
  // ends.
  EXPECT_EQ(results[0].plan, std::optional<std::string>("Scan\r\n  Filter\n"));
  EXPECT_EQ(results[2].query, "not sparql\r\nat all");

  // The rule has 42 box-drawing characters whatever the length of the name in front of it.
  std::string rule;
  for (int i = 0; i < 42; ++i) rule += "\xE2\x94\x80";
  // Elapsed times vary: they are masked before the comparison.
  const std::string masked =
      std::regex_replace(printed, std::regex("in [0-9]+\\.[0-9]{3}s"), "in T");
  // The valid queries are printed laid out anew, one pattern to a line with a closing dot. The
  // text that is not SPARQL is printed line by line as it stands, with the same indent of four.
  const std::string want =
      "  \xE2\x94\x80\xE2\x94\x80 select " + rule + "\n\n" + "    SELECT ?x WHERE {\n" +
      "      ?x ?p ?o .\n    }\n\n" + "    Scan\n      Filter\n\n" + "    2 rows in T\n\n" +
      "  \xE2\x94\x80\xE2\x94\x80 ask " + rule + "\n\n" +
      "    ASK\n    {\n      ?s ?p ?o .\n    }\n\n" + "    Scan\n      Filter\n\n" +
      "    1 rows in T\n\n" + "  \xE2\x94\x80\xE2\x94\x80 broken " + rule + "\n\n" +
      "    not sparql\n    at all\n\n" + "    Scan\n      Filter\n\n" +
      "    ERROR in T: Server error (500): boom\n\n";
  EXPECT_EQ(masked, want);

  // With no queries there is nothing to print, not even a heading, so the stream is still at
  // position 0.
  std::FILE* none = std::tmpfile();
  auto empty = rt_.block_on(run_bench_queries_http(client, {}, none)).value();
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(std::ftell(none), 0);
  std::fclose(none);
}

}  // namespace
}  // namespace zinq::client_http
