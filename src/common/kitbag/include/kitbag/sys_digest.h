/*
 * Checksums, digests and the buffer cipher: CRC-32 for frame and datagram
 * trailers, MD5 of a file and HMAC-MD5 as hexadecimal text, the RC4/AES-256
 * buffer cipher and the AES (FIPS-197) block functions beneath it.
 *
 * Every function here works only on its arguments and may be called from any
 * thread at the same time as any other.
 */
#ifndef KITBAG_SYS_DIGEST_H
#define KITBAG_SYS_DIGEST_H

#include <apr_pools.h>
#include <stddef.h>
#include <stdint.h>

#include "kitbag/sys_mem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- CRC-32 ------------------------------------------------------------ */

/* The CRC-32 register (reflected polynomial 0xEDB88320) after the bytes,
 * with no inversion at start or end: pass 0xFFFFFFFF to begin a chain and
 * the last result to continue it. A length of 0 or NULL data returns the
 * start value. Any thread. */
uint32_t sys_calccrc(uint32_t start, const void* data, size_t length);

/* ---- MD5 and HMAC-MD5 ---------------------------------------------------- */

/* The MD5 digest of the file's bytes as 32 upper-case hexadecimal characters
 * and a NUL, allocated in `pool` (the caller's; nothing else is left in it).
 * Returns 0; SE_BADPARAM for a NULL argument; SE_MEMORY when the digest
 * cannot start or the text cannot be allocated; SE_APR_FILEOPEN when the
 * file cannot be opened or read; SE_APR_MD5 when the digest fails. Failures
 * are logged at ERROR. *hex is NULL after any failure. Any thread. */
int sys_file_md5(const char* path, char** hex, apr_pool_t* pool);

/* HMAC-MD5 (RFC 2104) of the message under the key, written into `output` as
 * 32 lower-case hexadecimal characters and a NUL. The output is zeroed first
 * in every case. Returns 0, or SE_BADPARAM when the output is NULL, its size
 * is 32 or less, or the key or message is NULL with a non-zero length.
 * Any thread. */
int sys_hmac_md5(const void* key, size_t key_length, const void* message, size_t message_length, char* output,
                 size_t output_size);

/* ---- The buffer cipher --------------------------------------------------- */

#define SYS_CRYPT_RC4 0
#define SYS_CRYPT_AES256_ENCRYPT 1
#define SYS_CRYPT_AES256_DECRYPT 2

/* Enciphers or deciphers a buffer. The cipher hides data; it does not
 * authenticate it (a changed ciphertext deciphers to changed data without
 * any error).
 *
 * Mode 0 (RC4): the key is the password up to its NUL (password_length is
 * not used); the output is data_length + 1 bytes, the enciphered data and a
 * NUL; *output_length is not written (the output has the data's length, and
 * output_length may be NULL). RC4 is its own inverse.
 * Mode 1 (AES-256 encryption): the output is a fresh random 16-byte vector
 * and the ciphertext, data_length + 16 bytes in all (CBC with ciphertext
 * stealing, no padding).
 * Mode 2 (AES-256 decryption): the reverse of mode 1; data_length is the
 * enciphered length (16 or more), the output is data_length - 16 bytes.
 * In modes 1 and 2 the key is derived from all password_length bytes of the
 * password.
 *
 * The output is a tracked block of `inst` (NULL: the process default)
 * recorded with `file` and `line`, NUL-terminated one byte past its length,
 * owned by the caller and given back with sys_memrelease.
 * Returns 0; SE_NOTIMPLEMENTED for another mode (nothing allocated);
 * SE_BADPARAM for a NULL or negative argument, an empty RC4 password or a
 * mode 2 input shorter than 16 bytes; SE_MEMORY when the output cannot be
 * allocated; SE_BADRESPONSE (10) when the AES key schedule cannot be made;
 * SE_UNDEFINED when the system's random source fails. *output is NULL after
 * any failure. Any thread. */
int _sys_crypt(int mode, const char* password, int32_t password_length, const void* data, int32_t data_length,
               char** output, int32_t* output_length, sys_meminst* inst, const char* file, int line);

#define sys_crypt(mode, password, password_length, data, data_length, output, output_length)              \
  _sys_crypt((mode), (password), (password_length), (data), (data_length), (output), (output_length), NULL, \
             __FILE__, __LINE__)

/* ---- AES block functions (FIPS-197) -------------------------------------- */

#define AES_BLOCK_SIZE 16
#define AES_MAX_ROUNDS 14

/* A key schedule: the round keys (little-endian column words) and the round
 * count, 10, 12 or 14. An encryption schedule and a decryption schedule (for
 * the equivalent inverse cipher) have the same shape but are not
 * interchangeable. */
typedef struct aes_schedule {
  uint32_t ks[4 * (AES_MAX_ROUNDS + 1)];
  uint32_t rounds;
} aes_schedule;

/* The round tables, fixed data: forward round and last forward round,
 * inverse round and last inverse round, inverse mix-column, round constants.
 * Entry [i][x] of a 4x256 table is entry [0][x] rotated left by 8*i bits. */
extern const uint32_t t_fn[4][256];
extern const uint32_t t_fl[4][256];
extern const uint32_t t_in[4][256];
extern const uint32_t t_il[4][256];
extern const uint32_t t_im[4][256];
extern const uint32_t t_rc[10];

/* Build an encryption schedule from a 16-, 24- or 32-byte key. Return 0, or
 * -1 for a NULL argument. Any thread (the schedule is the caller's). */
int aes_encrypt_key128(const unsigned char* key, aes_schedule* schedule);
int aes_encrypt_key192(const unsigned char* key, aes_schedule* schedule);
int aes_encrypt_key256(const unsigned char* key, aes_schedule* schedule);
/* Build a decryption schedule likewise. Return 0, or -1 for NULL. */
int aes_decrypt_key128(const unsigned char* key, aes_schedule* schedule);
int aes_decrypt_key192(const unsigned char* key, aes_schedule* schedule);
int aes_decrypt_key256(const unsigned char* key, aes_schedule* schedule);
/* Choose by key_length 16, 24 or 32 (bytes) or 128, 192 or 256 (bits).
 * Return 0, or -1 for any other length or a NULL argument. */
int aes_encrypt_key(const unsigned char* key, int key_length, aes_schedule* schedule);
int aes_decrypt_key(const unsigned char* key, int key_length, aes_schedule* schedule);

/* Transform one 16-byte block (in and out may be the same buffer). Return 0,
 * or -1 for a NULL argument or a schedule whose round count is not 10, 12
 * or 14. */
int aes_encrypt(const unsigned char* in, unsigned char* out, const aes_schedule* schedule);
int aes_decrypt(const unsigned char* in, unsigned char* out, const aes_schedule* schedule);

#ifdef __cplusplus
}
#endif

#endif
