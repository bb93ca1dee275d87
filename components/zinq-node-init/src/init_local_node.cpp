/*
 * Sets up one host node as a coroutine: it settles on a secret, derives the node's id, directory
 * name and host workspace from it, stores them, and then works with the custodian. The Env object
 * is the shared state: the env file and the credential store feed it, and resolve_secret reads the
 * result, so loading has to come before resolving. The manifest read at the start supplies the
 * port's entry, the base for the rewritten file and the preferred custodian. Helpers return their
 * failure as text, and the main routine stops at the first one without undoing earlier steps.
 */
#include <zinq/node_init/init_local_node.hpp>

#include <asio/this_coro.hpp>

#include <system_error>

#include <zinq/core/did_key.hpp>
#include <zinq/core/json_string.hpp>
#include <zinq/core/name.hpp>
#include <zinq/core/node_ref.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/discovery_socket/discovery_socket.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/profile_addr.hpp>
#include <zinq/fs/file_ops.hpp>
#include <zinq/fs/identity_manifest.hpp>
#include <zinq/node_identity/env_file.hpp>
#include <zinq/node_identity/identity.hpp>
#include <zinq/node_identity/identity_env.hpp>
#include <zinq/node_identity/node_secret.hpp>
#include <zinq/node_identity/rename.hpp>
#include <zinq/node_init/names.hpp>
#include <zinq/node_init/secret_sources.hpp>
#include <zinq/node_init/zivurerav_endpoint.hpp>
#include <zinq/node_mgmt/selection.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/security/key_hierarchy.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/handle_builder.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::node_init {
namespace {

constexpr const char* kTarget = "zinq_node_init";
using Failure = std::unexpected<std::string>;


// The first host entry on this port.
const fs::HostEntry* port_entry_of(const std::optional<fs::IdentityManifest>& manifest,
                                   std::uint16_t port) {
  // The result points into `manifest`, so the caller must not change or move the manifest while it
  // still uses the entry. No manifest and no match both give null.
  if (!manifest) return nullptr;
  for (const auto& host : manifest->host) {
    if (host.quic_port == port) return &host;
  }
  return nullptr;
}

// Puts a stored secret into ZINQ_NODE_SECRET, where resolve_secret then finds it as if the user
// had set it. It has no failure result: when nothing can be recovered the run goes on, and
// resolve_secret may then make a fresh secret, whose id no longer matches the port's entry and is
// refused by the port check if that check sees the same entry.
void recover_from_credential_store(node_identity::Env& env,
                                   const node_identity::CredentialStore& store,
                                   const fs::HostEntry* port_entry) {
  // A secret that is already in the environment wins; the store is not even asked.
  if (env.get(node_identity::kNodeSecretVariable) || port_entry == nullptr) return;
  if (!core::parse_did_key(port_entry->node_id)) return;
  auto id = core::parse_node_id_text(port_entry->node_id);
  if (!id) return;
  auto loaded = node_identity::credential_store_load_secret(*id, store);
  if (!loaded) {
    ZINQ_WARN(kTarget, "failed to read credential store", field("node_id", id->did()),
              field("error", loaded.error().to_string()));
  } else if (!*loaded) {
    ZINQ_DEBUG(kTarget, "no secret in credential store", field("node_id", id->did()));
  } else {
    std::string hex = secret_to_hex(**loaded);
    env.set(node_identity::kNodeSecretVariable, hex);
    // Env has been given the text by now, so this working copy is erased rather than left in freed
    // memory.
    security::secure_wipe_range(hex);
    ZINQ_INFO(kTarget, "recovered secret from credential store", field("node_id", id->did()));
  }
}

// from_environment is also true for a secret that came from the credential store, since that one
// travels through the environment. The flag lets a run reuse an existing node directory and adds a
// line to the summary.
struct ResolvedSecret {
  security::Secret32 secret;
  bool from_environment = false;
};

std::expected<ResolvedSecret, std::string> resolve_secret(
    node_identity::Env& env, std::span<const node_identity::BootstrapKey> bootstrap) {
  auto from_env = node_identity::node_secret_from_env(env);
  // A variable that is present but unusable ends the run. Falling through to a fresh secret would
  // quietly give the node another identity.
  if (!from_env) return Failure(from_env.error().reason);
  if (*from_env) {
    ZINQ_INFO(kTarget, "using endpoint key from ZINQ_NODE_SECRET");
    return ResolvedSecret{**from_env, true};
  }
  auto from_region = node_identity::region_scoped_secret_from_env(env, "HOST");
  if (!from_region) return Failure(from_region.error().reason);
  if (*from_region) {
    ZINQ_INFO(kTarget, "recovered endpoint key from the environment",
              field("var_name", (*from_region)->var_name));
    return ResolvedSecret{(*from_region)->secret, true};
  }
  if (auto region = env.get(node_identity::kRegionVariable)) {
    // Reached when no secret was supplied. If the table lists this region, a random secret would
    // produce an identity other than the deployed one, so the run stops and names the variable to
    // set. A region "iad" is shown as "IAD" between the prefix and "_HOST".
    if (auto key = node_role_dispatch(*region, "HOST", bootstrap)) {
      std::string upper = *region;
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return Failure("Fly node in region " + *region + " (role HOST) has bootstrap key " + *key +
                     " but " + std::string(node_identity::kRegionSecretPrefix) + upper +
                     "_HOST is not set. Set this Fly secret to the 64-hex-char Ed25519 secret "
                     "for this identity.");
    }
  }
  // No source had a secret and no bootstrap entry forbids a new one, so this run creates the
  // node's identity.
  return ResolvedSecret{security::Secret32::random(), false};
}

// create_directories reports no error for a directory that is already there, so a repeated run
// passes through here and has the mode set again.
std::expected<void, std::string> create_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failure("failed to create " + dir.string() + ": " + ec.message());
  // Node directories hold the node's logs and workspaces: the user's alone.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return Failure("failed to create " + dir.string() + ": " + ec.message());
  return {};
}

