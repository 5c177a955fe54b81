// The buffer cipher: RC4 against its public vectors, AES-256 round trips
// and output lengths, the fixed output layout (vector, CBC, ciphertext
// stealing, short form) and the refusals.
#include <apr_md5.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "kitbag/sys_digest.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"

namespace {

// Each byte goes through unsigned char before the shift, so a byte of 0x80 or more can't become a
// negative index. Byte 0xBB gives digits[11] twice, "BB". The digits are upper case to match the
// expected strings.
std::string to_hex(const char* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(p[i]);
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// Owns a cipher output.
struct Output {
  char* data = nullptr;
  // -1 is no possible length, so a call that leaves this field alone can be told from one that
  // stores 0.
  int32_t length = -1;
  ~Output() { sys_free(data); }
};

TEST(CryptRc4, PublicVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"},
  };
  for (const auto& c : cases) {
    Output out;
    const auto n = static_cast<int32_t>(std::strlen(c.plain));
    // The password length is not used in this mode.
    ASSERT_EQ(sys_crypt(SYS_CRYPT_RC4, c.key, 999, c.plain, n, &out.data, &out.length), 0);
    EXPECT_EQ(to_hex(out.data, static_cast<size_t>(n)), c.cipher);
    EXPECT_EQ(out.data[n], '\0');
    EXPECT_EQ(out.length, -1);  // this mode leaves the length alone: it is the data's

    Output back;
    // RC4 XORs the data with a key stream, so the same call with the same key deciphers. A null
    // length pointer is accepted here because the RC4 branch returns before that argument is
    // checked.
    ASSERT_EQ(sys_crypt(SYS_CRYPT_RC4, c.key, 0, out.data, n, &back.data, nullptr), 0);
    EXPECT_EQ(std::string(back.data, static_cast<size_t>(n)), c.plain);
  }
}

// RC4 measures the key up to its terminator and takes key bytes modulo that length, so an empty
// key has to be refused before the key setup. The output pointer has been set to null by then.
TEST(CryptRc4, EmptyPasswordIsRefused) {
  Output out;
  EXPECT_EQ(sys_crypt(SYS_CRYPT_RC4, "", 0, "data", 4, &out.data, &out.length), SE_BADPARAM);
  EXPECT_EQ(out.data, nullptr);
}

// Because 37 is odd, the values don't repeat within 256 bytes, so a byte that is moved, dropped or
// doubled shows up in a comparison. For i = 7 the value is 270, stored as 14.
std::vector<char> sample(size_t n) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(i * 37 + 11);
  return v;
}

TEST(CryptAes, EncryptThenDecryptGivesTheDataBackForEveryLengthForm) {
  const char* password = "store secret";
  const auto plen = static_cast<int32_t>(std::strlen(password));
  // The lengths reach each branch: 0 gives the vector alone, 1 and 15 the short form, 16 and 32
  // whole blocks, and 17, 31 and 100 ciphertext stealing (100 is six blocks and 4 bytes).
  for (int32_t n : {0, 1, 15, 16, 17, 31, 32, 100}) {
    const auto data = sample(static_cast<size_t>(n));
    Output enc;
    ASSERT_EQ(sys_crypt(SYS_CRYPT_AES256_ENCRYPT, password, plen, data.data(), n, &enc.data, &enc.length), 0) << n;
    EXPECT_EQ(enc.length, n + 16);
    Output dec;
    ASSERT_EQ(sys_crypt(SYS_CRYPT_AES256_DECRYPT, password, plen, enc.data, enc.length, &dec.data, &dec.length), 0)
        << n;
    // An assertion that stops the test, since the lines below read n bytes and the terminator from
    // this buffer.
    ASSERT_EQ(dec.length, n);
    ASSERT_NE(dec.data, nullptr);
    EXPECT_EQ(std::string(dec.data, static_cast<size_t>(n)), std::string(data.begin(), data.end())) << n;
    EXPECT_EQ(dec.data[n], '\0');
  }
}

TEST(CryptAes, TwoEncryptionsOfTheSameTextDiffer) {
  const std::string text = "the same text, twice";
  Output a, b;
  const auto n = static_cast<int32_t>(text.size());
  ASSERT_EQ(sys_crypt(SYS_CRYPT_AES256_ENCRYPT, "pw", 2, text.data(), n, &a.data, &a.length), 0);
  ASSERT_EQ(sys_crypt(SYS_CRYPT_AES256_ENCRYPT, "pw", 2, text.data(), n, &b.data, &b.length), 0);
  ASSERT_EQ(a.length, b.length);
  EXPECT_NE(std::memcmp(a.data, b.data, 16), 0);  // fresh vectors
  // The vector feeds the first block and chaining carries it onward, so the 20 ciphertext bytes
  // differ as well, though password and text are equal.
  EXPECT_NE(std::memcmp(a.data + 16, b.data + 16, static_cast<size_t>(n)), 0);
}

