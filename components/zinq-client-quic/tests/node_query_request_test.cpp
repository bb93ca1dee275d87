// The node-query stream request as written, read back by python3-cbor2: without criteria a
// map of 4 entries, with IsHost 5 entries, MinPageCount as a one-entry map; the frame header.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "stub_process.hpp"
#include "zinq/client_quic/node_query_request.hpp"

namespace zinq::client_quic {
namespace {

// Encodes stream requests and has an independent CBOR reader confirm the bytes, by running a short
// Python script over them. Each table row pairs criteria with Python assertions; the helper writes
// the payload and the script to a temporary directory, runs the script and turns its exit status
// into "ok" or the failed check. The directory is removed before either result is returned. Where
// cbor2 cannot be imported the test is skipped, the frame checks included.
std::string python_reads(const std::vector<std::uint8_t>& cbor, const std::string& check) {
  auto dir = testing::make_temp_dir("zinq-client-nq");
  std::ofstream(dir / "req.cbor", std::ios::binary)
      .write(reinterpret_cast<const char*>(cbor.data()), static_cast<std::streamsize>(cbor.size()));
  std::ofstream(dir / "check.py") << "import cbor2, sys\nv = cbor2.load(open(sys.argv[1], 'rb'))\n"
                                  << check << "\n";
  const std::string cmd = "/usr/bin/python3 " + (dir / "check.py").string() + " " + (dir / "req.cbor").string();
  const int rc = std::system(cmd.c_str());
  std::filesystem::remove_all(dir);
  return rc == 0 ? "ok" : "check failed: " + check;
}

TEST(NodeQueryRequest, WrittenFormReadByCbor2) {
  if (std::system("/usr/bin/python3 -c 'import cbor2' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-cbor2 not installed";
  }
  protocol::RequestId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  struct Row {
    std::vector<protocol::NodeCriterion> criteria;
    std::string check;
  };
  // Python's dict equality ignores order, so list(v) is asserted separately to pin the order of
  // the keys: criteria sits between request_id and ttl, and is absent when there are none.
  const Row rows[] = {
      {{},
       "assert list(v) == ['version', 'request_id', 'ttl', 'max_results'], v\n"
       "assert v == {'version': 1, 'request_id': bytes(range(16)), 'ttl': 1, 'max_results': 7}, v"},
      {{protocol::NodeCriterion{protocol::NodeCriterion::IsHost{}}},
       "assert list(v) == ['version', 'request_id', 'criteria', 'ttl', 'max_results'], v\n"
       "assert v['criteria'] == ['IsHost'], v"},
      {{protocol::NodeCriterion{protocol::NodeCriterion::MinPageCount{100}},
        protocol::NodeCriterion{protocol::NodeCriterion::SupportsAlpn{"zinq/workspace/1"}}},
       "assert v['criteria'] == [{'MinPageCount': 100}, {'SupportsAlpn': 'zinq/workspace/1'}], v"},
  };
  for (const auto& row : rows) {
    auto request = node_query_stream_request(id, row.criteria, 1, 7);
    EXPECT_EQ(python_reads(write_node_query_stream_request(request), row.check), "ok");
  }
  auto frame = encode_node_query_stream_request_frame(node_query_stream_request(id, {}, 1, 7)).value();
  const auto payload = write_node_query_stream_request(node_query_stream_request(id, {}, 1, 7));
  ASSERT_EQ(frame.size(), payload.size() + 5);
  // The length at frame[3] counts the byte at frame[4] as well as the payload, and fits one byte
  // only while the payload stays under 255 bytes.
  EXPECT_EQ(frame[3], payload.size() + 1);
  EXPECT_EQ(frame[4], 172);
}

}  // namespace
}  // namespace zinq::client_quic
