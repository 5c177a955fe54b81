/*
 * Test support: a bus peer made of a plain listening socket on 127.0.0.1.
 * A thread of its own accepts connections one after the other, reads one
 * frame from each with recvbuffer, records it and answers as the test's
 * script says: a reply frame (sendbuffer, then closed the replier's way),
 * silence (the connection is held open until the peer stops), or an
 * immediate close. Every wait is bounded.
 */
#ifndef SWITCHYARD_FAKE_PEER_H
#define SWITCHYARD_FAKE_PEER_H

#include <apr_network_io.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "switchyard/frame.h"
#include "switchyard/message.h"
#include "switchyard/service.h"
#include "test_support.h"

namespace switchyard_test {

// One frame as the peer read it.
struct Received {
  int32_t token = 0;
  int32_t format = 0;
  std::optional<std::string> service;  // nullopt when the frame named none
  std::string payload;                 // exactly `size` bytes
  uint32_t kind = 0;
  std::chrono::steady_clock::time_point accepted;
};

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

// The texts of an FM_PARAM payload given as one string with NULs.
inline std::string params(std::initializer_list<std::string> texts, bool final_nul = false) {
  std::string out;
  for (const std::string& t : texts) {
    out += t;
    out += '\0';
  }
  if (!final_nul && !out.empty()) out.pop_back();
  return out;
}

class FakePeer {
 public:
  using Script = std::function<Answer(const Received&)>;

  explicit FakePeer(Script script, int backlog = 16) : script_(std::move(script)) {
    Loopback::ensure_apr();
    EXPECT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    apr_sockaddr_t* any = nullptr;
    EXPECT_EQ(apr_sockaddr_info_get(&any, "127.0.0.1", APR_INET, 0, 0, pool_), APR_SUCCESS);
    EXPECT_EQ(apr_socket_create(&listener_, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_), APR_SUCCESS);
    EXPECT_EQ(apr_socket_bind(listener_, any), APR_SUCCESS);
    EXPECT_EQ(apr_socket_listen(listener_, backlog), APR_SUCCESS);
    apr_sockaddr_t* bound = nullptr;
    apr_socket_addr_get(&bound, APR_LOCAL, listener_);
    port_ = bound->port;
    apr_socket_timeout_set(listener_, 50'000);
  }
  ~FakePeer() {
    stop();
    apr_pool_destroy(pool_);
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Starts answering; a test that needs connections to queue up first
  // starts later.
  void start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }

  MB_Service* service(const char* name = nullptr) const {
    return MB_CreateService("127.0.0.1", port_, name, __FILE__, __LINE__);
  }

  std::vector<Received> received() const {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return received_.size();
  }

 private:
  void run() {
    std::vector<apr_socket_t*> held;
    while (!stopping_) {
      apr_socket_t* socket = nullptr;
      if (apr_socket_accept(&socket, listener_, pool_) != APR_SUCCESS) continue;
      const auto accepted = std::chrono::steady_clock::now();
      apr_socket_timeout_set(socket, 10'000'000);
      int status = 0;
      MB_Message* frame = recvbuffer(socket, 10'000'000, &status, __FILE__, __LINE__);
      if (!frame) {
        apr_socket_close(socket);
        continue;
      }
      Received r;
      r.token = frame->token;
      r.format = frame->format;
      if (frame->service) r.service = frame->service;
      if (frame->size > 0) r.payload.assign(frame->data, static_cast<size_t>(frame->size));
      r.kind = frame->kind;
      r.accepted = accepted;
      MB_ReleaseMessage(frame);
      const Answer answer = script_(r);
      {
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
          m.data = answer.data.empty() ? nullptr : const_cast<char*>(answer.data.data());
          m.kind = r.kind;
          sendbuffer(socket, &m, nullptr, 10'000'000);
          apr_socket_timeout_set(socket, 2'000'000);
          graceful_close_sock(socket, 1);
          break;
        }
        case Answer::Action::silent:
          held.push_back(socket);
          break;
        case Answer::Action::close:
          apr_socket_close(socket);
          break;
      }
    }
    for (apr_socket_t* socket : held) apr_socket_close(socket);
  }

  Script script_;
  apr_pool_t* pool_ = nullptr;
  apr_socket_t* listener_ = nullptr;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<Received> received_;
};

// A loopback port on which nothing listens (bound, then closed again).
inline int unused_port() {
  Loopback::ensure_apr();
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apr_sockaddr_t* any = nullptr;
  apr_sockaddr_info_get(&any, "127.0.0.1", APR_INET, 0, 0, pool);
  apr_socket_t* socket = nullptr;
  apr_socket_create(&socket, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool);
  apr_socket_bind(socket, any);
  apr_sockaddr_t* bound = nullptr;
  apr_socket_addr_get(&bound, APR_LOCAL, socket);
  const int port = bound->port;
  apr_pool_destroy(pool);
  return port;
}

}  // namespace switchyard_test

#endif
