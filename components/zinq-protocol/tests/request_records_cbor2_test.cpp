// The node's request records and the query stream against Python's cbor2 (Debian
// python3-cbor2): what we write decodes there to the dict we mean, keys in our order, and
// cbor2's encoding of that dict is our exact bytes; what cbor2 makes and our writers never do
// (indefinite lengths, chunked texts, tags, byte-string keys, bignums) reads as it should.
// Skipped when cbor2 is missing.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "python_oracle.hpp"
#include "test_util.hpp"
#include "zinq/protocol/records/graph_store.hpp"
#include "zinq/protocol/records/query_stream.hpp"
#include "zinq/protocol/records/statement.hpp"
#include "zinq/protocol/records/task.hpp"
#include "zinq/protocol/records/transaction.hpp"

namespace zinq::protocol::request_records_cbor2_test {
namespace {

using test::to_hex;

// The same text stands as ws in kVariantScript, so an id that Python encoded can be compared with
// ws(kWs) in the reading test. Change both together.
constexpr const char* kWs = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";
// Serves both as input to parse_node_id_text and as the text expected in the output, so it has to
// be in the did:key form that the writer of HostedOn produces.
constexpr const char* kDid = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";

// Each input line: <hex of our bytes> <python literal>. Prints "ok" or what differs.
constexpr const char* kCheckScript = R"py(
import sys, cbor2
def same(a, b):
    if type(a) != type(b): return False
    if isinstance(a, dict): return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list): return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b
for line in sys.stdin:
    data, literal = line.rstrip("\n").split(" ", 1)
    data = bytes.fromhex(data)
    expected = eval(literal)
    value = cbor2.loads(data)
    if not same(value, expected):
        print("value differs:", repr(value)); continue
    if cbor2.dumps(expected) != data:
        print("re-encoding differs:", cbor2.dumps(expected).hex()); continue
    print("ok")
)py";

// Unwraps the parse result unchecked, so it is meant for fixture ids known to parse. It takes
// wallet ids as well as workspace ids; the profile's parent below is a wallet.
core::WorkspaceId ws(std::string_view t) { return core::parse_workspace_id(t).value(); }

