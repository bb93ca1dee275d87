// Ed25519 signature checking on our own field and group arithmetic, so that a key is decoded
// once (the handshake refuses a key that is no point before it sends a challenge, then checks
// the answer with the same decoded point) and a check costs no key object, context or
// algorithm fetch.
//
// Everything here works on public data (keys, signatures, messages), so it is variable time,
// as every verifier is. Signing stays with OpenSSL.
//
// Field elements mod p = 2^255 - 19 are five 51-bit limbs; points are in extended twisted
// Edwards coordinates (X : Y : Z : T), x = X/Z, y = Y/Z, x y = T/Z, on -x^2 + y^2 = 1 + d x^2 y^2.
#include <zinq/security/curve25519.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

namespace zinq::security {
namespace ed25519_arith {
namespace {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;  // the 64x64-bit products
constexpr u64 kMask = (u64{1} << 51) - 1;

struct Fe {
  u64 v[5];
};

constexpr Fe kZero{{0, 0, 0, 0, 0}};
constexpr Fe kOne{{1, 0, 0, 0, 0}};

// Limbs back below 2^51 (the first just above), the top carry folded in times 19.
inline Fe carry(Fe a) {
  u64 c = a.v[0] >> 51;
  a.v[0] &= kMask;
  a.v[1] += c;
  c = a.v[1] >> 51;
  a.v[1] &= kMask;
  a.v[2] += c;
  c = a.v[2] >> 51;
  a.v[2] &= kMask;
  a.v[3] += c;
  c = a.v[3] >> 51;
  a.v[3] &= kMask;
  a.v[4] += c;
  c = a.v[4] >> 51;
  a.v[4] &= kMask;
  a.v[0] += 19 * c;
  return a;
}

inline Fe add(const Fe& a, const Fe& b) {
  return carry(Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}});
}

// a - b + 4p: limbs of b stay below 2^53 - 76 (every input here is carried), so no limb wraps.
inline Fe sub(const Fe& a, const Fe& b) {
  constexpr u64 k4p0 = 4 * ((u64{1} << 51) - 19);
  constexpr u64 k4p = 4 * ((u64{1} << 51) - 1);
  return carry(Fe{{a.v[0] + k4p0 - b.v[0], a.v[1] + k4p - b.v[1], a.v[2] + k4p - b.v[2],
                   a.v[3] + k4p - b.v[3], a.v[4] + k4p - b.v[4]}});
}

inline Fe neg(const Fe& a) { return sub(kZero, a); }

inline Fe reduce_wide(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  Fe r;
  t1 += static_cast<u64>(t0 >> 51);
  r.v[0] = static_cast<u64>(t0) & kMask;
  t2 += static_cast<u64>(t1 >> 51);
  r.v[1] = static_cast<u64>(t1) & kMask;
  t3 += static_cast<u64>(t2 >> 51);
  r.v[2] = static_cast<u64>(t2) & kMask;
  t4 += static_cast<u64>(t3 >> 51);
  r.v[3] = static_cast<u64>(t3) & kMask;
  const u64 c = static_cast<u64>(t4 >> 51);
  r.v[4] = static_cast<u64>(t4) & kMask;
  r.v[0] += 19 * c;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask;
  return r;
}

inline Fe mul(const Fe& a, const Fe& b) {
  const u64 b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  auto m = [](u64 x, u64 y) { return static_cast<u128>(x) * y; };
  const u128 t0 = m(a.v[0], b.v[0]) + m(a.v[1], b4) + m(a.v[2], b3) + m(a.v[3], b2) + m(a.v[4], b1);
  const u128 t1 = m(a.v[0], b.v[1]) + m(a.v[1], b.v[0]) + m(a.v[2], b4) + m(a.v[3], b3) + m(a.v[4], b2);
  const u128 t2 = m(a.v[0], b.v[2]) + m(a.v[1], b.v[1]) + m(a.v[2], b.v[0]) + m(a.v[3], b4) + m(a.v[4], b3);
  const u128 t3 = m(a.v[0], b.v[3]) + m(a.v[1], b.v[2]) + m(a.v[2], b.v[1]) + m(a.v[3], b.v[0]) + m(a.v[4], b4);
  const u128 t4 = m(a.v[0], b.v[4]) + m(a.v[1], b.v[3]) + m(a.v[2], b.v[2]) + m(a.v[3], b.v[1]) + m(a.v[4], b.v[0]);
  return reduce_wide(t0, t1, t2, t3, t4);
}

inline Fe sq(const Fe& a) {
  const u64 a0_2 = 2 * a.v[0], a1_2 = 2 * a.v[1], a2_2 = 2 * a.v[2];
  const u64 a3_19 = 19 * a.v[3], a4_19 = 19 * a.v[4];
  auto m = [](u64 x, u64 y) { return static_cast<u128>(x) * y; };
  const u128 t0 = m(a.v[0], a.v[0]) + m(a1_2, a4_19) + m(a2_2, a3_19);
  const u128 t1 = m(a0_2, a.v[1]) + m(a2_2, a4_19) + m(a.v[3], a3_19);
  const u128 t2 = m(a0_2, a.v[2]) + m(a.v[1], a.v[1]) + m(2 * a.v[3], a4_19);
  const u128 t3 = m(a0_2, a.v[3]) + m(a1_2, a.v[2]) + m(a.v[4], a4_19);
  const u128 t4 = m(a0_2, a.v[4]) + m(a1_2, a.v[3]) + m(a.v[2], a.v[2]);
  return reduce_wide(t0, t1, t2, t3, t4);
}

inline Fe sq_times(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = sq(a);
  return a;
}

// The bits 0..254 of the 32 little-endian bytes; bit 255 (the sign of x) is left out.
Fe from_bytes(const std::uint8_t* s) {
  u64 w[4];
  std::memcpy(w, s, 32);  // little-endian host (x86-64, arm64)
  return Fe{{w[0] & kMask, (w[0] >> 51 | w[1] << 13) & kMask, (w[1] >> 38 | w[2] << 26) & kMask,
             (w[2] >> 25 | w[3] << 39) & kMask, (w[3] >> 12) & kMask}};
}

// The canonical encoding: the value reduced below p.
std::array<std::uint8_t, 32> to_bytes(const Fe& a) {
  Fe t = carry(carry(a));
  // t < 2^255 + small; q = 1 exactly when t >= p.
  u64 q = (t.v[0] + 19) >> 51;
  q = (t.v[1] + q) >> 51;
  q = (t.v[2] + q) >> 51;
  q = (t.v[3] + q) >> 51;
  q = (t.v[4] + q) >> 51;
  t.v[0] += 19 * q;
  t.v[1] += t.v[0] >> 51;
  t.v[0] &= kMask;
  t.v[2] += t.v[1] >> 51;
  t.v[1] &= kMask;
  t.v[3] += t.v[2] >> 51;
  t.v[2] &= kMask;
  t.v[4] += t.v[3] >> 51;
  t.v[3] &= kMask;
  t.v[4] &= kMask;
  const u64 w[4] = {t.v[0] | t.v[1] << 51, t.v[1] >> 13 | t.v[2] << 38, t.v[2] >> 26 | t.v[3] << 25,
                    t.v[3] >> 39 | t.v[4] << 12};
  std::array<std::uint8_t, 32> out;
  std::memcpy(out.data(), w, 32);
  return out;
}

bool is_zero(const Fe& a) {
  const auto b = to_bytes(a);
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

bool is_negative(const Fe& a) { return (to_bytes(a)[0] & 1) != 0; }

// z^(2^250 - 1) and z^11, shared by the inverse and the square-root power.
struct PowParts {
  Fe z250;
  Fe z11;
};

PowParts pow_parts(const Fe& z) {
  const Fe z2 = sq(z);
  const Fe z9 = mul(sq_times(z2, 2), z);
  const Fe z11 = mul(z9, z2);
  const Fe z5 = mul(sq(z11), z9);  // 2^5 - 1
  const Fe z10 = mul(sq_times(z5, 5), z5);
  const Fe z20 = mul(sq_times(z10, 10), z10);
  const Fe z40 = mul(sq_times(z20, 20), z20);
  const Fe z50 = mul(sq_times(z40, 10), z10);
  const Fe z100 = mul(sq_times(z50, 50), z50);
  const Fe z200 = mul(sq_times(z100, 100), z100);
  const Fe z250 = mul(sq_times(z200, 50), z50);
  return {z250, z11};
}

// z^(p - 2) = z^(2^255 - 21).
Fe invert(const Fe& z) {
  const PowParts p = pow_parts(z);
  return mul(sq_times(p.z250, 5), p.z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3).
Fe pow_p58(const Fe& z) { return mul(sq_times(pow_parts(z).z250, 2), z); }

Fe small(u64 n) { return Fe{{n, 0, 0, 0, 0}}; }

struct Constants {
  Fe d;
  Fe d2;
  Fe sqrt_m1;
};

const Constants& constants() {
  static const Constants k = [] {
    Constants c;
    c.d = neg(mul(small(121665), invert(small(121666))));
    c.d2 = add(c.d, c.d);
    // 2^((p-1)/4) squares to the Legendre symbol of 2, which is -1 as p = 5 mod 8;
    // (p-1)/4 = 2 (2^252 - 3) + 1.
    c.sqrt_m1 = mul(sq(pow_p58(small(2))), small(2));
    return c;
  }();
  return k;
}

struct P3 {
  Fe X, Y, Z, T;
};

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

// y >= p, with the sign bit left out.
bool y_is_unreduced(const std::uint8_t* s) {
  if ((s[31] & 0x7F) != 0x7F || s[0] < 0xED) return false;
  for (int i = 1; i < 31; ++i) {
    if (s[i] != 0xFF) return false;
  }
  return true;
}

// The point of a compressed encoding. `strict` also refuses y >= p and x = 0 with the sign bit
// set; without it such a y is read modulo p and such a sign ignored, as OpenSSL's verifier
// reads keys (the answers of ed25519_verify stay what they were when it called OpenSSL).
std::optional<P3> decompress(const std::uint8_t* s, bool strict) {
  if (strict && y_is_unreduced(s)) return std::nullopt;
  const Constants& k = constants();
  P3 p;
  p.Y = from_bytes(s);
  p.Z = kOne;
  const Fe yy = sq(p.Y);
  const Fe u = sub(yy, kOne);
  const Fe v = add(mul(k.d, yy), kOne);
  // x = u (u v)^((p-5)/8) satisfies v x^2 = +-u when u / v has a root.
  p.X = mul(u, pow_p58(mul(u, v)));
  const Fe vxx = mul(v, sq(p.X));
  if (!is_zero(sub(vxx, u))) {
    if (!is_zero(add(vxx, u))) return std::nullopt;
    p.X = mul(p.X, k.sqrt_m1);
  }
  const bool sign = (s[31] & 0x80) != 0;
  if (is_negative(p.X) != sign) {
    if (is_zero(p.X)) {
      if (strict) return std::nullopt;  // x = 0 has no negative
    } else {
      p.X = neg(p.X);
    }
  }
  p.T = mul(p.X, p.Y);
  return p;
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
  const P3 p2 = to_p3(dbl(p));
  out[0] = to_cached(p);
  P3 acc = p;
  for (int i = 1; i < 8; ++i) {
    acc = to_p3(add(acc, to_cached(p2), false));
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
