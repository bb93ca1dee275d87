// The graph-store executor over a real node state: the resolutions and their texts, the caller
// check, PUT/POST/DELETE through write branches and the merger, the ingest's edge cases (line
// numbers, byte-order mark, CRLF, bad IRIs, bad UTF-8, stream failures, limits), blank-node
// scopes against b3sum, the ingest statistics against rdflib, the write order of one graph,
// the progress events, and writes whose block puts fail or hang, which must leave main and the
// branches as they were.

#include <zinq/host/graph_store_executor.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/runtime/task_context.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/telemetry/capture.hpp>

#include "executor/gsp/ingest.hpp"
#include "gsp_test_support.hpp"

namespace zinq::host {
namespace {

using protocol::GraphStoreOperation;
using protocol::GraphStoreResponse;
using test::GspHarness;

// An absolute path, so PATH does not decide which interpreter runs the statistics script.
constexpr std::string_view kPython = "/usr/bin/python3";

// Runs the command through the shell and returns its standard output. The exit status is dropped,
// and a pipe that cannot be opened gives the same empty string as a silent command, so callers
// have to judge by the text.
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

// Strips line feeds and spaces from the end only. Both b3sum and Python's `print` end their output
// with a line feed, which would spoil the comparisons.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A custody client over the in-memory one whose puts can be made to hang until cancelled, or
// to take `delay` each (a batch as a whole, as a store syncing once per batch).
class HoldingClient final : public blockstore::CustodyClient {
 public:
  // Reads do not wait, so `hold` and `delay_ms` slow down storing alone.
  asio::awaitable<blockstore::BlockResult<std::optional<blockstore::SharedBytes>>> get_block(
      blockstore::Cid cid) override {
    co_return co_await inner_.get_block(cid);
  }
  asio::awaitable<blockstore::BlockResult<blockstore::Cid>> put_block(std::span<const std::uint8_t> bytes) override {
    auto waiting = wait();
    // The wait comes before the inner call, so a put that is being held has stored nothing yet.
    co_await std::move(waiting);
    co_return co_await inner_.put_block(bytes);
  }
  // One wait covers the batch whatever its size, so `slow_puts` counts calls and not blocks.
  asio::awaitable<blockstore::BlockResult<std::vector<blockstore::Cid>>> put_blocks(
      std::span<const std::span<const std::uint8_t>> blocks) override {
    auto waiting = wait();
    co_await std::move(waiting);
    co_return co_await inner_.put_blocks(blocks);
  }
  // Atomics, because a test body changes these while coroutines on the runtime may be reading
  // them.
  std::atomic<bool> hold{false};
  std::atomic<std::chrono::milliseconds::rep> delay_ms{0};
  std::atomic<std::uint64_t> slow_puts{0};  // calls that waited `delay`

 private:
  // An hour stands for "never" beside commit bounds of a few hundred milliseconds. `hold` is
  // looked at once, on entry: clearing it lets later puts through but does not wake one that is
  // already sleeping.
  asio::awaitable<void> wait() {
    if (hold) co_await runtime::sleep_for(std::chrono::hours(1));
    if (const auto ms = delay_ms.load(); ms > 0) {
      co_await runtime::sleep_for(std::chrono::milliseconds(ms));
      // Counted after the sleep, so the figure tells of waits that were completed, not merely
      // begun.
      ++slow_puts;
    }
  }

 public:

 private:
  blockstore::MemoryCustodyClient inner_;
};

// googletest builds a new fixture for each test, so no graph or branch carries over from one to
// the next.
class GraphStoreExecutorTest : public ::testing::Test {
 protected:
  // Must stay declared before `h_`, whose initializer uses it, since members are initialized in
  // order of declaration. Keeping the pointer lets a test inject faults beneath the harness's
  // block store.
  std::shared_ptr<blockstore::MemoryCustodyClient> client_ = std::make_shared<blockstore::MemoryCustodyClient>();
  GspHarness h_{blockstore::BlockStore(client_)};

