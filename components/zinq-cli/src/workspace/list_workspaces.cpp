// `workspace list`: the connected node's rows, the network's reports merged into them by
// workspace id, and the table or JSON lines they are shown as.

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "lib/terminal_text.hpp"
#include "zinq/cli/listing_filters.hpp"
#include "zinq/cli/table.hpp"
#include "zinq/cli/workspace_list.hpp"
#include "zinq/cli/workspace_listing.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/core/did_key.hpp"

namespace zinq::cli {
namespace {

using protocol::WorkspaceProfile;

constexpr std::string_view kIdEllipsis = "\xE2\x80\xA6";  // …
// Counted in bytes of the identifier text, not in displayed characters.
constexpr std::size_t kShortIdChars = 8;

// UUID bytes first, then the kind, then the identifier's text: one entry per workspace id.
struct WorkspaceIdOrder {
  // Each later key is consulted when the earlier ones tie, so ids that share a UUID but differ in
  // kind or text remain separate map entries.
  bool operator()(const core::WorkspaceId& a, const core::WorkspaceId& b) const {
    if (a.uuid().bytes != b.uuid().bytes) return a.uuid().bytes < b.uuid().bytes;
    if (a.kind() != b.kind()) return a.kind() < b.kind();
    return a.urn() < b.urn();
  }
};

using WorkspaceMap = std::map<core::WorkspaceId, WorkspaceProfile, WorkspaceIdOrder>;

// These are display words, not the option's values: HostRoot is shown as "host" but is chosen with
// `--kind host-root`.
std::string_view kind_cell(protocol::WorkspaceKind kind) {
  switch (kind) {
    case protocol::WorkspaceKind::Workspace: return "workspace";
    case protocol::WorkspaceKind::Wallet: return "wallet";
    case protocol::WorkspaceKind::System: return "system";
    case protocol::WorkspaceKind::HostRoot: return "host";
    case protocol::WorkspaceKind::Derived: return "derived";
  }
  // Reached only by a value outside the listed enumerators.
  return "workspace";
}

// The short form keeps the tail, with the ellipsis after it: an identifier ending in "12ab34cd" is
// shown as "12ab34cd…". Text of 8 bytes or fewer is shown whole.
std::string id_cell(const core::WorkspaceId& id, bool long_ids) {
  const std::string& urn = id.urn();
  if (long_ids || urn.size() <= kShortIdChars) return urn;
  std::string out = urn.substr(urn.size() - kShortIdChars);
  out += kIdEllipsis;
  return out;
}

// The map is ordered by id, which is no use to a reader, so the rows are copied out and sorted for
// display.
std::vector<WorkspaceProfile> sorted_rows(const WorkspaceMap& map) {
  std::vector<WorkspaceProfile> rows;
  rows.reserve(map.size());
  for (const auto& [id, row] : map) rows.push_back(row);
  sort_node_workspace_rows(rows);
  return rows;
}

void write_out(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  // Flushed each time so that redraws and JSON lines appear as they are produced, not when the
  // buffer fills.
  std::fflush(out);
}

void print_json_line(std::FILE* out, const WorkspaceProfile& row) {
  std::string line = workspace_row_serialize(row);
  line += '\n';
  write_out(out, line);
}

// Prints the map's rows as a table and a line break; gives the table's number of lines.
std::size_t redraw_workspace_table(std::FILE* out, const WorkspaceMap& map, bool long_ids) {
  const auto rows = sorted_rows(map);
  std::string table = render_workspace_table(rows, long_ids);
  // Counted before the final break is added: a table of 4 lines holds 3 breaks, giving 3 + 1 = 4.
  // The added break then leaves the cursor just below the table, where erase_printed_lines needs
  // it.
  const auto lines = static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n')) + 1;
  table += '\n';
  write_out(out, table);
  return lines;
}

// A report about a workspace already held is folded into the held row.
void merge_workspace_row(WorkspaceMap& map, WorkspaceProfile row) {
  auto found = map.find(row.workspace_id);
  if (found != map.end()) {
    protocol::merge_workspace_profile(found->second, row);
    return;
  }
  // The key is copied first because the row that contains it is moved in the same call.
  core::WorkspaceId id = row.workspace_id;
  map.emplace(std::move(id), std::move(row));
}

struct ListingState {
  // Held by reference, so the caller's options must outlive the listing coroutine.
  const WorkspaceListOptions& options;
  std::optional<std::string> wallet_did;
  bool long_ids = false;
  bool json = false;
};

// The connected node's rows that pass the checks, in the order the node sent them.
asio::awaitable<std::expected<std::vector<WorkspaceProfile>, std::string>> node_rows(
    client_quic::QuicClient& client, const ListingState& state) {
  auto filter = workspace_list_filter(state.options, state.wallet_did);
  if (!filter) co_return std::unexpected(filter.error());
  auto asked = client_quic::request_workspace_list(client, *std::move(filter));
  auto listed = co_await std::move(asked);
  if (!listed) co_return std::unexpected(listed.error().to_string());
  // The node this client is connected to is the one its QUIC connection authenticated.
  std::optional<core::NodeId> node_id;
  if (state.options.hosted_on) node_id = client.target().id;
  std::vector<WorkspaceProfile> kept;
  for (auto& row : listed->workspaces) {
    if (!node_workspace_row_matches(state.options, row, state.wallet_did, node_id)) continue;
    // Membership costs one request per row, so it comes after the checks that need no network
    // call.
    if (state.options.member) {
      auto members_asked = client_quic::request_workspace_members(client, row.workspace_id);
      auto members = co_await std::move(members_asked);
      // One failed member request ends the whole listing; the row is not silently left out.
      if (!members) co_return std::unexpected(members.error().to_string());
      const std::string& wanted = state.options.member->text();
      const bool member = std::any_of(members->begin(), members->end(),
                                      [&wanted](const auto& m) { return m.did == wanted; });
      if (!member) continue;
    }
    kept.push_back(std::move(row));
  }
  co_return kept;
}

// The criteria of each discovery stream, in the order they are read.
std::expected<std::vector<std::vector<protocol::WorkspaceCriterion>>, std::string>
discovery_criteria(const ListingState& state) {
  using protocol::WorkspaceCriterion;
  const auto& options = state.options;
  std::vector<std::vector<WorkspaceCriterion>> out;
  // Owner-or-member is asked as two streams, one for each relation. A workspace reported by both
  // is folded into one row by merge_workspace_row. `--mine` is tested first, so it wins when
  // `--owned` is given too.
  if (options.mine) {
    if (!state.wallet_did) {
      return std::unexpected(
          std::string("discovering `--mine` workspaces requires an active wallet"));
    }
    out.push_back(workspace_query_criteria_owned_by(options, *state.wallet_did));
    auto member = workspace_query_criteria(options);
    member.push_back({WorkspaceCriterion::HasMember{*state.wallet_did}});
    out.push_back(std::move(member));
  } else if (options.owned) {
    if (!state.wallet_did) {
      return std::unexpected(
          std::string("discovering `--owned` workspaces requires an active wallet"));
    }
    out.push_back(workspace_query_criteria_owned_by(options, *state.wallet_did));
  } else {
    out.push_back(workspace_query_criteria(options));
  }
  return out;
}

asio::awaitable<std::expected<std::string, std::string>> list_across_graph(
    client_quic::QuicClient& client, std::vector<WorkspaceProfile> own, const ListingState& state,
    const WorkspaceListIo& io) {
  WorkspaceMap map;
  for (auto& row : own) {
    core::WorkspaceId id = row.workspace_id;
    // If the node sent the same id twice, the later row replaces the earlier one, but JSON output
    // prints just the first.
    auto [at, inserted] = map.insert_or_assign(std::move(id), std::move(row));
    if (state.json && inserted) print_json_line(io.out, at->second);
  }
  const bool live = io.out_is_terminal && !state.json;
  // Height of the table now on screen; it must match the last redraw, or the next erase would
  // remove too much or too little.
  std::size_t drawn = 0;
  if (live && !map.empty()) drawn = redraw_workspace_table(io.out, map, state.long_ids);

  const std::uint8_t ttl = state.options.ttl.value_or(kDefaultWorkspaceListTtl);
  const std::uint16_t max_results =
      state.options.max_results.value_or(kDefaultWorkspaceListMaxResults);
  auto criteria = discovery_criteria(state);
  if (!criteria) co_return std::unexpected(criteria.error());
  std::vector<client_quic::WorkspaceQueryStream> streams;
  // All streams are opened before the first is read, so a failure to open any of them ends the
  // command before a discovered row is shown.
  for (const auto& stream_criteria : *criteria) {
    // Copied for each stream, because the call takes the token by move and the client still needs
    // its own.
    std::optional<std::string> token = client.session_token;
    std::optional<std::string> no_api_key;
    auto opening = client_quic::open_workspace_query_stream(client, stream_criteria, max_results,
                                                            ttl, std::move(token),
                                                            std::move(no_api_key));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected("discovery failed: " + opened.error().to_string());
    streams.push_back(std::move(*opened));
  }

  for (auto& stream : streams) {
    for (;;) {
      auto reading = client_quic::read_workspace_query_item(stream);
      auto item = co_await std::move(reading);
      if (!item) co_return std::unexpected(item.error().to_string());
      // An empty item marks the end of this stream; reading goes on with the next one.
      if (!*item) break;
      WorkspaceProfile& row = (*item)->profile;
      // Reported rows are checked against the options here as well, so a peer's answer that does
      // not fit is dropped.
      if (!workspace_row_matches(state.options, row, state.wallet_did)) continue;
      // Must run before the merge, which would add the id and empty the row. Later reports of the
      // same workspace update the map but print no second line.
      if (state.json && !map.contains(row.workspace_id)) print_json_line(io.out, row);
      merge_workspace_row(map, std::move(row));
      if (live) {
        // On the first draw `drawn` is 0 and nothing is erased.
        erase_printed_lines(io.out, drawn);
        drawn = redraw_workspace_table(io.out, map, state.long_ids);
      }
    }
  }

  // The JSON lines are already written, so the caller gets an empty string and has nothing left to
  // print.
  if (state.json) co_return std::string();
  if (live) {
    // With no rows no table was ever drawn, so the message is still due.
    if (map.empty()) write_out(io.out, std::string(kNoWorkspacesFound) + "\n");
    co_return std::string();
  }
  // When output is not a terminal nothing has been printed yet; the finished table is returned
  // once for the caller to show.
  const auto rows = sorted_rows(map);
  co_return print_workspace_list(rows, state.long_ids);
}

}  // namespace

// The cells of each row follow the order of the header, so a column has to be added or moved in
// both. The text ends without a line break, which redraw_workspace_table relies on when counting
// lines.
std::string render_workspace_table(std::span<const WorkspaceProfile> rows, bool long_ids) {
  Table table = new_table();
  table.set_header(
      {"Name", "Workspace ID", "Kind", "Visibility", "Status", "Source", "Pages", "Active"});
  for (const auto& row : rows) {
    // Names come from other nodes: no terminal sequence of theirs reaches the screen.
    table.add_row({terminal_safe(row.name.as_str()), id_cell(row.workspace_id, long_ids),
                   std::string(kind_cell(row.kind)), visibility_cell(row.visibility),
                   row.is_loaded ? "loaded" : "not loaded", source_cell(row.source),
                   std::to_string(row.page_count), row.is_active ? "yes" : "-"});
  }
  return table.render();
}

std::string print_workspace_list(std::span<const WorkspaceProfile> rows, bool long_ids) {
  if (rows.empty()) return std::string(kNoWorkspacesFound);
  return render_workspace_table(rows, long_ids);
}

void erase_printed_lines(std::FILE* out, std::size_t lines) {
  if (lines == 0) return;
  std::string erase;
  erase.reserve(lines * 8);
  // Each step moves up one line and clears it, 8 bytes in all, which is the reserve above. For 3
  // lines that is 24 bytes, and the cursor ends on the first cleared line, ready for the next
  // table.
  for (std::size_t i = 0; i < lines; ++i) erase += "\x1b[1A\x1b[2K";
  write_out(out, erase);
}

asio::awaitable<std::expected<std::string, std::string>> list_workspaces(
    client_quic::QuicClient& client, const WorkspaceListOptions& options, bool long_ids,
    bool json, const WorkspaceListIo& io) {
  ListingState state{options, std::nullopt, long_ids, json};
  // The wallet is looked up only for the two options that need it, so a plain listing works
  // without one.
  if (options.mine || options.owned) {
    auto did = io.wallet_did ? io.wallet_did()
                             : std::expected<std::string, std::string>(
                                   std::unexpect, std::string("no wallet source"));
    if (!did) co_return std::unexpected(std::string(kListingNeedsWallet) + ": " + did.error());
    // Parsed purely as a check, before any request is sent; the original text is what gets kept.
    if (auto parsed = core::parse_did_key(*did); !parsed) {
      co_return std::unexpected("invalid active wallet DID `" + *did +
                                "`: " + parsed.error().to_string());
    }
    state.wallet_did = *std::move(did);
  }
  // The session is needed for discovery, so `--local --mine` passes without a token.
  if (!options.local && (options.mine || options.owned) && !client.session_token) {
    co_return std::unexpected(std::string(kMineNeedsSession));
  }

  auto own = co_await node_rows(client, state);
  if (!own) co_return std::unexpected(own.error());
  if (!options.local) {
    auto across = list_across_graph(client, *std::move(own), state, io);
    // Awaited within this frame, which keeps `state` alive for the coroutine that refers to it.
    co_return co_await std::move(across);
  }
  // Local rows are complete at this point, so JSON comes out sorted too, whereas graph discovery
  // prints each row as it arrives.
  sort_node_workspace_rows(*own);
  if (json) {
    for (const auto& row : *own) print_json_line(io.out, row);
    co_return std::string();
  }
  co_return print_workspace_list(*own, long_ids);
}

}  // namespace zinq::cli
