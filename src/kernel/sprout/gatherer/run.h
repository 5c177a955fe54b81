/*
 * The update run's per-element steps (internal): what one run knows while
 * it checks the list's elements, and the check and staging of one element.
 */
#ifndef GATHERER_RUN_H
#define GATHERER_RUN_H

#include <apr_hash.h>
#include <apr_pools.h>

#include "gatherer.h"
#include "listxml.h"

namespace gatherer {

// The file mover's own new file, renamed over "potter" when the run ends
// with files staged, removed otherwise.
inline constexpr const char* kMover = "potter";
inline constexpr const char* kMoverNew = "potter.new";
inline constexpr const char* kStaging = "../updates";

struct RunContext {
  inst* state = nullptr;
  const MB_Service* server = nullptr;  // NULL: local mode
  apr_pool_t* pool = nullptr;
  apr_hash_t* loaders = nullptr;  // the list's loader file names
  bool mover_staged = false;      // "potter.new" was written
};

// Checks one element of the list and stages it when it changed: 0 when
// the element is done (staged, up to date, or not a file or link), 1 when
// it failed (logged).
int updatefile(RunContext& run, const ListElement& element);

}  // namespace gatherer

#endif
