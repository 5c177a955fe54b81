/*
 * The component's side of the start handshake: after its bus context
 * listens, a component tells the hypervisor which services it offers and
 * which it needs, and waits until the hypervisor tells it to start.
 */
#ifndef SWITCHYARD_HANDSHAKE_H
#define SWITCHYARD_HANDSHAKE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MB_Context MB_Context;

/* Bit 0 of MB_WaitStart's flags: the hypervisor marked the start fresh. */
#define MB_START_FRESH 0x0001

/*
 * Answers the hypervisor's start requests (tokens TK_CMP_TERM_NOW to
 * TK_CMP_START) taken from the context; every other message stays queued,
 * untouched and in order, for the component's own loop.
 *   TK_CMP_GETSERVICES  TK_SYS_ACK with `services` (name:type pairs joined
 *                       by "|") as FM_STR_ARRAY_PIPE, TK_SYS_NAK when it is
 *                       NULL or empty
 *   TK_CMP_GETDEPENDS   the same with `dependencies` (names joined by "|")
 *   TK_CMP_START        TK_SYS_ACK; *flags (when given) becomes
 *                       MB_START_FRESH when the first FM_PARAM text of the
 *                       request is FRESH_STARTUP in any case, else 0
 *   TK_CMP_TERM_NOW     TK_SYS_ACK
 *   TK_CMP_REGSERVICE   TK_SYS_NAK
 * Returns 0 after TK_CMP_START, and also when nothing can be taken any more
 * (the context is not live or shuts down; *flags is then left as it was);
 * SE_MB_ERR (2000) after TK_CMP_TERM_NOW. Runs on the component's main
 * thread; blocks until one of these happens.
 */
int MB_WaitStart(MB_Context* context, const char* services, const char* dependencies, int32_t* flags);

#ifdef __cplusplus
}
#endif

#endif
