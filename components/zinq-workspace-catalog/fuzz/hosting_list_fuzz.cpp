// Stored hosting lists and workspace profiles from arbitrary bytes: what reads writes a value
// that reads back equal.

#include <cstdlib>
#include <span>

#include "zinq/workspace_catalog/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq;
  std::span<const std::uint8_t> input(data, size);
  if (auto list = workspace_catalog::decode_hosting_list(input)) {
    auto again = workspace_catalog::decode_hosting_list(workspace_catalog::encode_hosting_list(*list));
    if (!again || *again != *list) std::abort();
  }
  if (auto profile = protocol::decode_workspace_profile(input)) {
    std::vector<std::uint8_t> bytes;
    protocol::encode_workspace_profile(*profile, bytes);
    auto again = protocol::decode_workspace_profile(bytes);
    if (!again || *again != *profile) std::abort();
  }
  return 0;
}
