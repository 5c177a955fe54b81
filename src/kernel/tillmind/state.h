/*
 * The state check every request passes before its handler.
 */
#ifndef TILLMIND_STATE_H
#define TILLMIND_STATE_H

#include <stddef.h>

#include "switchyard/message.h"
#include "tillmind.h"

/* 0 when the request may proceed. A non-zero code refuses it: the
 * request's token has been set to TK_SYS_NAK and `message` (`size` bytes,
 * NUL-terminated, possibly empty) says why; the dispatch answers it. Pool
 * thread. */
int verify_state(controller_ctx* ctl, MB_Message* request, char* message, size_t size);

#endif
