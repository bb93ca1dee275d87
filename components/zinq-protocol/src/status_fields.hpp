#pragma once
// Helpers shared by the hand-written readers of the status records: walking a map of named
// fields, checking the required ones, and turning the errors of the identifier parsers into
// record errors.

#include <array>
#include <bitset>
#include <cstddef>
#include <string_view>

#include "zinq/core/name_error.hpp"
#include "zinq/protocol/cbor_reader.hpp"

namespace zinq::protocol::detail {

template <std::size_t N>
std::size_t field_index(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return i;
  }
  return N;
}

// Reads the map at the reader's position (tags skipped; definite or indefinite). Each key
// must be a text or byte string; a key among `names` calls `read_field(index)` for its value,
// any other key is skipped with its value. A name met twice fails with "duplicate field" before
// its value is read. Returns which names were met.
template <std::size_t N, class ReadField>
Decoded<std::bitset<N>> read_named_fields(CborReader& r, const std::array<std::string_view, N>& names,
                                          ReadField&& read_field) {
  auto head = r.read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  if (head->major != Major::Map) {
    return std::unexpected(RecordError::invalid_type(describe_item(*head), "map"));
  }
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  std::bitset<N> seen;
  for (std::uint64_t i = 0;; ++i) {
    auto more = r.has_next(*head, i);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto key = r.read_name();
    if (!key) return std::unexpected(key.error());
    std::size_t index = field_index(names, key->bytes);
    if (index == N) {
      if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
      continue;
    }
    if (seen[index]) return std::unexpected(RecordError::duplicate_field(names[index]));
    seen.set(index);
    if (auto e = read_field(index); !e) return std::unexpected(e.error());
  }
  r.leave();
  return seen;
}

// "missing field `{}`" for the first of `required` (indices into `names`, in the order they
// are checked) that was not met.
template <std::size_t N, std::size_t M>
Decoded<void> check_required(const std::bitset<N>& seen, const std::array<std::string_view, N>& names,
                             const std::array<std::size_t, M>& required) {
  for (std::size_t index : required) {
    if (!seen[index]) return std::unexpected(RecordError::missing_field(names[index]));
  }
  return {};
}

inline RecordError name_error(const core::NameError& error) {
  return RecordError::semantic(error.to_string());
}

}  // namespace zinq::protocol::detail
