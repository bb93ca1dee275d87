// A result batch read in place against the record decoder and the owned-text writers: over a
// table of payloads (odd terms, odd CBOR, broken ones) both give the same batch or the same
// refusal, and the same tsv, json and graph lines or the same term error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zinq/client_quic/result_lines.hpp"
#include "zinq/client_quic/row_batch.hpp"
#include "zinq/protocol/cbor_writer.hpp"
#include "zinq/protocol/wire_schema.hpp"

namespace zinq::client_quic {
namespace row_batch_test {

using Bytes = std::vector<std::uint8_t>;
using Rows = std::vector<std::vector<std::optional<std::string>>>;
using protocol::CborWriter;
using protocol::Major;

const std::vector<std::string> kTriple = {"s", "p", "o"};

// What a batch reads as: its fields, then its lines in each form (with the batch's variables,
// or s p o when it names none), each ended by the first term error.
template <class Batch>
std::string lines_of(const std::vector<std::string>& named, const Batch& rows,
                     const auto& write_raw, const auto& write_graph) {
  const auto& variables = named.empty() ? kTriple : named;
  std::string shown;
  for (auto format : {OutputFormat::Tsv, OutputFormat::Json}) {
    std::string lines;
    auto raw = write_raw(lines, variables, rows, format);
    shown += lines + (raw ? "" : "error " + raw.error().to_string()) + "\n--\n";
    lines.clear();
    auto graph = write_graph(lines, rows, format);
    shown += lines + (graph ? "" : "error " + graph.error().to_string()) + "\n--\n";
  }
  return shown;
}

std::string fields_of(const std::vector<std::string>& variables, const Rows& rows,
                      bool has_more) {
  std::string shown = has_more ? "more" : "last";
  for (const auto& v : variables) shown += " ?" + v;
  for (const auto& row : rows) {
    shown += "\n";
    for (const auto& cell : row) shown += cell ? "[" + *cell + "]" : "-";
  }
  return shown + "\n";
}

std::string by_record_decoder(const Bytes& payload) {
  auto batch = protocol::decode<protocol::StatementResultBatch>(payload);
  if (!batch) return "refused: " + batch.error().to_string();
  return fields_of(batch->variables, batch->rows, batch->has_more) +
         lines_of(
             batch->variables, batch->rows,
             [](std::string& out, const auto& vars, const Rows& rows, OutputFormat f) {
               return append_raw_rows(out, vars, rows, f);
             },
             [](std::string& out, const Rows& rows, OutputFormat f) {
               return append_graph_rows(out, rows, f);
             });
}

std::string in_place(const Bytes& payload, RowBatchView& view) {
  if (auto read = read_row_batch(payload, view); !read) {
    return "refused: " + read.error().to_string();
  }
  IriMemo memo;
  return fields_of(view.variables, owned_rows(view), view.has_more) +
         lines_of(
             view.variables, view,
             [&](std::string& out, const auto& vars, const RowBatchView& rows, OutputFormat f) {
               return append_raw_rows(out, vars, rows, f, memo);
             },
             [&](std::string& out, const RowBatchView& rows, OutputFormat f) {
               return append_graph_rows(out, rows, f, memo);
             });
}

Bytes encoded(std::vector<std::string> variables, Rows rows, bool has_more) {
  protocol::StatementResultBatch batch;
  batch.variables = std::move(variables);
  batch.rows = std::move(rows);
  batch.has_more = has_more;
  return protocol::encode(batch);
}

// A batch of one variable "s" and the rows `write_rows` writes (the rows field whole).
template <class F>
Bytes with_rows(F write_rows, bool has_more_key = true) {
  CborWriter w;
  w.map_head(has_more_key ? 3 : 2);
  w.text("variables");
  w.array_head(1);
  w.text("s");
  w.text("rows");
  write_rows(w);
  if (has_more_key) {
    w.text("has_more");
    w.boolean(false);
  }
  return w.take();
}

void put(CborWriter& w, const std::uint8_t* bytes, std::size_t size) {
  w.buffer().insert(w.buffer().end(), bytes, bytes + size);
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  Bytes payload;
};

std::vector<Case> cases() {
  const std::string xsd = "http://www.w3.org/2001/XMLSchema#";
  std::vector<Case> out;
  out.push_back({"terms of every kind", encoded(kTriple,
      {{"<http://e/a>", "<http://e/p>", "\"plain\""},
       {"_:b0", "<http://e/p>", "\"chat\"@fr"},
       {"_:weird label", "<http://e/p>", "\"4\"^^<" + xsd + "integer>"},
       {"<http://e/a>", "<http://e/p>", "\"s\"^^<" + xsd + "string>"},
       {"<http://e/a>", "<http://e/p>", "\"a\\\\b\\nc\\rd\\te\\\"f \\u00E9 \\U0001D11E \\q\""},
       {"<http://e/a>", "<http://e/p>", "\"tab\there\"@en-GB"},
       {"<http://e/a>", "<http://e/p>", "\"bad tag\"@12"},
       {"\"lit subject\"", "<http://e/p>", "<http://e/o>"},
       {"<http://e/a>", "_:not-a-predicate", "<http://e/o>"},
       {"<http://e/a>", std::nullopt, "<http://e/o>"},
       {"<http://e/a>"},
       {"<http://e/a>", "<http://e/p>", "<http://e/o>", "<http://e/extra>"},
       {},
       {"<http://e/x y>", "<http://e/p>", "\"after a bad one\""}},
      true)});
  out.push_back({"no variables, no rows", encoded({}, {}, false)});
  out.push_back(
      {"bad datatype", encoded(kTriple, {{"_:a", "<http://e/p>", "\"1\"^^<a b>"}}, false)});
  out.push_back({"unclosed literal", encoded(kTriple, {{"_:a", "<http://e/p>", "\"open"}}, false)});
  out.push_back({"not a term", encoded(kTriple, {{"_:a", "<http://e/p>", "plain"}}, false)});
  out.push_back({"empty term", encoded(kTriple, {{"_:a", "<http://e/p>", ""}}, false)});
  // Text bytes that are no UTF-8: in a cell, in a variable, in a key.
  auto bad_utf8 = [](CborWriter& w) {
    w.array_head(1);
    w.array_head(1);
    w.head(Major::Text, 4);
    const std::uint8_t bytes[] = {'"', 0xC3, 0x28, '"'};
    put(w, bytes, sizeof bytes);
  };
  out.push_back({"bad UTF-8 in a cell", with_rows(bad_utf8)});
  {
    CborWriter w;
    w.map_head(3);
    w.text("variables");
    w.array_head(1);
    w.head(Major::Text, 1);
    const std::uint8_t lone[] = {0xFF};
    put(w, lone, 1);
    w.text("rows");
    w.array_head(0);
    w.text("has_more");
    w.boolean(false);
    out.push_back({"bad UTF-8 in a variable", w.take()});
  }
  // Forms the record decoder takes that a node does not write.
  out.push_back({"tagged cell", with_rows([](CborWriter& w) {
                   w.array_head(1);
                   w.array_head(1);
                   w.tag(32);
                   w.text("<http://e/a>");
                 })});
  out.push_back({"tagged null", with_rows([](CborWriter& w) {
                   w.array_head(1);
                   w.array_head(1);
                   w.tag(32);
                   w.null();
                 })});
  out.push_back({"undefined cell", with_rows([](CborWriter& w) {
                   w.array_head(1);
                   w.array_head(2);
                   w.undefined();
                   w.text("<http://e/a>");
                 })});
  out.push_back({"indefinite rows and chunked text", with_rows([](CborWriter& w) {
                   w.begin_indefinite(Major::Array);
                   w.begin_indefinite(Major::Array);
                   w.begin_indefinite(Major::Text);
                   w.text("<http://e/");
                   w.text("a>");
                   w.end_indefinite();
                   w.end_indefinite();
                   w.end_indefinite();
                 })});
  out.push_back({"long-form heads", with_rows([](CborWriter& w) {
                   const std::uint8_t bytes[] = {0x98, 0x01, 0x99, 0x00, 0x01, 0x78, 0x03,
                                                 '_', ':', 'x'};
                   put(w, bytes, sizeof bytes);
                 })});
  out.push_back({"a cell that is a number", with_rows([](CborWriter& w) {
                   w.array_head(1);
                   w.array_head(1);
                   w.unsigned_int(7);
                 })});
  out.push_back({"rows as a byte string", with_rows([](CborWriter& w) {
                   const std::uint8_t none[] = {0};
                   w.bytes(std::span(none, 0));
                 })});
  out.push_back({"no has_more", with_rows([](CborWriter& w) { w.array_head(0); }, false)});
  {
    CborWriter w;
    w.map_head(4);
    w.text("has_more");
    w.boolean(true);
    w.text("extra");
    w.map_head(1);
    w.text("k");
    w.null();
    w.text("rows");
    w.array_head(1);
    w.array_head(1);
    w.text("<http://e/a>");
    w.text("variables");
    w.array_head(1);
    w.text("s");
    out.push_back({"keys in another order and one unknown", w.take()});
  }
  {
    CborWriter w;
    w.map_head(3);
    w.text("rows");
    w.array_head(0);
    w.text("rows");
    w.array_head(0);
    w.text("has_more");
    w.boolean(false);
    out.push_back({"a key twice", w.take()});
  }
  {
    CborWriter w;
    w.map_head(3);
    w.bytes(std::span(reinterpret_cast<const std::uint8_t*>("variables"), 9));
    w.array_head(0);
    w.text("rows");
    w.array_head(0);
    w.text("has_more");
    w.boolean(false);
    out.push_back({"a key as bytes", w.take()});
  }
  {
    CborWriter w;
    w.map_head(3);
    w.text("variables");
    w.array_head(0);
    w.text("rows");
    w.array_head(0);
    w.text("has_more");
    w.unsigned_int(1);
    out.push_back({"has_more a number", w.take()});
  }
  {
    CborWriter w;
    w.array_head(3);
    w.array_head(0);
    w.array_head(0);
    w.boolean(false);
    out.push_back({"the record as an array", w.take()});
  }
  out.push_back({"bytes after the batch", cat(encoded({"s"}, {{"_:a"}}, false), Bytes{0xFF, 0})});
  // Nulls are one byte each on the wire and a whole optional text decoded: past the record
  // decoder's cap of decoded bytes the batch is refused.
  out.push_back({"past the decoded cap", with_rows([](CborWriter& w) {
                   constexpr std::size_t cells =
                       protocol::MAX_DECODED_BYTES / sizeof(std::optional<std::string>) + 1;
                   w.array_head(1);
                   w.array_head(cells);
                   const Bytes nulls(cells, 0xF6);
                   put(w, nulls.data(), nulls.size());
                 })});
  // Every cut of a plain batch: the input ends inside some item.
  const Bytes whole = encoded(kTriple, {{"<http://e/a>", std::nullopt, "\"x\"@en"}}, true);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    out.push_back({"cut", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n))});
  }
  return out;
}

