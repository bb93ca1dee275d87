// Workspace references resolved against a node in the test process: its workspace list and
// detail answers, and the graph's answers on the workspace-query service, scripted per case.

#include <gtest/gtest.h>

#include "quic_fake_node.hpp"
#include "zinq/cli/workspace_resolve.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/protocol/records/query_stream.hpp"

namespace zinq::cli {
namespace workspace_resolve_test {

using protocol::MessageType;
using protocol::WorkspaceProfile;

// A UUID without a kind. Tests put a prefix such as urn:zinq:wallet: in front of it to name the
// kind they expect.
const char* kUuid = "6f0c2d7e-1b3a-4c5d-8e9f-0a1babcd1234";

// Both parses are unwrapped with value(), so the urn and the name must be valid ones.
WorkspaceProfile profile(const std::string& urn, const std::string& name) {
  WorkspaceProfile p;
  p.workspace_id = core::parse_workspace_id(urn).value();
  p.name = core::workspace_name_from_text(name).value();
  return p;
}

core::WorkspaceRef wref(std::string_view text) { return core::parse_workspace_ref(text).value(); }

TEST(MatchWorkspaceRef, FormsAgainstAList) {
  // The short id of a workspace is the last eight hex digits of its UUID, so the entries have
  // abcd1234, 0000beef and cafe0001. Two of them share the name beta but differ in kind, which
  // makes the bare name ambiguous.
  const std::vector<WorkspaceProfile> list = {
      profile("urn:zinq:workspace:00000000-0000-4000-8000-0000abcd1234", "alpha"),
      profile("urn:zinq:workspace:00000000-0000-4000-8000-00000000beef", "beta"),
      profile("urn:zinq:wallet:00000000-0000-4000-8000-0000cafe0001", "beta"),
  };
  struct Case {
    std::string text;
    std::string want;  // an id, or the error text
  };
  // Short ids and UUIDs match in either letter case. A slug must fit one entry in both halves:
  // alpha exists and 0000beef exists, but on different workspaces, so alpha-0000beef matches
  // nothing. The full UUID finds the wallet though the text names no kind. The ambiguity error
  // lists the matches in list order, each with a slug that would settle it.
  const std::vector<Case> cases = {
      {"ABCD1234", "urn:zinq:workspace:00000000-0000-4000-8000-0000abcd1234"},
      {"alpha", "urn:zinq:workspace:00000000-0000-4000-8000-0000abcd1234"},
      {"beta-0000BEEF", "urn:zinq:workspace:00000000-0000-4000-8000-00000000beef"},
      {"alpha-0000beef", "no workspace matches \"alpha-0000beef\""},
      {"gamma", "no workspace matches \"gamma\""},
      {"00000000-0000-4000-8000-0000CAFE0001", "urn:zinq:wallet:00000000-0000-4000-8000-0000cafe0001"},
      {"beta",
       "ambiguous workspace ref \"beta\": matches 2 workspaces:\n"
       "  - beta-0000beef (urn:zinq:workspace:00000000-0000-4000-8000-00000000beef)\n"
       "  - beta-cafe0001 (urn:zinq:wallet:00000000-0000-4000-8000-0000cafe0001)\n\n"
       "Use the name-shortid slug or full URN to disambiguate."},
  };
  for (const auto& c : cases) {
    auto got = match_workspace_ref(wref(c.text), list);
    // Folds the result into one string, so ids and error texts are compared the same way.
    EXPECT_EQ(got ? got->urn() : got.error(), c.want) << c.text;
  }
}

TEST(MatchWorkspaceRef, OtherTextNeverExplainsAnAmbiguity) {
  // A name held as other text: "Beta" is no slug, so it is matched byte for byte.
  std::vector<WorkspaceProfile> list = {profile("urn:zinq:workspace:00000000-0000-4000-8000-000000000001", "x"),
                                        profile("urn:zinq:workspace:00000000-0000-4000-8000-000000000002", "x")};
  // The first ten characters, "ambiguous " with its space, are enough to tell this error from "no
  // workspace matches".
  EXPECT_EQ(match_workspace_ref(wref("x"), list).error().substr(0, 10), "ambiguous ");
  auto text = wref("not a slug!");
  // Makes sure that the reference really is held as plain text, since otherwise the check below
  // would be testing another form.
  ASSERT_NE(text.get_if<core::WorkspaceRef::Text>(), nullptr);
  EXPECT_EQ(match_workspace_ref(text, list).error(), "no workspace matches \"not a slug!\"");
  EXPECT_EQ(workspaces_with_name(list, "x").size(), 2u);
  // Names are compared with case, unlike the hex digits of a short id.
  EXPECT_TRUE(workspaces_with_name(list, "X").empty());
}

// The node side of one case: the list it holds, the kinds whose detail it confirms, what the
// graph offers (none: the service refuses the stream), and a record of the requests.
struct Script {
  // An empty list is a successful answer with no workspaces, which is not the same as none. The
  // same holds for graph below.
  std::optional<std::vector<WorkspaceProfile>> list;  // none: the list request fails
  // Full urns, since the same UUID under another kind counts as unknown.
  std::vector<std::string> known_details;
  std::optional<std::vector<WorkspaceProfile>> graph;
};

// Requests in order of arrival. Operations on the workspace service are kept as short texts such
// as "Info urn:zinq:wallet:...", so a test can compare the whole sequence, while graph queries are
// kept whole for checks on their fields.
struct Seen {
  quic_testing::Log<std::string> workspace_ops;
  quic_testing::Log<protocol::WorkspaceQueryStreamRequest> queries;
};

class Resolve : public ::testing::Test {
 protected:
  // Must run before resolve, which uses node_. Each handler captures its own copy of the script,
  // so the caller's script need not outlive this call.
  void start(Script script) {
    node_ = std::make_unique<quic_testing::QuicFakeNode>();
    // The handlers capture this shared pointer and not the fixture, so the log stays alive for as
    // long as a handler holds it.
    auto seen = seen_;
    node_->serve(std::string(client_quic::kWorkspaceAlpn),
                 [script, seen](endpoint::BiStream& stream) -> asio::awaitable<void> {
                   auto req = co_await quic_testing::request<protocol::WorkspaceRequest>(stream);
                   // A request that can't be read ends the stream with no answer and leaves no
                   // trace in the log.
                   if (!req) co_return;
                   protocol::WorkspaceResponse response;
                   if (auto* info = std::get_if<protocol::WorkspaceOperation::Info>(&req->operation.value)) {
                     // Logged before the lookup, so probes that end in NOT_FOUND are counted too.
                     // The tests on bare UUIDs depend on that.
                     seen->workspace_ops.add("Info " + info->workspace_id.urn());
                     const auto& known = script.known_details;
                     if (std::find(known.begin(), known.end(), info->workspace_id.urn()) != known.end()) {
                       // The detail repeats the id that was asked for, under a fixed name. That
                       // the answer is Ok is what confirms the kind.
                       response.result.value = protocol::WorkspaceResult::Ok{protocol::WorkspacePayload{
                           protocol::WorkspacePayload::WorkspaceDetail{profile(info->workspace_id.urn(), "w")}}};
                     } else {
                       response.result.value =
                           protocol::WorkspaceResult::Error{protocol::WorkspaceError{"NOT_FOUND", "no such workspace"}};
                     }
                   } else if (auto* list = std::get_if<protocol::WorkspaceOperation::List>(&req->operation.value)) {
                     seen->workspace_ops.add("List " + list->filter.caller_did);
                     if (!script.list) {
                       response.result.value =
                           protocol::WorkspaceResult::Error{protocol::WorkspaceError{"DENIED", "list refused"}};
                     } else {
                       protocol::WorkspaceListResponse answer;
                       answer.scope = "all";
                       answer.workspaces = *script.list;
                       response.result.value = protocol::WorkspaceResult::Ok{
                           protocol::WorkspacePayload{protocol::WorkspacePayload::WorkspaceList{answer}}};
                     }
                   }
                   // One reply ends either branch: a detail, a list or an error.
                   co_await quic_testing::answer(stream, MessageType::WorkspaceResponse, response);
                 });
    // With no graph in the script nothing is registered for this protocol, so opening the stream
    // fails. A graph with an empty list is registered and answers with an end record that counts
    // 0.
    if (script.graph) {
      node_->serve(std::string(client_quic::kWorkspaceQueryAlpn),
                   [script, seen](endpoint::BiStream& stream) -> asio::awaitable<void> {
                     auto req = co_await quic_testing::request<protocol::WorkspaceQueryStreamRequest>(stream);
                     if (!req) co_return;
                     seen->queries.add(*req);
                     // Records built before each await: g++ 12 frees a braced temporary of an
                     // awaited call twice.
                     for (const auto& p : *script.graph) {
                       // Each item carries the id of the request it answers, as does the end
                       // record.
                       const protocol::WorkspaceQueryStreamItem item{req->request_id, p};
                       co_await quic_testing::answer(stream, MessageType::WorkspaceQueryStreamItem, item);
                     }
                     // The end record states how many items went before it. A graph of two
                     // workspaces sends two items and then a count of 2.
                     const protocol::WorkspaceQueryStreamEnd end{
                         req->request_id, static_cast<std::uint32_t>(script.graph->size())};
                     co_await quic_testing::answer(stream, MessageType::WorkspaceQueryStreamEnd, end);
                   });
    }
  }

