#include "executor/stream/page_streamer.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <numeric>
#include <unordered_map>
#include <utility>

#include <asio/this_coro.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/quad_block.hpp>
#include <zinq/hamt/lookup_step.hpp>
#include <zinq/rdf_turtle/line_writer.hpp>
#include <zinq/rdf_turtle/turtle_writer.hpp>
#include <zinq/runtime/blocking.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation here and warns;
// Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::host::stream {

namespace {

using blockstore::Cid;
using blockstore::EncodedQuad;
using blockstore::TermId;

constexpr std::string_view kStreamTarget = "zinq_host::executor::stream";
// Subjects whose pages are looked up together: each block met in one round is fetched once
// however many of the round's subjects it holds.
constexpr std::size_t kSubjectsPerRound = 4096;

void append_page(std::string& out, std::span<const EncodedQuad> quads,
                 const storage::Dictionary& dictionary, BodySyntax syntax, const TermId& graph) {
  // The default graph of a store whose writes never named it has no IRI to put in a TriG graph
  // block: its triples stand outside any block, which TriG reads as the default graph.
  if (syntax == BodySyntax::Trig && dictionary.get_iri(graph) == nullptr &&
      graph == blockstore::graph_id_or_default(std::nullopt)) {
    syntax = BodySyntax::Turtle;
  }
  switch (syntax) {
    case BodySyntax::NTriples: rdf_turtle::append_ntriples(out, quads, dictionary); return;
    case BodySyntax::NQuads: rdf_turtle::append_nquads(out, quads, dictionary); return;
    case BodySyntax::Turtle: out += rdf_turtle::write_turtle(quads, dictionary); return;
    case BodySyntax::Trig: out += rdf_turtle::write_trig(quads, dictionary); return;
  }
}

// Fetches run as tasks of their own and take what they use by value: a streaming that fails
// or whose reader goes away drops the fetches it started ahead, which then stop at their next
// wait.
asio::awaitable<hamt::HamtResult<std::shared_ptr<hamt::HamtNode>>> fetch_node_task(
    blockstore::BlockStore store, std::shared_ptr<hamt::NodeCache> cache, Cid cid) {
  auto fetching = hamt::fetch_node(store, cache.get(), cid);
  co_return co_await std::move(fetching);
}

using LoadedBlock = std::expected<blockstore::ParsedBlock, std::string>;

// The bytes of the blocks a streaming holds and has not written yet, added to by the fetches
// on their own threads.
using HeldBytes = std::shared_ptr<std::atomic<std::size_t>>;

asio::awaitable<LoadedBlock> fetch_block_task(blockstore::BlockStore store, Cid cid,
                                              HeldBytes held) {
  auto fetching = store.get(cid);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected("block read: " + fetched.error().to_string());
  if (!*fetched) co_return std::unexpected("block not found: " + blockstore::cid_hex(cid));
  held->fetch_add((**fetched)->size());
  auto decoded = blockstore::parse_block(std::move(**fetched));
  if (!decoded) co_return std::unexpected("block decode: " + decoded.error().to_string());
  co_return std::move(*decoded);
}

// Tasks started in the order their results are needed, at most `window` not yet joined, and
// joined in the same order: a custody round trip costs far more waiting than work, so the
// next ones are already on their way while one is used.
template <class T>
class FetchAhead {
 public:
  explicit FetchAhead(std::size_t window) : window_(std::max<std::size_t>(window, 1)) {}
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;
  ~FetchAhead() {
    for (runtime::JoinHandle<T>& handle : running_) handle.abort();
  }

  [[nodiscard]] bool full() const noexcept { return running_.size() >= window_; }
  [[nodiscard]] bool empty() const noexcept { return running_.empty(); }

  void start(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    running_.push_back(runtime::spawn(executor, std::move(task)));
  }

  // The oldest task's result; at least one must be running. The handle stays in `running_`
  // until its join ends, so a streaming dropped during the join aborts that fetch too.
  asio::awaitable<std::expected<T, runtime::RuntimeError>> join_next() {
    auto joining = running_.front().join();
    auto joined = co_await std::move(joining);
    running_.pop_front();
    co_return std::move(joined);
  }

