// The DNS message reader and writer: hand-made packets (compression, cut-short records, pointer
// loops) and our own announcement read back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdns_packet.hpp"
#include "mdns_responder.hpp"
#include "zinq/security/curve25519.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::mdns {
namespace {

// Taking int lets characters and values above 127, such as 0xC0, stand in one list without
// narrowing errors.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A response header with `an` answers.
std::vector<std::uint8_t> header(int qd, int an) {
  // Twelve bytes: id 0, flags 0x8400 for an authoritative response, then four 16-bit counts. Only
  // the low byte of a count is filled in, so qd and an must stay below 256.
  return bytes({0, 0, 0x84, 0, 0, qd, 0, an, 0, 0, 0, 0});
}

// The first argument is taken by value and extended, so calls can be nested and constants such as
// kService stay unchanged.
std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// "_zinq._udp.local" at offset 12.
const auto kService = bytes({5, '_', 'z', 'i', 'n', 'q', 4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c',
                             'a', 'l', 0});
// type, class, ttl 120 (for a record), then the data length.
std::vector<std::uint8_t> rr(int type, int length) {
  // The class bytes 0x80 1 are class IN with the top bit set, which mDNS uses as its cache-flush
  // mark. Type and length are given one byte each, so both must stay below 256.
  return bytes({0, type, 0x80, 1, 0, 0, 0, 120, 0, length});
}

struct ReaderCase {
  const char* what;
  std::vector<std::uint8_t> packet;
  bool reads;
  std::string first_name;  // of the last record, when it reads
};

TEST(MdnsPacket, ReaderTable) {
  // The header fills offsets 0 to 11, so the pair 0xC0, 12 points at the first name. In the mutual
  // pair, the name at 12 jumps to 16 and the one at 16 back to 12. The SRV case declares 8 bytes:
  // six fixed ones, then 1 and 'x', which leaves the closing zero of the name outside the record.
  const std::vector<ReaderCase> cases = {
      {"a PTR whose target points back into the owner name",
       cat(cat(cat(header(0, 1), kService), rr(12, 5)), bytes({2, 'a', 'b', 0xC0, 12})), true,
       "_zinq._udp.local"},
      {"an owner name that is only a pointer to an earlier name",
       cat(cat(cat(cat(header(0, 2), kService), rr(1, 4)), bytes({127, 0, 0, 1})),
           cat(bytes({0xC0, 12}), cat(rr(1, 4), bytes({10, 0, 0, 1})))),
       true, "_zinq._udp.local"},
      {"a pointer to itself", cat(header(0, 1), bytes({0xC0, 12})), false, ""},
      {"a pointer forward", cat(header(0, 1), bytes({0xC0, 14, 1, 'a', 0})), false, ""},
      {"two pointers into each other",
       cat(header(0, 1), bytes({1, 'a', 0xC0, 16, 1, 'b', 0xC0, 12})), false, ""},
      {"a pointer cut after its first byte", cat(header(0, 1), bytes({0xC0})), false, ""},
      {"a label longer than what is left", cat(header(0, 1), bytes({9, 'a', 'b'})), false, ""},
      {"a reserved label kind", cat(header(0, 1), bytes({0x41, 'a', 0})), false, ""},
      {"a record cut inside its data",
       cat(cat(cat(header(0, 1), kService), rr(1, 4)), bytes({127, 0})), false, ""},
      {"a record cut inside its fixed fields", cat(cat(header(0, 1), kService), bytes({0, 1})),
       false, ""},
      {"an A record of five bytes",
       cat(cat(cat(header(0, 1), kService), rr(1, 5)), bytes({1, 2, 3, 4, 5})), false, ""},
      {"a TXT string running past its record",
       cat(cat(cat(header(0, 1), kService), rr(16, 3)), bytes({5, 'a', 'b'})), false, ""},
      {"an SRV whose name runs past its record",
       cat(cat(cat(header(0, 1), kService), rr(33, 8)), bytes({0, 0, 0, 0, 0, 1, 1, 'x', 0})),
       false, ""},
      {"a header of eleven bytes", bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0}), false, ""},
      {"more records counted than sent", cat(header(0, 2), cat(kService, cat(rr(1, 4),
                                                                        bytes({1, 2, 3, 4})))),
       false, ""},
  };
  for (const auto& c : cases) {
    auto read = read_dns_message(c.packet);
    // An ASSERT, since the lines below open the result and a mismatch would make them meaningless.
    ASSERT_EQ(read.has_value(), c.reads) << c.what;
    if (read) {
      ASSERT_FALSE(read->answers.empty()) << c.what;
      EXPECT_EQ(read->answers.back().name, c.first_name) << c.what;
    }
    // Every prefix of a packet must be rejected or read without running past it.
    for (std::size_t n = 0; n < c.packet.size(); ++n) {
      (void)read_dns_message(std::span(c.packet.data(), n));
    }
  }
  // Depends on the PTR case staying first in the table. Its target is the label "ab" followed by a
  // pointer to offset 12, so the owner name is appended to it.
  auto ptr = read_dns_message(cases[0].packet).value();
  EXPECT_EQ(std::get<PtrData>(ptr.answers[0].data).target, "ab._zinq._udp.local");
}

