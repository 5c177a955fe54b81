// The multicast server and mc_sendto2 on a real group. Every case runs in a
// private network namespace of its own (run-in-netns.sh: loopback only,
// 224.0.0.0/4 routed to it), so the fixed group and port are free in each
// case and no datagram can leave the machine. Peers are plain sockets that
// build and check datagrams with the independent encoder of the tests.
#include "linkwright/linkwright.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "datagram_testutil.h"
#include "kitbag/sys_err.h"
#include "support/log_capture.h"
#include "support/netns_guard.h"

namespace {

using lw_test::Datagram;
using namespace std::chrono_literals;

constexpr const char* kGroup = "239.1.2.3";
constexpr apr_port_t kPort = 7777;
// What arrives is waited for this long at most; nothing waits for an
// absence, so a loaded machine never makes a case slower than it must be.
constexpr auto kWait = 30s;

// An owned copy of what the callback was given, because the message is valid only during the call
// and the tests look at it later on another thread.
struct Received {
  int32_t code = 0;
  int32_t arg1 = 0;
  int32_t arg2 = 0;
  std::string data;
  std::string sender;
  apr_port_t port = 0;
};

// What a server's callback saw, and what it answers.
struct Inbox {
  // Guards items, which the server's thread fills and the test's thread empties.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Received> items;
  // The server's thread reads this without the mutex, so a test must set it before start().
  std::function<mc_msg*(const mc_msg&)> reply;  // none: never replies

  // Takes the oldest item. The predicate covers an item that came before the wait began as well as
  // spurious wake-ups; an empty result means that kWait ran out.
  std::optional<Received> next() {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, kWait, [&] { return !items.empty(); })) return std::nullopt;
    Received r = items.front();
    items.pop_front();
    return r;
  }
  // A snapshot only: zero proves that nothing was delivered only once a later datagram is known to
  // have been served.
  size_t waiting() {
    std::lock_guard lock(mutex);
    return items.size();
  }
};

// Runs on the server's receiving thread. The item is queued before the reply is made, so next()
// can return while the reply is still being built or sent; a test that needs the reply has to wait
// for it at the peer.
void record_callback(const mc_msg* msg, const char* sender, apr_port_t port, void* usrptr, mc_msg** reply) {
  auto* inbox = static_cast<Inbox*>(usrptr);
  EXPECT_EQ(*reply, nullptr);
  {
    std::lock_guard lock(inbox->mutex);
    // Built with the explicit length, so zero bytes inside the data survive.
    inbox->items.push_back(Received{msg->code, msg->arg1, msg->arg2, std::string(msg->data, msg->length),
                                    sender ? sender : "(null)", port});
  }
  inbox->arrived.notify_all();
  // Called after the lock is released, so a slow reply function does not block next(). The server
  // sends and releases a signed record returned here.
  if (inbox->reply) *reply = inbox->reply(*msg);
}

// A plain UDP socket with a bounded receive.
class Peer {
 public:
  // Port 0 lets the system choose a free port. Address reuse has to be set before bind, because
  // some cases bind a peer to the port the server already uses.
  Peer(const char* bind_ip, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Bounds each receive to 30 s, so a missing datagram ends as an empty result instead of
    // hanging the test.
    timeval tv{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr = address(bind_ip, port);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // A failed ASSERT here only leaves this helper; the calling test runs on, already marked as
  // failed. The same holds for send().
  void join(const char* group) {
    ip_mreq req{};
    ::inet_pton(AF_INET, group, &req.imr_multiaddr);
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req), 0) << std::strerror(errno);
  }
  void send(const char* ip, uint16_t port, const std::string& bytes) {
    sockaddr_in to = address(ip, port);
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()))
        << std::strerror(errno);
  }
  // The largest datagram of the format is 20 + 512 + 8 = 540 bytes, so 2048 leaves room to notice
  // one that is too long. An empty datagram gives an empty string, not an empty optional.
  std::optional<std::string> receive(sockaddr_in* from = nullptr) {
    char buffer[2048];
    sockaddr_in source{};
    socklen_t len = sizeof source;
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &len);
    if (n < 0) return std::nullopt;
    if (from) *from = source;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  static sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
  }
  int fd_ = -1;
};

