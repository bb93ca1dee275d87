/*
 * Reads SPARQL JSON results piece by piece, without holding the whole document.
 * `ResponseHeadScanner` walks the first bytes until it meets a boolean or the opening of the
 * bindings array, and cuts the head off the buffer in the second case. `BindingReader` then finds
 * each complete object in the fed chunks and turns it into a row, first with a quick one-pass
 * reader and, if that gives up, with a strict one that words the errors. `BindingStream` joins
 * this to the HTTP body and asks for a chunk when no complete object is buffered.
 */
#include "zinq/client_http/sparql_json.hpp"

#include <nlohmann/json.hpp>
#include <cstring>
#include <utility>

#include "zinq/client_quic/json_reading.hpp"
#include "zinq/iri/utf8.hpp"

namespace zinq::client_http {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// True when the bytes before `at`, white space skipped, end with `key`; `end` gets the index
// where `key` starts.
bool key_ends_before(std::string_view text, std::size_t at, std::string_view key,
                     std::size_t& end) {
  // For `"boolean" :` with the colon at 10, the space is skipped, `i` is 9, the nine key bytes
  // match and `end` becomes 0.
  std::size_t i = at;
  while (i > 0 && is_json_space(text[i - 1])) --i;
  if (i < key.size() || text.substr(i - key.size(), key.size()) != key) return false;
  end = i - key.size();
  return true;
}

// A "[" whose preceding bytes read `"bindings" :` (white space anywhere between).
bool opens_bindings(std::string_view text, std::size_t bracket) {
  // Walks backwards from the bracket: white space, the colon, white space again, then the quoted
  // key. An array under another key, such as "vars", fails at the last step.
  std::size_t i = bracket;
  while (i > 0 && is_json_space(text[i - 1])) --i;
  if (i == 0 || text[i - 1] != ':') return false;
  std::size_t key = 0;
  return key_ends_before(text, i - 1, "\"bindings\"", key);
}

// White space in the Unicode sense, as a text trim knows it.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Returns the index of the first character that is no white space, or the text's length when there
// is none.
std::size_t skip_unicode_space(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    std::size_t len = 1;
    const char32_t c = iri::decode_utf8_char(text, i, len);
    if (!is_unicode_space(c)) break;
    i += len;
  }
  return i;
}

// The first malformed UTF-8 sequence's offset, if any.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
  // ASCII bytes are stepped over without decoding. The offset found is named in the scanner's
  // error message.
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 1;
    if (iri::decode_utf8_char(text, i, len) == iri::kUtf8Invalid) return i;
    i += len;
  }
  return std::nullopt;
}

using client_quic::json_kind;

// The variable list of a head text ending in the bindings "[".
std::expected<std::vector<std::string>, HttpClientError> read_vars(std::string_view head) {
  std::vector<std::string> vars;
  const std::size_t key = head.find("\"vars\"");
  if (key == std::string_view::npos) return vars;
  // 6 is the length of the key with its quotes.
  std::size_t i = skip_unicode_space(head, key + 6);
  if (i >= head.size() || head[i] != ':') {
    return std::unexpected(HttpClientError::parse("Missing colon after \"vars\""));
  }
  i = skip_unicode_space(head, i + 1);
  const std::size_t open = head.find('[', i);
  if (open == std::string_view::npos) return vars;
  // Finds the bracket that closes the list. Brackets inside strings do not count, so a variable
  // named "a]b" does not end it early.
  bool in_string = false;
  bool escape = false;
  std::size_t depth = 0;
  std::size_t close = std::string_view::npos;
  for (std::size_t k = open; k < head.size(); ++k) {
    const char c = head[k];
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && depth > 0 && --depth == 0) {
      close = k;
      break;
    }
  }
  // With `"vars":null},"results":{"bindings":[` the bracket found is the one of the bindings,
  // which is still open here, so the list stays empty.
  if (close == std::string_view::npos) return vars;
  const std::string_view list = head.substr(open, close - open + 1);
  // The JSON library reports malformed text by throwing; the exception is turned into a returned
  // error here.
  try {
    const auto parsed = nlohmann::json::parse(list.begin(), list.end());
    for (const auto& name : parsed) {
      if (!name.is_string()) {
        return std::unexpected(HttpClientError::parse("Failed to parse vars array: invalid type: " +
                                                      json_kind(name) + ", expected a string"));
      }
      vars.push_back(name.get<std::string>());
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        HttpClientError::parse(std::string("Failed to parse vars array: ") + e.what()));
  }
  return vars;
}

