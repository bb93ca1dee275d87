// The commit block reader: nlohmann/json parses (it refuses every trailing byte but white
// space, and ill-formed UTF-8) into events; the handler refuses keys given twice in one object,
// which the library would otherwise let the last one win. The record's `changed_blocks` list
// names every block written since the previous commit (hundreds of thousands in a bulk load),
// so it is decoded straight from the events; the rest of the record is built as a document and
// read field by field. The list's first fault is kept and reported where the document reader
// would meet it, so the fields checked before it still win.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include <zinq/core/error/storage_error.hpp>

#include "zinq/storage/commit_record.hpp"

namespace zinq::storage {
namespace {

using blockstore::Cid;
using nlohmann::json;

template <class T>
using Read = std::expected<T, CommitReadError>;

CommitReadError fail(std::string message) { return CommitReadError{std::move(message)}; }

CommitReadError wrong_type(std::string_view key, std::string_view expected) {
  return fail("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
}

// The value of each hexadecimal digit of either case, -1 for every other byte: a record names
// up to millions of Cids, 64 digits each.
constexpr std::array<std::int8_t, 256> kHexDigits = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<std::int8_t>(10 + i);
    table['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return table;
}();

int hex_digit(char c) { return kHexDigits[static_cast<unsigned char>(c)]; }

// The Cid spelled by 64 hexadecimal digits of either case, or nothing.
std::optional<Cid> parse_cid(std::string_view text) {
  if (text.size() != 2 * Cid::kSize) return std::nullopt;
  Cid cid;
  for (std::size_t i = 0; i < Cid::kSize; ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    cid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return cid;
}

CommitReadError invalid_cid(std::string_view key) {
  return fail("invalid CID for `" + std::string(key) + "`: expected 64 hexadecimal digits");
}

Read<Cid> read_cid(std::string_view key, const json& value) {
  if (!value.is_string()) return std::unexpected(wrong_type(key, "a CID string"));
  auto cid = parse_cid(value.get_ref<const std::string&>());
  if (!cid) return std::unexpected(invalid_cid(key));
  return *cid;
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

constexpr std::string_view kChangedBlocks = "changed_blocks";

// Only for a `changed_blocks` value that is not an array: an array is decoded while parsing.
Read<std::vector<ChangedBlock>> read_changed_blocks(const json& value) {
  constexpr std::string_view kKey = kChangedBlocks;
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

// `streamed` holds the outcome of a `changed_blocks` array decoded while parsing.
Read<Commit> read_commit(const json& value, std::optional<Read<std::vector<ChangedBlock>>> streamed) {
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
  auto blocks = streamed ? std::move(*streamed) : read_changed_blocks(**changed);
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

// The parser's events: a document of everything but the top-level `changed_blocks` array,
// which is decoded pair by pair as it streams past. Parse faults end the parse with the texts
// the reader has always given.
class CommitEvents {
 public:
  bool null() { return scalar(Element::other, nullptr); }
  bool boolean(bool v) { return scalar(Element::other, v); }
  bool number_integer(json::number_integer_t v) { return scalar(Element::other, v); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(Element::other, v); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    return scalar(Element::other, v);
  }
  bool binary(json::binary_t& v) { return scalar(Element::other, std::move(v)); }
  bool string(json::string_t& v) {
    if (list_depth_ == 0) return put(std::move(v)) != nullptr;
    const auto cid = parse_cid(v);
    list_scalar(cid ? Element::cid : Element::bad_cid, cid);
    return true;
  }

  bool start_object(std::size_t) {
    keys_.emplace_back();
    return open(json::value_t::object);
  }
  bool key(json::string_t& name) {
    if (!keys_.back().insert(name).second) {
      error_ = fail("duplicate field `" + name + "`");
      return false;
    }
    if (list_depth_ > 0) return true;
    member_ = &(*stack_.back())[name];
    list_next_ = stack_.size() == 1 && name == kChangedBlocks;
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    return close();
  }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    if constexpr (std::is_same_v<Exception, json::parse_error>) {
      // The library names trailing bytes only through its "expected end of input".
      if (std::string_view(e.what()).find("expected end of input") != std::string_view::npos) {
        error_ = fail("trailing characters at offset " + std::to_string(e.byte - 1));
        return false;
      }
    }
    error_ = fail(reader_text(e));
    return false;
  }

  [[nodiscard]] CommitReadError error() const { return error_.value_or(fail("invalid commit")); }
  [[nodiscard]] const json& document() const noexcept { return document_; }
  // The decoded list, or its first fault; nothing when `changed_blocks` was not an array.
  [[nodiscard]] std::optional<Read<std::vector<ChangedBlock>>> take_changed_blocks() {
    if (!list_seen_) return std::nullopt;
    if (list_error_) return Read<std::vector<ChangedBlock>>(std::unexpected(*list_error_));
    return Read<std::vector<ChangedBlock>>(std::move(blocks_));
  }

 private:
  // What one element of a pair was, as far as a pair needs to know.
  enum class Element { null, cid, bad_cid, other };

  // A value outside the list goes into the document: the root, the next element of the open
  // array, or the member whose key came last.
  template <class V>
  json* put(V&& v) {
    list_next_ = false;
    if (stack_.empty()) {
      document_ = json(std::forward<V>(v));
      return &document_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.emplace_back(std::forward<V>(v));
      return &parent.back();
    }
    *member_ = json(std::forward<V>(v));
    return member_;
  }

  template <class V>
  bool scalar(Element kind, V&& v) {
    if (list_depth_ == 0) return put(std::forward<V>(v)) != nullptr;
    list_scalar(std::is_same_v<std::decay_t<V>, std::nullptr_t> ? Element::null : kind,
                std::nullopt);
    return true;
  }

  bool open(json::value_t type) {
    if (list_depth_ > 0) {
      if (list_depth_ == 1) {
        pair_is_array_ = type == json::value_t::array;
        pair_size_ = 0;
        if (!pair_is_array_) list_fault(kNotPairs);
      } else if (list_depth_ == 2 && pair_is_array_) {
        pair_element(Element::other, std::nullopt);
      }
      ++list_depth_;
      return true;
    }
    if (list_next_ && type == json::value_t::array) {
      list_next_ = false;
      *member_ = json::array();  // the document only needs to see that the field is there
      list_seen_ = true;
      list_depth_ = 1;
      blocks_.reserve(expected_blocks_);
      return true;
    }
    stack_.push_back(put(type));
    return true;
  }

  bool close() {
    if (list_depth_ > 0) {
      --list_depth_;
      if (list_depth_ == 1 && pair_is_array_) end_pair();
      return true;
    }
    stack_.pop_back();
    return true;
  }

  void list_scalar(Element kind, std::optional<Cid> cid) {
    if (list_depth_ == 1) {
      list_fault(kNotPairs);
    } else if (list_depth_ == 2 && pair_is_array_) {
      pair_element(kind, cid);
    }
  }

  void pair_element(Element kind, std::optional<Cid> cid) {
    if (pair_size_ < pair_.size()) pair_[pair_size_] = {kind, cid};
    ++pair_size_;
  }

  // The checks the document reader makes of one pair, in its order.
  void end_pair() {
    if (list_error_) return;
    if (pair_size_ != 2) return list_fault(kNotPairs);
    ChangedBlock block;
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& [kind, cid] = pair_[i];
      if (i == 0 && kind == Element::null) continue;
      if (kind == Element::bad_cid) return list_error(invalid_cid(kChangedBlocks));
      if (kind != Element::cid) return list_error(wrong_type(kChangedBlocks, "a CID string"));
      if (i == 0) {
        block.first = *cid;
      } else {
        block.second = *cid;
      }
    }
    blocks_.push_back(block);
  }

  static constexpr std::string_view kNotPairs = "an array of two-element arrays";
  void list_fault(std::string_view expected) {
    list_error(wrong_type(kChangedBlocks, expected));
  }
  void list_error(CommitReadError error) {
    if (!list_error_) list_error_ = std::move(error);
  }

 public:
  // Room for the list a record of this size can hold (each pair takes at least 135 bytes).
  void expect_bytes(std::size_t size) { expected_blocks_ = size / 135; }

 private:
  json document_;
  std::vector<json*> stack_;        // the open objects and arrays of the document
  json* member_ = nullptr;          // the member whose key came last
  std::vector<std::set<std::string>> keys_;  // the keys of every open object, list or not
  std::optional<CommitReadError> error_;
  bool list_next_ = false;  // the next value is that of the top-level `changed_blocks`
  bool list_seen_ = false;
  // 0 outside the list; 1 inside it; 2 inside one of its elements; more below that.
  std::size_t list_depth_ = 0;
  bool pair_is_array_ = false;
  std::size_t pair_size_ = 0;
  std::array<std::pair<Element, std::optional<Cid>>, 2> pair_{};
  std::vector<ChangedBlock> blocks_;
  std::optional<CommitReadError> list_error_;
  std::size_t expected_blocks_ = 0;
};

}  // namespace

std::expected<Commit, CommitReadError> read_commit_json(std::span<const std::uint8_t> bytes) {
  CommitEvents events;
  events.expect_bytes(bytes.size());
  try {
    if (!json::sax_parse(bytes.begin(), bytes.end(), &events)) return std::unexpected(events.error());
  } catch (const json::exception& e) {
    return std::unexpected(fail(reader_text(e)));
  }
  return read_commit(events.document(), events.take_changed_blocks());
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
