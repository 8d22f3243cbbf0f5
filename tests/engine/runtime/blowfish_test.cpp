// Blowfish: published vectors (single blocks are CBC with a zero IV), CBC chaining, and the
// engine's buffer rules (whole blocks in place, clear tail, chain reset after every buffer).
#include "engine/runtime/blowfish.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/md5.h"

namespace vaskor {
namespace {

// Two characters make one byte, so "4EF9" gives 0x4E and 0xF9. The loop condition drops a trailing
// odd digit, and an empty text gives an empty vector.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// A refused key is reported through EXPECT_TRUE in the calling test, but the context is still
// returned and the test goes on with it. Leaving out the IV starts the chain from zeros.
std::unique_ptr<TBlowfishContext> ContextOf(const std::vector<uint8_t>& key, const uint8_t* iv = nullptr) {
  auto context = std::make_unique<TBlowfishContext>();
  EXPECT_TRUE(BlowfishInit(*context, key.data(), key.size(), iv));
  return context;
}

struct TBlockVector {
  std::string key;  // hex
  const char* plain;
  const char* cipher;
};

TEST(Blowfish, PublishedSingleBlockVectors) {
  const TBlockVector vectors[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
      // Text keys: 26 bytes, and 17 bytes (the key bytes repeat cyclically).
      {"6162636465666768696A6B6C6D6E6F707172737475767778797A", "424C4F5746495348", "324ED0FEF413A203"},
      {"57686F206973204A6F686E2047616C743F", "FEDCBA9876543210", "CC91732B8022F684"},
  };
  for (const TBlockVector& v : vectors) {
    auto context = ContextOf(FromHex(v.key));
    std::vector<uint8_t> plain = FromHex(v.plain), cipher = FromHex(v.cipher);
    uint8_t block[8];
    // The chain is still the zero IV, and XOR with zeros leaves the plain block as it is, so one
    // CBC step yields the published single-block cipher.
    BlowfishEncryptCBC(*context, plain.data(), block);
    EXPECT_EQ(std::memcmp(block, cipher.data(), 8), 0) << "key " << v.key;
    // Encryption left its ciphertext in the chain. Without this reset the decrypted block would
    // come out XORed with that ciphertext instead of with the IV.
    BlowfishResetChain(*context);
    // Source and destination are the same block, so the routine has to keep the ciphertext for the
    // chain before it overwrites it.
    BlowfishDecryptCBC(*context, block, block);
    EXPECT_EQ(std::memcmp(block, plain.data(), 8), 0) << "key " << v.key;
  }
}

TEST(Blowfish, PublishedCbcVector) {
  std::vector<uint8_t> key = FromHex("0123456789ABCDEFF0E1D2C3B4A59687");
  std::vector<uint8_t> iv = FromHex("FEDCBA9876543210");
  auto context = ContextOf(key, iv.data());
  uint8_t data[32] = "7654321 Now is the time for ";  // 29 bytes with the zero, padded with zeros
  std::vector<uint8_t> expected = FromHex("6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
  uint8_t original[32];
  std::memcpy(original, data, sizeof(data));

  // Four calls in order, each in place: every block is mixed with the ciphertext before it, so a
  // skipped or swapped call would change all later blocks.
  for (int i = 0; i < 32; i += 8) BlowfishEncryptCBC(*context, data + i, data + i);
  EXPECT_EQ(std::memcmp(data, expected.data(), 32), 0);
  EXPECT_EQ(std::memcmp(context->Chain, expected.data() + 24, 8), 0) << "the chain is the last ciphertext";

  // The reset goes back to the IV given at initialisation, not to zeros, which the next comparison
  // proves with a non-zero IV.
  BlowfishResetChain(*context);
  EXPECT_EQ(std::memcmp(context->Chain, iv.data(), 8), 0);
  for (int i = 0; i < 32; i += 8) BlowfishDecryptCBC(*context, data + i, data + i);
  EXPECT_EQ(std::memcmp(data, original, 32), 0);

  // The buffer routine is the same chaining from the IV.
  BlowfishResetChain(*context);
  // The loop above has decrypted the data in place, so this call starts from the plain text again.
  // 32 bytes are four whole blocks and leave no clear tail.
  BlowfishEncryptBuffer(*context, data, 32);
  EXPECT_EQ(std::memcmp(data, expected.data(), 32), 0);
}

TEST(Blowfish, EmptyKeyIsRefused) {
  TBlowfishContext context;
  EXPECT_FALSE(BlowfishInit(context, "", 0));
  EXPECT_FALSE(BlowfishInit(context, nullptr, 8));
}

TEST(Blowfish, PasswordContextUsesTheMd5OfThePassword) {
  auto fromPassword = MakeBlowfishContext("secret");
  TMD5Digest key = MD5DigestString("secret");
  TBlowfishContext direct;
  // ASSERT, since after a refused key the comparison below would read a context that was not
  // filled.
  ASSERT_TRUE(BlowfishInit(direct, key.data(), key.size()));
  // The comparison covers every byte of the struct, chain and any padding included. A new field
  // that initialisation leaves unset would make it fail.
  EXPECT_EQ(std::memcmp(fromPassword.get(), &direct, sizeof(direct)), 0);
  const uint8_t zero[8] = {};
  EXPECT_EQ(std::memcmp(fromPassword->IV, zero, 8), 0);
}

// GoogleTest builds a new fixture for each test, so a chain left over from one test cannot reach
// the next.
class BlowfishBuffer : public ::testing::Test {
 protected:
  std::unique_ptr<TBlowfishContext> context_ = MakeBlowfishContext("table password");
};

TEST_F(BlowfishBuffer, WholeBlocksChangeAndTheTailStaysClear) {
  // 20 bytes are two whole blocks of 8 and a tail of 4; the bytes 1 to 20 all differ, so a moved
  // byte shows.
  std::vector<uint8_t> plain(20);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i + 1);
  std::vector<uint8_t> data = plain;
  BlowfishEncryptBuffer(*context_, data.data(), data.size());
  EXPECT_NE(std::memcmp(data.data(), plain.data(), 8), 0);
  EXPECT_NE(std::memcmp(data.data() + 8, plain.data() + 8, 8), 0);
  EXPECT_EQ(std::memcmp(data.data() + 16, plain.data() + 16, 4), 0);
  BlowfishDecryptBuffer(*context_, data.data(), data.size());
  EXPECT_EQ(data, plain);
}

TEST_F(BlowfishBuffer, EveryBufferStartsFromTheIv) {
  std::vector<uint8_t> first(64, 0x5A), second(64, 0x5A);
  BlowfishEncryptBuffer(*context_, first.data(), first.size());
  // Equal input gives equal output here because the first call put the chain back to the IV; a
  // chain carried over would make the buffers differ.
  BlowfishEncryptBuffer(*context_, second.data(), second.size());
  EXPECT_EQ(first, second);
  BlowfishDecryptBuffer(*context_, first.data(), first.size());
  BlowfishDecryptBuffer(*context_, second.data(), second.size());
  EXPECT_EQ(first, std::vector<uint8_t>(64, 0x5A));
  EXPECT_EQ(second, first);
}

// Three identical blocks would encrypt to three identical ones without chaining.
TEST_F(BlowfishBuffer, EqualBlocksEncryptDifferently) {
  std::vector<uint8_t> data(24, 0x11);
  BlowfishEncryptBuffer(*context_, data.data(), data.size());
  EXPECT_NE(std::memcmp(data.data(), data.data() + 8, 8), 0);
  EXPECT_NE(std::memcmp(data.data() + 8, data.data() + 16, 8), 0);
}

TEST_F(BlowfishBuffer, ShortBuffersStayUnchanged) {
  for (size_t length : {0u, 1u, 7u}) {
    std::vector<uint8_t> data(length, 0x33);
    BlowfishEncryptBuffer(*context_, data.data(), data.size());
    EXPECT_EQ(data, std::vector<uint8_t>(length, 0x33)) << length;
    BlowfishDecryptBuffer(*context_, data.data(), data.size());
    EXPECT_EQ(data, std::vector<uint8_t>(length, 0x33)) << length;
  }
  // A null pointer is accepted with length 0; the test passes when the call returns.
  BlowfishEncryptBuffer(*context_, nullptr, 0);
}

// The passwords differ in the case of the last letter alone, so folding case before hashing would
// fail here.
TEST_F(BlowfishBuffer, ADifferentPasswordGivesDifferentCiphertext) {
  auto other = MakeBlowfishContext("table passworD");
  std::vector<uint8_t> a(16, 0), b(16, 0);
  BlowfishEncryptBuffer(*context_, a.data(), a.size());
  BlowfishEncryptBuffer(*other, b.data(), b.size());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vaskor
