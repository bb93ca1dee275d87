/*
 * Keeps workspace master keys as hex literals in the keyring graph, the current key under one
 * property and the keys that rotation replaced under another. Reads compose a SELECT, run it
 * through one shared helper, turn each row's ?wmk into a key, and wipe the rows before returning.
 * Changes compose an update text and hand it to the branch-per-write path with a commit message. A
 * workspace should have one current key: equal duplicates are tolerated, differing ones fail the
 * read rather than have one picked. Error texts name the workspace or the kind of term, not the
 * key.
 */
#include "zinq/workspaces/capabilities/keyring.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/system_update_text.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

namespace zinq::workspaces {
namespace {

using sys::Solution;

using security::SecretText;

std::string ambiguous(const core::WorkspaceId& workspace) {
  return "keyring holds more than one key for workspace " + workspace.urn();
}

// What a term is, for an error text that must not carry the value (it may be a key).
std::string term_kind(const algebra::TermPattern& term) {
  if (std::holds_alternative<algebra::IriRef>(term) || std::holds_alternative<algebra::RdfType>(term)) {
    return "an IRI";
  }
  if (std::holds_alternative<algebra::PatternLiteral>(term)) return "a literal";
  return "a blank node or other term";
}

// The key of a row's ?wmk binding.
std::expected<WorkspaceMasterKey, std::string> row_key(const Solution& row) {
  const algebra::TermPattern* term = row.find("wmk");
  if (term == nullptr) return std::unexpected(std::string("keyring query returned no ?wmk binding"));
  auto text = sys::binding_as_string(row, "wmk");
  if (!text) return std::unexpected("expected literal, got: " + term_kind(*term));
  auto key = parse_wmk_hex(*text);
  // The text is wiped whether or not it parsed; from here on only the parsed key or an error text
  // that leaves the digits out goes back to the caller.
  security::secure_wipe_range(*text);
  return key;
}

// Runs a keyring query and puts `failed` in front of the store's error. The query text is taken by
// value, so the coroutine owns it; `failed` is only a view and must outlive the co_await, which
// the literals passed by the callers do.
asio::awaitable<std::expected<std::vector<Solution>, std::string>> keyring_select(
    const WorkspaceHandle& handle, std::string text, std::string_view failed) {
  auto rows = co_await sys::system_select(handle, std::move(text));
  if (!rows) co_return std::unexpected(std::string(failed) + rows.error());
  co_return std::move(*rows);
}

// Overwrites the key texts inside the query rows themselves, since row_key wipes only the string
// it extracted. Rows without a literal ?wmk are passed over. Reading a row after this call no
// longer gives its key.
void wipe_rows(std::vector<Solution>& rows) {
  for (const Solution& row : rows) {
    if (const auto* term = row.find("wmk")) {
      if (const auto* literal = std::get_if<algebra::PatternLiteral>(term)) {
        security::secure_wipe_range(const_cast<std::string&>(literal->value));
      }
    }
  }
}

// The texts, composed outside the coroutines (g++ 12 cannot hold a template made from a literal
// in a coroutine frame).
std::string lookup_text(const core::WorkspaceId& workspace) {
  // The {} slots are filled in list order: graph, workspace, property. The variable must stay
  // ?wmk, the name row_key and wipe_rows look for.
  return sys::compose_system_text("SELECT ?wmk WHERE { GRAPH {} { {} {} ?wmk } }",
                                  {sys::known_iri(sys::kKeyringGraph), sys::SysIri::of(workspace),
                                   sys::vocab(sys::term::kWorkspaceMasterKey)});
}

std::string list_text() {
  return sys::compose_system_text(
      "SELECT ?ws ?wmk WHERE { GRAPH {} { ?ws {} ?wmk } }",
      {sys::known_iri(sys::kKeyringGraph), sys::vocab(sys::term::kWorkspaceMasterKey)});
}

// Store replaces what was there (OPTIONAL: also when nothing was); rotate only replaces.
std::string replace_text(const core::WorkspaceId& workspace, std::string_view hex, bool store) {
  const auto graph = sys::known_iri(sys::kKeyringGraph);
  const auto ws = sys::SysIri::of(workspace);
  const auto property = sys::vocab(sys::term::kWorkspaceMasterKey);
  const auto old = *sys::SysTerm::variable("old");
  if (store) {
    // With no key present, ?old stays unbound: the DELETE pattern then yields nothing, while the
    // INSERT still runs. Deletion comes before insertion, so storing the key already held leaves
    // it in place.
    return sys::compose_system_text(
        "DELETE { GRAPH {} { {} {} {} } } INSERT { GRAPH {} { {} {} {} } } "
        "WHERE { OPTIONAL { GRAPH {} { {} {} {} } } }",
        {graph, ws, property, old, graph, ws, property, sys::SysTerm::literal(hex), graph, ws,
         property, old});
  }
  // The key replaced is kept as a retired one in the same write: a rotation that lost it would
  // leave every block it sealed unreadable.
  return sys::compose_system_text(
      "DELETE { GRAPH {} { {} {} {} } } INSERT { GRAPH {} { {} {} {} . {} {} {} } } "
      "WHERE { GRAPH {} { {} {} {} } }",
      {graph, ws, property, old, graph, ws, property, sys::SysTerm::literal(hex), ws,
       sys::vocab(sys::term::kRetiredWorkspaceMasterKey), old, graph, ws, property, old});
}

std::string retired_text(const core::WorkspaceId& workspace) {
  return sys::compose_system_text("SELECT ?wmk WHERE { GRAPH {} { {} {} ?wmk } }",
                                  {sys::known_iri(sys::kKeyringGraph), sys::SysIri::of(workspace),
                                   sys::vocab(sys::term::kRetiredWorkspaceMasterKey)});
}

}  // namespace

// The returned text contains the key in clear, so whoever holds it must treat it as a secret; the
// same goes for the rotate text.
std::string keyring_store_text(const core::WorkspaceId& workspace, std::string_view hex) {
  return replace_text(workspace, hex, true);
}

std::string keyring_rotate_text(const core::WorkspaceId& workspace, std::string_view hex) {
  return replace_text(workspace, hex, false);
}

std::string keyring_remove_text(const core::WorkspaceId& workspace) {
  const auto graph = sys::known_iri(sys::kKeyringGraph);
  const auto ws = sys::SysIri::of(workspace);
  const auto property = sys::vocab(sys::term::kWorkspaceMasterKey);
  const auto wmk = *sys::SysTerm::variable("wmk");
  const auto retired = sys::vocab(sys::term::kRetiredWorkspaceMasterKey);
  // Two operations joined by ";" rather than one WHERE with both properties: a joint pattern would
  // match nothing for a workspace that was never rotated, and its current key would stay.
  return sys::compose_system_text("DELETE { GRAPH {} { {} {} {} } } WHERE { GRAPH {} { {} {} {} } }",
                                  {graph, ws, property, wmk, graph, ws, property, wmk}) +
         " ;\n" +
         sys::compose_system_text("DELETE { GRAPH {} { {} {} {} } } WHERE { GRAPH {} { {} {} {} } }",
                                  {graph, ws, retired, wmk, graph, ws, retired, wmk});
}


asio::awaitable<std::expected<std::optional<WorkspaceMasterKey>, std::string>>
keyring_lookup_workspace_key(const WorkspaceHandle& handle, const core::WorkspaceId& workspace) {
  auto rows = co_await keyring_select(handle, lookup_text(workspace), "keyring lookup failed: ");
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::optional<WorkspaceMasterKey> found;
  // Starts out as success with no key, so an error is the only thing the loop has to record here.
  std::expected<std::optional<WorkspaceMasterKey>, std::string> result;
  for (const Solution& row : *rows) {
    auto key = row_key(row);
    if (!key) {
      result = std::unexpected(std::move(key.error()));
      // Leaves the loop instead of returning, so that wipe_rows below still runs on the failure
      // path.
      break;
    }
    if (found && !(*found == *key)) {
      result = std::unexpected(ambiguous(workspace));
      break;
    }
    found = std::move(*key);
  }
  wipe_rows(*rows);
  // With no rows, `found` is empty and the answer is success without a key, distinct from a failed
  // read.
  if (result) result = std::move(found);
  co_return result;
}

asio::awaitable<std::expected<std::vector<WorkspaceMasterKey>, std::string>>
keyring_lookup_retired_workspace_keys(const WorkspaceHandle& handle, const core::WorkspaceId& workspace) {
  auto rows = co_await keyring_select(handle, retired_text(workspace), "keyring lookup failed: ");
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::expected<std::vector<WorkspaceMasterKey>, std::string> result;
  for (const Solution& row : *rows) {
    auto key = row_key(row);
    if (!key) {
      result = std::unexpected(std::move(key.error()));
      break;
    }
    // Several retired keys are normal, so differing ones are collected, not refused. Repeats are
    // dropped: rows K1, K2, K1 give K1, K2.
    if (std::find(result->begin(), result->end(), *key) == result->end()) result->push_back(std::move(*key));
  }
  wipe_rows(*rows);
  co_return result;
}

asio::awaitable<std::expected<std::map<core::WorkspaceId, WorkspaceMasterKey>, std::string>>
keyring_list_workspace_keys(const WorkspaceHandle& handle) {
  auto rows = co_await keyring_select(handle, list_text(), "keyring list-all failed: ");
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::map<core::WorkspaceId, WorkspaceMasterKey> keys;
  std::optional<std::string> failure;
  for (const Solution& row : *rows) {
    const algebra::TermPattern* ws = row.find("ws");
    if (ws == nullptr) {
      failure = "keyring query returned no ?ws binding";
      break;
    }
    if (!row.contains("wmk")) {
      failure = "keyring query returned no ?wmk binding";
      break;
    }
    auto iri = sys::binding_as_iri(row, "ws");
    if (!iri) {
      // Rendering the term is acceptable here because it is the workspace's side of the row; a bad
      // ?wmk is described by its kind alone.
      failure = "expected IRI, got: " + algebra::render_term(*ws);
      break;
    }
    auto workspace = core::parse_workspace_id(*iri);
    if (!workspace) {
      failure = "invalid workspace ID in keyring: " + workspace.error().to_string();
      break;
    }
    auto key = row_key(row);
    if (!key) {
      failure = std::move(key.error());
      break;
    }
    // try_emplace leaves an existing entry alone, so a repeated workspace is compared with its
    // first key. Rows (A, K1), (B, K2), (A, K1) give two entries; a further (A, K3) fails the
    // whole listing.
    auto [it, fresh] = keys.try_emplace(*workspace, *key);
    if (!fresh && !(it->second == *key)) {
      failure = ambiguous(*workspace);
      break;
    }
  }
  wipe_rows(*rows);
  // One bad row fails the listing; the keys gathered so far are not handed out as a partial map.
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return keys;
}

asio::awaitable<std::expected<void, std::string>> keyring_store_workspace_key(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace,
    const WorkspaceMasterKey& key) {
  // The digits and the update text built from them both carry the key, so each sits in a
  // SecretText that lives until the write has finished.
  SecretText hex(wmk_to_hex(key));
  SecretText text(keyring_store_text(workspace, hex.text));
  co_return co_await branch_per_write_execute(handle, text.text, "keyring: store workspace key");
}

asio::awaitable<std::expected<void, std::string>> keyring_rotate_workspace_key(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace,
    const WorkspaceMasterKey& key) {
  SecretText hex(wmk_to_hex(key));
  SecretText text(keyring_rotate_text(workspace, hex.text));
  co_return co_await branch_per_write_execute(handle, text.text, "keyring: rotate workspace key");
}

// Takes the retired keys along with the current one, so blocks sealed under any of them can no
// longer be opened with a key from the keyring. The text holds no key, hence no SecretText.
asio::awaitable<std::expected<void, std::string>> keyring_remove_workspace_key(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace) {
  co_return co_await branch_per_write_execute(handle, keyring_remove_text(workspace),
                                              "keyring: remove workspace key");
}

}  // namespace zinq::workspaces
