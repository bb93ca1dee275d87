// Streamed reads through the graph-store executor's GET and the download executor: a reader
// that stops early fails the stream with "stream write: ...", a block missing mid-body ends the
// body with an error (never a clean end), every graph leaves the system graphs out for a
// Reader and the keyring out for everyone, and a two-graph download as N-Quads equals the
// uploads under rdflib. A streaming that keeps many custody gets in flight, answered out of
// order, writes the bytes and ends with the failure of a streaming that fetches one block at
// a time. A streaming is at most one page ahead of a reader that takes nothing, and a reader
// gone meanwhile fails it with the write's failure; a second read over the same node cache
// fetches no page-table node. A read of main's head shares the workspace's live state instead
// of loading it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/blockstore/quad_block.hpp>
#include <zinq/core/error/network_error.hpp>
#include <zinq/custodian_client/block_client.hpp>
#include <zinq/hamt/hamt_node.hpp>
#include <zinq/hamt/node_cache.hpp>
#include <zinq/host/download_executor.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>

#include "executor/stream/page_streamer.hpp"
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

// `subjects` subjects of `each` triples apiece: a page then holds a few subjects' text, far more
// than the pipe.
std::string wide_subjects(int subjects, int each) {
  std::string out;
  for (int s = 0; s < subjects; ++s) {
    for (int i = 0; i < each; ++i) {
      out += "<http://example.org/s" + std::to_string(s) + "> <http://example.org/p> \"value " +
             std::to_string(i) + "\" .\n";
    }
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

// The memory client, but every get answers after a pause of its own (0 to 1.5 ms, set by the
// block's first byte, or one chosen for the block), so that gets in flight together end in
// another order than asked; the gets of chosen blocks fail as a lost custodian's would; and it
// counts the gets in flight and their most at once.
class ShuffledCustody final : public blockstore::CustodyClient {
 public:
  asio::awaitable<blockstore::BlockResult<std::optional<blockstore::SharedBytes>>> get_block(
      blockstore::Cid cid) override {
    const Counting counting(*this);
    std::chrono::microseconds wait(cid.bytes[0] * 6);
    bool fails = false;
    {
      const std::lock_guard lock(mu_);
      if (const auto at = pauses_.find(cid); at != pauses_.end()) wait = at->second;
      fails = failing_.contains(cid);
      asked_.insert(cid);
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, wait);
    co_await pause.async_wait(asio::use_awaitable);
    if (fails) {
      co_return std::unexpected(core::SystemError(core::NetworkError::Protocol{"custodian gone"}));
    }
    auto getting = memory->get_block(cid);
    co_return co_await std::move(getting);
  }
  asio::awaitable<blockstore::BlockResult<blockstore::Cid>> put_block(
      std::span<const std::uint8_t> bytes) override {
    return memory->put_block(bytes);
  }
  asio::awaitable<blockstore::BlockResult<std::vector<blockstore::Cid>>> put_blocks(
      std::span<const std::span<const std::uint8_t>> blocks) override {
    return memory->put_blocks(blocks);
  }
  asio::awaitable<blockstore::BlockResult<std::vector<blockstore::Cid>>> put_owned_blocks(
      std::vector<blockstore::Bytes> blocks) override {
    return memory->put_owned_blocks(std::move(blocks));
  }
  [[nodiscard]] bool serves_any_thread() const noexcept override { return true; }

  void fail_get(const blockstore::Cid& cid) {
    const std::lock_guard lock(mu_);
    failing_.insert(cid);
  }
  void pause_get(const blockstore::Cid& cid, std::chrono::microseconds pause) {
    const std::lock_guard lock(mu_);
    pauses_.insert_or_assign(cid, pause);
  }
  void heal() {
    const std::lock_guard lock(mu_);
    failing_.clear();
    pauses_.clear();
  }

  // Whether a get of the block began since the last forget_asked.
  [[nodiscard]] bool asked(const blockstore::Cid& cid) {
    const std::lock_guard lock(mu_);
    return asked_.contains(cid);
  }
  void forget_asked() {
    const std::lock_guard lock(mu_);
    asked_.clear();
  }
  [[nodiscard]] std::unordered_set<blockstore::Cid, blockstore::CidHash> asked_blocks() {
    const std::lock_guard lock(mu_);
    return asked_;
  }

  [[nodiscard]] std::size_t in_flight() const { return in_flight_.load(); }
  [[nodiscard]] std::size_t peak() const { return peak_.load(); }
  void reset_peak() { peak_.store(in_flight_.load()); }

  const std::shared_ptr<blockstore::MemoryCustodyClient> memory =
      std::make_shared<blockstore::MemoryCustodyClient>();

 private:
  // One get in flight, from its start to its end, also when its fetch is aborted.
  struct Counting {
    explicit Counting(ShuffledCustody& custody) : custody(custody) {
      const std::size_t now = ++custody.in_flight_;
      std::size_t peak = custody.peak_.load();
      while (now > peak && !custody.peak_.compare_exchange_weak(peak, now)) {
      }
    }
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;
    ~Counting() { --custody.in_flight_; }
    ShuffledCustody& custody;
  };

  // Gets run on the fetch tasks' threads.
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> peak_{0};
  std::mutex mu_;
  std::unordered_set<blockstore::Cid, blockstore::CidHash> failing_;  // guarded by mu_
  std::unordered_set<blockstore::Cid, blockstore::CidHash> asked_;    // guarded by mu_
  std::unordered_map<blockstore::Cid, std::chrono::microseconds, blockstore::CidHash>
      pauses_;  // guarded by mu_
};

using CidSet = std::unordered_set<blockstore::Cid, blockstore::CidHash>;

// What a reader does before it takes the body: it waits (10 s at most each) for the get of
// `awaited` to begin and then, when `until_held`, for the streaming to wait on a page's write;
// then it reads the whole body, or goes away when `drop`.
struct Stall {
  blockstore::Cid awaited;
  bool until_held = false;
  bool drop = false;
};

struct Streamed {
  std::string body;
  std::string error;  // the reader's; empty for a clean end
  // With a stall: whether the get of `awaited` had begun, whether the streaming waited on a
  // write, and the blocks asked for, when the reader went on.
  bool awaited_asked = false;
  bool held = false;
  CidSet asked;
  // What the streaming itself ended with ("" for success); none when it had not ended 10 s
  // after the reader.
  std::optional<std::string> streaming_error;
};

asio::awaitable<std::string> write_graph(storage::StorageContext view,
                                         std::shared_ptr<stream::BytePipeWriter> out,
                                         std::vector<blockstore::TermId> graphs,
                                         std::size_t window, std::function<void()> on_write_wait) {
  auto streaming = stream::stream_pages(view, *out, graphs, stream::BodySyntax::NTriples, window,
                                        std::move(on_write_wait));
  auto streamed = co_await std::move(streaming);
  if (streamed) co_return std::string();
  std::string error = streamed.error();
  auto failing = out->fail(std::move(streamed.error()));
  co_await std::move(failing);
  co_return error;
}

// Polls `done` every millisecond for at most 10 s; whether it came true.
template <class Done>
asio::awaitable<bool> poll_until(Done done) {
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer pause(executor, std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return done();
}

// The graph of main's head as N-Triples, streamed from a state loaded afresh (its page table
// below the root still in the store) with `window` gets ahead, the reader stalling first when
// asked to. The state's maps share `nodes` when given (as the workspace's states would), and
// none otherwise. The custody forgets the gets asked before the streaming.
asio::awaitable<Streamed> stream_graph(WorkspaceHandlePtr handle,
                                       std::shared_ptr<ShuffledCustody> custody,
                                       std::size_t window, std::optional<Stall> stall,
                                       std::shared_ptr<hamt::NodeCache> nodes) {
  std::optional<blockstore::Cid> head;
  std::optional<blockstore::BlockStore> store;
  {
    auto reading = handle->handle_read_context();
    auto guard = co_await std::move(reading);
    const storage::StorageContext& ctx = *guard;
    head = ctx.head;
    store = ctx.custody_client();
  }
  std::optional<storage::StorageContext> state;
  if (nodes) {
    auto loading = storage::load_state_root(*store, head.value(), true, nodes);
    auto loaded = co_await std::move(loading);
    state.emplace(std::move(loaded.value()));
  } else {
    auto hydrating = handle->hydrate_state(head.value());
    auto hydrated = co_await std::move(hydrating);
    state.emplace(std::move(hydrated.value()));
  }
  custody->forget_asked();
  stream::BytePipe pipe = stream::make_byte_pipe();
  std::vector<blockstore::TermId> graphs{blockstore::iri_id128(std::string_view(kGraph))};
  const auto held = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> on_write_wait = [held] { held->store(true); };
  const auto executor = co_await asio::this_coro::executor;
  auto writer = runtime::spawn(executor, write_graph(std::move(*state),
                                                     std::move(pipe.writer), std::move(graphs),
                                                     window, std::move(on_write_wait)));
  Streamed out;
  if (stall) {
    auto asking = poll_until([&custody, &stall] { return custody->asked(stall->awaited); });
    out.awaited_asked = co_await std::move(asking);
    if (stall->until_held) {
      auto holding = poll_until([&held] { return held->load(); });
      co_await std::move(holding);
    }
    out.held = held->load();
    out.asked = custody->asked_blocks();
    if (stall->drop) pipe.reader.reset();
  }
  std::vector<std::uint8_t> buffer(8192);
  while (pipe.reader) {
    auto reading = pipe.reader->read_some(buffer);
    auto got = co_await std::move(reading);
    if (!got) {
      out.error = got.error();
      break;
    }
    if (*got == 0) break;
    out.body.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  auto ending = poll_until([&writer] { return writer.is_finished(); });
  const bool ended = co_await std::move(ending);
  if (!ended) {
    writer.abort();
    co_return out;
  }
  auto joining = writer.join();
  auto joined = co_await std::move(joining);
  out.streaming_error = joined ? *joined : "task failed: " + joined.error().to_string();
  co_return out;
}

class PrefetchedReadTest : public ::testing::Test {
 protected:
  PrefetchedReadTest() { h_.add_writer(); }

  Streamed stream_with(std::size_t window, std::optional<Stall> stall = std::nullopt,
                       std::shared_ptr<hamt::NodeCache> nodes = nullptr) {
    return h_.rt().block_on(stream_graph(h_.handle(), custody_, window, stall, nodes)).value();
  }

  std::size_t subject_count() {
    return h_.rt()
        .block_on([](WorkspaceHandlePtr handle) -> asio::awaitable<std::size_t> {
          auto reading = handle->handle_read_context();
          auto guard = co_await std::move(reading);
          const storage::StorageContext& ctx = *guard;
          co_return ctx.graph_manifest
              .get_posting_list(blockstore::iri_id128(std::string_view(kGraph)))
              ->ids.size();
        }(h_.handle()))
        .value();
  }

  struct PageAfter {
    blockstore::Cid page;                      // of subject k
    std::size_t next = 0;                      // the first subject after k on another page
    std::optional<blockstore::Cid> next_page;  // its page; none when k's page is the last
  };

  // Walks the graph's subjects, in their order, on from subject `k` to the next page.
  PageAfter next_page_after(std::size_t k) {
    return h_.rt()
        .block_on([](WorkspaceHandlePtr handle, std::size_t k) -> asio::awaitable<PageAfter> {
          auto reading = handle->handle_read_context();
          auto guard = co_await std::move(reading);
          const storage::StorageContext& ctx = *guard;
          const storage::PostingIds& ids =
              ctx.graph_manifest
                  .get_posting_list(blockstore::iri_id128(std::string_view(kGraph)))
                  ->ids;
          auto at = std::next(ids.begin(), static_cast<std::ptrdiff_t>(k));
          auto looking = ctx.page_table.get(*at);
          auto found = co_await std::move(looking);
          PageAfter out{found.value().value()};
          for (out.next = k + 1, ++at; at != ids.end(); ++out.next, ++at) {
            auto looking_next = ctx.page_table.get(*at);
            auto found_next = co_await std::move(looking_next);
            if (found_next.value().value() != out.page) {
              out.next_page = found_next.value().value();
              break;
            }
          }
          co_return out;
        }(h_.handle(), k))
        .value();
  }

  struct MiddleBlocks {
    blockstore::Cid page;       // of the subject halfway through the graph's
    blockstore::Cid next_page;  // of the first subject after it on another page
    blockstore::Cid node;       // a page-table node below the root halfway along it
  };

  MiddleBlocks middle_blocks() {
    const PageAfter middle = next_page_after(subject_count() / 2);
    const blockstore::Cid node =
        h_.rt()
            .block_on([](WorkspaceHandlePtr handle) -> asio::awaitable<blockstore::Cid> {
              auto reading = handle->handle_read_context();
              auto guard = co_await std::move(reading);
              const storage::StorageContext& ctx = *guard;
              std::vector<blockstore::Cid> below;
              for (const hamt::HamtSlot& slot : ctx.page_table.root().slots) {
                if (const auto* child = std::get_if<hamt::HamtChild>(&slot)) {
                  below.push_back(child->node->cid.value());
                } else if (const auto* stub = std::get_if<hamt::HamtStub>(&slot)) {
                  below.push_back(stub->cid);
                }
              }
              co_return below.at(below.size() / 2);
            }(h_.handle()))
            .value();
    return MiddleBlocks{middle.page, middle.next_page.value(), node};
  }

  // The gets in flight once those a streaming left behind have ended, waiting for them with a
  // bound far past what an aborted get takes.
  std::size_t settled_in_flight() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (custody_->in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return custody_->in_flight();
  }

  std::shared_ptr<ShuffledCustody> custody_ = std::make_shared<ShuffledCustody>();
  GspHarness h_{blockstore::BlockStore(custody_)};
};

// The lines of the text about the subjects of `lines` (not the statistics of the graph the
// PUT adds), sorted.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    if (line.starts_with("<http://example.org/s")) out.push_back(std::move(line));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PrefetchedReadTest, ManyGetsInFlightWriteTheBytesOfOneAtATime) {
  const std::string document = lines(30'000, "a");
  ASSERT_TRUE(h_.put(h_.request(GraphStoreOperation::Put, kGraph), document).success);
  custody_->reset_peak();
  const Streamed one = stream_with(1);
  ASSERT_EQ(one.error, "");
  EXPECT_EQ(custody_->peak(), 1u);
  EXPECT_EQ(sorted_lines(one.body), sorted_lines(document));
  custody_->reset_peak();
  const Streamed ahead = stream_with(stream::kFetchWindow);
  EXPECT_EQ(ahead.error, "");
  EXPECT_GT(custody_->peak(), 1u);
  EXPECT_LE(custody_->peak(), stream::kFetchWindow);
  EXPECT_TRUE(ahead.body == one.body);
  // The executor's GET streams the same bytes.
  const auto read = h_.get(h_.request(GraphStoreOperation::Get, kGraph));
  EXPECT_EQ(read.error, "");
  EXPECT_TRUE(read.body == one.body);
}

// A page's text is made while the page before it waits in the pipe, and no more: with one get
// ahead and a reader that takes nothing, the second page's block is still asked for once the
// first page's text (far more than the pipe holds) waits to be read, but once the streaming
// waits on that write the third page's block is not; and the body is the graph.
TEST_F(PrefetchedReadTest, TheNextPageIsReadWhileThePageBeforeWaitsForTheReader) {
  const std::string document = wide_subjects(12, 2'000);
  ASSERT_TRUE(h_.put(h_.request(GraphStoreOperation::Put, kGraph), document).success);
  const PageAfter first = next_page_after(0);
  ASSERT_TRUE(first.next_page.has_value());
  const PageAfter second = next_page_after(first.next);
  ASSERT_TRUE(second.next_page.has_value());
  const Streamed read = stream_with(1, Stall{*first.next_page, true});
  EXPECT_TRUE(read.awaited_asked);
  EXPECT_TRUE(read.held);
  EXPECT_FALSE(read.asked.contains(*second.next_page));
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.streaming_error, "");
  EXPECT_EQ(sorted_lines(read.body), sorted_lines(document));
  EXPECT_TRUE(read.body == stream_with(1).body);
}

// A reader that goes away while a page waits for it in the pipe and the next page is being made
// (its get still on its way, or its text made and the streaming waiting on the write) ends the
// streaming with the write's failure; the streaming ends and leaves no get behind.
TEST_F(PrefetchedReadTest, AReaderGoneWhileTheNextPageIsMadeFailsWithTheWrite) {
  ASSERT_TRUE(h_.put(h_.request(GraphStoreOperation::Put, kGraph), wide_subjects(12, 2'000))
                  .success);
  const PageAfter first = next_page_after(0);
  ASSERT_TRUE(first.next_page.has_value());
  struct Case {
    const char* what;
    bool until_held;
    std::chrono::microseconds next_get;  // how long the next page's get takes
  };
  const std::vector<Case> cases = {
      {"the next page's get on its way", false, std::chrono::milliseconds(50)},
      {"the next page made", true, std::chrono::microseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    custody_->pause_get(*first.next_page, c.next_get);
    const Streamed read = stream_with(1, Stall{*first.next_page, c.until_held, true});
    EXPECT_TRUE(read.awaited_asked);
    if (c.until_held) EXPECT_TRUE(read.held);
    ASSERT_TRUE(read.streaming_error.has_value()) << "the streaming did not end";
    EXPECT_TRUE(read.streaming_error->starts_with("stream write: ")) << *read.streaming_error;
    EXPECT_EQ(settled_in_flight(), 0u);
    custody_->heal();
  }
}

// A second read of the same state, loaded afresh over the same node cache, walks the page table
// through the nodes the first one fetched: it asks the custody for the same page blocks and for
// no page-table node (a block that is no quad block).
TEST_F(PrefetchedReadTest, AWarmSecondReadGetsNoPageTableNode) {
  ASSERT_TRUE(h_.put(h_.request(GraphStoreOperation::Put, kGraph), lines(30'000, "a")).success);
  const auto split = [this](const CidSet& asked) {
    std::pair<CidSet, CidSet> pages_and_others;
    for (const blockstore::Cid& cid : asked) {
      blockstore::SharedBytes bytes =
          h_.rt().block_on(custody_->memory->get_block(cid)).value().value().value();
      if (blockstore::parse_block(std::move(bytes))) {
        pages_and_others.first.insert(cid);
      } else {
        pages_and_others.second.insert(cid);
      }
    }
    return pages_and_others;
  };
  const auto nodes = std::make_shared<hamt::NodeCache>();
  const Streamed cold = stream_with(stream::kFetchWindow, std::nullopt, nodes);
  ASSERT_EQ(cold.error, "");
  const auto [cold_pages, cold_nodes] = split(custody_->asked_blocks());
  ASSERT_FALSE(cold_nodes.empty());  // the first read did walk through fetched nodes
  const Streamed warm = stream_with(stream::kFetchWindow, std::nullopt, nodes);
  EXPECT_EQ(warm.error, "");
  const auto [warm_pages, warm_nodes] = split(custody_->asked_blocks());
  EXPECT_EQ(warm_nodes.size(), 0u);
  EXPECT_TRUE(warm_pages == cold_pages);
  EXPECT_TRUE(warm.body == cold.body);
}

TEST_F(PrefetchedReadTest, AFailingGetMidBodyEndsItAsOneGetAtATimeDoes) {
  ASSERT_TRUE(h_.put(h_.request(GraphStoreOperation::Put, kGraph), lines(30'000, "a")).success);
  const MiddleBlocks blocks = middle_blocks();
  const std::string not_found = "block not found: " + blockstore::cid_hex(blocks.page);
  const std::string read_failed = "block read: protocol error: custodian gone";
  const auto late = std::chrono::milliseconds(50);
  const auto soon = std::chrono::microseconds(0);
  struct Case {
    const char* what;
    std::vector<blockstore::Cid> missing;
    std::vector<blockstore::Cid> failing;
    // Pauses of the gets of `blocks.page` and `blocks.next_page`, when chosen.
    std::optional<std::pair<std::chrono::microseconds, std::chrono::microseconds>> pauses;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a page's block missing", {blocks.page}, {}, std::nullopt, not_found},
      {"a page's block failing", {}, {blocks.page}, std::nullopt, read_failed},
      {"a page-table node failing", {}, {blocks.node}, std::nullopt,
       "hamt get: protocol error: custodian gone"},
      // The later subject's failure arrives first; the earlier subject's is the one reported.
      {"a missing page, then a failing one answering first", {blocks.page}, {blocks.next_page},
       std::pair{std::chrono::microseconds(late), soon}, not_found},
      {"a failing page, then a missing one answering first", {blocks.next_page}, {blocks.page},
       std::pair{std::chrono::microseconds(late), soon}, read_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<blockstore::SharedBytes> kept;
    for (const blockstore::Cid& cid : c.missing) {
      kept.push_back(h_.rt().block_on(custody_->memory->get_block(cid)).value().value().value());
      custody_->memory->remove(cid);
    }
    for (const blockstore::Cid& cid : c.failing) custody_->fail_get(cid);
    if (c.pauses) {
      custody_->pause_get(blocks.page, c.pauses->first);
      custody_->pause_get(blocks.next_page, c.pauses->second);
    }
    const Streamed one = stream_with(1);
    EXPECT_EQ(one.error, c.error);
    EXPECT_GT(one.body.size(), 0u);
    EXPECT_EQ(settled_in_flight(), 0u);
    const Streamed ahead = stream_with(stream::kFetchWindow);
    EXPECT_EQ(ahead.error, c.error);
    EXPECT_TRUE(ahead.body == one.body) << ahead.body.size() << " bytes, not " << one.body.size();
    // The gets the failed streaming started ahead end with it.
    EXPECT_EQ(settled_in_flight(), 0u);
    const auto read = h_.get(h_.request(GraphStoreOperation::Get, kGraph));
    EXPECT_EQ(read.error, c.error);
    EXPECT_TRUE(read.body == one.body);
    EXPECT_EQ(settled_in_flight(), 0u);
    custody_->heal();
    for (const blockstore::SharedBytes& bytes : kept) {
      ASSERT_TRUE(h_.rt().block_on(custody_->memory->put_block(*bytes)).has_value());
    }
  }
}

TEST(StreamingCacheTest, AReadOfMainSharesTheLiveStateInsteadOfLoadingItAgain) {
  // No block cache: every block a read needs is a get.
  const auto transport = std::make_shared<test::MemoryCustodyTransport>();
  const auto client = std::make_shared<custodian_client::ZivureravClient>(
      transport, ws_id(core::WorkspaceKind::Workspace, 4), "did:key:z6MkNode",
      security::BlockCipher::for_workspace(security::Secret32::random()), 0);
  GspHarness h{blockstore::BlockStore(client)};
  h.add_writer();
  ASSERT_TRUE(h.put(h.request(GraphStoreOperation::Put, kGraph), lines(3'000, "a")).success);
  // With the caller's membership known (the check keeps its answer for the state), a HEAD
  // fetches no block: the graph manifest of the live state answers it.
  const std::string owner(test::kGspOwnerDid);
  ASSERT_TRUE(h.rt()
                  .block_on(workspaces::require_member_role(*h.handle(), owner,
                                                            workspaces::MemberRole::Reader))
                  .value()
                  .has_value());
  const std::size_t at = client->gets_sent();
  EXPECT_TRUE(h.head(h.request(GraphStoreOperation::Get, kGraph)).success);
  EXPECT_EQ(client->gets_sent(), at);
  // A GET fetches the same blocks each time and answers the graph.
  std::vector<std::size_t> fetched;
  std::vector<std::string> bodies;
  for (int i = 0; i < 2; ++i) {
    const std::size_t before = client->gets_sent();
    const auto read = h.get(h.request(GraphStoreOperation::Get, kGraph));
    EXPECT_EQ(read.error, "");
    fetched.push_back(client->gets_sent() - before);
    bodies.push_back(read.body);
  }
  EXPECT_EQ(fetched[1], fetched[0]);
  EXPECT_EQ(sorted_lines(bodies[0]), sorted_lines(lines(3'000, "a")));
  EXPECT_TRUE(bodies[1] == bodies[0]);
}

}  // namespace
}  // namespace zinq::host::graph_store_read_test