// NotYet asks for more bytes; Incomplete and Invalid are final errors.
enum class BooleanValue { True, False, NotYet, Incomplete, Invalid };

BooleanValue boolean_after(std::string_view text, std::size_t i, bool body_complete) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  const std::string_view rest = text.substr(i);
  if (rest.size() >= 4 && rest.substr(0, 4) == "true") return BooleanValue::True;
  if (rest.size() >= 5 && rest.substr(0, 5) == "false") return BooleanValue::False;
  // Nothing after the colon can mean a chunk boundary or a body that stopped. `body_complete`
  // tells which.
  if (rest.empty()) return body_complete ? BooleanValue::Incomplete : BooleanValue::NotYet;
  // A word cut by the chunk boundary may still become true or false.
  const bool could_grow =
      std::string_view("true").starts_with(rest) || std::string_view("false").starts_with(rest);
  if (could_grow && !body_complete) return BooleanValue::NotYet;
  // "tru" lands here once the body is complete, and "1" at once.
  return BooleanValue::Invalid;
}

// Inside a JSON string at `pos` (below `size`): moves `pos` to the byte that ends the string's
// run of plain text (most bytes of an answer are string text), so that the scanner's step
// passes over it: a closing quote ends the string, a backslash escapes the next byte, and at the
// chunk's end the string goes on in the next one.
void skip_string_text(const char* data, std::size_t size, std::size_t& pos, bool& in_string,
                      bool& escape) {
  // The byte at `pos` is the escaped one. The caller's step passes it, whatever it is, so an
  // escaped quote does not end the string.
  if (escape) {
    escape = false;
    return;
  }
  const auto* quote = static_cast<const char*>(std::memchr(data + pos, '"', size - pos));
  const std::size_t stop = quote != nullptr ? static_cast<std::size_t>(quote - data) : size;
  // Searched only up to the nearest quote. In `ab\"c"` the quote at 3 is found first, then the
  // backslash at 2, so `pos` stops at 2. The next call clears the escape at 3, and the one after
  // ends the string at 5.
  if (const void* slash = std::memchr(data + pos, '\\', stop - pos); slash != nullptr) {
    pos = static_cast<std::size_t>(static_cast<const char*>(slash) - data);
    escape = true;
  } else if (quote != nullptr) {
    pos = stop;
    in_string = false;
  } else {
    // The last byte, not `size`, because the caller's loop still adds one.
    pos = size - 1;
  }
}

// The common shape of a binding object read in one pass: variables to terms whose members are
// type, value, xml:lang and datatype, each a text. Anything else (another member, null, a
// repeated member, a malformed or doubtful text, a term that does not convert) makes it give up,
// and the strict reader above decides, with its messages.
class CommonBindingReader {
 public:
  // Keeps pointers into `text`, which must outlive the reader. The memo may be null.
  CommonBindingReader(std::string_view text, IriMemo* memo)
      : p_(text.data()), end_(text.data() + text.size()), memo_(memo) {}