 private:
  std::size_t window_;
  std::deque<runtime::JoinHandle<T>> running_;
};

// The page of each subject, as page_table.get would give it subject after subject. Each
// subject walks down through the nodes at hand; the nodes that a level's subjects stop at are
// fetched each once, `window` at a time, in the order of the first subject needing each, and
// the walks go on below them. The failure is the one the gets would have met first: that of
// the first subject whose walk fails.
asio::awaitable<std::expected<std::vector<std::optional<Cid>>, std::string>> lookup_pages(
    const hamt::Hamt& table, std::span<const TermId> keys, std::size_t window) {
  struct Walk {
    const hamt::HamtNode* node;
    int depth;
    std::shared_ptr<hamt::HamtNode> holder;  // keeps a fetched node alive while it is walked
  };
  std::vector<std::optional<Cid>> pages(keys.size());
  std::vector<Walk> walks(keys.size(), Walk{&table.root(), 0, nullptr});
  std::vector<std::size_t> walking(keys.size());
  std::iota(walking.begin(), walking.end(), std::size_t{0});
  std::size_t failed = keys.size();
  std::string failure;
  const auto fail = [&](std::size_t key, std::string text) {
    if (key >= failed) return;
    failed = key;
    failure = std::move(text);
  };
  const auto executor = co_await asio::this_coro::executor;
  hamt::NodeCache* const cache = table.cache().get();
  while (!walking.empty()) {
    std::vector<Cid> stubs;
    std::unordered_map<Cid, std::size_t, blockstore::CidHash> stub_at;
    std::vector<std::pair<std::size_t, std::size_t>> waits;  // subject, stub
    for (const std::size_t i : walking) {  // ascending
      if (i > failed) break;
      Walk& walk = walks[i];
      for (;;) {
        auto step = hamt::lookup_step(*walk.node, walk.depth, keys[i]);
        if (!step) {
          fail(i, "hamt get: " + step.error().to_string());
          break;
        }
        if (step->kind == hamt::LookupStep::Kind::Done) {
          pages[i] = step->value;
          break;
        }
        ++walk.depth;
        if (step->kind == hamt::LookupStep::Kind::Descend) {
          walk.node = step->child;
          continue;
        }
        // A node the cache holds is walked on at once: a task to fetch it would cost more than
        // the walk (a warm read of a large graph meets tens of thousands of them). The fetch
        // road asks the same cache first (hamt's tree walk), so both give the same node.
        if (cache != nullptr) {
          if (std::shared_ptr<hamt::HamtNode> cached = cache->get(step->stub)) {
            walk.holder = std::move(cached);
            walk.node = walk.holder.get();
            continue;
          }
        }
        auto [at, fresh] = stub_at.try_emplace(step->stub, stubs.size());
        if (fresh) stubs.push_back(step->stub);
        waits.emplace_back(i, at->second);
        break;
      }
    }
    std::vector<std::shared_ptr<hamt::HamtNode>> nodes(stubs.size());
    std::vector<std::optional<std::string>> errors(stubs.size());
    {
      FetchAhead<hamt::HamtResult<std::shared_ptr<hamt::HamtNode>>> ahead(window);
      std::size_t started = 0;
      for (std::size_t k = 0; k < stubs.size(); ++k) {
        for (; started < stubs.size() && !ahead.full(); ++started) {
          ahead.start(executor, fetch_node_task(table.store(), table.cache(), stubs[started]));
        }
        auto joining = ahead.join_next();
        auto joined = co_await std::move(joining);
        if (!joined) {
          errors[k] = "hamt get: " + joined.error().to_string();
        } else if (!*joined) {
          errors[k] = "hamt get: " + joined->error().to_string();
        } else {
          nodes[k] = std::move(**joined);
        }
      }
    }
    walking.clear();
    for (const auto& [i, k] : waits) {
      if (errors[k]) {
        fail(i, *errors[k]);
        continue;
      }
      walks[i].holder = nodes[k];
      walks[i].node = walks[i].holder.get();
      walking.push_back(i);
    }
  }
  if (failed < keys.size()) co_return std::unexpected(std::move(failure));
  co_return pages;
}

// A page's text written into the pipe by a task of its own, which gives the text back for the
// page after next; the writer's copy shares the pipe, which ends once every copy is gone.
struct SentText {
  std::expected<void, std::string> written;
  std::string text;
};

asio::awaitable<SentText> send_text(BytePipeWriter out, std::string text) {
  auto writing = out.write(text);
  auto written = co_await std::move(writing);
  co_return SentText{std::move(written), std::move(text)};
}

// One block's subjects of a round, in the order first met.
struct PageGroup {
  Cid cid;
  std::vector<TermId> subjects;
};

// The state of one streaming: the block last parsed (a block holding the last subjects of one
// round and the first of the next is fetched once), the quads and text of the page being made,
// the write of the page before it, and the bytes of the blocks fetched and not yet made into
// text.
//
// A page's text is made on the blocking pool while the page before it drains into the pipe:
// making the text and sending the body each take about as long as the other, and one after the
// other the service waited on an empty pipe while the next text was made. The write of a page
// is joined before the next one starts and before the streaming ends, so the bytes and the
// failure stay those of one page written after the other.
struct Streaming {
  const storage::StorageContext& view;
  BytePipeWriter& out;
  BodySyntax syntax;
  std::size_t window;
  std::optional<Cid> parsed_cid;
  std::optional<blockstore::ParsedBlock> parsed;
  std::vector<EncodedQuad> page;
  std::string spare;  // a text buffer the last finished write gave back
  std::optional<runtime::JoinHandle<SentText>> sending;
  HeldBytes held;
  std::function<void()> on_write_wait;

