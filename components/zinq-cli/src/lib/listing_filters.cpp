/*
 * Turns the options of node and workspace listings into protocol criteria and filters, and checks
 * rows against the same options on the client's side. Node options arrive as text and are
 * validated here, the first bad one ending the work with a message, while workspace options arrive
 * already parsed. Both row checks share one set of profile tests and end with the parent test; the
 * node variant puts a host test between them. The sort gives the rows a fixed order by name and
 * then by workspace id.
 */
#include "zinq/cli/listing_filters.hpp"

#include <algorithm>

namespace zinq::cli {
namespace {

using protocol::NodeCriterion;
using protocol::WorkspaceCriterion;

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}


// Whether `text` starts with `prefix`, ASCII letters compared without case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // The size test must come first: the comparison walks the whole prefix and would read past a
  // shorter text. An empty prefix matches everything.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return ascii_lower_char(a) == ascii_lower_char(b); });
}

// Compares exactly, so the caller has to lower the text first.
std::optional<NodeCriterion> kind_criterion(std::string_view kind) {
  if (kind == "host") return NodeCriterion{NodeCriterion::IsHost{}};
  if (kind == "gateway") return NodeCriterion{NodeCriterion::IsGateway{}};
  if (kind == "zivurerav") return NodeCriterion{NodeCriterion::IsZivurerav{}};
  return std::nullopt;
}

// The capabilities a node listing may ask for; the HTTP gateway is not among them.
std::optional<protocol::Capability> listed_capability(std::string_view name) {
  using protocol::Capability;
  if (name == "sparql") return Capability::Sparql;
  if (name == "cypher") return Capability::Cypher;
  if (name == "gql") return Capability::Gql;
  if (name == "delegation") return Capability::Delegation;
  if (name == "branch") return Capability::Branch;
  return std::nullopt;
}

// No kind given means Workspace. The cast relies on the result of workspace_kind_of having the
// same numeric values as the protocol's enum.
protocol::WorkspaceKind listed_kind(const WorkspaceListOptions& options) {
  const auto kind = options.kind.value_or(WorkspaceKindArg::Workspace);
  return static_cast<protocol::WorkspaceKind>(workspace_kind_of(kind));
}

bool lists_own(const WorkspaceListOptions& options) { return options.mine || options.owned; }

bool has_owner(const protocol::WorkspaceProfile& row, std::string_view did) {
  return std::find(row.owner_dids.begin(), row.owner_dids.end(), did) != row.owner_dids.end();
}

// Checks 1 to 5 of a row.
bool passes_profile_checks(const WorkspaceListOptions& options,
                           const protocol::WorkspaceProfile& row,
                           const std::optional<std::string>& wallet_did) {
  // Only `owned` is tested against the wallet's DID; `mine` alone rejects no row here. Without a
  // wallet DID the test is skipped, as workspace_list_filter has its own refusal for that case.
  if (options.owned && wallet_did && !has_owner(row, *wallet_did)) return false;
  if (options.name && !options.name->empty() &&
      !starts_with_ignoring_case(row.name.str(), *options.name)) {
    return false;
  }
  if (options.public_only && row.visibility != protocol::Visibility::Public) return false;
  // The minimum is inclusive: with 3, a row of 3 pages stays and one of 2 goes.
  if (options.min_pages && row.page_count < *options.min_pages) return false;
  if (options.owner && !has_owner(row, options.owner->text())) return false;
  return true;
}

bool passes_parent_check(const WorkspaceListOptions& options,
                         const protocol::WorkspaceProfile& row) {
  // Once a parent is asked for, a row without any parent fails.
  return !options.mounted_in || (row.parent_id && *row.parent_id == *options.mounted_in);
}

}  // namespace

// Each option given adds one criterion, in the order of the parameters; with none given the list
// is empty, which is not an error.
std::expected<std::vector<NodeCriterion>, std::string> node_list_criteria(
    const std::optional<std::string>& kind, const std::optional<std::string>& capability,
    const std::optional<std::string>& workspace, const std::optional<std::string>& owner) {
  std::vector<NodeCriterion> out;
  if (kind) {
    // Lowering makes "Gateway" and "GATEWAY" equal to "gateway". The error message shows the
    // lowered text, not the one typed.
    const std::string lower = ascii_lower(*kind);
    auto criterion = kind_criterion(lower);
    if (!criterion) {
      return std::unexpected("unknown node kind \"" + lower +
                             "\" (expected \"host\", \"gateway\", or \"zivurerav\")");
    }
    out.push_back(std::move(*criterion));
  }
  if (capability) {
    const std::string lower = ascii_lower(*capability);
    auto listed = listed_capability(lower);
    if (!listed) {
      return std::unexpected("unknown capability \"" + lower +
                             "\" (expected sparql, cypher, gql, delegation, or branch)");
    }
    out.push_back(NodeCriterion{NodeCriterion::HasCapability{*listed}});
  }
  if (workspace) {
    auto id = core::parse_workspace_id(*workspace);
    if (!id) {
      return std::unexpected("invalid workspace ID \"" + *workspace +
                             "\": " + id.error().to_string());
    }
    out.push_back(NodeCriterion{NodeCriterion::HostsWorkspace{std::move(*id)}});
  }
  if (owner) {
    auto did = core::parse_did_key(*owner);
    if (!did) return std::unexpected("invalid DID \"" + *owner + "\": " + did.error().to_string());
    // Sends the text of the parsed key rather than the user's input.
    out.push_back(NodeCriterion{NodeCriterion::OwnedBy{did->text()}});
  }
  return out;
}

