/*
 * Turns a parse error into text in two ways, both by visiting the variant the error holds.
 * to_string builds a sentence for people, with texts inserted as they are; diagnostic builds a
 * nested record with field names, in which texts are quoted and escaped. The helpers stack up for
 * the second form: quoted escapes a text, field puts a name before it, and record joins the fields
 * in braces. An error that groups others is only counted in the sentence but written out in full,
 * recursively, in the record.
 */
#include <zinq/tokenizer/parse_error.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace zinq::tokenizer {
namespace {

// Merges several lambdas into one callable whose overloads std::visit picks by alternative. An
// alternative that no lambda accepts fails to compile, so a new error type must be added to both
// visits below.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces the base types from the arguments, since lambda types have no names that could be
// written out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// A text in double quotes with the usual escapes, as diagnostics show texts.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    // Needed where char is signed: a UTF-8 byte such as 0xC3 would be negative, pass the test
    // below 0x20 and be escaped as a control character.
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Positions go in unquoted, as their own diagnostic text is already structured; the overload for
// texts quotes.
std::string field(std::string_view name, const SourcePosition& position) {
  return std::string(name) + ": " + position.diagnostic();
}

std::string field(std::string_view name, std::string_view text) {
  return std::string(name) + ": " + quoted(text);
}

// With one field iri holding a b, the result is InvalidIri { iri: "a b" }. Fields must arrive
// already formatted, and their order is the order of output.
std::string record(std::string_view name, std::initializer_list<std::string> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const std::string& f : fields) {
    if (!first) out += ", ";
    out += f;
    first = false;
  }
  out += " }";
  return out;
}

}  // namespace

std::string ParseError::to_string() const {
  return std::visit(
      Overloaded{
          [](const UnexpectedCharacter& e) {
            return "unexpected character at " + e.position.to_string();
          },
          [](const UnexpectedToken& e) {
            return "unexpected token at " + e.position.to_string() + ": found " + e.found +
                   ", expected " + e.expected;
          },
          [](const UnexpectedEof& e) {
            return "unexpected end of input at " + e.position.to_string() + ": expected " +
                   e.expected;
          },
          [](const UndefinedPrefix& e) {
            return "undefined prefix " + e.prefix + " at " + e.position.to_string();
          },
          [](const Unterminated& e) {
            return "unterminated " + e.kind + " starting at " + e.position.to_string();
          },
          [](const InvalidNumericLiteral& e) {
            return "invalid numeric literal at " + e.position.to_string() + ": " + e.detail;
          },
          [](const Multiple& e) { return std::to_string(e.errors.size()) + " parse error(s)"; },
          [](const InvalidIri& e) { return "invalid IRI: " + e.iri; },
          [](const TooManyErrors& e) {
            // The position marks where the unlisted errors begin; the count covers only those.
            return std::to_string(e.count) + " more error(s) from " + e.position.to_string() +
                   " not listed";
          },
      },
      value_);
}

std::string ParseError::diagnostic() const {
  return std::visit(
      Overloaded{
          [](const UnexpectedCharacter& e) {
            return record("UnexpectedCharacter", {field("position", e.position)});
          },
          [](const UnexpectedToken& e) {
            return record("UnexpectedToken",
                          {field("position", e.position), field("found", e.found),
                           field("expected", e.expected)});
          },
          [](const UnexpectedEof& e) {
            return record("UnexpectedEof",
                          {field("position", e.position), field("expected", e.expected)});
          },
          [](const UndefinedPrefix& e) {
            return record("UndefinedPrefix",
                          {field("prefix", e.prefix), field("position", e.position)});
          },
          [](const Unterminated& e) {
            return record("Unterminated", {field("kind", e.kind), field("position", e.position)});
          },
          [](const InvalidNumericLiteral& e) {
            return record("InvalidNumericLiteral",
                          {field("position", e.position), field("detail", e.detail)});
          },
          [](const Multiple& e) {
            // Built by hand because the number of errors is known only at run time, while record
            // takes a fixed list. Two errors give Multiple { errors: [A, B] }, none gives errors:
            // [].
            std::string list = "errors: [";
            for (std::size_t i = 0; i < e.errors.size(); ++i) {
              if (i != 0) list += ", ";
              list += e.errors[i].diagnostic();
            }
            list += ']';
            return record("Multiple", {list});
          },
          [](const InvalidIri& e) { return record("InvalidIri", {field("iri", e.iri)}); },
          [](const TooManyErrors& e) {
            // The count is appended directly, as field would put it in quotes like a text.
            return record("TooManyErrors",
                          {field("position", e.position), "count: " + std::to_string(e.count)});
          },
      },
      value_);
}

}  // namespace zinq::tokenizer
