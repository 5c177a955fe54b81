/* A scripted notification sender for the tests of the business events: it
 * records every publication and answers synchronous ones from a table the
 * test fills, by "SUBJECT/TYPE" first, then by "SUBJECT". Without an entry
 * an event is taken as one nobody acknowledged (0 without answer). */
#ifndef TABULON_TEST_LISTENER_H
#define TABULON_TEST_LISTENER_H

#include <apr_pools.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tabulon.h"

namespace tabulon_test {

struct Heard {
  std::string subject, type, data, queue, posid;
  int synchronous = 0;
};

struct ListenerAnswer {
  int rc = 0;              // the sender's result (20014: not delivered)
  std::string data;        // FM_PARAM answer (NULs included); empty: no answer
};

class Listener {
 public:
  static Listener& instance() {
    static Listener listener;
    return listener;
  }
  void reset() {
    std::lock_guard<std::mutex> guard(lock_);
    answers_.clear();
    published_.clear();
  }
  void answer(const std::string& key, ListenerAnswer a) {
    std::lock_guard<std::mutex> guard(lock_);
    answers_[key] = std::move(a);
  }
  std::vector<Heard> published() const {
    std::lock_guard<std::mutex> guard(lock_);
    return published_;
  }
  std::vector<std::string> subjects() const {
    std::vector<std::string> out;
    for (const Heard& p : published()) out.push_back(p.subject + "/" + p.type);
    return out;
  }

  static int send(apr_pool_t* pool, TabulonContext*, const char* subject, const char* type, int synchronous,
                  const char* data, const char* queue, const char* posid, char** answer, apr_size_t* length) {
    Listener& self = instance();
    std::lock_guard<std::mutex> guard(self.lock_);
    self.published_.push_back(
        {subject, type ? type : "", data ? data : "", queue ? queue : "", posid ? posid : "", synchronous});
    auto it = self.answers_.find(std::string(subject) + "/" + (type ? type : ""));
    if (it == self.answers_.end()) it = self.answers_.find(subject);
    if (it == self.answers_.end()) return 0;
    if (it->second.rc != 0) return it->second.rc;
    if (synchronous && answer && !it->second.data.empty()) {
      auto* copy = static_cast<char*>(apr_palloc(pool, it->second.data.size() + 1));
      std::memcpy(copy, it->second.data.data(), it->second.data.size());
      copy[it->second.data.size()] = '\0';
      *answer = copy;
      if (length) *length = it->second.data.size();
    }
    return 0;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, ListenerAnswer> answers_;
  std::vector<Heard> published_;
};

}  // namespace tabulon_test

#endif
