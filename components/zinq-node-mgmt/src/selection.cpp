/*
 * Turns the ways a node can be referred to into one node ID, and formats the node lists shown when
 * that fails. The widest entry is resolve_local_node: an explicit reference decides alone,
 * otherwise the ZINQ_NODE variable, the manifest's default host, a sole local node and the default
 * port are tried in that order. Text selectors go through resolve_node_selector, which matches
 * against the directories found by list_local_node_dirs and takes names from the identity
 * manifest. No state is kept between calls, and failures come back as text for the user.
 */
#include "zinq/node_mgmt/selection.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "zinq/node_identity/rename.hpp"

namespace zinq::node_mgmt {

// Tells three spellings apart by form alone: a full DID, 64 hex digits, and anything else as a
// bare key ID. The forms cannot collide, because neither the colon of a DID nor the z of a z6Mk
// key ID is a hex digit. Unrecognised text therefore gets its error from the DID parser.
std::expected<core::NodeId, core::NameError> parse_manifest_node_id(std::string_view text) {
  if (text.starts_with("did:key:")) return core::did_to_node_id(text);
  // The lambda takes unsigned char because isxdigit is undefined for negative values, which a
  // plain char above 0x7f can give.
  if (text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isxdigit(c) != 0;
      })) {
    return core::parse_node_id_hex(text);
  }
  return node_id_from_key_id(text);
}

