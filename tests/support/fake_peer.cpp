/*
 * The socket-level test peers: a loopback pair and a scripted bus peer
 * that speaks single frames with switchyard's frame calls.
 */
#include "support/fake_peer.h"

#include <gtest/gtest.h>

#include "kitbag/cxx/apr.h"
#include "switchyard/frame.h"
#include "switchyard/message.h"

namespace quenzo_test {

namespace {

// A pool (APR initialised first) and a socket listening on 127.0.0.1 at a
// port the system chooses; that port.
int listen_on_loopback(apr_pool_t** pool, apr_socket_t** listener, int backlog) {
  // APR must be initialised before the first pool is made.
  EXPECT_EQ(kitbag::ensure_apr(), APR_SUCCESS);
  EXPECT_EQ(apr_pool_create(pool, nullptr), APR_SUCCESS);
  apr_sockaddr_t* any = nullptr;
  EXPECT_EQ(apr_sockaddr_info_get(&any, "127.0.0.1", APR_INET, 0, 0, *pool), APR_SUCCESS);
  EXPECT_EQ(apr_socket_create(listener, APR_INET, SOCK_STREAM, APR_PROTO_TCP, *pool), APR_SUCCESS);
  EXPECT_EQ(apr_socket_bind(*listener, any), APR_SUCCESS);
  EXPECT_EQ(apr_socket_listen(*listener, backlog), APR_SUCCESS);
  // The socket was bound to port 0, so the real port is known only after the bind and is read back
  // from the socket.
  apr_sockaddr_t* bound = nullptr;
  apr_socket_addr_get(&bound, APR_LOCAL, *listener);
  return bound->port;
}

}  // namespace

// Connects and accepts on one thread: the system completes the connection in the listener's queue,
// so the connect returns before accept is called.
Loopback::Loopback() {
  const int port = listen_on_loopback(&pool_, &listener_, 4);
  apr_sockaddr_t* target = nullptr;
  EXPECT_EQ(apr_sockaddr_info_get(&target, "127.0.0.1", APR_INET, static_cast<apr_port_t>(port), 0, pool_),
            APR_SUCCESS);
  EXPECT_EQ(apr_socket_create(&client, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_), APR_SUCCESS);
  EXPECT_EQ(apr_socket_connect(client, target), APR_SUCCESS);
  EXPECT_EQ(apr_socket_accept(&server, listener_, pool_), APR_SUCCESS);
  // Every wait in a test is bounded.
  apr_socket_timeout_set(client, apr_time_from_sec(10));
  apr_socket_timeout_set(server, apr_time_from_sec(10));
}

// The sockets were made in this pool, so destroying it closes them.
Loopback::~Loopback() { apr_pool_destroy(pool_); }

void Loopback::write_client(const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    apr_size_t len = n;
    // len goes in as the bytes left and comes back as the bytes sent, which may be fewer, hence
    // the loop. A failed send ends the method through ASSERT_EQ.
    ASSERT_EQ(apr_socket_send(client, p, &len), APR_SUCCESS);
    p += len;
    n -= len;
  }
}

std::string Loopback::read_server_to_end() {
  std::string all;
  char buffer[65536];
  for (;;) {
    apr_size_t len = sizeof buffer;
    const apr_status_t rv = apr_socket_recv(server, buffer, &len);
    // Appended before the status is looked at, so bytes that arrive with the last status are kept.
    // A time-out ends the loop just as the end of the stream does.
    all.append(buffer, len);
    if (rv != APR_SUCCESS) break;
  }
  return all;
}

// Listens from construction on, so port() is valid and clients can queue in the backlog before
// start() creates the thread.
FakePeer::FakePeer(Script script, int backlog) : script_(std::move(script)) {
  port_ = listen_on_loopback(&pool_, &listener_, backlog);
  // An accept waits at most 50 ms, which is how soon an idle run() notices stopping_.
  apr_socket_timeout_set(listener_, 50'000);
}

// The thread must be joined before the pool goes, since run() uses the listener and allocates
// sockets from it.
FakePeer::~FakePeer() {
  stop();
  apr_pool_destroy(pool_);
}

void FakePeer::start() {
  // A second call while the thread exists does nothing. stopping_ is not reset, so a peer does not
  // serve again after stop().
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

// Waits for the connection in hand to be finished, which can take as long as the time-outs in
// run().
void FakePeer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

MB_Service* FakePeer::service(const char* name) const {
  return MB_CreateService("127.0.0.1", port_, name, __FILE__, __LINE__);
}

std::vector<Received> FakePeer::received() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

size_t FakePeer::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_.size();
}

// Serves one connection at a time: accept, read a frame, ask the script, record, answer. The
// script runs on this thread, so a slow one delays the connections behind it.
void FakePeer::run() {
  std::vector<apr_socket_t*> held;
  while (!stopping_) {
    apr_socket_t* socket = nullptr;
    // A time-out lands here too and leads back to the test of stopping_.
    if (apr_socket_accept(&socket, listener_, pool_) != APR_SUCCESS) continue;
    // Taken before the read, so the time a client needs to send its frame does not shift it.
    const auto accepted = std::chrono::steady_clock::now();
    apr_socket_timeout_set(socket, 10'000'000);
    int status = 0;
    MB_Message* frame = recvbuffer(socket, 10'000'000, &status, __FILE__, __LINE__);
    if (!frame) {
      apr_socket_close(socket);
      continue;
    }
    // The fields are copied because the frame is released before the script and the test look at
    // them.
    Received r;
    r.token = frame->token;
    r.format = frame->format;
    if (frame->service) r.service = frame->service;
    if (frame->size > 0) r.payload.assign(frame->data, static_cast<size_t>(frame->size));
    r.kind = frame->kind;
    r.accepted = accepted;
    MB_ReleaseMessage(frame);
    // Called without lock_, so the script may itself call received() or count(); the current frame
    // is not among them yet.
    const Answer answer = script_(r);
    {
      // Recorded before the answer goes out, so a client that has its reply already finds its
      // frame counted.
      std::lock_guard<std::mutex> guard(lock_);
      received_.push_back(r);
    }
    switch (answer.action) {
      case Answer::Action::reply: {
        MB_Message m{};
        m.magic = MB_MAGIC;
        m.size = static_cast<int32_t>(answer.data.size());
        m.token = answer.token;
        m.format = answer.format;
        // Borrows the bytes of answer, which lives until the end of this round and so outlasts the
        // send.
        m.data = answer.data.empty() ? nullptr : const_cast<char*>(answer.data.data());
        m.kind = r.kind;
        sendbuffer(socket, &m, nullptr, 10'000'000);
        // Shortens the socket's time-out from 10 s to 2 s for the close, so a client that keeps
        // its end open holds up the next connection for less time.
        apr_socket_timeout_set(socket, 2'000'000);
        graceful_close_sock(socket, 1);
        break;
      }
      case Answer::Action::silent:
        // Kept open so that the client meets silence and not a closed connection; closed after the
        // loop, once the peer stops.
        held.push_back(socket);
        break;
      case Answer::Action::close:
        apr_socket_close(socket);
        break;
    }
  }
  for (apr_socket_t* socket : held) apr_socket_close(socket);
}

}  // namespace quenzo_test
