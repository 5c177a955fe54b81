/*
 * The interface entry points of every sample library, the relay that is
 * their default message handling, and the watcher thread. See
 * device_interface.h for what each entry point does.
 *
 * Built with PERIPH_ITF_RECORD (the tests' relay "itfrelay"), every entry
 * point also appends a line to the file named by ITFRELAY_RECORD, and
 * ITFRELAY_SCRIPT="NAME.load=CODE" makes itf_load of that logical name
 * fail with CODE:
 *   itf_load name=N table=P handle=P rc=R   itf_param name=N key=K rc=R
 *   itf_start name=N rc=R                    itf_message name=N token=NAME
 *   itf_unload name=N
 */
#include "device_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

#ifdef PERIPH_ITF_RECORD
#include <cstdlib>

#include "call_record.h"
#endif

namespace periph_itf {
namespace {

// Compared with bits 20 to 27 of a token: 0x00601234 shifted right by 20 gives 0x06 and passes.
// The mask drops the top four bits, so they play no part in the test.
constexpr uint32_t kDeviceFamily = 0x06;
// Events are sent without waiting long for the hypervisor.
constexpr int64_t kPublishTimeout = 5'000'000;

#ifdef PERIPH_ITF_RECORD
// The tests' record of the calls: the line is only built in that build.
#define ITF_RECORD(line) periph_test::record_call("ITFRELAY_RECORD", (line))
// The result ITFRELAY_SCRIPT gives itf_load of the logical name (0: none).
int32_t scripted_load(const std::string& name) {
  const char* text = std::getenv("ITFRELAY_SCRIPT");
  if (!text) return 0;
  const std::string all = text;
  const std::string key = name + ".load=";
  // A hit counts only at the start of the script or right after a semicolon, so one name cannot
  // match the tail of another. With "itfA.load=5;A.load=7" and the name "A", the hit at 3 follows
  // an "f" and is passed over, and the hit at 12 returns 7. Base 0 lets the code be written in
  // decimal or as 0x hex.
  for (size_t at = all.find(key); at != std::string::npos; at = all.find(key, at + 1)) {
    if (at == 0 || all[at - 1] == ';') return static_cast<int32_t>(std::strtol(all.c_str() + at + key.size(), nullptr, 0));
  }
  return 0;
}
#else
// The argument vanishes in preprocessing, so the callers may use pointer_text, which is declared
// only in the recording build.
#define ITF_RECORD(line) ((void)0)
int32_t scripted_load(const std::string&) { return 0; }
#endif

std::string token_text(int32_t token) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(token));
  return text;
}

// Copies the text into the host's buffer, cut to its size.
void leave_text(const std::string& text, char* output, int32_t* output_size) {
  if (!output || !output_size || *output_size <= 0) return;
  // One byte is kept for the terminator: a buffer of 8 takes at most 7 characters, and the size
  // handed back is 7, without the terminator.
  const size_t n = std::min(text.size(), static_cast<size_t>(*output_size) - 1);
  std::memcpy(output, text.data(), n);
  output[n] = '\0';
  *output_size = static_cast<int32_t>(n);
}

}  // namespace

// ---- Watcher ----

void Watcher::start(std::function<void()> loop) {
  // The old thread must be gone before the flag is cleared, or its loop would miss the stop and
  // run on. Assigning over a joinable std::thread would also end the process.
  join();
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = false;
  }
  thread_ = std::thread(std::move(loop));
}

void Watcher::request_stop() {
  std::lock_guard<std::mutex> guard(lock_);
  // Set under the lock that pause() holds while it tests the flag, so the wake cannot fall between
  // that test and the sleep.
  stopping_ = true;
  wake_.notify_all();
}

void Watcher::join() {
  // False when no thread was started or it was already joined, so unload() and the destructor can
  // both call this.
  if (thread_.joinable()) thread_.join();
}

bool Watcher::stopping() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stopping_;
}

bool Watcher::pause(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> guard(lock_);
  // wait_for returns the flag's value, so a stop set beforehand returns false at once, and a
  // spurious wake does not cut the wait short.
  return !wake_.wait_for(guard, time, [this] { return stopping_; });
}

// ---- DeviceInterface ----

int32_t DeviceInterface::param(const char* key, const char* value, char* text, int32_t size) {
  return drivers_->drv_param(drivers_->handle, key, value, text, size);
}

int32_t DeviceInterface::start(char* text, int32_t size) { return drivers_->drv_start(drivers_->handle, text, size); }

Answer DeviceInterface::handle(const MB_Message& message) { return relay(message); }

void DeviceInterface::unload() {
  // The flag comes before drv_stop, so that a loop whose read is woken finds it set and leaves
  // instead of reading again.
  watcher_.request_stop();
  // Wakes a read of the watcher that waits on the device.
  drivers_->drv_stop(drivers_->handle);
  // The loop calls through the driver table, so it has to end before drv_unload releases the
  // handle.
  watcher_.join();
  drivers_->drv_unload(drivers_->handle);
}

bool DeviceInterface::supports(int32_t code) const { return drivers_->drv_supports(drivers_->handle, code) == 1; }

