/*
 * Dialog boxes of a POS: shown by a requester that waits for the answer,
 * answered and updated by other clients (the handlers are in handlers.h).
 *
 * A shown dialog holds its POS-pool thread until it is answered, times out
 * or the controller stops; the wait is on the dialog's condition with the
 * context's mutex, held once by the waiting handler and so wholly released
 * while it waits. The answers and updates run on the dialog pool (loop.cpp),
 * never behind the waiting dialogs, and only change the dialog under the
 * mutex and wake its waiter.
 */
#ifndef TILLMIND_DIALOGS_H
#define TILLMIND_DIALOGS_H

#include "tillmind.h"

/* For the stop, with the stop flag set and the bus still up: wakes every
 * waiting dialog of every context and waits (at most a few seconds) until
 * every dialog request taken so far has been answered, so that waiting
 * requesters get their TK_SYS_NAK before the bus shuts down. Main thread. */
void dialogs_wake_for_stop(controller_ctx* ctl);

#endif
