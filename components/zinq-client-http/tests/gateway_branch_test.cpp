// The branch commands and the node ticket against the stub gateway.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "stub_gateway.hpp"
#include "zinq/client_http/branch_commands.hpp"
#include "zinq/client_http/node_ticket.hpp"
#include "zinq/client_quic/ticket.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::client_http {
namespace {

namespace fs = std::filesystem;
using testing::StubGateway;

// The public key of RFC 8032's first test vector.
constexpr const char* kNodeHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Gives each test its own directory for the stub gateway and one runtime that drives the
// asynchronous commands to completion. Stubs are locals of the test bodies, so they are destroyed
// before TearDown removes the directory they were given.
class GatewayBranches : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir("zinq-client-http-branch"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Two results are nested here: value() unwraps what block_on returns and throws if that holds
  // nothing, while the command's own success text or error text is handed back for the test to
  // compare.
  std::expected<std::string, std::string> run(BranchAction action, const core::NodeRef& target) {
    return rt_.block_on(run_branch_command_http(std::move(action), target)).value();
  }
  static core::NodeRef address(const StubGateway& stub) {
    return core::NodeRef{core::NodeRef::HostPort{"127.0.0.1", stub.port}};
  }
  // Meant for valid names only: value() throws on text that does not convert, which fails the test
  // at once.
  static core::BranchName name(const char* text) {
    return core::branch_name_from_text(text).value();
  }

  fs::path dir_;
  runtime::Runtime rt_{2};
};

// The body is passed as plain text rather than as a JSON value, so a test can serve malformed
// input such as "[] x" exactly as written.
nlohmann::json get_route(const char* path, int status, std::string text) {
  return {{"method", "GET"},
          {"path", path},
          {"status", status},
          {"text", std::move(text)},
          {"content_type", "application/json"}};
}

TEST_F(GatewayBranches, ListPrintsTheTableOrItsAbsence) {
  // The first row has a head but no parent key, the second has null for both, and the first also
  // carries keys that the record does not read.
  const std::string listing = R"([
    {"id":"urn:zinq:branch:00000000-0000-4000-8000-000000000001","name":"main","head":"bafyhead1",
     "state":"active","created_at":"2026-01-01T00:00:00Z","updated_at":"x","profile":{"a":1}},
    {"id":"urn:zinq:branch:2","name":"a-very-long-branch-name-indeed","head":null,"parent":null,
     "state":"merged","created_at":"2026-01-02T00:00:00Z"}])";
  {
    StubGateway stub(dir_, nlohmann::json::array({get_route("/branch", 200, listing)}));
    auto table = run({BranchAction::List{}}, address(stub));
    ASSERT_TRUE(table.has_value()) << table.error();
    // If the golden file cannot be opened, the expected text stays empty and the comparison below
    // fails, so a missing file does not go unnoticed.
    std::ifstream golden(fs::path(ZINQ_TEST_SOURCE_DIR) / "data/branch_list.golden");
    std::stringstream want;
    want << golden.rdbuf();
    EXPECT_EQ(*table, want.str());
  }
  // Each body is paired with the whole expected result, because comparing two expected objects
  // checks both which side is held and its text. An empty list counts as success with its own
  // message, not as an error.
  const std::vector<std::pair<std::string, std::expected<std::string, std::string>>> answers = {
      {"[]", "No branches found."},
      {R"([{"id":"i","name":"n","created_at":"c"}])",
       std::unexpected("Parse error: failed to parse branch list: missing field `state`")},
      {R"([{"id":"i","name":"n","state":"s","state":"t","created_at":"c"}])",
       std::unexpected("Parse error: failed to parse branch list: duplicate field `state`")},
      {R"({"id":"i"})",
       std::unexpected(
           "Parse error: failed to parse branch list: invalid type: map, expected a sequence")},
  };
  for (const auto& [body, want] : answers) {
    // A new stub is needed on each pass, since the body for the route is fixed when the stub is
    // built.
    StubGateway stub(dir_, nlohmann::json::array({get_route("/branch", 200, body)}));
    EXPECT_EQ(run({BranchAction::List{}}, address(stub)), want) << body;
  }
  // The text starts with a complete empty list, so a reader that stopped there would report "No
  // branches found."; the leftover "x" has to turn it into a parse error. Only the start of the
  // message is compared.
  StubGateway trailing(dir_, nlohmann::json::array({get_route("/branch", 200, "[] x")}));
  auto bad = run({BranchAction::List{}}, address(trailing));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Parse error: failed to parse branch list: ")) << bad.error();
}

