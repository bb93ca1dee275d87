/*
 * Builds one indented `label: value` line, padding short labels so that the values of successive
 * lines start in the same column.
 */
#include "zinq/cli/detail_lines.hpp"

namespace zinq::cli {

std::string format_detail_line(std::string_view label, std::string_view value) {
  std::string out = "  ";
  out += label;
  out += ':';
  // `Node` and its colon take 5 places, so 5 spaces follow. The test also keeps the unsigned
  // subtraction from wrapping on long labels.
  if (label.size() + 1 < 10) out.append(10 - label.size() - 1, ' ');
  out += ' ';
  out += value;
  return out;
}

std::string format_detail_line(std::string_view label, std::uint64_t value) {
  return format_detail_line(label, std::string_view(std::to_string(value)));
}

}  // namespace zinq::cli
