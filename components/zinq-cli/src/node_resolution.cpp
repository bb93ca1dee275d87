/*
 * Turns what a user typed for a node into one discovered profile, and looks up or removes host
 * entries in an identity manifest. A reference is tried in the form it was parsed as, from exact
 * matches down to prefixes. One hit gives a pointer into the caller's profiles, and anything else
 * gives error text built by the listing helpers. The returned profile and host pointers own
 * nothing, so the span or manifest behind them must outlive them and stay unmodified.
 */
#include "zinq/cli/node_resolution.hpp"

#include <algorithm>
#include <vector>

#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/node_mgmt/endpoint_addr_json.hpp"
#include "zinq/node_mgmt/selection.hpp"

namespace zinq::cli {
namespace {

using protocol::NodeProfile;
using Found = std::expected<const NodeProfile*, std::string>;

// The multibase key ("z6Mk...") and the key id (after "z6Mk") of a profile.
std::string multibase_key(const NodeProfile& p) { return node_mgmt::key_id(p.node_id); }
std::string listing_key_id(const NodeProfile& p) { return node_mgmt::key_body(p.node_id); }

std::string listing_line(const NodeProfile& p) {
  return "  " + listing_key_id(p) + "  " + p.name.str() + "  " + p.node_id.did();
}

// Returns `std::unexpected` itself, not `Found`, so that it converts to the result type at each
// return statement. The full listing is appended to let the user pick a node from the error alone.
std::unexpected<std::string> no_match(std::string_view shown,
                                      std::span<const NodeProfile> profiles) {
  return std::unexpected("no node matches '" + std::string(shown) + "'.\n" +
                         available_nodes_listing(profiles));
}

std::string joined_names(const std::vector<const NodeProfile*>& found) {
  std::string out;
  for (const auto* p : found) {
    if (!out.empty()) out += ", ";
    out += p->name.str();
  }
  return out;
}

std::string joined_lines(const std::vector<const NodeProfile*>& found) {
  std::string out;
  for (const auto* p : found) {
    if (!out.empty()) out += "\n";
    out += listing_line(*p);
  }
  return out;
}

// Keeps the order of `profiles`, so ambiguity messages list nodes as the listing does. The
// pointers address the span's elements, which is why the loop binds by reference: a copy would
// leave them dangling.
template <class Pred>
std::vector<const NodeProfile*> collect(std::span<const NodeProfile> profiles, Pred pred) {
  std::vector<const NodeProfile*> out;
  for (const auto& p : profiles) {
    if (pred(p)) out.push_back(&p);
  }
  return out;
}

// `shown` is quoted in errors while `prefix` does the matching. They differ when the caller has
// lower-cased the input: typing "We" searches for "we" but the message still says 'We'.
Found by_name_prefix(std::string_view shown, std::string_view prefix,
                     std::span<const NodeProfile> profiles) {
  auto found = collect(profiles, [&](const NodeProfile& p) { return p.name.str().starts_with(prefix); });
  if (found.empty()) return no_match(shown, profiles);
  if (found.size() == 1) return found.front();
  return std::unexpected("ambiguous input '" + std::string(shown) +
                         "' matches: " + joined_names(found));
}

}  // namespace

std::string available_nodes_listing(std::span<const NodeProfile> profiles) {
  if (profiles.empty()) return "  (no nodes discovered)";
  std::string out = "Available nodes:";
  for (const auto& p : profiles) out += "\n" + listing_line(p);
  return out;
}

Found resolve_node_ref(const core::NodeRef& reference, std::span<const NodeProfile> profiles) {
  if (const auto* did = reference.get_if<core::NodeRef::Id>()) {
    for (const auto& p : profiles) {
      if (p.node_id == did->id) return &p;
    }
    return no_match(did->id.did(), profiles);
  }
  if (const auto* name = reference.get_if<core::NodeRef::Name>()) {
    // An exact name wins before prefixes are considered. With nodes "web" and "web-two", "web"
    // resolves to the first, while "we" matches both and is reported as ambiguous.
    for (const auto& p : profiles) {
      if (p.name == name->name) return &p;
    }
    return by_name_prefix(name->name.str(), name->name.str(), profiles);
  }
  if (const auto* slug = reference.get_if<core::NodeRef::NameWithShortId>()) {
    const std::string shown = slug->name.str() + "-" + slug->short_id;
    // Both halves must fit: the name exactly, the short id as a prefix of the key id after "z6Mk".
    // Two nodes sharing a name are thus told apart by their keys, and a short id that fits both is
    // an error.
    auto found = collect(profiles, [&](const NodeProfile& p) {
      return p.name == slug->name && listing_key_id(p).starts_with(slug->short_id);
    });
    if (found.empty()) return no_match(shown, profiles);
    if (found.size() == 1) return found.front();
    return std::unexpected("ambiguous slug '" + shown + "' matches " +
                           std::to_string(found.size()) + " nodes:\n" + joined_lines(found));
  }
  if (const auto* other = reference.get_if<core::NodeRef::Other>()) {
    std::string lower = other->text;
    for (char& c : lower) {
      // Only ASCII capitals change, independent of locale: 'Q' is 81, and 81 - 65 + 97 gives 113,
      // 'q'.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& p : profiles) {
      if (p.name.str() == lower) return &p;
    }
    // Keys are compared as typed: base58 is case-sensitive.
    auto by_key = collect(profiles, [&](const NodeProfile& p) {
      // Either spelling of the key works, with or without the leading "z6Mk". Typing just "z6Mk"
      // fits every such key, so it is ambiguous as soon as two nodes are known.
      return multibase_key(p).starts_with(other->text) ||
             listing_key_id(p).starts_with(other->text);
    });
    if (by_key.size() == 1) return by_key.front();
    if (by_key.size() > 1) {
      return std::unexpected("ambiguous prefix '" + other->text + "' matches " +
                             std::to_string(by_key.size()) + " nodes:\n" + joined_lines(by_key));
    }
    // Reached only when no key matched, so a key prefix takes precedence over a name prefix.
    return by_name_prefix(other->text, lower, profiles);
  }
  return std::unexpected(
      std::string("cannot resolve a host or ticket reference against discovered profiles"));
}

node_mgmt::DefaultNodeTicket default_node_from_profile(const NodeProfile& profile) {
  return {profile.node_id, profile.name, endpoint::endpoint_addr_from_peer_address(profile.addr)};
}

std::string ticket_text(const endpoint::EndpointAddr& addr) {
  return node_mgmt::endpoint_addr_to_json(addr);
}

std::string did_key_text(const core::Ed25519PublicKey& key) {
  return core::did_key_from_public_key(key);
}

const fs::HostEntry* find_host_by_node_id(const fs::IdentityManifest& manifest,
                                          const core::NodeId& node_id) {
  for (const auto& host : manifest.host) {
    auto parsed = node_mgmt::parse_manifest_node_id(host.node_id);
    // Ids are compared in parsed form, and an entry whose text does not parse is passed over, so
    // one malformed host does not stop the search.
    if (parsed && *parsed == node_id) return &host;
  }
  return nullptr;
}

const fs::HostEntry* find_host_by_name(const fs::IdentityManifest& manifest,
                                       std::string_view name) {
  for (const auto& host : manifest.host) {
    if (host.name == name) return &host;
  }
  return nullptr;
}

std::optional<fs::HostEntry> remove_host_by_node_id(fs::IdentityManifest& manifest,
                                                    const core::NodeId& node_id) {
  const fs::HostEntry* found = find_host_by_node_id(manifest, node_id);
  if (found == nullptr) return std::nullopt;
  // The pointer's distance from the start of the storage is the entry's index: the third host
  // gives 2. `erase` needs an iterator, and the lookup returns a pointer.
  auto it = manifest.host.begin() + (found - manifest.host.data());
  // Moved out before `erase`, which shifts later entries down over this slot. Pointers to this or
  // later hosts obtained earlier must not be used afterwards.
  fs::HostEntry removed = std::move(*it);
  manifest.host.erase(it);
  return removed;
}

}  // namespace zinq::cli
