/*
 * ticker: the sample node's own small component, not part of the system.
 * It opens its bus handle from the environment the hypervisor gives it,
 * answers the start handshake (it offers no service and needs none) and
 * then writes a tagged log line: once at the start, and again every
 * --every seconds when that is given. With --plain it also writes one
 * untagged line after each, which the hypervisor logs with the
 * "<STDOUT> - " prefix. It answers every message (TK_CMP_TERM_NOW ends it
 * with status 0; service notices are acknowledged; anything else is
 * refused) and ends when its hypervisor is gone.
 *
 *   ticker [--every SECONDS] [--plain] TEXT
 *
 * TEXT may hold %n (the node id, CURNODEID) and %p (its own port,
 * WARDENCOMPPORT).
 */
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "kitbag/sys_log.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"
#include "switchyard/tokens.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string expanded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'p')) {
      out += env(text[i + 1] == 'n' ? "CURNODEID" : "WARDENCOMPPORT");
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Writes the line on a beat until told to stop.
class Beat {
 public:
  Beat(std::string line, long seconds, bool plain) : line_(std::move(line)), seconds_(seconds), plain_(plain) {
    thread_ = std::thread([this] { run(); });
  }
  ~Beat() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Beat(const Beat&) = delete;
  Beat& operator=(const Beat&) = delete;

 private:
  void write() const {
    sys_log_info("%s", line_.c_str());
    if (plain_) {
      std::printf("port %s\n", env("WARDENCOMPPORT").c_str());
      std::fflush(stdout);
    }
  }
  void run() {
    write();
    if (seconds_ <= 0) return;
    std::unique_lock<std::mutex> guard(lock_);
    while (!wake_.wait_for(guard, std::chrono::seconds(seconds_), [this] { return stop_; })) write();
  }

  std::string line_;
  long seconds_;
  bool plain_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

int usage() {
  std::fprintf(stderr, "usage: ticker [--every SECONDS] [--plain] TEXT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long every = 0;
  bool plain = false;
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--every") == 0 && i + 1 < argc) {
      char* end = nullptr;
      every = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || every < 0) return usage();
    } else if (std::strcmp(argv[i], "--plain") == 0) {
      plain = true;
    } else if (text.empty() && argv[i][0] != '-') {
      text = argv[i];
    } else {
      return usage();
    }
  }
  if (text.empty()) return usage();
  const std::string name = env("WARDENCOMPNAME").empty() ? "ticker" : env("WARDENCOMPNAME");
  sys_setcompname(name.c_str());

  int status = 0;
  MB_EasyContext* bus = MB_EasyInitialize(name.c_str(), &status, __FILE__, __LINE__);
  if (!bus) {
    sys_log_error("cannot open the bus handle (%d)", status);
    return 1;
  }
  int32_t flags = 0;
  int code = 0;
  if (MB_EasyWaitStart(bus, "", "", &flags) == 0) {
    const Beat beat(expanded(text), every, plain);
    for (;;) {
      MB_Message* m = MB_EasyGetMessage(bus, __FILE__, __LINE__);
      if (!m) {
        code = 1;  // the bus closed: the hypervisor is gone
        break;
      }
      const int32_t token = m->token;
      m->token = token == TK_CMP_TERM_NOW || token == TK_WARDEN_SERVICEONLINE || token == TK_WARDEN_SERVICEOFFLINE
                     ? TK_SYS_ACK
                     : TK_SYS_NAK;
      MB_EasyReplyMessage(bus, m);
      if (token == TK_CMP_TERM_NOW) break;
    }
  }
  MB_EasyFinalize(bus);
  return code;
}