TEST_F(GatewayBranches, CreateAndDeleteSendTheirRecordAndOneSegment) {
  // The delete route is registered with the slash already encoded as %2F, so the name feature/x
  // stays one path segment instead of becoming two.
  nlohmann::json routes = nlohmann::json::array({
      {{"method", "POST"},
       {"path", "/branch"},
       {"status", 201},
       {"text", R"({"id":"urn:zinq:branch:9","name":"feature/x","head":null,"extra":[1,2]})"}},
      {{"method", "DELETE"}, {"path", "/branch/feature%2Fx"}, {"status", 204}, {"text", ""}},
      {{"method", "DELETE"}, {"path", "/branch/gone"}, {"status", 404}, {"text", "not found"}},
  });
  StubGateway stub(dir_, routes);
  EXPECT_EQ(run({BranchAction::Create{name("feature/x"), std::string("main")}}, address(stub)),
            "Created branch 'feature/x' (id: urn:zinq:branch:9)");
  // The stub gives the same reply to every creation, so asking for "solo" still prints feature/x:
  // the message is built from the server's answer, not from the requested name.
  EXPECT_EQ(run({BranchAction::Create{name("solo"), std::nullopt}}, address(stub)),
            "Created branch 'feature/x' (id: urn:zinq:branch:9)");
  EXPECT_EQ(run({BranchAction::Delete{name("feature/x")}}, address(stub)),
            "Deleted branch 'feature/x'");
  EXPECT_EQ(run({BranchAction::Delete{name("gone")}}, address(stub)),
            std::unexpected(std::string("Server error (404): not found")));
  const auto requests = stub.requests();
  // Four commands must lead to exactly four requests, the one answered with 404 included. The
  // check also guards the indexing below, which relies on the order in which the commands ran.
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[0].body, R"({"name":"feature/x","parent":"main"})");
  EXPECT_EQ(requests[0].header("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[1].body, R"({"name":"solo"})");
  EXPECT_EQ(requests[2].path, "/branch/feature%2Fx");
  for (const auto& r : requests) EXPECT_TRUE(r.header("x-zinq-api-key").empty());

  // Outside text can never leave its segment.
  EXPECT_EQ(percent_encode_segment("../admin?x=1#f"), "..%2Fadmin%3Fx%3D1%23f");
  // Dots are normally kept, as the next line shows, but a segment made of just two dots would mean
  // the parent path, so it is encoded. In the case above, the encoded slash already makes the dots
  // part of a longer segment.
  EXPECT_EQ(percent_encode_segment(".."), "%2E%2E");
  EXPECT_EQ(percent_encode_segment("a.b_c~d-e"), "a.b_c~d-e");
  EXPECT_EQ(write_create_branch_request({std::nullopt, "p\"q\\"}), R"({"parent":"p\"q\\"})");
  EXPECT_EQ(write_create_branch_request({}), "{}");
}

TEST_F(GatewayBranches, TargetsWithoutAnAddressAreRefusedBeforeAnyTraffic) {
  // Both routes would answer successfully, so the errors below come from the kind of target and
  // not from the gateway.
  StubGateway stub(dir_, nlohmann::json::array({get_route("/branch", 200, "[]"),
                                                get_route("/node/addr", 200, "{}")}));
  const core::NodeRef ticket{core::NodeRef::Ticket{"{\"id\":\"x\"}"}};
  const core::NodeRef named{core::NodeRef::Other{"some-node"}};
  for (const core::NodeRef& target : {ticket, named}) {
    EXPECT_EQ(run({BranchAction::List{}}, target),
              std::unexpected(std::string(kBranchNeedsDirectConnection)));
    EXPECT_EQ(rt_.block_on(run_node_ticket(target)).value(),
              std::unexpected(std::string(kTicketNeedsDirectConnection)));
  }
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(GatewayBranches, NodeTicketFromTheAddressRecord) {
  // Each body is paired with the addresses expected in the ticket, joined by spaces. A relay that
  // does not parse as a URL is dropped and the ticket is still produced, with the direct address
  // alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"node_id":")" + std::string(kNodeHex) +
           R"(","quic_port":4243,"relay_url":"https://relay.example/"})",
       "127.0.0.1:4243 https://relay.example/"},
      {R"({"node_id":")" + std::string(kNodeHex) + R"(","quic_port":4243})", "127.0.0.1:4243"},
      {R"({"node_id":")" + std::string(kNodeHex) + R"(","quic_port":4243,"relay_url":"not a url"})",
       "127.0.0.1:4243"},
  };
  for (const auto& [body, addrs] : cases) {
    StubGateway stub(dir_, nlohmann::json::array({get_route("/node/addr", 200, body)}));
    auto ticket = rt_.block_on(run_node_ticket(
                                   core::NodeRef{core::NodeRef::HostPort{"localhost", stub.port}}))
                      .value();
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    // Parsing the ticket back lets the test compare its node id and addresses rather than its
    // encoded text.
    auto parsed = client_quic::parse_endpoint_ticket(*ticket);
    ASSERT_TRUE(parsed.has_value()) << *ticket;
    EXPECT_EQ(core::node_id_to_hex(parsed->id), kNodeHex);
    std::string got;
    // The order counts: the direct address has to come before the relay.
    for (const auto& a : parsed->addrs) got += (got.empty() ? "" : " ") + endpoint::to_string(a);
    EXPECT_EQ(got, addrs) << body;
    EXPECT_EQ(stub.requests().at(0).path, "/node/addr");
  }
  // The bodies fail at different stages. Port 0 fits the field but is refused, and "nope" is a
  // string but not a node id. In the last one 70000 exceeds the 16-bit limit of 65535, and that
  // error is reported although the id "x" is bad too, so the record is read before its id is
  // converted.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"node_id":")" + std::string(kNodeHex) + R"(","quic_port":0})", "quic_port=0"},
      {R"({"node_id":"nope","quic_port":4243})", "invalid node ID in response: "},
      {R"({"node_id":"x","quic_port":70000})", "invalid node addr response: "},
  };
  for (const auto& [body, part] : failures) {
    StubGateway stub(dir_, nlohmann::json::array({get_route("/node/addr", 200, body)}));
    auto ticket = rt_.block_on(run_node_ticket(
                                   core::NodeRef{core::NodeRef::HostPort{"127.0.0.1", stub.port}}))
                      .value();
    ASSERT_FALSE(ticket.has_value()) << body;
    EXPECT_NE(ticket.error().find(part), std::string::npos) << ticket.error();
  }
  // A failure status is reported as its own kind of error, and the body "busy" is not treated as
  // an address record.
  StubGateway failing(dir_, nlohmann::json::array({get_route("/node/addr", 503, "busy")}));
  auto refused =
      rt_.block_on(
             run_node_ticket(core::NodeRef{core::NodeRef::HostPort{"127.0.0.1", failing.port}}))
          .value();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("node bootstrap returned error: ")) << refused.error();
}

}  // namespace
}  // namespace zinq::client_http
