/*
 * Composes SPARQL text for system statements out of IRIs, escaped literals and variable names.
 * Each piece becomes a SysTerm, and compose_system_text puts the terms into the holes of a
 * template in order. Bad input to the checked factories comes back as an error, while a failed
 * vocabulary term or a wrong number of terms aborts the process.
 */
#include "zinq/workspaces/system_update_text.hpp"

#include <cstdio>
#include <cstdlib>

#include <zinq/iri/iri.hpp>
#include <zinq/storage/storage_utils.hpp>

namespace zinq::workspaces::sys {

namespace {

// Bytes that IRIREF does not admit; bytes of 0x80 and above belong to UTF-8 sequences, which
// the IRI parser checks.
bool forbidden_in_iriref(unsigned char c) {
  return c <= 0x20 || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
         c == '^' || c == '`' || c == '\\' || c == 0x7F;
}

bool is_var_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// These three wrap the identifier's own text without calling `checked`, so they rely on the core
// types to yield well-formed IRIs.
SysIri SysIri::of(const core::WorkspaceId& workspace) { return SysIri(workspace.urn()); }
SysIri SysIri::of(const core::DidKey& identity) { return SysIri(identity.text()); }
SysIri SysIri::of(const core::NodeId& node) { return SysIri(node.did()); }

std::expected<SysIri, std::string> SysIri::vocabulary(std::string_view local) {
  return checked(sys_iri(local));
}

std::expected<SysIri, std::string> SysIri::checked(std::string_view text) {
  bool safe = !text.empty();
  for (char c : text) {
    // The cast matters where char is signed: byte 0xC3 would be negative, fall under the `<= 0x20`
    // test and reject valid UTF-8.
    if (forbidden_in_iriref(static_cast<unsigned char>(c))) {
      safe = false;
      break;
    }
  }
  if (!safe || !iri::Iri::parse(text)) {
    return std::unexpected("not a safe IRI for a system update: <" + std::string(text) + ">");
  }
  return SysIri(std::string(text));
}

namespace {

// Lets the vocab functions return a plain SysIri. Text that can legitimately be wrong belongs in
// SysIri::checked, which reports the failure instead of ending the process.
SysIri known_or_abort(std::expected<SysIri, std::string> iri) {
  if (!iri) {
    std::fprintf(stderr, "system vocabulary term is not a safe IRI: %s\n", iri.error().c_str());
    std::abort();
  }
  return std::move(*iri);
}

}  // namespace

SysIri vocab(std::string_view local) { return known_or_abort(SysIri::vocabulary(local)); }
SysIri vocab(MemberRole role) { return known_or_abort(SysIri::checked(individual_iri(role))); }
SysIri vocab(MemberState state) { return known_or_abort(SysIri::checked(individual_iri(state))); }
SysIri vocab(MountType type) { return known_or_abort(SysIri::checked(individual_iri(type))); }
SysIri vocab(RetentionKind kind) { return known_or_abort(SysIri::checked(individual_iri(kind))); }
SysIri known_iri(std::string_view constant) { return known_or_abort(SysIri::checked(constant)); }

SysTerm::SysTerm(const SysIri& iri) : text_("<" + iri.text() + ">") {}

SysTerm SysTerm::literal(std::string_view text) {
  return SysTerm("\"" + storage::escape_sparql_literal(text) + "\"");
}

SysTerm SysTerm::typed_literal(std::string_view text, const SysIri& datatype) {
  return SysTerm("\"" + storage::escape_sparql_literal(text) + "\"^^<" + datatype.text() + ">");
}

// Takes the name without its question mark: "row_1" becomes ?row_1, while "a-b" and the empty name
// are refused.
std::expected<SysTerm, std::string> SysTerm::variable(std::string_view name) {
  bool valid = !name.empty();
  for (char c : name) valid = valid && is_var_char(c);
  if (!valid) return std::unexpected("not a variable name: " + std::string(name));
  return SysTerm("?" + std::string(name));
}

std::string compose_system_text(const UpdateTemplate& pattern,
                                std::initializer_list<SysTerm> terms) {
  // The loop below advances `next` without testing for the end, so the counts must agree before it
  // starts.
  if (terms.size() != pattern.holes()) {
    std::fprintf(stderr, "system text template has %zu holes, given %zu terms: %.*s\n",
                 pattern.holes(), terms.size(), static_cast<int>(pattern.text().size()),
                 pattern.text().data());
    std::abort();
  }
  const std::string_view text = pattern.text();
  std::string out;
  out.reserve(text.size() + 64 * terms.size());
  auto next = terms.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the adjacent pair {} is a hole. The template `{ {} a {} }` with <urn:a> and <urn:b>
    // gives `{ <urn:a> a <urn:b> }`, its outer braces copied as they are.
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}') {
      out += (next++)->text();
      // Steps over the closing brace. Inserted text is not scanned again, so a literal that itself
      // contains {} takes no further term.
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace zinq::workspaces::sys
