/*
 * Small helpers for stored data: UTC timestamp text, SPARQL literal escaping and sealing a
 * workspace key into an envelope. They share no state; the escaper is built from repeated passes
 * of the byte replacer, and sealing reports failure through its result.
 */
#include "zinq/storage/storage_utils.hpp"

#include <algorithm>
#include <cstdio>

#include <zinq/security/secretbox.hpp>

namespace zinq::storage {

Dictionary new_dictionary() { return Dictionary{}; }

std::string format_utc_timestamp(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  // Floor, not truncation, keeps instants before 1970 right: half a second before the epoch
  // becomes -1 s, hence day -1 and 23:59:59 on 1969-12-31.
  const auto whole = floor<seconds>(instant);
  const auto day = floor<days>(whole);
  const year_month_day date{day};
  const hh_mm_ss time{whole - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string replace_byte_with_pair(std::string_view text, char b, std::array<char, 2> pair) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == b) {
      // The pair has no terminating null, so its length is passed explicitly.
      out.append(pair.data(), 2);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape_sparql_literal(std::string_view text) {
  // The reverse solidus first, so the ones added after it are not doubled again.
  std::string out = replace_byte_with_pair(text, '\\', {'\\', '\\'});
  // A backslash followed by a quote is by now two backslashes and a quote; this pass makes it
  // three backslashes and a quote.
  out = replace_byte_with_pair(out, '"', {'\\', '"'});
  out = replace_byte_with_pair(out, '\n', {'\\', 'n'});
  out = replace_byte_with_pair(out, '\r', {'\\', 'r'});
  return replace_byte_with_pair(out, '\t', {'\\', 't'});
}

// The box key comes from the identity's own secret and public halves, so the identity seals to
// itself.
std::expected<SealedWorkspaceKey, security::SecurityError> seal_workspace_master_key(
    const core::WorkspaceId& workspace, const SealingIdentity& identity,
    const security::Secret32& key) {
  // A Secret32 wipes itself when it goes out of scope, on every path.
  auto box_key = security::box_key(identity.x25519_secret, identity.x25519_public);
  if (!box_key) {
    // Callers see one error kind: a KeyExchange keeps its detail, anything else is carried as
    // text.
    const auto* exchange = box_key.error().get_if<security::SecurityError::KeyExchange>();
    return std::unexpected(security::SecurityError::KeyExchange{
        exchange != nullptr ? exchange->detail : box_key.error().to_string()});
  }
  KeyEnvelope envelope;
  envelope.recipient = identity.id;
  // Drawn anew per call and kept in the envelope, since opening needs the same nonce.
  envelope.nonce = security::random_secretbox_nonce();
  envelope.public_key = identity.x25519_public;
  const std::vector<std::uint8_t> sealed =
      security::secretbox_seal(*box_key, envelope.nonce, key.view());
  // Checked before the copy, which has no bounds check of its own.
  if (sealed.size() != envelope.sealed.size()) {
    return std::unexpected(security::SecurityError::KeyExchange{"sealed key has the wrong size"});
  }
  std::copy(sealed.begin(), sealed.end(), envelope.sealed.begin());
  return SealedWorkspaceKey{workspace, identity.id, {std::move(envelope)}};
}

}  // namespace zinq::storage
