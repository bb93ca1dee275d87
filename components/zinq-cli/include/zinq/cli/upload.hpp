#pragma once
// `zinq upload`: RDF files from the local disk into a workspace of a node, through a staging
// branch that is merged into the target branch at the end.
//
// The pieces, each usable alone:
// - story documents: a directory with "story.ttl", SPARQL files ("*.rq") beside it and an
//   "impl" directory of Turtle files is uploaded as one Turtle document, the "impl" files
//   appended and each query attached as one long string literal to the resource that names it;
// - the file walk and the per-file graph IRIs;
// - the progress report: human lines on standard error (a spinner while a file streams or the
//   merge runs, on a terminal only), or one compact JSON object per line on standard output;
// - `run_upload`, the whole command on a connected client.
//
// Each file streams from disk in chunks of at most 64 KiB as plain document bytes after the
// request frame; no file is held in memory whole.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zinq/client_quic/client.hpp"
#include "zinq/core/branch_id.hpp"
#include "zinq/core/workspace_id.hpp"

namespace zinq::cli {

// ---------------------------------------------------------------------------------------
// Story documents.

// The property that carries a story's SPARQL text.
inline constexpr std::string_view kStoryQueryPropertyIri =
    "https://zinq.dev/ontology/story-impl-sparql#sparql";
// The text a story line holds where it names one of its query files.
inline constexpr std::string_view kStoryReferenceMarker = "sparql-story:fileName";

// Query file name (its last component) to its whole text.
using StoryQueries = std::unordered_map<std::string, std::string>;
// Story file path ("<dir>/story.ttl", as text) to the queries of its directory.
using StoryQueryMap = std::unordered_map<std::string, StoryQueries>;

// Groups query files by the "story.ttl" beside them; a file without one, without a UTF-8
// name, or unreadable (a warning) is left out. Never fails.
[[nodiscard]] StoryQueryMap collect_story_queries(std::span<const std::filesystem::path> query_files);

// The story's Turtle with its "impl" files appended and its queries attached, or "cannot read
// {}: {}", "cannot read impl dir {}: {}", "story.ttl has no parent directory: {}".
[[nodiscard]] std::expected<std::string, std::string> build_story_document(
    const std::filesystem::path& story_file, const StoryQueryMap& queries);

// `text` with one triple per attached query after it; unchanged when no query is attached.
[[nodiscard]] std::string append_story_queries(std::string_view text, const StoryQueries& queries);

// The body of a long string literal that reads back as exactly `query`: every "\" doubled and
// every """ written as "\"".
[[nodiscard]] std::string escape_story_query(std::string_view query);

// ---------------------------------------------------------------------------------------
// Files and graph names.

struct UploadFileLists {
  std::vector<std::filesystem::path> rdf_files;
  std::vector<std::filesystem::path> query_files;
};

// One regular file by its extension, or the directory walked (hidden entries, "node_modules"
// and links skipped, no ignore files, Turtle below an "impl" directory left out), both lists
// sorted component by component. A path that does not exist gives two empty lists.
[[nodiscard]] UploadFileLists collect_upload_files(const std::filesystem::path& path);

// `file` with `root` taken off its front (the whole path when it does not start with it),
// as text; bytes that are no UTF-8 become U+FFFD.
[[nodiscard]] std::string upload_relative_name(const std::filesystem::path& file,
                                               const std::filesystem::path& root);

// A relative name made fit to follow a graph base inside an IRI: every character an IRI
// cannot hold, and every one that would end its path ("?", "#") or make it a port (":"), as
// %XX of its UTF-8 bytes; "%" itself too, so that the name reads back unchanged.
[[nodiscard]] std::string graph_name_for_iri(std::string_view relative_name);

// ---------------------------------------------------------------------------------------
// Progress report.

namespace upload_event {
struct Started {
  std::string path;
  std::uint64_t file_count = 0;
  std::uint64_t sparql_file_count = 0;
  std::optional<std::string> staging_branch;
  std::string target_branch;
};
struct FileUploaded {
  std::string file;
  std::string graph_iri;
  std::string content_type;
  std::optional<std::uint64_t> quad_count;
  std::optional<std::string> branch_id;
  std::uint64_t elapsed_ms = 0;
};
struct FileError {
  std::string file;
  std::string error;
};
struct Merging {
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> phase;
  std::optional<std::string> message;
  std::optional<std::uint64_t> processed;
  std::optional<std::uint64_t> total;
};
struct Complete {
  std::uint64_t files_uploaded = 0;
  std::uint64_t files_total = 0;
  std::uint64_t total_quads = 0;
  std::optional<std::string> merge_commit;
  std::uint64_t elapsed_ms = 0;
};
struct Error {
  std::string error;
  std::uint64_t elapsed_ms = 0;
};
}  // namespace upload_event

struct UploadEvent {
  using Started = upload_event::Started;
  using FileUploaded = upload_event::FileUploaded;
  using FileError = upload_event::FileError;
  using Merging = upload_event::Merging;
  using Complete = upload_event::Complete;
  using Error = upload_event::Error;
  std::variant<Started, FileUploaded, FileError, Merging, Complete, Error> value;
};

// The event as one compact JSON object: {"event": tag, fields in order}, absent ones left out.
[[nodiscard]] std::string upload_event_json(const UploadEvent& event);

class Spinner;

// One per run. Human lines go to `err`, JSON lines to `out`; the spinner draws on `err` only
// when `terminal` says it is one.
class UploadReporter {
 public:
  UploadReporter(bool json, std::FILE* out, std::FILE* err, bool terminal);
  ~UploadReporter();
  UploadReporter(const UploadReporter&) = delete;
  UploadReporter& operator=(const UploadReporter&) = delete;

