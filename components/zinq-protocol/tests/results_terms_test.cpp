// Answer records of the branch, transaction, wallet, statement and graph-store protocols in
// their written forms (null versus omission, int-array bytes, envelope shapes), and `Term`
// against every rule of its wire form: the 38-byte literal, the reader's freedoms and its
// exact refusals. Python's cbor2 reads what we write.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor_build.hpp"
#include "python_oracle.hpp"
#include "test_util.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/protocol/records/term.hpp"

namespace zinq::protocol::results_terms_test {
namespace {

using namespace test;

// Turns the outcome of a decode into one string, so a table row can expect a value or a refusal in
// the same column. A decoded value gives its diagnostic text, a Semantic error its bare message,
// and an error of another kind its full to_string(). Callers compare the whole string, so a change
// of wording in a message fails the rows that hold it.
template <class T>
std::string read_as(const std::vector<std::uint8_t>& input) {
  auto r = decode<T>(input);
  if (r) return diagnostic_text(*r);
  return r.error().kind == RecordError::Kind::Semantic ? r.error().message : r.error().to_string();
}

// The two ids differ only in the last digit, so an encoder that swapped `id` and `parent` would
// fail the byte comparison.
constexpr const char* kBranchI = "urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2b01";
constexpr const char* kBranchP = "urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2b02";
// The parse result is unwrapped with value() and no check, so this and the next helper are for
// well-formed texts only.
core::BranchId results_branch_id(const char* text) { return core::parse_branch_id(text).value(); }
core::BranchName results_branch_name(const char* text) { return core::parse_branch_name(text).value(); }

TEST(ResultRecords, WrittenForms) {
  struct Row {
    std::vector<std::uint8_t> ours;
    Item expected;
  };
  // 23 is the largest integer CBOR holds in the head byte itself (0x17); 24 in the next record
  // needs a second byte (0x18 0x18). The pair covers both sides of that edge.
  GraphStoreResponse plain{.success = true, .quad_count = 23};
  // `triples` stays unset here and is still expected as null, as in `plain`. `branch_id`,
  // `operation_id` and `error_code` are set here and expected as keys, while the map for `plain`
  // has no such keys: absent, they are left out rather than written as null.
  GraphStoreResponse full{.success = false, .error = "graph not found", .quad_count = 24,
                          .branch_id = "urn:zinq:branch:b", .operation_id = "op",
                          .error_code = "SERVER_BUSY"};
  // Each expected map lists its keys in the order the encoder must write them, since the
  // comparison is over bytes: `parent` comes last in a BranchListEntry but right after `head` in a
  // BranchDetail. A variant without data, such as Ack, is a bare text; one with data is a map of
  // one entry. Chunk data is an array of integers, so 'a' (0x61) becomes 18 61 and "abc" becomes
  // 83 1861 1862 1863, not a byte string.
  const std::vector<Row> rows = {
      {encode(plain), map({{"success", boolean(true)}, {"triples", null()}, {"error", null()},
                           {"created", boolean(false)}, {"quad_count", raw({0x17})},
                           {"accepted", boolean(false)}, {"has_stream_data", boolean(false)}})},
      {encode(full), map({{"success", boolean(false)}, {"triples", null()},
                          {"error", text("graph not found")}, {"created", boolean(false)},
                          {"quad_count", raw({0x18, 0x18})}, {"branch_id", text("urn:zinq:branch:b")},
                          {"operation_id", text("op")}, {"accepted", boolean(false)},
                          {"has_stream_data", boolean(false)}, {"error_code", text("SERVER_BUSY")}})},
      {encode(BranchMgmtResponse{3, {BranchMgmtResult::Ok{{BranchMgmtPayload::Ack{}}}}}),
       map({{"version", uint(3)}, {"result", map({{"Ok", text("Ack")}})}})},
      {encode(TransactionResponse{1, {ResultOf<TransactionPayload>::Ok{
                                         {TransactionPayload::Committed{"c1"}}}}}),
       map({{"version", uint(1)},
            {"result", map({{"Ok", map({{"Committed", map({{"commit", text("c1")}})}})}})}})},
      {encode(TransactionResponse{1, {ResultOf<TransactionPayload>::Error{{"E", "m"}}}}),
       map({{"version", uint(1)},
            {"result", map({{"Error", map({{"code", text("E")}, {"message", text("m")}})}})}})},
      {encode(WalletResponse{WalletResponse::Error{"c", "m"}}),
       map({{"Error", map({{"code", text("c")}, {"message", text("m")}})}})},
      {encode(FormattedResultChunk{"text/csv", {'a', 'b', 'c'}, true, false}),
       map({{"content_type", text("text/csv")}, {"data", raw(hex("83 1861 1862 1863"))},
            {"has_more", boolean(true)}, {"is_update", boolean(false)}})},
      {encode(FormattedResultChunk{}),
       map({{"content_type", text("")}, {"data", array({})}, {"has_more", boolean(false)},
            {"is_update", boolean(false)}})},
      {encode(StatementResultBatch{{"s", "o"}, {{"a", std::nullopt}}, false}),
       map({{"variables", array({text("s"), text("o")})},
            {"rows", array({array({text("a"), null()})})},
            {"has_more", boolean(false)}})},
      {encode(BranchListEntry{results_branch_id(kBranchI), results_branch_name("n"), std::nullopt, "active", "t0", results_branch_id(kBranchP)}),
       map({{"id", text(kBranchI)}, {"name", text("n")}, {"head", null()}, {"state", text("active")},
            {"created_at", text("t0")}, {"parent", text(kBranchP)}})},
      {encode(BranchDetail{results_branch_id(kBranchI), results_branch_name("n"), "h", std::nullopt, "active", "t0", "t1"}),
       map({{"id", text(kBranchI)}, {"name", text("n")}, {"head", text("h")}, {"parent", null()},
            {"state", text("active")}, {"created_at", text("t0")}, {"updated_at", text("t1")}})},
  };
  // Compared as hex so that a mismatch prints readable bytes. Equal content is not enough: key
  // order and integer width count too.
  for (const auto& row : rows) EXPECT_EQ(to_hex(row.ours), to_hex(row.expected.bytes));

  // Reading: success and created required, accepted and has_stream_data default to false.
  EXPECT_EQ(read_as<GraphStoreResponse>(map({{"success", boolean(true)}, {"created", boolean(true)}}).bytes),
            "GraphStoreResponse { success: true, triples: None, error: None, created: true, "
            "quad_count: None, branch_id: None, operation_id: None, accepted: false, "
            "has_stream_data: false, error_code: None }");
  // `success` is there, so the refusal has to name `created`, although other keys are absent as
  // well.
  EXPECT_EQ(read_as<GraphStoreResponse>(map({{"success", boolean(true)}}).bytes),
            "missing field `created`");
  // The wallet's recovery phrase stays out of diagnostics.
  EXPECT_EQ(diagnostic_text(WalletResponse{WalletResponse::Created{"legal winner", "d", "r", "n"}}),
            "Created { did: \"d\", root_workspace_id: \"r\", name: \"n\" }");
  // The lookup goes from a field's name to its number and respects case: `language` is field 0,
  // while `Language` finds nothing.
  EXPECT_EQ(query_request_field_from_name("trace_context"), 10u);
  EXPECT_EQ(query_request_field_from_name("language"), 0u);
  EXPECT_EQ(query_request_field_from_name("Language"), std::nullopt);
}

// Hands three of our encodings to an independent CBOR library and has it compare them with values
// spelled out in Python. This guards against a mistake that the encoder and the helpers building
// the expected bytes might share.
TEST(ResultRecords, Cbor2ReadsWhatWeWrite) {
  if (!cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  // The two flags are the reverse of those in the WrittenForms row, so between the two tests each
  // flag is seen both true and false.
  const auto chunk = encode(FormattedResultChunk{"text/csv", {'a', 'b', 'c'}, false, true});
  // The deepest envelope in this test: result, Ok, StatementResult, batch. Its second row holds
  // one absent cell, which Python must see as None.
  const auto batch = encode(TransactionResponse{
      1, {ResultOf<TransactionPayload>::Ok{{TransactionPayload::StatementResult{
             {{"x"}, {{"1"}, {std::nullopt}}, true}}}}}});
  // 70000 is above 65535, so the count takes the four-byte form 1A 00011170. `operation_id` and
  // `error_code` stay unset and must be missing from the Python dict, not None.
  const auto gsp = encode(GraphStoreResponse{.success = true, .created = true, .quad_count = 70000,
                                             .branch_id = "b", .accepted = true});
  // The script splits stdin at whitespace into exactly three hex strings, so another record needs
  // a change to the unpacking, the list of pairs and the expected output. Python's dict equality
  // ignores order, hence the separate comparison of the key lists. That one sees the top level
  // only; the final dumps() must give back our exact bytes, which covers nested order and integer
  // widths as well.
  const std::string out = run_python(R"py(
import sys, cbor2
a, b, c = [bytes.fromhex(x) for x in sys.stdin.read().split()]
va = {'content_type': 'text/csv', 'data': [97, 98, 99], 'has_more': False, 'is_update': True}
vb = {'version': 1, 'result': {'Ok': {'StatementResult': {'batch': {'variables': ['x'], 'rows': [['1'], [None]], 'has_more': True}}}}}
vc = {'success': True, 'triples': None, 'error': None, 'created': True, 'quad_count': 70000, 'branch_id': 'b', 'accepted': True, 'has_stream_data': False}
for data, value in ((a, va), (b, vb), (c, vc)):
    print(cbor2.loads(data) == value and list(cbor2.loads(data)) == list(value) and cbor2.dumps(value) == data)
)py",
                                     to_hex(chunk) + " " + to_hex(batch) + " " + to_hex(gsp));
  EXPECT_EQ(out, "True\nTrue\nTrue\n");
}

TEST(TermRecords, EveryRuleOfTheWireForm) {
  // The literal 5 of datatype urn:ex:int: 38 bytes.
  Term five{Term::Literal{{"5", iri::Iri::parse("urn:ex:int").value()}}};
  // The count adds up as 1 for the outer map, 8 for "Literal", 1 for the inner map, 6 for "value",
  // 2 for "5", 9 for "datatype" and 11 for the IRI: 38.
  const auto bytes = encode(five);
  EXPECT_EQ(bytes.size(), 38u);
  EXPECT_EQ(to_hex(bytes), to_hex(hex("A1 67 4C69746572616C A2 65 76616C7565 61 35 68 6461746174797065 "
                                      "6A 75726E3A65783A696E74")));
  // Round trips of all four variants, empty texts included.
  for (const Term& t : {five, Term{Term::Iri{iri::Iri::parse("https://ex.org/a").value()}},
                        Term{Term::BlankNode{""}}, Term{Term::LangLiteral{{"", "xx-Not-Checked"}}},
                        Term{Term::Literal{{"", iri::Iri::parse("urn:x").value()}}}}) {
    // The language tag `xx-Not-Checked` must come back letter for letter, so neither writing nor
    // reading may reject it or change its case.
    EXPECT_EQ(decode<Term>(encode(t)).value(), t) << diagnostic_text(t);
  }
  struct Row {
    Item input;
    std::string outcome;
  };
  // The accepted rows show the freedoms: fields in either order, an unknown key, a byte-string key
  // (43 497269) and a tag (C0) before the map. In the refused ones, an empty literal reports
  // `value` first though both fields are missing, and an index in an IRI error counts from zero,
  // so "not an iri" fails at 3, its first space. A map of indefinite length (BF ... FF) is refused
  // even with a single entry.
  const std::vector<Row> rows = {
      {variant("Literal", map({{"datatype", text("urn:ex:int")}, {"value", text("5")}, {"x", uint(1)}})),
       "Literal(Literal { value: \"5\", datatype: \"urn:ex:int\" })"},
      {variant("Literal", map({{"value", text("5")}})), "missing field `datatype`"},
      {variant("Literal", map({})), "missing field `value`"},
      {variant("Literal", map({{"value", text("5")}, {"value", text("6")}})), "duplicate field `value`"},
      {variant("Literal", array({text("5"), text("urn:ex:int")})),
       "invalid type: sequence, expected map"},
      {variant("Iri", text("not an iri")),
       "failed to parse as Iri: unexpected character or end of input at index 3"},
      {variant("Literal", map({{"value", text("5")}, {"datatype", text("::")}})),
       "failed to parse as Iri: unexpected character or end of input at index 0"},
      {map({{"Iri", text("urn:a")}, {"BlankNode", text("b")}}), "invalid type: map, expected enum"},
      {raw(hex("A1 43 497269 65 75726E3A61")), "Iri(\"urn:a\")"},
      {variant("iri", text("urn:a")),
       "unknown variant `iri`, expected one of `Iri`, `BlankNode`, `Literal`, `LangLiteral`"},
      {raw(hex("C0 A1 69 426C616E6B4E6F6465 60")), "BlankNode(\"\")"},
      {raw(hex("BF 63 497269 65 75726E3A61 FF")), "invalid type: map, expected enum"},
      // A bare name where a term stands is refused, whatever follows it.
      {raw(hex("63 497269 65 75726E3A61")), "invalid type: unit variant, expected newtype variant"},
      {raw(hex("41 00")), "invalid type: bytes, expected enum"},
  };
  // The input's hex goes into the failure message, as the rows have no names to tell them apart.
  for (const auto& row : rows) {
    EXPECT_EQ(read_as<Term>(row.input.bytes), row.outcome) << to_hex(row.input.bytes);
  }
  // A list of terms: an empty byte string is an empty list; a non-empty one fails at its byte.
  EXPECT_EQ(read_as<std::vector<Term>>(hex("40")), "[]");
  // Inside a list the byte 0x07 is read as the integer 7, and the refusal ends in `enum Term`; the
  // single term 41 00 above is refused as bytes and ends in plain `enum`.
  EXPECT_EQ(read_as<std::vector<Term>>(hex("41 07")), "invalid type: integer `7`, expected enum Term");
  // An absent term is written as null (F6), but the reader also takes CBOR's undefined (F7) as
  // absent.
  EXPECT_EQ(encode(std::optional<Term>{}), hex("F6"));
  EXPECT_EQ(read_as<std::optional<Term>>(hex("F7")), "None");
}

}  // namespace
}  // namespace zinq::protocol::results_terms_test
