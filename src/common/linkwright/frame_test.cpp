// The datagram of a message: the exact bytes written, and which received
// datagrams are taken or dropped.
#include "frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "datagram_testutil.h"

namespace {

using linkwright::FrameCheck;
using linkwright::frame_decode;
using linkwright::frame_encode;
using lw_test::Datagram;

// The data is copied without a check, so it must fit the record's 512 bytes. The signature is set
// because the encoder writes whatever the record holds.
mc_msg record(int32_t code, int32_t arg1, int32_t arg2, std::string_view data) {
  mc_msg msg{};
  msg.signature = MC_MSG_SIGNATURE;
  msg.code = code;
  msg.arg1 = arg1;
  msg.arg2 = arg2;
  msg.length = static_cast<uint32_t>(data.size());
  std::memcpy(msg.data, data.data(), data.size());
  return msg;
}

std::string encode(const mc_msg& msg) {
  // 600 bytes are more than the longest datagram of 540, so a result of 0 cannot come from lack of
  // room here.
  std::vector<char> out(600);
  const size_t n = frame_encode(msg, out);
  return std::string(out.data(), n);
}

FrameCheck decode(const std::string& bytes, mc_msg& msg) {
  return frame_decode(std::span<const char>(bytes.data(), bytes.size()), msg);
}

TEST(Frame, CodeSevenWithAbcIsThirtyOneBytesInNetworkOrder) {
  const std::string bytes = encode(record(7, 1, 2, "abc"));
  // 20 header bytes, 3 of data and 8 digits. The strings below are given their length explicitly,
  // because their zero bytes would otherwise end them early.
  ASSERT_EQ(bytes.size(), 31u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x72\x31\x22\x26", 4));
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x00\x00\x00\x07", 4));
  EXPECT_EQ(bytes.substr(8, 4), std::string("\x00\x00\x00\x01", 4));
  EXPECT_EQ(bytes.substr(12, 4), std::string("\x00\x00\x00\x02", 4));
  EXPECT_EQ(bytes.substr(16, 4), std::string("\x00\x00\x00\x03", 4));
  EXPECT_EQ(bytes.substr(20, 3), "abc");
  char expected[9];
  // The digits cover the header as well as the data, 23 bytes in all.
  std::snprintf(expected, sizeof expected, "%08x", lw_test::crc_bitwise(bytes.substr(0, 23)));
  EXPECT_EQ(bytes.substr(23), expected);
}

TEST(Frame, EncodingMatchesAnIndependentEncoder) {
  // The unsigned words are the bit patterns of the signed values below: 0xFFFFFFFE is -2 and
  // 0x80000000 is INT32_MIN. The zero byte at the start of the data shows that it is copied by
  // length, not as a C string.
  Datagram peer{.code = 0xFFFFFFFEu, .arg1 = 0x01020304u, .arg2 = 0x80000000u, .data = std::string(512, 'z')};
  peer.data[0] = '\0';
  const std::string bytes = encode(record(-2, 0x01020304, INT32_MIN, peer.data));
  EXPECT_EQ(bytes, peer.bytes());
}

TEST(Frame, RecordLengthAbove512IsSentAs512) {
  mc_msg msg = record(1, 0, 0, std::string(512, 'q'));
  // Just the length field is raised; the record still holds 512 bytes. The encoder must cap both
  // the copy and the length it sends, giving 20 + 512 + 8 = 540.
  msg.length = 4000;
  const std::string bytes = encode(msg);
  ASSERT_EQ(bytes.size(), 540u);
  EXPECT_EQ(lw_test::read_be32(bytes, 16), 512u);
}

TEST(Frame, TooSmallBufferWritesNothing) {
  // One byte less than the 31 this record needs.
  std::vector<char> out(30);
  EXPECT_EQ(frame_encode(record(1, 0, 0, "abc"), out), 0u);
}

TEST(Frame, DecodesFieldsOfAPeerDatagram) {
  for (bool upper : {false, true}) {
    Datagram peer{
        .code = 9, .arg1 = 0xFFFFFFFFu, .arg2 = 5, .data = std::string("hello\0world", 11), .upper_case = upper};
    // Left without values on purpose: the decoder clears the record before it looks at the
    // datagram.
    mc_msg msg;
    ASSERT_EQ(decode(peer.bytes(), msg), FrameCheck::ok) << "upper case " << upper;
    EXPECT_EQ(msg.signature, MC_MSG_SIGNATURE);
    EXPECT_EQ(msg.code, 9);
    EXPECT_EQ(msg.arg1, -1);
    EXPECT_EQ(msg.arg2, 5);
    ASSERT_EQ(msg.length, 11u);
    EXPECT_EQ(std::string(msg.data, msg.length), peer.data);
  }
}

TEST(Frame, EmptyAndFullDataAreAccepted) {
  // The two ends of the accepted range, datagrams of 28 and 540 bytes.
  for (size_t n : {size_t{0}, size_t{512}}) {
    Datagram peer{.code = 3, .data = std::string(n, 'x')};
    mc_msg msg;
    EXPECT_EQ(decode(peer.bytes(), msg), FrameCheck::ok) << n;
    EXPECT_EQ(msg.length, n);
  }
}

struct DropCase {
  const char* name;
  std::string bytes;
  FrameCheck expected;
};

TEST(Frame, BadDatagramsAreRefused) {
  Datagram good{.code = 4, .arg1 = 1, .arg2 = 2, .data = "payload"};
  const std::string ok = good.bytes();

  std::string changed = ok;
  // Offset 22 is the third data byte, so the "y" of "payload" becomes "x" while size and header
  // stay valid; just the CRC can reveal it.
  changed[22] ^= 0x01;
  Datagram wrong_sig = good;
  // bytes() computes the CRC over the changed signature, so the trailer is correct and the
  // signature is the one fault.
  wrong_sig.signature = 0x72312227u;
  std::string bad_digit = ok;
  bad_digit[ok.size() - 1] = 'g';
  Datagram too_long{.code = 1, .data = std::string(513, 'a')};
  // Claims 10 data bytes but carries 5 and a trailer over what it has.
  std::string claims_more = ok.substr(0, 16);
  // The header asks for 20 + 10 + 8 = 38 bytes and 33 are there. The CRC is correct for those, so
  // the size comparison alone must refuse the datagram.
  lw_test::append_be32(claims_more, 10);
  claims_more += "abcde";
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", lw_test::crc_bitwise(claims_more));
  claims_more.append(crc, 8);

  // Each result also fixes the order of the checks: minimum size, signature, length, trailer. The
  // intact datagram has 35 bytes, so one cut to 34 is reported as a bad length although its
  // trailer is damaged too.
  const std::vector<DropCase> cases = {
      {"empty", "", FrameCheck::too_short},
      {"27 bytes", ok.substr(0, 27), FrameCheck::too_short},
      {"wrong signature", wrong_sig.bytes(), FrameCheck::bad_signature},
      {"changed data byte", changed, FrameCheck::bad_trailer},
      {"trailer not hexadecimal", bad_digit, FrameCheck::bad_trailer},
      {"one byte cut off", ok.substr(0, ok.size() - 1), FrameCheck::bad_length},
      {"one byte too many", ok + "0", FrameCheck::bad_length},
      {"length beyond the received bytes", claims_more, FrameCheck::bad_length},
      {"length above 512", too_long.bytes(), FrameCheck::bad_length},
  };
  for (const auto& c : cases) {
    mc_msg msg;
    EXPECT_EQ(decode(c.bytes, msg), c.expected) << c.name;
    // The length is filled in after the trailer has matched, so a refused datagram leaves no data
    // for a caller to use.
    EXPECT_EQ(msg.length, 0u) << c.name;
  }
}

TEST(Frame, GroupRange) {
  struct Case {
    const char* group;
    bool ok;
  };
  // The first number alone decides, with both neighbours of the range tried. Text without a
  // leading number counts as 0 and is refused, as is null.
  for (const Case& c : {Case{"224.0.0.1", true}, Case{"225.0.0.1", true}, Case{"239.255.255.255", true},
                        Case{"223.255.255.255", false}, Case{"240.0.0.1", false}, Case{"10.0.0.1", false},
                        Case{"", false}, Case{"multicast", false}, Case{nullptr, false}}) {
    EXPECT_EQ(linkwright::group_in_range(c.group), c.ok) << (c.group ? c.group : "NULL");
  }
}

}  // namespace
