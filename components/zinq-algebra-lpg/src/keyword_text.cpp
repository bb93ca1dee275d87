/*
 * Changes and compares the case of UTF-8 text. Pure ASCII text is folded byte by byte without ICU;
 * as soon as one byte is 0x80 or above, the case functions and keyword_is go through icu_map,
 * which converts to UTF-16, maps, and converts back. ascii_iequals never uses ICU and folds the
 * letters A to Z alone. Both comparisons fold only their first argument, so the second must
 * already be in the expected case.
 */
#include <zinq/algebra_lpg/keyword_text.hpp>

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <vector>

namespace zinq::algebra_lpg {
namespace {

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Full case mapping of a UTF-8 text; the text unchanged when ICU refuses it (it is not valid
// UTF-8), so that a refused text simply matches no keyword.
std::string icu_map(std::string_view text, bool to_upper) {
  UErrorCode status = U_ZERO_ERROR;
  // UTF-8 never has fewer bytes than the same text has UTF-16 units, so the byte count is enough;
  // the extra unit leaves room for a terminator.
  std::vector<UChar> utf16(text.size() + 1);
  std::int32_t utf16_length = 0;
  u_strFromUTF8(utf16.data(), static_cast<std::int32_t>(utf16.size()), &utf16_length, text.data(),
                static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  // Case mapping can lengthen a text (ß becomes SS); three times is the bound of full mapping.
  std::vector<UChar> upper(static_cast<std::size_t>(utf16_length) * 3 + 1);
  const std::int32_t upper_length =
      to_upper ? u_strToUpper(upper.data(), static_cast<std::int32_t>(upper.size()),
                                utf16.data(), utf16_length, "", &status)
                 : u_strToLower(upper.data(), static_cast<std::int32_t>(upper.size()),
                                utf16.data(), utf16_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  // One UTF-16 unit becomes at most three UTF-8 bytes; a surrogate pair becomes four for its two
  // units.
  std::string out(static_cast<std::size_t>(upper_length) * 3 + 1, '\0');
  std::int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, upper.data(),
              upper_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

std::string icu_upper(std::string_view text) { return icu_map(text, true); }

}  // namespace

std::string lower_case(std::string_view text) {
  if (!is_ascii(text)) return icu_map(text, false);
  std::string out(text);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string upper_case(std::string_view text) {
  if (!is_ascii(text)) return icu_upper(text);
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// The ASCII path compares in place and allocates nothing. Other text gets the full mapping and can
// still match an ASCII keyword: "ſum" with a long s maps to "SUM".
bool keyword_is(std::string_view text, std::string_view upper) {
  if (is_ascii(text)) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (ascii_upper(text[i]) != upper[i]) return false;
    }
    return true;
  }
  return icu_upper(text) == upper;
}

// Bytes outside A to Z must match exactly, so unlike keyword_is no non-ASCII letter can stand for
// an ASCII one.
bool ascii_iequals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (folded != lower[i]) return false;
  }
  return true;
}

}  // namespace zinq::algebra_lpg