// Gathers every case first, runs Python once over all of them, then reads one verdict per case.
// The script's same() compares types too, since Python holds True == 1, and compares key lists,
// since dict equality ignores order. Re-encoding with cbor2 then pins the bytes themselves, such
// as the shortest head for each number.
TEST(RequestRecordsCbor2, WrittenRecordsDecodeToTheExpectedValues) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  // Carries its own quotes because the script passes the expected text to eval; a bare URN would
  // not be a Python expression.
  const std::string w = "'" + std::string(kWs) + "'";
  // Each pair is our bytes and a Python literal. The pair travels as one line split at its first
  // space: hex has no spaces, so the literal may contain them, but it must not contain a line
  // break.
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases;

  // With little set, branch is still written, as None, while the unset session token, API key,
  // format, workspace id and trace context leave no key at all.
  StatementRequest ask;
  ask.query = "ASK { ?s ?p ?o }";
  cases.push_back({encode_statement_request(ask),
                   "{'language': 'Sparql', 'query': 'ASK { ?s ?p ?o }', 'branch': None, "
                   "'reasoning': [], 'limit': 0, 'include_metadata': False}"});
  StatementRequest full = ask;
  full.language = StatementLanguage::Gql;
  // 300 characters do not fit a one-byte length, so the text head must be 79 01 2c. cbor2 writes
  // the same head, and the re-encoding check would show any longer form.
  full.query = std::string(300, 'q');
  // The capital is given up on parsing: the expected literal holds 'dev'.
  full.branch = core::parse_branch_ref("Dev").value();
  full.reasoning = {ReasoningProfile::Rdfs};
  // 2^40 is above 32 bits, which forces the eight-byte integer head 1b.
  full.limit = 1ull << 40;
  full.session_token = "t";
  full.forwarded_api_key = "k";
  full.format = ResultFormat::Tsv;
  full.include_metadata = true;
  full.workspace_id = kWs;
  // The empty trace state is left out of the inner map, unlike an empty branch, which is written
  // as None.
  full.trace_context = TraceContext{"0af7651916cd43dd8448eb211c80319c", "b7ad6b7169203331", 1, std::nullopt};
  cases.push_back({encode_statement_request(full),
                   "{'language': 'Gql', 'query': 'q' * 300, 'branch': 'dev', 'reasoning': ['Rdfs'], "
                   "'limit': 1 << 40, 'session_token': 't', 'forwarded_api_key': 'k', 'format': 'Tsv', "
                   "'include_metadata': True, 'workspace_id': " + w + ", 'trace_context': "
                   "{'trace_id': '0af7651916cd43dd8448eb211c80319c', 'span_id': 'b7ad6b7169203331', "
                   "'trace_flags': 1}}"});

  // Among the unset fields, graph_iri, content_type and triples are written as None, whereas
  // session_token, source, operation_id and forwarded_api_key are left out.
  GraphStoreRequest put;
  put.operation = GraphStoreOperation::Post;
  put.workspace_id = kWs;
  // parse_branch_ref takes both forms: this prefixed id is written back whole, and the plain name
  // "main" is used for Begin below.
  put.target_branch = core::parse_branch_ref("urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a48").value();
  put.async_mode = true;
  put.sync = false;
  cases.push_back({encode_graph_store_request(put),
                   "{'operation': 'Post', 'graph_iri': None, 'content_type': None, 'triples': None, "
                   "'workspace_id': " + w + ", 'target_branch': "
                   "'urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a48', 'async_mode': True, "
                   "'sync': False}"});

  // An operation is written as a map of one entry, its key the kind and its value a map of that
  // kind's fields. The cases after this one show that a missing session token leaves no entry.
  TransactionRequest begin{7, {TransactionOperation::Begin{ws(kWs), core::parse_branch_ref("main").value()}}, "s"};
  cases.push_back({encode_transaction_request(begin),
                   "{'version': 7, 'operation': {'Begin': {'workspace_id': " + w +
                       ", 'target_branch': 'main'}}, 'session_token': 's'}"});
  TransactionRequest statement{1, {TransactionOperation::Statement{ws(kWs), "tx", StatementLanguage::Cypher, "MATCH (n) RETURN n"}}, std::nullopt};
  cases.push_back({encode_transaction_request(statement),
                   "{'version': 1, 'operation': {'Statement': {'workspace_id': " + w +
                       ", 'transaction_id': 'tx', 'language': 'Cypher', 'statement': 'MATCH (n) RETURN n'}}}"});

  // A task operation is laid out differently from a transaction's: its kind is the value of an
  // 'op' entry that sits in the same map as the fields.
  TaskRequest task{1, {TaskOperation::Journal{kWs, 5, 20}}, "tok"};
  cases.push_back({encode(task),
                   "{'version': 1, 'operation': {'op': 'journal', 'workspace_id': " + w +
                       ", 'since_seq': 5, 'limit': 20}, 'session_token': 'tok'}"});

  using C = WorkspaceCriterion;
  // The version is not set here, yet 1 is expected in the output, so this case also pins the
  // default.
  WorkspaceQueryStreamRequest q;
  q.request_id.fill(0xab);
  // Covers both written shapes: a criterion with a value is a one-entry map, while IsPublic and
  // Unknown are bare texts. 70000 is above 65535 and so needs a four-byte head.
  q.criteria = {C{C::HasKind{WorkspaceKind::HostRoot}}, C{C::HostedOn{NodeDid{core::parse_node_id_text(kDid).value()}}},
                C{C::IsPublic{}}, C{C::MinPageCount{70000}}, C{C::MountedIn{ws(kWs)}}, C{C::Unknown{}}};
  q.ttl = 5;
  q.max_results = 1000;
  q.session_token = "s";
  cases.push_back({encode_workspace_query_stream_request(q),
                   "{'version': 1, 'request_id': bytes([0xab] * 16), 'criteria': [{'HasKind': 'host_root'}, "
                   "{'HostedOn': '" + std::string(kDid) + "'}, 'IsPublic', {'MinPageCount': 70000}, "
                   "{'MountedIn': " + w + "}, 'Unknown'], 'ttl': 5, 'max_results': 1000, 'session_token': 's'}"});
  WorkspaceQueryStreamEnd end;
  end.request_id.fill(1);
  end.count = 3;
  cases.push_back({encode_workspace_query_stream_end(end), "{'request_id': bytes([1] * 16), 'count': 3}"});
  // The expected literal below also fixes the order of the profile's keys, for instance
  // member_count before join_policy and parent_id at the end, whatever order the fields are
  // assigned in here.
  WorkspaceQueryStreamItem item;
  item.request_id.fill(2);
  item.profile.workspace_id = ws(kWs);
  item.profile.name = core::workspace_name_from_text("lab").value();
  item.profile.kind = WorkspaceKind::Derived;
  item.profile.visibility = Visibility::Public;
  item.profile.owner_dids = {kDid};
  item.profile.join_policy = JoinPolicy::AutoJoinRead;
  item.profile.retention_policy = RetentionPolicy{RetentionPolicy::OnDemand{900}};
  item.profile.source = AddrSource::Dns;
  // One second and one microsecond after the epoch: the fraction needs six digits, so the text
  // ends in 01.000001Z.
  item.profile.last_seen = Instant{} + std::chrono::microseconds(1'000'001);
  // 65536 is the first value too large for a two-byte integer, so the head grows to four bytes;
  // the page count of 2^33 then takes eight.
  item.profile.member_count = 65536;
  item.profile.page_count = 1ull << 33;
  item.profile.parent_id = ws("urn:zinq:wallet:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a49");
  cases.push_back({encode_workspace_query_stream_item(item),
                   "{'request_id': bytes([2] * 16), 'profile': {'workspace_id': " + w + ", 'name': 'lab', "
                   "'kind': 'derived', 'visibility': 'public', 'owner_dids': ['" + std::string(kDid) + "'], "
                   "'member_count': 65536, 'join_policy': 'AutoJoinRead', "
                   "'retention_policy': {'OnDemand': {'idle_ttl': 900}}, 'source': 'dns', "
                   "'last_seen': '1970-01-01T00:00:01.000001Z', 'page_count': 1 << 33, 'branch_count': 0, "
                   "'mount_count': 0, 'is_active': False, 'is_loaded': False, "
                   "'parent_id': 'urn:zinq:wallet:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a49'}}"});

  // One line per case, in table order. The script answers in the same order, which is how a
  // verdict finds its case again.
  std::string input;
  for (const auto& [bytes, expected] : cases) input += to_hex(bytes) + " " + expected + "\n";
  std::istringstream lines(test::run_python(kCheckScript, input));
  std::string line;
  for (const auto& [bytes, expected] : cases) {
    // An exception in the script ends its output early. Stopping here reports that as a missing
    // line instead of comparing a stale one for the remaining cases.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "ok") << expected;
  }
}

