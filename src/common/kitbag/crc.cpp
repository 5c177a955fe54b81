/*
 * CRC-32 with the reflected polynomial 0xEDB88320, table driven. The caller
 * owns the start value and the final inversion (the bus frames and the
 * multicast datagrams use 0xFFFFFFFF and no inversion).
 */
#include <array>

#include "kitbag/sys_digest.h"

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto crc_table = make_table();

}  // namespace

extern "C" uint32_t sys_calccrc(uint32_t start, const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t crc = start;
  if (!p) return crc;
  for (size_t i = 0; i < length; ++i) crc = crc_table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
  return crc;
}
