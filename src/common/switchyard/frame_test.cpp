// Frames over a real loopback connection: round trips of every size class,
// the layout on the wire read by a decoder of its own, the checksum, the
// payload mapping, send failures and the closing order.
#include "switchyard/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kitbag/sys_err.h"
#include "support/fake_peer.h"
#include "support/tracked.h"
#include "switchyard/params.h"
#include "switchyard/payload_map.h"
#include "switchyard/tokens.h"

namespace {

using quenzo_test::Loopback;
using quenzo_test::tracked_bytes;

// One zero byte follows the pattern, so data() is usable even for size 0; callers wanting the
// payload length take size() - 1. The i / 251 term breaks the 256-byte period: byte 0 is 0 but
// byte 256 is 1, so a displaced or repeated block shows up in the comparison.
std::vector<char> pattern(size_t size) {
  std::vector<char> bytes(size + 1, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

// The message borrows the payload, so the vector must outlive it and must not be resized. Size 0
// gives a NULL data pointer, and the checksum stays 0 until sendbuffer sets it.
MB_Message request(int32_t token, int32_t format, std::vector<char>& payload, size_t size, uint32_t kind) {
  MB_Message m{};
  m.magic = MB_MAGIC;
  m.size = static_cast<int32_t>(size);
  m.token = token;
  m.format = format;
  m.data = size ? payload.data() : nullptr;
  m.kind = kind;
  return m;
}

using RoundTrip = std::tuple<size_t, bool, uint32_t>;  // size, named, kind

class FrameRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(FrameRoundTrip, ArrivesAsSent) {
  const auto [size, named, kind] = GetParam();
  const char* name = named ? "ORDERMGR3" : nullptr;
  const int64_t before = tracked_bytes();
  {
    Loopback link;
    std::vector<char> payload = pattern(size);
    MB_Message sent = request(TK_SLCTRL_OMGR_DOSALE, FM_PARAM, payload, size, kind);
    // Sent from a second thread because the largest payload may not fit the socket buffers: on one
    // thread the send would wait for a reader that has not started.
    auto writer = std::async(std::launch::async, [&] { return sendbuffer(link.client, &sent, name, 10'000'000); });
    int status = -1;
    MB_Message* got = recvbuffer(link.server, 10'000'000, &status, __FILE__, __LINE__);
    // Waiting for the writer first also makes it valid to read sent.checksum below, which the
    // other thread wrote.
    ASSERT_EQ(writer.get(), 0);
    ASSERT_EQ(status, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->magic, MB_MAGIC);
    EXPECT_EQ(got->size, static_cast<int32_t>(size));
    EXPECT_EQ(got->token, TK_SLCTRL_OMGR_DOSALE);
    EXPECT_EQ(got->format, FM_PARAM);
    EXPECT_EQ(got->kind, kind);
    EXPECT_EQ(got->checksum, sent.checksum);
    // Recomputed from the received message, so the field is checked against the content and not
    // just against the sender's value.
    EXPECT_EQ(got->checksum, getmsgcrc(got));
    if (name) {
      ASSERT_NE(got->service, nullptr);
      EXPECT_STREQ(got->service, name);
    } else {
      EXPECT_EQ(got->service, nullptr);
    }
    if (size == 0) {
      EXPECT_EQ(got->data, nullptr);
    } else {
      ASSERT_NE(got->data, nullptr);
      EXPECT_EQ(std::memcmp(got->data, payload.data(), size), 0);
      // The reader puts a terminator behind the payload, outside the announced size.
      EXPECT_EQ(got->data[size], '\0');
    }
    ASSERT_NE(got->sender, nullptr);
    EXPECT_STREQ(got->sender, "127.0.0.1");
    MB_ReleaseMessage(got);
  }
  // Compared after the block, once the connection and the received message have been released.
  EXPECT_EQ(tracked_bytes(), before);
}

// 4 sizes x 2 x 2 kinds give 16 cases: no payload, a single byte, three chunks (1400 + 1400 + 200)
// and a payload of more than 3 MiB that ends in a partial chunk.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameRoundTrip,
    ::testing::Combine(::testing::Values(size_t{0}, size_t{1}, size_t{3000}, size_t{3} * 1024 * 1024 + 17),
                       ::testing::Bool(),
                       ::testing::Values(MB_KIND_REQUEST, MB_KIND_ONEWAY)),
    [](const ::testing::TestParamInfo<RoundTrip>& p) {
      // Builds names such as Size3000NamedOneWay. They must be unique and alphanumeric, so a new
      // size or kind has to yield a distinct name.
      return "Size" + std::to_string(std::get<0>(p.param)) + (std::get<1>(p.param) ? "Named" : "Unnamed") +
             (std::get<2>(p.param) == MB_KIND_REQUEST ? "Request" : "OneWay");
    });

// A decoder written from the frame layout alone.
uint32_t le32(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  // Goes from the highest byte down, so 28 13 02 21 reads as 0x21021328. at() throws on a short
  // string, which fails the test instead of reading past the end.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes.at(offset + static_cast<size_t>(i)));
  return v;
}

// Computed apart from getmsgcrc, so an error there cannot cancel itself out. The result is a
// running state without final inversion and can be continued over further bytes.
uint32_t bitwise_crc(uint32_t crc, const std::string& bytes) {
  for (const char ch : bytes) {
    crc ^= static_cast<uint8_t>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

TEST(FrameLayout, IndependentDecoderReadsTheWireBytes) {
  // The mapping is a bijection: every byte value has exactly one preimage.
  std::array<int, 256> preimage{};
  preimage.fill(-1);
  for (int b = 0; b < 256; ++b) {
    const uint8_t image = switchyard::mb_payload_map[static_cast<size_t>(b)];
    // 256 inputs without a repeated image fill all 256 places, which makes `preimage` complete and
    // usable for decoding below.
    ASSERT_EQ(preimage[image], -1) << "two bytes map to " << int(image);
    preimage[image] = b;
    // No byte maps to itself, so a payload sent unmapped could not pass for a mapped one.
    EXPECT_NE(image, b);
    EXPECT_EQ(switchyard::mb_payload_unmap[image], b);
  }

  Loopback link;
  const size_t size = 3000;  // three chunks on the sending side: 1400, 1400, 200
  std::vector<char> payload = pattern(size);
  MB_Message sent = request(TK_SLCTRL_OMGR_DOSALE, FM_XML, payload, size, MB_KIND_ONEWAY);
  ASSERT_EQ(sendbuffer(link.client, &sent, "ORDERMGR3", 10'000'000), 0);
  // Closing the sending end gives read_server_to_end its end of stream.
  graceful_close_sock(link.client, 0);
  link.client = nullptr;
  const std::string wire = link.read_server_to_end();

  const std::string name = "ORDERMGR3";
  // 28 is the fixed part: 16 header, 4 name length, 8 trailer. Here 28 + 9 + 3000 = 3037.
  ASSERT_EQ(wire.size(), 28 + name.size() + size);
  // The wire values are written as literals on purpose of the check: comparing with the constants
  // would still pass if a constant, and with it the format, changed.
  EXPECT_EQ(le32(wire, 0), 0x21021328u);
  EXPECT_EQ(le32(wire, 4), size);
  EXPECT_EQ(le32(wire, 8), 0x00A00001u);
  EXPECT_EQ(le32(wire, 12), 1u);
  EXPECT_EQ(le32(wire, 16), name.size());
  EXPECT_EQ(wire.substr(20, name.size()), name);
  std::string plain = wire.substr(20 + name.size(), size);
  for (char& c : plain) c = static_cast<char>(preimage[static_cast<uint8_t>(c)]);
  EXPECT_EQ(plain, std::string(payload.data(), size));
  const size_t trailer = 20 + name.size() + size;
  EXPECT_EQ(le32(wire, trailer), 0x18989933u);
  // Header first, then the payload as it was before mapping. The name length, the name and the
  // kind are not covered.
  const uint32_t crc = bitwise_crc(bitwise_crc(0xFFFFFFFFu, wire.substr(0, 16)), plain);
  EXPECT_EQ(le32(wire, trailer + 4), crc);
  // sendbuffer also stores the checksum in the caller's message.
  EXPECT_EQ(sent.checksum, crc);
}

TEST(FrameLayout, EmptyFrameChecksumCoversTheHeaderAlone) {
  Loopback link;
  std::vector<char> none;
  MB_Message sent = request(TK_SYS_ACK, FM_UNDEFINED, none, 0, MB_KIND_REQUEST);
  ASSERT_EQ(sendbuffer(link.client, &sent, nullptr, 10'000'000), 0);
  graceful_close_sock(link.client, 0);
  link.client = nullptr;
  const std::string wire = link.read_server_to_end();
  // Without name and payload the trailer follows the name length directly: kind at 20, checksum at
  // 24.
  ASSERT_EQ(wire.size(), 28u);
  EXPECT_EQ(le32(wire, 16), 0u);
  EXPECT_EQ(le32(wire, 20), MB_KIND_REQUEST);
  EXPECT_EQ(le32(wire, 24), bitwise_crc(0xFFFFFFFFu, wire.substr(0, 16)));
}

TEST(FrameSend, RefusesAMessageWithoutItsPayload) {
  Loopback link;
  MB_Message m{};
  m.magic = MB_MAGIC;
  // `data` is still NULL here, so a positive size announces a payload that does not exist.
  m.size = 10;
  EXPECT_EQ(sendbuffer(link.client, &m, nullptr, 1'000'000), SE_BADPARAM);
  m.size = -1;
  EXPECT_EQ(sendbuffer(link.client, &m, nullptr, 1'000'000), SE_BADPARAM);
  EXPECT_EQ(sendbuffer(nullptr, &m, nullptr, 1'000'000), SE_BADPARAM);
  EXPECT_EQ(sendbuffer(link.client, nullptr, nullptr, 1'000'000), SE_BADPARAM);
}

TEST(FrameSend, PeerThatGoesAwayMidPayloadFailsTheBody) {
  Loopback link;
  // Large enough that the socket buffers should not swallow it whole: the writer must still be
  // sending when the peer goes away.
  std::vector<char> payload = pattern(48 * 1024 * 1024);
  MB_Message m = request(TK_PERSIST_QUERYEXEC, FM_XML, payload, payload.size() - 1, MB_KIND_REQUEST);
  // Deadlines far beyond any stall of a loaded machine: only the peer's
  // going away can end the send.
  apr_socket_timeout_set(link.server, apr_time_from_sec(120));
  auto writer =
      std::async(std::launch::async, [&] { return sendbuffer(link.client, &m, "Persistence", 120'000'000); });
  // Take header, name length and name, then drop the connection with the
  // payload unread: the peer resets it, and the writer must not die of it.
  char head[20 + 11];
  size_t have = 0;
  // A receive may return fewer bytes than asked for, and `len` comes back as the number received,
  // so the loop collects until the head is full.
  while (have < sizeof head) {
    apr_size_t len = sizeof head - have;
    ASSERT_EQ(apr_socket_recv(link.server, head + have, &len), APR_SUCCESS);
    have += len;
  }
  apr_socket_close(link.server);
  link.server = nullptr;
  EXPECT_EQ(writer.get(), SE_MB_SENDBODY);
}

TEST(FrameSend, PeerThatDoesNotReadRunsIntoTheDeadline) {
  Loopback link;
  std::vector<char> payload = pattern(32 * 1024 * 1024);
  MB_Message m = request(TK_PERSIST_QUERYEXEC, FM_XML, payload, payload.size() - 1, MB_KIND_REQUEST);
  // Nothing reads on the other side, so the buffers fill and the send has to wait until its 200 ms
  // are over.
  EXPECT_EQ(sendbuffer(link.client, &m, nullptr, 200'000), SE_TIMEOUT);
}

TEST(FrameSend, ZeroTimeoutNeverWaits) {
  Loopback link;
  std::vector<char> payload = pattern(32 * 1024 * 1024);
  MB_Message m = request(TK_PERSIST_QUERYEXEC, FM_XML, payload, payload.size() - 1, MB_KIND_REQUEST);
  // The same blocked send as with a deadline, but 0 means it fails at once, with the body's status
  // and not SE_TIMEOUT.
  EXPECT_EQ(sendbuffer(link.client, &m, nullptr, 0), SE_MB_SENDBODY);
}

TEST(FrameClose, ReplierWaitsUntilTheRequesterHasClosed) {
  Loopback link;
  std::atomic<bool> closed{false};
  std::thread replier([&] {
    apr_socket_timeout_set(link.server, apr_time_from_sec(10));
    // With 1 the call waits for the other side to close before it closes its own; the 10 s set
    // above bound that wait.
    graceful_close_sock(link.server, 1);
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A replier thread that starts late can only make this pass, not fail. It has to stay an EXPECT:
  // an ASSERT would return with the thread still joinable, and destroying it would terminate the
  // program.
  EXPECT_FALSE(closed.load());
  graceful_close_sock(link.client, 0);
  replier.join();
  EXPECT_TRUE(closed.load());
  // Both sockets are already closed, so the pointers are cleared before `link` is destroyed.
  link.client = nullptr;
  link.server = nullptr;
}

}  // namespace
