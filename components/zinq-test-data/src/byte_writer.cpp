/*
 * Turns a WriteError into text and implements the file-backed writer over POSIX descriptors. Small
 * writes gather in memory, and write_all pushes bytes to the descriptor when the buffer lacks
 * room, at flush or at close. A descriptor of -1 marks a writer that was closed or moved from, and
 * write, close and the destructor test it first.
 */
#include <zinq/test_data/byte_writer.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zinq::test_data {

std::string WriteError::to_string() const {
  if (code == 0) return detail;
  return detail + ": " + std::strerror(code);
}

std::expected<FileWriter, WriteError> FileWriter::create(const std::string& path,
                                                         std::size_t buffer_size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // errno is read before the message is built, because braced initializers are evaluated left to
  // right.
  if (fd < 0) return std::unexpected(WriteError{errno, "cannot create " + path});
  return FileWriter(fd, path, buffer_size);
}

FileWriter::FileWriter(int fd, std::string path, std::size_t buffer_size)
    : fd_(fd), path_(std::move(path)), buffer_size_(buffer_size == 0 ? 1 : buffer_size) {
  buffer_.reserve(buffer_size_);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      buffer_size_(other.buffer_size_) {}

FileWriter::~FileWriter() {
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
  }
}

std::expected<void, WriteError> FileWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(WriteError{errno, "write " + path_});
    }
    // A short write is normal; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, WriteError> FileWriter::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(WriteError{EBADF, "write " + path_});
  if (buffer_.size() + bytes.size() <= buffer_size_) {
    buffer_.append(bytes);
    return {};
  }
  // Pending bytes go first to keep the order. With size 8, 5 pending and 4 arriving, the 5 are
  // written and the 4 buffered.
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= buffer_size_) return write_all(bytes);
  buffer_.append(bytes);
  return {};
}

std::expected<void, WriteError> FileWriter::flush() {
  if (buffer_.empty()) return {};
  if (fd_ < 0) return std::unexpected(WriteError{EBADF, "write " + path_});
  auto written = write_all(buffer_);
  // What could not be written is dropped with the error: a retry would repeat a partial line.
  buffer_.clear();
  return written;
}

std::expected<void, WriteError> FileWriter::close() {
  if (fd_ < 0) return {};
  auto flushed = flush();
  // The descriptor is given up even when the flush failed, so the destructor does not close it
  // again.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && flushed) return std::unexpected(WriteError{errno, "close " + path_});
  return flushed;
}

}  // namespace zinq::test_data
