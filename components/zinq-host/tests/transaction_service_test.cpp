// The transaction service with the node's executor behind it, over the real endpoint on
// 127.0.0.1: Begin, an update, a query, Commit, a second Commit, a Rollback of the committed id
// and a request without a token, every answer read back by python3-cbor2; the commit's triple
// is then on main.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/core/hex_text.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/host/transaction_executor.hpp>
#include <zinq/network/session_store.hpp>
#include <zinq/network/transaction_handler.hpp>
#include <zinq/protocol/frame.hpp>
#include <zinq/protocol/records/transaction.hpp>
#include <zinq/security/secret.hpp>

#include "gsp_test_support.hpp"

namespace zinq::host::transaction_service_test {
namespace {

using protocol::MessageType;
using protocol::TransactionOperation;
using protocol::TransactionRequest;
using Op = protocol::TransactionOperation;

// Port 0 lets the system pick a free port, so the server, the client and parallel test runs don't
// collide. Each call draws a fresh random key, which gives the two endpoints of the fixture
// separate identities.
endpoint::EndpointOptions loopback() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  return o;
}

class TransactionServiceTest : public ::testing::Test {
 protected:
  // The session goes into the store under the token "owner" and the handler gets that same store,
  // so a request carrying "owner" resolves to the harness's owner DID. The handler must be
  // registered before the client connects with its ALPN.
  TransactionServiceTest() {
    network::Session session{std::string(test::kGspOwnerDid), std::nullopt, sessions_.now(), {}};
    h_.rt().block_on(network::session_store_insert(sessions_, "owner", std::move(session))).value();
    server_.register_handler(std::string(network::TRANSACTION_ALPN),
                             std::make_shared<network::TransactionHandler>(
                                 sessions_, std::make_shared<HostTransactionExecutor>(h_.state())));
    endpoint::EndpointAddr addr{server_.node_id(), {}};
    // The server bound to port 0, so the port to dial is known only from its bound addresses.
    for (const auto& b : server_.bound_addrs()) addr.addrs.emplace_back(b);
    conn_ = h_.rt().block_on(client_.connect(addr, std::string(network::TRANSACTION_ALPN))).value().value();
  }
  // The connection is dropped first, then both endpoints shut down on the harness's runtime, which
  // still exists because members are destroyed only after this body.
  ~TransactionServiceTest() override {
    conn_.reset();
    (void)h_.rt().block_on(client_.shutdown());
    (void)h_.rt().block_on(server_.shutdown());
  }

  // The answer's CBOR payload.
  std::vector<std::uint8_t> exchange(Op op, std::uint32_t version, std::optional<std::string> token = "owner") {
    // The version comes back in the answer, so it doubles as a label for each exchange. Passing
    // nullopt as the token sends a request without one.
    const TransactionRequest request{version, std::move(op), std::move(token)};
    // The coroutine captures by reference, which holds because block_on waits for it to finish
    // while the request and the lambda are still alive.
    return h_.rt()
        .block_on([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
          auto s = co_await conn_->open_bi();
          auto frame = protocol::encode_frame(MessageType::TransactionRequest, request).value();
          (void)co_await s->send.write_all(frame);
          (void)co_await s->send.finish();
          auto got = co_await endpoint::read_frame(s->recv);
          // ASSERT macros expand to a plain return, which a coroutine does not allow, so a failed
          // read throws instead.
          if (!got) throw std::runtime_error(got.error().message);
          EXPECT_EQ(got->type, MessageType::TransactionResponse);
          co_return got->payload;
        }())
        .value();
  }

  core::WorkspaceId ws() const { return core::parse_workspace_id(h_.id()).value(); }

