/*
 * Parameter lists (FM_PARAM): splitting a payload into its texts in place,
 * with a caller's array or one allocated here, and packing texts into a
 * caller's buffer. Splitting never reads past size + 1 bytes of the payload
 * (the NUL the bus keeps after every payload ends the last text); packing
 * never writes past the capacity it is given and always leaves room for one
 * NUL after the last packed text.
 */
#include "switchyard/params.h"

#include <cstring>
#include <span>

#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"

extern "C" int32_t MB_Data2ParamEx(int32_t size, char* data, int32_t* count, char** array) {
  const int32_t capacity = count ? *count : 0;
  int32_t found = 0;
  if (array && capacity > 0) {
    std::span<char*> slots(array, static_cast<size_t>(capacity));
    if (data && size > 0) {
      slots[found++] = data;
      for (int32_t k = 1; k < size && found < capacity; ++k) {
        if (data[k - 1] == '\0') slots[found++] = data + k;
      }
    }
    for (int32_t i = found; i < capacity; ++i) slots[i] = nullptr;
  }
  if (count) *count = found;
  return found;
}

extern "C" char** _MB_Data2Param(int32_t size, char* data, int32_t* count, const char* file, int line) {
  int64_t nuls = 0;
  if (data && size > 0) {
    for (const char c : std::span<const char>(data, static_cast<size_t>(size))) nuls += (c == '\0');
  }
  // At most size + 1 texts, so the capacity fits a 32-bit count.
  const int64_t capacity = 1 + nuls;
  auto** array = static_cast<char**>(
      sys_memcalloc(static_cast<size_t>(capacity + 1) * sizeof(char*), nullptr, file, line));
  if (!array) {
    sys_log_error("Out-of-memory");
    if (count) *count = 0;
    return nullptr;
  }
  int32_t slots = static_cast<int32_t>(capacity);
  MB_Data2ParamEx(size, data, &slots, array);
  array[capacity] = nullptr;
  if (count) *count = slots;
  return array;
}

extern "C" int32_t MB_Param2Data(char* buffer, int32_t* size, const char* const* texts, int32_t count) {
  const int32_t capacity = size ? *size : 0;
  if (size) *size = 0;
  if (!buffer || !size || !texts || count <= 0 || capacity <= 0) return 0;
  int32_t used = 0;
  int32_t packed = 0;
  for (int32_t i = 0; i < count; ++i) {
    const char* text = texts[i] ? texts[i] : "";
    const auto length = static_cast<int32_t>(strnlen(text, MB_PARAM_TEXT_MAX));
    if (length + 1 >= capacity - used) break;
    std::memcpy(buffer + used, text, static_cast<size_t>(length));
    buffer[used + length] = '\0';
    used += length + 1;
    ++packed;
  }
  buffer[used] = '\0';  // the further NUL the capacity rule keeps room for
  *size = used;
  return packed;
}
