#pragma once
// What the clients' JSON readers share: the kind of a value as their errors name it ("string
// \"x\"", "sequence", "map"), and a parse that refuses a repeated field.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zinq::client_quic {

[[nodiscard]] std::string json_kind(const nlohmann::json& value);

// Parses `body`, watching the objects whose members sit at `member_depth` for a repeated field
// among `fields` ("duplicate field `{}`"): the document keeps only the last of repeated keys.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_watched(
    std::string_view body, int member_depth, std::initializer_list<std::string_view> fields);

}  // namespace zinq::client_quic
