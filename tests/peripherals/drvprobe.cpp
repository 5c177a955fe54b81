/*
 * drvprobe: a driver library for the tests of the host and of the
 * interface libraries. It drives no device: what each entry point returns
 * is scripted, every call is recorded, and it can play a cash drawer and a
 * bump bar that a test operates through TK_DRV_IOCTL. Built twice: the
 * second build (drvprobe_ml) also exports drv_mainloop, whose block
 * returns once the library's last instance is released.
 *
 * Script. Keys are compared without regard to case.
 *   DRVPROBE_SCRIPT="Alpha.load=7000;Beta.start=7009"  read at drv_load:
 *       entries NAME.KEY=VALUE for the instance of that logical name
 *   drv_param "probe_KEY" VALUE   the same for the instance it is given;
 *       every other name is only recorded (result 0)
 * KEY:
 *   load      drv_load's result (only from the environment)
 *   start     drv_start's result (a text goes with a failure)
 *   reject    a parameter name: drv_param of it fails with 7003 and a text
 *   warn      a parameter name: drv_param of it returns 0 with a text
 *   supports  codes drv_supports says yes to: "all" (the default), "none"
 *             or a list such as "0x0101,0xFFFF"
 *   command   the result of every other command (default 0)
 *   output    its output text (default "NAME:CODE:INPUT", CODE as 0xNNNN)
 *   outsize   the output size it then reports instead of the true one
 *   sleep     milliseconds it waits first (a stop ends the wait)
 *   wait      "1": it waits until the instance is stopped, without limit;
 *             a stop is kept, so a later wait returns at once
 * Device commands, whatever the script says:
 *   CDRAWER_OPEN, CDRAWER_GETSTATUS, CDRAWER_WAITSTATUS   a drawer, closed at
 *       load; a wait returns the new state, or 7006 after its time-out or
 *       when a stop wakes it
 *   BB_READ   the next key pressed since the last read (int32 output), or
 *       7006 after the time-out or at a stop
 *   IOCTL with the input "drawer open", "drawer close" or "key N" operates
 *       the drawer and the bump bar, then answers like any other command
 *
 * Record (DRVPROBE_RECORD), one line per call; the handle is the instance:
 *   drv_load lib=FILE name=N type=T in=P out=P rc=R
 *   drv_param name=N key=K value=V rc=R      drv_start name=N rc=R
 *   drv_supports name=N code=0xNNNN rc=R     drv_stop name=N
 *   drv_command name=N code=0xNNNN begin running=K
 *   drv_command name=N code=0xNNNN end rc=R running=K
 *   drv_unload name=N                        drv_mainloop lib=FILE mode=M [end]
 *   badhandle call=C handle=P
 * each followed by tid=... t=....
 */
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "call_record.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "peripherals/driver.h"

namespace {

using periph_test::pointer_text;

constexpr const char* kRecord = "DRVPROBE_RECORD";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string code_text(int32_t code) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%04X", static_cast<unsigned>(code) & 0xFFFFu);
  return text;
}

// The file name of this library, for the record.
std::string library_name() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&library_name), &info) == 0 || !info.dli_fname) return "?";
  const std::string path = info.dli_fname;
  return path.substr(path.find_last_of('/') + 1);
}

void record(const std::string& line) { periph_test::record_call(kRecord, line); }

long number(const std::string& text, long fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 0);
  return end && *end == '\0' ? value : fallback;
}

int32_t read_int32(const void* input, int32_t size, size_t index, int32_t fallback) {
  if (!input || size < static_cast<int32_t>((index + 1) * sizeof(int32_t))) return fallback;
  int32_t value = 0;
  std::memcpy(&value, static_cast<const char*>(input) + index * sizeof(int32_t), sizeof(value));
  return value;
}

struct Instance {
  std::string type;
  std::string name;
  std::map<std::string, std::string> script;  // lower-cased keys

