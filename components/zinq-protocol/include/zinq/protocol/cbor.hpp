#pragma once
// Shared vocabulary of the CBOR codec (RFC 8949) that every wire record, branch file and
// custody record goes through: item heads, the limits every reader enforces, and
// `RecordError`, the one error of reading a record.
//
// Plain values; safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zinq::protocol {

// Longest map key or variant name a reader accepts; a longer one is not a name at all.
inline constexpr std::size_t MAX_NAME_BYTES = 4096;
// Maps, arrays and enumeration values open at once during one read (and tags inside values
// that are skipped). The next level fails with `RecordError::Kind::NestingTooDeep`.
inline constexpr std::size_t MAX_NESTING = 256;
// Room a list reader reserves before its elements arrive, whatever count the head declares
// (and never more elements than the bytes left could hold).
inline constexpr std::size_t MAX_PREALLOCATION_BYTES = 1'048'576;
// Memory one read may fill with decoded values (list and map elements, string contents): a
// few bytes of input can stand for many bytes of decoded value (an empty text is one byte of
// CBOR and a whole string object decoded), so the decoded size has a cap of its own.
inline constexpr std::size_t MAX_DECODED_BYTES = 64 * 1'048'576;
// Significant bytes a bignum (tags 2 and 3) may have after its leading zero bytes.
inline constexpr std::size_t MAX_BIGNUM_BYTES = 16;

enum class Major : std::uint8_t {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7,
};

// Additional-information values with a meaning of their own.
inline constexpr std::uint8_t INFO_INDEFINITE = 31;
inline constexpr std::uint8_t SIMPLE_FALSE = 20;
inline constexpr std::uint8_t SIMPLE_TRUE = 21;
inline constexpr std::uint8_t SIMPLE_NULL = 22;
inline constexpr std::uint8_t SIMPLE_UNDEFINED = 23;
inline constexpr std::uint8_t INFO_HALF = 25;
inline constexpr std::uint8_t INFO_SINGLE = 26;
inline constexpr std::uint8_t INFO_DOUBLE = 27;
inline constexpr std::uint64_t TAG_POSITIVE_BIGNUM = 2;
inline constexpr std::uint64_t TAG_NEGATIVE_BIGNUM = 3;

// One decoded item head. For strings, arrays and maps `argument` is the length (unused when
// indefinite); for tags the tag number; for major type 7 the simple value, or the raw bits of
// a float (`info` 25, 26 or 27).
struct Head {
  Major major = Major::Unsigned;
  std::uint8_t info = 0;
  std::uint64_t argument = 0;
  std::size_t offset = 0;  // offset of the initial byte in the reader's input

  [[nodiscard]] bool indefinite() const { return info == INFO_INDEFINITE; }
  [[nodiscard]] bool is_break() const {
    return major == Major::Simple && info == INFO_INDEFINITE;
  }
  [[nodiscard]] bool is_float() const {
    return major == Major::Simple && info >= INFO_HALF && info <= INFO_DOUBLE;
  }
  [[nodiscard]] bool is_null_or_undefined() const {
    return major == Major::Simple && (argument == SIMPLE_NULL || argument == SIMPLE_UNDEFINED) &&
           info < 24;
  }
};

// The error of reading (or writing) one record. The whole record is refused; no part of it
// survives.
struct RecordError {
  enum class Kind : std::uint8_t {
    InputEnded,      // the input ends inside an item, or is empty
    Malformed,       // bytes at `offset` are not CBOR of the required shape
    Semantic,        // a well-formed item that is not acceptable: `message`
    NestingTooDeep,  // more than MAX_NESTING levels
  };

  Kind kind = Kind::Semantic;
  std::string message;
  std::optional<std::size_t> offset;

  [[nodiscard]] static RecordError input_ended();
  [[nodiscard]] static RecordError malformed(std::size_t offset);
  [[nodiscard]] static RecordError semantic(std::string message,
                                            std::optional<std::size_t> offset = std::nullopt);
  [[nodiscard]] static RecordError nesting_too_deep();

  // "invalid type: {}, expected {}"
  [[nodiscard]] static RecordError invalid_type(std::string_view found, std::string_view expected);
  // "invalid value: {}, expected {}"
  [[nodiscard]] static RecordError invalid_value(std::string_view found,
                                                 std::string_view expected);
  // "invalid length {}, expected {}"
  [[nodiscard]] static RecordError invalid_length(std::size_t length, std::string_view expected);
  // "missing field `{}`" and "duplicate field `{}`"
  [[nodiscard]] static RecordError missing_field(std::string_view name);
  [[nodiscard]] static RecordError duplicate_field(std::string_view name);

  // The display text, one of:
  //   Semantic(None, "missing field `code`")     Semantic(Some(12), "expected bool")
  //   Syntax(12)     Io(failed to fill whole buffer)     RecursionLimitExceeded
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const RecordError&, const RecordError&) = default;
};

// "integer `5`", "floating point `1.5`", "null", "sequence", ...: how an unexpected item is
// named in "invalid type" messages. Strings, arrays and maps are named by their kind alone.
[[nodiscard]] std::string describe_item(const Head& head);
// A float shown the way descriptions show it: always with a decimal point ("1.0", "1.5").
[[nodiscard]] std::string format_float(double value);

}  // namespace zinq::protocol