// Checks a datagram against the wire format; returns its fields.
std::optional<Datagram> parse_strictly(const std::string& bytes) {
  // 28 is the 20-byte header plus the 8-digit trailer; below that the reads of the header fields
  // could run past the end.
  if (bytes.size() < 28) return std::nullopt;
  Datagram d;
  // Taken over as received and not compared with MC_MSG_SIGNATURE; a test that cares about it
  // compares it itself.
  d.signature = lw_test::read_be32(bytes, 0);
  d.code = lw_test::read_be32(bytes, 4);
  d.arg1 = lw_test::read_be32(bytes, 8);
  d.arg2 = lw_test::read_be32(bytes, 12);
  const uint32_t length = lw_test::read_be32(bytes, 16);
  // The length field must account for the whole datagram: 3 data bytes need exactly 31 bytes, with
  // nothing missing and nothing after the trailer.
  if (bytes.size() != 28 + length) return std::nullopt;
  d.data = bytes.substr(20, length);
  if (d.bytes() != bytes) return std::nullopt;  // lower-case trailer of the right CRC
  return d;
}

// Runs one server whose callback writes into the fixture's inbox. The log capture exists before
// start(), so it also sees the lines written while the server is being created.
class McServer : public ::testing::Test {
 protected:
  void SetUp() override { QUENZO_REQUIRE_PRIVATE_NETNS(); }
  void TearDown() override {
    // mc_freesrv joins the receiving thread, so no callback can still be using the inbox when the
    // fixture's members are destroyed. After a failed start() the pointer is null and there is
    // nothing to stop.
    if (server) mc_freesrv(&server);
    EXPECT_EQ(server, nullptr);
  }
  void start(const char* bind = nullptr) {
    int status = -1;
    server = mc_createsrv(kGroup, bind, kPort, record_callback, &inbox, &status);
    ASSERT_NE(server, nullptr) << "status " << status;
    ASSERT_EQ(status, 0);
  }

  quenzo_test::LogCapture log;
  Inbox inbox;
  mc_srv* server = nullptr;
};

TEST_F(McServer, PeerDatagramReachesTheCallbackAndTheReplyComesBackToTheSender) {
  // The reply adds 100 to the code and swaps the arguments, so a field that is lost or misplaced
  // shows up: 42, 1, -2 comes back as 142, -2, 1.
  inbox.reply = [](const mc_msg& m) {
    const std::string answer = "pong:" + std::string(m.data, m.length);
    return mc_alloc(m.code + 100, m.arg2, m.arg1, static_cast<int32_t>(answer.size()), answer.data(), __FILE__,
                    __LINE__);
  };
  start();
  Peer peer("127.0.0.1", 0);
  // The data has a zero byte in the middle, and the explicit size 6 keeps it. The answer is then 5
  // + 6 = 11 bytes long.
  const Datagram sent{.code = 42, .arg1 = 1, .arg2 = 0xFFFFFFFEu, .data = std::string("ping\0!", 6)};
  peer.send(kGroup, kPort, sent.bytes());

  const auto got = inbox.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, 42);
  EXPECT_EQ(got->arg1, 1);
  // 0xFFFFFFFE on the wire is -2 once read as a signed 32-bit value.
  EXPECT_EQ(got->arg2, -2);
  EXPECT_EQ(got->data, sent.data);
  EXPECT_EQ(got->sender, "127.0.0.1");
  EXPECT_EQ(got->port, kPort);

  sockaddr_in from{};
  const auto reply = peer.receive(&from);
  ASSERT_TRUE(reply) << "no reply within the wait";
  EXPECT_EQ(ntohs(from.sin_port), kPort);  // sent on the server's own socket
  const auto parsed = parse_strictly(*reply);
  ASSERT_TRUE(parsed) << "reply is not a valid datagram with a lower-case trailer";
  EXPECT_EQ(parsed->signature, MC_MSG_SIGNATURE);
  EXPECT_EQ(parsed->code, 142u);
  EXPECT_EQ(parsed->arg1, 0xFFFFFFFEu);
  EXPECT_EQ(parsed->arg2, 1u);
  EXPECT_EQ(parsed->data, std::string("pong:ping\0!", 11));
}