std::string node_name_for(const node_identity::Env& env, const fs::HostEntry* port_entry) {
  // The port's entry comes first so that a repeated run keeps the name it had. If that name is not
  // valid a generated one replaces it, and the platform name is not tried. Without an entry the
  // order is platform name, then generated name.
  if (port_entry != nullptr) {
    if (auto name = core::node_name_from_text(port_entry->name)) return std::string(name->as_str());
    return std::string(core::generate_node_name().as_str());
  }
  if (auto fly = fly_node_name(env)) {
    if (auto name = core::node_name_from_text(*fly)) return std::string(name->as_str());
  }
  return std::string(core::generate_node_name().as_str());
}

// The identity env file: written, skipped (with the reason), or a failure of the run.
struct EnvFileOutcome {
  // Also true when the file already held this identity and nothing was written; `skipped` then
  // stays empty.
  bool written = false;
  std::string skipped;
};

std::expected<EnvFileOutcome, std::string> write_identity_env_file(
    const node_identity::Env& env, const std::filesystem::path& path, const std::string& did,
    const std::string& name, const security::Secret32& secret) {
  auto loader = node_identity::EnvFileLoader::open(env, node_identity::EnvFileLoader::Mode::Write);
  if (!loader) {
    // A missing age key skips the file instead of ending the run, because the credential store may
    // still take the secret. The caller keeps the reason for its error text in case that copy
    // fails too.
    ZINQ_WARN(kTarget, "age key not available — skipping identity env file: " + loader.error());
    return EnvFileOutcome{false, "age key not available: " + loader.error()};
  }
  const std::string shown = path.string();
  // Gives each failure the same wording, with the variable that was being handled and the path.
  auto fail = [&](std::string_view variable, const std::string& error) {
    return Failure("failed to write identity env file: failed to write " + std::string(variable) +
                   " to " + shown + ": " + error);
  };
  auto document = loader->read_for_edit(path);
  if (!document) return fail(node_identity::kNodeIdVariable, document.error());
  // The file already holds this identity: written again it would change nothing but fail on a
  // full or read-only disk. It counts as the stored copy it is.
  if (node_identity::env_file_holds_identity(*loader, *document, did, name, secret)) {
    return EnvFileOutcome{true, {}};
  }
  std::string hex = secret_to_hex(secret);
  auto sealed = loader->encrypt_value(hex);
  // Wiped before the result is checked, so the plain text is gone whether sealing worked or not.
  // From here on the document gets just the sealed value.
  security::secure_wipe_range(hex);
  if (!sealed) return fail(node_identity::kNodeSecretVariable, sealed.error());
  document->set(node_identity::kNodeIdVariable, did);
  document->set(node_identity::kNodeNameVariable, name);
  document->set(node_identity::kNodeSecretVariable, *sealed);
  // One atomic replacement for the three variables: a failure leaves the old file whole.
  if (auto written = loader->write(path, *document); !written) {
    return fail(node_identity::kNodeSecretVariable, written.error());
  }
  ZINQ_INFO(kTarget, "wrote identity env file", field("path", shown));
  return EnvFileOutcome{true, {}};
}

