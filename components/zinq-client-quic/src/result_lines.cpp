/*
 * Turns the textual terms of query answers into typed results or straight into output lines. A
 * single term reader serves the converted rows, the raw row writers, the row count and the graph
 * writers; it returns views into the input, or into a scratch buffer when a literal had escapes. A
 * memo of IRIs that already parsed spares repeated checks. The raw writers skip the typed results
 * and append to a caller's string, in tab-separated or JSON form. ASK answers have a shape of
 * their own and are recognised before their row is read as terms.
 */
#include "zinq/client_quic/result_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "zinq/core/hex_text.hpp"
#include "zinq/iri/utf8.hpp"

namespace zinq::client_quic {
namespace {

// The code point of `digits` hexadecimal digits at `text`, or none when one is not a digit.
std::optional<std::uint32_t> read_hex(std::string_view text, std::size_t digits) {
  // Checked up front so the loop can index freely. Eight digits fill exactly 32 bits, so `value`
  // cannot overflow for the 4 and 8 digits asked for here.
  if (text.size() < digits) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = core::hex_digit_value(text[i]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

// The range D800 to DFFF holds the UTF-16 surrogates, which have no UTF-8 form of their own.
bool is_scalar_value(std::uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

}  // namespace

// Never fails: an escape it does not know, or one with bad digits, is kept as written, and so is a
// lone backslash at the end.
std::string unescape_lexical(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == s.size()) {
      out.push_back('\\');
      break;
    }
    const char e = s[i + 1];
    switch (e) {
      case '\\': out.push_back('\\'); ++i; continue;
      case 'n': out.push_back('\n'); ++i; continue;
      case 'r': out.push_back('\r'); ++i; continue;
      case 't': out.push_back('\t'); ++i; continue;
      case '"': out.push_back('"'); ++i; continue;
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'u' ? 4 : 8;
        auto cp = read_hex(s.substr(i + 2), digits);
        if (cp && is_scalar_value(*cp)) {
          iri::append_utf8(out, static_cast<char32_t>(*cp));
          i += 1 + digits;
          continue;
        }
        break;
      }
      default: break;
    }
    // Any other pair stands for both characters.
    out.push_back('\\');
    out.push_back(e);
    ++i;
  }
  return out;
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// Eight bytes of `text` from `at` (fewer at its end, the rest zero).
std::uint64_t load8(std::string_view text, std::size_t at) {
  // `at` must not lie beyond the end, or the unsigned subtraction would wrap. The order of bytes
  // in the word follows the machine, which has_byte does not depend on.
  std::uint64_t word = 0;
  std::memcpy(&word, text.data() + at, std::min<std::size_t>(8, text.size() - at));
  return word;
}

// Whether one of the eight bytes of `word` is `byte`.
bool has_byte(std::uint64_t word, unsigned char byte) {
  // The XOR turns a matching byte into zero. Subtracting one then borrows into its top bit, which
  // was clear before: 0x00 becomes 0xFF, and the mask sees 0x80. The answer is exact for the word
  // but does not say which byte matched.
  const std::uint64_t x = word ^ (kOnes * byte);
  return ((x - kOnes) & ~x & (kOnes << 7)) != 0;
}

}  // namespace

std::size_t IriMemo::slot(std::string_view text) {
  // IRIs of one answer share their beginnings: the length, the last sixteen bytes and eight
  // from the middle tell them apart well enough for a table that only saves work.
  const std::size_t n = text.size();
  std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
  if (n > 0) {
    // A text of up to eight bytes goes in whole, padded with zeros. At 40 bytes the three loads
    // cover bytes 32 to 39, 24 to 31 and 16 to 23.
    h ^= load8(text, n > 8 ? n - 8 : 0) * 0xC2B2AE3D27D4EB4Full;
    if (n > 16) h ^= load8(text, n - 16) * 0x165667B19E3779F9ull;
    if (n > 32) h ^= load8(text, n / 2 - 4) * 0x27D4EB2F165667C5ull;
  }
  h ^= h >> 31;
  // The top eight bits choose the slot, so kSlots has to be a power of two, and slots beyond 256
  // would never be reached.
  return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> 56) & (kSlots - 1);
}

