#pragma once
// Records of the workspace listings: what a node's workspace service offers
// (`WorkspaceApiCapabilities`), one workspace mounted into another (`MountEntry`), one
// workspace of a tree listing (`TreeEntry`) and one member of a workspace (`MemberEntry`).

#include <cstdint>
#include <optional>
#include <string>

#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

// {"supports_tree", "supports_mount_scope", "private_requires_auth"}, all required.
struct WorkspaceApiCapabilities {
  bool supports_tree = false;
  bool supports_mount_scope = false;
  bool private_requires_auth = false;

  friend bool operator==(const WorkspaceApiCapabilities&,
                         const WorkspaceApiCapabilities&) = default;
  static constexpr auto wire() {
    using C = WorkspaceApiCapabilities;
    return record("WorkspaceApiCapabilities", required("supports_tree", &C::supports_tree),
                  required("supports_mount_scope", &C::supports_mount_scope),
                  required("private_requires_auth", &C::private_requires_auth));
  }
};

// What a mounted workspace contributes; lower-case wire names.
enum class MountType : std::uint8_t { Ontology, Schema, ReferenceData, Content, Inferred, Derived };
constexpr auto wire_variants(MountType) {
  return variant_table("MountType", "ontology", "schema", "reference-data", "content", "inferred",
                       "derived")
      .with_display("Ontology", "Schema", "ReferenceData", "Content", "Inferred", "Derived");
}

// {"source_workspace_id", "branch", "mount_order", "mount_type", "alias"}: all five always
// written, "alias" as null when absent.
struct MountEntry {
  core::WorkspaceId source_workspace_id = unset_workspace_id();
  std::string branch;
  std::uint32_t mount_order = 0;
  MountType mount_type = MountType::Ontology;
  std::optional<std::string> alias;

  friend bool operator==(const MountEntry&, const MountEntry&) = default;
  static constexpr auto wire() {
    using M = MountEntry;
    return record("MountEntry", required("source_workspace_id", &M::source_workspace_id),
                  required("branch", &M::branch), required("mount_order", &M::mount_order),
                  required("mount_type", &M::mount_type), optional("alias", &M::alias));
  }
};

// {"id", "name", "parent_id"?, "depth"}: "parent_id" left out when there is no parent.
struct TreeEntry {
  core::WorkspaceId id = unset_workspace_id();
  std::string name;
  std::optional<core::WorkspaceId> parent_id;
  std::uint32_t depth = 0;

  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
  static constexpr auto wire() {
    return record("TreeEntry", required("id", &TreeEntry::id), required("name", &TreeEntry::name),
                  optional("parent_id", &TreeEntry::parent_id).omit_when_absent(),
                  required("depth", &TreeEntry::depth));
  }
};

// {"did", "role", "state"}: texts taken as they come; the membership service gives them
// their meaning.
struct MemberEntry {
  std::string did;
  std::string role;
  std::string state;

  friend bool operator==(const MemberEntry&, const MemberEntry&) = default;
  static constexpr auto wire() {
    return record("MemberEntry", required("did", &MemberEntry::did),
                  required("role", &MemberEntry::role), required("state", &MemberEntry::state));
  }
};

[[nodiscard]] inline Decoded<WorkspaceApiCapabilities> decode_workspace_api_capabilities(
    CborReader& reader) {
  return decode_at<WorkspaceApiCapabilities>(reader);
}
[[nodiscard]] inline Decoded<MountEntry> decode_mount_entry(CborReader& reader) {
  return decode_at<MountEntry>(reader);
}
[[nodiscard]] inline Decoded<TreeEntry> decode_tree_entry(CborReader& reader) {
  return decode_at<TreeEntry>(reader);
}
[[nodiscard]] inline Decoded<MemberEntry> decode_member_entry(CborReader& reader) {
  return decode_at<MemberEntry>(reader);
}

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(WorkspaceApiCapabilities);
ZINQ_PROTOCOL_EXTERN_CODEC(MountEntry);
ZINQ_PROTOCOL_EXTERN_CODEC(TreeEntry);
ZINQ_PROTOCOL_EXTERN_CODEC(MemberEntry);

}  // namespace zinq::protocol
