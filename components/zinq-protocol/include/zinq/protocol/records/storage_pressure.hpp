#pragma once
// The two small status values that a node reports about its storage: the three-step
// `StoragePressure` level and the `StorageMetrics` disk figures (data directory size, free and
// total bytes of the disk that holds it).
//
// A level travels as its name ("Low", "Medium", "High"). Read straight from a record
// (heartbeat, node-query bound) only the name is accepted; inside a role state, which is
// buffered, a position number 0 to 2 is accepted too. Disk metrics are always written as a
// three-entry map and read, inside a role state, from a map (names or positions as keys) or
// an array of the three values.
//
// Plain values; the functions are stateless and safe from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "zinq/protocol/record.hpp"

namespace zinq::protocol {

enum class StoragePressure : std::uint8_t { Low = 0, Medium = 1, High = 2 };
constexpr auto wire_variants(StoragePressure) {
  return variant_table("StoragePressure", "Low", "Medium", "High");
}

struct StorageMetrics {
  std::uint64_t data_dir_bytes = 0;
  std::uint64_t disk_free_bytes = 0;
  std::uint64_t disk_total_bytes = 0;

  static constexpr auto wire() {
    return record("StorageMetrics", required("data_dir_bytes", &StorageMetrics::data_dir_bytes),
                  required("disk_free_bytes", &StorageMetrics::disk_free_bytes),
                  required("disk_total_bytes", &StorageMetrics::disk_total_bytes));
  }
  friend bool operator==(const StorageMetrics&, const StorageMetrics&) = default;
};

// The level's name as a text string.
void encode_storage_pressure(CborWriter& writer, StoragePressure level);
// A level read straight from a record: its name (or the one-entry map form every enumeration
// admits); an integer is a type error expecting "enum".
[[nodiscard]] Decoded<StoragePressure> decode_storage_pressure(CborReader& reader);
// "Low", "Medium" or "High", byte for byte; else "unknown variant `{}`, expected one of
// `Low`, `Medium`, `High`".
[[nodiscard]] Decoded<StoragePressure> storage_pressure_from_name(std::string_view name);
// A level inside buffered content: a text or byte string name, or a position number
// ("invalid value: integer `3`, expected variant index 0 <= i < 3").
[[nodiscard]] Decoded<StoragePressure> decode_buffered_storage_pressure(CborReader& reader);

// A three-entry map, every figure written (zeros included).
void encode_disk_metrics(CborWriter& writer, const StorageMetrics& metrics);
// Disk metrics inside buffered content: a map keyed by names or positions (unknown keys
// dropped, all three fields required), or an array of exactly three values.
[[nodiscard]] Decoded<StorageMetrics> decode_disk_metrics(CborReader& reader);
// The position of a field name, or nothing (the entry is then skipped).
[[nodiscard]] std::optional<std::size_t> storage_metrics_field(std::string_view name);

}  // namespace zinq::protocol