namespace {

// These characters can follow a valid path prefix without a further check. "%" is left out because
// it needs two hexadecimal digits after it.
bool unreserved_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The length of the path prefix kept for a text that read as an IRI (up to and with its last
// "/", which comes after the scheme's ":" and the two slashes of an authority; no "?" or "#"
// before it), or 0 when it has none.
std::size_t path_prefix_length(std::string_view text) {
  const std::size_t colon = text.find(':');
  const std::size_t slash = text.rfind('/');
  if (colon == std::string_view::npos || slash == std::string_view::npos || slash <= colon + 2) {
    return 0;
  }
  const std::string_view prefix = text.substr(0, slash + 1);
  // A slash after "?" or "#" belongs to the query or fragment, not to the path.
  if (prefix.find_first_of("?#") != std::string_view::npos) return 0;
  return prefix.size();
}

}  // namespace

bool IriMemo::remembers(std::string_view text) const {
  // An empty slot remembers nothing: the empty text is checked each time it comes.
  if (text.empty()) return false;
  // The stored text is compared in full, so two texts that share a slot cost a repeated check but
  // never a wrong answer.
  if (slots_[slot(text)] == text) return true;
  // A kept prefix and a last segment of unreserved characters alone.
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return false;
  for (std::size_t i = slash + 1; i < text.size(); ++i) {
    if (!unreserved_ascii(text[i])) return false;
  }
  const std::string_view prefix = text.substr(0, slash + 1);
  return prefixes_[slot(prefix) & (kPrefixSlots - 1)] == prefix;
}

// To be called only with a text that has parsed as an IRI, since remembers vouches for it and for
// others under the same prefix. A new entry replaces whatever held its slot.
void IriMemo::remember(std::string_view text) {
  slots_[slot(text)].assign(text);
  if (const std::size_t n = path_prefix_length(text); n > 0) {
    const std::string_view prefix = text.substr(0, n);
    auto& kept = prefixes_[slot(prefix) & (kPrefixSlots - 1)];
    if (kept != prefix) kept.assign(prefix);
  }
}

namespace {

// The result views `text`, or `scratch` when a literal had escapes, so it is valid only while
// `text` lives and until `scratch` is next written. `memo` may be null, in which case each IRI is
// parsed.
std::expected<TermView, std::string> read_term(std::string_view text, std::string& scratch,
                                               IriMemo* memo) {
  using Kind = TermView::Kind;
  if (text.empty()) return std::unexpected(std::string("unrecognised term format: "));
  if (text[0] == '<') {
    if (text.size() <= 1 || text.back() != '>') {
      return std::unexpected("unclosed IRI: " + std::string(text));
    }
    const std::string_view iri_text = text.substr(1, text.size() - 2);
    if (memo != nullptr && memo->remembers(iri_text)) {
      // A memo hit leaves the parsed IRI unset; only the text is filled in. Code that needs the
      // parsed form must read without a memo, as result_term's callers do.
      return TermView{Kind::Iri, iri_text, {}, std::nullopt};
    }
    auto parsed = iri::iri_parse_borrowed(iri_text);
    if (!parsed) return std::unexpected("invalid IRI: " + std::string(iri_text));
    if (memo != nullptr) memo->remember(iri_text);
    return TermView{Kind::Iri, iri_text, {}, std::nullopt, *parsed, std::nullopt};
  }
  if (text == "\"") return std::unexpected("unclosed literal: " + std::string(text));
  // The label is taken as it stands; append_ntriples_term deals with characters that would not fit
  // its output.
  if (text.starts_with("_:")) return TermView{Kind::BlankNode, text.substr(2), {}, std::nullopt};
  if (text[0] == '"') {
    std::size_t i = 1;
    bool escaped = false;
    while (i < text.size() && text[i] != '"') {
      // Lexical forms rarely hold an escape: eight bytes at a time while none is a quotation
      // mark or a backslash.
      if (text.size() - i >= 8) {
        const std::uint64_t word = load8(text, i);
        if (!has_byte(word, '"') && !has_byte(word, '\\')) {
          i += 8;
          continue;
        }
      }
      if (text[i] == '\\') {
        escaped = true;
        // Skips the escaped character too, so an escaped quotation mark does not close the
        // literal. A backslash at the very end moves `i` past the size, which the test after the
        // loop reports as unclosed.
        i += 2;
      } else {
        ++i;
      }
    }
    if (i >= text.size()) return std::unexpected("unclosed literal: " + std::string(text));
    std::string_view lexical = text.substr(1, i - 1);
    if (escaped) {
      // Only literals with a backslash pay for a copy; the others stay views into `text`.
      scratch = unescape_lexical(lexical);
      lexical = scratch;
    }
    const std::string_view suffix = text.substr(i + 1);
    if (suffix.starts_with("@")) return TermView{Kind::LangLiteral, lexical, suffix.substr(1), std::nullopt};
    if (suffix.starts_with("^^<")) {
      if (suffix.size() > 3 && text.back() == '>') {
        // Cuts off the three characters "^^<" and the closing ">": a suffix of "^^<dt>" has six
        // characters, leaving the two of "dt".
        const std::string_view datatype = suffix.substr(3, suffix.size() - 4);
        if (memo != nullptr && memo->remembers(datatype)) {
          return TermView{Kind::Literal, lexical, {}, datatype};
        }
        auto parsed = iri::iri_parse_borrowed(datatype);
        if (!parsed) return std::unexpected("invalid datatype IRI: " + std::string(datatype));
        if (memo != nullptr) memo->remember(datatype);
        return TermView{Kind::Literal, lexical, {}, datatype, std::nullopt, *parsed};
      }
      return std::unexpected("unclosed datatype IRI: " + std::string(text));
    }
    return TermView{Kind::Literal, lexical, {}, std::nullopt};
  }
  return std::unexpected("unrecognised term format: " + std::string(text));
}

// Reads the bound terms of a row in order (its present entries before the end of a list of
// `variables` names), handing each to `use` with its position: the first that does not read
// is the row's error and the terms after it are not read. The converted rows, the written
// solution lines and the row count all read through here, so that they take and refuse the
// same entries.
template <class Row, class Use>
std::expected<void, QuicClientError> read_bound_terms(const Row& raw, std::size_t variables,
                                                      std::string& scratch, IriMemo* memo,
                                                      Use&& use) {
  // A row may be shorter than the list of variables; the missing entries then count as unbound.
  // With 3 variables and 5 entries, the last two are ignored.
  const std::size_t bound = std::min(variables, raw.size());
  for (std::size_t i = 0; i < bound; ++i) {
    if (!raw[i]) continue;
    auto term = read_term(*raw[i], scratch, memo);
    if (!term) return std::unexpected(QuicClientError::parse(std::move(term.error())));
    // The term may point into `scratch`, which the next one overwrites, so `use` has to write or
    // copy it before returning.
    use(i, *term);
  }
  return {};
}

// An ASK query's answer: one variable "result" and one row, whose first entry (`first`, none
// when the row has no entry) is exactly "true" or "false".
std::optional<bool> boolean_answer(const std::vector<std::string>& variables, std::size_t rows,
                                   const std::optional<std::string>* first) {
  // The bare words true and false are not terms, and read_term would refuse them as unrecognised.
  // Callers therefore ask here before they treat the row as terms or report its error.
  if (variables.size() != 1 || variables[0] != "result" || rows != 1 || first == nullptr ||
      !*first) {
    return std::nullopt;
  }
  if (**first == "true") return true;
  if (**first == "false") return false;
  return std::nullopt;
}

ResultTerm result_term(const TermView& view) {
  switch (view.kind) {
    // Dereferences the parsed IRI, which is set only when the term was read without a memo hit.
    case TermView::Kind::Iri: return ResultTerm{ResultTerm::Iri{view.iri->to_owned()}};
    case TermView::Kind::BlankNode:
      return ResultTerm{ResultTerm::BlankNode{std::string(view.value)}};
    case TermView::Kind::LangLiteral:
      return ResultTerm{ResultTerm::LangLiteral{std::string(view.value), std::string(view.lang)}};
    case TermView::Kind::Literal: break;
  }
  std::optional<iri::Iri> datatype;
  // A datatype known only from a memo hit would be lost here, a second reason to read without a
  // memo.
  if (view.datatype_iri) datatype = view.datatype_iri->to_owned();
  return ResultTerm{ResultTerm::Literal{std::string(view.value), std::move(datatype)}};
}

}  // namespace

// The caller supplies `scratch` and must keep it, along with `text`, for as long as it uses the
// view.
std::expected<TermView, std::string> read_term_text(std::string_view text, std::string& scratch) {
  return read_term(text, scratch, nullptr);
}

std::expected<ResultTerm, std::string> parse_term_text(std::string_view text) {
  std::string scratch;
  auto view = read_term_text(text, scratch);
  if (!view) return std::unexpected(std::move(view.error()));
  // The local scratch may end with this call because result_term copies what it takes from the
  // view.
  return result_term(*view);
}

std::optional<bool> ask_answer(const StatementResult& answer) {
  // Both levels are tested because an answer may have no rows, or a first row without entries.
  const bool has_first = !answer.rows.empty() && !answer.rows[0].empty();
  return boolean_answer(answer.variables, answer.rows.size(),
                        has_first ? &answer.rows[0][0] : nullptr);
}

std::expected<std::vector<ResultRow>, QuicClientError> convert_rows(
    const std::vector<std::string>& variables,
    const std::vector<std::vector<std::optional<std::string>>>& rows) {
  std::vector<ResultRow> out;
  out.reserve(rows.size());
  std::string scratch;
  for (const auto& raw : rows) {
    ResultRow row;
    auto read = read_bound_terms(raw, variables.size(), scratch, nullptr,
                                 [&](std::size_t i, const TermView& term) {
                                   // If a variable name occurs twice in the header, the later
                                   // bound entry replaces the earlier one.
                                   row.insert_or_assign(variables[i], result_term(term));
                                 });
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(row));
  }
  return out;
}

