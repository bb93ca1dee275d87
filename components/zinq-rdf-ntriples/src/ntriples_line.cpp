// One N-Triples statement line, read left to right in one pass.
#include <zinq/rdf_ntriples/ntriples_reader.hpp>

#include <array>
#include <string>
#include <utility>
#include <variant>

#include <zinq/rdf_model/lexical.hpp>

namespace zinq::rdf_ntriples {

namespace {

using rdf_model::RdfParseError;

// Lists only code points from 0x80 up; skip_ws tests the ASCII white space itself.
bool is_unicode_space(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The bytes that end a plain run of IRI characters: non-ASCII (a UTF-8 sequence, read on its
// own) and every character not allowed in an IRI, among them the closing '>' and the '\\' of
// an escape, which the reader then looks at.
constexpr std::array<bool, 256> kIriRunEnd = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = c >= 0x80 || rdf_model::is_iri_forbidden(c);
  return table;
}();

// The alternative T of `out`, made the held one if it is not; one already held keeps the
// storage of its strings for the reader to refill.
template <class T, class Variant>
T& hold(Variant& out) {
  if (auto* held = std::get_if<T>(&out)) return *held;
  // emplace destroys the alternative held so far, so anything worth keeping from it must be moved
  // out first, as literal() does with the value.
  return out.template emplace<T>();
}

// The value string of a held literal, taken out with its storage; empty otherwise.
std::string take_literal_value(rdf_model::RdfObject& out) {
  if (auto* l = std::get_if<rdf_model::Literal>(&out)) return std::move(l->value);
  if (auto* l = std::get_if<rdf_model::TypedLiteral>(&out)) return std::move(l->value);
  if (auto* l = std::get_if<rdf_model::LangLiteral>(&out)) return std::move(l->value);
  return {};
}

// Walks a cursor over one line. The term methods return false once fail() has recorded the error,
// and read() turns that record into the result. The line is only viewed, so its text must outlive
// the reader.
class LineReader {
 public:
  LineReader(std::string_view line, std::uint64_t number) : line_(line), number_(number) {}

  std::expected<bool, RdfParseError> read(rdf_model::RdfTriple& out) {
    skip_ws();
    if (at_end() || peek() == '#') return false;
    if (!subject(out.subject)) return fail_result();
    skip_ws();
    if (!iri(out.predicate, "expected '<' for IRI reference")) return fail_result();
    skip_ws();
    if (!object(out.object)) return fail_result();
    skip_ws();
    if (at_end() || peek() != '.') {
      fail("expected '.' at end of triple");
      return fail_result();
    }
    ++pos_;
    skip_ws();
    if (!at_end() && peek() != '#') {
      fail("unexpected content after '.'");
      return fail_result();
    }
    return true;
  }

 private:
  [[nodiscard]] bool at_end() const { return pos_ >= line_.size(); }
  [[nodiscard]] char peek() const { return line_[pos_]; }

  void skip_ws() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++pos_;
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        char32_t cp = 0;
        const std::size_t len =
            rdf_model::decode_utf8(line_.data() + pos_, line_.data() + line_.size(), cp);
        // A malformed sequence is not skipped; the cursor stays on it and the next check in read()
        // meets it.
        if (len != 0 && is_unicode_space(cp)) {
          pos_ += len;
          continue;
        }
      }
      return;
    }
  }

