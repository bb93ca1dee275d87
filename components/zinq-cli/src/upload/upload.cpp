/*
 * Sends the RDF files under a path to a node, by default through a staging branch that is merged
 * at the end. run_upload settles the workspace first, collects the files, obtains the staging
 * branch, streams each file in turn and then runs the merge while relaying its progress. The
 * workspace, branch and session token travel on the shared client object, so they must be set
 * before the requests that depend on them. SessionKeeper is asked before requests so that a long
 * run can replace its token. A failed file is reported and the loop goes on, while a failed
 * renewal or merge ends the run.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "upload/text_files.hpp"
#include "zinq/cli/upload.hpp"
#include "zinq/cli/workspace_resolve.hpp"
#include "zinq/client_quic/exchange.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/records/branch_mgmt.hpp"
#include "zinq/protocol/wire_schema.hpp"
#include "zinq/runtime/channel.hpp"
#include "zinq/runtime/time.hpp"

namespace zinq::cli {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::MessageType;

// How long the staging branch's creation may keep silent; heartbeats and task events start
// the wait again.
constexpr std::chrono::seconds kBranchAnswerWait{120};
constexpr std::size_t kMergeProgressItems = 64;

// Counts whole milliseconds, rounded down: 1999 microseconds give 1. The start must not lie in the
// future, since a negative count would turn into a huge unsigned value.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string branch_text(const core::BranchRef& ref) {
  return std::visit(
      [](const auto& b) -> std::string {
        // The branch is chosen at compile time because the alternatives have different accessors:
        // urn() for a BranchId, str() for the other kind.
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, core::BranchId>) {
          return b.urn();
        } else {
          return b.str();
        }
      },
      ref);
}

// A client error as the upload shows it: a protocol error without its service's name.
std::string error_text(const client_quic::QuicClientError& error) {
  if (error.kind == client_quic::QuicClientError::Kind::Protocol) return error.message;
  return error.to_string();
}

std::optional<std::string> process_env(std::string_view name) {
  // The name is copied into a std::string because getenv needs a terminating null, which a
  // string_view does not promise. A variable that is set but empty gives an empty string, not
  // nullopt.
  if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
  return std::nullopt;
}

// An open file read in chunks; closed with the object.
class FileSource {
 public:
  // Takes ownership of the descriptor. Copying is deleted because two owners would close the same
  // number twice, and the second close could hit an unrelated file.
  explicit FileSource(int fd) : fd_(fd) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Returns how many bytes were read, which may be fewer than the buffer holds; 0 means the end of
  // the file. A read interrupted by a signal is repeated and does not count as an error.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
  }

 private:
  int fd_;
};

// prepare_body sets exactly one of file and document, and byte_source picks its reader by whether
// file is set. The pointers are shared so that a source can keep the data alive after this struct
// is gone, and so that its closure can be copied although FileSource cannot.
struct PreparedBody {
  std::shared_ptr<FileSource> file;       // streamed from disk
  std::shared_ptr<std::string> document;  // a story document built in memory
  std::uint64_t size = 0;
};

std::expected<PreparedBody, std::string> prepare_body(const std::filesystem::path& file,
                                                      const StoryQueryMap& stories) {
  PreparedBody body;
  // Only the exact file name story.ttl takes this path: its body is built in memory from the file
  // and the collected queries, so the size is that of the built document and not of the file on
  // disk.
  if (file.filename() == "story.ttl") {
    auto document = build_story_document(file, stories);
    if (!document) return std::unexpected(std::move(document.error()));
    body.size = document->size();
    body.document = std::make_shared<std::string>(std::move(*document));
    return body;
  }
  const std::string shown = upload_detail::lossy_utf8(file.native());
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot read " + shown + ": " + std::strerror(errno));
  // The descriptor gets its owner before fstat runs, so the error return below closes it too.
  // Taking the size from the open descriptor, not from the path, keeps size and bytes on the same
  // file even if the path is replaced meanwhile.
  body.file = std::make_shared<FileSource>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("cannot read " + shown + ": " + std::strerror(errno));
  body.size = static_cast<std::uint64_t>(st.st_size);
  return body;
}

// Gives the upload a pull-style reader: each call fills part of the buffer and returns the count,
// with 0 at the end. on_chunk may be empty; otherwise it hears of each non-empty chunk before the
// caller gets it.
client_quic::ByteSource byte_source(const PreparedBody& body, std::function<void(std::size_t)> on_chunk) {
  if (body.file) {
    return [file = body.file, on_chunk = std::move(on_chunk)](std::span<std::uint8_t> buffer)
               -> std::expected<std::size_t, std::string> {
      auto got = file->read(buffer);
      if (got && *got > 0 && on_chunk) on_chunk(*got);
      return got;
    };
  }
  return [document = body.document, at = std::size_t{0}, on_chunk = std::move(on_chunk)](
             std::span<std::uint8_t> buffer) mutable -> std::expected<std::size_t, std::string> {
    // The position never passes the document's size, so the subtraction cannot wrap. A 10-byte
    // document read through a 4-byte buffer yields 4, 4, 2 and then 0. The position belongs to the
    // closure, which is why the lambda is mutable.
    const std::size_t n = std::min(buffer.size(), document->size() - at);
    std::memcpy(buffer.data(), document->data() + at, n);
    at += n;
    if (n > 0 && on_chunk) on_chunk(n);
    return n;
  };
}

// The merge runs beside the relay of its progress; its result is set before its sender goes,
// so the relay's end means the result is there.
struct MergeSlot {
  std::optional<std::expected<protocol::BranchMerged, client_quic::QuicClientError>> result;
};

asio::awaitable<void> run_merge(client_quic::QuicClient& client, core::WorkspaceId workspace,
                                core::BranchRef source, std::optional<core::BranchRef> target,
                                runtime::Sender<protocol::TaskEvent> progress,
                                std::shared_ptr<MergeSlot> slot) {
  // The result goes into the shared slot instead of being returned, because the coroutine is
  // spawned detached and nobody awaits it. This coroutine holds its own sender until it ends, so
  // the assignment comes before the channel can close.
  slot->result = co_await client_quic::branch_mgmt_request(client, workspace, source, progress,
                                                           std::move(target));
}

// Turns phase changes and progress reports into something to show; other kinds of task events give
// nullopt and the relay skips them. The counts are filled in only when the event carries progress.
std::optional<UploadEvent> merging_event(const protocol::TaskEvent& event, Clock::time_point start) {
  if (event.event_kind != protocol::TaskEventKind::PhaseChange &&
      event.event_kind != protocol::TaskEventKind::Progress) {
    return std::nullopt;
  }
  UploadEvent::Merging merging;
  merging.elapsed_ms = ms_since(start);
  merging.phase = event.phase;
  merging.message = event.message;
  if (event.progress) {
    merging.processed = event.progress->processed;
    merging.total = event.progress->total;
  }
  return UploadEvent{std::move(merging)};
}

// The age of the run's token, and its replacement before a request once it is old enough.
class SessionKeeper {
 public:
  explicit SessionKeeper(const UploadContext& context)
      : renew_(context.renew_session), now_(context.now) {
    // Dates the token back by the age it already had: one that was 10 minutes old at the start
    // counts as born 10 minutes ago. now() reads now_, which the initializer list has set by this
    // point.
    born_ = now() - context.session_age;
  }

  // Before a request: a new token on the client when the one in use has lived
  // kUploadSessionRenewAge; the renewal's error when none could be made.
  asio::awaitable<std::expected<void, std::string>> before_request(client_quic::QuicClient& client) {
    // Without a renewal function the token is used as it is, whatever its age.
    if (!renew_) co_return std::expected<void, std::string>{};
    // Taken before the handshake: the node's session is a little younger than this.
    const auto asked = now();
    // A token exactly as old as the limit is renewed. If the renewal fails, both the client's
    // token and born_ stay unchanged, so a later call would ask again.
    if (asked - born_ < kUploadSessionRenewAge) co_return std::expected<void, std::string>{};
    auto token = co_await renew_();
    if (!token) co_return std::unexpected(std::move(token.error()));
    client.session_token = std::move(*token);
    born_ = asked;
    co_return std::expected<void, std::string>{};
  }

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  std::function<asio::awaitable<std::expected<std::string, std::string>>()> renew_;
  std::function<Clock::time_point()> now_;
  Clock::time_point born_;
};

std::string renewal_failed_text(const std::string& error) { return "session renewal failed: " + error; }

}  // namespace

asio::awaitable<std::expected<core::WorkspaceId, std::string>> resolve_upload_workspace(
    client_quic::QuicClient& client, const std::optional<std::string>& workspace,
    const UploadContext& context) {
  // The explicit argument wins over the environment. It may be a name that needs a lookup through
  // the client, while ZINQ_WORKSPACE must already be a valid ID and is parsed locally; that is why
  // run_upload checks the token's age beforehand only for the argument.
  if (workspace) {
    if (context.resolve_workspace) co_return co_await context.resolve_workspace(client, *workspace);
    co_return co_await resolve_workspace_ref(client, *workspace);
  }
  auto from_env = context.getenv ? context.getenv("ZINQ_WORKSPACE") : process_env("ZINQ_WORKSPACE");
  if (from_env) {
    auto id = core::parse_workspace_id(*from_env);
    if (!id) co_return std::unexpected("ZINQ_WORKSPACE is not a valid workspace ID: " + id.error().to_string());
    co_return *id;
  }
  co_return std::unexpected(
      std::string("no workspace specified; use `--workspace <urn>` or `zinq workspace use <urn>`"));
}

// Asks the node for a new branch over a stream of its own and returns a reference by the name in
// the answer. The request copies the client's token, so any renewal has to happen before this
// call.
asio::awaitable<std::expected<core::BranchRef, std::string>> create_staging_branch(
    client_quic::QuicClient& client, const core::WorkspaceId& workspace) {
  const std::string_view alpn = client_quic::kBranchAlpn;
  protocol::BranchMgmtRequest request;
  request.version = 1;
  request.operation.value = protocol::BranchMgmtOperation::Create{workspace, std::nullopt, std::nullopt};
  request.session_token = client.session_token;
  auto frame = protocol::encode_frame(MessageType::BranchMgmtRequest, request);
  if (!frame) co_return std::unexpected(client_quic::error_text_without_protocol_prefix(frame.error()));

  auto connection = co_await client_quic::open_alpn_connection(client, alpn);
  if (!connection) co_return std::unexpected(error_text(connection.error()));
  auto stream = co_await connection->open_bi();
  if (!stream) co_return std::unexpected("failed to open bi stream: " + stream.error().to_string());
  if (auto written = co_await endpoint::write_frame_bytes(stream->send, *frame); !written) {
    co_return std::unexpected(client_quic::error_text_without_protocol_prefix(written.error()));
  }
  // The request is a single frame, so the sending side is finished before the wait for the answer
  // begins.
  if (auto finished = co_await stream->send.finish(); !finished) {
    co_return std::unexpected("failed to finish send stream: " + finished.error().text);
  }
  for (;;) {
    // The result has three layers, peeled off in order: the timeout, then a read error, then a
    // stream that ended without a frame. Only after these checks may ***got be read. Each turn of
    // the loop starts a fresh 120-second wait, so the limit applies to silence and not to the
    // whole creation.
    auto got = co_await runtime::timeout(kBranchAnswerWait, client_quic::read_frame_or_end(stream->recv));
    if (!got) co_return std::unexpected(std::string("branch RPC response timeout"));
    if (!*got) co_return std::unexpected(client_quic::error_text_without_protocol_prefix(got->error()));
    if (!**got) co_return std::unexpected(client_quic::finished_before_frame_text());
    const auto& answer = ***got;
    if (answer.type == MessageType::Heartbeat || answer.type == MessageType::TaskEvent) continue;
    if (answer.type != MessageType::BranchMgmtResponse) {
      co_return std::unexpected("expected BranchMgmtResponse, got " +
                                std::string(protocol::message_type_name(answer.type)));
    }
    auto response = protocol::decode<protocol::BranchMgmtResponse>(answer.payload);
    if (!response) co_return std::unexpected("failed to decode BranchMgmtResponse: " + response.error().to_string());
    if (auto* error = std::get_if<protocol::BranchMgmtResult::Error>(&response->result.value)) {
      co_return std::unexpected(
          client_quic::QuicClientError::server(error->code, error->message).to_string());
    }
    // With Error ruled out, std::get expects Ok and would throw std::bad_variant_access for
    // another alternative.
    const auto& payload = std::get<protocol::BranchMgmtResult::Ok>(response->result.value).value;
    if (const auto* created = std::get_if<protocol::BranchMgmtPayload::Created>(&payload.value)) {
      co_return core::BranchRef{created->value.name};
    }
    co_return std::unexpected("expected Created payload, got " + protocol::diagnostic_text(payload));
  }
}

asio::awaitable<std::expected<std::string, std::string>> run_upload(client_quic::QuicClient& client,
                                                                    const UploadArgs& args,
                                                                    UploadContext context) {
  const auto run_start = Clock::now();
  // A token must exist at the start even when the context could renew one; SessionKeeper only
  // replaces a token by age.
  if (!client.session_token) {
    co_return std::unexpected(std::string("No active session. Run `zinq session create` first."));
  }

  SessionKeeper session(context);
  // A workspace given by name is looked up on the node, with the token.
  if (args.workspace) {
    if (auto renewed = co_await session.before_request(client); !renewed) {
      co_return std::unexpected(renewal_failed_text(renewed.error()));
    }
  }

  // Every request names its workspace, with --no-stage too: a node never guesses one, so a run
  // without a workspace would only fail file by file.
  auto chosen = co_await resolve_upload_workspace(client, args.workspace, context);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  // Holds a value from here on, since the failed case has returned; the dereferences below rely on
  // that.
  const std::optional<core::WorkspaceId> workspace = std::move(*chosen);
  client.workspace_id = workspace->urn();

  const UploadFileLists files = collect_upload_files(args.path);
  const StoryQueryMap stories = collect_story_queries(files.query_files);
  const std::string shown_path = upload_detail::lossy_utf8(args.path.native());
  // Checked before the staging branch is created, so a path without RDF files leaves no empty
  // branch on the node.
  if (files.rdf_files.empty()) co_return std::unexpected("no RDF files found in " + shown_path);

  std::optional<core::BranchRef> staging;
  if (!args.no_stage) {
    // A branch passed in is used without asking the node, so no token check is needed here; the
    // first upload makes its own.
    if (args.staging_branch) {
      staging = args.staging_branch;
    } else {
      if (auto renewed = co_await session.before_request(client); !renewed) {
        co_return std::unexpected(renewal_failed_text(renewed.error()));
      }
      auto created = co_await create_staging_branch(client, *workspace);
      if (!created) co_return std::unexpected("failed to create staging branch: " + created.error());
      staging = std::move(*created);
    }
    // The uploads below take no branch argument, so the client has to carry it before the first
    // one starts.
    client.branch = staging;
  }

  // Built only now, so the failures above come back as the returned text alone, while later ones
  // can also be reported as events.
  UploadReporter reporter(context.json, context.out, context.err, context.terminal);
  // The name main is only for display; the merge receives the target as given, which may be none.
  const std::string target_text = args.target_branch ? branch_text(*args.target_branch) : "main";
  report_upload_event(reporter,
                      UploadEvent{UploadEvent::Started{shown_path, files.rdf_files.size(),
                                                       files.query_files.size(),
                                                       staging ? std::optional(branch_text(*staging)) : std::nullopt,
                                                       target_text}});

  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as not being a
  // single file.
  const bool single_file = std::filesystem::is_regular_file(args.path, ec);
  std::uint64_t uploaded = 0;
  std::uint64_t total_quads = 0;
  bool any_failed = false;
  // A renewal that fails ends the run where it stands: what was sent is reported as sent, and a
  // staging branch stays for a later run to upload into with --staging-branch.
  auto renewal_failed = [&](const std::string& error) -> std::string {
    report_upload_event(reporter, UploadEvent{UploadEvent::Error{renewal_failed_text(error), ms_since(run_start)}});
    // With 3 of 5 files through and a staging branch, the text starts "session renewal failed (3
    // of 5 files sent, staging branch preserved: " and goes on with the branch and the reason.
    // Only successful uploads are counted.
    std::string text = "session renewal failed (" + std::to_string(uploaded) + " of " +
                       std::to_string(files.rdf_files.size()) + " files sent";
    if (staging) text += ", staging branch preserved: " + branch_text(*staging);
    return text + "): " + error;
  };
  for (const auto& file : files.rdf_files) {
    const std::string name = upload_relative_name(file, args.path);
    // An explicit graph is used only when the path is itself a regular file and yields exactly one
    // RDF file. Otherwise each file gets its own graph, made from the base and its relative name.
    const std::string graph_iri = args.graph && single_file && files.rdf_files.size() == 1
                                      ? *args.graph
                                      : args.graph_base + graph_name_for_iri(name);
    const std::string content_type(client_quic::upload_content_type(file.native()));
    // Marks the whole run as failed but does not leave the loop; the caller continues with the
    // next file.
    auto failed = [&](std::string error) {
      any_failed = true;
      report_upload_event(reporter, UploadEvent{UploadEvent::FileError{name, std::move(error)}});
    };

    // Prepared before the token check, so the time spent opening the file or building a story
    // document comes before the token's age is judged, and a file that cannot be read costs no
    // renewal.
    auto body = prepare_body(file, stories);
    if (!body) {
      failed(std::move(body.error()));
      continue;
    }
    if (auto renewed = co_await session.before_request(client); !renewed) {
      co_return std::unexpected(renewal_failed(renewed.error()));
    }
    // Started after a possible renewal, so the time reported for the file covers its transfer
    // only.
    const auto file_start = Clock::now();
    client_quic::UploadObserver observer;
    // The observer refers to reporter and name by reference; both live in this coroutine's frame
    // until the awaited upload has returned.
    observer.on_progress = [&reporter, &name](std::uint64_t sent, std::uint64_t size) {
      reporter.file_progress(name, sent, size);
    };
    auto put = co_await client_quic::graph_store_put_stream(client, graph_iri, content_type,
                                                            byte_source(*body, context.on_chunk),
                                                            body->size, std::move(observer));
    if (!put) {
      failed(error_text(put.error()));
      continue;
    }
    ++uploaded;
    total_quads += put->quad_count;
    report_upload_event(reporter, UploadEvent{UploadEvent::FileUploaded{
                                      name, graph_iri, content_type, put->quad_count,
                                      put->branch_id, ms_since(file_start)}});
  }

  std::optional<std::string> merge_commit;
  if (staging) {
    if (auto renewed = co_await session.before_request(client); !renewed) {
      co_return std::unexpected(renewal_failed(renewed.error()));
    }
    // The sender must be moved into run_merge below. One kept alive here would hold the channel
    // open, and the relay loop would never end.
    auto [sender, receiver] = runtime::make_channel<protocol::TaskEvent>(kMergeProgressItems);
    const auto merge_start = Clock::now();
    auto slot = std::make_shared<MergeSlot>();
    auto executor = co_await asio::this_coro::executor;
    auto merge = run_merge(client, *workspace, *staging, args.target_branch, std::move(sender), slot);
    // The merge borrows the client by reference while this coroutine goes on, so leaving before
    // the relay loop ends would let it use a client that may be gone. The slot is shared by both
    // sides and needs no such care.
    asio::co_spawn(executor, std::move(merge), asio::detached);
    // The relay ends once the merge call has returned and every queued event was taken.
    while (auto event = co_await receiver.recv()) {
      if (auto shown = merging_event(*event, merge_start)) report_upload_event(reporter, *shown);
    }
    // The slot stays empty when run_merge ended without assigning it, for instance through an
    // exception, which asio::detached discards. The substitute error sends that case down the same
    // failure path.
    if (!slot->result) {
      slot->result = std::unexpected(client_quic::QuicClientError::protocol(
          client_quic::kBranchAlpn, "the merge ended without an answer"));
    }
    auto& result = *slot->result;
    if (!result) {
      const std::string text = error_text(result.error());
      report_upload_event(reporter, UploadEvent{UploadEvent::Error{"merge failed: " + text, ms_since(run_start)}});
      co_return std::unexpected("merge failed (staging branch preserved: " + branch_text(*staging) +
                                "): " + text);
    }
    // An empty commit text is kept as nullopt, so a merge without a commit is not reported with a
    // blank one.
    if (!result->merge_commit.empty()) merge_commit = result->merge_commit;
  }

  // Taken once so that the final event and the returned summary show the same duration.
  const std::uint64_t elapsed = ms_since(run_start);
  if (any_failed) {
    report_upload_event(reporter, UploadEvent{UploadEvent::Error{"some files failed to upload", elapsed}});
    co_return std::unexpected(std::string("some files failed to upload"));
  }
  report_upload_event(reporter, UploadEvent{UploadEvent::Complete{uploaded, files.rdf_files.size(),
                                                                  total_quads, merge_commit, elapsed}});
  co_return upload_summary_text(reporter, uploaded, files.rdf_files.size(), total_quads, merge_commit,
                                elapsed);
}

}  // namespace zinq::cli