namespace {

constexpr std::string_view kDidPrefix = "did:key:";
constexpr std::string_view kKeyIdPrefix = "z6Mk";

bool is_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::expected<core::NodeId, core::NameError> parse_any_node_id(std::string_view text) {
  return parse_manifest_node_id(text);
}

// Compares parsed IDs rather than text, so the manifest may spell a key differently from the
// caller. An entry that does not parse names no node, and its error is dropped.
bool names_node(std::string_view entry_id, const core::NodeId& id) {
  auto parsed = parse_any_node_id(entry_id);
  return parsed && *parsed == id;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string trim(std::string_view text) {
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Uses the short listing, which needs no manifest, so callers can report a missing ID before they
// have looked one up.
std::string not_found(const core::NodeId& id, const std::vector<core::NodeId>& nodes) {
  return "node '" + key_id(id) + "' not found.\n" + format_available_nodes_short(nodes);
}

}  // namespace

std::string key_id(const core::NodeId& id) { return std::string(core::node_id_did_body(id)); }
std::string key_body(const core::NodeId& id) { return std::string(core::node_id_short_id(id)); }

// Restores the prefix that a bare key ID lacks and leaves all checking to the DID parser.
std::expected<core::NodeId, core::NameError> node_id_from_key_id(std::string_view text) {
  return core::did_to_node_id(std::string(kDidPrefix) + std::string(text));
}

// Finds nodes by directory name only; the contents are not opened. The result is sorted, and
// callers rely on that order when they take the first match or print a list.
std::expected<std::vector<core::NodeId>, std::string> list_local_node_dirs(
    const std::filesystem::path& host_dir) {
  std::vector<core::NodeId> nodes;
  std::error_code ec;
  std::filesystem::directory_iterator it(host_dir, ec);
  if (ec) {
    // A host directory that does not exist means no nodes yet, so it gives an empty list. Other
    // failures to open it are errors.
    if (ec == std::errc::no_such_file_or_directory) return nodes;
    return std::unexpected(host_dir.string() + ": " + ec.message());
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(host_dir.string() + ": " + ec.message());
    std::error_code type_ec;
    // With an error code, is_directory returns false on failure, so an entry whose type cannot be
    // read is skipped like a plain file.
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    std::optional<core::NodeId> id;
    // A name that has one of the two forms but does not parse leaves id empty. Stray directories
    // are thus passed over instead of failing the whole listing.
    if (name.starts_with(kKeyIdPrefix)) {
      if (auto parsed = node_id_from_key_id(name)) id = *parsed;
    } else if (is_hex64(name)) {
      if (auto parsed = core::parse_node_id_hex(name)) id = *parsed;
    }
    if (id) nodes.push_back(std::move(*id));
  }
  // Directory iteration has no defined order, so sorting keeps listings and first-match choices
  // stable. IDs that compare equal are ordered by their DID text.
  std::sort(nodes.begin(), nodes.end(), [](const core::NodeId& a, const core::NodeId& b) {
    if (a != b) return a < b;
    return a.did() < b.did();
  });
  return nodes;
}

// Answers from the manifest alone and does not check that the node has a local directory. The
// first host entry with the port wins.
std::expected<core::NodeId, std::string> node_for_port(const node_identity::Env& env,
                                                       std::uint16_t port) {
  auto manifest = node_identity::find_identity_manifest(env);
  if (!manifest) {
    return std::unexpected("no node found on port " + std::to_string(port) + " (no identities.toml)");
  }
  for (const auto& host : manifest->host) {
    if (host.quic_port != port) continue;
    auto id = parse_any_node_id(host.node_id);
    // A bad ID on the matching entry ends the search with its parse error; later entries with the
    // same port are not tried.
    if (!id) return std::unexpected(id.error().to_string());
    return *id;
  }
  return std::unexpected("no node found on port " + std::to_string(port));
}

// Searches the gateway, then zivurerav, then the hosts, and stops at the first entry for this ID.
// If that entry's name is not a valid node name the result is empty, even when a later entry has a
// usable one.
std::optional<core::NodeName> manifest_node_name(const fs::IdentityManifest& manifest,
                                                 const core::NodeId& id) {
  const std::string* name = nullptr;
  if (manifest.gateway && names_node(manifest.gateway->node_id, id)) {
    name = &manifest.gateway->name;
  } else if (manifest.zivurerav && names_node(manifest.zivurerav->node_id, id)) {
    name = &manifest.zivurerav->name;
  } else {
    for (const auto& host : manifest.host) {
      if (names_node(host.node_id, id)) {
        name = &host.name;
        break;
      }
    }
  }
  if (name == nullptr) return std::nullopt;
  auto valid = core::node_name_from_text(*name);
  if (!valid) return std::nullopt;
  return *valid;
}

std::vector<std::string> unique_short_ids(const std::vector<core::NodeId>& nodes) {
  std::vector<std::string> bodies;
  bodies.reserve(nodes.size());
  for (const auto& n : nodes) bodies.push_back(key_body(n));
  return unique_short_ids_of_bodies(bodies);
}

// Gives each body its shortest prefix, at least four characters, that no other body starts with.
// For abcdef and abcdxy, the prefix abcd clashes, so the results are abcde and abcdx. Output
// positions match input positions, which callers use to pair them with their nodes.
std::vector<std::string> unique_short_ids_of_bodies(const std::vector<std::string>& bodies) {
  std::vector<std::string> out;
  out.reserve(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string& body = bodies[i];
    if (body.size() < 5) {
      out.push_back(body);
      continue;
    }
    // The whole body is the fallback when every prefix clashes, as with duplicates or a body that
    // begins another: abcdef beside abcdefgh stays abcdef, while the longer one becomes abcdefg.
    std::string chosen = body;
    for (std::size_t length = 4; length <= body.size(); ++length) {
      const std::string_view prefix(body.data(), length);
      bool clash = false;
      for (std::size_t j = 0; j < bodies.size() && !clash; ++j) {
        clash = j != i && bodies[j].starts_with(prefix);
      }
      if (!clash) {
        chosen = std::string(prefix);
        break;
      }
    }
    out.push_back(std::move(chosen));
  }
  return out;
}

// The short form depends on the whole list, so it can grow when nodes are added and should not be
// stored as a lasting key.
std::string short_node_id(const core::NodeId& id, const std::vector<core::NodeId>& nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i] == id && nodes[i].did() == id.did()) return unique_short_ids(nodes)[i];
  }
  // An ID outside the list gets its first four characters with no check for clashes.
  return key_body(id).substr(0, 4);
}

