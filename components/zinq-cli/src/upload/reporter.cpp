/*
 * Reports the progress of an upload, either as one JSON object per line on out or as readable text
 * on err. report_upload_event picks the form; in text mode on a terminal, spin keeps one Spinner
 * alive for file progress and merge phases. The Spinner draws from its own thread, so its text,
 * frame and done flag are shared under a mutex, and the spinner is cleared before a file result or
 * an error is printed. The closing summary is returned as text by upload_summary_text, not printed
 * here.
 */
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zinq/cli/detail_lines.hpp"
#include "zinq/cli/upload.hpp"

namespace zinq::cli {

// A one-line spinner on a terminal, redrawn every 100 ms by its own thread; its text can be
// changed at any time, and finishing it erases the line.
class Spinner {
 public:
  // The first frame is drawn at once; the thread redraws from then on.
  Spinner(std::FILE* out, std::string text) : out_(out), text_(std::move(text)) {
    draw();
    // Started last, once the first frame is drawn, because draw takes no lock itself and the
    // thread uses the other members from its first moment.
    thread_ = std::thread([this] { run(); });
  }
  ~Spinner() { finish(); }

  // Does not draw: the new text shows at the next redraw, up to about 100 ms later.
  void set_text(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }

  // May be called again: the destructor does so after clear_spinner, and done_ makes the second
  // call return at once.
  void finish() {
    {
      // The lock must be released before the join, since the thread needs it to wake and see
      // done_; joining with it held would deadlock. Setting done_ under the lock also keeps the
      // wake-up from being missed.
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Erased only after the join, or a last redraw could put the line back.
    std::fputs("\r\x1b[2K", out_);
    std::fflush(out_);
  }

 private:
  // Called with the lock held, or before the thread exists.
  void draw() {
    static constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    std::fprintf(out_, "\r\x1b[2K%s %s", kFrames[frame_++ % std::size(kFrames)], text_.c_str());
    std::fflush(out_);
  }

  void run() {
    // wait_for gives up the lock while it waits, which lets set_text and finish in, and holds it
    // again when it returns. A timeout returns false and draws a frame; done_ returns true and
    // ends the loop.
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) draw();
  }

  std::FILE* out_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string text_;
  bool done_ = false;
  std::size_t frame_ = 0;
  std::thread thread_;
};

std::string format_thousands(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the number of digits left is a multiple of three: for 1234567 that is
    // at i = 1 (six left) and i = 4 (three left), giving "1,234,567". The test i > 0 keeps "123"
    // from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// 999 gives "999ms", 1000 gives "1.0s" and 61500 gives "61.5s"; there is no step up to minutes.
std::string upload_elapsed_text(std::uint64_t ms) {
  if (ms < 1000) return std::to_string(ms) + "ms";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1fs", static_cast<double>(ms) / 1000.0);
  return buffer;
}

// Keys appear in the order they are set here, because ordered_json keeps insertion order. The
// output holds no raw line break, as those inside strings are escaped, so each event fits on one
// line.
std::string upload_event_json(const UploadEvent& event) {
  nlohmann::ordered_json j;
  // An absent optional leaves its key out altogether; readers get no null for it.
  auto put = [&j](const char* key, const auto& optional) {
    if (optional) j[key] = *optional;
  };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, UploadEvent::Started>) {
          j["event"] = "started";
          j["path"] = e.path;
          j["file_count"] = e.file_count;
          j["sparql_file_count"] = e.sparql_file_count;
          put("staging_branch", e.staging_branch);
          j["target_branch"] = e.target_branch;
        } else if constexpr (std::is_same_v<E, UploadEvent::FileUploaded>) {
          j["event"] = "file_uploaded";
          j["file"] = e.file;
          j["graph_iri"] = e.graph_iri;
          j["content_type"] = e.content_type;
          put("quad_count", e.quad_count);
          put("branch_id", e.branch_id);
          j["elapsed_ms"] = e.elapsed_ms;
        } else if constexpr (std::is_same_v<E, UploadEvent::FileError>) {
          j["event"] = "file_error";
          j["file"] = e.file;
          j["error"] = e.error;
        } else if constexpr (std::is_same_v<E, UploadEvent::Merging>) {
          j["event"] = "merging";
          j["elapsed_ms"] = e.elapsed_ms;
          put("phase", e.phase);
          put("message", e.message);
          put("processed", e.processed);
          put("total", e.total);
        } else if constexpr (std::is_same_v<E, UploadEvent::Complete>) {
          j["event"] = "complete";
          j["files_uploaded"] = e.files_uploaded;
          j["files_total"] = e.files_total;
          j["total_quads"] = e.total_quads;
          put("merge_commit", e.merge_commit);
          j["elapsed_ms"] = e.elapsed_ms;
        } else {
          // Catches every alternative not named above, so a new event type needs its own branch,
          // or it is reported as "error" if it has these members and fails to compile if not.
          j["event"] = "error";
          j["error"] = e.error;
          j["elapsed_ms"] = e.elapsed_ms;
        }
      },
      event.value);
  // Text that is no UTF-8 (a file name) is written with replacement characters, not refused.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

