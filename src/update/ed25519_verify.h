// Ed25519 signature verification: pure Ed25519 (no context string, no
// prehashing), verification only. The program holds no private key.
//
// The arithmetic is done on plain integers modulo the field prime p and the
// group order L (OpenSSL's BIGNUM as the integer type, SHA-512 from EVP), so
// that every accept and reject rule is decided here and not by a library's
// choices:
//   - the key must be 32 bytes and the signature 64 bytes;
//   - a point encoding whose y (bit 255 cleared) is p or above is refused, and
//     so is x = 0 with the sign bit set, and a y with no square root;
//   - S (bytes 32..63, little-endian) must be below L;
//   - h = SHA-512(R bytes || key bytes || message) mod L, over the bytes as
//     received;
//   - the equation is the cofactorless [S]B = R + [h]A, R compared as a
//     point. Nothing else is refused: small-order keys and R are accepted.
// Not constant time; it only ever sees public data.
//
// Thread-safety: no shared mutable state; any thread may call at once.
#pragma once

#include <openssl/bn.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tyndle {

// True when `signature` is a valid signature of `message` by `public_key`.
// Never throws: every malformed input, and any internal failure, is false.
bool verify(std::string_view public_key, std::string_view message, std::string_view signature);

namespace ed25519_detail {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A point in extended coordinates (X, Y, Z, T): x = X/Z, y = Y/Z, xy = T/Z.
struct Point {
  Bn x, y, z, t;
};

// The neutral element (0, 1, 1, 0) and the base point B.
Point neutral();
Point base_point();

// The point an encoding stands for, or none when it is not 32 bytes or not a
// valid encoding. Throws std::bad_alloc only.
std::optional<Point> decompress(std::string_view s);
// [s]P by right-to-left double-and-add; s = 0 gives the neutral element.
Point point_mul(const BIGNUM* s, const Point& p);
bool point_equal(const Point& p, const Point& q);
// The canonical 32-byte encoding (y little-endian, x's low bit in bit 255).
// Used to build test inputs; verification never re-encodes.
std::string compress(const Point& p);

}  // namespace ed25519_detail
}  // namespace tyndle