TEST(CryptAes, WrongPasswordDoesNotGiveTheDataBack) {
  const std::string text = "a secret of some length";
  const auto n = static_cast<int32_t>(text.size());
  Output enc, dec;
  ASSERT_EQ(sys_crypt(SYS_CRYPT_AES256_ENCRYPT, "right", 5, text.data(), n, &enc.data, &enc.length), 0);
  // No authentication: a wrong password deciphers "successfully" into noise.
  ASSERT_EQ(sys_crypt(SYS_CRYPT_AES256_DECRYPT, "wrong", 5, enc.data, enc.length, &dec.data, &dec.length), 0);
  // The length follows from the input size alone, 39 - 16 = 23, so even a wrong password yields
  // it.
  ASSERT_EQ(dec.length, n);
  EXPECT_NE(std::string(dec.data, static_cast<size_t>(n)), text);
}

// The key derivation is part of the stored format: MD5(0x01 | password)
// followed by MD5(0x02 | password).
aes_schedule schedule_for(const std::string& password, bool decrypt) {
  unsigned char key[32];
  for (int half = 0; half < 2; ++half) {
    // The tag is one raw byte, 1 or 2, in front of the password. Deriving the key here separately
    // makes these tests fail if the library's derivation changes, which would leave stored data
    // unreadable.
    std::string input(1, static_cast<char>(half + 1));
    input += password;
    apr_md5(key + 16 * half, input.data(), input.size());
  }
  aes_schedule s{};
  // AES key setup differs by direction, so a schedule made for encryption can't be passed to
  // aes_decrypt.
  if (decrypt) {
    aes_decrypt_key256(key, &s);
  } else {
    aes_encrypt_key256(key, &s);
  }
  return s;
}

const unsigned char* bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

TEST(CryptAes, LongDataIsCbcWithCiphertextStealingAfterTheVector) {
  const std::string password = "layout";
  const auto enc_ks = schedule_for(password, false);
  const auto data = sample(20);  // one whole block and 4 bytes
  Output out;
  ASSERT_EQ(sys_crypt(SYS_CRYPT_AES256_ENCRYPT, password.c_str(), 6, data.data(), 20, &out.data, &out.length), 0);
  // 16 bytes of vector, 16 for the whole block and 4 for the partial one.
  ASSERT_EQ(out.length, 36);
  const unsigned char* iv = bytes(out.data);
  unsigned char x[16], c1[16], c2[16];
  for (int i = 0; i < 16; ++i) x[i] = static_cast<unsigned char>(data[i] ^ iv[i]);
  aes_encrypt(x, c1, &enc_ks);
  std::memcpy(x, c1, 16);
  // Only the first 4 bytes take data. The other 12 keep c1's values, which is what XOR with zero
  // padding would give, and it lets decryption recover the part of c1 that is cut off.
  for (int i = 0; i < 4; ++i) x[i] ^= static_cast<unsigned char>(data[16 + i]);
  aes_encrypt(x, c2, &enc_ks);
  // CS2 order: the last block's encryption, then the previous block cut to 4 bytes.
  EXPECT_EQ(std::memcmp(out.data + 16, c2, 16), 0);
  EXPECT_EQ(std::memcmp(out.data + 32, c1, 4), 0);
}

TEST(CryptAes, WholeBlocksArePlainCbcWithoutPadding) {
  const auto enc_ks = schedule_for("cbc", false);
  const auto data = sample(32);
  Output out;
  ASSERT_EQ(sys_crypt(SYS_CRYPT_AES256_ENCRYPT, "cbc", 3, data.data(), 32, &out.data, &out.length), 0);
  ASSERT_EQ(out.length, 48);
  // The chain starts from the vector the call drew at random, read back from the output, and then
  // moves to each ciphertext block in turn.
  const unsigned char* prev = bytes(out.data);
  for (int b = 0; b < 2; ++b) {
    unsigned char x[16], c[16];
    for (int i = 0; i < 16; ++i) x[i] = static_cast<unsigned char>(data[16 * b + i] ^ prev[i]);
    aes_encrypt(x, c, &enc_ks);
    EXPECT_EQ(std::memcmp(out.data + 16 + 16 * b, c, 16), 0) << b;
    prev = bytes(out.data + 16 + 16 * b);
  }
}

TEST(CryptAes, ShortDataIsVectorHeadThenOneBlock) {
  const auto dec_ks = schedule_for("short", true);
  const auto data = sample(5);
  Output out;
  ASSERT_EQ(sys_crypt(SYS_CRYPT_AES256_ENCRYPT, "short", 5, data.data(), 5, &out.data, &out.length), 0);
  ASSERT_EQ(out.length, 21);
  unsigned char block[16];
  // The one encrypted block starts at offset 5 and overlaps the place where the vector would end.
  // Decrypted, its first 11 bytes are vector bytes 5 to 15, which is how the whole vector can be
  // regained.
  aes_decrypt(bytes(out.data + 5), block, &dec_ks);
  // The block's last 5 bytes are the data XORed with the vector's first 5.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(block[11 + i] ^ bytes(out.data)[i], static_cast<unsigned char>(data[i]));
}

