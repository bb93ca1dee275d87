// Branch files: one CBOR map per branch in a workspace's branches directory, named after the
// UUID of the branch id ("<uuid>.cbor"). The writer's bytes are fixed (eight keys in order,
// definite lengths, shortest heads); the reader also takes tags, indefinite lengths, byte-string
// keys, unknown keys and other key orders, and refuses with the codec's diagnostics
// ("Semantic(None, \"missing field `id`\")", "Syntax(12)", "Io(...)", "RecursionLimitExceeded").
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/branch/branch_entry.hpp>
#include <zinq/core/system_error.hpp>

namespace zinq::branch {

// The id without "urn:zinq:branch:" (compared byte for byte), or the whole id when it lacks it.
[[nodiscard]] std::string branch_file_stem(std::string_view id);

// "<stem>.cbor" for the entry id `id`.
[[nodiscard]] std::string branch_file_name(std::string_view id);

// The file bytes of `entry`. Fails only when the encoder does: Storage Write "failed to
// serialize branch entry: {}".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, core::SystemError> serialize_branch_entry(
    const BranchEntry& entry);

// Reads one branch file's whole content; `path` is named in the message only. Fails with
// Storage Read "failed to deserialize branch file {path}: {diagnostic}". Bytes after the map
// are ignored.
[[nodiscard]] std::expected<BranchEntry, core::SystemError> deserialize_branch_entry(
    std::span<const std::uint8_t> content, std::string_view path);

}  // namespace zinq::branch
