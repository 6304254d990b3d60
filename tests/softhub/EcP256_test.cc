#include "softhub/EcP256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "SoftHubTestUtil.h"

namespace velto {
namespace {

TEST(EcP256, SignaturesVerifyAndAreAlwaysSixtyFourBytes) {
  EcP256::KeyPtr key = EcP256::Generate();
  ASSERT_TRUE(key);
  std::vector<unsigned char> raw;
  ASSERT_TRUE(EcP256::RawPublicKey(key.get(), raw));
  ASSERT_EQ(raw.size(), 64u);
  EcP256::KeyPtr publicOnly = EcP256::PublicKeyFromRaw(raw.data());
  ASSERT_TRUE(publicOnly);

  // Enough signatures that some r or s has leading zero bytes and must be right-aligned.
  const std::vector<unsigned char> data = {'k', 'e', 'y', 's'};
  for (int i = 0; i < 300; ++i) {
    std::vector<unsigned char> rs;
    ASSERT_EQ(EcP256::SignSha256(key.get(), data.data(), data.size(), rs), EcP256::SignResult::OK);
    ASSERT_EQ(rs.size(), 64u);
    ASSERT_EQ(EcP256::VerifySha256(publicOnly.get(), data.data(), data.size(), rs.data()), 1) << i;
  }
}

TEST(EcP256, VerifyResults) {
  EcP256::KeyPtr key = EcP256::Generate();
  ASSERT_TRUE(key);
  const std::vector<unsigned char> data = {1, 2, 3};
  std::vector<unsigned char> rs;
  ASSERT_EQ(EcP256::SignSha256(key.get(), data.data(), data.size(), rs), EcP256::SignResult::OK);

  std::vector<unsigned char> flipped = rs;
  flipped[63] ^= 1;
  EXPECT_EQ(EcP256::VerifySha256(key.get(), data.data(), data.size(), flipped.data()), 0);
  const std::vector<unsigned char> other = {1, 2, 4};
  EXPECT_EQ(EcP256::VerifySha256(key.get(), other.data(), other.size(), rs.data()), 0);
  const std::vector<unsigned char> zeros(64, 0);  // r = s = 0 is no signature at all
  EXPECT_LE(EcP256::VerifySha256(key.get(), data.data(), data.size(), zeros.data()), 0);

  EXPECT_EQ(EcP256::VerifyResultToStatus(1), Status::OK);
  EXPECT_EQ(EcP256::VerifyResultToStatus(0), Status::CRYPTO_VERIFY_FAILD);
  EXPECT_EQ(EcP256::VerifyResultToStatus(-1), Status::CRYPTO_ERROR);
  EXPECT_EQ(EcP256::VerifyResultToStatus(-2), Status::FAIL);
  EXPECT_EQ(EcP256::VerifyResultToStatus(2), Status::FAIL);
}

TEST(EcP256, PointsOffTheCurveAreRefused) {
  std::vector<unsigned char> raw(64, 0);
  EXPECT_FALSE(EcP256::PublicKeyFromRaw(raw.data()));
  EcP256::KeyPtr key = EcP256::Generate();
  ASSERT_TRUE(EcP256::RawPublicKey(key.get(), raw));
  raw[63] ^= 1;
  EXPECT_FALSE(EcP256::PublicKeyFromRaw(raw.data()));
}

TEST(EcP256, PemForms) {
  EcP256::KeyPtr key = EcP256::Generate();
  std::string publicPem, privatePem;
  ASSERT_TRUE(EcP256::WritePublicPem(key.get(), publicPem));
  ASSERT_TRUE(EcP256::WritePrivatePem(key.get(), privatePem));
  EXPECT_EQ(publicPem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(privatePem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << privatePem.substr(0, 40);
  EXPECT_EQ(privatePem.find("ENCRYPTED"), std::string::npos);

  EcP256::KeyPtr publicKey = EcP256::ReadPublicPem(publicPem);
  EcP256::KeyPtr privateKey = EcP256::ReadPrivatePem(privatePem);
  ASSERT_TRUE(publicKey);
  ASSERT_TRUE(privateKey);
  std::vector<unsigned char> a, b, c;
  ASSERT_TRUE(EcP256::RawPublicKey(key.get(), a));
  ASSERT_TRUE(EcP256::RawPublicKey(publicKey.get(), b));
  ASSERT_TRUE(EcP256::RawPublicKey(privateKey.get(), c));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);

  // Keys written by OpenSSL's own traditional writer read the same way.
  const testing::PemKey fixture = testing::MakePemKey();
  EXPECT_TRUE(EcP256::ReadPrivatePem(fixture.privatePem));
  EXPECT_TRUE(EcP256::ReadPublicPem(fixture.publicPem));
  EXPECT_FALSE(EcP256::ReadPrivatePem(fixture.publicPem));
  EXPECT_FALSE(EcP256::ReadPublicPem("not pem"));
}

}  // namespace
}  // namespace velto
