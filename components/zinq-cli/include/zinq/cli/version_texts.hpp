#pragma once
// The version texts that the version command, node listings and upgrade share.

#include <string>
#include <string_view>

#include "zinq/constants/build_version.hpp"
#include "zinq/protocol/records/node_profile.hpp"

namespace zinq::cli {

// Two blanks, the label padded (never cut) to 19 characters, the value.
[[nodiscard]] std::string version_line(std::string_view label, std::string_view value);

// "{program} {version}", then the binary-version and build-number lines; no final line break.
[[nodiscard]] std::string version_block(std::string_view program, std::string_view version);

// The semantic version, ".", the build number: "0.12.3.282".
[[nodiscard]] std::string build_version_text(const constants::BuildVersion& version);

// "{binary_version}.{build_number}", or empty when the profile names no binary version.
[[nodiscard]] std::string profile_version_label(const protocol::NodeProfile& profile);

}  // namespace zinq::cli
