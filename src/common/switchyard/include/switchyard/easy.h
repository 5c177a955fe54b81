/*
 * The component bus handle MB_EasyContext: a component opens one from the
 * environment the hypervisor gives it (WARDENIP, WARDENPORT,
 * WARDENCOMPPORT), sends requests to services by name through a cache of
 * located addresses that the hypervisor's service notices keep current,
 * takes and answers its messages, publishes and subscribes, and closes it
 * at the end. Any thread may use a handle; closing waits for the calls in
 * progress, which the context's shutdown ends.
 */
#ifndef SWITCHYARD_EASY_H
#define SWITCHYARD_EASY_H

#include <stdint.h>

#include "switchyard/context.h"
#include "switchyard/message.h"
#include "switchyard/service.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MB_EasyNode MB_EasyNode;

typedef struct MB_EasyContext {
  MB_Context* context;    /* first member: pass it to context-level calls (MB_ReplyMessage, MB_WaitStart) */
  MB_Service* own;        /* the hypervisor's address and the component's port: where its services are */
  MB_Service* hypervisor; /* WARDENIP, WARDENPORT; without name */
  MB_EasyNode* node;      /* internal state */
} MB_EasyContext;

/* Opens a handle: a context listening on all interfaces at WARDENCOMPPORT
 * named `name`, and the records of the hypervisor. NULL with *status:
 * SE_MB_NOTINIT (2006), SE_MEMORY (3), SE_MB_BADIP (2011, WARDENIP
 * missing), SE_MB_BADPORT (2010, WARDENPORT or WARDENCOMPPORT missing or
 * not a port number), SE_APR_CREATEMUTEX (100009), or MB_Initialize's
 * status. Closed with MB_EasyFinalize. */
MB_EasyContext* MB_EasyInitialize(const char* name, int* status, const char* file, int line);
/* Closes the handle: new calls are refused, blocked ones return, and the
 * handle is freed once the calls in progress are done. 0 or MB_Finalize's
 * status; SE_BADPARAM (7) for a handle that is not open (a closed handle is
 * recognised by its address and never read). */
int MB_EasyFinalize(MB_EasyContext* handle);
/* Sends a request to the service `service` by name (see service.h for the
 * time-out): a cached address is used when there is one; otherwise the
 * hypervisor is asked (5 attempts), and a name it could not locate is not
 * asked for again within 5 s (SE_NOTFOUND at once). A cached address that
 * fails is dropped; when the connection was refused the service is located
 * again and the request sent once more. Returns the reply (the caller's)
 * or NULL with *status: SE_BADPARAM (7) for an empty name or a handle that
 * is not open, else the status of the failing locate or send. */
MB_Message* MB_EasySendMessage(MB_EasyContext* handle, const char* service, int32_t size, int32_t token,
                               int32_t format, const void* data, int64_t timeout, int* status, const char* file,
                               int line);
/* The next message of the handle's context (MB_GetMessage without token
 * range); NULL when the handle is not open or closes. */
MB_Message* MB_EasyGetMessage(MB_EasyContext* handle, const char* file, int line);
/* Replies with no data and the token the caller set; the message is freed.
 * MB_ReplyMessage's status, or SE_MB_NOTINIT (2006) for a handle that is not
 * open. */
int MB_EasyReplyMessage(MB_EasyContext* handle, MB_Message* message);
/* MB_WaitStart on the handle's context (handshake.h). */
int MB_EasyWaitStart(MB_EasyContext* handle, const char* services, const char* dependencies, int32_t* flags);
/* Registers one more service of this process at the handle's own address:
 * MB_RegisterService's status, or SE_MB_NOTINIT (2006) for a handle that is
 * not open. */
int MB_EasyRegisterService(MB_EasyContext* handle, const char* type, const char* name, int* status);
/* MB_EvtSubscribe / MB_EvtUnsubscribe with the handle's hypervisor record;
 * SE_BADPARAM (7) for a handle that is not open. */
int MB_EasyEvtSubscribe(MB_EasyContext* handle, const char* subject);
int MB_EasyEvtUnsubscribe(MB_EasyContext* handle, const char* subject);
/* MB_EvtSend with the handle's hypervisor record; NULL with *status
 * SE_BADPARAM (7) for a handle that is not open. */
MB_Message* MB_EasyEvtSend(MB_EasyContext* handle, const char* subject, const char* type, const char* data,
                           int synchronous, int32_t value, const char* queue, int64_t timeout, int* status,
                           const char* file, int line);
/* 0 when the handle is open: made by MB_EasyInitialize, not yet closed and
 * not closing; otherwise SE_MB_ERR (2000), also for NULL, a handle already
 * freed, or when the bus library cannot be initialised. The handle is found
 * by its address alone, so a closed handle is never read. Any thread. */
int isvalidectx(MB_EasyContext* handle);

#ifdef __cplusplus
}
#endif

#endif
