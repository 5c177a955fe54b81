// AES block functions against the FIPS-197 Appendix C examples, the key
// length rules and a few fixed table entries.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "kitbag/sys_digest.h"

namespace {

// Reads two digits per byte, so a trailing odd digit is dropped: "0a1" gives the single byte 10.
// Writing the bound as i + 1 < size keeps an empty string from wrapping an unsigned subtraction.
std::vector<unsigned char> from_hex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The high four bits go first, so 0x69 becomes "69" and the text reads in the same order as
    // from_hex takes it.
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// The expected rounds follow bits / 32 + 6, so 128, 192 and 256 bits give 10, 12 and 14.
struct Fips197Case {
  int bits;
  const char* key;
  const char* cipher;
  uint32_t rounds;
};

const Fips197Case kAppendixC[] = {
    {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 10},
    {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191", 12},
    {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089",
     14},
};
const char* kPlain = "00112233445566778899aabbccddeeff";

TEST(Aes, AppendixCVectorsEncryptAndDecrypt) {
  const auto plain = from_hex(kPlain);
  for (const auto& c : kAppendixC) {
    const auto key = from_hex(c.key);
    // Zeroing matters because the schedules are compared whole with memcmp. A 128-bit key fills
    // only 44 words, and the words after them must be equal too.
    aes_schedule enc{}, dec{};
    // Byte and bit lengths choose the same schedule.
    ASSERT_EQ(aes_encrypt_key(key.data(), static_cast<int>(key.size()), &enc), 0);
    aes_schedule by_bits{};
    ASSERT_EQ(aes_encrypt_key(key.data(), c.bits, &by_bits), 0);
    EXPECT_EQ(std::memcmp(&enc, &by_bits, sizeof enc), 0);
    EXPECT_EQ(enc.rounds, c.rounds);
    ASSERT_EQ(aes_decrypt_key(key.data(), c.bits, &dec), 0);

    std::array<unsigned char, 16> out{}, back{};
    ASSERT_EQ(aes_encrypt(plain.data(), out.data(), &enc), 0);
    // to_hex returns a std::string, so this compares the text and not two pointers.
    EXPECT_EQ(to_hex(out.data(), out.size()), c.cipher) << c.bits;
    ASSERT_EQ(aes_decrypt(out.data(), back.data(), &dec), 0);
    EXPECT_EQ(to_hex(back.data(), back.size()), kPlain) << c.bits;

    // In place works too.
    std::array<unsigned char, 16> block;
    std::copy(plain.begin(), plain.end(), block.begin());
    // Input and output may be the same block because all four words are loaded before the first
    // one is stored.
    aes_encrypt(block.data(), block.data(), &enc);
    aes_decrypt(block.data(), block.data(), &dec);
    EXPECT_EQ(to_hex(block.data(), block.size()), kPlain);
  }
}

TEST(Aes, FixedSizeKeyFunctionsMatchTheChooser) {
  // The 32-byte key serves all three sizes, since the shorter ones read just its first 16 or 24
  // bytes.
  const auto key = from_hex(kAppendixC[2].key);
  aes_schedule a{}, b{};
  aes_encrypt_key128(key.data(), &a);
  aes_encrypt_key(key.data(), 16, &b);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  // The schedules are reused without clearing. Both have gone through the same sequence of sizes,
  // so words left over from an earlier key still match.
  aes_decrypt_key192(key.data(), &a);
  aes_decrypt_key(key.data(), 24, &b);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  aes_encrypt_key256(key.data(), &a);
  aes_encrypt_key(key.data(), 32, &b);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(Aes, OtherKeyLengthsAndBadSchedulesAreRefused) {
  const unsigned char key[32] = {};
  aes_schedule s{};
  // Only 16, 24, 32, 128, 192 and 256 are accepted, so neighbours such as 15, 17 and 127 must fail
  // and not be rounded to a valid size.
  for (int length : {0, 8, 15, 17, 20, 31, 33, 64, 127, 512}) {
    EXPECT_EQ(aes_encrypt_key(key, length, &s), -1) << length;
    EXPECT_EQ(aes_decrypt_key(key, length, &s), -1) << length;
  }
  EXPECT_EQ(aes_encrypt_key(nullptr, 16, &s), -1);
  EXPECT_EQ(aes_decrypt_key(key, 16, nullptr), -1);

  unsigned char block[16] = {};
  // Starting from a good schedule leaves the altered round count as the sole reason for the
  // refusals below.
  ASSERT_EQ(aes_encrypt_key256(key, &s), 0);
  for (uint32_t rounds : {0u, 9u, 11u, 13u, 15u}) {
    s.rounds = rounds;
    EXPECT_EQ(aes_encrypt(block, block, &s), -1) << rounds;
    EXPECT_EQ(aes_decrypt(block, block, &s), -1) << rounds;
  }
}

TEST(Aes, TablesHoldTheFips197Values) {
  // S(0) = 0x63, S(0x53) = 0xED, InvS(0x63) = 0, as little-endian columns.
  EXPECT_EQ(t_fl[0][0x00], 0x63u);
  EXPECT_EQ(t_fl[0][0x53], 0xEDu);
  EXPECT_EQ(t_fl[3][0x00], 0x63000000u);
  EXPECT_EQ(t_il[0][0x63], 0x00u);
  EXPECT_EQ(t_il[1][0x00], 0x5200u);  // InvS(0) = 0x52
  // With s = 0x63 the column is (2s, s, s, 3s) = (C6, 63, 63, A5), lowest byte first. The next
  // table holds the same word rotated left by 8 bits.
  EXPECT_EQ(t_fn[0][0x00], 0xA56363C6u);
  EXPECT_EQ(t_fn[1][0x00], 0x6363C6A5u);
  // Input 1 shows the bare InvMixColumns factors 14, 9, 13 and 11.
  EXPECT_EQ(t_im[0][0x01], 0x0B0D090Eu);
  // Each constant doubles the one before in GF(2^8), so 0x80 wraps to 0x1B.
  const uint32_t rc[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(t_rc[i], rc[i]);
}

}  // namespace
