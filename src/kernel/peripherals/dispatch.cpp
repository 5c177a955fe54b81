/*
 * The message thread and the dispatch of messages to the peripherals.
 *
 * The message thread starts every peripheral (its keys, then itf_start,
 * then whether its driver takes TK_DRV_IOCTL itself), then serves the
 * component's bus messages: TK_CMP_TERM_NOW ends the loop; a message for a
 * peripheral's service is handed to the dispatch pool as a task; anything
 * else is answered at once with its own token and no data. A task runs
 * the message through the peripheral's interface library (or, for
 * TK_DRV_IOCTL when the driver takes it, through the driver, answering it
 * itself) and logs what the library left in the output buffer.
 *
 * The message thread never waits for a task: the task owns its hand-over
 * record, so messages keep being taken (TK_CMP_TERM_NOW included) while
 * every pool thread waits on a device; what goes beyond the pool's 30
 * threads waits in the pool's queue in arrival order.
 *
 * The end: once the loop is over, tasks that start answer their message at
 * once with its own token, as for a message that cannot be dispatched
 * (their device is being stopped). The peripherals that still run a task
 * get drv_stop, which wakes commands that wait, again every second while
 * tasks remain; when the last task has returned every peripheral is
 * unloaded, so no task ever uses an unloaded peripheral. The dispatch lock
 * guards the task counts and the ending flag.
 */
#include <apr_time.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "periph.h"
#include "switchyard/context.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

// How often drv_stop is repeated for the peripherals whose tasks have not
// returned at the end.
constexpr apr_interval_time_t kStopRepeat = apr_time_from_sec(1);

// One message handed to the pool; the task owns it from the push on.
struct DispatchTask {
  PeripheralsComponent* component;
  periph_node* node;
  MB_Message* message;
};

// Answers with no data and the request's own token.
void answer_own_token(PeripheralsComponent* component, MB_Message* message) {
  MB_ReplyAndRelease(component->bus->context, message, 0, FM_UNDEFINED, nullptr);
}

// Passes the keys of the peripheral's group to its interface; a refused key
// ends the passing.
void pass_parameters(const periph_node* node) {
  char text[PERIPH_TEXT_SIZE];
  for (almanac_key* key = almanac_GetFirstKey(node->group); key; key = almanac_GetNextKey(key)) {
    const char* name = almanac_GetKeyName(key);
    const char* value = almanac_GetKeyValue(key);
    text[0] = '\0';
    const int32_t rc = node->itf_param(node->itf_handle, name, value ? value : "", text, sizeof(text));
    text[sizeof(text) - 1] = '\0';
    if (rc != 0) {
      sys_log_error("Parameter '%s' error: %s", name, text);
      return;
    }
    if (text[0]) sys_log_warn("Parameter '%s' warning: %s", name, text);
  }
}

// Starts every peripheral in list order; the first failure ends the start.
// 0 or the failing itf_start result.
int start_peripherals(PeripheralsComponent* component) {
  char text[PERIPH_TEXT_SIZE];
  for (periph_node* node : periph_items(component->head)) {
    pass_parameters(node);
    text[0] = '\0';
    const int32_t rc = node->itf_start(node->itf_handle, text, sizeof(text));
    text[sizeof(text) - 1] = '\0';
    if (rc != 0) {
      sys_log(rc == SE_DRV_NOTCONNECTED ? SYS_LOG_WARN : SYS_LOG_ERROR,
              "Error starting peripheral interface '%s' driver '%s', logical name '%s', error %d: %s", node->itfpath,
              node->drvpath, node->name, static_cast<int>(rc), text);
      return rc;
    }
    node->ioctl_supported = node->drv.drv_supports(node->drv.handle, DRV_CMD_IOCTL) != 0 ? 1 : 0;
  }
  return 0;
}

// Runs one message through the peripheral and logs what it left.
void handle_message(PeripheralsComponent* component, periph_node* node, MB_Message* message) {
  char output[PERIPH_OUTPUT_SIZE];
  std::memset(output, 0, sizeof(output));
  int32_t size = PERIPH_OUTPUT_SIZE;
  // The message may be gone once it is answered.
  const int32_t token = message->token;
  int32_t rc = 0;
  if (token == TK_DRV_IOCTL && node->ioctl_supported) {
    int32_t input_size = message->size;
    rc = node->drv.drv_command(node->drv.handle, DRV_CMD_IOCTL, message->data, &input_size, output, &size);
    if (size < 0 || size > PERIPH_OUTPUT_SIZE) {
      const int32_t sent = std::clamp<int32_t>(size, 0, PERIPH_OUTPUT_SIZE);
      sys_log_warn("Peripheral [%s] driver reported %d output bytes for TK_DRV_IOCTL; the reply holds %d",
                   node->name, static_cast<int>(size), static_cast<int>(sent));
      size = sent;
    }
    switchyard::reply(component->bus->context, message, rc == 0 ? TK_SYS_ACK : TK_SYS_NAK, FM_STRING,
                      std::string_view(output, static_cast<size_t>(size)));
  } else {
    rc = node->itf_message(node->itf_handle, message, output, &size);
  }
  output[PERIPH_OUTPUT_SIZE - 1] = '\0';
  if (rc != 0) {
    sys_log_error("Peripheral [%s] error (%d - %s): %s", node->name, static_cast<int>(rc), sys_errget(rc), output);
  } else if (output[0] && token != TK_DRV_IOCTL) {
    sys_log_warn("Peripheral [%s] warning: %s", node->name, output);
  }
}

