// The record of one branch and the vocabulary shared by all branch code: lifecycle states,
// the nine feature flags of a profile, fresh UUIDv7 branch ids, the RFC 3339 time texts of
// entries and the reading of a head text back into a Cid. Plain values; safe to copy and to
// share between threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/branch_id.hpp>
#include <zinq/core/error/branch_error.hpp>
#include <zinq/core/uuid.hpp>
#include <zinq/protocol/record.hpp>

namespace zinq::branch {

using blockstore::Cid;
using core::BranchError;
using core::BranchId;
using core::BranchName;
using core::BranchRef;

// Stored as the numbers 0 to 3 in this order.
enum class BranchState : std::uint8_t { Active, Sealed, Merged, Deleted };

// Lower-case names in branch files; "Active" etc. in messages and listings.
constexpr auto wire_variants(BranchState) {
  return protocol::variant_table("BranchState", "active", "sealed", "merged", "deleted")
      .with_display("Active", "Sealed", "Merged", "Deleted");
}
[[nodiscard]] std::string_view branch_state_name(BranchState state);

// Feature flags carried by every entry; the registry keeps and persists them, never changes
// them. A flag missing from a file reads as true.
struct BranchProfile {
  bool predicate_index = true;
  bool object_index = true;
  bool po_index = true;
  bool graph_statistics = true;
  bool rdfs_entailment = true;
  bool owl_rl_entailment = true;
  bool custom_rules = true;
  bool full_text_search = true;
  bool vector_embeddings = true;

  friend bool operator==(const BranchProfile&, const BranchProfile&) = default;

  static constexpr auto wire() {
    using protocol::defaulted;
    using P = BranchProfile;
    return protocol::record("BranchProfile", defaulted("predicate_index", &P::predicate_index),
                            defaulted("object_index", &P::object_index),
                            defaulted("po_index", &P::po_index),
                            defaulted("graph_statistics", &P::graph_statistics),
                            defaulted("rdfs_entailment", &P::rdfs_entailment),
                            defaulted("owl_rl_entailment", &P::owl_rl_entailment),
                            defaulted("custom_rules", &P::custom_rules),
                            defaulted("full_text_search", &P::full_text_search),
                            defaulted("vector_embeddings", &P::vector_embeddings));
  }
};

// One branch as the registry and its file hold it. `head` is the head commit's Cid as 64
// lower-case hexadecimal digits when written by us; a file may hold any text there, which then
// reads as no head (see head_cid).
struct BranchEntry {
  std::string id;
  std::string name;
  std::optional<std::string> head;
  std::optional<std::string> parent;
  BranchState state = BranchState::Active;
  BranchProfile profile;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const BranchEntry&, const BranchEntry&) = default;

  // The branch-file form: a map of eight keys in this order; absent head and parent are null.
  static constexpr auto wire() {
    using protocol::defaulted;
    using protocol::optional;
    using protocol::required;
    using E = BranchEntry;
    return protocol::record("BranchEntry", required("id", &E::id), required("name", &E::name),
                            optional("head", &E::head), optional("parent", &E::parent),
                            required("state", &E::state), defaulted("profile", &E::profile),
                            required("created_at", &E::created_at),
                            required("updated_at", &E::updated_at));
  }
};

// A fresh id from a version-7 UUID: ids made later by this process sort after earlier ones,
// as UUIDs and as texts. (zinq::core::new_branch_id makes random, unordered ids.)
[[nodiscard]] BranchId new_branch_id();
// A version-7 UUID: 48 bits of Unix milliseconds, a per-process counter that keeps ids of one
// millisecond increasing, and random bits from the operating system.
[[nodiscard]] core::Uuid uuid_v7();

// RFC 3339 UTC text with "+00:00" and a fraction of 0, 3, 6 or 9 digits, as few as needed.
[[nodiscard]] std::string format_entry_time(std::chrono::system_clock::time_point t);
// format_entry_time of the current time.
[[nodiscard]] std::string entry_time_now();

// Exactly 64 hexadecimal digits of either case, else absent.
[[nodiscard]] std::optional<Cid> parse_head_text(std::string_view text);
// The entry's head read as a Cid; absent when there is none or it does not parse.
[[nodiscard]] std::optional<Cid> head_cid(const BranchEntry& entry);
// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string head_text(const Cid& cid);
// "None", or "Some(Cid(<64 digits>))": the form heads take in HEAD-conflict messages.
[[nodiscard]] std::string head_debug(const std::optional<Cid>& head);

// State Active, the default profile, both time stamps one and the same fresh text.
[[nodiscard]] BranchEntry new_branch_entry(std::string id, std::string name,
                                           std::optional<std::string> head,
                                           std::optional<std::string> parent);

// Active becomes Sealed with a fresh `updated_at`; any other state is refused with
// InvalidTransition {from: the state's name, to: "Sealed"} and the entry is left unchanged.
[[nodiscard]] std::expected<void, BranchError> seal_branch_entry(BranchEntry& entry);

}  // namespace zinq::branch