int32_t DeviceInterface::command(int32_t code, const void* input, int32_t input_size, std::string* output,
                                 int32_t capacity) const {
  // Zero-filled and at least one byte long, so a text left by the driver without a size can be
  // measured below.
  std::vector<char> buffer(static_cast<size_t>(std::max(capacity, 1)), '\0');
  int32_t size = capacity;
  const int32_t rc = drivers_->drv_command(drivers_->handle, code, input, &input_size, buffer.data(), &size);
  if (!output) return rc;
  // The size comes back from the driver, so a negative one becomes 0 and one beyond the buffer
  // becomes the capacity.
  size = std::clamp(size, 0, capacity);
  if (rc != 0 && size == 0) size = static_cast<int32_t>(strnlen(buffer.data(), buffer.size()));
  output->assign(buffer.data(), static_cast<size_t>(size));
  return rc;
}

Answer DeviceInterface::relay(const MB_Message& message) {
  const auto token = static_cast<uint32_t>(message.token);
  if (((token >> 20) & 0xFFu) != kDeviceFamily) {
    // Status 0 makes this refusal a warning in the host's log; only a failing drv_command passes
    // its own code on as an error.
    return Answer{TK_SYS_NAK, {}, 0, "token " + token_text(message.token) + " is not a device command"};
  }
  const int32_t code = DRV_CMD_OF_TOKEN(token);
  if (!supports(code)) {
    const std::string text = sys_errget(SE_DRV_CMDUNSUPPORTED);
    return Answer{TK_SYS_NAK, text, 0, text + " (" + token_text(message.token) + ")"};
  }
  std::string output;
  const int32_t rc = command(code, message.data, message.size, &output);
  if (rc == 0) return Answer{TK_SYS_ACK, std::move(output), 0, {}};
  // The sender and the log get the same text, the status text standing in when the driver left
  // none.
  if (output.empty()) output = sys_errget(rc);
  return Answer{TK_SYS_NAK, output, rc, output};
}

bool DeviceInterface::publish(const char* subject, const std::string& data, const char* queue) const {
  int status = 0;
  MB_Message* ack = MB_EasyEvtSend(bus_, subject, subject, data.c_str(), 0, 0, queue, kPublishTimeout, &status,
                                   __FILE__, __LINE__);
  MB_ReleaseMessage(ack);
  // A missing acknowledgement alone is no failure: with status 0 the event counts as published.
  if (!ack && status != 0) {
    sys_log_warn("[%s] Could not publish the event %s (%d)", name_.c_str(), subject, status);
    return false;
  }
  return true;
}

}  // namespace periph_itf

using periph_itf::Answer;
using periph_itf::DeviceInterface;
#ifdef PERIPH_ITF_RECORD
using periph_test::pointer_text;
#endif

extern "C" int32_t itf_load(MB_EasyContext* bus, const char* name, periph_drv_table* drivers, void** handle) {
  return kitbag::c_entry(int32_t{SE_DRV_OUTOFMEM}, [&]() -> int32_t {
    const std::string logical = name ? name : "";
    // A scripted failure comes before the argument check and leaves *handle untouched, with no
    // interface made.
    int32_t rc = periph_itf::scripted_load(logical);
    if (rc == 0 && (!bus || !drivers || !handle)) rc = SE_BADPARAM;
    // release() passes ownership to the host through the handle; itf_unload takes it back.
    if (rc == 0) *handle = periph_itf::make_interface(bus, logical.c_str(), drivers).release();
    ITF_RECORD("itf_load name=" + logical + " table=" + pointer_text(drivers) +
               " handle=" + pointer_text(drivers ? drivers->handle : nullptr) + " rc=" + std::to_string(rc));
    return rc;
  });
}

extern "C" int32_t itf_param(void* handle, const char* key, const char* value, char* text, int32_t size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    auto* itf = static_cast<DeviceInterface*>(handle);
    const int32_t rc = itf->param(key, value, text, size);
    ITF_RECORD("itf_param name=" + itf->name() + " key=" + std::string(key ? key : "") +
               " rc=" + std::to_string(rc));
    return rc;
  });
}

extern "C" int32_t itf_start(void* handle, char* text, int32_t size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    auto* itf = static_cast<DeviceInterface*>(handle);
    const int32_t rc = itf->start(text, size);
    ITF_RECORD("itf_start name=" + itf->name() + " rc=" + std::to_string(rc));
    return rc;
  });
}

extern "C" int32_t itf_message(void* handle, MB_Message* message, char* output, int32_t* output_size) {
  auto* itf = static_cast<DeviceInterface*>(handle);
  // Preset to a refusal, which stands unless handle() returns and its answer is assigned.
  Answer answer{TK_SYS_NAK, {}, SE_DRV_ERROR, "the message could not be handled"};
  kitbag::c_entry_void([&] {
    ITF_RECORD("itf_message name=" + itf->name() + " token=" + MB_GetTokenName(message->token));
    answer = itf->handle(*message);
  });
  // Every message handed over is answered, whatever happened above.
  message->token = answer.token;
  const bool data = !answer.data.empty();
  MB_ReplyAndRelease(itf->bus()->context, message, data ? static_cast<int32_t>(answer.data.size()) : 0,
                     data ? FM_STRING : FM_UNDEFINED, data ? answer.data.data() : nullptr);
  // The text belongs to the local answer, so it outlives the released message.
  periph_itf::leave_text(answer.log, output, output_size);
  return answer.status;
}

extern "C" int32_t itf_unload(void* handle) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    // Owns the object again, so it is deleted on return and the handle is dead afterwards.
    std::unique_ptr<DeviceInterface> itf(static_cast<DeviceInterface*>(handle));
    if (!itf) return SE_BADPARAM;
    ITF_RECORD("itf_unload name=" + itf->name());
    // Must precede the deletion: the watcher's loop uses members of the derived class, which are
    // destroyed before the base's Watcher would join.
    itf->unload();
    return 0;
  });
}
