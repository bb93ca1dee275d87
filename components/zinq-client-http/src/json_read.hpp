#pragma once
// What the component's JSON readers share: the kind of a value as their errors name it, and a
// parse that refuses a repeated field. Private to the component.

#include <nlohmann/json.hpp>

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zinq::client_http::detail {

inline std::string json_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + value.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Parses `body`, watching the objects whose members sit at `member_depth` for a repeated field
// among `fields` ("duplicate field `{}`"): the document keeps only the last of repeated keys.
std::expected<nlohmann::json, std::string> parse_watched(
    std::string_view body, int member_depth, std::initializer_list<std::string_view> fields);

}  // namespace zinq::client_http::detail
