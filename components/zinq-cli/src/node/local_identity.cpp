// The local node's identity and the clients that dial with it.

#include "node/local_identity.hpp"

#include <asio/this_coro.hpp>

#include "zinq/client_quic/endpoints.hpp"
#include "zinq/fs/dirs.hpp"
#include "zinq/fs/identity_manifest.hpp"
#include "zinq/node_identity/credential_store.hpp"
#include "zinq/node_identity/node_secret.hpp"
#include "zinq/node_mgmt/selection.hpp"

namespace zinq::cli {
namespace {

// Finds a node of this machine in the identity manifest, loads its secret and builds a QUIC client
// that dials with that key. local_node_identity reads the manifest, lets choose_node settle the id
// and role, and resolves the secret for that pair. client_as_local_node binds a new endpoint with
// the secret, and as_operator_when_local joins the two for a client whose target may be local.
struct ManifestNode {
  core::NodeId id;
  node_identity::NodeKind role;
};

// Turns a parse failure into an empty optional, so a malformed entry simply fails to match a
// wanted id and does not stop the search through the others.
std::optional<core::NodeId> entry_id(const std::string& text) {
  auto parsed = node_mgmt::parse_manifest_node_id(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::expected<ManifestNode, std::string> choose_node(const fs::IdentityManifest& manifest,
                                                     const std::filesystem::path& file,
                                                     const std::optional<core::NodeId>& wanted,
                                                     bool fall_back_to_default) {
  // Ids are compared in parsed form, so the spelling in the manifest does not matter. Hosts come
  // before the gateway, and the role found here later steers the secret lookup.
  if (wanted) {
    for (const auto& host : manifest.host) {
      if (entry_id(host.node_id) == *wanted) {
        return ManifestNode{*wanted, node_identity::NodeKind::Host};
      }
    }
    if (manifest.gateway && entry_id(manifest.gateway->node_id) == *wanted) {
      return ManifestNode{*wanted, node_identity::NodeKind::Gateway};
    }
    if (!fall_back_to_default) {
      return std::unexpected("node " + wanted->did() + " is not listed in " + file.string());
    }
  }
  // Points into `manifest`, so it is valid only as long as the caller keeps that alive.
  const fs::HostEntry* chosen = nullptr;
  if (manifest.meta.default_host) {
    // Named by its id (in either spelling) or, by older writers, by its name.
    const std::string& named = *manifest.meta.default_host;
    const auto named_id = entry_id(named);
    for (const auto& host : manifest.host) {
      // The first entry that matches in any way wins. The `named_id` test is needed because two
      // empty optionals compare equal: without it, a default given by name would match any host
      // with an unreadable id.
      if (host.node_id == named || host.name == named ||
          (named_id && entry_id(host.node_id) == named_id)) {
        chosen = &host;
        break;
      }
    }
  }
  // A single host serves as the default when none is set, and also when the set one matches no
  // entry. With two or more hosts the choice stays an error.
  if (chosen == nullptr && manifest.host.size() == 1) chosen = &manifest.host.front();
  if (chosen == nullptr) {
    return std::unexpected(manifest.host.empty()
                               ? "no host is listed in " + file.string()
                               : "no default host is set in " + file.string());
  }
  auto id = entry_id(chosen->node_id);
  if (!id) return std::unexpected("the default host's node id in " + file.string() + " is invalid");
  return ManifestNode{*id, node_identity::NodeKind::Host};
}

}  // namespace

std::expected<LocalNodeIdentity, std::string> local_node_identity(
    const std::optional<core::NodeId>& wanted, bool fall_back_to_default,
    node_identity::Env& env) {
  auto dir = fs::locate_identity_manifest_in(env.dir_environment());
  if (!dir) return std::unexpected(dir.error());
  auto manifest = fs::blocking::read_identity_manifest(*dir);
  if (!manifest) return std::unexpected(manifest.error().to_string());
  const auto file = fs::identity_manifest_path(*dir);
  // Two layers: the outer one is a read or parse failure, the inner one is empty when there is no
  // manifest.
  if (!*manifest) return std::unexpected("no identity manifest at " + file.string());
  auto node = choose_node(**manifest, file, wanted, fall_back_to_default);
  if (!node) return std::unexpected(node.error());
  const node_identity::FileCredentialStore store(env);
  auto secret = node_identity::resolve_node_secret(node->id, node->role, env, store);
  if (!secret) return std::unexpected(secret.error().to_string());
  return LocalNodeIdentity{node->id, std::move(*secret)};
}

asio::awaitable<std::expected<client_quic::QuicClient, client_quic::QuicClientError>>
client_as_local_node(const LocalNodeIdentity& identity, endpoint::EndpointAddr target) {
  auto options = client_quic::client_endpoint_options();
  // The key makes the endpoint present itself as the local node, which is what a service reserved
  // for that node's operator checks.
  options.secret_key = identity.secret;
  auto executor = co_await asio::this_coro::executor;
  auto bound = endpoint::Endpoint::bind(executor, std::move(options));
  if (!bound) {
    co_return std::unexpected(
        client_quic::QuicClientError::connection_failed(bound.error().to_string()));
  }
  client_quic::QuicClient client(std::move(*bound), std::move(target));
  client.owns_endpoint = true;
  co_return client;
}

asio::awaitable<std::expected<client_quic::QuicClient, client_quic::QuicClientError>>
as_operator_when_local(client_quic::QuicClient client, node_identity::Env& env) {
  // No fall-back here: with it, a remote target would be dialled with the default host's key.
  auto identity = local_node_identity(client.target().id, false, env);
  // Every failure counts as "not local", including a missing manifest or a listed node without a
  // secret; the caller's client then goes back unchanged.
  if (!identity) co_return client;
  endpoint::EndpointAddr target = client.target();
  auto making = client_as_local_node(*identity, std::move(target));
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(std::move(made.error()));
  // The new client starts without the caller's session token, so it is carried over by hand.
  made->session_token = client.session_token;
  co_return std::move(*made);
}

}  // namespace zinq::cli
