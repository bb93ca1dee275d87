// Where the reader's input window says an offset stands, against the whole text's own
// positions: line feeds, lone carriage returns and CRLF, multi-byte characters, offsets asked
// in and out of order, and sources that hand out a few bytes at a time so the window drops
// its front between asks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/tokenizer/source_position.hpp>

#include "turtle_input.hpp"

namespace {

using zinq::rdf_turtle::detail::TurtleInput;
using zinq::tokenizer::source_position_at;

bool starts_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// A text of the given number of fragments in a seeded order.
std::string mixed_text(std::uint32_t seed, std::size_t fragments) {
  static const char* const kFragments[] = {"<s> <p> 'o' .", "\n", "\r\n", "\r", "\xC3\xA9",
                                        "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "  ", "\n\n",
                                        "x", "\"\"\"a\nb\"\"\""};
  std::mt19937 rng(seed);
  std::string text;
  for (std::size_t i = 0; i < fragments; ++i) text += kFragments[rng() % std::size(kFragments)];
  return text;
}

// Walks the cursor through `text` read `step` bytes at a time, setting and clearing a mark,
// and asks for the position of character boundaries still held: mostly the latest one, at
// times an earlier one. Every answer must be the whole text's position of that offset.
void walk(const std::string& text, std::size_t step, std::uint32_t seed) {
  zinq::rdf_model::ChunkedSource source(text, step);
  TurtleInput in(source);
  std::mt19937 rng(seed);
  std::uint64_t held_from = 0;  // no byte at or after this one has been dropped
  bool marked = false;
  std::uint64_t mark = 0;
  const auto after_fill = [&](std::uint64_t cursor_before) {
    held_from = marked ? std::min(mark, cursor_before) : cursor_before;
  };
  while (in.offset() < text.size()) {
    switch (rng() % 5) {
      case 0:
      case 1: {
        const std::size_t want = 1 + rng() % 9;
        const std::uint64_t before = in.offset();
        (void)in.ensure(want);  // short only at the end of the text
        after_fill(before);
        in.advance(std::min(want, in.available()));
        break;
      }
      case 2:
        if (marked) {
          in.clear_mark();
          marked = false;
        } else {
          in.set_mark();
          marked = true;
          mark = in.offset();
        }
        break;
      default: {
        std::uint64_t at = in.offset();
        if (rng() % 4 == 0 && at > held_from) at = held_from + rng() % (at - held_from + 1);
        while (at > held_from && at < text.size() && !starts_character(text[at])) --at;
        if (at < text.size() && !starts_character(text[at])) break;
        const auto got = in.position_at(at);
        const auto want = source_position_at(text, at);
        ASSERT_EQ(got, want) << "step " << step << ", seed " << seed << ", offset " << at
                             << ": " << got.diagnostic() << " vs " << want.diagnostic();
      }
    }
  }
  const auto end = in.position_at(text.size());
  EXPECT_EQ(end, source_position_at(text, text.size())) << "step " << step << ", seed " << seed;
}

TEST(TurtleInput, PositionsMatchTheWholeTextAcrossDropsAndOrder) {
  const std::vector<std::string> fixed = {
      "",
      "\n",
      "a\r\nb\rc\nd",
      "\r\r\r\n\n\r",
      "\xC3\xA9t\xC3\xA9\n\xE2\x82\xAC\xF0\x9F\x98\x80 x\n",
      "no line ends at all, just one long line of text",
  };
  for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                 std::size_t{64}, TurtleInput::kChunk}) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      for (const auto& text : fixed) walk(text, step, seed);
      walk(mixed_text(seed, 400), step, seed);
    }
  }
}

// A position asked for after a later one comes from a fresh count, and the later one after it
// still answers right.
TEST(TurtleInput, EarlierOffsetAfterLaterOne) {
  const std::string text = "ab\ncd\xC3\xA9\r\nef\ngh";
  zinq::rdf_model::StringSource source(text);
  TurtleInput in(source);
  ASSERT_TRUE(in.ensure(text.size()));
  const std::size_t order[] = {12, 3, 0, 14, 7, 7, 10, 5, 1};
  for (const std::size_t at : order) {
    EXPECT_EQ(in.position_at(at), source_position_at(text, at)) << "offset " << at;
  }
}

}  // namespace
