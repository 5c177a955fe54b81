/*
 * The encoded form of a stored text: one gzip stream (default level, a
 * 15-bit window with the gzip wrapper, memory level 8, default strategy)
 * made in one finishing call into an area of the text's length plus 64
 * bytes, written as Base64 (standard alphabet, '=' padding, no line
 * breaks). A text that does not fit that area is not encoded: the caller
 * stores it plain, so the encoded form never costs more than the text.
 */
#include <apr_base64.h>
#include <zlib.h>

#include <cstring>

#include "chronicler/audit_file.h"

char* encode_evtdata(apr_pool_t* pool, std::string_view text, size_t* length) {
  if (!pool || text.size() > UINT32_MAX - 64) return nullptr;
  const size_t area = text.size() + 64;
  auto* packed = static_cast<unsigned char*>(apr_palloc(pool, area));
  if (!packed) return nullptr;

  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = packed;
  zs.avail_out = static_cast<uInt>(area);
  const int rc = deflate(&zs, Z_FINISH);
  const size_t packed_size = area - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END || packed_size > INT32_MAX / 2) return nullptr;

  const int size = static_cast<int>(packed_size);
  auto* encoded = static_cast<char*>(apr_palloc(pool, static_cast<size_t>(apr_base64_encode_len(size))));
  if (!encoded) return nullptr;
  apr_base64_encode_binary(encoded, packed, size);
  if (length) *length = std::strlen(encoded);
  return encoded;
}
