/*
 * Looks up a bootstrap key by role and region, and turns secrets into lower-case hex.
 * node_role_dispatch narrows the table to one role, then bootstrap_key_for_region returns the
 * first entry whose region matches.
 */
#include <zinq/node_init/secret_sources.hpp>

#include <vector>

#include <zinq/core/hex_text.hpp>

namespace zinq::node_init {

std::optional<std::string> node_role_dispatch(std::string_view region, std::string_view role_code,
                                              std::span<const node_identity::BootstrapKey> table) {
  // Role codes are compared exactly, so "host" is refused although regions may come in either
  // case.
  if (role_code != "HOST" && role_code != "GTWY" && role_code != "CUST") return std::nullopt;
  std::vector<node_identity::BootstrapKey> role_table;
  for (const auto& key : table) {
    if (key.role == role_code) role_table.push_back(key);
  }
  return bootstrap_key_for_region(region, role_table);
}

std::optional<std::string> bootstrap_key_for_region(
    std::string_view region, std::span<const node_identity::BootstrapKey> role_table) {
  std::string lower(region);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only the argument is lowered, so a table entry must hold its region in lower case to match.
  if (lower.size() != 3) return std::nullopt;
  for (const auto& key : role_table) {
    if (key.region == lower) return std::string(key.node_id_hex);
  }
  return std::nullopt;
}

std::string bytes_to_lower_hex(std::span<const std::uint8_t> bytes) {
  return core::lower_hex(bytes);
}

std::string secret_to_hex(const security::Secret32& secret) {
  return bytes_to_lower_hex(secret.view());
}

}  // namespace zinq::node_init
