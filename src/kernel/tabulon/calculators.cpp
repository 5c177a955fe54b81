/*
 * The calculator exchange (business.h): promotion, discount and tax.
 */
#include <apr_errno.h>

#include "business.h"

// Answers each calculator call with APR_ENOTIMPL, whatever the arguments; the rebater call also
// nulls the caller's answer pointer first, so that no stale text is read after the refusal.
int notify_levierCalculation(apr_pool_t*, TabulonContext*, TabulonDbSession*, const char*, const char*) {
  return APR_ENOTIMPL;
}

int notify_rebaterCalculation(apr_pool_t*, TabulonContext*, TabulonDbSession*, const char*, const char*,
                              const char** answer) {
  if (answer) *answer = nullptr;
  return APR_ENOTIMPL;
}

int notify_promoCalculation(apr_pool_t*, TabulonContext*, TabulonDbSession*, const char*, const char*) {
  return APR_ENOTIMPL;
}