const Bytes& payload_of(const std::vector<Case>& table, std::string_view name) {
  for (const auto& c : table) {
    if (c.name == name) return c.payload;
  }
  ADD_FAILURE() << "no case " << name;
  static const Bytes none;
  return none;
}

TEST(RowBatch, ReadInPlaceAsTheRecordDecoderReads) {
  RowBatchView view;  // one view reused, as the statement call reuses it
  const auto table = cases();
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const std::string expected = by_record_decoder(c.payload);
    EXPECT_EQ(in_place(c.payload, view), expected);
  }
  // The table reaches a term error, and its plain batch is read in place, not decoded whole.
  const Bytes& plain = payload_of(table, "terms of every kind");
  EXPECT_NE(by_record_decoder(plain).find("error parse error: invalid IRI"), std::string::npos);
  ASSERT_TRUE(read_row_batch(plain, view));
  EXPECT_EQ(view.decoded, nullptr);
  ASSERT_TRUE(read_row_batch(payload_of(table, "tagged cell"), view));
  EXPECT_NE(view.decoded, nullptr);
}

// A batch of the variable "s" and one row of nulls and one literal, whose size decoded is
// `decoded` bytes as the record decoder counts it: the name, the row, each cell and the
// literal's bytes.
Bytes decoding_to(std::size_t decoded) {
  constexpr std::size_t fixed =
      sizeof(std::string) + 1 + sizeof(std::vector<std::optional<std::string>>);
  constexpr std::size_t cell = sizeof(std::optional<std::string>);
  const std::size_t nulls = (decoded - fixed - cell - 100) / cell;
  const std::size_t literal = decoded - fixed - cell * (nulls + 1);
  return with_rows([&](CborWriter& w) {
    w.array_head(1);
    w.array_head(nulls + 1);
    const Bytes bytes(nulls, 0xF6);
    put(w, bytes.data(), bytes.size());
    w.text("\"" + std::string(literal - 2, 'x') + "\"");
  });
}