// The manifest may be null; the name, port and default mark are then left out and only the short
// and full IDs are printed.
std::string format_available_nodes(const std::vector<core::NodeId>& nodes,
                                   const fs::IdentityManifest* manifest) {
  if (nodes.empty()) return "  (no nodes)";
  const auto shorts = unique_short_ids(nodes);
  std::string out = "Available nodes:";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    out += "\n  " + shorts[i];
    if (manifest != nullptr) {
      if (auto name = manifest_node_name(*manifest, nodes[i])) out += "  " + name->str();
      for (const auto& host : manifest->host) {
        if (names_node(host.node_id, nodes[i])) {
          out += "  port=" + std::to_string(host.quic_port);
          break;
        }
      }
      if (manifest->meta.default_host && names_node(*manifest->meta.default_host, nodes[i])) {
        out += "  (default)";
      }
    }
    out += "  " + key_id(nodes[i]);
  }
  return out;
}

std::string format_available_nodes(const node_identity::Env& env,
                                   const std::vector<core::NodeId>& nodes) {
  auto manifest = node_identity::find_identity_manifest(env);
  return format_available_nodes(nodes, manifest ? &*manifest : nullptr);
}

std::string format_available_nodes_short(const std::vector<core::NodeId>& nodes) {
  if (nodes.empty()) return "  (no nodes)";
  const auto shorts = unique_short_ids(nodes);
  std::string out = "Available nodes:";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += "\n  " + shorts[i] + "  " + key_id(nodes[i]);
  return out;
}

// Tries the most specific reading first: full ID, exact name, key prefix, then name prefix. A
// later reading is reached only when the earlier ones match nothing, and an ambiguous key prefix
// is an error even if a name prefix would be unique.
std::expected<core::NodeId, std::string> resolve_node_selector(const node_identity::Env& env,
                                                               const std::filesystem::path& host_dir,
                                                               std::string_view text) {
  auto nodes = list_local_node_dirs(host_dir);
  if (!nodes) return std::unexpected(std::move(nodes.error()));

  if (auto id = parse_any_node_id(text)) {
    for (const auto& n : *nodes) {
      if (n == *id) return n;
    }
    // Text that parses as a full ID is never retried as a name or prefix.
    return std::unexpected(not_found(*id, *nodes));
  }

  auto manifest = node_identity::find_identity_manifest(env);
  if (manifest) {
    for (const auto& n : *nodes) {
      auto name = manifest_node_name(*manifest, n);
      // Exact names are checked before prefixes, so naming alpha works even when alpha-two also
      // exists. If two nodes share a name, the first in sorted order is returned.
      if (name && name->str() == text) return n;
    }
  }

  std::vector<core::NodeId> by_key;
  for (const auto& n : *nodes) {
    // Either spelling of the key may be abbreviated. A node matching in both is added once, so it
    // cannot look ambiguous with itself.
    if (key_id(n).starts_with(text) || key_body(n).starts_with(text)) by_key.push_back(n);
  }
  if (by_key.size() == 1) return by_key.front();
  if (by_key.size() > 1) {
    std::vector<std::string> ids;
    for (const auto& n : by_key) ids.push_back(key_id(n));
    return std::unexpected("prefix '" + std::string(text) + "' is ambiguous \xE2\x80\x94 matches: " +
                           join(ids, ", "));
  }

  if (manifest) {
    std::vector<core::NodeId> by_name;
    std::vector<std::string> names;
    for (const auto& n : *nodes) {
      auto name = manifest_node_name(*manifest, n);
      if (name && name->str().starts_with(text)) {
        by_name.push_back(n);
        names.push_back(name->str());
      }
    }
    if (by_name.size() == 1) return by_name.front();
    if (by_name.size() > 1) {
      return std::unexpected("name prefix '" + std::string(text) +
                             "' is ambiguous \xE2\x80\x94 matches: " + join(names, ", "));
    }
  }
  return std::unexpected("no node matches '" + std::string(text) + "'.\n" +
                         format_available_nodes(*nodes, manifest ? &*manifest : nullptr));
}

