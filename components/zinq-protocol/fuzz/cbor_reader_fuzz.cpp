// Feeds arbitrary bytes to the CBOR reader through every entry a peer can reach: record and
// enumeration decoders, skipping, and the buffered value tree. Whatever the input, a read
// ends with a value or a RecordError, within the nesting budget and without reading past the
// input. What decodes must encode and decode again to the same value. Lists are also read
// under a small decoded-size cap, which a read must never pass; the seeds include lists long
// enough to reach it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "../tests/sample_records.hpp"
#include "zinq/protocol/buffered.hpp"

namespace {

using namespace zinq::protocol;

template <class T>
void round_trip(std::span<const std::uint8_t> input) {
  auto value = decode<T>(input);
  if (!value) {
    (void)value.error().to_string();
    return;
  }
  (void)diagnostic_text(*value);
  auto again = decode<T>(encode(*value));
  if (!again || !(*again == *value)) std::abort();
}

template <class T>
void capped(std::span<const std::uint8_t> input) {
  constexpr std::size_t kCap = 4096;
  CborReader reader(input);
  reader.set_decoded_limit(kCap);
  T out{};
  (void)read_value(reader, out);
  if (reader.decoded_bytes() > kCap) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  round_trip<sample::Everything>(input);
  round_trip<sample::AdminRequest>(input);
  round_trip<sample::WalletOperation>(input);
  round_trip<sample::CriteriaRequest>(input);
  round_trip<sample::CustodyRequest>(input);

  capped<std::vector<std::string>>(input);
  capped<std::vector<std::uint64_t>>(input);
  capped<std::map<std::string, std::vector<std::uint8_t>>>(input);

  CborReader skipper(input);
  if (skipper.skip_value() && skipper.position() > size) std::abort();
  CborReader tree_reader(input);
  if (auto tree = read_value_tree(tree_reader)) {
    const std::string_view names[] = {"a", "b", "c"};
    (void)variant_from_value(*tree, names, true);
    (void)decode_buffered<sample::Everything>(*tree);
    (void)decode_buffered<sample::AdminRequest>(*tree);
    if (auto tagged = split_tagged(*tree, "op", names)) {
      (void)decode_buffered<sample::WorkspaceHosting>(tagged->rest);
    }
  }
  return 0;
}
