/*
 * Process helpers: waiting until a process id no longer exists (a signal-0
 * probe once per second; only "no such process" ends the wait) and splitting
 * a command line into arguments with quotes and backslashes. The arguments
 * and their NULL-ended array are allocated in the caller's APR pool.
 */
#include <apr_strings.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_util.h"

namespace {

constexpr int kInitialRoom = 10;
constexpr int kGrowBy = 15;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Collects one argument starting at `p`; returns where it stopped (a blank,
// a tab or the end).
const char* collect_argument(const char* p, std::string& out) {
  char quote = 0;
  while (*p) {
    char c = *p;
    if (c == '\\') {
      ++p;
      if (!*p) break;
      out += *p++;
      continue;
    }
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        out += c;
      }
      ++p;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++p;
      continue;
    }
    if (is_blank(c)) break;
    out += c;
    ++p;
  }
  return p;
}

// sys_parse_args's split, with its checked arguments.
int split_args(const char* cmdline, apr_pool_t* pool, int* count, char*** args) {
  int room = kInitialRoom;
  auto** array = static_cast<char**>(apr_pcalloc(pool, sizeof(char*) * static_cast<size_t>(room)));
  if (!array) return SE_APR_MEMORY;
  int n = 0;

  const char* p = cmdline;
  while (is_blank(*p)) ++p;
  for (;;) {
    std::string argument;
    p = collect_argument(p, argument);
    if (n >= room - 1) {
      // Room for the new argument and the NULL after it.
      auto** grown = static_cast<char**>(apr_pcalloc(pool, sizeof(char*) * static_cast<size_t>(room + kGrowBy)));
      if (!grown) return SE_APR_MEMORY;
      std::memcpy(grown, array, sizeof(char*) * static_cast<size_t>(n));
      array = grown;
      room += kGrowBy;
    }
    char* copy = apr_pstrmemdup(pool, argument.data(), argument.size());
    if (!copy) return SE_APR_MEMORY;
    array[n++] = copy;
    array[n] = nullptr;
    while (is_blank(*p)) ++p;
    if (!*p) break;
  }
  *count = n;
  *args = array;
  return 0;
}


}  // namespace

extern "C" int sys_waitpid(pid_t pid) {
  while (::kill(pid, 0) == 0 || errno != ESRCH) ::sleep(1);
  return 1;
}

extern "C" int sys_parse_args(const char* cmdline, apr_pool_t* pool, int* count, char*** args) {
  if (!count || !args) return SE_BADPARAM;
  *count = 0;
  *args = nullptr;
  if (!cmdline) return 0;
  if (!pool) return SE_APR_MEMORY;
  return kitbag::c_entry(SE_APR_MEMORY, [&] { return split_args(cmdline, pool, count, args); });
}
