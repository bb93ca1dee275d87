// Reads identities.toml with toml++. Every field is checked for its exact TOML type; keys the
// layout does not name are ignored.
#include <fmt/format.h>

#include <limits>
#include <set>
#include <toml++/toml.h>

#include "zinq/fs/identity_manifest.hpp"
#include "zinq/fs/toml_text.hpp"

namespace zinq::fs {
namespace {

using Error = std::string;

// The node under `key`, or under `alias` when the file uses the old name. Both at once name one
// field twice and fail.
std::expected<const toml::node*, Error> field(const toml::table& table, std::string_view where,
                                              std::string_view key, std::string_view alias = {}) {
  const toml::node* primary = table.get(key);
  const toml::node* secondary = alias.empty() ? nullptr : table.get(alias);
  if (primary != nullptr && secondary != nullptr) {
    return std::unexpected(
        fmt::format("{}: both `{}` and `{}` are given for one field", where, key, alias));
  }
  // A null result without an error means neither name is present, and the caller decides whether
  // that is allowed.
  return primary != nullptr ? primary : secondary;
}

// Turns the null result of `field` into an error, so a successful result here is never null and
// callers can dereference it without another check.
std::expected<const toml::node*, Error> required(const toml::table& table, std::string_view where,
                                                 std::string_view key,
                                                 std::string_view alias = {}) {
  auto node = field(table, where, key, alias);
  if (!node) return node;
  if (*node == nullptr) return std::unexpected(fmt::format("{}: missing key `{}`", where, key));
  return node;
}

std::expected<std::string, Error> as_text(const toml::node& node, std::string_view where,
                                          std::string_view key) {
  // as_string gives null for every other TOML type, so a number is rejected and not converted to
  // text.
  const auto* value = node.as_string();
  if (value == nullptr) return std::unexpected(fmt::format("{}.{}: expected a string", where, key));
  return value->get();
}

template <typename Int>
std::expected<Int, Error> as_unsigned(const toml::node& node, std::string_view where,
                                      std::string_view key) {
  const auto* value = node.as_integer();
  // TOML integers are signed 64-bit. The sign is tested first, so the cast to unsigned only sees
  // values it can hold. With a 16-bit Int, 65535 passes while 65536 and -1 fail.
  if (value == nullptr || value->get() < 0 ||
      static_cast<std::uint64_t>(value->get()) > std::numeric_limits<Int>::max()) {
    return std::unexpected(fmt::format("{}.{}: expected an integer in 0..{}", where, key,
                                       std::uint64_t{std::numeric_limits<Int>::max()}));
  }
  return static_cast<Int>(value->get());
}

// The time has to be a quoted string in the file; a native TOML date-time fails in as_text before
// parse_manifest_time is reached.
std::expected<ManifestTime, Error> as_time(const toml::node& node, std::string_view where,
                                           std::string_view key) {
  auto text = as_text(node, where, key);
  if (!text) return std::unexpected(text.error());
  auto time = parse_manifest_time(*text);
  if (!time) return std::unexpected(fmt::format("{}.{}: {}", where, key, time.error()));
  return *time;
}

// Reads the fields that hosts, the gateway and the custodian share.
struct CommonFields {
  std::string name;
  std::string node_id;
  ManifestTime created{};
};

// All three fields are mandatory and the first failure ends the read. `where` is the prefix that
// tells the user which table an error is about.
std::expected<CommonFields, Error> common_fields(const toml::table& table, std::string_view where) {
  CommonFields out;
  auto name = required(table, where, "name");
  if (!name) return std::unexpected(name.error());
  // The first star unwraps the expected, the second follows the node pointer, which `required`
  // guarantees is not null.
  auto name_text = as_text(**name, where, "name");
  if (!name_text) return std::unexpected(name_text.error());
  out.name = std::move(*name_text);

  auto id = required(table, where, "node_id");
  if (!id) return std::unexpected(id.error());
  auto id_text = as_text(**id, where, "node_id");
  if (!id_text) return std::unexpected(id_text.error());
  out.node_id = std::move(*id_text);

  auto created = required(table, where, "created");
  if (!created) return std::unexpected(created.error());
  auto time = as_time(**created, where, "created");
  if (!time) return std::unexpected(time.error());
  out.created = *time;
  return out;
}

// Errors use the current key name even when the value came from the alias. A gateway with port =
// 70000 is reported as "gateway.http_port: expected an integer in 0..65535".
std::expected<std::uint16_t, Error> required_port(const toml::table& table, std::string_view where,
                                                  std::string_view key, std::string_view alias) {
  auto node = required(table, where, key, alias);
  if (!node) return std::unexpected(node.error());
  return as_unsigned<std::uint16_t>(**node, where, key);
}

// Has three outcomes: an error when the key holds something other than a table, null when the key
// is absent, and otherwise the table. Callers have to check for null before using it.
std::expected<const toml::table*, Error> optional_table(const toml::table& root,
                                                        std::string_view key) {
  const toml::node* node = root.get(key);
  if (node == nullptr) return nullptr;
  if (!node->is_table()) return std::unexpected(fmt::format("`{}` must be a table", key));
  return node->as_table();
}

std::expected<ManifestMeta, Error> read_meta(const toml::table& root) {
  const toml::node* node = root.get("meta");
  if (node == nullptr) return std::unexpected("missing table `meta`");
  const auto* table = node->as_table();
  if (table == nullptr) return std::unexpected("`meta` must be a table");
  ManifestMeta meta;
  auto version = required(*table, "meta", "version");
  if (!version) return std::unexpected(version.error());
  auto number = as_unsigned<std::uint32_t>(**version, "meta", "version");
  if (!number) return std::unexpected(number.error());
  // Any version that fits in 32 bits is accepted, and its value does not change how the rest of
  // the manifest is read.
  meta.version = *number;
  // The default host is optional, but when present it has to be a string; a wrong type fails the
  // whole read.
  if (const toml::node* host = table->get("default_host")) {
    auto text = as_text(*host, "meta", "default_host");
    if (!text) return std::unexpected(text.error());
    meta.default_host = std::move(*text);
  }
  return meta;
}

std::expected<GatewayEntry, Error> read_gateway(const toml::table& table) {
  auto common = common_fields(table, "gateway");
  if (!common) return std::unexpected(common.error());
  // The old name `port` means http_port for a gateway, whereas for a host the same old name means
  // quic_port.
  auto http_port = required_port(table, "gateway", "http_port", "port");
  if (!http_port) return std::unexpected(http_port.error());
  GatewayEntry gateway{.name = std::move(common->name),
                       .node_id = std::move(common->node_id),
                       .http_port = *http_port,
                       .quic_port = std::nullopt,
                       .created = common->created};
  // Only an absent key leaves quic_port empty; a present but invalid value is an error. No alias
  // is tried, since `port` already stands for http_port in this table.
  if (const toml::node* quic = table.get("quic_port")) {
    auto port = as_unsigned<std::uint16_t>(*quic, "gateway", "quic_port");
    if (!port) return std::unexpected(port.error());
    gateway.quic_port = *port;
  }
  return gateway;
}

std::expected<std::vector<HostEntry>, Error> read_hosts(const toml::table& root) {
  // The list may be called `host` or, by its old name, `node`; a file with both fails, and their
  // entries are not merged.
  auto node = field(root, "manifest", "host", "node");
  if (!node) return std::unexpected(node.error());
  std::vector<HostEntry> hosts;
  // A manifest without hosts is valid and gives an empty list.
  if (*node == nullptr) return hosts;
  const auto* array = (*node)->as_array();
  if (array == nullptr) return std::unexpected("`host` must be an array of tables");
  for (std::size_t i = 0; i < array->size(); ++i) {
    // Indexes count from zero, so a bad name in the second table is reported as "host[1].name:
    // expected a string".
    const std::string where = fmt::format("host[{}]", i);
    const auto* table = (*array)[i].as_table();
    if (table == nullptr) return std::unexpected(where + ": expected a table");
    auto common = common_fields(*table, where);
    if (!common) return std::unexpected(common.error());
    auto port = required_port(*table, where, "quic_port", "port");
    if (!port) return std::unexpected(port.error());
    hosts.push_back(HostEntry{.name = std::move(common->name),
                              .node_id = std::move(common->node_id),
                              .quic_port = *port,
                              .created = common->created});
  }
  return hosts;
}

std::expected<ZivureravEntry, Error> read_custodian(const toml::table& table) {
  auto common = common_fields(table, "zivurerav");
  if (!common) return std::unexpected(common.error());
  // The empty alias turns off the fallback, so `port` in this table is ignored like other unknown
  // keys and quic_port has to be given.
  auto port = required_port(table, "zivurerav", "quic_port", {});
  if (!port) return std::unexpected(port.error());
  return ZivureravEntry{.name = std::move(common->name),
                        .node_id = std::move(common->node_id),
                        .quic_port = *port,
                        .created = common->created};
}

// Only `meta` is mandatory; the gateway, hosts and zivurerav may be absent. The sections are read
// in a fixed order and the first error is returned, so a caller never receives a partly filled
// manifest.
std::expected<IdentityManifest, Error> read_manifest(const toml::table& root) {
  IdentityManifest manifest;
  auto meta = read_meta(root);
  if (!meta) return std::unexpected(meta.error());
  manifest.meta = std::move(*meta);

  auto gateway = optional_table(root, "gateway");
  if (!gateway) return std::unexpected(gateway.error());
  if (*gateway != nullptr) {
    auto entry = read_gateway(**gateway);
    if (!entry) return std::unexpected(entry.error());
    manifest.gateway = std::move(*entry);
  }

  auto hosts = read_hosts(root);
  if (!hosts) return std::unexpected(hosts.error());
  manifest.host = std::move(*hosts);

  auto custodian = optional_table(root, "zivurerav");
  if (!custodian) return std::unexpected(custodian.error());
  if (*custodian != nullptr) {
    auto entry = read_custodian(**custodian);
    if (!entry) return std::unexpected(entry.error());
    manifest.zivurerav = std::move(*entry);
  }
  return manifest;
}

}  // namespace

std::expected<IdentityManifest, std::string> parse_identity_manifest(std::string_view text) {
  auto prepared = prepare_toml_text(text);
  if (!prepared) return std::unexpected(prepared.error());
  try {
    const toml::table root = toml::parse(prepared->text);
    // as_text returns copies of the strings, so the manifest stays valid after `root` and its
    // nodes are destroyed.
    return read_manifest(root);
  } catch (const toml::parse_error& error) {
    // This handler has to come before the one for std::exception, a base class of parse_error, or
    // the position would be lost. The parser saw the prepared text, so the column is mapped back
    // to the text the user wrote.
    const auto& where = error.source().begin;
    return std::unexpected(fmt::format("{} (line {}, column {})", error.description(), where.line,
                                       prepared->original_column(where.line, where.column)));
  } catch (const std::exception& error) {
    // Other exceptions from parsing or reading become error text too, so callers handle one kind
    // of failure.
    return std::unexpected(std::string(error.what()));
  }
}

// Keeps hosts in file order, and the first one to use a name or port wins.
void drop_repeated_hosts(std::vector<HostEntry>& hosts) {
  std::set<std::string> names;
  std::set<std::uint16_t> ports;
  std::vector<HostEntry> kept;
  for (auto& host : hosts) {
    // Both inserts run for every host, so a dropped one still claims its name and port. Given A on
    // port 1, B on port 1 and B on port 2, only A is kept: the first B repeats the port and the
    // second repeats the name. Joining the two inserts with a short-circuit operator would change
    // this result.
    const bool name_seen = !names.insert(host.name).second;
    const bool port_seen = !ports.insert(host.quic_port).second;
    // The sets hold their own copies of the name and port, so moving the host out does not disturb
    // later checks.
    if (!name_seen && !port_seen) kept.push_back(std::move(host));
  }
  hosts = std::move(kept);
}

}  // namespace zinq::fs
