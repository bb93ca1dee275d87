// The terms of Turtle: white space and comments, IRI references, prefixed names, blank-node
// labels, the keyword "a", string literals with their escapes, numbers and keywords, following
// the productions of the W3C Turtle 1.1 grammar. Runs of plain ASCII are copied in bulk; the
// rare cases (escapes, non-ASCII characters, buffer ends) take the slow path.
#include <array>
#include <cstring>

#include "turtle_parser.hpp"

namespace zinq::rdf_turtle::detail {

namespace {

using rdf_model::is_ascii_alpha;
using rdf_model::is_ascii_digit;

// One bit per class, so a single table lookup tells whether a byte may be copied in bulk. A byte
// can belong to several classes.
enum : std::uint8_t {
  kIriPlain = 1,      // copied unchanged inside "<...>"
  kNamePlain = 2,     // ASCII PN_CHARS: letters, digits, "_", "-"
  kShortPlain = 4,    // copied unchanged inside a short string (either quote)
  kLongPlain = 8,     // copied unchanged inside a long string
  kLocalEscape = 16,  // may follow "\" in a local name
};

// Built at compile time. Bytes from 0x80 on get no class, which makes each bulk loop stop there
// and leave the character to the UTF-8 check.
constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  // Starting at 0x21 keeps the space and the control characters below it out of IRIs.
  for (int c = 0x21; c < 0x80; ++c) {
    const bool forbidden = c == '<' || c == '>' || c == '"' || c == '{' || c == '}' ||
                           c == '|' || c == '^' || c == '`' || c == '\\';
    if (!forbidden) t[c] |= kIriPlain;
  }
  for (int c = 0; c < 0x80; ++c) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '-') t[c] |= kNamePlain;
    // Both quotes are left out whichever one opened the string, so the loop stops at either and
    // string_body decides. The long form differs just in letting line breaks through.
    if (c != '"' && c != '\'' && c != '\\' && c != '\n' && c != '\r') t[c] |= kShortPlain;
    if (c != '"' && c != '\'' && c != '\\') t[c] |= kLongPlain;
  }
  for (char c : std::string_view("_~.-!$&'()*+,;=/?#@%")) {
    t[static_cast<unsigned char>(c)] |= kLocalEscape;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

// The cast is needed because char may be signed, and a byte such as 0xC3 would then index before
// the table.
bool has(char c, std::uint8_t cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }

// Unicode White_Space beyond ASCII.
bool is_unicode_space(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string describe(int c) {
  if (c < 0) return "end of input";
  return std::string("'") + static_cast<char>(c) + "'";
}

}  // namespace

// Stops at the first byte that is neither white space nor part of a comment, or at the end of
// input.
void TurtleParser::skip_ws() {
  for (;;) {
    const char* p = in_.cursor();
    const char* e = in_.limit();
    while (p < e && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r' || *p == '\v' ||
                     *p == '\f')) {
      ++p;
    }
    // The cursor must move before the refill, which drops what lies before it. The local pointers
    // may dangle afterwards, so the loop fetches them again.
    in_.advance_to(p);
    if (p == e) {
      if (!in_.refill()) return;
      continue;
    }
    if (*p == '#') {
      // A comment may span several refills. It ends before its line break, which the outer loop
      // then skips as white space.
      for (;;) {
        const char* q = in_.cursor();
        const char* lim = in_.limit();
        while (q < lim && *q != '\n' && *q != '\r') ++q;
        in_.advance_to(q);
        if (q < lim) break;
        if (!in_.refill()) return;
      }
      continue;
    }
    if (static_cast<unsigned char>(*p) >= 0x80) {
      // A false result is no error here: fewer than four bytes may remain, and the decoder is
      // given the limit.
      in_.ensure(4);
      char32_t cp = 0;
      const std::size_t len = rdf_model::decode_utf8(in_.cursor(), in_.limit(), cp);
      if (len != 0 && is_unicode_space(cp)) {
        in_.advance(len);
        continue;
      }
    }
    return;
  }
}

// Looks at the very next byte, so callers that admit white space must skip it first.
bool TurtleParser::expect_char(char c) {
  const int next = in_.peek();
  if (next == c) {
    in_.advance(1);
    return true;
  }
  return fail(std::string("expected '") + c + "', found " + describe(next));
}

