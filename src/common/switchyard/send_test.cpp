// Service records and the sender against fake peers on 127.0.0.1, with no
// bus context: round trips, one-way sends, the three kinds of time-out,
// nothing listening, a peer that never answers (also after a slow
// connect) and bad records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "frame_io.h"
#include "kitbag/sys_err.h"
#include "send_internal.h"
#include "support/bus_request.h"
#include "support/eventually.h"
#include "support/fake_peer.h"
#include "support/log_capture.h"
#include "support/params.h"
#include "support/tracked.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

using quenzo_test::MessagePtr;
using quenzo_test::seconds_since;
using quenzo_test::ServicePtr;
using namespace std::chrono_literals;
using Answer = quenzo_test::FakePeer::Answer;
using Clock = std::chrono::steady_clock;
using quenzo_test::FakePeer;
using quenzo_test::LogCapture;
using quenzo_test::Received;
using quenzo_test::tracked_bytes;

// Creation stores the port exactly as given, without a range check, so an impossible port shows up
// only when something is sent to the record.
TEST(ServiceRecord, KeepsAddressPortAndName) {
  ServicePtr s(MB_CreateService("10.0.0.5", 15002, "POS3", __FILE__, __LINE__));
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->address, "10.0.0.5");
  EXPECT_EQ(s->port, 15002);
  EXPECT_STREQ(s->name, "POS3");
}

TEST(ServiceRecord, MissingAddressIsLoopbackAndEmptyNameIsNull) {
  // The two loops try all four pairs of NULL and empty text, since creation tests the pointer and
  // then the first character and must treat both alike. The casts give both list elements the type
  // const char*, without which the loop could not deduce its list type.
  for (const char* address : {static_cast<const char*>(nullptr), ""}) {
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
      ServicePtr s(MB_CreateService(address, 1, name, __FILE__, __LINE__));
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(s->address, "::1");
      EXPECT_EQ(s->name, nullptr);
    }
  }
}

TEST(ServiceRecord, ReleasingNullIsBadParam) { EXPECT_EQ(MB_ReleaseService(nullptr), SE_BADPARAM); }

TEST(Send, RequestArrivesNamedAndReplyComesBack) {
  // The baseline is taken outside the inner scope, so that the peer, the record and the reply have
  // all been destroyed when the two figures are compared.
  const int64_t before = tracked_bytes();
  {
    FakePeer peer([](const Received&) { return Answer::reply(TK_SYS_ACK, FM_STRING, "done"); });
    peer.start();
    ServicePtr target(peer.service("ORDERMGR3"));
    // The empty middle entry must survive the trip. The payload goes out by explicit size and is
    // later compared as a whole string, so a lost or added byte would show.
    const std::string payload = quenzo_test::params({"a", "", "bc"});
    // Starting from -1 shows that the call itself wrote the 0, and did not merely leave the
    // variable alone.
    int status = -1;
    MessagePtr reply(MB_SendMessage(nullptr, target.get(), static_cast<int32_t>(payload.size()),
                                    TK_SLCTRL_OMGR_DOSALE, FM_PARAM, payload.data(), 5'000'000, &status, __FILE__,
                                    __LINE__));
    ASSERT_EQ(status, 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->token, TK_SYS_ACK);
    EXPECT_EQ(reply->format, FM_STRING);
    // The size counts only the four letters of "done". The text comparison that follows also needs
    // a terminating zero behind them, which the received message must therefore carry outside its
    // size.
    ASSERT_EQ(reply->size, 4);
    EXPECT_STREQ(reply->data, "done");
    EXPECT_EQ(reply->service, nullptr);

    peer.stop();
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].token, TK_SLCTRL_OMGR_DOSALE);
    EXPECT_EQ(got[0].format, FM_PARAM);
    EXPECT_EQ(got[0].service, "ORDERMGR3");
    EXPECT_EQ(got[0].payload, payload);
    EXPECT_EQ(got[0].kind, MB_KIND_REQUEST);
  }
  EXPECT_EQ(tracked_bytes(), before);
}

