/*
 * set_system_clock: the system clock set to a second (needs the right to
 * set the time). Linked by the launcher only; tests link a recorder.
 */
#include <cerrno>
#include <ctime>

#include "gatherer.h"

namespace gatherer {

int set_system_clock(time_t seconds) {
  const timespec now{seconds, 0};
  return clock_settime(CLOCK_REALTIME, &now) == 0 ? 0 : errno;
}

}  // namespace gatherer