// Listing one's own workspaces needs an identity, so `mine` or `owned` without a wallet DID is
// refused before a filter is built. Other listings go out under the anonymous caller DID when
// there is no wallet.
std::expected<protocol::WorkspaceFilter, std::string> workspace_list_filter(
    const WorkspaceListOptions& options, const std::optional<std::string>& wallet_did) {
  if (lists_own(options) && !wallet_did) return std::unexpected(std::string(kListingNeedsWallet));
  protocol::WorkspaceFilter filter;
  filter.caller_did = wallet_did ? *wallet_did : std::string(kAnonymousCallerDid);
  using Scope = protocol::WorkspaceFilterScope;
  filter.scope = lists_own(options) ? Scope::Mine : Scope::All;
  // The filter carries just caller, scope and kind. Name, visibility, page count, owner and parent
  // are left to the row checks.
  filter.kinds = {listed_kind(options)};
  return filter;
}

// The kind is always present, so the list is never empty. An empty name adds nothing, the same
// reading as in the row check. `mine` and `owned` add nothing either;
// workspace_query_criteria_owned_by is the way to add an owner's DID.
std::vector<WorkspaceCriterion> workspace_query_criteria(const WorkspaceListOptions& options) {
  std::vector<WorkspaceCriterion> out;
  out.push_back({WorkspaceCriterion::HasKind{listed_kind(options)}});
  if (options.name && !options.name->empty()) {
    out.push_back({WorkspaceCriterion::NamePrefix{*options.name}});
  }
  if (options.public_only) out.push_back({WorkspaceCriterion::IsPublic{}});
  if (options.min_pages) out.push_back({WorkspaceCriterion::MinPageCount{*options.min_pages}});
  if (options.owner) out.push_back({WorkspaceCriterion::OwnedBy{options.owner->text()}});
  if (options.hosted_on) {
    out.push_back({WorkspaceCriterion::HostedOn{protocol::NodeDid{*options.hosted_on}}});
  }
  if (options.member) out.push_back({WorkspaceCriterion::HasMember{options.member->text()}});
  if (options.mounted_in) out.push_back({WorkspaceCriterion::MountedIn{*options.mounted_in}});
  return out;
}

std::vector<WorkspaceCriterion> workspace_query_criteria_owned_by(
    const WorkspaceListOptions& options, std::string_view did) {
  auto out = workspace_query_criteria(options);
  // Appended even if `options.owner` already gave an OwnedBy, so the list can hold two of them.
  out.push_back({WorkspaceCriterion::OwnedBy{std::string(did)}});
  return out;
}

// Does not look at kind, host or member, so a row passing here says nothing about those options.
bool workspace_row_matches(const WorkspaceListOptions& options,
                           const protocol::WorkspaceProfile& row,
                           const std::optional<std::string>& wallet_did) {
  return passes_profile_checks(options, row, wallet_did) && passes_parent_check(options, row);
}

bool node_workspace_row_matches(const WorkspaceListOptions& options,
                                const protocol::WorkspaceProfile& row,
                                const std::optional<std::string>& wallet_did,
                                const std::optional<core::NodeId>& node_did) {
  if (!passes_profile_checks(options, row, wallet_did)) return false;
  // NodeId equality is that of the key; the did:key text follows from it.
  if (options.hosted_on && node_did && !(*options.hosted_on == *node_did)) return false;
  return passes_parent_check(options, row);
}

// Names are compared case-sensitively, so "Zeta" comes before "alpha". Rows of equal name are
// ordered by URN, which keeps the output independent of the order received.
void sort_node_workspace_rows(std::span<protocol::WorkspaceProfile> rows) {
  // std::string compares as unsigned bytes, a prefix before its extensions.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const protocol::WorkspaceProfile& a, const protocol::WorkspaceProfile& b) {
                     if (a.name.str() != b.name.str()) return a.name.str() < b.name.str();
                     return a.workspace_id.urn() < b.workspace_id.urn();
                   });
}

}  // namespace zinq::cli
