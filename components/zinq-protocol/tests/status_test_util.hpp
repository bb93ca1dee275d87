#pragma once
// Helpers of the status-record tests: building CBOR inputs with the writer, reading outcomes
// as texts, and node keys from fixed secrets.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "zinq/node_identity/identity.hpp"
#include "zinq/protocol/cbor_reader.hpp"
#include "zinq/protocol/cbor_writer.hpp"

namespace zinq::protocol::test {

inline std::vector<std::uint8_t> cbor(const std::function<void(CborWriter&)>& build) {
  CborWriter w;
  build(w);
  return w.take();
}

// The error text of a failed read: the message of a semantic error, the display text of the
// others; "(decoded)" when the read succeeded.
template <class T>
std::string outcome(const Decoded<T>& result) {
  if (result) return "(decoded)";
  const auto& e = result.error();
  return e.kind == RecordError::Kind::Semantic ? e.message : e.to_string();
}

// The identity whose node secret is 32 bytes of `seed`.
inline node_identity::Identity test_identity(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(seed);
  return node_identity::identity_from_secret_key(security::Secret32(std::span(bytes)));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace zinq::protocol::test
