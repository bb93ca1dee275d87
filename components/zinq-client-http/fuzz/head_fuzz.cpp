// The answer head found piece by piece, however the body is cut, must be the one found in the
// whole body at once: the same head, the same variables, the same error, the same bytes left.
// The first input byte picks the piece size (1 to 256), the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zinq/client_http/sparql_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::client_http;
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string whole(body);
  const auto at_once = parse_response_head(whole, true);

  std::string buffer;
  ResponseHeadScanner scanner;
  std::size_t fed = 0;
  for (;;) {
    const bool complete = fed >= body.size();
    const auto scanned = scanner.scan(buffer, complete);
    if (!scanned || *scanned || complete) {
      if (scanned.has_value() != at_once.has_value()) __builtin_trap();
      if (scanned && *scanned != *at_once) __builtin_trap();
      if (!scanned && scanned.error() != at_once.error()) __builtin_trap();
      // What is left for the rows: the bytes after the head and those not yet read.
      if (scanned && *scanned && buffer + std::string(body.substr(fed)) != whole) __builtin_trap();
      return 0;
    }
    const std::string_view next = body.substr(fed, piece);
    buffer += next;
    fed += next.size();
  }
}
