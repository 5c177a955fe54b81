// The test programs' shared pieces (see component_kit.h).
#include "component_kit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "switchyard/tokens.h"

namespace test_programs {

bool number_in(const char* text, long long lowest, long long highest, long long* value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  // Base 10 reads 010 as ten and stops at the x of 0x10, which the end check then refuses.
  // Overflow is told apart from a real extreme value by errno, hence the reset before the call.
  const long long n = std::strtoll(text, &end, 10);
  if (*end != '\0' || errno != 0 || n < lowest || n > highest) return false;
  *value = n;
  return true;
}

Record::Record(const std::string& path, bool timed) : timed_(timed) {
  if (!path.empty()) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  failed_ = !path.empty() && fd_ < 0;
}

Record::~Record() {
  if (fd_ >= 0) ::close(fd_);
}

bool Record::line(std::string text) {
  // Without a descriptor, true means no record was asked for and false that opening it failed.
  if (fd_ < 0) return !failed_;
  if (timed_) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    text.insert(0, std::to_string(now.count()) + ' ');
  }
  text.push_back('\n');
  size_t done = 0;
  // A short write goes on from where it stopped and an interrupted one is retried. A return of 0
  // counts as a failure, so the loop cannot spin.
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string escaped(const char* data, int32_t size) {
  std::string out;
  for (int32_t i = 0; i < size; ++i) {
    // Unsigned, so bytes from 0x80 up do not compare as negative and pass through unchanged.
    const auto c = static_cast<unsigned char>(data[i]);
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string message_line(const MB_Message& m) {
  std::string line;
  const char* name = MB_GetTokenName(m.token);
  // A token without a name is recognised by this text, not by a null pointer.
  if (std::strcmp(name, "undefined") == 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(m.token));
    line = hex;
  } else {
    line = name;
  }
  // Appended piece by piece: GCC 12 at -O2 misreads `" " + text` as an
  // overlapping copy (-Wrestrict).
  line += ' ';
  line += std::to_string(m.format);
  if (m.size > 0 && m.data) {
    line += ' ';
    line += escaped(m.data, m.size);
  }
  return line;
}

// The thread may run at once and uses the lock, the condition and both flags, so thread_ has to
// stay the last member declared.
TimeLimit::TimeLimit(std::chrono::steady_clock::time_point deadline, MB_Context* context)
    : thread_([this, deadline, context] {
        std::unique_lock<std::mutex> guard(lock_);
        if (!ended_cv_.wait_until(guard, deadline, [this] { return ended_; })) {
          // Set before the shutdown, so a body that ends because of it finds reached() true.
          reached_ = true;
          guard.unlock();
          MB_Shutdown(context);
        }
      }) {}

TimeLimit::~TimeLimit() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Changed under the lock so the thread cannot miss it between testing the flag and going to
    // sleep. After the join the context is no longer used by this object.
    ended_ = true;
  }
  ended_cv_.notify_all();
  thread_.join();
}

int run_program(const char* program, const std::string& name, const std::string& record_path,
                std::chrono::steady_clock::time_point deadline,
                const std::function<Ending(MB_EasyContext*, Record&, const TimeLimit&)>& body, bool timed) {
  Record record(record_path, timed);
  if (!record.ok()) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", program, record_path.c_str(), std::strerror(errno));
    return 1;
  }
  int status = 0;
  MB_EasyContext* handle = MB_EasyInitialize(name.c_str(), &status, __FILE__, __LINE__);
  if (!handle) {
    std::fprintf(stderr, "%s: cannot open the bus handle: %d\n", program, status);
    return 1;
  }
  Ending ending{1, "error"};
  {
    // The inner scope joins the limit's thread before MB_EasyFinalize, so no late shutdown reaches
    // a closed handle.
    const TimeLimit limit(deadline, handle->context);
    ending = body(handle, record, limit);
  }
  MB_EasyFinalize(handle);
  // Comes after the handle is closed, and a failed write here does not change the exit code.
  record.line("exit " + std::to_string(ending.code) + " " + ending.reason);
  return ending.code;
}

}  // namespace test_programs
