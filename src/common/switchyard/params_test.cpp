// Parameter lists: splitting in place, splitting into an allocated array,
// and packing with its capacity rule and the 511-character cut.
#include "switchyard/params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kitbag/sys_mem.h"
#include "support/tracked.h"

namespace {

// One row of the split table. The size handed to the splitter is set apart from the payload's
// length, so a row can count the last NUL, leave it out, or stop in the middle of a text.
struct SplitCase {
  const char* label;
  std::string payload;  // the bytes; a NUL always follows them in memory
  int32_t size;
  int32_t capacity;
  std::vector<std::string> texts;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in a failure instead of
// the raw bytes of the row.
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.label; }

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, FindsTheTextsAndClearsTheRestOfTheArray) {
  const SplitCase& c = GetParam();
  // Splitting takes a writable char*, so the row is copied. The NUL pushed after it is what ends
  // the last text in rows such as "hello", which hold none themselves.
  std::vector<char> data(c.payload.begin(), c.payload.end());
  data.push_back('\0');
  // Every slot starts as a non-null address outside the payload, so a slot the call cleared
  // differs from one it left alone. The extra slot is the guard checked at the end.
  std::vector<char*> slots(static_cast<size_t>(c.capacity) + 1, reinterpret_cast<char*>(&data));
  int32_t count = c.capacity;
  const int32_t found = MB_Data2ParamEx(c.size, data.data(), &count, slots.data());
  EXPECT_EQ(found, static_cast<int32_t>(c.texts.size()));
  EXPECT_EQ(count, found);
  for (int32_t i = 0; i < c.capacity; ++i) {
    if (i < found) {
      EXPECT_EQ(std::string(slots[i]), c.texts[i]) << i;
      // The slots must point into the payload itself, not at copies. The upper bound is the added
      // NUL, where an empty last text could start.
      EXPECT_GE(slots[i], data.data());
      EXPECT_LE(slots[i], data.data() + c.payload.size());
    } else {
      EXPECT_EQ(slots[i], nullptr) << i;
    }
  }
  // The slot past the capacity is not touched.
  EXPECT_EQ(slots[c.capacity], reinterpret_cast<char*>(&data));
}

using namespace std::string_literals;

// The s suffix keeps the embedded NULs, at which a plain C string would end. With size 4, "a\0b\0"
// gives two texts: the NUL at index 1 starts "b" at 2, while the one at index 3 could only start a
// text at 4, outside the size. Size 2 of "abc\0def" still reads as "abc", because a text runs to
// its NUL and not to the size.
INSTANTIATE_TEST_SUITE_P(
    Params, SplitTest,
    ::testing::Values(SplitCase{"TrailingNulCounted", "a\0b\0"s, 4, 5, {"a", "b"}},
                      SplitCase{"TrailingNulNotCounted", "a\0b\0"s, 3, 5, {"a", "b"}},
                      SplitCase{"EmptyMiddleText", "a\0\0b"s, 4, 5, {"a", "", "b"}},
                      SplitCase{"LeadingEmptyText", "\0a"s, 2, 5, {"", "a"}},
                      SplitCase{"SizeZero", "a\0b"s, 0, 5, {}},
                      SplitCase{"NegativeSize", "a\0b"s, -1, 5, {}},
                      SplitCase{"CapacityCutsTheList", "a\0b\0c"s, 5, 2, {"a", "b"}},
                      SplitCase{"CapacityZero", "a\0b"s, 3, 0, {}},
                      SplitCase{"NoNulAtAll", "hello"s, 5, 5, {"hello"}},
                      SplitCase{"SizeShorterThanData", "abc\0def"s, 2, 5, {"abc"}}),
    [](const ::testing::TestParamInfo<SplitCase>& p) { return std::string(p.param.label); });

TEST(Params, SplitToleratesMissingArguments) {
  char data[] = "a";
  int32_t count = 3;
  EXPECT_EQ(MB_Data2ParamEx(1, data, &count, nullptr), 0);
  EXPECT_EQ(count, 0);
  char* slots[2] = {data, data};
  // The call before left count at 0, which would now mean an array without slots, and nothing
  // would be cleared.
  count = 2;
  EXPECT_EQ(MB_Data2ParamEx(1, nullptr, &count, slots), 0);
  EXPECT_EQ(slots[0], nullptr);
  EXPECT_EQ(slots[1], nullptr);
  // Without a count the capacity is taken as 0, so even a good array gets no texts.
  EXPECT_EQ(MB_Data2ParamEx(1, data, nullptr, slots), 0);
}

