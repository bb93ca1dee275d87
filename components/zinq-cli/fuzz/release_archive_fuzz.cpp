// The release archive reader on any bytes: it never crashes, never holds more than the entry
// limit, and a map it returns holds every required program.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zinq/cli/upgrade.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  auto read = zinq::cli::extract_release_binaries(
      std::string_view(reinterpret_cast<const char*>(data), size), kLimit);
  if (!read) return 0;
  for (std::string_view name : zinq::cli::kReleaseBinaryNames) {
    const auto found = read->find(name);
    if (found == read->end()) {
      if (name != zinq::cli::kOptionalReleaseBinary) std::abort();
      continue;
    }
    if (found->second.size() > kLimit) std::abort();
  }
  if (read->size() > 4) std::abort();
  return 0;
}