  // No graph means the default graph.
  protocol::GraphStoreRequest put_request(std::optional<std::string> graph,
                                          std::string content_type = "application/n-triples") {
    return h_.request(GraphStoreOperation::Put, std::move(graph), std::move(content_type));
  }
  // Nothing of a failed write is left: main's head as it was and no write branch.
  void expect_untouched(const std::optional<std::string>& head_before, const std::string& why) {
    EXPECT_EQ(h_.main_head(), head_before) << why;
    EXPECT_EQ(h_.branch_names(), std::vector<std::string>{"main"}) << why;
  }
};

// Each case starts from a request the owner could run and spoils one thing, either the request or
// the caller, so the error can be traced to that one cause.
TEST_F(GraphStoreExecutorTest, ResolutionsAndRefusals) {
  // Makes the loader treat this id as not hosted; the "not hosted" case below asks for the same
  // id.
  h_.loader()->set_not_hosted(test::ws_id(core::WorkspaceKind::Workspace, 8));
  struct Case {
    std::string name;
    std::function<void(protocol::GraphStoreRequest&)> change;
    std::string who;
    std::string error;  // the whole text, or its start when it ends with "*"
    std::optional<std::string> code;
  };
  const std::string missing = test::ws_id(core::WorkspaceKind::Workspace, 8).urn();
  const std::string no_branch_id = "urn:zinq:branch:00000000-0000-4000-8000-000000000001";
  const std::vector<Case> cases = {
      {"no workspace", [](auto& r) { r.workspace_id.reset(); }, std::string(test::kGspOwnerDid),
       "no workspace specified \xE2\x80\x94 set the X-ZINQ-Workspace header or ?workspace= query parameter", {}},
      {"bad id", [](auto& r) { r.workspace_id = "urn:zinq:workspace:not-a-uuid"; }, std::string(test::kGspOwnerDid),
       "invalid workspace ID: *", {}},
      {"not hosted", [&](auto& r) { r.workspace_id = missing; }, std::string(test::kGspOwnerDid),
       "workspace not found: " + missing, {}},
      {"stranger", [](auto&) {}, std::string(test::kGspStrangerDid),
       std::string(test::kGspStrangerDid) + " has no Writer membership in " + h_.id(), "UNAUTHORIZED"},
      {"anonymous", [](auto&) {}, "", "an anonymous caller has no Writer membership in " + h_.id(), "UNAUTHORIZED"},
      {"no such branch", [](auto& r) { r.target_branch = core::parse_branch_ref("nowhere").value(); },
       std::string(test::kGspOwnerDid), "target branch nowhere not found", {}},
      {"no such branch id", [&](auto& r) { r.target_branch = core::parse_branch_ref(no_branch_id).value(); },
       std::string(test::kGspOwnerDid), "target branch " + no_branch_id + " not found", {}},
      {"system graph", [](auto& r) { r.graph_iri = "urn:zinq:profile"; }, std::string(test::kGspOwnerDid),
       "graph urn:zinq:profile is a system graph and cannot be written", {}},
      {"charset parameter", [](auto& r) { r.content_type = "text/turtle; charset=utf-8"; },
       std::string(test::kGspOwnerDid), "unsupported media type: text/turtle; charset=utf-8", {}},
      {"letter case", [](auto& r) { r.content_type = "Text/Turtle"; }, std::string(test::kGspOwnerDid),
       "unsupported media type: Text/Turtle", {}},
      {"alias", [](auto& r) { r.content_type = "application/x-turtle"; }, std::string(test::kGspOwnerDid),
       "unsupported media type: application/x-turtle", {}},
  };
  const auto head = h_.main_head();
  ASSERT_TRUE(head);  // genesis gave main its first commit
  for (const Case& c : cases) {
    // PUT and DELETE must refuse with the same texts. The payload given to the PUT is valid, so it
    // cannot be the source of an error.
    for (const bool is_delete : {false, true}) {
      auto r = put_request("http://e/g");
      c.change(r);
      const GraphStoreResponse out = is_delete ? h_.remove(r, c.who) : h_.put(r, "<http://e/s> <http://e/p> <http://e/o> .\n", 65'536, c.who);
      // The three media-type cases apply to writes with a payload only. The DELETE has still been
      // sent, but its own answer is not checked.
      if (is_delete && c.error.starts_with("unsupported")) continue;  // a delete reads no payload
      EXPECT_FALSE(out.success) << c.name;
      const std::string error = out.error.value_or("");
      if (c.error.ends_with("*")) {
        // The star is cut off and the rest compared as a prefix, which leaves the id parser's own
        // wording free to change.
        EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << error;
      } else {
        EXPECT_EQ(error, c.error) << c.name;
      }
      // Only the two membership refusals carry a code; the other cases expect none.
      EXPECT_EQ(out.error_code, c.code) << c.name;
      expect_untouched(head, c.name);
    }
  }
  // `size()` counts bytes, and the dash takes three of them in UTF-8. With a plain hyphen in its
  // place the text would come to 87.
  EXPECT_EQ(std::string_view("no workspace specified \xE2\x80\x94 set the X-ZINQ-Workspace header or ?workspace= query parameter").size(), 89U);
  // A Writer may write.
  h_.add_writer();
  auto r = put_request("http://e/g");
  EXPECT_TRUE(h_.put(r, "<http://e/s> <http://e/p> <http://e/o> .\n", 65'536, test::kGspWriterDid).success);
}

TEST_F(GraphStoreExecutorTest, PutReplacesPostAddsDeleteRemoves) {
  // The counts below follow from these two payloads: `a` holds two triples and `b` holds one, with
  // no triple in common. PUT `a` gives 2, PUT `b` in its place gives 1, and POST `a` on top gives
  // 3.
  const std::string a = "<http://e/a> <http://e/p> \"1\" .\n<http://e/a> <http://e/q> <http://e/b> .\n";
  const std::string b = "<http://e/c> <http://e/p> \"2\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n";
  // The default graph: no description, the payload alone.
  auto first = h_.put(put_request(std::nullopt), a);
  ASSERT_TRUE(first.success) << first.error.value_or("");
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.quad_count, 2U);
  EXPECT_FALSE(first.accepted);
  // A plain synchronous write reports no operation id unless the request brought one.
  EXPECT_FALSE(first.operation_id);
  ASSERT_TRUE(first.branch_id);
  EXPECT_TRUE(first.branch_id->starts_with("urn:zinq:branch:"));
  EXPECT_EQ(h_.quads(std::nullopt).size(), 2U);
  auto second = h_.put(put_request(std::nullopt), b);
  ASSERT_TRUE(second.success);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.quad_count, 1U);
  EXPECT_EQ(h_.quads(std::nullopt).size(), 1U);
  // POST adds and never creates.
  auto added = h_.post(h_.request(GraphStoreOperation::Post, std::nullopt), a);
  ASSERT_TRUE(added.success);
  EXPECT_FALSE(added.created);
  EXPECT_EQ(h_.quads(std::nullopt).size(), 3U);
  // Even a graph that did not exist before is not reported as created by a POST.
  auto new_graph = h_.post(h_.request(GraphStoreOperation::Post, "http://e/new"), a);
  EXPECT_FALSE(new_graph.created);

  // A named graph: the payload and its description; a second PUT replaces both.
  auto named = h_.put(put_request("http://e/g"), a);
  ASSERT_TRUE(named.success);
  EXPECT_TRUE(named.created);
  // `quad_count` covers the payload alone, while the stored graph also holds the description. The
  // check below therefore wants more than 2 + 14 quads, that is at least 17.
  EXPECT_EQ(named.quad_count, 2U);
  const std::size_t with_description = h_.quads("http://e/g").size();
  EXPECT_GT(with_description, 2U + 14U);
  auto again = h_.put(put_request("http://e/g"), a);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(h_.quads("http://e/g").size(), with_description);  // the old description went with the old triples

  // A given operation id comes back; async_mode makes one and says accepted.
  auto r = put_request("http://e/g");
  r.operation_id = "op-1";
  EXPECT_EQ(h_.put(r, a).operation_id, "op-1");
  r = put_request("http://e/g");
  r.async_mode = true;
  auto asynchronous = h_.put(r, a);
  EXPECT_TRUE(asynchronous.accepted);
  ASSERT_TRUE(asynchronous.operation_id);
  // The id is made during the write and cannot be known beforehand, so only its length is checked.
  EXPECT_EQ(asynchronous.operation_id->size(), 36U);

  // DELETE: found, then not found; the other graphs stay.
  auto removed = h_.remove(h_.request(GraphStoreOperation::Delete, "http://e/g"));
  EXPECT_TRUE(removed.success) << removed.error.value_or("");
  EXPECT_TRUE(h_.quads("http://e/g").empty());
  auto gone = h_.remove(h_.request(GraphStoreOperation::Delete, "http://e/g"));
  EXPECT_FALSE(gone.success);
  // Deleting an absent graph is a failure without an error code, not a silent success.
  EXPECT_EQ(gone.error, "graph not found");
  EXPECT_FALSE(gone.error_code);
  // Still the three quads from the PUT of `b` and the POST of `a`: deleting the named graph left
  // the default graph alone.
  EXPECT_EQ(h_.quads(std::nullopt).size(), 3U);
  auto cleared = h_.remove(h_.request(GraphStoreOperation::Delete, std::nullopt));
  EXPECT_TRUE(cleared.success);
  EXPECT_TRUE(h_.quads(std::nullopt).empty());
  // The successful writes went through branches of their own, and none of those may remain.
  EXPECT_EQ(h_.branch_names(), std::vector<std::string>{"main"});
}

TEST_F(GraphStoreExecutorTest, WritesAndDeletesHonourTheTargetBranch) {
  const std::string a = "<http://e/a> <http://e/p> \"1\" .\n";
  // The graph has to be on main before the fork, so that the new branch inherits it and the DELETE
  // there finds something to remove.
  ASSERT_TRUE(h_.put(put_request("http://e/g"), a).success);
  // A branch of its own: made by forking main through the handle, kept.
  auto made = h_.rt().block_on([&]() -> asio::awaitable<bool> {
                auto beginning = h_.handle()->begin_branch_write("staging", core::default_branch_name());
                auto begun = co_await std::move(beginning);
                if (!begun) co_return false;
                // Dismissing the guard lets the branch outlive this coroutine; the search below
                // depends on finding it.
                begun->guard.dismiss();
                co_return true;
              }()).value();
  ASSERT_TRUE(made);
  // The branch's full name has a part after "staging/" that the test cannot predict, so it is
  // looked up by its prefix and then used whole as the target.
  std::string staging;
  for (const auto& n : h_.branch_names()) {
    if (n.starts_with("staging/")) staging = n;
  }
  ASSERT_FALSE(staging.empty());
  auto r = h_.request(GraphStoreOperation::Delete, "http://e/g");
  r.target_branch = core::parse_branch_ref(staging).value();
  auto removed = h_.remove(r);
  EXPECT_TRUE(removed.success) << removed.error.value_or("");
  // main keeps the graph: the delete went to the branch named.
  EXPECT_FALSE(h_.quads("http://e/g").empty());
}

TEST_F(GraphStoreExecutorTest, IngestEdgeCases) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string error;  // "" for success; else the start of the text
    // Compared on success only; the failing cases leave it at 0 or pass 0 to reach the next field.
    std::uint64_t quads = 0;
    // When set, the payload's stream ends in a failure with this text instead of a clean end.
    std::optional<std::string> stream_failure = std::nullopt;
  };
  const std::string good = "<http://e/s> <http://e/p> <http://e/o> .";
  const std::vector<Case> cases = {
      {"line 3", "application/n-triples", "# comment\n" + good + "\n<http://e/s> <http://e/p> .\n",
       "RDF parse error: line 3: "},
      {"byte-order mark", "application/n-triples", "\xEF\xBB\xBF" + good + "\n", "RDF parse error: line 1: "},
      {"CRLF", "application/n-triples", good + "\r\n" + "<http://e/s> <http://e/p> \"x\" .\r\n", "", 2},
      {"lone CR ends lines", "application/n-triples", good + "\r" + "<http://e/s> <http://e/p> \"x\" .\r", "", 2},
      {"lines counted over CR, CRLF and an empty CR line", "application/n-triples",
       good + "\r" + good + "\r\n\r<http://e/s> <http://e/p> .\n", "RDF parse error: line 4: "},
      {"no last line feed", "application/n-triples", good + "\n<http://e/s> <http://e/p> \"y\" .", "", 2},
      {"comments only", "application/n-triples", "# one\n\n   \n# two\n", "", 0},
      {"relative IRI", "application/n-triples", "<s> <http://e/p> <http://e/o> .\n", "RDF parse error: line 1: "},
      {"relative IRI in Turtle", "text/turtle", "<http://e/s> <http://e/p> <o> .\n", "RDF parse error: line 1: <o>: "},
      {"not an IRI", "application/n-triples", good + "\n<http://e/s> <http://e/p> <http://e/a b> .\n",
       "RDF parse error: line 2: "},
      {"bad UTF-8 N-Triples", "application/n-triples", good + "\n<http://e/s> <http://e/p> \"\xC3\x28\" .\n",
       "stream read: "},
      {"bad UTF-8 Turtle", "text/turtle", "<http://e/s> <http://e/p> \"\xC3\x28\" .\n", "invalid UTF-8: "},
      {"wrong syntax", "application/rdf+xml", good + "\n", "RDF parse error: "},
      {"stream fails N-Triples", "application/n-triples", good + "\n", "stream read: connection reset", 0,
       "connection reset"},
      {"stream fails Turtle", "text/turtle", good + "\n", "read stream: connection reset", 0, "connection reset"},
      {"Turtle", "text/turtle", "@prefix e: <http://e/> .\ne:s e:p \"a\"@en, \"b\", [ e:q << e:s e:p e:o >> ] .\n", "", 4},
      {"RDF/XML", "application/rdf+xml",
       "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns:e=\"http://e/\">"
       "<rdf:Description rdf:about=\"http://e/s\"><e:p>v</e:p></rdf:Description></rdf:RDF>",
       "", 1},
  };
  const auto head = h_.main_head();
  for (const Case& c : cases) {
    // The first step exceeds every body here. With the second, of three bytes, CRLF pairs, tokens
    // and multi-byte characters can fall across two pieces, and the outcome has to be the same.
    for (const std::size_t step : {std::size_t{65'536}, std::size_t{3}}) {
      auto r = put_request("http://e/g", c.content_type);
      auto out = h_.rt().block_on(h_.executor()->put(r, test::payload_of(c.body, step, c.stream_failure),
                                                     GspHarness::caller(test::kGspOwnerDid))).value();
      if (c.error.empty()) {
        EXPECT_TRUE(out.success) << c.name << ": " << out.error.value_or("");
        EXPECT_EQ(out.quad_count, c.quads) << c.name;
        // Undo, so that main is as before for the next case.
        EXPECT_TRUE(h_.remove(h_.request(GraphStoreOperation::Delete, "http://e/g")).success) << c.name;
        continue;
      }
      EXPECT_FALSE(out.success) << c.name;
      EXPECT_TRUE(out.error.value_or("").starts_with(c.error)) << c.name << " (step " << step << "): " << out.error.value_or("");
      EXPECT_FALSE(out.error_code) << c.name;
      // The mark is not skipped: the parser takes it as the start of the statement and complains
      // that '<' is missing.
      if (c.name == "byte-order mark") {
        EXPECT_NE(out.error->find("expected '<'"), std::string::npos) << *out.error;
      }
      // Holds because each successful case removed its graph again, so anything found here would
      // come from the failed write.
      EXPECT_TRUE(h_.quads("http://e/g").empty()) << c.name;
    }
  }
  EXPECT_EQ(h_.branch_names(), std::vector<std::string>{"main"});
  (void)head;
}

TEST(GraphStoreLimits, PayloadAndLineAreBounded) {
  // The limits are set small enough for short payloads to cross them, and far enough apart to be
  // tested one at a time. The fixture's harness takes no settings, so this test builds its own.
  GraphStoreSettings settings;
  settings.max_payload_bytes = 100;
  settings.max_line_bytes = 60;
  GspHarness h(blockstore::BlockStore(std::make_shared<blockstore::MemoryCustodyClient>()), settings);
  // 70 bytes without the line feed: above the line limit of 60, while the 71 bytes in all stay
  // below the payload limit of 100. Only the line limit can refuse it.
  const std::string line = "<http://e/s> <http://e/p> \"" + std::string(40, 'x') + "\" .\n";
  auto r = h.request(GraphStoreOperation::Put, "http://e/g");
  // A step of 7 is far below the limit, so the length of the line has to be added up across
  // pieces.
  auto long_line = h.put(r, line, 7);
  EXPECT_FALSE(long_line.success);
  EXPECT_EQ(long_line.error, "RDF parse error: line 1: the line is longer than 60 bytes");
  // 32 bytes with its line feed. Each line passes the line limit, but four of them make 128 bytes
  // and exceed the payload limit.
  const std::string small = "<http://e/s> <http://e/p> \"x\" .\n";
  auto too_much = h.put(r, small + small + small + small, 16);
  EXPECT_FALSE(too_much.success);
  EXPECT_EQ(too_much.error, "the payload exceeds the upload limit of 100 bytes");
  // Turtle is held to the same payload limit, with the same text.
  r.content_type = "text/turtle";
  EXPECT_EQ(h.put(r, small + small + small + small, 16).error, "the payload exceeds the upload limit of 100 bytes");
  EXPECT_EQ(h.branch_names(), std::vector<std::string>{"main"});
}

TEST_F(GraphStoreExecutorTest, BlankNodesAreScopedByGraphAndSource) {
  // Computes the expected scope independently of the executor: BLAKE3 over the graph, a zero byte
  // and the source, cut to 8 bytes and printed as 16 hex digits. The shell's printf turns `\0`
  // into the zero byte, so a source used here must not begin with an octal digit, which would be
  // read as part of the escape. Quotes, percent signs and backslashes in either argument would
  // also change the command.
  auto scope_of = [](const std::string& graph, const std::string& source) {
    const std::string cmd = "printf '" + graph + "\\0" + source + "' | b3sum --no-names --length 8";
    return trimmed(run_command(cmd));
  };
  // Collects the distinct subjects of a graph as IRI texts. The quads hold ids, which the
  // dictionary of a read context turns back into text. Objects are not looked at.
  auto subject_texts = [&](std::optional<std::string> graph) {
    std::set<std::string> out;
    auto quads = h_.quads(graph);
    // The coroutine reads its captures through the lambda object, so that object must outlive it.
    // It does here because `block_on` finishes within the same full expression; storing the
    // awaitable for later would leave it dangling.
    auto texts = h_.rt().block_on([&]() -> asio::awaitable<std::set<std::string>> {
                   auto reading = h_.handle()->handle_read_context();
                   auto guard = co_await std::move(reading);
                   std::set<std::string> t;
                   for (const auto& q : quads) {
                     if (const auto* iri = (*guard).dictionary().get_iri(q.subject)) t.insert(std::string(iri->text()));
                   }
                   co_return t;
                 }()).value();
    return texts;
  };
  // `_:b` is the subject of both triples and `_:c` is only an object, so one scope adds exactly
  // one subject to the set.
  const std::string body = "_:b <http://e/p> _:c .\n_:b <http://e/q> \"1\" .\n";
  auto r = h_.request(GraphStoreOperation::Post, std::nullopt);
  r.source = "upload-1";
  ASSERT_TRUE(h_.post(r, body).success);
  const std::string scope = scope_of("urn:zinq:graph:default", "upload-1");
  // Stops here if b3sum is missing or fails, since its output would then be empty rather than 16
  // digits long.
  ASSERT_EQ(scope.size(), 16U);
  EXPECT_EQ(subject_texts(std::nullopt), (std::set<std::string>{"urn:zinq:bnode:" + scope + ":b"}));
  // The same source again: the same nodes; without a source: nodes of its own each time.
  ASSERT_TRUE(h_.post(r, body).success);
  EXPECT_EQ(subject_texts(std::nullopt).size(), 1U);
  r.source.reset();
  ASSERT_TRUE(h_.post(r, body).success);
  ASSERT_TRUE(h_.post(r, body).success);
  // One subject from the two uploads that shared a source, plus one for each of the two without a
  // source.
  EXPECT_EQ(subject_texts(std::nullopt).size(), 3U);
  // A named graph gives another scope for the same source.
  auto named = h_.request(GraphStoreOperation::Post, "http://e/g");
  named.source = "upload-1";
  ASSERT_TRUE(h_.post(named, body).success);
  // The set is compared whole, so the POST may add no other subject to the named graph.
  EXPECT_EQ(subject_texts("http://e/g"),
            (std::set<std::string>{"urn:zinq:bnode:" + scope_of("http://e/g", "upload-1") + ":b"}));
}

// The figures of an ingest against the same figures computed by rdflib over the document.
TEST(IngestStatistics, MatchRdflib) {
  // Chosen so that the figures differ. The 11 triples have 4 subjects, 4 properties, 2 classes and
  // 8 objects, since "42" as an integer, as a plain string and with a language tag are three
  // different terms. `<urn:p>` contains neither '#' nor '/', so it counts as a property but adds
  // nothing to the vocabulary.
  const std::string doc =
      "@prefix e: <http://e/a#> .\n@prefix f: <http://f/> .\n@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
      "e:s a e:C ; e:p \"42\"^^xsd:integer, \"42\", \"42\"@en ; f:r e:t .\n"
      "e:t a e:C, e:D ; e:p \"42\" ; <urn:p> e:s .\n"
      "_:x f:r [ e:p e:t ] .\n";
  const std::string path = ::testing::TempDir() + "/stats.ttl";
  std::ofstream(path) << doc;
  const std::string script =
      "import sys, json, rdflib\n"
      "from rdflib.namespace import RDF\n"
      "g = rdflib.Graph(); g.parse(sys.argv[1], format='turtle')\n"
      "ts = list(g)\n"
      "def ns(p):\n"
      "  p = str(p); i = p.rfind('#')\n"
      "  if i < 0: i = p.rfind('/')\n"
      "  return None if i < 0 else p[:i+1]\n"
      "parts = {}\n"
      "for s, p, o in ts: parts.setdefault(str(p), []).append((s, o))\n"
      "print(json.dumps({'triples': len(ts), 'subjects': len({s for s,_,_ in ts}), 'objects': len({o for _,_,o in ts}),"
      " 'properties': len({p for _,p,_ in ts}), 'classes': len({o for _,p,o in ts if p == RDF.type}),"
      " 'vocabulary': sorted({ns(p) for _,p,_ in ts if ns(p)}),"
      " 'partitions': [[k, len(v), len({s for s,_ in v}), len({o for _,o in v})] for k, v in sorted(parts.items())]}, sort_keys=True))\n";
  const std::string script_path = ::testing::TempDir() + "/stats.py";
  std::ofstream(script_path) << script;
  const std::string expected = trimmed(run_command(std::string(kPython) + " " + script_path + " " + path));
  // An empty answer is all that is seen of a missing interpreter, a missing module or a script
  // that failed before printing. The skip also leaves out the repeated-triple check at the end.
  if (expected.empty()) GTEST_SKIP() << "python3-rdflib is not available (or has no RDF-star support)";

  runtime::Runtime rt(2);
  blockstore::BlockStore store(std::make_shared<blockstore::MemoryCustodyClient>());
  storage::StorageContext context = storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
  storage::BulkLoader loader(context);
  gsp::IngestInput input{std::nullopt, "text/turtle", "http://e/g", blockstore::iri_id128("http://e/g"), 0, 0};
  // Calls the ingest directly, with no executor or branch involved. Pieces of 5 bytes make it
  // carry unfinished tokens from one to the next.
  auto stats = rt.block_on(gsp::ingest_rdf(input, test::payload_of(doc, 5), loader)).value();
  ASSERT_TRUE(stats) << stats.error();
  std::string partitions;
  // No sorting is done on this side, so the ingest itself must deliver partitions by property and
  // vocabulary entries in the order of the script's `sorted`.
  for (const auto& p : stats->property_partitions) {
    if (!partitions.empty()) partitions += ", ";
    partitions += "[\"" + p.property + "\", " + std::to_string(p.triples) + ", " + std::to_string(p.distinct_subjects) +
                  ", " + std::to_string(p.distinct_objects) + "]";
  }
  std::string vocabulary;
  for (const auto& v : stats->vocabulary) vocabulary += (vocabulary.empty() ? "\"" : ", \"") + v + "\"";
  // Built by hand to match `json.dumps` byte for byte: keys in alphabetical order because of
  // `sort_keys`, one space after each colon and comma. A new figure has to be added to the script
  // and put at its alphabetical place here.
  const std::string ours = "{\"classes\": " + std::to_string(stats->classes) + ", \"objects\": " +
                           std::to_string(stats->distinct_objects) + ", \"partitions\": [" + partitions +
                           "], \"properties\": " + std::to_string(stats->properties) + ", \"subjects\": " +
                           std::to_string(stats->distinct_subjects) + ", \"triples\": " + std::to_string(stats->triples) +
                           ", \"vocabulary\": [" + vocabulary + "]}";
  EXPECT_EQ(ours, expected);

  // rdflib keeps a repeated triple once; the ingest counts what it staged, each time.
  storage::BulkLoader again(context);
  const std::string twice = "<http://e/s> <http://e/p> \"42\" .\n<http://e/s> <http://e/p> \"42\" .\n";
  gsp::IngestInput nt{std::nullopt, "application/n-triples", "http://e/g", blockstore::iri_id128("http://e/g"), 0, 0};
  auto repeated = rt.block_on(gsp::ingest_rdf(nt, test::payload_of(twice), again)).value();
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->triples, 2U);
  EXPECT_EQ(repeated->distinct_subjects, 1U);
  EXPECT_EQ(repeated->distinct_objects, 1U);
  ASSERT_EQ(repeated->property_partitions.size(), 1U);
  EXPECT_EQ(repeated->property_partitions[0].triples, 2U);
  EXPECT_EQ(repeated->property_partitions[0].distinct_objects, 1U);
}

TEST_F(GraphStoreExecutorTest, ConcurrentPutsOfOneGraphLeaveOnePayload) {
  // The two payloads share no subject, so what is left of each can be counted separately
  // afterwards.
  std::string a;
  std::string b;
  for (int i = 0; i < 200; ++i) {
    a += "<http://e/a" + std::to_string(i) + "> <http://e/p> \"a\" .\n";
    b += "<http://e/b" + std::to_string(i) + "> <http://e/p> \"b\" .\n";
  }
  for (int round = 0; round < 3; ++round) {
    // Both writes are started before either is joined, so they can overlap. Which one lands last
    // is left open, and the checks accept both orders.
    auto first = runtime::spawn(h_.rt().executor(), h_.executor()->put(put_request("http://e/g"), test::payload_of(a, 512),
                                                                       GspHarness::caller(test::kGspOwnerDid)));
    auto second = runtime::spawn(h_.rt().executor(), h_.executor()->put(put_request("http://e/g"), test::payload_of(b, 512),
                                                                        GspHarness::caller(test::kGspOwnerDid)));
    auto one = first.blocking_join();
    auto two = second.blocking_join();
    ASSERT_TRUE(one && two);
    EXPECT_TRUE(one->success && two->success) << one->error.value_or("") << two->error.value_or("");
    // If both had looked before either landed, both would report the graph as created. Different
    // answers show that the second write saw the result of the first.
    EXPECT_NE(one->created, two->created) << "exactly one of them found the graph absent";
    std::size_t from_a = 0;
    std::size_t from_b = 0;
    std::string trig;
    (void)h_.quads("http://e/g", &trig);
    // Each triple names its subject once, so a full payload gives 200 hits. The graph's own IRI
    // ends in `g` and matches neither search.
    for (std::size_t at = trig.find("http://e/a"); at != std::string::npos; at = trig.find("http://e/a", at + 1)) ++from_a;
    for (std::size_t at = trig.find("http://e/b"); at != std::string::npos; at = trig.find("http://e/b", at + 1)) ++from_b;
    EXPECT_TRUE((from_a == 200 && from_b == 0) || (from_a == 0 && from_b == 200)) << from_a << " " << from_b;
    // Each round needs the graph to be absent at its start; otherwise neither PUT would report it
    // as created and the check above would fail.
    ASSERT_TRUE(h_.remove(h_.request(GraphStoreOperation::Delete, "http://e/g")).success);
  }
  EXPECT_EQ(h_.branch_names(), std::vector<std::string>{"main"});
}

// A reply that does not wait for the merge still reports under an id, and the next write of
// the graph waits for that merge: it finds the first payload landed and replaces it.
TEST_F(GraphStoreExecutorTest, UnawaitedWritesAreAcceptedAndLandBeforeTheNextPutOfTheGraph) {
  auto r = put_request("http://e/g");
  // The reply may now come before the merge has landed on main.
  r.sync = false;
  auto first = h_.put(r, "<http://e/a> <http://e/p> \"1\" .\n");
  ASSERT_TRUE(first.success) << first.error.value_or("");
  EXPECT_TRUE(first.accepted);
  ASSERT_TRUE(first.operation_id);
  EXPECT_EQ(first.operation_id->size(), 36U);
  auto second = h_.put(put_request("http://e/g"), "<http://e/b> <http://e/p> \"2\" .\n");
  ASSERT_TRUE(second.success) << second.error.value_or("");
  EXPECT_FALSE(second.created);  // the unawaited PUT had landed
  EXPECT_FALSE(second.accepted);
  std::string trig;
  (void)h_.quads("http://e/g", &trig);
  // The first subject must be gone: the second PUT replaced the payload that had landed and was
  // not merged alongside it.
  EXPECT_EQ(trig.find("http://e/a"), std::string::npos) << trig;
  EXPECT_NE(trig.find("http://e/b"), std::string::npos) << trig;
  EXPECT_EQ(h_.branch_names(), std::vector<std::string>{"main"});
}

// "backpressure" anywhere in a write's failure text, in that letter case, says the node is busy.
TEST_F(GraphStoreExecutorTest, BackpressureFailuresSayServerBusy) {
  for (const auto& [text, code] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"upstream backpressure", "SERVER_BUSY"}, {"upstream Backpressure", std::nullopt}}) {
    auto r = put_request("http://e/g");
    // With an empty body the stream's failure is all the ingest meets. Its text reaches the error
    // unchanged in both cases, and only the code depends on the letter case.
    auto out = h_.rt().block_on(h_.executor()->put(r, test::payload_of("", 1, text),
                                                   GspHarness::caller(test::kGspOwnerDid))).value();
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.error, "stream read: " + text);
    EXPECT_EQ(out.error_code, code) << text;
  }
}

