// The benchmark's QUIC load against the scripted node: one GraphStoreRequest frame naming the
// workspace and session, then the generated document as plain bytes in writes of at most
// 64 KiB, then the end of the stream; and a failed answer printed as the run's failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../zinq-client-quic/tests/stub_process.hpp"
#include "test_dirs.hpp"
#include "zinq/bench/ingest.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/protocol/records/graph_store.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/test_data/byte_writer.hpp"
#include "zinq/test_data/lubm_generator.hpp"

namespace zinq::cli {
namespace bench_ingest_test {
namespace {

using testing::TempDir;

const char* kWorkspace = "urn:zinq:workspace:0d4b7e21-5c3a-4f6e-9b8d-1a2c3e4f5a6b";
const char* kGraph = "urn:zinq:bench:lubm-100k";

// Writes two lower-case digits per byte, high half first, so 0x0f becomes "0f" and the text is
// exactly twice as long as the input. The script for the stub is JSON, which cannot carry raw
// bytes.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Reads in binary so that line ends arrive unchanged for the exact comparisons below. A file that
// cannot be opened gives an empty string, because the stream iterator then starts at its end.
std::string whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What one load leaves behind: `stats` is empty when the load failed, `err` is the text it
// printed, and `writes` holds the sizes passed to the callback, in order.
struct LoadRun {
  std::optional<bench::IngestStats> stats;
  std::string err;
  std::vector<std::size_t> writes;
};

// Runs one whole load on a runtime of its own and blocks until it ends. Both tests go through
// here, so they differ just in the answer their stub is scripted to give.
LoadRun load_into(TempDir& dir, const client_quic::testing::StubNode& stub) {
  runtime::Runtime rt(2);
  auto ep = rt.block_on(client_quic::build_client_endpoint()).value().value();
  auto client = client_quic::quic_client_new(ep, stub.addr());
  client.owns_endpoint = true;
  // The check script compares the token and the workspace in the received frame with these values,
  // so a change here needs the same change there.
  client.session_token = "tok-bench";
  client.workspace_id = kWorkspace;
  LoadRun run;
  std::FILE* err = std::fopen((dir.path() / "err").c_str(), "wb");
  // The document loaded here must be the one the first test generates itself with {0, 1, 0}, since
  // that test compares triples, sizes and bytes. The callback holds `run` by reference, which is
  // sound because block_on returns before `run` goes out of scope.
  run.stats = rt.block_on(bench::ingest_over_quic(client, kGraph, bench::BenchDataset::Lubm, 0, 1,
                                                  err, [&run](std::size_t n) {
                                                    run.writes.push_back(n);
                                                  }))
                  .value();
  // Closing comes before reading back, as buffered text may not be in the file until then.
  std::fclose(err);
  run.err = whole_file(dir.path() / "err");
  return run;
}

TEST(BenchIngest, QuicLoadIsOneFrameThenTheDocumentInWritesOfAtMost64KiB) {
  // The check script at the end decodes the recorded frame with cbor2, so the test is skipped
  // before any work is done when python3 cannot import it.
  if (testing::run_shell("/usr/bin/python3 -c 'import cbor2' 2>/dev/null") != 0) {
    GTEST_SKIP() << "no python3-cbor2";
  }
  TempDir dir("zinq-bench-ingest");
  std::string document;
  test_data::StringWriter writer(document);
  // Generates the expected document in memory; the returned count of lines serves below as the
  // expected number of triples.
  const auto lines = test_data::write_lubm_ntriples({0, 1, 0}, writer);
  ASSERT_TRUE(lines.has_value());

  protocol::GraphStoreResponse answer;
  answer.success = true;
  answer.quad_count = *lines;
  std::filesystem::create_directories(dir.path() / "rec");
  // The stub's script: record what arrives under rec, and on the graph store ALPN answer with one
  // frame holding the encoded response in hex. The "bodies" entry names the same ALPN, as plain
  // bytes follow the request frame there.
  const nlohmann::json script = {
      {"record_dir", (dir.path() / "rec").string()},
      {"alpns", {{std::string(client_quic::kGraphStoreAlpn),
                  {client_quic::testing::frame_step(41, hex_bytes(protocol::encode(answer)))}}}},
      {"bodies", {{std::string(client_quic::kGraphStoreAlpn), nlohmann::json::object()}}}};
  client_quic::testing::StubNode stub(dir.path(), script);
  const LoadRun run = load_into(dir, stub);
  // The stub is stopped before the check script opens the files it recorded.
  stub.stop();

  // An ASSERT, since the next lines dereference `stats`; the printed text explains a failed load.
  ASSERT_TRUE(run.stats) << run.err;
  EXPECT_EQ(run.stats->triples, *lines);
  EXPECT_EQ(run.stats->bytes, document.size());
  EXPECT_TRUE(run.err.starts_with("  Ingest (QUIC put_graph urn:zinq:bench:lubm-100k)\n"))
      << run.err;
  // The sizes must add up to the document's length as well as stay within 65,536 each, so a lost
  // or repeated piece would show even if each write were small enough.
  std::size_t written = 0;
  for (const std::size_t n : run.writes) {
    EXPECT_LE(n, std::size_t{65'536});
    written += n;
  }
  EXPECT_EQ(written, document.size());

  // The stub keeps the first 4 MiB of the body: they and the byte count must be the document's.
  dir.write("expected.nt", document);
  // The script expects one received request, and compares the frame's keys as a list, so their
  // order counts too. It wants at least 4 << 20 = 4,194,304 recorded body bytes that begin the
  // expected document, so the generated document must be no shorter than that.
  const auto check = dir.write(
      "check.py",
      "import cbor2, json, os, sys\n"
      "d, expected, workspace = sys.argv[1], open(sys.argv[2], 'rb').read(), sys.argv[3]\n"
      "rows = [json.loads(l) for l in open(os.path.join(d, 'received.jsonl'))]\n"
      "assert len(rows) == 1, rows\n"
      "req = cbor2.load(open(os.path.join(d, rows[0]['file']), 'rb'))\n"
      "assert list(req) == ['operation', 'graph_iri', 'content_type', 'triples',\n"
      "    'session_token', 'workspace_id', 'async_mode', 'sync'], list(req)\n"
      "assert req['operation'] == 'Put' and req['graph_iri'] == 'urn:zinq:bench:lubm-100k', req\n"
      "assert req['content_type'] == 'application/n-triples' and req['triples'] is None, req\n"
      "assert req['session_token'] == 'tok-bench' and req['workspace_id'] == workspace, req\n"
      "assert req['async_mode'] is False and req['sync'] is True, req\n"
      "assert rows[0]['body_bytes'] == len(expected), (rows, len(expected))\n"
      "body = open(os.path.join(d, rows[0]['body']), 'rb').read()\n"
      "assert len(body) >= 4 << 20 and expected.startswith(body), len(body)\n");
  // A failed Python assert ends the script with a non-zero status, which is how a mismatch reaches
  // this test.
  EXPECT_EQ(testing::run_shell("/usr/bin/python3 " + check.string() + " " +
                               (dir.path() / "rec").string() + " " +
                               (dir.path() / "expected.nt").string() + " " + kWorkspace),
            0);
}

// The answer has `success` false and no error text set, so the printed line must fall back to
// "unknown error". The load itself still returns normally, with empty stats, and the failure has
// to be the last thing printed.
TEST(BenchIngest, QuicLoadRefusedWithoutAnErrorTextIsUnknownError) {
  TempDir dir("zinq-bench-ingest-refused");
  protocol::GraphStoreResponse answer;
  answer.success = false;
  const nlohmann::json script = {
      {"alpns", {{std::string(client_quic::kGraphStoreAlpn),
                  {client_quic::testing::frame_step(41, hex_bytes(protocol::encode(answer)))}}}},
      {"bodies", {{std::string(client_quic::kGraphStoreAlpn), nlohmann::json::object()}}}};
  client_quic::testing::StubNode stub(dir.path(), script);
  const LoadRun run = load_into(dir, stub);
  stub.stop();
  EXPECT_FALSE(run.stats);
  EXPECT_TRUE(run.err.ends_with("    FAILED: server error (GSP_ERROR): unknown error\n"))
      << run.err;
}

}  // namespace
}  // namespace bench_ingest_test
}  // namespace zinq::cli
