#pragma once
// Local discovery: programs of one user on one machine find each other without any network.
// Every node, gateway and custody service serves its current node profile on a Unix-domain
// stream socket named `zinq.<key id>.<node|gateway|zivurerav>` in a private directory
// (`$XDG_RUNTIME_DIR/zinq`, else `/tmp/zinq-<uid>`, mode 0700). A client lists that directory,
// connects to each such socket and reads one profile frame: a 4-byte big-endian length, then
// the profile's CBOR (at most 1 MiB); the server closes after the frame.
//
// A client trusts a socket only when the directory is its user's own (a real directory, not a
// symbolic link, mode 0700), the entry is a socket, the serving process runs under the same
// uid (`SO_PEERCRED`) and the profile's node id is the one the socket's name carries. Anything
// else is left out with a debug event, so another local user cannot pose as a node or as the
// custody service.
//
// Values and free functions are safe from any thread; a listener handle belongs to one owner.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/core/node_id.hpp"
#include "zinq/protocol/records/node_profile.hpp"

namespace zinq::discovery_socket {

// Which program serves a socket; the kind word ends the socket's name.
enum class DiscoverySocketKind : std::uint8_t { Node = 0, Gateway = 1, Zivurerav = 2 };

// "node", "gateway", "zivurerav".
[[nodiscard]] std::string_view kind_word(DiscoverySocketKind kind);
// The kind a program of that node kind serves with (host -> Node, ...).
[[nodiscard]] DiscoverySocketKind kind_for_node_kind(protocol::NodeKind kind);

// The largest profile a reader accepts, in bytes.
inline constexpr std::uint32_t MAX_PROFILE_FRAME_LEN = 1'048'576;
// Time a reader allows to connect, and again for each of the frame's two reads.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{500};
// Pause between two passes of the poll loop.
inline constexpr std::chrono::seconds SOCKET_POLL_INTERVAL{10};

// `$XDG_RUNTIME_DIR/zinq` when that variable holds an absolute path, else `/tmp/zinq-<uid>`.
[[nodiscard]] std::filesystem::path default_discovery_dir();

// A node's key id: its did:key text without "did:key:".
[[nodiscard]] std::string key_id_of(const core::NodeId& id);

struct DiscoverySocketName {
  std::filesystem::path path;  // the directory joined with the file name
  std::string key_id;          // never empty; may contain dots
  DiscoverySocketKind kind = DiscoverySocketKind::Node;
  friend bool operator==(const DiscoverySocketName&, const DiscoverySocketName&) = default;
};

// "zinq." + key id + "." + kind word, in `dir`. The key id is used unchanged.
[[nodiscard]] DiscoverySocketName build_discovery_socket_name(const std::filesystem::path& dir,
                                                              std::string key_id,
                                                              DiscoverySocketKind kind);
// Present only for "zinq." + a non-empty key id + "." + an exact kind word (case-sensitive).
[[nodiscard]] std::optional<DiscoverySocketName> parse_discovery_socket_name(
    const std::filesystem::path& dir, std::string_view file_name);

// Why a profile could not be read from a connected socket.
struct ProfileFrameError {
  enum class Kind : std::uint8_t { Decode, Timeout, Read, TooLarge };
  Kind kind = Kind::Read;
  std::string detail;        // Decode, Read: the reader's or the system's text
  std::uint32_t length = 0;  // TooLarge: the announced length
  // "decode: {}", "timeout", "read: {}", "profile too large: {} bytes".
  [[nodiscard]] std::string to_string() const;
};

// Why one socket was left out of a discovery pass.
struct ProbeError {
  enum class Kind : std::uint8_t { ConnectTimeout, Connect, Frame, Untrusted };
  Kind kind = Kind::Connect;
  std::string detail;  // Connect: the system's text; Untrusted: the reason
  ProfileFrameError frame;
  // "timeout", "connect: {}", the frame error's text, "untrusted: {}".
  [[nodiscard]] std::string to_string() const;
};

// The listener could not be started (name taken by a live socket, no rights, bad directory).
struct ListenerError {
  std::string path;
  std::string error;
  // "failed to create pipe {path}: {error}".
  [[nodiscard]] std::string to_string() const;
};

// The program's current profile, asked afresh for every client. Absent when the source (the
// node catalog) has gone: the listener then stops.
using ProfileSource = std::function<asio::awaitable<std::optional<protocol::NodeProfile>>()>;

// A running listener. Dropping it, or `stop()`, ends the accept loop and removes the socket
// file (when it is still the one this listener made). Clients already served finish on their
// own.
class DiscoveryListener {
 public:
  struct State;
  explicit DiscoveryListener(std::shared_ptr<State> state);
  DiscoveryListener(DiscoveryListener&&) noexcept;
  DiscoveryListener& operator=(DiscoveryListener&&) noexcept;
  ~DiscoveryListener();

  [[nodiscard]] const DiscoverySocketName& name() const;
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// Makes the directory (0700) when it is missing, refuses one that is not this user's private
// directory, removes a stale socket of the same name (one nobody listens on), binds, listens
// and starts the accept loop on `executor`. A live socket of the same name is refused.
[[nodiscard]] std::expected<DiscoveryListener, ListenerError> start_discovery_listener(
    asio::any_io_executor executor, const std::filesystem::path& dir, std::string key_id,
    DiscoverySocketKind kind, ProfileSource source);

struct DiscoveredSocket {
  protocol::NodeProfile profile;
  std::string key_id;  // from the socket's name
  DiscoverySocketKind kind = DiscoverySocketKind::Node;
};

struct DiscoveryOptions {
  std::filesystem::path dir = default_discovery_dir();
  std::chrono::milliseconds probe_timeout = PROBE_TIMEOUT;
};

// One probe: connect (within the probe time), check the peer's uid, read and check the frame.
// The directory itself is checked by the caller (`discover_local_nodes` does).
[[nodiscard]] asio::awaitable<std::expected<protocol::NodeProfile, ProbeError>> probe_socket(
    DiscoverySocketName name, std::chrono::milliseconds probe_timeout);

// Every trusted profile found in the directory, in the order the directory lists them, one
// socket at a time. Never fails: a directory that cannot be listed or trusted gives an empty
// list ("cannot enumerate named pipes"), a socket that fails is left out ("failed to read
// profile from pipe" with `pipe` and `error`), both at debug level.
[[nodiscard]] asio::awaitable<std::vector<DiscoveredSocket>> discover_local_nodes(
    DiscoveryOptions options = {});

// Where the poll loop sends what it finds (the node catalog's "record discovered peer").
using DiscoverySink = std::function<asio::awaitable<void>(protocol::NodeProfile)>;

// One pass: every discovered profile except the program's own (same node id), with
// `socket_addr` set to its `addr` with unspecified IP addresses made loopback, to the sink in
// order.
[[nodiscard]] asio::awaitable<void> socket_poll_pass(const core::NodeId& own_id,
                                                     const DiscoverySink& sink,
                                                     const DiscoveryOptions& options);
// A pass at once, then one every `interval` counted from the end of the last; runs until
// cancelled.
[[nodiscard]] asio::awaitable<void> socket_poll_loop(
    core::NodeId own_id, DiscoverySink sink, DiscoveryOptions options = {},
    std::chrono::milliseconds interval = SOCKET_POLL_INTERVAL);

}  // namespace zinq::discovery_socket
