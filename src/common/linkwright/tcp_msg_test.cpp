// The one-shot TCP exchange against loopback peers on 127.0.0.1 that answer
// in different ways. Every peer waits at most a few seconds for anything.
#include "linkwright/tcp_msg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "kitbag/cxx/alloc_failures.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "support/ports.h"
#include "support/tracked.h"

namespace {

// Runs tcp_sendmsg over real sockets and checks the bytes, size and status it hands back. Where a
// peer is needed, a LoopbackPeer thread accepts one connection, collects the request to its end,
// then runs the test's own answer function, while the test thread calls exchange() and inspects
// the Result. What an answer function captures by reference has to outlive the peer, whose
// destructor joins the thread, so such data is declared before it. The request crosses threads by
// that join; the mutex guards only the release flag.
constexpr int kPeerWaitSeconds = 5;

// The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0, byte 256
// is 1 and byte 512 is 2. A chunk lost, repeated or misplaced therefore shows up in a comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

void send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client may close once it has read enough
    done += static_cast<size_t>(n);
  }
}

// A one-connection TCP peer on 127.0.0.1: reads the request until the
// client shuts its sending side, then runs `answer` on the connection.
class LoopbackPeer {
 public:
  using Answer = std::function<void(int fd)>;

  explicit LoopbackPeer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so the system picks a free one and getsockname reads it back.
    // Listening starts before the constructor returns, so a client can connect before the thread
    // reaches accept.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPeer() {
    // Releasing first wakes an answer blocked in hold(), so the join need not sit out its wait.
    // The listener is closed after the join because serve() uses it.
    release();
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  apr_port_t port() const { return port_; }
  // Keeps the connection open, unanswered, until release() or the end of
  // the peer's wait.
  void hold() {
    std::unique_lock lock(mutex_);
    // The predicate makes a release() that came before hold() count, since the flag is never
    // cleared.
    released_cv_.wait_for(lock, std::chrono::seconds(kPeerWaitSeconds), [this] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  // The request as received; read it after the exchange returned.
  std::string request() {
    // The join makes request_ complete and safe to read without a lock. It also waits for the
    // answer function to end.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    // Bounds the wait for a client, so that a test that never connects cannot block the join for
    // good.
    if (::poll(&p, 1, kPeerWaitSeconds * 1000) != 1) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    timeval tv{kPeerWaitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) request_.append(buffer, static_cast<size_t>(n));
    // The answer function must leave fd open: the close after it returns is what ends the answer
    // for the client.
    answer_(fd);
    ::close(fd);
  }

  Answer answer_;
  int listener_ = -1;
  apr_port_t port_ = 0;
  std::thread thread_;
  std::string request_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

struct Result {
  char* bytes = nullptr;
  int32_t size = 0;
  int status = -1;
  ~Result() {
    if (bytes) sys_free(bytes);
  }
  // Built from the size, because the answer carries no terminator and may contain NUL bytes.
  std::string text() const { return bytes ? std::string(bytes, static_cast<size_t>(size)) : std::string(); }
};

void exchange(Result& r, apr_port_t port, const std::string& request, int32_t timeout_ms) {
  // The size goes in as the request length and comes back as the answer length.
  r.size = static_cast<int32_t>(request.size());
  r.bytes = tcp_sendmsg("127.0.0.1", port, request.data(), &r.size, timeout_ms, &r.status);
}

TEST(TcpSendmsg, AnswerOf40000BytesIsCutJustPast32767WithStatus0) {
  const std::string answer = pattern(40000);
  LoopbackPeer peer([&](int fd) { send_all(fd, answer); });
  const std::string request = pattern(3000);
  Result r;
  exchange(r, peer.port(), request, 5000);
  EXPECT_EQ(r.status, 0);
  ASSERT_NE(r.bytes, nullptr);
  EXPECT_GT(r.size, TCP_MSG_MAXANSWER);
  // The last receive starts at or below the limit and adds at most 512 bytes, which bounds the
  // overshoot.
  EXPECT_LE(r.size, TCP_MSG_MAXANSWER + 512);
  EXPECT_EQ(r.text(), answer.substr(0, static_cast<size_t>(r.size)));
  EXPECT_EQ(peer.request(), request);
}

TEST(TcpSendmsg, AnswerIsReturnedWholeInABlockOfItsExactSize) {
  const std::string answer = pattern(1500);  // NUL bytes included
  LoopbackPeer peer([&](int fd) { send_all(fd, answer); });
  const int32_t before = sys_memusage(nullptr, __FILE__, __LINE__);
  Result r;
  exchange(r, peer.port(), "ping", -1);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.size, 1500);
  EXPECT_EQ(r.text(), answer);
  // Measured while r still owns the answer: the first 2048-byte buffer must have been shrunk to
  // 1500.
  EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__) - before, 1500);
  EXPECT_EQ(peer.request(), "ping");
}

