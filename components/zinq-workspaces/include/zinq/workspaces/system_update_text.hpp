// The one composer of system-update texts (and the node's own SELECT texts). A text is a fixed
// template, a string literal of the caller's code, whose "{}" holes are filled with terms that
// can only be made safe:
// - IRIs from a validated WorkspaceId, DidKey or NodeId, from the system vocabulary, or any
//   other text that is an absolute IRI with no character outside IRIREF (no controls, space,
//   <>"{}|^`\): anything else is refused, so no value can close the IRI and rewrite the text;
// - string literals, escaped with escape_sparql_literal (backslash, double quote, line feed,
//   carriage return and tab), between double quotes, optionally with a datatype IRI as above;
// - variables with a name of letters, digits and "_".
// Every term is written in full: texts declare no prefixes.
//
// Values only, thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include <zinq/core/did_key.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

namespace zinq::workspaces::sys {

// An IRI safe to write between angle brackets.
class SysIri {
 public:
  [[nodiscard]] static SysIri of(const core::WorkspaceId& workspace);
  [[nodiscard]] static SysIri of(const core::DidKey& identity);
  // The node's did:key text.
  [[nodiscard]] static SysIri of(const core::NodeId& node);
  // A term of the vocabulary (kSysNamespace and `local`); a local name that would make the IRI
  // unsafe is refused like any other text.
  [[nodiscard]] static std::expected<SysIri, std::string> vocabulary(std::string_view local);
  // Any other IRI: "not a safe IRI for a system update: <text>" unless it is an absolute IRI
  // with only IRIREF characters.
  [[nodiscard]] static std::expected<SysIri, std::string> checked(std::string_view text);

  [[nodiscard]] const std::string& text() const { return text_; }
  friend bool operator==(const SysIri&, const SysIri&) = default;

 private:
  explicit SysIri(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The terms of the fixed vocabulary, which are known to be safe.
[[nodiscard]] SysIri vocab(std::string_view local);
[[nodiscard]] SysIri vocab(MemberRole role);
[[nodiscard]] SysIri vocab(MemberState state);
[[nodiscard]] SysIri vocab(MountType type);
[[nodiscard]] SysIri vocab(RetentionKind kind);
// A system graph, rdf:type or an XSD datatype by its constant above.
[[nodiscard]] SysIri known_iri(std::string_view constant);

// One term put into a hole: its SPARQL text.
class SysTerm {
 public:
  SysTerm(const SysIri& iri);  // NOLINT: an IRI is a term
  // "text" with the text escaped.
  [[nodiscard]] static SysTerm literal(std::string_view text);
  // "text"^^<datatype>.
  [[nodiscard]] static SysTerm typed_literal(std::string_view text, const SysIri& datatype);
  // ?name; a name outside [A-Za-z0-9_]+ is refused.
  [[nodiscard]] static std::expected<SysTerm, std::string> variable(std::string_view name);

  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  explicit SysTerm(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A template: only a string literal of the program makes one.
class UpdateTemplate {
 public:
  template <std::size_t N>
  consteval UpdateTemplate(const char (&text)[N])  // NOLINT: made from literals only
      : text_(text, N - 1), holes_(count_holes(std::string_view(text, N - 1))) {}

  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] std::size_t holes() const { return holes_; }

 private:
  static consteval std::size_t count_holes(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '{' && text[i + 1] == '}') ++n;
    }
    return n;
  }
  std::string_view text_;
  std::size_t holes_;
};

// The template with its holes filled in order. A count of terms that differs from the holes is
// a fault of the calling code: it aborts with a message.
[[nodiscard]] std::string compose_system_text(const UpdateTemplate& pattern,
                                              std::initializer_list<SysTerm> terms);

}  // namespace zinq::workspaces::sys
