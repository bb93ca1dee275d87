// The node-query client against the scripted stub node on 127.0.0.1: each case is the answer
// the stub plays and what the client made of it; the requests the stub received are read back
// with python3-cbor2, an outside reader of the wire form.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "stub_process.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/client_quic/node_queries.hpp"
#include "zinq/protocol/record.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/security/curve25519.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::client_quic {
namespace {

using nlohmann::json;
using protocol::MessageType;
using testing::frame_step;
using testing::StubNode;

std::string record_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // The high four bits come first, as in written hex: the byte 191 becomes "bf".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool cbor2_installed() {
  return std::system("/usr/bin/python3 -c 'import cbor2' >/dev/null 2>&1") == 0;
}

protocol::NodeProfile profile(const char* name) {
  // The id is a real Ed25519 public key made from a fresh random secret, so it passes the id
  // check, and two profiles of the same name still differ in id.
  auto key = security::ed25519_public_key(security::Secret32::random());
  return protocol::node_profile_new(core::node_id_from_bytes(key).value(),
                                    core::node_name_from_text(name).value());
}

json item(const protocol::NodeProfile& p) {
  // The payload is made with the project's own encoder, so these cases test how the stream is
  // handled; the check against an outside CBOR reader is made on the requests.
  return frame_step(protocol::to_u8(MessageType::NodeQueryStreamItem),
                    record_hex(protocol::encode(protocol::NodeQueryStreamItem{{}, p})));
}
json end(std::uint32_t count) {
  return frame_step(protocol::to_u8(MessageType::NodeQueryStreamEnd),
                    record_hex(protocol::encode(protocol::NodeQueryStreamEnd{{}, count})));
}

// Each test has its own directory and starts its stub through serve(), which must come before
// client(), as that reads the stub's address.
class NodeQueryClient : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("zinq-node-query-client");
    std::filesystem::create_directories(dir_ / "rec");
  }
  void TearDown() override {
    // The stub goes first, because it records into the directory removed next.
    stub_.reset();
    std::filesystem::remove_all(dir_);
  }

  void serve(json steps) {
    json script = {{"record_dir", (dir_ / "rec").string()},
                   {"alpns", {{std::string(kNodeQueryAlpn), std::move(steps)}}}};
    // The new stub is started before the assignment destroys an old one. The loop over the cases
    // resets the pointer itself, so that two never run side by side.
    stub_ = std::make_unique<StubNode>(dir_, script);
  }

  QuicClient client() {
    auto endpoint = rt.block_on(build_client_endpoint()).value().value();
    QuicClient c = quic_client_new(endpoint, stub_->addr());
    c.owns_endpoint = true;
    return c;
  }

  // The names of the profiles, or the error's text.
  std::string listed(std::vector<protocol::NodeCriterion> criteria = {}) {
    // Each call dials with a new client, so no cached connection carries over from one query to
    // the next.
    QuicClient c = client();
    // 50 is the result limit and 2 the ttl; the request test below finds both in the recorded
    // request.
    auto got = rt.block_on(query_node_profiles(c, std::move(criteria), 50, 2)).value();
    if (!got) return "error: " + got.error().to_string();
    std::string names;
    // An empty list gives "[]", which can't be confused with an error text; "alpha" and "beta"
    // give "[alpha,beta]".
    for (const auto& p : *got) names += (names.empty() ? "" : ",") + p.name.str();
    return "[" + names + "]";
  }

  std::string fetched() {
    QuicClient c = client();
    auto got = rt.block_on(fetch_node_profile(c)).value();
    return got ? got->name.str() : "error: " + got.error().to_string();
  }

  runtime::Runtime rt{2};
  std::filesystem::path dir_;
  std::unique_ptr<StubNode> stub_;
};

