// The node displays against texts written out by hand: byte sizes, uptimes, identifiers, the
// status table row by row, the version lines, the list table and the profile's JSON line.

#include "zinq/cli/node_displays.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "zinq/cli/detail_lines.hpp"
#include "zinq/core/name.hpp"
#include "zinq/node_identity/node_secret.hpp"

namespace zinq::cli {
namespace {

using namespace std::chrono_literals;
using protocol::NodeProfile;

// A fixed "now" so that uptimes do not depend on the clock.
const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 20} + 12h;

// The whole seed is one repeated byte, so the same fill gives the same identity on each run and
// tests can tell nodes apart by 7, 9 and 11. The argument is the byte's value, not a digit
// character.
core::NodeId node_id(char fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(static_cast<std::uint8_t>(fill));
  return node_identity::node_identity_from_secret(security::Secret32(std::span(seed)));
}

NodeProfile host_profile() {
  auto name = core::node_name_from_text("alpha-node");
  NodeProfile p = protocol::node_profile_new(node_id(7), *name);
  p.up_since = kNow - 93'900s;
  p.binary_version = "0.9.0";
  p.build_number = 42;
  return p;
}

class NodeDisplays : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. The tables are compared character by character, so a
  // terminal width exported by the calling shell must not reach the renderer.
  void SetUp() override { ::unsetenv("COLUMNS"); }
};

