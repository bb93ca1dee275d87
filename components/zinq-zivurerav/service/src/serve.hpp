// The `serve` command: start-up in order, serving until SIGINT or SIGTERM, shutdown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <asio/ip/address.hpp>

namespace zinq::zivurerav_service {

// Returns the exit status (0 after an orderly shutdown). Without `bind_address` the service
// binds every IPv6 and IPv4 address.
[[nodiscard]] int zivurerav_serve(const std::filesystem::path& data_dir, std::uint16_t quic_port,
                                  std::optional<asio::ip::address> bind_address = std::nullopt);

}  // namespace zinq::zivurerav_service
