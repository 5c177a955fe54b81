/*
 * The buffer cipher _sys_crypt: RC4 (mode 0) and AES-256 (modes 1 and 2).
 *
 * AES-256 output is a 16-byte initialisation vector followed by the
 * ciphertext, always 16 bytes longer than the data:
 *  - 0 bytes: the vector alone;
 *  - 1..15 bytes (short form): the first n bytes of the vector, then the
 *    encryption of the vector's last 16 - n bytes followed by the data XORed
 *    with the vector's first n bytes;
 *  - 16 bytes or more: CBC under the vector; a final partial block is
 *    handled by ciphertext stealing in the CBC-CS2 form (the encryption of
 *    the padded last block takes the place of the previous ciphertext block,
 *    which follows cut to the partial length), so nothing is padded.
 * The vector comes from the operating system's secure random source
 * (getrandom). The key is derived from the password by a fixed mixing that
 * stored data depends on (see derive_key); it must not change.
 *
 * This cipher hides data; it does not authenticate it. A changed or
 * truncated ciphertext deciphers without error into changed data, so a
 * caller that must detect tampering has to add its own check.
 */
#include <apr_md5.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "kitbag/sys_digest.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"

namespace {

constexpr size_t kBlock = AES_BLOCK_SIZE;
using Block = std::array<unsigned char, kBlock>;

// Zeroes key material when it goes out of scope.
template <typename T>
struct Wiped {
  T value{};
  ~Wiped() { explicit_bzero(&value, sizeof value); }
};

// The 32-byte key: MD5(0x01 | password) followed by MD5(0x02 | password).
void derive_key(const unsigned char* password, size_t length, unsigned char key[32]) {
  for (unsigned char half = 0; half < 2; ++half) {
    const unsigned char tag = static_cast<unsigned char>(half + 1);
    apr_md5_ctx_t ctx;
    apr_md5_init(&ctx);
    apr_md5_update(&ctx, &tag, 1);
    if (length) apr_md5_update(&ctx, password, length);
    apr_md5_final(key + 16 * half, &ctx);
    explicit_bzero(&ctx, sizeof ctx);
  }
}

bool secure_random(unsigned char* out, size_t length) {
  while (length > 0) {
    ssize_t got = getrandom(out, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

void xor_into(unsigned char* dst, const unsigned char* src, size_t length) {
  for (size_t i = 0; i < length; ++i) dst[i] ^= src[i];
}

char* allocate(size_t length, sys_meminst* inst, const char* file, int line) {
  // One byte more for the terminator the callers of the text forms expect.
  return static_cast<char*>(sys_memcalloc(length + 1, inst, file, line));
}

int rc4(const char* password, const unsigned char* data, size_t length, char** output, sys_meminst* inst,
        const char* file, int line) {
  const std::string_view key(password);
  if (key.empty()) return SE_BADPARAM;
  Wiped<std::array<unsigned char, 256>> state;
  auto& s = state.value;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<unsigned char>(i);
  unsigned j = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  char* out = allocate(length, inst, file, line);
  if (!out) return SE_MEMORY;
  unsigned i = 0;
  j = 0;
  for (size_t k = 0; k < length; ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[k] = static_cast<char>(data[k] ^ s[(s[i] + s[j]) & 0xFF]);
  }
  *output = out;
  return SE_SUCCESS;  // the output's length is the data's: not written in this mode
}

void aes_cbc_encrypt(const unsigned char* data, size_t n, const Block& iv, unsigned char* out,
                     const aes_schedule& ks) {
  const size_t full = n / kBlock;
  const size_t partial = n % kBlock;
  unsigned char* c = out + kBlock;
  Block x;
  const unsigned char* prev = iv.data();
  for (size_t b = 0; b < full; ++b) {
    std::memcpy(x.data(), data + b * kBlock, kBlock);
    xor_into(x.data(), prev, kBlock);
    aes_encrypt(x.data(), c + b * kBlock, &ks);
    prev = c + b * kBlock;
  }
  if (partial == 0) return;
  // Stealing: the last whole ciphertext block, XORed with the partial block
  // (its tail unchanged, which is the zero padding after XOR), is encrypted
  // into its own place, and it follows cut to the partial length.
  unsigned char* last_whole = c + (full - 1) * kBlock;
  Block stolen;
  std::memcpy(stolen.data(), last_whole, kBlock);
  std::memcpy(x.data(), stolen.data(), kBlock);
  xor_into(x.data(), data + full * kBlock, partial);
  aes_encrypt(x.data(), last_whole, &ks);
  std::memcpy(last_whole + kBlock, stolen.data(), partial);
}

void aes_cbc_decrypt(const unsigned char* in, size_t n, unsigned char* out, const aes_schedule& ks) {
  const unsigned char* iv = in;
  const unsigned char* c = in + kBlock;
  const size_t full = n / kBlock;
  const size_t partial = n % kBlock;
  const size_t plain_cbc = partial ? full - 1 : full;
  Block x;
  const unsigned char* prev = iv;
  for (size_t b = 0; b < plain_cbc; ++b) {
    aes_decrypt(c + b * kBlock, x.data(), &ks);
    xor_into(x.data(), prev, kBlock);
    std::memcpy(out + b * kBlock, x.data(), kBlock);
    prev = c + b * kBlock;
  }
  if (partial == 0) return;
  const unsigned char* swapped = c + plain_cbc * kBlock;  // encryption of the padded last block
  const unsigned char* cut = swapped + kBlock;            // the previous block, cut to `partial`
  Block d;
  aes_decrypt(swapped, d.data(), &ks);
  Block previous;  // the previous ciphertext block, made whole again
  std::memcpy(previous.data(), cut, partial);
  std::memcpy(previous.data() + partial, d.data() + partial, kBlock - partial);
  for (size_t i = 0; i < partial; ++i) out[full * kBlock + i] = static_cast<unsigned char>(d[i] ^ cut[i]);
  aes_decrypt(previous.data(), x.data(), &ks);
  xor_into(x.data(), prev, kBlock);
  std::memcpy(out + plain_cbc * kBlock, x.data(), kBlock);
}

int aes_encrypt_buffer(const aes_schedule& ks, const unsigned char* data, size_t n, char** output,
                       int32_t* output_length, sys_meminst* inst, const char* file, int line) {
  if (n > static_cast<size_t>(INT32_MAX) - kBlock - 1) return SE_BADPARAM;
  Block iv;
  if (!secure_random(iv.data(), iv.size())) {
    int err = errno;
    sys_log_error("Error reading the system's random source: %s", std::strerror(err));
    return SE_UNDEFINED;
  }
  char* out = allocate(n + kBlock, inst, file, line);
  if (!out) return SE_MEMORY;
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (n == 0) {
    std::memcpy(o, iv.data(), kBlock);
  } else if (n < kBlock) {
    Block x;
    std::memcpy(x.data(), iv.data() + n, kBlock - n);
    for (size_t i = 0; i < n; ++i) x[kBlock - n + i] = static_cast<unsigned char>(data[i] ^ iv[i]);
    std::memcpy(o, iv.data(), n);
    aes_encrypt(x.data(), o + n, &ks);
  } else {
    std::memcpy(o, iv.data(), kBlock);
    aes_cbc_encrypt(data, n, iv, o, ks);
  }
  *output = out;
  *output_length = static_cast<int32_t>(n + kBlock);
  return SE_SUCCESS;
}

int aes_decrypt_buffer(const aes_schedule& ks, const unsigned char* in, size_t length, char** output,
                       int32_t* output_length, sys_meminst* inst, const char* file, int line) {
  if (length < kBlock) return SE_BADPARAM;
  const size_t n = length - kBlock;
  char* out = allocate(n, inst, file, line);
  if (!out) return SE_MEMORY;
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (n > 0 && n < kBlock) {
    // Short form: decrypt the last block in place (in a copy), then the data
    // is the decrypted tail XORed with the vector bytes 16 places before it.
    std::array<unsigned char, 2 * kBlock> buf{};
    std::memcpy(buf.data(), in, length);
    aes_decrypt(buf.data() + n, buf.data() + n, &ks);
    for (size_t i = 0; i < n; ++i) o[i] = static_cast<unsigned char>(buf[kBlock + i] ^ buf[i]);
  } else if (n >= kBlock) {
    aes_cbc_decrypt(in, n, o, ks);
  }
  *output = out;
  *output_length = static_cast<int32_t>(n);
  return SE_SUCCESS;
}

}  // namespace

extern "C" int _sys_crypt(int mode, const char* password, int32_t password_length, const void* data,
                          int32_t data_length, char** output, int32_t* output_length, sys_meminst* inst,
                          const char* file, int line) {
  if (mode != SYS_CRYPT_RC4 && mode != SYS_CRYPT_AES256_ENCRYPT && mode != SYS_CRYPT_AES256_DECRYPT) {
    return SE_NOTIMPLEMENTED;
  }
  if (!output) return SE_BADPARAM;
  *output = nullptr;
  if (!password || data_length < 0 || (!data && data_length > 0)) return SE_BADPARAM;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto n = static_cast<size_t>(data_length);
  if (mode == SYS_CRYPT_RC4) return rc4(password, bytes, n, output, inst, file, line);

  if (password_length < 0 || !output_length) return SE_BADPARAM;
  Wiped<std::array<unsigned char, 32>> key;
  derive_key(reinterpret_cast<const unsigned char*>(password), static_cast<size_t>(password_length),
             key.value.data());
  Wiped<aes_schedule> ks;
  if (mode == SYS_CRYPT_AES256_ENCRYPT) {
    if (aes_encrypt_key256(key.value.data(), &ks.value) != 0) return SE_BADRESPONSE;
    return aes_encrypt_buffer(ks.value, bytes, n, output, output_length, inst, file, line);
  }
  if (aes_decrypt_key256(key.value.data(), &ks.value) != 0) return SE_BADRESPONSE;
  return aes_decrypt_buffer(ks.value, bytes, n, output, output_length, inst, file, line);
}
