/*
 * Serves the program's profile to local clients over a listening Unix socket. Starting follows a
 * fixed order: prepare the directory, clear a stale name, bind and listen, record the file's
 * identity, then spawn the accept loop. The loop and the handle share one state object, so the
 * loop can finish in its own time after the handle is gone. It asks the source for a profile per
 * accepted client and leaves the writing to a separate coroutine. A stop may come from the handle
 * or from the loop itself, and only the first one acts.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "private_dir.hpp"
#include "profile_frame.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::discovery_socket {

namespace {

constexpr std::string_view kTarget = "zinq_discovery_socket";

using Acceptor = asio::local::stream_protocol::acceptor;

// False when the path and its closing zero do not fit. Linux has 108 bytes in `sun_path`, so 107
// bytes of path is the most that passes; the memset supplies the zero.
bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return true;
}

// Whether a process listens on the socket at `path`: a connection attempt is accepted (or
// queued) by a live socket and refused by a stale one.
std::expected<bool, std::string> socket_is_live(const std::filesystem::path& path) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return std::unexpected(std::string("socket path too long"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno_text(errno));
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved before close(), which may overwrite errno.
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  // The probe socket does not block, so a live listener with a full queue answers EAGAIN instead
  // of making the caller wait.
  if (rc == 0 || error == EAGAIN || error == EINPROGRESS) return true;
  // ENOENT means the file vanished after the caller saw it; the caller's unlink accepts that too.
  if (error == ECONNREFUSED || error == ENOENT) return false;
  return std::unexpected(errno_text(error));
}

}  // namespace

// Owned jointly by the handle, the accept loop and a posted close, so the acceptor outlives
// whichever of them ends first.
struct DiscoveryListener::State : std::enable_shared_from_this<DiscoveryListener::State> {
  State(asio::any_io_executor ex, DiscoverySocketName n, ProfileSource s)
      : executor(ex), strand(asio::make_strand(ex)), acceptor(strand), name(std::move(n)),
        source(std::move(s)) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  Acceptor acceptor;
  DiscoverySocketName name;
  ProfileSource source;
  // Identity of the bound socket file, compared in stop() so that a file another program has since
  // put under the same name is not removed.
  dev_t device = 0;
  ino_t inode = 0;
  // Atomic because stop() may run on another thread than the accept loop that reads it.
  std::atomic<bool> stopped{false};

  void stop() {
    if (stopped.exchange(true)) return;
    // The socket file goes now, so that the name is free at once; the acceptor is closed on
    // its strand, which ends the pending accept.
    struct stat st {};
    if (::lstat(name.path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
      ::unlink(name.path.c_str());
    }
    // The captured pointer keeps the state alive until the close has run, even if the handle is
    // destroyed right after this call.
    asio::post(strand, [self = shared_from_this()] {
      std::error_code ignored;
      self->acceptor.close(ignored);
    });
  }
};

namespace {

// Takes both arguments by value: it runs detached, so its own frame must hold the socket and the
// profile until the write ends.
asio::awaitable<void> serve_client(LocalSocket client, protocol::NodeProfile profile) {
  co_await write_profile_frame(client, profile);
  std::error_code ignored;
  client.close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<DiscoveryListener::State> state) {
  while (!state->stopped) {
    // Bound to the plain executor, not the strand, so writing to clients does not hold up the
    // acceptor.
    LocalSocket client(state->executor);
    std::error_code ec;
    co_await state->acceptor.async_accept(client, asio::redirect_error(asio::use_awaitable, ec));
    if (state->stopped || ec == asio::error::operation_aborted) break;
    if (ec) {
      ZINQ_WARN(kTarget, "failed to accept pipe connection", debug("error", ec.message()));
      // Out of descriptors and the like: a short pause keeps the loop from spinning.
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Awaited inside the loop, so a slow source delays the next accept; further clients wait in
    // the socket's queue meanwhile.
    auto profile = co_await state->source();
    if (!profile) {
      ZINQ_ERROR(kTarget, "node catalog actor dropped unexpectedly");
      state->stop();
      break;
    }
    asio::co_spawn(state->executor, serve_client(std::move(client), std::move(*profile)),
                   asio::detached);
  }
}

}  // namespace

DiscoveryListener::DiscoveryListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
DiscoveryListener::DiscoveryListener(DiscoveryListener&&) noexcept = default;
// Written out because a defaulted assignment would only drop this handle's reference: the accept
// loop holds its own, and the old listener would go on serving with no handle to stop it.
DiscoveryListener& DiscoveryListener::operator=(DiscoveryListener&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
DiscoveryListener::~DiscoveryListener() { stop(); }

// Needs a handle that has not been moved from.
const DiscoverySocketName& DiscoveryListener::name() const { return state_->name; }

void DiscoveryListener::stop() {
  // A moved-from handle has no state, and its destructor still comes through here.
  if (state_) state_->stop();
}

std::expected<DiscoveryListener, ListenerError> start_discovery_listener(
    asio::any_io_executor executor, const std::filesystem::path& dir, std::string key_id,
    DiscoverySocketKind kind, ProfileSource source) {
  DiscoverySocketName name = build_discovery_socket_name(dir, std::move(key_id), kind);
  auto fail = [&name](std::string error) {
    return std::unexpected(ListenerError{name.path.string(), std::move(error)});
  };
  if (auto ok = prepare_private_dir(dir); !ok) return fail(ok.error());

  sockaddr_un addr{};
  if (!fill_address(name.path, addr)) return fail(errno_text(ENAMETOOLONG));

  struct stat st {};
  if (::lstat(name.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("a file that is not a socket has this name");
    auto live = socket_is_live(name.path);
    if (!live) return fail(live.error());
    if (*live) return fail(errno_text(EADDRINUSE));
    // Left behind by a program that ended without cleaning up.
    if (::unlink(name.path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(errno_text(error));
  }
  auto state = std::make_shared<DiscoveryListener::State>(executor, name, std::move(source));
  if (::lstat(name.path.c_str(), &st) == 0) {
    state->device = st.st_dev;
    state->inode = st.st_ino;
  }
  std::error_code ec;
  // From a successful assign on, the acceptor owns `fd` and closes it; until then this function
  // must.
  state->acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    ::unlink(name.path.c_str());
    return fail(ec.message());
  }

  const std::string file_name = name.path.filename().string();
  ZINQ_INFO(kTarget, "discovery pipe listener started", field("pipe", file_name),
            field("key_id", name.key_id), field("kind", kind_word(kind)));
  // The loop gets its own copy of the pointer before `state` is moved into the handle.
  asio::co_spawn(state->strand, accept_loop(state), asio::detached);
  return DiscoveryListener(std::move(state));
}

}  // namespace zinq::discovery_socket
