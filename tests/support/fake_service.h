/*
 * Test support: the base of every fake bus service of the tests. A real
 * bus context on 127.0.0.1 at a port the system chooses, a serving thread
 * that takes each request, records it and answers it: first the script
 * (when one is set and it returns a reply), then the handler of the
 * request's token, then the fallback handler, else TK_SYS_NAK. A reply may
 * also make the service go away without answering (the context shuts
 * down, the requester's connection closes), or leave one request without
 * an answer while the service goes on (the requester's time-out).
 *
 * Handlers and the script run on the serving thread while the service's
 * lock is held: they may use the derived class's state (guarded by the same
 * lock, see mutex()) but must not call requests(), count() or wait_for().
 *
 * A derived service sets its handlers in its constructor and then calls
 * start(); its destructor calls stop() before its own members go, so the
 * serving thread never runs on a half-destroyed object. Every wait is
 * bounded.
 */
#ifndef QUENZO_TEST_SUPPORT_FAKE_SERVICE_H
#define QUENZO_TEST_SUPPORT_FAKE_SERVICE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

namespace quenzo_test {

// A request as the service took it.
struct Request {
  int32_t token = 0;
  int32_t format = 0;
  std::string payload;
  uint32_t kind = 0;
  std::optional<std::string> service;  // the service the frame named, if any

  // The FM_PARAM texts of the payload (split_params).
  std::vector<std::string> texts() const;
};

// What the service answers.
struct Reply {
  int32_t token = TK_SYS_ACK;
  int32_t format = FM_UNDEFINED;
  std::string data;
  bool go_away = false;  // no answer: the service shuts down instead
  bool hold = false;     // no answer: the request waits, unanswered, until the service stops

  static Reply nak() { return Reply{TK_SYS_NAK, FM_UNDEFINED, {}}; }
  static Reply vanish() { return Reply{0, FM_UNDEFINED, {}, true}; }
  // The requester sees no answer (its time-out) while the service goes on
  // serving the requests that follow.
  static Reply no_answer() { return Reply{0, FM_UNDEFINED, {}, false, true}; }
};

class FakeService {
 public:
  using Handler = std::function<Reply(const Request&)>;
  using Script = std::function<std::optional<Reply>(const Request&)>;

  // Opens the context under the name (a failed test when it cannot); the
  // serving starts with start().
  explicit FakeService(const std::string& name);
  virtual ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return context_ ? context_->port : 0; }
  MB_Context* context() const { return context_; }
  // A new record of the endpoint (the caller releases it).
  MB_Service* endpoint(const char* name = nullptr) const;

  // ---- answers ----
  // The handler of one token (replaces an earlier one).
  void on(int32_t token, Handler handler);
  // The handler of every token without one of its own.
  void otherwise(Handler handler);
  // Runs before the handlers; a reply it returns is sent instead.
  void script(Script s);

  // ---- records ----
  // The requests of the token (0: all) in the order they came.
  std::vector<Request> requests(int32_t token = 0) const;
  size_t count(int32_t token = 0) const;
  // Waits (bounded) until `n` requests of the token (0: any) have come.
  bool wait_for(int32_t token, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 protected:
  void start();
  // Shuts the context down and joins the serving thread; idempotent.
  void stop();
  // The lock held while handlers run.
  std::mutex& mutex() const { return lock_; }

 private:
  void serve();
  Reply answer(const Request& r);

  MB_Context* context_ = nullptr;
  std::thread thread_;
  bool stopped_ = false;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  std::map<int32_t, Handler> handlers_;
  Handler fallback_;
  Script script_;
  std::vector<Request> requests_;
  std::vector<MB_Message*> held_;  // taken by the serving thread, released by stop()
};

}  // namespace quenzo_test

#endif
