/*
 * The POS and operator state machine: the state check every request
 * passes before its handler, and the six operations that move a POS
 * through its business day and its operators through their shifts.
 *
 * An operation is first checked (verify_state): its values, the rules of
 * the operation against the POS's state, its open operators and its order
 * in progress, then the outside listeners of POS_QUERYCHANGESTATE, which
 * may veto it. When allowed, set_state writes it with a history row in one
 * transaction, loads the context again and announces the change: the
 * model part to the front end, POS_STATECHANGED to every listener of state
 * changes and, for operator operations, POS_SYNC_STATE to the other POS.
 *
 * Both events carry one POSState element inside an Event element. Its text
 * attributes are escaped as the XML builder escapes them; an operation
 * whose operator name, level or session id holds text that XML cannot
 * carry is refused by the check with SE_BADPARAM, so nothing is stored or
 * published with a changed name.
 */
#ifndef TILLMIND_STATE_H
#define TILLMIND_STATE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "switchyard/message.h"
#include "tillmind.h"

/* 0 when the request may proceed. A non-zero code refuses it: the
 * request's token has been set to TK_SYS_NAK and `message` (`size` bytes,
 * NUL-terminated, possibly empty) says why; the dispatch answers it. Only
 * the six state operations and TK_POS_EXECUTEACTION are examined. Pool
 * thread. */
int verify_state(controller_ctx* ctl, MB_Message* request, char* message, size_t size);

/* The change name of a state operation ("BUSINESSBEGIN", ...,
 * "OPERATORLOGOUT"), the type of every event it sends; NULL for any other
 * token. */
const char* getevttype(int32_t token);

/* The operators open (an opening without close time) in the business
 * period: of the POS under user control types 0 and 1, of every POS under
 * type 2; only those of `operid` when it is not 0. 0 with *count, SE_DBOPEN
 * (3002) without a connection, or the statement's code. Any thread. */
int getopercount(controller_ctx* ctl, int posid, int period, int operid, int* count);

/* Applies a state operation that passed the check (see the file's
 * opening). 0 when stored and acknowledged by the listeners of
 * POS_STATECHANGED; otherwise the code of the failure (nothing stored
 * when the failure came before or at the commit; the change kept when the
 * reload or the listeners failed). Pool thread, no lock held. */
int set_state(controller_ctx* ctl, MB_Message* request);

/* What one POSState element says. */
struct posstate_fields {
  int posid = 0;
  int state = 0;
  int operatorid = 0;
  std::string_view operatorname;
  int operatorstate = 0; /* written 0 outside 1..4 */
  std::string_view initialfloat;
  int period = 0;
  std::string_view sessionid;
};

/* Writes "<Event subject=.. type=..><POSState .../></Event>" on one line
 * into *out (replacing it), every text attribute escaped. False when a text
 * holds a byte XML cannot carry: *field names the attribute and *offset the
 * byte's offset in it, *out is left empty. */
bool write_posstate_event(std::string* out, std::string_view subject, std::string_view type,
                          const posstate_fields& fields, const char** field, size_t* offset);

/* A whole decimal number (an optional minus, then digits) that fits an
 * int. */
bool decimal_int(const char* text, int* out);

#endif
