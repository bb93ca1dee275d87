// The page streamer: the quads of chosen graphs of a private view of a state, read page by
// page and written into a byte pipe in one RDF syntax. A read of any size holds at most two
// pages' texts (the one being written and the next, made meanwhile) besides the pipe's bytes,
// the block of the page made last, and the blocks fetched ahead of it: no fetch starts while
// the blocks fetched and not yet made into text hold over kHeldBlockBytes (but one always
// runs), so past that budget only fetches already on their way, at most kFetchWindow, add to
// them. Graph-store GETs and workspace downloads both stream through it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/storage/storage_context.hpp>

#include "executor/stream/byte_pipe.hpp"

namespace zinq::host::stream {

enum class BodySyntax { NTriples, NQuads, Turtle, Trig };

// "application/n-triples", "application/n-quads", "text/turtle", "application/trig".
[[nodiscard]] std::string_view media_type_of(BodySyntax syntax);

// The graphs of the view's manifest that hold quads: one graph (none when it has no quads),
// or every graph but the keyring, and but every reserved system graph unless
// `with_system_graphs`. Fails with the manifest's load error.
[[nodiscard]] asio::awaitable<std::expected<std::vector<blockstore::TermId>, std::string>>
select_graphs(storage::StorageContext& view, const std::optional<blockstore::TermId>& graph,
              bool with_system_graphs);

// Custody gets a streaming keeps in flight ahead of the page it writes: the page-table nodes of
// the next subjects, then the blocks of their pages, in the order they are needed.
inline constexpr std::size_t kFetchWindow = 64;

// Bytes of blocks fetched ahead and not yet made into text past which a streaming starts no
// further fetch until a block's text is made; one fetch always runs, so a larger block is
// still read.
inline constexpr std::size_t kHeldBlockBytes = std::size_t{8} << 20;

// Writes the quads of each graph in turn, subjects in ascending order, with up to
// `fetch_window` gets ahead. A page's text is made while the page before it is written, and
// the streaming waits for that write to end before it goes on to the page after; the bytes
// written, and the failure, are those of one get and one page after the other.
// `on_write_wait`, when given, is called each time the streaming waits for a page's write to
// end, which tests use to know the streaming is held by its reader.
// Fails with "hamt get: ...", "block read: ...", "block not found: <64 hex>", "block decode:
// ...", "stream write: ..." (the reader is gone) or "page text: ..." (making a text threw);
// what was written stays written.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> stream_pages(
    const storage::StorageContext& view, BytePipeWriter& out,
    std::span<const blockstore::TermId> graphs, BodySyntax syntax,
    std::size_t fetch_window = kFetchWindow, std::function<void()> on_write_wait = nullptr);

enum class BodyKind { GraphStoreGet, Download };

// A task of its own: streams, then ends the pipe, with the failure when it failed, after
// logging "GSP GET streaming failed" (with the media type) or "download streaming failed"
// (with the format) at ERROR.
[[nodiscard]] asio::awaitable<void> stream_body(storage::StorageContext view,
                                                std::shared_ptr<BytePipeWriter> out,
                                                std::vector<blockstore::TermId> graphs,
                                                BodySyntax syntax, BodyKind kind,
                                                std::string label);

}  // namespace zinq::host::stream
