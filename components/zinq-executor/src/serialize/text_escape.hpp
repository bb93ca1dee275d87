// The escaping loops the result writers share. Each appends one text to the output with the
// escaping of one syntax, copying runs of bytes that need nothing in one go, and checks on the
// way that the text is UTF-8 (and, for XML, that every character is one XML 1.0 can hold).
// A failure leaves `failure` filled and returns false; the output is then incomplete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <zinq/executor/result_writers.hpp>

namespace zinq::executor::serialize {

// The failure of one text; the document writers add the place.
struct Failure {
  ResultWriteErrorKind kind = ResultWriteErrorKind::InvalidUtf8;
  std::uint32_t value = 0;
  std::string tag;
};

// Whether the bytes form a well-formed language tag: letters, then groups of "-" and letters
// or digits.
[[nodiscard]] bool language_tag_ok(std::string_view tag);

// A JSON string with quotes. `iri` also writes the characters an IRI may not hold as \u escapes.
[[nodiscard]] bool json_string(std::string& out, std::string_view text, bool iri, Failure& failure);
// XML character data (`attribute` false) or an attribute value between double quotes
// (`attribute` true: tab and line feed as references too). `iri` as for JSON.
[[nodiscard]] bool xml_text(std::string& out, std::string_view text, bool attribute, bool iri,
                            Failure& failure);
// A CSV field.
[[nodiscard]] bool csv_field(std::string& out, std::string_view text, Failure& failure);
// The inside of an N-Triples string literal (quotes not included).
[[nodiscard]] bool ntriples_string(std::string& out, std::string_view text, Failure& failure);
// The inside of an N-Triples IRI (angle brackets not included).
[[nodiscard]] bool ntriples_iri(std::string& out, std::string_view text, Failure& failure);

}  // namespace zinq::executor::serialize
