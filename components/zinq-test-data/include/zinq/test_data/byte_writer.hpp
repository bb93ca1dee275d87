// ByteWriter: where the N-Triples sink sends its lines. Anything that accepts bytes and may fail
// with an I/O error: a growing text in memory, or a file behind a buffer of chosen size. A
// writer belongs to its caller and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zinq::test_data {

// An I/O error of a writer. `code` is the errno value (0 when there is none).
struct WriteError {
  int code = 0;
  std::string detail;

  // The detail, then ": " and the system's text for the code when there is one.
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Takes all of `bytes` or fails; what an earlier call took stays taken.
  [[nodiscard]] virtual std::expected<void, WriteError> write(std::string_view bytes) = 0;
};

// Appends to a text that the caller owns and that outlives the writer. Never fails.
class StringWriter final : public ByteWriter {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  [[nodiscard]] std::expected<void, WriteError> write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
};

// A file created (or truncated) at `path`, written through a buffer of `buffer_size` bytes.
// Bytes still in the buffer reach the file at flush(); the destructor flushes and closes but
// can report nothing, so a caller that cares calls flush() (or close()) itself.
class FileWriter final : public ByteWriter {
 public:
  static constexpr std::size_t kDefaultBufferSize = 8192;

  // "cannot create {path}" with the system's reason when the file cannot be opened.
  [[nodiscard]] static std::expected<FileWriter, WriteError> create(
      const std::string& path, std::size_t buffer_size = kDefaultBufferSize);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  FileWriter(const FileWriter&) = delete;
  ~FileWriter() override;

  // Errors read "write {path}" with the system's reason.
  [[nodiscard]] std::expected<void, WriteError> write(std::string_view bytes) override;
  [[nodiscard]] std::expected<void, WriteError> flush();
  // Flushes and closes; later writes fail.
  [[nodiscard]] std::expected<void, WriteError> close();

 private:
  FileWriter(int fd, std::string path, std::size_t buffer_size);
  [[nodiscard]] std::expected<void, WriteError> write_all(std::string_view bytes);

  int fd_;
  std::string path_;
  std::string buffer_;  // pending bytes; its capacity is the buffer size
  std::size_t buffer_size_;
};

}  // namespace zinq::test_data
