/*
 * C++ only: owners of the bus records a caller gets and must free.
 *
 * MessagePtr frees a message with MB_ReleaseMessage (a reply returned by a
 * send, a peeked copy); a request taken from a context's queue is freed by
 * replying to it, so it is released from its owner before the reply
 * (reply.h). ServicePtr frees a service record with MB_ReleaseService. An
 * owner belongs to one thread at a time; the records may be freed on any.
 */
#ifndef SWITCHYARD_CXX_HANDLES_H
#define SWITCHYARD_CXX_HANDLES_H

#include <memory>

#include "switchyard/message.h"
#include "switchyard/service.h"

namespace switchyard {

struct MessageRelease {
  void operator()(MB_Message* message) const noexcept { MB_ReleaseMessage(message); }
};
// Owns a message; empty for NULL (a send that got no reply).
using MessagePtr = std::unique_ptr<MB_Message, MessageRelease>;

struct ServiceRelease {
  void operator()(MB_Service* service) const noexcept { MB_ReleaseService(service); }
};
// Owns a service record; empty for NULL (a record that could not be made
// or located).
using ServicePtr = std::unique_ptr<MB_Service, ServiceRelease>;

}  // namespace switchyard

#endif
