// `zinq node destroy`: confirmation, the running node asked to destroy itself, else the node's
// directory deleted here; --purge removes the identity as well (manifest entry and credential).

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "trim_blank.hpp"
#include "zinq/cli/node_destroy.hpp"
#include "zinq/cli/node_run.hpp"
#include "zinq/cli/program.hpp"
#include "zinq/client_quic/discovery.hpp"
#include "zinq/client_quic/exchange.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/fs/dirs.hpp"
#include "zinq/fs/identity_manifest.hpp"
#include "zinq/node_identity/credential_store.hpp"
#include "zinq/node_mgmt/selection.hpp"
#include "zinq/protocol/records/admin.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::cli {
namespace {

using Outcome = std::expected<std::string, std::string>;

// Name of the file inside a node's directory that destroy_one reads for the PID of a running
// server before it deletes anything.
constexpr std::string_view kPidFile = "zinq.pid";

using detail::trim_blank;

// The flush matters for the prompt, which ends without a newline and could otherwise sit in the
// stream's buffer while confirm already waits for input.
void write_err(const NodeDestroyContext& ctx, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), ctx.err);
  std::fflush(ctx.err);
}

// The warning, the prompt and the typed word; nothing when the user said "destroy".
std::expected<void, std::string> confirm(const NodeDestroyContext& ctx, std::string_view warning) {
  // The question needs a person at a terminal. With input from a pipe or a file the command
  // refuses here, before any warning is printed, and --yes is the way past it because the callers
  // then skip confirm altogether.
  if (::isatty(ctx.in_fd) != 1) {
    return std::unexpected(std::string(
        "Refusing to destroy without confirmation. Pass --yes to skip the interactive prompt."));
  }
  write_err(ctx, warning);
  write_err(ctx, "Type \"destroy\" to confirm: ");
  std::string line;
  char c = 0;
  // Reading one byte at a time takes nothing beyond the newline from the descriptor, so whatever
  // follows the answer stays there for the next reader.
  for (;;) {
    const ssize_t n = ::read(ctx.in_fd, &c, 1);
    if (n < 0) {
      // A signal that interrupts the read is not an answer; the read is simply tried again and the
      // characters typed so far are kept.
      if (errno == EINTR) continue;
      return std::unexpected("Failed to read confirmation: " + std::string(std::strerror(errno)));
    }
    // The end of input closes the line just as a newline does. Input that ends at once gives an
    // empty line, which the comparison below turns into "Aborted."
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  // Blanks around the word are forgiven, but its case is not: "Destroy" aborts.
  if (trim_blank(line) != "destroy") return std::unexpected(std::string("Aborted."));
  return {};
}

// A decimal unsigned 32-bit number, an optional "+" before it.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Ten digits are enough for the largest 32-bit number, 4294967295, and keep the 64-bit sum below
  // from overflowing. The "+" is already gone and does not count, while leading zeros do: eleven
  // digits are refused whatever their value.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still exceed 32 bits: 4294967296 passes the length test and is refused here,
  // where a plain cast would have turned it into 0.
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Reads at most 4096 bytes in steps of 256, so a file of unexpected size cannot fill memory: once
// the text holds 4096 bytes, the chunk read next is dropped and the loop ends. Nullopt means that
// the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string text;
  char buf[256];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 4096) text.append(buf, n);
  std::fclose(f);
  return text;
}

// The node's directory below the host root: named by its key id, or by the 64 hexadecimal
// digits of its key when only that spelling is on disk.
std::filesystem::path node_dir(const std::filesystem::path& host_root, const core::NodeId& id) {
  // The path by key id is also the answer when neither spelling exists, so the caller gets a path
  // it can name in its messages and must test for existence itself.
  const auto by_key_id = host_root / node_mgmt::key_id(id);
  std::error_code ec;
  if (std::filesystem::exists(by_key_id, ec)) return by_key_id;
  const auto by_hex = host_root / core::lower_hex(std::span<const std::uint8_t>(id.bytes()));
  if (std::filesystem::exists(by_hex, ec)) return by_hex;
  return by_key_id;
}

