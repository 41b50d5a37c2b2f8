// Ed25519 verification: the published test vectors, the edge encodings whose
// acceptance or refusal is part of the contract, and a differential run
// against OpenSSL's own Ed25519 preceded by the checks it makes differently.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "update/ed25519_verify.h"

namespace tyndle {
namespace {

// Turns each pair of hex digits into one byte. The loop needs i + 1 < size, so an odd trailing
// digit is dropped and an empty string gives an empty result.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One published case: a 32-byte key, a message of any length and a 64-byte signature. The name is
// streamed into failure messages.
struct Vector {
  const char* name;
  std::string key;
  std::string message;
  std::string signature;
};

// RFC 8032 section 7.1.
std::vector<Vector> rfc_vectors() {
  // Built anew on each call. The messages run from empty, through one and two bytes, to a longer
  // one, so the empty-message path is covered.
  return {
      {"TEST 1", unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "",
       unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
             "595bbe24655141438e7a100b")},
      {"TEST 2", unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), unhex("72"),
       unhex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb"
             "4302aeeb00d291612bb0c00")},
      {"TEST 3", unhex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"), unhex("af82"),
       unhex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e97"
             "16ed28dc027beceea1ec40a")},
      {"TEST SHA(abc)", unhex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"),
       unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44236"
             "43ce80e2a9ac94fa54ca49f"),
       unhex("dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c1"
             "38ac17ad9bef1177331a704")},
  };
}

// Takes the string by value, so the caller's copy stays intact. Bits count from the low bit of
// byte 0, so bit 255 is the top bit of byte 31 (the sign bit of an encoded point). The caller must
// keep bit below 8 * s.size().
std::string flip(std::string s, size_t bit) {
  s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
  return s;
}

// Every RFC vector must verify. The name tells which one failed.
TEST(Ed25519, PublishedVectorsVerify) {
  for (const auto& v : rfc_vectors()) EXPECT_TRUE(verify(v.key, v.message, v.signature)) << v.name;
}

// Under the address and undefined-behaviour sanitizers each verification
// costs far more, so the loops below take a spread sample there (every bit
// position still occurs across the vectors, and the top byte of every 32-byte
// field, which holds the sign bit and decides y >= p and S >= L, is always
// taken whole); the full runs stay in the other builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces AddressSanitizer with the macro tested first, Clang through __has_feature. The
// nested #if keeps __has_feature(...) away from compilers that do not define it.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
// With step 4, vector i flips only bits whose position mod 4 equals i mod 4. The four vectors
// cover all four residues, so every position is tested by some vector. For example, vector 2 flips
// bits 2, 6, 10, … plus all of bits 248–255 of each 256-bit part.
constexpr size_t kBitStep = kSanitized ? 4 : 1;
constexpr int kDifferentialRounds = kSanitized ? 600 : 3000;

// Whether the `index`-th vector flips `bit` (of a field made of 32-byte parts).
bool sampled(size_t index, size_t bit) { return bit % 256 >= 248 || bit % kBitStep == index % kBitStep; }

// Each flip must be refused, whether it breaks decoding, the range of S or the equation.
TEST(Ed25519, AnyFlippedBitOfKeySignatureOrMessageIsRefused) {
  const auto vectors = rfc_vectors();
  for (size_t i = 0; i < vectors.size(); ++i) {
    const auto& v = vectors[i];
    // The signature is R in bits 0–255 and S in bits 256–511. Because sampled() reduces the bit
    // mod 256, the top byte of S (bits 504–511) is also always taken whole.
    for (size_t bit = 0; bit < 512; ++bit) {
      if (!sampled(i, bit)) continue;
      EXPECT_FALSE(verify(v.key, v.message, flip(v.signature, bit))) << v.name << " signature bit " << bit;
    }
    for (size_t bit = 0; bit < 256; ++bit) {
      if (!sampled(i, bit)) continue;
      EXPECT_FALSE(verify(flip(v.key, bit), v.message, v.signature)) << v.name << " key bit " << bit;
    }
    // Runs zero times for TEST 1, whose message is empty.
    for (size_t bit = 0; bit < v.message.size() * 8; ++bit) {
      if (!sampled(i, bit)) continue;
      EXPECT_FALSE(verify(v.key, flip(v.message, bit), v.signature)) << v.name << " message bit " << bit;
    }
  }
}

