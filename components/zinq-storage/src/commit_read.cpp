// The commit block reader: a strict JSON reader of its own that decodes the record in place,
// in one pass. A record's `changed_blocks` list names every block written since the previous
// commit (hundreds of thousands after a bulk load), so Cids are decoded straight from the
// bytes, and keys are matched by length and bytes without building a text for them.
//
// Every refusal stops the reader where it stands; its text ends with " at line L column C",
// L counted from 1 and C the bytes read on that line (the offending byte included).
#include <array>
#include <bit>
#include <bitset>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <zinq/core/error/storage_error.hpp>
#include <zinq/iri/utf8.hpp>

#include "commit_digits.hpp"
#include "zinq/storage/commit_record.hpp"

namespace zinq::storage {
namespace {

using blockstore::Cid;

// The commit object itself is the first level.
constexpr unsigned kMaxNesting = 127;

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

// The fields of a commit, in the order of its array form.
enum Field : int {
  kParent,
  kMergeParent,
  kRoot,
  kTimestamp,
  kAuthorDid,
  kMessage,
  kDelta,
  kChangedBlocks,
  kSignature,
  kDepth,
  kFieldCount,
  kIgnore = -1,
};
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "parent",  "merge_parent", "root",           "timestamp", "author_did",
    "message", "delta",        "changed_blocks", "signature", "depth"};

int commit_field_from_name(std::string_view key) {
  for (int i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[static_cast<std::size_t>(i)] == key) return i;
  }
  return kIgnore;
}

constexpr std::array<std::string_view, 6> kRootFieldNames = {
    "page_table", "dictionary", "predicate_index", "object_index", "graph_manifest", "po_index"};

// Thrown inside the reader only; read_commit_json turns it into its error value.
struct Stop {
  std::string message;
  std::size_t offset;  // bytes read when the reader stopped
};

// What a value that is not of the expected kind was, for "invalid type" texts.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float } kind;
  std::string_view text;
  std::uint64_t value = 0;  // Unsigned only
};

class CommitDecoder {
 public:
  explicit CommitDecoder(std::span<const std::uint8_t> bytes)
      : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  Commit decode() {
    Commit commit;
    skip_space();
    if (at_end()) stop_at_end("EOF while parsing a value");
    if (*p_ == '{') {
      object_form(commit);
    } else if (*p_ == '[') {
      array_form(commit);
    } else {
      invalid_type("struct Commit");
    }
    skip_space();
    if (!at_end()) stop_on_byte("trailing characters");
    return commit;
  }