UploadReporter::UploadReporter(bool json, std::FILE* out, std::FILE* err, bool terminal)
    : json_(json), out_(out), err_(err), terminal_(terminal) {}

// Stops the drawing thread and erases its line if a spinner is still running.
UploadReporter::~UploadReporter() { clear_spinner(); }

void UploadReporter::clear_spinner() {
  if (spinner_) {
    spinner_->finish();
    spinner_.reset();
  }
}

// The only place that creates a Spinner. Later calls change the text of the running one, so the
// animation goes on without a new thread.
void UploadReporter::spin(std::string text) {
  if (json_ || !terminal_) return;
  if (spinner_) {
    spinner_->set_text(std::move(text));
  } else {
    spinner_ = std::make_unique<Spinner>(err_, std::move(text));
  }
}

void UploadReporter::file_progress(std::string_view file, std::uint64_t sent, std::uint64_t size) {
  // spin makes the same test; making it here first avoids building the text for nothing.
  if (json_ || !terminal_) return;
  spin("  " + std::string(file) + ": " + format_thousands(sent) + " / " + format_thousands(size) +
       " bytes");
}

void report_upload_event(UploadReporter& reporter, const UploadEvent& event) {
  if (reporter.json_) {
    const std::string line = upload_event_json(event);
    std::fputs(line.c_str(), reporter.out_);
    std::fputc('\n', reporter.out_);
    // Flushed per event, so a program reading a pipe sees each line as it happens.
    std::fflush(reporter.out_);
    return;
  }
  std::FILE* err = reporter.err_;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, UploadEvent::Started>) {
          std::fprintf(err, "Uploading %llu file%s from %s -> %s\n",
                       static_cast<unsigned long long>(e.file_count), e.file_count == 1 ? "" : "s",
                       e.path.c_str(), e.target_branch.c_str());
          if (e.staging_branch) std::fprintf(err, "  staging: %s\n", e.staging_branch->c_str());
        } else if constexpr (std::is_same_v<E, UploadEvent::FileUploaded>) {
          // A running spinner would erase or overwrite the line printed next. The next progress
          // call starts a new one.
          reporter.clear_spinner();
          const std::string quads =
              e.quad_count ? " (" + format_thousands(*e.quad_count) + " quads)" : std::string();
          std::fprintf(err, "  + %s%s [%s]\n", e.file.c_str(), quads.c_str(),
                       upload_elapsed_text(e.elapsed_ms).c_str());
        } else if constexpr (std::is_same_v<E, UploadEvent::FileError>) {
          reporter.clear_spinner();
          std::fprintf(err, "  x %s: %s\n", e.file.c_str(), e.error.c_str());
        } else if constexpr (std::is_same_v<E, UploadEvent::Merging>) {
          // An event without a phase leaves the display as it is.
          if (e.phase) reporter.spin("merging: " + *e.phase);
        } else if constexpr (std::is_same_v<E, UploadEvent::Complete>) {
          reporter.clear_spinner();
        } else {
          reporter.clear_spinner();
          std::fprintf(err, "  error: %s\n", e.error.c_str());
        }
      },
      event.value);
  std::fflush(err);
}

// Empty in JSON mode, where the "complete" event carries these figures. No line end is added after
// the last detail, and a commit id is cut to its first 8 characters.
std::string upload_summary_text(const UploadReporter& reporter, std::uint64_t files_uploaded,
                                std::uint64_t files_total, std::uint64_t total_quads,
                                const std::optional<std::string>& merge_commit,
                                std::uint64_t elapsed_ms) {
  if (reporter.json()) return {};
  const auto detail = [](std::string_view label, const std::string& value) {
    return format_detail_line(label, std::string_view(value));
  };
  std::string out = "Done.\n";
  out += detail("Files", std::to_string(files_uploaded) + "/" + std::to_string(files_total) + " uploaded") + "\n";
  out += detail("Quads", format_thousands(total_quads)) + "\n";
  if (merge_commit) out += detail("Commit", merge_commit->substr(0, 8)) + "\n";
  out += detail("Elapsed", upload_elapsed_text(elapsed_ms));
  return out;
}

}  // namespace zinq::cli