#ifdef KITBAG_ALLOC_FAILURES
// A long answer (its buffer grows several times, then shrinks to size) with
// each tracked allocation failing in turn: SE_MEMORY, nothing handed out and
// nothing left allocated.
TEST(TcpSendmsg, EveryFailingAllocationOfAGrowingAnswerIsSeMemory) {
  // 20000 bytes take a first block of 2048, four doublings to 32768 and the final shrink.
  const std::string answer = pattern(20000);
  int64_t allocations = 0;
  {
    LoopbackPeer peer([&](int fd) { send_all(fd, answer); });
    allocations = kitbag::tracked_allocations_of([&] {
      Result r;
      exchange(r, peer.port(), "ping", 5000);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.text(), answer);
    });
  }
  ASSERT_GE(allocations, 4);  // the first block, growth, the exact size
  for (int64_t nth = 1; nth <= allocations; ++nth) {
    SCOPED_TRACE(nth);
    LoopbackPeer peer([&](int fd) { send_all(fd, answer); });
    // Taken anew each round and compared after Result is gone, so only a leaked block can make a
    // difference.
    const int64_t before = quenzo_test::tracked_bytes();
    {
      Result r;
      {
        kitbag::FailingAllocation fail(nth);
        exchange(r, peer.port(), "ping", 5000);
      }
      EXPECT_EQ(r.status, SE_MEMORY);
      EXPECT_EQ(r.bytes, nullptr);
      EXPECT_EQ(r.size, 0);
    }
    EXPECT_EQ(quenzo_test::tracked_bytes(), before);
  }
}
#endif

TEST(TcpSendmsg, PeerThatClosesWithoutAnswerGivesNothingAndStatus0) {
  LoopbackPeer peer([](int) {});
  Result r;
  exchange(r, peer.port(), "hello", 2000);
  EXPECT_EQ(r.status, 0);
  // A null result is also what failures return; only the status tells an empty answer apart.
  EXPECT_EQ(r.bytes, nullptr);
  EXPECT_EQ(r.size, 0);
}

TEST(TcpSendmsg, PeerThatNeverAnswersIsATimeout) {
  LoopbackPeer* self = nullptr;
  LoopbackPeer peer([&](int) { self->hold(); });
  // Set in time, because the answer runs only after exchange() has connected.
  self = &peer;
  Result r;
  exchange(r, peer.port(), "hello", 200);
  peer.release();
  EXPECT_EQ(r.status, SE_TIMEOUT);
  EXPECT_EQ(r.bytes, nullptr);
  EXPECT_EQ(r.size, 0);
}

TEST(TcpSendmsg, AnswerThatStallsBeforeTheCloseIsATimeoutNotSuccess) {
  LoopbackPeer* self = nullptr;
  LoopbackPeer peer([&](int fd) {
    send_all(fd, "partial answer");
    self->hold();
  });
  self = &peer;
  Result r;
  exchange(r, peer.port(), "hello", 200);
  peer.release();
  EXPECT_EQ(r.status, SE_TIMEOUT);
  // The 14 bytes that did arrive are discarded with the buffer.
  EXPECT_EQ(r.bytes, nullptr);
  EXPECT_EQ(r.size, 0);
}

TEST(TcpSendmsg, ResetConnectionIsAReceiveError) {
  LoopbackPeer peer([](int fd) {
    send_all(fd, "cut");
    // Takes effect at the close in serve(), so the client's receive fails instead of seeing an end
    // of stream.
    linger hard{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  Result r;
  exchange(r, peer.port(), "hello", 2000);
  EXPECT_EQ(r.status, SE_APR_RECVBUFFER);
  EXPECT_EQ(r.bytes, nullptr);
}

TEST(TcpSendmsg, RefusedConnection) {
  // A reserved port where nothing listens.
  const int port = quenzo_test::unused_port();
  ASSERT_NE(port, 0);
  Result r;
  exchange(r, port, "hello", 2000);
  EXPECT_EQ(r.status, SE_APR_CONNECT);
  EXPECT_EQ(r.bytes, nullptr);
  EXPECT_EQ(r.size, 0);
}

// Each call is refused before a socket is created, so no peer is needed.
TEST(TcpSendmsg, BadArguments) {
  int status = -1;
  EXPECT_EQ(tcp_sendmsg("127.0.0.1", 1, "x", nullptr, 100, &status), nullptr);
  EXPECT_EQ(status, SE_BADPTR);
  int32_t size = 4;
  EXPECT_EQ(tcp_sendmsg("127.0.0.1", 1, nullptr, &size, 100, &status), nullptr);
  EXPECT_EQ(status, SE_BADPTR);
  // The refused call before this one set size to 0.
  size = 1;
  EXPECT_EQ(tcp_sendmsg(nullptr, 1, "x", &size, 100, &status), nullptr);
  EXPECT_EQ(status, SE_BADPARAM);
  size = -1;
  EXPECT_EQ(tcp_sendmsg("127.0.0.1", 1, "x", &size, 100, &status), nullptr);
  EXPECT_EQ(status, SE_BADPARAM);
  EXPECT_EQ(size, 0);
}

}  // namespace
