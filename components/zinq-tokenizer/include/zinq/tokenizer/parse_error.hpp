// ParseError: the one error of every text front end (the SPARQL, Cypher and GQL parsers and the
// lexing beneath them). Each variant is a small struct; ParseError holds exactly one of them.
//
// `to_string()` gives the display text users see; `diagnostic()` names the variant and every
// field, for logs and test failures. All texts are owned copies, so an error outlives the source
// text it describes. Values are free to copy, move and share between threads.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <zinq/tokenizer/source_position.hpp>

namespace zinq::tokenizer {

class ParseError;

// No token of the language starts at `position` (the lexer reports one per bad span).
struct UnexpectedCharacter {
  SourcePosition position;
  friend bool operator==(const UnexpectedCharacter&, const UnexpectedCharacter&) = default;
};

// The grammar wanted `expected` where a token described as `found` stands.
struct UnexpectedToken {
  SourcePosition position;
  std::string found;     // the description of the kind found, as "'RETURN'" or "identifier"
  std::string expected;  // what the grammar wanted, as "expression"
  friend bool operator==(const UnexpectedToken&, const UnexpectedToken&) = default;
};

struct UnexpectedEof {
  SourcePosition position;
  std::string expected;
  friend bool operator==(const UnexpectedEof&, const UnexpectedEof&) = default;
};

struct UndefinedPrefix {
  std::string prefix;
  SourcePosition position;
  friend bool operator==(const UndefinedPrefix&, const UndefinedPrefix&) = default;
};

// A construct opened at `position` and never closed; `kind` names it ("string", "group").
struct Unterminated {
  std::string kind;
  SourcePosition position;
  friend bool operator==(const Unterminated&, const Unterminated&) = default;
};

struct InvalidNumericLiteral {
  SourcePosition position;
  std::string detail;
  friend bool operator==(const InvalidNumericLiteral&, const InvalidNumericLiteral&) = default;
};

// Several errors of one text, in the order they were found.
struct Multiple {
  std::vector<ParseError> errors;
  friend bool operator==(const Multiple&, const Multiple&) = default;
};

struct InvalidIri {
  std::string iri;
  friend bool operator==(const InvalidIri&, const InvalidIri&) = default;
};

// Closes a `Multiple` whose list was capped: `count` further errors were found from `position`
// on and are not listed. Keeps a hostile text from costing memory in proportion to its size.
struct TooManyErrors {
  SourcePosition position;
  std::size_t count = 0;
  friend bool operator==(const TooManyErrors&, const TooManyErrors&) = default;
};

class ParseError {
 public:
  using Variant =
      std::variant<UnexpectedCharacter, UnexpectedToken, UnexpectedEof, UndefinedPrefix,
                   Unterminated, InvalidNumericLiteral, Multiple, InvalidIri, TooManyErrors>;

  // Implicit from any variant, so `return UnexpectedEof{pos, "')'"};` reads naturally.
  template <class T>
  requires std::is_constructible_v<Variant, T&&> ParseError(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Variant& value() const { return value_; }

  // The variant as T, or nullptr when it holds another one.
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The display text, as "unexpected character at line 1, column 1" or "2 parse error(s)".
  [[nodiscard]] std::string to_string() const;
  // The variant and its fields by name, as
  // `UnexpectedEof { position: SourcePosition { line: 1, column: 4, offset: 3 }, expected: "')'"
  // }`.
  [[nodiscard]] std::string diagnostic() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;

 private:
  Variant value_;
};

}  // namespace zinq::tokenizer