TEST_F(NodeDisplays, ByteSizes) {
  // Units step by 1024, and from KiB upwards one decimal is shown. The unit is picked before
  // rounding: 1048575 is one byte short of a MiB, so it stays in KiB and rounds to "1024.0 KiB"
  // rather than becoming "1.0 MiB".
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {536870912, "512.0 MiB"},
      {1073741824, "1.0 GiB"},
      {1288490189, "1.2 GiB"},
      {1099511627776, "1.0 TiB"},
      {5 * 1099511627776ULL, "5.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

TEST_F(NodeDisplays, Uptimes) {
  // The two or three units shown depend on the age: minutes and seconds below an hour, hours and
  // minutes below a day, then days, hours and minutes. Smaller remainders are dropped, not
  // rounded, so 86399 s is "23h 59m". A negative age means a start later than now and is shown as
  // zero.
  const std::vector<std::pair<std::chrono::seconds, std::string>> cases = {
      {0s, "0m 0s"},          {7s, "0m 7s"},         {3599s, "59m 59s"},
      {3600s, "1h 0m"},       {14400s, "4h 0m"},     {86399s, "23h 59m"},
      {86400s, "1d 0h 0m"},   {93900s, "1d 2h 5m"},  {-5s, "0m 0s"},
      {-86400s * 3, "0m 0s"},
  };
  for (const auto& [age, text] : cases) {
    EXPECT_EQ(uptime_text(kNow - age, kNow), text) << age.count();
  }
}

TEST_F(NodeDisplays, IdentifierForms) {
  const core::NodeId id = node_id(7);
  // The short form skips these 12 characters and keeps the next 8, so the expectation below is
  // only meaningful if the prefix has exactly this length. The escaped bytes are the UTF-8 form of
  // the ellipsis.
  ASSERT_EQ(id.did().substr(0, 12), "did:key:z6Mk");
  EXPECT_EQ(node_id_display(id, false), id.did().substr(12, 8) + "\xE2\x80\xA6");
  EXPECT_EQ(node_id_display(id, true), id.did());
}

TEST_F(NodeDisplays, DetailLines) {
  // Label and colon are padded to 11 characters, which lines the values up: "Version:" is 8 and
  // gets 3 spaces. "Nine-char:" is 10 and gets the last one that fits. "Ten-chars!:" already fills
  // 11, so it still gets one space and its value moves one column right.
  EXPECT_EQ(format_detail_line("Version", "0.9.0.42"), "  Version:   0.9.0.42");
  EXPECT_EQ(format_detail_line("NodeId", "abc"), "  NodeId:    abc");
  EXPECT_EQ(format_detail_line("Nine-char", "v"), "  Nine-char: v");
  EXPECT_EQ(format_detail_line("Ten-chars!", "v"), "  Ten-chars!: v");
  // The largest 64-bit value shows that counts are printed as unsigned and in full.
  EXPECT_EQ(format_detail_line("Count", std::uint64_t{18446744073709551615ULL}),
            "  Count:     18446744073709551615");
  NodeProfile p = host_profile();
  EXPECT_EQ(render_node_version(p, false),
            "  Version:   0.9.0.42\n  NodeId:    " + node_id_display(p.node_id, false));
  // The build number is still 42 here, yet an empty version leaves the whole value blank instead
  // of showing ".42". The padding after the label stays.
  p.binary_version.clear();
  EXPECT_EQ(render_node_version(p, true), "  Version:   \n  NodeId:    " + p.node_id.did());
}

TEST_F(NodeDisplays, BareHostStatusShowsOnlyTheAlwaysRows) {
  const NodeProfile p = host_profile();
  // The short id is 9 columns wide but 11 bytes long, since the ellipsis takes three bytes. Cells
  // are padded by columns, so in the expected table it needs one blank of padding plus the margin
  // to match the 10 columns of "alpha-node".
  const std::string short_id = node_id_display(p.node_id, false);
  // The client's table style: no header, rows without lines between them.
  const std::string expected =
      "Node status:\n"
      "┌───────────┬────────────┐\n"
      "│ Node Name ┆ alpha-node │\n"
      "│ Node ID   ┆ " + short_id + "  │\n"
      "│ Role      ┆ Host       │\n"
      "│ Version   ┆ 0.9.0.42   │\n"
      "│ Daemon    ┆ unknown    │\n"
      "│ Uptime    ┆ 1d 2h 5m   │\n"
      "└───────────┴────────────┘";
  EXPECT_EQ(render_node_status(p, "Node status", false, kNow), expected);
}

// The labels of the rendered status table, in order.
std::vector<std::string> labels(const std::string& table) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // A row is recognised by its opening bar and blank; the top and bottom borders contain no such
  // pair and are passed over.
  while ((at = table.find("│ ", at)) != std::string::npos) {
    // The bar is three bytes in UTF-8, so the step is taken from the string's size rather than
    // counted as two characters.
    at += std::string("│ ").size();
    const std::size_t end = table.find(" ┆", at);
    if (end == std::string::npos) break;
    std::string label = table.substr(at, end - at);
    while (!label.empty() && label.back() == ' ') label.pop_back();
    out.push_back(label);
    // Going on from the line's end keeps anything in the value cell from being taken for a label.
    at = table.find('\n', end);
    if (at == std::string::npos) break;
  }
  return out;
}

std::string value_of(const std::string& table, const std::string& label) {
  // The blank after the label stops a match inside a longer word, but not a match on the first
  // words of a longer label: "Host Workspace" would find the "Host Workspace Name" row. Pass the
  // full label.
  const std::size_t row = table.find("│ " + label + " ");
  // A marker instead of an empty string lets a test tell a missing row from a row with a blank
  // value.
  if (row == std::string::npos) return "<absent>";
  const std::size_t start = table.find("┆ ", row) + std::string("┆ ").size();
  const std::size_t end = table.find(" │", start);
  std::string value = table.substr(start, end - start);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

TEST_F(NodeDisplays, FullHostStatusRowsInOrder) {
  NodeProfile p = host_profile();
  // The table shows the short code "fra", not the longer name beside it.
  p.region = protocol::Region{"fra", "Frankfurt", protocol::RegionSource::Explicit};
  // This is a reference into the profile's own role state, so the assignments below change p. It
  // must not be used after role_state.value is given another type.
  auto& host = std::get<protocol::HostRoleState>(p.role_state.value);
  host.host_workspace_name = "home";
  host.host_workspace_id = *core::parse_workspace_id(
      "urn:zinq:workspace:0b4d4f7e-3c2a-4e59-9a61-2f6f1c0d9e7a");
  host.hosted_workspace_count = 3;
  host.loaded_workspace_count = 1;
  host.estimated_memory_bytes = 1288490189;  // 1.2 GiB
  host.memory_budget_bytes = 4ULL << 30;
  host.page_count = 120;
  host.dictionary_size = 9;
  host.storage_pressure = protocol::StoragePressure::High;
  // The order is used, free, total, which become Data Dir, Disk Free and Disk Size. The first two
  // sit on either side of the step from B to KiB.
  host.storage_metrics = protocol::StorageMetrics{1023, 1024, 1ULL << 40};
  p.owner_dids = {"did:key:z6MkABCDEFGH", "did:key:z6MkABCDEFGHI"};  // 20 and 21 bytes
  p.daemon_state = protocol::DaemonState{true, "zinq-host.service", protocol::ServiceMode::User};
  p.capabilities = {protocol::Capability::Sparql, protocol::Capability::Branch};
  p.wake_endpoint = *iri::Iri::parse("https://wake.example/alpha");
  const std::string table = render_node_status(p, "Node status", false, kNow);
  // Comparing the whole vector checks the order and also that no further row appears.
  EXPECT_EQ(labels(table),
            (std::vector<std::string>{"Node Name", "Node ID", "Role", "Version", "Region",
                                      "Host Workspace Name", "Host Workspace ID", "Owners",
                                      "Daemon", "Service", "Mode", "Uptime", "Workspaces",
                                      "Pages", "Dict", "Storage", "Protocols", "Wake URL",
                                      "Data Dir", "Disk Free", "Disk Size"}))
      << table;
  EXPECT_EQ(value_of(table, "Region"), "fra");
  // A shortened workspace id keeps the last 8 characters, unlike a node id, which keeps the first
  // 8 after its prefix.
  EXPECT_EQ(value_of(table, "Host Workspace ID"), "1c0d9e7a…");
  // An owner of 20 bytes is shown whole; the one of 21 is cut to 20 and gets an ellipsis.
  EXPECT_EQ(value_of(table, "Owners"), "did:key:z6MkABCDEFGH, did:key:z6MkABCDEFGH…");
  EXPECT_EQ(value_of(table, "Daemon"), "yes");
  EXPECT_EQ(value_of(table, "Service"), "zinq-host.service");
  EXPECT_EQ(value_of(table, "Mode"), "user");
  // The share is memory over budget: 1.2 GiB of 4 GiB is 30%.
  EXPECT_EQ(value_of(table, "Workspaces"), "3 hosted, 1 loaded, 1.2 GiB / 4.0 GiB (30%)");
  EXPECT_EQ(value_of(table, "Pages"), "120");
  EXPECT_EQ(value_of(table, "Dict"), "9");
  EXPECT_EQ(value_of(table, "Storage"), "high");
  EXPECT_EQ(value_of(table, "Protocols"), "SPARQL, Branch");
  EXPECT_EQ(value_of(table, "Wake URL"), "https://wake.example/alpha");
  EXPECT_EQ(value_of(table, "Data Dir"), "1023 B");
  EXPECT_EQ(value_of(table, "Disk Free"), "1.0 KiB");
  EXPECT_EQ(value_of(table, "Disk Size"), "1.0 TiB");

  // The flag turns off shortening for node, workspace and owner ids alike. The title is the
  // caller's text and does not follow the node's kind, as p is still a host here.
  const std::string whole = render_node_status(p, "Gateway status", true, kNow);
  EXPECT_EQ(whole.substr(0, 16), "Gateway status:\n");
  EXPECT_EQ(value_of(whole, "Node ID"), p.node_id.did());
  EXPECT_EQ(value_of(whole, "Host Workspace ID"),
            "urn:zinq:workspace:0b4d4f7e-3c2a-4e59-9a61-2f6f1c0d9e7a");
  EXPECT_EQ(value_of(whole, "Owners"), "did:key:z6MkABCDEFGH, did:key:z6MkABCDEFGHI");
}

TEST_F(NodeDisplays, WorkspaceTextForms) {
  // The same profile is changed step by step, so each expectation also depends on the values set
  // before it.
  NodeProfile p = host_profile();
  auto& host = std::get<protocol::HostRoleState>(p.role_state.value);
  host.hosted_workspace_count = 2;
  host.loaded_workspace_count = 2;
  // No budget has been set yet, so the memory stands alone, without a limit or a share.
  host.estimated_memory_bytes = 512ULL << 20;
  EXPECT_EQ(value_of(render_node_status(p, "Node status", false, kNow), "Workspaces"),
            "2 hosted, 2 loaded, 512.0 MiB");
  // With an estimate of zero the memory part is left out, even though a budget is now set.
  host.estimated_memory_bytes = 0;
  host.memory_budget_bytes = 1 << 20;
  EXPECT_EQ(value_of(render_node_status(p, "Node status", false, kNow), "Workspaces"),
            "2 hosted, 2 loaded");
  host.estimated_memory_bytes = 10;
  host.memory_budget_bytes = 0;  // no share of nothing, and no failure
  EXPECT_EQ(value_of(render_node_status(p, "Node status", false, kNow), "Workspaces"),
            "2 hosted, 2 loaded, 10 B / 0 B (-)");
  // With both counts at zero the whole row goes, although the memory fields still hold values.
  host.hosted_workspace_count = 0;
  host.loaded_workspace_count = 0;
  EXPECT_EQ(value_of(render_node_status(p, "Node status", false, kNow), "Workspaces"),
            "<absent>");
}

TEST_F(NodeDisplays, GatewayAndCustodianShowDiskRowsButNoHostRows) {
  NodeProfile p = host_profile();
  p.kind = protocol::NodeKind::Gateway;
  // Kind and role state are changed together so that the profile stays consistent. The disk
  // figures come from the gateway's own state, and its 8080 gets no row.
  p.role_state.value = protocol::GatewayRoleState{8080, protocol::StorageMetrics{1, 2, 3}};
  const std::string gateway = render_node_status(p, "Node status", false, kNow);
  EXPECT_EQ(labels(gateway),
            (std::vector<std::string>{"Node Name", "Node ID", "Role", "Version", "Daemon",
                                      "Uptime", "Data Dir", "Disk Free", "Disk Size"}))
      << gateway;
  EXPECT_EQ(value_of(gateway, "Role"), "Gateway");
  p.kind = protocol::NodeKind::Zivurerav;
  // Without storage metrics the three disk rows vanish; the 5 and 6 are not shown either.
  p.role_state.value = protocol::ZivureravRoleState{5, 6, std::nullopt};
  // A known but negative daemon state gives "no", where an unset one gave "unknown". Service and
  // Mode have no values, so their rows are left out.
  p.daemon_state = protocol::DaemonState{false, std::nullopt, std::nullopt};
  const std::string custodian = render_node_status(p, "Node status", false, kNow);
  EXPECT_EQ(labels(custodian),
            (std::vector<std::string>{"Node Name", "Node ID", "Role", "Version", "Daemon",
                                      "Uptime"}))
      << custodian;
  EXPECT_EQ(value_of(custodian, "Daemon"), "no");
  EXPECT_EQ(value_of(custodian, "Role"), "Zivurerav");
}

TEST_F(NodeDisplays, ListTable) {
  NodeProfile a = host_profile();
  // Disk% comes from free and total, not from the used figure: (1000 - 750) / 1000 is 25%, whereas
  // 1024 used of 1000 would exceed 100%.
  std::get<protocol::HostRoleState>(a.role_state.value).storage_metrics =
      protocol::StorageMetrics{1024, 750, 1000};
  a.capabilities = {protocol::Capability::Sparql};
  a.region = protocol::Region{"fra", "", protocol::RegionSource::Explicit};
  NodeProfile b = host_profile();
  b.name = *core::node_name_from_text("beta");
  b.node_id = node_id(9);
  b.source = protocol::AddrSource::Mdns;
  // An empty version leaves its cell blank, while missing region and storage figures are shown as
  // "-".
  b.binary_version.clear();
  NodeProfile c = host_profile();
  c.name = *core::node_name_from_text("gamma");
  c.node_id = node_id(11);
  c.kind = protocol::NodeKind::Zivurerav;
  // A total of zero allows no share, so Disk% is "-" while the used and free sizes are still
  // shown.
  c.role_state.value = protocol::ZivureravRoleState{0, 0, protocol::StorageMetrics{5, 9, 0}};
  c.source = protocol::AddrSource::Forwarded;
  const std::string ia = node_id_display(a.node_id, false);
  const std::string ib = node_id_display(b.node_id, false);
  const std::string ic = node_id_display(c.node_id, false);
  const std::vector<NodeProfile> profiles = {a, b, c};
  const std::string expected =
      "┌────────────┬───────────┬───────────┬────────┬───────────"
          "┬──────────┬─────────┬───────┬───────┬──────────────┐\n"
      "│ Name       ┆ Node ID   ┆ Role      ┆ Region ┆ Source    "
          "┆ Version  ┆ Used    ┆ Free  ┆ Disk% ┆ Capabilities │\n"
      "╞════════════╪═══════════╪═══════════╪════════╪═══════════"
          "╪══════════╪═════════╪═══════╪═══════╪══════════════╡\n"
      "│ alpha-node ┆ " + ia + " ┆ Host      ┆ fra    ┆ local     "
          "┆ 0.9.0.42 ┆ 1.0 KiB ┆ 750 B ┆ 25%   ┆ SPARQL       │\n"
      "│ beta       ┆ " + ib + " ┆ Host      ┆ -      ┆ mDNS      "
          "┆          ┆ -       ┆ -     ┆ -     ┆              │\n"
      "│ gamma      ┆ " + ic + " ┆ Zivurerav ┆ -      ┆ forwarded "
          "┆ 0.9.0.42 ┆ 5 B     ┆ 9 B   ┆ -     ┆              │\n"
      "└────────────┴───────────┴───────────┴────────┴───────────"
          "┴──────────┴─────────┴───────┴───────┴──────────────┘";
  EXPECT_EQ(render_node_list(profiles, false), expected);
  // Free space above the total counts as none used.
  std::get<protocol::HostRoleState>(a.role_state.value).storage_metrics =
      protocol::StorageMetrics{1, 2000, 1000};
  // The earlier vector holds copies made before the change to a, so a new one is needed.
  const std::vector<NodeProfile> one = {a};
  // The search text includes the padding to the width of the "Disk%" heading, so it matches a
  // whole cell and not the end of a figure such as "10%".
  EXPECT_NE(render_node_list(one, true).find("┆ 0%    ┆"), std::string::npos)
      << render_node_list(one, true);
  EXPECT_NE(render_node_list(one, true).find(a.node_id.did()), std::string::npos);
}

TEST_F(NodeDisplays, ProfileJsonUsesTheRecordNames) {
  NodeProfile p = host_profile();
  p.source = protocol::AddrSource::NativeMdns;
  p.capabilities = {protocol::Capability::Sparql, protocol::Capability::HttpGateway};
  auto line = node_profile_json(p);
  // Stops the test on failure, because the result is dereferenced from here on.
  ASSERT_TRUE(line.has_value()) << line.error();
  EXPECT_EQ(line->find('\n'), std::string::npos);
  const auto json = nlohmann::json::parse(*line);
  EXPECT_EQ(json["node_id"], p.node_id.did());
  EXPECT_EQ(json["kind"], "host");
  EXPECT_EQ(json["name"], "alpha-node");
  EXPECT_EQ(json["source"], "native_mdns");
  // A braced list of two plain strings builds a JSON array. These names differ from the display
  // texts: the tables write "SPARQL" for the same capability.
  EXPECT_EQ(json["capabilities"], (nlohmann::json{"Sparql", "HttpGateway"}));
  EXPECT_EQ(json["role_state"]["kind"], "host");
  // The pressure was not set in this test, so this is the default, spelled "Low" here but in lower
  // case in the status table.
  EXPECT_EQ(json["role_state"]["storage_pressure"], "Low");
  EXPECT_EQ(json["binary_version"], "0.9.0");
  EXPECT_EQ(json["build_number"], 42);
  EXPECT_TRUE(json["addr"]["id"].is_array());
}

}  // namespace
}  // namespace zinq::cli
