// How a file travels: after the request frame the stream carries exactly the file's bytes, in
// writes of at most 64 KiB with no length prefix; and a 2 GiB file streams from disk without
// the client's memory growing with it. The large case runs against zinq-stub-node, a separate
// process, so that only the client's memory is measured; its record is read with python3-cbor2.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <random>

#include "../../zinq-client-quic/tests/stub_process.hpp"
#include "quic_fake_node.hpp"
#include "test_dirs.hpp"
#include "zinq/cli/upload.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/protocol/records/graph_store.hpp"

namespace zinq::cli {
namespace upload_stream_test {

using testing::read_file;
using testing::TempDir;

// The upload is expected to name exactly this workspace: quiet_context hands it out as
// ZINQ_WORKSPACE, and check.py compares it with the workspace_id of the recorded request.
const char* kStreamWorkspace = "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";

// Writes two lower-case digits for each byte, high half first, so 0xAF becomes "af" and an empty
// vector an empty string. The stub's script is JSON text and cannot hold raw bytes, which is why
// the encoded answer goes through here.
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The context answers only for ZINQ_WORKSPACE, so the variables of the machine running the test
// have no influence. Both output files are opened here but closed by the caller, who must copy the
// two handles before moving the context away. With a null chunks no on_chunk is set; otherwise the
// vector is captured by pointer and has to outlive the upload.
UploadContext quiet_context(TempDir& dir, std::vector<std::size_t>* chunks) {
  UploadContext context;
  context.json = true;
  context.out = std::fopen((dir.path() / "out").c_str(), "wb");
  context.err = std::fopen((dir.path() / "err").c_str(), "wb");
  context.getenv = [](std::string_view name) -> std::optional<std::string> {
    return name == "ZINQ_WORKSPACE" ? std::optional<std::string>(kStreamWorkspace) : std::nullopt;
  };
  if (chunks) context.on_chunk = [chunks](std::size_t n) { chunks->push_back(n); };
  return context;
}

TEST(UploadStream, BodyIsTheFileInUnprefixedChunksOfAtMost64KiB) {
  TempDir dir("zinq-frames");
  // 3 MiB and a bit of bytes of every value, so that a spliced length prefix would show.
  std::string body(3 * 1024 * 1024 + 4321, '\0');
  // The fixed seed makes the body the same on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (auto& c : body) c = static_cast<char>(random());
  const auto file = dir.write("big.nt", body);

  // The log is shared between the test and the handler's capture, so it stays valid for whichever
  // of them lives longer.
  auto received = std::make_shared<quic_testing::Log<std::vector<std::uint8_t>>>();
  quic_testing::QuicFakeNode node;
  node.serve(std::string(client_quic::kGraphStoreAlpn),
             [received](endpoint::BiStream& stream) -> asio::awaitable<void> {
               // The limit of 64 MiB is far above the roughly 3 MiB sent. The answer is written
               // only after the read to the end of the stream has returned, so the client must
               // finish its side before it can get a response.
               auto all = co_await stream.recv.read_to_end(std::size_t{64} << 20);
               if (!all) co_return;
               received->add(*all);
               protocol::GraphStoreResponse answer;
               answer.success = true;
               answer.quad_count = 1;
               co_await quic_testing::answer(stream, protocol::MessageType::GraphStoreResponse, answer);
             });
  runtime::Runtime rt(2);
  auto client = node.client(rt);
  client.session_token = "tok-1";
  UploadArgs args;
  args.path = file;
  args.no_stage = true;
  std::vector<std::size_t> chunks;
  auto context = quiet_context(dir, &chunks);
  // The handles are copied here because the context is moved into run_upload below.
  std::FILE* out = context.out;
  std::FILE* err = context.err;
  // The value() call unwraps what block_on returns; the upload's own outcome stays in result and
  // is asserted only after both files are closed, so a failed upload leaves no open handle.
  auto result = rt.block_on(run_upload(client, args, std::move(context))).value();
  std::fclose(out);
  std::fclose(err);
  ASSERT_TRUE(result) << result.error();

  const auto streams = received->items();
  ASSERT_EQ(streams.size(), 1u);
  const auto& bytes = streams[0];
  ASSERT_GT(bytes.size(), 5u);
  // The length is four bytes, highest first, and does not count itself, but it does count the type
  // byte at index 4. The file therefore starts at 4 + frame_length. The size check above keeps
  // these reads inside the vector.
  const std::size_t frame_length = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                                   (std::size_t{bytes[2]} << 8) | bytes[3];
  EXPECT_EQ(bytes[4], 40);  // GraphStoreRequest
  ASSERT_EQ(bytes.size(), 4 + frame_length + body.size());
  // The size assertion just before guarantees that the stream holds body.size() bytes after the
  // frame, which this form of std::equal relies on. The cast is needed where char is signed: 0xE9
  // would otherwise compare as -23 against 233.
  EXPECT_TRUE(std::equal(body.begin(), body.end(), bytes.begin() + 4 + static_cast<std::ptrdiff_t>(frame_length),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
      << "the stream after the request frame is not the file";

  std::size_t total = 0;
  for (auto n : chunks) {
    EXPECT_LE(n, 65'536u);
    total += n;
  }
  EXPECT_EQ(total, body.size());
  // The body has 3150049 bytes, and 3150049 / 65536 rounds down to 48, the least number of chunks
  // accepted.
  EXPECT_GE(chunks.size(), body.size() / 65'536);
}

// The peak resident size of this process since the mark, in KiB (VmHWM after clear_refs 5).
std::optional<long> reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The stream buffers the "5", so a refusal by the kernel may show only when the buffer is
  // flushed. Closing before the test of the stream makes that failure visible.
  clear.close();
  if (!clear) return std::nullopt;
  // The number carries no measurement; callers look only at whether there is a value.
  return 0;
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The label is six characters long; std::stol skips the blanks after it and stops at the unit,
    // so "VmHWM:   5120 kB" gives 5120. Without such a line the function returns -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(UploadStream, SparseTwoGibFileStreamsInBoundedMemory) {
  TempDir dir("zinq-sparse");
  // The shift is done in 64 bits because 2 << 30 = 2147483648 does not fit a 32-bit int.
  const std::uint64_t size = std::uint64_t{2} << 30;
  const auto file = dir.path() / "sparse.nt";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Extending an empty file this way leaves a hole that reads as zeros, so on a file system with
    // sparse files the test needs almost no disk space. check.py relies on those zeros.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  protocol::GraphStoreResponse answer;
  answer.success = true;
  answer.quad_count = 0;
  std::filesystem::create_directories(dir.path() / "rec");
  const nlohmann::json script = {
      {"record_dir", (dir.path() / "rec").string()},
      {"alpns", {{std::string(client_quic::kGraphStoreAlpn),
                  {client_quic::testing::frame_step(41, hex_of(protocol::encode(answer)))}}}},
      {"bodies", {{std::string(client_quic::kGraphStoreAlpn), nlohmann::json::object()}}}};
  client_quic::testing::StubNode stub(dir.path(), script);

  runtime::Runtime rt(2);
  auto ep = rt.block_on(client_quic::build_client_endpoint()).value().value();
  auto client = client_quic::quic_client_new(ep, stub.addr());
  client.owns_endpoint = true;
  client.session_token = "tok-1";
  UploadArgs args;
  args.path = file;
  args.no_stage = true;
  auto context = quiet_context(dir, nullptr);
  std::FILE* out = context.out;
  std::FILE* err = context.err;
  // The mark is set right before the upload so that earlier peaks, such as the 3 MiB body of the
  // other test in the same process, do not count. If it cannot be set, the peak covers the whole
  // process life, and the failure message below says so.
  const bool marked = reset_peak_rss().has_value();
  auto result = rt.block_on(run_upload(client, args, std::move(context))).value();
  const long peak = peak_rss_kib();
  std::fclose(out);
  std::fclose(err);
  ASSERT_TRUE(result) << result.error();
  std::printf("client peak RSS while streaming 2 GiB: %ld KiB\n", peak);
  // The bound is 64 MiB, a thirty-second of the file, so a client that held the whole file in
  // memory would go far past it.
  EXPECT_LT(peak, 64 * 1024) << "peak RSS " << peak << " KiB" << (marked ? "" : " (since process start)");
  stub.stop();

  // The stub's record, read by an outside CBOR reader: one Put naming the workspace, and the
  // whole file as its body.
  if (testing::run_shell("/usr/bin/python3 -c 'import cbor2' 2>/dev/null") != 0) GTEST_SKIP() << "no cbor2";
  // The script takes the record directory, the workspace and the file size as arguments. It checks
  // the full length through body_bytes, whereas the stored body only has to be at least 4 << 20 =
  // 4194304 bytes long and all zeros.
  const auto check = dir.write(
      "check.py",
      "import cbor2, json, os, sys\n"
      "d = sys.argv[1]\n"
      "rows = [json.loads(l) for l in open(os.path.join(d, 'received.jsonl'))]\n"
      "assert len(rows) == 1, rows\n"
      "req = cbor2.load(open(os.path.join(d, rows[0]['file']), 'rb'))\n"
      "assert req['operation'] == 'Put', req\n"
      "assert req['workspace_id'] == sys.argv[2], req\n"
      "assert req['content_type'] == 'application/n-triples', req\n"
      "assert req['triples'] is None, req\n"
      "assert rows[0]['body_bytes'] == int(sys.argv[3]), rows\n"
      "body = open(os.path.join(d, rows[0]['body']), 'rb').read()\n"
      "assert body == bytes(len(body)) and len(body) >= 4 << 20, len(body)\n");
  // A failed Python assert ends the script with a non-zero status, which is what this comparison
  // catches.
  EXPECT_EQ(testing::run_shell("/usr/bin/python3 " + check.string() + " " + (dir.path() / "rec").string() +
                               " " + kStreamWorkspace + " " + std::to_string(size)),
            0);
}

}  // namespace upload_stream_test
}  // namespace zinq::cli
