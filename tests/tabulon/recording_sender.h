/* A notification sender of the tests' own for the component's record: it
 * records every publication and answers the synchronous events of one
 * subject with a refusal (status 5, message "Not now") when asked to, and
 * those of another with status 0 and statements to run. */
#ifndef TABULON_TEST_RECORDING_SENDER_H
#define TABULON_TEST_RECORDING_SENDER_H

#include <apr_strings.h>

#include <mutex>
#include <string>
#include <vector>

#include "tabulon.h"

namespace tabulon_test {

struct Published {
  std::string subject, type, data, posid;
};

// What the sender saw, and the subject it refuses (status 5, message
// "Not now").
struct SenderLog {
  std::mutex lock;
  std::vector<Published> published;
  std::string refuse;
  std::string accept;  // a subject answered with status 0 and `statements`
  std::vector<std::string> statements;
};

inline SenderLog& sender_log() {
  static SenderLog log;
  return log;
}

inline int recording_sender(apr_pool_t* pool, TabulonContext*, const char* subject, const char* type, int synchronous,
                            const char* data, const char*, const char* posid, char** answer, apr_size_t* length) {
  SenderLog& log = sender_log();
  std::lock_guard<std::mutex> guard(log.lock);
  log.published.push_back({subject, type ? type : "", data ? data : "", posid ? posid : ""});
  if (synchronous && answer && length && log.refuse == subject) {
    static const char kRefusal[] = "5\0Not now\0";
    *answer = static_cast<char*>(apr_pmemdup(pool, kRefusal, sizeof(kRefusal)));
    *length = sizeof(kRefusal) - 1;
  } else if (synchronous && answer && length && log.accept == subject) {
    std::string text("0", 2);
    for (const std::string& statement : log.statements) text.append(statement).push_back('\0');
    *answer = static_cast<char*>(apr_pmemdup(pool, text.data(), text.size()));
    *length = text.size() - 1;
  }
  return 0;
}

}  // namespace tabulon_test

#endif
