/*
 * Collects the profiles of local nodes by probing the sockets in the discovery directory. The poll
 * loop runs a pass, the pass asks for the whole list, and the list comes from checking the
 * directory, parsing its entry names and probing the matches one after another. A failed probe
 * costs that entry and a debug line, and the pass goes on. Nothing is remembered between passes,
 * so a peer that is still there goes to the sink again.
 */
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <memory>

#include "private_dir.hpp"
#include "profile_frame.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::discovery_socket {

namespace {

constexpr std::string_view kTarget = "zinq_discovery_socket";

ProbeError untrusted(std::string why) {
  return ProbeError{ProbeError::Kind::Untrusted, std::move(why), {}};
}

// The directory's entry names in the order the system lists them.
std::expected<std::vector<std::string>, std::string> list_names(const std::filesystem::path& dir) {
  // Closes the directory on both ways out; the deleter is not called for a null handle.
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return std::unexpected(dir.string() + ": " + errno_text(errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(handle.get())) names.emplace_back(entry->d_name);
  return names;
}

}  // namespace

asio::awaitable<std::expected<protocol::NodeProfile, ProbeError>> probe_socket(
    DiscoverySocketName name, std::chrono::milliseconds probe_timeout) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link under a socket's name is judged as a link and
  // refused below, even when it points to a real socket.
  if (::lstat(name.path.c_str(), &st) != 0) {
    co_return std::unexpected(ProbeError{ProbeError::Kind::Connect, errno_text(errno), {}});
  }
  if (!S_ISSOCK(st.st_mode)) co_return std::unexpected(untrusted("not a socket"));

  LocalSocket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  auto connected = co_await runtime::timeout(
      probe_timeout,
      socket.async_connect(asio::local::stream_protocol::endpoint(name.path.native()),
                           asio::redirect_error(asio::use_awaitable, ec)));
  // Two separate outcomes: an empty result means the time ran out, while `ec` tells how a connect
  // that did finish ended.
  if (!connected) co_return std::unexpected(ProbeError{ProbeError::Kind::ConnectTimeout, {}, {}});
  if (ec) co_return std::unexpected(ProbeError{ProbeError::Kind::Connect, ec.message(), {}});

  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    co_return std::unexpected(ProbeError{ProbeError::Kind::Connect, errno_text(errno), {}});
  }
  // The kernel supplies these credentials, so the serving process cannot choose the uid reported
  // here. The check comes before any byte of the frame is read.
  if (peer.uid != ::geteuid()) {
    co_return std::unexpected(untrusted("served by uid " + std::to_string(peer.uid)));
  }

  // The limit starts anew here and applies to each of the two reads. With 500 ms, one silent
  // socket can hold up a pass for about 1.5 s in the worst case.
  auto profile = co_await read_profile_frame(socket, probe_timeout);
  if (!profile) co_return std::unexpected(ProbeError{ProbeError::Kind::Frame, {}, profile.error()});
  if (key_id_of(profile->node_id) != name.key_id) {
    co_return std::unexpected(
        untrusted("profile of " + profile->node_id.did() + " under the name of " + name.key_id));
  }
  co_return std::move(*profile);
}

asio::awaitable<std::vector<DiscoveredSocket>> discover_local_nodes(DiscoveryOptions options) {
  std::vector<DiscoveredSocket> found;
  std::expected<std::vector<std::string>, std::string> names;
  if (auto trusted = check_private_dir(options.dir); !trusted) {
    names = std::unexpected(std::move(trusted.error()));
  } else {
    names = list_names(options.dir);
  }
  if (!names) {
    ZINQ_DEBUG(kTarget, "cannot enumerate named pipes", debug("error", names.error()));
    co_return found;
  }
  for (const std::string& file_name : *names) {
    auto name = parse_discovery_socket_name(options.dir, file_name);
    if (!name) continue;
    // Copied out first, because the name is moved into the probe and its key id is still needed
    // for the result.
    const std::string key_id = name->key_id;
    const DiscoverySocketKind kind = name->kind;
    auto profile = co_await probe_socket(std::move(*name), options.probe_timeout);
    if (!profile) {
      ZINQ_DEBUG(kTarget, "failed to read profile from pipe", field("pipe", file_name),
                 debug("error", profile.error().to_string()));
      continue;
    }
    found.push_back(DiscoveredSocket{std::move(*profile), key_id, kind});
  }
  co_return found;
}

asio::awaitable<void> socket_poll_pass(const core::NodeId& own_id, const DiscoverySink& sink,
                                       const DiscoveryOptions& options) {
  std::vector<DiscoveredSocket> all = co_await discover_local_nodes(options);
  for (DiscoveredSocket& found : all) {
    protocol::NodeProfile profile = std::move(found.profile);
    if (profile.node_id == own_id && profile.node_id.did() == own_id.did()) continue;
    // Only `socket_addr` is derived; `addr` stays as the peer announced it.
    profile.socket_addr = endpoint::peer_address_from_endpoint_addr(
        endpoint::localize_unspecified_addrs(endpoint::endpoint_addr_from_peer_address(profile.addr)));
    co_await sink(std::move(profile));
  }
}

asio::awaitable<void> socket_poll_loop(core::NodeId own_id, DiscoverySink sink,
                                       DiscoveryOptions options,
                                       std::chrono::milliseconds interval) {
  for (;;) {
    // The pass takes references, which stay valid across its suspensions because the arguments
    // live in this coroutine's frame. It also waits for the sink, so passes do not overlap.
    co_await socket_poll_pass(own_id, sink, options);
    co_await runtime::sleep_for(interval);
  }
}

}  // namespace zinq::discovery_socket