  std::mutex lock;  // everything below
  std::condition_variable changed;
  bool stopped = false;    // kept: generic waits return at once afterwards
  uint64_t stops = 0;      // counts stops, so device waits see one happen
  int running = 0;         // commands in progress
  int32_t drawer = DRAWER_CLOSED;
  std::deque<int32_t> keys;

  std::string setting(const std::string& key) const {
    auto it = script.find(key);
    return it == script.end() ? std::string() : it->second;
  }
};

// Every live instance of this library; drv_unload removes it.
std::mutex registry_lock;
std::condition_variable registry_changed;
std::map<const void*, std::unique_ptr<Instance>> registry;

Instance* find(void* handle, const char* call) {
  std::lock_guard<std::mutex> guard(registry_lock);
  auto it = registry.find(handle);
  if (it != registry.end()) return it->second.get();
  record(std::string("badhandle call=") + call + " handle=" + pointer_text(handle));
  return nullptr;
}

// DRVPROBE_SCRIPT entries NAME.KEY=VALUE of the logical name.
void read_script(Instance& instance) {
  const char* text = std::getenv("DRVPROBE_SCRIPT");
  if (!text) return;
  const std::string all = text;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(start, end - start);
    start = end + 1;
    const size_t dot = entry.find('.');
    const size_t equals = entry.find('=');
    if (dot == std::string::npos || equals == std::string::npos || equals < dot) continue;
    if (entry.substr(0, dot) != instance.name) continue;
    instance.script[lower(entry.substr(dot + 1, equals - dot - 1))] = entry.substr(equals + 1);
  }
}

bool supported(const Instance& instance, int32_t code) {
  const std::string list = lower(instance.setting("supports"));
  if (list.empty() || list == "all") return true;
  if (list == "none") return false;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (number(list.substr(start, end - start), -1) == (code & 0xFFFF)) return true;
    start = end + 1;
  }
  return false;
}

void write_text(const std::string& text, void* output, int32_t* output_size) {
  if (!output || !output_size || *output_size <= 0) return;
  const size_t room = static_cast<size_t>(*output_size);
  const size_t n = std::min(text.size(), room);
  std::memcpy(output, text.data(), n);
  if (n < room) static_cast<char*>(output)[n] = '\0';
  *output_size = static_cast<int32_t>(n);
}

// The drawer and bump-bar operations of an IOCTL input.
void operate(Instance& instance, std::string_view input) {
  std::lock_guard<std::mutex> guard(instance.lock);
  if (input == "drawer open") {
    instance.drawer = DRAWER_OPEN;
  } else if (input == "drawer close") {
    instance.drawer = DRAWER_CLOSED;
  } else if (input.substr(0, 4) == "key ") {
    instance.keys.push_back(static_cast<int32_t>(number(std::string(input.substr(4)), 0)));
  } else {
    return;
  }
  instance.changed.notify_all();
}

// Waits on the instance (its lock held) until `done` holds, a stop comes
// or the time-out (ms, negative: none) passes. True when `done` holds.
template <typename Done>
bool wait_device(Instance& instance, std::unique_lock<std::mutex>& guard, int32_t timeout_ms, Done done) {
  const uint64_t stops = instance.stops;
  auto woken = [&] { return done() || instance.stops != stops; };
  if (timeout_ms < 0) {
    instance.changed.wait(guard, woken);
  } else {
    instance.changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), woken);
  }
  return done();
}