// cbor2 builds the inputs; each output line is "<name> <hex>".
constexpr const char* kVariantScript = R"py(
import cbor2
from cbor2 import CBORTag, undefined
d = cbor2.dumps
def out(name, data): print(name, data.hex())
def indef_map(*pairs): return b"\xbf" + b"".join(d(k) + v for k, v in pairs) + b"\xff"
def indef_array(*items): return b"\x9f" + b"".join(items) + b"\xff"
def chunks(major, *parts): return bytes([major | 31]) + b"".join(d(p) for p in parts) + b"\xff"
ws = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47"
out("statement_indefinite", indef_map(("language", d("Cypher")), ("query", chunks(0x60, "MATCH ", "(n)")),
    ("reasoning", indef_array(d("Rdfs"), d(CBORTag(6, "Rdfs")))), ("limit", d(CBORTag(2, b"\x00\x00\x07"))),
    ("branch", d(undefined)), ("include_metadata", d(CBORTag(9, True)))))
out("statement_bytes_keys", d({b"language": "Sparql", b"query": "q", b"reasoning": b"", b"limit": 2**64 - 1}))
out("statement_limit_2_64", d({"language": "Sparql", "query": "q", "reasoning": [], "limit": 2**64}))
out("statement_limit_negative", d({"language": "Sparql", "query": "q", "reasoning": [], "limit": -(2**64)}))
out("statement_trace_flags_bignum", d({"language": "Sparql", "query": "q", "reasoning": [], "limit": 0,
    "trace_context": {"trace_id": "t", "span_id": "s", "trace_flags": CBORTag(2, b"\x01\x00")}}))
