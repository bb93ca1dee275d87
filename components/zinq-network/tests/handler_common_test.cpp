// Handler commons: the query preview, and result batches written over a real QUIC stream and
// read back by the frame reader and by python3-cbor2 (rows, order and `has_more`), cut at
// 10,000 rows and before a frame would pass the frame limit; a row too wide for any frame
// fails before a byte is written.

#include "zinq/network/handler_common.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "net_test_support.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/task/forward.hpp"

namespace zinq::network {
namespace {

using protocol::StatementResultBatch;

TEST(QueryLogPreview, CollapsesWhiteSpaceAndCutsOnACharacter) {
  const std::string a120(120, 'a');
  const std::string a119(119, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT  *\nWHERE\t{ ?s ?p ?o }", "SELECT * WHERE { ?s ?p ?o }"},
      {"  \n\t\r\f\v ", ""},
      {"", ""},
      {"\n  ASK {}  \n", "ASK {}"},
      {"a\u00A0b\u3000c\u2028d\u0085e\u2003f", "a b c d e f"},
      {a120, a120},
      {std::string(121, 'a'), a120 + "\u2026"},
      {std::string(60, 'a') + "    " + std::string(60, 'b'), std::string(60, 'a') + " " + std::string(59, 'b') + "\u2026"},
      // The cut would fall inside "é" (bytes 119 and 120): the preview ends before it.
      {a119 + "\u00E9zz", a119 + "\u2026"},
      {a120 + "   ", a120},
  };
  for (const auto& [text, preview] : cases) EXPECT_EQ(query_log_preview(text), preview) << text;
  EXPECT_EQ(query_log_preview(std::string(121, 'a')).size(), 123U);
}

TEST(HandlerDebugText, TypeNameOnly) { EXPECT_EQ(handler_debug_text("SparqlHandler"), "SparqlHandler { .. }"); }

StatementResultBatch numbered_rows(std::size_t n, bool has_more = false) {
  StatementResultBatch r;
  r.variables = {"s", "o"};
  r.has_more = has_more;
  for (std::size_t i = 0; i < n; ++i) {
    r.rows.push_back({"s" + std::to_string(i), i % 3 == 0 ? std::nullopt : std::optional<std::string>("o" + std::to_string(i))});
  }
  return r;
}

// `rows` rows of one `width`-byte cell each, row i made of the letter 'a' + i % 26.
StatementResultBatch wide_rows(std::size_t rows, std::size_t width) {
  StatementResultBatch r;
  r.variables = {"w"};
  for (std::size_t i = 0; i < rows; ++i) r.rows.push_back({std::string(width, static_cast<char>('a' + i % 26))});
  return r;
}

std::uint32_t length_field(const std::vector<std::uint8_t>& frame) {
  return (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) | (std::uint32_t{frame[2]} << 8) | frame[3];
}

// The frames are the codec's own encoding of the same batches, and the plan cuts exactly
// where the next row would pass the limit.
TEST(StatementBatches, PlanCutsBelowTheLimitAndFramesMatchTheCodec) {
  const StatementResultBatch r = wide_rows(7, 100);  // each row: 1 + 2 + 100 bytes
  const std::uint32_t base = 1 + 1 + 10 + 1 + 2 + 5 + 9 + 1;  // type, map, keys, ["w"], bool
  const std::uint32_t limit = base + 1 + 3 * 103;               // room for three rows
  auto cuts = plan_statement_batches(r, 10'000, limit).value();
  EXPECT_EQ(cuts, (std::vector<BatchCut>{{0, 3, true}, {3, 3, true}, {6, 1, false}}));
  for (const auto& cut : cuts) {
    StatementResultBatch copy{r.variables, {r.rows.begin() + cut.first, r.rows.begin() + cut.first + cut.count}, cut.has_more};
    auto frame = encode_statement_batch_frame(r.variables, std::span(r.rows).subspan(cut.first, cut.count), cut.has_more);
    EXPECT_EQ(frame, protocol::encode_frame(protocol::MessageType::StatementResultBatch, copy).value());
    EXPECT_LE(length_field(frame), limit);
  }
  EXPECT_EQ(length_field(encode_statement_batch_frame(r.variables, std::span(r.rows).first(3), true)), limit);
  // Counts alone: 10,000 per frame; at most 10,000 rows keep the result's own flag.
  EXPECT_EQ(plan_statement_batches(numbered_rows(10'000, true)).value(), (std::vector<BatchCut>{{0, 10'000, true}}));
  EXPECT_EQ(plan_statement_batches(numbered_rows(0)).value(), (std::vector<BatchCut>{{0, 0, false}}));
  // One row that no frame holds, and variables that alone pass the limit.
  auto wide = plan_statement_batches(wide_rows(2, 400), 10'000, limit);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().to_string(), "protocol error: result row 0 needs a frame of " +
                                          std::to_string(base + 1 + 404) +
                                          " bytes, more than the frame limit of " + std::to_string(limit));
  StatementResultBatch many_vars;
  many_vars.variables.assign(100, "v");
  EXPECT_FALSE(plan_statement_batches(many_vars, 10'000, 100));
}

// Serves each stream of a connection: writes the test's result with stream_statement_batches
// and finishes, recording the outcome.
class BatchWriter final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      auto shared = std::make_shared<task::SharedSendStream>(std::move(stream->send));
      auto written = co_await stream_statement_batches(*result, *shared);
      outcome = written ? "ok" : written.error().to_string();
      (void)co_await shared->stream.finish();
    }
  }
  const StatementResultBatch* result = nullptr;
  std::string outcome;
};

struct ReadBack {
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<StatementResultBatch> batches;
  std::string end;
};

asio::awaitable<void> read_all(endpoint::RecvStream& recv, ReadBack& out) {
  auto frame = co_await endpoint::read_frame(recv);
  if (!frame) {
    out.end = frame.error().message;
    co_return;
  }
  EXPECT_EQ(frame->type, protocol::MessageType::StatementResultBatch);
  out.batches.push_back(protocol::decode<StatementResultBatch>(frame->payload).value());
  out.payloads.push_back(std::move(frame->payload));
  co_await read_all(recv, out);
}

class StatementBatchStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net.server.register_handler("zinq/batches-test/1", writer);
    conn = rt.block_on(net.dial("zinq/batches-test/1")).value();
  }
  ReadBack send(const StatementResultBatch& result) {
    writer->result = &result;
    return rt.block_on([&]() -> asio::awaitable<ReadBack> {
             ReadBack out;
             auto stream = co_await conn->open_bi();
             const std::uint8_t ask[1] = {0};
             (void)co_await stream->send.write_all(ask);
             (void)co_await stream->send.finish();
             co_await read_all(stream->recv, out);
             co_return out;
           }())
        .value();
  }

  runtime::Runtime rt{4};
  testing::LoopbackPair net{rt};
  std::shared_ptr<BatchWriter> writer = std::make_shared<BatchWriter>();
  std::optional<endpoint::Connection> conn;
};

