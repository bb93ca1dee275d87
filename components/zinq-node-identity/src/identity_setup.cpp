/*
 * Gives a node its identity: finds or generates the secret, derives the keys, checks them against
 * what is expected and records the result. build_node_identity runs the steps in order, and the
 * environment is the state they share: the env file and the credential store both put values
 * there, and resolve_secret reads them back. The checks against the bootstrap key and a preset
 * ZINQ_NODE_ID come before the env file, manifest and credential store are written. A failed check
 * or manifest write ends setup with an error, while credential store trouble is only logged.
 */
#include <zinq/node_identity/identity_setup.hpp>

#include <zinq/core/did_key.hpp>
#include <zinq/core/name.hpp>
#include <zinq/core/node_ref.hpp>
#include <zinq/fs/identity_manifest.hpp>
#include <zinq/node_identity/env_file.hpp>
#include <zinq/node_identity/identity_env.hpp>
#include <zinq/node_identity/rename.hpp>
#include <zinq/telemetry/log.hpp>


namespace zinq::node_identity {
namespace {

constexpr const char* kTarget = "zinq_node_identity";
using telemetry::field;

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string trim_space(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view default_env_file_name(NodeKind role) {
  switch (role) {
    case NodeKind::Host:
      return kHostEnvFileName;
    case NodeKind::Gateway:
      return kGatewayEnvFileName;
    case NodeKind::Zivurerav:
      break;
  }
  return kZivureravEnvFileName;
}

// Only hosts are looked up by port, since the manifest may hold several of them but at most one
// entry for each of the other two roles.
std::optional<std::string> manifest_node_id_for(const fs::IdentityManifest& manifest,
                                                NodeKind role, std::uint16_t quic_port) {
  switch (role) {
    case NodeKind::Zivurerav:
      if (manifest.zivurerav) return manifest.zivurerav->node_id;
      return std::nullopt;
    case NodeKind::Gateway:
      if (manifest.gateway) return manifest.gateway->node_id;
      return std::nullopt;
    case NodeKind::Host:
      for (const auto& host : manifest.host) {
        if (host.quic_port == quic_port) return host.node_id;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> manifest_name_for(const fs::IdentityManifest& manifest,
                                             const std::string& did) {
  if (manifest.gateway && manifest.gateway->node_id == did) return manifest.gateway->name;
  if (manifest.zivurerav && manifest.zivurerav->node_id == did) return manifest.zivurerav->name;
  for (const auto& host : manifest.host) {
    if (host.node_id == did) return host.name;
  }
  return std::nullopt;
}

// Step 2: with no secret in the environment, the one stored for the manifest's entry.
void recover_from_credential_store(const IdentityRequest& request, Env& env,
                                   const CredentialStore& store) {
  // A secret that is already set, for instance by the env file loaded just before, wins over the
  // stored one.
  if (env.get_non_empty(kNodeSecretVariable)) return;
  auto manifest = find_identity_manifest(env);
  if (!manifest) return;
  auto text = manifest_node_id_for(*manifest, request.role, request.quic_port);
  if (!text) return;
  auto id = core::parse_node_id_text(*text);
  if (!id) return;
  auto loaded = credential_store_load_secret(*id, store);
  // Neither a read error nor an absent entry stops setup: resolve_secret goes on to its next
  // sources.
  if (!loaded) {
    ZINQ_WARN(kTarget, "failed to read credential store", field("node_id", id->did()),
              field("error", loaded.error().to_string()));
  } else if (!*loaded) {
    ZINQ_DEBUG(kTarget, "no secret in credential store", field("node_id", id->did()));
  } else {
    // Handing the secret over through the environment lets resolve_secret find it in its first
    // source, as hex like a value set from outside.
    env.set(kNodeSecretVariable, lower_hex((*loaded)->view()));
    ZINQ_INFO(kTarget, "recovered secret from credential store", field("node_id", id->did()));
  }
}

// The region is matched without regard to ASCII case, but the table side is not folded, so table
// regions must be lower case: "IAD" finds "iad". The result points into the caller's table, or is
// null without a match.
const BootstrapKey* bootstrap_entry(std::span<const BootstrapKey> table, std::string_view region,
                                    std::string_view role) {
  const std::string lower = ascii_lower(region);
  for (const BootstrapKey& key : table) {
    if (key.region == lower && key.role == role) return &key;
  }
  return nullptr;
}

// Step 3: the secret from its first present source.
std::expected<security::Secret32, IdentityError> resolve_secret(
    const IdentityRequest& request, Env& env, std::span<const BootstrapKey> bootstrap) {
  const std::string_view code = role_code(request.role);
  auto from_env = node_secret_from_env(env);
  // A malformed value is an error and not a reason to try the next source; otherwise a typo could
  // end in a fresh identity.
  if (!from_env) {
    return std::unexpected(IdentityError::InvalidHexKey{std::string(kNodeSecretVariable),
                                                        from_env.error().reason});
  }
  if (*from_env) {
    ZINQ_INFO(kTarget, "using endpoint key from ZINQ_NODE_SECRET");
    return **from_env;
  }
  auto from_region = region_scoped_secret_from_env(env, code);
  if (!from_region) {
    return std::unexpected(IdentityError::InvalidHexKey{
        std::string(kRegionSecretPrefix) + "*_" + std::string(code), from_region.error().reason});
  }
  if (*from_region) {
    ZINQ_INFO(kTarget, "recovered endpoint key from the environment",
              field("var_name", (*from_region)->var_name));
    return (*from_region)->secret;
  }
  if (auto region = env.get(kRegionVariable)) {
    // A node whose public key is in the table must not get a random secret, since its key would
    // not match the table. The error names the variable to set: for region "iad" and a gateway,
    // the prefix plus IAD_GTWY.
    if (const BootstrapKey* key = bootstrap_entry(bootstrap, *region, code)) {
      std::string upper = *region;
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return std::unexpected(IdentityError::BootstrapSecretMissing{
          *region, std::string(code), std::string(key->node_id_hex),
          std::string(kRegionSecretPrefix) + upper + "_" + std::string(code)});
    }
  }
  ZINQ_INFO(kTarget, "generating a fresh endpoint identity",
            field("role", std::string(code)));
  return security::Secret32::random();
}

std::string choose_name(const Env& env, const std::string& did) {
  // The key part of an Ed25519 did:key starts with z6Mk. Such a text is a key and not a name, so
  // the next source is tried.
  auto usable = [](const std::optional<std::string>& text) {
    return text && !text->starts_with("z6Mk");
  };
  if (auto name = env.get(kNodeNameVariable); usable(name)) return *name;
  if (auto manifest = find_identity_manifest(env)) {
    if (auto name = manifest_name_for(*manifest, did); usable(name)) return *name;
  }
  auto app = env.get("FLY_APP_NAME");
  auto region = env.get(kRegionVariable);
  // App "zinq-edge" in region "IAD" gives "zinq-iad-edge": substr(5) drops the "zinq-" prefix,
  // which these checks ensure is there.
  if (app && region && app->size() >= 5 && app->starts_with("zinq-")) {
    return "zinq-" + ascii_lower(*region) + "-" + app->substr(5);
  }
  return std::string(core::generate_node_name().as_str());
}

// Step 8: the three variables in one atomic replacement of the file.
std::expected<void, IdentityError> write_env_file(const IdentityRequest& request, Env& env,
                                                  const std::string& did,
                                                  const std::string& name,
                                                  const security::Secret32& secret) {
  auto loader = EnvFileLoader::open(env, EnvFileLoader::Mode::Write);
  // Without a loader the file is skipped and setup goes on. Errors further down, once the file is
  // being worked on, do end it.
  if (!loader) {
    ZINQ_WARN(kTarget, "age key not available — skipping identity env file: " + loader.error());
    return {};
  }
  const std::filesystem::path path =
      request.data_dir /
      std::string(request.env_file_name ? *request.env_file_name
                                        : std::string(default_env_file_name(request.role)));
  const std::string shown = path.string();
  auto fail = [&](std::string_view what, const std::string& error) {
    return std::unexpected(
        IdentityError::EnvFileWrite{"failed to write " + std::string(what) + " to " + shown + ": " + error});
  };
  auto document = loader->read_for_edit(path);
  if (!document) return fail("ZINQ_NODE_ID", document.error());
  // Unchanged: nothing is written, so a start on a full or read-only disk goes on.
  if (env_file_holds_identity(*loader, *document, did, name, secret)) return {};
  // The secret is sealed before the document is edited, and the file is written only at the end,
  // so a failed encryption leaves the old contents in place.
  auto sealed = loader->encrypt_value(lower_hex(secret.view()));
  if (!sealed) return fail(kNodeSecretVariable, sealed.error());
  document->set(kNodeIdVariable, did);
  document->set(kNodeNameVariable, name);
  document->set(kNodeSecretVariable, *sealed);
  if (auto written = loader->write(path, *document); !written) {
    return fail("ZINQ_NODE_ID, ZINQ_NODE_NAME and ZINQ_NODE_SECRET", written.error());
  }
  ZINQ_INFO(kTarget, "wrote identity env file", field("path", shown));
  return {};
}

// Step 9.
std::expected<void, IdentityError> update_manifest(const IdentityRequest& request,
                                                   const std::string& did,
                                                   const std::string& name) {
  // Precondition: config_dir is set, which build_node_identity checks before the call.
  const std::filesystem::path& dir = *request.config_dir;
  auto read = fs::blocking::read_identity_manifest(dir);
  if (!read) return std::unexpected(IdentityError::Manifest{read.error().to_string()});
  fs::IdentityManifest manifest;
  const bool existed = read->has_value();
  if (*read) {
    manifest = **read;
  } else {
    manifest.meta.version = 1;
  }
  // Checked before the manifest is changed, so an entry whose text can't be parsed as a DID never
  // reaches the file.
  if (auto parsed = core::parse_did_key(did); !parsed) {
    return std::unexpected(
        IdentityError::Manifest{"invalid DID for manifest entry: " + parsed.error().to_string()});
  }
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  switch (request.role) {
    case NodeKind::Zivurerav: {
      // An existing entry keeps its creation time, even if the DID changes. This is also what lets
      // the comparison below find an unchanged manifest; with the current time it would differ on
      // each start. The gateway case does the same.
      const auto created = manifest.zivurerav ? manifest.zivurerav->created : now;
      manifest.zivurerav = fs::ZivureravEntry{name, did, request.quic_port, created};
      break;
    }
    case NodeKind::Gateway: {
      const auto created = manifest.gateway ? manifest.gateway->created : now;
      manifest.gateway = fs::GatewayEntry{name, did, 0, request.quic_port, created};
      break;
    }
    case NodeKind::Host: {
      // Taken before the erase: a host that replaces the only entry doesn't count as the first,
      // and default_host stays as it was.
      const bool first = manifest.host.empty();
      // Keeps both DIDs and ports unique among hosts. If A holds port 4433 and B now asks for
      // 4433, A's entry goes; if B was listed under 4434 before, that entry goes too.
      std::erase_if(manifest.host, [&](const fs::HostEntry& h) {
        return h.node_id == did || h.quic_port == request.quic_port;
      });
      manifest.host.push_back(fs::HostEntry{name, did, request.quic_port, now});
      if (first) manifest.meta.default_host = name;
      break;
    }
  }
  // The same entry as on file (a restart of the custodian or gateway): nothing to write.
  if (existed && manifest == **read) return {};
  if (auto written = fs::blocking::write_identity_manifest(dir, manifest); !written) {
    return std::unexpected(IdentityError::Manifest{"failed to write identity manifest: " +
                                                   written.error().to_string()});
  }
  ZINQ_INFO(kTarget, "persisted identity to manifest",
            field("role", std::string(role_code(request.role))));
  return {};
}

}  // namespace

// With an empty table bootstrap_entry finds nothing, so neither of the bootstrap checks applies.
std::span<const BootstrapKey> shipped_bootstrap_keys() { return {}; }

// Either variable is enough. On such a node build_node_identity writes no env file.
bool is_fly_runtime(const Env& env) {
  return env.contains("FLY_ALLOC_ID") || env.contains("FLY_MACHINE_ID");
}

std::expected<ServiceIdentity, IdentityError> build_node_identity(
    const IdentityRequest& request, Env& env, const CredentialStore& store,
    std::span<const BootstrapKey> bootstrap) {
  load_identity_env_file(env, request.data_dir,
                         request.env_file_name ? std::string_view(*request.env_file_name)
                                               : default_env_file_name(request.role));
  recover_from_credential_store(request, env, store);
  auto secret = resolve_secret(request, env, bootstrap);
  if (!secret) return std::unexpected(secret.error());
  Identity identity = identity_from_secret_key(*secret);
  core::NodeId node_id = node_identity_from_secret(*secret);
  // Refers into node_id, so it must not be used after node_id is moved into the result below.
  const std::string& did = node_id.did();

  const std::string_view code = role_code(request.role);
  if (auto region = env.get(kRegionVariable)) {
    if (const BootstrapKey* key = bootstrap_entry(bootstrap, *region, code)) {
      // Compared as text, so the key in the table must be lower-case hex as well.
      const std::string actual = lower_hex(node_id.bytes());
      if (actual != key->node_id_hex) {
        return std::unexpected(IdentityError::BootstrapMismatch{
            *region, std::string(code), std::string(key->node_id_hex), actual});
      }
      ZINQ_INFO(kTarget, "identity matches compile-time bootstrap key", field("region", *region),
                field("key", actual));
    }
  }
  // A ZINQ_NODE_ID that was there before must name this identity.
  if (auto preset = env.get(kNodeIdVariable)) {
    const std::string expected = trim_space(*preset);
    // A blank variable counts as unset. The value may also come from the env file loaded above, so
    // a secret that doesn't belong to the recorded id is caught here, before the file, manifest or
    // store is written.
    if (!expected.empty() && expected != did) {
      return std::unexpected(
          IdentityError::NodeIdEnvMismatch{std::string(kNodeIdVariable), expected, did});
    }
  }
  env.set(kNodeIdVariable, did);

  const std::string name_text = choose_name(env, did);
  if (!is_fly_runtime(env)) {
    if (auto written = write_env_file(request, env, did, name_text, *secret); !written) {
      return std::unexpected(written.error());
    }
  }
  if (request.config_dir) {
    if (auto updated = update_manifest(request, did, name_text); !updated) {
      return std::unexpected(updated.error());
    }
  }
  // Runs whichever source gave the secret, so one found in the environment or under an older
  // service name also ends up in the current store entry. A failure here doesn't stop the node
  // from starting.
  if (auto saved = credential_store_save_secret(node_id, *secret, store); !saved) {
    ZINQ_WARN(kTarget, "failed to persist secret to credential store",
              field("error", saved.error().to_string()));
  }
  // The env file and manifest get the name as chosen; the returned one is its node-name form, or a
  // generated name if the text yields none.
  auto slug = core::node_name_from_text(name_text);
  std::string name = slug ? std::string(slug->as_str())
                          : std::string(core::generate_node_name().as_str());
  return ServiceIdentity{std::move(identity), std::move(node_id), std::move(name), *secret,
                         request.role};
}

}  // namespace zinq::node_identity
