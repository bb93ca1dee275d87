// Hostile payloads against the record decoders: deep paths, repeated keys, declared lengths of
// 2^32 and 2^64-1 with a few bytes behind them, keys of the wrong kind. Each is refused with
// its exact text, and a counting allocator shows that no decode holds more than 2 MiB plus the
// size of its input at any moment, whatever the payload declares.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "cbor_build.hpp"
#include "counting_heap.hpp"
#include "test_util.hpp"
#include "zinq/protocol/records/admin.hpp"
#include "zinq/protocol/records/custody.hpp"
#include "zinq/protocol/records/graph_store.hpp"
#include "zinq/protocol/records/statement.hpp"
#include "zinq/protocol/records/transaction.hpp"
#include "zinq/protocol/records/query_stream.hpp"
#include "zinq/protocol/records/task.hpp"
#include "zinq/protocol/records/namespace.hpp"
#include "zinq/protocol/records/replication.hpp"
#include "zinq/protocol/records/shacl.hpp"

namespace zinq::protocol::records_memory_test {
namespace {

using namespace test;

// 2 shifted left by 20 is 2,097,152 bytes, the fixed part of the bound. The checks add the input's
// own size, so larger inputs get proportionally more room.
constexpr std::size_t kBudget = 2u << 20;

// The decoder's message (or error form) and the peak of bytes it held.
template <class T>
std::pair<std::string, std::size_t> measured(const std::vector<std::uint8_t>& input) {
  // The counters are shared by all measurements, so they are cleared before tracking starts;
  // otherwise an earlier case's peak would be reported for this one. For the same reason two
  // measurements must not overlap.
  counting_heap::live = 0;
  counting_heap::peak = 0;
  counting_heap::tracking = true;
  // Declared outside the block because it has to outlive the decode result. It is filled while
  // tracking is on, so the error text counts towards the peak too.
  std::string outcome;
  {
    // The inner block destroys the result before tracking is switched off, so its memory is
    // released inside the same window in which it was allocated.
    auto r = decode<T>(input);
    // A semantic error is shown by its bare message, other kinds by their full form, such as
    // Io(...) or RecursionLimitExceeded. The expected texts in the tables depend on this split.
    outcome = r ? std::string("(decoded)")
                : (r.error().kind == RecordError::Kind::Semantic ? r.error().message
                                                                 : r.error().to_string());
  }
  // Tracking stops before the returned pair is built, so copying the outcome does not add to the
  // peak.
  counting_heap::tracking = false;
  return {outcome, counting_heap::peak};
}

// Builds just a CBOR item head, with no content behind it, so a test can declare a length it does
// not supply. The major type goes into the top three bits and must be 0 to 7. For example head(4,
// 2^32) gives 9b 00 00 00 01 00 00 00 00, an array of 2^32 items.
std::vector<std::uint8_t> head(std::uint8_t major, std::uint64_t length) {
  std::vector<std::uint8_t> out;
  // Additional information 26 announces a four-byte length and 27 an eight-byte one. 2^32 is the
  // first value that no longer fits in four bytes.
  if (length <= 0xffffffffu) {
    out.push_back(static_cast<std::uint8_t>(major << 5 | 26));
    // CBOR lengths are big-endian, so the shift runs from the highest byte down to 0; the cast
    // keeps the low eight bits of each shifted value.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(length >> s));
  } else {
    out.push_back(static_cast<std::uint8_t>(major << 5 | 27));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(length >> s));
  }
  return out;
}

// One row of a hostile-input table. The record type is hidden behind a function pointer, which
// lets a single table mix cases for different decoders.
struct Case {
  const char* what;
  std::vector<std::uint8_t> input;
  // Compared with the text that measured returns, so a case that must succeed expects "(decoded)"
  // here.
  std::string outcome;
  // Points to an instance of measured for the record type under test; the choice of type is what
  // decides which decoder sees the input.
  std::pair<std::string, std::size_t> (*run)(const std::vector<std::uint8_t>&);
};

TEST(RecordsHostileInput, RefusedWithTheirTextsInBoundedMemory) {
  // The refusal given when a declared length reaches past the end of the input.
  const std::string ended = "Io(failed to fill whole buffer)";
  // A few bytes behind the declared length: a list or map declaring more items than the bytes
  // left can hold is refused at its head, before any item is read.
  const auto few = hex("a1 61 78 00");
  std::vector<Case> cases;
  // 2^32 is lost if a length is cut to 32 bits, where it would become 0. 2^64-1 wraps as soon as
  // an offset is added to it or it is multiplied by an element size. Both must end in the same
  // refusal.
  for (std::uint64_t n : {std::uint64_t{1} << 32, ~std::uint64_t{0}}) {
    cases.push_back({"blocks array", concat({hex("a1"), text_item("blocks"), head(4, n), few}),
                     ended, measured<BlockPush>});
    // The cid here is valid, 5820 being the head of a 32-byte string, so the decoder gets past it
    // and the fault lies in the length of data alone.
    cases.push_back({"data bytes",
                     concat({hex("a2"), text_item("cid"), hex("5820"),
                             std::vector<std::uint8_t>(32, 1), text_item("data"), head(2, n), few}),
                     ended, measured<BlockEntry>});
    // The same field in its other spelling, a list of integers. The declared count must be refused
    // although a cid has a fixed size of 32.
    cases.push_back({"cid as integers", concat({hex("a1"), text_item("cid"), head(4, n), hex("01 02")}),
                     ended, measured<BlockEntry>});
    cases.push_back({"prefix text", concat({hex("a1"), text_item("prefix"), head(3, n), few}),
                     ended, measured<NamespaceEntry>});
    // Here the record's own map is oversized: it declares n pairs and holds one complete pair, so
    // the fault sits in the very first head.
    cases.push_back({"record map", concat({head(5, n), text_item("prefix"), text_item("p")}),
                     ended, measured<NamespaceEntry>});
    cases.push_back({"shape map",
                     concat({hex("a1"), text_item("node_shapes"), head(5, n), text_item("urn:ex:S")}),
                     ended, measured<Schema>});
    cases.push_back({"shape list", concat({hex("a1"), text_item("node_shapes"), head(4, n), hex("a0")}),
                     ended, measured<Schema>});
    cases.push_back({"language list",
                     concat({hex("a1"), text_item("LanguageIn"), head(4, n), text_item("en")}),
                     ended, measured<Component>});
    // 120 nested sequences (two nesting levels each), each declaring n paths and holding one.
    std::vector<std::uint8_t> nested;
    // 120 wrappers make 240 levels, fewer than the 257 used for the depth cases below, so the
    // expected refusal concerns the length and not the depth. If a decoder reserved room for the
    // declared count at each level, the cost would multiply.
    for (int i = 0; i < 120; ++i) {
      auto level = concat({hex("a1"), text_item("Sequence"), head(4, n)});
      nested.insert(nested.end(), level.begin(), level.end());
    }
    auto leaf = concat({hex("a1"), text_item("Predicate"), text_item("urn:ex:p")});
    nested.insert(nested.end(), leaf.begin(), leaf.end());
    cases.push_back({"nested sequences", nested, ended, measured<ShaclPath>});
  }
  // 257 nested paths inside a property shape's record.
  std::vector<std::uint8_t> deep = concat({hex("a1"), text_item("path")});
  // One map per level this time, unlike the sequences above that need a map and a list. The input
  // is complete and its lengths are honest, so depth is the sole reason for refusal.
  for (int i = 0; i < 257; ++i) {
    auto level = concat({hex("a1"), text_item("Inverse")});
    deep.insert(deep.end(), level.begin(), level.end());
  }
  auto leaf = concat({hex("a1"), text_item("Predicate"), text_item("urn:ex:p")});
  deep.insert(deep.end(), leaf.begin(), leaf.end());
  cases.push_back({"257-deep path", deep, "RecursionLimitExceeded", measured<PropertyShape>});
  // The repeat comes after a different key, so comparing a key with just the one before it would
  // not find it.
  cases.push_back({"repeated key",
                   concat({hex("a3"), text_item("prefix"), text_item("a"), text_item("namespace"),
                           text_item("n"), text_item("prefix"), text_item("b")}),
                   "duplicate field `prefix`", measured<NamespaceEntry>});
  // Both lists are empty (80 is an empty array), so a reader that judged whether the field was
  // already seen by its contents would miss the repeat.
  cases.push_back({"repeated block list",
                   concat({hex("a2"), text_item("blocks"), hex("80"), text_item("blocks"), hex("80")}),
                   "duplicate field `blocks`", measured<BlockPush>});
  // The next cases use keys of the wrong kind. The texts name the kind that was found, and 01 is
  // the integer 1.
  cases.push_back({"integer key", concat({hex("a1 01"), text_item("p")}),
                   "invalid type: integer `1`, expected str or bytes", measured<NamespaceEntry>});
  cases.push_back({"array key", concat({hex("a1 80"), text_item("p")}),
                   "invalid type: sequence, expected str or bytes", measured<WalletRequest>});
  // f9 3c00 is 1.0 in half precision; the text shows it with its decimal part, which sets it apart
  // from the integer key above.
  cases.push_back({"float key", concat({hex("a1 f9 3c00"), text_item("p")}),
                   "invalid type: floating point `1.0`, expected str or bytes", measured<Schema>});
  // 7f opens a text of indefinite length, 61 70 is its one chunk "p" and ff closes it. It spells
  // legal text, but keys must come in one piece.
  cases.push_back({"chunked key", concat({hex("a1 7f 61 70 ff"), text_item("p")}),
                   "invalid type: string, expected str or bytes", measured<NamespaceEntry>});

  // Failures here do not stop the loop, so one run reports all faulty rows. The label and the
  // first 80 hex digits, which are 40 bytes, identify the row.
  for (const auto& c : cases) {
    auto [outcome, peak] = c.run(c.input);
    EXPECT_EQ(outcome, c.outcome) << c.what << ": " << to_hex(c.input).substr(0, 80);
    // The bound is strict: a decode that holds exactly the budget plus the input size fails.
    EXPECT_LT(peak, kBudget + c.input.size()) << c.what;
  }
}

// The same hostility against the custody, task, workspace and query-stream records: huge
// declared lengths (also inside the maps that are read whole into a tree), 257 levels, tags,
// indefinite lengths and repeated keys.
TEST(RecordsHostileInput, SecondFamiliesRefusedInBoundedMemory) {
  const std::string ended = "Io(failed to fill whole buffer)";
  const auto few = hex("a1 61 78 00");
  std::vector<Case> cases;
  for (std::uint64_t n : {std::uint64_t{1} << 32, ~std::uint64_t{0}}) {
    // Custody data is tried in two spellings, as a list of integers here and as a byte string in
    // the answer below, since each has its own length to refuse.
    cases.push_back({"custody data",
                     concat({hex("a1"), text_item("operation"), hex("a1"), text_item("Put"), hex("a1"),
                             text_item("data"), head(4, n), few}),
                     ended, measured<CustodyRequest>});
    cases.push_back({"custody answer bytes",
                     concat({hex("a1"), text_item("GetOk"), hex("a1"), text_item("data"), head(2, n), few}),
                     ended, measured<CustodyResponse>});
    cases.push_back({"task op map", concat({head(5, n), text_item("op"), text_item("get")}), ended,
                     measured<TaskOperation>});
    cases.push_back({"task ids", concat({hex("a2"), text_item("op"), text_item("subscribe"),
                                         text_item("task_ids"), head(4, n), text_item("t")}),
                     ended, measured<TaskOperation>});
    // The type is sent ahead of the entries, so the result can already be recognised as a journal
    // when the oversized list arrives.
    cases.push_back({"journal entries",
                     concat({hex("a2"), text_item("version"), hex("01"), text_item("result"), hex("a2"),
                             text_item("type"), text_item("journal"), text_item("entries"), head(4, n), few}),
                     ended, measured<TaskResponse>});
    cases.push_back({"criteria", concat({hex("a1"), text_item("criteria"), head(4, n), text_item("IsPublic")}),
                     ended, measured<WorkspaceQueryStreamRequest>});
    // The oversized list lies below result, Ok and WorkspaceList, whose own heads are honest, so
    // the refusal has to come from the innermost level.
    cases.push_back({"profiles",
                     concat({hex("a2"), text_item("version"), hex("01"), text_item("result"), hex("a1"),
                             text_item("Ok"), hex("a1"), text_item("WorkspaceList"), hex("a1"),
                             text_item("workspaces"), head(4, n), few}),
                     ended, measured<WorkspaceResponse>});
  }
  std::vector<std::uint8_t> deep = concat({hex("a2"), text_item("op"), text_item("get"), text_item("x")});
  // 0x81 is the head of a one-element array. 257 of them around a single 0 form complete CBOR of a
  // few hundred bytes, so neither length nor size can cause the refusal.
  for (int i = 0; i < 257; ++i) deep.push_back(0x81);
  deep.push_back(0x00);
  cases.push_back({"257-deep task op", deep, "RecursionLimitExceeded", measured<TaskOperation>});
  std::vector<std::uint8_t> deep_criterion;
  // Each HasTag holds a further HasTag map where its value belongs, so this input goes deep
  // through a criterion's content and not through an additional key.
  for (int i = 0; i < 257; ++i) {
    auto level = concat({hex("a1"), text_item("HasTag")});
    deep_criterion.insert(deep_criterion.end(), level.begin(), level.end());
  }
  deep_criterion.push_back(0x00);
  cases.push_back({"257-deep unknown criterion", deep_criterion, "RecursionLimitExceeded",
                   measured<WorkspaceCriterion>});
  // d9d9f7 is the tag that marks data as CBOR, bf opens a map of indefinite length and ff ends it.
  // This is the one row of the table that must decode, showing that limits on lengths do not
  // reject these legal forms.
  cases.push_back({"tagged indefinite custody",
                   concat({hex("d9d9f7 bf"), text_item("operation"), text_item("Offer"), hex("ff")}),
                   "(decoded)", measured<CustodyRequest>});
  // 40 is an empty byte string. The first cid already fails for its length, before the second is
  // reached, so the text speaks of the length and not of a duplicate.
  cases.push_back({"repeated cid",
                   concat({hex("a1"), text_item("operation"), hex("a1"), text_item("Unpin"), hex("a2"),
                           text_item("cid"), hex("40"), text_item("cid"), hex("40")}),
                   "invalid length 0, expected 32 bytes", measured<CustodyRequest>});
  // With valid values the repeat itself is what gets reported, in contrast to the row above.
  cases.push_back({"repeated task key",
                   concat({hex("a3"), text_item("op"), text_item("get"), text_item("task_id"),
                           text_item("a"), text_item("task_id"), text_item("b")}),
                   "duplicate field `task_id`", measured<TaskOperation>});
  for (const auto& c : cases) {
    auto [outcome, peak] = c.run(c.input);
    EXPECT_EQ(outcome, c.outcome) << c.what << ": " << to_hex(c.input).substr(0, 80);
    EXPECT_LT(peak, kBudget + c.input.size()) << c.what;
  }
}

// The request records of the query, graph-store and transaction services and the query
// stream's request id: declared lengths far beyond the bytes sent, 257 levels inside a
// skipped key, keys one byte too long.
TEST(RecordsHostileInput, RequestRecordsRefusedInBoundedMemory) {
  const std::string ended = "Io(failed to fill whole buffer)";
  const auto few = hex("a1 61 78 00");
  // A well-formed workspace id, so that the transaction cases get past this field and fail at the
  // place they are meant to test.
  const std::string ws = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";
  std::vector<Case> cases;
  for (std::uint64_t n : {std::uint64_t{1} << 32, ~std::uint64_t{0}}) {
    cases.push_back({"query text", concat({hex("a1"), text_item("query"), head(3, n), few}), ended,
                     measured<StatementRequest>});
    // The reasoning field is tried as a list and, in the next row, as a byte string; both declared
    // lengths must be refused.
    cases.push_back({"reasoning set", concat({hex("a1"), text_item("reasoning"), head(4, n), text_item("Rdfs")}),
                     ended, measured<StatementRequest>});
    cases.push_back({"reasoning bytes", concat({hex("a1"), text_item("reasoning"), head(2, n), few}), ended,
                     measured<StatementRequest>});
    cases.push_back({"statement map", concat({head(5, n), text_item("limit"), hex("00")}), ended,
                     measured<StatementRequest>});
    cases.push_back({"triples", concat({hex("a1"), text_item("triples"), head(3, n), few}), ended,
                     measured<GraphStoreRequest>});
    // 84 announces the variant's content as a list of four. The first three elements are complete
    // and the fourth, the statement text, carries the oversized length.
    cases.push_back({"transaction statement",
                     concat({hex("a1"), text_item("operation"), hex("a1"), text_item("Statement"), hex("84"),
                             text_item(ws), text_item("t"), text_item("Sparql"), head(3, n), few}),
                     ended, measured<TransactionRequest>});
    // Here the list that holds the variant's fields is itself oversized, with one valid element
    // behind its head.
    cases.push_back({"transaction variant array",
                     concat({hex("a1"), text_item("operation"), hex("a1"), text_item("Begin"), head(4, n),
                             text_item(ws)}),
                     ended, measured<TransactionRequest>});
    cases.push_back({"request id", concat({hex("a1"), text_item("request_id"), head(2, n), few}), ended,
                     measured<WorkspaceQueryStreamRequest>});
  }
  // The key belongs to no field of the records it is tried on, so its value is passed over.
  // Skipping has to respect the depth limit as well, or an unknown key would be a way around it.
  std::vector<std::uint8_t> deep = concat({hex("a1"), text_item("added_later")});
  for (int i = 0; i < 257; ++i) deep.push_back(0x81);
  deep.push_back(0x00);
  cases.push_back({"257 levels in a skipped key", deep, "RecursionLimitExceeded", measured<StatementRequest>});
  cases.push_back({"257 levels in a graph-store key", deep, "RecursionLimitExceeded", measured<GraphStoreRequest>});
  // The same depth inside a variant's content: workspace_id is valid and the second key, x,
  // carries the nesting.
  std::vector<std::uint8_t> deep_variant =
      concat({hex("a1"), text_item("operation"), hex("a1"), text_item("Begin"), hex("a2"),
              text_item("workspace_id"), text_item(ws), text_item("x")});
  for (int i = 0; i < 257; ++i) deep_variant.push_back(0x81);
  deep_variant.push_back(0x00);
  cases.push_back({"257 levels in a variant's skipped key", deep_variant, "RecursionLimitExceeded",
                   measured<TransactionRequest>});
  // One byte more than the longest key that is accepted; the 4096-byte row below pins the other
  // side of the limit.
  const std::string long_key(4097, 'k');
  // An overlong key gets the same text as a chunked one, so the message does not tell the two
  // apart.
  cases.push_back({"4097-byte key", concat({hex("a1"), text_item(long_key), hex("00")}),
                   "invalid type: string, expected str or bytes", measured<StatementRequest>});
  // The name of a variant is a map key too and falls under the same limit. It is refused before it
  // is looked up, otherwise the text would speak of an unknown variant.
  cases.push_back({"4097-byte variant name",
                   concat({hex("a1"), text_item("operation"), hex("a1"), text_item(long_key), hex("80")}),
                   "invalid type: string, expected str or bytes", measured<TransactionRequest>});
  // At exactly 4096 bytes the key is read, found to be unknown and skipped, and the record still
  // decodes from the operation that follows.
  cases.push_back({"4096-byte key skipped",
                   concat({hex("a2"), text_item(std::string(4096, 'k')), hex("00"), text_item("operation"),
                           text_item("Get")}),
                   "(decoded)", measured<GraphStoreRequest>});
  for (const auto& c : cases) {
    auto [outcome, peak] = c.run(c.input);
    EXPECT_EQ(outcome, c.outcome) << c.what << ": " << to_hex(c.input).substr(0, 80);
    EXPECT_LT(peak, kBudget + c.input.size()) << c.what;
  }
}

}  // namespace
}  // namespace zinq::protocol::records_memory_test