  // Gives the urn, or the error after "error: ", so that a test compares one string. The token is
  // set on the client and is expected again in the graph query.
  std::string resolve(const std::string& text, std::optional<std::string> token = "tok-1") {
    auto client = node_->client(rt_);
    client.session_token = std::move(token);
    // The value() here unwraps what block_on returns. The inner result, an id or an error text, is
    // left for the next line to sort out.
    auto got = rt_.block_on(resolve_workspace_ref(client, text)).value();
    return got ? got->urn() : "error: " + got.error();
  }

  runtime::Runtime rt_{2};
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  // Declared last and so destroyed first, while the runtime and the log of this fixture still
  // exist.
  std::unique_ptr<quic_testing::QuicFakeNode> node_;
};

TEST_F(Resolve, FullIdIsTakenWithoutAskingAnyone) {
  // A client whose node is not listening: nothing may be sent.
  runtime::Runtime rt{1};
  // There are two results to unwrap, that of block_on and that of building the endpoint.
  auto ep = rt.block_on(client_quic::build_client_endpoint()).value().value();
  auto gone = std::make_unique<quic_testing::QuicFakeNode>();
  // The address is copied out before the node is destroyed, which leaves a well-formed address
  // that no longer has its node behind it.
  const endpoint::EndpointAddr addr = gone->addr();
  gone.reset();
  auto client = client_quic::quic_client_new(ep, addr);
  client.owns_endpoint = true;
  const std::string urn = std::string("urn:zinq:workspace:") + kUuid;
  auto got = rt.block_on(resolve_workspace_ref(client, urn)).value();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->urn(), urn);
  // No connection was cached, so the urn was resolved from its text alone.
  EXPECT_EQ(client.cached_connections(), 0u);
  // A malformed id is refused when it is parsed.
  auto bad = rt.block_on(resolve_workspace_ref(client, "urn:zinq:workspace:nope")).value();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("invalid UUID after prefix"), std::string::npos) << bad.error();
}

