// The parallel N-Triples encoder over a ByteSource that hands out a few bytes at a time (as a
// network payload does): the same quads as the sequential encoder line by line, and a source's
// failure ends the batches with its text.

#include <zinq/executor/ntriples_encode.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zinq/storage/dictionary.hpp>

namespace {

namespace ex = zinq::executor;
namespace bs = zinq::blockstore;

// A ByteSource that hands out its text in pieces of at most five bytes and then reports an error
// where another source would report its end. The failure therefore comes only after every byte has
// been delivered, which is what lets the test below expect both lines and the error.
class FailingSource final : public zinq::rdf_model::ByteSource {
 public:
  explicit FailingSource(std::string text) : text_(std::move(text)) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    if (at_ == text_.size()) return std::unexpected(std::string("connection reset"));
    // The smallest of three limits: the caller's buffer, the bytes left and five. With 83 bytes
    // left and a 16-byte buffer, for instance, it gives 5.
    const std::size_t n = std::min<std::size_t>({buffer.size(), text_.size() - at_, 5});
    std::copy_n(text_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

TEST(NTriplesEncodeSource, ChunkedSourceGivesTheSequentialQuads) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += "<http://e/s" + std::to_string(i % 17) + "> <http://e/p" + std::to_string(i % 3) + "> \"" +
            std::to_string(i) + "\"@en .\n";
    // A comment line and an empty line count as lines but state no quad, so the line count and the
    // quad count differ: six insertions add twelve lines to the 300 quads.
    if (i % 50 == 0) text += "# a comment\n\n";
  }
  zinq::storage::Dictionary sequential_terms;
  ex::SequentialEncoder sequential(sequential_terms);
  std::vector<bs::EncodedQuad> expected;
  std::uint64_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    // Keeps the newline in the line. The text ends with a newline, so the search finds one for
    // each start before the end.
    const std::size_t end = text.find('\n', at) + 1;
    bs::EncodedQuad quad;
    std::string why;
    auto stated = sequential.line(std::string_view(text).substr(at, end - at), ++number, quad, why);
    ASSERT_TRUE(stated) << why;
    if (*stated) expected.push_back(quad);
    at = end;
  }
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    zinq::rdf_model::ChunkedSource source(text, step);
    zinq::storage::Dictionary terms;
    ex::SequentialEncoder encoder(terms);
    ex::ParallelEncoder reader(source, {.workers = 3, .chunk_bytes = 64, .in_flight = 4});
    std::vector<bs::EncodedQuad> got;
    std::uint64_t lines = 0;
    while (auto batch = reader.next()) {
      ex::intern_batch_iris(*batch, terms);
      got.insert(got.end(), batch->quads.begin(), batch->quads.end());
      EXPECT_FALSE(ex::batch_end(*batch, lines, encoder));
    }
    // The two sides used separate dictionaries, so equality also requires that a term's encoding
    // does not depend on the dictionary or on the way the text was cut.
    EXPECT_EQ(got, expected) << "step " << step;
    EXPECT_EQ(lines, number);
  }
}

TEST(NTriplesEncodeSource, ASourceFailureEndsTheBatches) {
  FailingSource source("<http://e/s> <http://e/p> <http://e/o> .\n<http://e/s> <http://e/p> \"x\" .\n");
  zinq::storage::Dictionary terms;
  ex::SequentialEncoder encoder(terms);
  ex::ParallelEncoder reader(source, {.workers = 2, .chunk_bytes = 16});
  std::optional<std::string> failure;
  std::uint64_t lines = 0;
  std::size_t quads = 0;
  while (auto batch = reader.next()) {
    // Counted before the error is looked at, so quads that arrive in the failing batch are
    // included.
    quads += batch->quads.size();
    if (auto error = ex::batch_end(*batch, lines, encoder)) failure = error;
  }
  EXPECT_EQ(failure, "connection reset");
  EXPECT_EQ(quads, 2U);
}

}  // namespace
