/*
 * Checks how the command line turns text into values and values back into text, with no running
 * node. Fixed keys, picked by index, give profiles from which both the inputs and the expected
 * messages are built. References are resolved against lists of these profiles, where names, key
 * prefixes and full ids can each match one, several or none. The remaining tests cover tickets,
 * looking up and removing hosts in an identity manifest, version labels, and the differing
 * spellings of workspace kinds and policies on the command line and in JSON.
 */
#include "zinq/cli/node_resolution.hpp"
#include "zinq/cli/version_texts.hpp"
#include "zinq/cli/workspace_values.hpp"

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <string>
#include <vector>

#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/node_mgmt/endpoint_addr_json.hpp"
#include "zinq/node_mgmt/selection.hpp"

namespace zinq::cli {
namespace {

using protocol::NodeProfile;

// Public keys as 64 hex digits, or 32 bytes. The tests name a key by its index here, so reordering
// the list changes which profile each expected result means.
const std::vector<std::string_view> kKeys = {
    "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c",
    "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394",
    "ed4928c628d1c2c6eae90338905995612959273a5c63f93636c14614ac8737d1",
    "ca93ac1705187071d67b83c7ff0efe8108e8ec4530575d7726879333dbdabe7c"};

core::NodeId node(std::size_t i) { return core::parse_node_id_hex(kKeys[i]).value(); }

NodeProfile profile(std::size_t key, std::string_view name) {
  return protocol::node_profile_defaults(node(key), core::node_name_from_text(name).value());
}

// The part of the key text that follows "z6Mk" in the cases below, where "z6Mk" plus the first six
// characters of body(2) must find key 2.
std::string body(std::size_t key) { return node_mgmt::key_body(node(key)); }

// One row of the expected node listing: two spaces, the key body, two spaces, the name, two
// spaces, the DID. Rows are joined with line breaks by the caller, so none is added here.
std::string line(std::size_t key, std::string_view name) {
  return "  " + body(key) + "  " + std::string(name) + "  " + node(key).did();
}

core::NodeRef ref(std::string_view text) { return core::parse_node_ref(text).value(); }

// Folds both outcomes into one string, so that a table can hold either. Success becomes
// "name#index", with the index taken as the distance from the start of `profiles`; this requires
// the resolver to return a pointer into that very vector, and it tells apart two nodes with the
// same name.
std::string resolved(const std::vector<NodeProfile>& profiles, std::string_view text) {
  auto r = resolve_node_ref(ref(text), profiles);
  if (!r) return "error: " + r.error();
  return (*r)->name.str() + "#" + std::to_string(*r - profiles.data());
}

TEST(NodeResolutionTest, Cases) {
  const std::vector<NodeProfile> nodes = {profile(0, "alpha"), profile(1, "alpha"),
                                          profile(2, "alpine"), profile(3, "beta")};
  // The listing keeps the order of the profiles and has no line break at its end, which matters
  // because error messages below end with it.
  const std::string listing = "Available nodes:\n" + line(0, "alpha") + "\n" + line(1, "alpha") +
                              "\n" + line(2, "alpine") + "\n" + line(3, "beta");
  EXPECT_EQ(available_nodes_listing(nodes), listing);
  // The common start of the suffix of the two "alpha" keys decides whether the slug is ambiguous.
  const std::string suffix0 = body(0).substr(0, 4);
  struct Case {
    std::vector<NodeProfile> profiles;
    std::string text;
    std::string expected;
  };
  // With a single profile the index is 0, so a match reads "beta#0" here but "beta#3" in the full
  // list.
  const std::vector<NodeProfile> one = {profile(3, "beta")};
  // The exact name "alpha" takes the first of two equal names, while the mere prefix "al" fits
  // three nodes and is refused as ambiguous. Names match in any of the tried capitalizations.
  // "z6Mk" starts all four keys and so is ambiguous in the full list, yet it picks the node when
  // there is one, as does empty text. A full DID or hex key that is absent is reported in its DID
  // form, whichever way it was typed.
  const std::vector<Case> cases = {
      {nodes, node(2).did(), "alpine#2"},
      {nodes, std::string(kKeys[3]), "beta#3"},
      {one, node(0).did(), "error: no node matches '" + node(0).did() + "'.\nAvailable nodes:\n" +
                               line(3, "beta")},
      {one, std::string(kKeys[0]), "error: no node matches '" + node(0).did() + "'.\nAvailable nodes:\n" +
                                       line(3, "beta")},
      {nodes, "alpha", "alpha#0"},
      {nodes, "alpi", "alpine#2"},
      {nodes, "al", "error: ambiguous input 'al' matches: alpha, alpha, alpine"},
      {nodes, "gamma", "error: no node matches 'gamma'.\n" + listing},
      {{}, "gamma", "error: no node matches 'gamma'.\n  (no nodes discovered)"},
      {nodes, "alpha-" + suffix0, "alpha#0"},
      {nodes, "beta-" + suffix0, "error: no node matches 'beta-" + suffix0 + "'.\n" + listing},
      {nodes, "Alpha", "alpha#0"},
      {nodes, "BETA", "beta#3"},
      {nodes, "z6Mk", "error: ambiguous prefix 'z6Mk' matches 4 nodes:\n" + line(0, "alpha") +
                          "\n" + line(1, "alpha") + "\n" + line(2, "alpine") + "\n" +
                          line(3, "beta")},
      {one, "z6Mk", "beta#0"},
      {one, "", "beta#0"},
      {nodes, "z6Mk" + body(2).substr(0, 6), "alpine#2"},
      {nodes, body(3).substr(0, 5) + "!", "error: no node matches '" + body(3).substr(0, 5) +
                                               "!'.\n" + listing},
      {nodes, "Alp", "error: ambiguous input 'Alp' matches: alpha, alpha, alpine"},
      {one, "z", "error: no node matches 'z'.\nAvailable nodes:\n" + line(3, "beta")},
      {nodes, "127.0.0.1:4242",
       "error: cannot resolve a host or ticket reference against discovered profiles"},
      {nodes, "{\"id\":1}",
       "error: cannot resolve a host or ticket reference against discovered profiles"},
  };
  // Prints the typed text on a mismatch, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(resolved(c.profiles, c.text), c.expected) << c.text;
}

// Covers a name with a short id that fits two nodes, then a text that fits one node's key and
// another node's name.
TEST(NodeResolutionTest, SlugAmbiguityAndKeyBeforeName) {
  // Two keys whose key ids share a first character: the common prefix fits both.
  std::vector<NodeProfile> twins = {profile(0, "same"), profile(1, "same")};
  std::string common;
  // Collects the leading characters the two bodies share, four at most, stopping at the first
  // difference. Bodies starting "ab1x" and "ab2x" would give "ab".
  for (std::size_t i = 0; i < 4 && body(0)[i] == body(1)[i]; ++i) common += body(0)[i];
  if (common.empty()) {
    // Base58 keys rarely share a start: give both profiles the same key to force the case.
    twins[1].node_id = twins[0].node_id;
    // Both bodies are now equal, so the first four characters of either fit both profiles.
    common = body(0).substr(0, 4);
  }
  // The reference is built directly instead of parsed, because the shared start may be a single
  // character and the test should not depend on how such text is read.
  auto r = resolve_node_ref(core::NodeRef{core::NodeRef::NameWithShortId{
                                core::node_name_from_text("same").value(), common}},
                            twins);
  // Must be an ASSERT, as the next line reads the error.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("ambiguous slug 'same-" + common + "' matches 2 nodes:\n  "))
      << r.error();
  // "Same" as typed is the name "same" first; an exact name wins without ambiguity.
  EXPECT_EQ(resolved(twins, "same"), "same#0");

  // A text that starts both a key id and a name resolves by the key.
  const std::string start = body(1).substr(0, 3);
  // Profile 0 gets a name that begins with the first three characters of key 1, lower-cased. The
  // same text can then mean either profile: if names were tried first, mixed[0] would win.
  std::vector<NodeProfile> mixed = {profile(0, "x"), profile(1, "y")};
  std::string lower_start = start;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower_start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  mixed[0].name = core::node_name_from_text(lower_start + "-node").value();
  auto by_key = resolve_node_ref(core::NodeRef{core::NodeRef::Other{start}}, mixed);
  ASSERT_TRUE(by_key.has_value()) << by_key.error();
  // Compares addresses, so the result has to be the element of `mixed` itself and not an equal
  // copy.
  EXPECT_EQ(*by_key, &mixed[1]);
}

// First the ticket made from a profile, then the lookups in a manifest. Removal comes last because
// it shifts the entries that the earlier checks address by index.
TEST(NodeResolutionTest, DefaultNodeTicketAndManifest) {
  NodeProfile p = profile(2, "alpine");
  // A peer address with an id but no addresses is valid here, and must give an empty "addrs" array
  // in the ticket text instead of leaving the field out.
  p.addr = protocol::PeerAddress{node(2), {}};
  auto ticket = default_node_from_profile(p);
  EXPECT_EQ(ticket.node_id, node(2));
  EXPECT_EQ(ticket.name.str(), "alpine");
  EXPECT_TRUE(ticket.endpoint_addr.addrs.empty());
  EXPECT_EQ(ticket_text(ticket.endpoint_addr),
            "{\"id\":\"" + std::string(kKeys[2]) + "\",\"addrs\":[]}");
  // One socket address and one relay, so both kinds must survive the trip to ticket text and back.
  endpoint::EndpointAddr wide{node(2), {endpoint::SocketAddr(asio::ip::make_address("0.0.0.0"), 4433),
                                        endpoint::RelayUrl{"https://relay.example.test/"}}};
  EXPECT_EQ(node_mgmt::endpoint_addr_from_json(ticket_text(wide)).value(), wide);
  EXPECT_EQ(did_key_text(node(2).bytes()), node(2).did());

  fs::IdentityManifest manifest;
  // The same sort of id is stored in three spellings: key id, hex and DID. The fourth entry
  // repeats the name "one" and has an id that is no key at all, which a lookup has to pass over
  // without failing.
  manifest.host = {fs::HostEntry{"one", node_mgmt::key_id(node(0)), 4244, {}},
                   fs::HostEntry{"two", std::string(kKeys[1]), 4245, {}},
                   fs::HostEntry{"three", node(2).did(), 4246, {}},
                   fs::HostEntry{"one", "not-a-key", 4247, {}}};
  for (std::size_t i = 0; i < 3; ++i) {
    // The returned pointer must point into the manifest, so it is good until the host list is
    // changed, as the removal below does.
    const auto* found = find_host_by_node_id(manifest, node(i));
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(found, &manifest.host[i]);
  }
  // This search finds no match and so must get past the "not-a-key" entry as well.
  EXPECT_EQ(find_host_by_node_id(manifest, node(3)), nullptr);
  // Of two hosts named "one" the first wins. Unlike the node references above, the host name is
  // matched with its capitals, so "One" finds nothing.
  EXPECT_EQ(find_host_by_name(manifest, "one"), &manifest.host[0]);
  EXPECT_EQ(find_host_by_name(manifest, "One"), nullptr);
  // Finds the host through its hex spelling and hands back the removed entry. The others keep
  // their order: "three" moves from index 2 to index 1.
  auto removed = remove_host_by_node_id(manifest, node(1));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->name, "two");
  ASSERT_EQ(manifest.host.size(), 3U);
  EXPECT_EQ(manifest.host[0].name, "one");
  EXPECT_EQ(manifest.host[1].name, "three");
  // Removing an id that is not there gives an empty result and leaves the list as it was.
  EXPECT_FALSE(remove_host_by_node_id(manifest, node(3)).has_value());
  EXPECT_EQ(manifest.host.size(), 3U);
}

// Labels are padded to 19 characters after a two-space indent: "binary version:" has 15 and gets
// four spaces, "protocol versions:" has 18 and gets one.
TEST(VersionTextsTest, Texts) {
  EXPECT_EQ(version_block("zinq", "0.12.3"),
            "zinq 0.12.3\n  binary version:    0.12.3\n  build number:      282");
  EXPECT_EQ(version_line("protocol versions:", "zinq/sparql/1"),
            "  protocol versions: zinq/sparql/1");
  // This label has 20 characters, more than the column holds, so it is neither cut nor followed by
  // a space and the value touches it.
  EXPECT_EQ(version_line("a label of twenty ch", "v"), "  a label of twenty chv");
  EXPECT_EQ(build_version_text(constants::build_version()), "0.12.3.282");
  auto pre = constants::parse_semver("1.0.0-rc.1+sha.5").value();
  // The build number goes after the pre-release and metadata parts: 1.0.0-rc.1+sha.5 with build 7
  // ends in ".5.7".
  EXPECT_EQ(build_version_text({pre, 7}), "1.0.0-rc.1+sha.5.7");
  NodeProfile p = profile(0, "alpha");
  p.build_number = 282;
  // A build number alone gives no label; the text stays empty until the profile has a binary
  // version too.
  EXPECT_EQ(profile_version_label(p), "");
  p.binary_version = "0.12.3";
  EXPECT_EQ(profile_version_label(p), "0.12.3.282");
}

// The command line spells kinds with a hyphen and JSON with an underscore, and the two must not be
// mixed up.
TEST(WorkspaceValuesTest, CommandLineAndJson) {
  std::vector<std::string_view> values;
  // Compares the whole list, so the order of the kinds is checked along with their spelling.
  for (auto arg : kWorkspaceKindArgs) values.push_back(workspace_kind_possible_value(arg).value);
  EXPECT_EQ(values, (std::vector<std::string_view>{"workspace", "wallet", "system", "host-root",
                                                   "derived"}));
  EXPECT_EQ(workspace_kind_possible_value(WorkspaceKindArg::System).help,
            "System workspace (`sys:*`)");
  EXPECT_EQ(retention_policy_possible_value(RetentionPolicyArg::OnDemand).help,
            "Loaded on first access, evicted after idle TTL");
  auto host = parse_workspace_kind_arg("host-root");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(workspace_kind_json(workspace_kind_of(*host)), "\"host_root\"");
  EXPECT_EQ(parse_retention_policy_arg("always-loaded"), RetentionPolicyArg::AlwaysLoaded);
  EXPECT_EQ(parse_retention_policy_arg("on-demand"), RetentionPolicyArg::OnDemand);
  // The words must match exactly: other capitals, a missing hyphen, a shortened word, a trailing
  // space and empty text are all refused.
  for (std::string_view bad : {"Always-Loaded", "ondemand", "always", "on-demand ", ""}) {
    EXPECT_FALSE(parse_retention_policy_arg(bad).has_value()) << bad;
  }
  // The JSON spelling is not accepted as a command line argument.
  EXPECT_FALSE(parse_workspace_kind_arg("host_root").has_value());
  // Every kind's JSON is the core name of the kind, as a JSON string.
  for (auto arg : kWorkspaceKindArgs) {
    auto kind = workspace_kind_of(arg);
    EXPECT_EQ(workspace_kind_json(kind), "\"" + std::string(core::workspace_kind_name(kind)) + "\"");
  }
  // Roles and join policies keep their capitals in JSON, unlike the workspace kinds.
  EXPECT_EQ(member_role_json(protocol::MemberRole::Owner), "\"Owner\"");
  EXPECT_EQ(member_role_json(protocol::MemberRole::Reader), "\"Reader\"");
  EXPECT_EQ(join_policy_json(protocol::JoinPolicy::AutoJoinSelfScopedWrite),
            "\"AutoJoinSelfScopedWrite\"");
  EXPECT_EQ(join_policy_json(protocol::JoinPolicy::InvitationOnly), "\"InvitationOnly\"");
}

}  // namespace
}  // namespace zinq::cli
