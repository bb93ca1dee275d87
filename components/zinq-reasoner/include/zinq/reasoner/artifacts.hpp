// Inferred-workspace artifacts: the view of each profile held in a storage context's cache, the
// keys that tell whether a view is current, and the JSON summaries stored as artifact blocks
// (compact, members in a fixed order).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/blockstore/cid.hpp>
#include <zinq/storage/inferred_view.hpp>

namespace zinq::storage {
class StorageContext;
}

namespace zinq::reasoner {

inline constexpr std::string_view kRdfsProfile = "rdfs";
inline constexpr std::string_view kOwlRlProfile = "owl-rl";
inline constexpr std::string_view kCustomProfile = "custom";

// The cache entry of one profile.
using InferredView = storage::InferredView;

struct ArtifactKey {
  std::string revision;
  // "none" when the view has no source.
  std::string source;
  friend bool operator==(const ArtifactKey&, const ArtifactKey&) = default;
};

struct InferredArtifactKeys {
  // "none" when the context has no head.
  std::string head;
  std::optional<ArtifactKey> rdfs;
  std::optional<ArtifactKey> owl_rl;
  std::optional<ArtifactKey> custom;
  friend bool operator==(const InferredArtifactKeys&, const InferredArtifactKeys&) = default;
};

// 64 lower-case hex digits, or "none".
[[nodiscard]] std::string cid_text_or_none(const std::optional<blockstore::Cid>& cid);
[[nodiscard]] ArtifactKey artifact_key(const InferredView& view);

// The (revision, source) texts of a cached view; a cache that cannot be read holds none.
[[nodiscard]] std::optional<ArtifactKey> lookup_inferred_view(const storage::StorageContext& context,
                                                              std::string_view profile);
// Each view is looked up on its own, so a commit between look-ups leaves the later ones absent.
[[nodiscard]] InferredArtifactKeys inferred_artifact_keys(const storage::StorageContext& context);

[[nodiscard]] bool rdfs_current(const InferredArtifactKeys& keys);
[[nodiscard]] bool owl_rl_current(const InferredArtifactKeys& keys);
[[nodiscard]] bool custom_chain_current(const InferredArtifactKeys& keys);
[[nodiscard]] bool custom_artifact_chain_stale(const storage::StorageContext& context);

struct InferenceProvenance {
  // "rdfs2", "rdfs3", "rdfs7" or "rdfs9".
  std::string rule;
  std::string inferred_subject;
  std::string inferred_predicate;
  std::string inferred_object;
  std::uint64_t premise_count = 0;
  friend bool operator==(const InferenceProvenance&, const InferenceProvenance&) = default;
};

struct RdfsArtifactSummary {
  std::optional<std::string> source_head;
  std::optional<std::string> workspace_head;
  std::uint64_t asserted_triples = 0;
  std::uint64_t total_triples = 0;
  std::uint64_t inferred_triples = 0;
  std::uint64_t iterations = 0;
  std::vector<InferenceProvenance> provenance;
};

struct OwlRlArtifactSummary {
  std::optional<std::string> source_head;
  std::optional<std::string> workspace_head;
  std::string rdfs_revision;
  std::uint64_t asserted_triples = 0;
  std::uint64_t rdfs_base_triples = 0;
  std::uint64_t total_triples = 0;
  std::uint64_t inferred_triples = 0;
  std::uint64_t iterations = 0;
};

struct CustomArtifactSummary {
  std::string rule_set_id;
  std::string program_fingerprint;
  std::optional<std::string> source_head;
  std::optional<std::string> workspace_head;
  std::string owl_revision;
  std::uint64_t rule_count = 0;
  std::uint64_t inferred_triples = 0;
  std::string execution_mode = "scheduled";
  friend bool operator==(const CustomArtifactSummary&, const CustomArtifactSummary&) = default;
};

// The stored bytes: one compact JSON object, members in the records' order, with "profile"
// first.
[[nodiscard]] std::string encode_summary(const RdfsArtifactSummary& summary);
[[nodiscard]] std::string encode_summary(const OwlRlArtifactSummary& summary);
[[nodiscard]] std::string encode_summary(const CustomArtifactSummary& summary);

// An object with exactly the named members (others skipped; the two heads may be missing or
// null), or an array of the nine values in order. A member given twice, a missing required one
// or a value of the wrong type fails with a message.
[[nodiscard]] std::expected<CustomArtifactSummary, std::string> decode_custom_summary(
    std::string_view bytes);

}  // namespace zinq::reasoner
