/*
 * Test support at the socket level, under the bus:
 *  - Loopback: a connected TCP pair on 127.0.0.1 (raw bytes either way);
 *  - FakePeer: a bus peer made of a plain listening socket on 127.0.0.1. A
 *    thread of its own accepts connections one after the other, reads one
 *    frame from each with recvbuffer, records it and answers as the test's
 *    script says: a reply frame (sendbuffer, then closed the replier's
 *    way), silence (the connection is held open until the peer stops), or
 *    an immediate close;
 *  - unused_port: a reserved loopback port (see support/ports.h).
 * Every wait is bounded.
 */
#ifndef QUENZO_TEST_SUPPORT_FAKE_PEER_H
#define QUENZO_TEST_SUPPORT_FAKE_PEER_H

#include <apr_network_io.h>
#include <apr_pools.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "switchyard/service.h"

namespace quenzo_test {

// A connected pair: `client` connected to 127.0.0.1, `server` the accepted
// end, each with a 10 s time-out. Sockets still open at the end are closed
// with the pool.
class Loopback {
 public:
  Loopback();
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Writes raw bytes on the client end.
  void write_client(const void* bytes, size_t n);
  void write_client(const std::string& bytes) { write_client(bytes.data(), bytes.size()); }
  // Reads from the server end until the client closes (bounded by the
  // socket's time-out).
  std::string read_server_to_end();

  apr_socket_t* client = nullptr;
  apr_socket_t* server = nullptr;

 private:
  apr_pool_t* pool_ = nullptr;
  apr_socket_t* listener_ = nullptr;
};

// One frame as the peer read it.
struct Received {
  int32_t token = 0;
  int32_t format = 0;
  std::optional<std::string> service;  // nullopt when the frame named none
  std::string payload;                 // exactly `size` bytes
  uint32_t kind = 0;
  std::chrono::steady_clock::time_point accepted;
};

class FakePeer {
 public:
  // What the peer does with a frame.
  struct Answer {
    enum class Action { reply, silent, close };
    Action action = Action::reply;
    int32_t token = 0;
    int32_t format = 0;
    std::string data;

    static Answer reply(int32_t token, int32_t format = 0, std::string data = {}) {
      return Answer{Action::reply, token, format, std::move(data)};
    }
    static Answer silent() { return Answer{Action::silent, 0, 0, {}}; }
    static Answer close() { return Answer{Action::close, 0, 0, {}}; }
  };
  using Script = std::function<Answer(const Received&)>;

  explicit FakePeer(Script script, int backlog = 16);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Starts answering; a test that needs connections to queue up first
  // starts later.
  void start();
  void stop();

  int port() const { return port_; }
  // A new record of the peer's endpoint (the caller releases it).
  MB_Service* service(const char* name = nullptr) const;

  std::vector<Received> received() const;
  size_t count() const;

 private:
  void run();

  Script script_;
  apr_pool_t* pool_ = nullptr;
  apr_socket_t* listener_ = nullptr;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<Received> received_;
};

}  // namespace quenzo_test

#endif