TEST(CryptAes, EmptyPasswordAndEmptyDataWork) {
  Output enc, dec;
  // Unlike RC4, an empty password is accepted because the tag bytes alone still produce a key.
  // Null data is accepted only with length 0.
  ASSERT_EQ(sys_crypt(SYS_CRYPT_AES256_ENCRYPT, "", 0, nullptr, 0, &enc.data, &enc.length), 0);
  EXPECT_EQ(enc.length, 16);
  ASSERT_EQ(sys_crypt(SYS_CRYPT_AES256_DECRYPT, "", 0, enc.data, enc.length, &dec.data, &dec.length), 0);
  EXPECT_EQ(dec.length, 0);
  // Even with no data the result is an allocated, terminated buffer, so callers can tell empty
  // output from failure by the pointer.
  ASSERT_NE(dec.data, nullptr);
  EXPECT_EQ(dec.data[0], '\0');
}

TEST(Crypt, UnknownModeReturnsNotImplementedAndAllocatesNothing) {
  char probe = 'x';
  Output out;
  // The mode is checked before the output pointer is cleared, so a non-null marker proves that the
  // pointer isn't touched.
  out.data = &probe;
  int32_t before = sys_memusage(nullptr, __FILE__, __LINE__);
  EXPECT_EQ(sys_crypt(3, "pw", 2, "data", 4, &out.data, &out.length), SE_NOTIMPLEMENTED);
  EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__), before);
  EXPECT_EQ(out.data, &probe);
  EXPECT_EQ(sys_crypt(-1, "pw", 2, "data", 4, &out.data, &out.length), SE_NOTIMPLEMENTED);
  // The destructor would otherwise free the address of a local variable. The checks above are
  // EXPECTs, so a failing one still reaches this line.
  out.data = nullptr;
}

TEST(Crypt, BadArgumentsAreRefused) {
  Output out;
  const struct {
    int mode;
    const char* password;
    int32_t plen;
    const char* data;
    int32_t dlen;
    bool want_length;
  } cases[] = {
      {SYS_CRYPT_RC4, nullptr, 0, "d", 1, true},
      {SYS_CRYPT_AES256_ENCRYPT, nullptr, 2, "d", 1, true},
      {SYS_CRYPT_AES256_ENCRYPT, "pw", -1, "d", 1, true},
      {SYS_CRYPT_AES256_ENCRYPT, "pw", 2, nullptr, 1, true},
      {SYS_CRYPT_AES256_ENCRYPT, "pw", 2, "d", -1, true},
      {SYS_CRYPT_AES256_ENCRYPT, "pw", 2, "d", 1, false},
      {SYS_CRYPT_AES256_DECRYPT, "pw", 2, "fifteen bytes!!", 15, true},
  };
  for (const auto& c : cases) {
    // One Output serves all rows, since each refusal sets the pointer to null. The last row fails
    // because 15 bytes can't hold a 16-byte vector.
    EXPECT_EQ(_sys_crypt(c.mode, c.password, c.plen, c.data, c.dlen, &out.data, c.want_length ? &out.length : nullptr,
                         nullptr, __FILE__, __LINE__),
              SE_BADPARAM);
    EXPECT_EQ(out.data, nullptr);
  }
  // With no place for the result, the call must refuse before it writes the initial null.
  EXPECT_EQ(sys_crypt(SYS_CRYPT_RC4, "pw", 2, "d", 1, nullptr, &out.length), SE_BADPARAM);
}

TEST(Crypt, OutputBelongsToTheGivenInstanceAndLocation) {
  sys_meminst* inst = sys_membegin(__FILE__, __LINE__);
  ASSERT_NE(inst, nullptr);
  char* out = nullptr;
  int32_t length = 0;
  ASSERT_EQ(_sys_crypt(SYS_CRYPT_AES256_ENCRYPT, "pw", 2, "abc", 3, &out, &length, inst, "caller.c", 42), 0);
  // The count includes the extra terminator byte but not the block's header: 20 for 3 bytes of
  // data.
  EXPECT_EQ(sys_memusage(inst, __FILE__, __LINE__), 3 + 16 + 1);
  // The header lies directly before the address handed out, and it must carry the caller's file
  // and line, not those of the cipher's source.
  sys_memhdr* hdr = reinterpret_cast<sys_memhdr*>(out - sizeof(sys_memhdr));
  EXPECT_STREQ(hdr->file, "caller.c");
  EXPECT_EQ(hdr->line, 42);
  sys_memrelease(out, inst, __FILE__, __LINE__);
  EXPECT_EQ(sys_memusage(inst, __FILE__, __LINE__), 0);
  sys_memdestroy(&inst);
}

}  // namespace