// Tests without moving the cursor; the caller advances after a match. With any_case just the input
// is raised to upper case, so the word itself must be given in capitals.
bool TurtleParser::starts_keyword(std::string_view word, bool any_case) {
  if (!in_.ensure(word.size())) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = in_.at(i);
    if (any_case && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  if (any_case) {
    // PREFIX and BASE are keywords only before white space, a comment or (BASE) an IRI;
    // "prefix:x" is a prefixed name.
    if (!in_.ensure(word.size() + 1)) return false;
    const char next = in_.at(word.size());
    return next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '#' ||
           (word == "BASE" && next == '<');
  }
  return keyword_ends(word.size());
}

// Tells whether a keyword of this length at the cursor stops there or runs on as a prefixed name:
// "a" before a space is the keyword, "a:b" and "ab:c" are names. The end of input also ends a
// keyword.
bool TurtleParser::keyword_ends(std::size_t length) {
  if (!in_.ensure(length + 1)) return true;
  const char next = in_.at(length);
  if (has(next, kNamePlain) || next == ':' || static_cast<unsigned char>(next) >= 0x80) {
    return false;
  }
  if (next == '.') {
    // "true." ends a statement; "true.x:y" is a prefixed name.
    if (!in_.ensure(length + 2)) return true;
    const char after = in_.at(length + 1);
    return !(has(after, kNamePlain) || after == ':' || after == '.' ||
             static_cast<unsigned char>(after) >= 0x80);
  }
  return true;
}

// Copies one character after checking it and hands back its code point when asked. An invalid
// sequence is an error and leaves the cursor on its first byte.
bool TurtleParser::utf8_char(std::string& out, char32_t* cp_out) {
  in_.ensure(4);
  char32_t cp = 0;
  const std::size_t len = rdf_model::decode_utf8(in_.cursor(), in_.limit(), cp);
  if (len == 0) return fail("invalid UTF-8");
  out.append(in_.cursor(), len);
  in_.advance(len);
  if (cp_out != nullptr) *cp_out = cp;
  return true;
}

bool TurtleParser::unicode_escape(std::size_t digits, char32_t& cp) {
  // The cursor is on the "u" or "U".
  in_.advance(1);
  // Taken behind the "u", so the messages below quote the digits and not what follows them.
  const std::uint64_t start = in_.offset();
  // A refill may happen here, so the digits are copied only once all of them are held.
  if (!in_.ensure(digits)) return fail_at("incomplete unicode escape", start);
  const std::string text(in_.cursor(), digits);
  cp = 0;
  for (char c : text) {
    const int v = rdf_model::hex_value(c);
    if (v < 0) return fail_at("invalid unicode escape: " + text, start);
    // Each digit adds four bits: "00E9" gives 0x0, 0x0, 0xE and then 0xE9. Eight digits just fill
    // the 32 bits.
    cp = (cp << 4) | static_cast<char32_t>(v);
  }
  in_.advance(digits);
  // Eight digits can exceed the Unicode range, and either form can name a surrogate, which has no
  // UTF-8 form.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return fail("invalid unicode codepoint: " + text);
  }
  return true;
}

