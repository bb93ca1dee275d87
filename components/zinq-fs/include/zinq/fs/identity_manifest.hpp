// IdentityManifest: the "identities.toml" file of a configuration directory, listing the node
// hosts, the gateway and the custodian set up on this machine. This header holds the model,
// the text codec and the blocking read and write; the code that creates entries decides their
// values, and the manifest stores them unchanged (apart from dropping repeated hosts on read).
//
// Layout: the table `meta` {version, default_host?}, an optional table `gateway`, the array of
// tables `host` (also read under `node`), and an optional table `zivurerav`, written in that
// order with the key orders of the structs below. Unknown keys are ignored on reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/fs/fs_error.hpp"

namespace zinq::fs {

// A UTC instant, written as an RFC 3339 string with "Z" and only as many fractional digits
// (none, 3, 6 or 9) as the value needs.
using ManifestTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct ManifestMeta {
  std::uint32_t version = 0;
  std::optional<std::string> default_host;  // node_id of the default host entry

  friend bool operator==(const ManifestMeta&, const ManifestMeta&) = default;
};

struct GatewayEntry {
  std::string name;
  std::string node_id;
  std::uint16_t http_port = 0;  // also read under `port`
  std::optional<std::uint16_t> quic_port;
  ManifestTime created{};

  friend bool operator==(const GatewayEntry&, const GatewayEntry&) = default;
};

struct HostEntry {
  std::string name;
  std::string node_id;          // did:key body ("z6Mk...") or 64 hexadecimal digits
  std::uint16_t quic_port = 0;  // also read under `port`
  ManifestTime created{};

  friend bool operator==(const HostEntry&, const HostEntry&) = default;
};

struct ZivureravEntry {
  std::string name;
  std::string node_id;
  std::uint16_t quic_port = 0;
  ManifestTime created{};

  friend bool operator==(const ZivureravEntry&, const ZivureravEntry&) = default;
};

struct IdentityManifest {
  ManifestMeta meta;
  std::optional<GatewayEntry> gateway;
  std::vector<HostEntry> host;  // file order
  std::optional<ZivureravEntry> zivurerav;

  friend bool operator==(const IdentityManifest&, const IdentityManifest&) = default;
};

// Parses manifest text. The error is the reader's message (what is missing or mistyped, or the
// TOML syntax error with its line and column). Repeated hosts are NOT dropped here.
[[nodiscard]] std::expected<IdentityManifest, std::string> parse_identity_manifest(
    std::string_view text);

// Drops every host whose name or quic_port was seen on an earlier host (dropped ones included).
void drop_repeated_hosts(std::vector<HostEntry>& hosts);

// The manifest as TOML text; fails only on text fields that are not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> serialize_identity_manifest(
    const IdentityManifest& manifest);

[[nodiscard]] std::string format_manifest_time(ManifestTime time);
[[nodiscard]] std::expected<ManifestTime, std::string> parse_manifest_time(std::string_view text);

// Removes every host entry with the new entry's name, node id or QUIC port (the others keep
// their order), then appends the new entry.
void manifest_upsert_host_entry(IdentityManifest& manifest, HostEntry entry);

// Sets `meta.default_host` to `node_id` when a host entry has exactly that node id and says
// so; otherwise changes nothing and returns false.
[[nodiscard]] bool manifest_set_default_host(IdentityManifest& manifest, std::string_view node_id);

// `dir` joined with "identities.toml".
[[nodiscard]] std::filesystem::path identity_manifest_path(const std::filesystem::path& dir);

namespace blocking {

// Creates the configuration directory and its missing parents; fails with `Dir`.
[[nodiscard]] std::expected<void, FsError> ensure_config_dir(const std::filesystem::path& dir);

// The manifest in `dir`, absent when there is none. Unreadable or invalid files are `Read`
// errors ("invalid TOML: {}" for the latter); nothing is ever replaced silently.
[[nodiscard]] std::expected<std::optional<IdentityManifest>, FsError> read_identity_manifest(
    const std::filesystem::path& dir);

// Stores the manifest in `dir` by atomic replacement, creating the directory first. Fails with
// `Dir` or `Write` ("failed to serialize manifest: {}" when a text is not valid UTF-8).
[[nodiscard]] std::expected<void, FsError> write_identity_manifest(
    const std::filesystem::path& dir, const IdentityManifest& manifest);

}  // namespace blocking
}  // namespace zinq::fs
