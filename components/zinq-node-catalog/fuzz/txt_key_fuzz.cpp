// DNS TXT key texts from arbitrary bytes: a key that is accepted is a curve point, and its
// 64-digit hex form reads back to the same key.

#include <cstdlib>
#include <string>
#include <string_view>

#include "zinq/node_catalog/dns_txt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::node_catalog;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = parse_txt_public_key(text);
  if (!key) return 0;
  if (!zinq::core::node_id_from_bytes(*key)) std::abort();
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (auto b : *key) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  auto again = parse_txt_public_key(hex);
  if (!again || *again != *key) std::abort();
  return 0;
}
