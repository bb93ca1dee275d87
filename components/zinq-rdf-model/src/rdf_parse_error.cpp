/*
 * Formats a reader's failure, adding only the column where the detail already names the line.
 */
#include <zinq/rdf_model/rdf_parse_error.hpp>

namespace zinq::rdf_model {

std::string RdfParseError::to_string() const {
  if (syntax == RdfSyntax::NTriples) {
    return detail + " (column " + std::to_string(position.column) + ")";
  }
  return detail + " at " + position.to_string();
}

}  // namespace zinq::rdf_model
