/*
 * The parameter-list split: MB_Data2ParamEx with a capacity taken from the
 * input and _MB_Data2Param with its own, both against the texts the bytes
 * hold (one at offset 0 and one after every NUL before the last counted
 * byte). Then the texts, packed by MB_Param2Data, must split back equal.
 */
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "kitbag/sys_mem.h"
#include "switchyard/params.h"

namespace {

// Where the texts of the bytes start, as the split defines them: at 0 and
// after every NUL but the last byte. (memchr, not a loop over the bytes:
// inputs run to 8 KB, and the target's own code is instrumented too.)
std::vector<size_t> text_starts(std::string_view data) {
  std::vector<size_t> starts;
  if (data.empty()) return starts;
  starts.push_back(0);
  const char* const begin = data.data();
  const char* const last = begin + data.size() - 1;
  for (const char* p = begin; p < last;) {
    const auto* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(last - p)));
    if (!nul) break;
    p = nul + 1;
    starts.push_back(static_cast<size_t>(p - begin));
  }
  return starts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  // The first byte is the capacity of the caller's array (as a signed
  // byte, so negative ones are tried too); the rest is the payload, which
  // the bus always follows with a NUL.
  const int32_t capacity = static_cast<int8_t>(bytes[0]);
  std::string data(reinterpret_cast<const char*>(bytes + 1), size - 1);
  const auto length = static_cast<int32_t>(data.size());
  const std::vector<size_t> starts = text_starts(data);

  std::vector<char*> array(static_cast<size_t>(capacity > 0 ? capacity : 0) + 1, reinterpret_cast<char*>(1));
  int32_t count = capacity;
  const int32_t found = MB_Data2ParamEx(length, data.data(), &count, capacity > 0 ? array.data() : nullptr);
  const auto expected = static_cast<int32_t>(capacity > 0 ? std::min<size_t>(starts.size(), static_cast<size_t>(capacity)) : 0);
  FUZZ_CHECK(found == expected && count == expected, "found %d texts, %d expected", found, expected);
  for (int32_t i = 0; i < capacity; ++i) {
    if (i < found) {
      FUZZ_CHECK(array[static_cast<size_t>(i)] == data.data() + starts[static_cast<size_t>(i)], "text %d misplaced", i);
    } else {
      FUZZ_CHECK(array[static_cast<size_t>(i)] == nullptr, "slot %d not cleared", i);
    }
  }
  FUZZ_CHECK(array[static_cast<size_t>(capacity > 0 ? capacity : 0)] == reinterpret_cast<char*>(1),
             "a slot beyond the capacity was written");

  int32_t all = -1;
  char** texts = MB_Data2Param(length, data.data(), &all);
  FUZZ_CHECK(texts, "no array");
  FUZZ_CHECK(all == static_cast<int32_t>(starts.size()), "_MB_Data2Param found %d texts, %zu expected", all,
             starts.size());
  for (int32_t i = 0; i < all; ++i) {
    FUZZ_CHECK(texts[i] == data.data() + starts[static_cast<size_t>(i)], "text %d misplaced", i);
  }
  FUZZ_CHECK(texts[all] == nullptr, "array not closed by NULL");

  // Packed and split again: the same texts, each cut to the longest packed.
  if (all > 0) {
    // Views of the texts in `data`, which packing leaves as it is.
    std::vector<std::string_view> cut;
    cut.reserve(static_cast<size_t>(all));
    size_t room = 1;
    for (int32_t i = 0; i < all; ++i) {
      cut.emplace_back(texts[i], strnlen(texts[i], MB_PARAM_TEXT_MAX));
      room += cut.back().size() + 1;
    }
    std::string packed(room, 'x');
    auto used = static_cast<int32_t>(room);
    FUZZ_CHECK(MB_Param2Data(packed.data(), &used, texts, all) == all, "not every text packed");
    FUZZ_CHECK(static_cast<size_t>(used) == room - 1 && packed[static_cast<size_t>(used)] == '\0',
               "packed %d bytes of %zu", used, room - 1);
    int32_t again = -1;
    char** split = MB_Data2Param(used, packed.data(), &again);
    FUZZ_CHECK(split && again == all, "%d texts after packing, %d before", again, all);
    for (int32_t i = 0; i < all; ++i) {
      FUZZ_CHECK(cut[static_cast<size_t>(i)] == split[i], "text %d changed by packing", i);
    }
    sys_free(split);
  }
  sys_free(texts);
  return 0;
}
