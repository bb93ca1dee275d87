// The curve-point check on our field arithmetic against the check it replaced, which read the
// key with OpenSSL's big numbers and let the Jacobi symbol decide the root: both must refuse
// exactly the same keys.
#include <zinq/core/ed25519_field.hpp>
#include <zinq/core/ed25519_point.hpp>

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace zinq::core {
namespace {

using Key = std::array<std::uint8_t, 32>;

std::string point_hex(const Key& key) {
  std::string out;
  char buf[3];
  for (auto b : key) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

Key point_key(const char* hex) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  return key;
}

// The big-number check, as it stood: y < p, u v = (y^2 - 1)(d y^2 + 1) a square (Jacobi symbol
// 1) or zero with a clear sign bit.
bool big_number_check(const Key& compressed) {
  struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
  };
  using Bn = std::unique_ptr<BIGNUM, BnFree>;
  const std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), t(BN_new()), y(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()),
      w(BN_new());
  EXPECT_TRUE(ctx && p && d && t && y && y2 && u && v && w);
  BN_set_word(p.get(), 1);
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
  BN_set_word(d.get(), 121665);
  BN_sub(d.get(), p.get(), d.get());
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());

  Key y_bytes = compressed;
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;
  BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get());
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
  if (BN_is_zero(w.get())) return !x_sign;
  return BN_kronecker(w.get(), p.get(), ctx.get()) == 1;
}

// A decompressed point lies on -x^2 + y^2 = 1 + d x^2 y^2, has the y it was given and the sign
// of x it was asked for.
void expect_on_curve(const Key& key, const ed25519::Point& pt) {
  using namespace ed25519;
  const Fe xx = sq(pt.X);
  const Fe yy = sq(pt.Y);
  EXPECT_TRUE(is_zero(sub(sub(yy, xx), add(kOne, mul(constants().d, mul(xx, yy)))))) << point_hex(key);
  Key y = key;
  y[31] &= 0x7F;
  EXPECT_EQ(to_bytes(pt.Y), y) << point_hex(key);
  EXPECT_EQ(is_negative(pt.X), (key[31] & 0x80) != 0) << point_hex(key);
  EXPECT_TRUE(is_zero(sub(pt.T, mul(pt.X, pt.Y)))) << point_hex(key);
}

TEST(Ed25519PointTest, SmallOrderPointsAndUnreducedY) {
  struct Case {
    const char* hex;
    bool point;
  };
  const Case cases[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // identity
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0, sign set
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // order 2
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // x = 0, sign set
      {"0000000000000000000000000000000000000000000000000000000000000000", true},   // order 4
      {"0000000000000000000000000000000000000000000000000000000000000080", true},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true},   // order 8
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", true},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", true},
      {"5866666666666666666666666666666666666666666666666666666666666666", true},   // base point
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // y = 2: no root
  };
  for (const auto& c : cases) {
    const Key key = point_key(c.hex);
    EXPECT_EQ(is_ed25519_point(key), c.point) << c.hex;
    EXPECT_EQ(big_number_check(key), c.point) << c.hex;
    if (const auto pt = ed25519::decompress(key.data(), true)) expect_on_curve(key, *pt);
  }
  // Every y from p to 2^255 - 1, both signs: refused, though p and p + 1 would read as the
  // small-order y = 0 and y = 1 if reduced, and the lenient reading takes them.
  for (unsigned low = 0xed; low <= 0xff; ++low) {
    for (const std::uint8_t top : {0x7f, 0xff}) {
      Key key;
      key.fill(0xff);
      key[0] = static_cast<std::uint8_t>(low);
      key[31] = top;
      EXPECT_FALSE(is_ed25519_point(key)) << point_hex(key);
      EXPECT_FALSE(big_number_check(key)) << point_hex(key);
    }
  }
  Key p_itself = point_key("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_TRUE(ed25519::decompress(p_itself.data(), false).has_value());
}

