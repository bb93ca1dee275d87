/*
 * Supplies input bytes in blocks from a string, a string doled out in small steps, a standard
 * stream or a C file. Each read fills at most the caller's buffer and returns the count, and once
 * the data is used up that count is 0. The string sources keep a view that shrinks from the front;
 * FileSource owns its handle from open until destruction.
 */
#include <zinq/rdf_model/byte_source.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zinq::rdf_model {

std::expected<std::size_t, std::string> StringSource::read(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), rest_.size());
  std::memcpy(buffer.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

std::expected<std::size_t, std::string> ChunkedSource::read(std::span<char> buffer) {
  const std::size_t n = std::min({buffer.size(), rest_.size(), step_});
  std::memcpy(buffer.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

std::expected<std::size_t, std::string> StreamSource::read(std::span<char> buffer) {
  stream_.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  const auto n = static_cast<std::size_t>(stream_.gcount());
  // An error counts only when nothing was read, so bytes that arrived before it are still handed
  // over.
  if (n == 0 && stream_.bad()) return std::unexpected(std::string("stream read failed"));
  return n;
}

std::expected<std::unique_ptr<FileSource>, std::string> FileSource::open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return std::unexpected("cannot open " + path + ": " + std::strerror(errno));
  }
  return std::unique_ptr<FileSource>(new FileSource(file));
}

FileSource::~FileSource() { std::fclose(file_); }

std::expected<std::size_t, std::string> FileSource::read(std::span<char> buffer) {
  const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file_);
  if (n == 0 && std::ferror(file_) != 0) {
    return std::unexpected(std::string("read failed: ") + std::strerror(errno));
  }
  return n;
}

}  // namespace zinq::rdf_model
