/*
 * The datagram of a multicast message: a 20-byte header in network order,
 * the data and the CRC-32 of both as 8 hexadecimal digits. Encoding always
 * writes lower-case digits; decoding accepts either case and refuses any
 * datagram whose size does not match its header, so the trailer is never
 * read from bytes that were not received. Also the group range check and
 * the one platform initialisation of the process.
 */
#include "frame.h"

#include <apr_general.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kitbag/cxx/endian.h"
#include "kitbag/sys_digest.h"

namespace linkwright {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t frame_encode(const mc_msg& msg, std::span<char> out) {
  const std::size_t length = msg.length > kMaxData ? kMaxData : msg.length;
  const std::size_t total = kHeaderSize + length + kTrailerSize;
  if (out.size() < total) return 0;
  char* p = out.data();
  kitbag::store_be32(p, msg.signature);
  kitbag::store_be32(p + 4, static_cast<uint32_t>(msg.code));
  kitbag::store_be32(p + 8, static_cast<uint32_t>(msg.arg1));
  kitbag::store_be32(p + 12, static_cast<uint32_t>(msg.arg2));
  kitbag::store_be32(p + 16, static_cast<uint32_t>(length));
  std::memcpy(p + kHeaderSize, msg.data, length);
  const uint32_t crc = sys_calccrc(0xFFFFFFFFu, p, kHeaderSize + length);
  char trailer[kTrailerSize + 1];
  std::snprintf(trailer, sizeof trailer, "%08x", crc);
  std::memcpy(p + kHeaderSize + length, trailer, kTrailerSize);
  return total;
}

FrameCheck frame_decode(std::span<const char> datagram, mc_msg& msg) {
  msg = mc_msg{};
  if (datagram.size() < kHeaderSize + kTrailerSize) return FrameCheck::too_short;
  const char* p = datagram.data();
  const uint32_t crc = sys_calccrc(0xFFFFFFFFu, p, datagram.size() - kTrailerSize);
  msg.signature = kitbag::load_be32(p);
  if (msg.signature != MC_MSG_SIGNATURE) return FrameCheck::bad_signature;
  const uint32_t length = kitbag::load_be32(p + 16);
  if (length > kMaxData || datagram.size() != kHeaderSize + length + kTrailerSize) return FrameCheck::bad_length;
  uint32_t sent = 0;
  for (std::size_t i = 0; i < kTrailerSize; ++i) {
    const int digit = hex_value(p[kHeaderSize + length + i]);
    if (digit < 0) return FrameCheck::bad_trailer;
    sent = (sent << 4) | static_cast<uint32_t>(digit);
  }
  if (sent != crc) return FrameCheck::bad_trailer;
  msg.code = static_cast<int32_t>(kitbag::load_be32(p + 4));
  msg.arg1 = static_cast<int32_t>(kitbag::load_be32(p + 8));
  msg.arg2 = static_cast<int32_t>(kitbag::load_be32(p + 12));
  msg.length = length;
  std::memcpy(msg.data, p + kHeaderSize, length);
  return FrameCheck::ok;
}

bool group_in_range(const char* group) {
  if (!group) return false;
  const long first = std::strtol(group, nullptr, 10);
  return first >= 224 && first <= 239;
}

const char* file_name(const char* path) {
  if (!path) return "";
  const char* name = path;
  for (const char* c = path; *c; ++c) {
    if (*c == '/' || *c == '\\') name = c + 1;
  }
  return name;
}

}  // namespace linkwright
