/*
 * Bus requests of the tests, sent with switchyard's plain send calls.
 */
#include "support/bus_request.h"

#include "switchyard/message.h"
#include "switchyard/service.h"

namespace quenzo_test {

// Sends one request per call through a service record made for that call and released right after
// the send. ask() waits for the reply and copies its fields into an Answer, so nothing in it
// points into the released message; tell() sends one-way and has only the send status to report.
Answer ask(const std::string& address, int port, int32_t token, std::string_view data, int32_t format,
           int64_t timeout_usec, const char* service) {
  Answer answer;
  MB_Service* target = MB_CreateService(address.c_str(), port, service, __FILE__, __LINE__);
  int status = 0;
  MB_Message* reply = MB_SendMessage(nullptr, target, static_cast<int32_t>(data.size()), token, format,
                                     data.empty() ? nullptr : data.data(), timeout_usec, &status, __FILE__, __LINE__);
  MB_ReleaseService(target);
  answer.status = status;
  // Without a reply, arrived stays false and only the status is filled in.
  if (!reply) return answer;
  answer.arrived = true;
  answer.token = reply->token;
  answer.format = reply->format;
  if (reply->size > 0 && reply->data) answer.data.assign(reply->data, static_cast<size_t>(reply->size));
  MB_ReleaseMessage(reply);
  return answer;
}

// Empty data goes out as a null pointer with size 0, as in ask().
int tell(const std::string& address, int port, int32_t token, std::string_view data, int32_t format,
         int64_t timeout_usec, const char* service) {
  MB_Service* target = MB_CreateService(address.c_str(), port, service, __FILE__, __LINE__);
  int status = 0;
  MB_SendOneWayMessage(nullptr, target, static_cast<int32_t>(data.size()), token, format,
                       data.empty() ? nullptr : data.data(), timeout_usec, &status, __FILE__, __LINE__);
  MB_ReleaseService(target);
  return status;
}

}  // namespace quenzo_test