out("graph_store_tagged", d(CBORTag(55799, {"operation": CBORTag(7, "Put"), "triples": CBORTag(8, "<a> <b> <c> ."),
    "sync": False, "target_branch": "Team/Alpha"})))
out("transaction_indefinite", indef_map(("operation", d({"Statement": {"workspace_id": ws, "transaction_id": "t",
    "language": "Sparql", "statement": "SELECT * {}"}})), ("version", d(CBORTag(2, b"\x00\x00\x00\x00\x00\x2a")))))
out("transaction_byte_names", d({b"version": 1, b"operation": {b"Rollback": [ws, "t"]}}))
out("transaction_negative_bignum", d({"version": CBORTag(3, b"\x00"), "operation": {"Rollback": [ws, "t"]}}))
out("query_indefinite", indef_map(("version", d(1)), ("request_id", chunks(0x40, bytes(8), bytes(8))),
    ("criteria", indef_array(d({"NamePrefix": "Lab"}), d("HasTag"), d({"Future": [1, {"x": None}]}))),
    ("ttl", d(CBORTag(2, b"\x09"))), ("max_results", d(500))))
out("query_id_tagged", d({"version": 1, "request_id": CBORTag(37, bytes(16)), "ttl": 0, "max_results": 0}))
out("profile_indefinite", indef_map(("kind", d("wallet")), ("name", chunks(0x60, "w", "")),
    ("workspace_id", d(ws)), ("seed_phrase", d("abandon ability")), ("page_count", d(CBORTag(2, b"\x01\x00\x00\x00\x00")))))
)py";

// For a Semantic error the message is returned alone, so the expected texts can be written without
// whatever to_string adds; other kinds give their full text.
std::string read_message(const RecordError& e) {
  return e.kind == RecordError::Kind::Semantic ? e.message : e.to_string();
}

