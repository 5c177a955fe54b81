/*
 * Answers to queued requests: the token goes into the record, then the one
 * reply call that owns the record from there on.
 */
#include "switchyard/cxx/reply.h"

namespace switchyard {

int reply(MB_Context* context, MB_Message* message, int32_t token, int32_t format, std::string_view data) {
  if (message) message->token = token;
  const auto size = static_cast<int32_t>(data.size());
  return MB_ReplyAndRelease(context, message, size, format, size > 0 ? data.data() : nullptr);
}

int reply(MB_EasyContext* handle, MB_Message* message, int32_t token) {
  if (message) message->token = token;
  return MB_EasyReplyMessage(handle, message);
}

}  // namespace switchyard
