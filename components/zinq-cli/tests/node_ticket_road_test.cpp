// `zinq node ticket` against a stub gateway whose address record names a scripted stub node,
// and the ticket it prints taken by `--ticket` to query that node: the road a user takes to
// reach a node behind a gateway without discovery.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../../zinq-client-http/tests/stub_gateway.hpp"
#include "stub_process.hpp"
#include "zinq/cli/program.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/protocol/wire_schema.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::cli {
namespace {

// Two digits per byte, high half first, so 0x1f becomes "1f"; an empty input gives an empty
// string.
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

class NodeTicketRoad : public ::testing::Test {
 protected:
  // One directory per test holds the stub node's and the gateway's files as well as the out.txt
  // that run() writes.
  void SetUp() override { dir_ = client_quic::testing::make_temp_dir("zinq-node-ticket-road"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The text printed, "|", then the outcome ("error: " before an error).
  std::string run(const std::vector<std::string>& args) {
    auto parsed = parse_command_line(args);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) return "parse exit: " + exit->err;
    auto line = std::get<ParsedCommandLine>(std::move(parsed));
    const auto out_path = dir_ / "out.txt";
    ProgramContext context;
    context.load_session_token = [] { return std::optional<std::string>(); };
    context.resolve_workspace_ref = resolve_workspace_urn_only;
    // Opening with "wb" empties the file, so a second run in the same test sees only its own
    // output. It is closed before it is read back, because text still in the stdio buffer would be
    // missing.
    context.out = std::fopen(out_path.c_str(), "wb");
    // Two results are nested here: the outer one fails when the run itself breaks, the inner one
    // carries the command's own text or error.
    auto ran = rt_.block_on(dispatch_command(line, context, true));
    std::fclose(context.out);
    if (!ran) return "the run failed: " + ran.error().to_string();
    auto& outcome = *ran;
    std::ifstream in(out_path);
    std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return printed + "|" + (outcome ? *outcome : "error: " + outcome.error());
  }

  std::filesystem::path dir_;
  runtime::Runtime rt_{2};
};

TEST_F(NodeTicketRoad, TheTicketOfTheGatewaysNodeReachesIt) {
  const std::string workspace = "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";
  const auto batch = protocol::StatementResultBatch{{"s"}, {{"<http://e/1>"}}, false};
  const nlohmann::json answer = nlohmann::json::array({client_quic::testing::frame_step(
      protocol::to_u8(protocol::MessageType::StatementResultBatch),
      hex_of(protocol::encode(batch)))});
  client_quic::testing::StubNode node(dir_, {{"alpns", {{"zinq/sparql/1", answer}}}});
  // The record gives an id and a port but no host, so the host in the ticket has to come from
  // elsewhere.
  const nlohmann::json record = {{"node_id", core::node_id_to_hex(node.id)},
                                 {"quic_port", node.port}};
  client_http::testing::StubGateway gateway(
      dir_, nlohmann::json::array({{{"method", "GET"},
                                    {"path", "/node/addr"},
                                    {"content_type", "application/json"},
                                    {"text", record.dump()}}}));

  const std::string printed = run({"--port", std::to_string(gateway.port), "node", "ticket"});
  // The leading bar shows that nothing was written to the context's output: the ticket is the
  // outcome itself. Dropping that one character leaves the JSON to pass to --ticket.
  ASSERT_TRUE(printed.starts_with("|{")) << printed;
  const std::string ticket = printed.substr(1);
  EXPECT_NE(ticket.find("127.0.0.1:" + std::to_string(node.port)), std::string::npos) << ticket;
  EXPECT_EQ(gateway.requests().size(), 1U);

  // The query carries no --port, only the ticket, so it goes to the stub node without asking the
  // gateway.
  EXPECT_EQ(run({"--ticket", ticket, "client", "query", "--workspace", workspace, "--format", "tsv",
                 "SELECT * {}"}),
            "s\nhttp://e/1\n|");
  // A target that is no address is refused before any request.
  EXPECT_EQ(run({"--ticket", ticket, "node", "ticket"}),
            "|error: node ticket requires a direct connection (use --port or --host)");
  // The count is still the one from printing the ticket: neither the query nor the refused command
  // reached the gateway.
  EXPECT_EQ(gateway.requests().size(), 1U);
}

}  // namespace
}  // namespace zinq::cli