std::expected<QueryOutcome, QuicClientError> convert_query_rows(const StatementResult& answer) {
  // Must come before convert_rows, which would turn the bare "true" of an ASK answer into a parse
  // error.
  if (auto ask = ask_answer(answer)) return QueryOutcome{*ask};
  auto rows = convert_rows(answer.variables, answer.rows);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return QueryOutcome{QuerySolutions{answer.variables, std::move(*rows)}};
}

// Returns a view into `term`, so the term must outlive it. A literal's language and datatype are
// not part of the text.
std::string_view result_term_text(const ResultTerm& term) {
  return std::visit(
      [](const auto& t) -> std::string_view {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, ResultTerm::Iri>) {
          return t.value.text();
        } else if constexpr (std::is_same_v<T, ResultTerm::BlankNode>) {
          return t.label;
        } else {
          return t.value;
        }
      },
      term.value);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned char c) {
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // Control characters without a short form, and DEL, are escaped by number. Bytes from 0x80
        // up pass unchanged, so UTF-8 text stays as it is.
        if (c < 0x20 || c == 0x7F) {
          append_u_escape(out, c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_tsv_field(std::string& out, std::string_view text) {
  // Values rarely hold one of the four: the runs between them are appended whole, passed
  // over eight bytes at a time.
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (text.size() - i >= 8) {
      const std::uint64_t word = load8(text, i);
      if (has_byte(word, '\t') || has_byte(word, '\n') || has_byte(word, '\r') ||
          has_byte(word, '\\')) {
        break;
      }
      i += 8;
    }
    // The skip by eights can land exactly on the end, where reading text[i] would be out of range.
    if (i == text.size()) break;
    const char c = text[i];
    if (c != '\t' && c != '\n' && c != '\r' && c != '\\') continue;
    // Appends the run since the last escape and then the pair. For "ab", a tab and "c" this writes
    // "ab" and \t, and the final append adds "c".
    out.append(text.data() + from, i - from);
    out.push_back('\\');
    out.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\\');
    from = i + 1;
  }
  out.append(text.data() + from, text.size() - from);
}

void append_result_header(std::string& out, const std::vector<std::string>& variables,
                          OutputFormat format) {
  // Other formats need no header, since each of their lines repeats the variable names.
  if (format != OutputFormat::Tsv) return;
  for (std::size_t i = 0; i < variables.size(); ++i) {
    if (i > 0) out.push_back('\t');
    out += variables[i];
  }
  out.push_back('\n');
}

// An unbound variable is an empty field in TSV, to keep the columns aligned, and is left out of
// the JSON object. With the middle one of three unbound, TSV has two tabs in a row.
void append_result_row(std::string& out, const std::vector<std::string>& variables,
                       const ResultRow& row, OutputFormat format) {
  if (format == OutputFormat::Tsv) {
    for (std::size_t i = 0; i < variables.size(); ++i) {
      if (i > 0) out.push_back('\t');
      if (auto it = row.find(variables[i]); it != row.end()) {
        append_tsv_field(out, result_term_text(it->second));
      }
    }
    out.push_back('\n');
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& name : variables) {
    auto it = row.find(name);
    if (it == row.end()) continue;
    if (!first) out += ", ";
    first = false;
    append_json_string(out, name);
    out += ": ";
    append_json_string(out, result_term_text(it->second));
  }
  out += "}\n";
}

namespace {

// The rows of a decoded batch and of one read in place, to the writers below.
struct OwnedRows {
  // Held by reference: the wrapper is made for a single call and must not outlive the rows.
  const std::vector<std::vector<std::optional<std::string>>>& rows;
  [[nodiscard]] std::size_t size() const { return rows.size(); }
  [[nodiscard]] const std::vector<std::optional<std::string>>& row(std::size_t i) const {
    return rows[i];
  }
};

// Terms are written as they are read, so on an error `out` keeps the earlier lines and possibly
// part of the failing one.
template <class Rows>
std::expected<void, QuicClientError> append_rows(std::string& out,
                                                 const std::vector<std::string>& variables,
                                                 const Rows& rows, OutputFormat format,
                                                 IriMemo* memo) {
  std::string scratch;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& raw = rows.row(r);
    if (format == OutputFormat::Tsv) {
      // A field for each variable, the unbound ones empty: the tabs up to a term's column go
      // out before it, those after the last one at the row's end.
      std::size_t column = 0;
      auto read = read_bound_terms(raw, variables.size(), scratch, memo,
                                   [&](std::size_t i, const TermView& term) {
                                     // With four variables and terms at 1 and 3, this writes one
                                     // tab and then two, and none remain for the end. With a term
                                     // at 1 alone, the end adds two.
                                     out.append(i - column, '\t');
                                     column = i;
                                     append_tsv_field(out, term.value);
                                   });
      if (!read) return read;
      // Without the test, an empty list of variables would make the unsigned size minus one wrap
      // to a huge count.
      if (!variables.empty()) out.append(variables.size() - 1 - column, '\t');
      out.push_back('\n');
      continue;
    }
    out.push_back('{');
    bool first = true;
    auto read = read_bound_terms(raw, variables.size(), scratch, memo,
                                 [&](std::size_t i, const TermView& term) {
                                   if (!first) out += ", ";
                                   first = false;
                                   append_json_string(out, variables[i]);
                                   out += ": ";
                                   append_json_string(out, term.value);
                                 });
    if (!read) return read;
    out += "}\n";
  }
  return {};
}

}  // namespace

// Unlike the overload for a batch view, this one accepts a null memo.
std::expected<void, QuicClientError> append_raw_rows(
    std::string& out, const std::vector<std::string>& variables,
    const std::vector<std::vector<std::optional<std::string>>>& rows, OutputFormat format,
    IriMemo* memo) {
  return append_rows(out, variables, OwnedRows{rows}, format, memo);
}

std::expected<void, QuicClientError> append_raw_rows(std::string& out,
                                                     const std::vector<std::string>& variables,
                                                     const RowBatchView& rows,
                                                     OutputFormat format, IriMemo& memo) {
  return append_rows(out, variables, rows, format, &memo);
}

// Reads each row's terms and discards them, to find what the writers would refuse. The first error
// is kept and stops further reading, while `add` goes on counting rows.
template <class Rows>
void QueryRowCount::check(const Rows& rows) {
  for (std::size_t r = 0; r < rows.size() && !error_; ++r) {
    auto read = read_bound_terms(rows.row(r), variables_.size(), scratch_, &memo_,
                                 [](std::size_t, const TermView&) {});
    if (!read) error_ = std::move(read.error());
  }
}

void QueryRowCount::add(const std::vector<std::string>& variables, const RowBatchView& batch) {
  // Taken only from the very first row of the whole answer, which an ASK result needs. Empty
  // batches before it leave the count at zero and do not get in the way.
  if (rows_ == 0 && batch.size() > 0 && !batch.row(0).empty() && batch.row(0)[0]) {
    first_ = std::string(*batch.row(0)[0]);
  }
  rows_ += batch.size();
  // Rows cannot be checked until the number of variables is known. Those that came earlier are
  // checked first, so the error kept is that of the earliest bad row.
  if (variables_.empty() && !variables.empty()) {
    variables_ = variables;
    check(OwnedRows{waiting_});
    waiting_.clear();
    waiting_.shrink_to_fit();
  }
  if (variables_.empty()) {
    // Copied into owned rows, because they are kept beyond this call while the batch is only a
    // view.
    auto owned = owned_rows(batch);
    for (auto& row : owned) waiting_.push_back(std::move(row));
    return;
  }
  check(batch);
}

std::expected<std::uint64_t, QuicClientError> QueryRowCount::result() const {
  // Asked before the error, because checking an ASK row has already recorded its bare word as
  // unreadable. True counts as 1 and false as 0.
  if (auto ask = boolean_answer(variables_, rows_, &first_)) return *ask ? 1 : 0;
  if (error_) return std::unexpected(*error_);
  return rows_;
}

// Goes by the names and their order alone, so a SELECT with these three variables is recognised
// too.
bool is_graph_answer(const std::vector<std::string>& variables) {
  return variables.size() == 3 && variables[0] == "subject" && variables[1] == "predicate" &&
         variables[2] == "object";
}

namespace {

// In RDF a plain literal already has this datatype, so append_ntriples_term leaves it out.
constexpr std::string_view kXsdString = "http://www.w3.org/2001/XMLSchema#string";

void append_ntriples_iri(std::string& out, std::string_view iri) {
  out.push_back('<');
  for (const char ch : iri) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || std::string_view("<>\"{}|^`\\").find(ch) != std::string_view::npos) {
      append_u_escape(out, c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('>');
}

// A hyphen is not accepted. A label that itself begins with "h-" is therefore written in
// hexadecimal too and cannot clash with an encoded one.
bool plain_label(std::string_view label) {
  if (label.empty()) return false;
  for (const char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A language tag as N-Triples takes it: letters, then groups of a hyphen and letters or digits.
bool valid_lang_tag(std::string_view tag) {
  std::size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto alnum = [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); };
  while (i < tag.size() && alpha(tag[i])) ++i;
  if (i == 0) return false;
  while (i < tag.size()) {
    if (tag[i] != '-') return false;
    const std::size_t start = ++i;
    while (i < tag.size() && alnum(tag[i])) ++i;
    // A hyphen must be followed by something: "en-GB" passes, "en-" and "en--GB" do not.
    if (i == start) return false;
  }
  return true;
}

}  // namespace

void append_ntriples_term(std::string& out, const TermView& term) {
  switch (term.kind) {
    case TermView::Kind::Iri: append_ntriples_iri(out, term.value); return;
    case TermView::Kind::BlankNode:
      out += "_:";
      if (plain_label(term.value)) {
        out += term.value;
      } else {
        out += "h-";
        core::append_lower_hex(
            out, std::span(reinterpret_cast<const std::uint8_t*>(term.value.data()), term.value.size()));
      }
      return;
    case TermView::Kind::Literal:
    case TermView::Kind::LangLiteral: break;
  }
  out.push_back('"');
  // The value was unescaped when read, so the characters that would break the quoting or the line
  // are escaped again.
  for (const char ch : term.value) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(ch);
    }
  }
  out.push_back('"');
  if (term.kind == TermView::Kind::LangLiteral) {
    // A tag N-Triples cannot hold (the node never sends one) leaves the literal plain.
    if (valid_lang_tag(term.lang)) {
      out.push_back('@');
      out += term.lang;
    }
  } else if (term.datatype && *term.datatype != kXsdString) {
    out += "^^";
    append_ntriples_iri(out, *term.datatype);
  }
}

namespace {

// Reads all three terms before writing any, so after an error `out` holds complete lines only.
template <class Rows>
std::expected<void, QuicClientError> append_triples(std::string& out, const Rows& rows,
                                                    OutputFormat format, IriMemo* memo) {
  // One scratch buffer a position: a term's unescaped lexical form lives there until the
  // triple is written.
  std::string scratch[3];
  std::string text[3];
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& raw = rows.row(r);
    // An incomplete row is passed over in silence, whereas a term that cannot be read ends the
    // whole call with an error.
    if (raw.size() < 3 || !raw[0] || !raw[1] || !raw[2]) continue;
    TermView terms[3];
    for (std::size_t i = 0; i < 3; ++i) {
      auto term = read_term(*raw[i], scratch[i], memo);
      if (!term) return std::unexpected(QuicClientError::parse(std::move(term.error())));
      terms[i] = *term;
    }
    const bool subject_ok = terms[0].kind == TermView::Kind::Iri || terms[0].kind == TermView::Kind::BlankNode;
    // RDF allows no literal as subject and nothing but an IRI as predicate; such rows are skipped
    // as well.
    if (!subject_ok || terms[1].kind != TermView::Kind::Iri) continue;
    // For graph answers this format means N-Triples lines, each ending in " .", with no tabs.
    if (format == OutputFormat::Tsv) {
      for (std::size_t i = 0; i < 3; ++i) {
        append_ntriples_term(out, terms[i]);
        out.push_back(' ');
      }
      out += ".\n";
      continue;
    }
    static constexpr std::string_view kNames[3] = {"subject", "predicate", "object"};
    out.push_back('{');
    for (std::size_t i = 0; i < 3; ++i) {
      text[i].clear();
      // The term is first written as N-Triples and then quoted as JSON, so a literal's own
      // quotation marks appear escaped in the line.
      append_ntriples_term(text[i], terms[i]);
      if (i > 0) out += ", ";
      append_json_string(out, kNames[i]);
      out += ": ";
      append_json_string(out, text[i]);
    }
    out += "}\n";
  }
  return {};
}

}  // namespace

std::expected<void, QuicClientError> append_graph_rows(
    std::string& out, const std::vector<std::vector<std::optional<std::string>>>& rows,
    OutputFormat format) {
  return append_triples(out, OwnedRows{rows}, format, nullptr);
}

std::expected<void, QuicClientError> append_graph_rows(std::string& out, const RowBatchView& rows,
                                                       OutputFormat format, IriMemo& memo) {
  return append_triples(out, rows, format, &memo);
}

void print_result_header(const std::vector<std::string>& variables, OutputFormat format,
                         std::FILE* out) {
  std::string line;
  append_result_header(line, variables, format);
  // In formats without a header the line is empty and nothing is written.
  std::fwrite(line.data(), 1, line.size(), out);
}

void print_result_row(const std::vector<std::string>& variables, const ResultRow& row,
                      OutputFormat format, std::FILE* out) {
  std::string line;
  append_result_row(line, variables, row, format);
  // The finished line goes out in a single call, not field by field.
  std::fwrite(line.data(), 1, line.size(), out);
}

}  // namespace zinq::client_quic
