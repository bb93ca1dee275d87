/*
 * Builds the errors that decoding reports and turns errors, floats and item heads into text. The
 * constructors for type, value, length and field errors go through semantic without an offset, so
 * to_string prints None for them. describe_item supplies the "found" half of such messages from
 * the head alone, without reading the item's content.
 */
#include "zinq/protocol/cbor.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "zinq/protocol/cbor_writer.hpp"
#include "zinq/protocol/diagnostic.hpp"

namespace zinq::protocol {

RecordError RecordError::input_ended() {
  return {Kind::InputEnded, "failed to fill whole buffer", std::nullopt};
}

RecordError RecordError::malformed(std::size_t offset) {
  return {Kind::Malformed, {}, offset};
}

RecordError RecordError::semantic(std::string message, std::optional<std::size_t> offset) {
  return {Kind::Semantic, std::move(message), offset};
}

RecordError RecordError::nesting_too_deep() { return {Kind::NestingTooDeep, {}, std::nullopt}; }

RecordError RecordError::invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m.append(found).append(", expected ").append(expected);
  return semantic(std::move(m));
}

RecordError RecordError::invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m.append(found).append(", expected ").append(expected);
  return semantic(std::move(m));
}

RecordError RecordError::invalid_length(std::size_t length, std::string_view expected) {
  std::string m = "invalid length ";
  m.append(std::to_string(length)).append(", expected ").append(expected);
  return semantic(std::move(m));
}

RecordError RecordError::missing_field(std::string_view name) {
  std::string m = "missing field `";
  m.append(name).push_back('`');
  return semantic(std::move(m));
}

RecordError RecordError::duplicate_field(std::string_view name) {
  std::string m = "duplicate field `";
  m.append(name).push_back('`');
  return semantic(std::move(m));
}

std::string RecordError::to_string() const {
  switch (kind) {
    case Kind::InputEnded:
      return "Io(" + message + ")";
    case Kind::Malformed:
      return "Syntax(" + std::to_string(offset.value_or(0)) + ")";
    case Kind::NestingTooDeep:
      return "RecursionLimitExceeded";
    case Kind::Semantic:
      break;
  }
  std::string out = "Semantic(";
  out += offset ? "Some(" + std::to_string(*offset) + ")" : std::string("None");
  out += ", ";
  append_quoted(out, message);
  out += ')';
  return out;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, at
  // most 24 characters, well within the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, end);
  // Marks whole numbers as floats: 3 becomes 3.0, while 1e+30 already shows it by its exponent.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

namespace {

// The argument holds the raw IEEE 754 bits and info tells their width. Any other info is taken as
// a 64-bit double, so the caller must have tested is_float first.
double float_of(const Head& head) {
  switch (head.info) {
    case INFO_HALF:
      return half_to_double(static_cast<std::uint16_t>(head.argument));
    case INFO_SINGLE: {
      auto bits = static_cast<std::uint32_t>(head.argument);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    default: {
      double d;
      std::memcpy(&d, &head.argument, sizeof d);
      return d;
    }
  }
}

}  // namespace

std::string describe_item(const Head& head) {
  switch (head.major) {
    case Major::Unsigned:
      return "integer `" + std::to_string(head.argument) + "`";
    case Major::Negative: {
      // -1 - n as a signed 64-bit value: arguments beyond 2^63 wrap, as the description asks.
      auto n = static_cast<std::int64_t>(~head.argument);
      // Argument 9 gives -10; argument 2^63 wraps to 9223372036854775807.
      return "integer `" + std::to_string(n) + "`";
    }
    case Major::Bytes:
      return "bytes";
    case Major::Text:
      return "string";
    case Major::Array:
      return "sequence";
    case Major::Map:
      return "map";
    case Major::Tag:
      return "tag";
    case Major::Simple:
      break;
  }
  // Break and floats share this major type with the simple values and must be sorted out before
  // the argument is compared: a half float with bits 0x0014 has argument 20, the number that means
  // false.
  if (head.is_break()) return "break";
  if (head.is_float()) return "floating point `" + format_float(float_of(head)) + "`";
  switch (head.argument) {
    case SIMPLE_FALSE:
      return "boolean `false`";
    case SIMPLE_TRUE:
      return "boolean `true`";
    case SIMPLE_NULL:
      return "null";
    case SIMPLE_UNDEFINED:
      return "undefined";
    default:
      return "simple";
  }
}

}  // namespace zinq::protocol
