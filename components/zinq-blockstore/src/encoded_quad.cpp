/*
 * Stores short byte strings in place and long ones on the heap, and derives from a quad's object
 * its id and from the whole quad a hash for unordered containers. Both switch on the object's
 * kind.
 */
#include "zinq/blockstore/encoded_quad.hpp"

#include <algorithm>
#include <string_view>

namespace zinq::blockstore {

InlineBytes::InlineBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kInlineCapacity) {
    size_ = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), inline_.begin());
  } else {
    // size_ stays 0 here: a non-empty heap_ is what marks the long form, so 64 bytes stay inline
    // and 65 come here.
    heap_.assign(bytes.begin(), bytes.end());
  }
}

bool operator==(const InlineBytes& a, const InlineBytes& b) {
  return std::ranges::equal(a.bytes(), b.bytes());
}

TermId term_id128(const EncodedObject& object) {
  switch (object.kind()) {
    case ObjectKind::Id:
      return *object.as_id();
    case ObjectKind::Inline:
      // Inline and Text bytes are hashed alike, so equal bytes give equal ids although the objects
      // differ.
      return iri_id128(object.as_inline()->bytes());
    case ObjectKind::Text:
      return iri_id128(std::string_view(*object.as_text()));
    case ObjectKind::Triple: {
      const TripleIds& t = *object.as_triple();
      return triple_id128(t.subject, t.predicate, t.object);
    }
  }
  return {};
}

namespace {

// Depends on order, so swapping two parts of a quad normally changes the hash.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hash_bytes(std::span<const std::uint8_t> bytes) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::size_t EncodedQuadHash::operator()(const EncodedQuad& quad) const noexcept {
  TermIdHash id_hash;
  std::size_t h = id_hash(quad.subject);
  h = mix(h, id_hash(quad.predicate));
  h = mix(h, id_hash(quad.graph));
  // Mixing in the kind separates Inline and Text objects that hold the same bytes.
  h = mix(h, quad.object.value.index());
  switch (quad.object.kind()) {
    case ObjectKind::Id:
      return mix(h, id_hash(*quad.object.as_id()));
    case ObjectKind::Inline:
      return mix(h, hash_bytes(quad.object.as_inline()->bytes()));
    case ObjectKind::Text:
      return mix(h, std::hash<std::string>{}(*quad.object.as_text()));
    case ObjectKind::Triple: {
      const TripleIds& t = *quad.object.as_triple();
      h = mix(h, id_hash(t.subject));
      h = mix(h, id_hash(t.predicate));
      return mix(h, id_hash(t.object));
    }
  }
  return h;
}

}  // namespace zinq::blockstore
