/*
 * Message records: one tracked block holds the record followed by its
 * sender text; the service name and the data are blocks of their own.
 * MB_ReleaseMessage frees the three and tolerates NULL.
 */
#include <cstring>

#include "kitbag/sys_mem.h"
#include "message_internal.h"

namespace switchyard {

MB_Message* message_new(const char* sender, const char* file, int line) {
  const size_t sender_bytes = sender ? std::strlen(sender) + 1 : 0;
  void* block = sys_memcalloc(sizeof(MB_Message) + sender_bytes, nullptr, file, line);
  if (!block) return nullptr;
  auto* message = static_cast<MB_Message*>(block);
  message->magic = MB_MAGIC;
  if (sender) {
    message->sender = static_cast<char*>(block) + sizeof(MB_Message);
    std::memcpy(message->sender, sender, sender_bytes);
  }
  return message;
}

}  // namespace switchyard

extern "C" void MB_ReleaseMessage(MB_Message* message) {
  if (!message) return;
  sys_free(message->service);
  sys_free(message->data);
  sys_free(message);
}
