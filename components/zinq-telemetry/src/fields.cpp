/*
 * Converts a field that borrows its text into a recorded one that owns it, and turns recorded
 * values into plain text for display.
 */
#include <fmt/format.h>

#include "zinq/telemetry/layer.hpp"

namespace zinq::telemetry {

RecordedField to_recorded(const Field& f) {
  RecordedField out{std::string(f.name), std::string()};
  switch (f.value.kind) {
    case FieldValue::Kind::Str:
      out.value = std::string(f.value.text);
      break;
    // Kept as its own type, so that later readers can still tell debug text from an ordinary
    // string.
    case FieldValue::Kind::Debug:
      out.value = DebugText{std::string(f.value.text)};
      break;
    case FieldValue::Kind::I64:
      out.value = f.value.i64;
      break;
    case FieldValue::Kind::U64:
      out.value = f.value.u64;
      break;
    case FieldValue::Kind::F64:
      out.value = f.value.f64;
      break;
    case FieldValue::Kind::Bool:
      out.value = f.value.b;
      break;
  }
  return out;
}

// The visitor has one overload per alternative, and strings and debug text come out unquoted and
// unescaped.
std::string value_text(const Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const DebugText& d) const { return d.text; }
    std::string operator()(std::int64_t v) const { return fmt::to_string(v); }
    std::string operator()(std::uint64_t v) const { return fmt::to_string(v); }
    std::string operator()(double v) const { return fmt::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace zinq::telemetry
