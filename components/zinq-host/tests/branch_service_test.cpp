// The branch executor behind the real branch management service on 127.0.0.1: a client with a
// session creates a staging branch, writes into it, and merges it with the client's own merge
// call, as an upload does; a client without a session is refused.

#include <zinq/host/branch_executor.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/cid.hpp>
#include <zinq/client_quic/client.hpp>
#include <zinq/client_quic/exchange.hpp>
#include <zinq/client_quic/service_calls.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/host/service_wiring.hpp>
#include <zinq/host/statement_context.hpp>
#include <zinq/network/branch_mgmt_handler.hpp>
#include <zinq/network/session_store.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/transaction_statement.hpp>
#include <zinq/protocol/frame.hpp>

#include "executor_test_support.hpp"

namespace zinq::host {
namespace branch_service_test {

using protocol::BranchMgmtOperation;
using protocol::BranchMgmtPayload;
using protocol::BranchMgmtResponse;
using protocol::WorkspaceOperation;
using protocol::WorkspacePayload;

// Serves both ends of the test. Each call makes a new random key, so server and client have
// different identities, and port 0 lets the system choose a free port.
endpoint::EndpointOptions loopback_options() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  return o;
}

// Must be called after bind: the options ask for port 0, and the port to dial is known only from
// bound_addrs().
endpoint::EndpointAddr dial_addr(const endpoint::Endpoint& ep) {
  endpoint::EndpointAddr a{ep.node_id(), {}};
  for (const auto& b : ep.bound_addrs()) a.addrs.emplace_back(b);
  return a;
}

// One request on its own stream; heartbeats before the answer are skipped.
asio::awaitable<std::expected<BranchMgmtResponse, std::string>> exchange(client_quic::QuicClient& client,
                                                                          BranchMgmtOperation op) {
  // The token is read from the client when the request is built, so setting session_token between
  // two calls changes who the next one is made for.
  protocol::BranchMgmtRequest request{3, std::move(op), client.session_token};
  auto opened = co_await client_quic::send_request_frame(
      client, client_quic::kBranchAlpn,
      protocol::encode_frame(protocol::MessageType::BranchMgmtRequest, request));
  if (!opened) co_return std::unexpected(opened.error().to_string());
  // Ends with the first frame that is not a heartbeat. A read error, a stream that ends without an
  // answer, another frame type and a payload that does not decode each give an error text. A
  // refusal by the service is none of these: it comes back as a decoded response holding an Error
  // result.
  for (;;) {
    auto frame = co_await client_quic::read_frame_or_end(opened->stream.recv);
    if (!frame) co_return std::unexpected(frame.error().to_string());
    if (!*frame) co_return std::unexpected(std::string("no answer"));
    if ((*frame)->type == protocol::MessageType::Heartbeat) continue;
    if ((*frame)->type != protocol::MessageType::BranchMgmtResponse) co_return std::unexpected(std::string("frame type"));
    auto decoded = protocol::decode_branch_mgmt_response((*frame)->payload);
    if (!decoded) co_return std::unexpected(decoded.error().to_string());
    co_return std::move(*decoded);
  }
}

// The node, the server endpoint and the client endpoint share one runtime. Branch requests travel
// over the endpoint, while writes and the final query use the statement context directly, so the
// effect of the merge is checked by another path than the one that asked for it.
TEST(BranchService, StagingBranchCreatedWrittenAndMergedOverTheEndpoint) {
  runtime::Runtime rt(4);
  test::ExecutorNode node(rt);
  const auto alice = node.new_wallet("alice");
  auto created = node.ask(
      WorkspaceOperation{WorkspaceOperation::Create{"notes", protocol::WorkspaceKind::Workspace, std::nullopt}},
      alice.did);
  const auto ws = test::payload_of<WorkspacePayload::Created>(created).workspace_id;
  auto context = std::make_shared<HostStatementContext>(node.state);
  // Returns "ok" or the error text. Without a branch the write goes to main.
  auto write = [&](std::optional<std::string> branch, std::string_view text) {
    const auto statement = parse_sparql::parse_sparql(text).value();
    auto done = node.run(context->execute_update(ws.urn(), std::move(branch), statement, "SPARQL UPDATE",
                                                 network::StatementCaller{alice.did}));
    return done ? std::string("ok") : done.error().to_string();
  };
  ASSERT_EQ(write(std::nullopt, "INSERT DATA { <http://e/a> <http://e/p> \"1\" }"), "ok");

  network::SessionStore sessions = network::session_store_new();
  // Ties the token text to alice's did and the workspace. The server side learns who is calling
  // from this entry, so it has to be there before the client sends the token.
  rt.block_on(network::session_store_insert(sessions, "alice-token",
                                            network::Session{alice.did, ws, sessions.now(), {}}))
      .value();
  auto server = endpoint::Endpoint::bind(rt.executor(), loopback_options()).value();
  // The handler is registered under the branch protocol's ALPN, which must match the one exchange
  // dials with, and is given the session store that holds alice's entry.
  server.register_handler(std::string(network::BRANCH_MGMT_ALPN),
                          std::make_shared<network::BranchMgmtHandler>(
                              sessions, std::make_shared<HostBranchExecutor>(node.state), node_task_registry()));
  {
    // The inner block destroys the client before the wait for endpoint closes and the server's
    // shutdown that follow it.
    auto client_endpoint = endpoint::Endpoint::bind(rt.executor(), loopback_options()).value();
    client_quic::QuicClient client = client_quic::quic_client_new(std::move(client_endpoint), dial_addr(server));
    client.owns_endpoint = true;

    // No session: refused before anything is looked at.
    auto anonymous = rt.block_on(exchange(client, BranchMgmtOperation{BranchMgmtOperation::List{ws}})).value();
    ASSERT_TRUE(anonymous.has_value()) << anonymous.error();
    const auto* refused = std::get_if<protocol::BranchMgmtResult::Error>(&anonymous->result.value);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code, "UNAUTHORIZED");
    EXPECT_EQ(refused->message, "branch list requires an authenticated caller");

    // The same client goes on with a token, so the requests from here on are made as alice.
    client.session_token = "alice-token";
    const auto staging = core::branch_name_from_text("upload/staging").value();
    auto made = rt.block_on(
                      exchange(client, BranchMgmtOperation{BranchMgmtOperation::Create{ws, staging, std::nullopt}}))
                    .value();
    ASSERT_TRUE(made.has_value()) << made.error();
    // The version sent by exchange comes back unchanged.
    EXPECT_EQ(made->version, 3u);
    const auto* ok = std::get_if<protocol::BranchMgmtResult::Ok>(&made->result.value);
    ASSERT_NE(ok, nullptr);
    ASSERT_TRUE(std::holds_alternative<BranchMgmtPayload::Created>(ok->value.value));
    EXPECT_EQ(std::get<BranchMgmtPayload::Created>(ok->value.value).value.name, staging);

    // Written on staging alone; main gets this value only through the merge.
    ASSERT_EQ(write(staging.str(), "INSERT DATA { <http://e/b> <http://e/p> \"2\" }"), "ok");

    // Progress events of the merge go into a channel with room for 64. The test judges the final
    // result only.
    auto [progress, events] = runtime::make_channel<protocol::TaskEvent>(64);
    // Only the staging branch is named. It was created without a parent, so its parent is main and
    // the merge lands there.
    auto merged = rt.block_on(client_quic::branch_mgmt_request(client, ws, core::BranchRef(staging),
                                                               std::move(progress), std::nullopt))
                      .value();
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    EXPECT_EQ(merged->merge_commit.size(), 64u);
    EXPECT_EQ(merged->merge_commit, merged->target_head);

    // Main is where the merge says, and holds what was written on the staging branch.
    auto handle = node.run(node.state->registry_get_or_open(ws)).value();
    // Reads main's head from the registry under the branch manager's lock, so the commit the
    // client was told is compared with the node's own state.
    const auto head = node.run([&]() -> asio::awaitable<std::optional<blockstore::Cid>> {
      auto guard = co_await handle->branch_manager().lock.lock();
      co_return handle->branch_manager().registry.branch_head(core::default_branch_name());
    }());
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(blockstore::cid_hex(*head), merged->merge_commit);
    const auto rows = node.run([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      const std::string id = ws.urn();
      auto resolving = context->resolve(id, network::StatementCaller{alice.did}, network::StatementAccess::Read);
      auto resolved = co_await std::move(resolving);
      // EXPECT and an explicit co_return stand in for ASSERT, which expands to a plain return and
      // cannot be used in a coroutine. The error is read only when the check fails.
      EXPECT_TRUE(resolved) << resolved.error().message;
      if (!resolved) co_return out;
      // The query runs on the context inside this lease, so the lease is kept in a local until the
      // rows have been copied out.
      auto lease = co_await resolved->reader->read();
      // An Asio awaitable starts only when it is awaited, so directives, token and query are named
      // locals that are still alive at that point.
      const statement_pipeline::DirectiveList directives;
      const runtime::CancellationToken token;
      // ORDER BY gives the rows a fixed order, without which the exact comparison below could
      // fail. The subject is left open, so the triples of both writes match.
      const std::string query = "SELECT ?o WHERE { ?s <http://e/p> ?o } ORDER BY ?o";
      auto querying = statement_pipeline::execute_query(*lease.context, query, directives, token);
      auto outcome = co_await std::move(querying);
      EXPECT_TRUE(outcome) << outcome.error().to_string();
      if (!outcome) co_return out;
      // The query selects a single variable, hence column 0. An unbound cell would show as "-"
      // instead of being dropped.
      for (const auto& row : statement_pipeline::query_result_table(*outcome).rows) out.push_back(row.at(0).value_or("-"));
      co_return out;
    }());
    // Literals come back with their quotes. "1" was written on main before the merge and "2" on
    // staging, so finding both shows that the merge kept main's data and added the branch's.
    EXPECT_EQ(rows, (std::vector<std::string>{"\"1\"", "\"2\""}));

  }
  (void)rt.block_on(client_quic::await_endpoint_closes(std::chrono::milliseconds(5000)));
  (void)rt.block_on(server.shutdown());
}

}  // namespace branch_service_test
}  // namespace zinq::host
