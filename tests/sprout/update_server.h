/*
 * Test support of the update distribution: a scripted update server. A
 * real bus context on a free loopback port inside the test process (on
 * the fake-service base), serving the update requests from a repository
 * folder: the version text of its ".sproutversion", the file list that the
 * list builder of sprout_shared writes over it, and its files. A test
 * chooses faults per request: TK_SYS_NAK, no answer (the client's
 * time-out), an answer only after a number of failures, a file reply
 * shorter than the file or with changed bytes, a list text of its own, a
 * time stamp of its own, a file request held until the test lets it go.
 * Every request is recorded with the time it came.
 */
#ifndef SPROUT_TEST_UPDATE_SERVER_H
#define SPROUT_TEST_UPDATE_SERVER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "switchyard/service.h"

namespace sprout_test {

class ScriptedUpdateServer : public quenzo_test::FakeService {
 public:
  enum class Fault {
    none,
    nak,            // TK_SYS_NAK without data
    no_answer,      // the request stays unanswered
    short_reply,    // a file reply one byte shorter than the file
    changed_bytes,  // a file reply with its first byte changed
  };

  explicit ScriptedUpdateServer(std::string repository);
  ~ScriptedUpdateServer() override;

  // The next `times` requests of the token (any file for
  // TK_SPROUT_GETFILE) are refused or left unanswered (Fault::nak or
  // Fault::no_answer); -1: every one from now on.
  void fault(int32_t token, Fault fault, int times = -1);
  // Requests for this file get the fault (every one), any kind.
  void fault_file(const std::string& serverpath, Fault fault);
  // The n-th file request (from 1) waits, unanswered, until resume() (or
  // 60 s); paused() tells whether it waits now.
  void pause_file_request(int n);
  bool paused() const;
  void resume();
  // The list text answered in place of the built list.
  void list_text(std::string text);
  // The ServerInfo time stamp written into the built list.
  void timestamp(std::string stamp);

  // The service record the update run is given (the caller releases it).
  MB_Service* record() const { return endpoint("SproutServer"); }
  // When each request of the token came, in order.
  std::vector<std::chrono::steady_clock::time_point> arrivals(int32_t token) const;

 private:
  std::optional<quenzo_test::Reply> scripted(const quenzo_test::Request& r);
  quenzo_test::Reply list(const quenzo_test::Request& r);
  quenzo_test::Reply file(const quenzo_test::Request& r);

  struct Planned {
    Fault fault = Fault::none;
    int times = 0;
  };
  std::string repository_;
  std::map<int32_t, Planned> faults_;
  std::map<std::string, Fault> file_faults_;
  int file_requests_ = 0;
  int pause_at_ = 0;
  mutable std::mutex gate_lock_;  // the gate has a lock of its own: the test opens it while a handler waits
  std::condition_variable gate_;
  bool waiting_ = false;
  bool resumed_ = false;
  std::optional<std::string> list_text_;
  std::optional<std::string> timestamp_;
  std::vector<std::pair<int32_t, std::chrono::steady_clock::time_point>> arrivals_;
};

}  // namespace sprout_test

#endif
