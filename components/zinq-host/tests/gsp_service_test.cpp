// The graph-store service with the node's executor behind it, over the real endpoint on
// 127.0.0.1: a Turtle document sent as PUT in 64 KiB pieces reads back as N-Triples equal to
// rapper's (blank-free) and isomorphic under rdflib (with blank nodes); POST merges; HEAD;
// DELETE then GET is "graph not found"; a caller without a membership is refused; a document
// past the upload limit leaves the graph as it was and no write branch behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/network/gsp_handler.hpp>
#include <zinq/network/session_store.hpp>
#include <zinq/protocol/frame.hpp>
#include <zinq/protocol/records/graph_store.hpp>
#include <zinq/security/secret.hpp>

#include "gsp_test_support.hpp"

namespace zinq::host::gsp_service_test {
namespace {

using protocol::GraphStoreOperation;
using protocol::GraphStoreRequest;
using protocol::GraphStoreResponse;
using protocol::MessageType;
using test::GspHarness;

// Shared by request() and without_description: the filter recognises part of the stored
// description by this IRI, so no test document may use it as a subject.
constexpr const char* kGraph = "http://example.org/graph/people";

// Returns what the command wrote to standard output. The exit status is dropped and a command that
// cannot start gives an empty string, so callers have to judge success by the text itself.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// Makes two N-Triples texts comparable whatever order their statements come in. Empty lines are
// dropped but duplicates stay, so a statement returned twice would still show up as a difference.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The document's own lines of a graph read back: a PUT of a named graph also stores the graph's
// description in it (its VoID, DCAT and PROV quads, about the graph IRI and fixed blank nodes).
std::string without_description(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  const std::string graph = std::string("<") + kGraph + ">";
  for (std::string line; std::getline(in, line);) {
    // Matching is on the start of the line, which in N-Triples is the subject. The space after the
    // first two labels makes them match as whole labels, while the last one is a prefix for a
    // family of labels.
    if (line.starts_with(graph) || line.starts_with("_:gsp_5Fput_5Factivity ") ||
        line.starts_with("_:zinq_5Fagent ") || line.starts_with("_:pp_5F")) {
      continue;
    }
    // Every kept line gets its newline back, so a one-line document that ends in a newline can be
    // compared byte for byte.
    out += line + "\n";
  }
  return out;
}

// A blank-free Turtle document of more than 64 KiB: prefixes, lists of predicates and
// objects, language tags, typed literals and escapes.
std::string people_turtle(int people) {
  std::string out =
      "@prefix ex: <http://example.org/> .\n"
      "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
      "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n";
  // Each person yields six triples: the type, two names, the age, the note and one foaf:knows. The
  // modulo closes the chain, so with 900 people person899 knows person0, and ages run from 20 to
  // 69.
  for (int i = 0; i < people; ++i) {
    const std::string n = std::to_string(i);
    out += "ex:person" + n + " a foaf:Person ;\n  foaf:name \"Person \\\"" + n + "\\\"\"@en , \"Persona " + n +
           "\"@es ;\n  ex:age \"" + std::to_string(20 + i % 50) + "\"^^xsd:integer ;\n  ex:note \"line one\\nline\\ttwo\" ;\n"
           "  foaf:knows ex:person" + std::to_string((i + 1) % people) + " .\n";
  }
  return out;
}

// Runs a server and a client endpoint in one process, joined by a real connection over loopback. A
// test builds a message with request() and hands it to exchange(), which opens a new stream on
// conn_ for it and returns the answer with its body.
class GspServiceTest : public ::testing::Test {
 protected:
  GspServiceTest() {
    h_.add_writer();
    // Both callers get a valid session, so the stranger is refused for lacking a membership and
    // not for an unknown token.
    open_session("owner-token", test::kGspOwnerDid);
    open_session("stranger-token", test::kGspStrangerDid);
    serve(network::GspSettings{});
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("zinq-gsp-service-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~GspServiceTest() override {
    // The connection goes first, then the two endpoints, while the runtime in h_ that drives their
    // shutdown is still alive.
    conn_.reset();
    (void)h_.rt().block_on(client_.shutdown());
    (void)h_.rt().block_on(server_.shutdown());
    std::filesystem::remove_all(dir_);
  }

  // Static because the initialisers of server_ and client_ call it while the fixture is still
  // being built. Port 0 lets the system pick a free port, which serve() later reads from
  // bound_addrs(), and the random key gives each endpoint its own identity.
  static endpoint::EndpointOptions loopback() {
    endpoint::EndpointOptions o;
    o.secret_key = security::Secret32::random();
    o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
    o.transport.initial_rtt = std::chrono::milliseconds(10);
    return o;
  }

  void open_session(const std::string& token, std::string_view did) {
    network::Session session{std::string(did), std::nullopt, sessions_.now(), {}};
    h_.rt().block_on(network::session_store_insert(sessions_, token, std::move(session))).value();
  }

  // Registers a handler with these settings and then connects afresh, so later exchanges use a
  // connection opened after the registration. The constructor calls it with default settings; a
  // test may call it again to change them.
  void serve(network::GspSettings settings) {
    server_.register_handler(std::string(network::GSP_ALPN),
                             std::make_shared<network::GspHandler>(sessions_, h_.executor(), nullptr, settings));
    conn_.reset();
    endpoint::EndpointAddr addr{server_.node_id(), {}};
    for (const auto& b : server_.bound_addrs()) addr.addrs.emplace_back(b);
    conn_ = h_.rt().block_on(client_.connect(addr, std::string(network::GSP_ALPN))).value().value();
  }

  GraphStoreRequest request(GraphStoreOperation op, std::string content_type = "application/n-triples",
                            const char* token = "owner-token") const {
    GraphStoreRequest r = h_.request(op, kGraph, std::move(content_type));
    r.session_token = token;
    return r;
  }

  struct Reply {
    GraphStoreResponse response;
    std::string body;
  };

  // One exchange: the request frame, the document in pieces of 64 KiB, the node's answer and
  // what follows it.
  Reply exchange(const GraphStoreRequest& r, const std::string& document = "") {
    return h_.rt()
        .block_on([&]() -> asio::awaitable<Reply> {
          auto s = co_await conn_->open_bi();
          auto frame = protocol::encode_frame(MessageType::GraphStoreRequest, r).value();
          (void)co_await s->send.write_all(frame);
          // An empty document skips the loop, so the request frame is followed directly by the end
          // of the stream.
          for (std::size_t at = 0; at < document.size(); at += protocol::kGraphStoreBodyChunkBytes) {
            const std::string_view piece = std::string_view(document).substr(at, protocol::kGraphStoreBodyChunkBytes);
            auto written = co_await s->send.write_all(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
            // A failed write ends the upload but not the exchange: the node may have answered
            // before taking the whole document, and that answer is what the test wants to see.
            if (!written) break;
          }
          (void)co_await s->send.finish();
          Reply out;
          for (;;) {
            auto got = co_await endpoint::read_frame(s->recv);
            if (!got) throw std::runtime_error("no answer: " + got.error().message);
            // Heartbeats may come before the answer and carry nothing the tests check.
            if (got->type == MessageType::Heartbeat) continue;
            EXPECT_EQ(got->type, MessageType::GraphStoreResponse);
            out.response = protocol::decode_graph_store_response(got->payload).value();
            break;
          }
          // What follows the response frame is the raw body, read until the node ends the stream
          // and capped at 2^28 bytes (256 MiB).
          auto rest = co_await s->recv.read_to_end(std::size_t{1} << 28);
          if (!rest) throw std::runtime_error("body: " + rest.error().text);
          out.body.assign(rest->begin(), rest->end());
          co_return out;
        }())
        .value();
  }

  std::string write_file(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so a command given
    // the returned path reads the complete file.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Declaration order matters: members are destroyed in reverse, so the connection and endpoints
  // go before the sessions, the harness and the store they were built on.
  blockstore::BlockStore store_{std::make_shared<blockstore::MemoryCustodyClient>()};
  GspHarness h_{store_};
  network::SessionStore sessions_ = network::session_store_new();
  endpoint::Endpoint server_ = endpoint::Endpoint::bind(h_.rt().executor(), loopback()).value();
  endpoint::Endpoint client_ = endpoint::Endpoint::bind(h_.rt().executor(), loopback()).value();
  std::optional<endpoint::Connection> conn_;
  std::filesystem::path dir_;
};

TEST_F(GspServiceTest, TurtlePutReadsBackAsRappersNTriples) {
  const std::string turtle = people_turtle(900);
  // Guarantees that the upload takes at least three pieces, so statements are cut at piece
  // boundaries.
  ASSERT_GT(turtle.size(), 2 * protocol::kGraphStoreBodyChunkBytes);
  const Reply put = exchange(request(GraphStoreOperation::Put, "text/turtle"), turtle);
  ASSERT_TRUE(put.response.success) << put.response.error.value_or("");
  EXPECT_TRUE(put.response.created);
  // 900 people at six triples each make 5400; the description stored alongside is not part of this
  // count.
  EXPECT_EQ(put.response.quad_count, 900u * 6);

  const Reply got = exchange(request(GraphStoreOperation::Get));
  ASSERT_TRUE(got.response.success) << got.response.error.value_or("");
  EXPECT_TRUE(got.response.has_stream_data);
  const std::string oracle =
      run_command("rapper -q -i turtle -o ntriples " + write_file("people.ttl", turtle) + " | sort");
  // If rapper is missing or fails to parse, the output is empty and the test stops here instead of
  // comparing against nothing.
  ASSERT_FALSE(oracle.empty());
  // Both sides are sorted again here, because the shell's sort may order lines by locale and
  // std::sort orders them by bytes.
  EXPECT_EQ(sorted_lines(without_description(got.body)), sorted_lines(oracle));
  // Looks in the unfiltered body, since this statement belongs to the description and records the
  // content type of the PUT.
  EXPECT_NE(got.body.find("<http://www.w3.org/ns/dcat#mediaType> \"text/turtle\""), std::string::npos);

  const Reply head = exchange(request(GraphStoreOperation::Head));
  EXPECT_TRUE(head.response.success);
  EXPECT_TRUE(head.body.empty());

  // POST adds to the graph.
  const std::string extra = "<http://example.org/extra> <http://example.org/p> \"added\" .\n";
  const Reply post = exchange(request(GraphStoreOperation::Post), extra);
  ASSERT_TRUE(post.response.success) << post.response.error.value_or("");
  const Reply merged = exchange(request(GraphStoreOperation::Get));
  std::vector<std::string> expected = sorted_lines(oracle + extra);
  EXPECT_EQ(sorted_lines(without_description(merged.body)), expected);

  const Reply removed = exchange(request(GraphStoreOperation::Delete));
  EXPECT_TRUE(removed.response.success) << removed.response.error.value_or("");
  // Not found, rather than an empty graph, shows that the stored description went with the
  // document's own triples.
  const Reply gone = exchange(request(GraphStoreOperation::Get));
  EXPECT_FALSE(gone.response.success);
  EXPECT_EQ(gone.response.error.value_or(""), "graph not found");
  EXPECT_FALSE(gone.response.has_stream_data);
  EXPECT_TRUE(gone.body.empty());
  const Reply no_head = exchange(request(GraphStoreOperation::Head));
  EXPECT_EQ(no_head.response.error.value_or(""), "graph not found");
}

TEST_F(GspServiceTest, BlankNodesSurviveUnderRdflib) {
  if (!std::filesystem::exists("/usr/bin/python3") ||
      std::system("/usr/bin/python3 -c 'import rdflib' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-rdflib is not installed";
  }
  // Covers nested anonymous nodes, two labelled nodes that point at each other, and a list, which
  // expands into a chain of blank nodes. Labels may change on the way through, so the result is
  // compared as a graph and not line by line.
  const std::string turtle =
      "@prefix ex: <http://example.org/> .\n"
      "ex:a ex:address [ ex:street \"Main \\\"1\\\"\" ; ex:city [ ex:name \"Town\"@en ] ] .\n"
      "_:shared ex:p ex:a , _:other .\n_:other ex:q _:shared .\n"
      "ex:list ex:items ( 1 2 \"three\" ) .\n";
  const Reply put = exchange(request(GraphStoreOperation::Put, "text/turtle"), turtle);
  ASSERT_TRUE(put.response.success) << put.response.error.value_or("");
  const Reply got = exchange(request(GraphStoreOperation::Get));
  ASSERT_TRUE(got.response.success);
  const std::string ours = write_file("ours.nt", without_description(got.body));
  const std::string theirs = write_file("theirs.ttl", turtle);
  const std::string script = write_file(
      "iso.py",
      "import sys\nfrom rdflib import Graph\nfrom rdflib.compare import isomorphic\n"
      "a = Graph().parse(sys.argv[1], format='nt')\nb = Graph().parse(sys.argv[2], format='turtle')\n"
      "print('isomorphic' if isomorphic(a, b) else 'different', len(a), len(b))\n");
  const std::string verdict = run_command("/usr/bin/python3 " + script + " " + ours + " " + theirs);
  // The script prints a word and two sizes, and the text before the first space is the verdict. If
  // Python fails, the output is empty and the comparison fails too.
  EXPECT_EQ(verdict.substr(0, verdict.find(' ')), "isomorphic") << verdict << got.body;
}

TEST_F(GspServiceTest, CallersWithoutAMembershipAreRefused) {
  const std::string doc = "<http://example.org/s> <http://example.org/p> \"o\" .\n";
  // The graph has to exist first, so that a refused GET or HEAD cannot be mistaken for a missing
  // graph.
  ASSERT_TRUE(exchange(request(GraphStoreOperation::Put), doc).response.success);
  for (auto op : {GraphStoreOperation::Get, GraphStoreOperation::Head, GraphStoreOperation::Put,
                  GraphStoreOperation::Post, GraphStoreOperation::Delete}) {
    // One token has a session without a membership and the other has no session at all; both must
    // get the same error code.
    for (const char* token : {"stranger-token", "unknown-token"}) {
      SCOPED_TRACE(std::string(token) + " " + std::to_string(static_cast<int>(op)));
      const Reply refused = exchange(request(op, "application/n-triples", token), doc);
      EXPECT_FALSE(refused.response.success);
      EXPECT_EQ(refused.response.error_code.value_or(""), "UNAUTHORIZED");
      EXPECT_TRUE(refused.body.empty());
    }
  }
  const Reply still = exchange(request(GraphStoreOperation::Get));
  EXPECT_EQ(without_description(still.body), doc);
}

TEST_F(GspServiceTest, ADocumentPastTheLimitLeavesTheGraphAsItWas) {
  // The limit falls inside the second 64 KiB piece: 65,536 bytes are still under 100,000 and
  // 131,072 are over, so the node has already accepted part of the document when the limit is
  // passed.
  serve(network::GspSettings{100'000});
  const std::string small = "<http://example.org/s> <http://example.org/p> \"kept\" .\n";
  ASSERT_TRUE(exchange(request(GraphStoreOperation::Put), small).response.success);
  // Taken after the small PUT, so an unchanged head means neither refused upload was committed to
  // main.
  const std::optional<std::string> head_before = h_.main_head();
  std::string big;
  for (int i = 0; big.size() <= 300'000; ++i) {
    big += "<http://example.org/s" + std::to_string(i) + "> <http://example.org/p> \"replaced\" .\n";
  }
  for (auto op : {GraphStoreOperation::Put, GraphStoreOperation::Post}) {
    const Reply cut = exchange(request(op), big);
    EXPECT_FALSE(cut.response.success);
    EXPECT_NE(cut.response.error.value_or("").find(network::gsp_upload_limit_text(100'000)), std::string::npos)
        << cut.response.error.value_or("");
  }
  EXPECT_EQ(h_.main_head(), head_before);
  // An upload that is cut off must not leave its write branch behind.
  EXPECT_EQ(h_.branch_names(), std::vector<std::string>{"main"});
  EXPECT_EQ(without_description(exchange(request(GraphStoreOperation::Get)).body), small);
}

}  // namespace
}  // namespace zinq::host::gsp_service_test
