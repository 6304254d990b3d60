/*
 * Checks HMAC-SHA256 and AES-GCM against fixed answers and against themselves. The one-shot HMAC
 * is first pinned to a known digest, and then serves as the reference for the key object with
 * stored pads and for the single-use computation. The GCM tests seal, compare the bytes and open
 * again, then feed damaged input and wrong arguments to the decryption. The two helpers build
 * readable or counting byte vectors, so keys, IVs and messages are the same on each run.
 */
#include "core/Crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Utils.h"
#include "support/CapturingLogger.h"

namespace velto {
namespace {

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
// Counts upwards from the first byte, so Range(100, 12) is 100 to 111. The cast would wrap past
// 255; the longest use here, Range(11, 200), ends at 210.
std::vector<unsigned char> Range(unsigned char from, size_t count) {
  std::vector<unsigned char> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(from + i);
  return out;
}

// Expected values computed independently with Python's cryptography / hmac modules.
TEST(CryptoHmac, MatchesIndependentDigest) {
  const auto message = Bytes("advertisement");
  std::vector<unsigned char> out;
  ASSERT_EQ(Crypto::HmacSha256(Bytes("secret-key"), message.data(), message.size(), out), Status::OK);
  EXPECT_EQ(Utils::Data2Hex(out), "ce57641c96e0497e57482111c01859e4541ab143a4e26a0b67ad07399210c7a7");
}

// The precomputed-pad key and the keep-nothing computation give the one-shot HMAC's result, for
// keys shorter and longer than a block and messages from empty to longer than a block (a short
// one is hashed behind its pad in one piece), and after Clear the key refuses to compute until
// set.
TEST(CryptoHmac, KeyWithPrecomputedPadsMatchesTheOneShotAndClears) {
  // SHA-256 works on 64-byte blocks. The messages have 0, 13, 32, 64, 65 and 200 bytes and the
  // keys 10, 64 and 100, so both sides of the block edge are covered. HMAC hashes a key above 64
  // bytes first and pads a shorter one.
  for (const auto& message : {Bytes(""), Bytes("advertisement"), Range(3, 32), Range(5, 64), Range(9, 65),
                              Range(11, 200)})
  for (const auto& key : {Bytes("secret-key"), Range(1, 64), Range(7, 100)}) {
    std::vector<unsigned char> want;
    ASSERT_EQ(Crypto::HmacSha256(key, message.data(), message.size(), want), Status::OK);
    HmacSha256Key fixed;
    unsigned char mac[Crypto::kSha256Size];
    ASSERT_EQ(fixed.SetKey(key.data(), key.size()), Status::OK);
    for (int round = 0; round < 2; ++round) {  // the pads survive a computation
      ASSERT_EQ(fixed.Compute(message.data(), message.size(), mac), Status::OK);
      EXPECT_EQ(Utils::Data2Hex(mac, static_cast<int>(sizeof mac)), Utils::Data2Hex(want)) << key.size();
    }
    unsigned char once[Crypto::kSha256Size];
    ASSERT_EQ(HmacSha256Key::ComputeOnce(key.data(), key.size(), message.data(), message.size(), once), Status::OK);
    EXPECT_EQ(Utils::Data2Hex(once, static_cast<int>(sizeof once)), Utils::Data2Hex(want)) << key.size();
    // Clearing must not end the object's life: a computation in between fails, and setting the
    // same key again brings back the same result.
    fixed.Clear();
    EXPECT_FALSE(fixed.IsSet());
    EXPECT_EQ(fixed.Compute(message.data(), message.size(), mac), Status::FAIL);
    ASSERT_EQ(fixed.SetKey(key.data(), key.size()), Status::OK);
    ASSERT_EQ(fixed.Compute(message.data(), message.size(), mac), Status::OK);
    EXPECT_EQ(Utils::Data2Hex(mac, static_cast<int>(sizeof mac)), Utils::Data2Hex(want)) << key.size();
  }
}

TEST(CryptoGcm, SealsLikeAnIndependentPeerAndOpensAgain) {
  const auto key = Range(0, 16), iv = Range(100, 12), plain = Bytes("velto hub attribute frame");
  std::vector<unsigned char> sealed, opened;
  ASSERT_EQ(Crypto::AesGcmEncrypt(key, iv, plain.data(), plain.size(), sealed), Status::OK);
  EXPECT_EQ(Utils::Data2Hex(sealed), "6c0722d1b422d08ff91e3664f2b8428e45fc1ddff4dbbc37911c65da4db89d");
  ASSERT_EQ(Crypto::AesGcmDecrypt(key, iv, sealed.data(), sealed.size(), opened), Status::OK);
  EXPECT_EQ(opened, plain);
}

TEST(CryptoGcm, RefusesTamperingAndBadArguments) {
  const auto key = Range(0, 16), iv = Range(100, 12), plain = Bytes("payload");
  std::vector<unsigned char> sealed, out;
  ASSERT_EQ(Crypto::AesGcmEncrypt(key, iv, plain.data(), plain.size(), sealed), Status::OK);
  const struct {
    const char* name;
    size_t flip;  // byte to change; SIZE_MAX for none
    std::vector<unsigned char> key, iv;
    // The length handed to the decryption, which can be less than the buffer holds. The last two
    // cases cut it around the tag size: one byte less is a bad argument, exactly a tag is a
    // well-formed input that does not verify.
    size_t size;
    Status want;
  } cases[] = {
      {"cipher byte flipped", 0, key, iv, sealed.size(), Status::FAIL},
      {"tag byte flipped", sealed.size() - 1, key, iv, sealed.size(), Status::FAIL},
      {"wrong key", SIZE_MAX, Range(1, 16), iv, sealed.size(), Status::FAIL},
      {"wrong iv", SIZE_MAX, key, Range(1, 12), sealed.size(), Status::FAIL},
      {"short key", SIZE_MAX, Range(0, 15), iv, sealed.size(), Status::INVALID_PARAM},
      {"short iv", SIZE_MAX, key, Range(0, 11), sealed.size(), Status::INVALID_PARAM},
      {"shorter than a tag", SIZE_MAX, key, iv, Crypto::kGcmTagSize - 1, Status::INVALID_PARAM},
      {"tag only, truncated plaintext", SIZE_MAX, key, iv, Crypto::kGcmTagSize, Status::FAIL},
  };
  for (const auto& c : cases) {
    auto input = sealed;
    if (c.flip != SIZE_MAX) input[c.flip] ^= 0x01;
    // Starts non-empty, so the check below proves that a refused input also wipes what the caller
    // had in the vector.
    out = {1, 2, 3};
    testing::ScopedCapturingLogger log;
    EXPECT_EQ(Crypto::AesGcmDecrypt(c.key, c.iv, input.data(), c.size, out), c.want) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    // A tag that does not verify is told apart from the other steps in the log.
    EXPECT_EQ(log->Count("Crypto::AesGcmDecrypt(): error from EVP_DecryptFinal_ex() "), c.want == Status::FAIL ? 1u : 0u)
        << c.name;
  }
}

TEST(CryptoGcm, EmptyPlaintextIsJustATag) {
  const auto key = Range(0, 16), iv = Range(100, 12);
  // The leftover 9 shows that a successful decryption to nothing still empties the output.
  std::vector<unsigned char> sealed, opened{9};
  ASSERT_EQ(Crypto::AesGcmEncrypt(key, iv, nullptr, 0, sealed), Status::OK);
  EXPECT_EQ(sealed.size(), Crypto::kGcmTagSize);
  ASSERT_EQ(Crypto::AesGcmDecrypt(key, iv, sealed.data(), sealed.size(), opened), Status::OK);
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace velto