  [[nodiscard]] std::string locate(const Stop& stop) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < stop.offset; ++i) {
      if (begin_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return stop.message + " at line " + std::to_string(line) + " column " +
           std::to_string(stop.offset - line_start);
  }

 private:
  // ---- stopping ----
  [[noreturn]] void stop_here(std::string message) const {
    throw Stop{std::move(message), static_cast<std::size_t>(p_ - begin_)};
  }
  // A fault of the byte at p_: it counts as read.
  [[noreturn]] void stop_on_byte(std::string message) const {
    throw Stop{std::move(message), static_cast<std::size_t>(p_ - begin_) + 1};
  }
  [[noreturn]] void stop_at_end(std::string message) const {
    throw Stop{std::move(message), static_cast<std::size_t>(end_ - begin_)};
  }

  [[nodiscard]] bool at_end() const { return p_ == end_; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  // Skips white space; the end of the input there is a fault of `what`.
  std::uint8_t next_in(const char* what) {
    skip_space();
    if (at_end()) stop_at_end(std::string("EOF while parsing ") + what);
    return *p_;
  }

  void enter() {
    if (++depth_ > kMaxNesting) stop_here("recursion limit exceeded");
  }
  void leave() { --depth_; }

  // ---- scalars ----
  void literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) stop_at_end("EOF while parsing a value");
      if (*p_ != static_cast<std::uint8_t>(c)) stop_on_byte("expected ident");
      ++p_;
    }
  }

  Number number() {
    const std::uint8_t* start = p_;
    Number n{Number::Kind::Unsigned, {}};
    if (*p_ == '-') {
      n.kind = Number::Kind::Negative;
      ++p_;
    }
    auto digit = [this] { return !at_end() && *p_ >= '0' && *p_ <= '9'; };
    if (at_end()) stop_at_end("EOF while parsing a value");
    if (!digit()) stop_on_byte("invalid number");
    if (*p_ == '0') {
      ++p_;
      if (digit()) stop_on_byte("invalid number");
    } else {
      while (digit()) ++p_;
    }
    if (!at_end() && *p_ == '.') {
      n.kind = Number::Kind::Float;
      ++p_;
      if (at_end()) stop_at_end("EOF while parsing a value");
      if (!digit()) stop_on_byte("invalid number");
      while (digit()) ++p_;
    }
    if (!at_end() && (*p_ == 'e' || *p_ == 'E')) {
      n.kind = Number::Kind::Float;
      ++p_;
      if (!at_end() && (*p_ == '+' || *p_ == '-')) ++p_;
      if (at_end()) stop_at_end("EOF while parsing a value");
      if (!digit()) stop_on_byte("invalid number");
      while (digit()) ++p_;
    }
    n.text = std::string_view(reinterpret_cast<const char*>(start),
                              static_cast<std::size_t>(p_ - start));
    if (n.kind == Number::Kind::Unsigned) {
      auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), n.value);
      if (ec != std::errc{}) n.kind = Number::Kind::Float;  // beyond 64 bits
    }
    return n;
  }

  static std::string describe(const Number& n) {
    if (n.kind == Number::Kind::Float) return "floating point `" + std::string(n.text) + "`";
    return "integer `" + std::string(n.text) + "`";
  }

  // The length of the well-formed UTF-8 sequence at p_ (a byte >= 0x80), or 0.
  [[nodiscard]] std::size_t utf8_length() const {
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    const std::uint8_t b0 = p_[0];
    std::size_t n = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    } else {
      return 0;
    }
    if (left < n) return 0;
    if (p_[1] < low || p_[1] > high) return 0;
    for (std::size_t i = 2; i < n; ++i) {
      if (p_[i] < 0x80 || p_[i] > 0xBF) return 0;
    }
    return n;
  }

  std::uint32_t hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) stop_at_end("EOF while parsing a string");
      const int d = kHexDigits[*p_];
      if (d < 0) stop_on_byte("invalid escape");
      value = value << 4 | static_cast<std::uint32_t>(d);
      ++p_;
    }
    return value;
  }

  // Moves p_ past the bytes of a string that need no look of their own (printable ASCII but
  // the quotation mark and the reverse solidus), sixteen at a time where the processor allows
  // and the input has them: keys and texts are mostly such bytes. Stops at the first other
  // byte, or short of the end, for the byte loop to take.
  void skip_plain_ascii() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i solidus = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Bytes from 0x80 are negative to the signed compare, so they fall below the space too.
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                                     _mm_cmpeq_epi8(v, solidus)),
                                        _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        p_ += std::countr_zero(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
  }

  // A string at p_ (the opening quote): its decoded content, a view into the input when it
  // holds no escape, else into `scratch_`.
  std::string_view string() {
    ++p_;
    const std::uint8_t* start = p_;
    bool escaped = false;
    for (;;) {
      skip_plain_ascii();
      if (at_end()) stop_at_end("EOF while parsing a string");
      const std::uint8_t c = *p_;
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        break;
      }
      if (c < 0x20) stop_on_byte("control character (\\u0000-\\u001F) found while parsing a string");
      if (c < 0x80) {
        ++p_;
        continue;
      }
      const std::size_t n = utf8_length();
      if (n == 0) stop_on_byte("invalid unicode code point");
      p_ += n;
    }
    if (!escaped) {
      std::string_view view(reinterpret_cast<const char*>(start),
                            static_cast<std::size_t>(p_ - start));
      ++p_;
      return view;
    }
    scratch_.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    for (;;) {
      if (at_end()) stop_at_end("EOF while parsing a string");
      const std::uint8_t c = *p_;
      if (c == '"') {
        ++p_;
        return scratch_;
      }
      if (c < 0x20) stop_on_byte("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        const std::size_t n = utf8_length();
        if (n == 0) stop_on_byte("invalid unicode code point");
        scratch_.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        continue;
      }
      if (c != '\\') {
        scratch_.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      ++p_;
      if (at_end()) stop_at_end("EOF while parsing a string");
      const std::uint8_t e = *p_;
      ++p_;
      switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) stop_here("invalid unicode code point");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              stop_here("lone leading surrogate in hex escape");
            }
            p_ += 2;
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) stop_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          iri::append_utf8(scratch_, cp);
          break;
        }
        default:
          --p_;
          stop_on_byte("invalid escape");
      }
    }
  }

  static std::string quoted(std::string_view text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
  }

  // Reads the value at p_ far enough to name its kind, then stops with "invalid type".
  [[noreturn]] void invalid_type(std::string_view expected) {
    std::string what;
    switch (*p_) {
      case '"': what = "string " + quoted(string()); break;
      case '{': ++p_; what = "map"; break;
      case '[': ++p_; what = "sequence"; break;
      case 'n': literal("null"); what = "null"; break;
      case 't': literal("true"); what = "boolean `true`"; break;
      case 'f': literal("false"); what = "boolean `false`"; break;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          what = describe(number());
        } else {
          stop_on_byte("expected value");
        }
    }
    stop_here("invalid type: " + what + ", expected " + std::string(expected));
  }

  // ---- any value, skipped ----
  void skip_value() {
    switch (next_in("a value")) {
      case '"': (void)string(); return;
      case 'n': literal("null"); return;
      case 't': literal("true"); return;
      case 'f': literal("false"); return;
      case '[': {
        ++p_;
        enter();
        if (next_in("a list") == ']') {
          ++p_;
          leave();
          return;
        }
        for (;;) {
          skip_value();
          if (list_next()) break;
        }
        leave();
        return;
      }
      case '{': {
        ++p_;
        enter();
        if (next_in("an object") == '}') {
          ++p_;
          leave();
          return;
        }
        for (;;) {
          (void)key();
          skip_value();
          if (object_next()) break;
        }
        leave();
        return;
      }
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          (void)number();
          return;
        }
        stop_on_byte("expected value");
    }
  }

  // After an element of a list: true at its closing bracket (consumed), false after a comma.
  bool list_next() {
    const std::uint8_t c = next_in("a list");
    if (c == ']') {
      ++p_;
      return true;
    }
    if (c != ',') stop_on_byte("expected `,` or `]`");
    ++p_;
    if (next_in("a list") == ']') stop_on_byte("trailing comma");
    return false;
  }

  // The same after a member of an object.
  bool object_next() {
    const std::uint8_t c = next_in("an object");
    if (c == '}') {
      ++p_;
      return true;
    }
    if (c != ',') stop_on_byte("expected `,` or `}`");
    ++p_;
    if (next_in("an object") == '}') stop_on_byte("trailing comma");
    return false;
  }

  // A member's key and its colon; p_ is at the key's first byte (white space skipped).
  std::string_view key() {
    if (*p_ != '"') stop_on_byte("key must be a string");
    std::string_view name = string();
    if (name.data() == scratch_.data()) {
      key_copy_ = name;  // the next string read may reuse scratch_
      name = key_copy_;
    }
    if (next_in("an object") != ':') stop_on_byte("expected `:`");
    ++p_;
    return name;
  }

  // ---- the record's values ----
  Cid cid() {
    if (next_in("a value") != '"') invalid_type("a CID as 64 hexadecimal digits");
    // The writer's form: 64 plain digits.
    if (end_ - p_ > 65 && p_[65] == '"') {
      Cid cid;
      if (detail::plain_digits(p_ + 1, cid)) {
        p_ += 66;
        return cid;
      }
    }
    const std::string_view text = string();
    if (text.size() != 2 * Cid::kSize) {
      stop_here("expected 64 hex characters, got " + std::to_string(text.size()));
    }
    Cid cid;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<std::uint8_t>(text[i]);
      const int d = kHexDigits[byte];
      if (d < 0) {
        std::size_t n = 1;  // the whole character of a multi-byte sequence
        while (i + n < text.size() && (static_cast<std::uint8_t>(text[i + n]) & 0xC0) == 0x80) ++n;
        stop_here("invalid hex digit: '" + std::string(text.substr(i, byte < 0x80 ? 1 : n)) + "'");
      }
      if (i % 2 == 0) {
        cid.bytes[i / 2] = static_cast<std::uint8_t>(d << 4);
      } else {
        cid.bytes[i / 2] |= static_cast<std::uint8_t>(d);
      }
    }
    return cid;
  }

  std::optional<Cid> optional_cid() {
    if (next_in("a value") == 'n') {
      literal("null");
      return std::nullopt;
    }
    return cid();
  }

  std::string text() {
    if (next_in("a value") != '"') invalid_type("a string");
    return std::string(string());
  }

  std::optional<std::string> optional_text() {
    if (next_in("a value") == 'n') {
      literal("null");
      return std::nullopt;
    }
    return text();
  }

  // An unsigned integer no greater than `max`; `expected` names the type.
  std::uint64_t unsigned_value(std::uint64_t max, std::string_view expected) {
    const std::uint8_t c = next_in("a value");
    if (c != '-' && (c < '0' || c > '9')) invalid_type(expected);
    const Number n = number();
    if (n.kind == Number::Kind::Float) {
      stop_here("invalid type: " + describe(n) + ", expected " + std::string(expected));
    }
    if (n.kind == Number::Kind::Negative || n.value > max) {
      stop_here("invalid value: " + describe(n) + ", expected " + std::string(expected));
    }
    return n.value;
  }

  StateRoot root() {
    if (next_in("a value") != '{') invalid_type("struct StateRoot");
    ++p_;
    enter();
    StateRoot root;
    std::bitset<kRootFieldNames.size()> seen;
    if (next_in("an object") == '}') {
      ++p_;
    } else {
      for (;;) {
        const std::string_view name = key();
        std::size_t field = kRootFieldNames.size();
        for (std::size_t i = 0; i < kRootFieldNames.size(); ++i) {
          if (kRootFieldNames[i] == name) field = i;
        }
        if (field == kRootFieldNames.size()) {
          skip_value();
        } else {
          if (seen[field]) stop_here("duplicate field `" + std::string(name) + "`");
          seen[field] = true;
          std::optional<Cid>* const optional[] = {nullptr,
                                                  &root.dictionary,
                                                  &root.predicate_index,
                                                  &root.object_index,
                                                  &root.graph_manifest,
                                                  &root.po_index};
          if (field == 0) {
            root.page_table = cid();
          } else {
            *optional[field] = optional_cid();
          }
        }
        if (object_next()) break;
      }
    }
    leave();
    if (!seen[0]) stop_here("missing field `page_table`");
    return root;
  }

  std::vector<ChangedBlock> changed_blocks() {
    if (next_in("a value") != '[') invalid_type("a sequence");
    ++p_;
    enter();
    std::vector<ChangedBlock> blocks;
    // Room for what the rest of the record can hold (each pair takes at least 135 bytes).
    blocks.reserve(static_cast<std::size_t>(end_ - p_) / 135);
    if (next_in("a list") == ']') {
      ++p_;
      leave();
      return blocks;
    }
    constexpr std::string_view kPair = "a tuple of size 2";
    for (;;) {
      if (next_in("a value") != '[') invalid_type(kPair);
      ++p_;
      enter();
      if (next_in("a list") == ']') {
        ++p_;
        stop_here("invalid length 0, expected " + std::string(kPair));
      }
      ChangedBlock block;
      block.first = optional_cid();
      if (list_next()) stop_here("invalid length 1, expected " + std::string(kPair));
      block.second = cid();
      if (next_in("a list") != ']') {
        if (*p_ == ',') stop_on_byte("trailing characters");
        stop_on_byte("expected `,` or `]`");
      }
      ++p_;
      leave();
      blocks.push_back(block);
      if (list_next()) break;
    }
    leave();
    return blocks;
  }

  std::vector<std::uint8_t> signature_bytes() {
    if (next_in("a value") != '[') invalid_type("a sequence");
    ++p_;
    enter();
    std::vector<std::uint8_t> bytes;
    if (next_in("a list") == ']') {
      ++p_;
    } else {
      for (;;) {
        bytes.push_back(static_cast<std::uint8_t>(unsigned_value(255, "u8")));
        if (list_next()) break;
      }
    }
    leave();
    return bytes;
  }

  std::optional<CommitSignature> signature() {
    constexpr std::string_view kStruct = "struct CommitSignature";
    const std::uint8_t c = next_in("a value");
    if (c == 'n') {
      literal("null");
      return std::nullopt;
    }
    CommitSignature signature;
    if (c == '[') {
      ++p_;
      enter();
      if (next_in("a list") == ']') {
        ++p_;
        stop_here("invalid length 0, expected " + std::string(kStruct) + " with 1 element");
      }
      signature.bytes = signature_bytes();
      if (next_in("a list") != ']') {
        if (*p_ == ',') stop_on_byte("trailing characters");
        stop_on_byte("expected `,` or `]`");
      }
      ++p_;
      leave();
      return signature;
    }
    if (c != '{') invalid_type(kStruct);
    ++p_;
    enter();
    bool seen = false;
    if (next_in("an object") == '}') {
      ++p_;
    } else {
      for (;;) {
        const std::string_view name = key();
        if (name == "bytes") {
          if (seen) stop_here("duplicate field `bytes`");
          seen = true;
          signature.bytes = signature_bytes();
        } else {
          skip_value();
        }
        if (object_next()) break;
      }
    }
    leave();
    if (!seen) stop_here("missing field `bytes`");
    return signature;
  }

  void field(Commit& commit, int index) {
    switch (index) {
      case kParent: commit.parent = optional_cid(); break;
      case kMergeParent: commit.merge_parent = optional_cid(); break;
      case kRoot: commit.root = root(); break;
      case kTimestamp: commit.timestamp = text(); break;
      case kAuthorDid: commit.author_did = optional_text(); break;
      case kMessage: commit.message = text(); break;
      case kDelta: commit.delta = optional_cid(); break;
      case kChangedBlocks: commit.changed_blocks = changed_blocks(); break;
      case kSignature: commit.signature = signature(); break;
      case kDepth: commit.depth = unsigned_value(UINT64_MAX, "u64"); break;
      default: break;
    }
  }

  void object_form(Commit& commit) {
    ++p_;
    enter();
    std::bitset<kFieldCount> seen;
    if (next_in("an object") == '}') {
      ++p_;
    } else {
      for (;;) {
        const std::string_view name = key();
        const int index = commit_field_from_name(name);
        if (index == kIgnore) {
          skip_value();
        } else {
          if (seen[static_cast<std::size_t>(index)]) {
            stop_here("duplicate field `" + std::string(name) + "`");
          }
          seen[static_cast<std::size_t>(index)] = true;
          field(commit, index);
        }
        if (object_next()) break;
      }
    }
    leave();
    for (int required : {kRoot, kTimestamp, kMessage, kChangedBlocks}) {
      if (!seen[static_cast<std::size_t>(required)]) {
        stop_here("missing field `" +
                  std::string(kFieldNames[static_cast<std::size_t>(required)]) + "`");
      }
    }
  }

  void array_form(Commit& commit) {
    ++p_;
    enter();
    int count = 0;
    if (next_in("a list") == ']') {
      ++p_;
    } else {
      for (;;) {
        field(commit, count);
        ++count;
        if (count == kFieldCount) {
          if (next_in("a list") != ']') {
            if (*p_ == ',') stop_on_byte("trailing characters");
            stop_on_byte("expected `,` or `]`");
          }
          ++p_;
          break;
        }
        if (list_next()) break;
      }
    }
    leave();
    if (count < kFieldCount - 1) {
      stop_here("invalid length " + std::to_string(count) +
                ", expected struct Commit with 10 elements");
    }
  }

  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  unsigned depth_ = 0;
  std::string scratch_;
  std::string key_copy_;
};

}  // namespace

