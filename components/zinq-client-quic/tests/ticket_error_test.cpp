// Tickets, fetched node addresses and the client's error texts: the edge lists as tables, and
// our own ticket text read back and checked by jq.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zinq/client_quic/error.hpp"
#include "zinq/client_quic/ticket.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/telemetry/capture.hpp"

namespace zinq::client_quic {
namespace {

// A valid Ed25519 public key (RFC 8032 test 1).
const std::string kId = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Each factory puts its own lead-in before the detail. For protocol the lead-in is its first
// argument, "zinq/branch/1" here, and for server the code goes in brackets, as in "server error
// (NOT_FOUND): ".
TEST(ClientError, DisplayTexts) {
  struct Row {
    QuicClientError error;
    std::string text;
  };
  const Row rows[] = {
      {QuicClientError::connection_failed("connect timed out after 10s"),
       "connection failed: connect timed out after 10s"},
      {QuicClientError::protocol("zinq/branch/1", "expected BranchMgmtResponse, got WorkspaceResponse"),
       "zinq/branch/1: expected BranchMgmtResponse, got WorkspaceResponse"},
      {QuicClientError::server("NOT_FOUND", "no such branch"), "server error (NOT_FOUND): no such branch"},
      {QuicClientError::discovery("mDNS not configured"), "discovery failed: mDNS not configured"},
      {QuicClientError::parse("invalid ticket: x"), "parse error: invalid ticket: x"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.to_string(), row.text);
}

// The prefix is 16 bytes including its final space, so "protocol error:" without the space stays
// whole while "protocol error: " becomes empty.
TEST(ClientError, ProtocolPrefixRemoval) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"protocol error: frame too large", "frame too large"},
      {"protocol error:", "protocol error:"},        // 15 bytes: unchanged
      {"protocol error: ", ""},                      // exactly the prefix
      {"Protocol error: x", "Protocol error: x"},    // case-sensitive
      {"short", "short"},
      {"xprotocol error: y", "xprotocol error: y"},  // only at the start
  };
  // The input is streamed so that a failure names its row, since every row reports from this same
  // line.
  for (const auto& row : rows) EXPECT_EQ(error_text_without_protocol_prefix(row.in), row.out) << row.in;
  // A ProtocolError can be passed directly, and a message that opens with other words comes out
  // whole.
  EXPECT_EQ(error_text_without_protocol_prefix(protocol::ProtocolError{"CBOR encode error: e"}),
            "CBOR encode error: e");
}

TEST(ClientFrames, RecordOfThreeBytesGivesEightByteFrame) {
  // The text "ab" is the three CBOR bytes 62 61 62.
  auto frame = protocol::encode_frame(protocol::MessageType::TaskRequest, std::string("ab")).value();
  // The first four bytes are a big-endian length, 4 here: it counts the type byte 190 and the
  // three CBOR bytes but not itself, which gives 4 + 1 + 3 = 8 bytes in all. In 0x62 the high bits
  // mean a text string and the low bits its length, 2.
  const std::vector<std::uint8_t> expected = {0, 0, 0, 4, 190, 0x62, 'a', 'b'};
  EXPECT_EQ(frame, expected);
}

