/*
 * A loader plug-in for the hypervisor's tests. It records every call it
 * receives and lets a test drive the hypervisor's active state the way a
 * real plug-in would: through the state-change callback, called from
 * threads of the plug-in's own.
 *
 * Every call is appended as one line to the file named by
 * WARDEN_TEST_LOADER_LOG:
 *   initialize <status>       ldr_initialize (the status it reports)
 *   setparam <key>=<value>    ldr_setparam
 *   start                     ldr_start
 *   setstate <n>              ldr_setstate
 *   ioctl <size>[ <text>]     ldr_ioctl; the text is the data up to its
 *                             first NUL (none when the data begins with
 *                             one), control bytes and '\' as \xHH
 *   getstate, finalize
 *   switch <n> <rc>           the control file asked for state n; the
 *                             callback returned rc
 *
 * Environment, read at each call:
 *   WARDEN_TEST_LOADER_STATUS    status ldr_initialize reports (default 0)
 *   WARDEN_TEST_LOADER_NOHANDLE  set: ldr_initialize returns no handle
 *   WARDEN_TEST_LOADER_START     "STATUS,ACTIVE": what ldr_start returns and
 *                                writes to its out value (default "0,1");
 *                                ACTIVE "keep" leaves the out value as the
 *                                caller preset it
 *   WARDEN_TEST_LOADER_SETSTATE  the status ldr_setstate returns (default
 *                                0); 0 accepts, and then a thread of the
 *                                plug-in calls the callback with the value
 *   WARDEN_TEST_LOADER_CONTROL   the control file (also the Loader key
 *                                ControlFile, which takes precedence)
 *
 * The control file: from ldr_start on, a thread of the plug-in looks for it
 * every 50 ms; when it holds a number, the file is removed and the callback
 * called with that number (the plug-in switching the state by itself).
 * Tests write it whole (a rename) so that it is never read half written.
 * The thread ends at ldr_finalize, and after 10 minutes at the latest;
 * ldr_finalize also waits for every callback thread.
 *
 * Built a second time without ldr_ioctl.
 */
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
typedef int (*statechange_fn)(int state, void* context);
}

namespace {

constexpr auto kControlPoll = std::chrono::milliseconds(50);
constexpr auto kControlLife = std::chrono::minutes(10);

int handle_token = 0;

std::mutex lock;  // everything below
statechange_fn callback = nullptr;
void* callback_context = nullptr;
std::string control_file;
std::vector<std::thread> callers;
std::thread watcher;
bool stopping = false;
std::condition_variable wake;

void record(const std::string& line) {
  const char* path = std::getenv("WARDEN_TEST_LOADER_LOG");
  if (!path) return;
  static std::mutex file_lock;
  std::lock_guard<std::mutex> guard(file_lock);
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

int env_number(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// One look at the control file: removed and acted on when it holds a value.
void check_control(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  int value = 0;
  const bool read = static_cast<bool>(in >> value);
  in.close();
  std::remove(path.c_str());
  if (!read) return;
  statechange_fn fn = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    fn = callback;
    context = callback_context;
  }
  const int rc = fn ? fn(value, context) : -1;
  record("switch " + std::to_string(value) + " " + std::to_string(rc));
}

void watch(std::string path) {
  const auto end = std::chrono::steady_clock::now() + kControlLife;
  std::unique_lock<std::mutex> guard(lock);
  while (!stopping && std::chrono::steady_clock::now() < end) {
    guard.unlock();
    check_control(path);
    guard.lock();
    wake.wait_for(guard, kControlPoll, [] { return stopping; });
  }
}

#ifndef TEST_LOADER_WITHOUT_IOCTL
std::string printable(const char* data, int size) {
  std::string text;
  for (int i = 0; i < size && data[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}
#endif

}  // namespace

extern "C" {

void* ldr_initialize(void* /*context*/, statechange_fn fn, void* fn_context, int* status) {
  const int code = env_number("WARDEN_TEST_LOADER_STATUS", 0);
  if (status) *status = code;
  record("initialize " + std::to_string(code));
  if (std::getenv("WARDEN_TEST_LOADER_NOHANDLE")) return nullptr;
  std::lock_guard<std::mutex> guard(lock);
  callback = fn;
  callback_context = fn_context;
  stopping = false;
  return &handle_token;
}

int ldr_setparam(void* /*handle*/, const char* key, const char* value) {
  record(std::string("setparam ") + (key ? key : "") + "=" + (value ? value : ""));
  if (key && value && std::string(key) == "ControlFile") {
    std::lock_guard<std::mutex> guard(lock);
    control_file = value;
  }
  return 0;
}

int ldr_start(void* /*handle*/, int* active) {
  record("start");
  int status = 0;
  std::string wanted = "1";
  if (const char* start = std::getenv("WARDEN_TEST_LOADER_START")) {
    std::istringstream in(start);
    std::string first;
    std::getline(in, first, ',');
    status = std::atoi(first.c_str());
    std::getline(in, wanted);
  }
  if (active && wanted != "keep") *active = std::atoi(wanted.c_str());

  std::lock_guard<std::mutex> guard(lock);
  std::string path = control_file;
  if (path.empty()) {
    const char* env = std::getenv("WARDEN_TEST_LOADER_CONTROL");
    path = env ? env : "";
  }
  if (!path.empty() && !watcher.joinable()) watcher = std::thread(watch, path);
  return status;
}

int ldr_finalize(void** handle) {
  record("finalize");
  std::vector<std::thread> threads;
  std::thread watching;
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
    threads.swap(callers);
    watching.swap(watcher);
  }
  wake.notify_all();
  if (watching.joinable()) watching.join();
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> guard(lock);
  callback = nullptr;
  callback_context = nullptr;
  control_file.clear();
  if (handle) *handle = nullptr;
  return 0;
}

int ldr_getstate(void* /*handle*/, int* state) {
  record("getstate");
  if (state) *state = 1;
  return 0;
}

int ldr_setstate(void* /*handle*/, int state) {
  record("setstate " + std::to_string(state));
  const int status = env_number("WARDEN_TEST_LOADER_SETSTATE", 0);
  if (status != 0) return status;
  std::lock_guard<std::mutex> guard(lock);
  if (callback && !stopping) {
    callers.emplace_back([fn = callback, context = callback_context, state] { fn(state, context); });
  }
  return 0;
}

#ifndef TEST_LOADER_WITHOUT_IOCTL
int ldr_ioctl(void* /*handle*/, const void* data, int size) {
  const std::string text = data ? printable(static_cast<const char*>(data), size) : std::string();
  record("ioctl " + std::to_string(size) + (text.empty() ? "" : " " + text));
  return 0;
}
#endif

}  // extern "C"
