/*
 * What the sender and the event code need of the context and library
 * state. Internal to switchyard.
 */
#ifndef SWITCHYARD_CONTEXT_INTERNAL_H
#define SWITCHYARD_CONTEXT_INTERNAL_H

#include <apr_network_io.h>
#include <apr_pools.h>

#include "switchyard/context.h"

namespace switchyard {

// Initialises the library state once (APR, the root pool, the context list
// lock). 0, or SE_MB_NOTINIT when it cannot be made. Any thread.
int library_init();

// The library's root pool (valid after library_init succeeded).
apr_pool_t* library_pool();

// Adds a socket descriptor to a live context's outgoing connections: 0;
// SE_MEMORY when the entry cannot be allocated; SE_MB_NOTINIT when the
// context is not live (the socket is then not tracked).
int context_track_outgoing(MB_Context* context, int fd);

// Removes the descriptor from the context's outgoing connections. True when
// it was still listed (the caller closes it the requester's way), false when
// a shutdown of the context has already shut it down in both directions
// (the caller then only closes it).
bool context_untrack_outgoing(MB_Context* context, int fd);

}  // namespace switchyard

#endif
