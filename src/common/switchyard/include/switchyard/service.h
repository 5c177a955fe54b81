/*
 * Service records and sending: every request travels over a new TCP
 * connection that carries one frame and its one reply frame. Time-outs are
 * microseconds: positive is a deadline for connecting and sending, with a
 * fresh one of the same length for the reply; 0 does not wait for the send
 * or the reply; negative waits without limit. Any thread may send at any
 * time.
 */
#ifndef SWITCHYARD_SERVICE_H
#define SWITCHYARD_SERVICE_H

#include <stdint.h>

#include "switchyard/message.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MB_Context MB_Context;

/* Where a request goes. The texts are owned by the record. */
typedef struct MB_Service {
  char* address; /* "::1" when created without one */
  int32_t port;
  char* name; /* NULL when none: the frame then carries name length 0 */
} MB_Service;

/* A new record (tracked under the caller's file and line), or NULL when
 * memory runs out (logged). Released with MB_ReleaseService. */
MB_Service* MB_CreateService(const char* address, int32_t port, const char* name, const char* file, int line);
/* Frees the record and its texts: 0, or SE_BADPARAM for NULL. */
int MB_ReleaseService(MB_Service* service);

/* Sends a request and returns the reply (the caller's, freed with
 * MB_ReleaseMessage), or NULL with *status set. `context` may be NULL or any
 * live context, which then tracks the connection so that its shutdown can
 * abort the exchange. The data is not copied. */
MB_Message* MB_SendMessage(MB_Context* context, const MB_Service* service, int32_t size, int32_t token,
                           int32_t format, const void* data, int64_t timeout, int* status, const char* file,
                           int line);
/* Sends a one-way message and waits for the receiver's empty
 * acknowledgement; returns the status. */
int MB_SendOneWayMessage(MB_Context* context, const MB_Service* service, int32_t size, int32_t token,
                         int32_t format, const void* data, int64_t timeout, int* status, const char* file,
                         int line);
/* Asks the hypervisor endpoint for the service `name`; a new record or NULL
 * with *status. */
MB_Service* MB_LocateService(MB_Context* context, const MB_Service* hypervisor, const char* name, int attempts,
                             int* status, const char* file, int line);
/* Registers one more service of this process with the hypervisor; 0 on
 * success. */
int MB_RegisterService(MB_Context* context, const MB_Service* service, const MB_Service* hypervisor,
                       const char* type, const char* name, int* status);

#ifdef __cplusplus
}
#endif

#endif
