// The signed gossip heartbeat.

#include "zinq/protocol/records/heartbeat.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "status_fields.hpp"
#include "zinq/node_identity/identity.hpp"
#include "zinq/protocol/records/node_profile.hpp"
#include "zinq/security/curve25519.hpp"

namespace zinq::protocol {

namespace {

// The values are indexes into kNames and reach the decoder's switch as such, so both lists must
// keep the same order. kFieldCount stays last because it sizes the table.
enum Field : std::size_t {
  kAddr,
  kSeq,
  kKind,
  kReachable,
  kStoragePressure,
  kRegion,
  kPageCount,
  kHostedWorkspaceCount,
  kUptimeSecs,
  kSig,
  kFieldCount,
};

constexpr std::array<std::string_view, kFieldCount> kNames = {
    "addr",       "seq",        "kind",
    "reachable",  "storage_pressure", "region",
    "page_count", "hosted_workspace_count", "uptime_secs",
    "sig"};

// Region is left out because it is optional. The signature is left out because decode_heartbeat
// reports its absence as a signature failure, not as a missing field.
constexpr std::array<std::size_t, 8> kRequired = {
    kAddr, kSeq, kKind, kReachable, kStoragePressure, kPageCount, kHostedWorkspaceCount,
    kUptimeSecs};

// The map the sender signed: every entry of the received map but "sig", byte for byte and in
// the order received, under a definite head that counts them. Nothing when the "sig" key is
// not written as the writer writes it (a text string), so that no bit of the message goes
// unchecked, or when the map does not walk (it was read whole before, so it does).
std::optional<std::vector<std::uint8_t>> signed_part(std::span<const std::uint8_t> payload) {
  // 0x63 is the head of a text string of three bytes.
  static constexpr std::uint8_t kSigKey[] = {0x63, 's', 'i', 'g'};
  CborReader r(payload);
  const auto head = r.read_head_skip_tags();
  if (!head || head->major != Major::Map) return std::nullopt;
  std::vector<std::span<const std::uint8_t>> kept;
  for (std::uint64_t i = 0;; ++i) {
    const auto more = r.has_next(*head, i);
    if (!more) return std::nullopt;
    if (!*more) break;
    // Noting the position before the key and after the value yields each entry's raw bytes, with
    // no decoding and encoding that could change them. Unknown entries are kept too and so remain
    // covered by the signature.
    const std::size_t start = r.position();
    const auto name = r.read_name();
    if (!name) return std::nullopt;
    const bool is_sig = name->bytes == "sig";
    const auto key = payload.subspan(start, r.position() - start);
    if (!r.skip_value()) return std::nullopt;
    if (!is_sig) {
      kept.push_back(payload.subspan(start, r.position() - start));
    } else if (!std::equal(key.begin(), key.end(), std::begin(kSigKey), std::end(kSigKey))) {
      return std::nullopt;
    }
  }
  CborWriter out;
  out.reserve(payload.size());
  // The count excludes the signature, matching the head that encode_heartbeat_body wrote when the
  // sender signed.
  out.map_head(kept.size());
  for (const auto& entry : kept) out.buffer().insert(out.buffer().end(), entry.begin(), entry.end());
  return out.take();
}

}  // namespace

Heartbeat heartbeat_from_profile(const NodeProfile& profile, std::uint64_t seq, Instant now) {
  Heartbeat out{.addr = profile.addr,
                .seq = seq,
                .kind = profile.kind,
                .reachable = profile.reachable};
  if (profile.region) out.region = profile.region->code;
  // Without a host role, the storage pressure and both counts keep the defaults of Heartbeat.
  if (const auto* host = profile.role_state.host()) {
    out.storage_pressure = host->storage_pressure;
    out.page_count = host->page_count;
    out.hosted_workspace_count = host->hosted_workspace_count;
  }
  // If the clock stands before up_since, the difference would be negative and turn into a huge
  // unsigned number, so uptime keeps its default. Otherwise part seconds are cut off: 59.9 s gives
  // 59.
  if (now > profile.up_since) {
    out.uptime_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - profile.up_since).count());
  }
  return out;
}

