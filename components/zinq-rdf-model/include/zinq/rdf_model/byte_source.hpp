// ByteSource: where a streaming reader pulls a document from, a piece at a time, so that a
// document of any size is read without holding it in memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <expected>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zinq::rdf_model {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies the next bytes of the document into `buffer` and says how many; 0 only at the end of
  // the document. A failure is a text that the reader reports.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
};

// A text held by the caller; the text must outlive the source.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view text) : rest_(text) {}
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

 private:
  std::string_view rest_;
};

// A text held by the caller, handed out at most `step` bytes per read: tests and fuzzers use it
// to put a buffer end inside every token.
class ChunkedSource final : public ByteSource {
 public:
  ChunkedSource(std::string_view text, std::size_t step) : rest_(text), step_(step == 0 ? 1 : step) {}
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

 private:
  std::string_view rest_;
  std::size_t step_;
};

class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(std::istream& stream) : stream_(stream) {}
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

 private:
  std::istream& stream_;
};

class FileSource final : public ByteSource {
 public:
  // "cannot open {path}: {system message}" when the file cannot be opened.
  [[nodiscard]] static std::expected<std::unique_ptr<FileSource>, std::string> open(
      const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

 private:
  explicit FileSource(std::FILE* file) : file_(file) {}
  std::FILE* file_;
};

}  // namespace zinq::rdf_model