// Takes `base` by value because it is modified here; the caller's manifest stays as it was read
// and is used again in the search for the custodian. Without a base a new manifest of version 1 is
// started.
std::expected<void, std::string> write_manifest_entry(const std::filesystem::path& config_dir,
                                                      std::optional<fs::IdentityManifest> base,
                                                      const std::string& did,
                                                      const std::string& name,
                                                      std::uint16_t port, bool only_node) {
  fs::IdentityManifest manifest;
  if (base) {
    manifest = std::move(*base);
  } else {
    manifest.meta.version = 1;
  }
  // Checked before the entry is added, so an id that does not parse never gets into the written
  // file.
  if (auto parsed = core::parse_did_key(did); !parsed) {
    return Failure("invalid DID for manifest entry: " + parsed.error().to_string());
  }
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  fs::manifest_upsert_host_entry(manifest, fs::HostEntry{name, did, port, now});
  // Only a node that is alone on this machine becomes the default host; with others present the
  // existing default is kept.
  if (only_node) (void)fs::manifest_set_default_host(manifest, did);
  if (auto written = fs::blocking::write_identity_manifest(config_dir, manifest); !written) {
    return Failure("failed to write identity manifest: " + written.error().to_string());
  }
  ZINQ_INFO(kTarget, "persisted node identity to manifest");
  return {};
}

asio::awaitable<std::expected<endpoint::EndpointAddr, std::string>> find_custodian(
    const InitLocalNodeContext& context, const std::optional<fs::IdentityManifest>& manifest) {
  // A configured endpoint skips discovery altogether, and an invalid one ends the run instead of
  // falling back to discovery.
  auto configured = resolve_zivurerav_endpoint(context.env);
  if (!configured) co_return Failure(configured.error());
  if (*configured) co_return **configured;
  std::optional<core::NodeId> expected;
  if (manifest && manifest->zivurerav) {
    // An id that does not parse leaves `expected` empty, so discovery runs without a preference. A
    // wait supplied by the caller replaces the local one and does not receive this id.
    if (auto id = core::parse_node_id_text(manifest->zivurerav->node_id)) expected = *id;
  }
  // Named before the co_await: GCC 12 mishandles temporaries inside one.
  const CustodianWait wait =
      context.custodian_wait ? *context.custodian_wait : local_custodian_wait(expected);
  auto found = co_await wait_for_custodian(wait);
  co_return found;
}

// The custodian judges a connection once, when it is accepted, and reads identities.toml again
// when it has changed since its last read, so the first ask after the entry was written is
// normally served. A change it cannot tell by the file's stamp (same inode, size and time) it
// sees within a second: ask (a `has`, which stores nothing) on a fresh connection each time
// until it serves this node, for a little over a second at most. The node's own transport
// dials only after that.
asio::awaitable<std::expected<void, std::string>> await_admission(
    const endpoint::Endpoint& endpoint, const endpoint::EndpointAddr& custodian,
    const core::WorkspaceId& id) {
  constexpr auto kPause = std::chrono::milliseconds(100);
  // Thirteen attempts have twelve pauses between them: 12 x 100 ms = 1.2 s, plus the time the
  // requests take. That outlasts the second within which the custodian notices the changed file.
  constexpr int kAttempts = 13;
  for (int attempt = 1;; ++attempt) {
    // A new transport for each attempt, since a connection judged before the entry was seen would
    // keep its refusal.
    auto probe = custodian_client::custody_transport_new(endpoint, custodian);
    custodian_client::CidBytes cid{};
    core::WorkspaceId workspace = id;
    auto answer = co_await probe->has(cid, std::move(workspace));
    // Closed after a good answer as well as a bad one, so no probe connection outlives its
    // attempt.
    if (auto connection = co_await probe->connect()) connection->close(0, "admission probe");
    if (answer) co_return std::expected<void, std::string>{};
    const std::string text = answer.error().to_string();
    // Only NODE_NOT_ALLOWED can pass with time. Any other error ends the loop at once, as does a
    // refusal on the thirteenth attempt.
    if (text.find("NODE_NOT_ALLOWED") == std::string::npos || attempt == kAttempts) {
      co_return Failure("the custodian refuses this node: " + text);
    }
    co_await runtime::sleep_for(kPause);
  }
}

