/* Test helper: an encoder of multicast datagrams written apart from the
 * library (bitwise CRC-32, hand-made big-endian words), so tests compare the
 * library against the wire format rather than against itself. */
#ifndef LINKWRIGHT_DATAGRAM_TESTUTIL_H
#define LINKWRIGHT_DATAGRAM_TESTUTIL_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace lw_test {

inline uint32_t crc_bitwise(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

inline void append_be32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

inline uint32_t read_be32(std::string_view bytes, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

struct Datagram {
  uint32_t signature = 0x72312226u;
  uint32_t code = 0;
  uint32_t arg1 = 0;
  uint32_t arg2 = 0;
  std::string data{};
  bool upper_case = false;

  // Header, data and trailer as a peer writes them.
  std::string bytes() const {
    std::string out;
    append_be32(out, signature);
    append_be32(out, code);
    append_be32(out, arg1);
    append_be32(out, arg2);
    append_be32(out, static_cast<uint32_t>(data.size()));
    out += data;
    char trailer[9];
    std::snprintf(trailer, sizeof trailer, upper_case ? "%08X" : "%08x", crc_bitwise(out));
    out.append(trailer, 8);
    return out;
  }
};

}  // namespace lw_test

#endif
