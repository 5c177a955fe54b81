/*
 * Test support: one bus request from the test, without a context of its
 * own, to an address and port, and its answer copied out (the reply
 * message is released here). Waits at most the time-out for each of the
 * sending and the reply. The owners of a service record and a message
 * (switchyard/cxx/handles.h) are named here too.
 */
#ifndef QUENZO_TEST_SUPPORT_BUS_REQUEST_H
#define QUENZO_TEST_SUPPORT_BUS_REQUEST_H

#include <cstdint>
#include <string>
#include <string_view>

#include "switchyard/cxx/handles.h"
#include "switchyard/message.h"
#include "switchyard/service.h"

namespace quenzo_test {

using switchyard::MessagePtr;
using switchyard::ServicePtr;

// A reply to one request.
struct Answer {
  int32_t token = 0;
  int32_t format = 0;
  std::string data;
  bool arrived = false;
  int status = 0;  // the send status (non-zero when nothing arrived)
};

// Sends the request to address:port (naming the service when not NULL)
// and waits for its reply.
Answer ask(const std::string& address, int port, int32_t token, std::string_view data, int32_t format,
           int64_t timeout_usec = 10'000'000, const char* service = nullptr);

// Sends the message one-way; the send status.
int tell(const std::string& address, int port, int32_t token, std::string_view data, int32_t format,
         int64_t timeout_usec = 10'000'000, const char* service = nullptr);

}  // namespace quenzo_test

#endif
