// The byte pipe as its reader sees it: a read large enough for several waiting pieces takes
// them all in one call and keeps their order; a failure written after them comes with the next
// read, never in place of bytes written before it; the end after the bytes reads as 0.

#include "executor/stream/byte_pipe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zinq/runtime/runtime.hpp>

namespace zinq::host::stream {
namespace byte_pipe_test {
namespace {

struct Read {
  std::string bytes;
  std::string error;
  bool ended = false;
};

// Reads with a buffer of `size` until the end or a failure; one entry per call.
std::vector<Read> read_all(runtime::Runtime& rt, network::DownloadBody& body, std::size_t size) {
  std::vector<Read> out;
  std::vector<std::uint8_t> buffer(size);
  for (;;) {
    auto got = rt.block_on(body.read_some(buffer)).value();
    Read r;
    if (!got) {
      r.error = got.error();
    } else if (*got == 0) {
      r.ended = true;
    } else {
      r.bytes.assign(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    out.push_back(r);
    if (!got || *got == 0) return out;
  }
}

std::string text_of(std::size_t n, char first) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

TEST(BytePipe, WaitingPiecesJoinOneReadAndAFailureFollowsTheirBytes) {
  runtime::Runtime rt(2);
  struct Case {
    const char* name;
    std::size_t written;  // bytes written before the end or the failure
    bool fails;
    std::size_t buffer;
  };
  // The pipe's channel takes three items (pieces, or the failure), so each case fits unread.
  const Case cases[] = {
      {"three pieces, one big read, clean end", 3 * kBytePipePiece, false, 65'536},
      {"two pieces, one big read, then a failure", 2 * kBytePipePiece, true, 65'536},
      {"a piece and a half, small reads, then a failure", kBytePipePiece * 3 / 2, true, 1000},
      {"nothing, then a failure", 0, true, 65'536},
      {"nothing, clean end", 0, false, 65'536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytePipe pipe = make_byte_pipe();
    const std::string text = text_of(c.written, 'a');
    ASSERT_TRUE(rt.block_on(pipe.writer->write(text)).value().has_value());
    if (c.fails) rt.block_on(pipe.writer->fail("block not found: 00")).value();
    pipe.writer.reset();
    const std::vector<Read> reads = read_all(rt, *pipe.reader, c.buffer);
    std::string joined;
    for (std::size_t i = 0; i + 1 < reads.size(); ++i) {
      EXPECT_TRUE(reads[i].error.empty() && !reads[i].ended);
      joined += reads[i].bytes;
    }
    EXPECT_EQ(joined, text);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().error, c.fails ? "block not found: 00" : "");
    EXPECT_EQ(reads.back().ended, !c.fails);
    if (c.buffer >= text.size() && !text.empty()) {
      EXPECT_EQ(reads.size(), 2u) << "the waiting pieces were not read in one call";
    }
  }
}

}  // namespace
}  // namespace byte_pipe_test
}  // namespace zinq::host::stream