  // Reads one whole object and requires that nothing but white space follows. After a false return
  // `row` may hold some of the variables and must be dropped, as `read_common_binding` does.
  bool read(ResultRow& row) {
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (take('}')) return at_end();
    for (;;) {
      std::string name;
      if (!string(name)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      auto term = this->term(name);
      if (!term) return false;
      // A variable given twice keeps its later term, as in the strict reader.
      row.insert_or_assign(std::move(name), std::move(*term));
      skip_space();
      if (take(',')) {
        // Back to the top, where a string must follow; a comma before the closing brace is
        // therefore refused.
        skip_space();
        continue;
      }
      if (!take('}')) return false;
      return at_end();
    }
  }

 private:
  // Members may come in any order, so they are gathered first and the type is looked at after the
  // closing brace.
  std::optional<ResultTerm> term(std::string_view variable) {
    if (!take('{')) return std::nullopt;
    std::string type;
    std::string value;
    std::optional<std::string> lang;
    std::optional<std::string> datatype;
    bool has_type = false;
    bool has_value = false;
    skip_space();
    if (!take('}')) {
      for (;;) {
        std::string key;
        if (!string(key)) return std::nullopt;
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        std::string text;
        if (!string(text)) return std::nullopt;
        // The flags make a second "type" or "value" fall through to the give-up case, even if the
        // first one was empty.
        if (key == "type" && !has_type) {
          type = std::move(text);
          has_type = true;
        } else if (key == "value" && !has_value) {
          value = std::move(text);
          has_value = true;
        } else if (key == "xml:lang" && !lang) {
          lang = std::move(text);
        } else if (key == "datatype" && !datatype) {
          datatype = std::move(text);
        } else {
          return std::nullopt;
        }
        skip_space();
        if (take(',')) {
          skip_space();
          continue;
        }
        if (!take('}')) return std::nullopt;
        break;
      }
    }
    if (!has_type || !has_value) return std::nullopt;
    if (type == "uri") {
      // Neighbouring rows often repeat an IRI in a column. A match with the variable's last one is
      // copied and saves a parse.
      if (memo_ != nullptr) {
        if (const iri::Iri* known = memo_->find(variable, value)) {
          return ResultTerm{ResultTerm::Iri{*known}};
        }
      }
      auto iri = iri::iri_parse_owned(std::move(value));
      if (!iri) return std::nullopt;
      if (memo_ != nullptr) memo_->remember(variable, *iri);
      return ResultTerm{ResultTerm::Iri{std::move(*iri)}};
    }
    if (type == "bnode") return ResultTerm{ResultTerm::BlankNode{std::move(value)}};
    if (type != "literal") return std::nullopt;
    std::optional<iri::Iri> datatype_iri;
    if (datatype) {
      auto iri = iri::iri_parse_owned(std::move(*datatype));
      if (!iri) return std::nullopt;
      datatype_iri = std::move(*iri);
    }
    // A language tag wins over a datatype. The datatype above must still parse, or the reader
    // gives up.
    if (lang) return ResultTerm{ResultTerm::LangLiteral{std::move(value), std::move(*lang)}};
    return ResultTerm{ResultTerm::Literal{std::move(value), std::move(datatype_iri)}};
  }

  // Plain text is copied in runs from `run` to the next escape or the closing quote, rather than
  // byte by byte. For `a\nb` that is "a", then a line feed, then "b". `out` is appended to, so
  // callers pass an empty string.
  bool string(std::string& out) {
    if (!take('"')) return false;
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      // JSON does not allow raw control characters inside a string.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t len = 1;
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        // Checked but not copied here: the sequence stays in the current run and is appended with
        // it.
        if (iri::decode_utf8_char(rest, 0, len) == iri::kUtf8Invalid) return false;
        p_ += len;
        continue;
      }
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t unit = 0;
          if (!hex4(unit)) return false;
          // A low surrogate may appear only as the second half of a pair.
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            char32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Joins the pair into one code point: D83D and DE00 give 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          iri::append_utf8(out, unit);
          break;
        }
        default:
          return false;
      }
      // The next run starts behind the escape, whose own characters must not be copied.
      run = p_;
    }
  }

  // Shifts four digits into `unit`, first digit highest, so callers must pass it as 0: "00e9"
  // gives 0xE9.
  bool hex4(char32_t& unit) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Moves on only when the character matches, so a failed attempt leaves the position for the next
  // test.
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool at_end() {
    skip_space();
    return p_ == end_;
  }

  // The next unread byte. It never passes `end_`, and each read is preceded by a comparison with
  // it.
  const char* p_;
  const char* end_;
  IriMemo* memo_;
};

}  // namespace

