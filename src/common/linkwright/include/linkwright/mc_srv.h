/*
 * The multicast server: a UDP socket joined to a group, a thread of its own
 * that receives, checks and hands each valid message to a callback, and
 * sends the callback's reply, if any, back to the sender.
 */
#ifndef LINKWRIGHT_MC_SRV_H
#define LINKWRIGHT_MC_SRV_H

#include <apr_network_io.h>
#include <stdint.h>

#include "linkwright/mc_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MC_SRV_SIGNATURE 0x20021558u

/* Called on the server's receiving thread, one message at a time, with the
 * message (valid for the call only), the sender's address text, the
 * server's port, the user pointer given to mc_createsrv and an empty reply.
 * The callback may set *reply to a record made with mc_alloc; the server
 * sends it to the sender and releases it. */
typedef void (*mc_srvcallback)(const mc_msg* message, const char* sender, apr_port_t port, void* usrptr,
                               mc_msg** reply);

/* Starts a server on `group`:`port`. A `bind` address that is NULL, empty
 * or "127.0.0.1" becomes "0.0.0.0"; the text is copied.
 * Returns the server, owned by the caller and stopped with mc_freesrv, with
 * *status 0; or NULL with *status (when `status` is not NULL):
 *   SE_BADPARAM (7) for a NULL group or one whose leading number is not in
 *     224..239; SE_MEMORY (3) when no memory is left;
 *   SE_APR_MEMPOOL (100000), SE_APR_SOCKCREATE (100013),
 *   SE_APR_SOCKOPT (100022), SE_APR_ADDRINFO (100018), SE_APR_BIND
 *   (100024), SE_APR_MCASTGRP (100025), SE_APR_CREATETHREAD (100011) when a
 *   platform step fails.
 * Every failure is logged at ERROR under "mc_createsrv". Any thread. */
mc_srv* mc_createsrv(const char* group, const char* bind, apr_port_t port, mc_srvcallback callback, void* usrptr,
                     int* status);

/* Stops the server (its thread ends and is joined), frees it and sets
 * *server to NULL. An invalid server logs "invalid instance or signature"
 * under "mc_freesrv" and changes nothing. Call it from any thread but the
 * server's own (not from its callback), once per server, and not while
 * another thread sends through it. */
void mc_freesrv(mc_srv** server);

#ifdef __cplusplus
}
#endif

#endif
