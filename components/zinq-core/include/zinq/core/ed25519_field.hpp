// Arithmetic modulo p = 2^255 - 19 and the decompression of Ed25519 points, shared by the
// curve-point check of node ids (here) and the signature verifier (zinq-security), so that
// both read a key the same way from one copy of the code.
//
// Everything here works on public data (keys, signatures), so it is variable time. Field
// elements are five 51-bit limbs; the products and squares are inline because the group
// arithmetic of the verifier is made of little else.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace zinq::core::ed25519 {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;  // the 64x64-bit products
inline constexpr u64 kMask = (u64{1} << 51) - 1;

struct Fe {
  u64 v[5];
};

inline constexpr Fe kZero{{0, 0, 0, 0, 0}};
inline constexpr Fe kOne{{1, 0, 0, 0, 0}};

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

// The five 128-bit column sums back to limbs below 2^52. Two carry chains run side by side
// (0 -> 1 -> 2 -> 3 and 3 -> 4 -> 0 -> 1), so the squarings of a power wait on four carry steps
// rather than six.
inline Fe reduce_wide(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  t1 += static_cast<u64>(t0 >> 51);
  t4 += static_cast<u64>(t3 >> 51);
  u64 r0 = static_cast<u64>(t0) & kMask;
  u64 r3 = static_cast<u64>(t3) & kMask;
  t2 += static_cast<u64>(t1 >> 51);
  r0 += 19 * static_cast<u64>(t4 >> 51);
  u64 r1 = static_cast<u64>(t1) & kMask;
  u64 r4 = static_cast<u64>(t4) & kMask;
  r3 += static_cast<u64>(t2 >> 51);
  r1 += r0 >> 51;
  u64 r2 = static_cast<u64>(t2) & kMask;
  r0 &= kMask;
  r4 += r3 >> 51;
  r3 &= kMask;
  return Fe{{r0, r1, r2, r3, r4}};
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

inline Fe small(u64 n) { return Fe{{n, 0, 0, 0, 0}}; }

// The bits 0..254 of the 32 little-endian bytes; bit 255 (the sign of x) is left out.
[[nodiscard]] Fe from_bytes(const std::uint8_t* s);
// The canonical encoding: the value reduced below p.
[[nodiscard]] std::array<std::uint8_t, 32> to_bytes(const Fe& a);
[[nodiscard]] bool is_zero(const Fe& a);
[[nodiscard]] bool is_negative(const Fe& a);
// z^(p - 2), the inverse (0 for 0).
[[nodiscard]] Fe invert(const Fe& z);
// z^((p - 5) / 8), the power a square root is made of.
[[nodiscard]] Fe pow_p58(const Fe& z);

struct Constants {
  Fe d;        // -121665 / 121666
  Fe d2;       // 2 d
  Fe sqrt_m1;  // a square root of -1
};
[[nodiscard]] const Constants& constants();

// A point in extended twisted Edwards coordinates (X : Y : Z : T): x = X/Z, y = Y/Z,
// x y = T/Z, on -x^2 + y^2 = 1 + d x^2 y^2.
struct Point {
  Fe X, Y, Z, T;
};

// The point of a compressed encoding (y little-endian, the sign of x in the top bit), Z = 1.
// `strict` refuses y >= p and x = 0 with the sign bit set; without it such a y is read modulo
// p and such a sign ignored, as lenient verifiers read keys.
[[nodiscard]] std::optional<Point> decompress(const std::uint8_t* s, bool strict);

}  // namespace zinq::core::ed25519
