/* Internal: makes sure APR is initialised once for the life of the process. */
#ifndef KITBAG_APR_INIT_H
#define KITBAG_APR_INIT_H

namespace kitbag {
// Returns the status of the one apr_initialize call of the process.
int ensure_apr();
}  // namespace kitbag

#endif