// Returns a head, an error, or an empty optional that asks for more bytes. Position, nesting and
// string state persist between calls, so the caller may only append to `buffer` in the meantime.
std::expected<std::optional<ResponseHead>, HttpClientError> ResponseHeadScanner::scan(
    std::string& buffer, bool body_complete) {
  const std::string_view text = buffer;
  const char* data = text.data();
  const std::size_t size = text.size();
  for (; pos_ < size; ++pos_) {
    const char c = data[pos_];
    if (in_string_) {
      // Text inside strings is passed over here, so a literal containing brackets or a colon
      // cannot be taken for structure.
      skip_string_text(data, size, pos_, in_string_, escape_);
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        break;
      case '{':
        ++braces_;
        break;
      case '}':
        // A stray closing brace leaves the counter at zero instead of wrapping it.
        if (braces_ > 0) --braces_;
        break;
      case ']':
        if (brackets_ > 0) --brackets_;
        break;
      case '[':
        ++brackets_;
        // A usual answer has two braces open at this point, the document and "results". The array
        // of variables was closed earlier, which brought `brackets_` back to 0.
        if (brackets_ == 1 && braces_ <= 3 && opens_bindings(text, pos_)) {
          const std::string_view head = text.substr(0, pos_ + 1);
          // Checked before the names are read, because `read_vars` decodes characters and its
          // strings end up in the result.
          if (auto bad = invalid_utf8_at(head)) {
            return std::unexpected(HttpClientError::parse(
                "Invalid UTF-8 in response head: invalid utf-8 sequence at byte " +
                std::to_string(*bad)));
          }
          auto vars = read_vars(head);
          if (!vars) return std::unexpected(std::move(vars.error()));
          // Must come after `read_vars`, since `head` is a view into this buffer. What remains
          // starts right behind the bracket. `pos_` still counts from the removed head, so this
          // scanner must not go on with the buffer.
          buffer.erase(0, pos_ + 1);
          return ResponseHead{ResponseHead::Bindings{std::move(*vars)}};
        }
        break;
      case ':': {
        std::size_t key = 0;
        if (braces_ > 3 || !key_ends_before(text, pos_, "\"boolean\"", key)) break;
        switch (boolean_after(text, pos_ + 1, body_complete)) {
          case BooleanValue::True:
            return ResponseHead{ResponseHead::Boolean{true}};
          case BooleanValue::False:
            return ResponseHead{ResponseHead::Boolean{false}};
          // `pos_` stays on the colon, so the next call tests the same value again with more text
          // behind it.
          case BooleanValue::NotYet:
            // Looked at again once more bytes have come.
            return std::optional<ResponseHead>();
          case BooleanValue::Incomplete:
            return std::unexpected(HttpClientError::parse("Incomplete boolean value in response"));
          case BooleanValue::Invalid:
            return std::unexpected(HttpClientError::parse("Invalid boolean value in response"));
        }
        break;
      }
      default:
        break;
    }
  }
  return std::optional<ResponseHead>();
}

// For a single look at a buffer: the scan starts from the first byte on each call and no state is
// kept.
std::expected<std::optional<ResponseHead>, HttpClientError> parse_response_head(
    std::string& buffer, bool body_complete) {
  ResponseHeadScanner scanner;
  return scanner.scan(buffer, body_complete);
}

// Builds a document of the object and checks it term by term. It is slower than the one-pass
// reader but says what is wrong; within a term the first bad member in the order type, value,
// language, datatype is reported.
std::expected<SparqlJsonBinding, std::string> read_binding_object(std::string_view text) {
  // A term's repeated members are refused; repeated variables keep the later term, as a map does.
  auto parsed = client_quic::parse_watched(text, 2, {"type", "value", "xml:lang", "datatype"});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  nlohmann::json& doc = *parsed;
  if (!doc.is_object())
    return std::unexpected("invalid type: " + json_kind(doc) + ", expected a map");
  SparqlJsonBinding binding;
  for (auto& [name, term] : doc.items()) {
    if (!term.is_object()) {
      return std::unexpected("invalid type: " + json_kind(term) +
                             ", expected struct SparqlJsonTerm");
    }
    SparqlJsonTerm out;
    // Three outcomes: an error for a value that is no string, false for an absent member, true
    // when `into` was filled.
    auto text_member = [&](const char* key, std::string& into) -> std::expected<bool, std::string> {
      auto found = term.find(key);
      if (found == term.end()) return false;
      if (!found->is_string()) {
        return std::unexpected("invalid type: " + json_kind(*found) + ", expected a string");
      }
      into = found->get<std::string>();
      return true;
    };
    auto type = text_member("type", out.type);
    if (!type) return std::unexpected(type.error());
    if (!*type) return std::unexpected(std::string("missing field `type`"));
    auto value = text_member("value", out.value);
    // A term of a type no reader knows (a triple term's value is an object) is left for the
    // conversion to name its type.
    const bool known_type = out.type == "uri" || out.type == "literal" || out.type == "bnode";
    if (!value && !known_type) value = true;
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(std::string("missing field `value`"));
    // A null language or datatype counts as absent, while a null type is an error.
    if (auto lang = term.find("xml:lang"); lang != term.end() && !lang->is_null()) {
      std::string tag;
      auto got = text_member("xml:lang", tag);
      if (!got) return std::unexpected(got.error());
      out.lang = std::move(tag);
    }
    if (auto datatype = term.find("datatype"); datatype != term.end() && !datatype->is_null()) {
      std::string iri_text;
      auto got = text_member("datatype", iri_text);
      if (!got) return std::unexpected(got.error());
      auto parsed = iri::iri_parse_owned(std::move(iri_text));
      if (!parsed) {
        return std::unexpected("failed to parse as Iri: " +
                               iri::fmt_iri_parse_error(parsed.error().error));
      }
      out.datatype = std::move(*parsed);
    }
    binding.insert_or_assign(name, std::move(out));
  }
  return binding;
}

