// Writes what bench/list_compare.sh needs to time `zinq --json workspace list` beside jq over
// the same reports: the stub node's script (an empty list from the connected node, then every
// workspace of N reported twice on the workspace query) and the reports as JSON lines, the input
// jq deduplicates.
//
//   zinq-workspace-feed N DIR   writes DIR/script.json and DIR/reports.jsonl
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../listing_rows.hpp"
#include "zinq/cli/workspace_list.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/protocol/records/query_stream.hpp"
#include "zinq/protocol/wire_schema.hpp"

namespace {

using namespace zinq;

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

nlohmann::json frame(protocol::MessageType type, const std::vector<std::uint8_t>& payload) {
  return {{"frame", {{"kind", protocol::to_u8(type)}, {"cbor_hex", hex(payload)}}}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zinq-workspace-feed N DIR\n");
    return 2;
  }
  const std::size_t n = std::strtoull(argv[1], nullptr, 10);
  const std::string dir = argv[2];

  protocol::WorkspaceListResponse list;
  list.scope = "all";
  protocol::WorkspacePayload payload{protocol::WorkspacePayload::WorkspaceList{list}};
  protocol::WorkspaceResponse response{
      1, protocol::WorkspaceResult{protocol::WorkspaceResult::Ok{std::move(payload)}}};

  nlohmann::json items = nlohmann::json::array();
  std::string lines;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      protocol::WorkspaceQueryStreamItem item;
      item.profile = cli::bench_rows::workspace_profile(i);
      items.push_back(frame(protocol::MessageType::WorkspaceQueryStreamItem,
                            protocol::encode_workspace_query_stream_item(item)));
      cli::append_workspace_row(lines, item.profile);
      lines += '\n';
    }
  }
  protocol::WorkspaceQueryStreamEnd end;
  end.count = static_cast<std::uint32_t>(2 * n);
  items.push_back(frame(protocol::MessageType::WorkspaceQueryStreamEnd,
                        protocol::encode_workspace_query_stream_end(end)));

  nlohmann::json script = {
      {"alpns",
       {{"zinq/workspace/1",
         nlohmann::json::array({frame(protocol::MessageType::WorkspaceResponse,
                                      protocol::encode(response))})},
        {"zinq/workspace-query/1", std::move(items)}}}};
  std::ofstream(dir + "/script.json") << script.dump();
  std::ofstream(dir + "/reports.jsonl", std::ios::binary) << lines;
  return 0;
}
