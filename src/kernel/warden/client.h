/*
 * The command line of warden: option parsing, the usage text, the client
 * commands that each send one request to a running hypervisor, and sndmsg,
 * the retrying send every part of the hypervisor uses.
 */
#ifndef WARDEN_CLIENT_H
#define WARDEN_CLIENT_H

#include <stdint.h>

#include "switchyard/context.h"
#include "switchyard/message.h"
#include "switchyard/service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the modifying options chose, handed to the node service. */
typedef struct WardenOptions {
  const char* tcp;     /* the --tcp text, or NULL */
  const char* address; /* resolved numeric address */
  int32_t port;
  const char* datadir; /* --data, or NULL for the default */
  int32_t slave;       /* --type slave */
} WardenOptions;

/* Runs the command line and returns the exit status: 0, 1 (no command), 7
 * (bad options), 1002-1006 or 14 (a client command failed), 1007 or 100014
 * (the address does not resolve), 100000 (no pool), or the node service's
 * status. Statuses above 255 reach a parent process only modulo 256. Prints
 * to standard output; log lines go there too unless a sink is installed.
 * Main thread only. */
int warden_main(int argc, const char* const* argv);

/* Prints the usage text to standard output. Any thread. */
void showusage(void);

/* Sends the request with MB_SendMessage; while no reply came and retries
 * remain, logs DEBUG, sleeps 1 s and tries again. Returns the reply (any
 * token; the caller's, freed with MB_ReleaseMessage) or NULL with *status
 * the last send status. Any thread. */
MB_Message* sndmsg(MB_Context* context, int32_t retries, const MB_Service* service, int32_t size, int32_t token,
                   int32_t format, const void* data, int64_t timeout, int* status, const char* file, int line);

/* The node service (--service). Returns its exit status. */
int warden_service(const WardenOptions* options);

#ifdef __cplusplus
}
#endif

#endif
