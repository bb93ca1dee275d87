/*
 * Streams a workspace's graphs as one RDF document to a caller who is at least a Reader there. The
 * request is checked in full first, because a refusal can only be put in the reply while no body
 * has been started. The workspace state is then forked under its read guard, the graphs are
 * selected from the fork, and a detached task writes them into a pipe whose reading end goes back
 * in the reply.
 */
#include <zinq/host/download_executor.hpp>

#include <utility>

#include <zinq/core/name.hpp>
#include <zinq/host/graph_store_executor.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>

#include "executor/stream/page_streamer.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation here and warns;
// Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::host {

namespace {

stream::BodySyntax syntax_of(protocol::RdfFormat format) {
  switch (format) {
    case protocol::RdfFormat::Trig: return stream::BodySyntax::Trig;
    case protocol::RdfFormat::NQuads: return stream::BodySyntax::NQuads;
    case protocol::RdfFormat::Turtle: return stream::BodySyntax::Turtle;
    case protocol::RdfFormat::NTriples: return stream::BodySyntax::NTriples;
  }
  // Reached only for a value outside the enumerators; format_name falls back to the same format,
  // and the two must agree.
  return stream::BodySyntax::Trig;
}

std::string_view format_name(protocol::RdfFormat format) {
  switch (format) {
    case protocol::RdfFormat::Trig: return "Trig";
    case protocol::RdfFormat::NQuads: return "NQuads";
    case protocol::RdfFormat::Turtle: return "Turtle";
    case protocol::RdfFormat::NTriples: return "NTriples";
  }
  return "Trig";
}

// A refusal still carries the media type the download would have had.
network::DownloadReply failure(std::string content_type, std::string text) {
  network::DownloadReply out;
  out.content_type = std::move(content_type);
  out.error = std::move(text);
  return out;
}

}  // namespace

asio::awaitable<network::DownloadReply> HostDownloadExecutor::execute_download(
    protocol::DownloadRequest request, network::RequestCaller caller) {
  const stream::BodySyntax syntax = syntax_of(request.format);
  std::string media(stream::media_type_of(syntax));
  std::optional<std::string> workspace;
  // An empty id counts as none, so resolve_workspace_handle answers with its message about naming
  // a workspace instead of a parse error.
  if (!request.workspace_id.empty()) workspace = request.workspace_id;
  auto resolving = resolve_workspace_handle(state_, workspace);
  auto handle = co_await std::move(resolving);
  if (!handle) co_return failure(std::move(media), std::move(handle.error()));

  // The one check of the caller: an Active Reader at least; an Admin or Owner sees the
  // system graphs too.
  if (!caller.did) {
    co_return failure(std::move(media),
        "UNAUTHORIZED: an anonymous caller has no Reader membership in " +
                                            (*handle)->workspace_id().urn());
  }
  auto checking = workspaces::require_member_role(**handle, *caller.did,
      workspaces::MemberRole::Reader);
  auto checked = co_await std::move(checking);
  if (!checked) co_return failure(std::move(media), "UNAUTHORIZED: " + checked.error());
  // Relies on the order of the role enumerators, with the roles above Admin comparing greater.
  const bool with_system = checked->role >= workspaces::MemberRole::Admin;

  if (const auto* branch = std::get_if<protocol::DownloadScope::Branch>(&request.scope.value)) {
    const auto* name = std::get_if<core::BranchName>(&branch->branch);
    // Only the default branch given by name passes. A reference by id is refused whichever branch
    // it leads to, and the refusal then quotes its urn. Other scopes skip this test.
    if (name == nullptr || *name != core::default_branch_name()) {
      const std::string text =
          name != nullptr ? name->str() : std::get<core::BranchId>(branch->branch).urn();
      co_return failure(std::move(media), "branch " + text +
                                              " download not yet supported (only main branch is "
                                              "currently available)");
    }
  }

  std::optional<storage::StorageContext> view;
  {
    auto reading = (*handle)->handle_read_context();
    auto guard = co_await std::move(reading);
    // The fork is made under the guard and read after it, so a slow client does not hold the
    // workspace's read guard for the length of the download.
    view.emplace(storage::fork_storage_context(*guard));
  }
  auto selecting = stream::select_graphs(*view, std::nullopt, with_system);
  auto selected = co_await std::move(selecting);
  // The last point at which a failure can reach the client as an error reply.
  if (!selected) co_return failure(std::move(media), std::move(selected.error()));

  stream::BytePipe pipe = stream::make_byte_pipe();
  // The task owns the fork, the selection and the writing end, so it can outlive this call. The
  // selection has to be finished by now, since the fork it read is moved away here.
  runtime::spawn_detached((*handle)->executor(),
                          stream::stream_body(std::move(*view), std::move(pipe.writer),
                              std::move(*selected),
                                              syntax, stream::BodyKind::Download,
                                              std::string(format_name(request.format))));
  network::DownloadReply out;
  out.success = true;
  out.content_type = std::move(media);
  out.body = std::move(pipe.reader);
  co_return out;
}

}  // namespace zinq::host
