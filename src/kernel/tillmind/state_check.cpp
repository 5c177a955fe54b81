/*
 * The state check while the POS and operator state machine is not built:
 * every request may proceed.
 */
#include "state.h"

int verify_state(controller_ctx*, MB_Message*, char* message, size_t size) {
  if (message && size > 0) message[0] = '\0';
  return 0;
}
