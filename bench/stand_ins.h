/*
 * Stand-ins the bus benchmarks share: Echo answers every request with the
 * reply it was given (the anchor of a request whose reply has that size);
 * FrontEnd takes every event it is handed, as the front end would, so that
 * a benchmark can wait for the changes a component publishes. Header only.
 */
#ifndef QUENZO_BENCH_STAND_INS_H
#define QUENZO_BENCH_STAND_INS_H

#include <mutex>
#include <string>
#include <utility>

#include "support/fake_service.h"
#include "switchyard/tokens.h"

namespace quenzo_bench {

class Echo : public quenzo_test::FakeService {
 public:
  Echo() : FakeService("ECHO") {
    otherwise([this](const quenzo_test::Request&) { return quenzo_test::Reply{TK_SYS_ACK, FM_XML, reply_}; });
    start();
  }
  ~Echo() override { stop(); }
  void set_reply(std::string reply) {
    std::lock_guard<std::mutex> guard(mutex());
    reply_ = std::move(reply);
  }

 private:
  std::string reply_;
};

class FrontEnd : public quenzo_test::FakeService {
 public:
  FrontEnd() : FakeService("HttpInterface") {
    otherwise([](const quenzo_test::Request&) { return quenzo_test::Reply{}; });
    start();
  }
  ~FrontEnd() override { stop(); }
};

}  // namespace quenzo_bench

#endif
