/*
 * Builds and parses socket file names, picks the default directory and turns the error values into
 * text. Building and parsing share one prefix and the same kind words, so a name built with a
 * non-empty key id parses back to the same parts. A change to a kind word must be made on both
 * sides.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "zinq/discovery_socket/discovery_socket.hpp"

namespace zinq::discovery_socket {

namespace {
constexpr std::string_view kPrefix = "zinq.";
}  // namespace

std::string_view kind_word(DiscoverySocketKind kind) {
  switch (kind) {
    case DiscoverySocketKind::Node: return "node";
    case DiscoverySocketKind::Gateway: return "gateway";
    case DiscoverySocketKind::Zivurerav: return "zivurerav";
  }
  // Reached only by a value outside the enumeration.
  return "node";
}

DiscoverySocketKind kind_for_node_kind(protocol::NodeKind kind) {
  switch (kind) {
    case protocol::NodeKind::Host: return DiscoverySocketKind::Node;
    case protocol::NodeKind::Gateway: return DiscoverySocketKind::Gateway;
    case protocol::NodeKind::Zivurerav: return DiscoverySocketKind::Zivurerav;
  }
  return DiscoverySocketKind::Node;
}

std::filesystem::path default_discovery_dir() {
  // A relative or empty value is ignored. With `/run/user/1000` the result is
  // `/run/user/1000/zinq`; with the variable unset and uid 1000 it is `/tmp/zinq-1000`.
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
      runtime_dir != nullptr && runtime_dir[0] == '/') {
    return std::filesystem::path(runtime_dir) / "zinq";
  }
  return std::filesystem::path("/tmp") / ("zinq-" + std::to_string(::geteuid()));
}

std::string key_id_of(const core::NodeId& id) { return std::string(core::node_id_did_body(id)); }

DiscoverySocketName build_discovery_socket_name(const std::filesystem::path& dir,
                                                std::string key_id, DiscoverySocketKind kind) {
  // Must come before the return, which moves `key_id` away.
  std::string file_name = std::string(kPrefix) + key_id + "." + std::string(kind_word(kind));
  return DiscoverySocketName{dir / file_name, std::move(key_id), kind};
}

std::optional<DiscoverySocketName> parse_discovery_socket_name(const std::filesystem::path& dir,
                                                               std::string_view file_name) {
  if (!file_name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = file_name.substr(kPrefix.size());
  // The last dot splits off the kind, as the key id may hold dots itself: `zinq.a.b.node` gives
  // key id `a.b` and word `node`. `zinq.node` has no dot left after the prefix and `zinq..node`
  // has an empty key id, so both are refused.
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view word = rest.substr(dot + 1);
  DiscoverySocketKind kind;
  if (word == "node") {
    kind = DiscoverySocketKind::Node;
  } else if (word == "gateway") {
    kind = DiscoverySocketKind::Gateway;
  } else if (word == "zivurerav") {
    kind = DiscoverySocketKind::Zivurerav;
  } else {
    return std::nullopt;
  }
  return DiscoverySocketName{dir / std::string(file_name), std::string(rest.substr(0, dot)), kind};
}

std::string ProfileFrameError::to_string() const {
  switch (kind) {
    case Kind::Decode: return "decode: " + detail;
    case Kind::Timeout: return "timeout";
    case Kind::Read: return "read: " + detail;
    case Kind::TooLarge: return "profile too large: " + std::to_string(length) + " bytes";
  }
  return "read: " + detail;
}

std::string ProbeError::to_string() const {
  switch (kind) {
    case Kind::ConnectTimeout: return "timeout";
    case Kind::Connect: return "connect: " + detail;
    // The frame error brings its own prefix, so none is added here.
    case Kind::Frame: return frame.to_string();
    case Kind::Untrusted: return "untrusted: " + detail;
  }
  return detail;
}

std::string ListenerError::to_string() const {
  return "failed to create pipe " + path + ": " + error;
}

}  // namespace zinq::discovery_socket
