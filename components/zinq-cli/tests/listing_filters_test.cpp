// The listing options turned into node criteria, the connected node's workspace filter, the
// workspace-query criteria and the local row checks.

#include "zinq/cli/listing_filters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zinq::cli {
namespace listing_filters_test {

using protocol::NodeCriterion;
using protocol::WorkspaceCriterion;

// These texts must be well formed, since the helpers below dereference the parse results
// unchecked. In the row tests `kUserDid` is the owner and `kOtherDid` the stranger.
constexpr std::string_view kUserDid = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";
constexpr std::string_view kOtherDid = "did:key:z6MkkQLV92bJ9Frad3fq3yWJzQqc6dpbE4rJWVaRjKCC2wRf";
// The row checks use `kParent` as the parent of a row whose own ID is `kChild`. The sort test
// relies on their first digits: "1111" comes before "6f0c".
constexpr std::string_view kParent = "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";
constexpr std::string_view kChild = "urn:zinq:workspace:11111111-2222-4333-8444-555555555555";

// Dereferencing without a check is undefined for text that does not parse, so pass only known good
// DIDs. The same holds for `workspace` below.
core::DidKey did(std::string_view text) { return *core::parse_did_key(text); }
core::WorkspaceId workspace(std::string_view text) { return *core::parse_workspace_id(text); }

using Opt = std::optional<std::string>;

// Each case gives four optional texts and expects either the full criteria vector or one exact
// error. Comparing whole vectors also pins the order: kind, capability, workspace, owner.
TEST(NodeListCriteria, OptionsBecomeCriteriaInOrderOrTheFirstError) {
  struct Case {
    Opt kind, capability, workspace, owner;
    std::vector<NodeCriterion> want;
    // An empty text marks a case that must succeed. When it is set, `want` is not looked at.
    std::string error;
  };
  const std::string bad_ws = "urn:zinq:workspace:nope";
  // The tail of the two parse errors is taken from the parsers themselves, so rewording them there
  // does not break this test. Only the prefix added around them is pinned.
  const std::string ws_error = core::parse_workspace_id(bad_ws).error().to_string();
  const std::string did_error = core::parse_did_key("did:key:abc").error().to_string();
  // Kinds and capabilities match in any letter case, and an error quotes the lowercased text:
  // "Node" is reported as "node", "HTTP Gateway" as "http gateway". An owner is kept as its text,
  // while a workspace is parsed into an ID.
  const std::vector<Case> cases = {
      {{}, {}, {}, {}, {}, ""},
      {"HOST", {}, {}, {}, {{NodeCriterion::IsHost{}}}, ""},
      {"Gateway", {}, {}, {}, {{NodeCriterion::IsGateway{}}}, ""},
      {"zivurerav", {}, {}, {}, {{NodeCriterion::IsZivurerav{}}}, ""},
      {"Node", {}, {}, {}, {},
       "unknown node kind \"node\" (expected \"host\", \"gateway\", or \"zivurerav\")"},
      {{}, "SPARQL", {}, {}, {{NodeCriterion::HasCapability{protocol::Capability::Sparql}}}, ""},
      {{}, "cypher", {}, {}, {{NodeCriterion::HasCapability{protocol::Capability::Cypher}}}, ""},
      {{}, "Gql", {}, {}, {{NodeCriterion::HasCapability{protocol::Capability::Gql}}}, ""},
      {{}, "delegation", {}, {},
       {{NodeCriterion::HasCapability{protocol::Capability::Delegation}}}, ""},
      {{}, "BRANCH", {}, {}, {{NodeCriterion::HasCapability{protocol::Capability::Branch}}}, ""},
      {{}, "HTTP Gateway", {}, {}, {},
       "unknown capability \"http gateway\" (expected sparql, cypher, gql, delegation, or "
       "branch)"},
      {{}, "httpgateway", {}, {}, {},
       "unknown capability \"httpgateway\" (expected sparql, cypher, gql, delegation, or "
       "branch)"},
      {{}, {}, std::string(kParent), {}, {{NodeCriterion::HostsWorkspace{workspace(kParent)}}},
       ""},
      {{}, {}, bad_ws, {}, {}, "invalid workspace ID \"" + bad_ws + "\": " + ws_error},
      {{}, {}, {}, std::string(kUserDid), {{NodeCriterion::OwnedBy{std::string(kUserDid)}}}, ""},
      {{}, {}, {}, "did:key:abc", {}, "invalid DID \"did:key:abc\": " + did_error},
      // The kind is checked first, and the first failure ends the building.
      {"node", "http gateway", bad_ws, "x", {},
       "unknown node kind \"node\" (expected \"host\", \"gateway\", or \"zivurerav\")"},
      {"host", "gql", std::string(kParent), std::string(kUserDid),
       {{NodeCriterion::IsHost{}},
        {NodeCriterion::HasCapability{protocol::Capability::Gql}},
        {NodeCriterion::HostsWorkspace{workspace(kParent)}},
        {NodeCriterion::OwnedBy{std::string(kUserDid)}}},
       ""},
  };
  for (const auto& c : cases) {
    auto got = node_list_criteria(c.kind, c.capability, c.workspace, c.owner);
    // The trace shows only the kind and the capability, so cases that differ just in workspace or
    // owner all read "- -". The streamed error or the compared values tell those apart.
    SCOPED_TRACE(c.kind.value_or("-") + " " + c.capability.value_or("-"));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Checks how the two flags, the kind and the wallet become the filter sent to the connected node.
// `mine` and `owned` give the same `Mine` scope here; the narrower meaning of `owned` is left to
// the row checks further down.
TEST(WorkspaceListFilter, CallerScopeAndKinds) {
  struct Case {
    bool mine, owned;
    std::optional<WorkspaceKindArg> kind;
    Opt wallet;
    std::string caller;
    protocol::WorkspaceFilterScope scope;
    protocol::WorkspaceKind want_kind;
  };
  using Scope = protocol::WorkspaceFilterScope;
  using K = protocol::WorkspaceKind;
  const std::string user(kUserDid);
  // Without a wallet the caller is the anonymous DID. A wallet alone only changes the caller: the
  // second case has one and keeps the scope `All`. With no kind given the filter asks for
  // `Workspace`.
  const std::vector<Case> cases = {
      {false, false, {}, {}, "did:key:anonymous", Scope::All, K::Workspace},
      {false, false, WorkspaceKindArg::HostRoot, user, user, Scope::All, K::HostRoot},
      {true, false, {}, user, user, Scope::Mine, K::Workspace},
      {false, true, WorkspaceKindArg::Wallet, user, user, Scope::Mine, K::Wallet},
  };
  for (const auto& c : cases) {
    WorkspaceListOptions options;
    options.mine = c.mine;
    options.owned = c.owned;
    options.kind = c.kind;
    auto filter = workspace_list_filter(options, c.wallet);
    ASSERT_TRUE(filter.has_value()) << filter.error();
    EXPECT_EQ(filter->caller_did, c.caller);
    EXPECT_EQ(filter->scope, c.scope);
    // The filter holds exactly one kind, even when no kind option was given.
    EXPECT_EQ(filter->kinds, std::vector<K>{c.want_kind});
  }
  // --mine or --owned without an active wallet fails before any request is built.
  for (auto [mine, owned] : {std::pair{true, false}, {false, true}, {true, true}}) {
    WorkspaceListOptions options;
    options.mine = mine;
    options.owned = owned;
    auto filter = workspace_list_filter(options, std::nullopt);
    ASSERT_FALSE(filter.has_value());
    EXPECT_EQ(filter.error(), "listing with `--mine` or `--owned` requires an active wallet");
  }
}

// Sets every option at once, so the comparison fails if a criterion is missing, added or moved.
TEST(WorkspaceQueryCriteria, EachGivenOptionInTheFixedOrder) {
  const auto node = *core::parse_node_id_text(kOtherDid);
  WorkspaceListOptions all;
  all.kind = WorkspaceKindArg::Derived;
  all.name = "Al";
  all.public_only = true;
  all.min_pages = 7;
  all.owner = did(kUserDid);
  all.hosted_on = node;
  all.member = did(kOtherDid);
  all.mounted_in = workspace(kParent);
  all.mine = all.owned = all.local = true;  // no criteria of their own
  // Neither of these limits may show up as a criterion. With them set, the list below still has
  // eight entries.
  all.ttl = 3;
  all.max_results = 9;
  // The order here is the expected order of the result, and it is not the order in which the
  // fields were assigned above by chance: a change to either side has to keep kind first and the
  // mount last.
  const std::vector<WorkspaceCriterion> want = {
      {WorkspaceCriterion::HasKind{protocol::WorkspaceKind::Derived}},
      {WorkspaceCriterion::NamePrefix{"Al"}},
      {WorkspaceCriterion::IsPublic{}},
      {WorkspaceCriterion::MinPageCount{7}},
      {WorkspaceCriterion::OwnedBy{std::string(kUserDid)}},
      {WorkspaceCriterion::HostedOn{protocol::NodeDid{node}}},
      {WorkspaceCriterion::HasMember{std::string(kOtherDid)}},
      {WorkspaceCriterion::MountedIn{workspace(kParent)}},
  };
  EXPECT_EQ(workspace_query_criteria(all), want);

  // Nothing given: the kind alone, `workspace`. An empty name adds nothing.
  WorkspaceListOptions none;
  const std::vector<WorkspaceCriterion> kind_only = {
      {WorkspaceCriterion::HasKind{protocol::WorkspaceKind::Workspace}}};
  EXPECT_EQ(workspace_query_criteria(none), kind_only);
  none.name = "";
  EXPECT_EQ(workspace_query_criteria(none), kind_only);

  // The extra owner is appended even though `all` already names one, so the result has nine
  // criteria with two `OwnedBy` entries: `kUserDid` in its usual place and `kOtherDid` at the end.
  // The first must not be replaced.
  auto owned = workspace_query_criteria_owned_by(all, kOtherDid);
  ASSERT_EQ(owned.size(), want.size() + 1);
  EXPECT_EQ(std::vector<WorkspaceCriterion>(owned.begin(), owned.end() - 1), want);
  const WorkspaceCriterion last{WorkspaceCriterion::OwnedBy{std::string(kOtherDid)}};
  EXPECT_EQ(owned.back(), last);
}

// Builds a row with just an ID and a name; the rest keeps its defaults. The name goes through the
// same conversion as real names, so "Alpha" is stored as "alpha".
protocol::WorkspaceProfile row(std::string_view name, std::string_view id) {
  protocol::WorkspaceProfile p;
  p.workspace_id = workspace(id);
  p.name = *core::workspace_name_from_text(name);
  return p;
}

// Runs one well-filled row against one option at a time, so a wrong result points at a single
// check. The row is named "alpha", is public, has 10 pages, one owner and a parent.
TEST(WorkspaceRowMatches, EachCheckRejectsOnlyWhatItShould) {
  auto base = row("alpha", kChild);
  base.owner_dids = {std::string(kUserDid)};
  base.visibility = protocol::Visibility::Public;
  base.page_count = 10;
  base.parent_id = workspace(kParent);
  const Opt wallet = std::string(kUserDid);
  const Opt other_wallet = std::string(kOtherDid);

  struct Case {
    std::string label;
    WorkspaceListOptions options;
    Opt wallet;
    bool want;
  };
  // Starts from default options and lets the case change only what it tests. The parameter is
  // generic so that each lambda can be passed directly.
  auto with = [](auto set) {
    WorkspaceListOptions o;
    set(o);
    return o;
  };
  // The page limit is inclusive: 10 pages satisfy a minimum of 10 but not of 11. Names are
  // compared as prefixes without regard to case, so "AL" matches "alpha", while "lph" and
  // "alphabet" do not.
  const std::vector<Case> cases = {
      {"nothing given", {}, {}, true},
      {"owned by the wallet", with([](auto& o) { o.owned = true; }), wallet, true},
      {"owned by another wallet", with([](auto& o) { o.owned = true; }), other_wallet, false},
      // Without an active wallet the owned check has nothing to compare (the filter refused).
      {"owned without a wallet", with([](auto& o) { o.owned = true; }), {}, true},
      {"name prefix in another case", with([](auto& o) { o.name = "AL"; }), {}, true},
      {"whole name", with([](auto& o) { o.name = "Alpha"; }), {}, true},
      {"name that is longer", with([](auto& o) { o.name = "alphabet"; }), {}, false},
      {"name that is not a prefix", with([](auto& o) { o.name = "lph"; }), {}, false},
      {"empty name", with([](auto& o) { o.name = ""; }), {}, true},
      {"public", with([](auto& o) { o.public_only = true; }), {}, true},
      {"min pages met", with([](auto& o) { o.min_pages = 10; }), {}, true},
      {"min pages not met", with([](auto& o) { o.min_pages = 11; }), {}, false},
      {"owner listed", with([&](auto& o) { o.owner = did(kUserDid); }), {}, true},
      {"owner not listed", with([&](auto& o) { o.owner = did(kOtherDid); }), {}, false},
      {"mounted in its parent", with([&](auto& o) { o.mounted_in = workspace(kParent); }), {},
       true},
      {"mounted in another", with([&](auto& o) { o.mounted_in = workspace(kChild); }), {}, false},
      // Kind and member are the answering nodes' to check.
      {"kind and member", with([&](auto& o) {
         o.kind = WorkspaceKindArg::Wallet;
         o.member = did(kOtherDid);
       }),
       {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workspace_row_matches(c.options, base, c.wallet), c.want) << c.label;
    // With no connected node given, this variant must agree with the general one in every case.
    // None of the cases sets `hosted_on`, the option the two treat differently.
    EXPECT_EQ(node_workspace_row_matches(c.options, base, c.wallet, std::nullopt), c.want)
        << c.label;
  }

  // The base row is public and has a parent, so it cannot show these two refusals. A row with no
  // parent at all must fail `mounted_in` rather than pass for lack of something to compare.
  auto private_row = base;
  private_row.visibility = protocol::Visibility::Private;
  private_row.parent_id.reset();
  EXPECT_FALSE(workspace_row_matches(with([](auto& o) { o.public_only = true; }), private_row, {}));
  EXPECT_FALSE(workspace_row_matches(with([&](auto& o) { o.mounted_in = workspace(kParent); }),
                                     private_row, {}));
}

// The same option gives three outcomes depending on the last argument: equal node, other node, or
// no node known.
TEST(NodeWorkspaceRowMatches, HostedOnComparesTheConnectedNode) {
  const auto node = *core::parse_node_id_text(kOtherDid);
  const auto elsewhere = *core::parse_node_id_text(kUserDid);
  const auto r = row("alpha", kChild);
  WorkspaceListOptions options;
  options.hosted_on = node;
  EXPECT_TRUE(node_workspace_row_matches(options, r, {}, node));
  EXPECT_FALSE(node_workspace_row_matches(options, r, {}, elsewhere));
  // An unknown connected node leaves the check out; discovered rows never have it.
  EXPECT_TRUE(node_workspace_row_matches(options, r, {}, std::nullopt));
  EXPECT_TRUE(workspace_row_matches(options, r, {}));
}

// The input has two names that occur twice with different IDs, listed with the larger ID first, so
// sorting by name alone would not be enough to pass.
TEST(NodeWorkspaceRows, ByNameThenIdBytewise) {
  std::vector<protocol::WorkspaceProfile> rows = {
      row("beta", kParent), row("alpha-two", kParent), row("alpha", kParent),
      row("beta", kChild),  row("Alpha", kChild),
  };
  sort_node_workspace_rows(rows);
  std::vector<std::string> got;
  // The prefix "urn:zinq:workspace:" is 19 characters long, so `substr(19, 4)` takes the first
  // four digits of the ID, such as "6f0c" for `kParent`.
  for (const auto& r : rows) got.push_back(r.name.str() + " " + r.workspace_id.urn().substr(19, 4));
  // "alpha" (the slug of "Alpha") comes twice: its ids decide; a prefix sorts first.
  EXPECT_EQ(got, (std::vector<std::string>{"alpha 1111", "alpha 6f0c", "alpha-two 6f0c",
                                           "beta 1111", "beta 6f0c"}));
}

}  // namespace listing_filters_test
}  // namespace zinq::cli
