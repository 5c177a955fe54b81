/*
 * The payloads of the announcements between wardens (see
 * warden/announcements.h): texts cut to 79 characters and zero-padded to
 * 80 bytes, ports as big-endian words. Decoding copies nothing that is not
 * inside the payload and refuses a text field without its NUL.
 */
#include "warden/announcements.h"

#include <cstring>

#include "kitbag/cxx/endian.h"
#include "kitbag/sys_err.h"

namespace {

constexpr size_t kTextSize = ANNOUNCE_TEXT_SIZE;
constexpr size_t kPortAt = kTextSize;
constexpr size_t kTypeAt = 84;
constexpr size_t kNameAt = 164;
constexpr size_t kServicePortAt = 244;

void put_text(unsigned char* field, const char* text) {
  std::memset(field, 0, kTextSize);
  if (!text) return;
  const size_t length = strnlen(text, kTextSize - 1);
  std::memcpy(field, text, length);
}

// Copies a text field; false when it has no NUL within its 80 bytes.
bool get_text(const unsigned char* field, char* out) {
  if (!std::memchr(field, '\0', kTextSize)) return false;
  std::memcpy(out, field, kTextSize);
  return true;
}

}  // namespace

int32_t peer_announcement_encode(const char* nodeid, uint32_t port, unsigned char* out) {
  put_text(out, nodeid);
  kitbag::store_be32(out + kPortAt, port);
  return PEER_ANNOUNCEMENT_SIZE;
}

int32_t service_announcement_encode(const char* nodeid, uint32_t port, const char* type, const char* name,
                                    uint32_t serviceport, unsigned char* out) {
  put_text(out, nodeid);
  kitbag::store_be32(out + kPortAt, port);
  put_text(out + kTypeAt, type);
  put_text(out + kNameAt, name);
  kitbag::store_be32(out + kServicePortAt, serviceport);
  return SERVICE_ANNOUNCEMENT_SIZE;
}

int peer_announcement_decode(const void* data, uint32_t size, PeerAnnouncement* out) {
  if (!data || !out || size != PEER_ANNOUNCEMENT_SIZE) return SE_BADPARAM;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!get_text(bytes, out->nodeid)) return SE_BADPARAM;
  out->port = kitbag::load_be32(bytes + kPortAt);
  return 0;
}

int service_announcement_decode(const void* data, uint32_t size, ServiceAnnouncement* out) {
  if (!data || !out || size != SERVICE_ANNOUNCEMENT_SIZE) return SE_BADPARAM;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!get_text(bytes, out->nodeid) || !get_text(bytes + kTypeAt, out->type) || !get_text(bytes + kNameAt, out->name)) {
    return SE_BADPARAM;
  }
  out->port = kitbag::load_be32(bytes + kPortAt);
  out->serviceport = kitbag::load_be32(bytes + kServicePortAt);
  return 0;
}