// At the cap of decoded bytes a batch is still read in place; one byte past it both readers
// refuse it alike. A view that read a batch that large keeps little of its room for the next.
TEST(RowBatch, DecodedCapBoundaryIsTheRecordDecoders) {
  RowBatchView view;
  const std::size_t cap = protocol::MAX_DECODED_BYTES;
  for (std::size_t decoded : {cap - 1, cap, cap + 1}) {
    SCOPED_TRACE(decoded);
    const Bytes payload = decoding_to(decoded);
    auto batch = protocol::decode<protocol::StatementResultBatch>(payload);
    EXPECT_EQ(batch.has_value(), decoded <= cap);
    auto read = read_row_batch(payload, view);
    ASSERT_EQ(read.has_value(), batch.has_value());
    EXPECT_EQ(view.decoded, nullptr);
    if (batch) {
      EXPECT_EQ(fields_of(view.variables, owned_rows(view), view.has_more),
                fields_of(batch->variables, batch->rows, batch->has_more));
    } else {
      EXPECT_EQ(read.error().to_string(), batch.error().to_string());
    }
  }
  ASSERT_TRUE(read_row_batch(decoding_to(cap), view));
  ASSERT_TRUE(read_row_batch(encoded({"s"}, {{"_:a"}}, false), view));
  EXPECT_LE(view.cells.capacity(), ROW_BATCH_KEPT_BYTES / sizeof(RowBatchView::Cell));
}

