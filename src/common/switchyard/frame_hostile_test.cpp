// Frames a peer should never send: each is refused with its status, leaves
// no tracked memory behind and does not crash the reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kitbag/cxx/alloc_failures.h"
#include "kitbag/sys_err.h"
#include "support/fake_peer.h"
#include "support/log_capture.h"
#include "support/tracked.h"
#include "switchyard/frame.h"
#include "switchyard/payload_map.h"

namespace {

using quenzo_test::LogCapture;
using quenzo_test::Loopback;
using quenzo_test::tracked_bytes;

// Appends the value low byte first, whatever the host's byte order: 0x21021328 goes out as 28 13
// 02 21.
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reflected CRC-32 without a final inversion, so the result is a running state: pass it back in as
// `crc` to continue over a second string, as frame() does for header and payload.
uint32_t bitwise_crc(uint32_t crc, const std::string& bytes) {
  for (const char ch : bytes) {
    crc ^= static_cast<uint8_t>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

// A well-formed frame, built by hand from the layout.
std::string frame(const std::string& name, const std::string& payload) {
  std::string header;
  put32(header, MB_MAGIC);
  put32(header, static_cast<uint32_t>(payload.size()));
  put32(header, 0x00A00001u);
  put32(header, 2);
  std::string out = header;
  put32(out, static_cast<uint32_t>(name.size()));
  out += name;
  // Only the wire carries the mapped bytes. The checksum below is taken over the payload before
  // mapping, and over neither the name, its length nor the kind.
  for (const char c : payload) out.push_back(static_cast<char>(switchyard::mb_payload_map[static_cast<uint8_t>(c)]));
  put32(out, MB_KIND_REQUEST);
  put32(out, bitwise_crc(bitwise_crc(0xFFFFFFFFu, header), payload));
  return out;
}

// Overwrites four bytes at `offset` in its own copy, so kGood stays intact. The length is
// unchanged only while offset + 4 lies within the string; replace() clamps at the end.
std::string with_word(std::string bytes, size_t offset, uint32_t value) {
  std::string word;
  put32(word, value);
  bytes.replace(offset, 4, word);
  return bytes;
}

const std::string kPayload(3000, 'p');
// Built from kPayload during static initialisation, so it must stay below it. Offsets used by the
// cases: header 0, name length 16, name 20, payload 29, trailer 3029, total 3037 bytes.
const std::string kGood = frame("ORDERMGR3", kPayload);

// One case: the bytes on the wire, what the peer does next, and the outcome expected. With `close`
// false the connection stays open, so the reader must decide from the bytes or from its time-out
// (microseconds), not from an end of stream.
struct Hostile {
  const char* label;
  std::string bytes;  // what the peer writes
  bool close;         // whether the peer then closes its end
  apr_interval_time_t timeout;
  int status;
  const char* log;  // a text the failure logs
};

// Names the case in test names instead of dumping its bytes.
void PrintTo(const Hostile& h, std::ostream* out) { *out << h.label; }

class HostileFrame : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileFrame, IsRefusedWithItsStatusAndLeavesNothing) {
  const Hostile& h = GetParam();
  // Taken before the inner block, so the final comparison runs after the log capture and the
  // connection are gone.
  const int64_t before = tracked_bytes();
  {
    LogCapture log;
    Loopback link;
    if (!h.bytes.empty()) link.write_client(h.bytes);
    if (h.close) graceful_close_sock(link.client, 0), link.client = nullptr;
    int status = -1;
    MB_Message* got = recvbuffer(link.server, h.timeout, &status, __FILE__, __LINE__);
    EXPECT_EQ(got, nullptr);
    // NULL when the case passes. Should a message arrive after all, it is freed here so that the
    // byte count below does not fail as well.
    MB_ReleaseMessage(got);
    EXPECT_EQ(status, h.status);
    EXPECT_TRUE(log.contains(h.log)) << log.text();
    EXPECT_TRUE(log.contains(std::string(sys_errget(h.status)) + " (" + std::to_string(h.status) + ") step: "))
        << log.text();
    // Whatever the header announced, the reader held no more than what arrived.
    EXPECT_LT(log.bytes_at_first_warn() - before, 1024 * 1024);
  }
  EXPECT_EQ(tracked_bytes(), before);
}

// "step" and "size" tell where the read stopped and how many bytes of that step had arrived.
// HugeAnnouncedSize reports 3008 because the 3000 payload bytes and the 8 trailer bytes all count
// as payload of the announced size. ClosedMidName has 24 - 20 = 4 name bytes, ClosedMidTrailer 8 -
// 3 = 5 trailer bytes. NegativeSize announces -5 and fails only at step 4, after the name.
// DeadlinePasses sends the same bytes as ClosedMidPayload, but on an open connection, so the
// status is SE_TIMEOUT.
INSTANTIATE_TEST_SUITE_P(
    Frames, HostileFrame,
    ::testing::Values(
        Hostile{"BadMagic", with_word(kGood, 0, 0x21021329u), false, 2'000'000, SE_MB_RCVHDR, "step: 1 size: 16"},
        Hostile{"NegativeSize", with_word(kGood, 4, 0xFFFFFFFBu), false, 2'000'000, SE_MB_RCVBODY, "step: 4"},
        Hostile{"NegativeNameLength", with_word(kGood, 16, 0xFFFFFFFFu), false, 2'000'000, SE_MB_RCVHDR,
                "step: 2 size: 4"},
        Hostile{"HugeNameLength", with_word(kGood, 16, 0x40000000u), false, 2'000'000, SE_MB_RCVHDR,
                "step: 2 size: 4"},
        Hostile{"HugeAnnouncedSize", with_word(kGood, 4, 0x7FFFFFFFu), true, 2'000'000, SE_MB_RECEIVE,
                "step: 5 size: 3008"},
        Hostile{"BadChecksum", with_word(kGood, kGood.size() - 4, 0x12345678u), true, 2'000'000, SE_MB_RCVTRAILER,
                "step: 6 size: 8"},
        Hostile{"ClosedMidHeader", kGood.substr(0, 10), true, 2'000'000, SE_MB_RECEIVE, "step: 1 size: 10"},
        Hostile{"ClosedMidName", kGood.substr(0, 24), true, 2'000'000, SE_MB_RECEIVE, "step: 3 size: 4"},
        Hostile{"ClosedMidPayload", kGood.substr(0, 29 + 1000), true, 2'000'000, SE_MB_RECEIVE,
                "step: 5 size: 1000"},
        Hostile{"ClosedMidTrailer", kGood.substr(0, kGood.size() - 3), true, 2'000'000, SE_MB_RECEIVE,
                "step: 6 size: 5"},
        Hostile{"DeadlinePasses", kGood.substr(0, 29 + 1000), false, 200'000, SE_TIMEOUT, "step: 5 size: 1000"},
        Hostile{"DeadlineAlreadyGone", "", false, 1, SE_TIMEOUT, "SE_TIMEOUT"},
        Hostile{"NothingWaitingWithoutTimeout", "", false, 0, SE_MB_RECEIVE, "step: 1 size: 0"}),
    [](const ::testing::TestParamInfo<Hostile>& p) { return std::string(p.param.label); });

TEST(HostileFrameDetail, BadMagicIsRefusedBeforeAnythingElseIsRead) {
  Loopback link;
  const std::string bad = with_word(kGood, 0, 0);
  link.write_client(bad);
  int status = -1;
  EXPECT_EQ(recvbuffer(link.server, 2'000'000, &status, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(status, SE_MB_RCVHDR);
  graceful_close_sock(link.client, 0);
  link.client = nullptr;
  // Exactly the 16 header bytes were consumed; the other 3021 are still in the socket. The client
  // was closed first so that reading to the end terminates.
  EXPECT_EQ(link.read_server_to_end(), bad.substr(16));
}

TEST(HostileFrameDetail, AFrameAfterARefusedOneOnAnotherConnectionStillArrives) {
  const std::string bad = with_word(kGood, kGood.size() - 1, 0);
  // A fresh connection per frame, the bad one first, so anything the refusal left behind in the
  // process would show in the good read.
  for (const std::string* bytes : {&bad, &kGood}) {
    Loopback link;
    link.write_client(*bytes);
    int status = -1;
    MB_Message* got = recvbuffer(link.server, 2'000'000, &status, __FILE__, __LINE__);
    if (bytes == &kGood) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got->data, static_cast<size_t>(got->size)), kPayload);
      EXPECT_STREQ(got->service, "ORDERMGR3");
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(status, SE_MB_RCVTRAILER);
    }
    MB_ReleaseMessage(got);
  }
}

TEST(HostileFrameDetail, NullSocketIsABadParameter) {
  int status = -1;
  EXPECT_EQ(recvbuffer(nullptr, 1000, &status, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(status, SE_BADPARAM);
  // The status pointer is optional, on the failure path too.
  EXPECT_EQ(recvbuffer(nullptr, 1000, nullptr, __FILE__, __LINE__), nullptr);
}

#ifdef KITBAG_ALLOC_FAILURES
// A good frame read while each tracked allocation of the read fails in turn:
// the read answers its documented status for that allocation and keeps
// nothing.
TEST(HostileFrameDetail, EveryFailingAllocationOfAReadIsRefusedAndLeavesNothing) {
  int64_t allocations = 0;
  {
    Loopback link;  // made outside the count
    link.write_client(kGood);
    int status = -1;
    // A first read with nothing failing counts the allocations, so the loop below follows the
    // reader if their number changes. ASSERT_NE leaves only the lambda, not the test.
    allocations = kitbag::tracked_allocations_of([&] {
      MB_Message* got = recvbuffer(link.server, 2'000'000, &status, __FILE__, __LINE__);
      ASSERT_NE(got, nullptr);
      MB_ReleaseMessage(got);
    });
  }
  ASSERT_GE(allocations, 2);  // the record and the payload
  for (int64_t nth = 1; nth <= allocations; ++nth) {
    SCOPED_TRACE(nth);
    const int64_t before = tracked_bytes();
    LogCapture log;
    Loopback link;
    link.write_client(kGood);
    int status = -1;
    MB_Message* got;
    {
      // Armed for the read alone: the log and the connection are set up before this block, and the
      // checks run after it.
      kitbag::FailingAllocation fail(nth);
      got = recvbuffer(link.server, 2'000'000, &status, __FILE__, __LINE__);
    }
    EXPECT_EQ(got, nullptr);
    MB_ReleaseMessage(got);
    // The status depends on which allocation failed, so any of the three is accepted for each
    // `nth`.
    EXPECT_THAT(status, ::testing::AnyOf(SE_MEMORY, SE_MB_RCVHDR, SE_MB_RCVBODY));
    // `log` and `link` are still alive here but were made after `before` was taken, so neither may
    // hold tracked memory at this point.
    EXPECT_EQ(tracked_bytes(), before);
  }
}
#endif

}  // namespace
