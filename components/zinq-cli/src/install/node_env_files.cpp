// Identity env file names that never point a node at another node's identity.

#include "install/node_env_files.hpp"

#include <cctype>
#include <string_view>
#include <system_error>

#include "zinq/node_identity/env_file.hpp"
#include "zinq/node_identity/identity_setup.hpp"
#include "zinq/node_mgmt/selection.hpp"

namespace zinq::cli {
namespace {

// Picks an env file name, .env.node and a number, for a node's identity. node_env_file_name first
// looks for a numbered file that already carries the node's id, then counts up to a free number.
// Names in taken are skipped in both passes.
constexpr std::string_view kNodeEnvPrefix = ".env.node";

bool file_names_node(const std::filesystem::path& file, const core::NodeId& node) {
  // The id is written in the clear: no age key is needed to tell whose file it is.
  auto values = node_identity::read_env_file_values(file);
  if (!values) return false;
  auto it = values->find(std::string(node_identity::kNodeIdVariable));
  if (it == values->end()) return false;
  auto id = node_mgmt::parse_manifest_node_id(it->second);
  return id && *id == node;
}

}  // namespace

bool is_numbered_node_env_file_name(std::string_view name) {
  // A number is required: .env.node1 passes, while .env.node and .env.node1.bak do not.
  if (!name.starts_with(kNodeEnvPrefix) || name.size() == kNodeEnvPrefix.size()) return false;
  for (char c : name.substr(kNodeEnvPrefix.size())) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

std::string node_env_file_name(const std::filesystem::path& dir,
                               const std::optional<core::NodeId>& node, std::size_t first_index,
                               const std::set<std::string>& taken) {
  std::error_code ec;
  if (node) {
    // A directory that cannot be opened sets ec and does not throw, so the loop is passed over and
    // the count below begins.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!is_numbered_node_env_file_name(name) || taken.contains(name)) continue;
      if (file_names_node(it->path(), *node)) return name;
    }
  }
  // Zero is raised to 1. Starting at 3 with .env.node3 on disk gives .env.node4, and free numbers
  // below the start are not used.
  for (std::size_t n = first_index == 0 ? 1 : first_index;; ++n) {
    std::string name = std::string(kNodeEnvPrefix) + std::to_string(n);
    if (taken.contains(name)) continue;
    std::error_code missing;
    // If the check itself fails, the name counts as in use.
    if (!std::filesystem::exists(dir / name, missing) && !missing) return name;
  }
}

}  // namespace zinq::cli