// The node's secret in the credential store (the current entry and the one an earlier release
// wrote); an entry that is not there is nothing to do.
std::expected<void, std::string> remove_node_credentials(const node_identity::Env& env,
                                                         const core::NodeId& node) {
  node_identity::FileCredentialStore store(env);
  for (std::string_view service :
       {node_identity::kCredentialService, node_identity::kLegacyNodeCredentialService}) {
    // Both service names are looked up under the same account, the node's DID. The first failure
    // ends the loop, so an error on the current entry leaves the older one untried.
    auto entry = store.entry(service, node.did());
    if (!entry) return std::unexpected("failed to open credential store: " + entry.error());
    if (auto removed = (*entry)->remove(); !removed) {
      return std::unexpected("failed to remove the node's credential: " + removed.error());
    }
  }
  return {};
}

// The manifest entry goes first, and a failure there leaves the secret in place, so the manifest
// does not go on naming a node whose key has been deleted. A node without a manifest entry passes
// the first step as a success and still has its credentials removed.
std::expected<void, std::string> purge_identity(const node_identity::Env& env,
                                                const core::NodeId& node) {
  if (auto removed = remove_identity_from_manifest(env, node); !removed) return removed;
  return remove_node_credentials(env, node);
}

// Asks the running node to destroy itself: true when it answered Accepted.
asio::awaitable<bool> ask_node_to_destroy(const core::NodeId& id, const NodeDestroyContext& ctx) {
  // The node's own socket is tried first; the search over mDNS, with its wait, runs just when that
  // gives no connection.
  auto by_socket = co_await client_quic::connect_via_node_socket(id, ctx.discovery);
  std::optional<client_quic::QuicClient> client = std::move(by_socket);
  if (!client) {
    auto finding = client_quic::discover_node_by_id(id, ctx.mdns_wait);
    auto found = co_await std::move(finding);
    if (!found) {
      ZINQ_DEBUG("zinq_cli", "mDNS connect failed, falling back to direct deletion",
                 telemetry::field("error", found.error().to_string()));
      // False is not reported as a failure to the user: it sends destroy_one on to delete the
      // directory itself. This holds for an unreachable node as well as for one that refuses or
      // answers oddly, which is why the reason goes to the debug log.
      co_return false;
    }
    client.emplace(std::move(*found));
  }
  protocol::AdminRequest request{protocol::AdminRequest::Destroy{}};
  auto exchange = send_admin_request(*client, std::move(request));
  auto answer = co_await std::move(exchange);
  if (answer && std::holds_alternative<protocol::AdminResponse::Accepted>(answer->value)) {
    co_return true;
  }
  // From here on the text is for the log line alone: a failed exchange, the node's own refusal, or
  // an answer that is neither Accepted nor Error.
  std::string error;
  if (!answer) {
    error = answer.error().to_string();
  } else if (const auto* refused = std::get_if<protocol::AdminResponse::Error>(&answer->value)) {
    error = refused->code + ": " + refused->message;
  } else {
    error = "unexpected Renamed answer";
  }
  ZINQ_DEBUG("zinq_cli", "admin destroy request over QUIC failed, falling back to direct deletion",
             telemetry::field("error", error));
  co_return false;
}