namespace detail {

// A record names up to millions of Cids, so the digits are checked and joined sixteen at a time
// where the processor allows.
bool plain_digits(const std::uint8_t* digits, Cid& cid) {
#if defined(__SSE2__)
  const __m128i zero_below = _mm_set1_epi8('0' - 1);
  const __m128i nine_above = _mm_set1_epi8('9' + 1);
  const __m128i a_below = _mm_set1_epi8('a' - 1);
  const __m128i f_above = _mm_set1_epi8('f' + 1);
  const __m128i lower = _mm_set1_epi8(0x20);
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  int valid = 0xFFFF;
  for (std::size_t half = 0; half < 2; ++half) {
    __m128i joined[2];
    for (std::size_t k = 0; k < 2; ++k) {
      const __m128i v =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 32 * half + 16 * k));
      // Bytes from 0x80 are negative to the signed compares, so they are neither.
      const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, zero_below),
                                          _mm_cmpgt_epi8(nine_above, v));
      // Only 'A'-'F' and 'a'-'f' fall in 'a'-'f' once the case bit is set; digits are tested
      // on the byte as it is, since setting the bit would make digits of control bytes.
      const __m128i folded = _mm_or_si128(v, lower);
      const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, a_below),
                                           _mm_cmpgt_epi8(f_above, folded));
      valid &= _mm_movemask_epi8(_mm_or_si128(digit, letter));
      const __m128i value = _mm_or_si128(
          _mm_and_si128(digit, _mm_sub_epi8(v, _mm_set1_epi8('0'))),
          _mm_and_si128(letter, _mm_sub_epi8(folded, _mm_set1_epi8('a' - 10))));
      // Each pair of digits, high then low, as one byte in the low half of its 16-bit lane.
      joined[k] = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(value, low_byte), 4),
                               _mm_srli_epi16(value, 8));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cid.bytes.data() + 16 * half),
                     _mm_packus_epi16(joined[0], joined[1]));
  }
  return valid == 0xFFFF;
#else
  int all = 0;  // a byte that is no digit has the table's -1, so the or of all is negative
  for (std::size_t i = 0; i < Cid::kSize; ++i) {
    const int high = kHexDigits[digits[2 * i]];
    const int low = kHexDigits[digits[2 * i + 1]];
    all |= high | low;
    cid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return all >= 0;
#endif
}

}  // namespace detail

std::expected<Commit, CommitReadError> read_commit_json(std::span<const std::uint8_t> bytes) {
  CommitDecoder decoder(bytes);
  try {
    return decoder.decode();
  } catch (const Stop& stop) {
    return std::unexpected(CommitReadError{decoder.locate(stop)});
  }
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