// The pointer leads into the memo, and a later `remember` may overwrite what it points to, so the
// caller copies the IRI at once.
const iri::Iri* IriMemo::find(std::string_view variable, std::string_view text) const {
  for (const auto& [name, value] : last_) {
    // There is at most one entry per variable, so the first match of the name decides.
    if (name == variable) return value.text() == text ? &value : nullptr;
  }
  return nullptr;
}

// Replaces the variable's former IRI; no longer history is kept.
void IriMemo::remember(std::string_view variable, const iri::Iri& value) {
  for (auto& [name, last] : last_) {
    if (name == variable) {
      last = value;
      return;
    }
  }
  // A few variables in practice; an answer naming thousands keeps only the first ones.
  if (last_.size() < 64) last_.emplace_back(std::string(variable), value);
}

std::optional<ResultRow> read_common_binding(std::string_view text) {
  ResultRow row;
  if (!CommonBindingReader(text, nullptr).read(row)) return std::nullopt;
  return row;
}

std::optional<ResultRow> read_common_binding(std::string_view text, IriMemo& memo) {
  ResultRow row;
  if (!CommonBindingReader(text, &memo).read(row)) return std::nullopt;
  return row;
}

// Turns a checked term into the result type. An unknown type, which the strict reader lets
// through, is refused here by name.
std::expected<ResultTerm, std::string> convert_json_term(const SparqlJsonTerm& term) {
  if (term.type == "uri") {
    auto parsed = iri::iri_parse_owned(term.value);
    if (!parsed) return std::unexpected("Invalid IRI: " + term.value);
    return ResultTerm{ResultTerm::Iri{std::move(*parsed)}};
  }
  if (term.type == "literal") {
    // The language tag takes precedence, as in the one-pass reader.
    if (term.lang) return ResultTerm{ResultTerm::LangLiteral{term.value, *term.lang}};
    return ResultTerm{ResultTerm::Literal{term.value, term.datatype}};
  }
  if (term.type == "bnode") return ResultTerm{ResultTerm::BlankNode{term.value}};
  return std::unexpected("Unknown term type: " + term.type);
}

// The first term that does not convert fails the whole row.
std::expected<ResultRow, std::string> convert_binding(const SparqlJsonBinding& binding) {
  ResultRow row;
  for (const auto& [name, term] : binding) {
    auto converted = convert_json_term(term);
    if (!converted) return std::unexpected(std::move(converted.error()));
    row.emplace(name, std::move(*converted));
  }
  return row;
}

// `pending` is what followed the opening bracket of the array in the chunk that completed the
// head.
BindingReader::BindingReader(std::string pending) : buffer_(std::move(pending)) {}

// The scan state is kept: an object cut by a chunk boundary continues where the scan stopped.
// `pos_` moves back by the number of bytes erased.
void BindingReader::feed(std::string_view chunk) {
  if (finished_) return;
  if (start_ > 0) {
    // Consumed objects leave the front at once; what moves is at most one partial object.
    buffer_.erase(0, start_);
    pos_ -= start_;
    start_ = 0;
  }
  buffer_.append(chunk);
}

