// The commit block writer. Written by hand rather than through a JSON library: the bytes name
// the commit, so key order, escapes and number forms are part of the format.
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include <zinq/blockstore/utf8.hpp>
#include <zinq/core/error/storage_error.hpp>

#include "zinq/storage/commit_record.hpp"

namespace zinq::storage {
namespace {

using blockstore::Bytes;
using blockstore::Cid;

class JsonOut {
 public:
  // `reserve`: the bytes expected, so that a long changed-blocks list is written in one buffer.
  JsonOut(std::size_t reserve, Bytes buffer) : out_(std::move(buffer)) {
    out_.clear();
    out_.reserve(reserve);
  }

  void raw(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }
  void key(std::string_view name) {
    raw("\"");
    raw(name);
    raw("\":");
  }
  // The key of a member that follows another one.
  void next(std::string_view name) {
    raw(",");
    key(name);
  }
  void null() { raw("null"); }
  // Lower-case hexadecimal, as cid_hex spells it, without a string per Cid.
  void cid(const Cid& cid) {
    const std::size_t at = out_.size();
    out_.resize(at + kQuotedCid);
    put_cid(out_.data() + at, cid);
  }
  // `[null,"<hex>"]` for each Cid, after a comma but for the first pair of the list: the
  // usual changed-blocks list, written straight into room made for all of it at once.
  void null_cid_pairs(std::span<const std::pair<std::optional<Cid>, Cid>> pairs, bool first) {
    static constexpr std::string_view kOpen = "[null,";
    const std::size_t at = out_.size();
    out_.resize(at + pairs.size() * (1 + kOpen.size() + kQuotedCid + 1));
    std::uint8_t* p = out_.data() + at;
    for (const auto& pair : pairs) {
      if (!first) *p++ = ',';
      first = false;
      std::memcpy(p, kOpen.data(), kOpen.size());
      p += kOpen.size();
      p = put_cid(p, pair.second);
      *p++ = ']';
    }
    out_.resize(static_cast<std::size_t>(p - out_.data()));
  }
  void cid(const std::optional<Cid>& cid) {
    if (cid) {
      this->cid(*cid);
    } else {
      null();
    }
  }
  void number(std::uint64_t n) { raw(std::to_string(n)); }
  void string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': raw("\\\""); break;
        case '\\': raw("\\\\"); break;
        case '\b': raw("\\b"); break;
        case '\t': raw("\\t"); break;
        case '\n': raw("\\n"); break;
        case '\f': raw("\\f"); break;
        case '\r': raw("\\r"); break;
        default:
          if (c < 0x20) {
            raw("\\u00");
            out_.push_back(static_cast<std::uint8_t>(kHex[c >> 4]));
            out_.push_back(static_cast<std::uint8_t>(kHex[c & 0x0f]));
          } else {
            out_.push_back(c);
          }
      }
    }
    out_.push_back('"');
  }

  Bytes take() { return std::move(out_); }

 private:
  static constexpr std::size_t kQuotedCid = 2 + 2 * Cid::kSize;

  // The byte pairs of every byte value in lower-case hexadecimal.
  static constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t b = 0; b < pairs.size(); ++b) pairs[b] = {kDigits[b >> 4], kDigits[b & 0x0f]};
    return pairs;
  }();

  // Writes the quoted hexadecimal Cid at p; returns the end.
  static std::uint8_t* put_cid(std::uint8_t* p, const Cid& cid) {
    *p++ = '"';
    for (const std::uint8_t b : cid.bytes) {
      std::memcpy(p, kHexPairs[b].data(), 2);
      p += 2;
    }
    *p++ = '"';
    return p;
  }

  Bytes out_;
};

std::optional<std::string> bad_text(std::string_view field, std::string_view text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  auto fault = blockstore::check_utf8({data, text.size()});
  if (!fault) return std::nullopt;
  return std::string(field) + ": " + fault->to_string();
}

}  // namespace

std::expected<Bytes, core::SystemError> write_commit_json(const Commit& commit) {
  return write_commit_json(commit, Bytes{});
}

