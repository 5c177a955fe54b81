/*
 * Test support: FM_PARAM payloads. A parameter list is its texts separated
 * by NULs, with or without a NUL after the last one (both forms travel);
 * an event (TK_EVT_EVENT) is a list of seven texts: data, subject, type,
 * "true"/"false" (synchronous), value, time-out in seconds, queue.
 */
#ifndef QUENZO_TEST_SUPPORT_PARAMS_H
#define QUENZO_TEST_SUPPORT_PARAMS_H

#include <string>
#include <string_view>
#include <vector>

namespace quenzo_test {

// The texts joined by NULs; with `final_nul` a NUL follows the last too.
std::string params(const std::vector<std::string>& texts, bool final_nul = false);

// The texts of a payload: split at each NUL; a final NUL ends the last
// text and opens no empty one. An empty payload has no texts.
std::vector<std::string> split_params(std::string_view payload);

struct EventFields {
  std::string data;
  std::string subject;
  std::string type = "T";
  bool synchronous = false;
  int value = 0;
  int timeout_s = 0;
  std::string queue;
};

// The seven texts of an event, each followed by a NUL unless `final_nul`
// is false.
std::string event_payload(const EventFields& event, bool final_nul = true);

// The event the node tests send: type "T", value 0.
std::string event_values(const std::string& data, const std::string& subject, bool sync, int timeout_s,
                         const std::string& queue = {});

// A service location as the hypervisor answers it: address and port, each
// followed by a NUL.
std::string location(const std::string& address, int port);

}  // namespace quenzo_test

#endif
