// Keyword comparison for the property-graph lowerings: a keyword leaf's text is upper-cased with
// full Unicode case mapping before it is compared, so that every spelling the lexers accept
// ("diſtinct" with U+017F among them) matches. ASCII texts take a fast path.
#pragma once

#include <string>
#include <string_view>

namespace zinq::algebra_lpg {

[[nodiscard]] std::string upper_case(std::string_view text);
// Full Unicode lower-case mapping, as for the column name of a function call.
[[nodiscard]] std::string lower_case(std::string_view text);

// True when `text`, upper-cased, equals `upper` (which is ASCII upper case).
[[nodiscard]] bool keyword_is(std::string_view text, std::string_view upper);

// True when `text` equals `lower` ignoring ASCII letter case only.
[[nodiscard]] bool ascii_iequals(std::string_view text, std::string_view lower);

}  // namespace zinq::algebra_lpg
