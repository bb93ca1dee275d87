#pragma once
// The `gateway` group: the service of the local gateway (uninstall, start, stop) and three
// read-only views of the running gateway (status, version, logs). Its parsed value (the grammar is private to the program).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace zinq::cli {

struct ServicePlaces;

inline constexpr std::string_view kGatewayIdentityNotFound =
    "gateway identity not found \xE2\x80\x94 is the gateway installed?";

struct GatewayCommand {
  struct Uninstall {
    bool user = false;
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
  };
  struct Start {
    bool user = false;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct Stop {
    bool user = false;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Version {
    friend bool operator==(const Version&, const Version&) = default;
  };
  struct Logs {
    bool follow = false;
    std::optional<std::uint64_t> tail;
    std::optional<std::string> target;
    friend bool operator==(const Logs&, const Logs&) = default;
  };
  std::variant<Uninstall, Start, Stop, Status, Version, Logs> value = Status{};
  friend bool operator==(const GatewayCommand&, const GatewayCommand&) = default;
};


// `uninstall`, `start` or `stop` of `command` (anything else is refused): the gateway's identity
// from the gateway entry of the identity manifest (kGatewayIdentityNotFound without a usable
// one), then that one action of the service layer, whose answer or refusal is the outcome.
[[nodiscard]] std::expected<std::string, std::string> run_gateway_service_action(
    const GatewayCommand& command, const ServicePlaces& places);

}  // namespace zinq::cli