// An explicit reference never falls back to the environment or the defaults: if it cannot be
// resolved, the caller gets the error instead of some other node.
std::expected<core::NodeId, std::string> resolve_local_node(const node_identity::Env& env,
                                                            const std::filesystem::path& host_dir,
                                                            const std::optional<core::NodeRef>& ref) {
  if (ref) {
    if (const auto* id = ref->get_if<core::NodeRef::Id>()) {
      auto nodes = list_local_node_dirs(host_dir);
      if (!nodes) return std::unexpected(std::move(nodes.error()));
      for (const auto& n : *nodes) {
        if (n == id->id) return n;
      }
      return std::unexpected(not_found(id->id, *nodes));
    }
    if (const auto* name = ref->get_if<core::NodeRef::Name>()) {
      return resolve_node_selector(env, host_dir, name->name.str());
    }
    if (const auto* other = ref->get_if<core::NodeRef::Other>()) {
      return resolve_node_selector(env, host_dir, other->text);
    }
    if (const auto* slug = ref->get_if<core::NodeRef::NameWithShortId>()) {
      auto nodes = list_local_node_dirs(host_dir);
      if (!nodes) return std::unexpected(std::move(nodes.error()));
      auto manifest = node_identity::find_identity_manifest(env);
      std::vector<core::NodeId> matches;
      if (manifest) {
        for (const auto& n : *nodes) {
          auto name = manifest_node_name(*manifest, n);
          // Both halves must hold: the name exactly and the short ID as a prefix of the key body.
          // Names come only from the manifest, so without one nothing matches.
          if (name && *name == slug->name && key_body(n).starts_with(slug->short_id)) {
            matches.push_back(n);
          }
        }
      }
      const std::string shown = slug->name.str() + "-" + slug->short_id;
      if (matches.size() == 1) return matches.front();
      if (matches.empty()) {
        return std::unexpected("no node matches '" + shown + "'.\n" +
                               format_available_nodes(*nodes, manifest ? &*manifest : nullptr));
      }
      std::vector<std::string> ids;
      for (const auto& n : matches) ids.push_back(key_id(n));
      return std::unexpected("slug '" + shown + "' is ambiguous \xE2\x80\x94 matches: " + join(ids, ", "));
    }
    if (const auto* host_port = ref->get_if<core::NodeRef::HostPort>()) {
      // Only these three loopback spellings count as local. The comparison is textual, with no
      // name lookup, so other names for this machine are refused as remote.
      if (host_port->host == "localhost" || host_port->host == "127.0.0.1" ||
          host_port->host == "::1") {
        return node_for_port(env, host_port->port);
      }
      return std::unexpected("cannot resolve remote host '" + host_port->host + ":" +
                             std::to_string(host_port->port) + "' to a local node");
    }
    return std::unexpected(std::string("cannot resolve an endpoint ticket to a local node"));
  }

  if (auto selector = env.get("ZINQ_NODE")) {
    const std::string trimmed = trim(*selector);
    // A blank variable counts as unset. Passed on, empty text would be a prefix of every key. A
    // selector that is set but fails returns its error and does not reach the defaults.
    if (!trimmed.empty()) return resolve_node_selector(env, host_dir, trimmed);
  }
  if (auto manifest = node_identity::find_identity_manifest(env); manifest && manifest->meta.default_host) {
    auto wanted = parse_any_node_id(*manifest->meta.default_host);
    for (const auto& host : manifest->host) {
      auto id = parse_any_node_id(host.node_id);
      // Equal text is enough, so a default that names an unparseable host entry reports that parse
      // error below. Otherwise both sides must parse to the same ID. If no host matches, the
      // search goes on to the local directories.
      if (host.node_id != *manifest->meta.default_host && !(wanted && id && *id == *wanted)) continue;
      if (!id) return std::unexpected(id.error().to_string());
      return *id;
    }
  }
  auto nodes = list_local_node_dirs(host_dir);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  if (nodes->empty()) {
    return std::unexpected(std::string(
        "no nodes found. Run `zinq install` to create one, or `zinq install` to set up a daemon."));
  }
  if (nodes->size() == 1) return nodes->front();
  // The lookup error is dropped here, since the message below explains the failure better and
  // lists the choices.
  if (auto on_default = node_for_port(env, DEFAULT_NODE_PORT)) return *on_default;
  return std::unexpected("multiple nodes found and none on default port " +
                         std::to_string(DEFAULT_NODE_PORT) + " \xE2\x80\x94 use --node to select one.\n" +
                         format_available_nodes(env, *nodes));
}

}  // namespace zinq::node_mgmt
