// The value-level halves of the endpoint-address JSON, shared with the default node file.
#pragma once

#include <expected>
#include <string>

#include "json_text.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"

namespace zinq::node_mgmt::detail {

[[nodiscard]] json::Value endpoint_addr_value(const endpoint::EndpointAddr& addr);
[[nodiscard]] std::expected<endpoint::EndpointAddr, std::string> endpoint_addr_from_value(
    const json::Value& value);

// The members named in `fields`, in that order, from an object (unknown members skipped,
// repeats and missing ones refused) or from an array of exactly that many values.
[[nodiscard]] std::expected<std::vector<const json::Value*>, std::string> record_fields(
    const json::Value& value, std::initializer_list<std::string_view> fields,
    std::string_view record);

}  // namespace zinq::node_mgmt::detail
