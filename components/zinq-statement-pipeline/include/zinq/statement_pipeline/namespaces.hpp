// The namespace registry of a workspace: its prefix declarations, kept as triples of the system
// graph "urn:zinq:namespaces" in the SHACL prefix-declaration vocabulary, so that they travel
// and replicate with the workspace's data.
//
//   <urn:zinq:namespaces>        sh:declare    <urn:zinq:namespaces:PREFIX>
//   <urn:zinq:namespaces:PREFIX> sh:prefix     "PREFIX"
//   <urn:zinq:namespaces:PREFIX> sh:namespace  "NAMESPACE"
//
// The declaration node is the prefix percent-encoded (every byte of a character that is not an
// ASCII letter or digit, "-", ".", "_", "~" or a ucschar of RFC 3987, as "%XX" in upper case),
// so any text can be a prefix; a prefix of letters, digits, "-", "_" and "." stands unchanged.
//
// Every write is SPARQL text run by the update runner as the node itself (the graph is a
// system graph): one commit, then the inferred-workspace rebuilds. The workspace operations
// below never write into a live state: they hand the text to the workspace as a system update,
// which lands on a write branch of its own and then in "main" like every other write. Setting a prefix removes its
// declaration and inserts the new one in that same single update, so a failed set keeps the
// old declaration. Applying a batch only adds: a prefix applied again holds both namespaces.
// Literals go through the SPARQL string quoting below and are stored byte for byte.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/core/vocabulary.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/executor/solution.hpp>
#include <zinq/protocol/records/workspace.hpp>
#include <zinq/statement_pipeline/update.hpp>

namespace zinq::storage {
class StorageContext;
}

