// The one codec through which every writer and reader of stored literals goes.
//
// A literal whose datatype is xsd:string and that has no language tag is stored as a Text
// object holding its lexical form. Every other literal is stored as an Inline (bytes) object
// that describes itself:
//   0x01, datatype IRI, 0x00, lexical form                  (typed literal)
//   0x02, language tag (lower case)[, "--ltr" | "--rtl"], 0x00, lexical form
// so "42"^^xsd:integer, "42"@en and "42" are three distinct objects with three distinct ids
// (term_id128 hashes the stored bytes). Query constants are encoded the same way, so a
// constant matches the stored literal. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <zinq/blockstore/encoded_quad.hpp>

namespace zinq::blockstore {

inline constexpr std::string_view kXsdString = "http://www.w3.org/2001/XMLSchema#string";
inline constexpr std::string_view kRdfDirLangString =
    "http://www.w3.org/1999/02/22-rdf-syntax-ns#dirLangString";

inline constexpr std::uint8_t kTypedLiteralMarker = 0x01;
inline constexpr std::uint8_t kLangLiteralMarker = 0x02;

// A literal as RDF sees it. `datatype` is always a full IRI when decoded: xsd:string for a
// plain literal, rdf:langString (rdf:dirLangString with a direction) for a tagged one.
struct Literal {
  std::string lexical_form;
  std::string datatype;
  std::string language;   // lower case; empty when the literal has no tag
  std::string direction;  // "ltr", "rtl" or empty

  friend bool operator==(const Literal&, const Literal&) = default;
};

class LiteralError {
 public:
  enum class Kind : std::uint8_t {
    InvalidDatatype,     // "invalid literal datatype: {}"
    InvalidLanguageTag,  // "invalid language tag: {}"
    InvalidDirection,    // "invalid base direction: {}"
    InvalidLexicalForm,  // "literal lexical form is not valid UTF-8: {}"
    NotALiteral,         // "object is not a literal"
    Malformed,           // "malformed literal encoding: {}"
  };

  LiteralError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
  std::string detail_;
};

// Encodes a literal. An empty `datatype` means xsd:string without a tag and rdf:langString
// with one. A language tag is ASCII letters, digits and single hyphens; a direction needs a tag.
// Fails on a datatype holding a zero byte, a bad tag or direction, a datatype other than
// rdf:langString / rdf:dirLangString beside a tag, or a lexical form that is not UTF-8.
[[nodiscard]] std::expected<EncodedObject, LiteralError> encode_literal(
    std::string_view lexical_form, std::string_view datatype = {},
    std::string_view language = {}, std::string_view direction = {});
[[nodiscard]] std::expected<EncodedObject, LiteralError> encode_literal(const Literal& literal);

// Decodes a Text or Inline object. Fails with NotALiteral for Id and Triple objects and with
// Malformed for bytes that this codec did not write.
[[nodiscard]] std::expected<Literal, LiteralError> decode_literal(const EncodedObject& object);

// True for the object kinds that hold literals (Inline and Text).
[[nodiscard]] inline bool is_literal_object(const EncodedObject& object) {
  return object.kind() == ObjectKind::Inline || object.kind() == ObjectKind::Text;
}

}  // namespace zinq::blockstore