// A frame of the largest length full of one-byte nulls, in one row or in rows of one: refused
// as the record decoder refuses it, and the view keeps no room it grew for the batch.
TEST(RowBatch, NullFloodPastTheCapLeavesNoRoomBehind) {
  constexpr std::size_t frame = 16'777'216;
  const Bytes one_row = with_rows([](CborWriter& w) {
    const std::size_t nulls = frame - 64;
    w.array_head(1);
    w.array_head(nulls);
    const Bytes bytes(nulls, 0xF6);
    put(w, bytes.data(), bytes.size());
  });
  const Bytes rows_of_one = with_rows([](CborWriter& w) {
    const std::size_t rows = (frame - 64) / 2;
    w.array_head(rows);
    Bytes bytes;
    for (std::size_t r = 0; r < rows; ++r) bytes.insert(bytes.end(), {0x81, 0xF6});
    put(w, bytes.data(), bytes.size());
  });
  for (const Bytes* payload : {&one_row, &rows_of_one}) {
    ASSERT_LE(payload->size(), frame);
    auto batch = protocol::decode<protocol::StatementResultBatch>(*payload);
    ASSERT_FALSE(batch);
    RowBatchView view;
    ASSERT_TRUE(read_row_batch(encoded({"s"}, {{"_:a"}}, false), view));
    auto read = read_row_batch(*payload, view);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), batch.error().to_string());
    EXPECT_LE(view.cells.capacity(),
              protocol::MAX_PREALLOCATION_BYTES / sizeof(RowBatchView::Cell));
    EXPECT_LE(view.row_starts.capacity(),
              protocol::MAX_PREALLOCATION_BYTES / sizeof(std::size_t) + 1);
  }
}

