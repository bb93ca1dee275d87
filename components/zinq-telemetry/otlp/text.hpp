// Text helpers shared by the exporter and its configuration readers.
#pragma once

#include <cctype>
#include <optional>
#include <string_view>

namespace zinq::telemetry::otlp::detail {

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace zinq::telemetry::otlp::detail

namespace zinq::telemetry::otlp::detail {

// The gRPC target of an OTLP endpoint (host:port, or a URL with http:// or https://) and
// whether it asks for TLS; nullopt when the endpoint has a path or no host.
struct Target {
  std::string_view host_port;
  bool tls = false;
};

inline std::optional<Target> endpoint_target(std::string_view endpoint) {
  Target t{trim(endpoint), false};
  if (t.host_port.starts_with("https://")) {
    t.tls = true;
    t.host_port.remove_prefix(8);
  } else if (t.host_port.starts_with("http://")) {
    t.host_port.remove_prefix(7);
  }
  while (t.host_port.ends_with('/')) t.host_port.remove_suffix(1);
  if (t.host_port.empty() || t.host_port.find('/') != std::string_view::npos) return std::nullopt;
  return t;
}

}  // namespace zinq::telemetry::otlp::detail
