/* What the component published: a notification sender that records every
 * publication (subject, type, data, queue, POS id) in place of the bus. */
#ifndef TABULON_TEST_PUBLICATIONS_H
#define TABULON_TEST_PUBLICATIONS_H

#include <mutex>
#include <string>
#include <vector>

#include "tabulon.h"

namespace tabulon_test {

struct Publication {
  std::string subject, type, data, queue, posid;
};

inline std::mutex g_publication_lock;
inline std::vector<Publication> g_published;

inline int recording_sender(apr_pool_t*, TabulonContext*, const char* subject, const char* type, int,
                            const char* data, const char* queue, const char* posid, char**, apr_size_t*) {
  std::lock_guard<std::mutex> guard(g_publication_lock);
  g_published.push_back({subject, type, data ? data : "", queue ? queue : "", posid ? posid : ""});
  return 0;
}

inline std::vector<Publication> published() {
  std::lock_guard<std::mutex> guard(g_publication_lock);
  return g_published;
}

inline void forget_publications() {
  std::lock_guard<std::mutex> guard(g_publication_lock);
  g_published.clear();
}

}  // namespace tabulon_test

#endif
