// Reading frames: a frame that arrives in many small pieces (down to one
// byte per TCP segment) is read exactly like the same frame sent whole,
// by a context and by recvbuffer; and connections that have not sent a
// whole frame hold nothing up: requests keep being answered while they
// wait, and each is closed at its receive time-out.
#include <apr_network_io.h>
#include <apr_portable.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context_private.h"
#include "context_test_support.h"
#include "kitbag/sys_err.h"
#include "support/eventually.h"
#include "support/fake_peer.h"
#include "support/log_capture.h"
#include "support/tracked.h"
#include "switchyard/context.h"
#include "switchyard/frame.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::eventually;
using quenzo_test::Loopback;
using switchyard_test::open_context;
using switchyard_test::payload_of;
using switchyard_test::Requester;

// What a reader made of a frame.
struct Seen {
  int32_t token = 0;
  int32_t format = 0;
  std::optional<std::string> service;
  std::string payload;
  uint32_t kind = 0;
  uint32_t checksum = 0;
  std::string sender;

  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* out) {
  *out << "token " << s.token << " format " << s.format << " service " << (s.service ? *s.service : "(none)")
       << " payload bytes " << s.payload.size() << " kind " << s.kind << " checksum " << s.checksum << " sender "
       << s.sender;
}

Seen seen(const MB_Message* m) {
  Seen s;
  s.token = m->token;
  s.format = m->format;
  if (m->service) s.service = m->service;
  s.payload = payload_of(m);
  s.kind = m->kind;
  s.checksum = m->checksum;
  s.sender = m->sender ? m->sender : "";
  return s;
}

struct FrameCase {
  const char* label;
  int32_t token;
  uint32_t kind;
  const char* name;  // the service the frame names, or none
  size_t payload;    // bytes
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.label; }

// The bytes of the frame as sendbuffer writes them.
std::string frame_bytes(const FrameCase& c) {
  Loopback link;
  std::string data(c.payload, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  MB_Message m{};
  m.magic = MB_MAGIC;
  m.size = static_cast<int32_t>(data.size());
  m.token = c.token;
  m.format = FM_STRING;
  m.data = data.empty() ? nullptr : data.data();
  m.kind = c.kind;
  EXPECT_EQ(sendbuffer(link.client, &m, c.name, apr_time_from_sec(10)), 0);
  graceful_close_sock(link.client, 0);
  link.client = nullptr;
  return link.read_server_to_end();
}

// Writes the bytes in pieces of `piece` bytes (0: all at once), each piece
// its own segment, with a short pause now and then so that the reader
// finds the frame cut at many places.
void write_in_pieces(apr_socket_t* socket, const std::string& bytes, size_t piece) {
  apr_os_sock_t fd = -1;
  ASSERT_EQ(apr_os_sock_get(&fd, socket), APR_SUCCESS);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const size_t step = piece == 0 ? bytes.size() : piece;
  for (size_t at = 0, n = 0; at < bytes.size(); at += step, ++n) {
    const std::string part = bytes.substr(at, step);
    apr_size_t len = part.size();
    ASSERT_EQ(apr_socket_send(socket, part.data(), &len), APR_SUCCESS);
    ASSERT_EQ(len, part.size());
    if (piece != 0 && n % 16 == 15) std::this_thread::sleep_for(1ms);
  }
}

class FrameInPieces : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameInPieces, IsReadByAContextAsTheFrameSentWhole) {
  const FrameCase& c = GetParam();
  const std::string bytes = frame_bytes(c);
  ASSERT_FALSE(bytes.empty());
  const int64_t before = quenzo_test::tracked_bytes();
  MB_Context* ctx = open_context();
  ASSERT_NE(ctx, nullptr);
  std::vector<Seen> results;
  for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    // A getter waits all along, so that the frame is read by whichever
    // thread the receive wakes.
    auto taken = std::async(std::launch::async, [&] { return MB_GetMessage(ctx, 0, 0, __FILE__, __LINE__); });
    Requester r(ctx->port);
    ASSERT_TRUE(r.connected());
    write_in_pieces(r.socket(), bytes, piece);
    ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
    MB_Message* m = taken.get();
    ASSERT_NE(m, nullptr);
    results.push_back(seen(m));
    // The requester reads its answer and closes while the reply (which
    // waits for that close) goes out; the reply releases the message.
    auto answer = std::async(std::launch::async, [&r] {
      int status = -1;
      MB_Message* reply = r.receive(&status);
      std::optional<Seen> got;
      if (reply) got = seen(reply);
      MB_ReleaseMessage(reply);
      r.close();
      return got;
    });
    if (c.kind == MB_KIND_REQUEST) {
      EXPECT_EQ(MB_ReplyMessage(ctx, m, m->size, m->format, m->data), 0);
    } else {
      EXPECT_EQ(MB_ReplyMessage(ctx, m, 0, 0, nullptr), 0);
    }
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const std::optional<Seen> got = answer.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->token, c.token);
    // A request is answered with its own data; a one-way frame only with
    // its acknowledgement.
    EXPECT_EQ(got->payload, c.kind == MB_KIND_REQUEST ? results.back().payload : "");
  }
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].payload.size(), c.payload);
  EXPECT_EQ(results[0].token, c.token);
  EXPECT_EQ(results[0].service.has_value(), c.name != nullptr);
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
  EXPECT_EQ(MB_Finalize(ctx), 0);
  EXPECT_EQ(quenzo_test::tracked_bytes(), before);
}

