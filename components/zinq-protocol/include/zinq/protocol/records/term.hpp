#pragma once
// `Term`: an RDF term as the records carry it (the values of SHACL constraints and the
// default value of a property shape). Written as a one-entry map from the variant name to
// its content: {"Iri": text}, {"BlankNode": label}, {"Literal": {"value", "datatype"}},
// {"LangLiteral": {"value", "lang"}}. The datatype is an IRI checked on read; labels and
// language tags are taken as they come.

#include <string>
#include <variant>

#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

// A literal with its datatype; both fields required.
struct TermLiteral {
  std::string value;
  iri::Iri datatype = unset_iri();

  friend bool operator==(const TermLiteral&, const TermLiteral&) = default;
  static constexpr auto wire() {
    return record("Literal", required("value", &TermLiteral::value),
                  required("datatype", &TermLiteral::datatype));
  }
};

// A literal with its language tag; both fields required.
struct TermLangLiteral {
  std::string value;
  std::string lang;

  friend bool operator==(const TermLangLiteral&, const TermLangLiteral&) = default;
  static constexpr auto wire() {
    return record("LangLiteral", required("value", &TermLangLiteral::value),
                  required("lang", &TermLangLiteral::lang));
  }
};

struct Term {
  using Iri = Newtype<"Iri", iri::Iri>;
  using BlankNode = Newtype<"BlankNode", std::string>;
  using Literal = Newtype<"Literal", TermLiteral>;
  using LangLiteral = Newtype<"LangLiteral", TermLangLiteral>;

  std::variant<Iri, BlankNode, Literal, LangLiteral> value;

  friend bool operator==(const Term&, const Term&) = default;
  static constexpr auto wire() { return enumeration("Term", &Term::value); }
};

// Decodes one term at the reader's position.
[[nodiscard]] inline Decoded<Term> decode_term(CborReader& reader) { return decode_at<Term>(reader); }

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(Term);

}  // namespace zinq::protocol
