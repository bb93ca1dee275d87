// Rolling JSON log files: the appender that names files by their UTC period, the per-period
// size budget, the background writer thread with its bounded, lossy queue, and pruning.
//
// The appender and the size-capped writer are owned by the one writer thread; the
// FileWriterGuard may be dropped from any thread (it drains the queue and joins the writer).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "zinq/telemetry/layer.hpp"

namespace zinq::telemetry {

enum class LogRotation : std::uint8_t { Minutely, Hourly, Daily, Never };

// 60, 3,600, 86,400 seconds; 0 for Never.
[[nodiscard]] std::uint64_t rotation_period_secs(LogRotation rotation) noexcept;

// Whole seconds since the Unix epoch; 0 before it. Replaceable in tests.
using SecondsClock = std::function<std::int64_t()>;
[[nodiscard]] std::int64_t system_seconds() noexcept;

// Writes into `<dir>/<prefix>.<period start>` ("node.log.2026-12-16-11" hourly), switching
// files when a line is written in a later period. With keep_newest set, every switch to a new
// period's file also prunes the directory to that many files (the new one among them), so a
// long-running process does not fill the disk with old periods.
class RollingFileAppender {
 public:
  RollingFileAppender(LogRotation rotation, std::filesystem::path dir, std::string prefix,
                      SecondsClock clock = system_seconds);
  ~RollingFileAppender();
  RollingFileAppender(RollingFileAppender&& other) noexcept;
  RollingFileAppender(const RollingFileAppender&) = delete;
  RollingFileAppender& operator=(const RollingFileAppender&) = delete;
  RollingFileAppender& operator=(RollingFileAppender&&) = delete;

  // Opens the current period's file; the text of the OS error on failure.
  [[nodiscard]] std::expected<void, std::string> open();
  // Writes all of `bytes` (retrying interrupted writes); the OS error text on failure.
  [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes);
  [[nodiscard]] std::expected<void, std::string> flush();
  // Prunes to `max_files` files at each switch of period (0: never prunes). A failed prune is
  // left for the next switch; writing goes on.
  void keep_newest(std::uint64_t max_files) noexcept { keep_files_ = max_files; }
  // The file name for the period holding `secs`.
  [[nodiscard]] std::string file_name_at(std::int64_t secs) const;

 private:
  LogRotation rotation_;
  std::filesystem::path dir_;
  std::string prefix_;
  SecondsClock clock_;
  int fd_ = -1;
  std::string current_;
  std::uint64_t keep_files_ = 0;
};

// The file layer's sink: a byte budget per rotation period in front of the appender.
class SizeCappedFileWriter {
 public:
  SizeCappedFileWriter(RollingFileAppender appender, std::uint64_t max_bytes,
                       LogRotation rotation, SecondsClock clock = system_seconds);

  // Writes the line unless this period's budget is spent (then drops it silently).
  [[nodiscard]] std::expected<void, std::string> write_line(std::string_view line);
  [[nodiscard]] std::expected<void, std::string> flush() { return appender_.flush(); }
  [[nodiscard]] std::uint64_t bytes_written() const noexcept { return bytes_written_; }

 private:
  RollingFileAppender appender_;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t max_bytes_;
  std::uint64_t period_secs_;
  std::uint64_t period_index_;
  SecondsClock clock_;
};

// The background writer: a queue of at most `max_lines` lines (new lines are dropped when it
// is full; the emitting thread never waits) drained by one thread. Destroying the guard
// writes what is queued, flushes and ends the thread.
class FileWriterGuard {
 public:
  static constexpr std::size_t kDefaultMaxLines = 128'000;

  explicit FileWriterGuard(SizeCappedFileWriter writer, std::size_t max_lines = kDefaultMaxLines);
  ~FileWriterGuard();
  FileWriterGuard(const FileWriterGuard&) = delete;
  FileWriterGuard& operator=(const FileWriterGuard&) = delete;

  // False when the line was dropped because the queue is full.
  bool enqueue(std::string line);

 private:
  void run();

  SizeCappedFileWriter writer_;  // used only by thread_
  const std::size_t max_lines_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::thread thread_;
};

// The layer that formats JSON lines and hands them to the writer. It does not keep the
// writer alive: once its guard is dropped, lines are discarded.
class FileLayer final : public Layer {
 public:
  FileLayer(std::weak_ptr<FileWriterGuard> writer, Filter filter);
  void on_event(const Event& event) override;

 private:
  std::weak_ptr<FileWriterGuard> writer_;
};

// Deletes the files of `dir` whose names start with `prefix`, oldest by modification time
// first, keeping the newest `keep`. Returns the first error (listing or deleting). Set-up runs
// it once; the appender runs it again at every switch of period (keep_newest).
[[nodiscard]] std::expected<void, std::string> prune_rotated_logs(const std::filesystem::path& dir,
                                                                  std::string_view prefix,
                                                                  std::uint64_t keep);

}  // namespace zinq::telemetry