void BindingReader::feed_owned(std::string&& chunk) {
  // Taking over the chunk's storage is possible only when no unread byte is left; a partial object
  // in the buffer means the chunk must be appended.
  if (finished_ || start_ < buffer_.size()) {
    feed(std::string_view(chunk));
    return;
  }
  buffer_ = std::move(chunk);
  start_ = 0;
  pos_ = 0;
}

// Gives a row, an error, End, or NeedMore when the buffer holds no complete object. `start_` marks
// the beginning of the current object and `pos_` the next byte to scan.
BindingReader::Item BindingReader::next() {
  if (finished_) return End{};
  // Between objects: skips commas and white space, then looks for the closing bracket. Once
  // `finished_` is set, bytes behind that bracket are not read.
  if (!opened_ && pos_ == start_) {
    while (start_ < buffer_.size() && (is_json_space(buffer_[start_]) || buffer_[start_] == ',')) {
      ++start_;
    }
    pos_ = start_;
    if (start_ < buffer_.size() && buffer_[start_] == ']') {
      finished_ = true;
      return End{};
    }
  }
  const std::size_t size = buffer_.size();
  const char* data = buffer_.data();
  for (; pos_ < size; ++pos_) {
    const char c = data[pos_];
    if (in_string_) {
      skip_string_text(data, size, pos_, in_string_, escape_);
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{') {
      ++depth_;
      opened_ = true;
    } else if (c == '}') {
      if (depth_ > 0) --depth_;
      // Braces of the terms inside only lower the depth; the object is complete when its own brace
      // brings it to 0.
      if (opened_ && depth_ == 0) {
        const std::string_view text(data + start_, pos_ + 1 - start_);
        // Moved before the object is read, so the next call starts behind it whatever comes out.
        // `text` stays valid because the buffer itself is unchanged.
        start_ = pos_ = pos_ + 1;
        opened_ = false;
        if (auto common = read_common_binding(text, memo_)) return std::move(*common);
        auto binding = read_binding_object(text);
        if (!binding) return HttpClientError::parse("Failed to parse binding: " + binding.error());
        auto row = convert_binding(*binding);
        if (!row) return HttpClientError::parse(std::move(row.error()));
        return std::move(*row);
      }
    }
  }
  // Reached when no object was completed, so this limits what may pile up while waiting for a
  // closing brace. Later calls return End.
  if (pending_bytes() > kMaxPendingObjectBytes) {
    finished_ = true;
    return HttpClientError::parse("Single binding object exceeds maximum size");
  }
  return NeedMore{};
}

// To be called when the transport has no more bytes. Without the closing bracket seen, this is an
// error, so a cut-off answer is not taken for a short one.
BindingReader::Item BindingReader::end_of_body() {
  if (finished_) return End{};
  finished_ = true;
  return HttpClientError::parse("Unexpected end of response inside bindings array");
}

BindingStream::BindingStream(http::BodyStream body, std::string pending)
    : body_(std::move(body)), reader_(std::move(pending)) {}

// An empty optional is the end of the array, a filled one holds a row or an error. Buffered rows
// are given out before the body is asked for more.
asio::awaitable<std::optional<std::expected<ResultRow, HttpClientError>>> BindingStream::next() {
  using Out = std::optional<std::expected<ResultRow, HttpClientError>>;
  for (;;) {
    BindingReader::Item item = reader_.next();
    if (auto* row = std::get_if<ResultRow>(&item)) co_return Out(std::move(*row));
    if (auto* error = std::get_if<HttpClientError>(&item))
      co_return Out(std::unexpected(std::move(*error)));
    if (std::holds_alternative<BindingReader::End>(item)) co_return Out();
    auto reading = body_.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) {
      reader_.abandon();
      co_return Out(std::unexpected(HttpClientError::http(chunk.error())));
    }
    if (!*chunk) {
      BindingReader::Item last = reader_.end_of_body();
      if (auto* error = std::get_if<HttpClientError>(&last)) {
        co_return Out(std::unexpected(std::move(*error)));
      }
      co_return Out();
    }
    // Reached after NeedMore. The chunk is handed over by move, and the loop tries the reader
    // again.
    reader_.feed_owned(std::move(**chunk));
  }
}

}  // namespace zinq::client_http
