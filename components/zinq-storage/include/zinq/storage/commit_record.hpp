// The commit record: the one block that names a committed state of a branch. A `Commit` holds,
// embedded in itself, the `StateRoot` that names every part of the state (page table,
// dictionary, the three term indexes and the graph manifest).
//
// Stored form: compact UTF-8 JSON, all ten keys of the commit and all six of the state root
// always written, in their fixed order, absent values as null, Cids as 64 lower-case hex
// digits, strings escaping only the quotation mark, the reverse solidus and U+0000..U+001F.
// Equal records give equal bytes, hence equal block ids.
//
// The reader is tolerant where old or foreign writers may differ (key order, unknown keys and
// their values, missing optional keys, upper-case hex, trailing white space, the array form of
// nine or ten elements in field order) and strict where a record would be ambiguous (a field
// given twice, any other trailing byte, a value of the wrong type, more than 127 levels of
// nesting). Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/shared_bytes.hpp>
#include <zinq/core/system_error.hpp>

namespace zinq::storage {

struct StateRoot {
  blockstore::Cid page_table;
  std::optional<blockstore::Cid> dictionary;
  std::optional<blockstore::Cid> predicate_index;
  std::optional<blockstore::Cid> object_index;
  std::optional<blockstore::Cid> graph_manifest;
  std::optional<blockstore::Cid> po_index;

  friend bool operator==(const StateRoot&, const StateRoot&) = default;
};

// Carried when a record holds one; nothing here makes or checks signatures.
struct CommitSignature {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const CommitSignature&, const CommitSignature&) = default;
};

// One block stored for a commit; the first member is absent in everything written here.
using ChangedBlock = std::pair<std::optional<blockstore::Cid>, blockstore::Cid>;

struct Commit {
  std::optional<blockstore::Cid> parent;
  std::optional<blockstore::Cid> merge_parent;
  StateRoot root;
  // Whole seconds since the epoch followed by "s", e.g. "42s".
  std::string timestamp;
  std::optional<std::string> author_did;
  std::string message;
  std::optional<blockstore::Cid> delta;
  std::vector<ChangedBlock> changed_blocks;
  std::optional<CommitSignature> signature;
  // 0 without parent, else the parent's depth plus one.
  std::uint64_t depth = 0;

  friend bool operator==(const Commit&, const Commit&) = default;
};

// Why a block is not a readable commit: the reader's text, such as "missing field `root`",
// "duplicate field `{}`", "invalid length {}, expected {}", "invalid type: {}, expected {}",
// "expected 64 hex characters, got {}", "invalid hex digit: '{}'", "trailing characters" or
// "recursion limit exceeded", followed by " at line {} column {}".
struct CommitReadError {
  std::string message;
  [[nodiscard]] const std::string& to_string() const { return message; }
};

// The commit block's bytes. Fails, as the storage error "page error: commit serialization
// failed: ...", only when a text of the record is not valid UTF-8.
[[nodiscard]] std::expected<blockstore::Bytes, core::SystemError> write_commit_json(
    const Commit& commit);
// The same, written into `buffer` (its content replaced, its memory used when large enough).
[[nodiscard]] std::expected<blockstore::Bytes, core::SystemError> write_commit_json(
    const Commit& commit, blockstore::Bytes buffer);

// The largest block a custodian takes under its default policy: no commit record written here
// is larger. A commit whose list of changed blocks would not fit one record is written as a
// chain of records of the same state (see context_commit.hpp).
inline constexpr std::size_t kMaxCommitRecordBytes = 524288;

// How many changed blocks without a first member a record shaped like `commit` (its own list
// left out; any parents, any depth) may list and stay at most `limit` bytes long; at least 1.
// Fails as write_commit_json does.
[[nodiscard]] std::expected<std::size_t, core::SystemError> commit_blocks_per_record(
    const Commit& commit, std::size_t limit = kMaxCommitRecordBytes);

// Decodes a commit block under the reader's rules.
[[nodiscard]] std::expected<Commit, CommitReadError> read_commit_json(
    std::span<const std::uint8_t> bytes);

// read_commit_json for the loaders of a state: a refusal becomes the storage read error
// "failed to deserialize commit <cid>: <reader's text>".
[[nodiscard]] std::expected<Commit, core::SystemError> deserialize_commit(
    const blockstore::Cid& cid, std::span<const std::uint8_t> bytes);

}  // namespace zinq::storage