// Reads from "<" through ">" and leaves the resolved IRI in the output. The text is built up piece
// by piece, so an IRI may cross a refill without a mark.
bool TurtleParser::iri_ref(std::string& out) {
  out.clear();
  in_.advance(1);  // "<"
  for (;;) {
    const char* p = in_.cursor();
    const char* e = in_.limit();
    const char* start = p;
    while (p < e && has(*p, kIriPlain)) ++p;
    // Copied before the refill below, which may drop these bytes.
    out.append(start, p);
    in_.advance_to(p);
    if (p == e) {
      if (!in_.refill()) return fail("unclosed IRI reference");
      continue;
    }
    const char c = *p;
    if (c == '>') {
      in_.advance(1);
      break;
    }
    if (c == '\\') {
      if (!in_.ensure(2)) return fail("incomplete escape sequence");
      const char kind = in_.at(1);
      if (kind != 'u' && kind != 'U') return fail("only \\u and \\U escapes are allowed in IRIs");
      // Moves to the "u" or "U", where unicode_escape expects the cursor.
      in_.advance(1);
      char32_t cp = 0;
      if (!unicode_escape(kind == 'u' ? 4 : 8, cp)) return false;
      if (rdf_model::is_iri_forbidden(cp)) return fail("escaped character not allowed in IRI");
      rdf_model::append_utf8(out, cp);
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      if (!utf8_char(out)) return false;
      continue;
    }
    return fail(std::string("character not allowed in IRI: ") +
                (static_cast<unsigned char>(c) <= 0x20 ? "control or space" : std::string(1, c)));
  }
  // Done once the whole text is known. Every IRI written in angle brackets passes here, including
  // those of directives and datatypes.
  if (auto ok = resolver_.resolve(out); !ok) return fail(ok.error());
  return true;
}

bool TurtleParser::prefix_namespace(std::string& prefix, bool in_directive) {
  // PNAME_NS: PN_PREFIX? ":"
  prefix.clear();
  for (;;) {
    const int c = in_.peek();
    if (c == ':') {
      in_.advance(1);
      break;
    }
    // These cannot occur in a prefix, so the colon is reported as missing. In a term this is also
    // what a bare word such as "foo " leads to.
    if (c < 0 || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '<') {
      return fail(in_directive ? "expected prefix namespace (missing ':')"
                               : "expected prefixed name (missing ':')");
    }
    if (c < 0x80) {
      // The first character must be a letter, so "_" or a digit cannot open a prefix. An empty
      // prefix, as in ":x", is fine.
      const bool ok = prefix.empty() ? is_ascii_alpha(c) : (has(static_cast<char>(c), kNamePlain) || c == '.');
      if (!ok) return fail("invalid prefix: " + prefix + static_cast<char>(c));
      prefix.push_back(static_cast<char>(c));
      in_.advance(1);
      continue;
    }
    char32_t cp = 0;
    // Read into a separate string first, so that the message can show the prefix and the refused
    // character together.
    std::string piece;
    if (!utf8_char(piece, &cp)) return false;
    const bool ok = prefix.empty() ? rdf_model::is_pn_chars_base(cp)
                                   : (rdf_model::is_pn_chars(cp) || cp == '.');
    if (!ok) return fail("invalid prefix: " + prefix + piece);
    prefix += piece;
  }
  // Dots are accepted one by one in the loop, and a last one can be recognised only when the colon
  // has been reached.
  if (!prefix.empty() && prefix.back() == '.') return fail("invalid prefix: " + prefix);
  return true;
}

// Called before each further name character is added, so "a..b" gets both dots ahead of the "b".
// Clearing the mark lets refills drop the bytes again.
void TurtleParser::flush_dots(std::string& out, std::size_t& pending_dots) {
  if (pending_dots == 0) return;
  out.append(pending_dots, '.');
  pending_dots = 0;
  in_.clear_mark();
}

int TurtleParser::non_ascii_name_char(std::string& out, std::size_t& pending_dots, bool first) {
  in_.ensure(4);
  char32_t cp = 0;
  const std::size_t len = rdf_model::decode_utf8(in_.cursor(), in_.limit(), cp);
  if (len == 0) {
    fail("invalid UTF-8");
    return -1;
  }
  // The character is left unread, and held-back dots stay pending so that the caller can still
  // rewind over them.
  if (!(first ? rdf_model::is_pn_chars_u(cp) : rdf_model::is_pn_chars(cp))) return 0;
  flush_dots(out, pending_dots);
  out.append(in_.cursor(), len);
  in_.advance(len);
  return 1;
}

