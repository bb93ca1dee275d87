// The property both the random test and the fuzz target check: whatever a value holds, a text
// composed with it writes exactly one quad, whose literal is the value byte for byte; an IRI
// the composer accepts comes back as that very IRI. Returns what went wrong, or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <zinq/algebra/algebra.hpp>
#include <zinq/iri/utf8.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/translate.hpp>
#include <zinq/workspaces/system_update_text.hpp>

namespace zinq::workspaces::sys::check {

inline bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    if (iri::decode_utf8_char(text, i, len) == iri::kUtf8Invalid) return false;
    i += len;
  }
  return true;
}

// The one quad of the text's one INSERT DATA, or why there is not exactly that.
inline std::variant<algebra::TriplePattern, std::string> only_quad(const std::string& text) {
  auto parsed = parse_sparql::parse_sparql(text);
  if (!parsed) return "does not parse: " + parsed.error();
  auto statement = parse_sparql::translate_sparql_statement(*parsed, {});
  if (!statement) return "does not translate: " + statement.error().to_string();
  if (!statement->following_operations.empty()) return std::string("more than one operation");
  const auto* insert = std::get_if<algebra::InsertData>(&statement->root);
  if (insert == nullptr) return std::string("not an INSERT DATA");
  if (insert->quads.size() != 1) return "quads: " + std::to_string(insert->quads.size());
  return insert->quads.front();
}

inline std::optional<std::string> value_round_trip(std::string_view value) {
  const std::string text = compose_system_text(
      "INSERT DATA { GRAPH {} { {} {} {} } }",
      {known_iri(kWorkspacesGraph), vocab(term::kWorkspace), vocab(term::kName),
       SysTerm::literal(value)});
  auto got = only_quad(text);
  if (auto* why = std::get_if<std::string>(&got)) {
    // A value that is not UTF-8 may make the text unreadable, never different.
    if (!valid_utf8(value) && why->starts_with("does not parse")) return std::nullopt;
    return *why;
  }
  const auto& quad = std::get<algebra::TriplePattern>(got);
  const auto* literal = std::get_if<algebra::PatternLiteral>(&quad.object);
  if (literal == nullptr || literal->value != value || literal->datatype || literal->lang) {
    return std::string("the literal differs from the value");
  }
  if (!(quad.subject == algebra::iri_term(vocab(term::kWorkspace).text()))) {
    return std::string("the subject changed");
  }
  return std::nullopt;
}

inline std::optional<std::string> iri_round_trip(std::string_view candidate) {
  auto accepted = SysIri::checked(candidate);
  if (!accepted) return std::nullopt;
  const std::string text = compose_system_text(
      "INSERT DATA { GRAPH {} { {} {} {} } }",
      {known_iri(kWorkspacesGraph), *accepted, vocab(term::kName), SysTerm::literal("x")});
  auto got = only_quad(text);
  if (auto* why = std::get_if<std::string>(&got)) return "accepted IRI: " + *why;
  const auto& quad = std::get<algebra::TriplePattern>(got);
  const auto* ref = std::get_if<algebra::IriRef>(&quad.subject);
  if (ref == nullptr || !ref->is_full() || ref->full().text() != candidate) {
    return std::string("accepted IRI came back different");
  }
  return std::nullopt;
}

}  // namespace zinq::workspaces::sys::check
