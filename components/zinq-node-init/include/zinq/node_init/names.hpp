// Names the node program gives things before it serves: its name on the hosting platform, the
// operating-system service it runs as, workspace names, and the rows of the start-up summary.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <zinq/core/name.hpp>
#include <zinq/node_identity/env.hpp>

namespace zinq::node_init {

// "zinq-" + FLY_REGION lowered + "-" + FLY_APP_NAME after its "zinq-" prefix; none unless both
// are set (UTF-8) and the application name starts with "zinq-". The caller makes the node name
// of it and generates one when that fails.
[[nodiscard]] std::optional<std::string> fly_node_name(const node_identity::Env& env);

// With ZINQ_SERVICE present (any value, even empty): "zinq-host-" (or "zinq-gateway-") and the
// did:key text without "did:key:".
[[nodiscard]] std::optional<std::string> service_name(const node_identity::Env& env,
                                                      std::string_view did,
                                                      bool gateway = false);

// The slug of `text` as a workspace name: TooLong {64.., 63} for a slug of 64 bytes or more,
// else the shared format check's error.
[[nodiscard]] std::expected<core::WorkspaceName, core::NameError> workspace_name_new(
    std::string_view text);

// Two spaces, "<label>:" padded with spaces to 10 characters (never cut), one space, the value.
[[nodiscard]] std::string summary_line(std::string_view label, std::string_view value);
[[nodiscard]] std::string summary_line(std::string_view label, const std::filesystem::path& value);
[[nodiscard]] std::string summary_line(std::string_view label, std::uint16_t port);

}  // namespace zinq::node_init
