/*
 * Builds the FM_PARAM payloads of registration, subscription and events
 * text by text (no text is cut: event data may be many kilobytes), and
 * reads decimal numbers out of the hypervisor's answers (locate ports,
 * subscription results) without accepting trailing garbage.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "payload_internal.h"
#include "switchyard/tokens.h"

namespace {

// Appends texts, each followed by one NUL, into a buffer of known capacity.
class Packer {
 public:
  Packer(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  void text(std::string_view t) {
    // A text that does not fit is left out whole and nothing reports it, so the capacity has to be
    // worked out before packing.
    if (used_ + t.size() + 1 > capacity_) return;
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!t.empty()) std::memcpy(buffer_ + used_, t.data(), t.size());
    used_ += t.size();
    buffer_[used_++] = '\0';
  }
  void number(int64_t v) {
    // The longest 64-bit value has 20 characters with its sign, so 24 bytes hold it and the NUL.
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%" PRId64, v);
    text(std::string_view(digits, static_cast<size_t>(n)));
  }
  size_t used() const { return used_; }

 private:
  char* buffer_;
  size_t capacity_;
  size_t used_ = 0;
};

// Building a string_view from a null pointer is undefined, so NULL becomes an empty view and is
// packed as a lone NUL.
std::string_view view(const char* text) { return text ? std::string_view(text) : std::string_view(); }

}  // namespace

namespace switchyard {

bool decimal_value(const char* text, int64_t* value) {
  if (!text) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0') return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
  // reject a good number.
  errno = 0;
  const long long v = std::strtoll(p, &end, 10);
  // Refuses "abc" (no digits), "80x" (text after them) and values beyond 64 bits; *value is then
  // left as it was.
  if (end == p || *end != '\0' || errno == ERANGE) return false;
  *value = v;
  return true;
}

char* register_payload(const char* type, const char* name, const char* address, int32_t port, int32_t* size) {
  // The 16 covers three separators, a port of up to 11 characters with its sign, and the final
  // NUL: 15 bytes at most.
  const size_t capacity = view(type).size() + view(name).size() + view(address).size() + 16;
  auto* buffer = static_cast<char*>(sys_calloc(capacity));
  if (!buffer) return nullptr;
  Packer packer(buffer, capacity);
  packer.text(view(type));
  packer.text(view(name));
  packer.text(view(address));
  packer.number(port);
  // The final NUL stays in memory but not in the size.
  *size = static_cast<int32_t>(packer.used() - 1);
  return buffer;
}

int32_t subscription_payload(char* buffer, size_t capacity, const char* subject, const char* address,
                             int32_t port) {
  Packer packer(buffer, capacity);
  packer.text(view(subject));
  packer.text(view(address));
  packer.number(port);
  return static_cast<int32_t>(packer.used());
}

size_t event_payload_capacity(const char* subject, const char* type, const char* data, const char* queue) {
  return view(subject).size() + view(type).size() + view(data).size() + view(queue).size() + 512;
}

int64_t event_timeout_seconds(int64_t timeout) {
  // 0 and below give -1, 1 to 999,999 give 1, and 2,500,000 gives 2, as the division drops the
  // fraction.
  if (timeout <= 0) return -1;
  return timeout < 1'000'000 ? 1 : timeout / 1'000'000;
}

int32_t event_payload(char* buffer, size_t capacity, const char* subject, const char* type, const char* data,
                      bool synchronous, int32_t value, const char* queue, int64_t timeout) {
  // The packing order is the payload's layout. A NULL text still writes its NUL, so the texts
  // after it keep their positions.
  Packer packer(buffer, capacity);
  packer.text(view(data));
  packer.text(view(subject));
  packer.text(view(type));
  packer.text(synchronous ? "true" : "false");
  packer.number(value);
  packer.number(event_timeout_seconds(timeout));
  packer.text(view(queue));
  return static_cast<int32_t>(packer.used() - 1);
}

int subscription_result(const MB_Message* reply) {
  if (!reply) return SE_SUBSCRIBE;
  if (reply->token == TK_SYS_ACK) return 0;
  int64_t number = 0;
  // The range is checked before the narrowing cast, since 4294967296 would otherwise turn into 0
  // and read as success. A data text of "0" without the acknowledging token is likewise reported
  // as SE_SUBSCRIBE.
  if (reply->data && decimal_value(reply->data, &number) && number != 0 && number >= INT32_MIN &&
      number <= INT32_MAX) {
    return static_cast<int>(number);
  }
  return SE_SUBSCRIBE;
}

}  // namespace switchyard