// The host workspace over the custodian: opened when its head file exists, else created.
asio::awaitable<std::expected<void, std::string>> settle_host_workspace(
    const custodian_client::ZivureravFactory& factory, const security::Secret32& wmk,
    const core::WorkspaceId& id, const std::filesystem::path& directory, const core::DidKey& owner) {
  auto executor = co_await asio::this_coro::executor;
  auto store = custodian_client::workspace_crypto_for(factory, wmk, id);
  std::error_code ec;
  // The head file tells a finished workspace from a directory that merely exists. Opening is what
  // makes a repeated run possible, because building would start a new workspace under the same id.
  if (std::filesystem::exists(directory / "head", ec)) {
    auto opened = co_await workspaces::workspace_handle_open_directory(executor, id, store,
                                                                       directory);
    if (!opened) co_return Failure("failed to open host workspace: " + opened.error().to_string());
    co_return std::expected<void, std::string>{};
  }
  // `store` is moved into the builder, which is fine here because the branch that opens a
  // workspace has already returned.
  workspaces::WorkspaceHandleBuilder builder{
      .name = std::string(kHostWorkspaceName),
      .kind = protocol::WorkspaceKind::HostRoot,
      .workspace_id = id,
      .master_key = workspaces::WorkspaceMasterKey(wmk.view()),
      .block_store = std::move(store),
      .directory = directory,
      .owner = owner,
  };
  auto built = co_await workspaces::build_workspace_handle(executor, std::move(builder));
  if (!built) co_return Failure("failed to create host workspace: " + built.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace

bool names_node(std::string_view entry_node_id, const core::NodeId& node) {
  // Equal text is settled without parsing. Other spellings are parsed and compared as ids, and
  // text that does not parse names no node, so in the port check such an entry counts as another
  // node's.
  if (entry_node_id == node.did()) return true;
  auto parsed = core::parse_node_id_text(entry_node_id);
  return parsed && *parsed == node;
}

std::string init_output_to_json(const InitOutput& output) {
  // The pieces are joined by hand to fix the key order; json_string supplies the quotes around
  // each value.
  return "{\"node_id\":" + core::json_string(output.node_id) + ",\"key_id\":" +
         core::json_string(output.key_id) + ",\"name\":" + core::json_string(output.name) + "}";
}

asio::awaitable<std::expected<endpoint::EndpointAddr, std::string>> wait_for_custodian(
    const CustodianWait& wait) {
  const auto start = wait.now();
  // `attempt` counts the empty passes so far: a custodian found on the first pass is logged with
  // 0, one found after two empty passes with 2.
  for (std::uint64_t attempt = 0;; ++attempt) {
    if (auto found = co_await wait.discover()) {
      ZINQ_INFO(kTarget, "discovered local custodian via socket discovery",
                field("zivurerav_node_id", found->id.did()), field("attempt", attempt));
      co_return *found;
    }
    // Checked after a pass, so discovery runs at least once even with a limit of zero. With passes
    // that take no time, a limit of 30 s and an interval of 1 s, pass 31 is the last: 30 pauses
    // have then used up the limit.
    if (wait.now() - start >= wait.limit) {
      co_return Failure(
          "no local custodian discovered via socket discovery after 30 s — is the custodian "
          "running? (set ZINQ_ZIVURERAV_ENDPOINT for remote custodians)");
    }
    if (attempt == 0) ZINQ_INFO(kTarget, "waiting for custodian to become discoverable...");
    co_await wait.pause(wait.interval);
  }
}

// The lambdas are coroutines that reach their captures through the function object, so the
// returned CustodianWait must outlive each awaitable made from it. find_custodian keeps it in a
// local for that reason.
CustodianWait local_custodian_wait(std::optional<core::NodeId> expected) {
  CustodianWait wait;
  wait.discover = [expected]() -> asio::awaitable<std::optional<endpoint::EndpointAddr>> {
    discovery_socket::DiscoveryOptions options;
    auto found = co_await discovery_socket::discover_local_nodes(std::move(options));
    // `chosen` points into `found`, which must therefore stay alive until the address has been
    // built.
    const auto* chosen = discovery_socket::select_zivurerav(found, expected);
    if (chosen == nullptr) co_return std::nullopt;
    co_return endpoint::dial_addr_of_profile(chosen->profile);
  };
  wait.now = [] { return std::chrono::steady_clock::now(); };
  wait.pause = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    co_await runtime::sleep_for(d);
  };
  return wait;
}

asio::awaitable<std::expected<InitLocalNodeResult, std::string>> init_local_node(
    InitLocalNodeRequest request, InitLocalNodeContext context) {
  // The request and context are held by value in the coroutine, but env, store and the bootstrap
  // span refer to the caller's objects, which must live until the coroutine ends.
  node_identity::Env& env = context.env;
  // "data/host" gives "data", while a bare "host" has no parent and gives none. In that case no
  // env file is loaded, and asking for one to be written fails in step 4.
  const std::optional<std::filesystem::path> data_dir =
      request.host_dir.has_parent_path() ? std::optional(request.host_dir.parent_path())
                                         : std::nullopt;

  // 1. What earlier runs left: the env file, the manifest's entry on this port, its secret.
  if (request.env_file_name && data_dir) {
    node_identity::load_identity_env_file(env, *data_dir, *request.env_file_name);
  }
  std::optional<fs::IdentityManifest> manifest;
  if (request.config_dir) {
    auto read = fs::blocking::read_identity_manifest(*request.config_dir);
    // A manifest that cannot be read stops the run here, before step 5 could replace it with one
    // built from nothing.
    if (!read) co_return Failure(read.error().to_string());
    manifest = *std::move(read);
  }
  // Points into `manifest`, which must stay untouched until the name has been chosen from this
  // entry in step 3. Step 5 works on a copy.
  const fs::HostEntry* port_entry = port_entry_of(manifest, request.quic_port);
  recover_from_credential_store(env, context.store, port_entry);
  auto resolved = resolve_secret(env, context.bootstrap);
  if (!resolved) co_return Failure(resolved.error());
  const security::Secret32& secret = resolved->secret;

  const node_identity::Identity identity = node_identity::identity_from_secret_key(secret);
  const core::NodeId node_id = identity.node_id();
  const std::string did = node_id.did();
  // Drops the eight characters of "did:key:". The rest names the node directory and is the content
  // of identity.dat.
  const std::string key_id = did.substr(std::string_view("did:key:").size());
  env.set(node_identity::kNodeIdVariable, did);

  // 2. Another node on this port refuses the run; this node's own entry does not.
  if (auto found = node_identity::find_identity_manifest(env)) {
    for (const auto& host : found->host) {
      if (host.quic_port == request.quic_port && !names_node(host.node_id, node_id)) {
        co_return Failure("port " + std::to_string(request.quic_port) +
                          " is already assigned to node " + host.node_id);
      }
    }
  }

  // 3. The node directory.
  const std::filesystem::path node_dir = request.host_dir / key_id;
  std::error_code ec;
  // With a supplied secret an existing directory is this node's own from an earlier run and is
  // used again. A freshly generated secret has no earlier run, so a directory with its id is
  // refused.
  if (std::filesystem::exists(node_dir, ec) && !resolved->from_environment) {
    co_return Failure("Node directory already exists: " + node_dir.string());
  }
  if (auto made = create_dir(node_dir); !made) co_return Failure(made.error());
  if (auto made = create_dir(node_dir / "logs"); !made) co_return Failure(made.error());
  if (auto made = create_dir(node_dir / "workspaces"); !made) co_return Failure(made.error());
  // Derived from the node secret and not written to disk here, so a later run with the same secret
  // can work with the same workspace.
  const security::Secret32 wmk = security::derive_host_workspace_wmk(secret);
  const std::filesystem::path identity_file = node_dir / "identity.dat";
  if (auto written = fs::blocking::fs_write_atomic(identity_file, fs::as_bytes(key_id),
                                                   fs::FileSecrecy::Secret);
      !written) {
    co_return Failure("failed to write " + identity_file.string() + ": " +
                      written.error().to_string());
  }
  const std::string name = node_name_for(env, port_entry);
  // Listed after this node's directory was created, so the count includes it: one directory means
  // the node is alone, two mean there is another.
  auto nodes = node_mgmt::list_local_node_dirs(request.host_dir);
  if (!nodes) co_return Failure(nodes.error());
  const bool only_node = nodes->size() < 2;
  // Built from the public key, so the same identity leads to the same workspace directory on each
  // run.
  const core::WorkspaceId host_id = core::host_workspace_id(identity.public_key());

  // 4. The secret stored before anything reaches the custodian; one copy at least.
  bool stored = false;
  std::string env_file_note = "no env file name given";
  // On the platform `stored` stays false at this point, and only the credential store can still
  // set it.
  if (node_identity::is_fly_runtime(env)) {
    env_file_note = "not written on the hosting platform";
  } else if (request.env_file_name) {
    if (!data_dir) co_return Failure("host_dir has no parent directory");
    auto outcome =
        write_identity_env_file(env, *data_dir / *request.env_file_name, did, name, secret);
    if (!outcome) co_return Failure(outcome.error());
    stored = outcome->written;
    env_file_note = outcome->skipped;
  }
  std::string credential_note;
  // Tried whether or not the env file was written. A failure is only a warning here, since the
  // check below decides whether a copy exists.
  if (auto saved = node_identity::credential_store_save_secret(node_id, secret, context.store);
      !saved) {
    credential_note = saved.error().to_string();
    ZINQ_WARN(kTarget, "failed to persist secret to credential store",
              field("error", credential_note));
  } else {
    stored = true;
  }
  // On the hosting platform the secret is the platform's own (its region-scoped secret).
  if (!stored && !(node_identity::is_fly_runtime(env) && resolved->from_environment)) {
    co_return Failure("no copy of the node secret could be stored, so the node is not set up "
                      "(identity env file: " + env_file_note + "; credential store: " +
                      credential_note + ")");
  }

  // 5. The manifest entry: the custodian serves only the nodes it lists.
  if (request.config_dir) {
    if (auto written = write_manifest_entry(*request.config_dir, manifest, did, name,
                                            request.quic_port, only_node);
        !written) {
      co_return Failure(written.error());
    }
  }

  // 6. The custodian, dialled with the node's own key.
  auto custodian = co_await find_custodian(context, manifest);
  if (!custodian) co_return Failure(custodian.error());
  endpoint::EndpointOptions options;
  options.secret_key = secret;
  auto executor = co_await asio::this_coro::executor;
  auto bound = endpoint::Endpoint::bind(executor, options);
  if (!bound) co_return Failure("failed to create client endpoint: " + bound.error().to_string());
  // Filled inside the block and checked after it, so the endpoint is shut down whether admission
  // and the workspace succeeded or failed.
  std::expected<void, std::string> settled;
  {
    auto factory = custodian_client::zivurerav_factory_new(
        custodian_client::custody_transport_new(*bound, *custodian), did);
    auto owner = core::parse_did_key(did);
    if (!owner) co_return Failure("invalid DID for host workspace: " + owner.error().to_string());
    settled = co_await await_admission(*bound, *custodian, host_id);
    // 7. The host workspace.
    const std::filesystem::path directory = node_dir / "workspaces" / host_id.uuid().to_string();
    // Skipped when admission failed, so `settled` still holds the admission error for the check
    // below.
    if (settled) settled = co_await settle_host_workspace(factory, wmk, host_id, directory, *owner);
  }
  co_await bound->shutdown();
  if (!settled) co_return Failure(settled.error());

  if (auto again = node_mgmt::list_local_node_dirs(request.host_dir); !again) {
    co_return Failure(again.error());
  }
  std::string summary = "Node initialized.";
  summary += "\n" + summary_line("Name", std::string_view(name));
  summary += "\n" + summary_line("Node", std::string_view(did));
  summary += "\n" + summary_line("Data", node_dir);
  summary += "\n" + summary_line("Port", request.quic_port);
  // Shown as well after a recovery from the credential store, because that secret was passed on
  // through the environment.
  if (resolved->from_environment) summary += "\n  (endpoint identity recovered from the environment)";
  summary += "\n" + summary_line("Workspace",
                                 std::string_view("(none — create one with `zinq workspace create`)"));
  if (only_node) summary += "\n  (default)";
  co_return InitLocalNodeResult{std::move(summary), InitOutput{did, key_id, name}};
}

}  // namespace zinq::node_init