  [[nodiscard]] bool json() const { return json_; }

  // While a file streams: the bytes sent so far, shown by the spinner (human mode, terminal).
  void file_progress(std::string_view file, std::uint64_t sent, std::uint64_t size);

 private:
  friend void report_upload_event(UploadReporter& reporter, const UploadEvent& event);
  void clear_spinner();
  void spin(std::string text);

  bool json_;
  std::FILE* out_;
  std::FILE* err_;
  bool terminal_;
  std::unique_ptr<Spinner> spinner_;
};

void report_upload_event(UploadReporter& reporter, const UploadEvent& event);

// "Done." and the Files, Quads, Commit (first 8 characters, when there is one) and Elapsed
// detail lines; empty in JSON mode.
[[nodiscard]] std::string upload_summary_text(const UploadReporter& reporter,
                                              std::uint64_t files_uploaded, std::uint64_t files_total,
                                              std::uint64_t total_quads,
                                              const std::optional<std::string>& merge_commit,
                                              std::uint64_t elapsed_ms);

// 1234567 -> "1,234,567".
[[nodiscard]] std::string format_thousands(std::uint64_t value);
// Below a second "{}ms", else seconds with one decimal and "s".
[[nodiscard]] std::string upload_elapsed_text(std::uint64_t ms);

// ---------------------------------------------------------------------------------------
// The command.

struct UploadArgs {
  std::filesystem::path path = ".";
  std::optional<std::string> graph;
  std::string graph_base = "file://";
  std::optional<std::string> workspace;
  std::optional<core::BranchRef> staging_branch;
  std::optional<core::BranchRef> target_branch;
  bool no_stage = false;
};

// What the run needs of its surroundings.
struct UploadContext {
  bool json = false;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // Whether `err` is a terminal (the spinner runs only then).
  bool terminal = false;
  // Reads an environment variable (ZINQ_WORKSPACE); the process environment when unset.
  std::function<std::optional<std::string>(std::string_view)> getenv;
  // Resolves `--workspace`; `resolve_workspace_ref` when unset.
  std::function<asio::awaitable<std::expected<core::WorkspaceId, std::string>>(
      client_quic::QuicClient&, std::string)>
      resolve_workspace;
  // Sees every chunk of a document as it is written (its size).
  std::function<void(std::size_t)> on_chunk;
  // Makes a new session when the run's token has lived kUploadSessionRenewAge: the new token,
  // or why none could be made (the run then fails with it). Unset: the token is kept.
  std::function<asio::awaitable<std::expected<std::string, std::string>>()> renew_session;
  // How old the client's token was when the run began.
  std::chrono::seconds session_age{0};
  // The clock that ages the token; the steady clock when unset.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// A node forgets a session 300 s after it made it, however much it is used. Before each
// request a run makes a new session once its token is this old: the 60 s left cover the
// request's way to the node's session check (a fresh connection included), the whole
// seconds the token file's age is counted in, and the moment between the node's making the
// session and the client's writing its file. A long request is checked once, when it
// arrives, so a PUT may run for as long as it needs.
inline constexpr std::chrono::seconds kUploadSessionRenewAge{240};

// The workspace of the run: `--workspace` resolved, else ZINQ_WORKSPACE as an id unchanged,
// else "no workspace specified; ...".
[[nodiscard]] asio::awaitable<std::expected<core::WorkspaceId, std::string>> resolve_upload_workspace(
    client_quic::QuicClient& client, const std::optional<std::string>& workspace,
    const UploadContext& context);

// Asks the node for a fresh branch of `workspace` (name and starting point the node's
// choice); the new branch's name. Heartbeats and task events restart the 120 s wait.
[[nodiscard]] asio::awaitable<std::expected<core::BranchRef, std::string>> create_staging_branch(
    client_quic::QuicClient& client, const core::WorkspaceId& workspace);

// The whole command on a connected client that holds the directory's session token: the
// summary text (empty in JSON mode) or the error. Before each request that carries the token
// (the workspace's look-up, the staging branch's creation, every file's PUT, the merge) a token
// of kUploadSessionRenewAge or more is replaced through `renew_session`; a failed renewal ends
// the run with "session renewal failed: {}", after `started` with the files sent counted and
// the staging branch named.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_upload(
    client_quic::QuicClient& client, const UploadArgs& args, UploadContext context);

}  // namespace zinq::cli
