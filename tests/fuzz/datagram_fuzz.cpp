/*
 * The multicast datagram check: frame_decode must accept exactly the
 * datagrams whose size, signature and checksum hold, and an accepted one
 * must encode back to the same bytes (the checksum's digits in either
 * case). A record made from the input's bytes must encode to a datagram
 * that decodes to the same record.
 */
#include <strings.h>

#include <cstring>
#include <string>

#include "frame.h"
#include "fuzz_support.h"
#include "linkwright/mc_msg.h"

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void decode(const uint8_t* data, size_t size) {
  mc_msg msg;
  const auto check = linkwright::frame_decode({reinterpret_cast<const char*>(data), size}, msg);
  if (check != linkwright::FrameCheck::ok) {
    FUZZ_CHECK(check == linkwright::FrameCheck::too_short || check == linkwright::FrameCheck::bad_signature ||
                   check == linkwright::FrameCheck::bad_length || check == linkwright::FrameCheck::bad_trailer,
               "unknown result %d", static_cast<int>(check));
    return;
  }
  FUZZ_CHECK(msg.signature == MC_MSG_SIGNATURE && msg.length <= linkwright::kMaxData &&
                 size == linkwright::kHeaderSize + msg.length + linkwright::kTrailerSize,
             "accepted a datagram of %zu bytes with length %u", size, msg.length);
  char out[linkwright::kMaxDatagram];
  const size_t n = linkwright::frame_encode(msg, out);
  const size_t body = linkwright::kHeaderSize + msg.length;
  FUZZ_CHECK(n == size && std::memcmp(out, data, body) == 0 &&
                 strncasecmp(out + body, reinterpret_cast<const char*>(data) + body, linkwright::kTrailerSize) == 0,
             "accepted datagram does not encode back to its bytes");
}

void encode(const uint8_t* data, size_t size) {
  if (size < 13) return;
  mc_msg msg{};
  msg.signature = MC_MSG_SIGNATURE;
  msg.code = static_cast<int32_t>(be32(data));
  msg.arg1 = static_cast<int32_t>(be32(data + 4));
  msg.arg2 = static_cast<int32_t>(be32(data + 8));
  // A length from the input (above 512 counts as 512), the data the rest.
  msg.length = data[12] * 3u;
  std::memcpy(msg.data, data + 13, std::min(size - 13, linkwright::kMaxData));
  char out[linkwright::kMaxDatagram];
  const size_t n = linkwright::frame_encode(msg, out);
  const uint32_t length = std::min<uint32_t>(msg.length, linkwright::kMaxData);
  FUZZ_CHECK(n == linkwright::kHeaderSize + length + linkwright::kTrailerSize, "encoded %zu bytes", n);
  FUZZ_CHECK(linkwright::frame_encode(msg, std::span<char>(out, n - 1)) == 0, "encoded into too small a buffer");
  mc_msg back;
  FUZZ_CHECK(linkwright::frame_decode({out, n}, back) == linkwright::FrameCheck::ok, "own datagram refused");
  FUZZ_CHECK(back.code == msg.code && back.arg1 == msg.arg1 && back.arg2 == msg.arg2 && back.length == length &&
                 std::memcmp(back.data, msg.data, length) == 0,
             "record changed by the round trip");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode(data, size);
  encode(data, size);
  return 0;
}