TEST_F(McServer, UpperCaseTrailerIsAccepted) {
  start();
  Peer peer("127.0.0.1", 0);
  peer.send(kGroup, kPort, Datagram{.code = 5, .data = "Upper", .upper_case = true}.bytes());
  const auto got = inbox.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, 5);
  EXPECT_EQ(got->data, "Upper");
}

TEST_F(McServer, BadDatagramsAreDroppedSilently) {
  // Answers whatever reaches the callback, so a bad datagram that got through would show up as a
  // reply ahead of the marker's.
  inbox.reply = [](const mc_msg& m) { return mc_alloc(m.code, 0, 0, 0, nullptr, __FILE__, __LINE__); };
  start();
  Peer peer("127.0.0.1", 0);
  const Datagram good{.code = 1, .arg1 = 2, .arg2 = 3, .data = "some data"};
  std::string changed = good.bytes();
  // Data starts at offset 20, so this turns the "o" of "some" into "O" while the trailer still
  // holds the CRC of the old bytes.
  changed[21] ^= 0x20;
  Datagram wrong_signature = good;
  // The valid signature with its four bytes in reverse order, as a sender using the wrong byte
  // order would write it.
  wrong_signature.signature = 0x26223172u;
  // The length field says 9, so the only size that fits is 28 + 9 = 37 bytes; these two have 38
  // and 36.
  const std::string longer = good.bytes() + "x";
  const std::string shorter = good.bytes().substr(0, good.bytes().size() - 1);

  // The 27-byte piece is one short of the smallest datagram. The empty string goes out as a
  // datagram of zero bytes, for which recvfrom returns 0; the server must carry on and not take
  // that for a closed socket.
  for (const std::string& bad : {changed, good.bytes().substr(0, 27), std::string(), wrong_signature.bytes(),
                                 longer, shorter}) {
    peer.send(kGroup, kPort, bad);
  }
  // Datagrams from one socket over loopback arrive in order: the marker is
  // served only after every bad one was looked at.
  peer.send(kGroup, kPort, Datagram{.code = 99, .data = "marker"}.bytes());

  const auto got = inbox.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, 99);
  EXPECT_EQ(inbox.waiting(), 0u);
  const auto reply = peer.receive();
  ASSERT_TRUE(reply);
  const auto parsed = parse_strictly(*reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->code, 99u) << "a dropped datagram was answered";
  EXPECT_FALSE(log.contains(" - mcthread - ")) << "a dropped datagram was logged";
}

// Code 2 acts as the marker: one thread serves the datagrams in order, so if the first reply to
// arrive is for code 2, code 1 was not answered.
TEST_F(McServer, CallbackWithoutReplySendsNothing) {
  inbox.reply = [](const mc_msg& m) -> mc_msg* {
    if (m.code == 1) return nullptr;
    return mc_alloc(m.code, 0, 0, 0, nullptr, __FILE__, __LINE__);
  };
  start();
  Peer peer("127.0.0.1", 0);
  peer.send(kGroup, kPort, Datagram{.code = 1}.bytes());
  peer.send(kGroup, kPort, Datagram{.code = 2}.bytes());
  const auto reply = peer.receive();
  ASSERT_TRUE(reply);
  const auto parsed = parse_strictly(*reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->code, 2u);
}