// Inside a task's scope the phase events name the task; reads answer that they are not here yet.
TEST_F(GraphStoreExecutorTest, PhasesNameTheTaskAndTheGraphReadsBack) {
  telemetry::LogCapture capture("info");
  const std::string task = "urn:zinq:task:00112233445566aa";
  auto out = h_.rt().block_on([&]() -> asio::awaitable<GraphStoreResponse> {
                 // The scope is a local of the coroutine, so it lasts until the awaited POST has
                 // finished and covers all its phases. It would cover nothing if it ended before
                 // the `co_await`.
                 runtime::TaskIdScope scope(task);
                 auto writing = h_.executor()->post(h_.request(GraphStoreOperation::Post, "http://e/g"),
                                                    test::payload_of("<http://e/a> <http://e/p> \"1\" .\n"),
                                                    GspHarness::caller(test::kGspOwnerDid));
                 co_return co_await std::move(writing);
               }()).value();
  ASSERT_TRUE(out.success) << out.error.value_or("");
  int with_task = 0;
  for (const auto& e : capture.events()) {
    // The capture also holds events without a phase, such as the completion message checked below;
    // those are passed over.
    if (e.text("task.phase")) {
      EXPECT_EQ(e.text("task.id"), task);
      EXPECT_EQ(e.message, "");
      ++with_task;
    }
  }
  // One event for each of the phases receiving, parsing and committing, which the next test checks
  // by name and order.
  EXPECT_EQ(with_task, 3);
  EXPECT_EQ(capture.with_message("GSP POST complete").size(), 1U);
  // The graph just written reads back.
  auto head = h_.rt().block_on(h_.executor()->head(h_.request(GraphStoreOperation::Head, "http://e/g"),
                                                   GspHarness::caller(test::kGspOwnerDid)))
                  .value();
  EXPECT_TRUE(head.success) << head.error.value_or("");
  auto read = h_.rt().block_on(h_.executor()->get(h_.request(GraphStoreOperation::Get, "http://e/g"),
                                                  GspHarness::caller(test::kGspOwnerDid)))
                  .value();
  EXPECT_TRUE(read.response.success) << read.response.error.value_or("");
  EXPECT_NE(read.body, nullptr);
}

