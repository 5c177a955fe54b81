/*
 * The command line of warden: what the options choose for the node
 * service, the command line itself (warden_main, main.cpp), the option
 * table and usage text, and the client commands that each send one
 * request to a running hypervisor (client.cpp).
 */
#ifndef WARDEN_CLIENT_H
#define WARDEN_CLIENT_H

#include <apr_getopt.h>
#include <stdint.h>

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

/* The option table of the command line (ends with a NULL name). */
const apr_getopt_option_t* warden_option_table();

/* Prints the usage text to standard output. Any thread. */
void showusage();

/* Runs the client command of the option character `optch` against the
 * hypervisor at address:port and returns its exit status (0, or the
 * command's failure status), printing its result line; 1 when the option
 * names no client command. Main thread. */
int run_client_command(int optch, const char* argument, const char* address, int32_t port);

/* The node service (--service). Returns its exit status. */
int warden_service(const WardenOptions* options);

#endif
