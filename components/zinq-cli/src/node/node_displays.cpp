// The node displays: status table, version lines, list table, byte sizes and uptimes.

#include "zinq/cli/node_displays.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <vector>

#include "zinq/cli/detail_lines.hpp"
#include "zinq/cli/table.hpp"
#include "zinq/core/workspace_ref.hpp"

namespace zinq::cli {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
// Skipped by node_id_display because Ed25519 did:key texts share this beginning, so showing it
// would not tell nodes apart.
constexpr std::size_t kDidKeyLead = 12;                  // "did:key:z6Mk"
constexpr std::size_t kShortChars = 8;
// Counted in bytes, unlike kShortChars, which counts characters.
constexpr std::size_t kShortOwnerBytes = 20;

// The format leaves the space before the unit: 1.5 with "KiB" gives "1.5 KiB".
std::string one_decimal(double value, std::string_view unit) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f ", value);
  return std::string(buffer) + std::string(unit);
}

// Rounds to the nearest whole number, so 99.6 shows as "100%" and 0.4 as "0%".
std::string whole_percent(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f%%", value);
  return buffer;
}

// Continuation bytes have the top bits 10, that is 0x80 to 0xBF. The ellipsis bytes E2 80 A6 test
// false, true, true: one character start and two followers. The cast keeps the test the same
// whether char is signed or not.
bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `count` characters of `text` from byte `from` (fewer when the text ends first).
std::string_view take_chars(std::string_view text, std::size_t from, std::size_t count) {
  // A start at or past the end gives an empty view; substr would throw for a start beyond the end.
  if (from >= text.size()) return {};
  while (from < text.size() && utf8_continuation(text[from])) ++from;
  std::size_t end = from;
  // Each pass steps over one lead byte and the continuation bytes after it, so `taken` counts
  // characters while `end` counts bytes. Taking two characters of "éab" ends at byte 3, since "é"
  // has two bytes.
  for (std::size_t taken = 0; end < text.size() && taken < count; ++taken) {
    ++end;
    while (end < text.size() && utf8_continuation(text[end])) ++end;
  }
  return text.substr(from, end - from);
}

// A text of up to 20 bytes stays whole; a longer one is cut and gets the ellipsis on top of the
// limit. The cut moves back to the start of a character: if bytes 19 and 20 (from zero) form one
// character, byte 20 is a continuation, the cut becomes 19, and the split character is left out
// entirely.
std::string short_owner(const std::string& did, bool long_ids) {
  if (long_ids || did.size() <= kShortOwnerBytes) return did;
  std::size_t cut = kShortOwnerBytes;
  while (cut > 0 && utf8_continuation(did[cut])) --cut;
  return did.substr(0, cut) + std::string(kEllipsis);
}

// The long form is the full URN; the short form is the piece picked by core::short_id_suffix, with
// the ellipsis behind it.
std::string short_workspace(const core::WorkspaceId& id, bool long_ids) {
  if (long_ids) return id.urn();
  return std::string(core::short_id_suffix(id.urn())) + std::string(kEllipsis);
}

// The separator depends on whether the output is still empty, not on the position, so empty parts
// at the front leave no leading comma. No parts give an empty string.
std::string join_with_commas(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

std::string capabilities_text(const protocol::NodeProfile& profile) {
  return join_with_commas(capability_names(profile.capabilities));
}

// The visitor is generic, so each role state must have an optional `storage_metrics`; a new role
// without one will not compile. The pointer leads into the profile and is valid no longer than the
// profile is; null means that the node reported no metrics.
const protocol::StorageMetrics* storage_metrics_of(const protocol::NodeProfile& profile) {
  return std::visit([](const auto& state) -> const protocol::StorageMetrics* {
    return state.storage_metrics ? &*state.storage_metrics : nullptr;
  }, profile.role_state.value);
}

// With 3 hosted, 1 loaded, 512 MiB estimated and a budget of 2 GiB the text is "3 hosted, 1
// loaded, 512.0 MiB / 2.0 GiB (25%)".
std::string workspace_text(const protocol::HostRoleState& host) {
  std::string out = std::to_string(host.hosted_workspace_count) + " hosted, " +
                    std::to_string(host.loaded_workspace_count) + " loaded";
  // An estimate of zero drops the whole memory part, the budget included.
  if (host.estimated_memory_bytes == 0) return out;
  out += ", " + format_byte_size(host.estimated_memory_bytes);
  if (host.memory_budget_bytes) {
    out += " / " + format_byte_size(*host.memory_budget_bytes) + " (";
    if (*host.memory_budget_bytes == 0) {
      out += "-";  // no share of a budget of nothing
    } else {
      // Both counts become doubles before the division, since an integer division would give 0 for
      // anything below the budget. Use above the budget shows as more than 100%.
      out += whole_percent(static_cast<double>(host.estimated_memory_bytes) /
                           static_cast<double>(*host.memory_budget_bytes) * 100.0);
    }
    out += ")";
  }
  return out;
}

Table status_table() {
  Table table = new_table();
  return table;
}

// CBOR as decoded by the JSON library, with byte strings turned into arrays of byte values.
void bytes_to_arrays(nlohmann::json& value) {
  if (value.is_binary()) {
    // JSON text has no byte type, so bytes h'01FF' become [1,255]. The array is built aside and
    // moved in afterwards, because the loop reads from the very value that the assignment
    // replaces.
    nlohmann::json array = nlohmann::json::array();
    for (std::uint8_t byte : value.get_binary()) array.push_back(byte);
    value = std::move(array);
  } else if (value.is_structured()) {
    // Descends through arrays and objects alike; iterating an object gives its values, so keys are
    // left as they are.
    for (auto& item : value) bytes_to_arrays(item);
  }
}

}  // namespace

