/*
 * itfrelay: an interface library for the host's tests that hands every
 * call on to its driver through the peripheral's driver table:
 *   itf_param    drv_param (its result and text are the relay's)
 *   itf_start    drv_start
 *   itf_message  a device token (family 0x06) becomes drv_command with the
 *                token's low 16 bits, asked of drv_supports first; the
 *                message is answered TK_SYS_ACK for 0, else TK_SYS_NAK, with
 *                the output as FM_STRING (a failure without output carries
 *                its status text). Any other token is answered TK_SYS_NAK
 *                without data. Every message is answered.
 *   itf_unload   drv_stop, drv_unload
 * The log text it leaves for the host: none on success, the failure's text
 * with the driver's result, a warning for a token that is not a device
 * command.
 *
 * ITFRELAY_SCRIPT="Alpha.load=3": itf_load of that logical name fails with
 * that result. ITFRELAY_RECORD: one line per call (see call_record.h):
 *   itf_load name=N table=P handle=P rc=R   itf_param name=N key=K rc=R
 *   itf_start name=N rc=R                    itf_message name=N token=NAME
 *   itf_unload name=N
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "call_record.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "switchyard/context.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

constexpr const char* kRecord = "ITFRELAY_RECORD";
constexpr uint32_t kDeviceFamily = 0x06;

struct Relay {
  MB_EasyContext* bus = nullptr;
  std::string name;
  periph_drv_table* drivers = nullptr;
};

void record(const std::string& line) { periph_test::record_call(kRecord, line); }

// The result ITFRELAY_SCRIPT gives itf_load for the logical name (0: none).
int32_t scripted_load(const std::string& name) {
  const char* text = std::getenv("ITFRELAY_SCRIPT");
  if (!text) return 0;
  const std::string key = name + ".load=";
  const std::string all = text;
  for (size_t at = all.find(key); at != std::string::npos; at = all.find(key, at + 1)) {
    if (at == 0 || all[at - 1] == ';') return static_cast<int32_t>(std::strtol(all.c_str() + at + key.size(), nullptr, 0));
  }
  return 0;
}

// Leaves a NUL-ended text of at most the capacity in the output.
void leave_text(char* output, int32_t* output_size, const char* text) {
  if (!output || !output_size || *output_size <= 0) return;
  std::snprintf(output, static_cast<size_t>(*output_size), "%s", text);
  *output_size = static_cast<int32_t>(std::strlen(output));
}


}  // namespace

extern "C" int32_t itf_load(MB_EasyContext* bus, const char* name, periph_drv_table* drivers, void** handle) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    const std::string logical = name ? name : "";
    int32_t rc = scripted_load(logical);
    if (rc == 0 && (!bus || !drivers || !handle)) rc = SE_BADPARAM;
    if (rc == 0) {
      auto relay = std::make_unique<Relay>();
      relay->bus = bus;
      relay->name = logical;
      relay->drivers = drivers;
      *handle = relay.release();
    }
    record("itf_load name=" + logical + " table=" + periph_test::pointer_text(drivers) + " handle=" +
           periph_test::pointer_text(drivers ? drivers->handle : nullptr) + " rc=" + std::to_string(rc));
    return rc;
  });
}

extern "C" int32_t itf_param(void* handle, const char* key, const char* value, char* text, int32_t size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    auto* relay = static_cast<Relay*>(handle);
    const int32_t rc = relay->drivers->drv_param(relay->drivers->handle, key, value, text, size);
    record("itf_param name=" + relay->name + " key=" + std::string(key ? key : "") + " rc=" + std::to_string(rc));
    return rc;
  });
}

extern "C" int32_t itf_start(void* handle, char* text, int32_t size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    auto* relay = static_cast<Relay*>(handle);
    const int32_t rc = relay->drivers->drv_start(relay->drivers->handle, text, size);
    record("itf_start name=" + relay->name + " rc=" + std::to_string(rc));
    return rc;
  });
}

extern "C" int32_t itf_message(void* handle, MB_Message* message, char* output, int32_t* output_size) {
  auto* relay = static_cast<Relay*>(handle);
  MB_Context* context = relay->bus->context;
  const int32_t capacity = output && output_size ? std::max(*output_size, 0) : 0;
  const int32_t rc = kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    record("itf_message name=" + relay->name + " token=" + MB_GetTokenName(message->token));
    const auto token = static_cast<uint32_t>(message->token);
    if (((token >> 20) & 0xFFu) != kDeviceFamily) {
      message->token = TK_SYS_NAK;
      MB_ReplyAndRelease(context, message, 0, FM_UNDEFINED, nullptr);
      message = nullptr;
      char text[96];
      std::snprintf(text, sizeof(text), "token 0x%08X is not a device command", token);
      leave_text(output, output_size, text);
      return 0;
    }
    const periph_drv_table& drivers = *relay->drivers;
    const int32_t code = DRV_CMD_OF_TOKEN(token);
    int32_t result = SE_DRV_CMDUNSUPPORTED;
    int32_t size = 0;
    if (drivers.drv_supports(drivers.handle, code) == 1) {
      int32_t input_size = message->size;
      size = capacity;
      result = drivers.drv_command(drivers.handle, code, message->data, &input_size, output, &size);
      size = std::clamp(size, 0, capacity);
    }
    if (result != 0 && capacity > 0) {
      // The driver's own text when it left one, else the status text.
      if (size == 0) size = static_cast<int32_t>(strnlen(output, static_cast<size_t>(capacity) - 1));
      if (size == 0) {
        int32_t room = capacity;
        leave_text(output, &room, sys_errget(result));
        size = room;
      }
    }
    message->token = result == 0 ? TK_SYS_ACK : TK_SYS_NAK;
    MB_ReplyAndRelease(context, message, size, FM_STRING, size > 0 ? output : nullptr);
    message = nullptr;
    if (capacity > 0) {
      // Only a failure leaves its text for the host's log.
      output[result == 0 ? 0 : std::min(size, capacity - 1)] = '\0';
      *output_size = static_cast<int32_t>(std::strlen(output));
    }
    return result;
  });
  // A message is answered whatever happened on the way.
  if (message) {
    message->token = TK_SYS_NAK;
    MB_ReplyAndRelease(context, message, 0, FM_UNDEFINED, nullptr);
  }
  return rc;
}

extern "C" int32_t itf_unload(void* handle) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    std::unique_ptr<Relay> relay(static_cast<Relay*>(handle));
    if (!relay) return SE_BADPARAM;
    record("itf_unload name=" + relay->name);
    relay->drivers->drv_stop(relay->drivers->handle);
    relay->drivers->drv_unload(relay->drivers->handle);
    return 0;
  });
}