// The requester closes first, and in order: once the reply is in, the
// replier reads the end of the stream (not a reset) while its own end is
// still open.
TEST(Send, AnAnsweredRequesterClosesFirstAndInOrder) {
  // Plain sockets stand in for the fake peer here, because the replier has to keep its own end
  // open while it watches how the requester closes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening starts before the replier thread does, so the requester's connection can be queued
  // even if the thread has not yet reached its accept.
  ASSERT_EQ(::listen(listener, 4), 0);
  // The bind left the port at 0, which lets the system choose a free one; this call reads the
  // chosen port back into the address for the service record to use.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // The thread reports its outcome as text, because the fatal test assertions can only be used in
  // functions that return void. The main thread does the comparing.
  auto replier = std::async(std::launch::async, [&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::string("accept failed");
    int status = -1;
    MB_Message* request = switchyard::recv_frame(fd, 5'000'000, "127.0.0.1", &status, __FILE__, __LINE__);
    if (!request) {
      ::close(fd);
      return "request not read: " + std::to_string(status);
    }
    // The request is sent back as the reply with nothing but its token changed, which is why the
    // requester later finds its own "hello" in the data.
    request->token = TK_SYS_ACK;
    status = switchyard::send_frame(fd, request, nullptr, 5'000'000);
    MB_ReleaseMessage(request);
    // The end of the stream arrives while this end stays open.
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    // One byte of room is enough to tell the cases apart: 0 is an orderly end of stream, a
    // negative result is a reset or the 5 second limit, and 1 means the requester sent more than
    // its one frame.
    const ssize_t r = ::recv(fd, &byte, 1, 0);
    // The error number is saved at once, since later library calls such as the close may overwrite
    // it.
    const int error = errno;
    // A failed reply is reported ahead of the receive result, because an end of stream proves
    // nothing about the closing order if the requester never got its answer.
    const std::string outcome = status != 0 ? "reply not sent: " + std::to_string(status)
                                : r == 0    ? "end of stream"
                                : r < 0     ? "recv failed: " + std::to_string(error)
                                            : "unexpected bytes";
    ::close(fd);
    return outcome;
  });

  // The socket address holds the port in network byte order, while the service record takes it in
  // host order.
  ServicePtr target(MB_CreateService("127.0.0.1", ntohs(address.sin_port), nullptr, __FILE__, __LINE__));
  int status = -1;
  MessagePtr reply(MB_SendMessage(nullptr, target.get(), 5, TK_SLCTRL_OMGR_DOSALE, FM_STRING, "hello", 5'000'000,
                                  &status, __FILE__, __LINE__));
  ASSERT_EQ(status, 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->token, TK_SYS_ACK);
  EXPECT_STREQ(reply->data, "hello");
  // Ten seconds exceed the replier's own 5 second receive limit. The reply is still held at this
  // point, so the end of the stream cannot depend on the caller releasing it.
  ASSERT_EQ(replier.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(replier.get(), "end of stream");
  ::close(listener);
}

TEST(Send, RecordWithoutNameSendsNameLengthZero) {
  FakePeer peer([](const Received&) { return Answer::reply(TK_SYS_ACK); });
  peer.start();
  ServicePtr target(MB_CreateService("127.0.0.1", peer.port(), "", __FILE__, __LINE__));
  int status = -1;
  MessagePtr reply(MB_SendMessage(nullptr, target.get(), 0, TK_WARDEN_COMPLIST, FM_UNDEFINED, nullptr, 5'000'000,
                                  &status, __FILE__, __LINE__));
  ASSERT_EQ(status, 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->size, 0);
  EXPECT_EQ(reply->data, nullptr);
  peer.stop();
  ASSERT_EQ(peer.count(), 1u);
  // A name length of zero reads as no name at all, which the peer keeps distinct from an empty
  // text.
  EXPECT_FALSE(peer.received()[0].service.has_value());
}

TEST(Send, RecordWithDefaultAddressReachesTheIpv4Loopback) {
  FakePeer peer([](const Received&) { return Answer::reply(TK_SYS_ACK); });
  peer.start();
  ServicePtr target(MB_CreateService(nullptr, peer.port(), nullptr, __FILE__, __LINE__));
  int status = -1;
  MessagePtr reply(MB_SendMessage(nullptr, target.get(), 0, TK_WARDEN_COMPLIST, 0, nullptr, 5'000'000, &status,
                                  __FILE__, __LINE__));
  EXPECT_EQ(status, 0);
  EXPECT_NE(reply, nullptr);
}

TEST(Send, OneWayIsAcknowledgedAndReportsOnlyTheStatus) {
  const int64_t before = tracked_bytes();
  {
    // The peer answers with the request's own token instead of TK_SYS_ACK, so the status of 0
    // shows that a one-way send accepts a reply frame whatever its token.
    FakePeer peer([](const Received& r) { return Answer::reply(r.token); });
    peer.start();
    ServicePtr target(peer.service("LOG"));
    int status = -1;
    EXPECT_EQ(MB_SendOneWayMessage(nullptr, target.get(), 5, TK_WARDEN_LOG, FM_STRING, "hello", 5'000'000, &status,
                                   __FILE__, __LINE__),
              0);
    EXPECT_EQ(status, 0);
    peer.stop();
    ASSERT_EQ(peer.count(), 1u);
    EXPECT_EQ(peer.received()[0].kind, MB_KIND_ONEWAY);
    EXPECT_EQ(peer.received()[0].payload, "hello");
  }
  // The caller never sees the reply frame of a one-way send, so the sender has to release it; a
  // forgotten one would show up here as extra bytes.
  EXPECT_EQ(tracked_bytes(), before);
}

TEST(Send, NothingListeningIsConnectErrorNamingAddressAndPort) {
  LogCapture log;
  const int port = quenzo_test::unused_port();
  ServicePtr target(MB_CreateService("127.0.0.1", port, "GONE", __FILE__, __LINE__));
  int status = -1;
  EXPECT_EQ(MB_SendMessage(nullptr, target.get(), 0, TK_WARDEN_COMPLIST, 0, nullptr, 2'000'000, &status, __FILE__,
                           __LINE__),
            nullptr);
  EXPECT_EQ(status, SE_MB_CONNECT);
  // The match stops before the error itself, whose number and wording depend on the platform.
  EXPECT_TRUE(log.contains("Could not connect to 127.0.0.1:" + std::to_string(port) + " (apr error: "))
      << log.text();
  // The status variable still holds the same code from the call above, so it is the return value
  // that is checked here.
  EXPECT_EQ(MB_SendOneWayMessage(nullptr, target.get(), 0, TK_WARDEN_COMPLIST, 0, nullptr, 2'000'000, &status,
                                 __FILE__, __LINE__),
            SE_MB_CONNECT);
}

TEST(Send, PeerThatNeverAnswersTimesOutNamingServiceAndToken) {
  LogCapture log;
  // The peer takes the request and stays quiet, so connecting and sending succeed and only the
  // wait for the reply can run out.
  FakePeer peer([](const Received&) { return Answer::silent(); });
  peer.start();
  ServicePtr target(peer.service("ORDERMGR3"));
  int status = -1;
  const auto start = Clock::now();
  // Time-outs are in microseconds: 300'000 is 0.3 seconds, which the log line gives as 300 ms.
  EXPECT_EQ(MB_SendMessage(nullptr, target.get(), 1, TK_SLCTRL_OMGR_DOSALE, FM_STRING, "x", 300'000, &status,
                           __FILE__, __LINE__),
            nullptr);
  EXPECT_EQ(status, SE_TIMEOUT);
  // The bound sits 10 ms below the time-out to allow for timer and clock rounding.
  EXPECT_GE(seconds_since(start), 0.29);
  EXPECT_TRUE(log.contains(
      "Timed-out while waiting message response. service: [ORDERMGR3] token: [TK_SLCTRL_OMGR_DOSALE] timeout: [300 "
      "ms]"))
      << log.text();
}

TEST(Send, PeerClosingWithoutAnswerIsReceiveError) {
  FakePeer peer([](const Received&) { return Answer::close(); });
  peer.start();
  ServicePtr target(peer.service("X"));
  int status = -1;
  EXPECT_EQ(MB_SendMessage(nullptr, target.get(), 0, TK_WARDEN_COMPLIST, 0, nullptr, 5'000'000, &status, __FILE__,
                           __LINE__),
            nullptr);
  // A connection closed before any reply is a receive error and not a time-out, so callers can
  // tell a lost peer from a slow one.
  EXPECT_EQ(status, SE_MB_RECEIVE);
}

// The peer's accept queue is full, so the first SYN is dropped and the
// connect only succeeds when the system sends it again; the reply wait
// still gets the whole time-out of its own.
TEST(Send, ReplyWaitGetsAFreshTimeOutAfterASlowConnect) {
  // The peer already listens once constructed, as the blocker connects before start() is called;
  // start() begins the accepting. With 0 as the second argument, that single blocker is enough to
  // fill the queue.
  FakePeer peer([](const Received&) { return Answer::silent(); }, 0);
  // Fills the accept queue before the peer accepts anything.
  apr_pool_t* pool = nullptr;
  ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  apr_sockaddr_t* addr = nullptr;
  ASSERT_EQ(apr_sockaddr_info_get(&addr, "127.0.0.1", APR_INET, static_cast<apr_port_t>(peer.port()), 0, pool),
            APR_SUCCESS);
  apr_socket_t* blocker = nullptr;
  ASSERT_EQ(apr_socket_create(&blocker, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool), APR_SUCCESS);
  ASSERT_EQ(apr_socket_connect(blocker, addr), APR_SUCCESS);

  ServicePtr target(peer.service("SLOW"));
  // The value must outlast the first resend of the SYN, which Linux makes after about 1 second. If
  // connecting and waiting shared one deadline, about 0.5 seconds would be left for the reply; a
  // fresh time-out gives the full 1.5.
  constexpr int64_t kTimeout = 1'500'000;
  const auto start = Clock::now();
  // The send runs in its own thread because the main thread has to free the queue while the
  // connect is pending. The finishing time is taken inside the thread, so a late get() does not
  // lengthen the measured wait.
  auto sender = std::async(std::launch::async, [&] {
    int status = -1;
    MB_Message* reply = MB_SendMessage(nullptr, target.get(), 1, TK_WARDEN_COMPLIST, FM_STRING, "x", kTimeout,
                                       &status, __FILE__, __LINE__);
    MB_ReleaseMessage(reply);
    return std::make_pair(status, Clock::now());
  });
  // The pause lets the sender's first SYN meet the full queue, and ends well before the resend at
  // about 1 second.
  std::this_thread::sleep_for(400ms);
  // The peer takes the blocker (which has gone) and then the sender.
  apr_socket_close(blocker);
  peer.start();
  const auto [status, finished] = sender.get();
  apr_pool_destroy(pool);
  EXPECT_EQ(status, SE_TIMEOUT);
  const auto got = peer.received();
  // The blocker sent no request and leaves no entry, so the single one is the sender's and its
  // accept time can be used below.
  ASSERT_EQ(got.size(), 1u);
  const double connect_took = std::chrono::duration<double>(got[0].accepted - start).count();
  const double reply_wait = std::chrono::duration<double>(finished - got[0].accepted).count();
  RecordProperty("connect_ms", static_cast<int>(connect_took * 1000));
  // Nothing is accepted until after the 400 ms pause, so a smaller figure would mean that the
  // queue had not held the sender back.
  EXPECT_GE(connect_took, 0.35);
  // This bound separates the two designs: a shared deadline would end the wait about 0.5 seconds
  // after the accept. The upper bound is loose so that a busy machine does not fail the test.
  EXPECT_GE(reply_wait, 1.4);
  EXPECT_LT(reply_wait, 8.0);
}

TEST(Send, ZeroTimeOutFailsAtOnceWhenTheReplyIsNotThere) {
  // The peer answers only once the send has returned (or after a minute):
  // a send that waited for the reply would get it and succeed, however
  // slowly the machine runs.
  std::promise<void> returned;
  // A shared future can be copied into the handler and waited on there, while the promise stays
  // with the test.
  std::shared_future<void> released = returned.get_future().share();
  FakePeer peer([released](const Received&) {
    released.wait_for(60s);
    return Answer::reply(TK_SYS_ACK);
  });
  peer.start();
  ServicePtr target(peer.service("X"));
  int status = -1;
  const auto start = Clock::now();
  MB_Message* reply =
      MB_SendMessage(nullptr, target.get(), 0, TK_WARDEN_COMPLIST, 0, nullptr, 0, &status, __FILE__, __LINE__);
  const double took = seconds_since(start);
  // The peer is released before any check, so that its handler does not sit out the full minute.
  returned.set_value();
  EXPECT_EQ(reply, nullptr);
  MB_ReleaseMessage(reply);
  // The failure lies in reading the reply, so a time-out of 0 still lets the connection and the
  // request through. It is reported as a receive error, not as SE_TIMEOUT.
  EXPECT_EQ(status, SE_MB_RECEIVE);
  EXPECT_LT(took, 30.0);  // far below the peer's minute
}

// A negative time-out sets no limit. The 300 ms delay ensures that the reply is not yet there when
// the wait begins.
TEST(Send, NegativeTimeOutWaitsForALateReply) {
  FakePeer peer([](const Received&) {
    std::this_thread::sleep_for(300ms);
    return Answer::reply(TK_SYS_ACK, FM_STRING, "late");
  });
  peer.start();
  ServicePtr target(peer.service("X"));
  int status = -1;
  MessagePtr reply(
      MB_SendMessage(nullptr, target.get(), 0, TK_WARDEN_COMPLIST, 0, nullptr, -1, &status, __FILE__, __LINE__));
  EXPECT_EQ(status, 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply->data, "late");
}

TEST(Send, BadArgumentsAndUnreachableRecordsAreRefused) {
  int status = -1;
  EXPECT_EQ(MB_SendMessage(nullptr, nullptr, 0, TK_WARDEN_COMPLIST, 0, nullptr, 1'000'000, &status, __FILE__,
                           __LINE__),
            nullptr);
  EXPECT_EQ(status, SE_BADPARAM);
  ServicePtr target(MB_CreateService("127.0.0.1", 1, "X", __FILE__, __LINE__));
  // A size of 4 without data is refused before any connection is tried; otherwise the status would
  // be about port 1 and not the parameters.
  EXPECT_EQ(MB_SendMessage(nullptr, target.get(), 4, TK_WARDEN_COMPLIST, 0, nullptr, 1'000'000, &status, __FILE__,
                           __LINE__),
            nullptr);
  EXPECT_EQ(status, SE_BADPARAM);

  LogCapture log;
  // 0 and 65536 lie just outside the valid range. The check has to use the full 32-bit value: cut
  // to 16 bits, -1 would become 65535 and 80000 would become 14464, both of which look valid.
  for (int32_t port : {0, -1, 65536, 80000}) {
    ServicePtr bad(MB_CreateService("127.0.0.1", port, "X", __FILE__, __LINE__));
    EXPECT_EQ(MB_SendMessage(nullptr, bad.get(), 0, TK_WARDEN_COMPLIST, 0, nullptr, 1'000'000, &status, __FILE__,
                             __LINE__),
              nullptr);
    EXPECT_EQ(status, SE_APR_ADDRINFO) << port;
  }
  // The name can never resolve: it contains spaces, and the top-level domain "invalid" is reserved
  // for names that do not exist.
  ServicePtr unresolvable(MB_CreateService("no such host.invalid", 1000, "X", __FILE__, __LINE__));
  EXPECT_EQ(MB_SendMessage(nullptr, unresolvable.get(), 0, TK_WARDEN_COMPLIST, 0, nullptr, 1'000'000, &status,
                           __FILE__, __LINE__),
            nullptr);
  EXPECT_EQ(status, SE_APR_ADDRINFO);
  EXPECT_TRUE(log.contains("Error in GetHostByName: ")) << log.text();
}

TEST(Send, StatusPointerMayBeNull) {
  ServicePtr target(MB_CreateService("127.0.0.1", quenzo_test::unused_port(), "X", __FILE__, __LINE__));
  // Without a status pointer, NULL is all a failed request reports, whereas the one-way call still
  // returns its error code.
  EXPECT_EQ(MB_SendMessage(nullptr, target.get(), 0, TK_WARDEN_COMPLIST, 0, nullptr, 1'000'000, nullptr, __FILE__,
                           __LINE__),
            nullptr);
  EXPECT_EQ(MB_SendOneWayMessage(nullptr, target.get(), 0, TK_WARDEN_COMPLIST, 0, nullptr, 1'000'000, nullptr,
                                 __FILE__, __LINE__),
            SE_MB_CONNECT);
}

}  // namespace
