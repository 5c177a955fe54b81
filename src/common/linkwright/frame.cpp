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

#include "kitbag/sys_digest.h"

namespace linkwright {
namespace {

void put_be32(char* at, uint32_t value) {
  at[0] = static_cast<char>((value >> 24) & 0xFFu);
  at[1] = static_cast<char>((value >> 16) & 0xFFu);
  at[2] = static_cast<char>((value >> 8) & 0xFFu);
  at[3] = static_cast<char>(value & 0xFFu);
}

uint32_t get_be32(const char* at) {
  const auto* p = reinterpret_cast<const unsigned char*>(at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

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
  put_be32(p, msg.signature);
  put_be32(p + 4, static_cast<uint32_t>(msg.code));
  put_be32(p + 8, static_cast<uint32_t>(msg.arg1));
  put_be32(p + 12, static_cast<uint32_t>(msg.arg2));
  put_be32(p + 16, static_cast<uint32_t>(length));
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
  msg.signature = get_be32(p);
  if (msg.signature != MC_MSG_SIGNATURE) return FrameCheck::bad_signature;
  const uint32_t length = get_be32(p + 16);
  if (length > kMaxData || datagram.size() != kHeaderSize + length + kTrailerSize) return FrameCheck::bad_length;
  uint32_t sent = 0;
  for (std::size_t i = 0; i < kTrailerSize; ++i) {
    const int digit = hex_value(p[kHeaderSize + length + i]);
    if (digit < 0) return FrameCheck::bad_trailer;
    sent = (sent << 4) | static_cast<uint32_t>(digit);
  }
  if (sent != crc) return FrameCheck::bad_trailer;
  msg.code = static_cast<int32_t>(get_be32(p + 4));
  msg.arg1 = static_cast<int32_t>(get_be32(p + 8));
  msg.arg2 = static_cast<int32_t>(get_be32(p + 12));
  msg.length = length;
  std::memcpy(msg.data, p + kHeaderSize, length);
  return FrameCheck::ok;
}

bool group_in_range(const char* group) {
  if (!group) return false;
  const long first = std::strtol(group, nullptr, 10);
  return first >= 224 && first <= 239;
}

int ensure_platform() {
  static std::once_flag once;
  static int status = 0;
  std::call_once(once, [] { status = apr_initialize(); });
  return status;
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
