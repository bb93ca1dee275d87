#pragma once
// What a node says about itself turned into the client's texts: the status table (`node status`,
// and the gateway's status with its own title), the version lines, the table of `node list`, and
// the byte sizes and uptimes those show. Pure functions: the callers print.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zinq/protocol/records/node_profile.hpp"

namespace zinq::cli {

// "1023 B", "1.0 KiB", "512.0 MiB", "1.2 GiB", "1.0 TiB": binary multiples, one decimal.
[[nodiscard]] std::string format_byte_size(std::uint64_t bytes);

// "{d}d {h}h {m}m" from a day up, "{h}h {m}m" from an hour up, else "{m}m {s}s"; a start in the
// future reads "0m 0s".
[[nodiscard]] std::string uptime_text(protocol::Instant up_since,
                                      std::chrono::system_clock::time_point now);

// The first eight characters after the "did:key:z6Mk" lead and "…"; `long_ids` keeps it whole.
[[nodiscard]] std::string node_id_display(const core::NodeId& id, bool long_ids);

// "{binary_version}.{build_number}", empty without a binary version.
[[nodiscard]] std::string node_version_text(const protocol::NodeProfile& profile);

// "{title}:" and the two-column table of the profile's shown fields below it.
[[nodiscard]] std::string render_node_status(const protocol::NodeProfile& profile,
                                             std::string_view title, bool long_ids,
                                             std::chrono::system_clock::time_point now =
                                                 std::chrono::system_clock::now());

// The two detail lines of `node version`: "  Version:   {version}" and "  NodeId:    {id}".
[[nodiscard]] std::string render_node_version(const protocol::NodeProfile& profile,
                                              bool long_ids);

// The table of `node list`, profiles in the order given (never empty: the caller says "No
// nodes discovered on the network." instead).
[[nodiscard]] std::string render_node_list(std::span<const protocol::NodeProfile> profiles,
                                           bool long_ids);

// The profile's JSON form: the members and enum names of its CBOR record, one compact object.
// Byte strings become arrays of their byte values.
[[nodiscard]] std::expected<std::string, std::string> node_profile_json(
    const protocol::NodeProfile& profile);

}  // namespace zinq::cli
