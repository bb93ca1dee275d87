// Feeds arbitrary bytes to the dictionary block readers: the "DICT" header check, the
// version-1 block, the version-2 directory and the "DKCK" chunk. A version-1 block that reads
// must encode and read back to the same dictionary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include <zinq/storage/dictionary_blocks.hpp>

using namespace zinq::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  Dictionary chunked;
  (void)read_dkck_chunk(bytes, chunked);
  auto version = check_dict_header(bytes);
  if (!version) return 0;
  if (*version == 2) {
    (void)read_dict_v2_directory(bytes);
    return 0;
  }
  auto dictionary = read_dict_v1_block(bytes);
  if (!dictionary) return 0;
  auto encoded = encode_dictionary(*dictionary);
  if (!encoded) std::abort();
  if (const auto* block = std::get_if<zinq::blockstore::Bytes>(&*encoded)) {
    auto back = read_dict_v1_block(*block);
    if (!back || back->iris() != dictionary->iris() ||
        back->triple_terms() != dictionary->triple_terms()) {
      std::abort();
    }
  }
  return 0;
}
