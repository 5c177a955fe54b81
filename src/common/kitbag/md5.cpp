/*
 * MD5 of a file as upper-case hexadecimal text, and HMAC-MD5 (RFC 2104) as
 * lower-case hexadecimal text, over APR-util's MD5. The file is read in
 * 4096-byte chunks through a sub-pool that is destroyed before returning,
 * so the caller's pool receives only the 33-byte text. Failures are logged
 * at ERROR under "calculate_md5" and answered with a status code.
 */
#include <apr_file_io.h>
#include <apr_md5.h>
#include <apr_strings.h>

#include <array>
#include <cstring>

#include "kitbag/cxx/apr.h"
#include "kitbag/sys_digest.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"

namespace {

constexpr const char* kLogFunction = "calculate_md5";
constexpr size_t kChunk = 4096;
constexpr size_t kBlock = 64;  // MD5 block size, the HMAC pad length

using Digest = std::array<unsigned char, APR_MD5_DIGESTSIZE>;

void to_hex(const Digest& digest, char* out, const char* digits) {
  for (size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0x0F];
  }
  out[2 * digest.size()] = '\0';
}

}  // namespace

extern "C" int sys_file_md5(const char* path, char** hex, apr_pool_t* pool) {
  if (hex) *hex = nullptr;
  if (!path || !hex || !pool) return SE_BADPARAM;

  apr_md5_ctx_t ctx;
  apr_status_t rv = apr_md5_init(&ctx);
  if (rv != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, kLogFunction, "Error on apr_md5_init. rc: %pm", &rv);
    return SE_MEMORY;
  }

  {
    kitbag::PoolPtr sub = kitbag::make_subpool(pool);
    if (!sub) return SE_MEMORY;
    apr_file_t* file = nullptr;
    rv = apr_file_open(&file, path, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, sub.get());
    if (rv != APR_SUCCESS) {
      sys_log_as(SYS_LOG_ERROR, kLogFunction, "Error opening file for reading: %s. rc: %pm",
                  path, &rv);
      return SE_APR_FILEOPEN;
    }
    std::array<char, kChunk> chunk;
    for (;;) {
      apr_size_t got = chunk.size();
      rv = apr_file_read(file, chunk.data(), &got);
      if (rv == APR_EOF) break;
      if (rv != APR_SUCCESS) {
        sys_log_as(SYS_LOG_ERROR, kLogFunction, "Error reading file: %s. rc: %pm", path, &rv);
        return SE_APR_FILEOPEN;
      }
      rv = apr_md5_update(&ctx, chunk.data(), got);
      if (rv != APR_SUCCESS) {
        sys_log_as(SYS_LOG_ERROR, kLogFunction, "Error on apr_md5_update. rc: %pm", &rv);
        return SE_APR_MD5;
      }
    }
    apr_file_close(file);
  }

  Digest digest;
  rv = apr_md5_final(digest.data(), &ctx);
  if (rv != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, kLogFunction, "Error on apr_md5_final. rc: %pm", &rv);
    return SE_APR_MD5;
  }
  char* text = static_cast<char*>(apr_palloc(pool, 2 * APR_MD5_DIGESTSIZE + 1));
  if (!text) return SE_MEMORY;
  to_hex(digest, text, "0123456789ABCDEF");
  *hex = text;
  return SE_SUCCESS;
}

extern "C" int sys_hmac_md5(const void* key, size_t key_length, const void* message, size_t message_length,
                            char* output, size_t output_size) {
  if (!output) return SE_BADPARAM;
  std::memset(output, 0, output_size);
  if (output_size <= 2 * APR_MD5_DIGESTSIZE) return SE_BADPARAM;
  if ((!key && key_length) || (!message && message_length)) return SE_BADPARAM;

  // A key longer than a block is replaced by its digest, then zero-padded.
  std::array<unsigned char, kBlock> padded{};
  if (key_length > kBlock) {
    apr_md5(padded.data(), key, key_length);
  } else if (key_length) {
    std::memcpy(padded.data(), key, key_length);
  }

  std::array<unsigned char, kBlock> pad;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = padded[i] ^ 0x36;
  apr_md5_ctx_t ctx;
  Digest inner;
  apr_md5_init(&ctx);
  apr_md5_update(&ctx, pad.data(), pad.size());
  if (message_length) apr_md5_update(&ctx, message, message_length);
  apr_md5_final(inner.data(), &ctx);

  for (size_t i = 0; i < kBlock; ++i) pad[i] = padded[i] ^ 0x5C;
  Digest outer;
  apr_md5_init(&ctx);
  apr_md5_update(&ctx, pad.data(), pad.size());
  apr_md5_update(&ctx, inner.data(), inner.size());
  apr_md5_final(outer.data(), &ctx);

  to_hex(outer, output, "0123456789abcdef");
  padded.fill(0);
  pad.fill(0);
  return SE_SUCCESS;
}
