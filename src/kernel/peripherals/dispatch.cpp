/*
 * The message thread: it serves the component's bus messages until
 * TK_CMP_TERM_NOW or the end of the bus, then unloads every peripheral.
 * Until messages are handed to the peripherals, every other message is
 * answered at once with its own token and no data.
 */
#include "kitbag/sys_log.h"
#include "periph.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

int dispatch_init(PeripheralsComponent* component) {
  apr_status_t rv = apr_thread_mutex_create(&component->dispatch_lock, APR_THREAD_MUTEX_DEFAULT, component->pool);
  if (rv == APR_SUCCESS) rv = apr_thread_cond_create(&component->dispatch_done, component->pool);
  return static_cast<int>(rv);
}

void* APR_THREAD_FUNC main_thread(apr_thread_t* thread, void* data) {
  auto* component = static_cast<PeripheralsComponent*>(data);
  while (MB_Message* message = MB_EasyGetMessage(component->bus, __FILE__, __LINE__)) {
    if (message->token == TK_CMP_TERM_NOW) {
      message->token = TK_SYS_ACK;
      MB_ReplyAndRelease(component->bus->context, message, 0, FM_UNDEFINED, nullptr);
      sys_log_info("Message TK_CMP_TERM_NOW received");
      break;
    }
    MB_ReplyAndRelease(component->bus->context, message, 0, FM_UNDEFINED, nullptr);
  }
  unload_peripherals(component);
  apr_thread_exit(thread, 0);
  return nullptr;
}
