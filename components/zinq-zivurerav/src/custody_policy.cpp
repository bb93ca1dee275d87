/*
 * Reads, checks and writes the custody policy, kept as a TOML file in the data directory. Loading
 * goes from file text through the parser to a policy and then through validation; saving validates
 * first, then serializes and writes. Parsing checks the presence and type of keys and whether
 * numbers fit their fields, while the rules on meaning sit in validate_custody_policy, so a parsed
 * policy is not yet a valid one. Inner helpers report plain strings, which load and save wrap as
 * PolicyValidation errors. Two further functions turn comma-separated text into lists and
 * acceptance policies.
 */
#include "zinq/zivurerav/custody_policy.hpp"

#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <zinq/core/node_id.hpp>
#include <zinq/fs/file_ops.hpp>
#include <zinq/fs/toml_text.hpp>

namespace zinq::zivurerav {
namespace {

// TOML integers are signed 64-bit, so the upper half of the uint64 range cannot be stored:
// 9223372036854775807 is the largest value that survives a round trip.
constexpr std::uint64_t kTomlIntMax = std::numeric_limits<std::int64_t>::max();

// A basic (double-quoted) TOML string, escaped by the TOML library.
std::string toml_string(std::string_view text) {
  std::ostringstream out;
  // The formatter is given no flag for literal or multi-line strings, so quotes and line breaks
  // come out escaped on one line; the flag it does get keeps non-ASCII text readable.
  const toml::value<std::string> value{std::string(text)};
  out << toml::toml_formatter{value, toml::format_flags::allow_unicode_strings};
  return out.str();
}

// Where a node starts, its column counted in the text as written (before escaping).
std::string where(const fs::PreparedToml& source, const toml::node& node) {
  const auto& at = node.source().begin;
  return fmt::format("line {} column {}", at.line, source.original_column(at.line, at.column));
}

// A non-negative integer no larger than `max`.
std::expected<std::uint64_t, std::string> read_unsigned(const fs::PreparedToml& source,
                                                        const toml::table& table,
                                                        std::string_view key, std::uint64_t max) {
  // The key is required: there is no fallback to a default. A float such as 5.0 is also refused,
  // as it is not a TOML integer.
  const toml::node* node = table.get(key);
  if (!node) return std::unexpected(fmt::format("missing key `{}`", key));
  const auto* integer = node->as_integer();
  if (!integer) {
    return std::unexpected(
        fmt::format("invalid type for `{}` at {}: expected an integer", key,
                    where(source, *node)));
  }
  const std::int64_t value = integer->get();
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615 and not into
  // something recognisably negative.
  if (value < 0 || static_cast<std::uint64_t>(value) > max) {
    return std::unexpected(fmt::format("invalid value for `{}` at {}: {} is not in 0..={}", key,
                                       where(source, *node), value, max));
  }
  return static_cast<std::uint64_t>(value);
}

// Accepts the forms custody_policy_serialize writes. The words are matched exactly, so "all" fails
// here although acceptance_policy_from_text takes it.
std::expected<AcceptancePolicy, std::string> read_acceptance(const fs::PreparedToml& source,
                                                             const toml::table& table) {
  const toml::node* node = table.get("acceptance");
  if (!node) return std::unexpected(std::string("missing key `acceptance`"));
  // Built up front because each of the malformed cases below returns this same message.
  const std::string bad = fmt::format(
      "invalid value for `acceptance` at {}: expected \"All\", \"None\" or a table holding "
      "only `AllowList`, an array of strings",
      where(source, *node));
  if (const auto* text = node->as_string()) {
    if (text->get() == "All") return AcceptancePolicy{AcceptancePolicy::All{}};
    if (text->get() == "None") return AcceptancePolicy{AcceptancePolicy::None{}};
    return std::unexpected(bad);
  }
  const auto* inner = node->as_table();
  // Exactly one key is allowed, so a table with `AllowList` and anything else beside it is refused
  // and not partly read.
  if (!inner || inner->size() != 1) return std::unexpected(bad);
  const auto* list = inner->get_as<toml::array>("AllowList");
  if (!list) return std::unexpected(bad);
  // An empty array passes and yields an allow list without entries, which is a different value
  // from None.
  AcceptancePolicy::AllowList allow;
  for (const toml::node& item : *list) {
    const auto* text = item.as_string();
    if (!text) return std::unexpected(bad);
    allow.entries.push_back(text->get());
  }
  return AcceptancePolicy{std::move(allow)};
}

// Unicode White_Space code points, as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
    "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009",
    "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// Removes white space from both ends, comparing whole UTF-8 sequences so that no character is cut
// in half.
std::string trim_unicode_space(std::string_view text) {
  // One pass over the table is not enough, because a space can uncover one listed earlier. With a
  // space, a tab, a space and then "a", the first pass drops the leading space, the second the tab
  // and the other space, and the third finds nothing and ends the loop.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return std::string(text);
}

// Also used for file and parse failures in load and save, so callers see one kind of error for the
// whole policy.
ZivureravError invalid(std::string text) {
  return ZivureravError::PolicyValidation{std::move(text)};
}

}  // namespace

CustodyPolicy default_custody_policy() { return CustodyPolicy{}; }

// Reports the first broken rule, not all of them. Prices may be zero, and the entries of an
// acceptance allow list are not examined.
StoreResult<void> validate_custody_policy(const CustodyPolicy& policy) {
  if (policy.max_disk_bytes == 0) return std::unexpected(invalid("max_disk_bytes must be > 0"));
  if (policy.max_block_bytes == 0) return std::unexpected(invalid("max_block_bytes must be > 0"));
  // The field is a uint8_t, so 0 and 101 to 255 can be held and have to be excluded here.
  if (policy.max_cpu_percent < 1 || policy.max_cpu_percent > 100) {
    return std::unexpected(invalid("max_cpu_percent must be in 1..=100"));
  }
  if (policy.max_pin_duration_secs == 0) {
    return std::unexpected(invalid("max_pin_duration_secs must be > 0"));
  }
  // An empty list passes; otherwise each entry must parse as a node id, and the message names the
  // one that does not.
  for (const std::string& node : policy.allowed_nodes) {
    if (auto id = core::parse_node_id_text(node); !id) {
      return std::unexpected(invalid(fmt::format("allowed_nodes entry {} is not a node id: {}",
                                                 node, id.error().to_string())));
    }
  }
  return {};
}

// The order of output matters: the acceptance part must stay last, since its table form opens a
// section that would swallow any top-level key written after it. Fails only when a number is too
// large for TOML.
std::expected<std::string, std::string> custody_policy_serialize(const CustodyPolicy& policy) {
  const std::pair<std::string_view, std::uint64_t> numbers[] = {
      {"max_disk_bytes", policy.max_disk_bytes},
      {"max_block_bytes", policy.max_block_bytes},
      {"max_cpu_percent", policy.max_cpu_percent},
      {"price_per_gib_month", policy.price_per_gib_month},
      {"price_per_byte_retrieved", policy.price_per_byte_retrieved},
      {"max_pin_duration_secs", policy.max_pin_duration_secs},
  };
  std::string out;
  for (const auto& [key, value] : numbers) {
    if (value > kTomlIntMax) {
      return std::unexpected(
          fmt::format("`{}` = {} does not fit a TOML integer (at most {})", key, value,
                      kTomlIntMax));
    }
    out += fmt::format("{} = {}\n", key, value);
  }
  // An empty list is left out altogether, which custody_policy_deserialize accepts because it
  // treats the key as optional.
  if (!policy.allowed_nodes.empty()) {
    out += "allowed_nodes = [";
    for (std::size_t i = 0; i < policy.allowed_nodes.size(); ++i) {
      if (i > 0) out += ", ";
      out += toml_string(policy.allowed_nodes[i]);
    }
    out += "]\n";
  }
  std::visit(
      [&]<class A>(const A& acceptance) {
        if constexpr (std::is_same_v<A, AcceptancePolicy::All>) {
          out += "acceptance = \"All\"\n";
        } else if constexpr (std::is_same_v<A, AcceptancePolicy::None>) {
          out += "acceptance = \"None\"\n";
        } else {
          // The header line starts a table, so `AllowList` belongs to `acceptance`. No entries
          // give [], one stays on the same line, and two or more go on a line each with a trailing
          // comma, which TOML permits in arrays.
          out += "\n[acceptance]\nAllowList = [";
          if (acceptance.entries.size() == 1) {
            out += toml_string(acceptance.entries.front());
          } else if (acceptance.entries.size() > 1) {
            out += '\n';
            for (const std::string& entry : acceptance.entries) {
              out += "    " + toml_string(entry) + ",\n";
            }
          }
          out += "]\n";
        }
      },
      policy.acceptance.value);
  return out;
}

// Keys it does not know are ignored, and limits such as a CPU share above 100 are not checked
// here; a caller that needs a valid policy must run validate_custody_policy on the result.
std::expected<CustodyPolicy, std::string> custody_policy_deserialize(std::string_view text) {
  // toml++ reads only the ASCII text prepared for it; a column it names is mapped back to the
  // original line.
  auto prepared = fs::prepare_toml_text(text);
  if (!prepared) return std::unexpected(prepared.error());
  toml::table table;
  // The parser reports bad syntax by throwing; it is caught here so that callers deal with the
  // returned error alone.
  try {
    table = toml::parse(prepared->text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(fmt::format("{} at line {} column {}", e.description(), at.line,
                                       prepared->original_column(at.line, at.column)));
  }
  CustodyPolicy policy;
  // Runs parallel to `keys`, index by index, so both must be changed together. The null slot
  // stands for max_cpu_percent, a uint8_t that a uint64_t pointer cannot address.
  std::uint64_t* const targets[] = {&policy.max_disk_bytes, &policy.max_block_bytes, nullptr,
                                    &policy.price_per_gib_month,
                                    &policy.price_per_byte_retrieved,
                                    &policy.max_pin_duration_secs};
  constexpr std::string_view keys[] = {"max_disk_bytes",      "max_block_bytes",
                                       "max_cpu_percent",     "price_per_gib_month",
                                       "price_per_byte_retrieved", "max_pin_duration_secs"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    const bool is_cpu = targets[i] == nullptr;
    // The bound of 255 keeps the narrowing cast below from losing bits: 300 is refused here,
    // whereas 150 gets through and is caught by validation.
    auto value = read_unsigned(*prepared, table, keys[i], is_cpu ? 255 : kTomlIntMax);
    if (!value) return std::unexpected(value.error());
    if (is_cpu) {
      policy.max_cpu_percent = static_cast<std::uint8_t>(*value);
    } else {
      *targets[i] = *value;
    }
  }
  // Unlike the numbers and `acceptance`, this key may be missing; the list then stays as the
  // default policy has it.
  if (const toml::node* nodes = table.get("allowed_nodes")) {
    const auto* list = nodes->as_array();
    if (!list) {
      return std::unexpected(
          fmt::format("invalid type for `allowed_nodes` at {}: expected an array of strings",
                      where(*prepared, *nodes)));
    }
    for (const toml::node& item : *list) {
      const auto* entry = item.as_string();
      if (!entry) {
        return std::unexpected(
            fmt::format("invalid type for `allowed_nodes` at {}: expected an array of strings",
                        where(*prepared, item)));
      }
      policy.allowed_nodes.push_back(entry->get());
    }
  }
  auto acceptance = read_acceptance(*prepared, table);
  if (!acceptance) return std::unexpected(acceptance.error());
  policy.acceptance = std::move(*acceptance);
  return policy;
}

// Pieces keep their order and duplicates, and blank ones are dropped: "a, ,b" is cut into "a", " "
// and "b", and the middle one trims to nothing, leaving "a" and "b".
std::vector<std::string> split_comma_list(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos
                                                                                : comma - start);
    std::string trimmed = trim_unicode_space(piece);
    if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
    if (comma == std::string_view::npos) break;
    // After a trailing comma this equals the text's length, which is still a valid start: the next
    // round finds no comma, takes an empty piece and ends.
    start = comma + 1;
  }
  return pieces;
}

