// Feeds arbitrary text to the did:key readers: did_to_node_id (which must give the canonical
// text of a curve point, or an InvalidFormat error) and parse_did_key with
// decode_ed25519_multicodec (which must agree with each other).

#include <zinq/core/did_key.hpp>
#include <zinq/core/node_id.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto id = zinq::core::did_to_node_id(text)) {
    check(id->did().size() == 56 && id->did().starts_with("did:key:z6Mk"));
    check(zinq::core::did_key_from_public_key(id->bytes()) == id->did());
    check(zinq::core::node_id_from_multibase_body(zinq::core::node_id_did_body(*id)).value() ==
          *id);
  } else {
    const auto* f = id.error().get_if<zinq::core::NameError::InvalidFormat>();
    check(f != nullptr && f->kind == "node_id");
    // The curve-point failure names the key bytes in hex; every other one the text.
    check(f->value == text || f->message == "not a valid Ed25519 public key (invalid curve point)");
  }

  if (auto did = zinq::core::parse_did_key(text)) {
    check(did->text() == text);
    auto key = zinq::core::decode_ed25519_multicodec(*did);
    check(key.has_value());
    // Base58 has one spelling per byte string, so the text is already canonical.
    check(zinq::core::did_key_from_public_key(*key) == text);
  } else {
    check(did.error().to_string().starts_with("invalid DID: "));
  }
  return 0;
}
