// The reply of a store-wide request turned into one block of text pointers
// and texts: several values, a trailing NUL or not, empty values, an empty
// acknowledgement, refusals; the block comes from the given instance and one
// release frees it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "almanac/cfgeasy.h"
#include "almanac_internal.h"
#include "kitbag/sys_err.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "test_support.h"

namespace {

// A reply as the bus hands it out: data followed by a NUL in memory.
struct Reply {
  MB_Message message{};
  std::vector<char> bytes;
  Reply(int32_t token, std::string_view data) : bytes(data.begin(), data.end()) {
    bytes.push_back('\0');
    message.magic = MB_MAGIC;
    message.token = token;
    message.format = FM_PARAM;
    message.size = static_cast<int32_t>(data.size());
    message.data = data.empty() ? nullptr : bytes.data();
  }
};

std::vector<std::string> texts(char** values, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.emplace_back(values[i]);
  EXPECT_EQ(values[count], nullptr);
  return out;
}

TEST(StoreWideReply, AcknowledgementBecomesOneBlockOfTexts) {
  using std::string_view_literals::operator""sv;
  struct Case {
    std::string_view data;
    std::vector<std::string> expected;
  } cases[] = {
      {"a\0b"sv, {"a", "b"}},
      {"a\0b\0"sv, {"a", "b"}},
      {"single"sv, {"single"}},
      {"a\0\0b"sv, {"a", "", "b"}},
      {"192.168.0.10\0" "192.168.0.11\0" "192.168.0.12"sv, {"192.168.0.10", "192.168.0.11", "192.168.0.12"}},
  };
  sys_meminst* inst = sys_membegin(__FILE__, __LINE__);
  ASSERT_NE(inst, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.data.size() << " bytes");
    Reply reply(TK_SYS_ACK, c.data);
    int count = -1;
    char** values = nullptr;
    EXPECT_EQ(almanac_detail::storewide_reply(&reply.message, inst, &count, &values, __FILE__, __LINE__),
              SE_SUCCESS);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(texts(values, count), c.expected);
    EXPECT_GT(sys_memusage(inst, __FILE__, __LINE__), 0);
    // The texts are copies: the reply may go.
    std::memset(reply.bytes.data(), 'x', reply.bytes.size());
    EXPECT_EQ(texts(values, count), c.expected);
    sys_memrelease(values, inst, __FILE__, __LINE__);
    EXPECT_EQ(sys_memusage(inst, __FILE__, __LINE__), 0);
  }
  sys_memdestroy(&inst);
}

TEST(StoreWideReply, RefusalsAndEmptyAcknowledgements) {
  struct Case {
    const char* name;
    int32_t token;
    std::string_view data;
    int status;
  } cases[] = {
      {"ack without data", TK_SYS_ACK, "", SE_SUCCESS},
      {"nak", TK_SYS_NAK, "", SE_CFGBADNAME},
      {"nak with data", TK_SYS_NAK, "a", SE_CFGBADNAME},
      {"service's own token", TK_OUTLETBOARD_GET, "a", SE_CFGBADNAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply(c.token, c.data);
    int count = 42;
    char* sentinel[1] = {nullptr};
    char** values = sentinel;
    const int64_t before = almanac_test::tracked_bytes();
    EXPECT_EQ(almanac_detail::storewide_reply(&reply.message, nullptr, &count, &values, __FILE__, __LINE__),
              c.status);
    EXPECT_EQ(count, 42);
    EXPECT_EQ(values, sentinel);
    EXPECT_EQ(almanac_test::tracked_bytes(), before);
  }
  int count = 0;
  char** values = nullptr;
  EXPECT_EQ(almanac_detail::storewide_reply(nullptr, nullptr, &count, &values, __FILE__, __LINE__), SE_CFGBADNAME);
}

TEST(StoreWideKey, MissingArgumentsAreRefused) {
  int count = 0;
  char** values = nullptr;
  EXPECT_EQ(cfgeasy_GetStoreWideKey(nullptr, nullptr, nullptr, &count, &values, __FILE__, __LINE__), SE_BADPARAM);
  EXPECT_EQ(cfgeasy_GetStoreWideKey(nullptr, "Key", nullptr, nullptr, &values, __FILE__, __LINE__), SE_BADPARAM);
  EXPECT_EQ(cfgeasy_GetStoreWideKey(nullptr, "Key", nullptr, &count, nullptr, __FILE__, __LINE__), SE_BADPARAM);
}

}  // namespace
