// Message records, and the checks that mc_sendto2 and mc_createsrv make
// before they touch the network (nothing here sends a datagram).
#include "linkwright/linkwright.h"

#include <gtest/gtest.h>

#include <string>

#include "datagram_testutil.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "support/log_capture.h"

namespace {

// The buffer holds four bytes, the three letters and a terminator, but only 3 are passed as the
// length. The zero expected in data[3] therefore comes from the zeroed record, not from the copy.
TEST(McAlloc, KeepsCodeArgumentsAndACopyOfTheData) {
  const char data[] = "abc";
  mc_msg* msg = mc_alloc(7, 1, 2, 3, data, __FILE__, __LINE__);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->signature, MC_MSG_SIGNATURE);
  EXPECT_EQ(msg->code, 7);
  EXPECT_EQ(msg->arg1, 1);
  EXPECT_EQ(msg->arg2, 2);
  EXPECT_EQ(msg->length, 3u);
  EXPECT_EQ(std::string(msg->data, 3), "abc");
  EXPECT_EQ(msg->data[3], '\0');
  EXPECT_NE(static_cast<void*>(msg->data), static_cast<const void*>(data));
  mc_release(&msg);
  EXPECT_EQ(msg, nullptr);
}

// The copy fills the data array to its last byte and leaves no terminator, so the text has to be
// read with an explicit length.
TEST(McAlloc, LengthAbove512IsCutTo512) {
  const std::string data(600, 'k');
  mc_msg* msg = mc_alloc(1, 0, 0, 600, data.data(), __FILE__, __LINE__);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->length, 512u);
  EXPECT_EQ(std::string(msg->data, 512), data.substr(0, 512));
  mc_release(&msg);
}

// mc_alloc tests for a negative length before it converts to unsigned. Converted first, -5 would
// become 4294967291, be cut to 512, and the copy would run far past this four-byte array.
TEST(McAlloc, NegativeLengthAndMissingDataGiveNoBytes) {
  const char data[] = "xyz";
  mc_msg* negative = mc_alloc(1, 0, 0, -5, data, __FILE__, __LINE__);
  ASSERT_NE(negative, nullptr);
  EXPECT_EQ(negative->length, 0u);
  EXPECT_EQ(negative->data[0], '\0');
  // Without a source pointer the copy is skipped but the length stays 16, so the record stands for
  // 16 zero bytes.
  mc_msg* no_data = mc_alloc(1, 0, 0, 16, nullptr, __FILE__, __LINE__);
  ASSERT_NE(no_data, nullptr);
  EXPECT_EQ(no_data->length, 16u);
  EXPECT_EQ(std::string(no_data->data, 16), std::string(16, '\0'));
  mc_release(&negative);
  mc_release(&no_data);
}

TEST(McAlloc, BooksTheBlockToTheCallersLine) {
  // Usage is compared as a difference, so blocks that were already booked do not disturb the
  // result.
  const int32_t before = sys_memusage(nullptr, __FILE__, __LINE__);
  mc_msg* msg = mc_alloc(1, 0, 0, 0, nullptr, "caller.cpp", 42);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__) - before, static_cast<int32_t>(sizeof(mc_msg)));
  ASSERT_NE(glomeminst, nullptr);
  ASSERT_NE(sys_memlink(nullptr), nullptr);
  // The newest entry has to be the record just made, so do not book another tracked block between
  // mc_alloc and this check.
  EXPECT_STREQ(glomeminst->newest->file, "caller.cpp");
  EXPECT_EQ(glomeminst->newest->line, 42);
  mc_release(&msg);
  EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__), before);
}

// The stranger lives on the stack with signature 0. mc_release has to turn it away before
// sys_free, and leave the caller's pointer as it was.
TEST(McRelease, RefusesRecordsWithoutSignature) {
  quenzo_test::LogCapture log;
  mc_msg stranger{};
  mc_msg* ptr = &stranger;
  mc_release(&ptr);
  EXPECT_EQ(ptr, &stranger);
  mc_msg* null_record = nullptr;
  mc_release(&null_record);
  mc_release(nullptr);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("<ERROR>"), std::string::npos);
  // The expected text stops before the line number, which moves whenever mc_msg.cpp is edited.
  EXPECT_NE(lines[0].find("invalid instance or signature (mc_release mc_msg.cpp at "), std::string::npos);
  EXPECT_NE(lines[0].find(" - mc_release - "), std::string::npos);
}

