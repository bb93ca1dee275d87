// The component scanners behind every IRI constructor.
#pragma once

#include <expected>
#include <string_view>

#include <zinq/iri/iri.hpp>

namespace zinq::iri::detail {

// Validates `text` as an absolute IRI and returns the positions of its components.
std::expected<IriPositions, IriParseError> parse_positions(std::string_view text);

}  // namespace zinq::iri::detail
