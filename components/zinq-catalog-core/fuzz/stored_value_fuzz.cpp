// The stored-value reader from arbitrary bytes: an input read as a stored value either opens
// (and then seals and opens again to the same record) or is refused with a text; sealed as a
// record, it opens back to itself and to nothing under another id.

#include <cstdlib>
#include <span>

#include "../src/sealed_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::catalog_core;
  static const std::array<std::uint8_t, 32> raw = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static const zinq::security::Secret32 key{std::span<const std::uint8_t, 32>(raw)};
  static const detail::SealingKeys keys(key);
  static const auto stored = detail::stored_key_of(keys, "did:key:z6Mkfuzz");
  std::span<const std::uint8_t> input(data, size);

  auto opened = detail::open_value(keys, "peers", stored, input);
  if (opened) {
    auto again = detail::open_value(keys, "peers", stored,
                                    detail::seal_value(keys, "peers", stored, opened->key, opened->value));
    if (!again || again->key != opened->key || again->value != opened->value) std::abort();
  }
  const auto sealed = detail::seal_value(keys, "peers", stored, "did:key:z6Mkfuzz", input);
  auto back = detail::open_value(keys, "peers", stored, sealed);
  if (!back || back->key != "did:key:z6Mkfuzz" ||
      !std::equal(back->value.begin(), back->value.end(), input.begin(), input.end())) {
    std::abort();
  }
  const auto other = detail::stored_key_of(keys, "did:key:z6Mkother");
  if (detail::open_value(keys, "peers", other, sealed) || detail::open_value(keys, "hosting", stored, sealed)) {
    std::abort();
  }
  return 0;
}
