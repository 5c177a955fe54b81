/*
 * AES (FIPS-197) for 128-, 192- and 256-bit keys in the 32-bit table form.
 * The state is four little-endian column words (byte r of a column is row
 * r). The tables are computed at compile time from the S-box, which is
 * itself derived from inversion in GF(2^8) and the affine map, so no table
 * is typed in by hand. Decryption uses the equivalent inverse cipher: its
 * schedule holds the encryption round keys in reverse order with the inner
 * ones passed through InvMixColumns. Nothing here allocates or keeps state.
 */
#include <array>
#include <cstring>

#include "kitbag/sys_digest.h"

namespace {

constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// Walks the powers p of the generator 3 together with q = p^-1 (each step
// multiplies p by 3 and divides q by 3), so every non-zero byte gets its
// inverse in 255 steps; inverting each byte on its own (x^254) costs more
// steps than some compilers allow a constant expression.
constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  uint8_t p = 1;
  uint8_t q = 1;
  do {
    p = static_cast<uint8_t>(p ^ xtime(p));
    q = static_cast<uint8_t>(q ^ (q << 1));
    q = static_cast<uint8_t>(q ^ (q << 2));
    q = static_cast<uint8_t>(q ^ (q << 4));
    if (q & 0x80) q = static_cast<uint8_t>(q ^ 0x09);
    s[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  s[0] = 0x63;  // 0 has no inverse and maps through the affine part alone
  return s;
}

constexpr auto sbox = make_sbox();

constexpr std::array<uint8_t, 256> make_inv_sbox() {
  std::array<uint8_t, 256> s{};
  for (int i = 0; i < 256; ++i) s[sbox[i]] = static_cast<uint8_t>(i);
  return s;
}

constexpr auto inv_sbox = make_inv_sbox();

constexpr uint32_t pack(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return uint32_t{b0} | (uint32_t{b1} << 8) | (uint32_t{b2} << 16) | (uint32_t{b3} << 24);
}

constexpr uint32_t rotl32(uint32_t x, int n) { return n == 0 ? x : (x << n) | (x >> (32 - n)); }

using Table = std::array<std::array<uint32_t, 256>, 4>;

// Builds a 4x256 table from the column of row 0; row i is rotated by 8*i.
template <typename F>
constexpr Table make_table(F column0) {
  Table t{};
  for (int x = 0; x < 256; ++x) {
    uint32_t w = column0(static_cast<uint8_t>(x));
    for (int i = 0; i < 4; ++i) t[i][x] = rotl32(w, 8 * i);
  }
  return t;
}

// MixColumns column for an input byte in row 0: (2s, s, s, 3s).
constexpr Table fn_table = make_table([](uint8_t x) {
  uint8_t s = sbox[x];
  return pack(gmul(s, 2), s, s, gmul(s, 3));
});
constexpr Table fl_table = make_table([](uint8_t x) { return pack(sbox[x], 0, 0, 0); });
// InvMixColumns column for an input byte in row 0: (14s, 9s, 13s, 11s).
constexpr uint32_t inv_mix_column(uint8_t s) { return pack(gmul(s, 14), gmul(s, 9), gmul(s, 13), gmul(s, 11)); }
constexpr Table in_table = make_table([](uint8_t x) { return inv_mix_column(inv_sbox[x]); });
constexpr Table il_table = make_table([](uint8_t x) { return pack(inv_sbox[x], 0, 0, 0); });
constexpr Table im_table = make_table([](uint8_t x) { return inv_mix_column(x); });

constexpr uint8_t b0(uint32_t w) { return static_cast<uint8_t>(w); }
constexpr uint8_t b1(uint32_t w) { return static_cast<uint8_t>(w >> 8); }
constexpr uint8_t b2(uint32_t w) { return static_cast<uint8_t>(w >> 16); }
constexpr uint8_t b3(uint32_t w) { return static_cast<uint8_t>(w >> 24); }

uint32_t load32(const unsigned char* p) { return pack(p[0], p[1], p[2], p[3]); }

void store32(unsigned char* p, uint32_t w) {
  p[0] = b0(w);
  p[1] = b1(w);
  p[2] = b2(w);
  p[3] = b3(w);
}

// SubWord(RotWord(w)) of the key expansion.
uint32_t sub_rot_word(uint32_t w) {
  return fl_table[0][b1(w)] ^ fl_table[1][b2(w)] ^ fl_table[2][b3(w)] ^ fl_table[3][b0(w)];
}

uint32_t sub_word(uint32_t w) {
  return fl_table[0][b0(w)] ^ fl_table[1][b1(w)] ^ fl_table[2][b2(w)] ^ fl_table[3][b3(w)];
}

uint32_t inv_mix_word(uint32_t w) {
  return im_table[0][b0(w)] ^ im_table[1][b1(w)] ^ im_table[2][b2(w)] ^ im_table[3][b3(w)];
}

int expand_key(const unsigned char* key, int nk, aes_schedule* schedule) {
  if (!key || !schedule) return -1;
  const int rounds = nk + 6;
  const int total = 4 * (rounds + 1);
  uint32_t* w = schedule->ks;
  for (int i = 0; i < nk; ++i) w[i] = load32(key + 4 * i);
  for (int i = nk; i < total; ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      temp = sub_rot_word(temp) ^ t_rc[i / nk - 1];
    } else if (nk > 6 && i % nk == 4) {
      temp = sub_word(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  schedule->rounds = static_cast<uint32_t>(rounds);
  return 0;
}

int expand_decrypt_key(const unsigned char* key, int nk, aes_schedule* schedule) {
  if (!schedule) return -1;
  aes_schedule enc;
  if (expand_key(key, nk, &enc) != 0) return -1;
  const int rounds = static_cast<int>(enc.rounds);
  for (int r = 0; r <= rounds; ++r) {
    for (int c = 0; c < 4; ++c) {
      uint32_t k = enc.ks[4 * (rounds - r) + c];
      schedule->ks[4 * r + c] = (r == 0 || r == rounds) ? k : inv_mix_word(k);
    }
  }
  schedule->rounds = enc.rounds;
  std::memset(&enc, 0, sizeof enc);
  return 0;
}

bool valid_rounds(const aes_schedule* schedule) {
  return schedule->rounds == 10 || schedule->rounds == 12 || schedule->rounds == 14;
}

}  // namespace

// The exported tables: the compile-time tables spelled out element by
// element, so that they are constant-initialised plain C arrays.
#define KB_R4(t, i, b) t[i][(b)], t[i][(b) + 1], t[i][(b) + 2], t[i][(b) + 3]
#define KB_R16(t, i, b) KB_R4(t, i, b), KB_R4(t, i, (b) + 4), KB_R4(t, i, (b) + 8), KB_R4(t, i, (b) + 12)
#define KB_R64(t, i, b) KB_R16(t, i, b), KB_R16(t, i, (b) + 16), KB_R16(t, i, (b) + 32), KB_R16(t, i, (b) + 48)
#define KB_R256(t, i) KB_R64(t, i, 0), KB_R64(t, i, 64), KB_R64(t, i, 128), KB_R64(t, i, 192)
#define KB_TABLE(t) \
  { {KB_R256(t, 0)}, {KB_R256(t, 1)}, {KB_R256(t, 2)}, {KB_R256(t, 3)} }

extern "C" {
const uint32_t t_fn[4][256] = KB_TABLE(fn_table);
const uint32_t t_fl[4][256] = KB_TABLE(fl_table);
const uint32_t t_in[4][256] = KB_TABLE(in_table);
const uint32_t t_il[4][256] = KB_TABLE(il_table);
const uint32_t t_im[4][256] = KB_TABLE(im_table);
const uint32_t t_rc[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
}

#undef KB_TABLE
#undef KB_R256
#undef KB_R64
#undef KB_R16
#undef KB_R4

extern "C" int aes_encrypt_key128(const unsigned char* key, aes_schedule* schedule) {
  return expand_key(key, 4, schedule);
}
extern "C" int aes_encrypt_key192(const unsigned char* key, aes_schedule* schedule) {
  return expand_key(key, 6, schedule);
}
extern "C" int aes_encrypt_key256(const unsigned char* key, aes_schedule* schedule) {
  return expand_key(key, 8, schedule);
}
extern "C" int aes_decrypt_key128(const unsigned char* key, aes_schedule* schedule) {
  return expand_decrypt_key(key, 4, schedule);
}
extern "C" int aes_decrypt_key192(const unsigned char* key, aes_schedule* schedule) {
  return expand_decrypt_key(key, 6, schedule);
}
extern "C" int aes_decrypt_key256(const unsigned char* key, aes_schedule* schedule) {
  return expand_decrypt_key(key, 8, schedule);
}

extern "C" int aes_encrypt_key(const unsigned char* key, int key_length, aes_schedule* schedule) {
  switch (key_length) {
    case 16: case 128: return aes_encrypt_key128(key, schedule);
    case 24: case 192: return aes_encrypt_key192(key, schedule);
    case 32: case 256: return aes_encrypt_key256(key, schedule);
    default: return -1;
  }
}

extern "C" int aes_decrypt_key(const unsigned char* key, int key_length, aes_schedule* schedule) {
  switch (key_length) {
    case 16: case 128: return aes_decrypt_key128(key, schedule);
    case 24: case 192: return aes_decrypt_key192(key, schedule);
    case 32: case 256: return aes_decrypt_key256(key, schedule);
    default: return -1;
  }
}

extern "C" int aes_encrypt(const unsigned char* in, unsigned char* out, const aes_schedule* schedule) {
  if (!in || !out || !schedule || !valid_rounds(schedule)) return -1;
  const uint32_t* k = schedule->ks;
  uint32_t s0 = load32(in) ^ k[0], s1 = load32(in + 4) ^ k[1];
  uint32_t s2 = load32(in + 8) ^ k[2], s3 = load32(in + 12) ^ k[3];
  const uint32_t rounds = schedule->rounds;
  for (uint32_t r = 1; r < rounds; ++r) {
    k += 4;
    uint32_t u0 = t_fn[0][b0(s0)] ^ t_fn[1][b1(s1)] ^ t_fn[2][b2(s2)] ^ t_fn[3][b3(s3)] ^ k[0];
    uint32_t u1 = t_fn[0][b0(s1)] ^ t_fn[1][b1(s2)] ^ t_fn[2][b2(s3)] ^ t_fn[3][b3(s0)] ^ k[1];
    uint32_t u2 = t_fn[0][b0(s2)] ^ t_fn[1][b1(s3)] ^ t_fn[2][b2(s0)] ^ t_fn[3][b3(s1)] ^ k[2];
    uint32_t u3 = t_fn[0][b0(s3)] ^ t_fn[1][b1(s0)] ^ t_fn[2][b2(s1)] ^ t_fn[3][b3(s2)] ^ k[3];
    s0 = u0, s1 = u1, s2 = u2, s3 = u3;
  }
  k += 4;
  store32(out, t_fl[0][b0(s0)] ^ t_fl[1][b1(s1)] ^ t_fl[2][b2(s2)] ^ t_fl[3][b3(s3)] ^ k[0]);
  store32(out + 4, t_fl[0][b0(s1)] ^ t_fl[1][b1(s2)] ^ t_fl[2][b2(s3)] ^ t_fl[3][b3(s0)] ^ k[1]);
  store32(out + 8, t_fl[0][b0(s2)] ^ t_fl[1][b1(s3)] ^ t_fl[2][b2(s0)] ^ t_fl[3][b3(s1)] ^ k[2]);
  store32(out + 12, t_fl[0][b0(s3)] ^ t_fl[1][b1(s0)] ^ t_fl[2][b2(s1)] ^ t_fl[3][b3(s2)] ^ k[3]);
  return 0;
}

extern "C" int aes_decrypt(const unsigned char* in, unsigned char* out, const aes_schedule* schedule) {
  if (!in || !out || !schedule || !valid_rounds(schedule)) return -1;
  const uint32_t* k = schedule->ks;
  uint32_t s0 = load32(in) ^ k[0], s1 = load32(in + 4) ^ k[1];
  uint32_t s2 = load32(in + 8) ^ k[2], s3 = load32(in + 12) ^ k[3];
  const uint32_t rounds = schedule->rounds;
  for (uint32_t r = 1; r < rounds; ++r) {
    k += 4;
    uint32_t u0 = t_in[0][b0(s0)] ^ t_in[1][b1(s3)] ^ t_in[2][b2(s2)] ^ t_in[3][b3(s1)] ^ k[0];
    uint32_t u1 = t_in[0][b0(s1)] ^ t_in[1][b1(s0)] ^ t_in[2][b2(s3)] ^ t_in[3][b3(s2)] ^ k[1];
    uint32_t u2 = t_in[0][b0(s2)] ^ t_in[1][b1(s1)] ^ t_in[2][b2(s0)] ^ t_in[3][b3(s3)] ^ k[2];
    uint32_t u3 = t_in[0][b0(s3)] ^ t_in[1][b1(s2)] ^ t_in[2][b2(s1)] ^ t_in[3][b3(s0)] ^ k[3];
    s0 = u0, s1 = u1, s2 = u2, s3 = u3;
  }
  k += 4;
  store32(out, t_il[0][b0(s0)] ^ t_il[1][b1(s3)] ^ t_il[2][b2(s2)] ^ t_il[3][b3(s1)] ^ k[0]);
  store32(out + 4, t_il[0][b0(s1)] ^ t_il[1][b1(s0)] ^ t_il[2][b2(s3)] ^ t_il[3][b3(s2)] ^ k[1]);
  store32(out + 8, t_il[0][b0(s2)] ^ t_il[1][b1(s1)] ^ t_il[2][b2(s0)] ^ t_il[3][b3(s3)] ^ k[2]);
  store32(out + 12, t_il[0][b0(s3)] ^ t_il[1][b1(s2)] ^ t_il[2][b2(s1)] ^ t_il[3][b3(s0)] ^ k[3]);
  return 0;
}
