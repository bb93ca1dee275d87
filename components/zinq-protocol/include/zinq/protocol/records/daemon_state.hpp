#pragma once
// Which program a record describes (`NodeKind`: "host", "gateway", "zivurerav") and whether
// it runs as an operating-system service (`DaemonState`: `is_daemon`, an optional label and an
// optional `ServiceMode`, "System" or "User").
//
// The kinds are CBOR text names; the words of the local discovery layer (node, gateway,
// custodian) are not kind names and are refused here. A daemon state is a map whose absent
// optional entries are left out, never written as null; its reader takes the keys in any
// order, as text or byte strings, and skips unknown ones.
//
// Plain values; stateless functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zinq/protocol/record.hpp"

namespace zinq::protocol {

enum class NodeKind : std::uint8_t { Host = 0, Gateway = 1, Zivurerav = 2 };
constexpr auto wire_variants(NodeKind) {
  return variant_table("NodeKind", "host", "gateway", "zivurerav")
      .with_display("Host", "Gateway", "Zivurerav");
}

enum class ServiceMode : std::uint8_t { System = 0, User = 1 };
constexpr auto wire_variants(ServiceMode) {
  return variant_table("ServiceMode", "System", "User");
}

struct DaemonState {
  bool is_daemon = false;
  std::optional<std::string> service_label;  // absent is not the same as empty
  std::optional<ServiceMode> service_mode;

  static constexpr auto wire() {
    return record("DaemonState", required("is_daemon", &DaemonState::is_daemon),
                  optional("service_label", &DaemonState::service_label).omit_when_absent(),
                  optional("service_mode", &DaemonState::service_mode).omit_when_absent());
  }
  friend bool operator==(const DaemonState&, const DaemonState&) = default;
};

// The daemon state of a program starting up: when the environment variable ZINQ_SERVICE is
// set, whatever its value (empty included), `is_daemon` true, mode `System` and the label
// "zinq-host-" + `node_suffix` (a node) or "zinq-gateway-" + the number (a gateway); when it
// is not set, `is_daemon` false with neither label nor mode.
[[nodiscard]] DaemonState daemon_state_from_environment(std::string_view node_suffix);
[[nodiscard]] DaemonState gateway_daemon_state_from_environment(std::uint16_t gateway_number);

inline void encode_node_kind(CborWriter& writer, NodeKind kind) { write_value(writer, kind); }
// A text name (a byte string alone is "invalid type: bytes, expected enum").
[[nodiscard]] Decoded<NodeKind> decode_node_kind(CborReader& reader);
// The name matched byte for byte: "unknown variant `{}`, expected one of `host`, `gateway`,
// `zivurerav`".
[[nodiscard]] Decoded<NodeKind> node_kind_from_name(std::string_view name);

[[nodiscard]] Decoded<ServiceMode> decode_service_mode(CborReader& reader);
[[nodiscard]] Decoded<ServiceMode> service_mode_from_name(std::string_view name);

inline void encode_daemon_state(CborWriter& writer, const DaemonState& state) {
  write_value(writer, state);
}
[[nodiscard]] Decoded<DaemonState> decode_daemon_state(CborReader& reader);

}  // namespace zinq::protocol
