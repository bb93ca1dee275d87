// Writes identities.toml by hand: the file's key order is part of its layout, and the TOML
// library's writer sorts keys.
#include <fmt/format.h>

#include "utf8.hpp"
#include "zinq/fs/identity_manifest.hpp"

namespace zinq::fs {
namespace {

// Collects TOML text in call order. A table or array_table call must come before the keys that
// belong to it, since keys land under the latest header. Errors don't interrupt the caller: the
// first is remembered and finish() returns it in place of the text.
class TomlEmitter {
 public:
  void table(std::string_view name) { header("[", name, "]"); }
  void array_table(std::string_view name) { header("[[", name, "]]"); }

  void string(std::string_view key, std::string_view value) {
    if (!detail::is_valid_utf8(value)) {
      if (error_.empty()) error_ = fmt::format("{}.{} is not valid UTF-8", section_, key);
      return;
    }
    out_ += fmt::format("{} = {}\n", key, quoted(value));
  }
  void integer(std::string_view key, std::uint64_t value) {
    out_ += fmt::format("{} = {}\n", key, value);
  }
  // Written as a quoted string, not as a bare TOML date-time.
  void time(std::string_view key, ManifestTime value) { string(key, format_manifest_time(value)); }

  // Moves the members out, so it is callable only on an expiring emitter and ends its use.
  [[nodiscard]] std::expected<std::string, std::string> finish() && {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    return std::move(out_);
  }

 private:
  void header(std::string_view open, std::string_view name, std::string_view close) {
    // Separates tables with a blank line, but leaves none at the top of the text.
    if (!out_.empty()) out_ += '\n';
    out_ += fmt::format("{}{}{}\n", open, name, close);
    // Kept for error messages, which then read like `host.name is not valid UTF-8`.
    section_ = name;
  }

  // A TOML basic string: quotes, backslashes and control characters escaped, the rest as is.
  static std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
      // Where char is signed, bytes from 0x80 up would be negative; the unsigned copy keeps them
      // from passing the `< 0x20` test, so UTF-8 sequences go out unchanged.
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\u{:04X}", u);
          } else {
            out += c;
          }
      }
    }
    out += '"';
    return out;
  }

  std::string out_;
  std::string section_;
  std::string error_;
};

}  // namespace

// Call order here is the file's layout. Optional values and tables that are absent are left out
// entirely, and an empty host list writes no [[host]] table.
std::expected<std::string, std::string> serialize_identity_manifest(
    const IdentityManifest& manifest) {
  TomlEmitter toml;
  toml.table("meta");
  toml.integer("version", manifest.meta.version);
  if (manifest.meta.default_host) toml.string("default_host", *manifest.meta.default_host);

  if (const auto& gateway = manifest.gateway) {
    toml.table("gateway");
    toml.string("name", gateway->name);
    toml.string("node_id", gateway->node_id);
    toml.integer("http_port", gateway->http_port);
    if (gateway->quic_port) toml.integer("quic_port", *gateway->quic_port);
    toml.time("created", gateway->created);
  }
  for (const auto& host : manifest.host) {
    toml.array_table("host");
    toml.string("name", host.name);
    toml.string("node_id", host.node_id);
    toml.integer("quic_port", host.quic_port);
    toml.time("created", host.created);
  }
  if (const auto& custodian = manifest.zivurerav) {
    toml.table("zivurerav");
    toml.string("name", custodian->name);
    toml.string("node_id", custodian->node_id);
    toml.integer("quic_port", custodian->quic_port);
    toml.time("created", custodian->created);
  }
  return std::move(toml).finish();
}

}  // namespace zinq::fs