  Streaming(const storage::StorageContext& view, BytePipeWriter& out, BodySyntax syntax,
            std::size_t window, std::function<void()> on_write_wait)
      : view(view), out(out), syntax(syntax), window(window),
        held(std::make_shared<std::atomic<std::size_t>>(0)),
        on_write_wait(std::move(on_write_wait)) {}
  Streaming(const Streaming&) = delete;
  Streaming& operator=(const Streaming&) = delete;
  // A streaming dropped while a page is written stops that write at its next wait.
  ~Streaming() {
    if (sending) sending->abort();
  }

  // The group's page from the block parsed last, which is the group's, as text into `text`.
  void make_text(const PageGroup& group, const TermId& graph, std::string& text) {
    page.clear();
    for (const TermId& subject : group.subjects) {
      auto entries = blockstore::subject_block_entries(*parsed, subject);
      if (!entries) continue;
      const std::vector<EncodedQuad> quads = blockstore::decode_block_quads(*entries);
      rdf_turtle::collect_graph_quads(quads, graph, page);
    }
    if (!page.empty()) append_page(text, page, view.dictionary(), syntax, graph);
  }

  // Waits for the write of the page before, if one runs.
  asio::awaitable<std::expected<void, std::string>> finish_send() {
    if (!sending) co_return std::expected<void, std::string>();
    if (on_write_wait && !sending->is_finished()) on_write_wait();
    auto joining = sending->join();
    auto joined = co_await std::move(joining);
    sending.reset();
    if (!joined) co_return std::unexpected("stream write: " + joined.error().to_string());
    spare = std::move(joined->text);
    if (!joined->written) co_return std::unexpected("stream write: " + joined->written.error());
    co_return std::expected<void, std::string>();
  }

  // Makes the group's page, then writes it once the page before it is written.
  asio::awaitable<std::expected<void, std::string>> write_group(const PageGroup& group,
                                                                const TermId& graph) {
    std::string text = std::move(spare);
    text.clear();
    auto making = runtime::spawn_blocking([this, &group, &graph, &text] {
      make_text(group, graph, text);
    });
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected("page text: " + made.error().to_string());
    if (text.empty()) {
      spare = std::move(text);
      co_return std::expected<void, std::string>();
    }
    auto finishing = finish_send();
    auto finished = co_await std::move(finishing);
    if (!finished) co_return finished;
    const auto executor = co_await asio::this_coro::executor;
    sending.emplace(runtime::spawn(executor, send_text(out, std::move(text))));
    co_return std::expected<void, std::string>();
  }

  asio::awaitable<std::expected<void, std::string>> write_round(std::span<const TermId> subjects,
                                                                const TermId& graph) {
    auto looking = lookup_pages(view.page_table, subjects, window);
    auto found = co_await std::move(looking);
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::vector<PageGroup> groups;
    std::unordered_map<Cid, std::size_t, blockstore::CidHash> index;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      const std::optional<Cid>& cid = (*found)[i];
      if (!cid) continue;  // a subject without a page has nothing to write
      auto [at, fresh] = index.try_emplace(*cid, groups.size());
      if (fresh) groups.push_back(PageGroup{*cid, {}});
      groups[at->second].subjects.push_back(subjects[i]);
    }
    std::size_t next = 0;
    if (!groups.empty() && parsed_cid == groups.front().cid) {
      auto writing = write_group(groups.front(), graph);
      auto written = co_await std::move(writing);
      if (!written) co_return written;
      next = 1;
    }
    const auto executor = co_await asio::this_coro::executor;
    FetchAhead<LoadedBlock> ahead(window);
    std::size_t started = next;
    for (; next < groups.size(); ++next) {
      // A block has no size limit (a subject's own block holds all its quads), so the window
      // alone would let a reader that is slow to take the bytes keep `window` of them here.
      // One fetch always runs, so a block past the budget is still read.
      for (; started < groups.size() && !ahead.full() &&
             (ahead.empty() || held->load() <= kHeldBlockBytes);
           ++started) {
        ahead.start(executor,
                    fetch_block_task(view.custody_client(), groups[started].cid, held));
      }
      parsed.reset();
      parsed_cid.reset();
      auto joining = ahead.join_next();
      auto joined = co_await std::move(joining);
      if (!joined) co_return std::unexpected("block read: " + joined.error().to_string());
      if (!*joined) co_return std::unexpected(std::move(joined->error()));
      parsed.emplace(std::move(**joined));
      parsed_cid = groups[next].cid;
      auto writing = write_group(groups[next], graph);
      auto written = co_await std::move(writing);
      if (!written) co_return written;
      held->fetch_sub(parsed->bytes->size());
    }
    co_return std::expected<void, std::string>();
  }

