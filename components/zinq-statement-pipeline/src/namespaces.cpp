/*
 * Keeps a workspace's prefix declarations as quads in one named graph, written with the SHACL
 * declaration terms. Each prefix has a node whose IRI is derived from the prefix, so a declaration
 * can be replaced or removed knowing the prefix alone. The changes are built as SPARQL update
 * text, which takes one of two routes: straight onto a storage context as a system update with a
 * rebuild hook, or through an opened workspace's system_update, answered with a protocol response.
 * Reading goes through an ordinary SELECT.
 */
#include <zinq/statement_pipeline/namespaces.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <variant>

#include <zinq/iri/utf8.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/storage/storage_utils.hpp>

namespace zinq::statement_pipeline {

namespace {

using QueryError = core::QueryErrorKind;

struct WellKnown {
  std::string_view prefix;
  std::string_view namespace_iri;
};

// Sorted by prefix.
constexpr std::array<WellKnown, 12> kWellKnown = {{
    {"dcat", "http://www.w3.org/ns/dcat#"},
    {"dcterms", "http://purl.org/dc/terms/"},
    {"foaf", "http://xmlns.com/foaf/0.1/"},
    {"owl", "http://www.w3.org/2002/07/owl#"},
    {"prov", "http://www.w3.org/ns/prov#"},
    {"rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#"},
    {"rdfs", "http://www.w3.org/2000/01/rdf-schema#"},
    {"rel", kReleaseVocabularyNamespace},
    {"sh", kShaclNamespace},
    {"skos", "http://www.w3.org/2004/02/skos/core#"},
    {"sys", kSystemVocabularyNamespace},
    {"xsd", "http://www.w3.org/2001/XMLSchema#"},
}};

// Tells which characters beyond ASCII stand unencoded in a declaration node's IRI. The first three
// ranges leave out the surrogates and private use characters (0xD800 to 0xF8FF) and 0xFDD0 to
// 0xFDEF.
bool is_ucschar(std::uint32_t c) {
  if (c >= 0xA0 && c <= 0xD7FF) return true;
  if (c >= 0xF900 && c <= 0xFDCF) return true;
  if (c >= 0xFDF0 && c <= 0xFFEF) return true;
  if (c >= 0x10000 && c <= 0xEFFFD) {
    // The planes 1 to 14, each without its last two code points.
    return (c & 0xFFFF) <= 0xFFFD;
  }
  return false;
}

// "%" is not among these, so a percent sign in a prefix is itself encoded and cannot be mistaken
// for an escape.
bool is_unreserved_ascii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The high four bits give the first digit and the low four the second: a space, 0x20, becomes
// "%20".
void percent_encode(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

// Nothing is escaped here, so the caller must pass text that can stand between angle brackets; a
// prefix gets there through namespace_declaration_node.
std::string iri_text(std::string_view iri) { return "<" + std::string(iri) + ">"; }

// The two triple patterns that find one declaration: the link to the node and every triple of
// the node.
std::string declaration_patterns(std::string_view node) {
  return iri_text(kNamespacesGraph) + " " + iri_text(kShaclDeclare) + " " + iri_text(node) + " . " + iri_text(node) +
         " ?p ?o .";
}

// The same patterns serve as template and as condition, so the link and every triple of the node
// go, whatever their predicates. If the prefix is not declared, the condition has no solution and
// nothing is deleted.
std::string removal_text(std::string_view prefix) {
  const std::string node = namespace_declaration_node(prefix);
  const std::string patterns = declaration_patterns(node);
  return "DELETE { GRAPH " + iri_text(kNamespacesGraph) + " { " + patterns + " } }\nWHERE { GRAPH " +
         iri_text(kNamespacesGraph) + " { " + patterns + " } }";
}

// Writes the three triples of a declaration: the link from the graph's IRI to the node, the prefix
// and the namespace. The last two are quoted strings, so the namespace is stored as a literal and
// not as an IRI.
void append_declaration(std::string& text, std::string_view prefix, std::string_view namespace_text) {
  const std::string node = iri_text(namespace_declaration_node(prefix));
  text += "  " + iri_text(kNamespacesGraph) + " " + iri_text(kShaclDeclare) + " " + node + " .\n";
  text += "  " + node + " " + iri_text(kShaclPrefix) + " " + sparql_quote_string(prefix) + " .\n";
  text += "  " + node + " " + iri_text(kShaclNamespaceProperty) + " " +
          sparql_quote_string(namespace_text) + " .\n";
}

// Declares sh for whoever reads the text in a log; the terms themselves are written in full,
// which the parser resolves faster than prefixed names (a batch holds thousands of them).
std::string update_prologue() { return "PREFIX sh: " + iri_text(kShaclNamespace) + "\n"; }

// Parses and runs a system update on the context.
asio::awaitable<UpdateRun> run_system_update(storage::StorageContext& context,
                                             const std::string& text, const RebuildHook& rebuild) {
  auto parsed = parse_sparql::parse_sparql(text);
  if (!parsed) co_return std::unexpected(QueryError(QueryError::Parse{parsed.error()}));
  // Nothing cancels the registry's own statements.
  const runtime::CancellationToken cancellation;
  UpdateOptions options;
  // A user's writes into a system graph are refused; the System caller is not held to that.
  options.caller = UpdateCaller::System;
  options.rebuild = rebuild;
  co_return co_await execute_sparql_update(*parsed, context, cancellation, options);
}

protocol::WorkspaceResponse ok_response(std::uint32_t version) {
  protocol::WorkspaceResponse response;
  response.version = version;
  response.result.value = protocol::WorkspaceResult::Ok{
      protocol::WorkspacePayload{protocol::WorkspacePayload::Ack{}}};
  return response;
}

// The code is the machine-readable part and the message the text for people; `version` is handed
// back as the caller gave it, as in ok_response.
protocol::WorkspaceResponse error_response(std::string code, std::string message,
                                           std::uint32_t version) {
  protocol::WorkspaceResponse response;
  response.version = version;
  response.result.value =
      protocol::WorkspaceResult::Error{protocol::WorkspaceError{std::move(code), std::move(message)}};
  return response;
}

protocol::WorkspaceResponse not_found(const core::WorkspaceId& workspace, std::uint32_t version) {
  return error_response("NOT_FOUND", "workspace not found: " + workspace.urn(), version);
}

// Runs the update text on the workspace as a system update of its own.
asio::awaitable<protocol::WorkspaceResponse> system_write(NamespaceWorkspaceOpener& opener,
                                                          const core::WorkspaceId& workspace,
                                                          std::uint32_t version,
                                                          std::string_view failure,
                                                          std::string text,
                                                          std::string commit_message) {
  auto handle = co_await opener.registry_get_or_open(workspace);
  // A failure to open and a null handle are both answered as NOT_FOUND, and the opener's own error
  // is not passed on.
  if (!handle || *handle == nullptr) co_return not_found(workspace, version);
  auto done = co_await (*handle)->system_update(std::move(text), std::move(commit_message));
  // The error is appended straight to `failure`, which therefore has to end in its own separator,
  // as in "failed to set namespace: ".
  if (!done) co_return error_response("INTERNAL", std::string(failure) + done.error(), version);
  co_return ok_response(version);
}

}  // namespace

// Escapes first and then adds the quotes, so that a quote inside the text cannot end the literal.
std::string sparql_quote_string(std::string_view text) {
  return "\"" + storage::escape_sparql_literal(text) + "\"";
}

// The first "#" wins over any slash, and otherwise the last "/" is taken: "urn:a/b#c/d" gives
// "urn:a/b#", "urn:a/b/c" gives "urn:a/b/", and "urn:x" gives nothing. The result is a view into
// the argument and lives no longer than its text.
std::optional<std::string_view> split_iri_namespace(std::string_view iri) {
  if (const auto hash = iri.find('#'); hash != std::string_view::npos) return iri.substr(0, hash + 1);
  if (const auto slash = iri.rfind('/'); slash != std::string_view::npos) {
    return iri.substr(0, slash + 1);
  }
  return std::nullopt;
}

// The comparison is exact, so a namespace without its final "#" or "/" is not found.
std::optional<std::string_view> well_known_prefix_for_iri(std::string_view iri) {
  for (const auto& row : kWellKnown) {
    if (row.namespace_iri == iri) return row.prefix;
  }
  return std::nullopt;
}

// The graph's IRI, a colon and the prefix with its unsuitable characters percent-encoded. "a b"
// ends in "a%20b" and "a%20b" in "a%2520b", so two different prefixes never share a node. An empty
// prefix gives a node ending in the colon. Changing the encoding would cut off declarations
// already stored, since removal finds them by this IRI.
std::string namespace_declaration_node(std::string_view prefix) {
  std::string out(kNamespacesGraph);
  out.push_back(':');
  for (std::size_t at = 0; at < prefix.size();) {
    const auto c = static_cast<unsigned char>(prefix[at]);
    if (c < 0x80) {
      if (is_unreserved_ascii(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        percent_encode(out, c);
      }
      ++at;
      continue;
    }
    std::size_t length = 0;
    const char32_t code_point = iri::decode_utf8_char(prefix, at, length);
    // Advancing by a single byte lets the decoder try again at the next one, so one bad byte does
    // not swallow the valid characters after it.
    if (code_point == iri::kUtf8Invalid) {
      // A byte that is no part of a character is encoded on its own.
      percent_encode(out, c);
      ++at;
    } else if (is_ucschar(code_point)) {
      out.append(prefix.substr(at, length));
      at += length;
    } else {
      // A valid character outside the accepted ranges, a private use one for instance, is encoded
      // byte by byte from its UTF-8 form.
      for (std::size_t i = 0; i < length; ++i) {
        percent_encode(out, static_cast<unsigned char>(prefix[at + i]));
      }
      at += length;
    }
  }
  return out;
}

// Gives nothing both for an unbound variable and for a value that is not a full IRI, so callers
// cannot tell the two apart. The view is tied to the row, which is why list_namespaces copies it.
std::optional<std::string_view> binding_string_value(const executor::Solution& row,
                                                     std::string_view name) {
  const algebra::TermPattern* value = row.find(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* ref = std::get_if<algebra::IriRef>(value); ref != nullptr && ref->is_full()) {
    return ref->full().text();
  }
  return std::nullopt;
}

std::optional<std::string_view> binding_literal_text(const executor::Solution& row,
                                                     std::string_view name) {
  const algebra::TermPattern* value = row.find(name);
  if (value == nullptr) return std::nullopt;
  // The text alone is returned; a datatype or language on the literal plays no part.
  if (const auto* literal = std::get_if<algebra::PatternLiteral>(value)) return literal->value;
  return std::nullopt;
}

std::optional<std::string_view> binding_text(const executor::Solution& row, std::string_view name) {
  // The IRI is tried first, then the literal, so a namespace can be read in either form.
  if (auto iri = binding_string_value(row, name)) return iri;
  return binding_literal_text(row, name);
}

// Reads the declarations with one SELECT over the namespaces graph. A declaration must have both a
// prefix and a namespace to match the pattern, and the order of the result is whatever the query
// gives, as no ORDER BY is set.
asio::awaitable<std::expected<std::vector<NamespaceDeclaration>, core::QueryErrorKind>>
list_namespaces(const storage::StorageContext& context) {
  const std::string graph = iri_text(kNamespacesGraph);
  const std::string text = "SELECT ?prefix ?namespace WHERE { GRAPH " + graph + " { " + graph + " " +
                           iri_text(kShaclDeclare) + " ?decl . ?decl " + iri_text(kShaclPrefix) +
                           " ?prefix ; " + iri_text(kShaclNamespaceProperty) + " ?namespace . } }";
  const runtime::CancellationToken cancellation;
  auto run = co_await execute_query(context, text, {}, cancellation);
  if (!run) co_return std::unexpected(std::move(run.error()));
  const auto* solutions = std::get_if<SolutionsResult>(&run->result);
  if (solutions == nullptr) {
    co_return std::unexpected(QueryError(QueryError::Execution{"list_namespaces: expected SELECT result"}));
  }
  std::vector<NamespaceDeclaration> out;
  for (const executor::Solution& row : solutions->rows) {
    const auto prefix = binding_literal_text(row, "prefix");
    const auto namespace_text = binding_text(row, "namespace");
    // A row whose prefix is not a literal, or whose namespace is neither IRI nor literal, is left
    // out without failing the whole list.
    if (!prefix || !namespace_text) continue;
    const auto known = well_known_prefix_for_iri(*namespace_text);
    // The flag is true only when the declared prefix is the one the table has for that namespace:
    // "foaf" for the FOAF namespace sets it, "f" for the same namespace does not.
    out.push_back(NamespaceDeclaration{std::string(*prefix), std::string(*namespace_text),
                                       known.has_value() && *known == *prefix});
  }
  co_return out;
}

std::string remove_namespace_text(std::string_view prefix) {
  return update_prologue() + removal_text(prefix);
}

// The removal has to come first: operations run in order and each sees the writes before it, so a
// removal placed second would delete the new declaration as well.
std::string set_namespace_text(std::string_view prefix, std::string_view namespace_text) {
  // The removal and the insertion are one statement: one commit, and a failure leaves the old
  // declaration in place.
  std::string text = update_prologue() + removal_text(prefix) + " ;\nINSERT DATA { GRAPH " +
                     iri_text(kNamespacesGraph) + " {\n";
  append_declaration(text, prefix, namespace_text);
  text += "} }";
  return text;
}

// Puts the whole batch into one INSERT DATA, so it is applied together or not at all. It inserts
// only, without the removal that set_namespace_text puts first. Both callers return before this
// for an empty list.
std::string apply_namespace_entries_text(const std::vector<protocol::NamespaceEntry>& entries) {
  std::string text = update_prologue() + "INSERT DATA { GRAPH " + iri_text(kNamespacesGraph) + " {\n";
  for (const auto& entry : entries) append_declaration(text, entry.prefix, entry.namespace_iri);
  text += "} }";
  return text;
}

asio::awaitable<UpdateRun> remove_namespace_declaration(storage::StorageContext& context,
                                                        std::string_view prefix,
                                                        const RebuildHook& rebuild) {
  co_return co_await run_system_update(context, remove_namespace_text(prefix), rebuild);
}

asio::awaitable<UpdateRun> set_namespace(storage::StorageContext& context, std::string_view prefix,
                                         std::string_view namespace_text,
                                         const RebuildHook& rebuild) {
  co_return co_await run_system_update(context, set_namespace_text(prefix, namespace_text), rebuild);
}

// Returns the message for the first refused character, or nothing if the prefix may be used. An
// empty prefix passes.
std::optional<std::string> refused_prefix_reason(std::string_view prefix) {
  static constexpr std::string_view kRefused = "<>{}|^`\"\\";
  for (const char ch : prefix) {
    // Read as unsigned, because with a signed char the bytes from 0x80 up would be negative, fall
    // under the limit of 0x20 and get a prefix such as "é" refused.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || kRefused.find(ch) != std::string_view::npos) {
      return "prefix " + sparql_quote_string(prefix) +
             " holds a character that may not stand in an IRI reference";
    }
  }
  return std::nullopt;
}

asio::awaitable<UpdateRun> apply_namespace_entries(
    storage::StorageContext& context, const std::vector<protocol::NamespaceEntry>& entries,
    const RebuildHook& rebuild) {
  // Every entry is checked before the text is built, so one refused prefix fails the batch with
  // nothing written.
  for (const auto& entry : entries) {
    if (auto reason = refused_prefix_reason(entry.prefix)) {
      co_return std::unexpected(QueryError(QueryError::Execution{std::move(*reason)}));
    }
  }
  // An empty batch succeeds without a commit and without running the rebuild hook.
  if (entries.empty()) co_return UpdateRun{};
  co_return co_await run_system_update(context, apply_namespace_entries_text(entries), rebuild);
}

asio::awaitable<protocol::WorkspaceResponse> set_namespace_service(
    NamespaceWorkspaceOpener& opener, const core::WorkspaceId& workspace, std::string_view prefix,
    std::string_view namespace_text, std::uint32_t version) {
  // Built outside the co_await expression: GCC 12 destroys such temporaries twice.
  std::string text = set_namespace_text(prefix, namespace_text);
  // The prefix goes into the commit message as given, without the encoding its node has.
  std::string message = "set namespace " + std::string(prefix);
  co_return co_await system_write(opener, workspace, version, "failed to set namespace: ",
                                  std::move(text), std::move(message));
}

asio::awaitable<protocol::WorkspaceResponse> apply_namespaces(
    NamespaceWorkspaceOpener& opener, const core::WorkspaceId& workspace,
    const std::vector<protocol::NamespaceEntry>& entries, std::uint32_t version) {
  // Opened before the entries are looked at, so a missing workspace is reported even for an empty
  // batch or a refused prefix. The handle is then used directly, since system_write would open the
  // workspace a second time.
  auto handle = co_await opener.registry_get_or_open(workspace);
  if (!handle || *handle == nullptr) co_return not_found(workspace, version);
  // A refused prefix fails before anything is built or written.
  for (const auto& entry : entries) {
    if (auto reason = refused_prefix_reason(entry.prefix)) {
      co_return error_response("INTERNAL", "failed to apply namespaces: " + *reason, version);
    }
  }
  if (entries.empty()) co_return ok_response(version);
  std::string text = apply_namespace_entries_text(entries);
  std::string message = "apply namespaces";
  auto done = co_await (*handle)->system_update(std::move(text), std::move(message));
  if (!done) {
    // A failed update and a refused prefix share the code INTERNAL and the same opening words;
    // only the rest of the message tells them apart.
    co_return error_response("INTERNAL", "failed to apply namespaces: " + done.error(), version);
  }
  co_return ok_response(version);
}

// Deleting a prefix that is not declared is no error of its own: the update matches nothing, and
// if it succeeds the answer is the same acknowledgement.
asio::awaitable<protocol::WorkspaceResponse> delete_namespace(NamespaceWorkspaceOpener& opener,
                                                              const core::WorkspaceId& workspace,
                                                              std::string_view prefix,
                                                              std::uint32_t version) {
  std::string text = remove_namespace_text(prefix);
  std::string message = "delete namespace " + std::string(prefix);
  co_return co_await system_write(opener, workspace, version, "failed to delete namespace: ",
                                  std::move(text), std::move(message));
}

}  // namespace zinq::statement_pipeline