struct SendRefusal {
  const char* name;
  const char* group;
  bool valid_message;
  int status;
  const char* log_text;
};

// Each row has a single fault, because the message is checked before the group and an earlier
// refusal would hide a later one. 223 and 240 lie just outside 224..239; "localhost" has no
// leading number at all.
TEST(McSendto2, RefusesBadMessagesAndGroupsBeforeSending) {
  mc_msg* good = mc_alloc(1, 0, 0, 0, nullptr, __FILE__, __LINE__);
  ASSERT_NE(good, nullptr);
  mc_msg unsigned_record{};
  const SendRefusal cases[] = {
      {"no signature", "225.0.0.1", false, SE_BADPTR, "invalid msg or signature"},
      {"no group", nullptr, true, SE_BADPARAM, "invalid multicast address"},
      {"group 240", "240.0.0.1", true, SE_BADPARAM, "invalid multicast address: out of valid range"},
      {"group 223", "223.1.1.1", true, SE_BADPARAM, "invalid multicast address: out of valid range"},
      {"unicast", "127.0.0.1", true, SE_BADPARAM, "invalid multicast address: out of valid range"},
      {"name", "localhost", true, SE_BADPARAM, "invalid multicast address: out of valid range"},
  };
  for (const auto& c : cases) {
    quenzo_test::LogCapture log;
    EXPECT_EQ(mc_sendto2(c.group, 7777, c.valid_message ? good : &unsigned_record, 100, nullptr), c.status)
        << c.name;
    // The closing "; [" pins the end of the message. Without it the short text for a missing group
    // would also match the longer "out of valid range" line.
    EXPECT_TRUE(log.contains(std::string(" - ") + c.log_text + "; [")) << c.name;
    EXPECT_TRUE(log.contains(" - mc_sendto - ")) << c.name;
  }
  quenzo_test::LogCapture log;
  EXPECT_EQ(mc_sendto2("225.0.0.1", 7777, nullptr, 100, nullptr), SE_BADPTR);
  mc_release(&good);
}

void never_called(const mc_msg*, const char*, apr_port_t, void*, mc_msg**) { ADD_FAILURE() << "no server runs"; }

TEST(McCreatesrv, RefusesGroupsOutsideTheMulticastRange) {
  struct Case {
    const char* group;
    const char* log_text;
  };
  for (const Case& c : {Case{"240.0.0.1", "invalid multicast address: out of valid range (mc_createsrv mc_srv.cpp at "},
                        Case{"192.168.1.1", "invalid multicast address: out of valid range (mc_createsrv"},
                        Case{nullptr, "invalid multicast address: null pointer"}}) {
    quenzo_test::LogCapture log;
    // Starting at -1 shows that the status was written; mc_createsrv first stores 0 and then
    // overwrites it through fail().
    int status = -1;
    EXPECT_EQ(mc_createsrv(c.group, nullptr, 7777, never_called, nullptr, &status), nullptr);
    EXPECT_EQ(status, SE_BADPARAM);
    EXPECT_TRUE(log.contains(c.log_text)) << (c.group ? c.group : "NULL");
  }
}

// The group must be valid here, since it is checked before the callback. The refusal comes before
// the server record is allocated, so there is nothing to tear down.
TEST(McCreatesrv, RefusesAMissingCallback) {
  int status = -1;
  EXPECT_EQ(mc_createsrv("225.0.0.1", nullptr, 7777, nullptr, nullptr, &status), nullptr);
  EXPECT_EQ(status, SE_BADPTR);
}

TEST(McFreesrv, InvalidServerIsLoggedAndLeftAlone) {
  quenzo_test::LogCapture log;
  mc_srv* none = nullptr;
  mc_freesrv(&none);
  mc_freesrv(nullptr);
  EXPECT_EQ(none, nullptr);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("invalid instance or signature; [unknown - mc_freesrv - "), std::string::npos);
}

}  // namespace
