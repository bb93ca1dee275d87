/*
 * Turns what a user typed for a workspace into a WorkspaceId or an error text.
 * resolve_workspace_ref parses the text and hands the result to resolve_parsed_workspace_ref,
 * which answers a URN at once, tries a UUID against the node one kind at a time, and matches the
 * other forms first against the node's own list and then against a network query.
 * match_workspace_ref does the comparing in both passes and needs no connection. Discovered
 * entries go through distinct_workspaces before matching, because every matching entry is passed
 * on as a separate candidate.
 */
#include "zinq/cli/workspace_resolve.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>
#include <utility>

#include "zinq/client_quic/service_calls.hpp"

namespace zinq::cli {
namespace {

// Folds only A to Z, so "3FA" equals "3fa" while bytes above 0x7F must match exactly; the result
// does not depend on the locale.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view short_id_of(const protocol::WorkspaceProfile& entry) {
  return core::short_id_suffix(entry.workspace_id.urn());
}

// Reduces the entries that satisfy keep to id and name pairs, in input order and with duplicates
// kept, which is the form decide_workspace_match takes.
template <class Keep>
std::vector<core::KnownWorkspace> known_where(std::span<const protocol::WorkspaceProfile> entries,
                                              Keep keep) {
  std::vector<core::KnownWorkspace> out;
  for (const auto& entry : entries) {
    if (keep(entry)) out.push_back({entry.workspace_id, entry.name.str()});
  }
  return out;
}

}  // namespace

// The comparison is exact and case-sensitive, unlike that of short ids, and it returns copies of
// the entries.
std::vector<protocol::WorkspaceProfile> workspaces_with_name(
    std::span<const protocol::WorkspaceProfile> entries, std::string_view name) {
  std::vector<protocol::WorkspaceProfile> out;
  for (const auto& entry : entries) {
    if (entry.name.as_str() == name) out.push_back(entry);
  }
  return out;
}

std::expected<core::WorkspaceId, std::string> match_workspace_ref(
    const core::WorkspaceRef& reference, std::span<const protocol::WorkspaceProfile> entries) {
  using Ref = core::WorkspaceRef;
  // A URN already carries the full id, so it is accepted even when no entry has it.
  if (const auto* urn = reference.get_if<Ref::Urn>()) return urn->id;
  if (const auto* uuid = reference.get_if<Ref::UuidRef>()) {
    auto matches = known_where(entries, [&](const auto& e) { return e.workspace_id.uuid() == uuid->uuid; });
    return core::decide_workspace_match(uuid->uuid.to_string(), matches);
  }
  if (const auto* short_id = reference.get_if<Ref::ShortId>()) {
    auto matches = known_where(
        entries, [&](const auto& e) { return equal_ignoring_ascii_case(short_id_of(e), short_id->text); });
    return core::decide_workspace_match(short_id->text, matches);
  }
  if (const auto* both = reference.get_if<Ref::NameWithShortId>()) {
    auto matches = known_where(entries, [&](const auto& e) {
      return e.name == both->name && equal_ignoring_ascii_case(short_id_of(e), both->short_id);
    });
    // The label is rebuilt as name, hyphen, short id: name "notes" with short id "3fa" is reported
    // as "notes-3fa".
    return core::decide_workspace_match(both->name.str() + "-" + both->short_id, matches);
  }
  if (const auto* name = reference.get_if<Ref::Name>()) {
    auto named = workspaces_with_name(entries, name->name.as_str());
    auto matches = known_where(named, [](const auto&) { return true; });
    return core::decide_workspace_match(name->name.as_str(), matches);
  }
  // Text is the last form left, so std::get relies on the branches above covering the others; a
  // new form without a branch would throw here.
  const auto& text = std::get<Ref::Text>(reference.value).text;
  auto named = workspaces_with_name(entries, text);
  // Exactly one exact name match resolves. Two entries with the same name go the same way as none.
  if (named.size() == 1) return named.front().workspace_id;
  // Free text never explains an ambiguity: it was not a name the user could have meant exactly.
  return core::decide_workspace_match(text, {});
}