std::expected<Bytes, core::SystemError> write_commit_json(const Commit& commit, Bytes buffer) {
  auto fault = bad_text("timestamp", commit.timestamp);
  if (!fault) fault = bad_text("message", commit.message);
  if (!fault && commit.author_did) fault = bad_text("author_did", *commit.author_did);
  if (fault) {
    return std::unexpected(core::StorageError::Page{"commit serialization failed: " + *fault});
  }

  // Fixed fields and short texts, then one pair per changed block: `[null,"<64 hex>"],` at
  // most, or 138 bytes with a first member.
  constexpr std::size_t kFixed = 1024;
  constexpr std::size_t kPerBlock = 138;
  JsonOut out(kFixed + commit.timestamp.size() + commit.message.size() +
              (commit.author_did ? commit.author_did->size() : 0) +
              kPerBlock * commit.changed_blocks.size() +
              (commit.signature ? 4 * commit.signature->bytes.size() : 0),
              std::move(buffer));
  out.raw("{");
  out.key("parent");
  out.cid(commit.parent);
  out.next("merge_parent");
  out.cid(commit.merge_parent);
  out.next("root");
  out.raw("{");
  out.key("page_table");
  out.cid(commit.root.page_table);
  const std::pair<std::string_view, const std::optional<Cid>*> optional_roots[] = {
      {"dictionary", &commit.root.dictionary},
      {"predicate_index", &commit.root.predicate_index},
      {"object_index", &commit.root.object_index},
      {"graph_manifest", &commit.root.graph_manifest},
      {"po_index", &commit.root.po_index},
  };
  for (const auto& [name, value] : optional_roots) {
    out.next(name);
    out.cid(*value);
  }
  out.raw("}");
  out.next("timestamp");
  out.string(commit.timestamp);
  out.next("author_did");
  if (commit.author_did) {
    out.string(*commit.author_did);
  } else {
    out.null();
  }
  out.next("message");
  out.string(commit.message);
  out.next("delta");
  out.cid(commit.delta);
  out.next("changed_blocks");
  out.raw("[");
  const auto& changed = commit.changed_blocks;
  for (std::size_t i = 0; i < changed.size();) {
    // Runs of pairs without a first member go in one piece.
    std::size_t run = i;
    while (run < changed.size() && !changed[run].first) ++run;
    if (run > i) {
      out.null_cid_pairs(std::span(changed).subspan(i, run - i), i == 0);
      i = run;
      continue;
    }
    out.raw(i > 0 ? ",[" : "[");
    out.cid(changed[i].first);
    out.raw(",");
    out.cid(changed[i].second);
    out.raw("]");
    ++i;
  }
  out.raw("]");
  out.next("signature");
  if (commit.signature) {
    out.raw("{");
    out.key("bytes");
    out.raw("[");
    for (std::size_t i = 0; i < commit.signature->bytes.size(); ++i) {
      if (i > 0) out.raw(",");
      out.number(commit.signature->bytes[i]);
    }
    out.raw("]}");
  } else {
    out.null();
  }
  out.next("depth");
  out.number(commit.depth);
  out.raw("}");
  return out.take();
}

std::expected<std::size_t, core::SystemError> commit_blocks_per_record(const Commit& commit,
                                                                     std::size_t limit) {
  // The record without its list, with both parents present and the widest depth: the longest
  // any record of the chain can be before its pairs.
  Commit probe;
  probe.parent = Cid{};
  probe.merge_parent = Cid{};
  probe.root = commit.root;
  probe.timestamp = commit.timestamp;
  probe.author_did = commit.author_did;
  probe.message = commit.message;
  probe.delta = commit.delta;
  probe.signature = commit.signature;
  probe.depth = std::numeric_limits<std::uint64_t>::max();
  auto bytes = write_commit_json(probe);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Each pair is `[null,"<64 hex>"]` and a comma before every pair but the first.
  constexpr std::size_t kPair = 1 + 5 + 66 + 1;
  const std::size_t base = bytes->size();
  if (limit + 1 <= base + kPair) return std::size_t{1};
  return (limit + 1 - base) / (kPair + 1);
}

}  // namespace zinq::storage