TEST(MdnsPacket, NamesLongerThanTheLimitsAreNotRead) {
  // 4 labels of 63 bytes make a 257-byte name.
  std::vector<std::uint8_t> name;
  // Each label is at the permitted 63 bytes, so it is the total that must be refused: 4 * 64 + 1 =
  // 257.
  for (int i = 0; i < 4; ++i) {
    name.push_back(63);
    name.insert(name.end(), 63, 'a');
  }
  name.push_back(0);
  auto packet = cat(cat(header(0, 1), name), cat(rr(1, 4), bytes({1, 2, 3, 4})));
  EXPECT_FALSE(read_dns_message(packet));
  // Three such labels and one of 61 make the longest name there may be: 255 bytes.
  name.resize(3 * 64);
  // The resize kept three labels, 192 bytes, and dropped the fourth with the closing zero; 62 more
  // for this label and 1 for the new zero make 255.
  name.push_back(61);
  name.insert(name.end(), 61, 'b');
  name.push_back(0);
  packet = cat(cat(header(0, 1), name), cat(rr(1, 4), bytes({1, 2, 3, 4})));
  EXPECT_TRUE(read_dns_message(packet));

  DnsMessage m;
  // Here the name as a whole is short, and the single label of 64 bytes is what the writer must
  // refuse.
  m.answers.push_back({std::string(64, 'x') + ".local", kTypeA, kClassIn, 1, Ipv4Data{}});
  EXPECT_FALSE(write_dns_message(m));
}

TEST(MdnsPacket, DotsInsideALabelSurviveReadingAndWriting) {
  auto packet = cat(header(0, 1), bytes({3, 'a', '.', 'b', 5, 'l', 'o', 'c', 'a', 'l', 0}));
  packet = cat(packet, cat(rr(1, 4), bytes({1, 2, 3, 4})));
  auto read = read_dns_message(packet).value();
  // A dot that belongs to a label is escaped in the text form, which keeps it apart from the dots
  // between labels.
  EXPECT_EQ(read.answers[0].name, "a\\.b.local");
  // Byte equality also demands that the flags, the cache-flush bit and the TTL are kept by the
  // reader and written back.
  EXPECT_EQ(write_dns_message(read).value(), packet);
}

TEST(MdnsPacket, Base32OfAKeyIsALabelAndReadsBack) {
  const auto key = security::ed25519_public_key(security::Secret32::random());
  const auto text = base32_lower(key);
  // 32 bytes are 256 bits, and at 5 bits a character that takes 52 characters, within the 63 of a
  // label; hexadecimal would take 64.
  EXPECT_EQ(text.size(), 52u);
  EXPECT_EQ(read_base32(text).value(), std::vector<std::uint8_t>(key.begin(), key.end()));
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(read_base32(upper), read_base32(text));
  // RFC 4648's test vectors, lower case and unpadded.
  const std::string foobar = "foobar";
  EXPECT_EQ(base32_lower(std::span(reinterpret_cast<const std::uint8_t*>(foobar.data()), 6)),
            "mzxw6ytboi");
  // Ten characters carry 50 bits for the 48 of six bytes. The last letter "i" is 01000, whose two
  // spare bits are zero; "j" is 01001 and sets one of them.
  EXPECT_FALSE(read_base32("mzxw6ytboj"));  // left-over bits not zero
  // The digit 1 is not in the base32 alphabet, which has the letters and 2 to 7.
  EXPECT_FALSE(read_base32("mzxw1"));
}

TEST(MdnsPacket, AnAnnouncementReadsBackAndItsGoodbyeHasTtlZero) {
  const auto id = core::node_id_from_bytes(
                      security::ed25519_public_key(security::Secret32::random()))
                      .value();
  endpoint::EndpointInfo info{
      endpoint::EndpointAddr{id,
                             {endpoint::SocketAddr(asio::ip::make_address("0.0.0.0"), 4242),
                              endpoint::SocketAddr(asio::ip::make_address("fd00::7"), 4242)}},
      "role=node,did=x,v=1"};
  const std::vector<asio::ip::address_v4> ifaces = {asio::ip::make_address_v4("192.0.2.5")};
  auto read = read_dns_message(write_dns_message(announcement(id, info, ifaces, false)).value());
  ASSERT_TRUE(read);
  // One each of PTR, SRV, TXT, A and AAAA, and the index checks below rely on this order.
  ASSERT_EQ(read->answers.size(), 5u);
  const auto instance = base32_lower(id.bytes()) + "._zinq._udp.local";
  EXPECT_EQ(std::get<PtrData>(read->answers[0].data).target, instance);
  const auto& srv = std::get<SrvData>(read->answers[1].data);
  EXPECT_EQ(srv.port, 4242);
  EXPECT_EQ(srv.target, base32_lower(id.bytes()) + ".local");
  EXPECT_EQ(std::get<TxtData>(read->answers[2].data).strings,
            std::vector<std::string>{"user-data=role=node,did=x,v=1"});
  EXPECT_EQ(std::get<Ipv4Data>(read->answers[3].data), (Ipv4Data{192, 0, 2, 5}));
  EXPECT_EQ(read->answers[4].type, kTypeAaaa);
  // The loop runs over a member of the returned message, which keeps that temporary alive until
  // the loop ends.
  for (const auto& r : announcement(id, info, ifaces, true).answers) EXPECT_EQ(r.ttl, 0u);
}

}  // namespace
}  // namespace zinq::mdns