// The unit is chosen from the exact byte count, before rounding: 1023 gives "1023 B", 1536 gives
// "1.5 KiB", and 1048575, one byte short of a MiB, gives "1024.0 KiB". TiB is the largest unit, so
// bigger counts just get longer numbers.
std::string format_byte_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  constexpr std::uint64_t kTiB = kGiB * 1024;
  const auto n = static_cast<double>(bytes);
  if (bytes < kKiB) return std::to_string(bytes) + " B";
  if (bytes < kMiB) return one_decimal(n / static_cast<double>(kKiB), "KiB");
  if (bytes < kGiB) return one_decimal(n / static_cast<double>(kMiB), "MiB");
  if (bytes < kTiB) return one_decimal(n / static_cast<double>(kGiB), "GiB");
  return one_decimal(n / static_cast<double>(kTiB), "TiB");
}

std::string uptime_text(protocol::Instant up_since, std::chrono::system_clock::time_point now) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(now - std::chrono::time_point_cast<
          std::chrono::system_clock::duration>(up_since)).count();
  // A start time ahead of this machine's clock gives a negative span; it counts as zero and shows
  // "0m 0s" instead of wrapping to a huge unsigned number.
  const std::uint64_t s = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  // For 93784 seconds the parts are 1 day, 2 hours, 3 minutes and 4 seconds, shown as "1d 2h 3m".
  // Seconds appear for spans under an hour: 3725 gives "1h 2m", 125 gives "2m 5s".
  const std::uint64_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60, r = s % 60;
  if (s >= 86400) {
    return std::to_string(d) + "d " + std::to_string(h) + "h " + std::to_string(m) + "m";
  }
  if (s >= 3600) return std::to_string(h) + "h " + std::to_string(m) + "m";
  return std::to_string(m) + "m " + std::to_string(r) + "s";
}

// The short form skips the 12 leading characters and shows the next 8: "did:key:z6MkabcdefghXYZ"
// becomes "abcdefgh…". A DID of 12 bytes or fewer leaves the ellipsis alone.
std::string node_id_display(const core::NodeId& id, bool long_ids) {
  const std::string& did = id.did();
  if (long_ids) return did;
  return std::string(take_chars(did, kDidKeyLead, kShortChars)) + std::string(kEllipsis);
}

std::string node_version_text(const protocol::NodeProfile& profile) {
  if (profile.binary_version.empty()) return {};
  return profile.binary_version + "." + std::to_string(profile.build_number);
}

