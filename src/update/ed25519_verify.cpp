/*
 * Verifies Ed25519 signatures using OpenSSL BIGNUM integers and the extended-coordinate point
 * formulas written out here. The curve constants are built once by make_constants and then shared
 * read-only. Each entry point builds a Session with its own BN_CTX and Field, so no mutable state
 * passes between calls. verify decodes the key and R through decode and recover_x, hashes with
 * challenge, computes both sides with mul and add (both run on add_into) and compares them with
 * equal. Every OpenSSL failure becomes std::bad_alloc, and verify turns that into false.
 */
#include "update/ed25519_verify.h"

#include <openssl/evp.h>

#include <new>

namespace tyndle {
namespace ed25519_detail {
namespace {

// Lets unique_ptr release a BN_CTX with BN_CTX_free.
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

// Gives a new BIGNUM holding zero; allocation failure throws std::bad_alloc, the one exception
// every helper here uses.
Bn fresh() {
  Bn b(BN_new());
  if (!b) throw std::bad_alloc();
  return b;
}

Bn copy(const BIGNUM* a) {
  Bn b(BN_dup(a));
  if (!b) throw std::bad_alloc();
  return b;
}

Bn from_word(BN_ULONG w) {
  Bn b = fresh();
  if (BN_set_word(b.get(), w) != 1) throw std::bad_alloc();
  return b;
}

// OpenSSL returns 1 on success, and any other value throws, so a failed step's result is never
// used.
void ok(int rc) {
  if (rc != 1) throw std::bad_alloc();
}

Ctx new_ctx() {
  Ctx c(BN_CTX_new());
  if (!c) throw std::bad_alloc();
  return c;
}

// Field arithmetic modulo p; every result is the residue 0..p-1.
struct Field {
  Bn p;
  // The Field borrows this context and does not own it: the Session that built the Field owns it
  // and must outlive it.
  BN_CTX* ctx;
  Bn mul(const BIGNUM* a, const BIGNUM* b) const {
    Bn r = fresh();
    ok(BN_mod_mul(r.get(), a, b, p.get(), ctx));
    return r;
  }
  // Both operands are residues already, so no division is needed.
  Bn add(const BIGNUM* a, const BIGNUM* b) const {
    Bn r = fresh();
    ok(BN_mod_add_quick(r.get(), a, b, p.get()));
    return r;
  }
  // The quick variants need both operands already in 0..p-1, which every Field result is.
  Bn sub(const BIGNUM* a, const BIGNUM* b) const {
    Bn r = fresh();
    ok(BN_mod_sub_quick(r.get(), a, b, p.get()));
    return r;
  }
  Bn pow(const BIGNUM* a, const BIGNUM* e) const {
    Bn r = fresh();
    ok(BN_mod_exp(r.get(), a, e, p.get(), ctx));
    return r;
  }
};

// The five constants, computed once from their defining rules.
struct Constants {
  Bn p, L, d, I, gx, gy;
  Bn p_minus_2, p_plus_3_over_8;
};

// Inverts by Fermat's little theorem: x^(p-2) times x is 1 mod p for nonzero x, and x = 0 gives 0.
// It reads k.p_minus_2, so that constant must be set before the first call.
Bn modp_inv(const Field& f, const BIGNUM* x, const Constants& k) { return f.pow(x, k.p_minus_2.get()); }

// Solves -x^2 + y^2 = 1 + d x^2 y^2 for x, so x^2 = (y^2 - 1) / (d y^2 + 1). It returns the root
// whose low bit equals `sign` (0 or 1), or none when y is p or above or x^2 has no square root.
std::optional<Bn> recover_x(const Field& f, const BIGNUM* y, int sign, const Constants& k) {
  if (BN_cmp(y, k.p.get()) >= 0) return std::nullopt;
  Bn one = from_word(1);
  Bn yy = f.mul(y, y);
  Bn num = f.sub(yy.get(), one.get());
  Bn den = f.add(f.mul(k.d.get(), yy.get()).get(), one.get());
  Bn x2 = f.mul(num.get(), modp_inv(f, den.get(), k).get());
  if (BN_is_zero(x2.get())) {
    // Zero is its own negative, so no odd x can be made from it.
    if (sign == 1) return std::nullopt;
    return fresh();
  }
  // Takes the candidate root x2^((p+3)/8). When its square is not x2, multiplying by I (a square
  // root of -1) corrects it; when the square still differs, x2 has no root.
  Bn x = f.pow(x2.get(), k.p_plus_3_over_8.get());
  if (!BN_is_zero(f.sub(f.mul(x.get(), x.get()).get(), x2.get()).get())) x = f.mul(x.get(), k.I.get());
  if (!BN_is_zero(f.sub(f.mul(x.get(), x.get()).get(), x2.get()).get())) return std::nullopt;
  // x lies in 1..p-1 and p is odd, so p - x is the other root and has the other parity.
  if (BN_is_odd(x.get()) != sign) {
    Bn neg = fresh();
    ok(BN_sub(neg.get(), k.p.get(), x.get()));
    x = std::move(neg);
  }
  return x;
}

Constants make_constants() {
  Ctx ctx = new_ctx();
  Constants k;
  k.p = fresh();
  // p = 2^255 - 19.
  ok(BN_set_bit(k.p.get(), 255));
  ok(BN_sub_word(k.p.get(), 19));
  Field f{copy(k.p.get()), ctx.get()};

  BIGNUM* raw_l = nullptr;
  // BN_dec2bn allocates into raw_l and returns the number of digits read, 0 on failure. Setting
  // bit 252 then adds 2^252, because the decimal value is far below it.
  if (BN_dec2bn(&raw_l, "27742317777372353535851937790883648493") == 0) throw std::bad_alloc();
  k.L = Bn(raw_l);
  ok(BN_set_bit(k.L.get(), 252));

  k.p_minus_2 = copy(k.p.get());
  ok(BN_sub_word(k.p_minus_2.get(), 2));
  k.p_plus_3_over_8 = copy(k.p.get());
  ok(BN_add_word(k.p_plus_3_over_8.get(), 3));
  // (p + 3) >> 3 divides by 8, giving the square-root exponent recover_x uses.
  ok(BN_rshift(k.p_plus_3_over_8.get(), k.p_plus_3_over_8.get(), 3));
  Bn p_minus_1_over_4 = copy(k.p.get());
  ok(BN_sub_word(p_minus_1_over_4.get(), 1));
  ok(BN_rshift(p_minus_1_over_4.get(), p_minus_1_over_4.get(), 2));

  // d = -121665 / 121666, I = 2^((p-1)/4), B's y = 4/5.
  Bn minus = f.sub(fresh().get(), from_word(121665).get());
  k.d = f.mul(minus.get(), modp_inv(f, from_word(121666).get(), k).get());
  k.I = f.pow(from_word(2).get(), p_minus_1_over_4.get());
  k.gy = f.mul(from_word(4).get(), modp_inv(f, from_word(5).get(), k).get());
  // Sign 0 picks the even x.
  auto gx = recover_x(f, k.gy.get(), 0, k);
  if (!gx) throw std::bad_alloc();  // cannot happen: B is on the curve
  k.gx = std::move(*gx);
  return k;
}

const Constants& constants() {
  // A function-local static is built on first use, and C++ makes that first build safe when
  // several threads arrive at once; if it throws, a later call tries again.
  static const Constants k = make_constants();
  return k;
}

// Reads the bytes as an unsigned little-endian integer, so byte 0 is the lowest.
Bn le_to_bn(std::string_view bytes) {
  Bn b(BN_lebin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  if (!b) throw std::bad_alloc();
  return b;
}

// Lifts affine (x, y) to extended coordinates with Z = 1 and T = xy.
Point make_point(const Field& f, Bn x, Bn y) {
  Bn t = f.mul(x.get(), y.get());
  return Point{std::move(x), std::move(y), from_word(1), std::move(t)};
}

// Temporaries of one point addition, made once per scalar multiplication:
// the additions themselves then allocate nothing.
struct AddScratch {
  Bn a = fresh(), b = fresh(), c = fresh(), d = fresh(), e = fresh(), f = fresh(), g = fresh(), h = fresh();
  Bn u = fresh(), v = fresh();
};

// out = p + q. `out` may be `p` or `q`: both are read in full before it is written.
void add_into(const Field& fl, AddScratch& s, Point& out, const Point& p, const Point& q, const Constants& k) {
  BN_CTX* ctx = fl.ctx;
  const BIGNUM* m = fl.p.get();
  // A = (Y1 - X1)(Y2 - X2), B = (Y1 + X1)(Y2 + X2), C = 2 T1 T2 d, D = 2 Z1 Z2.
  ok(BN_mod_sub_quick(s.u.get(), p.y.get(), p.x.get(), m));
  ok(BN_mod_sub_quick(s.v.get(), q.y.get(), q.x.get(), m));
  ok(BN_mod_mul(s.a.get(), s.u.get(), s.v.get(), m, ctx));
  ok(BN_mod_add_quick(s.u.get(), p.y.get(), p.x.get(), m));
  ok(BN_mod_add_quick(s.v.get(), q.y.get(), q.x.get(), m));
  ok(BN_mod_mul(s.b.get(), s.u.get(), s.v.get(), m, ctx));
  ok(BN_mod_mul(s.u.get(), p.t.get(), q.t.get(), m, ctx));
  ok(BN_mod_add_quick(s.v.get(), s.u.get(), s.u.get(), m));
  ok(BN_mod_mul(s.c.get(), s.v.get(), k.d.get(), m, ctx));
  ok(BN_mod_mul(s.u.get(), p.z.get(), q.z.get(), m, ctx));
  ok(BN_mod_add_quick(s.d.get(), s.u.get(), s.u.get(), m));
  // E = B - A, F = D - C, G = D + C, H = B + A.
  ok(BN_mod_sub_quick(s.e.get(), s.b.get(), s.a.get(), m));
  ok(BN_mod_sub_quick(s.f.get(), s.d.get(), s.c.get(), m));
  ok(BN_mod_add_quick(s.g.get(), s.d.get(), s.c.get(), m));
  ok(BN_mod_add_quick(s.h.get(), s.b.get(), s.a.get(), m));
  // (EF, GH, FG, EH)
  ok(BN_mod_mul(out.x.get(), s.e.get(), s.f.get(), m, ctx));
  ok(BN_mod_mul(out.y.get(), s.g.get(), s.h.get(), m, ctx));
  ok(BN_mod_mul(out.z.get(), s.f.get(), s.g.get(), m, ctx));
  ok(BN_mod_mul(out.t.get(), s.e.get(), s.h.get(), m, ctx));
}

Point clone(const Point& p) { return Point{copy(p.x.get()), copy(p.y.get()), copy(p.z.get()), copy(p.t.get())}; }

// out starts as a copy of p only so that its four BIGNUMs exist for add_into to write into.
Point add(const Field& f, const Point& p, const Point& q, const Constants& k) {
  AddScratch s;
  Point out = clone(p);
  add_into(f, s, out, p, q, k);
  return out;
}

// Right-to-left: at step i, base holds 2^i P and is added into q when bit i of s is set. For s = 5
// (binary 101): at i=0, q=P and base=2P; at i=1, base=4P; at i=2, q=5P, with no doubling after the
// top bit.
Point mul(const Field& f, const BIGNUM* s, const Point& p, const Constants& k) {
  AddScratch scratch;
  Point q = neutral();
  Point base = clone(p);
  const int bits = BN_num_bits(s);
  for (int i = 0; i < bits; ++i) {
    if (BN_is_bit_set(s, i)) add_into(f, scratch, q, q, base, k);
    if (i + 1 < bits) add_into(f, scratch, base, base, base, k);
  }
  return q;
}

// Compares projectively, checking X1 Z2 = X2 Z1 and Y1 Z2 = Y2 Z1, so equal points with different
// Z still match; T is not compared.
bool equal(const Field& f, const Point& p, const Point& q) {
  if (!BN_is_zero(f.sub(f.mul(p.x.get(), q.z.get()).get(), f.mul(q.x.get(), p.z.get()).get()).get())) return false;
  return BN_is_zero(f.sub(f.mul(p.y.get(), q.z.get()).get(), f.mul(q.y.get(), p.z.get()).get()).get());
}

// Bit 255 carries x's sign and is cleared before y is used; recover_x then refuses a y of p or
// above.
std::optional<Point> decode(const Field& f, std::string_view s, const Constants& k) {
  if (s.size() != 32) return std::nullopt;
  Bn y = le_to_bn(s);
  const int sign = BN_is_bit_set(y.get(), 255);
  if (sign) ok(BN_clear_bit(y.get(), 255));
  auto x = recover_x(f, y.get(), sign, k);
  if (!x) return std::nullopt;
  return make_point(f, std::move(*x), std::move(y));
}

// h = SHA-512(r || key || message) read little-endian, reduced mod L.
Bn challenge(std::string_view r, std::string_view key, std::string_view message, BN_CTX* ctx, const Constants& k) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[64];
  unsigned int len = 0;
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), r.data(), r.size()) != 1 || EVP_DigestUpdate(md.get(), key.data(), key.size()) != 1 ||
      EVP_DigestUpdate(md.get(), message.data(), message.size()) != 1 ||
      EVP_DigestFinal_ex(md.get(), digest, &len) != 1 || len != sizeof digest)
    throw std::bad_alloc();
  Bn h = le_to_bn(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  // BN_nnmod leaves h in 0..L-1.
  ok(BN_nnmod(h.get(), h.get(), k.L.get(), ctx));
  return h;
}

// Members are built in declaration order: ctx first, then f, which borrows ctx.get(). Destruction
// runs the other way.
struct Session {
  Ctx ctx = new_ctx();
  const Constants& k = constants();
  Field f{copy(k.p.get()), ctx.get()};
};

}  // namespace

