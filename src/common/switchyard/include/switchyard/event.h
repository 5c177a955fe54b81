/*
 * Events: a process subscribes its own endpoint to a subject with the
 * hypervisor, and a publisher sends one TK_EVT_EVENT to its hypervisor,
 * which delivers it to every subscriber of the subject. The calls go
 * through a live bus context (its address and port are what is
 * subscribed) and may be made from any thread.
 *
 * Event payload (FM_PARAM), seven texts: data, subject, type,
 * "true"/"false" (synchronous), value in decimal, time-out in whole seconds
 * (-1 for none; a positive time-out below one second is sent as 1), queue
 * name (empty when none).
 */
#ifndef SWITCHYARD_EVENT_H
#define SWITCHYARD_EVENT_H

#include <stdint.h>

#include "switchyard/message.h"
#include "switchyard/service.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MB_Context MB_Context;

/*
 * Subscribes (or unsubscribes) the context's bound address and port to the
 * subject (the hypervisor reads several subjects separated by single
 * blanks) with the hypervisor endpoint `hypervisor`, waiting up to 30 s.
 * Returns 0 when the hypervisor acknowledged, else:
 *   SE_MB_NOTINIT (2006)  the context is not live (NULL included)
 *   SE_BADPARAM (7)       NULL hypervisor or subject
 *   SE_MEMORY (3)         no memory for the payload
 *   the hypervisor's number, when it refused with a non-zero decimal number
 *                         as its reply's data
 *   SE_SUBSCRIBE (8)      no reply, or a refusal without such a number
 */
int MB_EvtSubscribe(MB_Context* context, const MB_Service* hypervisor, const char* subject);
int MB_EvtUnsubscribe(MB_Context* context, const MB_Service* hypervisor, const char* subject);

/*
 * Publishes an event through the hypervisor endpoint with the time-out
 * `timeout` in microseconds (see service.h). A synchronous event is a
 * request and returns the reply the hypervisor forwards from the listener
 * that took it (or its own refusal); an asynchronous one is sent one-way
 * and returns the receiver's empty acknowledgement (token TK_EVT_EVENT,
 * size 0). The message is the caller's (MB_ReleaseMessage); NULL with
 * *status on failure: SE_MB_NOTINIT (2006) for a context that is not live,
 * SE_BADPARAM (7) for a NULL hypervisor or subject, SE_MEMORY (3), or the
 * sender's status (send_internal.h). type, data and queue may be NULL
 * (empty texts). A payload of up to 8191 bytes is built without allocating.
 */
MB_Message* MB_EvtSend(MB_Context* context, const MB_Service* hypervisor, const char* subject, const char* type,
                       const char* data, int synchronous, int32_t value, const char* queue, int64_t timeout,
                       int* status, const char* file, int line);

#ifdef __cplusplus
}
#endif

#endif