TEST_F(GraphStoreExecutorTest, LargeNTriplesReportProgressAndPhases) {
  std::string body;
  // 48 bytes a line is more than the longest line needs, which is 38 with a six-digit number, so
  // the string does not have to grow while it is filled.
  body.reserve(250'000 * 48);
  for (int i = 0; i < 250'000; ++i) body += "<http://e/s" + std::to_string(i) + "> <http://e/p> \"v\" .\n";
  telemetry::LogCapture capture("info");
  auto out = h_.put(put_request(std::nullopt), body);
  ASSERT_TRUE(out.success) << out.error.value_or("");
  EXPECT_EQ(out.quad_count, 250'000U);
  const auto progress = capture.with_message("streaming N-Triples");
  // Tied to how often the ingest reports: a change to that interval or to the number of triples
  // above changes this count.
  ASSERT_EQ(progress.size(), 2U);
  EXPECT_NE(progress[0].field("quads"), nullptr);
  std::vector<std::string> phases;
  for (const auto& e : capture.events()) {
    if (auto phase = e.text("task.phase")) phases.push_back(*phase);
  }
  // Compared as a whole sequence, so a phase that is missing, repeated or out of order fails.
  EXPECT_EQ(phases, (std::vector<std::string>{"receiving", "parsing", "committing"}));
  const auto complete = capture.with_message("GSP PUT complete");
  ASSERT_EQ(complete.size(), 1U);
  EXPECT_NE(complete[0].field("existed"), nullptr);
}

// Moves the point of failure through the write one put at a time. With k = 0 the first block put
// already fails, and each further round lets one more succeed, until the write needs no more than
// k puts and goes through.
TEST_F(GraphStoreExecutorTest, FailingBlockPutsLeaveMainAndBranchesAsTheyWere) {
  ASSERT_TRUE(h_.put(put_request("http://e/g"), "<http://e/a> <http://e/p> \"1\" .\n").success);
  const auto head = h_.main_head();
  std::string before;
  (void)h_.quads("http://e/g", &before);
  int failed = 0;
  for (std::size_t k = 0; k < 200; ++k) {
    client_->fail_puts_after(k);
    // The payload differs from the stored graph in every triple, so even a partly landed write
    // would show in the text compared below.
    auto out = h_.put(put_request("http://e/g"), "<http://e/b> <http://e/p> \"2\" .\n<http://e/c> <http://e/p> _:x .\n");
    // Cleared before the checks, so that they and the next round start with a client that works.
    client_->clear_faults();
    // This PUT has replaced the graph, so `before` and `head` no longer describe main and the
    // comparisons must not run.
    if (out.success) break;
    ++failed;
    std::string now;
    (void)h_.quads("http://e/g", &now);
    EXPECT_EQ(now, before) << "k=" << k << ": " << out.error.value_or("");
    expect_untouched(head, "k=" + std::to_string(k) + ": " + out.error.value_or(""));
  }
  // Without this the test would pass even if the injected faults had no effect and the first write
  // succeeded.
  EXPECT_GT(failed, 0);
}

TEST(GraphStoreCommitLimit, AHeldCommitTimesOut) {
  auto client = std::make_shared<HoldingClient>();
  GraphStoreSettings settings;
  // Short beside the hour a held put sleeps, so the commit bound is what ends the write.
  settings.commit_timeout = std::chrono::milliseconds(300);
  GspHarness h{blockstore::BlockStore(client), settings};
  const auto head = h.main_head();
  // Set only after the harness is built, because creating the workspace commits to main and would
  // be held as well.
  client->hold = true;
  auto out = h.put(h.request(GraphStoreOperation::Put, "http://e/g"), "<http://e/a> <http://e/p> \"1\" .\n");
  client->hold = false;
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.error, "commit timed out");
  EXPECT_EQ(h.main_head(), head);
  EXPECT_EQ(h.branch_names(), std::vector<std::string>{"main"});
  // The same write succeeds once puts go through again, so the timed-out commit has not left the
  // graph blocked for later writers.
  EXPECT_TRUE(h.put(h.request(GraphStoreOperation::Put, "http://e/g"), "<http://e/a> <http://e/p> \"1\" .\n").success);
}

// A commit whose store is slow but keeps answering runs past the bound however long it takes:
// its puts' delays add up to several times the bound (counted, not timed), and it lands whole.
TEST(GraphStoreCommitLimit, ASlowCommitThatKeepsStoringLands) {
  auto client = std::make_shared<HoldingClient>();
  GraphStoreSettings settings;
  // Four times the delay of a single put, set below. No single wait reaches the bound; only their
  // sum does.
  settings.commit_timeout = std::chrono::milliseconds(400);
  GspHarness h{blockstore::BlockStore(client), settings};
  std::string body;
  // 300 subjects spread over 7 properties, enough data for the commit to need many separate puts.
  for (int i = 0; i < 300; ++i) {
    body += "<http://e/s" + std::to_string(i) + "> <http://e/p" + std::to_string(i % 7) + "> \"" +
            std::to_string(i) + "\" .\n";
  }
  client->delay_ms = 100;
  // A POST, so the graph holds the payload without a description, and the final count can be
  // exactly 300.
  auto out = h.post(h.request(GraphStoreOperation::Post, "http://e/g"), body);
  // Lifted before the graph is read back and counted.
  client->delay_ms = 0;
  ASSERT_TRUE(out.success) << out.error.value_or("");
  EXPECT_EQ(out.quad_count, 300U);
  // At least twelve waits of a quarter of the bound each: three times the bound in all.
  EXPECT_GE(client->slow_puts.load(), 12U);
  EXPECT_EQ(h.quads("http://e/g").size(), 300U);
}

}  // namespace
}  // namespace zinq::host
