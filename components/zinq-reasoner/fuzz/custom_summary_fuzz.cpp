// Decoding a stored custom summary never crashes; whatever decodes re-encodes and decodes to
// the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <zinq/reasoner/artifacts.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto decoded = zinq::reasoner::decode_custom_summary(bytes);
  if (decoded) {
    const auto again = zinq::reasoner::decode_custom_summary(zinq::reasoner::encode_summary(*decoded));
    if (!again || !(*again == *decoded)) std::abort();
  }
  return 0;
}