// Builds the label and value rows from top to bottom, so the order of the calls is the order on
// screen. Optional details add a row when they are present, while name, id, role, version, daemon
// and uptime have a row in every case. `now` is a parameter so that the uptime can be computed
// against a chosen time.
std::string render_node_status(const protocol::NodeProfile& profile, std::string_view title,
                               bool long_ids, std::chrono::system_clock::time_point now) {
  Table table = status_table();
  auto row = [&table](std::string label, std::string value) {
    table.add_row({Cell(std::move(label)), Cell(std::move(value))});
  };
  // Null for any role other than host; each host row below depends on this test.
  const auto* host = std::get_if<protocol::HostRoleState>(&profile.role_state.value);
  row("Node Name", profile.name.str());
  row("Node ID", node_id_display(profile.node_id, long_ids));
  row("Role", std::string(node_kind_name(profile.kind)));
  row("Version", node_version_text(profile));
  if (profile.region) row("Region", profile.region->code);
  if (host && host->host_workspace_name) row("Host Workspace Name", *host->host_workspace_name);
  if (host && host->host_workspace_id) {
    row("Host Workspace ID", short_workspace(*host->host_workspace_id, long_ids));
  }
  if (!profile.owner_dids.empty()) {
    std::vector<std::string> owners;
    for (const auto& did : profile.owner_dids) owners.push_back(short_owner(did, long_ids));
    row("Owners", join_with_commas(owners));
  }
  // A profile that carries no daemon state is shown as "unknown", which is different from a node
  // that says it is not a daemon.
  if (!profile.daemon_state) {
    row("Daemon", "unknown");
  } else {
    const auto& daemon = *profile.daemon_state;
    row("Daemon", daemon.is_daemon ? "yes" : "no");
    if (daemon.service_label) row("Service", *daemon.service_label);
    if (daemon.service_mode) {
      row("Mode", *daemon.service_mode == protocol::ServiceMode::System ? "system" : "user");
    }
  }
  row("Uptime", uptime_text(profile.up_since, now));
  if (host) {
    if (host->hosted_workspace_count != 0 || host->loaded_workspace_count != 0) {
      row("Workspaces", workspace_text(*host));
    }
    // Zero counts leave their rows out, and storage pressure gets a row just for the medium and
    // high levels.
    if (host->page_count != 0) row("Pages", std::to_string(host->page_count));
    if (host->dictionary_size != 0) row("Dict", std::to_string(host->dictionary_size));
    if (host->storage_pressure == protocol::StoragePressure::Medium) row("Storage", "medium");
    if (host->storage_pressure == protocol::StoragePressure::High) row("Storage", "high");
  }
  if (!profile.capabilities.empty()) row("Protocols", capabilities_text(profile));
  if (profile.wake_endpoint) row("Wake URL", std::string(profile.wake_endpoint->text()));
  if (const auto* metrics = storage_metrics_of(profile)) {
    row("Data Dir", format_byte_size(metrics->data_dir_bytes));
    row("Disk Free", format_byte_size(metrics->disk_free_bytes));
    row("Disk Size", format_byte_size(metrics->disk_total_bytes));
  }
  return std::string(title) + ":\n" + table.render();
}

// Two lines without a closing newline.
std::string render_node_version(const protocol::NodeProfile& profile, bool long_ids) {
  return format_detail_line("Version", node_version_text(profile)) + "\n" +
         format_detail_line("NodeId", node_id_display(profile.node_id, long_ids));
}

std::string render_node_list(std::span<const protocol::NodeProfile> profiles, bool long_ids) {
  Table table = new_table();
  // Ten columns; add_row below must supply its cells in this same order.
  table.set_header({"Name", "Node ID", "Role", "Region", "Source", "Version", "Used", "Free",
                    "Disk%", "Capabilities"});
  for (const auto& profile : profiles) {
    // The dashes stay for a node without storage metrics, and the share also keeps its dash when
    // the disk size is zero, which would otherwise be a division by zero.
    std::string used = "-", free = "-", share = "-";
    if (const auto* metrics = storage_metrics_of(profile)) {
      used = format_byte_size(metrics->data_dir_bytes);
      free = format_byte_size(metrics->disk_free_bytes);
      const std::uint64_t total = metrics->disk_total_bytes;
      if (total != 0) {
        // The subtraction is unsigned, so more free than total space would wrap; it counts as
        // nothing taken. With a total of 100 and 25 free the share is 75%. This is the use of the
        // whole disk, while the "Used" column is the node's data directory alone.
        const std::uint64_t taken =
            metrics->disk_free_bytes > total ? 0 : total - metrics->disk_free_bytes;
        share = whole_percent(static_cast<double>(taken) / static_cast<double>(total) * 100.0);
      }
    }
    table.add_row({Cell(profile.name.str()), Cell(node_id_display(profile.node_id, long_ids)),
                   Cell(std::string(node_kind_name(profile.kind))),
                   Cell(profile.region ? profile.region->code : std::string("-")),
                   source_cell(profile.source), Cell(node_version_text(profile)),
                   Cell(std::move(used)), Cell(std::move(free)), Cell(std::move(share)),
                   Cell(capabilities_text(profile))});
  }
  return table.render();
}

// Goes through the CBOR encoding of the profile, so the JSON has the fields and names of that
// encoding and needs no mapping of its own.
std::expected<std::string, std::string> node_profile_json(const protocol::NodeProfile& profile) {
  const std::vector<std::uint8_t> cbor = protocol::encode_node_profile(profile);
  // The flags are strict, so bytes left over after the value are an error, and no exceptions, so a
  // failure comes back as a discarded value to be tested below. Tags are ignored and the values
  // under them kept.
  nlohmann::json value = nlohmann::json::from_cbor(
      cbor, true, false, nlohmann::json::cbor_tag_handler_t::ignore);
  if (value.is_discarded()) return std::unexpected(std::string("the profile's CBOR did not read"));
  // Must come before dump, which would write a byte string in the library's own object form
  // instead of a plain array.
  bytes_to_arrays(value);
  // The library throws from dump when a string is not valid UTF-8; the caller gets that as an
  // error text.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace zinq::cli