  // Declared first because both endpoints take their executor from its runtime; reverse
  // destruction then makes it the last to go.
  test::GspHarness h_{blockstore::BlockStore(std::make_shared<blockstore::MemoryCustodyClient>())};
  network::SessionStore sessions_ = network::session_store_new();
  endpoint::Endpoint server_ = endpoint::Endpoint::bind(h_.rt().executor(), loopback()).value();
  endpoint::Endpoint client_ = endpoint::Endpoint::bind(h_.rt().executor(), loopback()).value();
  std::optional<endpoint::Connection> conn_;
};

TEST_F(TransactionServiceTest, ARoundTripReadByCbor2) {
  if (std::system("/usr/bin/python3 -c 'import cbor2' 2>/dev/null") != 0) GTEST_SKIP() << "no python3-cbor2";
  const auto begun = exchange({Op::Begin{ws(), std::nullopt}}, 1);
  const auto decoded = protocol::decode<protocol::TransactionResponse>(begun).value();
  using Ok = protocol::ResultOf<protocol::TransactionPayload>::Ok;
  // The later requests need this id, so this answer is also decoded in C++. An Error answer makes
  // std::get throw and ends the test here.
  const std::string id =
      std::get<protocol::TransactionPayload::Started>(std::get<Ok>(decoded.result.value).value.value).transaction_id;
  std::vector<std::vector<std::uint8_t>> answers = {begun};
  answers.push_back(exchange({Op::Statement{ws(), id, protocol::StatementLanguage::Sparql,
                                            "INSERT DATA { <urn:s> <urn:p> \"v\" }"}},
                             2));
  // The query runs in the same transaction before Commit, so the row "v" expected below shows that
  // a transaction reads its own uncommitted insert.
  answers.push_back(exchange({Op::Statement{ws(), id, protocol::StatementLanguage::Sparql,
                                            "SELECT ?o WHERE { <urn:s> <urn:p> ?o }"}},
                             3));
  answers.push_back(exchange({Op::Commit{ws(), id}}, 4));
  answers.push_back(exchange({Op::Commit{ws(), id}}, 5));
  // The commit has ended the transaction, so Rollback gets the same NOT_FOUND as the second Commit
  // and undoes nothing.
  answers.push_back(exchange({Op::Rollback{ws(), id}}, 6));
  answers.push_back(exchange({Op::Begin{ws(), std::nullopt}}, 7, std::nullopt));
  std::string input;
  // Hex keeps each binary answer on one line, so the script can split them by newline.
  for (const auto& a : answers) input += core::lower_hex(a) + "\n";
  const auto dir = std::filesystem::temp_directory_path() / ("zinq-txn-service-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // Python opens them.
  std::ofstream(dir / "in.txt") << input;
  // Ids and commit hashes differ per run, so the script prints their lengths, 32 and 64, to keep
  // the expected text fixed. The isinstance test is needed because a plain statement answers with
  // the string 'StatementOk', not a map.
  std::ofstream(dir / "read.py") << "import sys, cbor2\nfor line in open(sys.argv[1]):\n"
                                    "    v = cbor2.loads(bytes.fromhex(line.strip()))\n"
                                    "    r = v['result']\n"
                                    "    if 'Ok' in r and isinstance(r['Ok'], dict) and 'Started' in r['Ok']:\n"
                                    "        t = r['Ok']['Started']['transaction_id']\n"
                                    "        r = {'Ok': {'Started': len(t)}}\n"
                                    "    if 'Ok' in r and isinstance(r['Ok'], dict) and 'Committed' in r['Ok']:\n"
                                    "        r = {'Ok': {'Committed': len(r['Ok']['Committed']['commit'])}}\n"
                                    "    print(v['version'], r)\n";
  std::string out;
  FILE* pipe = ::popen(("/usr/bin/python3 " + (dir / "read.py").string() + " " + (dir / "in.txt").string()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(out,
            "1 {'Ok': {'Started': 32}}\n"
            "2 {'Ok': 'StatementOk'}\n"
            "3 {'Ok': {'StatementResult': {'batch': {'variables': ['o'], 'rows': [['\"v\"']], 'has_more': False}}}}\n"
            "4 {'Ok': {'Committed': 64}}\n"
            "5 {'Error': {'code': 'NOT_FOUND', 'message': 'no active transaction'}}\n"
            "6 {'Error': {'code': 'NOT_FOUND', 'message': 'no active transaction'}}\n"
            "7 {'Error': {'code': 'UNAUTHORIZED', 'message': 'invalid or expired session token'}}\n");
  // Exactly one quad shows that the commit stored the insert and that the refused requests after
  // it changed nothing.
  const auto quads = h_.quads(std::nullopt);
  EXPECT_EQ(quads.size(), 1u);
}

}  // namespace
}  // namespace zinq::host::transaction_service_test
