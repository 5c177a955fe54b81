/*
 * Whether the components listen: the hypervisor waits for a component's
 * port before it asks the component anything.
 */
#ifndef WARDEN_LISTENING_H
#define WARDEN_LISTENING_H

#include <stdint.h>

#include <vector>

/* Waits until every port of the list has a listening TCP socket in this
 * network namespace (asked of the kernel, so that no connection reaches the
 * components), looking every 5 ms, for at most `limit_usec` microseconds.
 * True when all of them listen. Called without the instance lock. */
bool warden_await_listening(const std::vector<uint16_t>& ports, int64_t limit_usec);

#endif
