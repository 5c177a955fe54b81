/*
 * The dispatch of one request on a pool thread, the handler table it reads
 * and the common request check of the handlers.
 *
 * The table (dispatch_table.cpp) has one row per served token, grouped by
 * family; a row whose handler is NULL, and any token without a row, is
 * answered TK_SYS_NAK without data. A handler answers its request exactly
 * once, on every path, and never keeps it afterwards; it runs on a pool
 * thread, with no lock held.
 */
#ifndef TILLMIND_DISPATCH_H
#define TILLMIND_DISPATCH_H

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "switchyard/cxx/params.h"
#include "switchyard/message.h"
#include "tillmind.h"

/* A handler: answers `request` (and owns it from the call on). */
typedef void (*pos_handler_fn)(controller_ctx* ctl, MB_Message* request);

struct pos_handler_row {
  int32_t token;
  pos_handler_fn handler; /* NULL: not served (TK_SYS_NAK) */
};

/* The process's table. */
std::span<const pos_handler_row> pos_handler_table();

/* The handler of the token in the controller's table, or NULL. */
pos_handler_fn find_handler(const controller_ctx* ctl, int32_t token);

/* Runs one request: with the stop flag set nothing is answered (the
 * message goes when the work-item pool does, after the bus has shut down);
 * otherwise the state check (a non-zero code answered TK_SYS_NAK, FM_STRING,
 * the code in decimal, a NUL and the check's message, with the WARN
 * "verify_state returned error code: %d"), then the token's handler, or
 * TK_SYS_NAK without data. The work item goes back to its pool. Pool
 * thread. */
void dispatch(work_item* item);

/* The arrival number (work_item::arrival) of the message the calling pool
 * thread serves, or last served; 0 on a thread that never dispatched. */
uint64_t dispatch_arrival();

/* What common_poschecks hands a handler that passed it. */
struct poscheck {
  switchyard::ParamValues params; /* exactly `slots` values, missing ones empty */
  int posid = 0;
  posctx* ctx = nullptr;
};

/* The check of the handlers that take a POS id first: the format must be
 * FM_PARAM ("Received %s with unkown format: %d"), the data holds at least
 * `minimum` of at most `slots` values ("Received %s with only %d
 * parameter(s). expected %d"), and the first names a configured POS ("%s -
 * could not find context for posid: %s"), each at WARN. Returns true with
 * *out filled; false when the request has been answered TK_SYS_NAK without
 * data (the handler does nothing more). Pool thread. */
bool common_poschecks(controller_ctx* ctl, MB_Message* request, size_t slots, size_t minimum, poscheck* out);

/* Answers the request without data (MB_ReplyAndRelease: the message is
 * gone whatever happens, also when the bus is closing). */
void answer_request(controller_ctx* ctl, MB_Message* request, int32_t token);

#endif