TEST_P(FrameInPieces, IsReadByRecvbufferAsTheFrameSentWhole) {
  const FrameCase& c = GetParam();
  const std::string bytes = frame_bytes(c);
  ASSERT_FALSE(bytes.empty());
  std::vector<Seen> results;
  for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    Loopback link;
    std::thread writer([&] { write_in_pieces(link.client, bytes, piece); });
    int status = -1;
    MB_Message* m = recvbuffer(link.server, apr_time_from_sec(10), &status, __FILE__, __LINE__);
    writer.join();
    ASSERT_NE(m, nullptr) << status;
    results.push_back(seen(m));
    MB_ReleaseMessage(m);
  }
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].payload.size(), c.payload);
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameInPieces,
                         ::testing::Values(FrameCase{"EmptyRequest", TK_SYS_ACK, MB_KIND_REQUEST, nullptr, 0},
                                           FrameCase{"NamedRequest", TK_SLCTRL_OMGR_DOSALE, MB_KIND_REQUEST,
                                                     "ORDERMGR1", 300},
                                           FrameCase{"OneWayOfSeveralChunks", TK_SLCTRL_OMGR_DOSALE,
                                                     MB_KIND_ONEWAY, "ORDERMGR1", 5000}),
                         [](const ::testing::TestParamInfo<FrameCase>& p) { return std::string(p.param.label); });

