/*
 * The PosModel document of one POS and its change events.
 *
 * The front end reads a POS's whole state once as the PosModel document
 * and is then kept current by one asynchronous "POS%d" event per changed
 * part. Each part has a writer that puts its elements into an XML builder
 * (attributes in a fixed order, an absent value leaving its attribute
 * out, raw parts inserted as they are); xmlmodel_full writes the whole
 * document. Every writer runs with the context's mutex held by the caller,
 * and three of them change the model as they write: an expired info
 * message is cleared, a dialog answered more than 10 s ago is dropped, and
 * every finished action written is removed, so each result is reported
 * once.
 *
 * notify_model_change publishes one part. It is called with the context's
 * mutex held, sends with the mutex released and takes it back before it
 * returns. The events of one POS leave in the order their parts were
 * written, whichever thread sends first.
 */
#ifndef TILLMIND_MODEL_H
#define TILLMIND_MODEL_H

#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <stddef.h>
#include <stdint.h>

#include "kitbag/sys_list.h"
#include "kitbag/true_decimal.h"
#include "kitbag/xmlstr.h"
#include "switchyard/easy.h"
#include "tillmind.h"
#include "xmltext.h"

// One dialog box of a POS, in the model's dialog list (newest first): the
// record from sys_calloc, its texts in its own pool; the context's mutex
// guards every field.
struct posdialog {
  ll_node link;
  int id;                   // from the context's dialog counter
  int timeout;              // milliseconds; 0 waits without limit
  int asynch;               // answered at once with its id
  char* xml;                // the dialog XML without its declaration
  int closed;               // shown as CloseDialogBox
  apr_pool_t* pool;         // owns the record's texts
  apr_thread_cond_t* cond;  // its waiter, with the context's mutex
  uint16_t answered;
  char* response;  // in the pool, or none
  int response_length;
  int64_t answered_at;  // the controller's clock when answered, 0 = not yet
};

// One asynchronous action of a POS, in the model's action list (oldest
// first): the record from sys_calloc, owned by the model until its result
// is reported.
struct posaction {
  ll_node link;
  int id;         // from the context's action counter
  int processed;  // the executor answered TK_SYS_ACK
  int done;       // the outcome is known
  int format;     // format of the executor's answer
  char* data;     // the answer's data in Base64 (tracked), or none
};

// Frees a dialog (its condition, its pool, the record); it must be in no
// list and have no waiter. NULL is ignored.
void posdialog_destroy(posdialog* dialog);
// Frees an action, its data and the record; it must be in no list. NULL
// is ignored.
void posaction_destroy(posaction* action);

// The controller's clock (its `now`, the APR clock when it has none).
apr_time_t controller_now(const controller_ctx* ctl);

// The clock of info messages: the controller's clock in whole seconds, as
// milliseconds. An info message set with a time-out expires at this clock
// plus the time-out; the info-message part clears it from then on.
int64_t info_clock_ms(const controller_ctx* ctl);

// The state names: PosStateStr for 0..3, OperStateStr for 0..4, each
// "UNDEFINED" for a value outside its range.
extern const char* const PosStateStr[4];
extern const char* const OperStateStr[5];
const char* pos_state_name(int state);
const char* oper_state_name(int state);

// The session id of an operator opening into the buffer (cut to its
// size): the stored one when the record has it, else "user=%d,count=%d,
// period=%d" under user control type 2 and "pos=%d,user=%d,count=%d,
// period=%d" otherwise (0 and 0 without a record). Returns the buffer.
char* getsessionId(size_t size, char* buffer, const posctx* ctx, const posoperator* oper);

// The plain decimal text into `buffer` (TD_TEXT_SIZE bytes); empty for an
// invalid record. Returns the buffer.
char* truedec2str(char* buffer, const true_decimal* value);

// A part writer: writes its part into the builder; the caller holds the
// context's mutex.
using xmlmodel_writer = void (*)(xmlstr* xml, posctx* ctx);

void xmlmodel_state(xmlstr* xml, posctx* ctx);
void xmlmodel_language(xmlstr* xml, posctx* ctx);
void xmlmodel_operator(xmlstr* xml, posctx* ctx);
void xmlmodel_screen(xmlstr* xml, posctx* ctx);
void xmlmodel_drawers(xmlstr* xml, posctx* ctx);
void xmlmodel_currorder(xmlstr* xml, posctx* ctx);
void xmlmodel_infomessage(xmlstr* xml, posctx* ctx);
void xmlmodel_custom(xmlstr* xml, posctx* ctx);
void xmlmodel_dialogbox(xmlstr* xml, posctx* ctx);
void xmlmodel_workingmode(xmlstr* xml, posctx* ctx);
void xmlmodel_usedservices(xmlstr* xml, posctx* ctx);
void xmlmodel_modifiersdata(xmlstr* xml, posctx* ctx);
void xmlmodel_recalldata(xmlstr* xml, posctx* ctx);
void xmlmodel_actions(xmlstr* xml, posctx* ctx);
// The additional event whose subject the model names as the current one
// (nothing when none is named or stored).
void xmlmodel_addevent(xmlstr* xml, posctx* ctx);
// PosModel with every part, then one additional event per stored subject.
// The builder gives the declaration.
void xmlmodel_full(xmlstr* xml, posctx* ctx);

// Publishes one part as the event "POS%d" of the change type. Called with
// the context's mutex held; the mutex is released for the send and held
// again on return. Returns 0, 12 when no builder can be made (nothing
// sent), or the send's status.
int notify_model_change(MB_EasyContext* bus, posctx* ctx, const char* type, xmlmodel_writer writer);

// How notify_model_change hands an event to the bus (MB_EasyEvtSend,
// asynchronous, unless a test replaced it): returns the send's status.
using model_event_sender = int (*)(MB_EasyContext* bus, const char* subject, const char* type, const char* data,
                                   int32_t value, const char* queue, int64_t timeout);
// Replaces the sender (nullptr puts the bus back); tests only.
void model_event_sender_replace(model_event_sender sender);

#endif
