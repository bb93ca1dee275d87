#include "executor/stream/page_streamer.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/quad_block.hpp>
#include <zinq/rdf_turtle/line_writer.hpp>
#include <zinq/rdf_turtle/turtle_writer.hpp>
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

// One block's subjects of a round, in the order first met.
struct PageGroup {
  Cid cid;
  std::vector<TermId> subjects;
};

// The state of one streaming: the block last parsed (a block holding the last subjects of one
// round and the first of the next is fetched once), and the text of the page being written.
struct Streaming {
  const storage::StorageContext& view;
  BytePipeWriter& out;
  BodySyntax syntax;
  std::optional<Cid> parsed_cid;
  std::optional<blockstore::ParsedBlock> parsed;
  std::vector<EncodedQuad> page;
  std::string text;

  asio::awaitable<std::expected<void, std::string>> load(const Cid& cid) {
    if (parsed_cid == cid) co_return std::expected<void, std::string>();
    parsed.reset();
    parsed_cid.reset();
    auto fetching = view.custody_client().get(cid);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected("block read: " + fetched.error().to_string());
    if (!*fetched) co_return std::unexpected("block not found: " + blockstore::cid_hex(cid));
    auto decoded = blockstore::parse_block(std::move(**fetched));
    if (!decoded) co_return std::unexpected("block decode: " + decoded.error().to_string());
    parsed.emplace(std::move(*decoded));
    parsed_cid = cid;
    co_return std::expected<void, std::string>();
  }

  asio::awaitable<std::expected<void, std::string>> write_group(const PageGroup& group,
                                                                const TermId& graph) {
    auto loading = load(group.cid);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return loaded;
    page.clear();
    for (const TermId& subject : group.subjects) {
      auto entries = blockstore::subject_block_entries(*parsed, subject);
      if (!entries) continue;
      const std::vector<EncodedQuad> quads = blockstore::decode_block_quads(*entries);
      rdf_turtle::collect_graph_quads(quads, graph, page);
    }
    if (page.empty()) co_return std::expected<void, std::string>();
    text.clear();
    append_page(text, page, view.dictionary(), syntax, graph);
    auto writing = out.write(text);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected("stream write: " + written.error());
    co_return std::expected<void, std::string>();
  }

  asio::awaitable<std::expected<void, std::string>> write_round(std::span<const TermId> subjects,
                                                                const TermId& graph) {
    std::vector<PageGroup> groups;
    std::unordered_map<Cid, std::size_t, blockstore::CidHash> index;
    for (const TermId& subject : subjects) {
      auto looking = view.page_table.get(subject);
      auto found = co_await std::move(looking);
      if (!found) co_return std::unexpected("hamt get: " + found.error().to_string());
      if (!*found) continue;  // a subject without a page has nothing to write
      auto [at, fresh] = index.try_emplace(**found, groups.size());
      if (fresh) groups.push_back(PageGroup{**found, {}});
      groups[at->second].subjects.push_back(subject);
    }
    for (const PageGroup& group : groups) {
      auto writing = write_group(group, graph);
      auto written = co_await std::move(writing);
      if (!written) co_return written;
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

asio::awaitable<std::expected<void, std::string>> stream_pages(const storage::StorageContext& view,
                                                               BytePipeWriter& out,
                                                               std::span<const TermId> graphs,
                                                               BodySyntax syntax) {
  Streaming streaming{view, out, syntax, {}, {}, {}, {}};
  for (const TermId& graph : graphs) {
    const storage::PostingList* members = view.graph_manifest.get_posting_list(graph);
    if (members == nullptr) continue;
    const std::span<const TermId> subjects(members->ids);
    for (std::size_t at = 0; at < subjects.size(); at += kSubjectsPerRound) {
      const std::size_t n = std::min(kSubjectsPerRound, subjects.size() - at);
      auto writing = streaming.write_round(subjects.subspan(at, n), graph);
      auto written = co_await std::move(writing);
      if (!written) co_return written;
    }
  }
  co_return std::expected<void, std::string>();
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