// The dispatcher task (pool thread).
void* APR_THREAD_FUNC dispatcher(apr_thread_t* /*thread*/, void* data) {
  const kitbag::TrackedPtr<DispatchTask> task = kitbag::adopt_tracked(static_cast<DispatchTask*>(data));
  PeripheralsComponent* component = task->component;
  periph_node* node = task->node;
  bool ending = false;
  {
    const kitbag::AprLockGuard guard(component->dispatch_lock);
    ending = component->ending != 0;
    if (!ending) ++node->running;
  }
  if (ending) {
    answer_own_token(component, task->message);
  } else {
    handle_message(component, node, task->message);
  }
  const kitbag::AprLockGuard guard(component->dispatch_lock);
  if (!ending) --node->running;
  --node->dispatched;
  if (--component->dispatched == 0) apr_thread_cond_broadcast(component->dispatch_done);
  return nullptr;
}

// Hands the message to the pool. 0, or a status (the message is then
// still the caller's).
int dispatch_message(PeripheralsComponent* component, periph_node* node, MB_Message* message) {
  kitbag::TrackedPtr<DispatchTask> task = kitbag::tracked_calloc<DispatchTask>();
  if (!task) {
    sys_log_error("Error allocating memory to dispatch message");
    return SE_MEMORY;
  }
  *task = DispatchTask{component, node, message};
  {
    const kitbag::AprLockGuard guard(component->dispatch_lock);
    ++component->dispatched;
    ++node->dispatched;
  }
  const apr_status_t rv = apr_thread_pool_push(component->workers, dispatcher, task.get(), kDispatchPriority, nullptr);
  if (rv != APR_SUCCESS) {
    sys_log_error("Error pushing dispatch thread into the pool (%d)", static_cast<int>(rv));
    const kitbag::AprLockGuard guard(component->dispatch_lock);
    --node->dispatched;
    --component->dispatched;
    return static_cast<int>(rv);
  }
  task.release();
  return 0;
}

// The message loop: until TK_CMP_TERM_NOW or the end of the bus.
void serve(PeripheralsComponent* component) {
  while (MB_Message* message = MB_EasyGetMessage(component->bus, __FILE__, __LINE__)) {
    if (message->token == TK_CMP_TERM_NOW) {
      switchyard::reply(component->bus->context, message, TK_SYS_ACK);
      sys_log_info("Message TK_CMP_TERM_NOW received");
      return;
    }
    periph_node* node =
        message->service && message->service[0] ? find_peripheral(component->head, message->service) : nullptr;
    if (!node || dispatch_message(component, node, message) != 0) answer_own_token(component, message);
  }
}

// After the loop: wakes what waits on a device and waits until every
// dispatched task has returned.
void end_dispatch(PeripheralsComponent* component) {
  kitbag::AprLockGuard guard(component->dispatch_lock);
  component->ending = 1;
  for (int round = 0; component->dispatched > 0; ++round) {
    std::vector<periph_node*> busy;
    for (periph_node* node : periph_items(component->head)) {
      if (node->running > 0) busy.push_back(node);
    }
    if (round == 1) {
      sys_log_warn("Waiting for %d message(s) still handled by the peripherals", static_cast<int>(component->dispatched));
    }
    guard.unlock();
    for (periph_node* node : busy) node->drv.drv_stop(node->drv.handle);
    guard.lock();
    if (component->dispatched > 0) {
      apr_thread_cond_timedwait(component->dispatch_done, component->dispatch_lock, kStopRepeat);
    }
  }
}

}  // namespace

int dispatch_init(PeripheralsComponent* component) {
  apr_status_t rv = apr_thread_mutex_create(&component->dispatch_lock, APR_THREAD_MUTEX_DEFAULT, component->pool);
  if (rv == APR_SUCCESS) rv = apr_thread_cond_create(&component->dispatch_done, component->pool);
  return static_cast<int>(rv);
}

void* APR_THREAD_FUNC main_thread(apr_thread_t* thread, void* data) {
  auto* component = static_cast<PeripheralsComponent*>(data);
  if (start_peripherals(component) != 0) {
    sys_log_warn("Error starting peripherals");
  } else if (!component->head) {
    sys_log_info("There are no peripherals loaded successfully");
  } else {
    serve(component);
    end_dispatch(component);
  }
  unload_peripherals(component);
  apr_thread_exit(thread, 0);
  return nullptr;
}
