/*
 * A loader plug-in for the hypervisor's tests. Every call it receives is
 * appended as one line to the file named by WARDEN_TEST_LOADER_LOG:
 *   initialize <status>       ldr_initialize (the status it reports)
 *   setparam <key>=<value>    ldr_setparam
 *   start                     ldr_start (reports active 1)
 *   setstate <n>, getstate, ioctl <size>, finalize
 * WARDEN_TEST_LOADER_STATUS sets the status ldr_initialize reports (0 by
 * default); WARDEN_TEST_LOADER_NOHANDLE makes it return no handle. Built a
 * second time without ldr_ioctl.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int handle_token = 0;

void record(const std::string& line) {
  const char* path = std::getenv("WARDEN_TEST_LOADER_LOG");
  if (!path) return;
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

}  // namespace

extern "C" {

typedef int (*statechange_fn)(int state, void* context);

void* ldr_initialize(void* /*context*/, statechange_fn /*callback*/, void* /*callback_context*/, int* status) {
  const char* wanted = std::getenv("WARDEN_TEST_LOADER_STATUS");
  const int code = wanted ? std::atoi(wanted) : 0;
  if (status) *status = code;
  record("initialize " + std::to_string(code));
  return std::getenv("WARDEN_TEST_LOADER_NOHANDLE") ? nullptr : &handle_token;
}

int ldr_setparam(void* /*handle*/, const char* key, const char* value) {
  record(std::string("setparam ") + (key ? key : "") + "=" + (value ? value : ""));
  return 0;
}

int ldr_start(void* /*handle*/, int* active) {
  record("start");
  if (active) *active = 1;
  return 0;
}

int ldr_finalize(void** handle) {
  record("finalize");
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
  return 0;
}

#ifndef TEST_LOADER_WITHOUT_IOCTL
int ldr_ioctl(void* /*handle*/, const void* /*data*/, int size) {
  record("ioctl " + std::to_string(size));
  return 0;
}
#endif

}  // extern "C"