// Each vector is checked with the next vector's key (the last takes the first's), and with its
// message plus one NUL byte. The NUL case shows that the length, not a terminator, bounds the
// message.
TEST(Ed25519, AnotherVectorsKeyOrAnExtraMessageByteIsRefused) {
  const auto v = rfc_vectors();
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_FALSE(verify(v[(i + 1) % v.size()].key, v[i].message, v[i].signature)) << v[i].name;
    EXPECT_FALSE(verify(v[i].key, v[i].message + '\0', v[i].signature)) << v[i].name;
  }
}

TEST(Ed25519, WrongLengthsAreRefused) {
  // Uses TEST 2. Keys of 31, 33 and 0 bytes, then signatures of 63, 65 and 0 bytes, must each be
  // refused.
  const auto v = rfc_vectors()[1];
  for (const std::string& key : {v.key.substr(0, 31), v.key + '\0', std::string()})
    EXPECT_FALSE(verify(key, v.message, v.signature)) << key.size();
  for (const std::string& sig : {v.signature.substr(0, 63), v.signature + '\0', std::string()})
    EXPECT_FALSE(verify(v.key, v.message, sig)) << sig.size();
}

// Encodings used below (32 bytes each, little-endian y with the sign in bit 255).
const std::string kNeutral = unhex("0100000000000000000000000000000000000000000000000000000000000000");
// kNeutral with bit 255 set: y = 1 with the sign bit, which claims a negative x where x is 0.
const std::string kNeutralSignBit = unhex("0100000000000000000000000000000000000000000000000000000000000080");
const std::string kMinusOne = unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // (0, -1)
const std::string kMinusOneSignBit = unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
// y = p itself. The low byte 0xed is 256 − 19, and the top byte 0x7f leaves the sign clear.
// kYisPPlus1 raises the low byte by one.
const std::string kYisP = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const std::string kYisPPlus1 = unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // 1 + p
const std::string kAllFF(32, '\xff');
const std::string kNoSquareRoot = unhex("0200000000000000000000000000000000000000000000000000000000000000");
const std::string kMinusB = unhex("58666666666666666666666666666666666666666666666666666666666666e6");
const std::string kZero32(32, '\0');
// L written little-endian. kLMinus1 lowers its low byte by one, and k2L doubles it (0xed·2 =
// 0x1da, so the low byte becomes 0xda with a carry).
const std::string kL = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
const std::string kLMinus1 = unhex("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
const std::string k2L = unhex("daa7ebb934c624b0ac39ef45bdf3bd2900000000000000000000000000000020");
// A = [a]B + T for a point T of order 8, and R = [r]B, S = r + h·a mod L:
// a cofactored check accepts both signatures, the cofactorless equation only
// the one whose h is a multiple of 8.
const std::string kMixedKey = unhex("d3d893181a6ea749a7bdd628c1577ec51f39b355e7cd7e500737829362414f6b");
// Three literals concatenated into one 64-byte signature. Its first 32 bytes, R, equal those of
// kMixedSigHMod8Is0; only S differs, because h depends on the message.
const std::string kMixedSigHMod8Is4 = unhex(
    "5ab06dc1c18a76b3fc79deaf230d4f3dc79137bf64b2b521a5f983877625054e9e95e745e4d55ffaf0660ec05c055a1437b1fad0a9aff96b6f"
    "35"
    "adcce0582e0f");
const std::string kMixedSigHMod8Is0 = unhex(
    "5ab06dc1c18a76b3fc79deaf230d4f3dc79137bf64b2b521a5f983877625054ea59a62d9b6e90d3acc49850706716a59dab3d038434c55ff20"
    "8a02cae6eebd0e");
const std::string kOrder8 = unhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");

struct EdgeCase {
  const char* what;
  std::string key;
  std::string message;
  std::string signature;
  bool expected;
};

// The cases test that S must lie below L even when the equation holds mod L, that y must lie below
// p, that x = 0 may not carry the sign bit, and that the equation is checked without the cofactor.
// For R = −B and S = L − 1, [S]B = −B = R, and [h]A is neutral for any h, so every message
// verifies.
TEST(Ed25519, EdgeEncodingsAreDecidedByTheRules) {
  const std::vector<EdgeCase> cases = {
      // With A and R neutral, [S]B = R + [h]A holds exactly when [S]B is neutral.
      {"neutral key and R, S = 0", kNeutral, "x", kNeutral + kZero32, true},
      {"neutral key and R, S = L (equation holds for S mod L)", kNeutral, "x", kNeutral + kL, false},
      {"neutral key and R, S = 2L", kNeutral, "x", kNeutral + k2L, false},
      {"neutral key and R, S = 2^256 - 1", kNeutral, "x", kNeutral + kAllFF, false},
      {"neutral key, R = -B, S = L - 1 still allowed", kNeutral, "x", kMinusB + kLMinus1, true},
      {"neutral key, R = -B, S = L - 1, other message", kNeutral, "", kMinusB + kLMinus1, true},
      {"key x = 0 with the sign bit (neutral)", kNeutralSignBit, "x", kNeutral + kZero32, false},
      {"R x = 0 with the sign bit (neutral)", kNeutral, "x", kNeutralSignBit + kZero32, false},
      {"key (0, -1) with the sign bit", kMinusOneSignBit, "small 1", kNeutral + kZero32, false},
      {"key y = p", kYisP, "x", kNeutral + kZero32, false},
      {"key y = p + 1, the neutral element written past p", kYisPPlus1, "x", kNeutral + kZero32, false},
      {"R y = p + 1", kNeutral, "x", kYisPPlus1 + kZero32, false},
      {"key of 32 bytes 0xff (y past p, sign bit)", kAllFF, "x", kNeutral + kZero32, false},
      {"key y without a square root", kNoSquareRoot, "x", kNeutral + kZero32, false},
      {"R y without a square root", kNeutral, "x", kNoSquareRoot + kZero32, false},
      // (0, -1) has order 2: R + [h]A is neutral exactly when h is even.
      {"order-2 key, h even", kMinusOne, "small 1", kNeutral + kZero32, true},
      {"order-2 key, h even (2)", kMinusOne, "small 2", kNeutral + kZero32, true},
      {"order-2 key, h odd", kMinusOne, "small 0", kNeutral + kZero32, false},
      {"order-2 key, h odd (3)", kMinusOne, "small 3", kNeutral + kZero32, false},
      {"order-8 R and key, S = 0, equation false", kOrder8, "x", kOrder8 + kZero32, false},
      {"key with an order-8 component, h = 0 mod 8", kMixedKey, "message 2", kMixedSigHMod8Is0, true},
      {"key with an order-8 component, h = 4 mod 8 (cofactorless)", kMixedKey, "message 0", kMixedSigHMod8Is4, false},
  };
  // Both outcomes are compared, so an edge that is wrongly accepted fails as surely as one that is
  // wrongly refused.
  for (const auto& c : cases) EXPECT_EQ(verify(c.key, c.message, c.signature), c.expected) << c.what;
}

// Exercises the ed25519_detail helpers directly, below the level of verify().
TEST(Ed25519, DecodingKeepsTheNeutralElementAndTheSmallOrderPoints) {
  using namespace ed25519_detail;
  const auto neutral_point = decompress(kNeutral);
  ASSERT_TRUE(neutral_point);
  EXPECT_TRUE(point_equal(*neutral_point, neutral()));
  EXPECT_TRUE(decompress(kMinusOne));
  EXPECT_FALSE(decompress(kMinusOneSignBit));
  // A 31-byte input decodes to nothing.
  EXPECT_FALSE(decompress(kNeutral.substr(0, 31)));
  const auto t8 = decompress(kOrder8);
  ASSERT_TRUE(t8);
  BIGNUM* four = BN_new();
  BIGNUM* eight = BN_new();
  BN_set_word(four, 4);
  BN_set_word(eight, 8);
  // [8]T is neutral but [4]T is not. T's order therefore divides 8 but not 4, so it is exactly 8.
  EXPECT_TRUE(point_equal(point_mul(eight, *t8), neutral()));
  EXPECT_FALSE(point_equal(point_mul(four, *t8), neutral()));
  BN_free(four);
  BN_free(eight);
  EXPECT_EQ(compress(base_point()), unhex("5866666666666666666666666666666666666666666666666666666666666666"));
  // Decompressing −B and compressing again must give the same 32 bytes, sign bit included.
  EXPECT_EQ(compress(*decompress(kMinusB)), kMinusB);
}

// ---------------------------------------------------------------- differential

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// OpenSSL's Ed25519 verification, preceded by what it decides differently:
// it reduces a key's y past p and takes x = 0 with the sign bit for x = 0.
// R needs no check: OpenSSL compares R's bytes with a canonical encoding.
bool reference_verify(const std::string& key, const std::string& message, const std::string& signature) {
  // Lengths come first, because y[31] below needs 32 bytes. Any other length is refused, as verify
  // must do.
  if (key.size() != 32 || signature.size() != 64) return false;
  std::string y = key;
  const bool sign = (y[31] & 0x80) != 0;
  // The sign bit is cleared here so that y can be compared with p and with the unsigned encodings
  // of 1 and p − 1.
  y[31] = static_cast<char>(y[31] & 0x7f);
  // y >= p: p = 0x7fff..ffed little-endian.
  bool below_p = false;
  // y ≥ p only when byte 0 ≥ 0xed, bytes 1–30 are all 0xff and byte 31 is 0x7f; any single smaller
  // byte puts y below p. kYisP (0xed) and kYisPPlus1 (0xee) are refused here.
  if (static_cast<unsigned char>(y[0]) < 0xed) below_p = true;
  for (int i = 1; i < 31 && !below_p; ++i)
    if (static_cast<unsigned char>(y[i]) != 0xff) below_p = true;
  if (!below_p && static_cast<unsigned char>(y[31]) != 0x7f) below_p = true;
  if (!below_p) return false;
  // x = 0 exactly for y = 1 and y = p - 1.
  const std::string one = kNeutral, minus_one = kMinusOne;
  // A stored y equal to kNeutral's or kMinusOne's bytes means y = 1 or y = p − 1.
  if (sign && (y == one || y == minus_one)) return false;

  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(key.data()), key.size()),
               &EVP_PKEY_free);
  if (!pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, hence the null type. The message is verified in one call
  // below.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL returns 1 only for a valid signature. Zero and negative error codes both map to false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// key holds the raw public key; pkey owns the private key and is freed with it.
struct Signer {
  std::string key;
  PkeyPtr pkey{nullptr, &EVP_PKEY_free};
  std::string sign(const std::string& message) const {
    MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    // The EXPECTs record a failure but do not stop, so a failed signing still returns the 64-byte
    // buffer.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    return sig;
  }
};

// The seed comes from rng, so a fixed rng seed yields the same eight keys on every run.
Signer make_signer(std::mt19937_64& rng) {
  std::array<unsigned char, 32> seed;
  for (auto& b : seed) b = static_cast<unsigned char>(rng());
  Signer s;
  s.pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  size_t len = 32;
  s.key.assign(32, '\0');
  // len is both the buffer size going in and the written size coming out.
  EVP_PKEY_get_raw_public_key(s.pkey.get(), reinterpret_cast<unsigned char*>(s.key.data()), &len);
  return s;
}

// Each byte keeps the low 8 bits of one draw.
std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Small-order points and encodings that a reducing decoder would accept.
const std::vector<std::string>& odd_encodings() {
  // Built once, on the first call. Several entries come in pairs that differ only in bit 255, such
  // as kOrder8 with its top byte 0x7a raised to 0xfa, so both signs of one y are tried.
  static const std::vector<std::string> v = {kNeutral,
                                             kNeutralSignBit,
                                             kMinusOne,
                                             kMinusOneSignBit,
                                             kYisP,
                                             kYisPPlus1,
                                             kAllFF,
                                             kNoSquareRoot,
                                             kOrder8,
                                             kZero32,
                                             unhex("0000000000000000000000000000000000000000000000000000000000000080"),
                                             unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
                                             unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
                                             unhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
                                             unhex("efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
                                             unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")};
  return v;
}

TEST(Ed25519, AgreesWithTheReferenceOnRandomAndMalformedInputs) {
  // A fixed seed draws the same inputs on every run, so a reported round number reproduces.
  std::mt19937_64 rng(20261217);
  std::vector<Signer> signers;
  for (int i = 0; i < 8; ++i) signers.push_back(make_signer(rng));
  int accepted = 0;
  constexpr int kRounds = kDifferentialRounds;
  for (int round = 0; round < kRounds; ++round) {
    const Signer& signer = signers[rng() % signers.size()];
    // Message lengths range from 0 to 79 bytes.
    std::string message = random_bytes(rng, rng() % 80);
    std::string key = signer.key;
    // Signing precedes the mutation, so case 0 yields a triple that must verify.
    std::string sig = signer.sign(message);
    switch (rng() % 10) {
      case 0:  // untouched
        break;
      case 1:
        sig = flip(sig, rng() % 512);
        break;
      case 2:
        key = flip(key, rng() % 256);
        break;
      case 3:
        // Skipped for an empty message, since rng() % 0 would divide by zero.
        if (!message.empty()) message = flip(message, rng() % (message.size() * 8));
        break;
      case 4:
        sig.replace(0, 32, odd_encodings()[rng() % odd_encodings().size()]);
        break;
      case 5:
        key = odd_encodings()[rng() % odd_encodings().size()];
        if (rng() % 2) sig.replace(0, 32, odd_encodings()[rng() % odd_encodings().size()]);
        // With S = 0 the equation needs R + [h]A neutral, which small-order keys and R values can
        // satisfy.
        if (rng() % 2) sig.replace(32, 32, kZero32);
        break;
      case 6:  // S raised by L or replaced by something large
        // S = L must fail the range check. Random S falls below L (just above 2^252) only about
        // one time in 16.
        sig.replace(32, 32, rng() % 2 ? kL : random_bytes(rng, 32));
        break;
      case 7:
        key = random_bytes(rng, 32);
        sig = random_bytes(rng, 64);
        // Masking the top byte to 0x0f keeps S below 2^252 and so below L. The random key and R
        // therefore reach decoding and the equation rather than the range check.
        sig[63] = static_cast<char>(sig[63] & 0x0f);
        break;
      case 8:
        // Lengths are mostly wrong; a 32-byte key or 64-byte signature can still occur by chance.
        key = random_bytes(rng, rng() % 40);
        sig = random_bytes(rng, 56 + rng() % 16);
        break;
      case 9:
        sig.replace(0, 32, random_bytes(rng, 32));
        break;
    }
    bool got = false;
    // verify must neither throw on any input nor disagree with the reference. The ASSERTs stop at
    // the first failing round.
    ASSERT_NO_THROW(got = verify(key, message, sig));
    ASSERT_EQ(got, reference_verify(key, message, sig)) << "round " << round;
    accepted += got;
  }
  // The loop is only worth something when both outcomes occur often.
  EXPECT_GT(accepted, kRounds / 20);
  EXPECT_LT(accepted, kRounds / 2);
}

}  // namespace
}  // namespace tyndle