// A memo kept across batches writes what a fresh one writes for each batch: a bad IRI after
// good ones, and a good one remembered from an earlier batch.
TEST(RowBatch, MemoKeptAcrossBatchesWritesWhatFreshOnesWrite) {
  const std::vector<Bytes> batches = {
      encoded(kTriple, {{"<http://e/a>", "<http://e/p>", "\"1\"^^<http://e/t>"}}, true),
      encoded({}, {{"<http://e/a>", "<http://e/p>", "\"2\"^^<http://e/t>"}}, true),
      encoded({}, {{"<http://e/a b>", "<http://e/p>", "\"3\"^^<http://e/t>"}}, true),
      encoded({}, {{"<http://e/a>", "<http://e/p>", "\"4\"^^<http://e t>"}}, false)};
  for (auto format : {OutputFormat::Tsv, OutputFormat::Json}) {
    IriMemo memo;
    RowBatchView view;
    for (const auto& payload : batches) {
      auto batch = protocol::decode<protocol::StatementResultBatch>(payload).value();
      std::string fresh;
      auto a = append_raw_rows(fresh, kTriple, batch.rows, format);
      ASSERT_TRUE(read_row_batch(payload, view));
      std::string kept;
      auto b = append_raw_rows(kept, kTriple, view, format, memo);
      EXPECT_EQ(kept, fresh);
      EXPECT_EQ(b.has_value(), a.has_value());
      if (!a && !b) {
        EXPECT_EQ(b.error().to_string(), a.error().to_string());
      }
    }
  }
}

// A memo that has seen IRIs (whole texts and their path prefixes) lets through exactly what
// the IRI parser lets through: each text, written after all the ones before it with one memo,
// gives the line or the error that it gives written alone.
TEST(RowBatch, IriMemoReadsAsTheParserReads) {
  const char* texts[] = {
      "http://e/a/b",    "http://e/a/c",       "http://e/a/",       "http://e/a/x~y-z.w_1",
      "http://e/a/..",   "http://e/a/b c",     "http://e/a/%zz",    "http://e/a/%41",
      "http://e/a/b<",   "http://e/a/b\x01",   "http://e/a/caf\xc3\xa9", "http://e/a/b?q",
      "http://e/?q=/a",  "http://e/?q=/b",     "http://e/?q=/b c",  "http://e#f/a",
      "http://e#f/b c",  "http://h",           "http://x y",        "http://",
      "http:/a/b",       "http:/a/c",          "http:/a/c d",       "urn:ab/c",
      "urn:ab/d",        "urn:ab/d e",         "http://e:80/a",     "http://e:80/b",
      "http://e:8x/b",   "http://[::1]/a",     "http://[::1]/b",    "http://[::1/b",
      "http://u@e/a",    "http://u@e/b",       "http://e/a/b/",     "http://e/a/b/c",
      "http://e/a/",     "/a/b",               "e/a/b",             ":/a/b",
  };
  for (auto format : {OutputFormat::Tsv, OutputFormat::Json}) {
    IriMemo memo;
    for (const char* text : texts) {
      SCOPED_TRACE(text);
      const Rows rows = {{"<" + std::string(text) + ">"}};
      std::string alone;
      auto a = append_raw_rows(alone, {"s"}, rows, format);
      std::string kept;
      auto b = append_raw_rows(kept, {"s"}, rows, format, &memo);
      EXPECT_EQ(kept, alone);
      ASSERT_EQ(b.has_value(), a.has_value());
      if (!a) {
        EXPECT_EQ(b.error().to_string(), a.error().to_string());
      }
    }
  }
}

}  // namespace row_batch_test
}  // namespace zinq::client_quic
