// Ed25519 signature checking on our own field and group arithmetic, so that a key is decoded
// once (the handshake refuses a key that is no point before it sends a challenge, then checks
// the answer with the same decoded point) and a check costs no key object, context or
// algorithm fetch.
//
// Everything here works on public data (keys, signatures, messages), so it is variable time,
// as every verifier is. Signing stays with OpenSSL.
//
// The field arithmetic (five 51-bit limbs) and the decompression of keys are zinq-core's, which
// checks node ids with them; the group arithmetic and the check itself are here.
#include <zinq/security/curve25519.hpp>

#include <zinq/core/ed25519_field.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

namespace zinq::security {
namespace ed25519_arith {
namespace {

using namespace core::ed25519;  // the field arithmetic and decompression: one copy, in core
using core::ed25519::add;         // beside the point addition below

using P3 = core::ed25519::Point;

// A point kept for additions: (Y + X, Y - X, Z, 2 d T).
struct Cached {
  Fe ypx, ymx, z, t2d;
};

// The result of a doubling or an addition before its last products:
// X = E F, Y = G H, Z = F G, T = E H.
struct Completed {
  Fe e, f, g, h;
};

inline P3 to_p3(const Completed& c) { return {mul(c.e, c.f), mul(c.g, c.h), mul(c.f, c.g), mul(c.e, c.h)}; }

// X, Y, Z only: what a doubling reads.
inline void to_p2(const Completed& c, P3& out) {
  out.X = mul(c.e, c.f);
  out.Y = mul(c.g, c.h);
  out.Z = mul(c.f, c.g);
}

inline Cached to_cached(const P3& p) {
  return {add(p.Y, p.X), sub(p.Y, p.X), p.Z, mul(p.T, constants().d2)};
}

// 2P from X, Y, Z (a = -1): A = X^2, B = Y^2, C = 2 Z^2, H = A + B, E = (X + Y)^2 - H,
// G = B - A, F = C - G; the usual F and H both negated, which leaves the point as it is.
inline Completed dbl(const P3& p) {
  const Fe a = sq(p.X);
  const Fe b = sq(p.Y);
  const Fe zz = sq(p.Z);
  const Fe c = add(zz, zz);
  const Fe h = add(a, b);
  const Fe e = sub(sq(add(p.X, p.Y)), h);
  const Fe g = sub(b, a);
  const Fe f = sub(c, g);
  return {e, f, g, h};
}

// P + Q (or P - Q with `minus`), Q cached.
inline Completed add(const P3& p, const Cached& q, bool minus) {
  const Fe a = mul(sub(p.Y, p.X), minus ? q.ypx : q.ymx);
  const Fe b = mul(add(p.Y, p.X), minus ? q.ymx : q.ypx);
  const Fe c = mul(p.T, q.t2d);
  const Fe zz = mul(p.Z, q.z);
  const Fe d = add(zz, zz);
  const Fe e = sub(b, a);
  const Fe h = add(b, a);
  const Fe f = minus ? add(d, c) : sub(d, c);
  const Fe g = minus ? sub(d, c) : add(d, c);
  return {e, f, g, h};
}

std::array<std::uint8_t, 32> encode(const P3& p) {
  const Fe zi = invert(p.Z);
  auto out = to_bytes(mul(p.Y, zi));
  if (is_negative(mul(p.X, zi))) out[31] |= 0x80;
  return out;
}

// Width-5 signed digits: s = sum d_i 2^i, each d_i zero or odd in [-15, 15]. s < 2^253.
void signed_digits(const std::uint8_t* s, std::int8_t (&out)[256]) {
  u64 k[5] = {0, 0, 0, 0, 0};
  std::memcpy(k, s, 32);
  std::fill(std::begin(out), std::end(out), std::int8_t{0});
  for (int i = 0; i < 256; ++i) {
    if ((k[0] & 1) != 0) {
      int d = static_cast<int>(k[0] & 31);
      if (d >= 16) d -= 32;
      out[i] = static_cast<std::int8_t>(d);
      if (d > 0) {
        k[0] -= static_cast<u64>(d);  // only clears the low bits, which are d
      } else {
        const u64 before = k[0];
        k[0] += static_cast<u64>(-d);
        for (int j = 1; j < 5 && (j == 1 ? k[0] < before : k[j - 1] == 0); ++j) ++k[j];
      }
    }
    k[0] = k[0] >> 1 | k[1] << 63;
    k[1] = k[1] >> 1 | k[2] << 63;
    k[2] = k[2] >> 1 | k[3] << 63;
    k[3] = k[3] >> 1 | k[4] << 63;
    k[4] >>= 1;
  }
}

// P, 3P, 5P, ..., 15P.
void odd_multiples(const P3& p, Cached (&out)[8]) {
  const Cached p2 = to_cached(to_p3(dbl(p)));
  out[0] = to_cached(p);
  P3 acc = p;
  for (int i = 1; i < 8; ++i) {
    acc = to_p3(add(acc, p2, false));
    out[i] = to_cached(acc);
  }
}

const Cached (&base_multiples())[8] {
  static const struct Table {
    Cached t[8];
    Table() {
      std::uint8_t b[32];
      b[0] = 0x58;
      std::fill(b + 1, b + 32, std::uint8_t{0x66});  // y = 4/5, x even
      odd_multiples(*decompress(b, true), t);
    }
  } table;
  return table.t;
}

// a A + b B, B the base point.
P3 double_scalar_mult(const std::uint8_t* a, const P3& point, const std::uint8_t* b) {
  std::int8_t da[256];
  std::int8_t db[256];
  signed_digits(a, da);
  signed_digits(b, db);
  Cached ta[8];
  odd_multiples(point, ta);
  const Cached(&tb)[8] = base_multiples();

  int i = 255;
  while (i >= 0 && da[i] == 0 && db[i] == 0) --i;
  P3 r{kZero, kOne, kOne, kZero};
  for (; i >= 0; --i) {
    Completed c = dbl(r);
    if (da[i] != 0) c = add(to_p3(c), ta[std::abs(da[i]) / 2], da[i] < 0);
    if (db[i] != 0) c = add(to_p3(c), tb[std::abs(db[i]) / 2], db[i] < 0);
    if (i == 0) {
      r = to_p3(c);
    } else {
      to_p2(c, r);
    }
  }
  return r;
}

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

bool below_order(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

// SHA-512 of R, A and the message, reduced modulo L.
std::array<std::uint8_t, 32> challenge_scalar(const std::uint8_t* r, const Ed25519PublicKey& key,
                                              std::span<const std::uint8_t> message) {
  std::uint8_t digest[64];
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r, 32);
  crypto_hash_sha512_update(&state, key.data(), key.size());
  if (!message.empty()) crypto_hash_sha512_update(&state, message.data(), message.size());
  crypto_hash_sha512_final(&state, digest);

  std::array<std::uint8_t, 32> out{};
  crypto_core_ed25519_scalar_reduce(out.data(), digest);
  return out;
}

void store(const P3& p, std::array<std::uint64_t, 20>& out) {
  const Fe* parts[4] = {&p.X, &p.Y, &p.Z, &p.T};
  for (int i = 0; i < 4; ++i) std::copy(parts[i]->v, parts[i]->v + 5, out.begin() + 5 * i);
}

P3 load(const std::array<std::uint64_t, 20>& in) {
  P3 p;
  Fe* parts[4] = {&p.X, &p.Y, &p.Z, &p.T};
  for (int i = 0; i < 4; ++i) std::copy(in.begin() + 5 * i, in.begin() + 5 * i + 5, parts[i]->v);
  return p;
}

// The key's point negated (sB - hA is computed as sB + h(-A)), or nullopt.
std::optional<std::array<std::uint64_t, 20>> decode_negated(const Ed25519PublicKey& key, bool strict) {
  auto p = decompress(key.data(), strict);
  if (!p) return std::nullopt;
  p->X = neg(p->X);
  p->T = neg(p->T);
  std::array<std::uint64_t, 20> out;
  store(*p, out);
  return out;
}

bool check(const Ed25519PublicKey& key, const std::array<std::uint64_t, 20>& negated,
           std::span<const std::uint8_t> message, const Ed25519Signature& signature) {
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;
  if (!below_order(s)) return false;
  const auto h = challenge_scalar(r, key, message);
  const auto expected = encode(double_scalar_mult(h.data(), load(negated), s));
  return std::equal(expected.begin(), expected.end(), r);
}

}  // namespace
}  // namespace ed25519_arith

std::optional<Ed25519VerifyingKey> Ed25519VerifyingKey::decode(const Ed25519PublicKey& public_key) {
  auto negated = ed25519_arith::decode_negated(public_key, true);
  if (!negated) return std::nullopt;
  Ed25519VerifyingKey key;
  key.bytes_ = public_key;
  key.negated_point_ = *negated;
  return key;
}

bool Ed25519VerifyingKey::verify(std::span<const std::uint8_t> message,
                                 const Ed25519Signature& signature) const {
  return ed25519_arith::check(bytes_, negated_point_, message, signature);
}

bool ed25519_verify(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature) {
  const auto negated = ed25519_arith::decode_negated(public_key, false);
  return negated && ed25519_arith::check(public_key, *negated, message, signature);
}

}  // namespace zinq::security
