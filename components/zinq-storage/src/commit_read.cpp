// The commit block reader: nlohmann/json parses (it refuses every trailing byte but white
// space, and ill-formed UTF-8); a parser callback refuses keys given twice in one object,
// which the library would otherwise let the last one win.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <zinq/core/error/storage_error.hpp>

#include "zinq/storage/commit_record.hpp"

namespace zinq::storage {
namespace {

using blockstore::Cid;
using nlohmann::json;

struct DuplicateKey {
  std::string key;
};

template <class T>
using Read = std::expected<T, CommitReadError>;

CommitReadError fail(std::string message) { return CommitReadError{std::move(message)}; }

CommitReadError wrong_type(std::string_view key, std::string_view expected) {
  return fail("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Read<Cid> read_cid(std::string_view key, const json& value) {
  if (!value.is_string()) return std::unexpected(wrong_type(key, "a CID string"));
  const auto& text = value.get_ref<const std::string&>();
  Cid cid;
  bool ok = text.size() == 2 * Cid::kSize;
  for (std::size_t i = 0; ok && i < Cid::kSize; ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    ok = high >= 0 && low >= 0;
    cid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (!ok) {
    return std::unexpected(
        fail("invalid CID for `" + std::string(key) + "`: expected 64 hexadecimal digits"));
  }
  return cid;
}

// Missing and null both read as absent.
Read<std::optional<Cid>> optional_cid(const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<Cid>{};
  auto cid = read_cid(key, *found);
  if (!cid) return std::unexpected(cid.error());
  return std::optional<Cid>(*cid);
}

Read<const json*> required(const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end())
    return std::unexpected(fail("missing field `" + std::string(key) + "`"));
  return &*found;
}

Read<std::string> required_string(const json& object, std::string_view key) {
  auto value = required(object, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(wrong_type(key, "a string"));
  return (*value)->get<std::string>();
}

Read<StateRoot> read_root(const json& value) {
  if (!value.is_object()) return std::unexpected(wrong_type("root", "an object"));
  auto page_table = required(value, "page_table");
  if (!page_table) return std::unexpected(page_table.error());
  StateRoot root;
  auto cid = read_cid("page_table", **page_table);
  if (!cid) return std::unexpected(cid.error());
  root.page_table = *cid;
  const std::pair<std::string_view, std::optional<Cid>*> fields[] = {
      {"dictionary", &root.dictionary},     {"predicate_index", &root.predicate_index},
      {"object_index", &root.object_index}, {"graph_manifest", &root.graph_manifest},
      {"po_index", &root.po_index},
  };
  for (const auto& [name, target] : fields) {
    auto read = optional_cid(value, name);
    if (!read) return std::unexpected(read.error());
    *target = *read;
  }
  return root;
}

Read<std::vector<ChangedBlock>> read_changed_blocks(const json& value) {
  constexpr std::string_view kKey = "changed_blocks";
  if (!value.is_array()) return std::unexpected(wrong_type(kKey, "an array"));
  std::vector<ChangedBlock> blocks;
  blocks.reserve(value.size());
  for (const json& pair : value) {
    if (!pair.is_array() || pair.size() != 2) {
      return std::unexpected(wrong_type(kKey, "an array of two-element arrays"));
    }
    ChangedBlock block;
    if (!pair[0].is_null()) {
      auto first = read_cid(kKey, pair[0]);
      if (!first) return std::unexpected(first.error());
      block.first = *first;
    }
    auto second = read_cid(kKey, pair[1]);
    if (!second) return std::unexpected(second.error());
    block.second = *second;
    blocks.push_back(block);
  }
  return blocks;
}

Read<std::optional<CommitSignature>> read_signature(const json& object) {
  constexpr std::string_view kKey = "signature";
  auto found = object.find(kKey);
  if (found == object.end() || found->is_null()) return std::optional<CommitSignature>{};
  if (!found->is_object()) return std::unexpected(wrong_type(kKey, "an object"));
  auto bytes = found->find("bytes");
  if (bytes == found->end()) return std::unexpected(fail("missing field `bytes`"));
  if (!bytes->is_array()) return std::unexpected(wrong_type("bytes", "an array"));
  CommitSignature signature;
  for (const json& b : *bytes) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      return std::unexpected(wrong_type("bytes", "integers from 0 to 255"));
    }
    signature.bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return std::optional<CommitSignature>(std::move(signature));
}

Read<Commit> read_commit(const json& value) {
  if (!value.is_object()) return std::unexpected(fail("invalid type: expected a commit object"));
  Commit commit;
  auto root = required(value, "root");
  if (!root) return std::unexpected(root.error());
  auto state_root = read_root(**root);
  if (!state_root) return std::unexpected(state_root.error());
  commit.root = *state_root;

  auto timestamp = required_string(value, "timestamp");
  if (!timestamp) return std::unexpected(timestamp.error());
  commit.timestamp = std::move(*timestamp);
  auto message = required_string(value, "message");
  if (!message) return std::unexpected(message.error());
  commit.message = std::move(*message);
  auto changed = required(value, "changed_blocks");
  if (!changed) return std::unexpected(changed.error());
  auto blocks = read_changed_blocks(**changed);
  if (!blocks) return std::unexpected(blocks.error());
  commit.changed_blocks = std::move(*blocks);

  const std::pair<std::string_view, std::optional<Cid>*> cids[] = {
      {"parent", &commit.parent}, {"merge_parent", &commit.merge_parent}, {"delta", &commit.delta}};
  for (const auto& [name, target] : cids) {
    auto read = optional_cid(value, name);
    if (!read) return std::unexpected(read.error());
    *target = *read;
  }
  if (auto author = value.find("author_did"); author != value.end() && !author->is_null()) {
    if (!author->is_string()) return std::unexpected(wrong_type("author_did", "a string"));
    commit.author_did = author->get<std::string>();
  }
  auto signature = read_signature(value);
  if (!signature) return std::unexpected(signature.error());
  commit.signature = std::move(*signature);
  if (auto depth = value.find("depth"); depth != value.end()) {
    if (!depth->is_number_unsigned()) {
      return std::unexpected(wrong_type("depth", "an unsigned 64-bit integer"));
    }
    commit.depth = depth->get<std::uint64_t>();
  }
  return commit;
}

// nlohmann's messages begin with "[json.exception.<kind>.<id>] "; the rest is the reason.
std::string reader_text(const std::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

std::expected<Commit, CommitReadError> read_commit_json(std::span<const std::uint8_t> bytes) {
  std::vector<std::set<std::string>> open_objects;
  json::parser_callback_t refuse_duplicates = [&open_objects](int, json::parse_event_t event,
                                                              json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!open_objects.back().insert(key).second) throw DuplicateKey{std::move(key)};
        break;
      }
      default:
        break;
    }
    return true;
  };
  json value;
  try {
    value = json::parse(bytes.begin(), bytes.end(), refuse_duplicates);
  } catch (const DuplicateKey& duplicate) {
    return std::unexpected(fail("duplicate field `" + duplicate.key + "`"));
  } catch (const json::parse_error& e) {
    // The library names trailing bytes only through its "expected end of input".
    if (std::string_view(e.what()).find("expected end of input") != std::string_view::npos) {
      return std::unexpected(fail("trailing characters at offset " + std::to_string(e.byte - 1)));
    }
    return std::unexpected(fail(reader_text(e)));
  } catch (const json::exception& e) {
    return std::unexpected(fail(reader_text(e)));
  }
  return read_commit(value);
}

std::expected<Commit, core::SystemError> deserialize_commit(const Cid& cid,
                                                            std::span<const std::uint8_t> bytes) {
  auto commit = read_commit_json(bytes);
  if (!commit) {
    return std::unexpected(core::StorageError::Read{"failed to deserialize commit " +
                                                    blockstore::cid_hex(cid) + ": " +
                                                    commit.error().message});
  }
  return std::move(*commit);
}

}  // namespace zinq::storage
