// The node's request records: statement, graph-store, task and transaction requests and the
// workspace-query stream, with the workspace profile they carry. Each table gives the bytes
// our writers produce and every read outcome with its exact text: the first missing field, a
// duplicate after null, integer widths and bignums, byte-string keys, tags, the empty byte
// string as an empty set, branch names lower-cased, ids parsed on read.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cbor_build.hpp"
#include "test_util.hpp"
#include "zinq/protocol/records/graph_store.hpp"
#include "zinq/protocol/records/query_stream.hpp"
#include "zinq/protocol/records/statement.hpp"
#include "zinq/protocol/records/task.hpp"
#include "zinq/protocol/records/transaction.hpp"

namespace zinq::protocol::request_records_test {
namespace {

using namespace test;

constexpr const char* kWs = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";
// Has the same UUID as kWs under another kind. The matching rows rely on that to show that HasId
// compares the kind as well as the UUID.
constexpr const char* kWallet = "urn:zinq:wallet:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";
// Its UUID differs from that of kWs in the last digit, so an id taken from the wrong field would
// show up in a comparison.
constexpr const char* kBranchId = "urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a48";
constexpr const char* kDid = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";
// The hex form of the node id that kDid gives as did:key. The HostedOn rows expect both texts to
// decode to one and the same value, so the two constants can only change as a pair.
constexpr const char* kHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Gives a Semantic error's message without whatever to_string adds, and the full text for other
// kinds. That is why the tables hold both bare messages and texts such as Io(failed to fill whole
// buffer).
std::string message(const RecordError& e) {
  return e.kind == RecordError::Kind::Semantic ? e.message : e.to_string();
}

// Takes the text of a wallet as well as of a workspace, since both kinds are read into the same id
// type.
core::WorkspaceId ws(std::string_view text) { return core::parse_workspace_id(text).value(); }
// Goes through the text parser, which lower-cases: branch_name("Main") and branch_name("main")
// make the same reference. Rows with capitals in the input use this to state the lower-case
// result.
core::BranchRef branch_name(std::string_view text) {
  return core::branch_name_from_text(text).value();
}
// Makes the other form of a branch reference, the one that holds an id. Comparing with it shows
// that a prefixed text was not taken for a plain name.
core::BranchRef branch_id(std::string_view text) { return core::parse_branch_id(text).value(); }

// Items the builder of cbor_build.hpp does not make.
Item tagged(std::uint8_t tag_byte, Item inner) {
  // The tag number is merged into the head byte, so it has to be below 24: tag 6 gives c6. From 24
  // on, CBOR puts the number in bytes of its own after the head, which this helper does not write.
  return raw(concat({{0xc0u | tag_byte}, inner.bytes}));
}
// A map whose keys are any items (byte strings, integers).
Item map_of(std::initializer_list<std::pair<Item, Item>> entries) {
  // Writes the head through the writer and then copies each key and value, already encoded,
  // straight into its buffer. That makes any item possible as a key, where the map builder takes
  // names as text. The head counts pairs, not items.
  CborWriter w;
  w.map_head(entries.size());
  for (const auto& [k, v] : entries) {
    w.buffer().insert(w.buffer().end(), k.bytes.begin(), k.bytes.end());
    w.buffer().insert(w.buffer().end(), v.bytes.begin(), v.bytes.end());
  }
  return {w.take()};
}
// Encodes the entries as a definite map, then swaps the head for bf and closes with the break byte
// ff. A map of four entries thus changes its first byte from a4 to bf and grows by one byte.
Item indefinite_map(std::initializer_list<std::pair<std::string_view, Item>> entries) {
  auto definite = map(entries).bytes;
  definite[0] = 0xbf;  // every map here has fewer than 24 entries: a one-byte head
  definite.push_back(0xff);
  return {definite};
}
Item indefinite_array(std::initializer_list<Item> items) {
  auto definite = array(items).bytes;
  // Like the map above, this needs a one-byte head, so fewer than 24 items: 81 becomes 9f. With 24
  // items the head would be 98 18, and the 18 left behind would be read as the start of an
  // element.
  definite[0] = 0x9f;
  definite.push_back(0xff);
  return {definite};
}
// Encodes a name as a byte string instead of a text. The tables use it for keys, which are
// accepted in that form, and for values, where it draws the refusal "invalid type: bytes".
Item key_bytes(std::string_view name) {
  return bytes(std::vector<std::uint8_t>(name.begin(), name.end()));
}

// One line of a table: a label for failure output, the encoded input, and either the value it must
// decode to or the exact text of the error. A plain string literal in the last column selects the
// error side.
template <class T>
struct ReadRow {
  const char* what;
  Item input;
  std::variant<T, std::string> want;
};

// Runs each row through the decoder and lets the kind of the expected value decide whether success
// or failure is required. An ASSERT that fails returns from this function, so the later rows are
// not run, while the calling test goes on with the statements after its call.
template <class T>
void check_reads(const std::vector<ReadRow<T>>& rows,
                 Decoded<T> (*decode_fn)(std::span<const std::uint8_t>)) {
  for (const auto& row : rows) {
    auto got = decode_fn(row.input.bytes);
    if (const auto* want = std::get_if<T>(&row.want)) {
      ASSERT_TRUE(got) << row.what << ": " << got.error().to_string();
      // The texts are compared so that a failure shows readable values. Equality is checked as
      // well because a text may withhold a field, as that of a task request does with its session
      // token.
      EXPECT_EQ(diagnostic_text(*got), diagnostic_text(*want)) << row.what;
      EXPECT_TRUE(*got == *want) << row.what;
    } else {
      // Without this stop a wrongly accepted input would go on to error() on a result that holds a
      // value.
      ASSERT_FALSE(got) << row.what << ": decoded " << diagnostic_text(*got);
      EXPECT_EQ(message(got.error()), std::get<std::string>(row.want)) << row.what;
    }
  }
}

// ---------------------------------------------------------------------------------------

std::vector<std::pair<std::string_view, Item>> minimal_statement_entries() {
  // Together these entries read as ask(). Branch and include_metadata are left out although the
  // writer always emits them, so the reader's defaults are exercised too.
  return {{"language", text("Sparql")},
          {"query", text("ASK {}")},
          {"reasoning", array({})},
          {"limit", uint(0)}};
}

// The value that belongs to the minimal entries: language Sparql, limit 0 and no reasoning come
// from the defaults of the type, and only the query is set.
StatementRequest ask() {
  StatementRequest r;
  r.query = "ASK {}";
  return r;
}

// Compares the written bytes with a map built by hand, which fixes the order of the keys as well
// as the values. First comes a request with hardly anything set, then one where every optional
// entry appears.
TEST(RequestRecords, StatementRequestWrites) {
  // Branch is present as null even when unset; the token, API key, format, workspace id and trace
  // context are absent. A writer that dropped the null branch would change the head from a6 to a5.
  EXPECT_EQ(to_hex(encode_statement_request(ask())),
            to_hex(map({{"language", text("Sparql")}, {"query", text("ASK {}")},
                        {"branch", null()}, {"reasoning", array({})}, {"limit", uint(0)},
                        {"include_metadata", boolean(false)}})
                       .bytes));
  StatementRequest full = ask();
  full.language = StatementLanguage::Cypher;
  // Lower-cased on construction, not by the writer, so the round trip below can compare equal with
  // the very same object.
  full.branch = branch_name("Feature/X");
  full.reasoning = {ReasoningProfile::Rdfs};
  full.limit = 1000;
  full.session_token = "tok";
  full.forwarded_api_key = "key";
  full.format = ResultFormat::NTriples;
  full.include_metadata = true;
  full.workspace_id = kWs;
  // Here the trace state is set, so the inner map has a fourth entry, trace_state, after the
  // flags.
  full.trace_context = TraceContext{"t", "s", 1, "st"};
  const auto written = encode_statement_request(full);
  EXPECT_EQ(to_hex(written),
            to_hex(map({{"language", text("Cypher")}, {"query", text("ASK {}")},
                        {"branch", text("feature/x")}, {"reasoning", array({text("Rdfs")})},
                        {"limit", uint(1000)}, {"session_token", text("tok")},
                        {"forwarded_api_key", text("key")}, {"format", text("NTriples")},
                        {"include_metadata", boolean(true)}, {"workspace_id", text(kWs)},
                        {"trace_context", map({{"trace_id", text("t")}, {"span_id", text("s")},
                                               {"trace_flags", uint(1)},
                                               {"trace_state", text("st")}})}})
                       .bytes));
  // Decoding has to give back every field, the two credentials included, although the printed text
  // below withholds them.
  EXPECT_EQ(decode_statement_request(written).value(), full);
  const auto shown = statement_request_text(full);
  // Searching for the bare "tok" is strict: it would also find the field name session_token.
  EXPECT_EQ(shown.find("tok"), std::string::npos) << shown;
  // The quotes around the word matter. A bare search for key would also hit the name
  // forwarded_api_key, while the quoted form finds the value alone.
  EXPECT_EQ(shown.find("\"key\""), std::string::npos) << shown;
  // The long-text rule: exactly the limit still travels inside the record.
  EXPECT_FALSE(statement_text_follows(kMaxInlineStatementBytes));
  EXPECT_TRUE(statement_text_follows(kMaxInlineStatementBytes + 1));
}

TEST(RequestRecords, StatementRequestReads) {
  using S = StatementRequest;
  // Builds the expected value of a row from ask() plus one change, so a row states only what
  // differs from the minimal request.
  auto with = [](auto change) {
    S r = ask();
    change(r);
    return r;
  };
  // Makes an input from the minimal entries, less the one named by drop, plus the extras at the
  // end. A row that gives its own limit or reasoning has to drop the base entry first, or the map
  // would hold the name twice, and a repeated name is an error of its own.
  auto entries = [](std::initializer_list<std::pair<std::string_view, Item>> extra,
                    std::string_view drop = {}) {
    CborWriter w;
    auto base = minimal_statement_entries();
    std::vector<std::pair<std::string_view, Item>> all;
    for (auto& e : base) {
      // With drop left empty the comparison holds for every name, so nothing is removed.
      if (e.first != drop) all.push_back(e);
    }
    all.insert(all.end(), extra.begin(), extra.end());
    // The head carries the number of entries, so it can be written only once the drop and the
    // extras have settled the list. A wrong count would make the reader stop early or run past the
    // end.
    w.map_head(all.size());
    for (const auto& [k, v] : all) {
      w.text(k);
      // The value is already encoded, so its bytes go in as they are; writing them through the
      // writer as a byte string would add a head.
      w.buffer().insert(w.buffer().end(), v.bytes.begin(), v.bytes.end());
    }
    return Item{w.take()};
  };
  // Kept for the row "cut short", which removes the last byte. That byte is the 00 of limit, so
  // the reader finds the key with no value behind it and runs out of input.
  const auto minimal = entries({}).bytes;
  // The expected text is taken from the parser itself: the row then says that the decoder hands on
  // the parser's message unchanged. The check after it makes sure that the failure is about the
  // UUID, so the text was treated as an id and not as a branch name.
  const auto bad_id = core::parse_branch_ref("urn:zinq:branch:not-a-uuid").error().to_string();
  ASSERT_NE(bad_id.find("invalid UUID after prefix"), std::string::npos) << bad_id;
  const auto bad_name = core::parse_branch_ref("a--b").error().to_string();
  // Some inputs in numbers: c2 43 000001 is a bignum of value 1 and is accepted; c2 49 with 01 and
  // eight zeros is 2^64 and "integer too large"; seventeen bytes give the separate "bigint too
  // large". The half float f9 3e00 is 1.5. A byte string for reasoning is read as a sequence of
  // its bytes, so an empty one is an empty set, while one byte 0 is refused as integer 0 where a
  // profile is expected.
  const std::vector<ReadRow<S>> rows = {
      {"minimal", entries({}), ask()},
      {"no reasoning", entries({}, "reasoning"), "missing field `reasoning`"},
      {"only a query",
       map({{"query", text("q")}}), "missing field `language`"},
      {"include_metadata null", entries({{"include_metadata", null()}}), "expected bool"},
      {"include_metadata true", entries({{"include_metadata", boolean(true)}}),
       with([](S& r) { r.include_metadata = true; })},
      {"branch null", entries({{"branch", null()}}), ask()},
      {"branch undefined", entries({{"branch", undefined()}}), ask()},
      {"branch capitals", entries({{"branch", text("Feature/X")}}),
       with([](S& r) { r.branch = branch_name("feature/x"); })},
      {"branch id", entries({{"branch", text(kBranchId)}}),
       with([&](S& r) { r.branch = branch_id(kBranchId); })},
      {"branch id prefix without uuid", entries({{"branch", text("urn:zinq:branch:not-a-uuid")}}),
       bad_id},
      {"bad branch name", entries({{"branch", text("a--b")}}), bad_name},
      {"format json", entries({{"format", text("json")}}),
       "unknown variant `json`, expected one of `Json`, `Xml`, `Csv`, `Tsv`, `Turtle`, `NTriples`"},
      {"language SPARQL", map({{"language", text("SPARQL")}}),
       "unknown variant `SPARQL`, expected one of `Sparql`, `Cypher`, `Gql`"},
      {"language integer", map({{"language", uint(0)}}), "invalid type: integer `0`, expected enum"},
      {"language bytes", map({{"language", key_bytes("Sparql")}}),
       "invalid type: bytes, expected enum"},
      {"reasoning repeated", entries({{"reasoning", array({text("Rdfs"), text("Rdfs")})}}, "reasoning"),
       with([](S& r) { r.reasoning = {ReasoningProfile::Rdfs}; })},
      {"reasoning OwlRl", entries({{"reasoning", array({text("OwlRl")})}}, "reasoning"),
       "unknown variant `OwlRl`, expected `Rdfs`"},
      {"reasoning empty bytes", entries({{"reasoning", bytes({})}}, "reasoning"), ask()},
      {"reasoning bytes", entries({{"reasoning", bytes({0})}}, "reasoning"),
       "invalid type: integer `0`, expected enum ReasoningProfile"},
      {"reasoning text", entries({{"reasoning", text("Rdfs")}}, "reasoning"),
       "invalid type: string, expected array"},
      {"reasoning indefinite", entries({{"reasoning", indefinite_array({text("Rdfs")})}}, "reasoning"),
       with([](S& r) { r.reasoning = {ReasoningProfile::Rdfs}; })},
      {"limit -1", entries({{"limit", sint(-1)}}, "limit"), "unexpected negative integer"},
      {"limit max", entries({{"limit", uint(~std::uint64_t{0})}}, "limit"),
       with([](S& r) { r.limit = ~std::uint64_t{0}; })},
      {"limit bignum", entries({{"limit", raw(hex("c2 43 000001"))}}, "limit"),
       with([](S& r) { r.limit = 1; })},
      {"limit bignum beyond 64 bits", entries({{"limit", raw(hex("c2 49 010000000000000000"))}}, "limit"),
       "integer too large"},
      {"limit bignum of 17 bytes",
       entries({{"limit", raw(concat({hex("c2 51 01"), std::vector<std::uint8_t>(16, 0)}))}}, "limit"),
       "bigint too large"},
      {"limit float", entries({{"limit", raw(hex("f9 3e00"))}}, "limit"),
       "invalid type: floating point `1.5`, expected integer"},
      {"trace_flags 256",
       entries({{"trace_context", map({{"trace_id", text("t")}, {"span_id", text("s")},
                                       {"trace_flags", uint(256)}})}}),
       "invalid value: integer `256`, expected u8"},
      {"trace without state",
       entries({{"trace_context", map({{"trace_id", text("t")}, {"span_id", text("s")},
                                       {"trace_flags", uint(255)}})}}),
       with([](S& r) { r.trace_context = TraceContext{"t", "s", 255, std::nullopt}; })},
      {"trace without span",
       entries({{"trace_context", map({{"trace_id", text("t")}, {"trace_flags", uint(0)}})}}),
       "missing field `span_id`"},
      {"trace empty", entries({{"trace_context", map({})}}), "missing field `trace_id`"},
      {"unknown key", entries({{"added_later", map({{"x", array({uint(1)})}})}}), ask()},
      {"byte-string keys",
       map_of({{key_bytes("language"), text("Gql")}, {key_bytes("query"), text("q")},
               {key_bytes("reasoning"), array({})}, {key_bytes("limit"), uint(0)}}),
       with([](S& r) {
         // The same fields as with text keys: a byte-string key is matched by its bytes. An
         // integer key, in the next row, is refused instead of being skipped like an unknown name.
         r.language = StatementLanguage::Gql;
         r.query = "q";
       })},
      {"integer key", map_of({{uint(0), text("Sparql")}}),
       "invalid type: integer `0`, expected str or bytes"},
      {"array", array({text("Sparql")}), "invalid type: sequence, expected map"},
      {"text", text("Sparql"), "invalid type: string, expected map"},
      {"token twice after null", entries({{"session_token", null()}, {"session_token", text("t")}}),
       "duplicate field `session_token`"},
      {"query as bytes", entries({{"query", key_bytes("q")}}, "query"),
       "invalid type: bytes, expected string"},
      {"query chunked", entries({{"query", raw(hex("7f 63 41534b 63 207b7d ff"))}}, "query"), ask()},
      {"tags everywhere",
       tagged(6, map_of({{tagged(6, text("language")), tagged(6, text("Sparql"))},
                         {text("query"), tagged(6, text("ASK {}"))},
                         {text("reasoning"), tagged(6, array({}))},
                         {text("limit"), tagged(6, uint(0))},
                         {text("include_metadata"), tagged(6, boolean(false))}})),
       ask()},
      {"bytes after the item", raw(concat({entries({}).bytes, hex("ff ff 00")})), ask()},
      {"indefinite map", indefinite_map({{"language", text("Sparql")}, {"query", text("ASK {}")},
                                         {"reasoning", array({})}, {"limit", uint(0)}}),
       ask()},
      {"cut short", raw(std::vector<std::uint8_t>(minimal.begin(), minimal.end() - 1)),
       "Io(failed to fill whole buffer)"},
  };
  // The closing rows cover the framing. The chunks 41534b and 207b7d join to "ASK {}"; tags before
  // the map, its keys and its values are passed over; the bytes ff ff 00 after the complete item
  // are not looked at.
  check_reads<S>(rows, decode_statement_request);
}

// ---------------------------------------------------------------------------------------

TEST(RequestRecords, GraphStoreRequestWritesAndReads) {
  using G = GraphStoreRequest;
  // A default request is a Get with sync on and async_mode off. The three content fields are
  // written as null, and the other optional texts leave no entry.
  EXPECT_EQ(to_hex(encode_graph_store_request(G{})),
            to_hex(map({{"operation", text("Get")}, {"graph_iri", null()}, {"content_type", null()},
                        {"triples", null()}, {"async_mode", boolean(false)}, {"sync", boolean(true)}})
                       .bytes));
  // Sets every field, so the comparison below fixes the place of each optional entry, such as
  // target_branch between source and async_mode, and forwarded_api_key ahead of sync.
  G full;
  full.operation = GraphStoreOperation::Put;
  full.graph_iri = "urn:ex:g";
  full.content_type = "text/turtle";
  full.triples = "<a> <b> <c> .";
  full.session_token = "tok";
  full.workspace_id = kWs;
  full.source = "upload.ttl";
  // Comes out as "main" in the bytes, since the capital is lost when the name is parsed.
  full.target_branch = branch_name("Main");
  full.async_mode = true;
  full.operation_id = "op";
  full.forwarded_api_key = "key";
  // The opposite of the default, so that the round trip would fail if the reader ignored the entry
  // and kept true.
  full.sync = false;
  const auto written = encode_graph_store_request(full);
  EXPECT_EQ(to_hex(written),
            to_hex(map({{"operation", text("Put")}, {"graph_iri", text("urn:ex:g")},
                        {"content_type", text("text/turtle")}, {"triples", text("<a> <b> <c> .")},
                        {"session_token", text("tok")}, {"workspace_id", text(kWs)},
                        {"source", text("upload.ttl")}, {"target_branch", text("main")},
                        {"async_mode", boolean(true)}, {"operation_id", text("op")},
                        {"forwarded_api_key", text("key")}, {"sync", boolean(false)}})
                       .bytes));
  EXPECT_EQ(decode_graph_store_request(written).value(), full);
  // The text made for printing must hold no part of the session token, although the encoded record
  // just above carries it.
  EXPECT_EQ(graph_store_request_text(full).find("tok"), std::string::npos);
  // Pins the chunk size of a body at 64 KiB, so changing the constant has to be a deliberate step
  // that also touches this test.
  EXPECT_EQ(kGraphStoreBodyChunkBytes, 65'536u);

  // Starts from a default request, whose operation is already Get. Rows for Get therefore state
  // only their other differences.
  auto with = [](auto change) {
    G r;
    change(r);
    return r;
  };
  // Absent and null are not the same for the two switches: a missing sync or async_mode takes its
  // default, while null is refused with "expected bool". For the optional texts null and undefined
  // both mean none. The operation names are case-sensitive, so GET is unknown, and a repeated
  // operation_id is refused instead of the later one winning.
  const std::vector<ReadRow<G>> rows = {
      {"only operation", map({{"operation", text("Get")}}), G{}},
      {"no operation", map({{"sync", boolean(true)}}), "missing field `operation`"},
      {"GET", map({{"operation", text("GET")}}),
       "unknown variant `GET`, expected one of `Get`, `Head`, `Put`, `Post`, `Delete`"},
      {"sync false", map({{"operation", text("Head")}, {"sync", boolean(false)}}),
       with([](G& r) {
         r.operation = GraphStoreOperation::Head;
         r.sync = false;
       })},
      {"sync null", map({{"operation", text("Get")}, {"sync", null()}}), "expected bool"},
      {"async_mode null", map({{"operation", text("Get")}, {"async_mode", null()}}), "expected bool"},
      {"texts null",
       map({{"operation", text("Delete")}, {"graph_iri", null()}, {"content_type", undefined()},
            {"triples", null()}}),
       with([](G& r) { r.operation = GraphStoreOperation::Delete; })},
      {"branch capitals", map({{"operation", text("Post")}, {"target_branch", text("Dev/Work")}}),
       with([](G& r) {
         // The row gives "Dev/Work" as input; the slash is kept as part of the name and only the
         // case changes.
         r.operation = GraphStoreOperation::Post;
         r.target_branch = branch_name("dev/work");
       })},
      {"branch bad", map({{"operation", text("Post")}, {"target_branch", text("-x")}}),
       core::parse_branch_ref("-x").error().to_string()},
      {"operation_id twice",
       map({{"operation", text("Put")}, {"operation_id", text("a")}, {"operation_id", text("b")}}),
       "duplicate field `operation_id`"},
      {"triples as bytes", map({{"operation", text("Put")}, {"triples", key_bytes("x")}}),
       "invalid type: bytes, expected string"},
      {"tagged", tagged(6, map({{"operation", tagged(1, text("Get"))}})), G{}},
      {"array", array({text("Get")}), "invalid type: sequence, expected map"},
  };
  check_reads<G>(rows, decode_graph_store_request);
}

// ---------------------------------------------------------------------------------------

TEST(RequestRecords, TransactionRequestReads) {
  using T = TransactionRequest;
  using Op = TransactionOperation;
  // Puts the operation last in the map, which one pair of rows depends on. The bare text "Begin"
  // at the end of the input fails for lack of further bytes, while the same text with a
  // session_token entry behind it is reported as a unit variant.
  auto request = [](Item operation, std::uint64_t version = 1) {
    return map({{"version", uint(version)}, {"operation", std::move(operation)}});
  };
  // The expected Begin at version 1 with no token. Left without an argument it has no target
  // branch, which is what a missing entry, a null and an array of one element must all give.
  const auto begin = [](std::optional<core::BranchRef> target = std::nullopt) {
    return T{1, {Op::Begin{ws(kWs), std::move(target)}}, std::nullopt};
  };
  // Shared by the array row and the map row, so both forms must give the same value although the
  // map lists its fields in another order and has an unknown entry.
  const auto statement = T{1, {Op::Statement{ws(kWs), "tx-1", StatementLanguage::Gql, "MATCH (n)"}}, std::nullopt};
  // Two different failures of the same parser: here the kind "project" is not known, below the
  // kind is right but the UUID is not. The rows check that each message reaches the caller
  // unchanged.
  const auto bad_ws = core::parse_workspace_id("urn:zinq:project:x").error().to_string();
  const auto bad_uuid = core::parse_workspace_id("urn:zinq:workspace:x").error().to_string();
  // An operation's content may be a map in any order or a definite array by position. Begin takes
  // an array of one or two, as the branch is optional, and refuses none or three; Statement
  // refuses three of its four. Indefinite length is refused both for the content array and for the
  // map around it, as is an operation map with two entries. Version ends at 4294967295, one more
  // is over u32, and the bignum c2 42 0001 counts as 1.
  const std::vector<ReadRow<T>> rows = {
      {"begin map", request(variant("Begin", map({{"workspace_id", text(kWs)}}))), begin()},
      {"begin array of one", request(variant("Begin", array({text(kWs)}))), begin()},
      {"begin branch null",
       request(variant("Begin", map({{"workspace_id", text(kWs)}, {"target_branch", null()}}))),
       begin()},
      {"begin branch capitals",
       request(variant("Begin", array({text(kWs), text("Release/V2")}))),
       begin(branch_name("release/v2"))},
      {"begin branch id",
       request(variant("Begin", map({{"target_branch", text(kBranchId)}, {"workspace_id", text(kWs)}}))),
       begin(branch_id(kBranchId))},
      {"begin empty array", request(variant("Begin", array({}))),
       "invalid length 0, expected struct variant TransactionOperation::Begin with 2 elements"},
      {"begin three elements", request(variant("Begin", array({text(kWs), null(), null()}))),
       "invalid length 3, expected struct variant TransactionOperation::Begin with 2 elements"},
      {"begin indefinite array", request(variant("Begin", indefinite_array({text(kWs)}))),
       "invalid type: sequence of indefinite length, expected struct variant "
       "TransactionOperation::Begin with 2 elements"},
      {"begin as text",
       map({{"version", uint(1)}, {"operation", text("Begin")}, {"session_token", null()}}),
       "invalid type: unit variant, expected struct variant TransactionOperation::Begin"},
      {"begin as text, last", request(text("Begin")), "Io(failed to fill whole buffer)"},
      {"begin content text", request(variant("Begin", text("x"))),
       "invalid type: string \"x\", expected struct variant TransactionOperation::Begin"},
      {"commit content bytes", request(variant("Commit", key_bytes("x"))),
       "invalid type: byte array, expected struct variant TransactionOperation::Commit"},
      {"statement array", request(variant("Statement", array({text(kWs), text("tx-1"), text("Gql"), text("MATCH (n)")}))),
       statement},
      {"statement map any order",
       request(variant("Statement", map({{"statement", text("MATCH (n)")}, {"language", text("Gql")},
                                         {"transaction_id", text("tx-1")}, {"workspace_id", text(kWs)},
                                         {"later", map({{"a", array({map({})})}})}}))),
       statement},
      {"statement array short",
       request(variant("Statement", array({text(kWs), text("tx-1"), text("Gql")}))),
       "invalid length 3, expected struct variant TransactionOperation::Statement with 4 elements"},
      {"statement as bytes",
       request(variant("Statement", array({text(kWs), text("tx-1"), text("Gql"), key_bytes("q")}))),
       "invalid type: bytes, expected string"},
      {"commit without id", request(variant("Commit", map({{"workspace_id", text(kWs)}}))),
       "missing field `transaction_id`"},
      {"rollback without fields", request(variant("Rollback", map({}))), "missing field `workspace_id`"},
      {"rollback", request(variant("Rollback", array({text(kWs), text("tx-9")}))),
       T{1, {Op::Rollback{ws(kWs), "tx-9"}}, std::nullopt}},
      {"commit wallet", request(variant("Commit", array({text(kWallet), text("tx")}))),
       T{1, {Op::Commit{ws(kWallet), "tx"}}, std::nullopt}},
      {"unknown kind", request(variant("Commit", array({text("urn:zinq:project:x"), text("tx")}))), bad_ws},
      {"bad uuid", request(variant("Begin", array({text("urn:zinq:workspace:x")}))), bad_uuid},
      {"version max", request(variant("Begin", array({text(kWs)})), 4294967295u),
       T{4294967295u, {Op::Begin{ws(kWs), std::nullopt}}, std::nullopt}},
      {"version u32 overflow", request(variant("Begin", array({text(kWs)})), 4294967296u),
       "invalid value: integer `4294967296`, expected u32"},
      {"version -1", map({{"version", sint(-1)}}), "unexpected negative integer"},
      {"version bignum", map({{"version", raw(hex("c2 42 0001"))}, {"operation", variant("Begin", array({text(kWs)}))}}),
       begin()},
      {"nothing", map({{"session_token", null()}}), "missing field `version`"},
      {"no operation", map({{"version", uint(1)}}), "missing field `operation`"},
      {"two-entry operation",
       request(map({{"Begin", array({text(kWs)})}, {"Commit", array({text(kWs), text("t")})}})),
       "invalid type: map, expected enum"},
      {"indefinite operation", request(indefinite_map({{"Begin", array({text(kWs)})}})),
       "invalid type: map, expected enum"},
      {"begin lower case", request(variant("begin", array({text(kWs)}))),
       "unknown variant `begin`, expected one of `Begin`, `Statement`, `Commit`, `Rollback`"},
      {"byte-string names",
       map_of({{key_bytes("version"), uint(1)},
               {key_bytes("operation"), map_of({{key_bytes("Begin"), map_of({{key_bytes("workspace_id"), text(kWs)}})}})}}),
       begin()},
      {"integer key", map_of({{uint(0), uint(1)}}), "invalid type: integer `0`, expected str or bytes"},
      {"array", array({uint(1), variant("Begin", array({text(kWs)}))}), "invalid type: sequence, expected map"},
      {"token", map({{"version", uint(2)}, {"operation", variant("Begin", array({text(kWs)}))},
                     {"session_token", text("s")}}),
       T{2, {Op::Begin{ws(kWs), std::nullopt}}, "s"}},
      {"token twice", map({{"session_token", null()}, {"session_token", text("s")}}),
       "duplicate field `session_token`"},
      {"bytes after the item", raw(concat({request(variant("Begin", array({text(kWs)}))).bytes, hex("00 ff")})),
       begin()},
  };
  // Several rows hold just one bad or repeated entry and no operation. They still expect the error
  // of that entry, because it is met while reading, before missing fields are considered.
  check_reads<T>(rows, decode_transaction_request);
  const T with_token{1, {Op::Commit{ws(kWs), "tx"}}, "secret-token"};
  // Takes the writer's own form of Commit through the reader, together with a token, where the
  // rows above used arrays built by hand.
  EXPECT_EQ(decode_transaction_request(encode_transaction_request(with_token)).value(), with_token);
  // The token must survive the round trip above and yet not show in the text made for printing.
  EXPECT_EQ(transaction_request_text(with_token).find("secret-token"), std::string::npos);
}

// ---------------------------------------------------------------------------------------

TEST(RequestRecords, TaskRequestReads) {
  using Op = TaskOperation;
  // The rows carry the id as plain text and expect the same text back.
  const std::string id = "urn:zinq:task:00000000000000ab";
  const TaskRequest get{1, {Op::Get{id}}, std::nullopt};
  // Fixes the layout: op comes first inside the operation, with the task id beside it in the same
  // map, and without a token the outer map has two entries.
  EXPECT_EQ(to_hex(encode(get)),
            to_hex(map({{"version", uint(1)}, {"operation", map({{"op", text("get")}, {"task_id", text(id)}})}}).bytes));
  const TaskRequest with_token{1, {Op::Get{id}}, "tok"};
  const auto written = encode(with_token);
  // The byte a3 is a map of three entries: version, operation and the session token. An unset
  // token would leave a2.
  EXPECT_EQ(written[0], 0xa3);
  EXPECT_EQ(decode_task_request(written).value(), with_token);
  // The printed form withholds the token, while the decoded request one line earlier had to
  // contain it.
  EXPECT_EQ(diagnostic_text(with_token).find("tok"), std::string::npos);

  // Returns the decode result itself, so the same helper serves the rows that must succeed and
  // those that must fail.
  auto read = [](Item in) { return decode_task_request(in.bytes); };
  // "op" after the operation's other entries reads the same as "op" first.
  EXPECT_EQ(read(map({{"version", uint(1)}, {"operation", map({{"task_id", text(id)}, {"op", text("get")}})}})).value(), get);
  // Missing fields are named in a fixed order: with neither present the error is about version,
  // and only with a version does operation get its turn. The entry "x" is skipped without
  // complaint. Two null tokens are still a duplicate, since it is the name that counts and not
  // whether a value was set.
  const std::vector<std::pair<Item, std::string>> errors = {
      {map({{"version", uint(1)}}), "missing field `operation`"},
      {map({{"x", uint(1)}}), "missing field `version`"},
      {map({{"version", sint(-1)}}), "unexpected negative integer"},
      {map({{"version", uint(4294967296u)}}), "invalid value: integer `4294967296`, expected u32"},
      {array({uint(1)}), "invalid type: sequence, expected map"},
      {map({{"version", uint(1)}, {"session_token", null()}, {"session_token", null()}}),
       "duplicate field `session_token`"},
  };
  // The table has no labels, so the hex of the input identifies a failing case in the output.
  for (const auto& [in, want] : errors) {
    auto r = read(in);
    ASSERT_FALSE(r) << to_hex(in.bytes);
    EXPECT_EQ(message(r.error()), want) << to_hex(in.bytes);
  }
  // An unknown entry at the front has to be skipped with its nested map, or the reader would lose
  // its place before version. The null token at the end reads the same as none, which is why the
  // plain request is expected.
  auto skipped = read(map({{"later", map({{"a", uint(1)}})}, {"version", uint(1)},
                           {"operation", map({{"op", text("get")}, {"task_id", text(id)}})},
                           {"session_token", null()}}));
  EXPECT_EQ(skipped.value(), get);
}

// ---------------------------------------------------------------------------------------

WorkspaceProfile profile_named(std::string name) {
  // Sets the id and the name and leaves the rest at the defaults of the type: kind workspace,
  // private, zero counts, not active and not loaded. The matching and merge tables rely on those
  // defaults.
  WorkspaceProfile p;
  p.workspace_id = ws(kWs);
  // As a reader takes it: an empty text is the default name, any other its slug.
  p.name = name.empty() ? core::default_workspace_name() : core::workspace_name_from_text(name).value();
  return p;
}

TEST(RequestRecords, QueryStreamRequestEndAndCriteria) {
  using R = WorkspaceQueryStreamRequest;
  using C = WorkspaceCriterion;
  // Sixteen bytes, the one length an id may have; the row with fifteen shows the refusal with its
  // count.
  const auto id16 = bytes(std::vector<std::uint8_t>(16, 0x11));
  // Puts the extra entries behind the required four, so criteria arrives after max_results
  // although the writer places it before ttl. The rows thereby also show that the reader does not
  // depend on order.
  auto request = [&](std::initializer_list<std::pair<std::string_view, Item>> extra) {
    std::vector<std::pair<std::string_view, Item>> all = {
        {"version", uint(1)}, {"request_id", id16}, {"ttl", uint(2)}, {"max_results", uint(500)}};
    all.insert(all.end(), extra.begin(), extra.end());
    CborWriter w;
    // Counts the base and the extra entries together, so it has to follow the insertion.
    w.map_head(all.size());
    for (const auto& [k, v] : all) {
      w.text(k);
      w.buffer().insert(w.buffer().end(), v.bytes.begin(), v.bytes.end());
    }
    return Item{w.take()};
  };
  // The value of the four base entries. Version 1, no criteria and no credentials are the defaults
  // and match what the plain input says or leaves out.
  R base;
  base.request_id.fill(0x11);
  base.ttl = 2;
  base.max_results = 500;
  auto with = [&](auto change) {
    R r = base;
    change(r);
    return r;
  };
  // Parsed from the did:key text and then expected from both the did row and the hex row, so the
  // criterion holds the node id and not the text it came in.
  const NodeDid node{core::parse_node_id_text(kDid).value()};
  // Each number has its own width: 256 is over the u8 of ttl, 65536 over the u16 of max_results,
  // and the bignum 01 00 00 00 00, which is 2^32, over the u32 of version. A criterion must be a
  // bare name or a definite map of one entry; the list itself may be indefinite. An unknown name
  // such as HasTag becomes Unknown, but a known name that needs a value, given bare, is an error.
  const std::vector<ReadRow<R>> rows = {
      {"plain", request({}), base},
      {"id of 15 bytes", map({{"request_id", bytes(std::vector<std::uint8_t>(15, 1))}}),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"id as text", map({{"request_id", text("0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47")}}),
       "invalid type: string, expected bytes"},
      {"id as integers", map({{"request_id", array({uint(1), uint(2)})}}),
       "invalid type: sequence, expected bytes"},
      {"no ttl", map({{"version", uint(1)}, {"request_id", id16}, {"max_results", uint(1)}}),
       "missing field `ttl`"},
      {"no version, no ttl", map({{"request_id", id16}, {"max_results", uint(1)}}),
       "missing field `version`"},
      {"ttl 256", map({{"ttl", uint(256)}}), "invalid value: integer `256`, expected u8"},
      {"max_results 65536", map({{"max_results", uint(65536)}}),
       "invalid value: integer `65536`, expected u16"},
      {"version bignum", map({{"version", raw(hex("c2 45 0100000000"))}}),
       "invalid value: integer `4294967296`, expected u32"},
      {"hosted on did", request({{"criteria", array({variant("HostedOn", text(kDid))})}}),
       with([&](R& r) { r.criteria = {C{C::HostedOn{node}}}; })},
      {"hosted on hex", request({{"criteria", array({variant("HostedOn", text(kHex))})}}),
       with([&](R& r) { r.criteria = {C{C::HostedOn{node}}}; })},
      {"hosted on three letters", request({{"criteria", array({variant("HostedOn", text("abc"))})}}),
       core::parse_node_id_text("abc").error().to_string()},
      {"mounted in", request({{"criteria", array({variant("MountedIn", text(kWallet))})}}),
       with([&](R& r) { r.criteria = {C{C::MountedIn{ws(kWallet)}}}; })},
      {"has id bad", request({{"criteria", array({variant("HasId", text("urn:zinq:ws:1"))})}}),
       core::parse_workspace_id("urn:zinq:ws:1").error().to_string()},
      {"criterion indefinite map", request({{"criteria", array({indefinite_map({{"IsPublic", null()}})})}}),
       "invalid type: map, expected enum"},
      {"criterion two entries",
       request({{"criteria", array({map({{"IsPublic", null()}, {"HasTag", null()}})})}}),
       "invalid type: map, expected enum"},
      {"bare name of a valued criterion", request({{"criteria", array({text("NamePrefix"), text("x")})}}),
       "invalid type: unit variant, expected newtype variant"},
      {"criteria indefinite",
       request({{"criteria", indefinite_array({text("HasTag"), variant("MinPageCount", uint(3))})}}),
       with([](R& r) { r.criteria = {C{C::Unknown{}}, C{C::MinPageCount{3}}}; })},
      {"credentials null", request({{"session_token", null()}, {"forwarded_api_key", undefined()}}), base},
  };
  check_reads<R>(rows, decode_workspace_query_stream_request);

  // HostedOn is written back as did:key whichever form it came in.
  R hosted = with([&](R& r) { r.criteria = {C{C::HostedOn{node}}, C{C::IsPublic{}}}; });
  // Criteria goes between the id and ttl, IsPublic is a bare text and not a map, and credentials
  // that are not set leave no entry.
  EXPECT_EQ(to_hex(encode_workspace_query_stream_request(hosted)),
            to_hex(map({{"version", uint(1)}, {"request_id", id16},
                        {"criteria", array({variant("HostedOn", text(kDid)), text("IsPublic")})},
                        {"ttl", uint(2)}, {"max_results", uint(500)}})
                       .bytes));

  WorkspaceQueryStreamEnd end;
  end.request_id.fill(0x22);
  // More than 16 bits hold, so the count is not bound to the width of max_results; it is written
  // with a four-byte head.
  end.count = 70000;
  EXPECT_EQ(to_hex(encode_workspace_query_stream_end(end)),
            to_hex(map({{"request_id", bytes(std::vector<std::uint8_t>(16, 0x22))},
                        {"count", uint(70000)}}).bytes));
  EXPECT_EQ(decode_workspace_query_stream_end(encode_workspace_query_stream_end(end)).value(), end);
  // The count alone is not enough: the error names the id as the missing field.
  EXPECT_EQ(message(decode_workspace_query_stream_end(map({{"count", uint(1)}}).bytes).error()),
            "missing field `request_id`");

  // Joins an id and a profile. The profile is close to the defaults, so this checks the outer
  // record; the profile's own forms have their test below.
  WorkspaceQueryStreamItem item;
  item.request_id.fill(3);
  item.profile = profile_named("w");
  EXPECT_EQ(decode_workspace_query_stream_item(encode_workspace_query_stream_item(item)).value(), item);
  // An item with an id and nothing else is refused, not given an empty profile.
  EXPECT_EQ(message(decode_workspace_query_stream_item(
                        map({{"request_id", bytes(std::vector<std::uint8_t>(16, 3))}}).bytes)
                        .error()),
            "missing field `profile`");
}

// ---------------------------------------------------------------------------------------

TEST(RequestRecords, WorkspaceProfileWritesAndReads) {
  using P = WorkspaceProfile;
  // Puts the three entries that the smallest readable profile has in front, then the extras. Rows
  // that test the lack of one of the three, or a bad value in it, build their map without this
  // helper.
  auto required3 = [](std::initializer_list<std::pair<std::string_view, Item>> extra) {
    std::vector<std::pair<std::string_view, Item>> all = {
        {"workspace_id", text(kWs)}, {"name", text("w")}, {"kind", text("workspace")}};
    all.insert(all.end(), extra.begin(), extra.end());
    CborWriter w;
    w.map_head(all.size());
    for (const auto& [k, v] : all) {
      w.text(k);
      w.buffer().insert(w.buffer().end(), v.bytes.begin(), v.bytes.end());
    }
    return Item{w.take()};
  };
  // Starts from the profile that the three entries alone must give, so a row names just the field
  // it adds.
  auto with = [](auto change) {
    P p = profile_named("w");
    change(p);
    return p;
  };
  // A bad value is reported when it is met, so a map holding only a wrong kind gives the variant
  // error, not a missing field. Visibility may come as a map from the variant name to null. Null
  // means none for caller_role but is refused for the switch is_loaded. The member count is
  // limited to 32 bits. Whatever shape seed_phrase has, it is skipped whole and the result equals
  // the plain profile.
  const std::vector<ReadRow<P>> rows = {
      {"three fields", required3({}), profile_named("w")},
      {"no name", map({{"workspace_id", text(kWs)}, {"kind", text("wallet")}}), "missing field `name`"},
      {"nothing", map({{"page_count", uint(1)}}), "missing field `workspace_id`"},
      {"kind host", map({{"kind", text("host")}}),
       "unknown variant `host`, expected one of `workspace`, `wallet`, `system`, `host_root`, `derived`"},
      {"visibility Private", required3({{"visibility", text("Private")}}),
       "unknown variant `Private`, expected `private` or `public`"},
      {"visibility as a one-entry map", required3({{"visibility", map({{"public", null()}})}}),
       with([](P& p) { p.visibility = Visibility::Public; })},
      {"caller_role null", required3({{"caller_role", null()}, {"join_policy", undefined()}}), profile_named("w")},
      {"is_loaded null", required3({{"is_loaded", null()}}), "expected bool"},
      {"member_count 2^32", required3({{"member_count", uint(4294967296u)}}),
       "invalid value: integer `4294967296`, expected u32"},
      {"source forwarded", required3({{"source", text("forwarded")}}),
       with([](P& p) { p.source = AddrSource::Forwarded; })},
      {"seed phrase skipped", required3({{"seed_phrase", text("legal winner thank year")}}), profile_named("w")},
      {"seed phrase of any shape skipped", required3({{"seed_phrase", map({{"a", array({uint(1)})}})}}),
       profile_named("w")},
      {"parent id", required3({{"parent_id", text(kWallet)}}),
       with([](P& p) { p.parent_id = ws(kWallet); })},
      {"parent id bad", required3({{"parent_id", text("urn:zinq:wallet:1")}}),
       core::parse_workspace_id("urn:zinq:wallet:1").error().to_string()},
      {"workspace id bad", map({{"workspace_id", text("w")}}),
       core::parse_workspace_id("w").error().to_string()},
      {"profile as array", array({text(kWs)}), "invalid type: sequence, expected map"},
  };
  check_reads<P>(rows, decode_workspace_profile);

  // Written back, the three-field profile has the ten always-written entries.
  const auto ten = encode(profile_named("w"));
  // Counts and switches are written even at zero or false, while the optional fields and the empty
  // owner list leave no entry.
  EXPECT_EQ(to_hex(ten),
            to_hex(map({{"workspace_id", text(kWs)}, {"name", text("w")}, {"kind", text("workspace")},
                        {"visibility", text("private")}, {"member_count", uint(0)},
                        {"page_count", uint(0)}, {"branch_count", uint(0)}, {"mount_count", uint(0)},
                        {"is_active", boolean(false)}, {"is_loaded", boolean(false)}})
                       .bytes));
  // A received seed phrase is never written on.
  auto seeded = decode_workspace_profile(required3({{"seed_phrase", text("legal winner")}}).bytes).value();
  // Compares with the bytes of the profile that never had a phrase, so not even an empty entry may
  // remain of it.
  EXPECT_EQ(encode(seeded), ten);

  // Field forms: OnDemand with its seconds, AlwaysLoaded bare, fractions of 3, 6 or 9 digits,
  // the 8-byte head above 32 bits, the forwarded source; appended after what the buffer holds.
  P full = profile_named("w");
  full.retention_policy = RetentionPolicy{RetentionPolicy::OnDemand{900}};
  full.source = AddrSource::Forwarded;
  // 120 milliseconds fit in three digits, so the text ends in 01.120Z; the zero at the end stays
  // because digits come in groups of three.
  full.last_seen = Instant{} + std::chrono::seconds(1) + std::chrono::milliseconds(120);
  // A single microsecond needs the second group: 02.000001Z.
  full.last_verified = Instant{} + std::chrono::seconds(2) + std::chrono::microseconds(1);
  // 2^32 is the smallest number that no longer fits a four-byte head, hence 1b 0000000100000000 in
  // the list below.
  full.page_count = 1ull << 32;
  // One byte stands in the buffer beforehand. A writer that cleared or overwrote the buffer,
  // instead of appending to it, would lose it.
  std::vector<std::uint8_t> out = {0x99};
  encode_workspace_profile(full, out);
  const auto hex_out = to_hex(out);
  // 99 is the byte that was there, and ae is a map of fourteen entries: the ten always written
  // plus retention_policy, source, last_seen and last_verified.
  EXPECT_EQ(hex_out.substr(0, 4), "99ae");
  for (const auto& part : {variant("OnDemand", map({{"idle_ttl", uint(900)}})), text("forwarded"),
                           text("1970-01-01T00:00:01.120Z"), text("1970-01-01T00:00:02.000001Z"),
                           raw(hex("1b 0000000100000000"))}) {
    EXPECT_NE(hex_out.find(to_hex(part.bytes)), std::string::npos) << to_hex(part.bytes);
  }
  P always = profile_named("w");
  always.retention_policy = RetentionPolicy{RetentionPolicy::AlwaysLoaded{}};
  // A whole second has no fraction at all, not even .000, so the text is 03Z.
  always.last_seen = Instant{} + std::chrono::seconds(3);
  // Four seconds and seven nanoseconds: nothing shorter than nine digits can hold it, so the text
  // ends in 04.000000007Z.
  always.last_verified = Instant{} + std::chrono::nanoseconds(4'000'000'007);
  const auto hex_always = to_hex(encode(always));
  // Joins the key and the value before searching, so the bare text must follow the key directly; a
  // map around AlwaysLoaded would put another byte between them.
  EXPECT_NE(hex_always.find(to_hex(concat({text("retention_policy").bytes, text("AlwaysLoaded").bytes}))),
            std::string::npos);
  EXPECT_NE(hex_always.find(to_hex(text("1970-01-01T00:00:03Z").bytes)), std::string::npos);
  EXPECT_NE(hex_always.find(to_hex(text("1970-01-01T00:00:04.000000007Z").bytes)), std::string::npos);
  // The decoder must start behind the 99 that was in the buffer first. The size check keeps
  // subspan(1) from being called on an empty buffer, where it would be out of range.
  EXPECT_EQ(decode_workspace_profile(out.size() > 1 ? std::span(out).subspan(1) : std::span(out)).value(), full);
}

// ---------------------------------------------------------------------------------------

TEST(RequestRecords, CriteriaMatchingAndMerge) {
  using C = WorkspaceCriterion;
  auto named = [](std::string name) { return profile_named(std::move(name)); };
  // Its one owner makes it pass OwnedBy and HasMember for kDid; the plain profile with no owners
  // is the counterpart.
  WorkspaceProfile owned = named("w");
  owned.owner_dids = {kDid};
  WorkspaceProfile pages = named("w");
  pages.page_count = 10;
  WorkspaceProfile mounted = named("w");
  mounted.parent_id = ws(kWallet);
  // Both public and a wallet, so it serves the visibility row and the kind row.
  WorkspaceProfile pub = named("w");
  pub.visibility = Visibility::Public;
  pub.kind = WorkspaceKind::Wallet;
  // A second did that owns none of the profiles used for matching. A yes to HasMember for it can
  // therefore come only from the facts.
  const std::string other_did = "did:key:z6MkeTG3bFFSLYVU7VqhgZxqr6YzpaGrQtFMh1uvqGy1vDnP";
  // Stands in for a membership lookup that knows a single member, other_did. Any other did, such
  // as kDid with an x at the end, gets a no.
  CriterionFacts member_facts;
  member_facts.is_member = [&](const WorkspaceProfile&, std::string_view did) { return did == other_did; };
  std::string upper_did = kDid;
  upper_did[12] = 'T';  // "...z6Mktw..." -> "...z6MkTw...": one letter's case differs
  // Built from the hex form here, while the stream test builds its node from the did:key form.
  const NodeDid node{core::parse_node_id_text(kHex).value()};
  struct Row {
    const char* what;
    C criterion;
    WorkspaceProfile profile;
    // Null when no membership lookup is at hand. HasMember then still accepts an owner, but
    // answers no for everyone else.
    const CriterionFacts* facts;
    bool matches;
  };
  // The prefix "Lab" ignores ASCII case and must stand at the start, so "my-lab" fails. Dids are
  // compared exactly, letter case included. MinPageCount is inclusive: 10 pages satisfy 10 but not
  // 11. HostedOn and Unknown pass for an ordinary profile, so neither takes a workspace out of the
  // results here; a criterion this reader does not know must not hide what the others let through.
  const std::vector<Row> rows = {
      {"prefix Lab: laboratory", {C::NamePrefix{"Lab"}}, named("laboratory"), nullptr, true},
      {"prefix Lab: LAB 2", {C::NamePrefix{"Lab"}}, named("LAB 2"), nullptr, true},
      {"prefix Lab: La", {C::NamePrefix{"Lab"}}, named("La"), nullptr, false},
      {"prefix Lab: my-lab", {C::NamePrefix{"Lab"}}, named("my-lab"), nullptr, false},
      {"prefix empty", {C::NamePrefix{""}}, named(""), nullptr, true},
      {"prefix non-ASCII exact", {C::NamePrefix{"\xc3\x89"}}, named("\xc3\xa9t\xc3\xa9"), nullptr, false},
      {"owned by owner", {C::OwnedBy{kDid}}, owned, nullptr, true},
      {"owned by other case", {C::OwnedBy{upper_did}}, owned, nullptr, false},
      {"owned by, no owners", {C::OwnedBy{kDid}}, named("w"), nullptr, false},
      {"pages 10 of 10", {C::MinPageCount{10}}, pages, nullptr, true},
      {"pages 11 of 10", {C::MinPageCount{11}}, pages, nullptr, false},
      {"pages 0", {C::MinPageCount{0}}, named("w"), nullptr, true},
      {"public", {C::IsPublic{}}, pub, nullptr, true},
      {"private", {C::IsPublic{}}, named("w"), nullptr, false},
      {"kind wallet", {C::HasKind{WorkspaceKind::Wallet}}, pub, nullptr, true},
      {"kind workspace", {C::HasKind{WorkspaceKind::Wallet}}, named("w"), nullptr, false},
      {"member: an owner", {C::HasMember{kDid}}, owned, nullptr, true},
      {"member: no facts", {C::HasMember{other_did}}, owned, nullptr, false},
      {"member: the facts say so", {C::HasMember{other_did}}, owned, &member_facts, true},
      {"member: the facts say not", {C::HasMember{std::string(kDid) + "x"}}, owned, &member_facts, false},
      {"mounted in the parent", {C::MountedIn{ws(kWallet)}}, mounted, nullptr, true},
      {"mounted in another", {C::MountedIn{ws(kWs)}}, mounted, nullptr, false},
      {"mounted, no parent", {C::MountedIn{ws(kWallet)}}, named("w"), nullptr, false},
      {"has id", {C::HasId{ws(kWs)}}, named("w"), nullptr, true},
      {"has id, same uuid, other kind", {C::HasId{ws(kWallet)}}, named("w"), nullptr, false},
      {"hosted on: the catalog's", {C::HostedOn{node}}, named("w"), nullptr, true},
      {"unknown", {C::Unknown{}}, named("w"), nullptr, true},
  };
  // The label in the message tells the rows apart, since the values compared are only true and
  // false.
  for (const auto& row : rows) {
    EXPECT_EQ(matches_criterion(row.criterion, row.profile, row.facts), row.matches) << row.what;
  }
  // The list stops at the first failure: the member test behind a failing one is not asked.
  int asked = 0;
  CriterionFacts counting;
  // Counts its calls and, since the count is then at least 1, always answers yes. A failed match
  // can therefore not be blamed on the facts.
  counting.is_member = [&](const WorkspaceProfile&, std::string_view) { return ++asked > 0; };
  // The order is the point: the owner test needs only the profile and comes first, and the member
  // test asks the facts.
  const std::vector<C> list = {{C::OwnedBy{kDid}}, {C::HasMember{other_did}}};
  // The plain profile has no owners, so OwnedBy fails and the list ends there; the count of 0
  // proves that the member test was not reached.
  EXPECT_FALSE(matches_all_criteria(list, named("w"), &counting));
  EXPECT_EQ(asked, 0);
  // Now the owner test passes. As other_did is not an owner, the facts have to be asked, exactly
  // once.
  EXPECT_TRUE(matches_all_criteria(list, owned, &counting));
  EXPECT_EQ(asked, 1);
  // No criteria means no condition, so every profile matches; the facts may be left out of the
  // call.
  EXPECT_TRUE(matches_all_criteria({}, named("w")));

  // Merge rules.
  struct MergeRow {
    const char* what;
    // The profile that is merged into. Its own values win wherever the rules do not say otherwise,
    // which is why name and visibility of the other side do not appear in the expected results.
    WorkspaceProfile kept;
    WorkspaceProfile other;
    WorkspaceProfile want;
  };
  // Makes a profile that differs from the plain one by the given change. All sides share the same
  // workspace id, as two sightings of one workspace would.
  auto p = [&](auto change) {
    WorkspaceProfile x = named("w");
    change(x);
    return x;
  };
  // Two different instants, so that a present last_seen which stays can be told from one that was
  // replaced, even by a later time.
  const Instant t1 = Instant{} + std::chrono::seconds(1);
  const Instant t2 = Instant{} + std::chrono::seconds(2);
  // Sources are ranked: forwarded does not displace mdns, while local does. Counts are merged one
  // by one by the larger value, so pages 5 and 3 with members 2 and 7 give 5 and 7. A forwarded
  // profile of 3 pages merged with a local one of 7 takes the count and the source but keeps its
  // name and visibility. Owner lists are not joined: the other list is taken whole when there is
  // none, and otherwise ignored.
  const std::vector<MergeRow> merges = {
      {"forwarded into mdns keeps mdns", p([](auto& x) { x.source = AddrSource::Mdns; }),
       p([](auto& x) { x.source = AddrSource::Forwarded; }), p([](auto& x) { x.source = AddrSource::Mdns; })},
      {"local into mdns gives local", p([](auto& x) { x.source = AddrSource::Mdns; }),
       p([](auto& x) { x.source = AddrSource::Local; }), p([](auto& x) { x.source = AddrSource::Local; })},
      {"counts take the larger",
       p([](auto& x) { x.page_count = 5; x.member_count = 2; x.branch_count = 9; }),
       p([](auto& x) { x.page_count = 3; x.member_count = 7; x.mount_count = 4; }),
       p([](auto& x) { x.page_count = 5; x.member_count = 7; x.branch_count = 9; x.mount_count = 4; })},
      {"pages 3 forwarded with 7 local",
       p([](auto& x) { x.page_count = 3; x.source = AddrSource::Forwarded; }),
       p([](auto& x) { x.page_count = 7; x.name = core::workspace_name_from_text("other").value(); x.visibility = Visibility::Public; }),
       p([](auto& x) { x.page_count = 7; })},
      {"owners taken when empty, never joined", named("w"), owned, owned},
      {"owners kept", owned, p([&](auto& x) { x.owner_dids = {other_did}; }), owned},
      {"optional fields taken when none", named("w"),
       p([&](auto& x) { x.caller_role = MemberRole::Admin; x.parent_id = ws(kWallet); x.last_seen = t1;
                        // The join policy and is_loaded are set on this side but missing from the
                        // expected profile below: the merge does not take them over, even though
                        // the kept profile has no join policy of its own.
                        x.last_verified = t2; x.join_policy = JoinPolicy::AutoJoinRead; x.is_loaded = true; }),
       p([&](auto& x) { x.caller_role = MemberRole::Admin; x.parent_id = ws(kWallet); x.last_seen = t1;
                        x.last_verified = t2; })},
      {"a present last_seen stays", p([&](auto& x) { x.last_seen = t1; }), p([&](auto& x) { x.last_seen = t2; }),
       p([&](auto& x) { x.last_seen = t1; })},
  };
  // Takes each row by copy because the merge changes the kept profile in place and the table is
  // const.
  for (auto row : merges) {
    merge_workspace_profile(row.kept, row.other);
    EXPECT_EQ(diagnostic_text(row.kept), diagnostic_text(row.want)) << row.what;
  }
}

}  // namespace
}  // namespace zinq::protocol::request_records_test
