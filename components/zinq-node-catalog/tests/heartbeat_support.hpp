#pragma once
// Heartbeats for tests: genuine ones signed by a node's identity, and forgeries signed by some
// other key under another node's `addr`.

#include <zinq/node_identity/identity.hpp>
#include <zinq/protocol/cbor_writer.hpp>
#include <zinq/protocol/records/heartbeat.hpp>
#include <zinq/security/secret.hpp>

namespace zinq::node_catalog::test {

inline node_identity::Identity identity_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return node_identity::identity_from_secret_key(
      security::Secret32(std::span<const std::uint8_t, 32>(seed)));
}

inline protocol::Heartbeat heartbeat_of(const node_identity::Identity& who, std::uint64_t seq,
                                        std::optional<std::string> region = std::nullopt) {
  protocol::Heartbeat h;
  h.addr = protocol::PeerAddress{who.node_id(), {}};
  h.seq = seq;
  h.region = std::move(region);
  h.uptime_secs = 60;
  return h;
}

inline std::vector<std::uint8_t> signed_heartbeat(const protocol::Heartbeat& h,
                                                  const node_identity::Identity& who) {
  return protocol::encode_heartbeat(h, who).value();
}

// The wire form of `h` with a signature by `signer`, whatever key `h.addr` names.
inline std::vector<std::uint8_t> forged_heartbeat(const protocol::Heartbeat& h,
                                                  const node_identity::Identity& signer) {
  protocol::CborWriter body;
  protocol::encode_heartbeat_body(body, h);
  const auto signature = signer.sign(body.buffer());
  protocol::CborWriter out;
  out.map_head(h.region ? 10 : 9);
  auto& bytes = out.buffer();
  bytes.insert(bytes.end(), body.buffer().begin() + 1, body.buffer().end());
  out.text("sig");
  out.bytes(signature);
  return out.take();
}

}  // namespace zinq::node_catalog::test