TEST_F(McServer, ReplyWithoutSignatureIsLoggedAndNotSent) {
  // The server neither sends nor releases a record without the signature, so a static object can
  // stand in for one from mc_alloc.
  static mc_msg forged{};
  inbox.reply = [](const mc_msg& m) -> mc_msg* {
    if (m.code == 1) return &forged;
    return mc_alloc(m.code, 0, 0, 0, nullptr, __FILE__, __LINE__);
  };
  start();
  Peer peer("127.0.0.1", 0);
  peer.send(kGroup, kPort, Datagram{.code = 1}.bytes());
  peer.send(kGroup, kPort, Datagram{.code = 2}.bytes());
  const auto reply = peer.receive();
  ASSERT_TRUE(reply);
  const auto parsed = parse_strictly(*reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->code, 2u);
  // The reply to code 2 has already arrived, so code 1 is fully served and its log line must be
  // there.
  EXPECT_TRUE(log.contains("invalid msg or signature; [unknown - mcthread - "));
}

TEST_F(McServer, BindAddress127IsReplacedByTheWildcardAndSendtoReachesTheServer) {
  start("127.0.0.1");
  EXPECT_TRUE(log.contains("<DEBUG>"));
  EXPECT_TRUE(log.contains(" - MULTICAST binding address: 0.0.0.0 group:239.1.2.3 port: 7777; [unknown - "
                           "mc_createsrv - "));
  mc_msg* msg = mc_alloc(7, 1, 2, 3, "abc", __FILE__, __LINE__);
  ASSERT_EQ(mc_sendto2(kGroup, kPort, msg, 1000, nullptr), 0);
  // The record can go as soon as mc_sendto2 returns, because the datagram was encoded into a
  // buffer of its own.
  mc_release(&msg);
  const auto got = inbox.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, 7);
  EXPECT_EQ(got->arg1, 1);
  EXPECT_EQ(got->arg2, 2);
  EXPECT_EQ(got->data, "abc");
}

TEST_F(McServer, ReplyToADatagramSentThroughTheServerSocketReachesTheServer) {
  start();
  // Bound to the group address: it hears the group but no unicast, so the
  // reply to the server's port can only reach the server.
  Peer listener(kGroup, kPort);
  listener.join(kGroup);
  Peer answerer("127.0.0.1", 0);

  mc_msg* heartbeat = mc_alloc(13, 0, 0, 4, "beat", __FILE__, __LINE__);
  // Sending through the server's socket makes 7777 the source port, so whoever answers the
  // sender's port reaches the server's callback.
  ASSERT_EQ(mc_sendto2(kGroup, kPort, heartbeat, 5000, server), 0);
  mc_release(&heartbeat);

  sockaddr_in from{};
  const auto heard = listener.receive(&from);
  ASSERT_TRUE(heard);
  const auto parsed = parse_strictly(*heard);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->code, 13u);
  EXPECT_EQ(ntohs(from.sin_port), kPort);
  answerer.send("127.0.0.1", ntohs(from.sin_port), Datagram{.code = 14, .data = "back"}.bytes());

  // The server hears its own heartbeat over the loopback, then the answer.
  std::optional<Received> got;
  // Reads at most two items, the heartbeat with code 13 and the answer with code 14, and stops
  // early if the answer comes first.
  for (int i = 0; i < 2 && (!got || got->code != 14); ++i) got = inbox.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, 14);
  EXPECT_EQ(got->data, "back");
}

