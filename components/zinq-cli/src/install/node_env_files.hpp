#pragma once
// The names of the nodes' identity env files (".env.node" and a number) in the directory that
// holds them. A node's init reads its file before anything else, so a name must never be one
// that another node's identity already lives in.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zinq/core/node_id.hpp"

namespace zinq::cli {

// The file of `node` when one of the directory's ".env.node{N}" files names it (its
// ZINQ_NODE_ID); else the first ".env.node{N}", N from `first_index` up, that is neither a file
// of the directory nor in `taken`.
[[nodiscard]] std::string node_env_file_name(const std::filesystem::path& dir,
                                             const std::optional<core::NodeId>& node,
                                             std::size_t first_index,
                                             const std::set<std::string>& taken);

// ".env.node" followed by one or more digits: the name of a node's identity env file.
[[nodiscard]] bool is_numbered_node_env_file_name(std::string_view name);

}  // namespace zinq::cli
