/*
 * Test support: a fake hypervisor made of a real bus context on a free
 * loopback port, whose own thread takes every request and answers from a
 * script the test fills in: service locations (with "still loading"
 * answers first when asked), registrations, subscriptions and events. It
 * records what it was asked, and it can drive a component like the real
 * hypervisor: ask it for its services, its dependencies, tell it to start,
 * and send it service notices. Every wait is bounded.
 */
#ifndef BUS_FAKE_HYPERVISOR_H
#define BUS_FAKE_HYPERVISOR_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "switchyard/context.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace bus_test {

// A request as the fake hypervisor took it.
struct Request {
  int32_t token = 0;
  int32_t format = 0;
  std::string payload;
  uint32_t kind = 0;
  std::optional<std::string> service;

  // The FM_PARAM texts of the payload.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    if (payload.empty()) return out;
    size_t start = 0;
    for (;;) {
      const size_t nul = payload.find('\0', start);
      if (nul == std::string::npos) {
        out.push_back(payload.substr(start));
        break;
      }
      out.push_back(payload.substr(start, nul - start));
      start = nul + 1;
      if (start >= payload.size()) break;
    }
    return out;
  }
};

struct Reply {
  int32_t token = TK_SYS_ACK;
  int32_t format = FM_UNDEFINED;
  std::string data;
};

class FakeHypervisor {
 public:
  using Script = std::function<std::optional<Reply>(const Request&)>;

  FakeHypervisor() {
    MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
    int status = -1;
    context_ = MB_Initialize(own, "Hypervisor", &status, __FILE__, __LINE__);
    MB_ReleaseService(own);
    EXPECT_NE(context_, nullptr) << "status " << status;
    if (context_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeHypervisor() {
    if (context_) MB_Shutdown(context_);
    if (thread_.joinable()) thread_.join();
    if (context_) MB_Finalize(context_);
  }
  FakeHypervisor(const FakeHypervisor&) = delete;
  FakeHypervisor& operator=(const FakeHypervisor&) = delete;

  int port() const { return context_ ? context_->port : 0; }
  MB_Context* context() const { return context_; }
  // A new record of the endpoint, without name (the caller releases it).
  MB_Service* endpoint() const { return MB_CreateService("127.0.0.1", port(), nullptr, __FILE__, __LINE__); }

  // ---- script ----
  // Where a service is; `loading` "still loading" answers come first.
  void locate(const std::string& name, const std::string& address, int service_port, int loading = 0) {
    std::lock_guard<std::mutex> guard(lock_);
    directory_[name] = {address, service_port, loading};
  }
  void forget(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    directory_.erase(name);
  }
  // The answer to every subscription and unsubscription (default TK_SYS_ACK).
  void answer_subscriptions(Reply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    subscription_answer_ = std::move(reply);
  }
  // The answer to registrations (default TK_SYS_ACK).
  void answer_registrations(Reply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    registration_answer_ = std::move(reply);
  }
  // The answer to synchronous events (default TK_SYS_ACK, FM_PARAM "0").
  void answer_events(Reply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    event_answer_ = std::move(reply);
  }
  // Runs before the answers above; a reply it returns is sent instead.
  void script(Script s) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = std::move(s);
  }

  // ---- records ----
  std::vector<Request> requests(int32_t token = 0) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Request> out;
    for (const Request& r : requests_) {
      if (token == 0 || r.token == token) out.push_back(r);
    }
    return out;
  }
  size_t count(int32_t token) const { return requests(token).size(); }
  // Waits (bounded) until `n` requests of the token have arrived.
  bool wait_for(int32_t token, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> guard(lock_);
    return arrived_.wait_for(guard, limit, [&] {
      size_t c = 0;
      for (const Request& r : requests_) c += r.token == token ? 1 : 0;
      return c >= n;
    });
  }

  // ---- driving a component ----
  // Sends a request to the component and returns the reply (the caller's).
  MB_Message* ask(const MB_Service* component, int32_t token, const std::string& data = {},
                  int32_t format = FM_PARAM, int64_t timeout = 10'000'000, int* status = nullptr) const {
    return MB_SendMessage(nullptr, component, static_cast<int32_t>(data.size()), token, format,
                          data.empty() ? nullptr : data.data(), timeout, status, __FILE__, __LINE__);
  }
  // Sends TK_WARDEN_SERVICEONLINE or OFFLINE one-way: name, type, address,
  // port. The status of the send.
  int notify(const MB_Service* component, bool online, const std::string& name, const std::string& type,
             const std::string& address, int service_port) const {
    std::string data = name + '\0' + type + '\0' + address + '\0' + std::to_string(service_port);
    int status = 0;
    MB_SendOneWayMessage(nullptr, component, static_cast<int32_t>(data.size()),
                         online ? TK_WARDEN_SERVICEONLINE : TK_WARDEN_SERVICEOFFLINE, FM_PARAM, data.data(),
                         10'000'000, &status, __FILE__, __LINE__);
    return status;
  }

 private:
  struct Location {
    std::string address;
    int port = 0;
    int loading = 0;
  };

  void serve() {
    for (;;) {
      MB_Message* m = MB_GetMessage(context_, 0, 0, __FILE__, __LINE__);
      if (!m) return;
      Request r;
      r.token = m->token;
      r.format = m->format;
      if (m->size > 0 && m->data) r.payload.assign(m->data, static_cast<size_t>(m->size));
      r.kind = m->kind;
      if (m->service) r.service = m->service;
      const Reply reply = answer(r);
      // Recorded before the answer leaves, so a requester that has its
      // answer finds its request recorded.
      {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(r);
      }
      arrived_.notify_all();
      m->token = reply.token;
      // Also when the context is already closing (the test is ending).
      MB_ReplyAndRelease(context_, m, static_cast<int32_t>(reply.data.size()), reply.format,
                         reply.data.empty() ? nullptr : reply.data.data());
    }
  }

  Reply answer(const Request& r) {
    std::lock_guard<std::mutex> guard(lock_);
    if (script_) {
      if (std::optional<Reply> scripted = script_(r)) return *scripted;
    }
    switch (r.token) {
      case TK_WARDEN_FIND_SERVICE: {
        auto it = directory_.find(r.payload);
        if (it == directory_.end()) return Reply{TK_SYS_NAK, 0, {}};
        if (it->second.loading > 0) {
          --it->second.loading;
          return Reply{TK_WARDEN_START_COMP, 0, {}};
        }
        return Reply{TK_SYS_ACK, FM_PARAM, it->second.address + '\0' + std::to_string(it->second.port)};
      }
      case TK_CMP_REGSERVICE:
        return registration_answer_;
      case TK_EVT_SUBSCRIBE:
      case TK_EVT_UNSUBSCRIBE:
        return subscription_answer_;
      case TK_EVT_EVENT:
        return event_answer_;
      default:
        return Reply{TK_SYS_NAK, 0, {}};
    }
  }

  MB_Context* context_ = nullptr;
  std::thread thread_;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Location> directory_;
  Reply subscription_answer_{};
  Reply registration_answer_{};
  Reply event_answer_{TK_SYS_ACK, FM_PARAM, std::string("0")};
  Script script_;
  std::vector<Request> requests_;
};

}  // namespace bus_test

#endif
