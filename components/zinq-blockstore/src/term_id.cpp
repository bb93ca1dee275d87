/*
 * Derives term ids by cutting a BLAKE3 digest to its first TermId::kSize bytes. IRIs hash their
 * own text, blank nodes and literals hash a leading piece followed by their text through
 * id_of_pieces, and triples and pairs hash the ids of their parts. The order of the hashed parts
 * belongs to the id, so changing it changes the ids of existing data.
 */
#include "zinq/blockstore/term_id.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include <zinq/core/blake3.hpp>

#include "hex.hpp"

namespace zinq::blockstore {
namespace {

TermId truncate(const core::Blake3Digest& digest) {
  TermId id;
  std::copy_n(digest.begin(), TermId::kSize, id.bytes.begin());
  return id;
}

// The id of the pieces laid end to end. Almost every literal fits one BLAKE3 chunk, whose
// one-shot hash skips building a hasher; longer ones are fed piece by piece, which hashes the
// same bytes.
TermId id_of_pieces(std::initializer_list<std::string_view> pieces) {
  std::size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  if (total <= core::kBlake3ChunkLen) {
    std::array<std::uint8_t, core::kBlake3ChunkLen> buffer;
    std::size_t at = 0;
    for (std::string_view p : pieces) {
      std::copy(p.begin(), p.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
      at += p.size();
    }
    // Only the first `total` bytes of the buffer were written; the rest is uninitialized and must
    // stay out of the span.
    return truncate(core::blake3(std::span<const std::uint8_t>(buffer.data(), total)));
  }
  core::Blake3Hasher hasher;
  for (std::string_view p : pieces) hasher.update(p);
  return truncate(hasher.finalize());
}

}  // namespace

TermId iri_id128(std::string_view text) { return truncate(core::blake3(text)); }

TermId iri_id128(std::span<const std::uint8_t> bytes) { return truncate(core::blake3(bytes)); }

TermId blank_node_id128(std::string_view label) { return id_of_pieces({kBlankNodePrefix, label}); }

TermId typed_literal_id128(std::string_view datatype, std::string_view lexical) {
  return id_of_pieces({datatype, lexical});
}

// The tag is hashed as given: "EN" and "en" lead to different ids unless the caller brings them to
// one form first.
TermId lang_literal_id128(std::string_view tag, std::string_view lexical) {
  return id_of_pieces({kRdfLangString, tag, lexical});
}

TermId triple_id128(const TermId& subject, const TermId& predicate, const TermId& object) {
  std::array<std::uint8_t, 3 * TermId::kSize> buffer;
  std::copy(subject.bytes.begin(), subject.bytes.end(), buffer.begin());
  std::copy(predicate.bytes.begin(), predicate.bytes.end(), buffer.begin() + TermId::kSize);
  std::copy(object.bytes.begin(), object.bytes.end(), buffer.begin() + 2 * TermId::kSize);
  return truncate(core::blake3(std::span<const std::uint8_t>(buffer)));
}

// The pair is ordered: swapping a and b hashes other bytes.
TermId pair_id128(const TermId& a, const TermId& b) {
  std::array<std::uint8_t, 2 * TermId::kSize> buffer;
  std::copy(a.bytes.begin(), a.bytes.end(), buffer.begin());
  std::copy(b.bytes.begin(), b.bytes.end(), buffer.begin() + TermId::kSize);
  return truncate(core::blake3(std::span<const std::uint8_t>(buffer)));
}

// Only an absent graph means the default graph; an IRI that is present is hashed as it stands,
// even when empty.
TermId graph_id_or_default(std::optional<std::string_view> graph_iri) {
  if (graph_iri) return iri_id128(*graph_iri);
  // Asked for by every quad of the default graph: hashed once.
  static const TermId default_graph = iri_id128(kDefaultGraphIri);
  return default_graph;
}

std::string term_id_hex(const TermId& id) { return detail::lower_hex(id.bytes); }

}  // namespace zinq::blockstore