// Any text other than the two exact lower-case words becomes an allow list, so "All" yields a list
// with the single entry "All", and empty text yields an empty list.
AcceptancePolicy acceptance_policy_from_text(std::string_view text) {
  if (text == "none") return {AcceptancePolicy::None{}};
  if (text == "all") return {AcceptancePolicy::All{}};
  return {AcceptancePolicy::AllowList{split_comma_list(text)}};
}

// Separates three outcomes: a policy, nullopt when there is no text to read, and an error when the
// file cannot be read, parsed or validated. A broken file is therefore never mistaken for an
// absent one.
StoreResult<std::optional<CustodyPolicy>> load_custody_policy(
    const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kCustodyPolicyFileName;
  const std::string shown = fs::display_path(path);
  auto text = fs::blocking::fs_read_to_string(path);
  if (!text) {
    return std::unexpected(
        invalid(fmt::format("failed to read {}: {}", shown, text.error().to_string())));
  }
  if (!text->has_value()) return std::nullopt;
  auto policy = custody_policy_deserialize(**text);
  if (!policy) {
    return std::unexpected(invalid(fmt::format("failed to parse {}: {}", shown, policy.error())));
  }
  // Parsing has settled types and widths only, and a file edited by hand may still hold a zero
  // limit or a malformed node id.
  if (auto valid = validate_custody_policy(*policy); !valid) return std::unexpected(valid.error());
  return std::optional<CustodyPolicy>(std::move(*policy));
}

// Validation and serialization both finish before the file is touched, so a policy refused by
// either leaves the stored one as it was.
StoreResult<void> save_custody_policy(const std::filesystem::path& data_dir,
                                      const CustodyPolicy& policy) {
  if (auto valid = validate_custody_policy(policy); !valid) return valid;
  const std::filesystem::path path = data_dir / kCustodyPolicyFileName;
  // Validation sets no upper limit on the 64-bit fields, so a value beyond the TOML range is first
  // noticed here.
  auto text = custody_policy_serialize(policy);
  if (!text) {
    return std::unexpected(invalid(fmt::format("failed to serialize policy: {}", text.error())));
  }
  if (auto written = fs::blocking::fs_write_atomic(path, fs::as_bytes(*text)); !written) {
    return std::unexpected(invalid(fmt::format("failed to write {}: {}", fs::display_path(path),
                                               written.error().to_string())));
  }
  return {};
}

}  // namespace zinq::zivurerav
