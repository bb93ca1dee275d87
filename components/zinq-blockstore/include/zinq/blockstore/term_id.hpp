// TermId: the 16-byte name of an RDF term (the first 16 bytes of the BLAKE3 hash of the term's
// byte string), and the functions that compute it for every kind of term.
//
// Every writer and reader of stored quads must compute the same 16 bytes for the same term, so
// the byte string hashed for each kind of term is fixed here and nowhere else. Ids compare and
// order by their bytes as unsigned numbers, byte 0 most significant. All functions are pure and
// may be called from any thread.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zinq::blockstore {

struct TermId {
  static constexpr std::size_t kSize = 16;
  std::array<std::uint8_t, kSize> bytes{};

  // Unsigned byte order, byte 0 most significant (std::array's own ordering is missing from
  // some standard libraries). Compared as two big-endian 64-bit halves, which is the same order
  // and spares a library call per comparison in the sets of ids.
  friend std::strong_ordering operator<=>(const TermId& a, const TermId& b) {
    if (auto high = a.half(0) <=> b.half(0); high != 0) return high;
    return a.half(8) <=> b.half(8);
  }
  friend bool operator==(const TermId& a, const TermId& b) {
    return std::memcmp(a.bytes.data(), b.bytes.data(), kSize) == 0;
  }

 private:
  // Bytes at..at+7 as a number whose most significant byte is bytes[at].
  [[nodiscard]] std::uint64_t half(std::size_t at) const noexcept {
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
};

// The graph that quads written without a graph belong to.
inline constexpr std::string_view kDefaultGraphIri = "urn:zinq:graph:default";
// Prefix of the dictionary text of a blank node.
inline constexpr std::string_view kBlankNodePrefix = "urn:zinq:bnode:";
inline constexpr std::string_view kRdfLangString =
    "http://www.w3.org/1999/02/22-rdf-syntax-ns#langString";

// The id of a text: an IRI, a blank node's dictionary text, or a literal's lexical form.
[[nodiscard]] TermId iri_id128(std::string_view text);
[[nodiscard]] TermId iri_id128(std::span<const std::uint8_t> bytes);
// "urn:zinq:bnode:" followed by the label.
[[nodiscard]] TermId blank_node_id128(std::string_view label);
// The datatype IRI followed by the lexical form, without separator.
[[nodiscard]] TermId typed_literal_id128(std::string_view datatype, std::string_view lexical);
// rdf:langString, the tag and the lexical form, without separators.
[[nodiscard]] TermId lang_literal_id128(std::string_view tag, std::string_view lexical);
// The 48 bytes subject, predicate, object.
[[nodiscard]] TermId triple_id128(const TermId& subject, const TermId& predicate,
                                  const TermId& object);
// The 32 bytes a then b; the key of the predicate-object index is pair_id128(predicate, object).
[[nodiscard]] TermId pair_id128(const TermId& a, const TermId& b);
// The id of a graph IRI, or of "urn:zinq:graph:default" when none is given.
[[nodiscard]] TermId graph_id_or_default(std::optional<std::string_view> graph_iri);

// 32 lower-case hexadecimal digits, byte 0 first.
[[nodiscard]] std::string term_id_hex(const TermId& id);

// Hash for unordered containers. Ids are BLAKE3 output, so their first bytes are already
// uniformly distributed.
struct TermIdHash {
  std::size_t operator()(const TermId& id) const noexcept {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
  }
};

}  // namespace zinq::blockstore

template <>
struct std::hash<zinq::blockstore::TermId> : zinq::blockstore::TermIdHash {};