namespace zinq::statement_pipeline {

inline constexpr std::string_view kNamespacesGraph = "urn:zinq:namespaces";
inline constexpr std::string_view kShaclNamespace = "http://www.w3.org/ns/shacl#";
inline constexpr std::string_view kShaclDeclare = "http://www.w3.org/ns/shacl#declare";
inline constexpr std::string_view kShaclPrefix = "http://www.w3.org/ns/shacl#prefix";
inline constexpr std::string_view kShaclNamespaceProperty = "http://www.w3.org/ns/shacl#namespace";

// The system's own vocabularies.
inline constexpr std::string_view kSystemVocabularyNamespace = core::kSysNamespace;
inline constexpr std::string_view kReleaseVocabularyNamespace = core::kRelNamespace;

// A SPARQL string literal: the text between double quotes, with backslash, double quote, line
// feed, carriage return and tab escaped by a backslash.
[[nodiscard]] std::string sparql_quote_string(std::string_view text);

// The namespace of an IRI: up to and including its first "#"; without "#", up to and including
// its last "/"; with neither, nothing.
[[nodiscard]] std::optional<std::string_view> split_iri_namespace(std::string_view iri);

// The prefix of one of the twelve well-known vocabularies whose namespace is exactly `iri`.
[[nodiscard]] std::optional<std::string_view> well_known_prefix_for_iri(std::string_view iri);

// "urn:zinq:namespaces:" and the prefix, percent-encoded as above.
[[nodiscard]] std::string namespace_declaration_node(std::string_view prefix);

// Readers of one solution row: the text of a variable's binding, or nothing (unbound, a
// prefixed name, another kind of term).
// A full IRI.
[[nodiscard]] std::optional<std::string_view> binding_string_value(const executor::Solution& row,
                                                                   std::string_view name);
// A full IRI, or a literal's lexical form.
[[nodiscard]] std::optional<std::string_view> binding_text(const executor::Solution& row,
                                                           std::string_view name);
// A literal's lexical form.
[[nodiscard]] std::optional<std::string_view> binding_literal_text(const executor::Solution& row,
                                                                   std::string_view name);

struct NamespaceDeclaration {
  std::string prefix;
  std::string namespace_iri;
  // The declared prefix is the well-known one of this namespace.
  bool well_known = false;
  friend bool operator==(const NamespaceDeclaration&, const NamespaceDeclaration&) = default;
};

// Every declared (prefix, namespace) pair, in the order the query gives them; a declaration
// without a prefix or a namespace is left out. `Execution` "list_namespaces: expected SELECT
// result" when the listing is not a table of solutions.
[[nodiscard]] asio::awaitable<std::expected<std::vector<NamespaceDeclaration>, core::QueryErrorKind>>
list_namespaces(const storage::StorageContext& context);

// The context is held exclusively by the caller for these writes.
// Removes the prefix's declaration (link and every triple of its node); commits even when the
// prefix was not declared.
[[nodiscard]] asio::awaitable<UpdateRun> remove_namespace_declaration(
    storage::StorageContext& context, std::string_view prefix, const RebuildHook& rebuild = {});
// Replaces the prefix's declaration with one for `namespace_text` (any text), in one commit.
[[nodiscard]] asio::awaitable<UpdateRun> set_namespace(storage::StorageContext& context,
                                                       std::string_view prefix,
                                                       std::string_view namespace_text,
                                                       const RebuildHook& rebuild = {});

// The update texts of the writes above, for a system update.
[[nodiscard]] std::string remove_namespace_text(std::string_view prefix);
[[nodiscard]] std::string set_namespace_text(std::string_view prefix,
                                             std::string_view namespace_text);
// The prefixes must have passed refused_prefix_reason; the list must not be empty.
[[nodiscard]] std::string apply_namespace_entries_text(
    const std::vector<protocol::NamespaceEntry>& entries);

// The text after "failed to apply namespaces: " for a prefix that may not stand in an IRI
// reference, or nothing when the prefix is fine.
[[nodiscard]] std::optional<std::string> refused_prefix_reason(std::string_view prefix);

// Adds one declaration per entry (in list order) in one update; an empty list writes nothing.
// A prefix holding a character up to U+0020, < > { } | ^ ` " or \ is refused before anything
// is written: the error's text is what follows "failed to apply namespaces: ".
[[nodiscard]] asio::awaitable<UpdateRun> apply_namespace_entries(
    storage::StorageContext& context, const std::vector<protocol::NamespaceEntry>& entries,
    const RebuildHook& rebuild = {});

// ---------------------------------------------------------------------------------------
// The workspace operations. The workspace service has checked the caller before it comes here.

// An open workspace, as the registry needs it.
class NamespaceWorkspace {
 public:
  virtual ~NamespaceWorkspace() = default;
  // Applies the update text as the node's own system update: on a write branch of its own,
  // landed in "main" (its head, live state and head file) before it returns, with whatever the
  // workspace rebuilds after a commit. The error's display text otherwise.
  [[nodiscard]] virtual asio::awaitable<std::expected<void, std::string>> system_update(
      std::string update_text, std::string commit_message) = 0;
};

// The node's registry of open workspaces: the loaded one, opened when it is not open.
class NamespaceWorkspaceOpener {
 public:
  virtual ~NamespaceWorkspaceOpener() = default;
  [[nodiscard]] virtual asio::awaitable<std::expected<std::shared_ptr<NamespaceWorkspace>, std::string>>
  registry_get_or_open(const core::WorkspaceId& workspace) = 0;
};

// SetNamespace: `Ack`; "NOT_FOUND" "workspace not found: <id>"; "INTERNAL" "failed to set
// namespace: <error>". Every answer carries `version`.
[[nodiscard]] asio::awaitable<protocol::WorkspaceResponse> set_namespace_service(
    NamespaceWorkspaceOpener& opener, const core::WorkspaceId& workspace, std::string_view prefix,
    std::string_view namespace_text, std::uint32_t version);

// ApplyNamespaces: `Ack`; "NOT_FOUND"; "INTERNAL" "failed to apply namespaces: <error>".
[[nodiscard]] asio::awaitable<protocol::WorkspaceResponse> apply_namespaces(
    NamespaceWorkspaceOpener& opener, const core::WorkspaceId& workspace,
    const std::vector<protocol::NamespaceEntry>& entries, std::uint32_t version);

// DeleteNamespace: `Ack`; "NOT_FOUND"; "INTERNAL" "failed to delete namespace: <error>".
[[nodiscard]] asio::awaitable<protocol::WorkspaceResponse> delete_namespace(
    NamespaceWorkspaceOpener& opener, const core::WorkspaceId& workspace, std::string_view prefix,
    std::uint32_t version);

}  // namespace zinq::statement_pipeline