TEST_F(NodeQueryClient, AnswersEndAtTheEndFrameOrACleanFinishAndNeverAtAReset) {
  const auto a = profile("alpha");
  const auto b = profile("beta");
  struct Case {
    const char* name;
    json steps;
    std::string list;
    std::string fetch;
  };
  const std::string wrong =
      "error: zinq/node-query/1: expected NodeQueryStreamItem or "
      "NodeQueryStreamEnd, got NodeQueryStreamRequest";
  // A list is all or nothing: after a reset, the two items already read are dropped and the error
  // is returned. The fetch needs only the first item, so it gives "alpha" whatever follows. With
  // the end frame alone, the list is validly empty, but the fetch has no profile to return and
  // fails.
  const Case cases[] = {
      {"items and end", json::array({item(a), item(b), end(2)}), "[alpha,beta]", "alpha"},
      {"end only", json::array({end(0)}), "[]",
       "error: zinq/node-query/1: node returned no profile"},
      {"finish after two items", json::array({item(a), item(b), json{{"fin", true}}}),
       "[alpha,beta]", "alpha"},
      {"reset after two items", json::array({item(a), item(b), json{{"reset", 7}}}),
       "error: zinq/node-query/1: failed to read frame length: stream reset "
       "by peer: error 7",
       "alpha"},
      {"connection closed after two items",
       json::array({item(a), item(b), json{{"delay_ms", 50}}, json{{"close", 3}, {"reason", "x"}}}),
       "", "alpha"},
      {"unexpected kind", json::array({item(a), frame_step(172, "a0")}), wrong, "alpha"},
      {"undecodable item", json::array({item(a), frame_step(173, "a0")}), "", "alpha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub plays the same steps for both queries of a case, first the list and then the fetch.
    serve(c.steps);
    const std::string list = listed();
    if (c.list.empty()) {
      // Errors whose exact text belongs to the transport: never a list.
      EXPECT_EQ(list.rfind("error: zinq/node-query/1: ", 0), 0u) << list;
    } else {
      EXPECT_EQ(list, c.list);
    }
    EXPECT_EQ(fetched(), c.fetch);
    stub_.reset();
  }
}

TEST_F(NodeQueryClient, RequestsHaveFourEntriesWithoutCriteriaAndFiveWithThem) {
  if (!cbor2_installed()) GTEST_SKIP() << "python3-cbor2 not installed";
  serve(json::array({end(0)}));
  // The order of the three calls matters: the script unpacks the recorded requests as a, b and f,
  // for no criteria, two criteria and the fetch.
  EXPECT_EQ(listed(), "[]");
  EXPECT_EQ(listed({protocol::NodeCriterion{protocol::NodeCriterion::IsHost{}},
                    protocol::NodeCriterion{protocol::NodeCriterion::MinPageCount{100}}}),
            "[]");
  (void)fetched();
  // The stub is stopped before its record is read, so that the record is complete.
  stub_->stop();
  // list() of a decoded map gives its keys in wire order, so the entry order is checked too, and
  // without criteria the key must be absent, not empty. The id checks are those of a version 4
  // UUID: byte 6 starts with the digit 4, and the top two bits of byte 8 are 10, as in 0xa3 >> 6
  // == 2.
  const std::string code =
      "import cbor2, json, os, sys\n"
      "d = sys.argv[1]\n"
      "rows = [r for r in map(json.loads, open(os.path.join(d, 'received.jsonl')))]\n"
      "reqs = [cbor2.load(open(os.path.join(d, r['file']), 'rb')) for r in rows]\n"
      "assert all(r['kind'] == 172 for r in rows), rows\n"
      "a, b, f = reqs\n"
      "assert list(a) == ['version', 'request_id', 'ttl', 'max_results'], a\n"
      "assert a['version'] == 1 and a['ttl'] == 2 and a['max_results'] == 50, a\n"
      "assert list(b) == ['version', 'request_id', 'criteria', 'ttl', 'max_results'], b\n"
      "assert b['criteria'] == ['IsHost', {'MinPageCount': 100}], b\n"
      "assert list(f) == ['version', 'request_id', 'ttl', 'max_results'], f\n"
      "assert f['ttl'] == 0 and f['max_results'] == 1, f\n"
      "ids = [r['request_id'] for r in reqs]\n"
      "assert all(len(i) == 16 and i[6] >> 4 == 4 and i[8] >> 6 == 2 for i in ids), ids\n"
      "assert len(set(ids)) == 3\n";
  std::ofstream(dir_ / "check.py") << code;
  const std::string cmd =
      "/usr/bin/python3 " + (dir_ / "check.py").string() + " " + (dir_ / "rec").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(NodeQueryClient, ItemsAreReadOneByOne) {
  serve(json::array({item(profile("one")), item(profile("two")), end(2)}));
  QuicClient c = client();
  // The closure is a temporary, but it lives until the end of the whole statement, past block_on,
  // so its references stay valid while the coroutine runs.
  auto names = rt.block_on([&]() -> asio::awaitable<std::string> {
                   std::vector<protocol::NodeCriterion> none;
                   auto opening = open_node_query_stream(c, std::move(none), 10, 0);
                   auto stream = co_await std::move(opening);
                   if (!stream) co_return stream.error().to_string();
                   std::string out;
                   // Four reads for two items: the third meets the end frame and the fourth asks
                   // again after it.
                   for (int i = 0; i < 4; ++i) {
                     auto reading = read_node_query_item(*stream);
                     auto next = co_await std::move(reading);
                     if (!next) co_return next.error().to_string();
                     // An empty optional is the end of the stream, and it is written out so that
                     // the string shows where the end came.
                     out += *next ? (*next)->name.str() + ";" : std::string("end;");
                   }
                   co_return out;
                 }())
                   .value();
  // After the end, the stream keeps saying so.
  EXPECT_EQ(names, "one;two;end;end;");
}

}  // namespace
}  // namespace zinq::client_quic
