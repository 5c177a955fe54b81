/*
 * Internal: the FM_PARAM payloads that the library sends to the hypervisor
 * (service registration, subscriptions, events), and the reading of
 * decimal numbers out of the texts that come back.
 */
#ifndef SWITCHYARD_PAYLOAD_INTERNAL_H
#define SWITCHYARD_PAYLOAD_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "switchyard/message.h"

namespace switchyard {

// Reads the whole text as a decimal number (leading blanks and a sign
// allowed, nothing after the digits). False for NULL, an empty text, any
// other character or a value outside 64 bits.
bool decimal_value(const char* text, int64_t* value);

// The registration payload: type NUL name NUL address NUL port, the size
// (*size) without a final NUL although one follows in memory. A tracked
// block the caller frees with sys_free, or NULL when memory runs out.
char* register_payload(const char* type, const char* name, const char* address, int32_t port, int32_t* size);

// The subscription payload: subject NUL address NUL port NUL, the size
// counting the last NUL. The buffer must hold the subject's length plus
// 512 bytes; returns the size.
int32_t subscription_payload(char* buffer, size_t capacity, const char* subject, const char* address,
                             int32_t port);

// Bytes an event payload needs: the four texts' lengths plus 512 for the
// fixed texts and separators.
size_t event_payload_capacity(const char* subject, const char* type, const char* data, const char* queue);

// The event text of a time-out in microseconds: whole seconds, at least 1
// for a positive time-out (a sub-second one must not read as "no
// time-out"), -1 for none.
int64_t event_timeout_seconds(int64_t timeout);

// The event payload: data, subject, type, "true"/"false", value, time-out
// seconds, queue name (NULL texts are empty), separated by single NULs; the
// size (result) does not count the NUL written after the queue name. The
// buffer holds event_payload_capacity() bytes.
int32_t event_payload(char* buffer, size_t capacity, const char* subject, const char* type, const char* data,
                      bool synchronous, int32_t value, const char* queue, int64_t timeout);

// The result of a subscription reply: 0 for TK_SYS_ACK; for any other
// token the reply's data read as a non-zero decimal number (the
// hypervisor's result code); else, and for no reply at all, SE_SUBSCRIBE.
int subscription_result(const MB_Message* reply);

}  // namespace switchyard

#endif
