/*
 * Helps to read JSON answers strictly: one function names a value's kind for error messages, the
 * other parses a body while watching chosen fields for repeats, which the library would otherwise
 * accept silently.
 */
#include "zinq/client_quic/json_reading.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace zinq::client_quic {

std::string json_kind(const nlohmann::json& value) {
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

// `member_depth` is the depth of the watched keys: 1 for the members of a top-level object, 2 for
// those of objects in a top-level array.
std::expected<nlohmann::json, std::string> parse_watched(
    std::string_view body, int member_depth, std::initializer_list<std::string_view> fields) {
  std::set<std::string, std::less<>> seen;
  std::string duplicate;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // An object's start is reported one level above its keys. Clearing here lets sibling objects
    // use the same field without counting as a repeat.
    if (event == nlohmann::json::parse_event_t::object_start && depth == member_depth - 1) {
      seen.clear();
    }
    if (event == nlohmann::json::parse_event_t::key && depth == member_depth && duplicate.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool known = false;
      for (std::string_view field : fields) known = known || key == field;
      if (known && !seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  try {
    nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), watch);
    // Checked after parsing, so malformed JSON is reported in preference to a repeated field.
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
    return doc;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace zinq::client_quic