// These bytes are what gets signed. The head count must equal the entries written, and an absent
// region is omitted entirely instead of being written as null.
void encode_heartbeat_body(CborWriter& w, const Heartbeat& h) {
  w.map_head(h.region ? 9 : 8);
  w.text("addr");
  encode_peer_address(w, h.addr);
  w.text("seq");
  w.unsigned_int(h.seq);
  w.text("kind");
  encode_node_kind(w, h.kind);
  w.text("reachable");
  w.boolean(h.reachable);
  w.text("storage_pressure");
  encode_storage_pressure(w, h.storage_pressure);
  if (h.region) {
    w.text("region");
    w.text(*h.region);
  }
  w.text("page_count");
  w.unsigned_int(h.page_count);
  w.text("hosted_workspace_count");
  w.unsigned_int(h.hosted_workspace_count);
  w.text("uptime_secs");
  w.unsigned_int(h.uptime_secs);
}

Decoded<std::vector<std::uint8_t>> encode_heartbeat(const Heartbeat& heartbeat,
                                                    const node_identity::Identity& identity) {
  // Receivers verify with the key inside addr, so a heartbeat signed by another identity would be
  // refused by decode_heartbeat.
  if (identity.public_key() != heartbeat.addr.id.bytes()) {
    return std::unexpected(
        RecordError::semantic("heartbeat addr is not the key of the signing identity"));
  }
  CborWriter body;
  body.reserve(256);
  encode_heartbeat_body(body, heartbeat);
  // The signature covers the body with its own head, which counts 8 or 9 entries without the
  // signature.
  const auto signature = identity.sign(body.buffer());
  // The same entries under a head that counts "sig" too (8 or 9 entries: one head byte).
  CborWriter out;
  // The signature entry needs 70 bytes: 4 for the key, 2 for the byte string head and 64 for the
  // signature, so the reserve spares a second allocation.
  out.reserve(body.buffer().size() + 72);
  out.map_head(heartbeat.region ? 10 : 9);
  auto& bytes = out.buffer();
  // Skips the body's one-byte head, replaced by the larger count above: A8 becomes A9, or A9
  // becomes AA with a region.
  bytes.insert(bytes.end(), body.buffer().begin() + 1, body.buffer().end());
  out.text("sig");
  out.bytes(signature);
  return out.take();
}

// Reads the fields first, then checks the signature over the bytes as received, not over a fresh
// encoding of h. h leaves this function only after that check has passed.
Decoded<Heartbeat> decode_heartbeat(std::span<const std::uint8_t> payload) {
  CborReader r(payload);
  Heartbeat h;
  std::optional<std::vector<std::uint8_t>> sig;
  auto seen = detail::read_named_fields(r, kNames, [&](std::size_t index) -> Decoded<void> {
    switch (index) {
      case kAddr:
        return read_value(r, h.addr);
      case kSeq:
        return detail::store(r.read_unsigned(64), h.seq);
      case kKind:
        return read_value(r, h.kind);
      case kReachable:
        return detail::store(r.read_bool(), h.reachable);
      case kStoragePressure:
        return detail::store(decode_storage_pressure(r), h.storage_pressure);
      case kRegion: {
        // A null or undefined region counts as no region and leaves the optional empty.
        auto absent = r.take_null_or_undefined();
        if (!absent) return std::unexpected(absent.error());
        if (*absent) return {};
        return detail::store(r.read_text(), h.region.emplace());
      }
      case kPageCount:
        return detail::store(r.read_unsigned(64), h.page_count);
      case kHostedWorkspaceCount:
        return detail::store(r.read_unsigned(32), h.hosted_workspace_count);
      case kUptimeSecs:
        return detail::store(r.read_unsigned(64), h.uptime_secs);
      default:
        return detail::store(r.read_byte_data("byte buffer"), sig.emplace());
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = detail::check_required(*seen, kNames, kRequired); !e) {
    return std::unexpected(e.error());
  }
  security::Ed25519Signature signature{};
  // The length is checked before the copy into the fixed-size array. A missing signature, a wrong
  // length and a failed verification all give the same error.
  if (!sig || sig->size() != signature.size()) {
    return std::unexpected(RecordError::semantic(std::string(HEARTBEAT_SIGNATURE_FAILED)));
  }
  std::copy(sig->begin(), sig->end(), signature.begin());
  const auto message = signed_part(payload);
  // The key comes from the message itself, so success shows that the sender holds the key of the
  // address it claims, and nothing about whether that address is known.
  if (!message || !security::ed25519_verify(h.addr.id.bytes(), *message, signature)) {
    return std::unexpected(RecordError::semantic(std::string(HEARTBEAT_SIGNATURE_FAILED)));
  }
  return h;
}

std::string heartbeat_sender_did(const Heartbeat& heartbeat) { return heartbeat.addr.id.did(); }

}  // namespace zinq::protocol