// cbor2's reading of each payload: "<rows> <has_more> <variables joined by ,>" and whether
// the rows are the numbered ones from `first` on.
constexpr const char* kNumberedCheck = R"py(
import sys, cbor2
first = 0
for line in sys.stdin:
    batch = cbor2.loads(bytes.fromhex(line.strip()))
    assert list(batch) == ['variables', 'rows', 'has_more'], list(batch)
    expected = [['s%d' % i, None if i % 3 == 0 else 'o%d' % i] for i in range(first, first + len(batch['rows']))]
    print(len(batch['rows']), batch['has_more'], ','.join(batch['variables']), batch['rows'] == expected)
    first += len(batch['rows'])
)py";

TEST_F(StatementBatchStreamTest, RowCountsCutAtTenThousand) {
  const bool have_cbor2 = testing::python_has("cbor2");
  struct Case {
    std::size_t rows;
    bool has_more;
    std::vector<std::pair<std::size_t, bool>> frames;
  };
  const Case cases[] = {
      {0, false, {{0, false}}},
      {10'000, false, {{10'000, false}}},
      {10'000, true, {{10'000, true}}},
      {10'001, false, {{10'000, true}, {1, false}}},
      {20'000, false, {{10'000, true}, {10'000, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    const StatementResultBatch result = numbered_rows(c.rows, c.has_more);
    ReadBack got = send(result);
    EXPECT_EQ(writer->outcome, "ok");
    EXPECT_NE(got.end.find("finished early (0 bytes read)"), std::string::npos) << got.end;
    ASSERT_EQ(got.batches.size(), c.frames.size());
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (std::size_t i = 0; i < got.batches.size(); ++i) {
      EXPECT_EQ(got.batches[i].rows.size(), c.frames[i].first);
      EXPECT_EQ(got.batches[i].has_more, c.frames[i].second);
      EXPECT_EQ(got.batches[i].variables, result.variables);
      rows.insert(rows.end(), got.batches[i].rows.begin(), got.batches[i].rows.end());
    }
    EXPECT_EQ(rows, result.rows);
    if (!have_cbor2) continue;
    std::string input;
    for (const auto& p : got.payloads) input += core::lower_hex(p) + "\n";
    std::string expected;
    for (const auto& [n, more] : c.frames) expected += std::to_string(n) + (more ? " True" : " False") + " s,o True\n";
    EXPECT_EQ(testing::run_python(kNumberedCheck, input), expected);
  }
}