TEST(Params, AllocatedSplitEndsWithANullSlot) {
  // The texts stay inside the caller's data, so freeing the array alone has to bring the tracked
  // bytes back to this figure.
  const int64_t before = quenzo_test::tracked_bytes();
  char data[] = "hello";
  int32_t count = -1;
  char** texts = MB_Data2Param(5, data, &count);
  ASSERT_NE(texts, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(texts[0], "hello");
  EXPECT_EQ(texts[1], nullptr);
  sys_free(texts);

  char list[] = "type\0name\0\0port";
  // The size is 15, without the literal's own NUL. The three NULs inside make a capacity of four
  // texts, plus the slot for the closing null.
  texts = MB_Data2Param(static_cast<int32_t>(sizeof list - 1), list, &count);
  ASSERT_NE(texts, nullptr);
  ASSERT_EQ(count, 4);
  EXPECT_STREQ(texts[0], "type");
  EXPECT_STREQ(texts[1], "name");
  EXPECT_STREQ(texts[2], "");
  EXPECT_STREQ(texts[3], "port");
  EXPECT_EQ(texts[4], nullptr);
  sys_free(texts);

  // No data still yields an array, holding just null slots, and it has to be freed like the
  // others.
  texts = MB_Data2Param(0, nullptr, &count);
  ASSERT_NE(texts, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(texts[0], nullptr);
  sys_free(texts);
  EXPECT_EQ(quenzo_test::tracked_bytes(), before);
}

TEST(Params, PackingKeepsRoomForAFurtherNul) {
  char buffer[4];
  std::memset(buffer, 'x', sizeof buffer);
  const char* texts[] = {"ab", "c"};
  int32_t size = 4;
  // "ab" takes 3 of the 4 bytes. "c" would need 2 more and the closing NUL, so it is left out and
  // the last byte becomes that NUL, which the size does not count.
  EXPECT_EQ(MB_Param2Data(buffer, &size, texts, 2), 1);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(std::string(buffer, 4), "ab\0\0"s);

  // Exactly the room for "ab", its NUL and the further NUL is enough.
  char five[5];
  size = 5;
  const char* two[] = {"a", "b"};
  EXPECT_EQ(MB_Param2Data(five, &size, two, 2), 2);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(std::string(five, 5), "a\0b\0\0"s);
}

TEST(Params, PackingStopsAtTheFirstTextThatDoesNotFit) {
  char buffer[8];
  const char* texts[] = {"abc", "defgh", "i"};
  int32_t size = 8;
  // After "abc" 4 bytes are left and "defgh" needs 6 with its NUL. Stopping there keeps the packed
  // texts a prefix of the input, so the result tells which ones went in.
  EXPECT_EQ(MB_Param2Data(buffer, &size, texts, 3), 1);  // "i" would fit, but comes after
  EXPECT_EQ(size, 4);
}

TEST(Params, PackingCutsLongTextsAt511Characters) {
  const std::string longtext(600, 'z');
  const char* texts[] = {longtext.c_str(), "end"};
  std::vector<char> buffer(1024, 'x');
  int32_t size = 1024;
  EXPECT_EQ(MB_Param2Data(buffer.data(), &size, texts, 2), 2);
  // The cut text takes 511 characters and a NUL, and "end" takes 4 bytes. A text that was cut
  // still counts as packed.
  EXPECT_EQ(size, 512 + 4);
  EXPECT_EQ(std::string(buffer.data()), std::string(511, 'z'));
  EXPECT_STREQ(buffer.data() + 512, "end");
}

TEST(Params, PackingNothing) {
  char buffer[8] = "xxxxxxx";
  const char* texts[] = {"a"};
  int32_t size = 8;
  EXPECT_EQ(MB_Param2Data(buffer, &size, texts, 0), 0);
  EXPECT_EQ(size, 0);
  // Each call with a size pointer sets it to 0 first, even when it refuses the arguments, so the
  // capacity is given anew.
  size = 8;
  EXPECT_EQ(MB_Param2Data(buffer, &size, texts, -3), 0);
  EXPECT_EQ(size, 0);
  size = 1;  // no room for "a" and two NULs
  EXPECT_EQ(MB_Param2Data(buffer, &size, texts, 1), 0);
  EXPECT_EQ(size, 0);
  size = 8;
  EXPECT_EQ(MB_Param2Data(nullptr, &size, texts, 1), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(MB_Param2Data(buffer, nullptr, texts, 1), 0);
}

TEST(Params, PackedListSplitsBackIntoTheSameTexts) {
  const char* texts[] = {"POS", "POS3", "", "10.0.0.5", "15002"};
  char buffer[64];
  int32_t size = sizeof buffer;
  ASSERT_EQ(MB_Param2Data(buffer, &size, texts, 5), 5);
  // 4 + 5 + 1 + 9 + 6 bytes, NULs included. The split below gets the last NUL within its size and
  // a spare sixth slot, and still must not report an empty sixth text.
  EXPECT_EQ(size, 25);
  char* slots[6];
  int32_t count = 6;
  ASSERT_EQ(MB_Data2ParamEx(size, buffer, &count, slots), 5);
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(slots[i], texts[i]);
}

}  // namespace