  asio::awaitable<std::expected<void, std::string>> write_graphs(std::span<const TermId> graphs) {
    for (const TermId& graph : graphs) {
      const storage::PostingList* members = view.graph_manifest.get_posting_list(graph);
      if (members == nullptr) continue;
      const std::span<const TermId> subjects(members->ids);
      for (std::size_t at = 0; at < subjects.size(); at += kSubjectsPerRound) {
        const std::size_t n = std::min(kSubjectsPerRound, subjects.size() - at);
        auto writing = write_round(subjects.subspan(at, n), graph);
        auto written = co_await std::move(writing);
        if (!written) co_return written;
      }
    }
    co_return std::expected<void, std::string>();
  }
};

}  // namespace

std::string_view media_type_of(BodySyntax syntax) {
  switch (syntax) {
    case BodySyntax::NTriples: return "application/n-triples";
    case BodySyntax::NQuads: return "application/n-quads";
    case BodySyntax::Turtle: return "text/turtle";
    case BodySyntax::Trig: return "application/trig";
  }
  return "application/n-triples";
}

asio::awaitable<std::expected<std::vector<TermId>, std::string>> select_graphs(
    storage::StorageContext& view, const std::optional<TermId>& graph, bool with_system_graphs) {
  if (view.graph_manifest.lazy() || view.graph_manifest.any_awaits_merge()) {
    auto loading = view.graph_manifest.ensure_postings_loaded();
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected("graph manifest: " + loaded.error().to_string());
  }
  auto holds_quads = [&](const TermId& id) {
    const storage::PostingList* members = view.graph_manifest.get_posting_list(id);
    return members != nullptr && !members->ids.empty();
  };
  std::vector<TermId> out;
  if (graph) {
    if (holds_quads(*graph)) out.push_back(*graph);
    co_return out;
  }
  std::vector<TermId> hidden{blockstore::iri_id128(workspaces::sys::kKeyringGraph)};
  if (!with_system_graphs) {
    for (std::string_view reserved : workspaces::sys::reserved_system_graphs()) {
      hidden.push_back(blockstore::iri_id128(reserved));
    }
  }
  for (const auto& [id, entry] : view.graph_manifest.postings()) {
    (void)entry;
    if (std::find(hidden.begin(), hidden.end(), id) != hidden.end()) continue;
    if (holds_quads(id)) out.push_back(id);
  }
  // Every read of the same state gives the graphs in the same order.
  std::sort(out.begin(), out.end());
  co_return out;
}

asio::awaitable<std::expected<void, std::string>> stream_pages(
    const storage::StorageContext& view, BytePipeWriter& out, std::span<const TermId> graphs,
    BodySyntax syntax, std::size_t fetch_window, std::function<void()> on_write_wait) {
  Streaming streaming(view, out, syntax, fetch_window, std::move(on_write_wait));
  auto writing = streaming.write_graphs(graphs);
  auto written = co_await std::move(writing);
  // The last page's write ends before the streaming does; a failed write came before whatever
  // failed after it.
  auto finishing = streaming.finish_send();
  auto finished = co_await std::move(finishing);
  if (!finished) co_return finished;
  co_return written;
}

asio::awaitable<void> stream_body(storage::StorageContext view, std::shared_ptr<BytePipeWriter> out,
                                  std::vector<TermId> graphs, BodySyntax syntax, BodyKind kind,
                                  std::string label) {
  auto streaming = stream_pages(view, *out, graphs, syntax);
  auto streamed = co_await std::move(streaming);
  if (!streamed) {
    if (kind == BodyKind::GraphStoreGet) {
      ZINQ_ERROR(kStreamTarget, "GSP GET streaming failed", telemetry::field("error",
          streamed.error()),
                 telemetry::field("content_type", label));
    } else {
      ZINQ_ERROR(kStreamTarget, "download streaming failed", telemetry::field("error",
          streamed.error()),
                 telemetry::field("format", label));
    }
    auto failing = out->fail(std::move(streamed.error()));
    co_await std::move(failing);
  }
}

}  // namespace zinq::host::stream
