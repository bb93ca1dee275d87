// Feeds arbitrary bytes to the posting-list block readers: "PLST" of every version and "PLCK"
// chunks. A version-1 block that reads must encode back to a block of the same ids.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <zinq/storage/posting_list.hpp>

using namespace zinq::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  PostingIds chunk_ids;
  (void)read_plck_chunk(bytes, chunk_ids);
  auto parsed = parse_posting_block(bytes);
  if (!parsed || parsed->version != 1) return 0;
  PostingList list{std::nullopt, parsed->ids};
  auto encoded = encode_posting_v1(list);
  if (!encoded) std::abort();
  auto back = read_posting_ids(*encoded);
  if (!back || *back != parsed->ids) std::abort();
  return 0;
}
