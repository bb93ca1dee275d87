/*
 * Converts RDF literals to EncodedObject values and back. Plain strings become text objects; other
 * literals become inline bytes made of a marker, a head, a zero byte and the lexical form, where
 * the head is the datatype or the language tag with an optional direction. The encoder refuses
 * input that would put a zero byte in the head, which lets the decoder split at the first zero
 * after the marker. The decoder checks the parts again and reports bad bytes as Malformed.
 */
#include "zinq/blockstore/literal_codec.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include <zinq/blockstore/utf8.hpp>

namespace zinq::blockstore {
namespace {

constexpr std::string_view kDirectionSeparator = "--";

// The span views the caller's characters without a copy, so it must not outlive them.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Accepts ASCII letters, digits and single inner hyphens: en-US passes, while -en, en- and en--us
// fail. Refusing a double hyphen keeps the tag distinct from the direction suffix, and the
// character test keeps zero bytes out of the head.
bool valid_language_tag(std::string_view tag) {
  if (tag.empty() || tag.front() == '-' || tag.back() == '-') return false;
  if (tag.find(kDirectionSeparator) != std::string_view::npos) return false;
  return std::ranges::all_of(tag, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-';
  });
}

// Only A to Z change, whatever the locale, so en-US and en-us encode to the same bytes.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

LiteralError malformed(std::string detail) {
  return {LiteralError::Kind::Malformed, std::move(detail)};
}

}  // namespace

std::string LiteralError::to_string() const {
  switch (kind_) {
    case Kind::InvalidDatatype:
      return "invalid literal datatype: " + detail_;
    case Kind::InvalidLanguageTag:
      return "invalid language tag: " + detail_;
    case Kind::InvalidDirection:
      return "invalid base direction: " + detail_;
    case Kind::InvalidLexicalForm:
      return "literal lexical form is not valid UTF-8: " + detail_;
    case Kind::NotALiteral:
      return "object is not a literal";
    case Kind::Malformed:
      return "malformed literal encoding: " + detail_;
  }
  // Reached only when kind_ matches none of the cases above.
  return detail_;
}

std::expected<EncodedObject, LiteralError> encode_literal(std::string_view lexical_form,
                                                          std::string_view datatype,
                                                          std::string_view language,
                                                          std::string_view direction) {
  // Tested first, so bad UTF-8 is the error reported even if the tag or datatype is wrong too.
  if (auto fault = check_utf8(as_bytes(lexical_form))) {
    return std::unexpected(LiteralError(LiteralError::Kind::InvalidLexicalForm, fault->to_string()));
  }
  if (language.empty()) {
    if (!direction.empty()) {
      return std::unexpected(
          LiteralError(LiteralError::Kind::InvalidDirection, "a direction needs a language tag"));
    }
    // A missing datatype counts as a plain string, and neither spelling is stored.
    if (datatype.empty() || datatype == kXsdString) {
      return EncodedObject::text(std::string(lexical_form));
    }
    // The two language datatypes need a tag, which is absent here. A zero byte would end the
    // datatype early: datatype "a, zero, b" with lexical form x would decode as datatype a and
    // lexical form "b, zero, x".
    if (datatype == kRdfLangString || datatype == kRdfDirLangString ||
        datatype.find('\0') != std::string_view::npos || check_utf8(as_bytes(datatype))) {
      return std::unexpected(LiteralError(LiteralError::Kind::InvalidDatatype, std::string(datatype)));
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2 + datatype.size() + lexical_form.size());
    bytes.push_back(kTypedLiteralMarker);
    bytes.insert(bytes.end(), datatype.begin(), datatype.end());
    // The lexical form may hold zero bytes of its own, since only the first zero separates.
    bytes.push_back(0x00);
    bytes.insert(bytes.end(), lexical_form.begin(), lexical_form.end());
    return EncodedObject::inline_bytes(bytes);
  }
  if (!valid_language_tag(language)) {
    return std::unexpected(LiteralError(LiteralError::Kind::InvalidLanguageTag, std::string(language)));
  }
  if (!direction.empty() && direction != "ltr" && direction != "rtl") {
    return std::unexpected(LiteralError(LiteralError::Kind::InvalidDirection, std::string(direction)));
  }
  // With a tag, the datatype is checked but not stored; decode_literal derives it from the
  // presence of a direction.
  if (!datatype.empty() && datatype != kRdfLangString && datatype != kRdfDirLangString) {
    return std::unexpected(LiteralError(LiteralError::Kind::InvalidDatatype, std::string(datatype)));
  }
  const std::string tag = lower_ascii(language);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(5 + tag.size() + lexical_form.size());
  bytes.push_back(kLangLiteralMarker);
  bytes.insert(bytes.end(), tag.begin(), tag.end());
  // A direction extends the head, so en with ltr is stored as en--ltr.
  if (!direction.empty()) {
    bytes.insert(bytes.end(), kDirectionSeparator.begin(), kDirectionSeparator.end());
    bytes.insert(bytes.end(), direction.begin(), direction.end());
  }
  bytes.push_back(0x00);
  bytes.insert(bytes.end(), lexical_form.begin(), lexical_form.end());
  return EncodedObject::inline_bytes(bytes);
}

