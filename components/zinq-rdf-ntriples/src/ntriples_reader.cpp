// The streaming N-Triples reader: splits the document into physical lines in a buffer that
// holds the current line (growing only for a line longer than the buffer) and reads each.
#include <zinq/rdf_ntriples/ntriples_reader.hpp>

#include <cstring>
#include <memory>
#include <string>

namespace zinq::rdf_ntriples {

namespace {

constexpr std::size_t kChunk = 1 << 16;

}  // namespace

std::expected<std::uint64_t, rdf_model::RdfParseError> read_ntriples(
    rdf_model::ByteSource& source, const rdf_model::TripleSink& sink) {
  // Not zeroed: only [begin, end) is ever read.
  std::size_t capacity = kChunk;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t begin = 0;  // start of the unread part
  std::size_t end = 0;    // end of the bytes read
  bool eof = false;
  bool after_cr = false;  // a line feed right after a carriage return ends no further line
  std::uint64_t line_number = 0;
  std::uint64_t offset = 0;  // document offset of buffer[0]
  std::uint64_t count = 0;
  rdf_model::RdfTriple triple;

  std::size_t scanned = 0;  // bytes from `begin` known to hold no line end
  for (;;) {
    const char* data = buffer.get();
    const char* from = data + begin + scanned;
    const char* stop = static_cast<const char*>(std::memchr(from, '\n', data + end - from));
    const char* cr_limit = stop != nullptr ? stop : data + end;
    if (const void* cr = std::memchr(from, '\r', cr_limit - from)) stop = static_cast<const char*>(cr);
    if (stop == nullptr && !eof) {
      // Keep the partial line and read more.
      std::memmove(buffer.get(), buffer.get() + begin, end - begin);
      offset += begin;
      end -= begin;
      begin = 0;
      scanned = end;
      if (end == capacity) {
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity * 2);
        std::memcpy(bigger.get(), buffer.get(), end);
        buffer = std::move(bigger);
        capacity *= 2;
      }
      auto got = source.read(std::span<char>(buffer.get() + end, capacity - end));
      if (!got) {
        return std::unexpected(rdf_model::RdfParseError{
            "line " + std::to_string(line_number + 1) + ": read failed: " + got.error(),
            tokenizer::SourcePosition{line_number + 1, 1, offset + end},
            rdf_model::RdfSyntax::NTriples});
      }
      if (*got == 0) eof = true;
      end += *got;
      continue;
    }
    const std::size_t line_end = stop != nullptr ? static_cast<std::size_t>(stop - data) : end;
    if (line_end == end && begin == end) break;  // nothing left
    const bool lf_after_cr = after_cr && line_end == begin && stop != nullptr && *stop == '\n';
    if (!lf_after_cr) {
      ++line_number;
      const std::string_view line(data + begin, line_end - begin);
      auto read = parse_ntriples_line_into(line, line_number, triple);
      if (!read) {
        read.error().position.offset += offset + begin;
        return std::unexpected(std::move(read.error()));
      }
      if (*read) {
        ++count;
        if (!sink(triple)) {
          return std::unexpected(rdf_model::RdfParseError{
              "line " + std::to_string(line_number) + ": " + rdf_model::kStoppedByConsumer,
              tokenizer::SourcePosition{line_number, 1, offset + begin},
              rdf_model::RdfSyntax::NTriples});
        }
      }
    }
    if (stop == nullptr) break;
    after_cr = *stop == '\r';
    begin = line_end + 1;
    scanned = 0;
  }
  return count;
}

std::expected<std::vector<rdf_model::RdfTriple>, rdf_model::RdfParseError> parse_ntriples(
    std::string_view text) {
  rdf_model::StringSource source(text);
  std::vector<rdf_model::RdfTriple> triples;
  auto read = read_ntriples(source, [&](const rdf_model::RdfTriple& triple) {
    rdf_model::emit_triple(triples, triple);
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return triples;
}

}  // namespace zinq::rdf_ntriples