// Resolves the target to one local node, confirms, then takes one of two routes. A running node
// that accepts the request deletes its own data, and this function leaves the directory alone;
// otherwise the directory is deleted here, after a look at the PID file. On both routes the
// identity is purged last, so a failure before that point leaves the node its key.
asio::awaitable<Outcome> destroy_one(const NodeCommand::Destroy& options,
                                     const std::optional<core::NodeRef>& target,
                                     const NodeDestroyContext& ctx, const node_identity::Env& env,
                                     const std::filesystem::path& data_root) {
  const auto host_root = data_root / "host";
  auto node = node_mgmt::resolve_local_node(env, host_root, target);
  if (!node) {
    // An empty host is a success with a message, not an error. It is recognised by the wording of
    // the error from resolve_local_node, so the phrase there and the one here must change
    // together.
    if (node.error().find("no nodes found") != std::string::npos) {
      co_return std::string("No nodes found \xE2\x80\x94 nothing to destroy.");
    }
    co_return std::unexpected(node.error());
  }
  // Chosen once, before the question, so that the path shown in the warning is the same one that
  // is deleted further down.
  const auto dir = node_dir(host_root, *node);
  if (!options.yes) {
    const std::string warning =
        options.purge ? "This will permanently destroy all data AND remove the identity from\n"
                        "the credential store (unrecoverable):\n\n  " + dir.string() + "\n\n"
                      : "This will permanently destroy all data in:\n\n  " + dir.string() + "\n\n";
    if (auto confirmed = confirm(ctx, warning); !confirmed) co_return std::unexpected(
        confirmed.error());
  }

  auto asking = ask_node_to_destroy(*node, ctx);
  if (co_await std::move(asking)) {
    std::string text = "Destroy accepted by node " + node->did() +
                       " \xE2\x80\x94 it will self-destruct after shutdown.";
    // The request has been accepted by now and cannot be taken back here. If the purge fails, the
    // user sees that error in place of the acceptance text.
    if (options.purge) {
      if (auto purged = purge_identity(env, *node); !purged) co_return std::unexpected(
          purged.error());
      text += "\nPurged identity.";
    }
    co_return text;
  }

  std::error_code ec;
  const auto status = std::filesystem::symlink_status(dir, ec);
  // The type is tested before the error code, because a missing path may also set the code; in the
  // other order a directory that is already gone would be reported as a failed removal.
  if (status.type() == std::filesystem::file_type::not_found) {
    co_return "Node data was already removed for " + node->did() + ".";
  }
  if (ec) co_return std::unexpected("Failed to remove " + dir.string() + ": " + ec.message());
  // A number in the PID file is enough to stop the deletion; whether that process is alive is not
  // looked up. No file, or text that parse_pid refuses, lets the deletion go on.
  if (auto text = read_small_file(dir / kPidFile)) {
    if (auto pid = parse_pid(trim_blank(*text))) {
      const std::string number = std::to_string(*pid);
      co_return std::unexpected("A zinq server (PID " + number + ") is still running on " +
                                dir.string() + ". Stop it first with Ctrl-C or `kill " + number +
                                "`.");
    }
  }
  std::filesystem::remove_all(dir, ec);
  if (ec) co_return std::unexpected("Failed to remove " + dir.string() + ": " + ec.message());
  if (options.purge) {
    if (auto purged = purge_identity(env, *node); !purged) co_return std::unexpected(
        purged.error());
    co_return "\nDestroyed " + dir.string() + " and purged identity.";
  }
  co_return "\nDestroyed " + dir.string() +
      ".\n  Identity preserved in credential store (use --purge to remove permanently).";
}

// Works on the data root as a whole, so no target is resolved. The order is confirm, list the
// identities if they are to be purged, delete, purge.
Outcome destroy_all(const NodeCommand::Destroy& options, const NodeDestroyContext& ctx,
                    const node_identity::Env& env, const std::filesystem::path& data_root) {
  if (!options.yes) {
    const std::string warning =
        "This will permanently destroy ALL node data in:\n\n  " + data_root.string() + "\n\n";
    if (auto confirmed = confirm(ctx, warning); !confirmed) return std::unexpected(
        confirmed.error());
  }
  // The identities are listed before the data goes, and purged only once it is gone: a failed
  // removal leaves the nodes their secrets.
  std::vector<core::NodeId> nodes;
  if (options.purge) {
    if (auto listed = node_mgmt::list_local_node_dirs(data_root / "host")) nodes = *listed;
  }
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(data_root, ec);
  if (status.type() != std::filesystem::file_type::not_found) {
    // A failed status query skips the removal, and its code falls through to the error report on
    // the next line. A root that does not exist skips both and counts as destroyed.
    if (!ec) std::filesystem::remove_all(data_root, ec);
    if (ec) return std::unexpected("Failed to remove " + data_root.string() + ": " + ec.message());
  }
  if (options.purge) {
    // The first failure ends the loop; the nodes listed after it keep their manifest entries and
    // credentials.
    for (const auto& node : nodes) {
      if (auto purged = purge_identity(env, node); !purged) return std::unexpected(purged.error());
    }
    return "\nDestroyed " + data_root.string() + " and purged all identities.";
  }
  return "\nDestroyed " + data_root.string() +
         ".\n  Identities preserved in credential store (use --purge to remove permanently).";
}

}  // namespace