std::vector<protocol::WorkspaceProfile> distinct_workspaces(
    std::vector<protocol::WorkspaceProfile> entries) {
  std::unordered_set<std::string> seen;
  std::vector<protocol::WorkspaceProfile> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    // insert reports true only for the first entry with a given URN, so that one is kept, the
    // order is preserved, and later profiles are dropped even if their other fields differ.
    if (seen.insert(entry.workspace_id.urn()).second) out.push_back(std::move(entry));
  }
  return out;
}

// The reference is taken by value so that it lives in the coroutine frame: the pointers from
// get_if stay valid across each co_await. The client is only referenced and must outlive the call.
asio::awaitable<std::expected<core::WorkspaceId, std::string>> resolve_parsed_workspace_ref(
    client_quic::QuicClient& client, core::WorkspaceRef reference) {
  using Ref = core::WorkspaceRef;
  if (const auto* urn = reference.get_if<Ref::Urn>()) co_return urn->id;

  if (const auto* uuid = reference.get_if<Ref::UuidRef>()) {
    // A bare UUID does not say its kind, so each kind is asked about in this order, one request
    // after the other. If a UUID exists under two kinds, the earlier one wins.
    static constexpr std::array kinds = {core::WorkspaceKind::Workspace, core::WorkspaceKind::Wallet,
                                         core::WorkspaceKind::System, core::WorkspaceKind::HostRoot,
                                         core::WorkspaceKind::Derived};
    std::optional<core::WorkspaceId> first;
    for (const auto kind : kinds) {
      const core::WorkspaceId candidate = core::workspace_id_from_parts(kind, uuid->uuid);
      if (!first) first = candidate;
      // Any failure, unknown id or lost request alike, only moves on to the next kind.
      if (auto detail = co_await client_quic::request_workspace_detail(client, candidate)) {
        co_return candidate;
      }
    }
    // When no probe succeeds, the answer is still an id, the Workspace kind with this UUID, so a
    // UUID reference yields no error from this function.
    co_return *first;
  }

  protocol::WorkspaceFilter filter;
  filter.caller_did = "did:key:anonymous";
  filter.scope = protocol::WorkspaceFilterScope::All;
  auto listed = co_await client_quic::request_workspace_list(client, std::move(filter));
  // Without the node's list there is nothing to fall back on, so the search ends here with the
  // request's error and no network query is made.
  if (!listed) co_return std::unexpected(listed.error().to_string());
  auto local = match_workspace_ref(reference, listed->workspaces);
  if (local) co_return local;

  std::vector<protocol::WorkspaceCriterion> criteria;
  criteria.push_back(protocol::WorkspaceCriterion{
      protocol::WorkspaceCriterion::HasKind{protocol::WorkspaceKind::Workspace}});
  auto stream = co_await client_quic::open_workspace_query_stream(
      client, criteria, kWorkspaceDiscoveryMaxResults, kWorkspaceDiscoveryHops,
      client.session_token, std::nullopt);
  // From here on local holds an error. Each way discovery can fail returns that error, so the user
  // reads about the reference and not about the query.
  if (!stream) co_return local;
  std::vector<protocol::WorkspaceProfile> discovered;
  for (;;) {
    auto item = co_await client_quic::read_workspace_query_item(*stream);
    // A read error in mid-stream drops the entries collected so far; an empty item is the normal
    // end of the stream and leads on to matching.
    if (!item) co_return local;
    if (!*item) break;
    discovered.push_back(std::move((*item)->profile));
  }
  // Peers that host the same workspace each offer it: one workspace, one match.
  discovered = distinct_workspaces(std::move(discovered));
  if (auto remote = match_workspace_ref(reference, discovered)) co_return remote;
  co_return local;
}

asio::awaitable<std::expected<core::WorkspaceId, std::string>> resolve_workspace_ref(
    client_quic::QuicClient& client, std::string ref) {
  auto parsed = core::parse_workspace_ref(ref);
  // Text that does not parse is refused before any request is sent.
  if (!parsed) co_return std::unexpected(parsed.error().to_string());
  co_return co_await resolve_parsed_workspace_ref(client, std::move(*parsed));
}

}  // namespace zinq::cli
