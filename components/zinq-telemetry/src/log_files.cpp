/*
 * Moves log lines from the logging threads to files on disk. The file layer formats each event and
 * queues the text; one background thread takes the queue in batches and passes each line through a
 * size budget to an appender, which picks a file by the current time. The appender switches files
 * when the time-based name changes, and then removes surplus old ones. Lines are dropped, not
 * waited for, when the queue is full or the budget is spent. Destroying the guard writes out what
 * is queued and syncs the file.
 */
#include "zinq/telemetry/log_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include "zinq/telemetry/line_format.hpp"

namespace zinq::telemetry {
namespace {
std::expected<void, std::string> prune_files(const std::filesystem::path& dir,
                                             std::string_view prefix, std::uint64_t keep,
                                             std::string_view open_name);
}  // namespace

std::uint64_t rotation_period_secs(LogRotation rotation) noexcept {
  switch (rotation) {
    case LogRotation::Minutely:
      return 60;
    case LogRotation::Hourly:
      return 3600;
    case LogRotation::Daily:
      return 86400;
    case LogRotation::Never:
      // Zero means no period; callers must test for it before dividing.
      return 0;
  }
  return 0;
}

std::int64_t system_seconds() noexcept {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

RollingFileAppender::RollingFileAppender(LogRotation rotation, std::filesystem::path dir,
                                         std::string prefix, SecondsClock clock)
    : rotation_(rotation), dir_(std::move(dir)), prefix_(std::move(prefix)), clock_(std::move(clock)) {}

// The source is left with -1, so only the new object closes the descriptor.
RollingFileAppender::RollingFileAppender(RollingFileAppender&& other) noexcept
    : rotation_(other.rotation_),
      dir_(std::move(other.dir_)),
      prefix_(std::move(other.prefix_)),
      clock_(std::move(other.clock_)),
      fd_(std::exchange(other.fd_, -1)),
      current_(std::move(other.current_)),
      keep_files_(other.keep_files_) {}

RollingFileAppender::~RollingFileAppender() {
  if (fd_ >= 0) ::close(fd_);
}

// The name is the rotation key: open() switches files when it changes. Times are UTC, so hourly
// rotation at 03:04 on 2 January 2026 gives "app.2026-01-02-03" for the prefix "app".
std::string RollingFileAppender::file_name_at(std::int64_t secs) const {
  if (rotation_ == LogRotation::Never) return prefix_;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  switch (rotation_) {
    case LogRotation::Minutely:
      return fmt::format("{}.{:04}-{:02}-{:02}-{:02}-{:02}", prefix_, tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    case LogRotation::Hourly:
      return fmt::format("{}.{:04}-{:02}-{:02}-{:02}", prefix_, tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour);
    default:
      return fmt::format("{}.{:04}-{:02}-{:02}", prefix_, tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday);
  }
}

// Makes sure the file for the current time is open; each write calls it first, so rotation needs
// no timer.
std::expected<void, std::string> RollingFileAppender::open() {
  std::string name = file_name_at(clock_());
  if (fd_ >= 0 && name == current_) return {};
  // Log lines can carry sensitive details: owner-only files, and never through a link that
  // someone planted in the log directory.
  int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  0600);
  // The old descriptor and name are still untouched here, so a failed switch is tried again on the
  // next write.
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const bool switched = fd_ >= 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  current_ = std::move(name);
  // Prunes only on a switch, not on the first open. The result is ignored so that a failed
  // clean-up does not stop logging.
  if (switched && keep_files_ != 0) (void)prune_files(dir_, prefix_, keep_files_, current_);
  return {};
}

// One call may accept only part of the bytes, so the loop goes on with the rest. After an error,
// part of the text may already be in the file.
std::expected<void, std::string> RollingFileAppender::write(std::string_view bytes) {
  if (auto opened = open(); !opened) return opened;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    // Treated as an error, since retrying a write that makes no progress could loop forever.
    if (n == 0) return std::unexpected(std::string("write accepted no bytes"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> RollingFileAppender::flush() {
  if (fd_ >= 0 && ::fdatasync(fd_) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

SizeCappedFileWriter::SizeCappedFileWriter(RollingFileAppender appender, std::uint64_t max_bytes,
                                           LogRotation rotation, SecondsClock clock)
    : appender_(std::move(appender)),
      max_bytes_(max_bytes),
      period_secs_(rotation_period_secs(rotation)),
      period_index_(0),
      clock_(std::move(clock)) {
  // Counts whole periods since the epoch: with hourly rotation, second 7300 is in period 2.
  if (period_secs_ != 0) period_index_ = static_cast<std::uint64_t>(clock_()) / period_secs_;
}

std::expected<void, std::string> SizeCappedFileWriter::write_line(std::string_view line) {
  if (period_secs_ != 0) {
    std::uint64_t index = static_cast<std::uint64_t>(clock_()) / period_secs_;
    // Tested for difference, not growth, so a clock set back into another period also starts a new
    // budget.
    if (index != period_index_) {
      period_index_ = index;
      bytes_written_ = 0;
    }
  }
  // Tested before the write, so the line that crosses the limit is written whole: with a limit of
  // 100 and 90 used, a line of 30 goes in and the next is dropped. A limit of 0 means none, and a
  // drop is reported as success.
  if (max_bytes_ != 0 && bytes_written_ >= max_bytes_) return {};  // over budget: dropped
  if (auto w = appender_.write(line); !w) return w;
  // Counts what this writer wrote in the period, not the file's size, so bytes from an earlier run
  // are not included.
  bytes_written_ += line.size();
  return {};
}

// The thread starts during construction and uses the other members at once, so thread_ must be
// initialised after them.
FileWriterGuard::FileWriterGuard(SizeCappedFileWriter writer, std::size_t max_lines)
    : writer_(std::move(writer)), max_lines_(max_lines), thread_([this] { run(); }) {}

// Blocks until the thread has written the lines queued so far. The flag is set under the lock so
// that the thread cannot miss the wake-up between its check and its wait.
FileWriterGuard::~FileWriterGuard() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

// Returns false, and the line is lost, when the queue is full or the guard is stopping. File
// writes happen outside mu_, so a slow disk does not hold up callers here.
bool FileWriterGuard::enqueue(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= max_lines_) return false;
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

void FileWriterGuard::run() {
  std::deque<std::string> batch;
  for (;;) {
    bool stop;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Takes the whole queue at once and frees the lock before writing. The batch in hand no
      // longer counts towards max_lines_, so more lines than that can be in memory.
      batch.swap(queue_);
      // Read under the same lock as the swap: once it is true, enqueue refuses new lines and this
      // batch is the last.
      stop = stopping_;
    }
    for (const auto& line : batch) (void)writer_.write_line(line);  // a failed line is lost
    batch.clear();
    if (stop) {
      std::lock_guard lock(mu_);
      if (queue_.empty()) break;
    }
  }
  // The only sync to disk, made once after the last line; while running, lines are handed to the
  // system without one.
  if (auto f = writer_.flush(); !f) {
    std::fprintf(stderr, "failed to flush log file: %s\n", f.error().c_str());
  }
}

FileLayer::FileLayer(std::weak_ptr<FileWriterGuard> writer, Filter filter)
    : Layer(std::move(filter)), writer_(std::move(writer)) {}

void FileLayer::on_event(const Event& event) {
  // Formats on the logging thread, because the event only borrows its data; the queue gets an
  // owned string. Once the guard is gone, the lock gives null and the event is dropped.
  if (auto writer = writer_.lock()) writer->enqueue(format_json_line(event));
}

namespace {

// Pruning as prune_rotated_logs describes it; a file named `open_name` (the appender's current
// file) always counts among the kept ones, whatever its time says: a file created within the
// same clock tick as an older one could otherwise sort behind it and be deleted while open.
std::expected<void, std::string> prune_files(const std::filesystem::path& dir,
                                             std::string_view prefix, std::uint64_t keep,
                                             std::string_view open_name) {
  namespace fs = std::filesystem;
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Entry> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  bool open_seen = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const std::string name = it->path().filename().string();
    // The prefix alone decides what counts as a log, so an unrelated file in this directory must
    // not have a name that starts with it.
    if (!name.starts_with(prefix)) continue;
    if (!it->is_regular_file(ec) || ec) {  // follows links
      if (ec) return std::unexpected(ec.message());
      continue;
    }
    if (!open_name.empty() && name == open_name) {
      open_seen = true;
      continue;
    }
    auto mtime = fs::last_write_time(it->path(), ec);
    if (ec) return std::unexpected(ec.message());
    files.push_back({it->path(), mtime});
  }
  // A failed increment moves the iterator to the end, which leaves the loop before its own check,
  // so the error is caught here.
  if (ec) return std::unexpected(ec.message());
  // The open file takes one of the kept places: with keep 3, the two newest others stay. With keep
  // 0 it is still spared, as it never entered the list.
  if (open_seen && keep > 0) --keep;
  std::stable_sort(files.begin(), files.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  // The list is newest first, so deletion starts after the first `keep` entries; the minimum keeps
  // the index in range when there are fewer files.
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(keep, files.size()));
       i < files.size(); ++i) {
    // A file that is already gone makes remove return false without an error, so it does not stop
    // the pruning.
    if (!fs::remove(files[i].path, ec) && ec) return std::unexpected(ec.message());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> prune_rotated_logs(const std::filesystem::path& dir,
                                                    std::string_view prefix, std::uint64_t keep) {
  // Names no open file, so no match is spared: keep 0 removes every regular file with the prefix.
  return prune_files(dir, prefix, keep, {});
}

}  // namespace zinq::telemetry