bool TurtleParser::prefixed_name(std::string& out) {
  // The shared scratch string spares an allocation per name. It is finished with before the
  // return, so nested terms may reuse it.
  std::string& prefix = scratch_;
  if (!prefix_namespace(prefix, false)) return false;
  out.clear();
  // PN_LOCAL: the first character may also be ":" or a digit; "." may stand inside but not at
  // the end, so dots are held back (under a mark) until a name character follows them.
  std::size_t pending_dots = 0;
  bool first = true;
  for (;;) {
    const int c = in_.peek();
    if (c < 0) break;
    if (c < 0x80) {
      // A leading "-" is not allowed, though it may follow later; a ":" may stand anywhere in the
      // local part.
      if ((has(static_cast<char>(c), kNamePlain) && !(first && c == '-')) || c == ':') {
        // Bulk copy of a plain run.
        flush_dots(out, pending_dots);
        const char* p = in_.cursor();
        const char* e = in_.limit();
        const char* start = p;
        while (p < e && (has(*p, kNamePlain) || *p == ':')) ++p;
        out.append(start, p);
        in_.advance_to(p);
        first = false;
        continue;
      }
      if (c == '.' && !first) {
        // Marks the first dot of a run. In "ex:a.b." the first dot is flushed when "b" follows,
        // and the second is given back to end the statement.
        if (pending_dots == 0) in_.set_mark();
        ++pending_dots;
        in_.advance(1);
        continue;
      }
      if (c == '%' || c == '\\') {
        flush_dots(out, pending_dots);
        // A percent escape needs three bytes, a backslash escape two; the latter is checked on its
        // own below because it may be the last thing in the input.
        if (!in_.ensure(3) && c == '%') return fail("incomplete percent escape in local name");
        if (c == '%') {
          if (rdf_model::hex_value(in_.at(1)) < 0 || rdf_model::hex_value(in_.at(2)) < 0) {
            return fail("invalid percent escape in local name");
          }
          // Kept as written: "%20" stays three characters in the IRI and is not decoded.
          out.append(in_.cursor(), 3);
          in_.advance(3);
        } else {
          if (!in_.ensure(2) || !has(in_.at(1), kLocalEscape)) {
            return fail("invalid escape in local name");
          }
          // Here the backslash goes and the character stays, so "\," adds a plain comma.
          out.push_back(in_.at(1));
          in_.advance(2);
        }
        first = false;
        continue;
      }
      break;
    }
    const int taken = non_ascii_name_char(out, pending_dots, first);
    if (taken < 0) return false;
    if (taken == 0) break;
    first = false;
  }
  // Returns to the first trailing dot, giving back all of them, and drops the mark.
  if (pending_dots > 0) in_.rewind_to_mark();
  // The prefix is looked up once the name is read, so the error points past the name.
  auto found = prefixes_.find(prefix);
  if (found == prefixes_.end()) return fail("undefined prefix: " + prefix + ":");
  // The namespace was resolved when its directive was read, so joining the two texts is enough and
  // the base plays no part.
  out.insert(0, found->second);
  return true;
}

bool TurtleParser::verb(std::string& out) {
  skip_ws();
  const int c = in_.peek();
  // The check on what follows keeps names such as "a:b" from being cut after their first letter.
  if (c == 'a' && keyword_ends(1)) {
    in_.advance(1);
    out.assign(rdf_model::kRdfType);
    return true;
  }
  if (c == '<') {
    if (in_.ensure(2) && in_.at(1) == '<') return fail("a quoted triple cannot be a predicate");
    return iri_ref(out);
  }
  // Caught here for a clearer message; prefixed_name would complain about an invalid prefix
  // instead.
  if (c == '_' || c == '[' || c == '(' || c == '"' || c == '\'') {
    return fail("expected a predicate (an IRI or 'a')");
  }
  if (c < 0) return fail("expected a predicate, found end of input");
  return prefixed_name(out);
}

// Returns the label without "_:". Its first character may be a digit, "_" or a letter, but not "-"
// or ".".
bool TurtleParser::blank_node_label(std::string& out) {
  if (!(in_.ensure(2) && in_.at(1) == ':')) return fail("expected '_:'");
  in_.advance(2);
  out.clear();
  std::size_t pending_dots = 0;
  for (;;) {
    const int c = in_.peek();
    if (c < 0) break;
    if (c < 0x80) {
      if (has(static_cast<char>(c), kNamePlain)) {
        if (out.empty() && c == '-') break;
        flush_dots(out, pending_dots);
        out.push_back(static_cast<char>(c));
        in_.advance(1);
        continue;
      }
      if (c == '.' && !out.empty()) {
        // Dots are held back as in prefixed_name: "_:b1." gives the label "b1" and leaves the dot
        // to end the statement.
        if (pending_dots == 0) in_.set_mark();
        ++pending_dots;
        in_.advance(1);
        continue;
      }
      break;
    }
    const int taken = non_ascii_name_char(out, pending_dots, out.empty());
    if (taken < 0) return false;
    if (taken == 0) break;
  }
  if (pending_dots > 0) in_.rewind_to_mark();
  // Reached for input such as "_: " or "_:-x", where the first character already ends the label.
  if (out.empty()) return fail("empty blank node label");
  return true;
}

