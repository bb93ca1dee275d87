#pragma once
// Records and enumerations declared once. A type states its wire form in one static
// `wire()` function; the writer, the reader and the diagnostic text all follow from it:
//
//   struct MountEntry {
//     std::string source_workspace_id;
//     std::string branch;
//     std::uint32_t mount_order = 0;
//     MountType mount_type = MountType::Ontology;
//     std::optional<std::string> alias;
//
//     static constexpr auto wire() {
//       return record("MountEntry",
//                     required("source_workspace_id", &MountEntry::source_workspace_id),
//                     required("branch", &MountEntry::branch),
//                     required("mount_order", &MountEntry::mount_order),
//                     required("mount_type", &MountEntry::mount_type),
//                     optional("alias", &MountEntry::alias).omit_when_absent());
//     }
//   };
//
// Writers emit a definite-length map, keys in declaration order. Readers take keys in any
// order, as text or byte strings, skip unknown keys, refuse a repeated key at once, report
// the first missing required field in declaration order, and leave a defaulted field at the
// value the type's default constructor gives it.
//
// Value kinds follow from the member's C++ type (see WireCodec below): bool, u8..u64, i64,
// double, std::string, byte data (std::vector<std::uint8_t>), fixed byte arrays
// (std::array<std::uint8_t, N>), std::optional, std::vector, std::map<std::string, V>,
// nested records, unit-only enums (declared with `wire_variants`, variant_table.hpp) and
// enumerations with data (a struct holding a std::variant; see `enumeration`).
//
// Everything here is stateless; encoding and decoding distinct values from several threads
// is safe.
//
// Headers: wire_schema.hpp (declarations and entry points), value_codec.hpp,
// record_codec.hpp, enum_codec.hpp.

#include "zinq/protocol/enum_codec.hpp"  // IWYU pragma: export
