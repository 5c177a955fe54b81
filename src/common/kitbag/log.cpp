/*
 * sys_logimpl: formats a message with APR's formatter into a fixed buffer,
 * splits it at newlines and writes each piece as one line, with a single
 * write(2) per line so that lines of concurrent threads never mix. The
 * component name, the UTC switch and the process id are read once.
 */
#include "kitbag/sys_log.h"

#include <apr_strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "kitbag/sys_time.h"

// Turns one logging call into finished lines. sys_logimpl loads the first-use values, takes one
// time stamp, formats the message and hands each non-empty piece to emit_piece, which adds the
// surrounding fields and passes the line to the registered sink or, without one, to standard
// output. All pieces of a call therefore carry the same stamp. The sink, its user pointer and the
// component name are process-wide state that the setters can replace at any time.
sys_log_callback_fn glo_log_callback = nullptr;
void* glo_log_usrptr = nullptr;

namespace {

std::atomic<const char*> glo_compname{nullptr};
std::once_flag first_use;
// The start value counts as true in sys_logimpl, so read_first_use_values must run before this is
// tested.
int glo_loggmt = -1;
int glo_pid = 0;

void read_first_use_values() {
  std::call_once(first_use, [] {
    glo_pid = static_cast<int>(getpid());
    const char* gmt = std::getenv("WARDENLOGGMT");
    // An unset variable or text that does not start with a number gives 0 and so local time; any
    // other number selects UTC.
    glo_loggmt = static_cast<int>(std::strtol(gmt ? gmt : "0", nullptr, 10));
    const char* name = std::getenv("WARDENCOMPNAME");
    const char* expected = nullptr;
    // Stores only if the name is still null, so a name given to sys_setcompname before the first
    // log call wins over the environment.
    glo_compname.compare_exchange_strong(expected, name ? name : "unknown");
  });
}

// Accepts both separators, so "a\b/y" and "a/b\y" both give "y"; a path ending in a separator
// gives an empty view. The result points into the argument and is not a copy.
std::string_view base_name(const char* file) {
  if (!file) return {};
  std::string_view f(file);
  size_t cut = f.find_last_of("/\\");
  return cut == std::string_view::npos ? f : f.substr(cut + 1);
}

void write_all(const char* data, size_t len) {
  while (len > 0) {
    // A write may take only part of the data, so the loop continues from the first unwritten byte
    // and retries when a signal interrupts it.
    ssize_t n = ::write(STDOUT_FILENO, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // output errors are ignored
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void emit_piece(std::string_view piece, const char* level, const char* stamp, const char* function,
                std::string_view file, int line) {
  char out[SYS_LOG_LINEMAX];
  int tid = static_cast<int>(syscall(SYS_gettid));
  // The piece and the file name are views without a terminating NUL of their own, hence the
  // explicit lengths.
  apr_size_t n = apr_snprintf(out, sizeof out, "<%s> %s - %.*s; [%s - %s - %.*s:%d (%d:0x%X)]\n", level, stamp,
                              static_cast<int>(piece.size()), piece.data(), glo_compname.load(),
                              function ? function : "", static_cast<int>(file.size()), file.data(), line, glo_pid,
                              static_cast<unsigned>(tid));
  // A full buffer means the line may have been cut, so its last character is replaced with the
  // newline that every line must end in. A line that fits exactly already has it there and is
  // unchanged.
  if (n >= sizeof out - 1) {
    n = sizeof out - 1;
    out[n - 1] = '\n';
    out[n] = '\0';
  }
  sys_log_callback_fn sink = glo_log_callback;
  if (sink) {
    sink(out, level, glo_log_usrptr);
  } else {
    write_all(out, n);
  }
}

}  // namespace

// Only the pointer is kept, so the string must stay alive for as long as lines are logged.
extern "C" void sys_setcompname(const char* name) { glo_compname.store(name); }

extern "C" const char* sys_getcompname(void) {
  // Makes sure the name is set, so a caller that has not logged yet gets "unknown" or the
  // environment's value instead of null.
  read_first_use_values();
  return glo_compname.load();
}

extern "C" void sys_log_register_callback(sys_log_callback_fn sink, void* usrptr) {
  glo_log_usrptr = usrptr;
  glo_log_callback = sink;
}

extern "C" void sys_logimpl(const char* level, const char* function, const char* file, int line, const char* format,
                            ...) {
  read_first_use_values();
  std::string_view fname = base_name(file);

  int ms = 0;
  int64_t now = glo_loggmt ? time_now_gmt(nullptr, &ms, nullptr, nullptr) : time_now(nullptr, &ms, nullptr, nullptr);
  time_rec tr;
  time2time_rec(&tr, now);
  char stamp[40];
  apr_snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tr.year, tr.month, tr.day, tr.hour,
               tr.minute, tr.second, ms);

  char msg[SYS_LOG_MSGMAX];
  va_list ap;
  va_start(ap, format);
  apr_size_t len = apr_vsnprintf(msg, sizeof msg, format ? format : "", ap);
  va_end(ap);
  // Keeps the view below inside the buffer when the message was cut.
  if (len >= sizeof msg) len = sizeof msg - 1;

  std::string_view text(msg, len);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    // "a\n\nb\r\n" passes through here as "a", "", "b\r" and then ends, because nothing follows
    // the last newline.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // Tested after the carriage return is removed, so a line holding only "\r" is dropped too.
    if (piece.empty()) continue;
    emit_piece(piece, level ? level : "", stamp, function, fname, line);
  }
}

extern "C" const char* sys_log_filename(const char* path) {
  if (!path) return "";
  // Skips everything before the base name: "a/b/y" has 5 characters and its base name 1, so the
  // result starts at offset 4 and keeps the path's own terminator.
  return path + (std::string_view(path).size() - base_name(path).size());
}

extern "C" void sys_assert_failed(const char* expression, const char* function, const char* file, int line) {
  // The expression is passed as an argument and not as the format, so a percent sign in it is
  // printed as it stands.
  sys_logimpl(SYS_LOG_FATAL, function, file, line, "ASSERTION FAILURE for expression: \"%s\"",
              expression ? expression : "");
  std::exit(3);
}