bool TurtleParser::escape(std::string& out) {
  // The cursor is on the backslash.
  if (!in_.ensure(2)) return fail("incomplete escape sequence");
  const char c = in_.at(1);
  char decoded = 0;
  switch (c) {
    case 't': decoded = '\t'; break;
    case 'b': decoded = '\b'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 'f': decoded = '\f'; break;
    case '"': decoded = '"'; break;
    case '\'': decoded = '\''; break;
    case '\\': decoded = '\\'; break;
    case 'u':
    case 'U': {
      // Just the backslash is passed, as unicode_escape starts from the letter behind it.
      in_.advance(1);
      char32_t cp = 0;
      if (!unicode_escape(c == 'u' ? 4 : 8, cp)) return false;
      rdf_model::append_utf8(out, cp);
      return true;
    }
    default:
      // Moves past the pair first, so the message names the escape while its context shows what
      // follows.
      in_.advance(2);
      return fail(std::string("unknown escape \\") + c);
  }
  out.push_back(decoded);
  in_.advance(2);
  return true;
}

bool TurtleParser::string_body(std::string& value) {
  value.clear();
  const char quote = static_cast<char>(in_.peek());
  // Three equal quotes open the long form. For the empty string "" the third byte differs, so one
  // quote is passed and the loop closes the string at the second.
  const bool long_form = in_.ensure(3) && in_.at(1) == quote && in_.at(2) == quote;
  in_.advance(long_form ? 3 : 1);
  const std::uint8_t plain = long_form ? kLongPlain : kShortPlain;
  for (;;) {
    const char* p = in_.cursor();
    const char* e = in_.limit();
    const char* start = p;
    while (p < e && has(*p, plain)) ++p;
    value.append(start, p);
    in_.advance_to(p);
    if (p == e) {
      if (!in_.refill()) {
        return fail(long_form ? "unterminated long string literal" : "unterminated string literal");
      }
      continue;
    }
    const char c = *p;
    if (c == quote) {
      if (!long_form) {
        in_.advance(1);
        return true;
      }
      // In the long form one or two quotes are ordinary text. They are added one at a time, so
      // each new position is tested again for the closing three.
      if (in_.ensure(3) && in_.at(1) == quote && in_.at(2) == quote) {
        in_.advance(3);
        return true;
      }
      value.push_back(c);
      in_.advance(1);
      continue;
    }
    if (c == '\\') {
      if (!escape(value)) return false;
      continue;
    }
    // Reached in the short form alone, since line breaks belong to the plain bytes of the long
    // one.
    if (c == '\n' || c == '\r') return fail("newline in short string literal");
    if (c == '"' || c == '\'') {  // the other quote
      value.push_back(c);
      in_.advance(1);
      continue;
    }
    // What remains is a byte from 0x80 on, which is copied as a whole character after its encoding
    // has been checked.
    if (!utf8_char(value)) return false;
  }
}