Point neutral() { return Point{fresh(), from_word(1), from_word(1), fresh()}; }

Point base_point() {
  Session s;
  return make_point(s.f, copy(s.k.gx.get()), copy(s.k.gy.get()));
}

std::optional<Point> decompress(std::string_view s) {
  Session session;
  return decode(session.f, s, session.k);
}

Point point_mul(const BIGNUM* scalar, const Point& p) {
  Session s;
  return mul(s.f, scalar, p, s.k);
}

bool point_equal(const Point& p, const Point& q) {
  Session s;
  return equal(s.f, p, q);
}

// One inverse of Z yields affine x and y. y is below p, which is below 2^255, so bit 255 is free
// to carry x's parity.
std::string compress(const Point& p) {
  Session s;
  Bn zi = modp_inv(s.f, p.z.get(), s.k);
  Bn x = s.f.mul(p.x.get(), zi.get());
  Bn y = s.f.mul(p.y.get(), zi.get());
  if (BN_is_odd(x.get())) ok(BN_set_bit(y.get(), 255));
  std::string out(32, '\0');
  // Pads to exactly 32 little-endian bytes; any other length throws.
  if (BN_bn2lebinpad(y.get(), reinterpret_cast<unsigned char*>(out.data()), 32) != 32) throw std::bad_alloc();
  return out;
}

}  // namespace ed25519_detail

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  using namespace ed25519_detail;
  if (public_key.size() != 32) return false;
  if (signature.size() != 64) return false;
  try {
    Session s;
    auto a = decode(s.f, public_key, s.k);
    if (!a) return false;
    // R's bytes are kept as received, because the hash reads these bytes and not a re-encoding.
    const std::string_view r_bytes = signature.substr(0, 32);
    auto r = decode(s.f, r_bytes, s.k);
    if (!r) return false;
    Bn big_s = le_to_bn(signature.substr(32, 32));
    if (BN_cmp(big_s.get(), s.k.L.get()) >= 0) return false;
    Bn h = challenge(r_bytes, public_key, message, s.ctx.get(), s.k);
    // [S]B is one side of the equation and R + [h]A the other.
    Point sb = mul(s.f, big_s.get(), make_point(s.f, copy(s.k.gx.get()), copy(s.k.gy.get())), s.k);
    Point rhs = add(s.f, *r, mul(s.f, h.get(), *a, s.k), s.k);
    return equal(s.f, sb, rhs);
  } catch (...) {
    return false;
  }
}

}  // namespace tyndle
