// A SPARQL JSON answer read in randomly sized pieces must give exactly the rows, errors and end
// that the same answer gives read whole. The first four input bytes seed the piece sizes (1 to
// 64 bytes each), the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/reading_transcript.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::client_http;
  if (size < 4) return 0;
  std::uint32_t state =
      static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
      static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  const std::string_view body(reinterpret_cast<const char*>(data + 4), size - 4);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < body.size();) {
    state = state * 1664525U + 1013904223U;
    const std::size_t length = 1 + (state >> 26);
    pieces.push_back(body.substr(at, length));
    at += pieces.back().size();
  }
  const std::string whole = zinq::client_http::testing::transcript_of_pieces({body});
  if (zinq::client_http::testing::transcript_of_pieces(pieces) != whole) __builtin_trap();
  // The one-pass reader of the common shape never disagrees with the strict reader.
  if (auto common = read_common_binding(body)) {
    auto strict = read_binding_object(body);
    if (!strict) __builtin_trap();
    auto row = convert_binding(*strict);
    if (!row || *row != *common) __builtin_trap();
  }
  return 0;
}