TEST(Tickets, ReadingEdgeCases) {
  const std::string good = R"({"id":")" + kId + R"(","addrs":[{"Ip":"127.0.0.1:4242"}]})";
  struct Row {
    std::string text;
    bool ok;
    std::string error_part;  // in the display text when refused
  };
  // Trailing space, tab, CR and LF are JSON whitespace and pass, while a form feed is not and
  // counts as trailing data. Unknown keys such as "note" are skipped, but a repeated "id" or an
  // absent "addrs" is refused. Dropping one digit with substr(1) leaves 63 hex digits, and the 129
  // nested arrays must end in an ordinary parse error.
  const Row rows[] = {
      {good, true, ""},
      {good + "\n", true, ""},
      {good + " \t\r\n", true, ""},
      {good + "x", false, "parse error: invalid ticket: "},
      {good + "\f", false, "parse error: invalid ticket: "},
      {R"({"note":"x","id":")" + kId + R"(","addrs":[]})", true, ""},
      {R"([")" + kId + R"(",[]])", true, ""},
      {R"({"id":")" + kId.substr(1) + R"(","addrs":[]})", false, "parse error: invalid ticket: "},
      // 32 bytes that are not a point on the curve.
      {R"({"id":"02)" + std::string(62, '0') + R"(","addrs":[]})", false, "parse error: invalid ticket: "},
      {R"({"id":")" + kId + R"(","id":")" + kId + R"(","addrs":[]})", false, "duplicate"},
      {R"({"id":")" + kId + R"("})", false, "missing"},
      {R"({"id":")" + kId + R"(","addrs":[{"Ip":"nowhere"}]})", false, "parse error: invalid ticket: "},
      {R"({"id":")" + kId + R"(","addrs":[{"Carrier":"pigeon"}]})", false, "parse error: invalid ticket: "},
      {std::string(129, '[') + std::string(129, ']'), false, "parse error: invalid ticket: "},
      {"", false, "parse error: invalid ticket: "},
  };
  for (const auto& row : rows) {
    auto parsed = parse_endpoint_ticket(row.text);
    EXPECT_EQ(parsed.has_value(), row.ok) << row.text;
    if (!parsed) {
      EXPECT_EQ(parsed.error().kind, QuicClientError::Kind::Parse);
      EXPECT_NE(parsed.error().to_string().find(row.error_part), std::string::npos)
          << parsed.error().to_string();
      // This holds for every refused row, including those whose error_part is just the cause,
      // "duplicate" or "missing".
      EXPECT_TRUE(parsed.error().to_string().starts_with("parse error: invalid ticket: "));
    }
  }
  // In the array form position replaces the keys: the id comes first, then the address list.
  auto array_form = parse_endpoint_ticket(R"([")" + kId + R"(",[]])").value();
  EXPECT_TRUE(array_form.addrs.empty());
}