std::expected<EncodedObject, LiteralError> encode_literal(const Literal& literal) {
  return encode_literal(literal.lexical_form, literal.datatype, literal.language,
                        literal.direction);
}

std::expected<Literal, LiteralError> decode_literal(const EncodedObject& object) {
  if (const std::string* text = object.as_text()) {
    return Literal{*text, std::string(kXsdString), {}, {}};
  }
  const InlineBytes* inline_bytes = object.as_inline();
  if (inline_bytes == nullptr) {
    return std::unexpected(LiteralError(LiteralError::Kind::NotALiteral, {}));
  }
  const std::span<const std::uint8_t> bytes = inline_bytes->bytes();
  // Also guarantees that begin() + 1 below stays within the range.
  if (bytes.empty()) return std::unexpected(malformed("empty"));
  const auto zero = std::find(bytes.begin() + 1, bytes.end(), std::uint8_t{0});
  if (zero == bytes.end()) return std::unexpected(malformed("no separator"));
  // For a marker, en--ltr, a zero and hi, the zero is at index 8: the head is the 7 bytes from
  // index 1, and the lexical form starts at index 9.
  const auto head = bytes.subspan(1, static_cast<std::size_t>(zero - bytes.begin()) - 1);
  const auto lexical = bytes.subspan(static_cast<std::size_t>(zero - bytes.begin()) + 1);
  if (auto fault = check_utf8(lexical)) return std::unexpected(malformed(fault->to_string()));

  Literal literal;
  literal.lexical_form = std::string(as_text(lexical));
  if (bytes[0] == kTypedLiteralMarker) {
    if (head.empty() || check_utf8(head)) return std::unexpected(malformed("bad datatype"));
    literal.datatype = std::string(as_text(head));
    return literal;
  }
  if (bytes[0] != kLangLiteralMarker) return std::unexpected(malformed("unknown marker"));
  std::string_view tag = as_text(head);
  const std::size_t separator = tag.find(kDirectionSeparator);
  // In en--ltr the separator is at 2 and the direction starts at 4. A head that ends in the
  // separator yields an empty direction, which is refused below.
  if (separator != std::string_view::npos) {
    literal.direction = std::string(tag.substr(separator + kDirectionSeparator.size()));
    tag = tag.substr(0, separator);
    if (literal.direction != "ltr" && literal.direction != "rtl") {
      return std::unexpected(malformed("bad direction"));
    }
  }
  // Must follow the removal of the direction, because the double hyphen would fail this check. An
  // empty tag fails here too.
  if (!valid_language_tag(tag)) return std::unexpected(malformed("bad language tag"));
  literal.language = std::string(tag);
  literal.datatype = std::string(literal.direction.empty() ? kRdfLangString : kRdfDirLangString);
  return literal;
}

}  // namespace zinq::blockstore
