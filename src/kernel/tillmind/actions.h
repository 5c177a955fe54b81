/*
 * POS actions (actions.cpp): a front end asks for a named action on a POS,
 * and the controller publishes it as the synchronous event POS_ACTION for
 * whichever component executes it. TK_POS_EXECUTEACTION waits and relays
 * the executor's answer; TK_POS_ASYNCACTION is answered at once with the
 * action's id, and its outcome reaches the model as an ActionResult.
 * handlemsg_action (handlers.h) serves both, on the action pool.
 */
#ifndef TILLMIND_ACTIONS_H
#define TILLMIND_ACTIONS_H

#include <stdint.h>

/* How long an action waits for its executor: 900 s. */
constexpr int64_t kActionTimeout = 900'000'000;

/* Replaces the wait for the executor (microseconds; 0 puts the 900 s
 * back). Tests only. */
void action_timeout_replace(int64_t usec);

#endif