int32_t device_command(Instance& instance, int32_t code, const void* input, int32_t input_size, void* output,
                       int32_t* output_size) {
  std::unique_lock<std::mutex> guard(instance.lock);
  switch (code) {
    case DRV_CMD_CDRAWER_OPEN:
      instance.drawer = DRAWER_OPEN;
      instance.changed.notify_all();
      if (output_size) *output_size = 0;
      return 0;
    case DRV_CMD_CDRAWER_GETSTATUS:
      if (output_size) *output_size = 0;
      return instance.drawer;
    case DRV_CMD_CDRAWER_WAITSTATUS: {
      const int32_t known = read_int32(input, input_size, 0, DRAWER_CLOSED);
      const int32_t timeout = read_int32(input, input_size, 1, 0);
      return wait_device(instance, guard, timeout, [&] { return instance.drawer != known; }) ? instance.drawer
                                                                                                : SE_DRV_TIMEOUT;
    }
    case DRV_CMD_BB_READ: {
      const int32_t timeout = read_int32(input, input_size, 0, 0);
      if (!wait_device(instance, guard, timeout, [&] { return !instance.keys.empty(); })) return SE_DRV_TIMEOUT;
      const int32_t key = instance.keys.front();
      instance.keys.pop_front();
      if (output && output_size && *output_size >= static_cast<int32_t>(sizeof(key))) {
        std::memcpy(output, &key, sizeof(key));
        *output_size = sizeof(key);
      }
      return 0;
    }
    default:
      return -1;  // not a device command
  }
}

int32_t scripted_command(Instance& instance, int32_t code, const void* input, int32_t input_size, void* output,
                         int32_t* output_size) {
  const std::string in = input && input_size > 0 ? std::string(static_cast<const char*>(input),
                                                              static_cast<size_t>(input_size))
                                                 : std::string();
  if (code == DRV_CMD_IOCTL) operate(instance, in);
  std::map<std::string, std::string> script;
  {
    std::unique_lock<std::mutex> guard(instance.lock);
    script = instance.script;
    const long sleep_ms = number(instance.setting("sleep"), 0);
    if (sleep_ms > 0) {
      const uint64_t stops = instance.stops;
      instance.changed.wait_for(guard, std::chrono::milliseconds(sleep_ms), [&] { return instance.stops != stops; });
    }
    if (instance.setting("wait") == "1") {
      instance.changed.wait(guard, [&] { return instance.stopped; });
      write_text("stopped while waiting", output, output_size);
      return SE_DRV_TIMEOUT;
    }
  }
  auto output_text = script.find("output");
  write_text(output_text != script.end() ? output_text->second : instance.name + ":" + code_text(code) + ":" + in,
             output, output_size);
  if (auto outsize = script.find("outsize"); outsize != script.end() && output_size) {
    *output_size = static_cast<int32_t>(number(outsize->second, *output_size));
  }
  auto result = script.find("command");
  return result == script.end() ? 0 : static_cast<int32_t>(number(result->second, 0));
}


}  // namespace

extern "C" int32_t drv_load(const char* type, const char* name, void** handle) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    const void* in = handle ? *handle : nullptr;
    auto instance = std::make_unique<Instance>();
    instance->type = type ? type : "";
    instance->name = name ? name : "";
    read_script(*instance);
    const int32_t rc = static_cast<int32_t>(number(instance->setting("load"), 0));
    void* out = nullptr;
    if (rc == 0 && handle) {
      out = instance.get();
      std::lock_guard<std::mutex> guard(registry_lock);
      registry.emplace(out, std::move(instance));
    }
    if (handle && rc == 0) *handle = out;
    record("drv_load lib=" + library_name() + " name=" + std::string(name ? name : "") + " type=" +
           std::string(type ? type : "") + " in=" + pointer_text(in) + " out=" + pointer_text(out) +
           " rc=" + std::to_string(rc));
    return handle ? rc : SE_BADPARAM;
  });
}

extern "C" int32_t drv_param(void* handle, const char* name, const char* value, char* error, int32_t size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    Instance* instance = find(handle, "param");
    if (!instance) return SE_BADPARAM;
    const std::string key = name ? name : "";
    const std::string text = value ? value : "";
    int32_t rc = 0;
    std::lock_guard<std::mutex> guard(instance->lock);
    if (lower(key).rfind("probe_", 0) == 0) {
      instance->script[lower(key.substr(6))] = text;
    } else if (lower(key) == lower(instance->setting("reject"))) {
      rc = SE_DRV_PARAMINVALID;
      if (error && size > 0) std::snprintf(error, static_cast<size_t>(size), "probe rejects %s", key.c_str());
    } else if (lower(key) == lower(instance->setting("warn"))) {
      if (error && size > 0) std::snprintf(error, static_cast<size_t>(size), "probe warns about %s", key.c_str());
    }
    record("drv_param name=" + instance->name + " key=" + key + " value=" + text + " rc=" + std::to_string(rc));
    return rc;
  });
}

