// EncodedQuad: the in-memory quad record of every writer and reader of stored quads. Subject,
// predicate and graph are TermIds; the object is an EncodedObject, one of
//   Id      a TermId (IRIs and blank nodes),
//   Inline  bytes carried in the quad (typed and language-tagged literals, see literal_codec.hpp),
//   Text    UTF-8 text carried in the quad (plain xsd:string literals),
//   Triple  the subject, predicate and object ids of a quoted triple.
// The position of a variant is its tag in a quad block. Records are values: copying one copies
// its bytes. Equality compares all four parts; an Inline object never equals a Text object,
// even when both hold the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <zinq/blockstore/term_id.hpp>

namespace zinq::blockstore {

// A byte string that keeps up to 64 bytes inside the object and moves longer ones to the heap.
class InlineBytes {
 public:
  static constexpr std::size_t kInlineCapacity = 64;

  InlineBytes() = default;
  explicit InlineBytes(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return heap_.empty() ? std::span<const std::uint8_t>(inline_.data(), size_)
                         : std::span<const std::uint8_t>(heap_);
  }
  [[nodiscard]] std::size_t size() const { return heap_.empty() ? size_ : heap_.size(); }
  [[nodiscard]] bool is_inline() const { return heap_.empty(); }

  friend bool operator==(const InlineBytes& a, const InlineBytes& b);

 private:
  std::uint8_t size_ = 0;
  std::array<std::uint8_t, kInlineCapacity> inline_{};
  std::vector<std::uint8_t> heap_;
};

struct TripleIds {
  TermId subject;
  TermId predicate;
  TermId object;
  friend bool operator==(const TripleIds&, const TripleIds&) = default;
};

enum class ObjectKind : std::uint8_t { Id = 0, Inline = 1, Text = 2, Triple = 3 };

struct EncodedObject {
  std::variant<TermId, InlineBytes, std::string, TripleIds> value;

  [[nodiscard]] static EncodedObject id(const TermId& id) { return {id}; }
  [[nodiscard]] static EncodedObject inline_bytes(std::span<const std::uint8_t> bytes) {
    return {InlineBytes(bytes)};
  }
  [[nodiscard]] static EncodedObject text(std::string text) { return {std::move(text)}; }
  [[nodiscard]] static EncodedObject triple(const TermId& s, const TermId& p, const TermId& o) {
    return {TripleIds{s, p, o}};
  }

  [[nodiscard]] ObjectKind kind() const { return static_cast<ObjectKind>(value.index()); }
  // Each accessor gives nothing when the object is of another kind.
  [[nodiscard]] const TermId* as_id() const { return std::get_if<TermId>(&value); }
  [[nodiscard]] const InlineBytes* as_inline() const { return std::get_if<InlineBytes>(&value); }
  [[nodiscard]] const std::string* as_text() const { return std::get_if<std::string>(&value); }
  [[nodiscard]] const TripleIds* as_triple() const { return std::get_if<TripleIds>(&value); }

  friend bool operator==(const EncodedObject&, const EncodedObject&) = default;
};

struct EncodedQuad {
  TermId subject;
  TermId predicate;
  EncodedObject object;
  TermId graph;

  // Quads are mostly compared with others of their own page, which share the subject: the
  // predicate settles most comparisons, the object (the costliest part) is compared last.
  friend bool operator==(const EncodedQuad& a, const EncodedQuad& b) {
    return a.predicate == b.predicate && a.subject == b.subject && a.graph == b.graph &&
           a.object == b.object;
  }
};

// The id of a quad's object: an Id object's id unchanged; the hash of the bytes of an Inline or
// Text object; the triple id of a Triple object. Cannot fail.
[[nodiscard]] TermId term_id128(const EncodedObject& object);
[[nodiscard]] inline TermId term_id128(const EncodedQuad& quad) { return term_id128(quad.object); }

// A hash over all four parts, consistent with operator==.
struct EncodedQuadHash {
  std::size_t operator()(const EncodedQuad& quad) const noexcept;
};

}  // namespace zinq::blockstore

template <>
struct std::hash<zinq::blockstore::EncodedQuad> : zinq::blockstore::EncodedQuadHash {};
