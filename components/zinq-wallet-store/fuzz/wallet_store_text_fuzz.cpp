// The wallet store's reader on any bytes: it never crashes, and what it accepts is written
// back to a text that reads as the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zinq/wallet_store/wallet_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = zinq::wallet_store::parse_wallet_store_text(text);
  if (!file) return 0;
  auto again = zinq::wallet_store::parse_wallet_store_text(zinq::wallet_store::wallet_store_text(*file));
  if (!again || !(*again == *file)) std::abort();
  return 0;
}
