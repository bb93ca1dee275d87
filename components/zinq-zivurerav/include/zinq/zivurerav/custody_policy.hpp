// CustodyPolicy: the operator's settings of one custody service, kept as the TOML file
// "custody-policy.toml" in the service's data directory. The service reads it once at start;
// only `max_block_bytes` is applied to requests (by the custody handler, before a put reaches
// the store). The file is replaced atomically on save, so a crash never leaves a half-written
// policy that would stop the next start. Plain values and blocking functions; the file
// functions do file-system work and belong on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zinq/zivurerav/zivurerav_error.hpp"

namespace zinq::zivurerav {

inline constexpr const char* kCustodyPolicyFileName = "custody-policy.toml";

// Which wallets' blocks are accepted.
struct AcceptancePolicy {
  struct All {
    bool operator==(const All&) const = default;
  };
  struct AllowList {
    std::vector<std::string> entries;  // did:key texts, unchecked; order and duplicates kept
    bool operator==(const AllowList&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };
  std::variant<All, AllowList, None> value;

  bool operator==(const AcceptancePolicy&) const = default;
};

struct CustodyPolicy {
  std::uint64_t max_disk_bytes = 10'737'418'240;  // disk space offered for blocks (10 GiB)
  std::uint64_t max_block_bytes = 524'288;        // largest block one put may carry (512 KiB)
  std::uint8_t max_cpu_percent = 80;              // share of CPU, 1 to 100
  std::uint64_t price_per_gib_month = 0;          // tokens per GiB stored for a month
  std::uint64_t price_per_byte_retrieved = 0;     // tokens per byte fetched back
  std::uint64_t max_pin_duration_secs = 2'592'000;  // longest pin granted (30 days)
  AcceptancePolicy acceptance{AcceptancePolicy::All{}};
  // Nodes served besides those in this machine's identities.toml: node ids in the did:key or
  // hexadecimal form. Optional in the file (absent means none) and written only when not empty,
  // so files of earlier releases read unchanged.
  std::vector<std::string> allowed_nodes;

  bool operator==(const CustodyPolicy&) const = default;
};

[[nodiscard]] CustodyPolicy default_custody_policy();

// The first broken rule, in the order disk, block, CPU, pin, allowed nodes, as PolicyValidation.
// An allowed node that is no node id: "allowed_nodes entry {} is not a node id: {}".
[[nodiscard]] StoreResult<void> validate_custody_policy(const CustodyPolicy& policy);

// The file's text: the seven keys in declaration order, one per line, with `allowed_nodes` (an
// array of strings, when not empty) before `acceptance`; an allow list as an [acceptance] table
// after the numbers. Fails (with the reason) for a value above the
// largest TOML integer, 9223372036854775807.
[[nodiscard]] std::expected<std::string, std::string> custody_policy_serialize(
    const CustodyPolicy& policy);
// Reads a policy document: all seven keys required, `allowed_nodes` optional, others ignored. Fails with a
// description naming the line and column, or the first missing key in declaration order.
[[nodiscard]] std::expected<CustodyPolicy, std::string> custody_policy_deserialize(
    std::string_view text);

// "none" and "all" exactly; otherwise an allow list of the comma-separated, trimmed, non-empty
// pieces (possibly empty). Cannot fail.
[[nodiscard]] AcceptancePolicy acceptance_policy_from_text(std::string_view text);

// The comma-separated, trimmed, non-empty pieces of `text`, in order (empty text: none).
[[nodiscard]] std::vector<std::string> split_comma_list(std::string_view text);

// The policy in `<data_dir>/custody-policy.toml`; none when the file does not exist.
// PolicyValidation: "failed to read {}: {}", "failed to parse {}: {}" or a rule text.
[[nodiscard]] StoreResult<std::optional<CustodyPolicy>> load_custody_policy(
    const std::filesystem::path& data_dir);

// Validates, serialises and atomically replaces the file; the directory is not created.
// PolicyValidation: a rule text, "failed to serialize policy: {}" or "failed to write {}: {}".
[[nodiscard]] StoreResult<void> save_custody_policy(const std::filesystem::path& data_dir,
                                                    const CustodyPolicy& policy);

}  // namespace zinq::zivurerav
