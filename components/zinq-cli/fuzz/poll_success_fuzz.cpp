// The sign-in poll answer's reader on any bytes: it never crashes and never accepts a body
// that does not hold both texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zinq/cli/wallet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto read = zinq::cli::read_poll_success(body);
  if (read && body.find('"') == std::string_view::npos) std::abort();
  return 0;
}