TEST_F(McServer, SlowCallbackIsLoggedAtDebug) {
  inbox.reply = [](const mc_msg& m) -> mc_msg* {
    // 550 ms lies just above the server's limit of 500 ms. The item is queued before this sleep,
    // so the first next() below does not wait for the callback to end.
    if (m.code == 50) std::this_thread::sleep_for(550ms);
    return nullptr;
  };
  start();
  Peer peer("127.0.0.1", 0);
  peer.send(kGroup, kPort, Datagram{.code = 50}.bytes());
  peer.send(kGroup, kPort, Datagram{.code = 51}.bytes());
  ASSERT_TRUE(inbox.next());
  ASSERT_TRUE(inbox.next());  // served after the slow one was logged
  EXPECT_TRUE(log.contains("<DEBUG>"));
  EXPECT_TRUE(log.contains("ms to handle UDP message code: 50; [unknown - mcthread - "));
  // At least the callback's own sleep; a loaded machine may add to it.
  const std::string text = log.text();
  const std::string took = " - Multicast callback took ";
  const size_t at = text.find(took);
  ASSERT_NE(at, std::string::npos) << text;
  // atoi reads the digits that follow the prefix and stops at "ms".
  EXPECT_GE(std::atoi(text.c_str() + at + took.size()), 550) << text;
  EXPECT_FALSE(log.contains("UDP message code: 51;"));
}

// The 10 ms set by the send stays on the shared socket. The receiving thread is unaffected because
// it waits in its own poll and reads without blocking, rather than through APR's timed receive.
TEST_F(McServer, KeepsReceivingAfterASenderSetATimeoutOnItsSocket) {
  start();
  mc_msg* msg = mc_alloc(1, 0, 0, 0, nullptr, __FILE__, __LINE__);
  ASSERT_EQ(mc_sendto2(kGroup, kPort, msg, 10, server), 0);
  mc_release(&msg);
  ASSERT_TRUE(inbox.next());  // its own datagram, over the loopback
  std::this_thread::sleep_for(100ms);  // several receive timeouts pass
  Peer peer("127.0.0.1", 0);
  peer.send(kGroup, kPort, Datagram{.code = 2, .data = "later"}.bytes());
  const auto got = inbox.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, 2);
}

// Each round binds the same port again, so mc_freesrv must have joined the thread and closed the
// socket by the time it returns. The empty bind text selects the wildcard address.
TEST_F(McServer, StartsAndStopsRepeatedly) {
  for (int i = 0; i < 20; ++i) {
    int status = -1;
    mc_srv* s = mc_createsrv(kGroup, "", kPort, record_callback, &inbox, &status);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status, 0);
    mc_freesrv(&s);
    EXPECT_EQ(s, nullptr);
  }
}

// Works without a server: a plain listener joins the group before anything is sent, so the
// datagrams wait in its socket until receive() is called.
class McSendto : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENZO_REQUIRE_PRIVATE_NETNS();
    listener.join(kGroup);
  }
  Peer listener{kGroup, kPort};
};

TEST_F(McSendto, WritesTheWireFormat) {
  mc_msg* msg = mc_alloc(7, 1, 2, 3, "abc", __FILE__, __LINE__);
  // With -1 the socket's timeout is left as it is. The datagram has 28 + 3 = 31 bytes.
  ASSERT_EQ(mc_sendto2(kGroup, kPort, msg, -1, nullptr), 0);
  mc_release(&msg);
  const auto heard = listener.receive();
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, (Datagram{.code = 7, .arg1 = 1, .arg2 = 2, .data = "abc"}.bytes()));
  EXPECT_EQ(heard->size(), 31u);
}

// Covers both places that cut: mc_alloc stores 512 for the requested 600, and mc_sendto2 limits
// the length again for a record changed afterwards. Without that second limit, 4000 would make the
// encoder read beyond the data array. Both datagrams must come out identical.
TEST_F(McSendto, DataLongerThan512IsCut) {
  const std::string data(600, 'L');
  mc_msg* msg = mc_alloc(3, 0, 0, 600, data.data(), __FILE__, __LINE__);
  ASSERT_EQ(mc_sendto2(kGroup, kPort, msg, 1000, nullptr), 0);
  msg->length = 4000;  // a record filled in by hand
  ASSERT_EQ(mc_sendto2(kGroup, kPort, msg, 1000, nullptr), 0);
  mc_release(&msg);
  for (int i = 0; i < 2; ++i) {
    const auto heard = listener.receive();
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, (Datagram{.code = 3, .data = data.substr(0, 512)}.bytes())) << i;
  }
}

}  // namespace