// 18 rows of 1 MiB: 10,000 rows would make one 18 MiB frame that every reader refuses; the
// writer cuts before 16 MiB instead.
TEST_F(StatementBatchStreamTest, WideRowsAreCutBeforeTheFrameLimit) {
  const StatementResultBatch result = wide_rows(18, 1 << 20);
  ReadBack got = send(result);
  EXPECT_EQ(writer->outcome, "ok");
  EXPECT_NE(got.end.find("finished early (0 bytes read)"), std::string::npos) << got.end;
  ASSERT_EQ(got.batches.size(), 2U);
  EXPECT_EQ(got.batches[0].rows.size(), 15U);
  EXPECT_TRUE(got.batches[0].has_more);
  EXPECT_FALSE(got.batches[1].has_more);
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (const auto& b : got.batches) rows.insert(rows.end(), b.rows.begin(), b.rows.end());
  EXPECT_EQ(rows, result.rows);
  for (const auto& p : got.payloads) EXPECT_LE(p.size() + 1, protocol::MAX_FRAME_SIZE);
  if (!testing::python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 not installed";
  std::string input;
  for (const auto& p : got.payloads) input += core::lower_hex(p) + "\n";
  const std::string out = testing::run_python(R"py(
import sys, cbor2
first = 0
for line in sys.stdin:
    batch = cbor2.loads(bytes.fromhex(line.strip()))
    ok = all(row == [chr(ord('a') + (first + k) % 26) * (1 << 20)] for k, row in enumerate(batch['rows']))
    print(len(batch['rows']), batch['has_more'], ok)
    first += len(batch['rows'])
)py", input);
  EXPECT_EQ(out, "15 True True\n3 False True\n");
}

TEST_F(StatementBatchStreamTest, ARowNoFrameHoldsFailsBeforeAnythingIsWritten) {
  StatementResultBatch result = numbered_rows(5);
  result.rows.push_back({std::string(protocol::MAX_FRAME_SIZE, 'x'), std::nullopt});
  ReadBack got = send(result);
  EXPECT_TRUE(got.batches.empty());
  EXPECT_NE(got.end.find("finished early (0 bytes read)"), std::string::npos) << got.end;
  EXPECT_EQ(writer->outcome.rfind("protocol error: result row 5 needs a frame of ", 0), 0U) << writer->outcome;
}

}  // namespace
}  // namespace zinq::network