TEST(Ed25519PointTest, AgreesWithTheBigNumberCheckOnRandomKeys) {
  std::mt19937_64 rng(20261219);
  int points = 0;
  constexpr int kKeys = 20000;
  for (int i = 0; i < kKeys; ++i) {
    Key key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    if (i % 16 == 0) key[31] |= 0x7f;  // now and then a y close to p
    const bool point = is_ed25519_point(key);
    ASSERT_EQ(point, big_number_check(key)) << point_hex(key);
    if (point) {
      ++points;
      expect_on_curve(key, *ed25519::decompress(key.data(), true));
    }
  }
  // About half of all encodings are points: both answers were exercised.
  EXPECT_GT(points, kKeys * 2 / 5);
  EXPECT_LT(points, kKeys * 3 / 5);
}

// The check decides by the Legendre symbol of u v and decompression by the root it computes:
// two paths that must refuse the same keys: random keys, keys with long runs of zero bytes and
// every y below 64 with both signs.
TEST(Ed25519PointTest, CheckAndDecompressionAgree) {
  std::mt19937_64 rng(20261220);
  std::vector<Key> keys;
  for (int i = 0; i < 20000; ++i) {
    Key key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    if (i % 8 == 0) std::fill(key.begin() + 1 + static_cast<long>(rng() % 31), key.end() - 1, 0);
    keys.push_back(key);
  }
  for (std::uint8_t low = 0; low < 64; ++low) {
    Key key{};
    key[0] = low;
    keys.push_back(key);
    key[31] = 0x80;
    keys.push_back(key);
  }
  for (const auto& key : keys) {
    ASSERT_EQ(is_ed25519_point(key), ed25519::decompress(key.data(), true).has_value()) << point_hex(key);
  }
}

// Products and squares of field elements whose limbs sit at the largest values the arithmetic
// hands on (just under 2^52), against OpenSSL's modular product.
TEST(Ed25519PointTest, FieldProductsAtTheLimbBound) {
  using namespace ed25519;
  struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
  };
  using Bn = std::unique_ptr<BIGNUM, BnFree>;
  const std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), x(BN_new()), y(BN_new()), r(BN_new()), limb(BN_new());
  BN_set_word(p.get(), 1);
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  auto value_of = [&](const Fe& f, BIGNUM* out) {
    BN_zero(out);
    for (int i = 4; i >= 0; --i) {
      BN_lshift(out, out, 51);
      BN_set_word(limb.get(), f.v[i]);
      BN_add(out, out, limb.get());
    }
    BN_mod(out, out, p.get(), ctx.get());
  };
  auto bytes_of = [&](const BIGNUM* v) {
    std::array<std::uint8_t, 32> out{};
    BN_bn2lebinpad(v, out.data(), static_cast<int>(out.size()));
    return out;
  };
  std::mt19937_64 rng(52);
  constexpr u64 kTop = (u64{1} << 52) - 1;
  for (int i = 0; i < 5000; ++i) {
    Fe a, b;
    for (int j = 0; j < 5; ++j) {
      a.v[j] = i % 3 == 0 ? kTop - rng() % 4 : rng() & kTop;
      b.v[j] = i % 5 == 0 ? kTop - rng() % 4 : rng() & kTop;
    }
    value_of(a, x.get());
    value_of(b, y.get());
    BN_mod_mul(r.get(), x.get(), y.get(), p.get(), ctx.get());
    const Fe ab = mul(a, b);
    ASSERT_EQ(to_bytes(ab), bytes_of(r.get())) << i;
    for (const u64 l : ab.v) ASSERT_LT(l, u64{1} << 52) << i;
    BN_mod_sqr(r.get(), x.get(), p.get(), ctx.get());
    const Fe aa = sq(a);
    ASSERT_EQ(to_bytes(aa), bytes_of(r.get())) << i;
    for (const u64 l : aa.v) ASSERT_LT(l, u64{1} << 52) << i;
  }
}

}  // namespace
}  // namespace zinq::core
