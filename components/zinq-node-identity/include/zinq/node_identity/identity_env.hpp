// Identity env files (".env.node<N>", ".env.gateway", ".env.zivurerav"): loaded into the
// environment at start-up and updated when the node's name changes. Neither operation reports
// a failure to its caller: a missing file or no age key is silent, a failed load or update is a
// debug event (target "zinq_node_identity"). Values of secret variables reach the environment
// through Env::set, which for the process keeps them in its in-process overlay.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <zinq/node_identity/env.hpp>
#include <zinq/node_identity/env_file.hpp>
#include <zinq/node_identity/node_secret.hpp>

namespace zinq::node_identity {

inline constexpr std::string_view kHostEnvFileName = ".env.node1";
inline constexpr std::string_view kGatewayEnvFileName = ".env.gateway";
inline constexpr std::string_view kZivureravEnvFileName = ".env.zivurerav";

// Loads `directory`/`file_name` through a reading loader and sets every variable in `env`,
// replacing values already there.
void load_identity_env_file(Env& env, const std::filesystem::path& directory,
                            std::string_view file_name);

// Whether `document` already holds this identity: one ZINQ_NODE_ID line of `did`, one
// ZINQ_NODE_NAME line of `name`, and one ZINQ_NODE_SECRET line that `loader` opens to `secret`.
// Age seals with a fresh key each time, so the secret is compared opened (and the opened text
// wiped). A start that finds its own identity on file writes nothing: a node or custodian whose
// disk is full or read-only still starts. A secret kept in clear does not hold: the next write
// seals it.
[[nodiscard]] bool env_file_holds_identity(const EnvFileLoader& loader,
                                           const EnvFileDocument& document, std::string_view did,
                                           std::string_view name,
                                           const security::Secret32& secret);

// Writes ZINQ_NODE_NAME into the env file of `role` (the data directory's ".env.node1", the
// gateway's ".env.gateway" or the custodian's ".env.zivurerav") when that file exists. The
// other roles' files are never touched.
void update_env_file_node_name(Env& env, std::string_view name, NodeKind role);

// The env file that a rename of `role` updates, or the text why its directory is unknown.
[[nodiscard]] std::expected<std::filesystem::path, std::string> identity_env_file_for(
    const Env& env, NodeKind role);

// ZINQ_GATEWAY_DATA_DIR (absolute as is, relative under the working directory), else the data
// directory joined with "gateway"; the same for ZINQ_ZIVURERAV_DATA_DIR and "zivurerav".
[[nodiscard]] std::expected<std::filesystem::path, std::string> gateway_data_dir(const Env& env);
[[nodiscard]] std::expected<std::filesystem::path, std::string> zivurerav_data_dir(const Env& env);

}  // namespace zinq::node_identity
