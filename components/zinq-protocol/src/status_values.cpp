// Storage pressure, disk metrics, node kind, service mode, daemon state and regions.

#include <cstdlib>

#include "zinq/protocol/records/daemon_state.hpp"
#include "zinq/protocol/records/region.hpp"
#include "zinq/protocol/records/storage_pressure.hpp"

namespace zinq::protocol {

namespace {

// Reads into a value-initialised enum and hands that out only when the read succeeded.
template <class E>
Decoded<E> read_enum(CborReader& reader) {
  E out{};
  if (auto r = read_value(reader, out); !r) return std::unexpected(r.error());
  return out;
}

// The position in the wire table is cast straight to the enum, so table order and enumerator
// values must agree.
template <class E>
Decoded<E> enum_from_name(std::string_view name) {
  static constexpr auto table = wire_variants(E{});
  auto index = variant_from_text(table.wire, name);
  if (!index) return std::unexpected(index.error());
  return static_cast<E>(*index);
}

// Plain ASCII arithmetic, independent of the locale: 'F' becomes 'f', and bytes outside A to Z
// pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Storage pressure and disk metrics.

void encode_storage_pressure(CborWriter& writer, StoragePressure level) {
  write_value(writer, level);
}

// Reads with the buffered flag off, whatever the caller had set. The result is kept in a variable
// rather than returned at once, so that the caller's flag is restored on failure too.
Decoded<StoragePressure> decode_storage_pressure(CborReader& reader) {
  const bool buffered = reader.buffered();
  reader.set_buffered(false);
  auto out = read_enum<StoragePressure>(reader);
  reader.set_buffered(buffered);
  return out;
}

Decoded<StoragePressure> storage_pressure_from_name(std::string_view name) {
  return enum_from_name<StoragePressure>(name);
}

// Accepts the level as an unsigned variant index or as a name in a text or byte string, after
// skipping tags. Any other item is refused as a type error.
Decoded<StoragePressure> decode_buffered_storage_pressure(CborReader& reader) {
  static constexpr auto table = wire_variants(StoragePressure{});
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  while (head->major == Major::Tag) {
    (void)reader.read_head();
    head = reader.peek_head();
    if (!head) return std::unexpected(head.error());
  }
  Decoded<std::size_t> index;
  if (head->major == Major::Unsigned) {
    (void)reader.read_head();
    // The range check against the table happens in this call, which makes the cast at the end
    // valid.
    index = variant_from_index(table.wire, head->argument);
  } else if (head->major == Major::Text || head->major == Major::Bytes) {
    index = read_variant_name(reader, table.wire);
  } else {
    return std::unexpected(RecordError::invalid_type(describe_item(*head), "variant identifier"));
  }
  if (!index) return std::unexpected(index.error());
  return static_cast<StoragePressure>(*index);
}

void encode_disk_metrics(CborWriter& writer, const StorageMetrics& metrics) {
  write_value(writer, metrics);
}

// The opposite of decode_storage_pressure: the flag is switched on while the metrics are read.
Decoded<StorageMetrics> decode_disk_metrics(CborReader& reader) {
  const bool buffered = reader.buffered();
  reader.set_buffered(true);
  StorageMetrics out;
  auto r = read_value(reader, out);
  // Must come before the error check, or a failed read would leave the flag on for the caller.
  reader.set_buffered(buffered);
  if (!r) return std::unexpected(r.error());
  return out;
}

// Maps a name to its position, and gives nothing for an unknown one.
std::optional<std::size_t> storage_metrics_field(std::string_view name) {
  if (name == "data_dir_bytes") return 0;
  if (name == "disk_free_bytes") return 1;
  if (name == "disk_total_bytes") return 2;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Node kind, service mode, daemon state.

Decoded<NodeKind> decode_node_kind(CborReader& reader) { return read_enum<NodeKind>(reader); }

Decoded<NodeKind> node_kind_from_name(std::string_view name) {
  return enum_from_name<NodeKind>(name);
}

Decoded<ServiceMode> decode_service_mode(CborReader& reader) {
  return read_enum<ServiceMode>(reader);
}

Decoded<ServiceMode> service_mode_from_name(std::string_view name) {
  return enum_from_name<ServiceMode>(name);
}

namespace {

// Only the presence of ZINQ_SERVICE counts, so a variable set to an empty string still yields a
// service state. Without it the label is dropped and the default state returned.
DaemonState daemon_state_labelled(std::string label) {
  if (std::getenv("ZINQ_SERVICE") == nullptr) return DaemonState{};
  return DaemonState{true, std::move(label), ServiceMode::System};
}

}  // namespace

DaemonState daemon_state_from_environment(std::string_view node_suffix) {
  return daemon_state_labelled("zinq-host-" + std::string(node_suffix));
}

// Number 2 gives the label "zinq-gateway-2".
DaemonState gateway_daemon_state_from_environment(std::uint16_t gateway_number) {
  return daemon_state_labelled("zinq-gateway-" + std::to_string(gateway_number));
}

Decoded<DaemonState> decode_daemon_state(CborReader& reader) {
  DaemonState out;
  if (auto r = read_value(reader, out); !r) return std::unexpected(r.error());
  return out;
}

// ---------------------------------------------------------------------------------------
// Regions.

std::optional<FlyRegion> fly_region_by_code(std::string_view code) {
  // Codes of 16 characters or more are turned away before the table is searched.
  if (code.size() >= 16) return std::nullopt;
  for (const auto& row : FLY_REGION_DEFS) {
    // Case is ignored, but the row is returned as the table spells it, so callers get a normalised
    // code.
    if (equal_ignoring_ascii_case(row.code, code)) return row;
  }
  return std::nullopt;
}

// The code in the result comes from the table, not from the caller. An unknown code gives no
// region.
std::optional<Region> region_from_code(std::string_view code, RegionSource source) {
  auto row = fly_region_by_code(code);
  if (!row) return std::nullopt;
  return Region{std::string(row->code), std::string(row->display_name), source};
}

// The caller's display name replaces the table's, yet the code must still be a known one.
std::optional<Region> region_with_display_name(std::string_view code, std::string display_name,
                                               RegionSource source) {
  auto row = fly_region_by_code(code);
  if (!row) return std::nullopt;
  return Region{std::string(row->code), std::move(display_name), source};
}

// A name already present is kept, so a second call changes nothing. An unknown code becomes its
// own display name.
void fill_region_display_name(Region& region) {
  if (!region.display_name.empty()) return;
  auto row = fly_region_by_code(region.code);
  region.display_name = row ? std::string(row->display_name) : region.code;
}

}  // namespace zinq::protocol