TEST(RequestRecordsCbor2, Cbor2MadeFormsAreReadOrRefused) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  std::map<std::string, std::vector<std::uint8_t>> in;
  std::istringstream lines(test::run_python(kVariantScript, ""));
  // The names in the script hold no spaces, so reading by whitespace splits each output line
  // cleanly into a name and its hex.
  std::string name, hex_text;
  while (lines >> name >> hex_text) in[name] = test::hex(hex_text);
  // The script calls out twelve times. The check matters because operator[] on the map makes an
  // empty entry for an absent name, and a refusal test could then be looking at empty input.
  ASSERT_EQ(in.size(), 12u);

  // One input holds many forms at once: an indefinite map and array, a query in two chunks, tags
  // before values, and undefined for the branch.
  auto s = decode_statement_request(in["statement_indefinite"]);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->language, StatementLanguage::Cypher);
  EXPECT_EQ(s->query, "MATCH (n)");
  // The array holds "Rdfs" twice, the second behind tag 6. The tag is passed over and the set
  // keeps one entry.
  EXPECT_EQ(s->reasoning, std::set<ReasoningProfile>{ReasoningProfile::Rdfs});
  // A bignum of bytes 00 00 07: leading zeros do not count, so it reads as 7.
  EXPECT_EQ(s->limit, 7u);
  EXPECT_FALSE(s->branch.has_value());
  EXPECT_TRUE(s->include_metadata);
  auto b = decode_statement_request(in["statement_bytes_keys"]);
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_TRUE(b->reasoning.empty());
  // 2^64 - 1 is the largest limit that fits. The next input is one higher, which cbor2 has to
  // write as a nine-byte bignum, and it is refused.
  EXPECT_EQ(b->limit, ~std::uint64_t{0});
  EXPECT_EQ(read_message(decode_statement_request(in["statement_limit_2_64"]).error()), "integer too large");
  // -(2^64) is the lowest number a plain CBOR negative integer can hold, written 3b and eight ff
  // bytes. It is outside the signed 64-bit range, and the read must still end in the ordinary
  // refusal.
  EXPECT_EQ(read_message(decode_statement_request(in["statement_limit_negative"]).error()),
            "unexpected negative integer");
  // The bignum bytes 01 00 make 256. The error names the number just as it would for a plain
  // integer, so the width check works on the value, not on its encoding.
  EXPECT_EQ(read_message(decode_statement_request(in["statement_trace_flags_bignum"]).error()),
            "invalid value: integer `256`, expected u8");

  auto g = decode_graph_store_request(in["graph_store_tagged"]);
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(g->operation, GraphStoreOperation::Put);
  EXPECT_EQ(g->triples, "<a> <b> <c> .");
  // A request that says nothing about sync has it true, so false proves that the entry was read.
  EXPECT_FALSE(g->sync);
  EXPECT_EQ(std::get<core::BranchName>(*g->target_branch).str(), "team/alpha");

  auto t = decode_transaction_request(in["transaction_indefinite"]);
  ASSERT_TRUE(t) << t.error().to_string();
  // Six bignum bytes, 00 00 00 00 00 2a, are longer than a 32-bit field but hold only 42, which
  // fits. Here version also comes after operation, so entry order does not matter.
  EXPECT_EQ(t->version, 42u);
  EXPECT_EQ(std::get<TransactionOperation::Statement>(t->operation.value).statement, "SELECT * {}");
  auto r = decode_transaction_request(in["transaction_byte_names"]);
  ASSERT_TRUE(r) << r.error().to_string();
  // The names, even the variant name, came as byte strings, and the fields as an array, where
  // position decides: workspace id first, transaction id second.
  EXPECT_EQ(std::get<TransactionOperation::Rollback>(r->operation.value).workspace_id, ws(kWs));
  // Tag 3 stands for -1 minus its content, so the byte 00 means -1.
  EXPECT_EQ(read_message(decode_transaction_request(in["transaction_negative_bignum"]).error()),
            "unexpected negative integer");

  auto q = decode_workspace_query_stream_request(in["query_indefinite"]);
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_EQ(q->ttl, 9u);
  // Two chunks of eight zero bytes join into the sixteen that an id needs, equal to a
  // value-initialised id.
  EXPECT_EQ(q->request_id, RequestId{});
  ASSERT_EQ(q->criteria.size(), 3u);
  // The prefix keeps its capital on reading, unlike a branch name; ignoring case is left to the
  // matching.
  EXPECT_EQ(diagnostic_text(q->criteria[0]), "NamePrefix(\"Lab\")");
  // A bare name and a map with nested content both become Unknown. The content has to be skipped
  // whole, or the ttl after the list would be read from the wrong place.
  EXPECT_EQ(diagnostic_text(q->criteria[1]), "Unknown");
  EXPECT_EQ(diagnostic_text(q->criteria[2]), "Unknown");
  auto tagged_id = decode_workspace_query_stream_request(in["query_id_tagged"]);
  ASSERT_TRUE(tagged_id) << tagged_id.error().to_string();

  auto p = decode_workspace_profile(in["profile_indefinite"]);
  ASSERT_TRUE(p) << p.error().to_string();
  // The name came as the chunks "w" and "", so an empty chunk adds nothing and does not end the
  // text.
  EXPECT_EQ(p->name.str(), "w");
  EXPECT_EQ(p->kind, WorkspaceKind::Wallet);
  // The five bignum bytes 01 00 00 00 00 are 2^32, one more than a 32-bit count could hold.
  EXPECT_EQ(p->page_count, 1ull << 32);
  // The seed phrase was skipped: the profile written back has none.
  EXPECT_EQ(to_hex(encode(*p)).find(to_hex(test::text_item("seed_phrase"))), std::string::npos);
}

}  // namespace
}  // namespace zinq::protocol::request_records_cbor2_test