// Only the wallet id is known to the node. The workspace kind is probed first and refused, then
// the wallet is confirmed and probing stops. The log must hold exactly these two entries, so no
// list is requested either.
TEST_F(Resolve, BareUuidProbesTheKindsInOrder) {
  start({.list = std::vector<WorkspaceProfile>{}, .known_details = {std::string("urn:zinq:wallet:") + kUuid}});
  EXPECT_EQ(resolve(kUuid), std::string("urn:zinq:wallet:") + kUuid);
  EXPECT_EQ(seen_->workspace_ops.items(),
            (std::vector<std::string>{std::string("Info urn:zinq:workspace:") + kUuid,
                                      std::string("Info urn:zinq:wallet:") + kUuid}));
}

// The braces around the UUID are accepted and dropped. No kind is confirmed, so all five are
// tried, and the result falls back to the workspace kind and is not an error.
TEST_F(Resolve, UnconfirmedUuidIsTheWorkspaceKind) {
  start({.list = std::vector<WorkspaceProfile>{}});
  EXPECT_EQ(resolve(std::string("{") + kUuid + "}"), std::string("urn:zinq:workspace:") + kUuid);
  const auto ops = seen_->workspace_ops.items();
  // Five probes and nothing else: a list request would be logged here as well. The first two kinds
  // are pinned by the test above, the other three below.
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[2], std::string("Info urn:zinq:system:") + kUuid);
  EXPECT_EQ(ops[3], std::string("Info urn:zinq:host:") + kUuid);
  EXPECT_EQ(ops[4], std::string("Info urn:zinq:derived:") + kUuid);
}

