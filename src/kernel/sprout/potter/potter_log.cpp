/*
 * potter_log: formats the text (at most 2047 characters, one trailing
 * carriage return removed), forms the line and writes it with one write to
 * standard output and one append to the log file. A log file that cannot be
 * opened is passed over: the mover goes on without it.
 */
#include "potter_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace potter {
namespace {

constexpr size_t kTextMax = 2047;

const char* base_name(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

void write_all(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void potter_log(const char* level, const char* function, const char* file, int line, const char* format, ...) {
  char text[kTextMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == '\r') text[length - 1] = '\0';

  char head[256];
  std::snprintf(head, sizeof head, "; [%s - %s - %s:%d (%d:0x%X)]\n", "potter", function, base_name(file), line,
                static_cast<int>(::getpid()), 0u);
  const std::string out = std::string("<") + level + "> 0000-00-00T00:00:00.000 - " + text + head;

  std::fflush(stdout);  // keeps the line after the dots and texts printed before it
  write_all(STDOUT_FILENO, out);
  const char* named = std::getenv("WARDENLOGFILE");
  const int fd = ::open(named && *named ? named : "potter.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, out);
  ::close(fd);
}

}  // namespace potter