  // Keeps the first message with the cursor's place at that moment, so a caller that wants another
  // position must move pos_ beforehand. An empty error_ means no failure yet, so messages must not
  // be empty. The constant false lets callers write `return fail(...)`.
  bool fail(std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
      error_pos_ = pos_;
    }
    return false;
  }

  // Call only after fail(). The column counts characters from 1 by skipping UTF-8 continuation
  // bytes, while error_pos_ stays a byte offset within the line. An error after "aé" is at byte 3
  // but column 3 as well, since é takes two bytes and counts once.
  std::unexpected<RdfParseError> fail_result() const {
    std::size_t column = 1;
    for (std::size_t i = 0; i < error_pos_ && i < line_.size(); ++i) {
      if ((static_cast<unsigned char>(line_[i]) & 0xC0) != 0x80) ++column;
    }
    return std::unexpected(RdfParseError{"line " + std::to_string(number_) + ": " + error_,
                                         tokenizer::SourcePosition{number_, column, error_pos_},
                                         rdf_model::RdfSyntax::NTriples});
  }

  // Appends one UTF-8 character, checking it is well formed.
  bool utf8_char(std::string& out) {
    char32_t cp = 0;
    const std::size_t len =
        rdf_model::decode_utf8(line_.data() + pos_, line_.data() + line_.size(), cp);
    if (len == 0) return fail("invalid UTF-8");
    out.append(line_.data() + pos_, len);
    pos_ += len;
    return true;
  }

  // After the backslash and the "u" or "U".
  bool unicode_escape(std::size_t digits, char32_t& cp) {
    if (line_.size() - pos_ < digits) return fail("incomplete unicode escape");
    const std::string_view text = line_.substr(pos_, digits);
    cp = 0;
    for (char c : text) {
      const int v = rdf_model::hex_value(c);
      if (v < 0) return fail("invalid unicode escape: " + std::string(text));
      // Each digit shifts in four bits: "00E9" gives 0, 0, 0xE, 0xE9. Eight digits fill the 32
      // bits exactly.
      cp = (cp << 4) | static_cast<char32_t>(v);
    }
    pos_ += digits;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return fail("invalid unicode codepoint: " + std::string(text));
    }
    return true;
  }

  // Copies plain runs whole and stops at a byte marked in kIriRunEnd, which is the closing
  // bracket, an escape, a non-ASCII character or an error. `missing` is the message for an absent
  // '<'.
  bool iri(std::string& out, const char* missing) {
    if (at_end() || peek() != '<') return fail(missing);
    ++pos_;
    out.clear();
    for (;;) {
      const std::size_t start = pos_;
      while (!at_end() && !kIriRunEnd[static_cast<unsigned char>(peek())]) ++pos_;
      out.append(line_.substr(start, pos_ - start));
      if (at_end()) return fail("unclosed IRI reference");
      const char c = peek();
      if (c == '>') {
        ++pos_;
        break;
      }
      if (c == '\\') {
        ++pos_;
        if (at_end() || (peek() != 'u' && peek() != 'U')) {
          return fail("only \\u and \\U escapes are allowed in IRIs");
        }
        const std::size_t digits = peek() == 'u' ? 4 : 8;
        ++pos_;
        char32_t cp = 0;
        if (!unicode_escape(digits, cp)) return false;
        if (rdf_model::is_iri_forbidden(cp)) return fail("escaped character not allowed in IRI");
        rdf_model::append_utf8(out, cp);
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (!utf8_char(out)) return false;
        continue;
      }
      return fail("character not allowed in IRI");
    }
    // Tested on the decoded text, because escapes may form part of the scheme.
    if (!rdf_model::has_scheme(out)) return fail("relative IRI <" + out + "> (N-Triples IRIs are absolute)");
    return true;
  }

  bool blank_node(std::string& out) {
    if (line_.size() - pos_ < 2 || line_.substr(pos_, 2) != "_:") {
      return fail("expected '_:' for blank node");
    }
    pos_ += 2;
    out.clear();
    std::size_t dots = 0;
    while (!at_end()) {
      const char c = peek();
      char32_t cp = static_cast<unsigned char>(c);
      std::size_t len = 1;
      if (cp >= 0x80) {
        len = rdf_model::decode_utf8(line_.data() + pos_, line_.data() + line_.size(), cp);
        if (len == 0) return fail("invalid UTF-8");
      }
      // Dots are held back until a further label character shows that they belong to the label. In
      // "_:a.b." the first dot is added together with b, while the last is given back and ends the
      // statement.
      if (c == '.' && !out.empty()) {
        ++dots;
        ++pos_;
        continue;
      }
      const bool ok = out.empty() ? (rdf_model::is_pn_chars_u(cp) || rdf_model::is_ascii_digit(cp))
                                  : rdf_model::is_pn_chars(cp);
      if (!ok) break;
      out.append(dots, '.');
      dots = 0;
      out.append(line_.substr(pos_, len));
      pos_ += len;
    }
    pos_ -= dots;  // trailing dots are not part of the label
    if (out.empty()) return fail("empty blank node label");
    return true;
  }

  bool subject(rdf_model::RdfSubject& out) {
    if (!at_end() && peek() == '_') return blank_node(hold<rdf_model::BlankNode>(out).label);
    return iri(hold<rdf_model::Iri>(out).text, "expected '<' for IRI reference");
  }

  // Builds the value in a local string, because the literal's form is known only from what follows
  // the closing quote.
  bool literal(rdf_model::RdfObject& out) {
    ++pos_;  // opening quote
    // Taking the old string out before hold() can replace the alternative lets its storage serve
    // the new value even when the literal form changes.
    std::string value = take_literal_value(out);
    value.clear();
    for (;;) {
      const std::size_t start = pos_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c >= 0x80) break;
        ++pos_;
      }
      value.append(line_.substr(start, pos_ - start));
      if (at_end()) return fail("unclosed string literal");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        break;
      }
      // Line breaks inside a value must be written as escapes, also when a caller passes a line
      // that contains raw ones.
      if (c == '\n' || c == '\r') return fail("unclosed string literal");
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (!utf8_char(value)) return false;
        continue;
      }
      ++pos_;  // backslash
      if (at_end()) return fail("incomplete escape sequence");
      const char e = peek();
      // The cursor passes the escape letter before the switch, so unicode_escape starts at the
      // first digit.
      ++pos_;
      switch (e) {
        case 't': value.push_back('\t'); break;
        case 'b': value.push_back('\b'); break;
        case 'n': value.push_back('\n'); break;
        case 'r': value.push_back('\r'); break;
        case 'f': value.push_back('\f'); break;
        case '"': value.push_back('"'); break;
        case '\'': value.push_back('\''); break;
        case '\\': value.push_back('\\'); break;
        case 'u':
        case 'U': {
          char32_t cp = 0;
          if (!unicode_escape(e == 'u' ? 4 : 8, cp)) return false;
          rdf_model::append_utf8(value, cp);
          break;
        }
        default:
          return fail(std::string("unknown escape \\") + e);
      }
    }
    // White space may stand before the tag or datatype, so "v" @en reads like "v"@en.
    skip_ws();
    if (!at_end() && peek() == '@') {
      ++pos_;
      const std::size_t start = pos_;
      while (!at_end() && (rdf_model::is_ascii_alpha(static_cast<unsigned char>(peek())) ||
                           rdf_model::is_ascii_digit(static_cast<unsigned char>(peek())) ||
                           peek() == '-')) {
        ++pos_;
      }
      const std::string_view lang = line_.substr(start, pos_ - start);
      if (!rdf_model::is_valid_language_tag(lang)) {
        // Moves back so that the error points at the start of the tag. For "@1en" the scan takes
        // all of "1en", which is then refused for its leading digit; an empty tag is refused too.
        pos_ = start;
        return fail("invalid language tag: " + std::string(lang));
      }
      auto& literal = hold<rdf_model::LangLiteral>(out);
      literal.value = std::move(value);
      literal.lang.assign(lang);
      return true;
    }
    // A single '^' does not match, so the literal is taken as plain and read() then reports the
    // missing '.'.
    if (line_.size() - pos_ >= 2 && line_.substr(pos_, 2) == "^^") {
      pos_ += 2;
      skip_ws();
      // A datatype of xsd:string stays a TypedLiteral here; folding it into the plain form is left
      // to the graph comparison.
      auto& literal = hold<rdf_model::TypedLiteral>(out);
      literal.value = std::move(value);
      return iri(literal.datatype, "expected '<' for IRI reference");
    }
    hold<rdf_model::Literal>(out).value = std::move(value);
    return true;
  }

  bool object(rdf_model::RdfObject& out) {
    if (at_end()) return fail("expected '<', '_:', or '\"' for object");
    const char c = peek();
    if (c == '"') return literal(out);
    // Both characters are needed here, so a lone '_' gets the general object message, whereas
    // subject() hands it to blank_node().
    if (c == '_' && line_.size() - pos_ >= 2 && line_[pos_ + 1] == ':') {
      return blank_node(hold<rdf_model::BlankNode>(out).label);
    }
    if (c == '<') return iri(hold<rdf_model::Iri>(out).text, "expected '<' for IRI reference");
    return fail("expected '<', '_:', or '\"' for object");
  }

  std::string_view line_;
  std::uint64_t number_;
  // Byte index that never passes line_.size(); the length checks subtract it from the size and
  // would wrap around otherwise.
  std::size_t pos_ = 0;
  std::string error_;
  std::size_t error_pos_ = 0;
};

}  // namespace

std::expected<bool, RdfParseError> parse_ntriples_line_into(std::string_view line,
                                                            std::uint64_t line_number,
                                                            rdf_model::RdfTriple& out) {
  return LineReader(line, line_number).read(out);
}

std::expected<rdf_model::RdfTriple, RdfParseError> parse_ntriples_line(std::string_view line,
                                                                       std::uint64_t line_number) {
  rdf_model::RdfTriple triple;
  auto read = parse_ntriples_line_into(line, line_number, triple);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) {
    return std::unexpected(RdfParseError{"line " + std::to_string(line_number) +
                                             ": expected '<' for IRI reference",
                                         tokenizer::SourcePosition{line_number, 1, 0},
                                         rdf_model::RdfSyntax::NTriples});
  }
  return triple;
}

}  // namespace zinq::rdf_ntriples