TEST(Tickets, OurTextReadsBackEqualAndPassesJq) {
  endpoint::EndpointAddr addr{core::parse_node_id_hex(kId).value(), {}};
  addr.addrs.emplace_back(endpoint::RelayUrl{"https://relay.example/"});
  addr.addrs.emplace_back(endpoint::SocketAddr(asio::ip::make_address("127.0.0.1"), 4242));
  addr.addrs.emplace_back(endpoint::SocketAddr(asio::ip::make_address("::1"), 4243));
  // The two custom addresses carry 3 and 40 bytes, so the round trip covers a short and a longer
  // payload.
  addr.addrs.emplace_back(endpoint::CustomAddr{7, {1, 2, 3}});
  addr.addrs.emplace_back(endpoint::CustomAddr{8, std::vector<std::uint8_t>(40, 9)});
  const std::string text = endpoint_ticket_text(addr);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Equality covers the id and all five addresses; the jq filter below also relies on their order,
  // with the relay at index 0 and the IP addresses at 1 and 2.
  EXPECT_EQ(parse_endpoint_ticket(text).value(), addr);

  // The round trip has already been checked here, so a machine without jq skips just the outside
  // check.
  if (std::system("command -v jq >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq not installed";
  char path[] = "/tmp/zinq-ticket-XXXXXX";
  // mkstemp writes the chosen name over the X characters, so path has to be a writable array and
  // afterwards holds the real file name.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = ::fdopen(fd, "w");
  std::fputs(text.c_str(), f);
  // Closing flushes the text to disk before jq reads it, and also closes fd, which the stream took
  // over in fdopen.
  std::fclose(f);
  // With -e jq exits with 0 only if the filter's last result is neither false nor null, so the
  // exit status carries the verdict. keys_unsorted gives the keys as written, which checks that
  // "id" precedes "addrs"; plain keys would sort them.
  const std::string check = std::string("jq -e '.id == \"") + kId +
                            "\" and (.addrs | length) == 5 and .addrs[1].Ip == \"127.0.0.1:4242\" "
                            "and .addrs[2].Ip == \"[::1]:4243\" and (keys_unsorted == [\"id\",\"addrs\"])' " +
                            path + " >/dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0) << text;
  std::remove(path);
}

TEST(NodeAddr, ReadingRules) {
  struct Row {
    std::string body;
    bool ok;
    std::string error_part;
    // The defaults let refused rows leave out port and relay, which are compared only after a
    // successful read.
    std::uint16_t port = 0;
    bool relay = false;
  };
  // A null relay_url reads the same as an absent one. Port 0 is accepted at this stage and refused
  // later by require_relay_url. Duplicates count only among the top-level fields, so the repeated
  // node_id inside the unknown "x" does no harm.
  const Row rows[] = {
      {R"({"node_id":"n","quic_port":4242,"relay_url":"https://r/"})", true, "", 4242, true},
      {R"({"node_id":"n","quic_port":4242})", true, "", 4242, false},
      {R"({"node_id":"n","quic_port":4242,"relay_url":null})", true, "", 4242, false},
      {R"({"node_id":"n","quic_port":0,"extra":{"a":[1]}})", true, "", 0, false},
      {R"({"node_id":"n","quic_port":65535})", true, "", 65535, false},
      {R"({"node_id":"n","quic_port":70000})", false, "expected u16"},
      {R"({"node_id":"n","quic_port":-1})", false, "expected u16"},
      {R"({"node_id":"n","quic_port":1.5})", false, "expected u16"},
      {R"({"node_id":"n","quic_port":"4242"})", false, "expected u16"},
      {R"({"quic_port":4242})", false, "missing field `node_id`"},
      {R"({"node_id":"n"})", false, "missing field `quic_port`"},
      {R"({"node_id":"n","node_id":"m","quic_port":1})", false, "duplicate field `node_id`"},
      {R"({"node_id":"n","quic_port":1,"x":{"node_id":1,"node_id":2}})", true, "", 1, false},
      {R"([1,2])", false, "invalid type"},
      {"not json", false, "parse error"},
  };
  for (const auto& row : rows) {
    auto read = read_node_addr_response(row.body);
    // error() may be called only when there is no value, hence the conditional in the message.
    ASSERT_EQ(read.has_value(), row.ok) << row.body << " -> " << (read ? "" : read.error());
    if (read) {
      EXPECT_EQ(read->quic_port, row.port);
      EXPECT_EQ(read->relay_url.has_value(), row.relay);
    } else {
      EXPECT_NE(read.error().find(row.error_part), std::string::npos) << read.error();
    }
  }
}

TEST(NodeAddr, RequireRelayUrl) {
  // The escapes are the UTF-8 bytes of an em dash. The space after \x94 matters, because a hex
  // escape would take in any hex digit that followed it directly.
  const std::string warning =
      "node has no relay URL \xE2\x80\x94 production nodes must connect to the global relay network";
  {
    telemetry::LogCapture log;
    EXPECT_TRUE(require_relay_url({"n", std::string("https://relay/"), 4242}));
    EXPECT_TRUE(log.with_message(warning).empty());
  }
  {
    // A fresh capture in its own scope keeps the events of the two cases apart, so the count of
    // one below belongs to this call alone.
    telemetry::LogCapture log;
    // A missing relay URL only logs a warning; the call still succeeds.
    EXPECT_TRUE(require_relay_url({"n", std::nullopt, 4242}));
    auto events = log.with_message(warning);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, telemetry::LogLevel::Warn);
    EXPECT_EQ(events[0].text("node_id"), "n");
  }
  // Port 0 is an error rather than a warning, and with the relay URL missing too, the port is what
  // gets reported.
  auto zero = require_relay_url({"abc", std::nullopt, 0});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "node abc has quic_port=0 \xE2\x80\x94 the QUIC endpoint did not bind");
}

}  // namespace
}  // namespace zinq::client_quic