extern "C" int32_t drv_start(void* handle, char* error, int32_t size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    Instance* instance = find(handle, "start");
    if (!instance) return SE_BADPARAM;
    const int32_t rc = static_cast<int32_t>(number(instance->setting("start"), 0));
    if (rc != 0 && error && size > 0) std::snprintf(error, static_cast<size_t>(size), "probe start failed (%d)", rc);
    record("drv_start name=" + instance->name + " rc=" + std::to_string(rc));
    return rc;
  });
}

extern "C" int32_t drv_command(void* handle, int32_t command, const void* input, int32_t* input_size, void* output,
                               int32_t* output_size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    Instance* instance = find(handle, "command");
    if (!instance) return SE_BADPARAM;
    const std::string head = "drv_command name=" + instance->name + " code=" + code_text(command);
    int running = 0;
    {
      std::lock_guard<std::mutex> guard(instance->lock);
      running = ++instance->running;
    }
    record(head + " begin running=" + std::to_string(running));
    const int32_t in_size = input_size ? *input_size : 0;
    int32_t rc = device_command(*instance, command, input, in_size, output, output_size);
    if (rc < 0) rc = scripted_command(*instance, command, input, in_size, output, output_size);
    {
      std::lock_guard<std::mutex> guard(instance->lock);
      running = --instance->running;
    }
    record(head + " end rc=" + std::to_string(rc) + " running=" + std::to_string(running));
    return rc;
  });
}

extern "C" int32_t drv_supports(void* handle, int32_t command) {
  return kitbag::c_entry(int32_t{0}, [&]() -> int32_t {
    Instance* instance = find(handle, "supports");
    if (!instance) return 0;
    int32_t rc = 0;
    {
      std::lock_guard<std::mutex> guard(instance->lock);
      rc = supported(*instance, command) ? 1 : 0;
    }
    record("drv_supports name=" + instance->name + " code=" + code_text(command) + " rc=" + std::to_string(rc));
    return rc;
  });
}

extern "C" int32_t drv_stop(void* handle) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    Instance* instance = find(handle, "stop");
    if (!instance) return SE_BADPARAM;
    {
      std::lock_guard<std::mutex> guard(instance->lock);
      instance->stopped = true;
      ++instance->stops;
      instance->changed.notify_all();
    }
    record("drv_stop name=" + instance->name);
    return 0;
  });
}

extern "C" int32_t drv_unload(void* handle) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    std::unique_ptr<Instance> instance;
    {
      std::lock_guard<std::mutex> guard(registry_lock);
      auto it = registry.find(handle);
      if (it != registry.end()) {
        instance = std::move(it->second);
        registry.erase(it);
      }
    }
    if (!instance) {
      record("badhandle call=unload handle=" + pointer_text(handle));
      return SE_BADPARAM;
    }
    record("drv_unload name=" + instance->name);
    instance.reset();
    registry_changed.notify_all();
    return 0;
  });
}

#ifdef DRVPROBE_MAINLOOP
extern "C" int32_t drv_mainloop(int32_t mode) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    const std::string head = "drv_mainloop lib=" + library_name() + " mode=" + std::to_string(mode);
    record(head);
    if (mode == ML_CALL_BLOCK) {
      std::unique_lock<std::mutex> guard(registry_lock);
      registry_changed.wait(guard, [] { return registry.empty(); });
      guard.unlock();
      record(head + " end");
    }
    return 0;
  });
}
#endif
