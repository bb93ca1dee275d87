/*
 * Stores raw bytes in a workspace's block store and reads them back by content id, keeping their
 * size, content type and filename apart as RDF facts in a system graph. Both calls go through
 * blob_workspace, which opens the workspace and checks the caller's role, and then take a store
 * from block_store_of. put_blob writes the bytes before the facts and get_blob reads them in the
 * same order, so the bytes decide whether a call succeeds. The two sides meet in the subject IRI
 * built from the hex id, which both must form alike.
 */
#include <zinq/host/blob_executor.hpp>

#include <utility>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/vocabulary.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/system_update_text.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation here and warns;
// Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::host {

namespace {

namespace sys = workspaces::sys;
using network::BlobFailure;

constexpr std::string_view kBlobTarget = "zinq_host::executor::blob";
constexpr std::string_view kDefaultContentType = "application/octet-stream";
constexpr std::string_view kBlobIriPrefix = "urn:zinq:blob:";

// This name and the predicates below are shared by the write and the query. Changing their text
// cuts get_blob off from facts already written.
std::string blob_graph() { return std::string(core::kSysWebBase) + "/blobs"; }
std::string blob_predicate(std::string_view local) {
  return std::string(core::kSysWebBase) + "/vocab/blob#" + std::string(local);
}

std::unexpected<BlobFailure> fail(std::string code, std::string message) {
  return std::unexpected(BlobFailure{std::move(code), std::move(message)});
}

// The workspace the request names, for a caller with at least `role` there.
asio::awaitable<std::expected<WorkspaceHandlePtr, BlobFailure>> blob_workspace(
    const SharedNodeState& state, const std::optional<core::WorkspaceId>& workspace_id,
    const network::RequestCaller& caller, workspaces::MemberRole role) {
  // Tested first because the steps below dereference the id.
  if (!workspace_id) co_return fail("FORBIDDEN", "a blob request must name its workspace");
  auto opening = state->registry_get_or_open(*workspace_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail("NOT_FOUND", "workspace not found: " + workspace_id->urn());
  // The role check borrows *handle across a suspension, so the handle is held here in the
  // coroutine's own frame.
  WorkspaceHandlePtr handle = std::move(*opened);
  if (!caller.did) co_return fail("FORBIDDEN",
      "an anonymous caller has no membership in " + workspace_id->urn());
  auto checking = workspaces::require_member_role(*handle, *caller.did, role);
  auto checked = co_await std::move(checking);
  if (!checked) co_return fail("FORBIDDEN", std::move(checked.error()));
  co_return handle;
}

// The workspace's block store, taken under the state's shared guard and used after it.
asio::awaitable<blockstore::BlockStore> block_store_of(const workspaces::WorkspaceHandle& handle) {
  auto reading = handle.handle_read_context();
  auto guard = co_await std::move(reading);
  // Returned by value, so the read guard ends with this coroutine and is not held during the put
  // or get that follows.
  co_return guard->custody_client();
}

// The placeholders are filled strictly in order, and a triple takes three of them after the one
// for the graph. This text therefore needs 4 terms, the next 7 and the last 10, with the subject
// repeated for each triple.
constexpr sys::UpdateTemplate kSizeOnly = "INSERT DATA { GRAPH {} { {} {} {} . } }";
constexpr sys::UpdateTemplate kSizeAndOne = "INSERT DATA { GRAPH {} { {} {} {} . {} {} {} . } }";
constexpr sys::UpdateTemplate kSizeAndTwo =
    "INSERT DATA { GRAPH {} { {} {} {} . {} {} {} . {} {} {} . } }";
// Each fact has its own OPTIONAL, so a blob stored with just a filename still gives a row, with
// the content type unbound.
constexpr sys::UpdateTemplate kMetadataQuery =
    "SELECT ?contentType ?filename WHERE { GRAPH {} { OPTIONAL { {} {} ?contentType } "
    "OPTIONAL { {} {} ?filename } } } LIMIT 1";

// The facts of a stored blob, every value a plain literal escaped by the composer; a failure
// is logged and changes nothing of the answer.
asio::awaitable<void> write_metadata(const workspaces::WorkspaceHandle& handle,
                                     const std::string& cid, std::uint64_t size,
                                     const std::optional<std::string>& content_type,
                                     const std::optional<std::string>& filename) {
  // The parameters are references into the awaiting coroutine's frame. Await this call there;
  // spawning it detached would let them dangle.
  auto graph = sys::SysIri::checked(blob_graph());
  auto subject = sys::SysIri::checked(std::string(kBlobIriPrefix) + cid);
  auto size_p = sys::SysIri::checked(blob_predicate("size"));
  auto type_p = sys::SysIri::checked(blob_predicate("contentType"));
  auto name_p = sys::SysIri::checked(blob_predicate("filename"));
  // An IRI that fails its check drops the whole write without a log line, so no statement is
  // composed from a partial set of terms.
  if (!graph || !subject || !size_p || !type_p || !name_p) co_return;
  const sys::SysTerm size_term = sys::SysTerm::literal(std::to_string(size));
  std::string text;
  if (content_type && filename) {
    text = sys::compose_system_text(kSizeAndTwo, {*graph, *subject, *size_p, size_term, *subject,
                                                  *type_p, sys::SysTerm::literal(*content_type),
                                                  *subject, *name_p,
                                                  sys::SysTerm::literal(*filename)});
  } else if (content_type || filename) {
    // Exactly one of the two is present here. With only a filename "a.txt", the predicate is the
    // filename one and the value is "a.txt".
    const sys::SysIri& predicate = content_type ? *type_p : *name_p;
    const std::string& value = content_type ? *content_type : *filename;
    text = sys::compose_system_text(kSizeAndOne, {*graph, *subject, *size_p, size_term, *subject,
                                                  predicate, sys::SysTerm::literal(value)});
  } else {
    text = sys::compose_system_text(kSizeOnly, {*graph, *subject, *size_p, size_term});
  }
  auto writing = workspaces::branch_per_write_execute(handle, std::move(text), "blob metadata");
  auto written = co_await std::move(writing);
  if (!written) ZINQ_WARN(kBlobTarget, "blob metadata write error", telemetry::field("error",
      written.error()));
}

}  // namespace

// Turns 64 hex digits of either case into the 32 bytes of an id, high half first. The length test
// comes first, so the loop can index the text without a bounds check.
std::expected<blockstore::Cid, std::string> parse_blob_cid(std::string_view text) {
  if (text.size() != 64) {
    return std::unexpected("expected 64 hex characters, got " + std::to_string(text.size()));
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  blockstore::Cid cid;
  for (std::size_t i = 0; i < 64; ++i) {
    const int d = digit(text[i]);
    if (d < 0) return std::unexpected("invalid hex digit: '" + std::string(1, text[i]) + "'");
    // An even position assigns the high half and the odd one after it adds the low half. For "4f",
    // i = 0 stores 0x40 and i = 1 makes it 0x40 | 15 = 0x4f.
    cid.bytes[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? d << 4 : cid.bytes[i / 2] | d);
  }
  return cid;
}

asio::awaitable<std::expected<network::BlobStored, BlobFailure>> HostBlobExecutor::put_blob(
    std::vector<std::uint8_t> bytes, std::optional<std::string> content_type,
    std::optional<std::string> filename, std::optional<core::WorkspaceId> workspace_id,
    network::RequestCaller caller) {
  auto resolving = blob_workspace(state_, workspace_id, caller, workspaces::MemberRole::Writer);
  auto handle = co_await std::move(resolving);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto taking = block_store_of(**handle);
  const blockstore::BlockStore store = co_await std::move(taking);
  auto putting = store.put(bytes);
  auto put = co_await std::move(putting);
  if (!put) co_return fail("STORE_ERROR", put.error().to_string());
  // The default type is not worth a fact, since get_blob falls back to it anyway. The reset comes
  // before the reply is built, so the reply carries no type in that case either.
  if (content_type && *content_type == kDefaultContentType) content_type.reset();
  network::BlobStored out{blockstore::cid_hex(*put), bytes.size(), content_type, filename};
  // The names and sizes passed here live in this frame until the write has been awaited. Its
  // outcome is not looked at, because the bytes are already stored.
  if (content_type || filename) {
    auto writing = write_metadata(**handle, out.cid, out.size, content_type, filename);
    co_await std::move(writing);
  }
  co_return out;
}

asio::awaitable<std::expected<network::BlobContent, BlobFailure>> HostBlobExecutor::get_blob(
    std::string cid_text, std::optional<std::string> filename,
    std::optional<std::string> content_type, std::optional<core::WorkspaceId> workspace_id,
    network::RequestCaller caller) {
  // A malformed id is refused before any workspace is opened.
  auto cid = parse_blob_cid(cid_text);
  if (!cid) co_return fail("INVALID_CID", std::move(cid.error()));
  auto resolving = blob_workspace(state_, workspace_id, caller, workspaces::MemberRole::Reader);
  auto handle = co_await std::move(resolving);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto taking = block_store_of(**handle);
  const blockstore::BlockStore store = co_await std::move(taking);
  auto fetching = store.get(*cid);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return fail("STORE_ERROR", fetched.error().to_string());
  // The store answered without an error but holds no such block, which is a different result from
  // the STORE_ERROR above.
  if (!*fetched) co_return fail("NOT_FOUND", "blob not found: " + cid_text);
  network::BlobContent out;
  // The three dereferences open the expected, then the result tested just above, then what holds
  // the bytes. The bytes are copied into the reply.
  const blockstore::Bytes& stored = ***fetched;
  out.bytes.assign(stored.begin(), stored.end());

  std::optional<std::string> stored_type;
  std::optional<std::string> stored_name;
  auto graph = sys::SysIri::checked(blob_graph());
  // Built from the parsed id and not from cid_text, so an id sent in upper case leads to the same
  // subject that put_blob wrote.
  auto subject = sys::SysIri::checked(std::string(kBlobIriPrefix) + blockstore::cid_hex(*cid));
  auto type_p = sys::SysIri::checked(blob_predicate("contentType"));
  auto name_p = sys::SysIri::checked(blob_predicate("filename"));
  if (graph && subject && type_p && name_p) {
    std::string query = sys::compose_system_text(kMetadataQuery, {*graph, *subject, *type_p,
        *subject, *name_p});
    auto selecting = sys::system_select(**handle, std::move(query));
    auto rows = co_await std::move(selecting);
    // A failed query counts the same as no facts: the blob is still returned, with the fallbacks
    // below.
    if (rows && !rows->empty()) {
      stored_type = sys::binding_as_string(rows->front(), "contentType");
      stored_name = sys::binding_as_string(rows->front(), "filename");
    }
  }
  // The request's own value wins, then the stored one, then the default. A filename has no default
  // and may stay empty.
  out.content_type =
      content_type ? *content_type : stored_type.value_or(std::string(kDefaultContentType));
  out.filename = filename ? filename : stored_name;
  co_return out;
}

}  // namespace zinq::host
