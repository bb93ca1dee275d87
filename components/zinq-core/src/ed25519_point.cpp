// The non-inline half of the field arithmetic (encodings, powers, constants), point
// decompression, and the curve-point check of node ids built on it.
#include <zinq/core/ed25519_field.hpp>
#include <zinq/core/ed25519_point.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zinq::core {
namespace ed25519 {
namespace {

inline Fe sq_times(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = sq(a);
  return a;
}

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

// y >= p, with the sign bit left out.
bool y_is_unreduced(const std::uint8_t* s) {
  if ((s[31] & 0x7F) != 0x7F || s[0] < 0xED) return false;
  for (int i = 1; i < 31; ++i) {
    if (s[i] != 0xFF) return false;
  }
  return true;
}

// The Jacobi symbol (a | n) of 256-bit little-endian numbers, n odd and a < n: 1, -1, or 0
// when they share a factor. Binary algorithm: strip the factors of two of a (each odd count
// flips the sign when n is 3 or 5 mod 8), order the two odd numbers (reciprocity flips it when
// both are 3 mod 4), subtract the smaller from the larger; once both fit in 128 bits the rest
// runs on native integers. Variable time, for public values only; for n = p it gives the answer
// of the power z^((p - 1) / 2) in a fraction of its time.
int jacobi(u64 a[4], u64 n[4]) {
  unsigned flip = 0;
  while ((a[3] | n[3] | a[2] | n[2]) != 0) {
    if (a[0] == 0) {
      // (0 | n) is 0 for n > 1, and n > 1 here (it has bits above 128 or a does, a < n).
      if ((a[1] | a[2] | a[3]) == 0) return 0;
      // 64 factors of two: an even count, no flip.
      a[0] = a[1];
      a[1] = a[2];
      a[2] = a[3];
      a[3] = 0;
      continue;
    }
    const int z = __builtin_ctzll(a[0]);
    if (z != 0) {
      a[0] = (a[0] >> z) | (a[1] << (64 - z));
      a[1] = (a[1] >> z) | (a[2] << (64 - z));
      a[2] = (a[2] >> z) | (a[3] << (64 - z));
      a[3] >>= z;
      flip ^= static_cast<unsigned>(z & 1) & static_cast<unsigned>((n[0] >> 1) ^ (n[0] >> 2));
    }
    bool less = false;
    for (int i = 3; i >= 0; --i) {
      if (a[i] != n[i]) {
        less = a[i] < n[i];
        break;
      }
    }
    if (less) {
      for (int i = 0; i < 4; ++i) std::swap(a[i], n[i]);
      flip ^= static_cast<unsigned>((a[0] & n[0]) >> 1) & 1;
    }
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 t = static_cast<u128>(a[i]) - n[i] - borrow;
      a[i] = static_cast<u64>(t);
      borrow = static_cast<u64>(t >> 64) & 1;
    }
  }
  u128 x = static_cast<u128>(a[1]) << 64 | a[0];
  u128 m = static_cast<u128>(n[1]) << 64 | n[0];
  while (x != 0) {
    const u64 low = static_cast<u64>(x);
    const int z = low != 0 ? __builtin_ctzll(low) : 64 + __builtin_ctzll(static_cast<u64>(x >> 64));
    x >>= z;
    const u64 m0 = static_cast<u64>(m);
    flip ^= static_cast<unsigned>(z & 1) & static_cast<unsigned>((m0 >> 1) ^ (m0 >> 2));
    if (x < m) {
      std::swap(x, m);
      flip ^= static_cast<unsigned>((static_cast<u64>(x) & static_cast<u64>(m)) >> 1) & 1;
    }
    x -= m;
  }
  if (m != 1) return 0;
  return flip != 0 ? -1 : 1;
}

}  // namespace

Fe from_bytes(const std::uint8_t* s) {
  u64 w[4];
  std::memcpy(w, s, 32);  // little-endian host (x86-64, arm64)
  return Fe{{w[0] & kMask, (w[0] >> 51 | w[1] << 13) & kMask, (w[1] >> 38 | w[2] << 26) & kMask,
             (w[2] >> 25 | w[3] << 39) & kMask, (w[3] >> 12) & kMask}};
}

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

// z^(p - 2) = z^(2^255 - 21).
Fe invert(const Fe& z) {
  const PowParts p = pow_parts(z);
  return mul(sq_times(p.z250, 5), p.z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3).
Fe pow_p58(const Fe& z) { return mul(sq_times(pow_parts(z).z250, 2), z); }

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

std::optional<Point> decompress(const std::uint8_t* s, bool strict) {
  if (strict && y_is_unreduced(s)) return std::nullopt;
  const Constants& k = constants();
  Point p;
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

}  // namespace ed25519

// The point exists when u / v = (y^2 - 1) / (d y^2 + 1) has a square root, that is when u v is a
// square (v is never zero: -1/d is not a square). The root itself is not needed, so the
// Legendre symbol of u v decides, without the power decompression raises u v to. u = 0 gives
// x = 0, which has no negative: refused with the sign bit set, as decompression refuses it.
bool is_ed25519_point(const std::array<std::uint8_t, 32>& compressed) {
  using namespace ed25519;
  const std::uint8_t* s = compressed.data();
  if (y_is_unreduced(s)) return false;
  const Fe y = from_bytes(s);
  const Fe yy = sq(y);
  const Fe u = sub(yy, kOne);
  const Fe v = add(mul(constants().d, yy), kOne);
  const auto uv = to_bytes(mul(u, v));
  u64 a[4], n[4] = {0xFFFFFFFFFFFFFFEDull, ~u64{0}, ~u64{0}, 0x7FFFFFFFFFFFFFFFull};  // p
  std::memcpy(a, uv.data(), 32);  // little-endian host, as from_bytes
  if ((a[0] | a[1] | a[2] | a[3]) == 0) return (s[31] & 0x80) == 0;
  return jacobi(a, n) == 1;
}

}  // namespace zinq::core
