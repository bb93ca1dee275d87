// Decompression test over OpenSSL's big numbers: x^2 = (y^2 - 1) / (d y^2 + 1) must have a
// root, and x = 0 must come with a clear sign bit. The Jacobi symbol decides the root.
#include <zinq/core/ed25519_point.hpp>

#include <openssl/bn.h>

#include <algorithm>
#include <memory>

namespace zinq::core {
namespace {

struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// Every intermediate lives in the context's frame and goes with it.
class Frame {
 public:
  explicit Frame(BN_CTX* ctx) : ctx_(ctx) { BN_CTX_start(ctx_); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() { BN_CTX_end(ctx_); }
  BIGNUM* get() { return BN_CTX_get(ctx_); }

 private:
  BN_CTX* ctx_;
};

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The field prime p = 2^255 - 19 and the curve constant d = -121665 / 121666 mod p, computed
// once. Read-only afterwards, so shared by all threads.
struct Constants {
  Bn p{BN_new()};
  Bn d{BN_new()};
  bool ok = false;

  Constants() {
    const std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn t(BN_new());
    ok = ctx && p && d && t && BN_set_word(p.get(), 1) &&
         BN_lshift(p.get(), p.get(), 255) && BN_sub_word(p.get(), 19) &&
         BN_set_word(t.get(), 121666) &&
         BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) != nullptr &&
         BN_set_word(d.get(), 121665) && BN_sub(d.get(), p.get(), d.get()) &&
         BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  }
};

const Constants& constants() {
  static const Constants instance;
  return instance;
}

bool check_point(const std::array<std::uint8_t, 32>& compressed, BN_CTX* ctx) {
  const Constants& k = constants();
  if (!k.ok) return false;
  const BIGNUM* p = k.p.get();
  Frame frame(ctx);
  BIGNUM* y = frame.get();
  BIGNUM* y2 = frame.get();
  BIGNUM* u = frame.get();
  BIGNUM* v = frame.get();
  BIGNUM* w = frame.get();
  if (w == nullptr) return false;

  std::array<std::uint8_t, 32> y_bytes = compressed;
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;
  if (BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) == nullptr) return false;
  if (BN_cmp(y, p) >= 0) return false;  // not the canonical encoding of a field element

  // u = y^2 - 1, v = d y^2 + 1 (never 0: d is not a square). x^2 = u / v has a root exactly
  // when u v does (u / v = u v / v^2), and the Jacobi symbol of u v tells that without the
  // inverse and the modular power: about a tenth of the time.
  if (!BN_mod_sqr(y2, y, p, ctx)) return false;
  if (!BN_mod_sub(u, y2, BN_value_one(), p, ctx)) return false;
  if (!BN_mod_mul(v, k.d.get(), y2, p, ctx) || !BN_mod_add(v, v, BN_value_one(), p, ctx)) {
    return false;
  }
  if (!BN_mod_mul(w, u, v, p, ctx)) return false;

  if (BN_is_zero(w)) return !x_sign;  // x = 0 has no negative
  return BN_kronecker(w, p, ctx) == 1;
}

}  // namespace

bool is_ed25519_point(const std::array<std::uint8_t, 32>& compressed) {
  // One scratch context per thread: node ids are checked on every parse.
  thread_local const std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  return ctx != nullptr && check_point(compressed, ctx.get());
}

}  // namespace zinq::core
