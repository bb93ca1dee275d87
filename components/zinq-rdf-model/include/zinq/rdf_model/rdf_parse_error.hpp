// RdfParseError: the first failure of an RDF reader. `detail` is the reader's message in its
// syntax's form (Turtle: the message and the unread input near the fault; N-Triples: "line N: "
// and the message); `position` says where in the document the fault was found.
#pragma once

#include <cstdint>
#include <string>

#include <zinq/tokenizer/source_position.hpp>

namespace zinq::rdf_model {

enum class RdfSyntax : std::uint8_t { Turtle, NTriples };

struct RdfParseError {
  std::string detail;
  tokenizer::SourcePosition position;
  RdfSyntax syntax = RdfSyntax::Turtle;

  // Turtle: "{detail} at line {}, column {}"; N-Triples, whose detail names the line already:
  // "{detail} (column {})".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const RdfParseError&, const RdfParseError&) = default;
};

}  // namespace zinq::rdf_model