bool TurtleParser::string_literal(rdf_model::RdfObject& out) {
  std::string value;
  if (!string_body(value)) return false;
  // The W3C grammar admits white space between a string and its tag or datatype.
  skip_ws();
  const int c = in_.peek();
  if (c == '@') {
    in_.advance(1);
    std::string lang;
    for (;;) {
      const int d = in_.peek();
      // The loop gathers just the characters a tag can hold; their arrangement, such as the place
      // of each "-", is left to the check below.
      if (d < 0 || !(is_ascii_alpha(d) || is_ascii_digit(d) || d == '-')) break;
      lang.push_back(static_cast<char>(d));
      in_.advance(1);
    }
    if (lang.empty()) return fail("empty language tag");
    if (!rdf_model::is_valid_language_tag(lang)) return fail("invalid language tag: " + lang);
    out = rdf_model::LangLiteral{std::move(value), std::move(lang)};
    return true;
  }
  // A single "^" is not consumed: the string becomes a plain literal, and the caller then meets
  // the "^" as an unexpected character.
  if (c == '^' && in_.ensure(2) && in_.at(1) == '^') {
    in_.advance(2);
    skip_ws();
    std::string datatype;
    if (in_.peek() == '<') {
      if (!iri_ref(datatype)) return false;
    } else if (!prefixed_name(datatype)) {
      return false;
    }
    out = rdf_model::TypedLiteral{std::move(value), std::move(datatype)};
    return true;
  }
  out = rdf_model::Literal{std::move(value)};
  return true;
}

// Keeps the number's text as written, so "+01" is not normalised, and lets its form pick the
// datatype: "1" is an integer, "1.5" a decimal, "1e5" a double.
bool TurtleParser::numeric_literal(rdf_model::RdfObject& out) {
  // Faults of a number show the number from its first character, which the mark keeps held.
  const std::uint64_t start = in_.offset();
  in_.set_mark();
  std::string text;
  auto take_digits = [&] {
    std::size_t n = 0;
    for (int d = in_.peek(); d >= '0' && d <= '9'; d = in_.peek()) {
      text.push_back(static_cast<char>(d));
      in_.advance(1);
      ++n;
    }
    return n;
  };
  const int sign = in_.peek();
  if (sign == '+' || sign == '-') {
    text.push_back(static_cast<char>(sign));
    in_.advance(1);
  }
  const std::size_t int_digits = take_digits();
  bool fraction = false;
  bool exponent = false;
  // Looks ahead from the given index without consuming anything. It is asked at 1 when a dot comes
  // before the "e" and at 0 when the "e" is next.
  auto exponent_follows = [&](std::size_t at) {
    // "e", an optional sign, a digit.
    if (!in_.ensure(at + 2)) return false;
    const char e = in_.at(at);
    if (e != 'e' && e != 'E') return false;
    std::size_t d = at + 1;
    if (in_.at(d) == '+' || in_.at(d) == '-') {
      if (!in_.ensure(d + 2)) return false;
      ++d;
    }
    return is_ascii_digit(static_cast<unsigned char>(in_.at(d)));
  };
  // A dot belongs to the number only if a digit or a full exponent follows. "1.5" and "1.e5" take
  // it, while in "1 ." or "1." it is left to end the statement.
  if (in_.peek() == '.' && in_.ensure(2)) {
    if (is_ascii_digit(static_cast<unsigned char>(in_.at(1)))) {
      fraction = true;
      text.push_back('.');
      in_.advance(1);
      take_digits();
    } else if (int_digits > 0 && exponent_follows(1)) {
      fraction = true;
      text.push_back('.');
      in_.advance(1);
    }
  }
  // Catches a lone sign, and a sign before a dot without a digit.
  if (int_digits == 0 && !fraction) return fail_at("expected numeric literal", start);
  const int e = in_.peek();
  if (e == 'e' || e == 'E') {
    if (!exponent_follows(0)) return fail_at("expected digits in exponent", start);
    exponent = true;
    text.push_back(static_cast<char>(e));
    in_.advance(1);
    const int s = in_.peek();
    if (s == '+' || s == '-') {
      text.push_back(static_cast<char>(s));
      in_.advance(1);
    }
    take_digits();
  }
  // The number is complete, so its bytes need not be held any longer. The error returns above skip
  // this because the read ends with them.
  in_.clear_mark();
  // The exponent is tested first, because "1.5e3" has both a fraction and an exponent and is a
  // double.
  const std::string_view datatype = exponent   ? rdf_model::kXsdDouble
                                    : fraction ? rdf_model::kXsdDecimal
                                               : rdf_model::kXsdInteger;
  out = rdf_model::TypedLiteral{std::move(text), std::string(datatype)};
  return true;
}

}  // namespace zinq::rdf_turtle::detail