// Reads the manifest, drops the first host entry whose id equals the node's, and writes the whole
// manifest back. No manifest, or no such entry, is a success and writes nothing.
std::expected<void, std::string> remove_identity_from_manifest(const node_identity::Env& env,
                                                               const core::NodeId& node) {
  auto dir = fs::locate_identity_manifest_in(env.dir_environment());
  if (!dir) return std::unexpected("failed to resolve config directory: " + dir.error());
  auto manifest = fs::blocking::read_identity_manifest(*dir);
  if (!manifest) return std::unexpected(manifest.error().to_string());
  if (!*manifest) return {};
  auto& hosts = (*manifest)->host;
  for (auto it = hosts.begin(); it != hosts.end(); ++it) {
    auto id = node_mgmt::parse_manifest_node_id(it->node_id);
    // An entry whose id does not parse cannot be the node looked for; it is skipped and stays in
    // the manifest.
    if (!id || !(*id == node)) continue;
    // Erasing invalidates the iterator, so the loop must not continue after this: both paths below
    // return. A second entry for the same node would therefore stay.
    hosts.erase(it);
    if (auto written = fs::blocking::write_identity_manifest(*dir, **manifest); !written) {
      return std::unexpected("failed to update manifest: " + written.error().to_string());
    }
    return {};
  }
  return {};
}

// Settles the environment and the data root, then hands over to destroy_all or destroy_one. The
// parameters are taken by value because destroy_one holds references to them across its
// suspensions; they live in this coroutine's frame until the final co_await is done.
asio::awaitable<Outcome> run_node_destroy(NodeCommand::Destroy options,
                                          std::optional<core::NodeRef> target,
                                          NodeDestroyContext ctx) {
  // A reference, not a copy: an environment passed through the context must outlive the coroutine.
  const node_identity::Env& env =
      ctx.env != nullptr ? *ctx.env : node_identity::ProcessEnv::instance();
  auto data_root = fs::resolve_data_dir_in(env.dir_environment());
  if (!data_root) co_return std::unexpected(data_root.error());
  // With --all a target given along with it is ignored.
  if (options.all) co_return destroy_all(options, ctx, env, *data_root);
  auto destroying = destroy_one(options, target, ctx, env, *data_root);
  co_return co_await std::move(destroying);
}

asio::awaitable<Outcome> run_node_destroy_arm(const NodeCommand::Destroy& options,
                                              const ArmCall& call) {
  std::optional<core::NodeRef> target;
  // When none of the four global options names a node, the target stays empty and
  // resolve_local_node decides which local node is meant.
  if (call.globals.node || call.globals.host || call.globals.port || call.globals.ticket) {
    auto named = node_target_from_cli(call.globals);
    if (!named) co_return std::unexpected(named.error());
    target = named->target;
  }
  // Just the discovery settings and the error stream come from the call; the input descriptor, the
  // environment and the mDNS wait keep the defaults of NodeDestroyContext.
  NodeDestroyContext ctx;
  ctx.discovery = call.context.connect.discovery;
  ctx.err = call.context.err;
  auto destroying = run_node_destroy(options, std::move(target), std::move(ctx));
  co_return co_await std::move(destroying);
}

}  // namespace zinq::cli