// Connections that have sent nothing, or half a header, while getters
// wait: every request made meanwhile is answered, and the waiting
// connections are closed at their receive time-out with the failure lines
// of a read that ran out of time.
TEST(IdleConnections, HoldNoThreadAndAreClosedAtTheReceiveTimeOut) {
  quenzo_test::LogCapture log;
  const int64_t before = quenzo_test::tracked_bytes();
  MB_Context* ctx = open_context();
  ASSERT_NE(ctx, nullptr);
  std::vector<std::thread> takers;
  for (int i = 0; i < 2; ++i) {
    takers.emplace_back([ctx] {
      while (MB_Message* m = MB_GetMessage(ctx, 0, 0, __FILE__, __LINE__)) {
        MB_ReplyMessage(ctx, m, m->size, m->format, m->data);
      }
    });
  }

  constexpr int kIdle = 40;
  const std::string half_header = "\x13\x12\x02\x13\x05\x00";
  std::vector<std::unique_ptr<Requester>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Requester>(ctx->port, apr_time_from_sec(40)));
    ASSERT_TRUE(idle.back()->connected());
    if (i % 2 == 1) {
      apr_size_t len = half_header.size();
      ASSERT_EQ(apr_socket_send(idle.back()->socket(), half_header.data(), &len), APR_SUCCESS);
    }
  }
  const auto opened = std::chrono::steady_clock::now();

  for (int i = 0; i < 3 * kIdle; ++i) {
    int status = -1;
    const std::string payload = "request " + std::to_string(i);
    MB_Message* reply = switchyard_test::exchange(ctx->port, TK_SLCTRL_OMGR_DOSALE, payload, &status);
    ASSERT_NE(reply, nullptr) << "request " << i << " status " << status;
    EXPECT_EQ(payload_of(reply), payload);
    MB_ReleaseMessage(reply);
  }

  // Each waiting connection ends at its time-out: its requester reads the
  // end of the connection.
  for (auto& r : idle) {
    char byte = 0;
    apr_size_t len = 1;
    EXPECT_EQ(apr_socket_recv(r->socket(), &byte, &len), APR_EOF);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 14s);
  EXPECT_TRUE(eventually([&] { return log.count("Error receiving buffer: " + std::to_string(SE_TIMEOUT)) == static_cast<size_t>(kIdle); }))
      << log.text();
  idle.clear();

  EXPECT_EQ(MB_Shutdown(ctx), 0);
  for (auto& t : takers) t.join();
  EXPECT_EQ(MB_Finalize(ctx), 0);
  EXPECT_EQ(quenzo_test::tracked_bytes(), before);
}

// A getter that goes to work leaves no frame behind: the first half of a
// frame reaches the only waiting getter, which then takes another request
// and holds it; the rest arrives meanwhile and the frame is read, answered
// and queued all the same.
TEST(Receive, AFrameAGetterLeftHalfReadWhenItWentToWorkIsReadWhileItWorks) {
  const int64_t before = quenzo_test::tracked_bytes();
  MB_Context* ctx = open_context();
  ASSERT_NE(ctx, nullptr);
  auto getter = std::async(std::launch::async, [ctx] { return MB_GetMessage(ctx, 0, 0, __FILE__, __LINE__); });
  ASSERT_TRUE(eventually([&] {
    switchyard::AprLockGuard queue(ctx->queuelock);
    return ctx->priv->pollers == 1;
  }));
  // Counted as polling just before it waits; let it get there.
  std::this_thread::sleep_for(20ms);

  const std::string slow_frame =
      frame_bytes({"slow", TK_SLCTRL_OMGR_DOSALE, MB_KIND_ONEWAY, "ORDERMGR1", 40});
  Requester slow(ctx->port);
  ASSERT_TRUE(slow.connected());
  write_in_pieces(slow.socket(), slow_frame.substr(0, 10), 0);
  // Connections are accepted in their order: the getter has the slow one
  // when it takes this one.
  int status = -1;
  MB_ReleaseMessage(switchyard_test::exchange(ctx->port, TK_SLCTRL_OMGR_DOSALE, "fast", &status, MB_KIND_ONEWAY));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(getter.wait_for(10s), std::future_status::ready);
  MB_Message* fast = getter.get();
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(payload_of(fast), "fast");

  write_in_pieces(slow.socket(), slow_frame.substr(10), 0);
  MB_Message* ack = slow.receive(&status);
  ASSERT_NE(ack, nullptr) << status;
  EXPECT_EQ(ack->token, TK_SLCTRL_OMGR_DOSALE);
  MB_ReleaseMessage(ack);
  slow.close();
  EXPECT_TRUE(switchyard_test::wait_queued(ctx, 1, 2));

  EXPECT_EQ(MB_ReplyMessage(ctx, fast, 0, 0, nullptr), 0);
  MB_Message* rest = MB_GetMessage(ctx, 0, 0, __FILE__, __LINE__);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->size, 40);
  EXPECT_EQ(MB_ReplyMessage(ctx, rest, 0, 0, nullptr), 0);
  EXPECT_EQ(MB_Finalize(ctx), 0);
  EXPECT_EQ(quenzo_test::tracked_bytes(), before);
}

}  // namespace