TEST_F(Resolve, LocalListFirstThenTheGraph) {
  const auto local = profile("urn:zinq:workspace:00000000-0000-4000-8000-0000abcd1234", "alpha");
  const auto remote = profile("urn:zinq:workspace:00000000-0000-4000-8000-00000000f00d", "remote-one");
  start({.list = std::vector<WorkspaceProfile>{local}, .graph = std::vector<WorkspaceProfile>{remote}});
  // The short id matches the local entry, so the graph must not be asked, and the next line checks
  // that before the second reference is resolved.
  EXPECT_EQ(resolve("abcd1234"), local.workspace_id.urn());
  EXPECT_TRUE(seen_->queries.items().empty());
  // The local list has no such name, so this one goes on to the graph, and exactly one query is
  // expected in the log.
  EXPECT_EQ(resolve("remote-one"), remote.workspace_id.urn());
  const auto queries = seen_->queries.items();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].ttl, 2);
  EXPECT_EQ(queries[0].max_results, 500);
  EXPECT_EQ(queries[0].session_token, std::optional<std::string>("tok-1"));
  EXPECT_FALSE(queries[0].forwarded_api_key);
  ASSERT_EQ(queries[0].criteria.size(), 1u);
  // The query narrows by kind alone. It doesn't carry the name, so picking remote-one out of the
  // offered workspaces happens on the client side.
  EXPECT_EQ(queries[0].criteria[0],
            protocol::WorkspaceCriterion{protocol::WorkspaceCriterion::HasKind{protocol::WorkspaceKind::Workspace}});
  // The first logged operation is a list request and not a probe, because neither reference in
  // this test is a UUID.
  EXPECT_EQ(seen_->workspace_ops.items().front(), "List did:key:anonymous");
}

TEST_F(Resolve, OneWorkspaceOfferedByTwoPeersIsOneMatch) {
  const auto remote = profile("urn:zinq:workspace:00000000-0000-4000-8000-00000000f00d", "shared");
  // The same profile is sent twice, as two items. Counted separately they would make the name
  // ambiguous, so equal ids have to be merged before the matches are counted.
  start({.list = std::vector<WorkspaceProfile>{},
         .graph = std::vector<WorkspaceProfile>{remote, remote}});
  EXPECT_EQ(resolve("shared"), remote.workspace_id.urn());
}

TEST_F(Resolve, LocalAmbiguityStandsWhenTheGraphGivesNoSingleAnswer) {
  const auto a = profile("urn:zinq:workspace:00000000-0000-4000-8000-0000000000aa", "twin");
  const auto b = profile("urn:zinq:workspace:00000000-0000-4000-8000-0000000000bb", "twin");
  // The graph offers the same two workspaces as the local list, so asking it can't settle the
  // name. The error must still count 2 matches and not 4.
  start({.list = std::vector<WorkspaceProfile>{a, b}, .graph = std::vector<WorkspaceProfile>{a, b}});
  EXPECT_EQ(resolve("twin"),
            "error: ambiguous workspace ref \"twin\": matches 2 workspaces:\n"
            "  - twin-000000aa (urn:zinq:workspace:00000000-0000-4000-8000-0000000000aa)\n"
            "  - twin-000000bb (urn:zinq:workspace:00000000-0000-4000-8000-0000000000bb)\n\n"
            "Use the name-shortid slug or full URN to disambiguate.");
}

TEST_F(Resolve, UnreachableGraphGivesTheLocalError) {
  start({.list = std::vector<WorkspaceProfile>{}});  // no workspace-query service at all
  // The refused stream is not reported. The user sees that nothing matched locally, with no word
  // about the connection.
  EXPECT_EQ(resolve("nowhere"), "error: no workspace matches \"nowhere\"");
}

TEST_F(Resolve, FailedListIsTheErrorAndTheGraphIsNotAsked) {
  // The graph is registered, though empty, so a query sent to it would be logged. Without the
  // service, an empty log would prove nothing.
  start({.list = std::nullopt, .graph = std::vector<WorkspaceProfile>{}});
  // The code and the message of the node's answer both appear in the error. A failed list is not
  // treated as an empty one, which would have ended in "no workspace matches".
  EXPECT_EQ(resolve("alpha"), "error: server error (DENIED): list refused");
  EXPECT_TRUE(seen_->queries.items().empty());
}

}  // namespace workspace_resolve_test
}  // namespace zinq::cli
